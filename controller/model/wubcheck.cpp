// The periodic service check: every service, in priority order, is moved on by its
// state (enabled, deleted, started, its instances looked at, its termination
// retried, its host migration ended); and the give-up on a multi-dimensional
// recovery whose callbacks never all came.
#include <cstring>

#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubyod.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"

using kiv::model::nameOf;

namespace {

constexpr const char *kCheck = "checkService()";
constexpr time_t kMdsRecoveryWait = 1200;
constexpr time_t kMaxTerminateInterval = 3600;
constexpr int kDirectorDnsTries = 5;

int dnsFailures = 0;

bool isDirector(const wub_service_t *s)
{
    return std::strcmp(nameOf(s), "ServiceDirector") == 0;
}

// While the director's own service runs and its DNS server is not up, the server
// is started on the host of the service's first instance; after the fifth failure
// in a row it is given up.
void startDirectorDns(wub_service_t *s)
{
    if (!isDirector(s))
        return;
    if (s->state != SERVICE_STARTED || wub->yodDnsState != 0) {
        dnsFailures = 0;
        return;
    }
    auto *first = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
    const char *host = first != reinterpret_cast<wub_serviceInstance_t *>(s->siList) ? first->host : nullptr;
    if (dns_startupSDDNSServer(host) == 0) {
        dnsFailures = 0;
        return;
    }
    if (++dnsFailures >= kDirectorDnsTries) {
        wub->yodDnsState = -1;
        dak_syslog(3, "%s: failed to initialize SD DNS Server. SD DNS Server is running on host <%s>", kCheck,
                   kiv::model::orEmpty(host));
        dnsFailures = 0;
    }
}

bool registered(const wub_service_t *s)
{
    list_t *l = wub->serviceList;
    for (auto *p = reinterpret_cast<wub_service_t *>(l->forw); p != reinterpret_cast<wub_service_t *>(l); p = p->forw)
        if (p == s)
            return true;
    return false;
}

// Runs the action of the service's state; false when the service is gone.
bool act(wub_service_t *s)
{
    switch (s->state) {
    case SERVICE_DEFINED:
        if (s->flags & SERVICE_STATUS_REMOVING) {
            deleteService(s);
            return false;
        }
        if (!(s->flags & SERVICE_STATUS_DISABLED) && s->policy != nullptr && s->policy->StartType == 0) {
            enableService(s);
        } else if ((s->flags & SERVICE_STATUS_DISABLED) && (s->flags & SERVICE_STATUS_NEEDRESTART)) {
            dak_syslog(7, "checkService: SERVICE_STATUS_NEEDRESTART is set, enable service...");
            enableService(s);
        }
        break;
    case SERVICE_INIT:
        initService(s);
        break;
    case SERVICE_ALLOCATING:
    case SERVICE_STARTED:
    case SERVICE_HANG:
        if (s->state == SERVICE_STARTED && (s->eventFlags & SERVICE_EVENT_MIGRATING))
            handleHAErrorMigrate(s);
        if (s->flags & SERVICE_STATUS_RECONFIG)
            if (adjustDynamicReconfig(s, s->activeAllocReq, 0) == 0)
                s->flags &= ~SERVICE_STATUS_RECONFIG;
        checkSI(s);
        checkCleanupReadyOrTimeout(s);
        break;
    case SERVICE_DEALLOCATING:
        checkSITerminate(s);
        break;
    case SERVICE_ERROR:
        checkCleanupReadyOrTimeout(s);
        break;
    case SERVICE_FROZEN:
        checkSI(s);
        break;
    case SERVICE_TENTATIVE:
        checkSI(s);
        checkCleanupReadyOrTimeout(s);
        break;
    default:
        break;
    }
    return registered(s);
}

}  // namespace

extern "C" {

int checkService(int arg)
{
    if (wub == nullptr || wub->serviceList == nullptr)
        return arg;
    time_t now = kiv::clockNow();
    bool recoveryTimedOut = false;
    if (wub->mdsRecoveryPending >= 1 && now - wub->mdsRecoveryStart > kMdsRecoveryWait) {
        wub->mdsRecoveryPending = 0;
        dak_syslog(4, "%s: MDS recovery started from %d is timeout.", kCheck, static_cast<int>(wub->mdsRecoveryStart));
        recoveryTimedOut = true;
    }
    list_t *l = wub->serviceList;
    auto *end = reinterpret_cast<wub_service_t *>(l);
    // The next service is taken first: handling one may free it.
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw), *next = s->forw; s != end;
         s = next, next = s->forw) {
        if (recoveryTimedOut)
            s->inRecovery = 0;
        startDirectorDns(s);
        if (!act(s))
            continue;
        if (s->state == SERVICE_STARTED || s->state == SERVICE_ALLOCATING || s->state == SERVICE_TENTATIVE
            || s->state == SERVICE_FROZEN)
            keepService(s);
    }
    return arg;
}

void checkSITerminate(wub_service_t *s)
{
    if (s == nullptr || kiv::clockNow() - s->lastTerminateTime < kMaxTerminateInterval)
        return;
    dak_syslog(4,
               "%s: for service <%s>, the last terminating time exceeding maxTerminateInterval, terminate them again "
               "by calling terminateSIList.",
               "checkSITerminate", nameOf(s));
    terminateSIList(s);
}

void handleHAErrorMigrate(wub_service_t *s)
{
    static const char *const fn = "handleHAErrorMigrate";
    if (s == nullptr || s->state != SERVICE_STARTED || !(s->eventFlags & SERVICE_EVENT_MIGRATING))
        return;
    time_t now = kiv::clockNow();
    int stable = 0;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
        if (si->state == INSTANCE_RUN && now - si->startTime >= wub->WUB_SERVICE_INSTANCE_START_TIME)
            stable++;
    int min = s->context != nullptr ? s->context->minInstances : 0;
    dak_syslog(7, "%s: service <%s> instance stably started <%d>, minInstances <%d>", fn, nameOf(s), stable, min);
    if (stable < min)
        return;
    wub_allocation_t *a = s->allocation;
    if (a != nullptr && a->blockedHosts != nullptr) {
        // One request per host; a host the master keeps blocked is not asked again.
        while (a->blockedHosts->count > 0) {
            char key[1024] = "";
            hashpop2(a->blockedHosts, key, sizeof key);
            char *hosts[2] = {key, nullptr};
            kiv::model::master.unblock4alloc(wub->dakHandle, a->allocId, hosts);
        }
    }
    s->eventFlags &= ~SERVICE_EVENT_MIGRATING;
    dak_syslog(7, "%s: blocklist emptied for service <%s>", fn, nameOf(s));
}

}  // extern "C"
