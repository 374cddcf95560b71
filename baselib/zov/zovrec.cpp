/*
 * Codes the records of the load-information protocol to and from XDR: master, configuration file,
 * decision request, resource tables and lock. One function per record serves encoding, decoding
 * and freeing, chosen by x_op, and the version in the message header tells a decode which later
 * fields to expect. Field order is the wire format, so steps cannot be swapped without breaking
 * peers. Decoded configuration files, requests and full tables own heap memory that a run with
 * XDR_FREE releases; the short tables live in one block kept here.
 */
#include "baselib/zov/zovrec.h"

#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/os/identity.h"
#include "baselib/params.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovcodec.h"
#include "wire/libxdr.h"
#include "wire/recordkit.h"

namespace kiv::zov {

// Codes a text stored in an n-byte array. xdr_string accepts n characters and adds a terminator,
// one byte more than field holds, so a decode goes through staging and refuses a text of n
// characters: with n of 256, 255 is the longest taken. A refused decode leaves field empty.
bool fixedText(XDR *xdrs, char *field, int n)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        return true;
    case XDR_ENCODE:
        return xdr_string(xdrs, &field, static_cast<u_int>(n));
    case XDR_DECODE: {
        field[0] = '\0';
        char staging[kMaxFixedText + 1];
        if (n > kMaxFixedText)
            return false;
        char *p = staging;
        if (!xdr_string(xdrs, &p, static_cast<u_int>(n)) || std::strlen(staging) >= static_cast<size_t>(n))
            return false;
        std::memcpy(field, staging, std::strlen(staging) + 1);
        return true;
    }
    }
    return false;
}

int peerVersion(const KIVHeader *hdr)
{
    return hdr != nullptr ? hdr->version : KIV_HEADER_VERSION;
}

}  // namespace kiv::zov

namespace {

using kiv::zov::fixedText;
using kiv::zov::peerVersion;

// A decoded count: not negative, at most cap, and no more entries than the bytes
// left can hold at four bytes each.
bool countFits(XDR *xdrs, int count, int cap)
{
    // Encoding and freeing need no look at the bytes left. They bound a decode, so that a false
    // count fails before memory is reserved: 1000 entries need 4000 bytes still unread.
    if (xdrs->x_op != XDR_DECODE)
        return count >= 0 && count <= cap;
    return count >= 0 && count <= cap && kiv::xdrFits(xdrs, count, 4);
}

void freeTexts(char ***array, int n)
{
    kiv::freeStringArray(array, n);
}

// The kept block of the short-tables decoder, released by its next decode.
void *shortTablesBlock = nullptr;

}  // namespace

// Names in a decoded shortVqInfo point into this block and must not be used afterwards. The null
// makes a second call harmless.
void kiv::zov::releaseShortTables()
{
    std::free(shortTablesBlock);
    shortTablesBlock = nullptr;
}

extern "C" {

bool_t xdr_masterInfo(XDR *xdrs, masterInfo *mi, KIVHeader *)
{
    if (mi == nullptr)
        return 0;
    return fixedText(xdrs, mi->hostName, MASTERINFO_NAME_LEN) && xdr_address(xdrs, &mi->addr)
        && xdr_portno(xdrs, &mi->portno);
}

// content and strings belong to the record after a decode, and a run with XDR_FREE releases them.
bool_t xdr_qrmConfFile(XDR *xdrs, qrmConfFile *cf, KIVHeader *hdr)
{
    if (cf == nullptr)
        return 0;
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        cf->content = nullptr;
        cf->strings = nullptr;
    }
    if (!fixedText(xdrs, cf->fileName, CONFFILE_NAME_LEN) || !xdr_int(xdrs, &cf->contentLength))
        return 0;
    if (cf->contentLength > 0) {
        if (!xdr_var_string(xdrs, &cf->content))
            return 0;
    } else if (decoding) {
        cf->content = nullptr;
    }
    // Peers below version 18 send no string list. A decode marks that with -1, apart from 0 for an
    // empty list; the encoder writes the list whatever the version.
    if (xdrs->x_op != XDR_ENCODE && peerVersion(hdr) < 18) {
        if (xdrs->x_op == XDR_FREE)
            freeTexts(&cf->strings, cf->nStrings);
        cf->nStrings = -1;
        cf->strings = nullptr;
        return 1;
    }
    if (!xdr_int(xdrs, &cf->nStrings))
        goto fail;
    if (cf->nStrings <= 0) {
        if (xdrs->x_op == XDR_FREE)
            std::free(cf->strings);
        cf->strings = nullptr;
        return 1;
    }
    if (decoding) {
        if (!kiv::xdrFits(xdrs, cf->nStrings, 4))
            goto fail;
        // Zeroed, so after a failure at the third of ten strings the clean-up finds null in the
        // entries not reached.
        cf->strings = static_cast<char **>(std::calloc(static_cast<size_t>(cf->nStrings), sizeof(char *)));
        if (cf->strings == nullptr)
            goto fail;
    }
    if (xdrs->x_op == XDR_FREE) {
        freeTexts(&cf->strings, cf->nStrings);
        return 1;
    }
    if (cf->strings == nullptr)
        return 0;
    for (int i = 0; i < cf->nStrings; i++)
        if (!xdr_var_string(xdrs, &cf->strings[i]))
            goto fail;
    return 1;
fail:
    // A failed decode releases what it took; the encoder owns nothing.
    if (decoding) {
        kiv::freeString(&cf->content);
        // nStrings may already be positive when the array was never allocated, so a missing array
        // counts as 0 entries.
        freeTexts(&cf->strings, cf->strings != nullptr ? cf->nStrings : 0);
        cf->strings = nullptr;
    }
    return 0;
}

// The resource text travels in a field limited to 512 characters. From version 34 a set of extra
// strings follows the hosts, and its long-text entry replaces that text on decode. A decoded
// record owns resReq and prefHosts.
bool_t xdr_decisionReq(XDR *xdrs, decisionReq *req, KIVHeader *hdr)
{
    if (req == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        kiv::freeString(&req->resReq);
        freeTexts(&req->prefHosts, req->nPrefHosts);
        return 1;
    }
    bool decoding = xdrs->x_op == XDR_DECODE;
    VarStringSet set{};
    char text[513] = "";
    char *decoded = nullptr;
    int scope = req->scope;
    if (decoding) {
        req->resReq = nullptr;
        req->prefHosts = nullptr;
    }
    if (!xdr_int(xdrs, &scope) || !xdr_int(xdrs, &req->options)
        || !fixedText(xdrs, req->hostType, ZOV_NAME_LEN) || !xdr_int(xdrs, &req->wanted))
        goto fail;
    req->scope = scope;
    if (decoding) {
        // text is on the stack, so the record needs the heap copy from putstr_. decoded holds it
        // until the hosts are in, then hands it over and turns null, so that fail does not free it
        // twice.
        if (!xdr_longer_stringNew(xdrs, text, &set, VARSTR_LONG_TEXT, 512)
            || (decoded = putstr_(text)) == nullptr)
            goto fail;
    } else {
        // A null resReq is sent as an empty text.
        char *t = req->resReq != nullptr ? req->resReq : text;
        if (!xdr_longer_stringNew(xdrs, t, &set, VARSTR_LONG_TEXT, 512))
            goto fail;
    }
    if (!xdr_int(xdrs, &req->nPrefHosts))
        goto fail;
    if (decoding && req->nPrefHosts > 0) {
        if (!kiv::xdrFits(xdrs, req->nPrefHosts, 4))
            goto fail;
        req->prefHosts = static_cast<char **>(std::calloc(static_cast<size_t>(req->nPrefHosts), sizeof(char *)));
        if (req->prefHosts == nullptr)
            goto fail;
    } else if (decoding && req->nPrefHosts < 0) {
        goto fail;
    }
    if (req->nPrefHosts > 0 && !xdr_array_string(xdrs, req->prefHosts, 256, req->nPrefHosts))
        goto fail;
    if (decoding) {
        req->resReq = decoded;
        decoded = nullptr;
    }
    if (peerVersion(hdr) >= 34) {
        if (!xdr_id_VarStringSet(xdrs, &set)) {
            vq_syslog(3, "xdr_decisionReq:version=%d", peerVersion(hdr));
            goto fail;
        }
        if (decoding)
            for (int i = 0; i < set.count; i++)
                if (set.entries[i].id == VARSTR_LONG_TEXT) {
                    // The entry's string moves to the record, and its pointer is cleared so that
                    // freeing the set leaves it alone. If the id occurs twice, the later text wins
                    // and the earlier is freed.
                    std::free(req->resReq);
                    req->resReq = set.entries[i].str;
                    set.entries[i].str = nullptr;
                }
    }
    freeId_VarStringSet(&set);
    return 1;
fail:
    freeId_VarStringSet(&set);
    if (decoding) {
        std::free(decoded);
        kiv::freeString(&req->resReq);
        if (req->prefHosts != nullptr)
            freeTexts(&req->prefHosts, req->nPrefHosts);
    }
    return 0;
}

int xdrsize_decisionReq(decisionReq *req)
{
    if (req == nullptr)
        return 0;
    int size = 56 + getXdrStrlen(req->resReq);
    for (int i = 0; i < req->nPrefHosts && req->prefHosts != nullptr; i++)
        size += getXdrStrlen(req->prefHosts[i]);
    return size;
}

bool_t xdr_resItem(XDR *xdrs, resItem *item, KIVHeader *)
{
    if (item == nullptr)
        return 0;
    return fixedText(xdrs, item->name, ZOV_NAME_LEN)
        && fixedText(xdrs, item->description, ZOV_DESC_LEN) && xdr_int(xdrs, &item->valueType)
        && xdr_int(xdrs, &item->orderType) && xdr_int(xdrs, &item->flags)
        && xdr_int(xdrs, &item->interval);
}

// resTable is the one part a decode allocates, and XDR_FREE releases it; types, models and factors
// go into storage the record already has. Model data goes by column, not by model: the names all
// come before the first factor.
bool_t xdr_vqInfo(XDR *xdrs, vqInfo *info, KIVHeader *hdr)
{
    if (info == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        std::free(info->resTable);
        info->resTable = nullptr;
        return 1;
    }
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding)
        info->resTable = nullptr;
    auto fail = [&] {
        if (decoding) {
            std::free(info->resTable);
            info->resTable = nullptr;
        }
        return 0;
    };
    if (!xdr_int(xdrs, &info->nRes) || !countFits(xdrs, info->nRes, 1 << 30))
        return fail();
    if (decoding && info->nRes > 0) {
        info->resTable = static_cast<resItem *>(std::calloc(static_cast<size_t>(info->nRes), sizeof(resItem)));
        if (info->resTable == nullptr)
            return fail();
    }
    if (info->nRes > 0 && info->resTable == nullptr)
        return fail();
    for (int i = 0; i < info->nRes; i++)
        if (!xdr_arrayElement(xdrs, &info->resTable[i], hdr,
                              kiv::zov::codecOf<resItem, xdr_resItem>, nullptr)
            && decoding)
            return fail();
    if (!xdr_int(xdrs, &info->nTypes) || !countFits(xdrs, info->nTypes, ZOV_MAX_TYPES))
        return fail();
    for (int i = 0; i < info->nTypes; i++)
        if (!fixedText(xdrs, info->hostTypes[i], ZOV_NAME_LEN))
            return fail();
    if (!xdr_int(xdrs, &info->nModels) || !countFits(xdrs, info->nModels, ZOV_MAX_MODELS))
        return fail();
    for (int i = 0; i < info->nModels; i++)
        if (!fixedText(xdrs, info->hostModels[i], ZOV_NAME_LEN))
            return fail();
    if (!xdr_int(xdrs, &info->nUserIndices) || !xdr_int(xdrs, &info->nIndices))
        return fail();
    for (int i = 0; i < info->nModels; i++)
        if (!xdr_float(xdrs, &info->cpuFactor[i]))
            return fail();
    // Peers below version 8 end the record here, so the architectures become empty and the
    // references 1. The encoder writes both whatever the version.
    if (xdrs->x_op == XDR_DECODE && peerVersion(hdr) < 8) {
        for (int i = 0; i < info->nModels; i++) {
            info->hostArchs[i][0] = '\0';
            info->modelRefs[i] = 1;
        }
        return 1;
    }
    for (int i = 0; i < info->nModels; i++)
        if (!fixedText(xdrs, info->hostArchs[i], ZOV_ARCH_LEN))
            return fail();
    for (int i = 0; i < info->nModels; i++)
        if (!xdr_int(xdrs, &info->modelRefs[i]))
            return fail();
    return 1;
}

// A decode places the names in one block kept by this codec, so the caller must not free them, and
// they last until the next decode or releaseShortTables. XDR_FREE has nothing to do.
bool_t xdr_shortVqInfo(XDR *xdrs, shortVqInfo *info, KIVHeader *)
{
    if (info == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (!xdr_int(xdrs, &info->nRes) || !xdr_int(xdrs, &info->nTypes)
        || !xdr_int(xdrs, &info->nModels))
        return 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (info->nRes < 0 || info->nTypes < 0 || info->nTypes > ZOV_MAX_TYPES || info->nModels < 0
            || info->nModels > ZOV_MAX_MODELS || (info->nRes > 0 && info->resNames == nullptr))
            return 0;
        for (int i = 0; i < info->nRes; i++)
            if (info->resNames[i] == nullptr || !xdr_string(xdrs, &info->resNames[i], ZOV_NAME_LEN))
                return 0;
        for (int i = 0; i < info->nTypes; i++)
            if (info->hostTypes[i] == nullptr || !xdr_string(xdrs, &info->hostTypes[i], ZOV_NAME_LEN))
                return 0;
        for (int i = 0; i < info->nModels; i++)
            if (info->hostModels[i] == nullptr || !xdr_string(xdrs, &info->hostModels[i], ZOV_NAME_LEN))
                return 0;
        for (int i = 0; i < info->nModels; i++)
            if (!xdr_float(xdrs, &info->cpuFactor[i]))
                return 0;
        return 1;
    }
    kiv::zov::releaseShortTables();
    info->resNames = nullptr;
    // The counts are summed as long long so that large ones cannot overflow. With 11 resources, 3
    // types and 5 models, at least 19 times 4, or 76, bytes must be unread.
    if (info->nRes < 0 || info->nTypes < 0 || info->nTypes > ZOV_MAX_TYPES || info->nModels < 0
        || info->nModels > ZOV_MAX_MODELS
        || !kiv::xdrFits(xdrs, static_cast<long long>(info->nRes) + info->nTypes + info->nModels, 4))
        return 0;
    size_t names = static_cast<size_t>(info->nRes) + info->nTypes + info->nModels;
    // The block starts with the resNames pointers, where calloc's alignment suits them, and the
    // name slots follow. Two resources, one type and one model with 8-byte pointers give 16 bytes
    // of pointers and 4 slots, the third being hostTypes[0].
    size_t size = static_cast<size_t>(info->nRes) * sizeof(char *) + names * ZOV_NAME_LEN;
    // Empty tables still take one byte, as calloc of 0 may return null and would look like a
    // failure.
    char *block = static_cast<char *>(std::calloc(size > 0 ? size : 1, 1));
    if (block == nullptr)
        return 0;
    shortTablesBlock = block;
    info->resNames = reinterpret_cast<char **>(block);
    char *slot = block + static_cast<size_t>(info->nRes) * sizeof(char *);
    for (int i = 0; i < info->nRes; i++, slot += ZOV_NAME_LEN)
        info->resNames[i] = slot;
    for (int i = 0; i < info->nTypes; i++, slot += ZOV_NAME_LEN)
        info->hostTypes[i] = slot;
    for (int i = 0; i < info->nModels; i++, slot += ZOV_NAME_LEN)
        info->hostModels[i] = slot;
    // A failure from here on keeps the block, so the record's pointers stay valid until the next
    // decode releases it.
    for (int i = 0; i < info->nRes; i++)
        if (!fixedText(xdrs, info->resNames[i], ZOV_NAME_LEN))
            return 0;
    for (int i = 0; i < info->nTypes; i++)
        if (!fixedText(xdrs, info->hostTypes[i], ZOV_NAME_LEN))
            return 0;
    for (int i = 0; i < info->nModels; i++)
        if (!fixedText(xdrs, info->hostModels[i], ZOV_NAME_LEN))
            return 0;
    for (int i = 0; i < info->nModels; i++)
        if (!xdr_float(xdrs, &info->cpuFactor[i]))
            return 0;
    return 1;
}

bool_t xdr_zovLock(XDR *xdrs, zovLock *lock, KIVHeader *hdr)
{
    if (lock == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (!xdr_int(xdrs, &lock->lockValue) || !xdr_time_t(xdrs, &lock->lockTime)
        || !xdr_int(xdrs, &lock->uid))
        return 0;
    // Peers below version 9 send no user name, so it is looked up from the uid on this host; a
    // failed lookup fails the decode.
    if (xdrs->x_op == XDR_DECODE && peerVersion(hdr) < 9) {
        lock->userName[0] = '\0';
        return getQRMUserByUid_(static_cast<uid_t>(lock->uid), lock->userName, ZOV_NAME_LEN) >= 0;
    }
    return fixedText(xdrs, lock->userName, ZOV_NAME_LEN);
}

}  // extern "C"
