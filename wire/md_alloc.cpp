/*
 * Encodes, decodes, sizes and releases the records that request, grant, list and reclaim
 * multi-dimensional allocations. Apart from the registration record, a codec has one chain of
 * fields for encode, decode and free, so the order of the chain is the wire format and a failing
 * field stops the rest. The size functions add up the same fields by hand, so a field added to a
 * codec needs its share there too. The release functions reuse the codecs in the free direction;
 * where a request is involved its demands go first, because the codecs leave ratio pairs alone.
 */
#include "wire/md_alloc.h"

#include <cstdlib>
#include <cstring>

#include "wire/mdkit.h"

using kiv::XdrList;
using kiv::xdrsizeString;

namespace {

// Lists of strings that travel as elements.
bool_t codeStringElements(XDR *xdrs, int *count, char ***strings, header *hdr)
{
    return kiv::xdrCountedList<xdr_string_md>(xdrs, count, strings, hdr, XdrList::Elements);
}

// Shared by the reply, the allocation and the reclaim, so that decisions are framed alike in all
// three; sizeDecisions has to bound this same framing.
bool_t codeDecisions(XDR *xdrs, int *count, kiv_decision_md ***decisions, header *hdr)
{
    return kiv::xdrCountedList<xdr_kiv_decision_md>(xdrs, count, decisions, hdr,
                                                    XdrList::Elements);
}

bool_t codeHostAttrs(XDR *xdrs, int *count, kiv_hostattr_md ***lists, header *hdr)
{
    return kiv::xdrCountedList<xdr_kiv_hostattr_md>(xdrs, count, lists, hdr, XdrList::Elements);
}

// Covers the entries but not the list's count, which callers add among their constant bytes: the
// 12 in the allocation reply stands for its three counts.
int sizeDecisions(kiv_decision_md *const *decisions, int count)
{
    return kiv::xdrsizeElements(decisions, count, xdrsize_kiv_decision_md);
}

int sizeHostAttrs(kiv_hostattr_md *const *lists, int count)
{
    return kiv::xdrsizeElements(lists, count, xdrsize_kiv_hostattr_md);
}

}  // namespace

extern "C" {

bool_t xdr_kiv_allocreq_md(XDR *xdrs, kiv_allocreq_md *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    bool_t ok = kiv::xdrRecord(xdrs, req, [&] {
        // The demands, with their units, are decoded before the dimension names, so matching a
        // unit's values to their dimensions has to wait until the whole request is read.
        return xdr_string2(xdrs, &req->name) && xdr_string2(xdrs, &req->consumer)
            && xdr_string2(xdrs, &req->resourcePlanName) && xdr_int(xdrs, &req->flags)
            && xdr_int(xdrs, &req->maxUnitsPerHost) && xdr_int(xdrs, &req->number1)
            && xdr_int(xdrs, &req->number2)
            && kiv::xdrCountedList<xdr_kiv_alloc_sub_demand_md>(
                xdrs, &req->subDemandCount, &req->subDemands, hdr, XdrList::Elements)
            && codeStringElements(xdrs, &req->dimensionCount, &req->dimensionNames, hdr)
            && xdr_kiv_reqattr_md(xdrs, &req->reqAttr, hdr);
    });
    // The chain releases the members; zeroing then clears the counts and flags as well, so that a
    // second release finds null pointers and counts of 0.
    if (ok && xdrs->x_op == XDR_FREE)
        std::memset(static_cast<void *>(req), 0, sizeof(*req));
    return ok;
}

// Handles the free direction itself and does not use the header: the same four fields travel
// whatever the peer's version.
bool_t xdr_kiv_registerreq(XDR *xdrs, kiv_registerreq *reg, struct header *hdr)
{
    if (xdrs == nullptr || reg == nullptr)
        return 0;
    // Frees both strings whichever field failed. If name cannot be decoded, description is freed
    // although decode never reached it, so both pointers must be null or owned heap strings before
    // a decode.
    auto release = [&] {
        kiv::freeString(&reg->name);
        kiv::freeString(&reg->description);
    };
    if (xdrs->x_op == XDR_FREE) {
        release();
        return 1;
    }
    if (xdr_string2(xdrs, &reg->name) && xdr_string2(xdrs, &reg->description)
        && xdr_int(xdrs, &reg->flags) && xdr_int(xdrs, &reg->minutes))
        return 1;
    // A failed encode skips this cleanup, because the strings still belong to the caller who
    // wanted to send them.
    if (xdrs->x_op == XDR_DECODE) {
        // The caller's callback table stays; what was decoded goes.
        release();
        // When minutes is the field that fails, flags has already been stored, so both are reset.
        reg->flags = 0;
        reg->minutes = 0;
    }
    return 0;
}

bool_t xdr_kiv_decision_md(XDR *xdrs, kiv_decision_md **decision, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The lingering group comes last, so leaving it out shifts no other field: for a peer of
    // version 10 the chain ends after the texts. The texts rely on textCount having been coded
    // earlier in the chain.
    return kiv::xdrPointerOrDefault(xdrs, decision, [&](kiv_decision_md *d) {
        // The text count comes before number2 and number3, the texts after them.
        return xdr_string2(xdrs, &d->decisionId) && xdr_string2(xdrs, &d->allocId)
            && xdr_string2(xdrs, &d->text1) && xdr_int(xdrs, &d->number1)
            && xdr_string2(xdrs, &d->hostName) && xdr_string2(xdrs, &d->text2)
            && xdr_string2(xdrs, &d->text3) && xdr_kiv_unit_md(xdrs, &d->unit, hdr)
            && xdr_int(xdrs, &d->textCount) && xdr_int(xdrs, &d->number2)
            && xdr_int(xdrs, &d->number3)
            && kiv::xdrListEntries<xdr_string_md>(xdrs, &d->textCount, &d->texts, hdr,
                                                  XdrList::Elements)
            && (!kiv::xdrPeerHas(xdrs, hdr, 11)
                || kiv::xdrElement<xdr_kiv_linger_md>(xdrs, &d->linger, hdr));
    });
}

bool_t xdr_kiv_allocreply_md(XDR *xdrs, kiv_allocreply_md **reply, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The three lists have independent counts. Three decisions on two hosts give a decisionCount
    // of 3 and a hostAttrCount of 2, so the lists cannot be paired by index.
    return kiv::xdrPointer(xdrs, reply, [&](kiv_allocreply_md *r) {
        return xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->text1)
            && xdr_string2(xdrs, &r->clientName)
            && codeDecisions(xdrs, &r->decisionCount, &r->decisions, hdr)
            && codeHostAttrs(xdrs, &r->hostAttrCount, &r->hostAttrs, hdr)
            && codeStringElements(xdrs, &r->textCount, &r->texts, hdr);
    });
}

bool_t xdr_kiv_allocation_md(XDR *xdrs, kiv_allocation_md **allocation, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // text1 and text2 travel before the decisions although the struct declares them last. The
    // request codec takes a record, not the location of a pointer, hence the owned-record wrapper
    // around it.
    return kiv::xdrPointer(xdrs, allocation, [&](kiv_allocation_md *a) {
        return xdr_string2(xdrs, &a->allocId)
            && kiv::xdrOwnedRecord<xdr_kiv_allocreq_md>(xdrs, &a->request, hdr)
            && xdr_string2(xdrs, &a->text1) && xdr_string2(xdrs, &a->text2)
            && codeDecisions(xdrs, &a->decisionCount, &a->decisions, hdr)
            && codeHostAttrs(xdrs, &a->hostAttrCount, &a->hostAttrs, hdr)
            && codeStringElements(xdrs, &a->textCount, &a->texts, hdr);
    });
}

bool_t xdr_kiv_reclaim_md(XDR *xdrs, kiv_reclaim_md **reclaim, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, reclaim, [&](kiv_reclaim_md *r) {
        return xdr_string2(xdrs, &r->text1) && xdr_int(xdrs, &r->number1)
            && codeDecisions(xdrs, &r->decisionCount, &r->decisions, hdr);
    });
}

bool_t xdr_kiv_allocation_md_info_reply(XDR *xdrs, kiv_allocation_md_info_reply *reply,
                                        struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<xdr_kiv_allocation_md>(
            xdrs, &reply->allocationCount, &reply->allocations, hdr, XdrList::Elements);
    });
}

bool_t xdr_kiv_reclaim_md_info_reply(XDR *xdrs, kiv_reclaim_md_info_reply *reply,
                                     struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Lists nest here: each reclaim is an element that holds its own counted list of decision
    // elements.
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<xdr_kiv_reclaim_md>(xdrs, &reply->reclaimCount,
                                                       &reply->reclaims, hdr, XdrList::Elements);
    });
}

int xdrsize_kiv_allocreq_md(const kiv_allocreq_md *req)
{
    if (req == nullptr)
        return 0;
    // The constants add up to 32 bytes; the four plain ints and the two list counts take 24 of
    // them, at 4 bytes each in XDR.
    return xdrsizeString(req->name) + xdrsizeString(req->consumer)
        + xdrsizeString(req->resourcePlanName) + 28
        + kiv::xdrsizeElements(req->subDemands, req->subDemandCount,
                               xdrsize_kiv_alloc_sub_demand_md)
        + kiv::xdrsizeStringElements(req->dimensionNames, req->dimensionCount)
        + xdrsize_kiv_reqattr_md(req->reqAttr) + 4;
}

int xdrsize_kiv_registerreq(const kiv_registerreq *reg)
{
    if (reg == nullptr)
        return 0;
    return xdrsizeString(reg->name) + xdrsizeString(reg->description) + 12;
}

int xdrsize_kiv_decision_md(const kiv_decision_md *decision)
{
    // Stands in for a null decision, so that the bound follows the same path as the empty decision
    // the codec sends.
    static const kiv_decision_md empty{};
    const kiv_decision_md *d = decision != nullptr ? decision : &empty;
    // The 16 covers number1, textCount, number2 and number3. The lingering group is counted in
    // every case, since the peer's version is not known here; for peers below 11 the bound is
    // therefore larger than what is sent.
    return xdrsizeString(d->decisionId) + xdrsizeString(d->allocId) + xdrsizeString(d->text1)
        + xdrsizeString(d->hostName) + xdrsizeString(d->text2) + xdrsizeString(d->text3) + 16
        + xdrsize_kiv_unit_md(d->unit) + kiv::xdrsizeStringElements(d->texts, d->textCount)
        + xdrsize_kiv_linger_md(d->linger) + 4;
}

int xdrsize_kiv_allocreply_md(const kiv_allocreply_md *reply)
{
    // Gives 0, unlike a null decision, because the codec has no empty default for a reply.
    if (reply == nullptr)
        return 0;
    return xdrsizeString(reply->allocId) + xdrsizeString(reply->text1)
        + xdrsizeString(reply->clientName) + 12
        + sizeDecisions(reply->decisions, reply->decisionCount)
        + sizeHostAttrs(reply->hostAttrs, reply->hostAttrCount)
        + kiv::xdrsizeStringElements(reply->texts, reply->textCount);
}

int xdrsize_kiv_allocation_md(const kiv_allocation_md *allocation)
{
    if (allocation == nullptr)
        return 0;
    const kiv_allocation_md *a = allocation;
    // A missing request travels as an empty one.
    static const kiv_allocreq_md emptyRequest{};
    // An allocation with two decisions and no request is bounded by its strings, 12 bytes for
    // three counts, two decision bounds, and the bound of an empty request, which is not 0.
    return xdrsizeString(a->allocId) + xdrsizeString(a->text1) + xdrsizeString(a->text2) + 12
        + sizeDecisions(a->decisions, a->decisionCount)
        + sizeHostAttrs(a->hostAttrs, a->hostAttrCount)
        + kiv::xdrsizeStringElements(a->texts, a->textCount)
        + xdrsize_kiv_allocreq_md(a->request != nullptr ? a->request : &emptyRequest);
}

int xdrsize_kiv_allocation_md_info_reply(const kiv_allocation_md_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 4
        + kiv::xdrsizeElements(reply->allocations, reply->allocationCount,
                               xdrsize_kiv_allocation_md);
}

int xdrsize_kiv_reclaim_md(const kiv_reclaim_md *reclaim)
{
    if (reclaim == nullptr)
        return 0;
    // The 8 is number1 and the decision count.
    return xdrsizeString(reclaim->text1) + 8
        + sizeDecisions(reclaim->decisions, reclaim->decisionCount);
}

int xdrsize_kiv_reclaim_md_info_reply(const kiv_reclaim_md_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 4 + kiv::xdrsizeElements(reply->reclaims, reply->reclaimCount, xdrsize_kiv_reclaim_md);
}

// Without members only the record itself is freed, so whatever it points to must have another
// owner by then.
kiv_allocreq_md *kiv_free_allocreq_md(kiv_allocreq_md *req, int withMembers)
{
    if (req == nullptr)
        return nullptr;
    if (withMembers) {
        // The demands go through their own release, which also takes their ratio
        // pairs; the codec then finds empty slots.
        if (req->subDemands != nullptr)
            for (int i = 0; i < req->subDemandCount; i++) {
                kiv_free_subdemand_md(req->subDemands[i]);
                // Without this the codec below would release the same demand a second time. The
                // count stays as it is, because the codec still has to free the array.
                req->subDemands[i] = nullptr;
            }
        // Must follow the loop: once the codec has released a demand, its ratio pairs can no
        // longer be reached. It leaves the record itself allocated, which is why a separate free
        // comes next.
        kiv::releaseMembers<xdr_kiv_allocreq_md>(req);
    }
    std::free(req);
    return nullptr;
}

kiv_decision_md *kiv_free_decision_md(kiv_decision_md *decision)
{
    kiv::releasePointer<xdr_kiv_decision_md>(decision);
    return nullptr;
}

// With n of 0 or less the array itself is not freed, unlike the allocation and reclaim arrays
// below, which are freed whatever n is. Null entries are allowed.
kiv_decision_md **kiv_free_decision_array_md(kiv_decision_md **decisions, int n)
{
    if (decisions == nullptr || n <= 0)
        return nullptr;
    for (int i = 0; i < n; i++)
        kiv_free_decision_md(decisions[i]);
    std::free(decisions);
    return nullptr;
}

kiv_allocreply_md *kiv_free_allocreply_md(kiv_allocreply_md *reply)
{
    kiv::releasePointer<xdr_kiv_allocreply_md>(reply);
    return nullptr;
}

kiv_allocation_md *kiv_free_allocation_md(kiv_allocation_md *allocation)
{
    if (allocation == nullptr)
        return nullptr;
    // The request goes first and through its own release, because the allocation's codec would
    // free the demands without their ratio pairs.
    kiv_free_allocreq_md(allocation->request, 1);
    // Keeps the codec from following a pointer to the request just freed.
    allocation->request = nullptr;
    kiv::releasePointer<xdr_kiv_allocation_md>(allocation);
    return nullptr;
}

// Each entry takes the full allocation release, so the ratio pairs inside its request go too;
// freeing an information reply through its codec would not do that.
kiv_allocation_md **kiv_free_allocation_md_array(kiv_allocation_md **allocations, int n)
{
    if (allocations == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++)
        kiv_free_allocation_md(allocations[i]);
    std::free(allocations);
    return nullptr;
}

kiv_reclaim_md *kiv_free_reclaim_md(kiv_reclaim_md *reclaim)
{
    kiv::releasePointer<xdr_kiv_reclaim_md>(reclaim);
    return nullptr;
}

// n must not exceed the number of entries in the array; an n of 0 still frees the array.
kiv_reclaim_md **kiv_free_reclaim_md_array(kiv_reclaim_md **reclaims, int n)
{
    if (reclaims == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++)
        kiv_free_reclaim_md(reclaims[i]);
    std::free(reclaims);
    return nullptr;
}

}  // extern "C"
