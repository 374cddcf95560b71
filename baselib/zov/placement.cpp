/*
 * Asks the load-information daemon where to run a number of tasks and turns its answer into a list
 * with one host name per task. vq_placereq and vq_placeofhosts each build a decisionReq, leaving
 * slot 0 of prefHosts empty, and hand it to placement_, which fills that slot, sends the request
 * over TCP and releases it. The reply is decoded by xdr_placeReply into a block held in file-level
 * storage. The returned list points into that block, so both last only until the next placement
 * call or cleanupPlacement.
 */
#include "baselib/zov/placement.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "baselib/hosts/conntbl.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/infocalls.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovcodec.h"
#include "nameservice/lookup.h"
#include "wire/libxdr.h"

using kiv::zov::codecOf;

namespace {

constexpr int kOfficialLen = 1025;
// The smallest element on the wire: its length word, an empty name and the count.
constexpr u_int kMinPlaceBytes = 12;
constexpr int kAllThatFit = 99999;

// After a good decode placeRec.placeInfo and this pointer hold the same address, so whoever
// releases the block must clear both.
placeInfo *placeBlock = nullptr;  // kept by xdr_placeReply
placeReply placeRec;
placeReply *placeReplyPtr = nullptr;
// The pointer array is owned here, but its entries are borrowed from the hostName fields inside
// placeBlock.
char **taskHosts = nullptr;

void releaseBlock()
{
    free(placeBlock);
    placeBlock = nullptr;
}

bool_t placeInfoElement(XDR *xdrs, void *rec, KIVHeader *hdr)
{
    return xdr_placeInfo(xdrs, static_cast<placeInfo *>(rec), hdr);
}

int sizeOfDecisionReq(void *req) { return xdrsize_decisionReq(static_cast<decisionReq *>(req)); }

// Releases the request's texts and its preferred-host array.
void releaseRequest(decisionReq *req)
{
    // Slots not yet filled are null from calloc, and free ignores null, so a half-built request
    // can be released at any stage.
    if (req->prefHosts != nullptr)
        for (int i = 0; i < req->nPrefHosts; i++)
            free(req->prefHosts[i]);
    free(req->prefHosts);
    req->prefHosts = nullptr;
    free(req->resReq);
    req->resReq = nullptr;
}

// The request both calls start from: *num tasks wanted, or fit when it is 0.
decisionReq baseRequest(int scope, int options, int wanted, int fit)
{
    decisionReq req{};
    req.scope = scope;
    req.options = options;
    strcpy(req.hostType, " ");
    req.wanted = wanted;
    // With three listed hosts, *num 0 and options 5, the request asks for 3 tasks and options
    // becomes 4, because the lowest bit is cleared whenever the caller gave no count.
    if (wanted == 0) {
        req.wanted = fit;
        req.options &= ~1;
    }
    return req;
}

}  // namespace

extern "C" {

bool_t xdr_placeInfo(XDR *xdrs, placeInfo *info, KIVHeader *)
{
    // The name goes before the count on the wire. A decoded name may have at most 255 characters,
    // since fixedText refuses one that leaves no room for the terminator.
    return kiv::zov::fixedText(xdrs, info->hostName, PLACE_NAME_LEN) && xdr_int(xdrs, &info->numTask);
}

bool_t xdr_placeReply(XDR *xdrs, placeReply *reply, KIVHeader *hdr)
{
    if (!xdr_int(xdrs, &reply->numHosts))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // The old block goes first and the reply's pointer is cleared, so a refusal below leaves
        // no pointer to freed memory.
        releaseBlock();
        reply->placeInfo = nullptr;
        // The count comes from the peer, so it is checked against the bytes left before it sizes
        // an allocation: 1000 hosts need at least 12000 bytes.
        if (reply->numHosts < 0 || !kiv::xdrFits(xdrs, reply->numHosts, kMinPlaceBytes))
            return FALSE;
        // One record is allocated even for zero hosts, so a null result can only mean that memory
        // ran out.
        placeBlock = static_cast<placeInfo *>(
            calloc(static_cast<size_t>(reply->numHosts > 0 ? reply->numHosts : 1), sizeof(placeInfo)));
        if (placeBlock == nullptr)
            return FALSE;
        reply->placeInfo = placeBlock;
    }
    if (xdrs->x_op == XDR_FREE)
        return TRUE;  // the block belongs to the codec
    for (int i = 0; i < reply->numHosts; i++) {
        if (!xdr_arrayElement(xdrs, &reply->placeInfo[i], hdr, placeInfoElement, nullptr)) {
            if (xdrs->x_op == XDR_DECODE) {
                releaseBlock();
                reply->placeInfo = nullptr;
            }
            return FALSE;
        }
    }
    return TRUE;
}

char **vq_placereq(const char *resReq, int *num, int options, const char *fromHost)
{
    int one = 1;
    // Pointing num at a local lets placement_ read and write *num without a test; the number
    // placed is then simply lost to the caller.
    if (num == nullptr)
        num = &one;
    decisionReq req = baseRequest(0, options, *num, kAllThatFit);
    char **connected = vq_findmyconnections();
    int n = 0;
    while (connected != nullptr && connected[n] != nullptr)
        n++;
    // One slot more than there are connections: with two connected hosts nPrefHosts is 3, the
    // names take slots 1 and 2, and slot 0 waits for the from-host. Without connections the
    // request carries the from-host alone.
    req.prefHosts = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (req.prefHosts == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    req.nPrefHosts = n + 1;
    for (int i = 0; i < n; i++) {
        if ((req.prefHosts[i + 1] = putstr_(connected[i])) == nullptr) {
            releaseRequest(&req);
            vqerrno = 23;
            return nullptr;
        }
    }
    return placement_(resReq, &req, fromHost, num);
}

char **vq_placeofhosts(const char *resReq, int *num, int options, const char *fromHost,
                       char **hosts, int nHosts)
{
    if (nHosts <= 0 || hosts == nullptr) {
        vqerrno = 3;
        return nullptr;
    }
    int one = 1;
    if (num == nullptr)
        num = &one;
    decisionReq req = baseRequest(1, options, *num, nHosts);
    req.prefHosts = static_cast<char **>(calloc(static_cast<size_t>(nHosts) + 1, sizeof(char *)));
    if (req.prefHosts == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    req.nPrefHosts = nHosts + 1;
    for (int i = 0; i < nHosts; i++) {
        char buf[kOfficialLen];
        const char *name = hosts[i];
        int isCluster = vq_isclustername(name);
        // Unlike the other exits of this loop, this one leaves vqerrno as it stands.
        if (isCluster < 0) {
            releaseRequest(&req);
            return nullptr;
        }
        // A cluster name is sent as given, while a host name is replaced by the one the lookup
        // returns. That one may lie in buf, so putstr_ must copy it before this pass of the loop
        // ends.
        if (isCluster == 0 && (name == nullptr || (name = ns_getHostNameByName_(name, buf, sizeof buf)) == nullptr)) {
            releaseRequest(&req);
            vqerrno = 3;
            return nullptr;
        }
        if ((req.prefHosts[i + 1] = putstr_(name)) == nullptr) {
            releaseRequest(&req);
            vqerrno = 23;
            return nullptr;
        }
    }
    return placement_(resReq, &req, fromHost, num);
}

char **placement_(const char *resReq, decisionReq *req, const char *fromHost, int *num)
{
    // Every path from here on releases the request, which is why the callers return this result
    // directly and clean up nothing.
    if (initenv_(nullptr, nullptr) < 0) {
        releaseRequest(req);
        return nullptr;
    }
    // baseRequest has already replaced 0, so a request from the two callers above fails here only
    // for a negative *num.
    if (req->wanted <= 0) {
        releaseRequest(req);
        vqerrno = 3;
        return nullptr;
    }
    if (fromHost == nullptr && (fromHost = vq_getmyhostname2()) == nullptr) {
        releaseRequest(req);
        return nullptr;
    }
    if (req->prefHosts == nullptr || (req->prefHosts[0] = putstr_(fromHost)) == nullptr
        || (req->resReq = putstr_(resReq != nullptr ? resReq : " ")) == nullptr) {
        releaseRequest(req);
        vqerrno = 23;
        return nullptr;
    }
    int cc = callZovVarXdrSize_(ZOV_PLACEMENT, req, codecOf<decisionReq, xdr_decisionReq>,
                                sizeOfDecisionReq, &placeRec, codecOf<placeReply, xdr_placeReply>,
                                nullptr, _USE_TCP, nullptr);
    releaseRequest(req);
    if (cc < 0)
        return nullptr;
    placeReplyPtr = &placeRec;
    // The sum is kept wider than int because two hosts with 2000000000 tasks each would already
    // overflow one. Negative counts add nothing, matching the fill loop below, which skips them.
    long long tasks = 0;
    for (int i = 0; i < placeRec.numHosts; i++)
        tasks += placeRec.placeInfo[i].numTask > 0 ? placeRec.placeInfo[i].numTask : 0;
    // The old list's entries pointed into the block that the decode has just replaced.
    free(taskHosts);
    taskHosts = nullptr;
    if (tasks > INT_MAX) {
        vqerrno = 23;  // more tasks than the count can hold
        return nullptr;
    }
    taskHosts = static_cast<char **>(calloc(static_cast<size_t>(tasks > 0 ? tasks : 1), sizeof(char *)));
    if (taskHosts == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    // Host a with 2 tasks and host b with 1 give a, a, b and *num 3. If nothing was placed, the
    // result is still a non-null array with *num 0, which tells it apart from a failure.
    int k = 0;
    for (int i = 0; i < placeRec.numHosts; i++)
        for (int t = 0; t < placeRec.placeInfo[i].numTask; t++)
            taskHosts[k++] = placeRec.placeInfo[i].hostName;
    *num = k;
    return taskHosts;
}

int cleanupPlacement(void)
{
    // The pointer stays null until a first call has succeeded. Clearing placeInfo after the
    // release makes a second clean-up harmless.
    if (placeReplyPtr != nullptr && placeReplyPtr->placeInfo != nullptr) {
        releaseBlock();
        placeReplyPtr->placeInfo = nullptr;
    }
    free(taskHosts);
    taskHosts = nullptr;
    return 0;
}
}
