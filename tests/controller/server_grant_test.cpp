// Resource grants as queued events: batches of at most chunkSize slots or decisions
// per pass, surplus and ratio remainders given back, and the start results of a
// batch (unusable hosts, failed and miscounted batches).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/controller/event_support.h"

using namespace eventtest;
using granttest::instancesOf;
using granttest::master;
using modeltest::Def;

namespace {

// A slot grant as the callback queues it; the hosts are the handler's progress.
struct Grant {
    // The record handed to the handler points into these vectors, and the hosts point into the
    // strings, so a Grant has to be used in place: the rec of a copy would still point into the
    // original.
    std::vector<std::string> names;
    std::vector<dak_host> hosts;
    std::vector<dak_hostattr> attrs;
    allocreply rec{};
    Grant(const char *allocId, std::initializer_list<std::pair<const char *, int>> list, dak_hostattr a)
    {
        // All names are stored before the first data() pointer is taken. Growing the vector later
        // could move short strings, whose text lies inside the string object, and leave earlier
        // hosts with dangling names.
        for (auto &p : list)
            names.emplace_back(p.first);
        int i = 0;
        for (auto &p : list) {
            hosts.push_back(dak_host{names[static_cast<size_t>(i++)].data(), p.second});
            attrs.push_back(a);
        }
        // The id is not copied, so the caller's string must outlive the grant. It may be null,
        // which one test below uses.
        rec.allocId = const_cast<char *>(allocId);
        rec.hostCount = static_cast<int>(hosts.size());
        rec.hosts = hosts.data();
        rec.hostAttrs = attrs.data();
    }
};

class SlotGrants : public Events {
protected:
    // Two limits are set apart here: max bounds the instances and maxslots the slots the
    // allocation may hold. A ratio changes how many slots one instance takes.
    wub_service_t *service(int max, int maxslots, const char *ratio = nullptr)
    {
        wub_service_t *s = allocated(Def{.max = max, .ratio = ratio}, 1);
        s->context->AllocationSpecification->maxslots = maxslots;
        return s;
    }
};

// A result of 1 asks for another pass with the same record and 0 ends the work. The handler keeps
// its progress in the record by lowering the slots of the host, from 250 to 150, 50 and 0, while
// starts are counted over all passes.
TEST_F(SlotGrants, ALargeGrantIsWorkedOffInBatchesOfChunkSize)
{
    wub->chunkSize = 100;
    wub_service_t *s = service(250, 250);
    Grant g("A1", {{"h1", 250}}, x86.rec);
    struct Pass {
        int result, starts, left;
    } passes[] = {{1, 100, 150}, {1, 200, 50}, {0, 250, 0}};
    for (const Pass &p : passes) {
        EXPECT_EQ(do_addResource(&g.rec), p.result);
        EXPECT_EQ(master().starts.size(), static_cast<size_t>(p.starts));
        EXPECT_EQ(g.hosts[0].slots, p.left);
        EXPECT_EQ(wub->containers->count, p.starts);
        // No start may stay queued between passes, as each pass closes its own batch.
        EXPECT_EQ(chunkLink->count, 0);
    }
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 250);
    EXPECT_EQ(s->allocation->allocatedSlots, 250);
    EXPECT_TRUE(master().releases.empty());
}

// With 1:3 an instance takes three slots, so 8 slots carry two instances on 6 slots, and the 2
// left over go back.
TEST_F(SlotGrants, ARatioRemainderGoesBackWithFlags1)
{
    wub->chunkSize = 100;
    wub_service_t *s = service(10, 100, "1:3");
    Grant g("A1", {{"h1", 8}}, x86.rec);
    EXPECT_EQ(do_addResource(&g.rec), 0);
    EXPECT_EQ(s->siList->count, 2);
    EXPECT_EQ(s->allocation->allocatedSlots, 6);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=1"});
}

TEST_F(SlotGrants, SlotsBeyondMaxslotsAreSurplus)
{
    wub->chunkSize = 100;
    wub_service_t *s = service(10, 3);
    // Hosts are used in order up to three slots: two on h1 and one on h2. The other slot of h2 and
    // the one of h3 go back together in one release.
    Grant g("A1", {{"h1", 2}, {"h2", 2}, {"h3", 1}}, x86.rec);
    EXPECT_EQ(do_addResource(&g.rec), 0);
    EXPECT_EQ(s->siList->count, 3);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h2:1 h3:1 flags=1"});

    // A full allocation gives the whole grant back and starts nothing.
    master().releases.clear();
    Grant again("A1", {{"h4", 2}}, x86.rec);
    EXPECT_EQ(do_addResource(&again.rec), 0);
    EXPECT_EQ(s->siList->count, 3);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h4:2 flags=1"});
}

// An allocation the daemon does not know is freed as a whole and the event counts as handled,
// hence 0. A record without an id gives -1, and a null record gives 0.
TEST_F(SlotGrants, AGrantForAnUnknownAllocationFreesItAtTheMaster)
{
    Grant g("A9", {{"h1", 2}}, x86.rec);
    EXPECT_EQ(do_addResource(&g.rec), 0);
    EXPECT_EQ(master().frees, std::vector<std::string>{"A9"});
    EXPECT_TRUE(master().starts.empty());
    Grant none(nullptr, {{"h1", 2}}, x86.rec);
    EXPECT_EQ(do_addResource(&none.rec), -1);
    EXPECT_EQ(do_addResource(nullptr), 0);
}

TEST_F(SlotGrants, StartsRefusedForTheHostGiveItBackOnceWithItsInstances)
{
    wub->chunkSize = 100;
    wub_service_t *s = service(10, 10);
    Grant g("A1", {{"h1", 3}, {"h2", 2}}, x86.rec);
    // The answers belong to the starts in order: three on h1 succeed and both on h2 are refused
    // with 21. That makes one release of two slots, and the refused instances leave the list and
    // the START count.
    master().chunkResults = {0, 0, 0, 21, 21};
    EXPECT_EQ(do_addResource(&g.rec), 0);
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h2:2 flags=0"});
    EXPECT_EQ(granttest::heldHost(s, "h2"), nullptr);
    EXPECT_EQ(s->siList->count, 3);
    EXPECT_EQ(s->allocation->allocatedSlots, 3);
    for (wub_serviceInstance_t *si : instancesOf(s)) {
        EXPECT_EQ(si->state, INSTANCE_START);
        EXPECT_STREQ(si->host, "h1");
    }
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 3);
}

TEST_F(SlotGrants, OtherRefusalsLeaveTheInstanceInError)
{
    wub->chunkSize = 100;
    wub_service_t *s = service(10, 10);
    Grant g("A1", {{"h1", 2}}, x86.rec);
    // Code 5 says nothing about the host, unlike 21 above. The instance therefore stays, with the
    // code in lastError, and keeps its slot.
    master().chunkResults = {0, 5};
    EXPECT_EQ(do_addResource(&g.rec), 0);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    EXPECT_EQ(all[0]->state, INSTANCE_START);
    EXPECT_EQ(all[1]->state, INSTANCE_ERROR);
    EXPECT_EQ(all[1]->lastError, 5);
    EXPECT_TRUE(master().releases.empty());
}

TEST_F(SlotGrants, AFailedOrMiscountedBatchPutsEveryQueuedInstanceInError)
{
    wub->chunkSize = 100;
    struct Case {
        // A plain function pointer accepts only lambdas without captures, so the replacements
        // reach the recorded state through master(). Each also resets the batch fields, so that
        // the next batch starts from nothing.
        int (*endChunk)(dak_handle_t *, dak_chunkret_t ***, int *);
        int lastError;
    } cases[] = {
        {[](dak_handle_t *, dak_chunkret_t ***, int *) {
             master().inBatch = false;
             master().batched = 0;
             master().batchedStarts.clear();
             return granttest::fail(5);
         },
         5},
        // One result short: no result can be matched to its instance.
        {[](dak_handle_t *, dak_chunkret_t ***rets, int *n) {
             master().inBatch = false;
             *n = master().batched - 1;
             *rets = static_cast<dak_chunkret_t **>(std::calloc(static_cast<size_t>(*n) + 1, sizeof(void *)));
             // The answers are zeroed and report no failure themselves, so error 3 comes from the
             // count alone: two answers for three starts.
             for (int i = 0; i < *n; i++)
                 (*rets)[i] = static_cast<dak_chunkret_t *>(std::calloc(1, sizeof(dak_chunkret_t)));
             master().batched = 0;
             master().batchedStarts.clear();
             return 0;
         },
         3},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "svc" + std::to_string(++n);
        wub_service_t *s = allocated(Def{.name = name.c_str(), .max = 10}, 1);
        s->context->AllocationSpecification->maxslots = 10;
        kiv::model::master.endChunk = c.endChunk;
        Grant g("A1", {{"h1", 3}}, x86.rec);
        EXPECT_EQ(do_addResource(&g.rec), 0);
        // Both queues have to be empty even after a failed batch, or its instances would turn up
        // again in the next one.
        EXPECT_EQ(chunkLink->count, 0);
        EXPECT_EQ(chunkschedLink->count, 0);
        for (wub_serviceInstance_t *si : instancesOf(s)) {
            EXPECT_EQ(si->state, INSTANCE_ERROR) << name;
            EXPECT_EQ(si->lastError, c.lastError) << name;
        }
        EXPECT_EQ(s->sistatecount[INSTANCE_ERROR], 3) << name;
        // The next case uses the id A1 again, so the old entry has to leave the table first.
        hashrm(wub->allocations, "A1");
        modeltest::Model::TearDown();
    }
}

std::vector<std::string> startedDecisions()
{
    std::vector<std::string> v;
    for (const granttest::Start &st : master().starts)
        v.push_back(st.decisionId);
    return v;
}

// Seven decisions in batches of 3 take three passes. Work goes from the end of the array, so
// lowering decisionCount from 7 to 4, 1 and 0 is enough to mark what is done.
TEST_F(Events, DecisionsAreHandedOverFromTheLastInBatches)
{
    wub->chunkSize = 3;
    wub_service_t *s = mdService(10);
    kiv_allocreply_md *g = mdGrant(7);
    EXPECT_EQ(do_addResource_md(g), 1);
    EXPECT_EQ(startedDecisions(), (std::vector<std::string>{"d7", "d6", "d5"}));
    EXPECT_EQ(g->decisionCount, 4);
    EXPECT_STREQ(s->allocation->lastDecisionId, "d7");
    EXPECT_EQ(do_addResource_md(g), 1);
    EXPECT_EQ(g->decisionCount, 1);
    // Only the first pass of a message names the last decision.
    std::free(s->allocation->lastDecisionId);
    // The field holds a heap string, hence the free before it and the strdup. The marker would be
    // overwritten if the last pass named a decision again.
    s->allocation->lastDecisionId = strdup("kept");
    EXPECT_EQ(do_addResource_md(g), 0);
    EXPECT_EQ(startedDecisions(), (std::vector<std::string>{"d7", "d6", "d5", "d4", "d3", "d2", "d1"}));
    EXPECT_STREQ(s->allocation->lastDecisionId, "kept");
    EXPECT_EQ(s->allocation->allocatedUnits, 7);
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 7);
    for (wub_serviceInstance_t *si : instancesOf(s))
        EXPECT_STREQ(si->container->container->decisionId, si->decisionId);
    EXPECT_TRUE(master().releases.empty());
    kiv_free_allocreply_md(g);
}

TEST_F(Events, DecisionsBeyondMaxunitsGoBack)
{
    wub->chunkSize = 100;
    wub_service_t *s = mdService(2);
    kiv_allocreply_md *g = mdGrant(4);
    EXPECT_EQ(do_addResource_md(g), 0);
    // With room for two units the handler starts d4 and d3 from the end, and the decisions it did
    // not reach, d1 and d2, go back in one release.
    EXPECT_EQ(startedDecisions(), (std::vector<std::string>{"d4", "d3"}));
    EXPECT_EQ(master().releases, std::vector<std::string>{"MD1 md flags=0 d1,d2"});
    EXPECT_EQ(s->allocation->allocatedUnits, 2);
    kiv_free_allocreply_md(g);

    g = mdGrant(1);
    std::free(g->allocId);
    g->allocId = strdup("MD9");
    EXPECT_EQ(do_addResource_md(g), 0);
    EXPECT_EQ(master().frees, std::vector<std::string>{"MD9"});
    kiv_free_allocreply_md(g);
}

}  // namespace
