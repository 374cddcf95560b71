/*
 * Encodes, decodes and frees two messages in XDR form: the load reply, with its hosts, index names
 * and values, and the job transfer, with its places and resource text. One routine per message
 * serves all three directions by testing x_op. Decoded arrays live in two static blocks, one per
 * message kind, which the next decode of that kind frees. The caller's structure owns only the
 * index-name pointer array and the resource text. Trailing fields depend on the peer's version.
 */
#include "baselib/zov/loadrec.h"

#include <cstdlib>
#include <cstring>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovcodec.h"
#include "wire/libxdr.h"

namespace {

void *loadBlock = nullptr;
placeInfo *xferBlock = nullptr;

// 11 indexes give 2 words and 32 give 3. The block layout, the size check and the element codec
// all use this one formula, so they must change together.
int statusWordsOf(int nIndx) { return nIndx / 32 + 2; }

void releaseLoadBlock()
{
    free(loadBlock);
    loadBlock = nullptr;
}

void releaseXferBlock()
{
    free(xferBlock);
    xferBlock = nullptr;
}

bool_t hostLoadElement(XDR *xdrs, void *rec, KIVHeader *hdr, void *nIndx)
{
    return xdr_hostLoad(xdrs, static_cast<hostLoad *>(rec), hdr, static_cast<int *>(nIndx));
}

bool_t placeInfoElement(XDR *xdrs, void *rec, KIVHeader *hdr)
{
    return xdr_placeInfo(xdrs, static_cast<placeInfo *>(rec), hdr);
}

// Lays out one block for a decoded load reply: hosts, load values, name slots and
// status words; false when memory runs out.
bool makeLoadBlock(loadReply *r)
{
    // The caller must have set the counts and given indexNames room for nIndx pointers. For 2
    // hosts and 11 indexes the second host's values start at float 11 and its status words at word
    // 2.
    size_t nh = static_cast<size_t>(r->nHosts), ni = static_cast<size_t>(r->nIndx);
    size_t words = static_cast<size_t>(statusWordsOf(r->nIndx));
    size_t hostsBytes = nh * sizeof(hostLoad);
    size_t valueBytes = (nh + 1) * ni * sizeof(float);
    size_t nameBytes = ni * LOAD_INDEX_NAME_LEN;
    char *block = static_cast<char *>(calloc(1, hostsBytes + valueBytes + nameBytes + nh * words * sizeof(int) + 16));
    if (block == nullptr)
        return false;
    loadBlock = block;
    r->hosts = reinterpret_cast<hostLoad *>(block);
    auto *values = reinterpret_cast<float *>(block + hostsBytes);
    char *names = block + hostsBytes + valueBytes;
    // The names may end off a 4-byte boundary, so the status words start at the next one; the 16
    // extra bytes in the allocation cover that gap of at most 3.
    auto *status = reinterpret_cast<int *>(names + nameBytes + (4 - nameBytes % 4) % 4);
    for (size_t i = 0; i < nh; i++) {
        r->hosts[i].loadValues = values + i * ni;
        r->hosts[i].statusWords = status + i * words;
    }
    for (size_t k = 0; k < ni; k++)
        r->indexNames[k] = names + k * LOAD_INDEX_NAME_LEN;
    return true;
}

}  // namespace

extern "C" {

bool_t xdr_hostLoad(XDR *xdrs, hostLoad *load, KIVHeader *, int *nIndx)
{
    if (!kiv::zov::fixedText(xdrs, load->hostName, PLACE_NAME_LEN))
        return FALSE;
    // Status words and load values lie inside the codec's block, so there is nothing to free one
    // by one.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    for (int i = 0; i < statusWordsOf(*nIndx); i++)
        if (!xdr_int(xdrs, &load->statusWords[i]))
            return FALSE;
    for (int i = 0; i < *nIndx; i++)
        if (!xdr_float(xdrs, &load->loadValues[i]))
            return FALSE;
    return TRUE;
}

bool_t xdr_loadReply(XDR *xdrs, loadReply *reply, KIVHeader *hdr)
{
    // Kept because decoding overwrites nIndx. The old value tells how many names the caller's
    // pointer array can hold, so a caller must set nIndx and indexNames before decoding.
    int prevIndx = reply->nIndx;
    if (!xdr_int(xdrs, &reply->nHosts) || !xdr_int(xdrs, &reply->nIndx))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;  // the block belongs to the codec, the name array to the caller
    if (xdrs->x_op == XDR_DECODE) {
        releaseLoadBlock();
        reply->hosts = nullptr;
        // Tested before any allocation depends on the counts. With 11 indexes each host is
        // reckoned at 8 + 4 * (2 + 11) = 60 bytes.
        if (reply->nHosts < 0 || reply->nIndx < 0 || !kiv::xdrFits(xdrs, reply->nIndx, 4)
            || !kiv::xdrFits(xdrs, reply->nHosts,
                             static_cast<u_int>(8 + 4 * (statusWordsOf(reply->nIndx) + reply->nIndx))))
            return FALSE;
        if (reply->indexNames == nullptr || prevIndx < reply->nIndx) {
            // One slot more than the indexes, for the null that ends the name list below.
            auto **grown = static_cast<char **>(
                realloc(reply->indexNames, sizeof(char *) * (static_cast<size_t>(reply->nIndx) + 1)));
            if (grown == nullptr)
                return FALSE;
            reply->indexNames = grown;
        }
        if (!makeLoadBlock(reply))
            return FALSE;
    }
    bool ok = reply->indexNames != nullptr;
    for (int i = 0; ok && i < reply->nIndx; i++)
        ok = kiv::zov::fixedText(xdrs, reply->indexNames[i], LOAD_INDEX_NAME_LEN);
    if (ok)
        reply->indexNames[reply->nIndx] = nullptr;
    for (int i = 0; ok && i < reply->nHosts; i++)
        ok = xdr_arrayElement(xdrs, &reply->hosts[i], hdr,
                              reinterpret_cast<qrm_xdrproc_t>(reinterpret_cast<void (*)()>(&hostLoadElement)),
                              &reply->nIndx);
    int version = kiv::zov::peerVersion(hdr);
    // Cleared first, so that a reply from an older peer reads as 0: below version 5 neither field
    // is on the wire, from 5 to 12 only replyFlags.
    if (xdrs->x_op == XDR_DECODE) {
        reply->replyFlags = 0;
        reply->replyWord = 0;
    }
    if (ok && version >= 5)
        ok = xdr_int(xdrs, &reply->replyFlags);
    if (ok && version >= 13)
        ok = xdr_u_int(xdrs, &reply->replyWord);
    if (!ok && xdrs->x_op == XDR_DECODE) {
        releaseLoadBlock();
        reply->hosts = nullptr;
        reply->nHosts = 0;
        // Goes back to the earlier count, which the next decode compares with to decide whether
        // the pointer array must grow.
        reply->nIndx = prevIndx < 0 ? 0 : prevIndx;
        return FALSE;
    }
    return ok ? TRUE : FALSE;
}

bool_t xdr_jobXfer(XDR *xdrs, jobXfer *xfer, KIVHeader *hdr)
{
    // Only the text belongs to the structure; the place array stays with the codec until the next
    // decode.
    if (xdrs->x_op == XDR_FREE) {
        free(xfer->resReq);
        xfer->resReq = nullptr;
        return TRUE;
    }
    if (!xdr_int(xdrs, &xfer->numHosts))
        return FALSE;
    VarStringSet set{};
    char text[JOBXFER_RESREQ_LEN + 1] = "";
    bool ok;
    if (xdrs->x_op == XDR_ENCODE) {
        // A text of 512 characters or more travels whole in the string set.
        char empty[] = "";
        ok = xdr_longer_stringNew(xdrs, xfer->resReq != nullptr ? xfer->resReq : empty, &set,
                                  VARSTR_LONG_TEXT, JOBXFER_RESREQ_LEN);
    } else {
        ok = xdr_longer_stringNew(xdrs, text, &set, VARSTR_LONG_TEXT, JOBXFER_RESREQ_LEN);
        if (ok) {
            releaseXferBlock();
            xfer->placeInfo = nullptr;
            ok = xfer->numHosts >= 0 && kiv::xdrFits(xdrs, xfer->numHosts, 12);
            if (ok) {
                // At least one element is requested, so that a null result can only mean lack of
                // memory, even for 0 hosts.
                xferBlock = static_cast<placeInfo *>(
                    calloc(static_cast<size_t>(xfer->numHosts > 0 ? xfer->numHosts : 1), sizeof(placeInfo)));
                if (xferBlock == nullptr) {
                    vqerrno = 23;
                    ok = false;
                }
                xfer->placeInfo = xferBlock;
            }
        }
    }
    for (int i = 0; ok && i < xfer->numHosts; i++)
        ok = xdr_arrayElement(xdrs, &xfer->placeInfo[i], hdr, placeInfoElement, nullptr);
    // The set comes after the places, and only from version 34 on; for an older peer the text is
    // what the fixed-size field carried.
    if (ok && kiv::zov::peerVersion(hdr) >= 34)
        ok = xdr_id_VarStringSet(xdrs, &set);
    if (ok && xdrs->x_op == XDR_DECODE) {
        char *req = nullptr;
        for (int i = 0; i < set.count; i++) {
            if (set.entries[i].id == VARSTR_LONG_TEXT && req == nullptr) {
                req = set.entries[i].str;
                // Takes the string over from the set; without the null, freeId_VarStringSet would
                // free the text now held in req. Further entries with the same id stay in the set
                // and are freed with it.
                set.entries[i].str = nullptr;
            }
        }
        if (req == nullptr && (req = putstr_(text)) == nullptr) {
            vqerrno = 23;
            ok = false;
        }
        if (ok) {
            // The old text is freed on decode, so resReq must be null or heap memory on entry.
            // After a failure it still holds its old value.
            free(xfer->resReq);
            xfer->resReq = req;
        }
    }
    freeId_VarStringSet(&set);
    // Also drops the places of an earlier decode when this one failed before it reached its own
    // allocation.
    if (!ok && xdrs->x_op == XDR_DECODE) {
        releaseXferBlock();
        xfer->placeInfo = nullptr;
    }
    return ok ? TRUE : FALSE;
}

int xdrsize_jobXfer(jobXfer *xfer)
{
    // For 3 hosts this is 4 + 780 plus the size of the text.
    return 4 + getXdrStrlen(xfer->resReq) + 260 * xfer->numHosts;
}
}
