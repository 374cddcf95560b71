/*
 * Encodes, decodes, sizes, copies and releases container records and the replies that carry them.
 * One coding routine per structure serves both directions, because the XDR stream says whether it
 * is being read or written, so the order of the calls is the wire layout. Decoding starts from
 * zeroed memory and a failed decode goes through the same clear functions that callers use. Deep
 * copies work alike: owned pointers start null and counts are set along with their arrays, so a
 * copy that stops half-way can be handed to the normal release. The two text lookups at the end
 * are independent of the rest.
 */
#include "wire/container.h"

#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::xdrsizeString;

// Smallest wire size of one docker information entry: five empty strings and the
// oldest usage form.
constexpr u_int kMinDockerInfo = 5 * 4 + 28;
// Lower bound on the encoded bytes of one list element, used to weigh an announced container count
// against the stream.
constexpr u_int kMinElement = 4;

// The docker information entry of a container record: five strings, then the
// usage coded directly.
bool codeDockerInfo(XDR *xdrs, dak_dockerContainerInfo *i, header *hdr)
{
    // The chain stops at the first member that fails, and what was decoded before it stays in the
    // entry for the owner's clear to release.
    return xdr_string2(xdrs, &i->text1) && xdr_string2(xdrs, &i->text2)
        && xdr_string2(xdrs, &i->text3) && xdr_string2(xdrs, &i->text4)
        && xdr_string2(xdrs, &i->text5) && xdr_dak_container_rusage(xdrs, &i->containerUsage, hdr);
}

// The container list of a reply, decoded. A record is far larger than the four
// bytes of its smallest element, so the array grows as elements arrive instead of
// being sized by the announced count; a count above DAK_MAX_CONTAINER_LIST fails
// before anything is allocated. On failure nothing is left allocated.
bool decodeContainerList(XDR *xdrs, int *count, dak_container_t **array, header *hdr)
{
    *array = nullptr;
    int n = 0;
    if (!xdr_int(xdrs, &n))
        return false;
    *count = n;
    // A zero or negative count is accepted and kept as received with a null array; loops that run
    // while i is below the count then do nothing.
    if (n <= 0)
        return true;
    *count = 0;
    // The count was reset to 0 just above, so a refusal here leaves an empty list and not a count
    // without an array.
    if (n > DAK_MAX_CONTAINER_LIST || !kiv::xdrFits(xdrs, n, kMinElement))
        return false;
    dak_container_t *list = nullptr;
    int capacity = 0;
    // Captures list by reference, so it frees the block as it stands after the latest realloc. The
    // argument is the number of fully decoded elements; the one that failed is not included, since
    // xdr_dak_container clears its own record when a decode fails.
    auto release = [&](int decoded) {
        for (int j = 0; j < decoded; j++)
            dak_clear_container(&list[j]);
        std::free(list);
        return false;
    };
    for (int i = 0; i < n; i++) {
        // Capacity starts at 16, doubles, and is capped at n: for n = 40 it goes 16, 32, 40. With
        // n at most 1000000 the doubling reaches 1048576 at the highest before the cap, well
        // inside an int.
        if (i == capacity) {
            int next = capacity == 0 ? 16 : capacity * 2;
            next = next < n ? next : n;
            auto *grown = static_cast<dak_container_t *>(
                std::realloc(list, sizeof(dak_container_t) * static_cast<size_t>(next)));
            // A failed realloc leaves the old block allocated, and list still points to it, so
            // release can clear and free the elements decoded so far.
            if (grown == nullptr)
                return release(i);
            list = grown;
            capacity = next;
        }
        // realloc does not zero the memory it adds, and the element must hold no stray pointers
        // before anything can fail on it.
        std::memset(static_cast<void *>(&list[i]), 0, sizeof(dak_container_t));
        if (!kiv::xdrElement<xdr_dak_container>(xdrs, &list[i], hdr))
            return release(i);
    }
    *array = list;
    *count = n;
    return true;
}

// Codes the count, then the entries. On failure the entries read so far stay attached to c, and
// xdr_dak_container clears them.
bool codeDockerInfos(XDR *xdrs, dak_container_t *c, header *hdr)
{
    if (!xdr_int(xdrs, &c->dockerInfoNum))
        return false;
    // Only decoding needs an array made here, and only now is the count known. kMinDockerInfo, 48
    // bytes, lets the count be checked against the smallest possible entry.
    if (xdrs->x_op == XDR_DECODE) {
        if (!kiv::xdrListAlloc(xdrs, c->dockerInfoNum, &c->dockerInfos, kMinDockerInfo))
            return false;
    } else if (c->dockerInfoNum > 0 && c->dockerInfos == nullptr) {
        // A positive count without an array cannot be encoded; the count is already in the stream,
        // so the whole record has to fail.
        return false;
    }
    for (int i = 0; i < c->dockerInfoNum; i++)
        if (!codeDockerInfo(xdrs, &c->dockerInfos[i], hdr))
            return false;
    return true;
}

// Codes the members in wire order, which differs from the order in the struct: decisionId, for
// example, comes last. Members for newer peers are appended in blocks, so an older peer's record
// simply ends earlier. A version 9 peer gets value7 to value16 with userInfo between value12 and
// value13, but no docker information. On decode, skipped members keep the zeros set by
// xdr_dak_container.
bool codeContainer(XDR *xdrs, dak_container_t *c, header *hdr)
{
    return xdr_string2(xdrs, &c->containerId) && xdr_int(xdrs, &c->state)
        && xdr_string2(xdrs, &c->tag) && xdr_string2(xdrs, &c->allocId)
        && xdr_string2(xdrs, &c->text1) && xdr_dak_time_t(xdrs, &c->startTime)
        && xdr_dak_time_t(xdrs, &c->limitTime) && xdr_string2(xdrs, &c->hostName)
        && kiv::xdrElement<xdr_dak_container_spec>(xdrs, &c->spec, hdr)
        && xdr_int(xdrs, &c->value1) && xdr_int(xdrs, &c->value2)
        && xdr_string2(xdrs, &c->text2) && xdr_int(xdrs, &c->value3)
        && xdr_int(xdrs, &c->value4) && xdr_int(xdrs, &c->pid) && xdr_int(xdrs, &c->value5)
        && xdr_int(xdrs, &c->value6) && xdr_int(xdrs, &c->flags)
        && kiv::xdrElement<xdr_dak_container_rusage>(xdrs, &c->containerUsage, hdr)
        && kiv::xdrElement<xdr_dak_rusage>(xdrs, &c->rusage, hdr)
        && xdr_string2(xdrs, &c->clientName) && xdr_int(xdrs, &c->clientData)
        && (!kiv::xdrPeerHas(xdrs, hdr, 9)
            || (xdr_int(xdrs, &c->value7) && xdr_int(xdrs, &c->value8)
                && xdr_int(xdrs, &c->value9) && xdr_int(xdrs, &c->value10)
                && xdr_int(xdrs, &c->value11) && xdr_int(xdrs, &c->value12)
                && xdr_string2(xdrs, &c->userInfo) && xdr_int(xdrs, &c->value13)
                && xdr_int(xdrs, &c->value14) && xdr_int(xdrs, &c->value15)
                && xdr_int(xdrs, &c->value16)))
        && (!kiv::xdrPeerHas(xdrs, hdr, 10)
            || (codeDockerInfos(xdrs, c, hdr) && xdr_string2(xdrs, &c->decisionId)));
}

// A new copy of s into *to when s is present; false when it cannot be made.
bool dupString(char **to, const char *s)
{
    // A null source counts as success and leaves *to as it was. Otherwise *to is overwritten
    // without being freed, so the slot must not own a string on entry.
    if (s == nullptr)
        return true;
    *to = strdup(s);
    return *to != nullptr;
}

// As dupString, but an empty string is not copied (the slot stays null).
bool dupNonEmpty(char **to, const char *s)
{
    return s == nullptr || *s == '\0' || dupString(to, s);
}

// dst gets a new array of src's entries, each filled by copy; an absent or empty
// source list leaves dst empty with count 0. The count is set with the array, so
// that a failure part-way leaves a list the release functions can walk.
template <class E, class Copy>
bool copyArray(int *dstCount, E **dst, int srcCount, const E *src, Copy &&copy)
{
    *dst = nullptr;
    *dstCount = 0;
    // A negative count is normalised here: a source count of -1 gives a copy with count 0 and a
    // null array.
    if (srcCount <= 0 || src == nullptr)
        return true;
    *dst = static_cast<E *>(std::calloc(static_cast<size_t>(srcCount), sizeof(E)));
    if (*dst == nullptr)
        return false;
    *dstCount = srcCount;
    // The array came zeroed from calloc, so when copy fails at entry i, the later entries are
    // still all null and can be released like the others.
    for (int i = 0; i < srcCount; i++)
        if (!copy(&(*dst)[i], &src[i]))
            return false;
    return true;
}

// A string list whose empty entries become null in the copy.
bool copyStrings(int *dstCount, char ***dst, int srcCount, char *const *src)
{
    // Positions and count are kept: the list "a", "", "b" becomes "a", null, "b" with count 3, so
    // readers of the copy must expect null entries.
    return copyArray(dstCount, dst, srcCount, src,
                     [](char **to, char *const *from) { return dupNonEmpty(to, *from); });
}

// Expects a zeroed destination, as copyArray provides; an empty string in the source ends up as
// null in the copy.
bool copyVolume(dak_dockerVolume *to, const dak_dockerVolume *from)
{
    to->permission = from->permission;
    return dupNonEmpty(&to->hostpath, from->hostpath) && dupNonEmpty(&to->envname, from->envname)
        && dupNonEmpty(&to->path, from->path);
}

// The port numbers are strings here, so they are deep copied like the address and protocol, with
// empty ones left null.
bool copyPort(dak_dockerPort *to, const dak_dockerPort *from)
{
    return dupNonEmpty(&to->port, from->port) && dupNonEmpty(&to->hostPort, from->hostPort)
        && dupNonEmpty(&to->ip, from->ip) && dupNonEmpty(&to->protocol, from->protocol);
}

bool copyDockerContainer(dak_dockerContainer *to, const dak_dockerContainer *from)
{
    // Only readyCheckScript drops an empty string; for the other members an empty string is copied
    // as one, so the copy keeps the difference between empty and null.
    if (!(dupString(&to->name, from->name) && dupString(&to->image, from->image)
          && dupString(&to->entryPoint, from->entryPoint) && dupString(&to->command, from->command)
          && dupString(&to->imageRegistryURL, from->imageRegistryURL)
          && dupString(&to->cpuSet, from->cpuSet)
          && dupString(&to->executionUser, from->executionUser)
          && dupString(&to->extraParameter, from->extraParameter)
          && dupString(&to->impersonateMode, from->impersonateMode)
          && dupNonEmpty(&to->readyCheckScript, from->readyCheckScript)))
        return false;
    to->cpuShares = from->cpuShares;
    to->gracefulStop = from->gracefulStop;
    to->privileged = from->privileged;
    to->shortRunning = from->shortRunning;
    to->memoryLimit = from->memoryLimit;
    // Each list sets its own count, so when a later one fails, the earlier ones are complete and
    // the ones not reached still have the zeros of the calloc in copyDocker.
    return copyArray(&to->portNum, &to->publishedPorts, from->portNum, from->publishedPorts,
                     copyPort)
        && copyArray(&to->volumeNum, &to->volumes, from->volumeNum, from->volumes, copyVolume)
        && copyStrings(&to->dependencyNum, &to->antecedentContainers, from->dependencyNum,
                       from->antecedentContainers)
        && copyStrings(&to->impersonateUserNum, &to->impersonateUsernames,
                       from->impersonateUserNum, from->impersonateUsernames)
        && copyStrings(&to->evntNum, &to->EnvVariables, from->evntNum, from->EnvVariables)
        && copyStrings(&to->requiredProcessNum, &to->requiredProcessNames,
                       from->requiredProcessNum, from->requiredProcessNames)
        && copyArray(&to->requiredPortsNum, &to->requiredPorts, from->requiredPortsNum,
                     from->requiredPorts, [](int *t, const int *f) {
                         *t = *f;
                         // Copying an int cannot fail; the result is there because copyArray
                         // expects one from its copy step.
                         return true;
                     });
}

// The docker settings of a container spec with count docker containers. The new
// record hangs in the destination at once, so a failure leaves it to the
// container spec's release.
bool copyDocker(dak_container_spec *dst, const dak_docker *s, int count)
{
    // The record comes from dak_create_docker, so any member not copied below keeps the value that
    // function gave it.
    dak_docker *d = dak_create_docker();
    if (d == nullptr)
        return false;
    dst->docker = d;
    d->startupTimeout = s->startupTimeout;
    d->stopTimeout = s->stopTimeout;
    // The network settings and their lists go with the network type.
    if (s->networkType != nullptr) {
        // With a null networkType none of these are copied, even if the source has DNS servers or
        // script variables set.
        if (!(dupString(&d->networkType, s->networkType)
              && dupString(&d->networkPlugin, s->networkPlugin)
              && dupString(&d->networkParam, s->networkParam)
              && dupString(&d->podName, s->podName)
              && copyArray(&d->scriptVarNum, &d->scriptVars, s->scriptVarNum, s->scriptVars,
                           [](dak_dockerScriptVar *to, const dak_dockerScriptVar *from) {
                               return dupString(&to->name, from->name)
                                   && dupString(&to->value, from->value);
                           })
              && copyStrings(&d->dnsServerNum, &d->dnsServers, s->dnsServerNum, s->dnsServers)
              && copyStrings(&d->dnsSearchDomainNum, &d->dnsSearchDomains, s->dnsSearchDomainNum,
                             s->dnsSearchDomains)
              && copyStrings(&d->sdnNameNum, &d->sdnNames, s->sdnNameNum, s->sdnNames)))
            return false;
    }
    // Volumes and environment variables do not depend on the network type and are copied in either
    // case.
    if (!(copyArray(&d->volumeNum, &d->volumes, s->volumeNum, s->volumes, copyVolume)
          && copyStrings(&d->evntNum, &d->EnvVariables, s->evntNum, s->EnvVariables)))
        return false;
    // Settings without a container array are valid; the copy then has none either.
    if (s->dockerContainers == nullptr)
        return true;
    // The number of entries is not stored in dak_docker but in the container spec.
    // dup_dak_containerSpec passes it in, above 0, after setting it in the destination.
    d->dockerContainers =
        static_cast<dak_dockerContainer *>(std::calloc(static_cast<size_t>(count),
                                                       sizeof(dak_dockerContainer)));
    if (d->dockerContainers == nullptr)
        return false;
    for (int k = 0; k < count; k++)
        if (!copyDockerContainer(&d->dockerContainers[k], &s->dockerContainers[k]))
            return false;
    return true;
}

// A new cgroup part for the destination holding every limit of the source.
bool copyCgroup(dak_container_spec *dst, const dak_cgroups *s)
{
    // Zeroed memory matters here: the strings and the three disk limit arrays must be null until
    // they are filled.
    auto *cg = static_cast<dak_cgroups *>(std::calloc(1, sizeof(dak_cgroups)));
    if (cg == nullptr)
        return false;
    // Attached before anything else can fail, so that the caller's release of the container spec
    // reaches it.
    dst->cgroup = cg;
    if (!(dupString(&cg->path, s->path) && dupString(&cg->NetworkClassID, s->NetworkClassID)))
        return false;
    cg->cpuQutaUs = s->cpuQutaUs;
    cg->CPULimit = s->CPULimit;
    cg->memoryLimit = s->memoryLimit;
    cg->memorySwapLimit = s->memorySwapLimit;
    cg->priorityClass = s->priorityClass;
    // Without disk limits the copy keeps the count 0 and null arrays from calloc, also when the
    // source count is negative.
    if (s->diskLimitNumber <= 0)
        return true;
    // The disk limits are three parallel arrays: entry i of each describes the same limit, so all
    // have the same length n.
    auto n = static_cast<size_t>(s->diskLimitNumber);
    cg->diskLimitBps = static_cast<int64_t *>(std::calloc(n, sizeof(int64_t)));
    cg->diskLimitDevIDs = static_cast<char **>(std::calloc(n, sizeof(char *)));
    cg->diskLimitOperation = static_cast<char **>(std::calloc(n, sizeof(char *)));
    cg->diskLimitNumber = s->diskLimitNumber;
    if (cg->diskLimitBps == nullptr || cg->diskLimitDevIDs == nullptr
        || cg->diskLimitOperation == nullptr)
        return false;
    // Each source array may be missing on its own. The copy still has an array for it, holding
    // zeros or null strings.
    for (size_t i = 0; i < n; i++) {
        if (s->diskLimitBps != nullptr)
            cg->diskLimitBps[i] = s->diskLimitBps[i];
        if ((s->diskLimitDevIDs != nullptr
             && !dupString(&cg->diskLimitDevIDs[i], s->diskLimitDevIDs[i]))
            || (s->diskLimitOperation != nullptr
                && !dupString(&cg->diskLimitOperation[i], s->diskLimitOperation[i])))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool_t xdr_dak_container(XDR *xdrs, dak_container_t *c, struct header *hdr)
{
    if (xdrs == nullptr || c == nullptr)
        return 0;
    // Freeing touches no stream data, so it is settled before any coding starts.
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_container(c);
        return 1;
    }
    // Zeroing gives members that an older peer does not send a defined value, and ensures that the
    // clear after a failure meets only null or decoded pointers. Whatever the record owned before
    // is not released, so callers must clear a used record first.
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(c), 0, sizeof(*c));
    if (codeContainer(xdrs, c, hdr))
        return 1;
    // Only a failed decode empties the record; after a failed encode it still belongs to the
    // caller and stays unchanged. The second memset also resets the plain ints, which
    // dak_clear_container leaves alone.
    if (xdrs->x_op == XDR_DECODE) {
        dak_clear_container(c);
        std::memset(static_cast<void *>(c), 0, sizeof(*c));
    }
    return 0;
}

int xdrsize_dak_container(const dak_container_t *c)
{
    if (c == nullptr)
        return 0;
    int total = 0;
    // There is no header argument, so strings that travel only to newer peers, such as userInfo
    // and decisionId, are counted for every peer.
    for (const char *s : {c->containerId, c->tag, c->allocId, c->text1, c->hostName, c->text2,
                          c->clientName, c->userInfo, c->decisionId})
        total += xdrsizeString(s);
    total += 84 + 16;
    total += xdrsize_dak_container_spec(c->spec) + 4;
    total += xdrsize_dak_container_rusage(&c->containerUsage) + 4;
    total += 156;
    // The entries add their variable part here: five strings and the usage of each. A record
    // without an array adds nothing, whatever its count says.
    if (c->dockerInfos != nullptr)
        for (int i = 0; i < c->dockerInfoNum; i++) {
            const dak_dockerContainerInfo &d = c->dockerInfos[i];
            for (const char *s : {d.text1, d.text2, d.text3, d.text4, d.text5})
                total += xdrsizeString(s);
            total += xdrsize_dak_container_rusage(&d.containerUsage);
        }
    return total;
}

bool_t xdr_dak_container_info_reply(XDR *xdrs, dak_container_info_reply *r, struct header *hdr)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    // The free direction bypasses the list coding below and uses the same clear function as other
    // owners of a reply.
    if (xdrs->x_op == XDR_FREE) {
        dak_clear_containerInfoReply(r);
        return 1;
    }
    return kiv::xdrRecord(xdrs, r, [&] {
        // Decoding has its own path so that memory grows with the elements that really arrive;
        // writing already has the full array and uses the common list routine.
        if (xdrs->x_op == XDR_DECODE)
            return decodeContainerList(xdrs, &r->containerCount, &r->containers, hdr);
        // The comparison yields a bool, matching the other return; a lambda without a declared
        // return type must return the same type everywhere.
        return kiv::xdrCountedList<xdr_dak_container>(xdrs, &r->containerCount, &r->containers,
                                                      hdr, kiv::XdrList::Elements, kMinElement) != 0;
    });
}

int xdrsize_dak_container_info_reply(const dak_container_info_reply *r)
{
    if (r == nullptr)
        return 0;
    // Four bytes for the count, then each container's size plus 4. Two containers of 300 and 500
    // bytes give 4 + 304 + 504 = 812.
    int total = 4;
    if (r->containers != nullptr)
        for (int i = 0; i < r->containerCount; i++)
            total += xdrsize_dak_container(&r->containers[i]) + 4;
    return total;
}

bool_t xdr_dak_container_start_reply(XDR *xdrs, dak_container_start_reply **r, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The lambda codes only the body of the reply; allocation on decode, storing and release are
    // left to xdrPointer.
    return kiv::xdrPointer(xdrs, r, [&](dak_container_start_reply *p) {
        return xdr_string2(xdrs, &p->containerId) && xdr_int(xdrs, &p->value1)
            && xdr_int(xdrs, &p->value2) && xdr_int(xdrs, &p->value3)
            && (!kiv::xdrPeerHas(xdrs, hdr, 9)
                || (xdr_int(xdrs, &p->value4) && xdr_int(xdrs, &p->value5)));
    });
}

bool_t xdr_dak_container_signal_reply(XDR *xdrs, dak_container_signal_reply **r)
{
    if (xdrs == nullptr)
        return 0;
    // The body is a single string and the same for every peer version, which is why no header is
    // passed.
    return kiv::xdrPointer(xdrs, r,
                           [&](dak_container_signal_reply *p) { return xdr_string2(xdrs, &p->text1); });
}

bool_t xdr_dak_container_modify_reply(XDR *xdrs, dak_container_modify_reply **r)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, r,
                           [&](dak_container_modify_reply *p) { return xdr_string2(xdrs, &p->text1); });
}

int xdrsize_dak_container_start_reply(const dak_container_start_reply *r)
{
    // The 20 bytes are the five ints at 4 bytes each. value4 and value5 are included although
    // peers below version 9 do not get them.
    return r != nullptr ? xdrsizeString(r->containerId) + 20 : 0;
}

int xdrsize_dak_container_signal_reply(const dak_container_signal_reply *r)
{
    return r != nullptr ? xdrsizeString(r->text1) : 0;
}

int xdrsize_dak_container_modify_reply(const dak_container_modify_reply *r)
{
    return r != nullptr ? xdrsizeString(r->text1) : 0;
}

void dak_free_containerStartReply(dak_container_start_reply *r)
{
    if (r == nullptr)
        return;
    // The string goes first, since its pointer can no longer be read once the reply itself is
    // freed.
    std::free(r->containerId);
    std::free(r);
}

void dak_free_containerSignalReply(dak_container_signal_reply *r)
{
    if (r == nullptr)
        return;
    std::free(r->text1);
    std::free(r);
}

void dak_free_containerModifyReply(dak_container_modify_reply *r)
{
    if (r == nullptr)
        return;
    std::free(r->text1);
    std::free(r);
}

dak_container_t *dak_clear_container(dak_container_t *c)
{
    if (c == nullptr)
        return nullptr;
    // Only owned members are reset. Ints and times such as state, pid and startTime keep their
    // values, so a cleared record is not a zeroed one.
    for (char **s : {&c->containerId, &c->allocId, &c->tag, &c->text1, &c->clientName,
                     &c->hostName, &c->decisionId, &c->text2, &c->userInfo})
        freeString(s);
    // dak_free_dockerContainerInfo releases only what an entry owns; the entries share one block,
    // which is freed here after the loop.
    if (c->dockerInfos != nullptr) {
        for (int i = 0; i < c->dockerInfoNum; i++)
            dak_free_dockerContainerInfo(&c->dockerInfos[i]);
        std::free(c->dockerInfos);
        c->dockerInfos = nullptr;
    }
    // Done even when there was no array, so that no count is left behind without entries.
    c->dockerInfoNum = 0;
    dak_free_containerSpec(c->spec);
    c->spec = nullptr;
    // The usage is embedded in the record, so only what it owns is released.
    dak_clear_containerrusage(&c->containerUsage);
    return c;
}

void dak_free_container(dak_container_t *c)
{
    // For a null record the clear returns null, and std::free accepts that.
    std::free(dak_clear_container(c));
}

// Any part that cannot be copied fails the whole copy: a caller never holds a
// container that silently lacks its container spec, usage or docker information.
dak_container_t *dak_dup_container(const dak_container_t *c)
{
    if (c == nullptr)
        return nullptr;
    // malloc is enough because the memcpy below fills every byte.
    auto *d = static_cast<dak_container_t *>(std::malloc(sizeof(dak_container_t)));
    if (d == nullptr)
        return nullptr;
    // Every int, time and the nineteen figures as they are; the owned members are
    // then replaced by copies.
    std::memcpy(static_cast<void *>(d), c, sizeof(*d));
    // After the memcpy these pointers are still the source's. They must be null before the first
    // step that can fail, or dak_free_container(d) would release strings that c still owns.
    for (char **s : {&d->containerId, &d->tag, &d->allocId, &d->text1, &d->hostName, &d->text2,
                     &d->clientName, &d->decisionId, &d->userInfo})
        *s = nullptr;
    d->spec = nullptr;
    // The same holds for the lists inside the usage: pointers and counts are both reset before the
    // usage is copied.
    d->containerUsage.processCount = 0;
    d->containerUsage.processes = nullptr;
    d->containerUsage.numberCount = 0;
    d->containerUsage.numbers = nullptr;
    d->dockerInfos = nullptr;
    d->dockerInfoNum = 0;

    bool ok = dupString(&d->containerId, c->containerId) && dupString(&d->tag, c->tag)
        && dupString(&d->allocId, c->allocId) && dupString(&d->text1, c->text1)
        && dupString(&d->hostName, c->hostName) && dupString(&d->text2, c->text2)
        && dupString(&d->clientName, c->clientName) && dupString(&d->decisionId, c->decisionId)
        && dupString(&d->userInfo, c->userInfo);
    // A source without a spec is not a failure; the copy's spec just stays null. Once ok is false,
    // the remaining steps are skipped.
    if (ok && c->spec != nullptr) {
        d->spec = dak_create_containerSpec();
        ok = d->spec != nullptr && dup_dak_containerSpec(d->spec, c->spec) == 0;
    }
    ok = ok && dak_copy_containerRusage(&d->containerUsage, &c->containerUsage) == 0;
    if (ok && c->dockerInfoNum > 0 && c->dockerInfos != nullptr) {
        // The count is set before the copy so that a failure part-way still lets
        // dak_free_container walk the entries already allocated.
        d->dockerInfoNum = c->dockerInfoNum;
        // The copy function takes the address of a non-const pointer, which cannot be had from the
        // const record, so a local pointer stands in.
        dak_dockerContainerInfo *src = c->dockerInfos;
        ok = kiv_copy_dockerContainerInfo_with_usage(&d->dockerInfos, &src, c->dockerInfoNum) == 0;
    }
    // The single failure exit: whatever was copied so far is released together with the record.
    if (!ok) {
        dak_free_container(d);
        return nullptr;
    }
    return d;
}

dak_container_info_reply *dak_clear_containerInfoReply(dak_container_info_reply *r)
{
    if (r == nullptr)
        return nullptr;
    if (r->containers != nullptr) {
        // Each record is cleared in place, not freed, because all of them lie in the one array
        // that is freed after the loop.
        for (int i = 0; i < r->containerCount; i++)
            dak_clear_container(&r->containers[i]);
        std::free(r->containers);
        r->containers = nullptr;
    }
    r->containerCount = 0;
    return r;
}

dak_dockerContainerInfo *dak_create_dockerContainerInfo(void)
{
    auto *info = static_cast<dak_dockerContainerInfo *>(std::calloc(1, sizeof(dak_dockerContainerInfo)));
    if (info == nullptr) {
        dak_errno = 2;
        return nullptr;
    }
    dak_init_containerRusage(&info->containerUsage);
    return info;
}

void dak_free_dockerContainerInfo(dak_dockerContainerInfo *info)
{
    if (info == nullptr)
        return;
    // Unlike the free functions for replies, this leaves the struct itself, since entries normally
    // lie inside an array that its owner frees as one block.
    for (char **s : {&info->text1, &info->text2, &info->text3, &info->text4, &info->text5})
        freeString(s);
    dak_clear_containerrusage(&info->containerUsage);
}

int kiv_copy_dockerContainerInfo(dak_dockerContainerInfo **dst, dak_dockerContainerInfo **src,
                                 int count)
{
    if (dst == nullptr || src == nullptr || count < 0)
        return -1;
    // Tested before *src, so a count of 0 succeeds with a null source array and allocates nothing.
    if (count == 0)
        return 0;
    if (*src == nullptr)
        return -1;
    // An array passed in must already have room for count entries, each with valid or null
    // strings, as these are freed when replaced.
    if (*dst == nullptr) {
        *dst = static_cast<dak_dockerContainerInfo *>(
            std::calloc(static_cast<size_t>(count), sizeof(dak_dockerContainerInfo)));
        if (*dst == nullptr)
            return -1;
    }
    // A copied string replaces the destination's; the others keep its value.
    auto replace = [](char **to, const char *from, bool skipEmpty) {
        if (from == nullptr || (skipEmpty && *from == '\0'))
            return true;
        // The new copy is made before the old string is freed, so when memory runs out the
        // destination keeps its old value.
        char *copy = strdup(from);
        if (copy == nullptr)
            return false;
        std::free(*to);
        *to = copy;
        return true;
    };
    // A failure at entry i leaves the earlier entries replaced and an array allocated above in
    // *dst, so the caller has to release it. An empty text1 replaces the old string, while an
    // empty text3 leaves it.
    for (int i = 0; i < count; i++) {
        dak_dockerContainerInfo &to = (*dst)[i];
        const dak_dockerContainerInfo &from = (*src)[i];
        if (!(replace(&to.text1, from.text1, false) && replace(&to.text2, from.text2, false)
              && replace(&to.text3, from.text3, true) && replace(&to.text4, from.text4, true)
              && replace(&to.text5, from.text5, true)))
            return -1;
    }
    return 0;
}

int kiv_copy_dockerContainerInfo_with_usage(dak_dockerContainerInfo **dst,
                                            dak_dockerContainerInfo **src, int count)
{
    // The strings come first because this call may allocate *dst, which the usage loop writes
    // into.
    int rc = kiv_copy_dockerContainerInfo(dst, src, count);
    if (rc != 0)
        return rc;
    for (int i = 0; i < count; i++) {
        rc = dak_copy_containerRusage(&(*dst)[i].containerUsage, &(*src)[i].containerUsage);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Some members are copied only under a condition (an int with its string, a timeout
// above 0, the cgroup part with its type). Any allocation that fails ends the copy
// with -1.
int dup_dak_containerSpec(dak_container_spec *dst, const dak_container_spec *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    // Strings already in dst would be overwritten without being freed, which is why it must be a
    // freshly created spec.
    if (!(dupString(&dst->command, src->command) && dupString(&dst->execUser, src->execUser)))
        return -1;
    dst->umask = src->umask;
    if (!dupString(&dst->workingDir, src->workingDir))
        return -1;
    if (src->envNum > 0) {
        dst->env = static_cast<char **>(std::calloc(static_cast<size_t>(src->envNum), sizeof(char *)));
        if (dst->env == nullptr) {
            // This exit releases the three strings copied so far itself; the other failure exits
            // leave the partial copy for the caller to release.
            freeString(&dst->command);
            freeString(&dst->execUser);
            freeString(&dst->workingDir);
            return -1;
        }
        dst->envNum = src->envNum;
        // A positive count with no source array gives an array of null strings of that length.
        if (src->env != nullptr)
            for (int i = 0; i < src->envNum; i++)
                if (!dupString(&dst->env[i], src->env[i]))
                    return -1;
    } else {
        // Zero or a negative count is carried over unchanged, and no array is made.
        dst->envNum = src->envNum;
    }

    // controlWaitPeriod is taken only together with the job controller; without one, dst keeps the
    // value it was created with. The job monitor and its interval are handled the same way.
    if (src->jobController != nullptr) {
        if (!dupString(&dst->jobController, src->jobController))
            return -1;
        dst->controlWaitPeriod = src->controlWaitPeriod;
    }
    // rlimits is an array inside the struct, so sizeof covers all its entries and no separate
    // allocation is needed.
    std::memcpy(dst->rlimits, src->rlimits, sizeof(dst->rlimits));
    if (src->jobMonitor != nullptr) {
        if (!dupString(&dst->jobMonitor, src->jobMonitor))
            return -1;
        dst->jobMonitorMaxUpdateInterval = src->jobMonitorMaxUpdateInterval;
    }
    if (!(dupString(&dst->defaultURL, src->defaultURL)
          && dupString(&dst->containerType, src->containerType)))
        return -1;
    // The container type decides, not only the pointer: a cgroup part in a source whose type does
    // not use one is left out of the copy and is no error.
    if (kiv::containerTypeHasCgroup(src->containerType) && src->cgroup != nullptr
        && !copyCgroup(dst, src->cgroup))
        return -1;
    if (!(dupString(&dst->commandExtra, src->commandExtra)
          && dupString(&dst->stdOutFile, src->stdOutFile)
          && dupString(&dst->stdErrFile, src->stdErrFile)
          && dupString(&dst->preCommand, src->preCommand)
          && dupString(&dst->preStdOutFile, src->preStdOutFile)
          && dupString(&dst->preStdErrFile, src->preStdErrFile)
          && dupString(&dst->postCommand, src->postCommand)
          && dupString(&dst->postStdOutFile, src->postStdOutFile)
          && dupString(&dst->postStdErrFile, src->postStdErrFile)
          && dupString(&dst->vip, src->vip) && dupString(&dst->netmask, src->netmask)
          && dupString(&dst->cleanupCommand, src->cleanupCommand)))
        return -1;
    // A timeout of 0 or below is not carried over: for -1 in the source, dst keeps the value set
    // at its creation.
    if (src->preCommandTimeout > 0)
        dst->preCommandTimeout = src->preCommandTimeout;
    if (src->postCommandTimeout > 0)
        dst->postCommandTimeout = src->postCommandTimeout;
    dst->inactivityPeriod = src->inactivityPeriod;
    dst->cleanupFinishWaitPeriod = src->cleanupFinishWaitPeriod;
    // Set before copyDocker runs, so a partly filled array already has its count in the spec. With
    // a count of 0 or below, the docker settings are not copied at all, including network and
    // volumes.
    dst->dockerContainerNum = src->dockerContainerNum;
    if (src->dockerContainerNum > 0 && src->docker != nullptr
        && !copyDocker(dst, src->docker, src->dockerContainerNum))
        return -1;
    return 0;
}

const char *containerstate2str(int state)
{
    // The negative test must come before the cast, which would turn -1 into a huge index. State 9
    // gives "TENTATIVE", 10 the unknown text.
    if (state < 0 || static_cast<size_t>(state) >= kiv::kContainerStates.size())
        return "unknown state";
    return kiv::kContainerStates[static_cast<size_t>(state)];
}

const char *dak_strexitreason(int reason)
{
    // Only the low half selects the text: 65544 is 0x10008, so it gives entry 8, "Terminated by
    // SIGKILL". The unsigned mask also removes negative indexes: -1 becomes 65535, which is past
    // the table.
    unsigned low = static_cast<unsigned>(reason) & 0xFFFFu;
    if (low >= kiv::er_errlist.size())
        return "UNKNOWN REASON";
    return kiv::er_errlist[low];
}

}  // extern "C"
