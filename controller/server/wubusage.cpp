// Usage reports of the controller's containers, kept per instance across container
// restarts, and the choice of the master-daemon handle for a service or container.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

namespace {

// The value of an environment entry that begins with name, after the name and one
// more character; null for another entry or one that ends too early.
const char *afterName(const char *entry, const char *name)
{
    size_t n = strlen(name);
    if (entry == nullptr || strncmp(entry, name, n) != 0 || entry[n] == '\0')
        return nullptr;
    return entry + n + 1;
}

// Adds a report value to one total. While the instance's container is the one the
// totals last counted, its previous value is taken out again, so the total holds
// the earlier containers plus this container's latest report.
void addUsage(int64_t *total, int64_t *last, int64_t value, bool same)
{
    if (*total < 0)
        *total = 0;
    *total += value;
    if (same)
        *total -= *last;
    *last = value;
}

}  // namespace

extern "C" {

int do_containerUsageUpdate(containerUsageUpdate *u)
{
    if (u == nullptr || u->reports.rptCount <= 0 || u->reports.rpts == nullptr)
        return -1;
    for (int i = 0; i < u->reports.rptCount; i++)
        fillSIUsage(&u->reports.rpts[i]);
    setNeedSnapshot(1);
    return 0;
}

void fillSIUsage(dak_container_rusage_rpt *r)
{
    if (r == nullptr || r->envVariables == nullptr)
        return;
    const char *service = nullptr;
    const char *index = nullptr;
    for (int i = 0; i < r->envNum; i++) {
        if (const char *v = afterName(r->envVariables[i], "KIVSC_SERVICE_NAME"))
            service = v;
        else if (const char *v2 = afterName(r->envVariables[i], "KIVSC_INSTANCE_SEQNO"))
            index = v2;
    }
    if (service == nullptr || index == nullptr)
        return;
    int seqno = std::atoi(index);
    wub_service_t *s = seqno > 0 ? getService(service) : nullptr;
    if (s == nullptr || s->siList == nullptr)
        return;
    auto *end = reinterpret_cast<wub_serviceInstance_t *>(s->siList);
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw); si != end; si = si->forw)
        if (si->seqno == seqno)
            updateSIUsage(si, r->containerId, &r->containerUsage);
}

void updateSIUsage(wub_serviceInstance_t *si, const char *containerId, dak_container_rusage *u)
{
    if (si == nullptr || u == nullptr || containerId == nullptr || si->container == nullptr
        || si->container->id == nullptr || strcmp(si->container->id, containerId) != 0)
        return;
    wub_instance_rusage &r = si->rusage;
    r.usage.usageGauge1 = u->gauge1;
    r.usage.usageLevel = u->value1;
    r.usage.usageGauge2 = u->gauge2;
    r.usage.usageGauge3 = u->gauge3;
    const char *current = si->container->id;
    // detail names the container whose values the totals hold.
    if (r.detail == nullptr)
        r.detail = strdup(current);
    bool same = r.detail != nullptr && strcmp(r.detail, current) == 0;
    bool time = u->value3 >= 0 && u->value4 >= 0;
    bool c1 = u->counter1 >= 0;
    bool c2 = u->counter2 >= 0;
    if (time)
        addUsage(&r.usage.usageTimeTotal, &r.counter1, static_cast<int64_t>(u->value3) + u->value4, same);
    if (c1)
        addUsage(&r.usage.usageCounter1Total, &r.counter2, u->counter1, same);
    if (c2)
        addUsage(&r.usage.usageCounter2Total, &r.counter3, u->counter2, same);
    // The totals move to the current container once one of its values was counted.
    if (same || !(time || c1 || c2))
        return;
    char *copy = strdup(current);
    if (copy != nullptr) {
        std::free(r.detail);
        r.detail = copy;
    }
    if (!time)
        r.counter1 = 0;
    if (!c1)
        r.counter2 = 0;
    if (!c2)
        r.counter3 = 0;
}

}  // extern "C"

extern "C" {

dak_handle_t *getDAKHandleFromSrv(wub_service_t *service)
{
    if (service == nullptr || wub == nullptr)
        return nullptr;
    return isMDService(service) ? wub->dakHandleMD : wub->dakHandle;
}

dak_handle_t *getDAKHandleFromVC(dak_container_t *container)
{
    if (container == nullptr || container->clientName == nullptr || wub == nullptr)
        return nullptr;
    return strcmp(container->clientName, "KIV_SERVICE_CONTROLLER_MD") == 0 ? wub->dakHandleMD : wub->dakHandle;
}

dak_handle_t *getDAKHandleFromSC(wub_container_t *holder)
{
    if (holder == nullptr)
        return nullptr;
    if (holder->instance != nullptr && holder->instance->service != nullptr)
        return getDAKHandleFromSrv(holder->instance->service);
    return getDAKHandleFromVC(holder->container);
}

}  // extern "C"
