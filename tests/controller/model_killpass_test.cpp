// The periodic container pass: when the kill list goes out, how each batch's
// results settle its holders, timed-out cleanup containers, and the demand of a
// multi-dimensional service asked again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "tests/controller/grant_support.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

using granttest::master;

// What each batch carried: "classic c1,c2" / "md c3"; the status the master answers
// for a kill, by container id (0 when absent).
struct Batches {
    std::vector<std::string> sent;
    std::map<std::string, int> status;
    std::vector<std::string> open;  // ids queued in the open batch
    dak_handle_t *handle = nullptr;
    int dropResults = 0;            // answer that many results fewer
};

bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &[l, t] : log.lines())
        if (l == level && t == text)
            return true;
    return false;
}

Batches &batches()
{
    static Batches b;
    return b;
}

class KillPass : public granttest::Grants {
protected:
    void SetUp() override
    {
        Grants::SetUp();
        batches() = Batches{};
        auto &mc = kiv::model::master;
        mc.startChunk = [](dak_handle_t *h) {
            batches().handle = h;
            batches().open.clear();
            return 0;
        };
        mc.signalContainer = [](dak_handle_t *, dak_container_signal_req *r) {
            master().signals.push_back({granttest::str(r->containerId), r->signalNumber, r->flags});
            if (batches().handle == nullptr)
                return 0;
            batches().open.push_back(r->containerId);
            return granttest::fail(118);
        };
        mc.endChunk = [](dak_handle_t *h, dak_chunkret_t ***rets, int *n) {
            Batches &b = batches();
            std::string line = h == wub->dakHandle ? "classic" : "md";
            for (size_t i = 0; i < b.open.size(); i++)
                line += (i ? "," : " ") + b.open[i];
            b.handle = nullptr;
            if (b.open.empty())
                return granttest::fail(119);
            b.sent.push_back(line);
            *n = static_cast<int>(b.open.size()) - b.dropResults;
            *rets = static_cast<dak_chunkret_t **>(std::calloc(b.open.size() + 1, sizeof(void *)));
            for (int i = 0; i < *n; i++) {
                (*rets)[i] = static_cast<dak_chunkret_t *>(std::calloc(1, sizeof(dak_chunkret_t)));
                (*rets)[i]->status = b.status[b.open[static_cast<size_t>(i)]];
            }
            return 0;
        };
        wub->lastContainerCheck = static_cast<int>(kStart);
        stopContainerImmediately = 0;
    }
    void TearDown() override
    {
        granttest::dropHoldersAndAllocations();
        Grants::TearDown();
    }

    // A holder in the container hash; on the kill list unless told otherwise.
    static wub_container_t *holder(const char *id, wub_serviceInstance_t *si = nullptr, const char *client = nullptr,
                                   int state = DAK_CONTAINER_START, bool kill = true)
    {
        auto *h = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
        h->id = strdup(id);
        h->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
        h->container->containerId = strdup(id);
        h->container->state = state;
        if (client != nullptr)
            h->container->clientName = strdup(client);
        h->instance = si;
        hashinstall(wub->containers, id, h);
        if (kill)
            addToDelList(h);
        return h;
    }
    static std::vector<std::string> killListIds()
    {
        std::vector<std::string> v;
        list_t *l = wub->delcontainer;
        for (auto *h = reinterpret_cast<wub_container_t *>(l->forw); h != reinterpret_cast<wub_container_t *>(l);
             h = h->forw)
            v.push_back(h->id);
        return v;
    }

    static constexpr time_t kStart = 1700000000;
    kivtest::FakeClock clock_{kStart};
};

TEST_F(KillPass, TheListGoesOutEveryThreeHundredSecondsOrAtOnceWhenAsked)
{
    holder("c1", nullptr, "KIV_SERVICE_CONTROLLER");
    holder("c2", nullptr, "KIV_SERVICE_CONTROLLER");
    clock_.set(kStart + 299);
    EXPECT_EQ(checkContainer(7), 7);
    EXPECT_TRUE(batches().sent.empty());
    EXPECT_TRUE(master().signals.empty());

    clock_.set(kStart + 300);
    checkContainer(0);
    EXPECT_EQ(batches().sent, std::vector<std::string>{"classic c1,c2"});
    EXPECT_EQ(wub->lastContainerCheck, kStart + 300);
    EXPECT_TRUE(killListIds().empty());
    // A successful kill leaves the holder to wait for the container's end.
    EXPECT_NE(getContainer("c1"), nullptr);

    holder("c3", nullptr, "KIV_SERVICE_CONTROLLER");
    clock_.set(kStart + 301);
    checkContainer(0);
    EXPECT_EQ(batches().sent.size(), 1u);
    stopContainerImmediately = 1;
    checkContainer(0);
    EXPECT_EQ(batches().sent.back(), "classic c3");
    EXPECT_EQ(stopContainerImmediately, 0);
    EXPECT_EQ(wub->lastContainerCheck, kStart + 301);

    // An empty list changes neither the time of the last pass nor the flag.
    stopContainerImmediately = 1;
    clock_.set(kStart + 1000);
    checkContainer(0);
    EXPECT_EQ(stopContainerImmediately, 1);
    EXPECT_EQ(wub->lastContainerCheck, kStart + 301);
    EXPECT_EQ(batches().sent.size(), 2u);
}

TEST_F(KillPass, EachHandleGetsOneBatchAndTheResultsSettleTheirHolders)
{
    wub_service_t *classic = allocated(modeltest::Def{.name = "web"});
    wub_serviceInstance_t *releasing = modeltest::addInstance(classic, INSTANCE_RUN);
    releasing->flags = SI_FLAG_RELEASE;
    classic->sistatecount[INSTANCE_RUN] = 1;
    wub_container_t *held = holder("c-rel", releasing);
    releasing->container = held;
    holder("c-ok", nullptr, "KIV_SERVICE_CONTROLLER");
    holder("c-busy", nullptr, "KIV_SERVICE_CONTROLLER");
    holder("c-zombie", nullptr, "KIV_SERVICE_CONTROLLER", DAK_CONTAINER_ZOMBIE);
    holder("m-gone", nullptr, "KIV_SERVICE_CONTROLLER_MD");
    holder("m-ok", nullptr, "KIV_SERVICE_CONTROLLER_MD");
    batches().status = {{"c-rel", 16}, {"c-busy", 5}, {"m-gone", 6}};

    clock_.set(kStart + 300);
    kivtest::DaemonLog log;
    checkContainer(0);
    EXPECT_TRUE(logged(log, 6, "checkContainer(): cannot terminate container <m-gone>: " + std::string(dak_strerror(6))));
    EXPECT_EQ(batches().sent, (std::vector<std::string>{"classic c-rel,c-ok,c-busy", "md m-gone,m-ok"}));
    // The released instance's kill carries its release mark.
    ASSERT_FALSE(master().signals.empty());
    EXPECT_EQ(master().signals[0].flags, (SI_FLAG_RELEASE << 16) + 2);
    // Kept: the zombie untouched, the refused kill for the next pass.
    EXPECT_EQ(killListIds(), (std::vector<std::string>{"c-busy", "c-zombie"}));
    // Gone without instance: forgotten. Gone with a release mark: its end is made up,
    // which settles the instance.
    EXPECT_EQ(getContainer("m-gone"), nullptr);
    EXPECT_EQ(getContainer("c-rel"), nullptr);
    EXPECT_TRUE(granttest::instancesOf(classic).empty());
    EXPECT_NE(getContainer("m-ok"), nullptr);
}

TEST_F(KillPass, KillsThatFailAtOnceAreSettledOutsideABatch)
{
    auto &mc = kiv::model::master;
    mc.startChunk = [](dak_handle_t *) { return granttest::fail(117); };
    mc.signalContainer = [](dak_handle_t *, dak_container_signal_req *r) {
        master().signals.push_back({granttest::str(r->containerId), r->signalNumber, r->flags});
        return std::string(r->containerId) == "c-gone" ? granttest::fail(16)
               : std::string(r->containerId) == "c-busy" ? granttest::fail(64)
                                                         : 0;
    };
    holder("c-gone", nullptr, "KIV_SERVICE_CONTROLLER");
    holder("c-busy", nullptr, "KIV_SERVICE_CONTROLLER");
    holder("c-ok", nullptr, "KIV_SERVICE_CONTROLLER");
    stopContainerImmediately = 1;
    checkContainer(0);
    EXPECT_EQ(master().signals.size(), 3u);
    EXPECT_EQ(getContainer("c-gone"), nullptr);
    EXPECT_EQ(killListIds(), std::vector<std::string>{"c-busy"});
}

TEST_F(KillPass, AResultCountThatDiffersKeepsEveryQueuedHolder)
{
    holder("c1", nullptr, "KIV_SERVICE_CONTROLLER");
    holder("c2", nullptr, "KIV_SERVICE_CONTROLLER");
    batches().dropResults = 1;
    kivtest::DaemonLog log;
    stopContainerImmediately = 1;
    checkContainer(0);
    EXPECT_EQ(batches().sent.size(), 1u);
    EXPECT_TRUE(logged(log, 3, "checkContainer(): 1 results for 2 queued container kills"));
    EXPECT_EQ(killListIds(), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(KillPass, ACleanupContainerPastItsDeadlineIsSignalledAtEveryCheck)
{
    static char supervisor[] = "SUP1";
    wub->supervisorAllocId = supervisor;
    auto cleanup = [](const char *id, time_t deadline, const char *alloc, int state) {
        wub_container_t *h = holder(id, nullptr, "KIV_SERVICE_CONTROLLER", state, false);
        h->container->tag = strdup((std::string("cleanup-web") + id).c_str());
        h->container->allocId = strdup(alloc);
        h->container->limitTime = deadline;
    };
    cleanup("due", kStart + 10, "SUP1", DAK_CONTAINER_START);
    cleanup("later", kStart + 11, "SUP1", DAK_CONTAINER_START);
    cleanup("other", kStart, "A1", DAK_CONTAINER_START);
    cleanup("ended", kStart, "SUP1", DAK_CONTAINER_FINISH);
    clock_.set(kStart + 10);
    kivtest::DaemonLog log;
    checkContainer(0);
    checkContainer(0);
    EXPECT_TRUE(logged(log, 4, "checkContainer(): cleanup container<due> is killed as it has been timeout"));
    ASSERT_EQ(master().signals.size(), 2u);
    EXPECT_EQ(master().signals[0].id, "due");
    EXPECT_EQ(master().signals[1].id, "due");
    EXPECT_EQ(master().signals[0].flags, 0);
    wub->supervisorAllocId = nullptr;
}

TEST_F(KillPass, TheDemandAsksForTheUnitsTheServiceStillLacks)
{
    wub_service_t *s = modeltest::addNew(modeltest::Def{.name = "md"});
    s->isMD = 1;
    modeltest::newAllocation(s, "MD1");
    EXPECT_EQ(updMDSubdemand(s), -1);  // no demand in the definition
    auto *req = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
    req->subDemandCount = 1;
    req->subDemands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(void *)));
    req->subDemands[0] = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
    req->subDemands[0]->maxUnits = 5;
    s->context->allocationRequestMd = req;
    s->allocation->allocatedUnits = 3;
    s->releasingCount = 1;
    EXPECT_EQ(updMDSubdemand(s), 0);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"MD1 units=3"});
    EXPECT_EQ(req->subDemands[0]->maxUnits, 5);
    EXPECT_EQ(updMDSubdemand(nullptr), -1);
}

}  // namespace
