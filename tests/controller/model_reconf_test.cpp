// Dynamic reconfiguration against recording doubles of the master: a changed
// requirement, surplus and missing instances, the multi-dimensional demand, a
// refused reallocation, the per-host counts and the host-name look-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/controller/grant_support.h"

using namespace granttest;
using modeltest::Def;

namespace {

// Every master call and stop request in order: "realloc ...", "hostinfo <req>",
// "release ...", "stop <n> mode <m>".
std::vector<std::string> &seq()
{
    static std::vector<std::string> v;
    return v;
}

std::vector<std::string> &matching()
{
    static std::vector<std::string> v;
    return v;
}

class Reconfig : public Grants {
protected:
    void SetUp() override
    {
        Grants::SetUp();
        seq().clear();
        matching().clear();
        auto &mc = kiv::model::master;
        mc.realloc = [](dak_handle_t *, dak_reallocreq *r) {
            seq().push_back("realloc max=" + std::to_string(r->maxslots) + " min=" + std::to_string(r->minslots)
                            + " flags=" + std::to_string(r->flags) + " req=" + str(r->resourceRequirement));
            return master().allocError != 0 ? fail(master().allocError) : 0;
        };
        mc.reallocMd = [](dak_handle_t *, kiv_reallocreq_md *r) {
            seq().push_back("reallocMd units=" + std::to_string(r->subDemands[0]->maxUnits) + " req="
                            + str(r->subDemands[0]->resourceRequirement));
            return 0;
        };
        mc.release = [](dak_handle_t *, dak_releasereq *r) {
            std::string s = "release";
            for (int i = 0; i < r->hostCount; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
                s += " " + str(r->hosts[i].hostName) + ":" + std::to_string(r->hosts[i].slots);
#pragma GCC diagnostic pop
            seq().push_back(s);
            return 0;
        };
        mc.getHostInfo = [](dak_handle_t *, dak_hostquery *q, dak_hostinfo **hosts, char ***names) {
            seq().push_back("hostinfo " + str(q->requirement));
            int n = static_cast<int>(matching().size());
            *hosts = static_cast<dak_hostinfo *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(dak_hostinfo)));
            for (int i = 0; i < n; i++)
                (*hosts)[i].hostName = strdup(matching()[static_cast<size_t>(i)].c_str());
            *names = nullptr;
            return n;
        };
        kiv::model::doubles.stopInstance = [](wub_service_t *, int *n, int mode) {
            seq().push_back("stop " + std::to_string(*n) + " mode " + std::to_string(mode));
            return 0;
        };
    }
    void TearDown() override
    {
        dropHoldersAndAllocations();
        Grants::TearDown();
    }
    // A classic service with allocation A1 at one instance per slot.
    wub_service_t *service(int max)
    {
        wub_service_t *s = allocated(Def{.max = max, .resreq = "select(old)"}, 1);
        s->context->AllocationSpecification->maxslots = max;
        return s;
    }
    wub_allocatedHost_t *host(wub_service_t *s, const char *name, int slots)
    {
        dak_host g = grantOf(name, slots);
        wub_allocatedHost_t *h = newAllocatedHost(&g, &x86.rec);
        h->siDef = getSiDef(s, h->type);
        hashinstall(s->allocation->hosts, h->name, h);
        s->allocation->allocatedSlots += slots;
        return h;
    }
    wub_serviceInstance_t *put(wub_service_t *s, wub_allocatedHost_t *h, int state, int flags = 0)
    {
        wub_serviceInstance_t *si = modeltest::addInstance(s, state, h->name);
        si->flags = flags;
        if (flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED))
            s->releasingCount++;
        pushLink(h->instances, si);
        checkServiceInstances(s, nullptr, -1);
        return si;
    }
    // A multi-dimensional service whose first demand asks for units.
    wub_service_t *mdService(int max, int units)
    {
        wub_service_t *s = service(max);
        s->isMD = 1;
        auto *md = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
        md->maxUnitsPerHost = -1;
        md->subDemandCount = 1;
        md->subDemands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(void *)));
        md->subDemands[0] = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
        md->subDemands[0]->maxUnits = units;
        md->subDemands[0]->resourceRequirement = strdup("select(md)");
        s->context->allocationRequestMd = md;
        return s;
    }
};

TEST_F(Reconfig, ARequirementThatLeavesAHostReleasesItsRunningInstances)
{
    wub_service_t *s = service(4);
    wub_allocatedHost_t *h1 = host(s, "h1", 1);
    wub_allocatedHost_t *h2 = host(s, "h2", 3);
    wub_serviceInstance_t *keep1 = put(s, h1, INSTANCE_RUN);
    put(s, h2, INSTANCE_RUN);
    put(s, h2, INSTANCE_TENTATIVE);
    wub_serviceInstance_t *starting = put(s, h2, INSTANCE_START);
    dak_allocreq *previous = wub_dup_allocRequet(s->context->AllocationSpecification);
    std::free(s->context->AllocationSpecification->resourceRequirement);
    s->context->AllocationSpecification->resourceRequirement = strdup("select(new)");
    matching() = {"h1"};

    ASSERT_EQ(adjustDynamicReconfig(s, previous, 0), 0);
    dak_free_allocreq(previous);
    ASSERT_GE(seq().size(), 4u);
    EXPECT_EQ(seq()[0].rfind("realloc max=4 min=0 flags=256 req=", 0), 0u) << seq()[0];
    EXPECT_NE(seq()[0].find("select(new)"), std::string::npos);
    EXPECT_EQ(seq()[1], "hostinfo select(new)");
    EXPECT_EQ(seq()[2], "release h2:1");
    EXPECT_EQ(seq()[3], "release h2:1");
    // h2 keeps the slot of its starting instance; nothing is stopped or added.
    EXPECT_EQ(seq().size(), 4u);
    EXPECT_EQ(heldHost(s, "h2"), h2);
    EXPECT_EQ(h2->slots, 1);
    std::vector<wub_serviceInstance_t *> left = instancesOf(s);
    EXPECT_EQ(left, (std::vector<wub_serviceInstance_t *>{keep1, starting}));
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_TENTATIVE], 0);
}

TEST_F(Reconfig, InstancesOnTheirWayOutCoverTheSurplus)
{
    struct Row {
        const char *what;
        int releasing;
        int markedOnly;
        std::vector<std::string> stops;
    } rows[] = {
        {"two releasing cover a surplus of two", 2, 0, {}},
        {"surplus stopped by uneven hosts, then anywhere", 0, 0, {"stop 2 mode 1", "stop 2 mode 2"}},
        {"only the marked ones", 0, 1, {"stop 2 mode 0"}},
    };
    for (const Row &r : rows) {
        wub_service_t *s = service(2);
        wub_allocatedHost_t *h = host(s, "h1", 2);
        for (int i = 0; i < 4; i++)
            put(s, h, INSTANCE_RUN, i < r.releasing ? SI_FLAG_RELEASE : 0);
        seq().clear();
        ASSERT_EQ(adjustDynamicReconfig(s, s->context->AllocationSpecification, r.markedOnly), 0) << r.what;
        std::vector<std::string> stops;
        for (const std::string &e : seq())
            if (e.rfind("stop", 0) == 0)
                stops.push_back(e);
        EXPECT_EQ(stops, r.stops) << r.what;
        EXPECT_EQ(seq().front(), "realloc max=2 min=0 flags=0 req=") << r.what;
        EXPECT_EQ(instancesOf(s).size(), 4u) << r.what;
        TearDown();
        SetUp();
    }
}

TEST_F(Reconfig, RoomForMoreStartsInstancesOnHostsBelowTheirLimit)
{
    wub_service_t *s = service(5);
    s->context->MaxInstancesPerHost = 2;
    wub_allocatedHost_t *full = host(s, "h1", 2);
    wub_allocatedHost_t *room = host(s, "h2", 2);
    put(s, full, INSTANCE_RUN);
    put(s, full, INSTANCE_RUN);
    put(s, room, INSTANCE_RUN);
    ASSERT_EQ(adjustDynamicReconfig(s, nullptr, 0), 0);
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(master().starts[0].host, "h2");
    EXPECT_EQ(room->instances->count, 2);
    EXPECT_EQ(full->instances->count, 2);
    EXPECT_EQ(getExpectedHostMaxInstanceNum(s, room), 2);
    EXPECT_EQ(getExpectedServiceMaxInstance(s), 4);
}

TEST_F(Reconfig, AHostThatCannotBeUsedIsDroppedOrKeptWhenSlotsAreHeld)
{
    for (int hold : {0, 1}) {
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = hold;
        wub_service_t *s = service(4);
        wub_allocatedHost_t *h = host(s, "h1", 3);
        put(s, h, INSTANCE_RUN);
        // Start errors that give the host back.
        master().startError = 10;
        ASSERT_EQ(adjustDynamicReconfig(s, nullptr, 0), 0);
        if (hold) {
            EXPECT_EQ(heldHost(s, "h1"), h);
            for (wub_serviceInstance_t *si : instancesOf(s))
                EXPECT_NE(si->flags & SI_FLAG_RELEASE, 0);
        } else {
            EXPECT_EQ(heldHost(s, "h1"), nullptr);
            EXPECT_TRUE(instancesOf(s).empty());
        }
        TearDown();
        SetUp();
    }
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
}

TEST_F(Reconfig, TheMultiDimensionalDemandIsRestatedOrWidened)
{
    wub_service_t *s = mdService(5, 3);
    wub_allocatedHost_t *h = host(s, "h1", 0);
    put(s, h, INSTANCE_RUN);
    put(s, h, INSTANCE_RUN);
    put(s, h, INSTANCE_RUN);
    ASSERT_EQ(adjustDynamicReconfig(s, nullptr, 0), 0);
    ASSERT_EQ(seq().size(), 1u);
    EXPECT_EQ(seq()[0].rfind("reallocMd units=0 req=", 0), 0u);

    seq().clear();
    s->context->allocationRequestMd->subDemands[0]->maxUnits = 5;
    ASSERT_EQ(adjustDynamicReconfig(s, nullptr, 0), 0);
    ASSERT_EQ(seq().size(), 1u);
    EXPECT_EQ(seq()[0].rfind("reallocMd units=2 ", 0), 0u);
    // The demand keeps its own count.
    EXPECT_EQ(s->context->allocationRequestMd->subDemands[0]->maxUnits, 5);

    // While its allocation is recovered no more is asked for.
    seq().clear();
    s->inRecovery = 1;
    ASSERT_EQ(adjustDynamicReconfig(s, nullptr, 0), 0);
    EXPECT_TRUE(seq().empty());
}

TEST_F(Reconfig, ARefusedReallocationTouchesNoInstance)
{
    wub_service_t *s = service(1);
    wub_allocatedHost_t *h = host(s, "h1", 3);
    put(s, h, INSTANCE_RUN);
    put(s, h, INSTANCE_RUN);
    master().allocError = 24;
    EXPECT_EQ(adjustDynamicReconfig(s, nullptr, 0), -1);
    EXPECT_EQ(seq().size(), 1u);
    EXPECT_EQ(instancesOf(s).size(), 2u);
}

TEST_F(Reconfig, AnAdjustedHostStopsItsExtraInstances)
{
    for (int hold : {0, 1}) {
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = hold;
        wub_service_t *s = service(10);
        wub_allocatedHost_t *h = host(s, "h1", 1);
        put(s, h, INSTANCE_RUN);
        put(s, h, INSTANCE_RUN, SI_FLAG_RELEASE);
        put(s, h, INSTANCE_RUN);
        int adjusted = 0;
        ASSERT_EQ(adjustHostInstance(s, h, &adjusted), 0);
        if (hold) {
            // One of the two not yet releasing follows the released one; without a
            // container it has ended at once.
            EXPECT_EQ(adjusted, -1);
            EXPECT_EQ(h->instances->count - getNumReleasingInstance(h->instances), 1);
        } else {
            EXPECT_EQ(adjusted, -2);
            EXPECT_EQ(h->instances->count, 1);
        }
        TearDown();
        SetUp();
    }
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
}

TEST_F(Reconfig, AQualifiedNameFindsTheHostStoredUnderItsShortName)
{
    wub_service_t *s = service(2);
    wub_allocatedHost_t *h = host(s, "hosta", 1);
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(getHostFromHashTab(s->allocation->hosts, "HOSTA.example.com", out, sizeof out), h);
    EXPECT_STREQ(out, "hosta");
    char tiny[3];
    EXPECT_EQ(getHostFromHashTab(s->allocation->hosts, "hosta", tiny, sizeof tiny), h);
    EXPECT_STREQ(tiny, "ho");
    EXPECT_EQ(getHostFromHashTab(s->allocation->hosts, "hostb", nullptr, 0), nullptr);
}

}  // namespace
