/*
 * Codes, sizes and releases grants, allocations and reclaims in XDR form. A record goes through a
 * single codec whose behaviour follows the stream's x_op, so the order of calls inside a codec is
 * the wire order. Counts are coded ahead of the arrays they govern, and decoding allocates those
 * arrays from the count just read. The size functions walk the same members to give a byte bound,
 * and the clear and free functions release them, so a new field has to be added to codec, size and
 * release together. Plain and extended forms share one body, told apart by entry type or by a
 * flag.
 */
#include "wire/allocreply.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "wire/codecparts.h"
#include "wire/recordkit.h"

namespace {

using kiv::xdrsizeString;

// Release number from which a grant carries its linger list. The codec tests it through the stream
// with xdrReleaseHas, the size function against dak_header_version.
constexpr unsigned kReleaseLingers = 0x10206;

// Smallest wire sizes of the entries that the reclaim lists allocate per count: a
// reclaim (two empty strings, scope, host count), a reclaim_ext (and its name
// count), and a host pair of a reclaim (empty name, slots).
constexpr u_int kMinReclaim = 16;
// Worked out in 4-byte XDR units: 4 + 4 + 4 + 4 gives the 16 of a reclaim, its name count makes
// 20, and a host pair is 4 + 4.
constexpr u_int kMinReclaimExt = 20;
constexpr u_int kMinReclaimHost = 8;

// The host and host-attribute arrays of a grant or an allocation: hostCount
// elements of each, interleaved (grant) or all hosts first (allocation). Decode
// allocates both for a count of 1 or more; a smaller count codes nothing. Free
// releases every entry present and both arrays.
bool codeHostArrays(XDR *xdrs, int *count, dak_host **hosts, dak_hostattr **attrs, header *hdr,
                    bool interleaved)
{
    // Free finishes inside the switch; encode and decode only prepare the arrays here and then
    // share the element loops below.
    switch (xdrs->x_op) {
    case XDR_FREE:
        // The two arrays are tested separately, so a record holding just one of them is still
        // released.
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
        // A count of zero or less passes without arrays, because the loops below then run no turn.
        if (*count > 0 && (*hosts == nullptr || *attrs == nullptr))
            return false;
        break;
    case XDR_DECODE:
        *hosts = nullptr;
        *attrs = nullptr;
        // The pointers are nulled before this test, so a record without hosts ends up with null
        // arrays and not with stale ones.
        if (*count < 1)
            return true;
        // Two elements per host, each at least its length word.
        if (!kiv::xdrFits(xdrs, *count, 8))
            return false;
        // The element decoders write every entry they reach whole; only the entries
        // a failure leaves unreached are cleared, for the release that follows it.
        *hosts = static_cast<dak_host *>(std::malloc(static_cast<size_t>(*count) * sizeof(dak_host)));
        *attrs = static_cast<dak_hostattr *>(
            std::malloc(static_cast<size_t>(*count) * sizeof(dak_hostattr)));
        // One of the two allocations may have succeeded, so both are freed. Nulling the pointers
        // matters because *count is still positive and a later release would otherwise walk them.
        if (*hosts == nullptr || *attrs == nullptr) {
            std::free(*hosts);
            std::free(*attrs);
            *hosts = nullptr;
            *attrs = nullptr;
            return false;
        }
        break;
    }
    // Both indexes advance as an entry is handed to its decoder, so an entry that fails counts as
    // reached. With five hosts sent first and the third failing, h is 3 and a is 0: hosts 3 and 4
    // and all five attributes are then cleared.
    int h = 0;  // entries reached
    int a = 0;
    bool ok = true;
    // For two hosts the interleaved order is host 0, attribute 0, host 1, attribute 1; otherwise
    // this loop codes both hosts and the next one both attributes.
    while (ok && h < *count) {
        ok = kiv::xdrHostElement(xdrs, &(*hosts)[h++], hdr);
        if (ok && interleaved)
            ok = kiv::xdrHostAttrElement(xdrs, &(*attrs)[a++], hdr);
    }
    while (ok && !interleaved && a < *count)
        ok = kiv::xdrHostAttrElement(xdrs, &(*attrs)[a++], hdr);
    // The arrays came from malloc, and the release walks the full *count, so unreached entries
    // must not keep indeterminate pointers. A failed encode skips this, since the arrays are then
    // the caller's data.
    if (!ok && xdrs->x_op == XDR_DECODE) {
        std::memset(static_cast<void *>(*hosts + h), 0,
                    sizeof(dak_host) * static_cast<size_t>(*count - h));
        std::memset(static_cast<void *>(*attrs + a), 0,
                    sizeof(dak_hostattr) * static_cast<size_t>(*count - a));
    }
    return ok;
}

// Clears each host and host-attribute record present, frees both arrays; count 0.
void releaseHostArrays(int *count, dak_host **hosts, dak_hostattr **attrs)
{
    // Does the work of the free direction above without needing a stream or header, for the clear
    // and free functions. Entries are cleared before their array goes, and the count is reset last
    // because both loops use it.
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

// Adds 8 bytes per host for the length words of its two elements, so three hosts add 24 to their
// own sizes. If either array is missing the result is 0; the encoder refuses a positive count in
// that state.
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
        // The sign is checked before the count reaches the allocator. Decoding the pairs then
        // fills hostName and slots only.
        if (count < 0 || !kiv::xdrListAlloc(xdrs, count, hosts, kMinReclaimHost))
            return false;
    } else if (count > 0 && *hosts == nullptr) {
        // A positive count without an array cannot be encoded; a count of zero needs no array.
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
    // The && chain runs left to right and stops at the first failure, so hostCount has been read
    // before codeReclaimHosts uses it to allocate.
    return xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->text1)
        && xdr_int(xdrs, &r->reclaimScope) && xdr_int(xdrs, &r->hostCount)
        && codeReclaimHosts(xdrs, r->hostCount, &r->hosts);
}

template <class R>
void releaseReclaimHead(R *r)
{
    // hostCount is zeroed only after the loop that depends on it. With the array pointer null and
    // the count 0, clearing the same record twice does not release hosts again.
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

template <class R>
int sizeReclaimHead(const R *r)
{
    // The 8 covers reclaimScope and hostCount. Hosts are counted with xdrsize_dak_host although
    // only a name and a slot count are coded, so this is a bound and not a measured length.
    int total = xdrsizeString(r->allocId) + xdrsizeString(r->text1) + 8;
    if (r->hosts != nullptr)
        for (int i = 0; i < r->hostCount; i++)
            total += xdrsize_dak_host(&r->hosts[i]);
    return total;
}

// Releases the members of a reclaim_ext and zeroes it; the record stays.
void releaseReclaimExt(reclaim_ext *r)
{
    // The zeroing has to come last: it wipes the pointers and nameCount that the two releases
    // before it read.
    releaseReclaimHead(r);
    kiv::freeStringArray(&r->names, r->nameCount);
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
}

// The two forms of a reclaim list entry: a plain reclaim held in the array, or a
// pointer to a separately allocated reclaim_ext. Their codec, release, size and
// smallest wire size, chosen by the entry type.
bool_t codeReclaimEntry(XDR *xdrs, reclaim &e, header *hdr)
{
    return xdr_reclaim(xdrs, &e, hdr);
}

bool_t codeReclaimEntry(XDR *xdrs, reclaim_ext *e, header *hdr)
{
    return xdr_reclaim_ext(xdrs, e, hdr);
}

void releaseReclaimEntry(reclaim &e)
{
    // The entry lies inside the list's array, so only its members are released and the array is
    // freed by the list.
    dak_clear_reclaim(&e);
}

void releaseReclaimEntry(reclaim_ext *e)
{
    // Here the record is a separate allocation, and this call frees it along with its members; the
    // list afterwards frees just the array of pointers.
    dak_clear_reclaim_ext(e);
}

int sizeReclaimEntry(const reclaim &e)
{
    return xdrsize_dak_reclaim(&e);
}

int sizeReclaimEntry(const reclaim_ext *e)
{
    return xdrsize_dak_reclaim_ext(e);
}

template <class E>
constexpr u_int kMinReclaimEntry = std::is_pointer_v<E> ? kMinReclaimExt : kMinReclaim;

// A reclaim list whose count is already coded; a reclaim value follows each entry
// when valueArray is given. Decode allocates the array (and every record of an
// extended list) before reading the first entry; a negative count fails.
template <class E>
bool codeReclaimList(XDR *xdrs, int count, E **list, header *hdr, int **valueArray)
{
    if (xdrs->x_op == XDR_DECODE) {
        if (count < 0)
            return false;
        // The smallest size per entry includes the value that follows it: an extended reclaim with
        // a value gives 20 + 4 = 24, a plain one without gives 16.
        u_int perEntry = kMinReclaimEntry<E> + (valueArray != nullptr ? 4 : 0);
        if (!kiv::xdrListAlloc(xdrs, count, list, perEntry))
            return false;
        if constexpr (std::is_pointer_v<E>) {
            using R = std::remove_pointer_t<E>;
            // The extended codec fills an existing record, so each slot needs one before the
            // coding loop starts. They are zeroed because a release may reach records that were
            // never decoded.
            for (int i = 0; i < count; i++) {
                (*list)[i] = static_cast<R *>(std::calloc(1, sizeof(R)));
                if ((*list)[i] == nullptr)
                    return false;
            }
        }
        // The minimum is 0 here because perEntry has already counted the 4 bytes of each value.
        if (valueArray != nullptr && !kiv::xdrListAlloc(xdrs, count, valueArray, 0))
            return false;
    } else if (count > 0 && (*list == nullptr || (valueArray != nullptr && *valueArray == nullptr))) {
        // Encoding a positive count needs the list and, where values travel, their array too.
        return false;
    }
    // Entry and value alternate on the wire: reclaim 0, value 0, reclaim 1, value 1. A failure
    // returns with the list in place and leaves its release to the clear function of the record
    // that holds it.
    for (int i = 0; i < count; i++) {
        if (!codeReclaimEntry(xdrs, (*list)[i], hdr))
            return false;
        if (valueArray != nullptr && !xdr_int(xdrs, &(*valueArray)[i]))
            return false;
    }
    return true;
}

template <class E>
void releaseReclaimList(int *count, E **list)
{
    // The overload picked by the entry type decides whether releasing an entry also frees its
    // record. The count is zeroed even when there is no list.
    if (*list != nullptr) {
        for (int i = 0; i < *count; i++)
            releaseReclaimEntry((*list)[i]);
        std::free(*list);
        *list = nullptr;
    }
    *count = 0;
}

// Each entry's bound and its length word.
template <class E>
int sizeReclaimList(int count, const E *list)
{
    int total = 0;
    if (list != nullptr)
        for (int i = 0; i < count; i++)
            total += sizeReclaimEntry(list[i]) + 4;
    return total;
}

// The reclaim information replies, plain and extended: the count, then each
// reclaim followed by its value.
template <class Reply>
bool_t codeReclaimInfo(XDR *xdrs, Reply *reply, header *hdr, Reply *(*clear)(Reply *))
{
    // The clear function is passed in because the two reply types have separate C functions for
    // it, while the field names used here are the same in both.
    return kiv::parts::xdrClearedRecord(xdrs, reply, clear, [&] {
        return xdr_int(xdrs, &reply->reclaimCount)
            && codeReclaimList(xdrs, reply->reclaimCount, &reply->reclaims, hdr,
                               &reply->reclaimValues);
    });
}

template <class Reply>
int sizeReclaimInfo(const Reply *reply)
{
    if (reply == nullptr)
        return 0;
    // The leading 4 is the reclaim count.
    return 4 + sizeReclaimList(reply->reclaimCount, reply->reclaims);
}

template <class Reply>
Reply *clearReclaimInfo(Reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    // The values are plain ints and need no count to be freed, so it does not matter that this
    // call has already set reclaimCount to 0.
    releaseReclaimList(&reply->reclaimCount, &reply->reclaims);
    std::free(reply->reclaimValues);
    reply->reclaimValues = nullptr;
    return reply;
}

// The pushed reclaims, plain and extended. Their free direction also accepts a
// null record.
template <class R>
void releasePushedReclaim(R *r)
{
    // Also used as the clear function of the codec below, so it must leave a record that can be
    // released again: null pointers and zero counts.
    releaseReclaimList(&r->reclaimCount, &r->reclaims);
    kiv::freeString(&r->clientName);
    r->reclaimType = 0;
}

template <class R>
bool_t codePushedReclaim(XDR *xdrs, R *r, header *hdr)
{
    // Freeing a null record succeeds, while encoding or decoding one fails. The stream is tested
    // first because x_op is read from it.
    if (xdrs != nullptr && r == nullptr)
        return xdrs->x_op == XDR_FREE;
    // The null value array tells codeReclaimList that nothing stands between the reclaims; the
    // client name and type follow the whole list.
    return kiv::parts::xdrClearedRecord(xdrs, r, releasePushedReclaim<R>, [&] {
        return xdr_int(xdrs, &r->reclaimCount)
            && codeReclaimList(xdrs, r->reclaimCount, &r->reclaims, hdr, nullptr)
            && xdr_string2(xdrs, &r->clientName) && xdr_int(xdrs, &r->reclaimType);
    });
}

template <class R>
int sizePushedReclaim(const R *r)
{
    if (r == nullptr)
        return 0;
    // The 8 covers reclaimCount and reclaimType.
    return xdrsizeString(r->clientName) + 8 + sizeReclaimList(r->reclaimCount, r->reclaims);
}

template <class R>
void freePushedReclaim(R *r)
{
    if (r == nullptr)
        return;
    releasePushedReclaim(r);
    std::free(r);
}

void releaseAllocation(dak_allocation *a)
{
    // Members first, then the zeroing, which would otherwise lose the pointers still to be freed.
    dak_clear_allocation(a);
    std::memset(static_cast<void *>(a), 0, sizeof(*a));
}

// Decode gives the record a request of its own before the fields are read.
bool_t codeAllocation(XDR *xdrs, dak_allocation *a, header *hdr, bool ext)
{
    return kiv::parts::xdrClearedRecord(xdrs, a, releaseAllocation, [&] {
        // The request codec refuses a null record, so one must exist before the chain below
        // reaches it. It belongs to the allocation, and dak_clear_allocation frees it with the
        // rest.
        if (xdrs->x_op == XDR_DECODE) {
            a->request = static_cast<dak_allocreq *>(std::calloc(1, sizeof(dak_allocreq)));
            if (a->request == nullptr)
                return false;
        }
        // The wire order differs from the struct: both texts travel before the request, and the
        // blocked hosts come last. The ext flag changes nothing but the codec of the request.
        // Hosts travel as one block followed by their attributes.
        return xdr_string2(xdrs, &a->allocId) && xdr_string2(xdrs, &a->text1)
            && xdr_string2(xdrs, &a->text2)
            && (ext ? kiv::xdrElement<xdr_dak_allocreq_ext>(xdrs, a->request, hdr)
                    : kiv::xdrElement<xdr_dak_allocreq>(xdrs, a->request, hdr))
            && xdr_int(xdrs, &a->hostCount)
            && codeHostArrays(xdrs, &a->hostCount, &a->hosts, &a->hostAttrs, hdr, false)
            && kiv::xdrCountedList<xdr_string2>(xdrs, &a->blockedHostCount, &a->blockedHosts,
                                                hdr, kiv::XdrList::Bare);
    });
}

int sizeAllocation(const dak_allocation *a, bool ext)
{
    if (a == nullptr)
        return 0;
    // The 8 covers the request's length word and hostCount, the later 4 the count of blocked
    // hosts. The request bound must be chosen by the same flag as its codec.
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
    // The element codec is a template argument, so the plain and extended replies differ only in
    // how an allocation inside the list is coded.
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
    // Starts with the allocation count and adds a length word per allocation: two of them cost 4 +
    // 2 * 4 = 12 bytes on top of their own sizes.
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
    // Grants interleave hosts with their attributes, unlike allocations, and text2 follows the
    // arrays. The returns of a lambda must agree in type, which is why the later ones are cast to
    // bool.
    return kiv::xdrRecord(xdrs, reply, [&] {
        if (!(xdr_string2(xdrs, &reply->allocId) && xdr_string2(xdrs, &reply->text1)
              && xdr_int(xdrs, &reply->hostCount)
              && codeHostArrays(xdrs, &reply->hostCount, &reply->hosts, &reply->hostAttrs, hdr,
                                true)
              && xdr_string2(xdrs, &reply->text2)))
            return false;
        // For a peer below this version the record ends after text2, which counts as success.
        if (!kiv::xdrPeerHas(xdrs, hdr, 6))
            return true;
        if (kiv::xdrReleaseHas(xdrs, kReleaseLingers))
            return static_cast<bool>(kiv::xdrCountedList<xdr_dak_linger>(
                xdrs, &reply->lingerCount, &reply->lingers, hdr, kiv::XdrList::Elements));
        // A release without lingers still has one int in this place. Encoding writes 0 and
        // decoding drops what it reads, so the stream stays in step.
        int placeholder = 0;
        return static_cast<bool>(xdr_int(xdrs, &placeholder));
    });
}

int xdrsize_dak_allocreply(const allocreply *reply)
{
    if (reply == nullptr)
        return 0;
    // The first 4 is hostCount, the last one the linger count or the int that stands in its place.
    // The last is added whatever the peer, which keeps the result a bound.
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
    // The new record goes to the caller, who releases it with dak_free_allocreply.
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
    // The extended type is a typedef of the plain one, so the compiler cannot tell them apart;
    // calling the right function is what selects the wire form.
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
    // The record may be an element of a reclaim array, so the clear function given here releases
    // members and keeps the record.
    return kiv::parts::xdrClearedRecord(xdrs, r, dak_clear_reclaim,
                                        [&] { return codeReclaimHead(xdrs, r); });
}

int xdrsize_dak_reclaim(const reclaim *r)
{
    return r != nullptr ? sizeReclaimHead(r) : 0;
}

// A failed decode releases the members only: the list that holds the record frees
// it, exactly once.
bool_t xdr_reclaim_ext(XDR *xdrs, reclaim_ext *r, struct header *hdr)
{
    return kiv::parts::xdrClearedRecord(xdrs, r, releaseReclaimExt, [&] {
        if (!(codeReclaimHead(xdrs, r) && xdr_int(xdrs, &r->nameCount)))
            return false;
        // The count is coded on its own, so a negative one is turned away here before the entries
        // are read from it.
        if (xdrs->x_op == XDR_DECODE && r->nameCount < 0)
            return false;
        return static_cast<bool>(kiv::xdrListEntries<xdr_string2>(
            xdrs, &r->nameCount, &r->names, hdr, kiv::XdrList::Bare));
    });
}

int xdrsize_dak_reclaim_ext(const reclaim_ext *r)
{
    if (r == nullptr)
        return 0;
    // The 4 is nameCount; the scope and host count are already in the head.
    return sizeReclaimHead(r) + 4 + kiv::xdrsizeStrings(r->names, r->nameCount);
}

bool_t xdr_dak_reclaim_info_reply(XDR *xdrs, dak_reclaim_info_reply *reply, struct header *hdr)
{
    return codeReclaimInfo(xdrs, reply, hdr, dak_clear_reclaimInfoReply);
}

int xdrsize_dak_reclaim_info_reply(const dak_reclaim_info_reply *reply)
{
    return sizeReclaimInfo(reply);
}

bool_t xdr_dak_reclaim_ext_info_reply(XDR *xdrs, dak_reclaim_ext_info_reply *reply,
                                      struct header *hdr)
{
    return codeReclaimInfo(xdrs, reply, hdr, dak_clear_reclaimextInfoReply);
}

int xdrsize_dak_reclaim_ext_info_reply(const dak_reclaim_ext_info_reply *reply)
{
    return sizeReclaimInfo(reply);
}

bool_t xdr_dak_allocreclaim(XDR *xdrs, dak_allocreclaim *r, struct header *hdr)
{
    return codePushedReclaim(xdrs, r, hdr);
}

int xdrsize_dak_allocreclaim(const dak_allocreclaim *r)
{
    return sizePushedReclaim(r);
}

// A failed decode leaves the record zeroed, so freeing it releases everything.
dak_allocreclaim *xdr_allocreclaim_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    return kiv::xdrDecodeNew<xdr_dak_allocreclaim>(xdrs, hdr);
}

bool_t xdr_dak_allocreclaim_ext(XDR *xdrs, dak_allocreclaim_ext *r, struct header *hdr)
{
    return codePushedReclaim(xdrs, r, hdr);
}

int xdrsize_dak_allocreclaim_ext(const dak_allocreclaim_ext *r)
{
    return sizePushedReclaim(r);
}

dak_allocreclaim_ext *xdr_allocreclaim_ext_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    // The caller owns the result and releases it with dak_free_allocreclaim_ext, which also frees
    // the separately allocated reclaims.
    return kiv::xdrDecodeNew<xdr_dak_allocreclaim_ext>(xdrs, hdr);
}

bool_t xdr_kiv_host(XDR *xdrs, kiv_host **host, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointerOrDefault(xdrs, host, [&](kiv_host *h) {
        // The strings travel as extra1, hostName, extra3, extra4, extra2, which is not their order
        // in the struct. Sorting these calls would change the wire format.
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
    // This frees the request itself but gets the pointer by value, so the member has to be nulled
    // by hand.
    dak_free_allocreq(a->request);
    a->request = nullptr;
    releaseHostArrays(&a->hostCount, &a->hosts, &a->hostAttrs);
    // The count is needed to free the strings and is therefore reset only afterwards.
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
    // The array is released as one block once its elements are cleared. The count came by value,
    // so a caller that keeps the record must reset its own, as dak_clear_allocationInfoReply does.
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
    return clearReclaimInfo(reply);
}

dak_reclaim_ext_info_reply *dak_clear_reclaimextInfoReply(dak_reclaim_ext_info_reply *reply)
{
    return clearReclaimInfo(reply);
}

reclaim *dak_clear_reclaim(reclaim *r)
{
    if (r == nullptr)
        return nullptr;
    // reclaimScope is left as it was; it owns nothing.
    releaseReclaimHead(r);
    return r;
}

void dak_clear_reclaim_ext(reclaim_ext *r)
{
    if (r == nullptr)
        return;
    releaseReclaimExt(r);
    // The caller's pointer is not nulled, so a list slot must not be used after this call.
    // releaseReclaimList frees the whole array right after its loop.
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
        // Lingers are held by pointer, so each is freed on its own before the array of pointers.
        for (int i = 0; i < reply->lingerCount; i++)
            dak_free_linger(reply->lingers[i]);
        std::free(reply->lingers);
    }
    std::free(reply);
}

void dak_free_allocreclaim(dak_allocreclaim *r)
{
    freePushedReclaim(r);
}

void dak_free_allocreclaim_ext(dak_allocreclaim_ext *r)
{
    freePushedReclaim(r);
}

}  // extern "C"
