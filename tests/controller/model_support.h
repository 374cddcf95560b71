// Services built from small definitions in memory, a controller context, recording
// doubles of the calls later work builds, and the sample event plug-in recording
// raised events into a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/model/wubservice.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/event.h"
#include "tests/support/support.h"

namespace modeltest {

// What the doubles saw, in call order ("acquire svc1", "release a1", ...).
inline std::vector<std::string> &calls()
{
    static std::vector<std::string> c;
    return c;
}
inline int &acquireResult()
{
    static int r = 0;
    return r;
}

inline const char *nameOf(wub_service_t *s)
{
    return s->context->ServiceName;
}

inline wub_allocation_t *newAllocation(wub_service_t *s, const char *id)
{
    auto *a = static_cast<wub_allocation_t *>(std::calloc(1, sizeof(wub_allocation_t)));
    a->allocId = strdup(id);
    a->hosts = hashmake(11);
    a->releaseHosts = hashmake(11);
    a->blockedReleaseHosts = hashmake(11);
    a->blockedHosts = hashmake(11);
    a->service = s;
    s->allocation = a;
    return a;
}

// The doubles of allocation and termination: they record the call; the acquire
// double attaches an allocation "a-<name>" when it succeeds.
inline void installDoubles()
{
    calls().clear();
    kiv::model::doubles.acquireAllocation = [](wub_service_t *s) {
        calls().push_back(std::string("acquire ") + nameOf(s));
        if (acquireResult() == 0)
            newAllocation(s, (std::string("a-") + nameOf(s)).c_str());
        return acquireResult();
    };
    // Like the real one: the allocation leaves the allocation hash and forgets its id.
    kiv::model::doubles.releaseAllocation = [](wub_allocation_t *a, int) {
        calls().push_back(std::string("release ") + (a->allocId != nullptr ? a->allocId : "-"));
        if (a->allocId != nullptr && hashlookup(wub->allocations, a->allocId) == a)
            hashrm(wub->allocations, a->allocId);
        std::free(a->allocId);
        a->allocId = nullptr;
        return 0;
    };
    kiv::model::doubles.terminateSIList = [](wub_service_t *s) {
        calls().push_back(std::string("terminate ") + nameOf(s));
        return 0;
    };
    kiv::model::doubles.startCleanupDirectly = [](wub_service_t *s) {
        calls().push_back(std::string("cleanup ") + nameOf(s));
    };
    kiv::model::doubles.adjustAllocation = [](wub_service_t *s, int mode) {
        calls().push_back(std::string("adjust ") + nameOf(s) + " " + std::to_string(mode));
        return 0;
    };
}

struct Def {
    const char *name = "svc1";
    int priority = 10;
    int min = 2;
    int max = 3;
    const char *jobMonitor = nullptr;
    const char *cleanup = nullptr;
    const char *resreq = nullptr;
    const char *ratio = nullptr;
};

// A runtime service as the loader makes it, from a few definition values.
inline wub_service_t *makeService(const Def &d)
{
    auto *s = static_cast<wub_service_t *>(std::calloc(1, sizeof(wub_service_t)));
    auto *ctx = static_cast<wub_service_context *>(std::calloc(1, sizeof(wub_service_context)));
    ctx->ServiceName = strdup(d.name);
    ctx->Priority = d.priority;
    ctx->minInstances = d.min;
    ctx->maxInstances = d.max;
    ctx->instanceDefCount = 1;
    ctx->instanceDefs = static_cast<wub_service_instance_def **>(std::calloc(2, sizeof(void *)));
    auto *def = static_cast<wub_service_instance_def *>(std::calloc(1, sizeof(wub_service_instance_def)));
    def->hostType = strdup("all");
    def->activity = dak_create_containerSpec();
    def->activity->command = strdup("/bin/sleep 100");
    if (d.jobMonitor != nullptr)
        def->activity->jobMonitor = strdup(d.jobMonitor);
    if (d.cleanup != nullptr)
        def->activity->cleanupCommand = strdup(d.cleanup);
    ctx->instanceDefs[0] = def;
    ctx->AllocationSpecification = static_cast<dak_allocreq *>(std::calloc(1, sizeof(dak_allocreq)));
    if (d.resreq != nullptr)
        ctx->AllocationSpecification->resourceRequirement = strdup(d.resreq);
    if (d.ratio != nullptr)
        ctx->InstanceToSlotRatio = strdup(d.ratio);
    s->context = ctx;
    s->policy = static_cast<wub_service_policy *>(std::calloc(1, sizeof(wub_service_policy)));
    s->policy->StartType = 1;
    s->policy->MaxRestarts = -1;
    s->siList = listmake("service instances");
    s->indexHash = hashmake(101);
    s->indexSet = newset(2);
    s->groupNames = listmake("service groups");
    s->hostStats = hashmake(101);
    s->cleanupHosts = initLink();
    s->affinityHard = initLink();
    s->affinitySoft = initLink();
    s->antiAffinityHard = initLink();
    s->antiAffinitySoft = initLink();
    return s;
}

inline wub_service_t *addNew(const Def &d)
{
    wub_service_t *s = makeService(d);
    addService(s);
    return s;
}

// An instance in the given state on host, appended to the service's list.
inline wub_serviceInstance_t *addInstance(wub_service_t *s, int state, const char *host = "h1")
{
    auto *si = static_cast<wub_serviceInstance_t *>(std::calloc(1, sizeof(wub_serviceInstance_t)));
    si->service = s;
    si->state = state;
    si->host = strdup(host);
    si->seqno = newseqno(s);
    listpush(s->siList, si);
    return si;
}

// Sets the counts of the service directly (state, number) pairs.
inline void setCounts(wub_service_t *s, std::initializer_list<std::pair<int, int>> counts)
{
    std::memset(s->sistatecount, 0, sizeof s->sistatecount);
    for (auto [state, n] : counts)
        s->sistatecount[state] = n;
}

// The sample event plug-in, loaded as evrec[<file>]; events() reads its lines.
class EventRecorder {
public:
    EventRecorder()
    {
        std::filesystem::copy_file(std::string(KIV_BINARY_DIR) + "/plugins/evrec.so", dir_.file("evrec.so"));
        std::string list = "evrec[" + dir_.file("events.out") + "]";
        EXPECT_EQ(eventinit(dir_.path().c_str(), list.c_str(), "LOG_INFO"), 1);
    }
    ~EventRecorder() { event_fini(); }
    // "code|arg0" per event.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const std::string &l : kivtest::readLines(dir_.file("events.out"))) {
            std::vector<std::string> f;
            size_t from = 0;
            for (int i = 0; i < 5; i++) {
                size_t bar = l.find('|', from);
                if (bar == std::string::npos)
                    break;
                f.push_back(l.substr(from, bar - from));
                from = bar + 1;
            }
            if (f.size() == 5)
                out.push_back(f[1] + "|" + l.substr(from));
        }
        return out;
    }
    std::vector<int> codes() const
    {
        std::vector<int> out;
        for (const std::string &e : events())
            out.push_back(std::atoi(e.c_str()));
        return out;
    }

private:
    kivtest::TempDir dir_;
};

// A controller context over a temporary configuration directory, the doubles
// installed; every service left registered is freed at the end.
class Model : public testing::Test {
protected:
    void SetUp() override
    {
        dir_.write("kivsc_conf.xml",
                   "<ServiceControllerConfiguration><WUB_PORT>7870</WUB_PORT></ServiceControllerConfiguration>");
        static std::string path;
        path = dir_.path();
        if (wub == nullptr)
            wub = newWUB(path.data());
        ASSERT_NE(wub, nullptr);
        static char clusterName[] = "c1";
        wub->clusterName = clusterName;
        installDoubles();
    }
    void TearDown() override
    {
        hashempty(wub->services);
        while (void *s = listdeque(wub->serviceList))
            wub_free_service(static_cast<wub_service_t *>(s));
        wub->clusterName = nullptr;
        kiv::model::doubles = {};
    }

    kivtest::TempDir dir_;
};

}  // namespace modeltest
