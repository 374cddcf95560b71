// The periodic container pass: cleanup containers of removed services past their
// deadline are signalled, and the kill list is sent to the master in one request
// batch per handle, at most every 300 seconds unless a reconfiguration asks for it
// at once. Containers the master no longer knows are forgotten.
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

}  // namespace

extern "C" {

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
