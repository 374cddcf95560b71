// Giving surplus back against recording doubles of the master: slots beyond what a
// host's instances need, instances chosen by mode, a release failing half-way, the
// decisions of a multi-dimensional host, and stopping one instance for good.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/sdcontainer.h"
#include "tests/controller/grant_support.h"
#include "tests/controller/sd_support.h"

using namespace granttest;
using modeltest::Def;

namespace {

// Fixture for the surplus tests. A test builds its state in order: service() for a service with an
// allocation, host() for a host with slots in it, put() for running instances on that host. The
// code under test then runs, and the test compares what the recording master noted with the counts
// left behind. The rule checked throughout is that the allocation's slot total equals the sum over
// its hosts.
class Surplus : public Grants {
protected:
    void TearDown() override
    {
        // Allocations point back at their service and holders are made from instances, so both go
        // before the base class tears down.
        dropHoldersAndAllocations();
        Grants::TearDown();
    }
    // A ratio or a perSlot factor sets how instances map to slots. With a null ratio and perSlot
    // 0, one instance takes one slot.
    wub_service_t *service(const char *ratio, int perSlot, int max = 10)
    {
        return allocated(Def{.max = max, .ratio = ratio}, perSlot);
    }
    // Adds the host's slots to the allocation total as well, because a release has to lower both
    // numbers and the tests compare both.
    wub_allocatedHost_t *host(wub_service_t *s, const char *name, int slots)
    {
        dak_host g = grantOf(name, slots);
        wub_allocatedHost_t *h = newAllocatedHost(&g, &x86.rec);
        hashinstall(s->allocation->hosts, h->name, h);
        s->allocation->allocatedSlots += slots;
        return h;
    }
    // Adds n instances to the service's list and to the host's own list, then gives each a holder.
    // The id joins host name and seqno, such as "h1-3", so it stays distinct when put() runs again
    // for another host.
    std::vector<wub_serviceInstance_t *> put(wub_service_t *s, wub_allocatedHost_t *h, int n, int state = INSTANCE_RUN)
    {
        std::vector<wub_serviceInstance_t *> v;
        for (int i = 0; i < n; i++) {
            wub_serviceInstance_t *si = modeltest::addInstance(s, state, h->name);
            pushLink(h->instances, si);
            std::string id = std::string(h->name) + "-" + std::to_string(si->seqno);
            EXPECT_EQ(createKIVContainerHolder(si, id.c_str(), nullptr), 0);
            v.push_back(si);
        }
        // Runs once, after all n instances are linked and have holders.
        checkServiceInstances(s, nullptr, -1);
        return v;
    }
    // A multi-dimensional host holding one decision per id, each with an instance.
    wub_allocatedHost_t *mdHost(wub_service_t *s, const char *name, std::vector<const char *> ids)
    {
        // The host gets zero slots: what it holds is counted in decisions, through decisionCount
        // on the host and allocatedUnits on the allocation.
        wub_allocatedHost_t *h = host(s, name, 0);
        h->decisions = hashmake(11);
        for (const char *id : ids) {
            auto *d = static_cast<kiv_decision_md *>(std::calloc(1, sizeof(kiv_decision_md)));
            d->decisionId = strdup(id);
            d->hostName = strdup(name);
            hashinstall(h->decisions, id, d);
            h->decisionCount++;
            s->allocation->allocatedUnits++;
            // Ties the new instance to its decision by id. The instance gets its own copy of the
            // string, separate from the one the decision holds.
            put(s, h, 1)[0]->decisionId = strdup(id);
        }
        return h;
    }
};

TEST_F(Surplus, AHostGivesBackOnlyTheSlotsItsInstancesDoNotNeed)
{
    struct Case {
        const char *ratio;
        int perSlot, slots, instances;
        const char *release;  // "" when nothing goes back
        int slotsAfter;
    };
    // Slots needed are the instances times slots per instance, or the instances divided by
    // instances per slot, rounded up; the rest goes back. Three instances at two a slot need 2 of
    // 3 slots, so 1 returns. In the last row 2 * 2^30 is 2^31, one more than INT_MAX, so a product
    // kept in 32 bits would wrap and look like a surplus.
    const Case cases[] = {
        {"1:2", 0, 3, 1, "A1 h1:1 flags=1", 2},  // one instance takes two slots
        {"4:1", 0, 2, 5, "", 2},                 // five instances still need two slots
        {nullptr, 4, 2, 5, "", 2},               // the same through MaxInstancesPerSlot
        {nullptr, 2, 3, 3, "A1 h1:1 flags=1", 2},
        {nullptr, 0, 4, 1, "A1 h1:3 flags=1", 1},
        // Factors at the int range's end: four instances need one slot, and two
        // instances of 2^30 slots each need more than the host holds.
        {nullptr, INT_MAX, 2, 4, "A1 h1:1 flags=1", 1},
        {"1:1073741824", 0, INT_MAX, 2, "", INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ratio != nullptr ? c.ratio : "-") + " perSlot " + std::to_string(c.perSlot));
        master().releases.clear();
        wub_service_t *s = service(c.ratio, c.perSlot);
        wub_allocatedHost_t *h = host(s, "h1", c.slots);
        put(s, h, c.instances);
        EXPECT_EQ(releaseUselessSlotsByHost(s, h), 0);
        // Builds a vector of no elements when release is "", otherwise of that one line, so a
        // single comparison covers both outcomes.
        EXPECT_EQ(master().releases, std::vector<std::string>(*c.release ? 1 : 0, c.release));
        EXPECT_EQ(h->slots, c.slotsAfter);
        EXPECT_EQ(s->allocation->allocatedSlots, c.slotsAfter);
        // Each case gets a fresh fixture, since the service and host names repeat. The last SetUp
        // leaves a live state for the TearDown that gtest itself runs.
        TearDown();
        SetUp();
    }
}

// One instance needs one of three slots, so two are offered. The refused request is still
// recorded, but the host and allocation counts may drop only after the master accepts.
TEST_F(Surplus, ARefusedSlotReleaseKeepsTheCounts)
{
    wub_service_t *s = service(nullptr, 1);
    wub_allocatedHost_t *h = host(s, "h1", 3);
    put(s, h, 1);
    master().releaseError = 5;
    EXPECT_EQ(releaseUselessSlotsByHost(s, h), -1);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=1"});
    EXPECT_EQ(h->slots, 3);
    EXPECT_EQ(s->allocation->allocatedSlots, 3);
}

TEST_F(Surplus, ModesChooseMarkedInstancesPartlyUsedHostsOrAny)
{
    // Mode 1 takes instances only from the host whose slots are partly used.
    wub_service_t *s = service(nullptr, 2);
    // At two a slot, four instances fill both slots of h1, while three on h2 leave one slot half
    // used, so only h2 qualifies for mode 1.
    wub_allocatedHost_t *full = host(s, "h1", 2);
    wub_allocatedHost_t *part = host(s, "h2", 2);
    put(s, full, 4);
    put(s, part, 3);
    // The count is passed in and out: it enters as the number to stop and comes back as the number
    // still left to stop.
    int count = 3;
    EXPECT_EQ(stopInstance(s, &count, 1), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(full->instances->count, 4);
    EXPECT_EQ(heldHost(s, "h2"), nullptr);  // its last slot went back, the host with it
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h2:2 flags=1"});
    EXPECT_EQ(master().signals.size(), 3u);

    // Mode 0 takes only the marked ones, whatever the count asks.
    std::vector<wub_serviceInstance_t *> on = instancesOf(s);
    on[1]->toStop = 1;
    // The number is read before the stop, because afterwards the instance is no longer in the
    // service's list to be asked.
    int seq = on[1]->seqno;
    count = 3;
    EXPECT_EQ(stopInstance(s, &count, 0), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(full->instances->count, 3);
    for (wub_serviceInstance_t *si : instancesOf(s))
        EXPECT_NE(si->seqno, seq);
    // Three instances at two a slot still need both slots.
    EXPECT_EQ(master().releases.size(), 1u);

    // Mode 2 takes any.
    EXPECT_EQ(stopInstance(s, &count, 2), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(full->instances->count, 1);
    EXPECT_EQ(master().releases.back(), "A1 h1:1 flags=1");
}

TEST_F(Surplus, AReleaseFailingOnTheSecondHostLeavesTheThirdUnvisited)
{
    wub_service_t *s = service(nullptr, 1);
    for (const char *name : {"h1", "h2", "h3"})
        put(s, host(s, name, 2), 2);
    // The lambda captures nothing, so its counter is static, and it is reset here in case the test
    // runs more than once in a process.
    static int calls;
    calls = 0;
    kiv::model::master.release = [](dak_handle_t *, dak_releasereq *r) {
        // Records the bare host name instead of the usual full line, so that the entries can be
        // passed to heldHost() below.
        master().releases.push_back(str(r->hosts[0].hostName));
        return ++calls == 2 ? fail(5) : 0;
    };
    int count = 6;
    EXPECT_EQ(stopInstance(s, &count, 2), -1);
    ASSERT_EQ(master().releases.size(), 2u);
    // 6 - 2 - 2 = 2: the instances on the second host were already stopped and counted when its
    // slot release failed.
    EXPECT_EQ(count, 2);
    // The first host's release stands: it is gone with its slots.
    EXPECT_EQ(heldHost(s, master().releases[0].c_str()), nullptr);
    // The order in which hosts are visited is not assumed; the recorded releases tell which host
    // came first and which one failed.
    wub_allocatedHost_t *failed = heldHost(s, master().releases[1].c_str());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->slots, 2);
    EXPECT_EQ(failed->instances->count, 0);
    int untouched = 0;
    for (const char *name : {"h1", "h2", "h3"})
        if (wub_allocatedHost_t *h = heldHost(s, name); h != nullptr && h != failed) {
            EXPECT_EQ(h->instances->count, 2);
            EXPECT_EQ(h->slots, 2);
            untouched++;
        }
    EXPECT_EQ(untouched, 1);
    // Six slots less the two of the first host. The failed host keeps its two although it has no
    // instances left.
    EXPECT_EQ(s->allocation->allocatedSlots, 4);
}

TEST_F(Surplus, HoldingSlotsMarksInstancesAndReleasesNothing)
{
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    wub_service_t *s = service(nullptr, 1);
    wub_allocatedHost_t *h = host(s, "h1", 3);
    std::vector<wub_serviceInstance_t *> v = put(s, h, 3);
    // Already on its way out: passed over and not counted.
    v[2]->flags |= SI_FLAG_RELEASE;
    // Raised by hand to match the flag set above, so the two instances marked by the call bring it
    // from 1 to 3.
    s->releasingCount++;
    int count = 2;
    EXPECT_EQ(stopInstance(s, &count, 2), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(v[0]->flags & SI_FLAG_RELEASE);
    EXPECT_TRUE(v[1]->flags & SI_FLAG_RELEASE);
    EXPECT_EQ(s->releasingCount, 3);
    EXPECT_TRUE(master().releases.empty());
    EXPECT_EQ(h->slots, 3);
    EXPECT_EQ(s->allocation->allocatedSlots, 3);
}

TEST_F(Surplus, DecisionsGoBackAndARefusalPutsThemBack)
{
    wub_service_t *s = service(nullptr, 1);
    s->isMD = 1;
    wub_allocatedHost_t *h = mdHost(s, "h1", {"d1", "d2", "d3"});

    link_t *ids = initLink();
    EXPECT_EQ(releaseDecisions(s, h, ids), 0);  // nothing listed
    EXPECT_TRUE(master().releases.empty());

    // The list holds pointers to literals, not copies; the cast only removes const.
    enqueueLink(ids, const_cast<char *>("d1"));
    enqueueLink(ids, const_cast<char *>("d2"));
    master().releaseError = 5;
    EXPECT_EQ(releaseDecisions(s, h, ids), -1);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 md flags=0 d1,d2"});
    EXPECT_EQ(h->decisionCount, 3);
    EXPECT_EQ(s->allocation->allocatedUnits, 3);
    EXPECT_EQ(h->decisions->count, 3);
    EXPECT_NE(hashlookup(h->decisions, "d1"), nullptr);
    EXPECT_NE(hashlookup(h->decisions, "d2"), nullptr);

    master().releaseError = 0;
    // Only d2 is queued, and the next release names only d2, which shows that the refused call had
    // emptied the list even though it kept the decisions.
    enqueueLink(ids, const_cast<char *>("d2"));
    EXPECT_EQ(releaseDecisions(s, h, ids), 0);
    EXPECT_EQ(ids->count, 0);
    EXPECT_EQ(master().releases.back(), "A1 md flags=0 d2");
    EXPECT_EQ(h->decisionCount, 2);
    EXPECT_EQ(s->allocation->allocatedUnits, 2);
    EXPECT_EQ(hashlookup(h->decisions, "d2"), nullptr);
    finLink(ids);

    // Stopping every instance of a host gives its decisions back, and the host.
    wub_allocatedHost_t *h2 = mdHost(s, "h2", {"e1", "e2"});
    int units = s->allocation->allocatedUnits;
    int count = h2->instances->count;
    ASSERT_EQ(count, 2);
    // Mode 0 picks by this mark, so h1's unmarked instances and its decisions stay out of the
    // release.
    for (wub_serviceInstance_t *si : kiv::model::instancesOf(h2))
        si->toStop = 1;
    EXPECT_EQ(stopInstance(s, &count, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(master().releases.back(), "A1 md flags=0 e2,e1");
    EXPECT_EQ(heldHost(s, "h2"), nullptr);
    EXPECT_EQ(s->allocation->allocatedUnits, units - 2);
    EXPECT_NE(heldHost(s, "h1"), nullptr);
}

// Stopping one instance for good against a real definition file.
class MaxByOne : public Surplus {
protected:
    wub_service_t *fromFile(int perSlot)
    {
        std::string path = dir_.write("services/svc1.xml", sdtest::baseDef());
        int code = 0;
        wub_service_t *s = loadServiceDefinition(path.c_str(), 0, &code);
        EXPECT_NE(s, nullptr) << code;
        // Set after loading, so the test's value replaces whatever the load left there.
        s->context->MaxInstancesPerSlot = perSlot;
        addService(s);
        EXPECT_EQ(acquireAllocation(s), 0);
        return s;
    }
    std::string file(wub_service_t *s) { return kivtest::readFile(s->defFile); }
};

TEST_F(MaxByOne, APercentageStaysAPercentageOfTheSlots)
{
    wub_service_t *s = fromFile(1);
    wub_service_context *ctx = s->context;
    ctx->MaxInstancesFlags |= WUB_INSTANCES_PERCENT;
    ctx->MaxInstances = 50;
    ctx->eslotSize = 10;
    // Consistent with the percentage: 50% of 10 slots is 5 instances. One fewer is 4 of 10, so the
    // stored percentage has to become 40.
    ctx->maxInstances = 5;
    wub_allocatedHost_t *h = host(s, "h1", 2);
    wub_serviceInstance_t *si = put(s, h, 2)[0];
    EXPECT_EQ(adjustServiceMaxByOne(s, si), 0);
    EXPECT_EQ(ctx->maxInstances, 4);
    EXPECT_FLOAT_EQ(ctx->MaxInstances, 40.0f);
    EXPECT_NE(file(s).find("40.00%"), std::string::npos) << file(s);
    EXPECT_FALSE(std::filesystem::exists(std::string(s->defFile) + ".bak"));
    // One instance a slot: its slot goes with it.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:1 flags=4"});
    EXPECT_EQ(h->slots, 1);
    EXPECT_EQ(h->instances->count, 1);
}

TEST_F(MaxByOne, TheSlotGoesOnlyWhenTheInstanceWasAloneInIt)
{
    // Two a slot, three instances in two slots: the third is alone in its slot.
    wub_service_t *s = fromFile(2);
    wub_allocatedHost_t *h = host(s, "h1", 2);
    s->context->maxInstances = 3;
    std::vector<wub_serviceInstance_t *> v = put(s, h, 3);
    // Three instances at two a slot need two slots, the remaining two need one, so one slot goes
    // back. In the next call two become one, which still needs that slot.
    EXPECT_EQ(adjustServiceMaxByOne(s, v[0]), 0);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:1 flags=4"});
    EXPECT_NE(file(s).find("<sc:MaxInstances>2</sc:MaxInstances>"), std::string::npos) << file(s);
    // Now two in one slot: the slot stays.
    EXPECT_EQ(adjustServiceMaxByOne(s, v[1]), 0);
    EXPECT_EQ(master().releases.size(), 1u);
    EXPECT_EQ(s->context->maxInstances, 1);
    // The last one is never stopped this way.
    EXPECT_EQ(adjustServiceMaxByOne(s, v[2]), 35);
    EXPECT_EQ(h->instances->count, 1);
}

TEST_F(MaxByOne, HoldingSlotsReallocatesInsteadOfReleasing)
{
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    wub_service_t *s = fromFile(1);
    s->context->AllocationSpecification->maxslots = 2;
    wub_allocatedHost_t *h = host(s, "h1", 2);
    std::vector<wub_serviceInstance_t *> v = put(s, h, 2);
    EXPECT_EQ(adjustServiceMaxByOne(s, v[0]), 0);
    EXPECT_TRUE(v[0]->flags & SI_FLAG_RELEASE);
    EXPECT_TRUE(master().releases.empty());
    ASSERT_EQ(master().reallocs.size(), 1u);
    // The new maximum is the 2 set above less one. The minimum is read from the specification
    // after the call, so its value is not pinned here.
    EXPECT_EQ(master().reallocs[0], "A1 max=1 min=" + std::to_string(s->context->AllocationSpecification->minslots)
                                        + " flags=2");
    EXPECT_EQ(h->slots, 1);
}

TEST_F(MaxByOne, AFileThatCannotBeWrittenChangesNothing)
{
    wub_service_t *s = fromFile(1);
    std::string before = file(s);
    wub_allocatedHost_t *h = host(s, "h1", 2);
    wub_serviceInstance_t *si = put(s, h, 2)[0];
    // A directory at the ".bak" name makes the write fail.
    std::filesystem::create_directory(std::string(s->defFile) + ".bak.tmp");
    EXPECT_EQ(adjustServiceMaxByOne(s, si), 23);
    // The failed write must leave context, file, text in memory, instances and slots as they were,
    // so nothing may be stopped or released before the write has succeeded.
    EXPECT_EQ(s->context->maxInstances, 2);
    EXPECT_FLOAT_EQ(s->context->MaxInstances, 2.0f);
    EXPECT_EQ(file(s), before);
    EXPECT_EQ(h->instances->count, 2);
    EXPECT_TRUE(master().releases.empty());
    EXPECT_NE(std::string(s->xmlText).find("<sc:MaxInstances>2<"),
              std::string::npos);
}

}  // namespace
