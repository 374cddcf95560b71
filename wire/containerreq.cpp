/*
 * Converts the start, modify and signal requests between records in memory and an XDR stream, and
 * sizes and releases those records. Each xdr function passes kiv::xdrPointer a callback that codes
 * the fields, and one chain of calls serves encoding and decoding, so the order of the calls is
 * the wire order. Fields added for newer peers depend on the peer version taken from the header,
 * and some blocks also depend on a flag or count coded before them. The size functions take no
 * header and so cannot adjust their totals to the peer's version.
 */
#include "wire/containerreq.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::xdrsizeString;

#define DOCKER_LOG(...) dak_syslog(LOG_DEBUG, __VA_ARGS__)

// Smallest wire sizes of the modify request's docker block: the shared part and
// one docker container with every string absent and every list empty.
constexpr u_int kMinModifyShared = 40;
constexpr u_int kMinModifyContainer = 88;

// A decoded empty string stands for an absent one.
bool emptyToNull(XDR *xdrs, char **s)
{
    if (xdrs->x_op == XDR_DECODE && *s != nullptr && **s == '\0')
        freeString(s);
    // The result is true in every case, so the call can follow xdr_string2 in an && chain without
    // ending it.
    return true;
}

// Codes the bytes whose count codeStartReq has just coded. A count of zero or less moves no bytes
// and still succeeds, with data null after a decode.
bool codeData(XDR *xdrs, dak_container_start_req *r)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(r->data);
        r->data = nullptr;
        return true;
    case XDR_DECODE:
        // Cleared before the first check, so that an early return leaves no stale pointer for a
        // later release.
        r->data = nullptr;
        if (r->dataLength <= 0)
            return true;
        // The length comes from the peer, so it is checked before malloc reserves that much
        // memory.
        if (!kiv::xdrFits(xdrs, 1, static_cast<u_int>(r->dataLength)))
            return false;
        r->data = static_cast<char *>(std::malloc(static_cast<size_t>(r->dataLength)));
        if (r->data == nullptr)
            return false;
        break;
    case XDR_ENCODE:
        // The count is already on the stream here. A positive count without data has to fail,
        // because the peer would take the following fields for the missing bytes.
        if (r->dataLength <= 0)
            return true;
        if (r->data == nullptr)
            return false;
        break;
    }
    // XDR pads opaque data to a multiple of four, so 5 bytes of data occupy 8 on the stream.
    return xdr_opaque(xdrs, r->data, static_cast<u_int>(r->dataLength));
}

// The wire order differs from the order in the struct: reservedInt goes before clientData. flags
// has to be coded before optionText, since its 0x200 bit decides whether the text travels, and
// dataLength before the bytes it counts. A version 7 peer, for instance, exchanges everything up
// to decisionId but no optionText.
bool codeStartReq(XDR *xdrs, dak_container_start_req *r, header *hdr)
{
    return xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->hostName)
        && xdr_string2(xdrs, &r->tag)
        && kiv::xdrElement<xdr_dak_container_spec>(xdrs, &r->spec, hdr)
        && xdr_int(xdrs, &r->flags) && xdr_string2(xdrs, &r->reservedText)
        && xdr_int(xdrs, &r->dataLength) && codeData(xdrs, r)
        && (!kiv::xdrPeerHas(xdrs, hdr, 5) || xdr_int(xdrs, &r->reservedInt))
        && (!kiv::xdrPeerHas(xdrs, hdr, 6) || xdr_int(xdrs, &r->clientData))
        && (!kiv::xdrPeerHas(xdrs, hdr, 7)
            || (xdr_string2(xdrs, &r->decisionId) && emptyToNull(xdrs, &r->decisionId)))
        && (!kiv::xdrPeerHas(xdrs, hdr, 11)
            || !kiv::xdrWhen(xdrs, (r->flags & DAK_START_OPTION_TEXT) != 0)
            || (xdr_string2(xdrs, &r->optionText) && emptyToNull(xdrs, &r->optionText)));
}

// The docker block of a modify request (peer version 12, dockerContainerNum above
// 0): the container spec's block without the network names, the pod name and the
// short-running flag. Decode creates the settings and the container array first;
// what a failure leaves is released with the request.
bool codeModifyDocker(XDR *xdrs, dak_container_modify_req *r)
{
    const int n = r->dockerContainerNum;
    DOCKER_LOG("xdr_dak_container_spec: dockerContainerNum=%d", n);
    if (xdrs->x_op == XDR_DECODE) {
        if (!kiv::xdrDockerAlloc(xdrs, &r->docker, n, kMinModifyShared, kMinModifyContainer))
            return false;
    } else if (r->docker == nullptr || r->docker->dockerContainers == nullptr) {
        // Only encoding reaches this branch, as codeModifyReq handles the free direction itself.
        // The positive count has already been written, so leaving out the block would put the peer
        // out of step.
        return false;
    }
    return kiv::xdrDockerBlock(xdrs, r->docker, n,
                               kiv::DockerParts{.networkNames = false,
                                                .impersonation = true,
                                                .shortRunning = false});
}

bool codeModifyReq(XDR *xdrs, dak_container_modify_req *r, header *hdr)
{
    // Releasing ignores the peer version and goes by what the record holds. The container count is
    // passed along with docker, so it must still be the one the array was made with.
    if (xdrs->x_op == XDR_FREE) {
        freeString(&r->container_id);
        freeString(&r->containerType);
        dak_free_ActivitySpecContainerCG(r->cgroup);
        r->cgroup = nullptr;
        dak_free_docker(r->docker, r->dockerContainerNum);
        r->docker = nullptr;
        return true;
    }
    if (!(xdr_string2(xdrs, &r->container_id) && xdr_string2(xdrs, &r->containerType)
          && kiv::xdrElement<xdr_dak_cgroups>(xdrs, &r->cgroup, hdr) && xdr_int(xdrs, &r->flags)))
        return false;
    // An older peer's request ends after flags. On decode, docker and its count then keep the
    // values the record started with.
    if (kiv::peerVersion(hdr) < 12)
        return true;
    // The count is sent even when it is zero; only a positive one is followed by a docker block.
    return xdr_int(xdrs, &r->dockerContainerNum)
        && (r->dockerContainerNum <= 0 || codeModifyDocker(xdrs, r));
}

}  // namespace

extern "C" {

bool_t xdr_dak_container_start_req(XDR *xdrs, dak_container_start_req **req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, req,
                           [&](dak_container_start_req *r) { return codeStartReq(xdrs, r, hdr); });
}

// Counts decisionId, optionText and the late ints whatever the version and flags, so the total can
// exceed what is really sent.
int xdrsize_dak_container_start_req(const dak_container_start_req *r)
{
    if (r == nullptr)
        return 0;
    int total = 0;
    for (const char *s :
         {r->allocId, r->hostName, r->tag, r->reservedText, r->decisionId, r->optionText})
        total += xdrsizeString(s);
    total += 12 + xdrsize_dak_container_spec(r->spec) + 4 + 4;
    // Rounds up to the XDR padding: 5 gives (5 + 3) & ~3 = 8, while 8 stays 8.
    if (r->dataLength > 0)
        total += (r->dataLength + 3) & ~3;
    return total;
}

void dak_free_containerStartReq(dak_container_start_req *r)
{
    if (r == nullptr)
        return;
    for (char **s : {&r->allocId, &r->hostName, &r->tag, &r->reservedText, &r->decisionId,
                     &r->optionText})
        freeString(s);
    std::free(r->data);
    // The spec releases its own cgroup and docker records, so nothing inside it may be freed
    // separately here.
    dak_free_containerSpec(r->spec);
    std::free(r);
}

bool_t xdr_dak_container_modify_req(XDR *xdrs, dak_container_modify_req **req,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, req,
                           [&](dak_container_modify_req *r) { return codeModifyReq(xdrs, r, hdr); });
}

int xdrsize_dak_container_modify_req(const dak_container_modify_req *r)
{
    if (r == nullptr)
        return 0;
    int total = xdrsizeString(r->container_id) + xdrsizeString(r->containerType)
        + xdrsize_dak_cgroups(r->cgroup) + 4 + 4 + 4;
    // The container spec's docker terms count every field the modify block sends;
    // 32 more cover the shared part's ints.
    if (r->docker != nullptr && r->dockerContainerNum > 0)
        total += 32 + kiv::xdrsizeDocker(r->docker, r->dockerContainerNum);
    return total;
}

// Meant for requests whose docker is borrowed. A decoded request owns its docker and goes through
// the free direction instead, because this function would leave that block allocated.
void dak_free_containerModifyReq(dak_container_modify_req *r)
{
    if (r == nullptr)
        return;
    freeString(&r->container_id);
    freeString(&r->containerType);
    dak_free_ActivitySpecContainerCG(r->cgroup);
    std::free(r);
}

bool_t xdr_dak_container_signal_req(XDR *xdrs, dak_container_signal_req **req,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The layout is the same for every peer version, so the header is not consulted.
    return kiv::xdrPointer(xdrs, req, [&](dak_container_signal_req *r) {
        return xdr_string2(xdrs, &r->containerId) && xdr_int(xdrs, &r->signalNumber)
            && xdr_int(xdrs, &r->flags);
    });
}

int xdrsize_dak_container_signal_req(const dak_container_signal_req *r)
{
    // The 8 bytes are the two ints, signalNumber and flags.
    return r != nullptr ? xdrsizeString(r->containerId) + 8 : 0;
}

void dak_free_containerSignalReq(dak_container_signal_req *r)
{
    if (r == nullptr)
        return;
    std::free(r->containerId);
    std::free(r);
}

}  // extern "C"
