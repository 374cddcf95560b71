/*
 * Codes the events pushed to a client, the recovery information, the container transfer request
 * and the decision records, and manages the lifetime of the records made from them. One codec per
 * record serves encode, decode and free, chosen by the stream's x_op. The decoders ending in _a
 * build a new record through such a codec, and the kiv_free functions undo that by running the
 * same codec in the free direction and then freeing the record. A member left out of a codec would
 * therefore be neither sent nor released.
 */
#include "wire/md_events.h"

#include <cstdlib>

#include "wire/mdkit.h"

using kiv::XdrList;
using kiv::xdrsizeString;

namespace {

// Releases what a record-form record owns and the record itself; null, as nothing
// is left to point at.
template <auto Codec, class T>
T *releaseRecord(T *rec)
{
    // The members go first, since the codec reads them through rec. The record must come from
    // malloc or calloc, because std::free ends it; one on the stack needs kiv::releaseMembers
    // alone.
    if (rec != nullptr) {
        kiv::releaseMembers<Codec>(rec);
        std::free(rec);
    }
    return nullptr;
}

}  // namespace

extern "C" {

bool_t xdr_kiv_allocreclaim_md(XDR *xdrs, kiv_allocreclaim_md *reclaim, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    bool_t ok = kiv::xdrRecord(xdrs, reclaim, [&] {
        return kiv::xdrCountedList<xdr_kiv_decision_md>(xdrs, &reclaim->decisionCount,
                                                        &reclaim->decisions, hdr,
                                                        XdrList::Elements)
            && xdr_string2(xdrs, &reclaim->clientName) && xdr_int(xdrs, &reclaim->reclaimType);
    });
    // The free direction of xdr_int leaves its value as it was, so reclaimType is reset here. The
    // test of ok keeps a failed pass from touching the record.
    if (ok && xdrs->x_op == XDR_FREE)
        reclaim->reclaimType = 0;
    return ok;
}

bool_t xdr_kiv_transcontainerreq_md(XDR *xdrs, kiv_transcontainerreq_md *req,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->containerId) && xdr_string2(xdrs, &req->target);
    });
}

bool_t xdr_kiv_unitupdatereply_md(XDR *xdrs, kiv_unitupdatereply_md *reply, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The decision comes first, without an element word; status travels last.
    bool_t ok = kiv::xdrRecord(xdrs, reply, [&] {
        return xdr_kiv_decision_md(xdrs, &reply->decision, hdr)
            && xdr_string2(xdrs, &reply->requestId) && xdr_int(xdrs, &reply->status);
    });
    // Same reset as for a reclaim: without it a released reply would keep its old status.
    if (ok && xdrs->x_op == XDR_FREE)
        reply->status = 0;
    return ok;
}

bool_t xdr_kiv_recoveryinfo_md(XDR *xdrs, kiv_recoveryinfo_md *info, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // A decoded count above the limit fails before the slot array is made.
    auto containerCountFits = [&] {
        // Only a decoded count is checked, as it comes from the peer; encode and free pass
        // straight through. A count equal to DAK_MAX_CONTAINER_LIST is accepted, one more is
        // refused.
        if (xdrs->x_op != XDR_DECODE || info->containerCount <= DAK_MAX_CONTAINER_LIST)
            return true;
        // No slot array exists yet, so the count goes back to 0 to agree with it.
        info->containerCount = 0;
        return false;
    };
    // Containers have a record-form codec, so they go through xdrRecordSlots, which expects the
    // count to be coded already; the limit test has to sit between the two. In the free direction
    // xdr_int leaves the count alone, and the slots helper uses it to walk the array before
    // setting it to 0. Encoding fails if a container slot is null.
    return kiv::xdrRecord(xdrs, info, [&] {
        return kiv::xdrCountedList<xdr_kiv_allocation_md>(xdrs, &info->allocationCount,
                                                          &info->allocations, hdr,
                                                          XdrList::Elements)
            && xdr_int(xdrs, &info->containerCount)
            && containerCountFits()
            && kiv::xdrRecordSlots<xdr_dak_container>(xdrs, &info->containerCount,
                                                      &info->containers, hdr)
            && kiv::xdrCountedList<xdr_kiv_reclaim_md>(xdrs, &info->reclaimCount,
                                                       &info->reclaims, hdr, XdrList::Elements);
    });
}

bool_t xdr_kiv_recoveryreply_md(XDR *xdrs, kiv_recoveryreply_md *reply, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<xdr_kiv_allocreply_md>(
            xdrs, &reply->allocationCount, &reply->allocations, hdr, XdrList::Elements);
    });
}

bool_t xdr_decision_rec(XDR *xdrs, decision_rec **rec, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, rec, [&](decision_rec *r) {
        return xdr_string2(xdrs, &r->text1) && xdr_string2(xdrs, &r->text2)
            && xdr_string2(xdrs, &r->text3) && xdr_string2(xdrs, &r->text4);
    });
}

bool_t xdr_decision_rec_req(XDR *xdrs, decision_rec_req *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_int(xdrs, &req->number) && xdr_string2(xdrs, &req->text)
            && xdr_dak_time_t(xdrs, &req->time)
            && kiv::xdrCountedList<xdr_decision_rec>(xdrs, &req->recordCount, &req->records,
                                                     hdr, XdrList::Elements);
    });
}

kiv_allocreply_md *xdr_allocreply_md_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    // The allocation reply has a pointer-form codec, which makes the record itself, so this
    // decoder passes it a null pointer instead of using xdrDecodeNew as the other three do.
    // Nothing here sets x_op: the stream must already be decoding.
    kiv_allocreply_md *reply = nullptr;
    if (!xdr_kiv_allocreply_md(xdrs, &reply, hdr))
        return nullptr;  // the codec has freed the record and nulled the pointer
    return reply;
}

kiv_allocreclaim_md *xdr_allocreclaim_md_a(XDR *xdrs, struct header *hdr)
{
    return xdrs != nullptr ? kiv::xdrDecodeNew<xdr_kiv_allocreclaim_md>(xdrs, hdr) : nullptr;
}

kiv_unitupdatereply_md *xdr_unitupdatereply_md_a(XDR *xdrs, struct header *hdr)
{
    return xdrs != nullptr ? kiv::xdrDecodeNew<xdr_kiv_unitupdatereply_md>(xdrs, hdr) : nullptr;
}

kiv_recoveryreply_md *xdr_recoveryreply_md_a(XDR *xdrs, struct header *hdr)
{
    return xdrs != nullptr ? kiv::xdrDecodeNew<xdr_kiv_recoveryreply_md>(xdrs, hdr) : nullptr;
}

int xdrsize_kiv_allocreclaim_md(const kiv_allocreclaim_md *reclaim)
{
    if (reclaim == nullptr)
        return 0;
    // The 8 bytes are the decision count and reclaimType. Two decisions add their own sizes plus 2
    // * 4 for their element words.
    return 8 + xdrsizeString(reclaim->clientName)
        + kiv::xdrsizeElements(reclaim->decisions, reclaim->decisionCount,
                               xdrsize_kiv_decision_md);
}

int xdrsize_kiv_transcontainerreq_md(const kiv_transcontainerreq_md *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->containerId) + xdrsizeString(req->target);
}

int xdrsize_kiv_unitupdatereply_md(const kiv_unitupdatereply_md *reply)
{
    if (reply == nullptr)
        return 0;
    // The 4 is for status alone; the decision gets no extra 4 because it is sent without an
    // element word.
    return 4 + xdrsizeString(reply->requestId) + xdrsize_kiv_decision_md(reply->decision);
}

int xdrsize_kiv_recoveryinfo_md(const kiv_recoveryinfo_md *info)
{
    if (info == nullptr)
        return 0;
    // 12 is the three counts at 4 bytes each. A null array adds nothing, whatever its count says.
    return 12
        + kiv::xdrsizeElements(info->allocations, info->allocationCount,
                               xdrsize_kiv_allocation_md)
        + kiv::xdrsizeElements(info->containers, info->containerCount, xdrsize_dak_container)
        + kiv::xdrsizeElements(info->reclaims, info->reclaimCount, xdrsize_kiv_reclaim_md);
}

int xdrsize_kiv_recoveryreply_md(const kiv_recoveryreply_md *reply)
{
    if (reply == nullptr)
        return 0;
    return 4
        + kiv::xdrsizeElements(reply->allocations, reply->allocationCount,
                               xdrsize_kiv_allocreply_md);
}

int xdrsize_decision_rec(const decision_rec *rec)
{
    // A null entry still costs 4 in a list, since xdrsizeElements adds the element word to this 0.
    if (rec == nullptr)
        return 0;
    return xdrsizeString(rec->text1) + xdrsizeString(rec->text2) + xdrsizeString(rec->text3)
        + xdrsizeString(rec->text4);
}

int xdrsize_decision_rec_req(const decision_rec_req *req)
{
    if (req == nullptr)
        return 0;
    // The number and the record count use 8 of the 16 bytes, which leaves 8 for the time.
    return 16 + xdrsizeString(req->text)
        + kiv::xdrsizeElements(req->records, req->recordCount, xdrsize_decision_rec);
}

kiv_allocreclaim_md *kiv_free_allocreclaim_md(kiv_allocreclaim_md *reclaim)
{
    return releaseRecord<xdr_kiv_allocreclaim_md>(reclaim);
}

kiv_unitupdatereply_md *kiv_free_unitupdatereply_md(kiv_unitupdatereply_md *reply)
{
    return releaseRecord<xdr_kiv_unitupdatereply_md>(reply);
}

kiv_recoveryreply_md *kiv_free_recoveryreply_md(kiv_recoveryreply_md *reply)
{
    return releaseRecord<xdr_kiv_recoveryreply_md>(reply);
}

kiv_recoveryinfo_md *kiv_free_recoveryinfo_md(kiv_recoveryinfo_md *info)
{
    // Tested here as well as in releaseRecord, because the loop below reads info first.
    if (info == nullptr)
        return nullptr;
    // Allocations go through their own release so that caller-built requests lose
    // their demands' ratio pairs too; the codec then releases the rest.
    if (info->allocations != nullptr)
        for (int i = 0; i < info->allocationCount; i++) {
            kiv_free_allocation_md(info->allocations[i]);
            // The codec walks this same array afterwards, so a pointer left in place would be
            // freed twice. The count stays as it is and the array is left for the codec to
            // release.
            info->allocations[i] = nullptr;
        }
    return releaseRecord<xdr_kiv_recoveryinfo_md>(info);
}

}  // extern "C"
