// Instance creation and container start: the activity chosen for the host type, the
// container record built from it (cgroup path and limits, virtual IP, environment,
// graceful shutdown), the start request and the record of the started container;
// and the container limits taken from the multi-dimensional scheduler's plan.
#include <strings.h>
#include <sys/times.h>
#include <unistd.h>

#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/libmem.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "foundation/logclass.h"

using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::snapshotHosts;

namespace kiv::model {

void snapshotHosts()
{
    timedSnapshot(host_stat_snapshot, "host_stat_snapshot()");
}

// The writer runs exactly once on either path; the timing level decides just whether the run is
// measured and logged.
void timedSnapshot(void (*write)(), const char *name)
{
    if (daktiminglevel <= 1) {
        write();
        return;
    }
    // CPU times come from times() in clock ticks and are divided by the tick rate, so 25 ticks at
    // 100 per second log as 0.25 s. The elapsed time comes from the steady clock, which a change
    // of the system time does not disturb.
    struct tms before {}, after {};
    times(&before);
    auto start = std::chrono::steady_clock::now();
    write();
    times(&after);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    dak_syslog(6, "%s: utime %4.2f s systime %4.2f s clocktime %d ms", name,
               static_cast<double>(after.tms_utime - before.tms_utime) / tick,
               static_cast<double>(after.tms_stime - before.tms_stime) / tick, static_cast<int>(ms));
}

}  // namespace kiv::model

namespace {

using kiv::model::orEmpty;

// Exact, case-sensitive match against four types; null is no match. A type outside this list and
// the Windows list gets neither cgroup nor job object preparation in startContainer.
bool isLinuxType(const char *t)
{
    for (const char *l : {"X86_64", "LINUX86", "LINUXPPC64", "LINUXPPC64LE"})
        if (t != nullptr && strcmp(t, l) == 0)
            return true;
    return false;
}

bool isWindowsType(const char *t)
{
    return t != nullptr && (strcmp(t, "NTX64") == 0 || strcmp(t, "NTX86") == 0);
}

// Unlike the two type tests above, this one ignores case. A host of this type cannot be matched to
// a definition by its real type yet, so acquireInstance gives it back instead of starting on it.
bool isAutoDetect(const char *t)
{
    return t != nullptr && strcasecmp(t, "UNKNOWN_AUTO_DETECT") == 0;
}

// The netmask of a class-A, B or C base address written as exactly four decimal
// numbers; null for anything else.
const char *classNetmask(const char *base)
{
    int p[4];
    char tail;
    if (base == nullptr || std::sscanf(base, "%d.%d.%d.%d%c", &p[0], &p[1], &p[2], &p[3], &tail) != 4)
        return nullptr;
    for (char c : std::string(base))
        if (c != '.' && (c < '0' || c > '9'))
            return nullptr;
    if (p[0] >= 1 && p[0] <= 126)
        return "255.0.0.0";
    if (p[0] >= 128 && p[0] <= 191)
        return "255.255.0.0";
    if (p[0] >= 192 && p[0] <= 223)
        return "255.255.255.0";
    return nullptr;
}

// Null when the service has no network policy or the policy has no virtual IP settings; callers
// treat both as a service without virtual IPs.
wub_service_vip_settings *vipSettingsOf(const wub_service_t *s)
{
    return s->networkPolicy != nullptr ? s->networkPolicy->vipSettings : nullptr;
}

// The instance of another live service that holds the address, or null.
wub_serviceInstance_t *vipHolder(const char *vip)
{
    if (wub == nullptr || wub->serviceList == nullptr)
        return nullptr;
    list_t *l = wub->serviceList;
    // The list is circular with its header as the end mark, so the walk stops on returning to the
    // header. The caller's own service is scanned too; the asking instance cannot match itself
    // because its vip is still null at that point.
    for (auto *o = reinterpret_cast<wub_service_t *>(l->forw); o != reinterpret_cast<wub_service_t *>(l);
         o = o->forw) {
        if (vipSettingsOf(o) == nullptr || o->siList == nullptr)
            continue;
        list_t *il = o->siList;
        for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(il->forw);
             si != reinterpret_cast<wub_serviceInstance_t *>(il); si = si->forw)
            if (si->vip != nullptr && strcmp(si->vip, vip) == 0)
                return si;
    }
    return nullptr;
}

// Replaces an owned string by a copy of value, or clears it when value is null. The copy is made
// before the old text is freed, so value may point into the old text, and when memory runs out the
// field keeps what it had.
bool setText(char **field, const char *value)
{
    char *copy = value != nullptr ? strdup(value) : nullptr;
    if (value != nullptr && copy == nullptr)
        return false;
    std::free(*field);
    *field = copy;
    return true;
}

// The batch queues are made on first use; the main loop empties them at each batch end.
void queueForBatch(wub_serviceInstance_t *si)
{
    static char noDecision[] = "";
    if (chunkLink == nullptr)
        chunkLink = initLink();
    if (chunkschedLink == nullptr)
        chunkschedLink = initLink();
    enqueueLink(chunkLink, si);
    // An instance without a decision still adds an entry, so each call puts one entry in both
    // queues and they stay in step.
    enqueueLink(chunkschedLink, si->decisionId != nullptr ? si->decisionId : noDecision);
}

// Gives the virtual IP to an instance that has none: base address plus seqno - 1.
// -1 when another instance holds the candidate (the instance is then in ERROR).
int assignVip(wub_serviceInstance_t *si, const char *fn)
{
    wub_service_t *s = si->service;
    wub_service_vip_settings *vs = vipSettingsOf(s);
    // An address once given is kept over later starts. A service without settings or a base
    // address simply goes on without one.
    if (si->vip != nullptr || vs == nullptr || vs->BaseVirtualIP == nullptr)
        return 0;
    unsigned int base = fractionalIpToBinary(vs->BaseVirtualIP);
    // An unusable base address is logged but does not stop the start; the instance then runs
    // without a virtual IP.
    if (base == static_cast<unsigned int>(-1)) {
        dak_syslog(3, "%s: error to base virtual IP [%s], memory might overlap", fn, vs->BaseVirtualIP);
        return 0;
    }
    char *candidate = binaryIpToFractional(base + static_cast<unsigned int>(si->seqno) - 1U);
    if (candidate == nullptr)
        return 0;
    if (wub_serviceInstance_t *o = vipHolder(candidate)) {
        dak_syslog(3,
                   "%s: VIP [%s] assigned to SI[%d] of service <%s> has been previously assigned to SI[%d] of "
                   "service <%s>, this instance will fail and goto error",
                   fn, candidate, si->seqno, nameOf(s), o->seqno, nameOf(o->service));
        std::free(candidate);
        // The error code is stored before the state changes, so it is already in place when the
        // move to ERROR is handled.
        si->lastError = 200;
        setServiceInstanceState(si, INSTANCE_ERROR);
        return -1;
    }
    // The instance takes over the string that binaryIpToFractional allocated, which is why this
    // path does not free it.
    si->vip = candidate;
    dak_syslog(7, "%s: VIP [%s] assigned to SI[%d] of service <%s>", fn, si->vip, si->seqno, nameOf(s));
    return 0;
}

// The cgroup path per allocation and the plan's limits, written into the
// definition itself so that every later start carries them.
void prepareCgroup(wub_serviceInstance_t *si, dak_container_spec *act, const char *fn)
{
    wub_service_t *s = si->service;
    // Context, allocation and the cgroup of the definition are used unchecked here; startContainer
    // has tested them before the call.
    const dak_allocreq *rq = s->context->AllocationSpecification;
    std::string consumer = rq != nullptr ? orEmpty(rq->consumer) : "";
    const char *allocId = orEmpty(s->allocation->allocId);
    dak_syslog(7, "%s: Adding consumer <%s>  and  allocation id <%s> to cgroup path", fn, consumer.c_str(), allocId);
    // Slashes would add levels to the path, so they become underscores, and the first character is
    // then skipped. Consumer "/a/b" turns into "_a_b" and gives "a_b/" followed by the allocation
    // id; an empty consumer gives "/" and the id.
    for (char &c : consumer)
        if (c == '/')
            c = '_';
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s", consumer.empty() ? "" : consumer.c_str() + 1, allocId);
    if (setText(&act->cgroup->path, path))
        dak_syslog(7, "%s: cgroup path is now %s", fn, act->cgroup->path);
    getContainerLimitFromMDS(si, act->cgroup);
}

// The definition for the host type exactly, else the first one for "all" in any
// case; -1 when neither exists.
template <class Def>
int definitionFor(Def **defs, int n, const char *hostType)
{
    if (defs == nullptr || hostType == nullptr)
        return -1;
    // The exact match gets a full pass of its own, so it wins even behind an "all" entry: with
    // definitions "all", "X86_64" a host of type X86_64 gets index 1 and a host of type NTX64 gets
    // index 0.
    for (int i = 0; i < n; i++)
        if (defs[i] != nullptr && defs[i]->hostType != nullptr && strcmp(defs[i]->hostType, hostType) == 0)
            return i;
    for (int i = 0; i < n; i++)
        if (defs[i] != nullptr && defs[i]->hostType != nullptr && strcasecmp(defs[i]->hostType, "all") == 0)
            return i;
    return -1;
}

}  // namespace

extern "C" {

// ---- Activity definitions ---------------------------------------------------------

int getSiDef(wub_service_t *s, const char *hostType)
{
    if (s == nullptr || s->context == nullptr)
        return -1;
    return definitionFor(s->context->instanceDefs, s->context->instanceDefCount, hostType);
}

// Index into the fencing definitions of the failover policy, chosen by the same rule as getSiDef
// uses for the instance definitions; -1 when the service has no policy or nothing fits.
int getFencingDef(wub_service_t *s, const char *hostType)
{
    if (s == nullptr || s->policy == nullptr)
        return -1;
    return definitionFor(s->policy->ServiceFailoverFencing, s->policy->fencingCount, hostType);
}

char *binaryIpToFractional(unsigned int a)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", (a >> 24) & 0xff, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return strdup(buf);
}

// ---- Instances ------------------------------------------------------------------

int acquireInstance(wub_service_t *s, wub_allocatedHost_t *h, const char *decisionId, int keepUsage)
{
    static const char *const fn = "acquireInstance";
    if (s == nullptr || s->allocation == nullptr || h == nullptr || s->context == nullptr)
        return -1;
    if (s->siList == nullptr)
        s->siList = listmake("instance");
    // The count covers the instances in the service's list whatever their state, so one in ERROR
    // takes up a place until it leaves the list.
    if (s->siList->count >= s->context->maxInstances) {
        dak_syslog(7, "%s: cannot create over <%d> instances for service <%s>", fn, s->context->maxInstances,
                   nameOf(s));
        return -1;
    }
    auto *si = static_cast<wub_serviceInstance_t *>(std::calloc(1, sizeof(wub_serviceInstance_t)));
    if (si == nullptr)
        return -1;
    si->service = s;
    si->state = INSTANCE_NULL;
    bool ok = setText(&si->host, h->name) && setText(&si->rgroup, h->rgroup) && setText(&si->decisionId, decisionId);
    // The index on the host may be unset or out of range. That only leaves the log path empty
    // here; startContainer tests the index again and decides what happens to the host.
    const wub_service_instance_def *def =
        h->siDef >= 0 && h->siDef < s->context->instanceDefCount ? s->context->instanceDefs[h->siDef] : nullptr;
    if (ok && def != nullptr)
        ok = setText(&si->logPath, def->logPath);
    // At this point the instance is in no list and has drawn no seqno, so a failed creation has
    // nothing to undo except the record itself.
    if (!ok) {
        si->service = nullptr;
        wub_free_serviceInstance(si);
        return -1;
    }
    si->seqno = newseqno(s);
    // The instance goes into both the service's list and the host's queue before anything is
    // started, because the start and the release of the host work on instances already linked
    // there.
    listpush(s->siList, si);
    pushLink(h->instances, si);
    if (isAutoDetect(h->type)) {
        releaseHost(s, h, HOST_RELEASE_ALL);
        dak_syslog(6, "%s:release the host <%s> because of the hosttype <%s> from service <%s>", fn, h->name,
                   h->type, nameOf(s));
        return -2;
    }
    // With keepUsage set, the usage record stays as calloc left it, all zero.
    if (!keepUsage)
        wub_clear_container_rusage(&si->rusage);
    return startContainer(si);
}

// Serves first starts and restarts alike. It finds the host again, checks affinity and definition,
// builds a private container record, sends the request and records the result. Returns 0 when
// started or queued for the batch, -1 on failure, and -2 when this host cannot be used; after -2
// callers must not count on the host still being held.
int startContainer(wub_serviceInstance_t *si)
{
    static const char *const fn = "startContainer";
    if (si == nullptr || si->service == nullptr || si->service->context == nullptr)
        return -1;
    time_t now = kiv::clockNow();
    wub_service_t *s = si->service;
    wub_service_context *ctx = s->context;
    wub_allocation_t *a = s->allocation;
    // On a restart the holder of the previous container is dropped first, so the instance does not
    // point at a container that is no longer its own.
    if (si->container != nullptr) {
        kiv::model::dropHolder(si->container);
        si->container = nullptr;
    }
    // The instance keeps just the host's name, so the host is looked up afresh; it may have left
    // the allocation since the last start.
    auto *h = static_cast<wub_allocatedHost_t *>(a != nullptr && si->host != nullptr ? hashlookup(a->hosts, si->host)
                                                                                      : nullptr);
    if (h == nullptr) {
        dak_syslog(6, "%s: host <%s> has already been removed from dakkd and invalid for service <%s>", fn,
                   orEmpty(si->host), nameOf(s));
        return -2;
    }
    if (!checkServiceAffinity(si)) {
        dak_syslog(6, "%s: Service affinity for <%s> is not satisfied on host <%s>", fn, nameOf(s), h->name);
        releaseHost(s, h, HOST_RELEASE_ALL);
        return -2;
    }
    if (h->siDef < 0 || h->siDef >= ctx->instanceDefCount || ctx->instanceDefs[h->siDef] == nullptr
        || ctx->instanceDefs[h->siDef]->activity == nullptr) {
        dak_syslog(3, "%s: fail to find container definition <hostType=%s> on host <%s> for service <%s>", fn,
                   orEmpty(h->type), h->name, nameOf(s));
        if (s->isMD) {
            // While recovery is pending the host type may still arrive, so the decision is kept
            // and only logged. Once recovery is over an unknown type is final and the decision is
            // given back. Both cases return -2.
            if (wub != nullptr && wub->mdsRecoveryPending) {
                dak_syslog(4,
                           "%s: MDS recovery callback for decision <%s> is not received so that the host type is "
                           "unable to know.",
                           fn, orEmpty(si->decisionId));
            } else {
                dak_syslog(4,
                           "%s: MDS recovery is finished. But the type of host <%s> is still unknown. Release the "
                           "decision <%s>.",
                           fn, h->name, orEmpty(si->decisionId));
                releaseSIDecision(si, h);
            }
        } else {
            // A host still waiting for type detection is released plainly; one with a known type
            // but no definition is released with the blocked flag.
            if (isAutoDetect(h->type)) {
                releaseHost(s, h, HOST_RELEASE_ALL);
            } else {
                dak_syslog(6, "        %s: release host <%s> with DAK_RELEASE_BLOCKED flag from service <%s>", fn,
                           h->name, nameOf(s));
                releaseHost(s, h, HOST_RELEASE_BLOCKED);
            }
            if (a->blockedHosts != nullptr && hashlookup(a->blockedHosts, h->name) == nullptr)
                hashinstall(a->blockedHosts, h->name, reinterpret_cast<void *>(static_cast<intptr_t>(1)));
        }
        return -2;
    }
    wub_service_instance_def *def = ctx->instanceDefs[h->siDef];
    // act is the definition shared by all instances of this host type, while spec is this start's
    // own copy and is freed on every way out.
    dak_container_spec *act = def->activity;
    dak_container_spec *spec = dak_create_containerSpec();
    if (spec == nullptr) {
        dak_syslog(3, "%s: Failed to duplicate activity specification: not enough memory", fn);
        return -1;
    }
    dak_syslog(7, "%s host type is %s", fn, orEmpty(h->type));
    bool hasType = act->containerType != nullptr && act->containerType[0] != '\0';
    // The limits go into the definition, so this step has to come before the duplication below;
    // otherwise this start would miss them.
    if (isLinuxType(h->type) && hasType && act->cgroup != nullptr) {
        prepareCgroup(si, act, fn);
    } else if (isWindowsType(h->type) && hasType) {
        dak_syslog(7, "%s: Container type is %s", fn, act->containerType);
        if (strcmp(act->containerType, "jobObject") == 0 && act->cgroup != nullptr) {
            dak_syslog(7, "%s: get MDS slot mapping to match jobObject parameters", fn);
            getContainerLimitFromMDS(si, act->cgroup);
        }
    }
    if (dup_dak_containerSpec(spec, act) != 0) {
        dak_syslog(3, "%s: Failed to duplicate activity specification: not enough memory", fn);
        dak_free_containerSpec(spec);
        return -1;
    }
    // Works on the copy, so the definition keeps its location patterns and each start resolves
    // them against the instances present at that time. A missing antecedent fails the start.
    if (substituteServiceLocation4Si(spec, si) != 0) {
        dak_syslog(3, "%s: substituting service locaiton failed", fn);
        dak_free_containerSpec(spec);
        return -1;
    }
    dak_syslog(7, "%s: job monitor is %s", fn, orEmpty(spec->jobMonitor));
    // A restarted instance keeps its index on the host unless another one has taken it meanwhile;
    // zero or less means none was given yet.
    if (si->indexPerHost <= 0 || isIndexPerHostOccupied(h, si))
        si->indexPerHost = newIndexPerHost(h);
    // Must come before the environment is built, which includes the virtual IP. On a clash
    // assignVip has already put the instance in ERROR.
    if (assignVip(si, fn) != 0) {
        dak_free_containerSpec(spec);
        return -1;
    }
    bool ok = true;
    if (si->vip != nullptr)
        ok = setText(&spec->vip, si->vip);
    if (wub_service_vip_settings *vs = vipSettingsOf(s)) {
        // A configured netmask wins; otherwise it is derived from the class of the base address.
        // When neither gives one, this is logged and the start goes on without a netmask.
        const char *mask = vs->Netmask != nullptr && vs->Netmask[0] != '\0' ? vs->Netmask : classNetmask(vs->BaseVirtualIP);
        if (mask == nullptr)
            dak_syslog(3, "%s: invalid ip: %s", fn, orEmpty(vs->BaseVirtualIP));
        else
            ok = ok && setText(&spec->netmask, mask);
        dak_syslog(7, "%s: vip [%s], netmask [%s]", fn, orEmpty(spec->vip), orEmpty(spec->netmask));
    }
    if (!ok || addEnv4Si(spec, si) != 0) {
        dak_free_containerSpec(spec);
        return -1;
    }
    std::string name = std::to_string(si->seqno);
    dak_container_start_req req{};
    // The request borrows its strings and the container record, so name and spec have to live
    // until the start call has returned.
    req.allocId = a->allocId;
    req.hostName = si->host;
    req.tag = name.data();
    req.spec = spec;
    // Usage collection is asked for on the value 1 alone; any other setting leaves the flag off.
    req.flags = ctx->CollectUsage == 1 ? 0x100 : 0;
    req.clientData = si->indexPerHost;
    const char *jc = act->jobController;
    // Just the all-lower-case and all-upper-case spellings switch this on; "GracefulShutdown" in
    // mixed case does not.
    if (jc != nullptr && (strcmp(jc, "gracefulshutdown") == 0 || strcmp(jc, "GRACEFULSHUTDOWN") == 0)) {
        req.flags |= 0x1;
        spec->controlWaitPeriod = act->controlWaitPeriod;
        dak_syslog(6, "starting container for %s , graceful shutdown enabled with wait period %d with jobcontroller %s",
                   nameOf(s), spec->controlWaitPeriod, jc);
    }
    if (ctx->Impersonate != nullptr && ctx->Impersonate[0] != '\0') {
        req.flags |= 0x200;
        req.optionText = ctx->Impersonate;
    }
    // A decision id is sent for multi-dimensional services only; for the others the request names
    // just the allocation and host.
    if (s->isMD && si->decisionId != nullptr) {
        dak_syslog(7, "%s: start SI with decid <%s> on alloc <%s>", fn, si->decisionId, orEmpty(a->allocId));
        req.decisionId = si->decisionId;
    }
    char *containerId = nullptr;
    int rc = master.startContainer(getDAKHandleFromSrv(s), &req, &containerId);
    // The library's error is saved at once, since the clean-up calls that follow might change it
    // before it is judged.
    int err = dak_errno;
    // Set after every request, failed ones included, with the time taken on entry rather than the
    // time of the reply.
    si->startTime = now;
    delEnv4Si(spec);
    dak_free_containerSpec(spec);
    if (rc == 0 && containerId != nullptr) {
        dak_syslog(6, "%s: start container <%s> in host <%s> for service <%s>", fn, containerId, si->host, nameOf(s));
        // Recording the holder also notes the start in the host statistics.
        int recorded = createKIVContainerHolder(si, containerId, si->decisionId);
        // installHolder made its own copies of the id, so the library's string can go, whether or
        // not recording succeeded.
        std::free(containerId);
        return recorded == 0 ? 0 : -1;
    }
    std::free(containerId);
    // Error 118 counts as success: the request waits in the batch, so the instance is queued with
    // no holder and its state is left unchanged.
    if (rc != 0 && err == 118) {
        queueForBatch(si);
        return 0;
    }
    dak_syslog(3, "%s: fail to start container on host <%s> for service <%s>, allocId <%s> :<%s>", fn, si->host,
               nameOf(s), orEmpty(a->allocId), dak_strerror(err));
    // These errors give up the host and return -2. Any other error keeps the host and puts the
    // instance in ERROR with the code stored.
    if (err == 10 || err == 18 || err == 20 || err == 21 || err == 36) {
        releaseHost(s, h, HOST_RELEASE_ALL);
        dak_syslog(6, "%s: release host <%s> from service <%s>", fn, h->name, nameOf(s));
        return -2;
    }
    si->lastError = err;
    setServiceInstanceState(si, INSTANCE_ERROR);
    return -1;
}

int createKIVContainerHolder(wub_serviceInstance_t *si, const char *containerId, const char *decisionId)
{
    if (si == nullptr || si->service == nullptr || containerId == nullptr || wub == nullptr)
        return -1;
    wub_container_t *holder = kiv::model::installHolder("createKIVContainerHolder", si, containerId, decisionId);
    if (holder == nullptr)
        return -1;
    // The instance is linked to the holder before the state changes, so handling of the START
    // state finds the container. The result of the statistics update is ignored; a service without
    // host statistics still starts normally.
    si->container = holder;
    setServiceInstanceState(si, INSTANCE_START);
    updateHostStateFromSI(si);
    return 0;
}

// Finds or creates the statistics record of the instance's host and stamps the start time. Returns
// -1 when the host is no longer in the allocation, the service keeps no statistics, or memory runs
// out.
int updateHostStateFromSI(wub_serviceInstance_t *si)
{
    if (si == nullptr || si->service == nullptr || si->service->allocation == nullptr || si->host == nullptr)
        return -1;
    wub_service_t *s = si->service;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, si->host));
    if (h == nullptr || s->hostStats == nullptr)
        return -1;
    auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, si->host));
    if (st == nullptr) {
        st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
        if (st == nullptr || !setText(&st->host, si->host) || !setText(&st->type, h->type)) {
            wub_free_hostStat(st);
            return -1;
        }
        // Installed only when complete, so a failed allocation leaves no half-filled record in the
        // table.
        hashinstall(s->hostStats, st->host, st);
    }
    st->lastStartTime = kiv::clockNow();
    // The snapshot is written after the new start time is set, so it includes this start.
    snapshotHosts();
    return 0;
}

// ---- Usage records --------------------------------------------------------------

void wub_clear_container_rusage(wub_instance_rusage *u)
{
    if (u == nullptr)
        return;
    wub_clear_rusage(&u->usage);
    // The pointer is reset without being freed here, so whatever it refers to must have another
    // owner.
    u->detail = nullptr;
    u->counter1 = 0;
    u->counter2 = 0;
    u->counter3 = 0;
}

}  // extern "C"

namespace kiv::model {

// The new holder is built completely before the container hash is touched, so running out of
// memory leaves an older holder under the same id undisturbed. The caller must pass an instance
// with a service and a non-null id.
wub_container_t *installHolder(const char *fn, wub_serviceInstance_t *si, const char *containerId,
                               const char *decisionId)
{
    wub_service_t *s = si->service;
    auto *holder = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    if (holder == nullptr)
        return nullptr;
    holder->instance = si;
    holder->id = strdup(containerId);
    holder->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    bool ok = holder->id != nullptr && holder->container != nullptr
        && setText(&holder->container->containerId, containerId)
        && setText(&holder->container->clientName, s->isMD ? "KIV_SERVICE_CONTROLLER_MD" : "KIV_SERVICE_CONTROLLER")
        && setText(&holder->container->decisionId, decisionId);
    if (!ok) {
        // The link to the instance is cut before freeing, so the half-built holder goes without
        // reference to an instance that lives on.
        holder->instance = nullptr;
        wub_free_container(holder);
        return nullptr;
    }
    holder->container->state = DAK_CONTAINER_START;
    if (auto *old = static_cast<wub_container_t *>(hashlookup(wub->containers, containerId))) {
        wub_serviceInstance_t *oi = old->instance;
        dak_syslog(7,
                   "%s: container with id <%s> already exist for service <%s:%d:%d>, earse it to accept new "
                   "container for <%s:%d:%d> ",
                   fn, containerId, oi != nullptr && oi->service != nullptr ? orEmpty(oi->service->defFile) : "",
                   oi != nullptr ? oi->seqno : 0, oi != nullptr ? oi->state : 0, orEmpty(s->defFile), si->seqno,
                   si->state);
        if (oi != nullptr) {
            // Each pointer is cleared only if it still refers to the old holder; the instance may
            // have moved on to another container, which must stay linked.
            if (oi->container == old)
                oi->container = nullptr;
            if (oi->fencingContainer == old)
                oi->fencingContainer = nullptr;
        }
        old->instance = nullptr;
        // Old and new holder share the same id, so the old one has to leave the hash before the
        // new one is installed; in the reverse order the drop could take out the new entry.
        dropHolder(old);
    }
    hashinstall(wub->containers, holder->id, holder);
    return holder;
}

}  // namespace kiv::model
