// The master-daemon event queue: the callbacks run on the library's receiving
// threads and only copy their event into the queue; the main thread drains it with
// dodakkd and afterwards gives back the hosts held for job controllers.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/dakalloc.h"
#include "client/dakdup.h"
#include "client/dakmd.h"
#include "client/libmem.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

namespace {

// Carries master events from the receiving threads to the main thread and works them off there. A
// callback with something to pass on gives a private copy to queue, which links it into
// wub->events under eventMutex and wakes the main loop through an eventfd. dodakkd takes the
// messages out one by one, lets processDAKMsg choose the handler by type number, and frees each
// one unless the handler returns 1. It then sends the release tables of the services through
// dorelease, which empties a table only after the master has accepted the request.
constexpr const char kDrain[] = "dodakkd()";

// Appends a message at the newest end; a message that cannot be queued is lost.
int queue(int type, void *payload)
{
    // Takes over the payload whatever the outcome, so a caller must not touch or free it after
    // this call.
    auto *m = static_cast<wub_message_t *>(std::calloc(1, sizeof(wub_message_t)));
    if (m == nullptr) {
        // Without memory for a record, one on the stack carries type and payload to
        // wub_free_message, which leaves the record itself alone.
        wub_message_t lost{nullptr, nullptr, type, payload};
        wub_free_message(&lost);
        return -1;
    }
    m->type = type;
    m->msg = payload;
    // A missing daemon or a failed lock drops the message but still returns 0; a caller sees -1
    // only when the record could not be allocated.
    if (wub == nullptr || pthread_mutex_lock(&wub->eventMutex) != 0) {
        wub_free_message(m);
        std::free(m);
        return 0;
    }
    listpush(wub->events, m);
    pthread_mutex_unlock(&wub->eventMutex);
    // Wakes only after the message is linked and the mutex released; woken earlier, the main loop
    // could find the queue empty or locked and go back to waiting.
    kiv::server::wakeMainLoop();
    return 0;
}

void freeMessage(wub_message_t *m)
{
    wub_free_message(m);
    std::free(m);
}

// Sends the two tables as separate requests because their kinds differ: 2 for blocked hosts, 0 for
// the others. Event 7 then reaches the state machine once, even if both were sent. The service
// must have an allocation.
void releaseHeld(wub_service_t *s)
{
    wub_allocation_t *a = s->allocation;
    bool called = false;
    if (a->blockedReleaseHosts != nullptr && a->blockedReleaseHosts->count > 0) {
        dorelease(a->allocId, a->blockedReleaseHosts, 2, s->isMD);
        called = true;
    }
    if (a->releaseHosts != nullptr && a->releaseHosts->count > 0) {
        dorelease(a->allocId, a->releaseHosts, 0, s->isMD);
        called = true;
    }
    if (called)
        serviceFSM(s, 7, 0, 0);
}

}  // namespace

namespace kiv::server {

// An event counter that the receiving threads count up whenever they queue a
// message and that the main loop polls beside its channels, so a message queued
// while the loop waits is drained at once instead of after the idle time-out.
int eventWakeFd()
{
    // The static is initialised once even if several threads arrive together. A failed eventfd
    // stays -1, which both users below test for.
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void wakeMainLoop()
{
    int fd = eventWakeFd();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        // Already counted up to the limit: the loop wakes all the same.
    }
}

// One read returns the whole count and sets it to zero: after three queued messages it yields 3.
// With nothing counted, the non-blocking read fails at once instead of stalling the main loop.
void drainMainLoopWake()
{
    int fd = eventWakeFd();
    uint64_t count = 0;
    if (fd >= 0 && read(fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) {
        // Nothing was counted.
    }
}

}  // namespace kiv::server

namespace kiv::server {

// Looks up the host of each entry in the allocation and collects the ids of the decisions held
// there. The returned pointers still belong to those decisions and are valid only as long as they
// are. An unknown allocation gives an empty list.
std::vector<char *> heldDecisions(const char *allocId, hash_t *hosts)
{
    std::vector<char *> list;
    wub_allocation_t *alloc = getAllocation(allocId);
    if (alloc == nullptr || alloc->hosts == nullptr)
        return list;
    // A decision shared by two hosts is asked back once.
    hash_t *seen = hashmake(101);
    hash_walk_t w;
    hashwalkstart(hosts, &w);
    while (auto *e = static_cast<wub_releaseHost_t *>(hashwalk(&w))) {
        auto *h = e->host != nullptr ? static_cast<wub_allocatedHost_t *>(hashlookup(alloc->hosts, e->host))
                                     : nullptr;
        if (h == nullptr || h->decisions == nullptr)
            continue;
        hash_walk_t dw;
        hashwalkstart(h->decisions, &dw);
        while (auto *d = static_cast<kiv_decision_md *>(hashwalk(&dw)))
            if (d->decisionId != nullptr && hashlookup(seen, d->decisionId) == nullptr) {
                // The decision serves as the value because a null lookup means "not seen yet". If
                // hosts A and B both hold D1, it is added at A and skipped at B.
                hashinstall(seen, d->decisionId, d);
                list.push_back(d->decisionId);
            }
        hashwalkend(&dw);
    }
    hashwalkend(&w);
    // The empty destructor frees the table but leaves the decisions, which the allocation still
    // owns.
    hashfree(seen, [](void *) {});
    return list;
}

// The inner tables hold the id strings themselves as values. They are borrowed, so the entries
// must outlive a request built from this list.
std::vector<char *> entryDecisions(hash_t *hosts)
{
    std::vector<char *> list;
    hash_walk_t w;
    hashwalkstart(hosts, &w);
    while (auto *e = static_cast<wub_releaseHost_t *>(hashwalk(&w))) {
        if (e->decisions == nullptr)
            continue;
        hash_walk_t dw;
        hashwalkstart(e->decisions, &dw);
        while (auto *id = static_cast<char *>(hashwalk(&dw)))
            list.push_back(id);
        hashwalkend(&dw);
    }
    hashwalkend(&w);
    return list;
}

}  // namespace kiv::server

extern "C" {

int callback_addResource(allocreply *grant)
{
    if (grant == nullptr)
        return 0;
    dak_syslog(7, "%s: receive allocation <%s> : num <%d>", "callback_addResource()",
               grant->allocId != nullptr ? grant->allocId : "", grant->hostCount);
    return queue(1, dak_dup_allocreply(grant));
}

int callback_reclaimForce(dak_allocreclaim *reclaim)
{
    return reclaim == nullptr ? 0 : queue(2, dak_dup_allocreclaim(reclaim));
}

int callback_containerStateChg(containerstatechg *change)
{
    if (change == nullptr)
        return 0;
    dak_syslog(7, "%s: receive container <%s> : state <%s>", "callback_containerStateChg()",
               change->containerId != nullptr ? change->containerId : "",
               containerstate2str(change->state));
    return queue(3, dak_dup_containerstatechg(change));
}

int callback_hostStateChg(hoststatechange *change)
{
    return change == nullptr ? 0 : queue(4, dak_dup_hoststatechange(change));
}

// Queues nothing: storing the exit flag needs neither the queue's mutex nor memory.
int callback_connectionLost(char *)
{
    exitFlagbySig.store(105);
    return 0;
}

int callback_containerUserInfoUpdate(containerUserInfoUpdate *update)
{
    static const char fn[] = "callback_containerUserInfoUpdate()";
    if (update == nullptr)
        return 0;
    auto shown = [](const char *s) { return s != nullptr ? s : ""; };
    dak_syslog(7, "%s: receive container <%s> : user info: <%s>", fn, shown(update->containerId),
               shown(update->userInfo));
    containerUserInfoUpdate *copy = dak_dup_containerUserInfoUpdate(update);
    // Empty text becomes a null pointer in the copy, so the handler meets a single form of "no
    // user info".
    if (copy != nullptr && copy->userInfo != nullptr && copy->userInfo[0] == '\0') {
        std::free(copy->userInfo);
        copy->userInfo = nullptr;
    }
    if (copy != nullptr)
        dak_syslog(7,
                   "%s: userInfo added into message content:container id: <%s>, client name: <%s>, "
                   "user info: <%s>",
                   fn, shown(copy->containerId), shown(copy->clientName), shown(copy->userInfo));
    // The copy is logged before this call because the queue owns it afterwards, and the main
    // thread may already have freed it when queue returns.
    if (queue(8, copy) != 0) {
        dak_syslog(7, "%s: containerUserInfoUpdate is NULL", fn);
        return -1;
    }
    dak_syslog(7, "%s: exiting", fn);
    return 0;
}

int callback_containerUsageUpdate(containerUsageUpdate *update)
{
    return update == nullptr ? 0 : queue(13, dak_dup_containerusageupdate(update));
}

int callback_allocUnitUpdateMDS(kiv_unitupdatereply_md *)
{
    return 0;
}

int callback_addResourceMDS(kiv_allocreply_md *grant)
{
    if (grant == nullptr)
        return 0;
    dak_syslog(7, "%s: receive allocation <%s> : num <%d>", "callback_addResourceMDS()",
               grant->allocId != nullptr ? grant->allocId : "", grant->decisionCount);
    return queue(9, kiv_dup_allocreply_md(grant));
}

int callback_reclaimForceMDS(kiv_allocreclaim_md *reclaim)
{
    return reclaim == nullptr ? 0 : queue(11, kiv_dup_allocreclaim_md(reclaim));
}

int callback_recoverMDS(kiv_recoveryreply_md *reply)
{
    return reply == nullptr ? 0 : queue(12, kiv_dup_recoveryreply_md(reply));
}

// The casts rest on the type number alone, so the number a callback gives to queue must stand for
// the same payload type as the case here. An unknown type returns -1, which lets dodakkd free the
// message.
int processDAKMsg(wub_message_t *m)
{
    if (m == nullptr)
        return 0;
    switch (m->type) {
    // Host state changes need no handler; the caller just frees the message.
    case 4:
        return 0;
    case 8: {
        auto *c = static_cast<containerUserInfoUpdate *>(m->msg);
        dak_syslog(7,
                   "processDAKMsg:case CONTAINER_USERINFO_UPDATE :content->containerId is %s , "
                   "content->userInfo is %s",
                   c != nullptr && c->containerId != nullptr ? c->containerId : "",
                   c != nullptr && c->userInfo != nullptr ? c->userInfo : "");
        return do_containerUserInfoChange(c);
    }
    case 1:
        return do_addResource(static_cast<allocreply *>(m->msg));
    case 3:
        return do_containerStateChange(static_cast<containerstatechg *>(m->msg), 1);
    case 9:
        return do_addResource_md(static_cast<kiv_allocreply_md *>(m->msg));
    case 13:
        return do_containerUsageUpdate(static_cast<containerUsageUpdate *>(m->msg));
    case 2:
        return do_reclaimResource(static_cast<dak_allocreclaim *>(m->msg));
    case 11:
        return do_reclaimResource_md(static_cast<kiv_allocreclaim_md *>(m->msg));
    case 12:
        return do_recoverResource_md(static_cast<kiv_recoveryreply_md *>(m->msg));
    default:
        return -1;
    }
}

void dodakkd(void)
{
    time_t start = kiv::clockNow();
    // If a receiving thread holds the mutex, the drain gives up at once and leaves the messages
    // for a later call. wub must be set before this function runs.
    int rc = pthread_mutex_trylock(&wub->eventMutex);
    if (rc != 0) {
        dak_syslog(7, "%s: DAKKD message Queue cannot be locked: %d", kDrain, rc);
        return;
    }
    while (wub->events->count > 0) {
        auto *m = static_cast<wub_message_t *>(listdeque(wub->events));
        // The mutex is free while the handler runs, so the receiving threads can go on queueing
        // during a slow grant.
        pthread_mutex_unlock(&wub->eventMutex);
        // A 1 comes, for example, from a grant larger than one batch: the handler has cut the
        // message down to what is left, and it goes back into the queue.
        if (processDAKMsg(m) == 1) {
            pthread_mutex_lock(&wub->eventMutex);
            listenque(wub->events, m);
            pthread_mutex_unlock(&wub->eventMutex);
        } else {
            freeMessage(m);
        }
        rc = pthread_mutex_trylock(&wub->eventMutex);
        // The mutex is not held here, so there is nothing to unlock; the held hosts wait for a
        // later call as well.
        if (rc != 0) {
            dak_syslog(7, "%s: DAKKD message Queue cannot be locked: %d", kDrain, rc);
            return;
        }
        // Limits one drain so that the main loop gets its turn: with start at 100, a message
        // finished at 101 may be followed by another, one finished at 102 may not. Like the normal
        // end of the loop, the break leaves with the mutex held, so one unlock serves both.
        if (kiv::clockNow() - start > 1)
            break;
    }
    pthread_mutex_unlock(&wub->eventMutex);

    if (!wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER)
        return;
    // The list header closes the ring: reaching its address again ends the walk, and an empty list
    // ends at once.
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);) {
        // The state machine may take the service off the list.
        auto *next = s->forw;
        if (s->allocation != nullptr)
            releaseHeld(s);
        s = next;
    }
}

// The pending tables hold release entries of a host and what to give back there: a
// slot count (0 for the whole host) or the ended instances' decisions; an entry
// without its own decisions gives back those the allocation holds for the host.
int dorelease(const char *allocId, hash_t *hosts, int kind, int isMD)
{
    static const char fn[] = "dorelease()";
    if (wub == nullptr || allocId == nullptr || hosts == nullptr)
        return -1;
    // A multi-dimensional request carries decision ids, so the slot counts and kind play no part
    // in it.
    if (isMD == 1) {
        std::vector<char *> list = kiv::server::entryDecisions(hosts);
        if (list.empty())
            list = kiv::server::heldDecisions(allocId, hosts);
        kiv_releasereq_md req{};
        req.allocId = const_cast<char *>(allocId);
        req.decisionIdCount = static_cast<int>(list.size());
        req.decisionIds = list.data();
        int rc = kiv::model::master.releaseMd(wub->dakHandleMD, &req);
        if (rc != 0) {
            dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", fn, allocId,
                       dak_strerror(dak_errno));
            return -1;
        }
        // The ids in the request may point into the entries, so these are freed only after the
        // call. Emptying the table also keeps the same hosts from being released twice; after a
        // failure it stays as it was.
        while (auto *e = static_cast<wub_releaseHost_t *>(hashpop(hosts)))
            wub_free_releaseHost(e);
        return 0;
    }
    std::vector<dak_host> list;
    hash_walk_t w;
    hashwalkstart(hosts, &w);
    while (auto *e = static_cast<wub_releaseHost_t *>(hashwalk(&w))) {
        dak_host h{};
        // The name is borrowed from the entry, which therefore has to live until the request is
        // done.
        h.hostName = e->host;
        h.slots = e->slots;
        list.push_back(h);
    }
    hashwalkend(&w);
    dak_releasereq req{};
    req.allocId = const_cast<char *>(allocId);
    req.hostCount = static_cast<int>(list.size());
    req.hosts = list.data();
    // The kind is combined with a fixed bit: kind 2 gives 0x42, kind 0 gives 0x40.
    req.flags = kind | 0x40;
    if (kiv::model::master.release(wub->dakHandle, &req) != 0) {
        dak_syslog(3, "    %s: cannot release host for allocation <%s>: %s", fn, allocId,
                   dak_strerror(dak_errno));
        return -1;
    }
    while (auto *e = static_cast<wub_releaseHost_t *>(hashpop(hosts)))
        wub_free_releaseHost(e);
    return 0;
}

}  // extern "C"
