// The periodic container pass: cleanup containers of removed services past their
// deadline are signalled, and the kill list is sent to the master in one request
// batch per handle, at most every 300 seconds unless a reconfiguration asks for it
// at once. Containers the master no longer knows are forgotten. Also the periodic
// host cleanup: a service's cleanup command runs on a host that stayed idle long
// enough, and is killed when it runs past its finish wait.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"

using kiv::model::dropHolder;
using kiv::model::master;
using kiv::model::orEmpty;

namespace {

constexpr const char *kCheck = "checkContainer()";
constexpr int kKillPassPeriod = 300;
constexpr const char *kCleanup = "checkCleanupReady";
constexpr int kDefaultFinishWait = 120;
constexpr int kReleaseMarks = SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

// Errors that say the container is not there to be killed any more.
bool goneError(int err)
{
    return err == 6 || err == 16 || err == 3 || err == 2;
}

bool timedOutCleanup(const wub_container_t *holder, time_t now)
{
    const dak_container_t *c = holder->container;
    return c != nullptr && c->allocId != nullptr && c->tag != nullptr && wub->supervisorAllocId != nullptr
        && std::strcmp(c->allocId, wub->supervisorAllocId) == 0 && c->state == DAK_CONTAINER_START
        && std::strstr(c->tag, "cleanup-") != nullptr && c->limitTime <= now;
}

void signalTimedOutCleanups(time_t now)
{
    std::vector<std::string> ids;
    hash_walk_t w;
    hashwalkstart(wub->containers, &w);
    while (auto *holder = static_cast<wub_container_t *>(hashwalk(&w)))
        if (timedOutCleanup(holder, now))
            ids.push_back(orEmpty(holder->id));
    hashwalkend(&w);
    for (const std::string &id : ids) {
        terminateContainer(wub->dakHandle, id.c_str(), 0);
        dak_syslog(4, "%s: cleanup container<%s> is killed as it has been timeout", kCheck, id.c_str());
    }
}

// A container the master does not know any more: an instance waiting for its end
// to be released gets a made-up end; anything else is forgotten.
void takeAsGone(wub_container_t *holder, int err)
{
    dak_syslog(6, "%s: cannot terminate container <%s>: %s", kCheck, orEmpty(holder->id), dak_strerror(err));
    removeFromDelList(holder);
    wub_serviceInstance_t *si = holder->instance;
    if (si != nullptr && (si->flags & kReleaseMarks)) {
        simulateReleaseInstanceResult(si, si->flags & kReleaseMarks, 1);
        return;
    }
    // An instance still pointing at the holder must not keep a freed record.
    if (si != nullptr) {
        if (si->container == holder)
            si->container = nullptr;
        if (si->fencingContainer == holder)
            si->fencingContainer = nullptr;
        holder->instance = nullptr;
    }
    dropHolder(holder);
}

std::vector<wub_container_t *> killList()
{
    std::vector<wub_container_t *> v;
    list_t *l = wub->delcontainer;
    for (auto *h = reinterpret_cast<wub_container_t *>(l->forw); h != reinterpret_cast<wub_container_t *>(l);
         h = h->forw)
        v.push_back(h);
    return v;
}

// Whether the holder is still on the kill list, found by address only: a made-up
// end may have freed holders that a walk still remembers.
bool stillListed(const wub_container_t *holder)
{
    list_t *l = wub->delcontainer;
    for (auto *h = reinterpret_cast<wub_container_t *>(l->forw); h != reinterpret_cast<wub_container_t *>(l);
         h = h->forw)
        if (h == holder)
            return true;
    return false;
}

// One batch of kills for the holders of the kill list that belong to the handle.
void killOnHandle(dak_handle_t *handle)
{
    master.startChunk(handle);
    std::vector<wub_container_t *> queued;
    for (wub_container_t *holder : killList()) {
        if (!stillListed(holder))
            continue;
        if ((holder->container != nullptr && holder->container->state == DAK_CONTAINER_ZOMBIE)
            || getDAKHandleFromSC(holder) != handle)
            continue;
        int kind = holder->instance != nullptr ? holder->instance->flags & kReleaseMarks : 0;
        if (terminateContainer(handle, holder->id, kind) == 0) {
            removeFromDelList(holder);
        } else if (int err = dak_errno; err == 118) {
            queued.push_back(holder);
        } else if (goneError(err)) {
            takeAsGone(holder, err);
        }
    }
    dak_chunkret_t **rets = nullptr;
    int count = 0;
    if (master.endChunk(handle, &rets, &count) < 0)
        return;  // the queued holders stay on the kill list for the next pass
    if (count != static_cast<int>(queued.size())) {
        dak_syslog(3, "%s: %d results for %d queued container kills", kCheck, count, static_cast<int>(queued.size()));
        dak_freechunkrets(rets, count);
        return;
    }
    // Each result's status is read before any holder is handled: a made-up end may
    // free holders queued later in the batch.
    std::vector<int> statuses;
    for (int i = 0; i < count; i++)
        statuses.push_back(rets != nullptr && rets[i] != nullptr ? rets[i]->status : 3);
    dak_freechunkrets(rets, count);
    for (size_t i = 0; i < queued.size(); i++) {
        wub_container_t *holder = queued[i];
        if (!stillListed(holder))
            continue;
        if (statuses[i] == 0)
            removeFromDelList(holder);
        else if (goneError(statuses[i]))
            takeAsGone(holder, statuses[i]);
    }
}

// The holder of a cleanup container started here: its id, host and state only.
// It carries the classic client's name, on whose handle it was started, so the
// kill pass can route it. Null when memory runs out.
wub_container_t *idleCleanupHolder(const char *id, const char *host)
{
    auto *holder = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    if (holder == nullptr)
        return nullptr;
    holder->id = strdup(id);
    auto *c = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    holder->container = c;
    if (c != nullptr) {
        c->containerId = strdup(id);
        c->hostName = strdup(host);
        c->clientName = strdup("KIV_SERVICE_CONTROLLER");
        c->state = DAK_CONTAINER_START;
    }
    if (holder->id == nullptr || c == nullptr || c->containerId == nullptr || c->hostName == nullptr
        || c->clientName == nullptr)
        return wub_free_container(holder);
    return holder;
}

void startIdleCleanup(wub_service_t *s, wub_hostStat_t *st, const char *host, const dak_container_spec *act,
                      time_t now)
{
    char *id = nullptr;
    if (kiv::model::startCleanupCommand(kCleanup, s, host, act, &id) == -1)
        return;
    if (id == nullptr) {
        st->cleanupTime = now;
        kiv::model::snapshotHosts();
        return;
    }
    dak_syslog(6, "%s: started cleanup command container <%s> on host <%s> successfully", kCleanup, id, host);
    wub_container_t *holder = idleCleanupHolder(id, host);
    char *kept = holder != nullptr ? strdup(id) : nullptr;
    std::free(id);
    if (kept == nullptr) {
        wub_free_container(holder);
        return;
    }
    hashinstall(wub->containers, holder->id, holder);
    st->cleanupState = 2;
    std::free(st->cleanupContainerId);
    st->cleanupContainerId = kept;
    st->cleanupTime = now;
    kiv::model::snapshotHosts();
}

}  // namespace

extern "C" {

void checkCleanupReadyOrTimeout(wub_service_t *s)
{
    if (s == nullptr || s->cleanupHosts == nullptr || wub == nullptr)
        return;
    std::vector<char *> hosts;
    link_t *cursor = nullptr;
    traverseInit(s->cleanupHosts, &cursor);
    while (auto *h = static_cast<char *>(traverseLink(&cursor)))
        hosts.push_back(h);
    for (char *host : hosts) {
        auto *st = static_cast<wub_hostStat_t *>(s->hostStats != nullptr ? hashlookup(s->hostStats, host) : nullptr);
        if (st == nullptr) {
            rmLink(s->cleanupHosts, host);
            std::free(host);
            continue;
        }
        const dak_container_spec *act = kiv::model::cleanupActivity(s, st->type);
        if (act == nullptr)
            continue;
        int finishWait = act->cleanupFinishWaitPeriod == -1 ? kDefaultFinishWait : act->cleanupFinishWaitPeriod;
        time_t now = kiv::clockNow();
        switch (st->cleanupState) {
        case 2:
            if (now - st->cleanupTime >= finishWait) {
                st->cleanupState = 3;
                kiv::model::snapshotHosts();
                // Started on the classic handle, whatever the service's kind.
                terminateContainer(wub->dakHandle, st->cleanupContainerId, 0);
            }
            break;
        case 1:
        case 4: {
            time_t base = st->cleanupState == 1 ? std::max(s->enableTime, st->idleSince) : st->cleanupTime;
            if (act->inactivityPeriod < 0 || now - base >= act->inactivityPeriod)
                startIdleCleanup(s, st, host, act, now);
            break;
        }
        default:
            break;
        }
    }
}

int checkContainer(int arg)
{
    if (wub == nullptr)
        return arg;
    time_t now = kiv::clockNow();
    if (wub->containers != nullptr)
        signalTimedOutCleanups(now);
    if (wub->delcontainer == nullptr || wub->delcontainer->count == 0)
        return arg;
    if (now - wub->lastContainerCheck < kKillPassPeriod && !stopContainerImmediately)
        return arg;
    stopContainerImmediately = 0;
    wub->lastContainerCheck = static_cast<int>(now);
    for (dak_handle_t *handle : {wub->dakHandle, wub->dakHandleMD})
        if (handle != nullptr)
            killOnHandle(handle);
    return arg;
}

}  // extern "C"
