// Instance release and termination: releases at once and with delay, stops on
// request, the kill request they share, the termination of every instance of a
// service in one request batch, and the termination of cleanup commands.
#include <csignal>
#include <cstring>
#include <vector>

#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

using kiv::model::dropHolder;
using kiv::model::master;
using kiv::model::nameOf;

namespace {

// Any of these bits on an instance means a delayed release is under way, and they are also the
// bits terminateContainer passes on to the master.
constexpr int kReleaseFlags = SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;
// The subset counted in releasingCount; SI_FLAG_RELEASE_GONE is left out, so a release with that
// flag alone does not raise the count.
constexpr int kHoldingFlags = SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

using kiv::model::orEmpty;

// Chooses between the two ways of ending an instance: true keeps it attached to its container
// until the end is reported or simulated, false detaches it at once. A null wub counts as false.
bool holdSlot()
{
    return wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
}

// With these two codes callers expect no later report of the end, so they drop the holder or
// simulate the result instead of using the delete list.
bool gone(int err)
{
    return err == 6 || err == 16;
}

// Yields 0 when the holder has no container record, so callers need no null check of their own.
int containerState(const wub_container_t *holder)
{
    return holder->container != nullptr ? holder->container->state : 0;
}

// The kill kind: 1 while the service is being removed and has a cleanup command.
int killKind(wub_service_t *s, int otherwise)
{
    return (s->flags & SERVICE_STATUS_REMOVING) && hasDefinedCleanup(s) ? 1 : otherwise;
}

// The holder waits for the end of the open request batch.
void queueForBatch(wub_container_t *holder)
{
    // The queue is created on first use. Holders must enter it once per request answered with 118
    // and in request order, because terminateSIList pairs them with the results by position.
    if (chunkLink == nullptr)
        chunkLink = initLink();
    enqueueLink(chunkLink, holder);
}

// Cuts the link on both sides. The caller must keep its own holder pointer and then drop it, queue
// it or put it on the delete list, since the instance no longer leads to it.
void detach(wub_serviceInstance_t *si, wub_container_t *holder)
{
    holder->instance = nullptr;
    si->container = nullptr;
}

// A running instance's location is withdrawn before it goes.
void withdrawLocation(wub_serviceInstance_t *si, bool delayed, const char *fn)
{
    // A delayed release that finds a release flag already set has been through here before, so the
    // withdrawal is not repeated. Failures below are only logged and do not stop the release.
    if (si->state != INSTANCE_RUN || (delayed && (si->flags & kReleaseFlags)))
        return;
    wub_service_t *s = si->service;
    if (int rc = dns_upServiceInstance(si, 0))
        dak_syslog(4, "%s: failed to delete service instance location information(%d). service: <%s>; host: <%s>",
                   fn, rc, nameOf(s), orEmpty(si->host));
    if (strcmp(nameOf(s), "ServiceDirector") == 0)
        if (dns_shutdownSDDNSServer(si->host) != 0)
            dak_syslog(4, "%s: failed to finalize SD DNS Server. SD DNS Server is running on host <%s>",
                       fn, orEmpty(si->host));
}

void logGone(const char *fn, const wub_container_t *holder, wub_service_t *s, int err)
{
    dak_syslog(4, "%s: cannot terminate container <%s> for service <%s>: %s", fn, orEmpty(holder->id), nameOf(s),
               dak_strerror(err));
}

void setStopped(wub_serviceInstance_t *si)
{
    si->lastError = 0;
    setServiceInstanceState(si, INSTANCE_NULL);
}

}  // namespace

extern "C" {

// Sends SIGKILL through the master and returns its result; on failure the reason is in dak_errno,
// which callers read before anything else can change it. A null handle sets 1, which callers
// handle like any other failure, through the delete list.
int terminateContainer(dak_handle_t *h, const char *containerId, int kind)
{
    if (h == nullptr) {
        dak_syslog(3, "%s: handle cannot be NULL for container id %s", "terminateContainer", orEmpty(containerId));
        dak_errno = 1;
        return -1;
    }
    // Kind 1 is tested first and gives 0x20. Otherwise the release bits move up 16 places and 2 is
    // added, so a bit of value v gives v * 65536 + 2. Kind 0 leaves the flags at 0.
    int flags = 0;
    if (kind == 1)
        flags = 0x20;
    else if (kind & kReleaseFlags)
        flags = ((kind & kReleaseFlags) << 16) + 2;
    dak_container_signal_req req{const_cast<char *>(containerId), SIGKILL, flags};
    return master.signalContainer(h, &req);
}

// Ends the instance at once, without waiting for the master's report. Type 0 sends no kill, type 1
// kills the container, and types 2 and 3 also give back the instance's share of its host. A null
// instance is a success, one without a service an error.
int releaseInstance(wub_serviceInstance_t *si, int type)
{
    static const char *const fn = "releaseInstance";
    if (si == nullptr)
        return 0;
    wub_service_t *s = si->service;
    if (s == nullptr)
        return -1;
    withdrawLocation(si, false, fn);
    if (wub_container_t *holder = si->container) {
        int state = containerState(holder);
        // The instance lets go before the outcome is known, so whichever branch follows owns the
        // holder alone and cleanupSI finds no container.
        detach(si, holder);
        if (state == DAK_CONTAINER_FINISH) {
            dropHolder(holder);
        } else if (state == DAK_CONTAINER_ZOMBIE || type == 0) {
            addToDelList(holder);
        } else if (terminateContainer(getDAKHandleFromSrv(s), holder->id, killKind(s, 0)) == 0) {
            addToDelList(holder);
        } else if (int err = dak_errno; err == 118) {
            // Inside an open batch the kill has no answer yet; terminateSIList settles this holder
            // when the batch ends.
            queueForBatch(holder);
        } else if (gone(err)) {
            logGone(fn, holder, s, err);
            dropHolder(holder);
        } else {
            addToDelList(holder);
        }
    }
    wub_allocation_t *a = s->allocation;
    auto *h = static_cast<wub_allocatedHost_t *>((type == 2 || type == 3) && a != nullptr && si->host != nullptr
                                                      ? hashlookup(a->hosts, si->host)
                                                      : nullptr);
    if (h != nullptr) {
        bool empty;
        if (s->isMD) {
            releaseSIDecision(si, h);
            empty = h->decisions == nullptr || h->decisions->count == 0;
        } else {
            releaseHost(s, h, HOST_RELEASE_SLOT);
            empty = h->slots <= 0;
        }
        // A host with nothing left in use leaves the allocation. It is removed from the table
        // before it is freed, because the removal needs h->name.
        if (empty) {
            hashrm(a->hosts, h->name);
            wub_free_allocatedHost(h);
        }
    }
    // Comes last because the steps above still read the instance's state, host and container.
    cleanupSI(si);
    return 0;
}

// Marks the instance as releasing and asks for the kill, but leaves the container attached until
// the end is reported. Where no report can be expected, the result is simulated on the spot.
int delayReleaseInstance(wub_serviceInstance_t *si, int flags, int exitValue)
{
    static const char *const fn = "delayReleaseInstance";
    if (si == nullptr || si->service == nullptr)
        return -1;
    wub_service_t *s = si->service;
    // Must run before the flags are set below, or the withdrawal would be skipped as already done.
    withdrawLocation(si, true, fn);
    // A repeated call only merges flags and sends no second kill. The count rises once per
    // instance: SI_FLAG_RELEASE_GONE adds 0, a later SI_FLAG_RELEASE adds 1, and
    // SI_FLAG_RELEASE_BLOCKED after that adds 0.
    if (si->flags & kReleaseFlags) {
        // Its container is being ended already.
        if (!(si->flags & kHoldingFlags) && (flags & kHoldingFlags))
            s->releasingCount++;
        si->flags |= flags;
        return 0;
    }
    if (flags & kHoldingFlags)
        s->releasingCount++;
    si->flags |= flags;
    wub_container_t *holder = si->container;
    // With no container, or one that has already ended, there is nothing to kill.
    if (holder == nullptr || containerState(holder) == DAK_CONTAINER_FINISH
        || containerState(holder) == DAK_CONTAINER_ZOMBIE)
        return simulateReleaseInstanceResult(si, flags, exitValue);
    if (terminateContainer(getDAKHandleFromSrv(s), holder->id, killKind(s, flags)) == 0)
        return 0;
    int err = dak_errno;
    if (err == 118) {
        queueForBatch(holder);
        return 0;
    }
    if (gone(err)) {
        logGone(fn, holder, s, err);
        return simulateReleaseInstanceResult(si, flags, exitValue);
    }
    addToDelList(holder);
    return 0;
}

// Stops the instance but keeps it in its service. It becomes INSTANCE_NULL at once when there is
// nothing to wait for; otherwise the change follows the end of the container.
int stopServiceInstance(wub_serviceInstance_t *si)
{
    static const char *const fn = "stopServiceInstance";
    if (si == nullptr)
        return 0;
    si->restartCount = 0;
    si->startTime = 0;
    wub_container_t *holder = si->container;
    if (holder == nullptr && !(si->flags & kReleaseFlags)) {
        setStopped(si);
        return 0;
    }
    if (holdSlot()) {
        // Set before the call, since delayReleaseInstance may simulate the result before it
        // returns.
        si->flags |= SI_FLAG_STOPPED;
        return delayReleaseInstance(si, SI_FLAG_RELEASE_GONE, 1);
    }
    if (holder == nullptr) {
        setStopped(si);
        return 0;
    }
    int state = containerState(holder);
    if (state == DAK_CONTAINER_FINISH || state == DAK_CONTAINER_ZOMBIE) {
        detach(si, holder);
        if (state == DAK_CONTAINER_FINISH)
            dropHolder(holder);
        else
            addToDelList(holder);
        setStopped(si);
        return 0;
    }
    if (terminateContainer(getDAKHandleFromSrv(si->service), holder->id, 0) == 0) {
        // The instance changes when the master reports the end.
        si->flags |= SI_FLAG_STOPPED;
        return 0;
    }
    int err = dak_errno;
    if (err == 118) {
        queueForBatch(holder);
        return 0;
    }
    // The kill failed outright, so the instance does not wait for a report: it gives up the holder
    // and is set stopped below.
    detach(si, holder);
    if (gone(err)) {
        dak_syslog(4, "%s: cannot terminate container <%s> for seqno <%d>: %s", fn, orEmpty(holder->id), si->seqno,
                   dak_strerror(err));
        dropHolder(holder);
    } else {
        addToDelList(holder);
    }
    setStopped(si);
    return 0;
}

int terminateSIList(wub_service_t *s)
{
    // A function set in doubles replaces the whole call, and it receives s before the null check.
    if (auto fn = kiv::model::doubles.terminateSIList)
        return fn(s);
    static const char *const fn = "terminateSIList";
    if (s == nullptr)
        return -1;
    dak_handle_t *handle = getDAKHandleFromSrv(s);
    // No further resources: the outstanding demand ends first.
    if (wub_allocation_t *a = s->allocation) {
        if (s->isMD) {
            reallocMDRes(s, 0, nullptr);
        } else {
            // Fields not set here stay zero, which is the new maximum and minimum of 0 slots named
            // in the log. A failure is logged and the termination goes on.
            dak_reallocreq req{};
            req.allocId = a->allocId;
            req.flags = 2;
            if (master.realloc(handle, &req) != 0)
                dak_syslog(3, "   %s: cannot realloc allocation <%s>, new MaxSlot <%d>, new MinSlot <%d>: %s", fn,
                           orEmpty(a->allocId), 0, 0, dak_strerror(dak_errno));
        }
    }
    // Kills sent from here to endChunk can be answered with 118, which puts their holders in
    // chunkLink.
    master.startChunk(handle);
    bool hold = holdSlot();
    if (hold && !s->isMD)
        releaseUselessSlots(s);
    // The instances are copied out first, so the loop below does not depend on si->forw after a
    // release has changed an instance. The list is a ring, and the walk ends on reaching its head
    // again.
    std::vector<wub_serviceInstance_t *> all;
    if (s->siList != nullptr)
        for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
             si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
            all.push_back(si);
    for (wub_serviceInstance_t *si : all) {
        if (hold)
            delayReleaseInstance(si, SI_FLAG_RELEASE, 1);
        else
            releaseInstance(si, 1);
    }
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    if (master.endChunk(handle, &rets, &n) == 0) {
        // The results come in the order the holders were queued.
        for (int i = 0; i < n; i++) {
            auto *holder = static_cast<wub_container_t *>(popLink(chunkLink));
            if (holder == nullptr)
                break;
            // A missing result counts as -1, a plain failure. For statuses 0, 16 and -1 without
            // held slots, the first two holders are dropped and the third goes to the delete list.
            // With held slots, the first waits for its report, the second gets a simulated result
            // and the third goes to the delete list.
            int st = rets[i] != nullptr ? rets[i]->status : -1;
            if (st == 0 || gone(st)) {
                if (!hold)
                    dropHolder(holder);
                else if (st != 0 && holder->instance != nullptr)
                    simulateReleaseInstanceResult(holder->instance, SI_FLAG_RELEASE, 1);
            } else {
                addToDelList(holder);
            }
        }
        dak_freechunkrets(rets, n);
    } else if (dak_errno != 119) {
        // The batch failed as a whole, so no holder has a result of its own and all queued ones go
        // to the delete list.
        while (auto *holder = static_cast<wub_container_t *>(popLink(chunkLink)))
            addToDelList(holder);
    }
    checkServiceInstances(s, nullptr, -1);
    return 0;
}

// Kills the cleanup containers of hosts whose cleanupState is 2 and whose container id is known.
// Results are not checked, and s is returned unchanged, even when null.
wub_service_t *terminateCleanupContainer(wub_service_t *s)
{
    if (s == nullptr || s->cleanupHosts == nullptr || s->hostStats == nullptr)
        return s;
    // The walk starts after the head node, which is not read as a host.
    for (link_t *n = s->cleanupHosts->next; n != nullptr; n = n->next) {
        auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, static_cast<const char *>(n->ptr)));
        if (st != nullptr && st->cleanupState == 2 && st->cleanupContainerId != nullptr)
            terminateContainer(getDAKHandleFromSrv(s), st->cleanupContainerId, 0);
    }
    return s;
}

}  // extern "C"
