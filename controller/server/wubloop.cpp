// The main loop: exit requests, housekeeping, the poll over the client channels,
// the event drain and the snapshot.
#include <malloc.h>
#include <poll.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "channel/chanlimits.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubservice.h"
#include "controller/server/wub.h"
#include "controller/server/wubcreate.h"
#include "controller/server/wubserver.h"
#include "controller/server/wubstat.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"

namespace {

constexpr const char kMain[] = "wub/main";
constexpr int kIdlePollMs = 2000;
constexpr time_t kCredentialPeriod = 25200;

time_t lastTime = 0;
time_t lastTimeforCred = 0;
time_t lastTimeforGsize = 0;
time_t lastRefreshFileTime = 0;

// Once the large replies are written, the heap gives their memory back: the
// process keeps freed memory for the next large reply, not for ever.
constexpr long long kTrimAfterPeak = 32LL * 1024 * 1024;
constexpr long long kTrimWhenBelow = 1024 * 1024;

void trimIfIdle()
{
    if (kiv::chanHeld() < kTrimWhenBelow && kiv::chanHeldPeak(false) >= kTrimAfterPeak) {
        kiv::chanHeldPeak(true);
        malloc_trim(0);
    }
}

// A maximum recomputed from a new slot size: surplus instances are marked for
// stopping, the slot maximum follows, and a held allocation is changed to match.
void resizeToMaximum(wub_service_t *s)
{
    wub_service_context *ctx = s->context;
    if (s->allocation != nullptr) {
        int status = 0;
        PrestopInstanceByMaxInstance(s, ctx->maxInstances, nullptr, 0, &status, nullptr);
    }
    dak_allocreq *previous = wub_dup_allocRequet(ctx->AllocationSpecification);
    int slots = adjustMaxResByMaxInstanceForSBS(s, ctx->maxInstances);
    if (previous != nullptr && slots != -1)
        previous->maxslots = slots;
    if (s->allocation != nullptr) {
        adjustDynamicReconfig(s, previous, 1);
        stopContainerImmediately = 1;
    }
    dak_free_allocreq(previous);
}

// One service's instance limits after its slot size changed.
void refreshLimits(wub_service_t *s)
{
    wub_service_context *ctx = s->context;
    int changed = 0;
    if (updEslotSize(ctx, 0, &changed) < 0 || changed == 0)
        return;
    bool minNew = false;
    bool maxNew = false;
    if (ctx->MinInstancesFlags & WUB_INSTANCES_PERCENT) {
        ctx->minInstances = wub_get_mininstance(ctx);
        minNew = true;
    }
    if (ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT) {
        ctx->maxInstances = wub_get_maxinstance(ctx);
        maxNew = true;
    }
    if ((minNew || maxNew) && ctx->maxInstances < ctx->minInstances) {
        bool maxPct = ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT;
        bool minPct = ctx->MinInstancesFlags & WUB_INSTANCES_PERCENT;
        if (maxPct && !minPct) {
            ctx->MaxInstances = ctx->MinInstances;
            ctx->MaxInstancesFlags &= ~WUB_INSTANCES_PERCENT;
            ctx->maxInstances = wub_get_maxinstance(ctx);
            ctx->MaxInstancesFlags |= 0x10;
        }
        maxPct = ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT;
        if (minPct && !maxPct) {
            ctx->MinInstances = ctx->MaxInstances;
            ctx->MinInstancesFlags &= ~WUB_INSTANCES_PERCENT;
            ctx->minInstances = wub_get_mininstance(ctx);
            ctx->MinInstancesFlags |= 0x10;
        }
    }
    if (maxNew)
        resizeToMaximum(s);
}

void snapshotIfDue()
{
    if (needSnapshot) {
        needSnapshot = 0;
        serviceInstance_stat_snapshot();
    }
}

}  // namespace

namespace kiv::server {

void resetHouseKeeping()
{
    lastTime = lastTimeforCred = lastTimeforGsize = lastRefreshFileTime = 0;
}

int pollTimeout()
{
    int rc = pthread_mutex_trylock(&wub->eventMutex);
    if (rc != 0) {
        dak_syslog(7, "%s: DAKKD message Queue cannot be locked: %d", kMain, rc);
        return 0;
    }
    int timeout = wub->events->count > 0 ? 0 : kIdlePollMs;
    pthread_mutex_unlock(&wub->eventMutex);
    return timeout;
}

void mainLoopPass()
{
    if (int cause = exitFlagbySig.load(); cause != 0)
        wubexit(cause);
    houseKeeping();
    // Before the poll, which closes the channels that went down in the last pass.
    runWaitingRequests();
    int timeout = waitingPollTimeout(pollTimeout());
    list_t *ready = nullptr;
    // Beside the channels, the counter of queued master-daemon events: one queued
    // during the wait ends it.
    struct pollfd wake = {eventWakeFd(), POLLIN, 0};
    int extra = wake.fd >= 0 ? 1 : 0;
    int cc = _chanPoll_(&wake, extra, &ready, timeout);
    if (extra > 0 && cc > 0 && (wake.revents & POLLIN)) {
        // Only the channels count as ready: woken by the counter alone is an idle pass.
        drainMainLoopWake();
        cc--;
    }
    if (cc < 0) {
        if (errno != EINTR) {
            dak_syslog(3, "%s: _chanPoll_() errno: %d", kMain, errno);
            struct timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return;
    }
    if (cc == 0)
        dak_syslog(7, "%s: timer run...", kMain);
    else
        donio(ready);
    dodakkd();
    snapshotIfDue();
}

}  // namespace kiv::server

extern "C" {

std::atomic<int> exitFlagbySig{0};
int needSnapshot = 0;

void setNeedSnapshot(int need)
{
    needSnapshot = need;
}

void handleDeath(int)
{
    exitFlagbySig.store(106);
}

void checkDakkdAlive(void)
{
    if (getppid() != kiv::server::parentPid)
        wubexit(104);
    if (wub->dakHandle == nullptr)
        wubexit(105);
}

void houseKeeping(void)
{
    time_t now = kiv::clockNow();
    checkDakkdAlive();
    if (now - lastTime >= wub->WUB_CHECK_INTERVAL) {
        lastTime = now;
        checkService(0);
        checkContainer(0);
    }
    if (now - lastTimeforCred >= kCredentialPeriod) {
        lastTimeforCred = now;
        checkServiceCred(0);
    }
    if (now - lastTimeforGsize >= wub->resourceUpdatePeriod) {
        lastTimeforGsize = now;
        upd_EslotSize_Ins();
    }
    if (now - lastRefreshFileTime >= 1) {
        lastRefreshFileTime = now;
        if (refreshlock() != 0)
            wubexit(101);
        trimIfIdle();
    }
}

void upd_EslotSize_Ins(void)
{
    resetHostGroupInfoCache();
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
         s = s->forw) {
        if (s->context == nullptr || isMDService(s))
            continue;
        refreshLimits(s);
    }
}

void wub_mainloop(void)
{
    for (;;)
        kiv::server::mainLoopPass();
}

}  // extern "C"
