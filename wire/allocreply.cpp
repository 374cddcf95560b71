#include "wire/allocreply.h"

#include <cstdlib>
#include <cstring>

#include "wire/recordkit.h"

namespace {

using kiv::xdrsizeString;

constexpr unsigned kReleaseLingers = 0x10206;

// Smallest wire sizes of the entries that the reclaim lists allocate per count: a
// reclaim (two empty strings, scope, host count), a reclaim_ext (and its name
// count), and a host pair of a reclaim (empty name, slots).
constexpr u_int kMinReclaim = 16;
constexpr u_int kMinReclaimExt = 20;
constexpr u_int kMinReclaimHost = 8;

// The host and host-attribute arrays of a grant or an allocation: hostCount
// elements of each, interleaved (grant) or all hosts first (allocation). Decode
// allocates both for a count of 1 or more; a smaller count codes nothing. Free
// releases every entry present and both arrays.
bool codeHostArrays(XDR *xdrs, int *count, dak_host **hosts, dak_hostattr **attrs, header *hdr,
                    bool interleaved)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*hosts != nullptr)
            for (int i = 0; i < *count; i++)
                xdr_dak_host(xdrs, &(*hosts)[i], hdr);
        if (*attrs != nullptr)
            for (int i = 0; i < *count; i++)
                xdr_dak_hostattr(xdrs, &(*attrs)[i], hdr);
        std::free(*hosts);
        std::free(*attrs);
        *hosts = nullptr;
        *attrs = nullptr;
        *count = 0;
        return true;
    case XDR_ENCODE:
        if (*count > 0 && (*hosts == nullptr || *attrs == nullptr))
            return false;
        break;
    case XDR_DECODE:
        *hosts = nullptr;
        *attrs = nullptr;
        if (*count < 1)
            return true;
        // Two elements per host, each at least its length word.
        if (!kiv::xdrFits(xdrs, *count, 8))
            return false;
        *hosts = static_cast<dak_host *>(std::calloc(static_cast<size_t>(*count), sizeof(dak_host)));
        *attrs = static_cast<dak_hostattr *>(
            std::calloc(static_cast<size_t>(*count), sizeof(dak_hostattr)));
        if (*hosts == nullptr || *attrs == nullptr)
            return false;
        break;
    }
    for (int i = 0; i < *count; i++) {
        if (!kiv::xdrElement<xdr_dak_host>(xdrs, &(*hosts)[i], hdr))
            return false;
        if (interleaved && !kiv::xdrElement<xdr_dak_hostattr>(xdrs, &(*attrs)[i], hdr))
            return false;
    }
    if (!interleaved)
        for (int i = 0; i < *count; i++)
            if (!kiv::xdrElement<xdr_dak_hostattr>(xdrs, &(*attrs)[i], hdr))
                return false;
    return true;
}

// Clears each host and host-attribute record present, frees both arrays; count 0.
void releaseHostArrays(int *count, dak_host **hosts, dak_hostattr **attrs)
{
    if (*hosts != nullptr)
        for (int i = 0; i < *count; i++)
            dak_clear_host(&(*hosts)[i]);
    if (*attrs != nullptr)
        for (int i = 0; i < *count; i++)
            dak_clear_hostattr(&(*attrs)[i]);
    std::free(*hosts);
    std::free(*attrs);
    *hosts = nullptr;
    *attrs = nullptr;
    *count = 0;
}

int sizeHostArrays(int count, const dak_host *hosts, const dak_hostattr *attrs)
{
    int total = 0;
    if (hosts != nullptr && attrs != nullptr)
        for (int i = 0; i < count; i++)
            total += xdrsize_dak_host(&hosts[i]) + xdrsize_dak_hostattr(&attrs[i]) + 8;
    return total;
}

// The hosts of a reclaim, bare: a name and a slot count each. A negative count fails.
bool codeReclaimHosts(XDR *xdrs, int count, dak_host **hosts)
{
    if (xdrs->x_op == XDR_DECODE) {
        if (count < 0 || !kiv::xdrListAlloc(xdrs, count, hosts, kMinReclaimHost))
            return false;
    } else if (count > 0 && *hosts == nullptr) {
        return false;
    }
    for (int i = 0; i < count; i++)
        if (!xdr_string2(xdrs, &(*hosts)[i].hostName) || !xdr_int(xdrs, &(*hosts)[i].slots))
            return false;
    return true;
}

// The fields common to reclaim and reclaim_ext.
template <class R>
bool codeReclaimHead(XDR *xdrs, R *r)
{
    return xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->text1)
        && xdr_int(xdrs, &r->reclaimScope) && xdr_int(xdrs, &r->hostCount)
        && codeReclaimHosts(xdrs, r->hostCount, &r->hosts);
}

template <class R>
void releaseReclaimHead(R *r)
{
    if (r->hosts != nullptr) {
        for (int i = 0; i < r->hostCount; i++)
            dak_clear_host(&r->hosts[i]);
        std::free(r->hosts);
        r->hosts = nullptr;
    }
    r->hostCount = 0;
    kiv::freeString(&r->allocId);
    kiv::freeString(&r->text1);
}

// Releases the members of a reclaim_ext and zeroes it; the record stays.
void releaseReclaimExt(reclaim_ext *r)
{
    releaseReclaimHead(r);
    kiv::freeStringArray(&r->names, r->nameCount);
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
}

int sizeReclaimHosts(int count, const dak_host *hosts)
{
    int total = 0;
    if (hosts != nullptr)
        for (int i = 0; i < count; i++)
            total += xdrsize_dak_host(&hosts[i]);
    return total;
}

// A list of separately allocated reclaim_ext records: decode allocates the pointer
// array and every record before reading the first. Free releases each record.
bool codeReclaimExtList(XDR *xdrs, int count, reclaim_ext ***list, header *hdr,
                        int **valueArray = nullptr)
{
    if (xdrs->x_op == XDR_DECODE) {
        if (count < 0)
            return false;
        if (count > 0) {
            u_int perEntry = kMinReclaimExt + (valueArray != nullptr ? 4 : 0);
            if (!kiv::xdrListAlloc(xdrs, count, list, perEntry))
                return false;
            for (int i = 0; i < count; i++) {
                (*list)[i] = static_cast<reclaim_ext *>(std::calloc(1, sizeof(reclaim_ext)));
                if ((*list)[i] == nullptr)
                    return false;
            }
            if (valueArray != nullptr && !kiv::xdrListAlloc(xdrs, count, valueArray, 0))
                return false;
        }
    } else if (count > 0 && (*list == nullptr || (valueArray != nullptr && *valueArray == nullptr))) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        if (!xdr_reclaim_ext(xdrs, (*list)[i], hdr))
            return false;
        if (valueArray != nullptr && !xdr_int(xdrs, &(*valueArray)[i]))
            return false;
    }
    return true;
}

void releaseReclaimExtList(int *count, reclaim_ext ***list)
{
    if (*list != nullptr) {
        for (int i = 0; i < *count; i++)
            dak_clear_reclaim_ext((*list)[i]);
        std::free(*list);
        *list = nullptr;
    }
    *count = 0;
}

void releaseReclaimList(int *count, reclaim **list)
{
    if (*list != nullptr) {
        for (int i = 0; i < *count; i++)
            dak_clear_reclaim(&(*list)[i]);
        std::free(*list);
        *list = nullptr;
    }
    *count = 0;
}

// A list of reclaims held by value; reclaim values follow each entry when given.
bool codeReclaimList(XDR *xdrs, int count, reclaim **list, header *hdr, int **valueArray)
{
    if (xdrs->x_op == XDR_DECODE) {
        if (count < 0)
            return false;
        u_int perEntry = kMinReclaim + (valueArray != nullptr ? 4 : 0);
        if (!kiv::xdrListAlloc(xdrs, count, list, perEntry))
            return false;
        if (valueArray != nullptr && !kiv::xdrListAlloc(xdrs, count, valueArray, 0))
            return false;
    } else if (count > 0 && (*list == nullptr || (valueArray != nullptr && *valueArray == nullptr))) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        if (!xdr_reclaim(xdrs, &(*list)[i], hdr))
            return false;
        if (valueArray != nullptr && !xdr_int(xdrs, &(*valueArray)[i]))
            return false;
    }
    return true;
}

void releaseAllocation(dak_allocation *a)
{
    dak_clear_allocation(a);
    std::memset(static_cast<void *>(a), 0, sizeof(*a));
}

bool_t codeAllocation(XDR *xdrs, dak_allocation *a, header *hdr, bool ext)
{
    if (xdrs == nullptr || a == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        releaseAllocation(a);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        std::memset(static_cast<void *>(a), 0, sizeof(*a));
        a->request = static_cast<dak_allocreq *>(std::calloc(1, sizeof(dak_allocreq)));
        if (a->request == nullptr)
            return 0;
    }
    bool ok = xdr_string2(xdrs, &a->allocId) && xdr_string2(xdrs, &a->text1)
        && xdr_string2(xdrs, &a->text2)
        && (ext ? kiv::xdrElement<xdr_dak_allocreq_ext>(xdrs, a->request, hdr)
                : kiv::xdrElement<xdr_dak_allocreq>(xdrs, a->request, hdr))
        && xdr_int(xdrs, &a->hostCount)
        && codeHostArrays(xdrs, &a->hostCount, &a->hosts, &a->hostAttrs, hdr, false)
        && kiv::xdrCountedList<xdr_string2>(xdrs, &a->blockedHostCount, &a->blockedHosts, hdr,
                                            kiv::XdrList::Bare);
    if (!ok && xdrs->x_op == XDR_DECODE)
        releaseAllocation(a);
    return ok;
}

int sizeAllocation(const dak_allocation *a, bool ext)
{
    if (a == nullptr)
        return 0;
    return xdrsizeString(a->allocId) + xdrsizeString(a->text1) + xdrsizeString(a->text2)
        + (ext ? xdrsize_dak_allocreq_ext(a->request) : xdrsize_dak_allocreq(a->request)) + 8
        + sizeHostArrays(a->hostCount, a->hosts, a->hostAttrs) + 4
        + kiv::xdrsizeStrings(a->blockedHosts, a->blockedHostCount);
}

template <auto AllocationCodec>
bool_t codeAllocationInfo(XDR *xdrs, dak_allocation_info_reply *reply, header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<AllocationCodec>(xdrs, &reply->allocationCount,
                                                    &reply->allocations, hdr,
                                                    kiv::XdrList::Elements);
    });
}

int sizeAllocationInfo(const dak_allocation_info_reply *reply, bool ext)
{
    if (reply == nullptr)
        return 0;
    int total = 4;
    if (reply->allocations != nullptr)
        for (int i = 0; i < reply->allocationCount; i++)
            total += sizeAllocation(&reply->allocations[i], ext) + 4;
    return total;
}

}  // namespace

extern "C" {

bool_t xdr_allocreply(XDR *xdrs, allocreply *reply, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, reply, [&] {
        if (!(xdr_string2(xdrs, &reply->allocId) && xdr_string2(xdrs, &reply->text1)
              && xdr_int(xdrs, &reply->hostCount)
              && codeHostArrays(xdrs, &reply->hostCount, &reply->hosts, &reply->hostAttrs, hdr,
                                true)
              && xdr_string2(xdrs, &reply->text2)))
            return false;
        if (!kiv::xdrPeerHas(xdrs, hdr, 6))
            return true;
        if (kiv::xdrReleaseHas(xdrs, kReleaseLingers))
            return static_cast<bool>(kiv::xdrCountedList<xdr_dak_linger>(
                xdrs, &reply->lingerCount, &reply->lingers, hdr, kiv::XdrList::Elements));
        int placeholder = 0;
        return static_cast<bool>(xdr_int(xdrs, &placeholder));
    });
}

int xdrsize_dak_allocreply(const allocreply *reply)
{
    if (reply == nullptr)
        return 0;
    int total = xdrsizeString(reply->allocId) + xdrsizeString(reply->text1)
        + xdrsizeString(reply->text2) + 4
        + sizeHostArrays(reply->hostCount, reply->hosts, reply->hostAttrs) + 4;
    if (dak_header_version >= kReleaseLingers && reply->lingers != nullptr)
        for (int i = 0; i < reply->lingerCount; i++)
            total += xdrsize_dak_linger(reply->lingers[i]) + 4;
    return total;
}

allocreply *xdr_allocreply_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    return kiv::xdrDecodeNew<xdr_allocreply>(xdrs, hdr);
}

bool_t xdr_dak_allocation(XDR *xdrs, dak_allocation *allocation, struct header *hdr)
{
    return codeAllocation(xdrs, allocation, hdr, false);
}

int xdrsize_dak_allocation(const dak_allocation *allocation)
{
    return sizeAllocation(allocation, false);
}

bool_t xdr_dak_allocation_ext(XDR *xdrs, dak_allocation_ext *allocation, struct header *hdr)
{
    return codeAllocation(xdrs, allocation, hdr, true);
}

int xdrsize_dak_allocation_ext(const dak_allocation_ext *allocation)
{
    return sizeAllocation(allocation, true);
}

bool_t xdr_dak_allocation_info_reply(XDR *xdrs, dak_allocation_info_reply *reply,
                                     struct header *hdr)
{
    return codeAllocationInfo<xdr_dak_allocation>(xdrs, reply, hdr);
}

int xdrsize_dak_allocation_info_reply(const dak_allocation_info_reply *reply)
{
    return sizeAllocationInfo(reply, false);
}

bool_t xdr_dak_allocation_info_reply_ext(XDR *xdrs, dak_allocation_info_reply_ext *reply,
                                         struct header *hdr)
{
    return codeAllocationInfo<xdr_dak_allocation_ext>(xdrs, reply, hdr);
}

int xdrsize_dak_allocation_info_reply_ext(const dak_allocation_info_reply_ext *reply)
{
    return sizeAllocationInfo(reply, true);
}

bool_t xdr_reclaim(XDR *xdrs, reclaim *r, struct header *hdr)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_reclaim(r);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    if (codeReclaimHead(xdrs, r))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        dak_clear_reclaim(r);
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    }
    return 0;
}

int xdrsize_dak_reclaim(const reclaim *r)
{
    if (r == nullptr)
        return 0;
    return xdrsizeString(r->allocId) + xdrsizeString(r->text1) + 8
        + sizeReclaimHosts(r->hostCount, r->hosts);
}

// A failed decode releases the members only: the list that holds the record frees
// it, exactly once.
bool_t xdr_reclaim_ext(XDR *xdrs, reclaim_ext *r, struct header *hdr)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        releaseReclaimExt(r);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    bool ok = codeReclaimHead(xdrs, r) && xdr_int(xdrs, &r->nameCount);
    if (ok) {
        if (xdrs->x_op == XDR_DECODE && r->nameCount < 0)
            ok = false;
        else
            ok = kiv::xdrListEntries<xdr_string2>(xdrs, &r->nameCount, &r->names, hdr,
                                                  kiv::XdrList::Bare);
    }
    if (!ok && xdrs->x_op == XDR_DECODE)
        releaseReclaimExt(r);
    return ok;
}

int xdrsize_dak_reclaim_ext(const reclaim_ext *r)
{
    if (r == nullptr)
        return 0;
    return xdrsizeString(r->allocId) + xdrsizeString(r->text1) + 8
        + sizeReclaimHosts(r->hostCount, r->hosts) + 4
        + kiv::xdrsizeStrings(r->names, r->nameCount);
}

bool_t xdr_dak_reclaim_info_reply(XDR *xdrs, dak_reclaim_info_reply *reply, struct header *hdr)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_reclaimInfoReply(reply);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(reply), 0, sizeof(*reply));
    if (xdr_int(xdrs, &reply->reclaimCount)
        && codeReclaimList(xdrs, reply->reclaimCount, &reply->reclaims, hdr, &reply->reclaimValues))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        dak_clear_reclaimInfoReply(reply);
        std::memset(static_cast<void *>(reply), 0, sizeof(*reply));
    }
    return 0;
}

int xdrsize_dak_reclaim_info_reply(const dak_reclaim_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    int total = 4;
    if (reply->reclaims != nullptr)
        for (int i = 0; i < reply->reclaimCount; i++)
            total += xdrsize_dak_reclaim(&reply->reclaims[i]) + 4;
    return total;
}

bool_t xdr_dak_reclaim_ext_info_reply(XDR *xdrs, dak_reclaim_ext_info_reply *reply,
                                      struct header *hdr)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_reclaimextInfoReply(reply);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(reply), 0, sizeof(*reply));
    if (xdr_int(xdrs, &reply->reclaimCount)
        && codeReclaimExtList(xdrs, reply->reclaimCount, &reply->reclaims, hdr,
                              &reply->reclaimValues))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        dak_clear_reclaimextInfoReply(reply);
        std::memset(static_cast<void *>(reply), 0, sizeof(*reply));
    }
    return 0;
}

int xdrsize_dak_reclaim_ext_info_reply(const dak_reclaim_ext_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    int total = 4;
    if (reply->reclaims != nullptr)
        for (int i = 0; i < reply->reclaimCount; i++)
            total += xdrsize_dak_reclaim_ext(reply->reclaims[i]) + 4;
    return total;
}

bool_t xdr_dak_allocreclaim(XDR *xdrs, dak_allocreclaim *r, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (r != nullptr) {
            releaseReclaimList(&r->reclaimCount, &r->reclaims);
            kiv::freeString(&r->clientName);
            r->reclaimType = 0;
        }
        return 1;
    }
    if (r == nullptr)
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    if (xdr_int(xdrs, &r->reclaimCount)
        && codeReclaimList(xdrs, r->reclaimCount, &r->reclaims, hdr, nullptr)
        && xdr_string2(xdrs, &r->clientName) && xdr_int(xdrs, &r->reclaimType))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        kiv::xdrFree<xdr_dak_allocreclaim>(r, hdr);
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    }
    return 0;
}

int xdrsize_dak_allocreclaim(const dak_allocreclaim *r)
{
    if (r == nullptr)
        return 0;
    int total = xdrsizeString(r->clientName) + 8;
    if (r->reclaims != nullptr)
        for (int i = 0; i < r->reclaimCount; i++)
            total += xdrsize_dak_reclaim(&r->reclaims[i]) + 4;
    return total;
}

dak_allocreclaim *xdr_allocreclaim_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    auto *r = static_cast<dak_allocreclaim *>(std::calloc(1, sizeof(dak_allocreclaim)));
    if (r == nullptr)
        return nullptr;
    if (!xdr_dak_allocreclaim(xdrs, r, hdr)) {
        dak_free_allocreclaim(r);
        return nullptr;
    }
    return r;
}

bool_t xdr_dak_allocreclaim_ext(XDR *xdrs, dak_allocreclaim_ext *r, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (r != nullptr) {
            releaseReclaimExtList(&r->reclaimCount, &r->reclaims);
            kiv::freeString(&r->clientName);
            r->reclaimType = 0;
        }
        return 1;
    }
    if (r == nullptr)
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    if (xdr_int(xdrs, &r->reclaimCount)
        && codeReclaimExtList(xdrs, r->reclaimCount, &r->reclaims, hdr)
        && xdr_string2(xdrs, &r->clientName) && xdr_int(xdrs, &r->reclaimType))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        kiv::xdrFree<xdr_dak_allocreclaim_ext>(r, hdr);
        std::memset(static_cast<void *>(r), 0, sizeof(*r));
    }
    return 0;
}

int xdrsize_dak_allocreclaim_ext(const dak_allocreclaim_ext *r)
{
    if (r == nullptr)
        return 0;
    int total = xdrsizeString(r->clientName) + 8;
    if (r->reclaims != nullptr)
        for (int i = 0; i < r->reclaimCount; i++)
            total += xdrsize_dak_reclaim_ext(r->reclaims[i]) + 4;
    return total;
}

dak_allocreclaim_ext *xdr_allocreclaim_ext_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    auto *r = static_cast<dak_allocreclaim_ext *>(std::calloc(1, sizeof(dak_allocreclaim_ext)));
    if (r == nullptr)
        return nullptr;
    if (!xdr_dak_allocreclaim_ext(xdrs, r, hdr)) {
        dak_free_allocreclaim_ext(r);
        return nullptr;
    }
    return r;
}

bool_t xdr_kiv_host(XDR *xdrs, kiv_host **host, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointerOrDefault(xdrs, host, [&](kiv_host *h) {
        return xdr_string2(xdrs, &h->extra1) && xdr_string2(xdrs, &h->hostName)
            && xdr_string2(xdrs, &h->extra3) && xdr_string2(xdrs, &h->extra4)
            && xdr_string2(xdrs, &h->extra2) && xdr_int(xdrs, &h->slots);
    });
}

int xdrsize_kiv_host(const kiv_host *host)
{
    if (host == nullptr)
        return 0;
    return xdrsizeString(host->hostName) + xdrsizeString(host->extra1)
        + xdrsizeString(host->extra2) + xdrsizeString(host->extra3)
        + xdrsizeString(host->extra4) + 20;
}

dak_allocation *dak_clear_allocation(dak_allocation *a)
{
    if (a == nullptr)
        return nullptr;
    kiv::freeString(&a->allocId);
    kiv::freeString(&a->text1);
    kiv::freeString(&a->text2);
    dak_free_allocreq(a->request);
    a->request = nullptr;
    releaseHostArrays(&a->hostCount, &a->hosts, &a->hostAttrs);
    kiv::freeStringArray(&a->blockedHosts, a->blockedHostCount);
    a->blockedHostCount = 0;
    return a;
}

void dak_free_allocation_array(dak_allocation **array, int count)
{
    if (array == nullptr || *array == nullptr)
        return;
    for (int i = 0; i < count; i++)
        dak_clear_allocation(&(*array)[i]);
    std::free(*array);
    *array = nullptr;
}

dak_allocation_info_reply *dak_clear_allocationInfoReply(dak_allocation_info_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    dak_free_allocation_array(&reply->allocations, reply->allocationCount);
    reply->allocationCount = 0;
    return reply;
}

dak_reclaim_info_reply *dak_clear_reclaimInfoReply(dak_reclaim_info_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    releaseReclaimList(&reply->reclaimCount, &reply->reclaims);
    std::free(reply->reclaimValues);
    reply->reclaimValues = nullptr;
    return reply;
}

dak_reclaim_ext_info_reply *dak_clear_reclaimextInfoReply(dak_reclaim_ext_info_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    releaseReclaimExtList(&reply->reclaimCount, &reply->reclaims);
    std::free(reply->reclaimValues);
    reply->reclaimValues = nullptr;
    return reply;
}

reclaim *dak_clear_reclaim(reclaim *r)
{
    if (r == nullptr)
        return nullptr;
    releaseReclaimHead(r);
    return r;
}

void dak_clear_reclaim_ext(reclaim_ext *r)
{
    if (r == nullptr)
        return;
    releaseReclaimExt(r);
    std::free(r);
}

void dak_free_allocreply(allocreply *reply)
{
    if (reply == nullptr)
        return;
    kiv::freeString(&reply->allocId);
    kiv::freeString(&reply->text1);
    releaseHostArrays(&reply->hostCount, &reply->hosts, &reply->hostAttrs);
    kiv::freeString(&reply->text2);
    // Lingers present are released whatever the release number, so that nothing
    // the record holds is left behind.
    if (reply->lingers != nullptr) {
        for (int i = 0; i < reply->lingerCount; i++)
            dak_free_linger(reply->lingers[i]);
        std::free(reply->lingers);
    }
    std::free(reply);
}

void dak_free_allocreclaim(dak_allocreclaim *r)
{
    if (r == nullptr)
        return;
    releaseReclaimList(&r->reclaimCount, &r->reclaims);
    std::free(r->clientName);
    std::free(r);
}

void dak_free_allocreclaim_ext(dak_allocreclaim_ext *r)
{
    if (r == nullptr)
        return;
    releaseReclaimExtList(&r->reclaimCount, &r->reclaims);
    std::free(r->clientName);
    std::free(r);
}

}  // extern "C"
