/*
 * Codes, sizes and releases the requests that change or give back an allocation. Both codecs run
 * through codeRequest, which handles null arguments, the free direction and cleanup, and calls a
 * field function for the wire order. The flags word is coded before the demands because it decides
 * whether they are present, and in a reallocation also their form. While demands are coded, the
 * shared header's flags word carries their context and is then restored. The header's version
 * decides which trailing fields are exchanged.
 */
#include "wire/releasereq.h"

#include <cstdlib>
#include <cstring>

#include "wire/recordkit.h"

namespace {

using kiv::xdrsizeString;

// From this dak_header_version on, a release request carries its linger list; below it a single
// zero word is sent in the list's place.
constexpr unsigned kReleaseLingers = 0x10206;
constexpr unsigned kReleaseStrings = 0x30100;

// The smallest bare demand: slots, two empty strings and number2.
constexpr u_int kMinBareDemand = 16;

void releaseDemands(int *count, dak_alloc_sub_demand ***demands)
{
    if (*demands != nullptr) {
        // The array holds pointers, so each demand is released through its own codec, given the
        // address of its slot and no header.
        for (int i = 0; i < *count; i++)
            kiv::xdrFree<xdr_dak_alloc_sub_demand_new>(&(*demands)[i], nullptr);
        std::free(*demands);
        *demands = nullptr;
    }
    *count = 0;
}

void releaseRealloc(dak_reallocreq *r)
{
    for (char **s : {&r->allocId, &r->resourceRequirement, &r->text3, &r->text2})
        kiv::freeString(s);
    releaseDemands(&r->demandCount, &r->demands);
    kiv::freeStringArray(&r->strings, r->stringCount);
    // Comes last, because the counts and pointers it wipes are needed by the releases above.
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
}

void releaseRelease(dak_releasereq *r)
{
    kiv::freeString(&r->allocId);
    if (r->hosts != nullptr) {
        // Hosts lie inside their array and are only cleared; the lingers below are separate
        // allocations and are freed one by one.
        for (int i = 0; i < r->hostCount; i++)
            dak_clear_host(&r->hosts[i]);
        std::free(r->hosts);
    }
    releaseDemands(&r->demandCount, &r->demands);
    if (r->lingers != nullptr) {
        for (int i = 0; i < r->lingerCount; i++)
            dak_free_linger(r->lingers[i]);
        std::free(r->lingers);
    }
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
}

bool reallocFields(XDR *xdrs, dak_reallocreq *r, header *hdr)
{
    if (!(xdr_string2(xdrs, &r->allocId) && xdr_int(xdrs, &r->minslots)
          && xdr_int(xdrs, &r->maxslots) && xdr_int(xdrs, &r->flags)))
        return false;

    if (r->flags & DAK_ALLOC_DEMANDS) {
        const bool elements = (r->flags & DAK_REALLOC_DEMAND_ELEMENTS) != 0;
        // Worked out from the header before the scope below replaces its flags word.
        int ctx = kiv::demandContext(hdr) | (elements ? DAK_DEMAND_CTX_PREFER_HOSTS : 0);
        kiv::HeaderFlagsScope scope(hdr, ctx);
        // The smallest entry depends on the form: 4 bytes for an element's length word, 16 for a
        // bare demand.
        if (!kiv::xdrCountedList<xdr_dak_alloc_sub_demand_new>(
                xdrs, &r->demandCount, &r->demands, hdr,
                elements ? kiv::XdrList::Elements : kiv::XdrList::Bare,
                elements ? 4 : kMinBareDemand))
            return false;
    }

    // A peer below version 7 neither sends nor receives these three strings; a decode fills them
    // with empty ones, so readers find no null.
    if (hdr->version >= 7) {
        if (!(xdr_string2(xdrs, &r->resourceRequirement) && xdr_string2(xdrs, &r->text2)
              && xdr_string2(xdrs, &r->text3)))
            return false;
    } else if (!(kiv::xdrDefaultEmpty(xdrs, &r->resourceRequirement)
                 && kiv::xdrDefaultEmpty(xdrs, &r->text2)
                 && kiv::xdrDefaultEmpty(xdrs, &r->text3))) {
        return false;
    }

    // Compared with the header's version word, which never reaches this value: the
    // list stays off the wire.
    if (static_cast<unsigned>(hdr->version) >= kReleaseStrings)
        return kiv::xdrCountedList<xdr_string2>(xdrs, &r->stringCount, &r->strings, hdr,
                                                kiv::XdrList::Bare);
    return true;
}

bool releaseFields(XDR *xdrs, dak_releasereq *r, header *hdr)
{
    // The host count is separated from its entries by flags, so the entries are coded on their own
    // afterwards.
    if (!(xdr_string2(xdrs, &r->allocId) && xdr_int(xdrs, &r->hostCount)
          && xdr_int(xdrs, &r->flags)
          && kiv::xdrListEntries<xdr_dak_host>(xdrs, &r->hostCount, &r->hosts, hdr,
                                               kiv::XdrList::Elements)))
        return false;

    if (r->flags & DAK_ALLOC_DEMANDS) {
        // Demands are always bare here; the element flag of a reallocation is not consulted.
        kiv::HeaderFlagsScope scope(hdr, kiv::demandContext(hdr));
        if (!kiv::xdrCountedList<xdr_dak_alloc_sub_demand_new>(
                xdrs, &r->demandCount, &r->demands, hdr, kiv::XdrList::Bare, kMinBareDemand))
            return false;
    }

    // For a peer below version 6 the request ends with the demands.
    if (hdr->version < 6)
        return true;
    if (dak_header_version >= kReleaseLingers)
        return kiv::xdrCountedList<xdr_dak_linger>(xdrs, &r->lingerCount, &r->lingers, hdr,
                                                   kiv::XdrList::Elements);
    // Keeps the word where a linger count would be. Encoding writes 0; decoding reads the word and
    // drops it, leaving lingers empty.
    int placeholder = 0;
    return xdr_int(xdrs, &placeholder);
}

// Shape of both request codecs: free releases everything present; a failed decode
// leaves a zeroed record.
template <class T, class Fields, class Release>
bool_t codeRequest(XDR *xdrs, T *r, header *hdr, Fields &&fields, Release &&release)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    // Handled ahead of the header check, so a record can be released without a header.
    if (xdrs->x_op == XDR_FREE) {
        release(r);
        return 1;
    }
    // The demands take their context from the header's flags word.
    if (hdr == nullptr)
        return 0;
    // Lets the release after a failed decode see only null members or decoded ones. Earlier
    // contents are overwritten, not freed.
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    if (fields(xdrs, r, hdr))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        release(r);
    return 0;
}

}  // namespace

extern "C" {

bool_t xdr_dak_reallocreq(XDR *xdrs, dak_reallocreq *req, struct header *hdr)
{
    return codeRequest(xdrs, req, hdr, reallocFields, releaseRealloc);
}

bool_t xdr_dak_releasereq(XDR *xdrs, dak_releasereq *req, struct header *hdr)
{
    return codeRequest(xdrs, req, hdr, releaseFields, releaseRelease);
}

int xdrsize_dak_reallocreq(const dak_reallocreq *req)
{
    if (req == nullptr)
        return 0;
    // The 16 is minslots, maxslots, flags and the demand count. The count and the three later
    // strings are included even when flags or an old peer keeps them off the wire.
    int total = xdrsizeString(req->allocId) + xdrsizeString(req->resourceRequirement)
        + xdrsizeString(req->text3) + xdrsizeString(req->text2) + 16;
    if (req->demands != nullptr)
        for (int i = 0; i < req->demandCount; i++)
            total += (req->flags & DAK_REALLOC_DEMAND_ELEMENTS)
                ? xdrsize_dak_alloc_sub_demand_ext(req->demands[i]) + 4
                : xdrsize_dak_alloc_sub_demand(req->demands[i]);
    if (dak_header_version >= kReleaseStrings)
        total += 4 + kiv::xdrsizeStrings(req->strings, req->stringCount);
    return total;
}

int xdrsize_dak_releasereq(const dak_releasereq *req)
{
    if (req == nullptr)
        return 0;
    // The 12 is the host count, flags and the demand count.
    int total = xdrsizeString(req->allocId) + 12;
    if (req->hosts != nullptr)
        for (int i = 0; i < req->hostCount; i++)
            total += xdrsize_dak_host(&req->hosts[i]) + 4;
    if (req->demands != nullptr)
        for (int i = 0; i < req->demandCount; i++)
            total += xdrsize_dak_alloc_sub_demand(req->demands[i]);
    // Stands for the linger count or for the zero word sent in its place.
    total += 4;
    if (dak_header_version >= kReleaseLingers && req->lingers != nullptr)
        for (int i = 0; i < req->lingerCount; i++)
            total += xdrsize_dak_linger(req->lingers[i]) + 4;
    return total;
}

}  // extern "C"
