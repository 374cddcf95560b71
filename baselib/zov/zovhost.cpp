#include "baselib/zov/zovhost.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovcodec.h"
#include "foundation/baselogclass.h"
#include "nameservice/sockaddr.h"
#include "wire/libxdr.h"

using kiv::zov::fixedText;
using kiv::zov::peerVersion;

int sharedResConfigured_ = 0;

namespace {

// Parts of the kept block start on this boundary (the tree heads hold pointers).
constexpr size_t kPartAlign = alignof(std::max_align_t);

size_t aligned(size_t n)
{
    return (n + kPartAlign - 1) & ~(kPartAlign - 1);
}

// The smallest host element on the wire: its length, an empty name, the two packed
// words, the mask and five integers.
constexpr u_int kMinHostBytes = 40;

// The block of the last decoded reply and its host count.
void *keptBlock = nullptr;
int keptCount = 0;

// Bitmap words prepared per host by the reply being decoded; an entry decoded
// outside a reply has none.
int preparedWords = 0;

// A 64-bit value sent as one XDR integer: 0 when it does not fit, sign-extended on
// the way back.
bool_t capacityWord(XDR *xdrs, long long *value)
{
    int word = xdrs->x_op == XDR_ENCODE && *value >= INT_MIN && *value <= INT_MAX
        ? static_cast<int>(*value)
        : 0;
    if (!xdr_int(xdrs, &word))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = word;
    return 1;
}

bool_t capacity64(XDR *xdrs, long long *value)
{
    unsigned long long v = static_cast<unsigned long long>(*value);
    if (!xdr_ulonglong(xdrs, &v))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = static_cast<long long>(v);
    return 1;
}

bool_t words(XDR *xdrs, unsigned int *w, int n)
{
    if (n > 0 && w == nullptr)
        return 0;
    for (int i = 0; i < n; i++)
        if (!xdr_u_int(xdrs, &w[i]))
            return 0;
    return 1;
}

bool extAbsent(const char *text)
{
    return text == nullptr || text[0] == '-';
}

// The 16-bit half of a table index: a negative index stands for unknown (the
// limit), a larger one is cut to it.
unsigned int indexHalf(int index, int limit)
{
    return static_cast<unsigned int>(index < 0 || index > limit ? limit : index);
}

bool_t codeHost(XDR *xdrs, shortHInfo *host, KIVHeader *hdr, int *nIndx, bool withTree)
{
    if (host == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (host->flags & HINFO_SHARED_RES)
            sharedResConfigured_ = 1;
        return 1;
    }
    int version = peerVersion(hdr);
    bool decoding = xdrs->x_op == XDR_DECODE;
    unsigned int word1 = 0;
    unsigned int word2 = 0;
    if (!decoding) {
        unsigned int typeHalf = indexHalf(host->typeIndex, version < 6 ? 25 : ZOV_MAX_TYPES) & 0x7FFF;
        if (!extAbsent(host->extText))
            typeHalf |= 0x8000;
        unsigned int modelHalf = indexHalf(host->modelIndex,
                                           version < 6 ? 30 : version < 18 ? 128 : ZOV_MAX_MODELS);
        word1 = typeHalf << 16 | modelHalf;
        long long cap = withTree && host->capacity1 > 32767 ? 0 : host->capacity1;
        word2 = (static_cast<unsigned int>(cap) & 0xFFFF) << 16
            | (static_cast<unsigned int>(host->shortAttr) & 0xFFFF);
        if (logclass & kiv::baselc::LC_TRACE)
            vq_syslog(9, "xdr_shortHInfo: host <%s>  type = %d, model = %d", host->hostName,
                      static_cast<int>(typeHalf), static_cast<int>(modelHalf));
    }
    if (!fixedText(xdrs, host->hostName, HINFO_NAME_LEN) || !xdr_u_int(xdrs, &word1)
        || !xdr_u_int(xdrs, &word2) || !xdr_int(xdrs, &host->resMask))
        return 0;
    if (decoding) {
        if (host->extText == nullptr)
            return 0;
        char text[HINFO_TEXT_LEN + 1] = "-";
        char *p = text;
        if ((word1 & 0x80000000u) && !xdr_string(xdrs, &p, HINFO_TEXT_LEN))
            return 0;
        std::snprintf(host->extText, HINFO_TEXT_LEN, "%.*s", HINFO_TEXT_LEN - 1, text);
        host->extText[HINFO_TEXT_LEN - 1] = '\0';
        host->typeIndex = static_cast<int>(word1 >> 16 & 0x7FFF);
        host->modelIndex = static_cast<int>(word1 & 0xFFFF);
        host->capacity1 = word2 >> 16;
        host->shortAttr = static_cast<int>(word2 & 0xFFFF);
    } else if (!extAbsent(host->extText) && !xdr_string(xdrs, &host->extText, HINFO_TEXT_LEN)) {
        return 0;
    }
    int nLoad = nIndx != nullptr ? *nIndx : 0;
    if (nLoad > 0 && host->loadValues == nullptr)
        return 0;
    for (int i = 0; i < nLoad; i++)
        if (!xdr_float(xdrs, &host->loadValues[i]))
            return 0;
    if (!xdr_int(xdrs, &host->flags) || !xdr_int(xdrs, &host->attrB) || !xdr_int(xdrs, &host->attrA)
        || !capacityWord(xdrs, &host->capacity2) || !capacityWord(xdrs, &host->capacity3))
        return 0;
    if (version >= 4) {
        if (!xdr_int(xdrs, &host->nBitWords) || host->nBitWords < 0
            || (decoding && host->nBitWords > preparedWords)
            || !words(xdrs, host->resBitmap, host->nBitWords) || !xdr_int(xdrs, &host->attrC))
            return 0;
    } else if (decoding) {
        host->nBitWords = 0;
        host->resBitmap = nullptr;
        host->attrC = 0;
    }
    if (host->flags & HINFO_SHARED_RES)
        sharedResConfigured_ = 1;
    if (version >= 24 && !words(xdrs, host->resBitmap2, host->nBitWords))
        return 0;
    if (!withTree || version < 26)
        return 1;
    xtree *tree = host->topology;
    int marker = 0;
    if (!decoding)
        marker = tree != nullptr && (tree->type != 0 || tree->attrs.count > 0 || tree->children.count > 0);
    if (!xdr_int(xdrs, &marker))
        return 0;
    if (marker != 1)
        return 1;
    return tree != nullptr && xtree_xdr(xdrs, tree);
}

// The element codec in the shape xdr_arrayElement calls with an extra pointer.
bool_t hostElement(XDR *xdrs, void *host, KIVHeader *hdr, void *nIndx)
{
    return xdr_shortHInfoEx(xdrs, static_cast<shortHInfo *>(host), hdr, static_cast<int *>(nIndx));
}

// Bitmap words of each host: room for every resource and every load index.
int bitmapWords(int nRes, int nIndx)
{
    return nRes / 32 + nIndx / 32 + 2;
}

// The block of a reply of nHosts hosts: the records, then per host its load values,
// tree head, two bitmaps and text area, each host's pointers set to its parts and
// its tree head empty. Null without memory (or for no hosts).
shortHInfo *newHostBlock(int nHosts, int nIndx, int nWords)
{
    if (nHosts <= 0)
        return nullptr;
    size_t loadBytes = aligned(static_cast<size_t>(nIndx) * sizeof(float));
    size_t treeBytes = aligned(sizeof(xtree));
    size_t mapBytes = aligned(static_cast<size_t>(nWords) * sizeof(unsigned int));
    size_t perHost = loadBytes + treeBytes + 2 * mapBytes + aligned(HINFO_TEXT_LEN);
    size_t head = aligned(static_cast<size_t>(nHosts) * sizeof(shortHInfo));
    char *block = static_cast<char *>(std::calloc(1, head + static_cast<size_t>(nHosts) * perHost));
    if (block == nullptr)
        return nullptr;
    auto *hosts = reinterpret_cast<shortHInfo *>(block);
    char *part = block + head;
    for (int i = 0; i < nHosts; i++) {
        shortHInfo *h = &hosts[i];
        h->loadValues = reinterpret_cast<float *>(part);
        part += loadBytes;
        h->topology = reinterpret_cast<xtree *>(part);
        xtree_init(h->topology);
        part += treeBytes;
        h->resBitmap = reinterpret_cast<unsigned int *>(part);
        part += mapBytes;
        h->resBitmap2 = reinterpret_cast<unsigned int *>(part);
        part += mapBytes;
        h->extText = part;
        part += aligned(HINFO_TEXT_LEN);
    }
    return hosts;
}

// The per-host trailers that follow the host elements, in wire order. Fields with
// a decode default are always written.
bool_t codeTrailers(XDR *xdrs, hostInfoReply *reply, int version)
{
    bool decoding = xdrs->x_op == XDR_DECODE;
    bool encoding = xdrs->x_op == XDR_ENCODE;
    int n = reply->nHosts;
    shortHInfo *hosts = reply->hosts;
    if (encoding || version >= 7)
        for (int i = 0; i < n; i++)
            if (!capacityWord(xdrs, &hosts[i].capacity1))
                return 0;
    for (int i = 0; i < n; i++) {
        if (encoding || version >= 14) {
            if (!words(xdrs, hosts[i].resBitmap2, hosts[i].nBitWords))
                return 0;
        } else if (hosts[i].nBitWords > 0) {
            std::memset(hosts[i].resBitmap2, 0, static_cast<size_t>(hosts[i].nBitWords) * sizeof(unsigned int));
        }
    }
    for (int i = 0; i < n; i++) {
        if (encoding || version >= 15) {
            if (!xdr_int(xdrs, &hosts[i].attrD) || !xdr_int(xdrs, &hosts[i].attrE))
                return 0;
        } else {
            hosts[i].attrD = 2;
            hosts[i].attrE = 1;
        }
    }
    if (encoding || version >= 16)
        for (int i = 0; i < n; i++) {
            char text[INET6_ADDRSTRLEN + 1] = "";
            char *p = text;
            if (encoding
                && sockaddr_ntop_address(reinterpret_cast<sockaddr *>(&hosts[i].addr), text, sizeof(text), 0)
                    == nullptr)
                text[0] = '\0';
            if (!xdr_string(xdrs, &p, HINFO_ADDR_LEN))
                return 0;
            if (decoding && text[0] != '\0' && sockaddr_pton(&hosts[i].addr, text) != 0)
                return 0;
        }
    for (int i = 0; i < n; i++) {
        if (encoding || version >= 18) {
            if (!xdr_int(xdrs, &hosts[i].attrF) || !xdr_int(xdrs, &hosts[i].attrG)
                || !xdr_int(xdrs, &hosts[i].attrH))
                return 0;
        } else {
            hosts[i].attrF = -1;
            hosts[i].attrG = hosts[i].attrE;
            hosts[i].attrH = -1;
        }
    }
    for (int i = 0; i < n; i++)
        if (!xdr_time_t(xdrs, &hosts[i].hostTime))
            return 0;
    // The 64-bit capacities follow only for the hosts that announce them, in both
    // directions, so that what is written is what a peer reads.
    for (int i = 0; i < n; i++)
        if ((hosts[i].flags & HINFO_CAP64)
            && (!capacity64(xdrs, &hosts[i].capacity1) || !capacity64(xdrs, &hosts[i].capacity2)
                || !capacity64(xdrs, &hosts[i].capacity3)))
            return 0;
    return 1;
}

}  // namespace

void kiv::zov::releaseHostInfoBlock()
{
    freeEachHostTop(keptCount, static_cast<shortHInfo *>(keptBlock));
    std::free(keptBlock);
    keptBlock = nullptr;
    keptCount = 0;
}

extern "C" {

void freeEachHostTop(int count, shortHInfo *hosts)
{
    if (hosts == nullptr)
        return;
    for (int i = 0; i < count; i++)
        xtree_fini(hosts[i].topology);
}

bool_t xdr_shortHInfoEx(XDR *xdrs, shortHInfo *host, KIVHeader *hdr, int *nIndx)
{
    return codeHost(xdrs, host, hdr, nIndx, true);
}

bool_t xdr_shortHInfo(XDR *xdrs, shortHInfo *host, KIVHeader *hdr, int *nIndx)
{
    return codeHost(xdrs, host, hdr, nIndx, false);
}

bool_t xdr_hostInfoReply(XDR *xdrs, hostInfoReply *reply, KIVHeader *hdr)
{
    // What a decode allocates is the codec's own block, released by its next decode.
    if (reply == nullptr || xdrs->x_op == XDR_FREE)
        return reply != nullptr;
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (!xdr_int(xdrs, &reply->nHosts) || !xdr_int(xdrs, &reply->nIndx) || reply->shortVqInfo == nullptr)
        return 0;
    if (reply->nHosts < 0 || reply->nIndx < 0)
        return 0;
    // A host element takes at least 40 bytes, and every host carries nIndx load
    // values of four bytes each.
    if (decoding
        && (!kiv::xdrFits(xdrs, reply->nHosts, kMinHostBytes)
            || (reply->nHosts > 0 && !kiv::xdrFits(xdrs, static_cast<long long>(reply->nHosts) * reply->nIndx, 4))))
        return 0;
    if (!xdr_shortVqInfo(xdrs, reply->shortVqInfo, hdr))
        return 0;
    if (!decoding) {
        if (reply->nHosts > 0 && reply->hosts == nullptr)
            return 0;
        for (int i = 0; i < reply->nHosts; i++)
            if (!xdr_arrayElement(xdrs, &reply->hosts[i], hdr,
                                  reinterpret_cast<qrm_xdrproc_t>(reinterpret_cast<void (*)()>(&hostElement)),
                                  &reply->nIndx))
                return 0;
        return codeTrailers(xdrs, reply, peerVersion(hdr));
    }

    kiv::zov::releaseHostInfoBlock();
    reply->hosts = nullptr;
    int nWords = bitmapWords(reply->shortVqInfo->nRes, reply->nIndx);
    shortHInfo *hosts = newHostBlock(reply->nHosts, reply->nIndx, nWords);
    if (hosts == nullptr && reply->nHosts > 0)
        return 0;
    keptBlock = hosts;
    keptCount = reply->nHosts;
    reply->hosts = hosts;
    preparedWords = nWords;
    bool ok = true;
    for (int i = 0; ok && i < reply->nHosts; i++)
        ok = xdr_arrayElement(xdrs, &hosts[i], hdr,
                              reinterpret_cast<qrm_xdrproc_t>(reinterpret_cast<void (*)()>(&hostElement)),
                              &reply->nIndx);
    preparedWords = 0;
    if (ok && codeTrailers(xdrs, reply, peerVersion(hdr)))
        return 1;
    kiv::zov::releaseHostInfoBlock();
    reply->hosts = nullptr;
    return 0;
}

}  // extern "C"
