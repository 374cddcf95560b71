/*
 * Carries resource usage figures through XDR streams, and sizes, initialises, copies and releases
 * the records that hold them. An update contains a list of reports, a report contains one
 * container usage and a list of docker usages, and each docker usage contains a container usage
 * again. Codecs, size functions and clear functions all follow this nesting, so a change to the
 * innermost usage reaches each of them. Newer fields depend on the version: codecs ask xdrPeerHas
 * about the peer, while size functions, which have no stream, look at dak_header_version. Clear
 * functions keep the record itself, and the free functions built on them release it too.
 */
#include "wire/usage.h"

#include <cstdlib>
#include <cstring>

#include "wire/recordkit.h"

namespace {

// Smallest wire sizes of list entries, against which a peer's counts are bounded:
// a process element (length word and four ints), a number element (length word and
// one int), a docker usage (empty name and the oldest usage form), a report element
// (an empty element is only its length word).
constexpr u_int kMinProcessElement = 20;
// A count of 10 numbers therefore calls for at least 80 bytes of input.
constexpr u_int kMinNumberElement = 8;
// The 4 is the length word of an empty name. The 28 is seven words: five numbers and two list
// counts of 0, without the gauges and counters that older peers do not send.
constexpr u_int kMinDockerUsage = 4 + 28;
constexpr u_int kMinElement = 4;

// Replaces dst's list by a copy of src's; an absent or empty source empties dst.
// On an allocation failure dst keeps its list and false is returned.
template <class E>
bool copyList(int *dstCount, E **dst, int srcCount, const E *src)
{
    // Both conditions must hold for a copy. A positive count with a null source is treated as an
    // empty list, so dst never ends up with a count and no array.
    if (srcCount > 0 && src != nullptr) {
        E *copy = static_cast<E *>(std::malloc(static_cast<size_t>(srcCount) * sizeof(E)));
        if (copy == nullptr)
            return false;
        // A bytewise copy is enough only for elements that own nothing. An element type with a
        // pointer in it would leave two lists owning the same memory.
        std::memcpy(copy, src, static_cast<size_t>(srcCount) * sizeof(E));
        // The old list is given up only now that the new one is complete. This is also why dst
        // must hold null or a heap array on entry, not an uninitialised pointer.
        std::free(*dst);
        *dst = copy;
        *dstCount = srcCount;
        return true;
    }
    std::free(*dst);
    *dst = nullptr;
    *dstCount = 0;
    return true;
}

}  // namespace

extern "C" {

// The figures travel in array order, with no count on the wire, so both sides must agree on their
// number.
bool_t xdr_dak_rusage(XDR *xdrs, dak_rusage *rusage)
{
    if (xdrs == nullptr || rusage == nullptr)
        return 0;
    for (double &f : rusage->figures)
        if (!xdr_double(xdrs, &f)) {
            // A decode that breaks off halfway wipes the whole record, so no mix of new and old
            // figures remains. The result is 0 in each figure, not the -1 that dak_init_rusage
            // sets.
            if (xdrs->x_op == XDR_DECODE)
                std::memset(static_cast<void *>(rusage), 0, sizeof(*rusage));
            return 0;
        }
    return 1;
}

// The record is four plain numbers, which makes 16 bytes, or 20 with the length word it gets as a
// list element. Freeing has nothing to release, and a failed decode zeroes the record.
bool_t xdr_dak_pidinfo(XDR *xdrs, dak_pidinfo *pid)
{
    if (xdrs == nullptr || pid == nullptr)
        return 0;
    if (xdr_int(xdrs, &pid->value1) && xdr_int(xdrs, &pid->value2) && xdr_int(xdrs, &pid->value3)
        && xdr_int(xdrs, &pid->value4))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        *pid = dak_pidinfo{};
    return 0;
}

// Not zeroed before decoding: what an older peer does not send keeps its value.
bool_t xdr_dak_container_rusage(XDR *xdrs, dak_container_rusage *u, struct header *hdr)
{
    if (xdrs == nullptr || u == nullptr)
        return 0;
    // Freeing goes straight to the clear function, so the version test below plays no part in it.
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_containerrusage(u);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The list fields are reset without being freed. A record that still holds lists must be
        // cleared before it is decoded into again, or those arrays are lost.
        u->processCount = 0;
        u->processes = nullptr;
        u->numberCount = 0;
        u->numbers = nullptr;
    }
    bool ok = xdr_int(xdrs, &u->value1) && xdr_int(xdrs, &u->value2) && xdr_int(xdrs, &u->value3)
        && xdr_int(xdrs, &u->value4) && xdr_int(xdrs, &u->value5)
        && kiv::xdrCountedList<xdr_dak_pidinfo>(xdrs, &u->processCount, &u->processes, hdr,
                                                kiv::XdrList::Elements, kMinProcessElement)
        && kiv::xdrCountedList<xdr_int>(xdrs, &u->numberCount, &u->numbers, hdr,
                                        kiv::XdrList::Elements, kMinNumberElement);
    // The gauges and counters come after the lists and are exchanged only with peers that have
    // version 9. For an older peer the record ends here, and a decoded record keeps the values it
    // had, such as the -1 from dak_init_containerRusage.
    if (ok && kiv::xdrPeerHas(xdrs, hdr, 9))
        ok = xdr_float(xdrs, &u->gauge1) && kiv::xdrLong32(xdrs, &u->counter1)
            && xdr_float(xdrs, &u->gauge2) && kiv::xdrLong32(xdrs, &u->counter2)
            && xdr_float(xdrs, &u->gauge3);
    // Releases whichever list was decoded before the failure. The plain numbers read up to that
    // point stay in the record, so they mean nothing after a result of 0.
    if (!ok && xdrs->x_op == XDR_DECODE)
        dak_clear_containerrusage(u);
    return ok;
}

// The fixed 28 is five numbers and two counts. Two processes and three numbers give 28 + 2 * 20 +
// 3 * 8 = 92, and 120 once the release number reaches 0x30100. Zero or negative counts add
// nothing.
int xdrsize_dak_container_rusage(const dak_container_rusage *u)
{
    if (u == nullptr)
        return 0;
    int total = 28;
    if (u->processCount > 0)
        total += 20 * u->processCount;
    if (u->numberCount > 0)
        total += 8 * u->numberCount;
    if (dak_header_version >= 0x30100)
        total += 28;
    return total;
}

// The usage is embedded, not pointed to, so its fields follow the name directly on the wire
// without a length word.
bool_t xdr_dak_dockerContainerRusage(XDR *xdrs, dak_dockerContainerRusage *u, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, u, [&] {
        return xdr_string2(xdrs, &u->name) && xdr_dak_container_rusage(xdrs, &u->containerUsage, hdr);
    });
}

int xdrsize_dak_dockerContainerRusage(const dak_dockerContainerRusage *u)
{
    if (u == nullptr)
        return 0;
    return kiv::xdrsizeString(u->name) + xdrsize_dak_container_rusage(&u->containerUsage);
}

bool_t xdr_dak_container_rusage_rpt(XDR *xdrs, dak_container_rusage_rpt *r, struct header *hdr)
{
    // The free direction releases the docker usages whatever the peer version.
    return kiv::xdrRecord(xdrs, r, [&] {
        // The docker usages come last so that the report of an older peer is simply shorter. When
        // the peer lacks version 10 the last operand is true at once and the list is neither sent
        // nor expected.
        return kiv::xdrCountedList<xdr_string2>(xdrs, &r->envNum, &r->envVariables, hdr,
                                                kiv::XdrList::Bare)
            && xdr_string2(xdrs, &r->containerId)
            && xdr_dak_container_rusage(xdrs, &r->containerUsage, hdr)
            && (!kiv::xdrPeerHas(xdrs, hdr, 10)
                || kiv::xdrCountedList<xdr_dak_dockerContainerRusage>(
                    xdrs, &r->dockerUsageNum, &r->dockerUsages, hdr, kiv::XdrList::Bare,
                    kMinDockerUsage));
    });
}

int xdrsize_dak_container_rusage_rpt(const dak_container_rusage_rpt *r)
{
    if (r == nullptr)
        return 0;
    int total = 4 + kiv::xdrsizeStrings(r->envVariables, r->envNum)
        + kiv::xdrsizeString(r->containerId) + xdrsize_dak_container_rusage(&r->containerUsage);
    // From this release number on, the count of docker usages takes 4 bytes even when there are
    // none.
    if (dak_header_version >= 0x30200) {
        total += 4;
        if (r->dockerUsages != nullptr)
            for (int i = 0; i < r->dockerUsageNum; i++)
                total += xdrsize_dak_dockerContainerRusage(&r->dockerUsages[i]) + 4;
    }
    return total;
}

bool_t xdr_dak_container_rusage_rpts(XDR *xdrs, dak_container_rusage_rpts *r, struct header *hdr)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    // The clear function walks all reports and their nested lists, so freeing needs neither the
    // list codec nor a header.
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_containerrusage_rpts(r);
        return 1;
    }
    // Reports travel as elements, each behind a length word. The bound is just that word, because
    // an element may be empty.
    return kiv::xdrRecord(xdrs, r, [&] {
        return kiv::xdrCountedList<xdr_dak_container_rusage_rpt>(
            xdrs, &r->rptCount, &r->rpts, hdr, kiv::XdrList::Elements, kMinElement);
    });
}

// The first 4 is the report count; the 4 added in the loop is each element's length word.
int xdrsize_dak_container_rusage_rpts(const dak_container_rusage_rpts *r)
{
    if (r == nullptr)
        return 0;
    int total = 4;
    if (r->rpts != nullptr)
        for (int i = 0; i < r->rptCount; i++)
            total += xdrsize_dak_container_rusage_rpt(&r->rpts[i]) + 4;
    return total;
}

bool_t xdr_containerUsageUpdate(XDR *xdrs, containerUsageUpdate *u, struct header *hdr)
{
    if (xdrs == nullptr || u == nullptr)
        return 0;
    // One call releases the text and, through the reports, everything nested below them.
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_containerusageupdate(u);
        return 1;
    }
    return kiv::xdrRecord(xdrs, u, [&] {
        return xdr_string2(xdrs, &u->text1) && xdr_dak_container_rusage_rpts(xdrs, &u->reports, hdr);
    });
}

int xdrsize_containerUsageUpdate(const containerUsageUpdate *u)
{
    if (u == nullptr)
        return 0;
    return kiv::xdrsizeString(u->text1) + xdrsize_dak_container_rusage_rpts(&u->reports);
}

// Leaves the record to xdrDecodeNew, for callers that have none of their own to decode into.
containerUsageUpdate *xdr_containerUsageUpdate_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    return kiv::xdrDecodeNew<xdr_containerUsageUpdate>(xdrs, hdr);
}

// Marks each figure with -1, which keeps an unset figure apart from a measured 0.
dak_rusage *dak_init_rusage(dak_rusage *rusage)
{
    if (rusage != nullptr)
        for (double &f : rusage->figures)
            f = -1.0;
    return rusage;
}

dak_container_rusage *dak_init_containerRusage(dak_container_rusage *u)
{
    if (u == nullptr)
        return nullptr;
    // Zeroing comes first and sets the lists to null and value5 to 0; the lines below then mark
    // the other numbers with -1. Existing list pointers are overwritten, not freed, so this is for
    // records that own nothing yet.
    std::memset(static_cast<void *>(u), 0, sizeof(*u));
    u->value1 = u->value2 = u->value3 = u->value4 = -1;
    u->gauge1 = u->gauge2 = u->gauge3 = -1.0f;
    u->counter1 = u->counter2 = -1;
    return u;
}

// Gives dst its own lists, so both records can be cleared independently. dst must be initialised
// beforehand because its old lists are freed. A result of -1 for a failed allocation still leaves
// the plain numbers copied, and the list that failed keeps its former content.
int dak_copy_containerRusage(dak_container_rusage *dst, const dak_container_rusage *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    dst->value1 = src->value1;
    dst->value2 = src->value2;
    dst->value3 = src->value3;
    dst->value4 = src->value4;
    dst->value5 = src->value5;
    bool ok = copyList(&dst->processCount, &dst->processes, src->processCount, src->processes);
    // copyList stands to the left of && so that the second list is copied even when the first one
    // failed.
    ok = copyList(&dst->numberCount, &dst->numbers, src->numberCount, src->numbers) && ok;
    dst->gauge1 = src->gauge1;
    dst->counter1 = src->counter1;
    dst->gauge2 = src->gauge2;
    dst->counter2 = src->counter2;
    dst->gauge3 = src->gauge3;
    return ok ? 0 : -1;
}

int dak_copy_dockerContainerRusage(dak_dockerContainerRusage *dst,
                                   const dak_dockerContainerRusage *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    // The old name is released before the new one is duplicated. If strdup fails, dst has a null
    // name and its usage is untouched; a null source name leaves a null name and is no error.
    kiv::freeString(&dst->name);
    if (src->name != nullptr && (dst->name = strdup(src->name)) == nullptr)
        return -1;
    return dak_copy_containerRusage(&dst->containerUsage, &src->containerUsage);
}

// Empties the two lists and leaves the numbers, gauges and counters as they are. Null pointers are
// fine for std::free, so clearing twice does nothing more. Returning the argument lets the free
// function wrap this call.
dak_container_rusage *dak_clear_containerrusage(dak_container_rusage *u)
{
    if (u == nullptr)
        return nullptr;
    u->processCount = 0;
    std::free(u->processes);
    u->processes = nullptr;
    u->numberCount = 0;
    std::free(u->numbers);
    u->numbers = nullptr;
    return u;
}

// For records allocated on their own. A usage embedded in a report or docker usage must be cleared
// instead, since its address did not come from the allocator.
void dak_free_containerrusage(dak_container_rusage *u)
{
    std::free(dak_clear_containerrusage(u));
}

dak_dockerContainerRusage *dak_clear_dockerContainerRusage(dak_dockerContainerRusage *u)
{
    if (u == nullptr)
        return nullptr;
    kiv::freeString(&u->name);
    dak_clear_containerrusage(&u->containerUsage);
    return u;
}

// The docker usages are released whatever the release number: a report never keeps
// an array that nothing else would free.
dak_container_rusage_rpt *dak_clear_containerrusage_rpt(dak_container_rusage_rpt *r)
{
    if (r == nullptr)
        return nullptr;
    kiv::freeString(&r->containerId);
    // The count is needed to release each string, so it is set to 0 only afterwards.
    kiv::freeStringArray(&r->envVariables, r->envNum);
    r->envNum = 0;
    dak_clear_containerrusage(&r->containerUsage);
    if (r->dockerUsages != nullptr) {
        // Docker usages are stored by value in one block: each gives up its name and lists, then
        // the block is freed once.
        for (int i = 0; i < r->dockerUsageNum; i++)
            dak_clear_dockerContainerRusage(&r->dockerUsages[i]);
        std::free(r->dockerUsages);
        r->dockerUsages = nullptr;
    }
    r->dockerUsageNum = 0;
    return r;
}

void dak_free_containerrusage_rpt(dak_container_rusage_rpt *r)
{
    std::free(dak_clear_containerrusage_rpt(r));
}

// Clears each report in place before freeing their shared block. A single report out of this array
// must not go to dak_free_containerrusage_rpt.
dak_container_rusage_rpts *dak_clear_containerrusage_rpts(dak_container_rusage_rpts *r)
{
    if (r == nullptr)
        return nullptr;
    if (r->rpts != nullptr) {
        for (int i = 0; i < r->rptCount; i++)
            dak_clear_containerrusage_rpt(&r->rpts[i]);
        std::free(r->rpts);
        r->rpts = nullptr;
    }
    r->rptCount = 0;
    return r;
}

void dak_free_containerrusage_rpts(dak_container_rusage_rpts *r)
{
    std::free(dak_clear_containerrusage_rpts(r));
}

// The reports record is embedded, so it is cleared and not freed; its memory goes with the update.
containerUsageUpdate *dak_clear_containerusageupdate(containerUsageUpdate *u)
{
    if (u == nullptr)
        return nullptr;
    kiv::freeString(&u->text1);
    dak_clear_containerrusage_rpts(&u->reports);
    return u;
}

// A null update passes through the clear function as null, and std::free ignores it.
void dak_free_containerusageupdate(containerUsageUpdate *u)
{
    std::free(dak_clear_containerusageupdate(u));
}

}  // extern "C"
