/*
 * Encodes, decodes and releases the cluster records of the load-information protocol. The short
 * and the full entry share codeHead, typeAndModelBits and releaseMembers, and add their own fields
 * around these. An encode writes every field, while a decode reads only those that the peer's
 * version, taken from the header, puts on the wire and gives the rest defaults.
 * xdr_clusterInfoReply decodes its entries into an array remembered in keptEntries, which the next
 * decode to get that far releases; the other records own what they decode and release it in the
 * free direction.
 */
#include "baselib/zov/zovclus.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "baselib/params.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovcodec.h"
#include "wire/libxdr.h"
#include "wire/recordkit.h"

using kiv::zov::fixedText;
using kiv::zov::peerVersion;

namespace {

// The smallest short entry on the wire: its length, three empty texts and ten
// integers.
constexpr u_int kMinEntryBytes = 56;

// The array last handed out through clusterEntries. The count must stay in step with it, because
// freeUpMemp needs it to reach each entry's own memory.
shortCInfo *keptEntries = nullptr;
int keptCount = 0;

void freeTextList(char ***list, int count)
{
    kiv::freeStringArray(list, count);
}

// The words of a bitmap of count bits: count / 32 + 1 for a positive count, else
// none.
int bitmapWords(int count)
{
    // A count of 31 gives 1 word, but 32 gives 2: the exact multiple has a spare word that is also
    // on the wire, so rounding differently would shift every later field.
    return count > 0 ? count / 32 + 1 : 0;
}

// A bit count and its words. A decode allocates the words (bounded by the bytes
// left); a failed allocation sets the count 0.
bool_t bitmap(XDR *xdrs, int *count, unsigned int **bits)
{
    if (!xdr_int(xdrs, count))
        return 0;
    int n = bitmapWords(*count);
    if (xdrs->x_op == XDR_DECODE) {
        *bits = nullptr;
        // The size is checked before calloc, so a huge count from the peer cannot cause a huge
        // allocation.
        if (n > 0
            && (!kiv::xdrFits(xdrs, n, 4)
                || (*bits = static_cast<unsigned int *>(std::calloc(static_cast<size_t>(n), sizeof(unsigned int))))
                    == nullptr)) {
            *count = 0;
            return 0;
        }
    }
    // After a decode the words exist, so this stops an encode whose positive count has no bitmap
    // behind it.
    if (n > 0 && *bits == nullptr)
        return 0;
    // If a word fails here the bitmap stays allocated; the entry codecs then free it through
    // releaseMembers.
    for (int i = 0; i < n; i++)
        if (!xdr_u_int(xdrs, &(*bits)[i]))
            return 0;
    return 1;
}

// A string of at most max characters in a larger field.
bool_t textIn(XDR *xdrs, char *field, u_int max)
{
    if (xdrs->x_op == XDR_DECODE)
        field[0] = '\0';
    // xdr_string adds a terminator after up to max characters, so the field needs max + 1 bytes.
    // The full entry's longText has 512 for a max of 40, and so can take all 40 characters, where
    // fixedText with 40 would stop at 39.
    return xdr_string(xdrs, &field, max);
}

// What the short and the full entry own: administrators and bitmaps (the full
// entry's name list is its own).
template <class E>
void releaseMembers(E *e)
{
    // The two administrator lists exist only for a positive count, so the count must still be
    // intact here and is reset only afterwards.
    if (e->nAdmins > 0) {
        freeTextList(&e->admins, e->nAdmins);
        std::free(e->adminIds);
    }
    e->nAdmins = 0;
    e->admins = nullptr;
    e->adminIds = nullptr;
    // Clearing each pointer makes a repeated release harmless, which the failure path of
    // xdr_clusterInfoReply relies on.
    for (unsigned int **bits : {&e->resBits, &e->typeBits, &e->modelBits}) {
        std::free(*bits);
        *bits = nullptr;
    }
}

// The leading fields the short and the full entry share, up to valueH. Fields with
// a decode default are always written.
template <class E>
bool_t codeHead(XDR *xdrs, E *e, int version)
{
    bool decoding = xdrs->x_op == XDR_DECODE;
    bool encoding = xdrs->x_op == XDR_ENCODE;
    // Everything owned is cleared before the first read, because a failure at any later field
    // sends the entry to releaseMembers, which would otherwise free stray pointers.
    if (decoding) {
        e->nAdmins = 0;
        e->adminIds = nullptr;
        e->admins = nullptr;
        e->resBitCount = e->typeBitCount = e->modelBitCount = 0;
        e->resBits = e->typeBits = e->modelBits = nullptr;
        e->valueH = 0;
    }
    if (!fixedText(xdrs, e->clusterName, CINFO_NAME_LEN) || !fixedText(xdrs, e->masterName, CINFO_MASTER_LEN)
        || !fixedText(xdrs, e->adminName, CINFO_NAME_LEN))
        return 0;
    // This is the wire order, not the order of the struct: valueB, valueF and valueG go before
    // valueA. Rearranging the list breaks the exchange with every peer.
    for (int *v : {&e->valueB, &e->valueF, &e->valueG, &e->valueA, &e->resMask, &e->typeMask,
                   &e->modelMask, &e->valueC, &e->valueD, &e->valueE})
        if (!xdr_int(xdrs, v))
            return 0;
    // From here on fields depend on the version: a version 4 peer sends administrators and the
    // resource bitmap, but not valueH, which needs 6 and keeps its default of 0.
    if (encoding || version >= 3) {
        if (!xdr_int(xdrs, &e->nAdmins))
            return 0;
        if (decoding && e->nAdmins > 0) {
            // Each administrator is a name and an id, eight bytes at the least.
            size_t n = static_cast<size_t>(e->nAdmins);
            if (!kiv::xdrFits(xdrs, e->nAdmins, 8)
                || (e->admins = static_cast<char **>(std::calloc(n, sizeof(char *)))) == nullptr
                || (e->adminIds = static_cast<int *>(std::calloc(n, sizeof(int)))) == nullptr) {
                // Either allocation may have failed, and adminIds is null in both cases, so only
                // admins needs freeing. The count goes back to 0 so that releaseMembers does not
                // look for the lists.
                std::free(e->admins);
                e->admins = nullptr;
                e->nAdmins = 0;
                return 0;
            }
        }
        if (e->nAdmins > 0 && (e->admins == nullptr || e->adminIds == nullptr))
            return 0;
        // Names and ids alternate on the wire although they are held in two arrays. The arrays
        // start zeroed, so after a failure the names not yet read are null.
        for (int i = 0; i < e->nAdmins; i++)
            if (!xdr_var_string(xdrs, &e->admins[i]) || !xdr_int(xdrs, &e->adminIds[i]))
                return 0;
    }
    if ((encoding || version >= 4) && !bitmap(xdrs, &e->resBitCount, &e->resBits))
        return 0;
    if ((encoding || version >= 6) && !xdr_int(xdrs, &e->valueH))
        return 0;
    return 1;
}

// Must run after codeHead, which sets both counts to 0 and both pointers to null; for a peer below
// version 8 that is the final result and nothing is read.
template <class E>
bool_t typeAndModelBits(XDR *xdrs, E *e, int version)
{
    if (xdrs->x_op != XDR_ENCODE && version < 8)
        return 1;
    return bitmap(xdrs, &e->typeBitCount, &e->typeBits) && bitmap(xdrs, &e->modelBitCount, &e->modelBits);
}

// Gives the typed entry codec the void pointer shape that xdr_arrayElement calls.
bool_t entryElement(XDR *xdrs, void *entry, KIVHeader *hdr)
{
    return xdr_shortCInfo(xdrs, static_cast<shortCInfo *>(entry), hdr);
}

// A list of names of at most 40 characters after its count. A decode allocates the
// list for a non-zero count and refuses a negative one; a failed decode leaves no
// list. The free direction releases the names and the list.
bool_t nameList(XDR *xdrs, int count, char ***list)
{
    if (xdrs->x_op == XDR_FREE) {
        freeTextList(list, count);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        *list = nullptr;
        // Each name takes at least its 4-byte length word, so a count of 100 needs 400 bytes left
        // in the stream.
        if (count < 0 || !kiv::xdrFits(xdrs, count, 4))
            return 0;
        if (count == 0)
            return 1;
        *list = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
        if (*list == nullptr)
            return 0;
    }
    // Only an encode can arrive here with a negative count, and it fails; a count of zero succeeds
    // with no names written.
    if (count <= 0)
        return count == 0;
    if (xdr_array_string(xdrs, *list, CINFO_NAME_LEN, count))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        std::free(*list);
        *list = nullptr;
    }
    return 0;
}

}  // namespace

void kiv::zov::releaseClusterInfoEntries()
{
    freeUpMemp(keptEntries, keptCount);
    // Cleared so that a second call, or the next decode, does not free the array again.
    keptEntries = nullptr;
    keptCount = 0;
}

extern "C" {

void freeUpMemp(shortCInfo *entries, int count)
{
    if (entries == nullptr)
        return;
    // The members must go before the array, since the only pointers to them are inside it.
    for (int i = 0; i < count; i++)
        releaseMembers(&entries[i]);
    std::free(entries);
}

bool_t xdr_clusterInfoReq(XDR *xdrs, clusterInfoReq *req, KIVHeader *)
{
    if (req == nullptr)
        return 0;
    // The names are released by the count in nClus, so a caller must not change it between decode
    // and release.
    if (xdrs->x_op == XDR_FREE) {
        kiv::freeString(&req->resReq);
        freeTextList(&req->clusters, req->nClus);
        return 1;
    }
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        // The text is read into a buffer with room for 512 characters and the terminator, then
        // copied, so the request owns a heap string that the free direction can release.
        char staging[CINFO_TEXT_LEN + 1] = "";
        char *p = staging;
        req->resReq = nullptr;
        req->clusters = nullptr;
        if (!xdr_string(xdrs, &p, CINFO_TEXT_LEN) || (req->resReq = putstr_(staging)) == nullptr)
            return 0;
    } else if (req->resReq == nullptr || !xdr_string(xdrs, &req->resReq, CINFO_TEXT_LEN)) {
        return 0;
    }
    // The options word lies between the count and the names on the wire. nameList leaves no list
    // when a decode fails, so only resReq is left to free below.
    if (xdr_int(xdrs, &req->nClus) && xdr_int(xdrs, &req->options) && nameList(xdrs, req->nClus, &req->clusters))
        return 1;
    if (decoding)
        kiv::freeString(&req->resReq);
    return 0;
}

bool_t xdr_shortCInfo(XDR *xdrs, shortCInfo *entry, KIVHeader *hdr)
{
    if (entry == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        releaseMembers(entry);
        return 1;
    }
    int version = peerVersion(hdr);
    bool encoding = xdrs->x_op == XDR_ENCODE;
    // Emptied up front because an older peer does not send them: a version 9 peer fills longText,
    // while nameA and nameB stay empty strings.
    if (!encoding)
        entry->longText[0] = entry->nameA[0] = entry->nameB[0] = '\0';
    bool ok = codeHead(xdrs, entry, version) && typeAndModelBits(xdrs, entry, version)
        && (!(encoding || version >= 9) || fixedText(xdrs, entry->longText, CINFO_TEXT_LEN))
        && (!(encoding || version >= 11)
            || (fixedText(xdrs, entry->nameA, CINFO_NAME_LEN) && fixedText(xdrs, entry->nameB, CINFO_NAME_LEN)));
    // The free direction has returned above, so not encoding means decoding here. An encode that
    // fails must leave the caller's record whole.
    if (!ok && !encoding)
        releaseMembers(entry);
    return ok;
}

bool_t xdr_cInfo(XDR *xdrs, cInfo *entry, KIVHeader *hdr)
{
    if (entry == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // vqTables is left alone, because its names belong to the short-tables decoder and not to
        // this entry.
        releaseMembers(entry);
        freeTextList(&entry->nameList, entry->valueC);
        return 1;
    }
    int version = peerVersion(hdr);
    bool encoding = xdrs->x_op == XDR_ENCODE;
    if (!encoding) {
        entry->longText[0] = entry->nameA[0] = '\0';
        entry->nameList = nullptr;
    }
    bool ok = codeHead(xdrs, entry, version);
    if (ok && (encoding || version >= 5)) {
        // The names follow the tables; a decode allocates their list first.
        bool names = entry->valueC > 0;
        // valueC was read in the head, so the list can be sized now; if that fails, the tables are
        // not decoded at all. A zero or negative count means no list and is no error.
        if (!encoding && names) {
            ok = kiv::xdrFits(xdrs, entry->valueC, 4)
                && (entry->nameList = static_cast<char **>(
                        std::calloc(static_cast<size_t>(entry->valueC), sizeof(char *))))
                    != nullptr;
        }
        ok = ok && xdr_shortVqInfo(xdrs, &entry->vqTables, hdr)
            && (!names || (entry->nameList != nullptr
                           && xdr_array_string(xdrs, entry->nameList, CINFO_NAME_LEN, entry->valueC)));
    } else if (ok) {
        // A peer below version 5 sends neither tables nor names, so the tables are zeroed and
        // nameList stays null even if valueC is positive.
        std::memset(&entry->vqTables, 0, sizeof(entry->vqTables));
    }
    ok = ok && typeAndModelBits(xdrs, entry, version)
        && (!(encoding || version >= 9) || textIn(xdrs, entry->longText, CINFO_NAME_LEN))
        && (!(encoding || version >= 11) || fixedText(xdrs, entry->nameA, CINFO_NAME_LEN));
    if (!ok && !encoding) {
        releaseMembers(entry);
        // The list is zeroed where no name was decoded (or a failed list dropped it).
        freeTextList(&entry->nameList, entry->valueC);
    }
    return ok;
}

bool_t xdr_clusterInfoReply(XDR *xdrs, clusterInfoReply *reply, KIVHeader *hdr)
{
    // What a decode allocates is the codec's own array, released by its next decode.
    if (reply == nullptr || xdrs->x_op == XDR_FREE)
        return reply != nullptr;
    bool decoding = xdrs->x_op == XDR_DECODE;
    // The caller must supply the tables record in both directions, since the tables are coded even
    // when there are no clusters.
    if (!xdr_int(xdrs, &reply->nClus) || reply->shortVqInfo == nullptr || reply->nClus < 0)
        return 0;
    // This is a loose bound, as the tables are still ahead in the stream: 10 clusters need at
    // least 560 bytes left.
    if (decoding && !kiv::xdrFits(xdrs, reply->nClus, kMinEntryBytes))
        return 0;
    if (!xdr_arrayElement(xdrs, reply->shortVqInfo, hdr, kiv::zov::codecOf<shortVqInfo, xdr_shortVqInfo>,
                          nullptr))
        return 0;
    if (!decoding) {
        if (reply->nClus > 0 && reply->clusterEntries == nullptr)
            return 0;
        for (int i = 0; i < reply->nClus; i++)
            if (!xdr_arrayElement(xdrs, &reply->clusterEntries[i], hdr, entryElement, nullptr))
                return 0;
        return 1;
    }
    // The previous array is given up only once the tables have been decoded, so a failure before
    // this point leaves earlier entries valid. The null then covers failures further down.
    kiv::zov::releaseClusterInfoEntries();
    reply->clusterEntries = nullptr;
    if (reply->nClus == 0)
        return 1;
    auto *entries = static_cast<shortCInfo *>(std::calloc(static_cast<size_t>(reply->nClus), sizeof(shortCInfo)));
    if (entries == nullptr)
        return 0;
    for (int i = 0; i < reply->nClus; i++)
        if (!xdr_arrayElement(xdrs, &entries[i], hdr, entryElement, nullptr)) {
            // The entry that failed is counted too: failing at index 2 releases 3. Its members are
            // already released and null, or still zero from calloc, so passing over it is
            // harmless.
            freeUpMemp(entries, i + 1);
            return 0;
        }
    // The array is kept and handed out only when complete, so neither the reply nor the kept
    // pointer ever refers to a partly decoded one.
    keptEntries = reply->clusterEntries = entries;
    keptCount = reply->nClus;
    return 1;
}

bool_t xdr_clusterList(XDR *xdrs, clusterList *list, KIVHeader *)
{
    if (list == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // The names are released before the count is cleared, because nameList needs it to find
        // them.
        nameList(xdrs, list->nClus, &list->clusters);
        list->nClus = 0;
        return 1;
    }
    if (!xdr_int(xdrs, &list->nClus) || !nameList(xdrs, list->nClus, &list->clusters)) {
        // A failed decode leaves no list, and the count is set to match; a failed encode leaves
        // the caller's count alone.
        if (xdrs->x_op == XDR_DECODE)
            list->nClus = 0;
        return 0;
    }
    return 1;
}

}  // extern "C"
