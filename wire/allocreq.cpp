/*
 * Codes, sizes and releases allocation requests together with the demands, preferred hosts and
 * topology policies nested in them. The request codec works out which optional demand parts
 * travel, puts that into the header as context flags while the demand list is coded, and the
 * demand codec reads it back from there. The peer version in the header decides about the trailing
 * request and demand fields, while the global dak_header_version steers linger contents and size
 * bounds. A failed decode releases what it had built, leaving a zeroed request or a null demand
 * pointer.
 */
#include "wire/allocreq.h"

#include <cstdlib>
#include <cstring>

#include "wire/recordkit.h"

namespace {

using kiv::xdrsizeString;

// Release numbers from which the demands carry their linger tags and last string,
// and the size bounds count the newer request and demand fields.
constexpr unsigned kReleaseLingers = 0x10206;
// This and the next constant serve the size functions only. The codecs decide about the same
// fields by peer version, with 7 and 9 as their limits.
constexpr unsigned kReleaseRequestTexts = 0x20000;
constexpr unsigned kReleaseTopology = 0x30100;

// Releases what a demand owns, whatever form or header it was decoded with, and
// zeroes it.
void releaseDemandMembers(dak_alloc_sub_demand *d)
{
    for (char **s : {&d->name, &d->text1, &d->text2, &d->text3, &d->text4})
        kiv::freeString(s);
    // The array holds pointers, so each policy is released through its own codec in the free
    // direction before the array goes.
    if (d->policies != nullptr) {
        for (int i = 0; i < d->policyCount; i++)
            kiv::xdrFree<xdr_kiv_topo_policy>(&d->policies[i], nullptr);
        std::free(d->policies);
    }
    if (d->preferHosts != nullptr) {
        for (int i = 0; i < d->preferHostCount; i++)
            kiv::xdrFree<xdr_dak_alloc_prefer_host>(&d->preferHosts[i], nullptr);
        std::free(d->preferHosts);
    }
    if (d->lingerTags != nullptr) {
        for (int i = 0; i < d->lingerTagCount; i++)
            kiv::xdrFree<xdr_dak_lingertag>(&d->lingerTags[i], nullptr);
        std::free(d->lingerTags);
    }
    // Zeroing drops the pointers and counts together, so a second release finds nothing to free.
    std::memset(static_cast<void *>(d), 0, sizeof(*d));
}

// Pointer form of the three demand codecs: fields(d) codes one form. The free
// direction and a failed decode release everything the demand holds.
template <class Fields>
bool_t codeDemand(XDR *xdrs, dak_alloc_sub_demand **loc, Fields &&fields)
{
    if (xdrs == nullptr || loc == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*loc != nullptr) {
            // The fields callback is not used for freeing: the release covers the members of all
            // forms, so it does not matter which one built the demand.
            releaseDemandMembers(*loc);
            std::free(*loc);
            *loc = nullptr;
        }
        return 1;
    case XDR_ENCODE:
        // A null demand cannot be encoded; it makes the enclosing list fail.
        return *loc != nullptr && fields(*loc);
    case XDR_DECODE: {
        // The forms fill different members, and releaseDemandMembers looks at all of them, so
        // those a form does not read must start as null.
        auto *d = static_cast<dak_alloc_sub_demand *>(std::calloc(1, sizeof(dak_alloc_sub_demand)));
        *loc = d;
        if (d == nullptr)
            return 0;
        if (fields(d))
            return 1;
        // Members, then record, then the caller's pointer. Were *loc left set, releasing the
        // enclosing list would free this demand a second time.
        releaseDemandMembers(d);
        std::free(d);
        *loc = nullptr;
        return 0;
    }
    }
    return 0;
}

bool codeOldestDemand(XDR *xdrs, dak_alloc_sub_demand *d)
{
    // These four fields open all three demand forms, so the other codecs call this first and
    // append their own parts.
    return xdr_int(xdrs, &d->slots) && xdr_string2(xdrs, &d->text2)
        && xdr_string2(xdrs, &d->text3) && xdr_int(xdrs, &d->number2);
}

bool codePreferHosts(XDR *xdrs, dak_alloc_sub_demand *d, header *hdr)
{
    return kiv::xdrCountedList<xdr_dak_alloc_prefer_host>(xdrs, &d->preferHostCount,
                                                          &d->preferHosts, hdr,
                                                          kiv::XdrList::Elements);
}

// The linger tags; an older release number sends one int in their place.
bool codeLingerTags(XDR *xdrs, dak_alloc_sub_demand *d, header *hdr)
{
    // Whether this place exists on the wire is the caller's decision by context flag; the release
    // number only chooses between the list and a single int.
    if (dak_header_version >= kReleaseLingers)
        return kiv::xdrCountedList<xdr_dak_lingertag>(xdrs, &d->lingerTagCount, &d->lingerTags,
                                                      hdr, kiv::XdrList::Elements);
    // Encoding sends 0; decoding drops the value, and the demand keeps its zero tag count.
    int placeholder = 0;
    return xdr_int(xdrs, &placeholder);
}

// The last string; an older release number sends an empty string in its place.
bool codeText4(XDR *xdrs, dak_alloc_sub_demand *d)
{
    if (dak_header_version >= kReleaseLingers)
        return xdr_string2(xdrs, &d->text4);
    char *placeholder = nullptr;
    bool ok = xdr_string2(xdrs, &placeholder);
    // Decoding may have allocated a string here that nothing else refers to, so it is freed
    // whether or not the call succeeded.
    std::free(placeholder);
    return ok;
}

// Sizes of a topology level or policy in an empty slot: the zeroed record that the
// encoder sends in its place.
int sizeTopoPolicySlot(const kiv_topo_policy *p)
{
    static const kiv_topo_policy zero{};
    return xdrsize_kiv_topo_policy(p != nullptr ? p : &zero);
}

int sizeInterPolicySlot(const kiv_inter_sub_demand_policy *p)
{
    static const kiv_inter_sub_demand_policy zero{};
    return xdrsize_kiv_inter_sub_demand_policy(p != nullptr ? p : &zero);
}

bool codeRequestFields(XDR *xdrs, dak_allocreq *r, header *hdr, bool ext)
{
    if (!(xdr_string2(xdrs, &r->name) && xdr_string2(xdrs, &r->consumer)
          && xdr_string2(xdrs, &r->groupName) && xdr_string2(xdrs, &r->resourceRequirement)
          && xdr_int(xdrs, &r->minslots) && xdr_int(xdrs, &r->maxslots)
          && xdr_int(xdrs, &r->flags) && xdr_int(xdrs, &r->number)))
        return false;

    // The flags were coded just above, so the decoding side takes this branch on the value the
    // sender wrote.
    if (r->flags & DAK_ALLOC_DEMANDS) {
        int ctx = kiv::demandContext(hdr);
        // Preferred hosts are announced to the demand codec only in the extended form, even if a
        // plain request has the flag set.
        if (ext && (r->flags & DAK_ALLOC_PREFER_HOSTS))
            ctx |= DAK_DEMAND_CTX_PREFER_HOSTS;
        // The scope object lives to the end of this block, so the context applies while the demand
        // list is coded and not to the fields after it.
        kiv::HeaderFlagsScope scope(hdr, ctx);
        if (!kiv::xdrCountedList<xdr_dak_alloc_sub_demand_new>(xdrs, &r->demandCount, &r->demands,
                                                               hdr, kiv::XdrList::Elements))
            return false;
    }

    const int version = kiv::peerVersion(hdr);
    // The plain form ends here: nothing more for a peer below 7, both texts from 7 on.
    if (!ext)
        return version < 7 || (xdr_string2(xdrs, &r->text1) && xdr_string2(xdrs, &r->text2));

    // The extended form brings in its trailing fields in two steps. With peer version 8, text1 is
    // coded, text2 goes through xdrDefaultEmpty and no policies travel; from 9 on all three are
    // coded.
    if (version >= 7 ? !xdr_string2(xdrs, &r->text1) : !kiv::xdrDefaultEmpty(xdrs, &r->text1))
        return false;
    if (version < 9)
        return kiv::xdrDefaultEmpty(xdrs, &r->text2);
    return xdr_string2(xdrs, &r->text2)
        && kiv::xdrCountedList<xdr_kiv_inter_sub_demand_policy>(xdrs, &r->policyCount,
                                                                &r->policies, hdr,
                                                                kiv::XdrList::Elements);
}

bool_t codeRequest(XDR *xdrs, dak_allocreq *r, header *hdr, bool ext)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    // Handled before the header check, since releasing needs no header.
    if (xdrs->x_op == XDR_FREE) {
        kiv::releaseAllocreq(r);
        return 1;
    }
    // The demands take their context from the header's flags word.
    if (hdr == nullptr)
        return 0;
    // The release after a failure walks every pointer, so none may be indeterminate. Whatever the
    // record held is overwritten without being freed, so it must own nothing when decoding starts.
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    if (codeRequestFields(xdrs, r, hdr, ext))
        return 1;
    // Only a decode owns what it built; after a failed encode the caller's request stays
    // untouched.
    if (xdrs->x_op == XDR_DECODE)
        kiv::releaseAllocreq(r);
    return 0;
}

int sizeRequestHead(const dak_allocreq *r)
{
    // The 20 is four ints and the demand count: 4 * 4 + 4. The count is included even when the
    // flags leave the demands out.
    return xdrsizeString(r->name) + xdrsizeString(r->consumer) + xdrsizeString(r->groupName)
        + xdrsizeString(r->resourceRequirement) + 20;
}

}  // namespace

namespace kiv {

void releaseAllocreq(dak_allocreq *r)
{
    for (char **s : {&r->name, &r->consumer, &r->groupName, &r->resourceRequirement, &r->text1,
                     &r->text2})
        freeString(s);
    if (r->demands != nullptr) {
        // The newest demand codec serves for demands of any form, because its free direction does
        // not depend on the context or on a header.
        for (int i = 0; i < r->demandCount; i++)
            xdrFree<xdr_dak_alloc_sub_demand_new>(&r->demands[i], nullptr);
        std::free(r->demands);
    }
    if (r->policies != nullptr) {
        for (int i = 0; i < r->policyCount; i++)
            xdrFree<xdr_kiv_inter_sub_demand_policy>(&r->policies[i], nullptr);
        std::free(r->policies);
    }
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
}

}  // namespace kiv

extern "C" {

bool_t xdr_dak_allocreq(XDR *xdrs, dak_allocreq *req, struct header *hdr)
{
    return codeRequest(xdrs, req, hdr, false);
}

bool_t xdr_dak_allocreq_ext(XDR *xdrs, dak_allocreq *req, struct header *hdr)
{
    return codeRequest(xdrs, req, hdr, true);
}

bool_t xdr_dak_alloc_sub_demand_new(XDR *xdrs, dak_alloc_sub_demand **demand,
                                    struct header *hdr)
{
    // These are the context flags that codeRequestFields put into the header before coding the
    // list.
    const int ctx = kiv::contextFlags(hdr);
    return codeDemand(xdrs, demand, [&](dak_alloc_sub_demand *d) {
        if (!codeOldestDemand(xdrs, d))
            return false;
        // The optional parts carry no marker of their own. Both sides must derive the same
        // context, or everything after this point is read out of step.
        if ((ctx & DAK_DEMAND_CTX_PREFER_HOSTS) && !codePreferHosts(xdrs, d, hdr))
            return false;
        if ((ctx & DAK_DEMAND_CTX_LINGER_TAGS) && !codeLingerTags(xdrs, d, hdr))
            return false;
        if ((ctx & DAK_DEMAND_CTX_TEXT4) && !codeText4(xdrs, d))
            return false;
        // For a peer below 9 the two strings go through xdrDefaultEmpty, and the policies are left
        // out altogether.
        if (kiv::peerVersion(hdr) < 9)
            return kiv::xdrDefaultEmpty(xdrs, &d->name) && kiv::xdrDefaultEmpty(xdrs, &d->text1);
        // number1 stands between the policy count and the policies, so the count is coded by hand
        // and xdrListEntries does the rest, instead of xdrCountedList.
        return xdr_string2(xdrs, &d->name) && xdr_string2(xdrs, &d->text1)
            && xdr_int(xdrs, &d->policyCount) && xdr_int(xdrs, &d->number1)
            && kiv::xdrListEntries<xdr_kiv_topo_policy>(xdrs, &d->policyCount, &d->policies, hdr,
                                                        kiv::XdrList::Elements);
    });
}

bool_t xdr_dak_alloc_sub_demand(XDR *xdrs, dak_alloc_sub_demand **demand, struct header *hdr)
{
    return codeDemand(xdrs, demand, [&](dak_alloc_sub_demand *d) {
        return codeOldestDemand(xdrs, d);
    });
}

bool_t xdr_dak_alloc_sub_demand_ext(XDR *xdrs, dak_alloc_sub_demand **demand,
                                    struct header *hdr)
{
    return codeDemand(xdrs, demand, [&](dak_alloc_sub_demand *d) {
        // This form has the preferred hosts unconditionally and does not consult the header's
        // context.
        return codeOldestDemand(xdrs, d) && codePreferHosts(xdrs, d, hdr);
    });
}

bool_t xdr_dak_alloc_prefer_host(XDR *xdrs, dak_alloc_prefer_host **host, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, host, [&](dak_alloc_prefer_host *h) {
        return xdr_string2(xdrs, &h->hostName) && xdr_int(xdrs, &h->number1)
            && xdr_int(xdrs, &h->number2);
    });
}

bool_t xdr_kiv_topo(XDR *xdrs, kiv_topo **topo, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The first string in memory travels last.
    return kiv::xdrPointerOrDefault(xdrs, topo, [&](kiv_topo *t) {
        return xdr_string2(xdrs, &t->text2) && xdr_int(xdrs, &t->number1)
            && xdr_int(xdrs, &t->number2) && xdr_string2(xdrs, &t->text1);
    });
}

bool_t xdr_kiv_topo_policy(XDR *xdrs, kiv_topo_policy **policy, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointerOrDefault(xdrs, policy, [&](kiv_topo_policy *p) {
        // The level is itself coded through a pointer with a default, so a policy without one can
        // still be encoded.
        return xdr_int(xdrs, &p->number1) && xdr_int(xdrs, &p->number2)
            && xdr_kiv_topo(xdrs, &p->topo, hdr);
    });
}

bool_t xdr_kiv_inter_sub_demand_policy(XDR *xdrs, kiv_inter_sub_demand_policy **policy,
                                       struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointerOrDefault(xdrs, policy, [&](kiv_inter_sub_demand_policy *p) {
        // The string list comes first and the single policy after it, the same order in which the
        // size function adds them.
        return kiv::xdrCountedList<xdr_kiv_string>(xdrs, &p->stringCount, &p->strings, hdr,
                                                   kiv::XdrList::Elements)
            && xdr_kiv_topo_policy(xdrs, &p->policy, hdr);
    });
}

int xdrsize_dak_allocreq(const dak_allocreq *req)
{
    if (req == nullptr)
        return 0;
    int total = sizeRequestHead(req);
    if (dak_header_version >= kReleaseRequestTexts)
        total += xdrsizeString(req->text1) + xdrsizeString(req->text2);
    // Demands present are counted whatever the request flags say, each with a 4-byte length word.
    if (req->demands != nullptr)
        for (int i = 0; i < req->demandCount; i++)
            total += xdrsize_dak_alloc_sub_demand(req->demands[i]) + 4;
    return total;
}

int xdrsize_dak_allocreq_ext(const dak_allocreq *req)
{
    if (req == nullptr)
        return 0;
    int total = sizeRequestHead(req);
    if (dak_header_version >= kReleaseRequestTexts)
        total += xdrsizeString(req->text1);
    if (dak_header_version >= kReleaseTopology) {
        // The 4 is the policy count. Empty policy slots are counted too, since the encoder sends a
        // zeroed record for them.
        total += xdrsizeString(req->text2) + 4;
        if (req->policies != nullptr)
            for (int i = 0; i < req->policyCount; i++)
                total += sizeInterPolicySlot(req->policies[i]) + 4;
    }
    // The flag tested here is the one that makes the extended codec send preferred hosts, so the
    // larger bound is used where they travel.
    if (req->demands != nullptr)
        for (int i = 0; i < req->demandCount; i++)
            total += ((req->flags & DAK_ALLOC_PREFER_HOSTS)
                          ? xdrsize_dak_alloc_sub_demand_ext(req->demands[i])
                          : xdrsize_dak_alloc_sub_demand(req->demands[i]))
                + 4;
    return total;
}

int xdrsize_dak_alloc_sub_demand(const dak_alloc_sub_demand *d)
{
    if (d == nullptr)
        return 0;
    int total = xdrsizeString(d->text2) + xdrsizeString(d->text3) + 12;
    if (dak_header_version >= kReleaseTopology) {
        // The 8 covers policyCount and number1.
        total += xdrsizeString(d->name) + xdrsizeString(d->text1) + 8;
        if (d->policies != nullptr)
            for (int i = 0; i < d->policyCount; i++)
                total += sizeTopoPolicySlot(d->policies[i]) + 4;
    }
    if (dak_header_version >= kReleaseLingers) {
        if (d->lingerTags != nullptr)
            for (int i = 0; i < d->lingerTagCount; i++)
                total += xdrsize_dak_lingertag(d->lingerTags[i]) + 4;
        total += xdrsizeString(d->text4);
    } else {
        total += 8;
    }
    return total;
}

int xdrsize_dak_alloc_sub_demand_ext(const dak_alloc_sub_demand *d)
{
    if (d == nullptr)
        return 0;
    // The 4 is the count of preferred hosts. Two of them add 4 + 2 * (8 + 4) = 28 bytes and the
    // bounds of their names.
    int total = xdrsize_dak_alloc_sub_demand(d) + 4;
    if (d->preferHosts != nullptr)
        for (int i = 0; i < d->preferHostCount; i++)
            total += xdrsize_dak_alloc_prefer_host(d->preferHosts[i]) + 4;
    return total;
}

int xdrsize_dak_alloc_prefer_host(const dak_alloc_prefer_host *host)
{
    return host != nullptr ? xdrsizeString(host->hostName) + 8 : 0;
}

int xdrsize_kiv_topo(const kiv_topo *topo)
{
    return topo != nullptr ? xdrsizeString(topo->text1) + xdrsizeString(topo->text2) + 8 : 0;
}

// An empty level slot is sent as a zeroed level, and counted as one.
int xdrsize_kiv_topo_policy(const kiv_topo_policy *policy)
{
    if (policy == nullptr)
        return 0;
    static const kiv_topo zero{};
    // With no level set, the result is 8 for the level's numbers, 8 for the policy's own, and the
    // bounds of two null strings.
    return xdrsize_kiv_topo(policy->topo != nullptr ? policy->topo : &zero) + 8;
}

int xdrsize_kiv_inter_sub_demand_policy(const kiv_inter_sub_demand_policy *policy)
{
    if (policy == nullptr)
        return 0;
    int total = 4;
    if (policy->strings != nullptr)
        for (int i = 0; i < policy->stringCount; i++)
            total += xdrsizeString(policy->strings[i]) + 4;
    // Starting from 4 for the string count, the total ends with the policy, which is counted as a
    // zeroed one when the pointer is null.
    return total + sizeTopoPolicySlot(policy->policy);
}

void dak_free_allocreq(dak_allocreq *req)
{
    if (req == nullptr)
        return;
    // The members are released while the record can still be read; the record itself must be a
    // heap allocation, as codeAllocation makes it.
    kiv::releaseAllocreq(req);
    std::free(req);
}

}  // extern "C"
