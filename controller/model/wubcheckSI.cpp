// The periodic look at the instances of one service: instances waiting for a
// container are started in one request batch, running instances that broke the
// hard affinity are released, and instances stuck in UNKNOWN fail over, behind a
// fencing command when the service defines one. Also the start of that fencing
// command on the controller's own host.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"

using kiv::model::dropHolder;
using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::orEmpty;
using kiv::server::listed;

namespace {

constexpr const char *kCheck = "checkSI()";
constexpr const char *kResult = "handleStartSIResult";
constexpr const char *kFencing = "startFencing";
constexpr int kFailoverFailEvent = 21;

// These statuses count against the host: handleStartSIResult then gives up the whole host instead
// of putting the single instance into ERROR.
bool hostError(int err)
{
    return err == 10 || err == 18 || err == 20 || err == 21;
}

// A copy of the list, because handling one instance can unlink and free others. Callers must ask
// listed() before they touch an entry, since its pointer may be stale by then.
std::vector<wub_serviceInstance_t *> instancesOf(wub_service_t *s)
{
    std::vector<wub_serviceInstance_t *> v;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
        v.push_back(si);
    return v;
}

wub_allocatedHost_t *heldHost(wub_service_t *s, const char *name)
{
    if (s->allocation == nullptr || s->allocation->hosts == nullptr || name == nullptr)
        return nullptr;
    return static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, name));
}

// Takes the host out of the allocation and releases every instance on it (their
// containers go to the kill list); the caller frees the record and recounts.
void dropHostInstances(wub_service_t *s, wub_allocatedHost_t *h)
{
    // The host leaves the table first, so a lookup made while its instances are released no longer
    // finds it. The record itself stays valid until the caller frees it.
    hashrm(s->allocation->hosts, h->name);
    while (auto *si = static_cast<wub_serviceInstance_t *>(popLink(h->instances)))
        releaseInstance(si, 0);
}

// Both queues are global and shared by all services. They are emptied around each batch so that no
// leftover entry is paired with a result of another one.
void emptyBatchQueues()
{
    while (chunkLink != nullptr && popLink(chunkLink) != nullptr) {
    }
    while (chunkschedLink != nullptr && popLink(chunkschedLink) != nullptr) {
    }
}

void failoverFailed(wub_service_t *s, wub_serviceInstance_t *si, const char *why)
{
    // The reason becomes part of the format string, so it must not contain a percent sign. The
    // placeholders take service, sequence number, host and cluster, in that order.
    std::string format = std::string("Service instance <%s:%d> on host <%s> in cluster <%s> failed to failover because ")
        + why;
    event_trigger_msg("kiv_sc", kFailoverFailEvent, format.c_str(), nameOf(s), si->seqno, orEmpty(si->host),
                      orEmpty(wub->clusterName));
}

// Ends the instance's fencing container: a container the master still knows goes on
// the kill list, detached; one it has forgotten is dropped.
void endFencing(wub_service_t *s, wub_serviceInstance_t *si)
{
    wub_container_t *f = si->fencingContainer;
    // The instance lets go of the container first, which leaves the field free for a replacement.
    si->fencingContainer = nullptr;
    if (f == nullptr)
        return;
    // A failed kill with any error other than 6 or 16 still puts the container on the kill list;
    // only those two let it be dropped at once.
    if (terminateContainer(getDAKHandleFromSrv(s), f->id, 0) == 0 || (dak_errno != 6 && dak_errno != 16)) {
        f->instance = nullptr;
        addToDelList(f);
    } else {
        f->instance = nullptr;
        dropHolder(f);
    }
}

// Goes through killSI with a table of one entry, the sequence number as text mapped to the host,
// so only this instance is affected.
void holdInstance(wub_service_t *s, wub_serviceInstance_t *si)
{
    hash_t *table = hashmake(101);
    std::string key = std::to_string(si->seqno);
    hashinstall(table, key.c_str(), si->host);
    killSI(nameOf(s), table);
    hashreffree(table);
}

// startFencing with its outcomes: started (the wait period begins), host out of
// reach (tried again at the next check), or failed (the instance is held). The
// failure line differs between a first start and a replacement.
void fence(wub_service_t *s, wub_serviceInstance_t *si, bool replacement)
{
    int rc = startFencing(si);
    if (rc == 0) {
        // The wait period checked in failover() counts from here, so a replacement gets a full
        // period of its own.
        si->fencingStartTime = kiv::clockNow();
        return;
    }
    // Nothing is recorded, so the next check tries again. After a failed replacement the old
    // container is already detached, and the retry comes through the first-start branch of
    // failover().
    if (rc == -2)
        return;
    const char *err = dak_strerror(dak_errno);
    if (replacement)
        dak_syslog(3,
                   "%s: Failed to start fencing for service instance <%d> belonging to service <%s>: <%s>. Kill the "
                   "service instance <%d> belonging to service <%s>",
                   kCheck, si->seqno, nameOf(s), err, si->seqno, nameOf(s));
    else
        dak_syslog(3,
                   "%s: Failed to start fencing on host <%s> for service instance <%d> belonging to service <%s>: "
                   "<%s>. Kill the service instance <%d> of service <%s>",
                   kCheck, orEmpty(wub->hostName), si->seqno, nameOf(s), err, si->seqno, nameOf(s));
    failoverFailed(s, si, "fencing for the service instance failed");
    holdInstance(s, si);
}

// Step a without fencing: the instance's host is given up with every instance of
// the service on it. True when a recount is due.
bool giveUpHost(wub_service_t *s, wub_serviceInstance_t *si, time_t now)
{
    wub_allocatedHost_t *h = heldHost(s, si->host);
    // Without a host record there are no neighbours to collect, so only this instance is released
    // and the caller is not asked for a recount.
    if (h == nullptr) {
        dak_syslog(6, "%s: host <%s> has already been removed from dakkd and invalid for service <%s>", kCheck,
                   orEmpty(si->host), nameOf(s));
        checkServiceInstances(s, nullptr, INSTANCE_UNKNOWN);
        releaseInstance(si, 1);
        return false;
    }
    // Logged before the release, because the instance is among those released below and must not
    // be read afterwards.
    dak_syslog(6, "%s: release the host <%s> from service <%s>, because si <%d> is in UNKNOWN state for <%d> seconds",
               kCheck, h->name, nameOf(s), si->seqno, static_cast<int>(now - si->beginUnknownTime));
    dropHostInstances(s, h);
    // The record is still needed to hand the host back, so it is freed only after this call.
    releaseHost(s, h, 0);
    wub_free_allocatedHost(h);
    if (isMDService(s))
        updMDSubdemand(s);
    return true;
}

// Works in two stages, told apart by the fencing container. Without one, an instance that has been
// UNKNOWN too long loses its host or gets a fencing; with one, the fencing is watched for being
// lost or running too long.
void failover(wub_service_t *s, wub_serviceInstance_t *si, time_t now, bool *recount)
{
    const wub_service_policy *p = s->policy;
    wub_container_t *f = si->fencingContainer;
    if (f == nullptr) {
        // A negative interval turns failover off. The limit itself is still tolerated: with an
        // interval of 60, nothing happens at 60 seconds and failover begins at 61.
        if (si->state != INSTANCE_UNKNOWN || p == nullptr || p->HostFailoverInterval < 0
            || now - si->beginUnknownTime <= p->HostFailoverInterval)
            return;
        if (p->fencingCount <= 0) {
            if (giveUpHost(s, si, now))
                *recount = true;
            return;
        }
        fence(s, si, false);
        return;
    }
    // A fencing whose own state is UNKNOWN cannot be relied on to finish, so it is replaced
    // without waiting for the period to end.
    if (f->container != nullptr && f->container->state == DAK_CONTAINER_UNKNOWN) {
        dak_syslog(6, "%s: Fencing <%s> of service instance <%s>:<%d> becomes UNKNOWN. Kill it and start a new one",
                   kCheck, orEmpty(f->id), nameOf(s), si->seqno);
        endFencing(s, si);
        fence(s, si, true);
        return;
    }
    // No policy or a negative period means that the fencing may run without limit.
    int wait = p != nullptr ? p->ServiceFailoverFencingrWaitPeriod : -1;
    if (wait < 0 || now - si->fencingStartTime <= wait)
        return;
    dak_syslog(3,
               "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> did not finish before expiry "
               "of the wait period (%d seconds). Kill the service instance <%d> of service <%s>",
               kCheck, orEmpty(wub->hostName), orEmpty(f->id), si->seqno, nameOf(s), wait, si->seqno, nameOf(s));
    failoverFailed(s, si, "fencing cannot finish before expiry of the wait period");
    // The fencing is ended before the instance is held, so the next check finds no fencing
    // container to time out again.
    endFencing(s, si);
    holdInstance(s, si);
}

// Step 2: every NULL instance started, inside the open batch where one is open.
void startWaiting(wub_service_t *s, bool *recount)
{
    for (wub_serviceInstance_t *si : instancesOf(s)) {
        // A start that failed earlier in this loop may have released this instance along with its
        // host.
        if (!listed(s, si) || si->state != INSTANCE_NULL)
            continue;
        int rc = startContainer(si);
        if (!listed(s, si))
            continue;
        // An instance still NULL here keeps its count; if it was queued, its outcome is settled in
        // handleStartSIResult. Only a changed state has to be moved out of the NULL count now.
        if (rc != -2) {
            if (si->state != INSTANCE_NULL)
                checkServiceInstances(s, si, INSTANCE_NULL);
            continue;
        }
        // With -2 the host is unusable: all instances on it go, and its record is freed without a
        // releaseHost call, unlike in giveUpHost(). The current instance may be gone after this.
        if (wub_allocatedHost_t *h = heldHost(s, si->host)) {
            dropHostInstances(s, h);
            wub_free_allocatedHost(h);
            *recount = true;
        } else {
            checkServiceInstances(s, nullptr, INSTANCE_NULL);
            releaseInstance(si, 1);
        }
    }
}

}  // namespace

extern "C" {

// Returns 0 when started, -2 when the host could not be reached for now and -1 for any other
// failure. The instance's fencing container is set only on success.
int startFencing(wub_serviceInstance_t *si)
{
    if (si == nullptr || si->service == nullptr || wub == nullptr)
        return -1;
    wub_service_t *s = si->service;
    // The definition is chosen by the controller's host type, not the instance's, because the
    // command runs on the controller's host.
    int def = getFencingDef(s, wub->hostType);
    if (def < 0 || s->policy->ServiceFailoverFencing[def] == nullptr
        || s->policy->ServiceFailoverFencing[def]->activity == nullptr)
        return -1;
    // The fencing container is named after the container it shuts off; without one
    // there is nothing to fence.
    if (si->container == nullptr || si->container->id == nullptr)
        return -1;
    const dak_container_spec *act = s->policy->ServiceFailoverFencing[def]->activity;
    dak_container_spec *spec = dak_create_containerSpec();
    if (spec == nullptr) {
        dak_syslog(3,
                   "%s: Failed to start fencing on host <%s> for service instance <%d> belonging to service <%s>: <%s>",
                   kFencing, orEmpty(wub->hostName), si->seqno, nameOf(s), dak_strerror(dak_errno));
        return -1;
    }
    // Borrowed: taken off again before the container record is freed.
    spec->command = act->command;
    spec->workingDir = wub->tmpDir;
    // 18 is octal 022, so files the command creates are not writable by group or others.
    spec->umask = 18;
    // The request only points into this string, so it has to live until the start call has
    // returned.
    std::string name = std::string("fencing") + si->container->id;
    dak_container_start_req req{};
    req.allocId = wub->supervisorAllocId;
    req.hostName = wub->hostName;
    req.tag = name.data();
    req.spec = spec;
    const char *user = s->context != nullptr ? s->context->Impersonate : nullptr;
    // The flag and the user name are set together, and only for a non-empty name.
    if (user != nullptr && user[0] != '\0') {
        req.flags = 0x200;
        req.optionText = const_cast<char *>(user);
    }
    // Has to run once on each way out after the record was created, and after delEnv4Fencing,
    // which still works on that record.
    auto release = [spec]() {
        spec->command = nullptr;
        spec->workingDir = nullptr;
        dak_free_containerSpec(spec);
    };
    if (addEnv4Fencing(spec, si) != 0) {
        // The instance's own environment may be borrowed already: hand it back first.
        delEnv4Fencing(spec, si);
        release();
        return -1;
    }
    char *id = nullptr;
    int rc = master.startContainer(wub->dakHandle, &req, &id);
    // Saved before the cleanup calls, which may overwrite dak_errno.
    int err = dak_errno;
    delEnv4Fencing(spec, si);
    release();
    // A start reported as successful but without a container id counts as a failure too.
    if (rc != 0 || id == nullptr) {
        std::free(id);
        dak_syslog(3,
                   "%s: Failed to start fencing on host <%s> for service instance <%d> belonging to service <%s>: <%s>",
                   kFencing, orEmpty(wub->hostName), si->seqno, nameOf(s), dak_strerror(err));
        // Logging may have changed the error, and fence() reads it for its own message.
        dak_errno = err;
        return err == 10 || err == 21 || err == 18 ? -2 : -1;
    }
    dak_syslog(6,
               "%s: Successfully started fencing <%s> on host <%s> for service instance <%d> belonging to service <%s>",
               kFencing, id, orEmpty(wub->hostName), si->seqno, nameOf(s));
    wub_container_t *holder = kiv::model::installHolder(kFencing, si, id, nullptr);
    // The id is freed right after the holder is made, so the holder must not keep this pointer.
    std::free(id);
    if (holder == nullptr)
        return -1;
    // Started on the classic handle whatever the service's kind: a kill of the
    // holder once it has left its instance must go there.
    if (s->isMD) {
        // The name is a heap copy because it replaces a field that is released with free(). If the
        // copy fails, the holder is detached from the instance before it is dropped.
        char *classic = strdup("KIV_SERVICE_CONTROLLER");
        if (classic == nullptr) {
            holder->instance = nullptr;
            dropHolder(holder);
            return -1;
        }
        std::free(holder->container->clientName);
        holder->container->clientName = classic;
    }
    // Set last, so the failure paths above leave the instance without a fencing container.
    si->fencingContainer = holder;
    return 0;
}

// Results carry no instance: the i-th result belongs to the i-th queued start. Hosts that failed
// are collected first and released together at the end, and recount is set to 1 when there are
// any.
void handleStartSIResult(wub_service_t *s, int code, dak_chunkret_t **rets, int count, int *recount)
{
    if (s == nullptr || chunkLink == nullptr)
        return;
    // Taken first, since the logging below may change dak_errno.
    int err = dak_errno;
    if (code >= 0 && count != chunkLink->count) {
        // Results that cannot be paired with their instances: the batch failed.
        dak_syslog(3, "%s: %d results for %d queued container starts of service <%s>", kResult, count,
                   chunkLink->count, nameOf(s));
        code = -1;
        err = 13;
    }
    if (code < 0) {
        // The whole batch failed, so each queued instance that is still listed goes from NULL to
        // ERROR with the same error.
        while (auto *si = static_cast<wub_serviceInstance_t *>(popLink(chunkLink))) {
            if (!listed(s, si))
                continue;
            si->lastError = err;
            setServiceInstanceState(si, INSTANCE_ERROR);
            checkServiceInstances(s, si, INSTANCE_NULL);
        }
        emptyBatchQueues();
        return;
    }
    std::vector<wub_allocatedHost_t *> noted;
    for (int i = 0; i < count; i++) {
        // Both queues are popped on every pass, before anything can skip the rest; otherwise the
        // later results would meet the wrong instances.
        auto *si = static_cast<wub_serviceInstance_t *>(popLink(chunkLink));
        auto *decision = static_cast<char *>(chunkschedLink != nullptr ? popLink(chunkschedLink) : nullptr);
        if (si == nullptr || !listed(s, si))
            continue;
        // A missing result is treated as status 3, so the instance ends in ERROR instead of being
        // forgotten.
        int status = rets != nullptr && rets[i] != nullptr ? rets[i]->status : 3;
        const char *id = status == 0 ? rets[i]->data : nullptr;
        if (status == 0 && id == nullptr)
            status = 3;  // reported started without a container id
        if (status == 0) {
            // The instance's own decision id wins over the queued one, and an empty queued text
            // counts as none.
            const char *decisionId = si->decisionId != nullptr ? si->decisionId
                                     : decision != nullptr && decision[0] != '\0' ? decision
                                                                                  : nullptr;
            wub_container_t *holder = kiv::model::installHolder(kResult, si, id, decisionId);
            if (holder == nullptr) {
                si->lastError = 2;
                setServiceInstanceState(si, INSTANCE_ERROR);
                checkServiceInstances(s, si, INSTANCE_NULL);
                continue;
            }
            si->container = holder;
            setServiceInstanceState(si, INSTANCE_START);
            checkServiceInstances(s, si, INSTANCE_NULL);
            continue;
        }
        // The instance is left NULL. If its host is still held it is released with that host
        // below; otherwise the next check tries to start it again.
        if (hostError(status)) {
            wub_allocatedHost_t *h = si->host != nullptr && si->host[0] != '\0' ? heldHost(s, si->host) : nullptr;
            if (h != nullptr) {
                // Several instances may fail on one host; it is noted once so that its slots are
                // given back and its record freed only once.
                if (std::find(noted.begin(), noted.end(), h) == noted.end())
                    noted.push_back(h);
                if (recount != nullptr)
                    *recount = 1;
            }
            continue;
        }
        si->lastError = status;
        setServiceInstanceState(si, INSTANCE_ERROR);
        checkServiceInstances(s, si, INSTANCE_NULL);
    }
    emptyBatchQueues();
    if (noted.empty())
        return;
    // Not null here: a host is noted only when heldHost() found it in this allocation.
    wub_allocation_t *a = s->allocation;
    if (isMDService(s)) {
        // Decisions go back through the multi-dimensional client.
        for (wub_allocatedHost_t *h : noted)
            releaseHost(s, h, 0);
    } else {
        // All hosts go back in one request and the slot total is lowered at once: hosts with 4 and
        // 2 slots lower it by 6.
        std::vector<dak_host> hosts;
        for (wub_allocatedHost_t *h : noted) {
            dak_host one{};
            one.hostName = h->name;
            one.slots = h->slots;
            hosts.push_back(one);
            a->allocatedSlots -= h->slots;
            dak_syslog(6, "%s: releasing hosts %s slots %d for alloc<%s>", kResult, h->name, h->slots,
                       orEmpty(a->allocId));
        }
        dak_releasereq req{};
        req.allocId = a->allocId;
        req.hostCount = static_cast<int>(hosts.size());
        req.hosts = hosts.data();
        // A refused release is only logged; the hosts are dropped locally all the same.
        if (master.release(wub->dakHandle, &req) != 0)
            dak_syslog(3, "%s: failed to release slots for alloc<%s>: %s", kResult, orEmpty(a->allocId),
                       dak_strerror(dak_errno));
    }
    for (wub_allocatedHost_t *h : noted) {
        // The instances go while the host is still in the table, then the entry, then the record,
        // whose name is the key for the removal.
        releaseHostInstance(s, h);
        hashrm(a->hosts, h->name);
        wub_free_allocatedHost(h);
    }
}

// The order matters: waiting instances are started first, then affinity is checked, then failover
// runs, and the counts are rebuilt once at the end. Each stage takes a new list, since the one
// before may have removed instances.
void checkSI(wub_service_t *s)
{
    if (s == nullptr || s->siList == nullptr || s->siList->count == 0)
        return;
    // Without an instance in one of these three states the whole pass is skipped, and no batch is
    // opened.
    if (s->sistatecount[INSTANCE_NULL] + s->sistatecount[INSTANCE_UNKNOWN] + s->sistatecount[INSTANCE_RUN] < 1)
        return;
    time_t now = kiv::clockNow();
    bool recount = false;

    dak_handle_t *handle = getDAKHandleFromSrv(s);
    emptyBatchQueues();
    // Starts requested between this call and endChunk are collected, and their results come back
    // together.
    master.startChunk(handle);
    startWaiting(s, &recount);
    dak_chunkret_t **rets = nullptr;
    int count = 0;
    int code = master.endChunk(handle, &rets, &count);
    // A failure with error 119 is not charged to the instances: they keep their state and only the
    // queues are emptied.
    if (code >= 0 || dak_errno != 119) {
        int flag = 0;
        handleStartSIResult(s, code, rets, count, &flag);
        if (flag)
            recount = true;
    }
    // Freed only after handling, because the container ids are read straight from the results.
    if (code >= 0)
        dak_freechunkrets(rets, count);
    emptyBatchQueues();

    int released = 0;
    for (wub_serviceInstance_t *si : instancesOf(s)) {
        if (!listed(s, si) || si->state != INSTANCE_RUN || checkServiceAffinity(si) != 0)
            continue;
        // The state is set first and the old one, RUN, is passed along, so that the counts can
        // follow the change. That call may remove the instance, hence the second listed() test.
        si->state = INSTANCE_NULL;
        checkServiceInstances(s, si, INSTANCE_RUN);
        if (!listed(s, si))
            continue;
        releaseInstance(si, 2);
        released++;
    }
    if (released > 0) {
        // The released instances left the list while still counted as NULL.
        recount = true;
        // The number of released instances tells how much has to be allocated anew.
        if (isMDService(s))
            reallocMDRes(s, released, nullptr);
    }

    for (wub_serviceInstance_t *si : instancesOf(s))
        if (listed(s, si))
            failover(s, si, now, &recount);

    // One full recount at the end covers all stages that asked for it.
    if (recount)
        checkServiceInstances(s, nullptr, -1);
}

}  // extern "C"
