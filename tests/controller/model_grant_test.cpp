// Allocations and grants against recording doubles of the master: how many
// instances a grant starts, what the start requests carry, virtual IPs, refused
// hosts, failed starts, releases, reclaims, repeated decisions and the batched
// termination of a service.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include "tests/controller/grant_support.h"

using namespace granttest;
using modeltest::Def;

namespace {

// Ratio "2:1" gives two instances for each granted slot, so 3 slots carry 3 * 2 = 6 instances. The
// maximum of 10 is higher, so the slots decide the count here.
TEST_F(Grants, ThreeSlotsAtTwoToOneStartSixInstancesNamedOneToSix)
{
    wub_service_t *s = allocated(Def{.name = "web", .max = 10, .ratio = "2:1"});
    ASSERT_NE(s->allocation, nullptr);
    EXPECT_STREQ(s->allocation->allocId, "A1");
    EXPECT_EQ(getAllocation("A1"), s->allocation);
    // The definition gets a variable of its own before the grant. The starts must carry it beside
    // the added ones, while the activity must still list just this one afterwards. An
    // implementation that appended to the activity in place would pass the checks on the starts
    // and fail the check on envOf.
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    // The array has room for one pointer and no terminating null, so envNum is what bounds it and
    // must be kept in step with the entries.
    act->env = static_cast<char **>(std::calloc(1, sizeof(char *)));
    act->env[0] = strdup("OWN=1");
    act->envNum = 1;

    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);

    // This has to be an ASSERT, because the loop below indexes six recorded starts.
    ASSERT_EQ(master().starts.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        const Start &st = master().starts[i];
        std::string n = std::to_string(i + 1);
        EXPECT_EQ(st.tag, n);
        EXPECT_EQ(st.host, "h1");
        EXPECT_EQ(st.allocId, "A1");
        // With a single host the index per host runs along with the service-wide number. The two
        // part once an index is reused, as AnIndexPerHostIsTakenAgainOnceItsInstanceEnded shows.
        EXPECT_EQ(st.index, static_cast<int>(i + 1));
        EXPECT_EQ(envValue(st.env, "KIVSC_SERVICE_NAME"), "web");
        EXPECT_EQ(envValue(st.env, "KIVSC_INSTANCE_HOST"), "h1");
        EXPECT_EQ(envValue(st.env, "KIVSC_INSTANCE_SEQNO"), n);
        EXPECT_EQ(envValue(st.env, "KIVSC_INSTANCE_INDEX_PER_HOST"), n);
        EXPECT_EQ(envValue(st.env, "KIVSC_INSTANCE_RESOURCE_GROUP"), "rg1");
        EXPECT_EQ(envValue(st.env, "KIV_EXPORT_OS_USER_ENV"), "N");
        EXPECT_EQ(envValue(st.env, "KIV_LOAD_BASHRC_SRC"), "N");
        EXPECT_EQ(envValue(st.env, "OWN"), "1");
        EXPECT_EQ(envValue(st.env, "KIVSC_INSTANCE_VIP"), "-");
    }
    // The activity itself is what the definition said.
    EXPECT_EQ(envOf(act), std::vector<std::string>{"OWN=1"});
    // The allocation counts slots and the host's queue counts instances, hence 3 here against 6
    // below.
    EXPECT_EQ(s->allocation->allocatedSlots, 3);
    wub_allocatedHost_t *h = heldHost(s, "h1");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->type, "X86_64");
    EXPECT_STREQ(h->rgroup, "rg1");
    EXPECT_EQ(h->instances->count, 6);
    for (wub_serviceInstance_t *si : instancesOf(s)) {
        EXPECT_EQ(si->state, INSTANCE_START);
        ASSERT_NE(si->container, nullptr);
        // The holder reached through the instance and the one found by container id must be the
        // same object. Later steps look holders up by id and expect to reach the instance from
        // there.
        EXPECT_EQ(getContainer(si->container->id), si->container);
        EXPECT_STREQ(si->container->container->clientName, "KIV_SERVICE_CONTROLLER");
        EXPECT_STREQ(si->rgroup, "rg1");
    }
    // The host is full: a further grant of nothing starts nothing more.
    EXPECT_EQ(beyondMaxInstancesPerHost(s, "h1", 2, 1), 1);
}

// Ratio "1:2" means one instance for two slots, so four slots carry 4 / 2 = 2 instances. The grant
// itself still starts just one, and the host keeps room for another.
TEST_F(Grants, FourSlotsAtOneToTwoStartOneInstancePerGrant)
{
    wub_service_t *s = allocated(Def{.max = 10, .ratio = "1:2"});
    dak_host g = grantOf("h1", 4);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_EQ(master().starts.size(), 1u);
    // The last two arguments are the two sides of the ratio. With one instance held against a
    // limit of 4 * 1 / 2 = 2 the answer is 0. After the next acquireInstance there are two, and
    // the answer turns to 1.
    EXPECT_EQ(beyondMaxInstancesPerHost(s, "h1", 1, 2), 0);
    ASSERT_EQ(acquireInstance(s, heldHost(s, "h1"), nullptr, 0), 0);
    EXPECT_EQ(beyondMaxInstancesPerHost(s, "h1", 1, 2), 1);
    // A host the service does not hold counts as full, so a caller is not led to start anything
    // there.
    EXPECT_EQ(beyondMaxInstancesPerHost(s, "h9", 1, 2), 1);
}

TEST_F(Grants, ALaterGrantOfAHeldHostAddsItsSlotsUpToTheMaximum)
{
    // At one instance per slot the first grant of 2 starts two. The second grant of 2 could carry
    // two more, but the maximum of 3 leaves room for one.
    wub_service_t *s = allocated(Def{.max = 3}, 1);
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_EQ(master().starts.size(), 2u);
    // The second grant carries no attributes worth reading: the host keeps its type.
    Attrs none{};
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &none.rec), 0);
    EXPECT_EQ(master().starts.size(), 3u);
    // Both grants are counted in full, 2 + 2 = 4, although only three instances run. The slot
    // without an instance stays held and is not handed back by the grant.
    EXPECT_EQ(heldHost(s, "h1")->slots, 4);
    EXPECT_EQ(s->allocation->allocatedSlots, 4);
    EXPECT_EQ(addResource2Alloc(s->allocation, nullptr, &none.rec), -1);
}

TEST_F(Grants, AHostWithoutDefinitionIsGivenBackBlockedAndRemembered)
{
    modeltest::EventRecorder events;
    wub_service_t *s = allocated(Def{.name = "web"}, 1);
    // The host type is changed after the allocation was made, so the X86_64 host is granted
    // normally and the mismatch shows up only when a definition is looked up. The old string is
    // freed and replaced by a heap copy because the definition owns it.
    std::free(s->context->instanceDefs[0]->hostType);
    s->context->instanceDefs[0]->hostType = strdup("LINUX86");
    dak_host g = grantOf("h1", 2);
    // Refusing a host is a handled outcome and not a failure of the call, so the result stays 0.
    // The refusal has to be read from the releases, the blocked hosts and the event.
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_TRUE(master().starts.empty());
    // The whole grant goes back, both slots. A refusal that blocks the host carries flags=2, while
    // handing back an undetected type or an unmet affinity carries flags=0.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=2"});
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_NE(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
    EXPECT_EQ(s->allocation->allocatedSlots, 0);
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0],
              "41|Release host <h1> from service <web> because fail to find container definition "
              "<hostType=X86_64> on host <h1> for service <web> in cluster <c1>");
}

TEST_F(Grants, AHostRunningACleanupIsGivenBackBlocked)
{
    wub_service_t *s = allocated(Def{}, 1);
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    st->host = strdup("h1");
    // The host's record must be in hostStats before the grant arrives, as this state is what gets
    // the host refused. The table keeps this very record, so the blocked mark can be read through
    // st afterwards.
    st->cleanupState = 4;
    hashinstall(s->hostStats, "h1", st);
    dak_host g = grantOf("h1", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_TRUE(master().starts.empty());
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:1 flags=2"});
    EXPECT_EQ(st->blocked, 1);
    EXPECT_NE(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
}

TEST_F(Grants, VirtualIpsFollowTheSeqnoAndACollisionIsError200)
{
    wub_service_t *a = allocated(Def{.name = "A", .max = 3}, 1);
    a->networkPolicy = static_cast<wub_service_network_policy *>(std::calloc(1, sizeof(wub_service_network_policy)));
    a->networkPolicy->vipSettings = static_cast<wub_service_vip_settings *>(std::calloc(1, sizeof(wub_service_vip_settings)));
    a->networkPolicy->vipSettings->BaseVirtualIP = strdup("10.0.0.5");
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(a->allocation, &g, &x86.rec), 0);
    ASSERT_EQ(master().starts.size(), 3u);
    const char *want[] = {"10.0.0.5", "10.0.0.6", "10.0.0.7"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(master().starts[i].vip, want[i]);
        EXPECT_EQ(master().starts[i].netmask, "255.0.0.0");
        EXPECT_EQ(envValue(master().starts[i].env, "KIVSC_INSTANCE_VIP"), want[i]);
    }
    // Starting an instance again must give it the same address, because its number has not
    // changed. The address it already holds must therefore not count as a collision with itself.
    wub_serviceInstance_t *second = instancesOf(a)[1];
    ASSERT_EQ(startContainer(second), 0);
    EXPECT_EQ(master().starts.back().vip, "10.0.0.6");
    EXPECT_STREQ(second->vip, "10.0.0.6");

    // B's first candidate is A's second address.
    wub_service_t *b = allocated(Def{.name = "B", .max = 1}, 1);
    b->networkPolicy = static_cast<wub_service_network_policy *>(std::calloc(1, sizeof(wub_service_network_policy)));
    b->networkPolicy->vipSettings = static_cast<wub_service_vip_settings *>(std::calloc(1, sizeof(wub_service_vip_settings)));
    b->networkPolicy->vipSettings->BaseVirtualIP = strdup("10.0.0.6");
    dak_host g2 = grantOf("h2", 1);
    size_t before = master().starts.size();
    ASSERT_EQ(addResource2Alloc(b->allocation, &g2, &x86.rec), 0);
    // The collision is found before the master is asked, so no start is recorded. The instance
    // still exists and stays in the list in the error state, with no address of its own.
    EXPECT_EQ(master().starts.size(), before);
    wub_serviceInstance_t *bi = instancesOf(b)[0];
    EXPECT_EQ(bi->state, INSTANCE_ERROR);
    EXPECT_EQ(bi->lastError, 200);
    EXPECT_EQ(bi->vip, nullptr);
}

TEST_F(Grants, TheNetmaskComesFromTheSettingsOrTheAddressClass)
{
    // Without a mask in the settings the first octet decides: 10 gives the class A mask, 172 class
    // B and 192 class C. The loopback address gets none. The last row repeats the first base with
    // a mask of its own, which must win over the class.
    struct Row {
        const char *base;
        const char *mask;
        const char *sent;
    } rows[] = {
        {"10.1.2.3", nullptr, "255.0.0.0"},     {"172.16.0.1", nullptr, "255.255.0.0"},
        {"192.168.1.9", nullptr, "255.255.255.0"}, {"127.0.0.1", nullptr, ""},
        {"10.1.2.3", "255.255.255.128", "255.255.255.128"},
    };
    int n = 0;
    for (const Row &r : rows) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        std::string name = "s" + std::to_string(n++);
#pragma GCC diagnostic pop
        wub_service_t *s = allocated(Def{.name = name.c_str(), .max = 1}, 1);
        s->networkPolicy = static_cast<wub_service_network_policy *>(std::calloc(1, sizeof(wub_service_network_policy)));
        auto *vs = static_cast<wub_service_vip_settings *>(std::calloc(1, sizeof(wub_service_vip_settings)));
        vs->BaseVirtualIP = strdup(r.base);
        vs->Netmask = r.mask != nullptr ? strdup(r.mask) : nullptr;
        s->networkPolicy->vipSettings = vs;
        std::string host = "host" + name;
        dak_host g = grantOf(host.c_str(), 1);
        ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
        // Calling back() on an empty vector is undefined, so the row stops here if nothing was
        // started.
        ASSERT_FALSE(master().starts.empty());
        EXPECT_EQ(master().starts.back().netmask, r.sent) << r.base;
        EXPECT_EQ(master().starts.back().vip, r.base) << r.base;
        // Each service alone holds its addresses: free them for the next row.
        cleanupService(s);
    }
}

TEST_F(Grants, FailedStartsGiveTheHostBackOrPutTheInstanceInError)
{
    // A result of -2 says the host was given back and the instance itself is not at fault. A
    // result of -1 says the instance was put in error and the host is kept.
    struct Row {
        int error;
        int result;
        bool released;
    } rows[] = {{36, -2, true}, {10, -2, true}, {18, -2, true}, {20, -2, true}, {21, -2, true}, {5, -1, false}};
    for (const Row &r : rows) {
        wub_service_t *s = allocated(Def{.max = 1}, 1);
        // Three slots are granted though one instance is allowed. The release must then name all
        // three, which shows that the whole host goes back and not just the slot of the failed
        // instance.
        dak_host g = grantOf("h1", 3);
        ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
        wub_serviceInstance_t *si = instancesOf(s)[0];
        // The state is set to a value that the failing start would not produce. Finding
        // INSTANCE_RUN afterwards proves that the release path left the state alone, while the
        // error path overwrites it.
        setServiceInstanceState(si, INSTANCE_RUN);
        master().releases.clear();
        // The error is switched on only after the grant, so that the instance already exists, and
        // switched off right after the call. Otherwise the next row's grant would fail before its
        // own check.
        master().startError = r.error;
        EXPECT_EQ(startContainer(si), r.result) << r.error;
        master().startError = 0;
        if (r.released) {
            EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:3 flags=0"}) << r.error;
            EXPECT_EQ(si->state, INSTANCE_RUN) << r.error;
            EXPECT_EQ(s->allocation->allocatedSlots, 0) << r.error;
        } else {
            EXPECT_TRUE(master().releases.empty());
            EXPECT_EQ(si->state, INSTANCE_ERROR);
            EXPECT_EQ(si->lastError, r.error);
        }
        // Either way the holder from the earlier successful start is gone, so the instance does
        // not point to a container that its latest start did not produce.
        EXPECT_EQ(si->container, nullptr);
        cleanupService(s);
    }
}

TEST_F(Grants, AGrantWhoseStartsFailOnTheHostDropsTheHostWithItsInstances)
{
    // Two slots at two instances each would make four starts. The first one fails in a way that
    // costs the host, so the remaining three must not be tried; the recorder counts the failed
    // attempt as its one start.
    wub_service_t *s = allocated(Def{.max = 4}, 2);
    master().startError = 36;
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_EQ(s->siList->count, 0);
}

TEST_F(Grants, AStartInsideABatchIsQueuedWithItsDecision)
{
    wub_service_t *s = allocated(Def{.max = 2}, 1);
    master().inBatch = true;
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    // The two queues run in parallel: the n-th entry of chunkschedLink belongs to the n-th
    // instance in chunkLink. A plain slot grant still adds an entry per instance, as otherwise the
    // decisions would slip against the instances when both are popped.
    ASSERT_NE(chunkLink, nullptr);
    ASSERT_EQ(chunkLink->count, 2);
    ASSERT_EQ(chunkschedLink->count, 2);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    EXPECT_EQ(popLink(chunkLink), all[0]);
    EXPECT_EQ(popLink(chunkLink), all[1]);
    EXPECT_STREQ(static_cast<const char *>(popLink(chunkschedLink)), "");
    popLink(chunkschedLink);
    // Queuing a start does not count as starting. The holder is not made and the state does not
    // move until the batch has been answered.
    EXPECT_EQ(all[0]->container, nullptr);
    EXPECT_EQ(all[0]->state, INSTANCE_NULL);
}

TEST_F(Grants, GracefulShutdownUsageAndImpersonationSetTheStartFlags)
{
    // The bits add up independently: the second row is 0x1 for the controller plus 0x100 for
    // usage, and the last is 0x100 plus 0x200 for the user. A collect value of -1 leaves the usage
    // bit off.
    struct Row {
        const char *controller;
        int collect;
        const char *user;
        int flags;
    } rows[] = {
        {"gracefulshutdown", -1, nullptr, 0x1},   {"GRACEFULSHUTDOWN", 1, nullptr, 0x101},
        {"GracefulShutdown", 0, nullptr, 0x0},    {nullptr, 1, "alice", 0x300},
    };
    int n = 0;
    for (const Row &r : rows) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        std::string name = "g" + std::to_string(n++);
#pragma GCC diagnostic pop
        wub_service_t *s = allocated(Def{.name = name.c_str(), .max = 1}, 1);
        dak_container_spec *act = s->context->instanceDefs[0]->activity;
        act->jobController = r.controller != nullptr ? strdup(r.controller) : nullptr;
        // The wait period is set in each row, also in the one without a controller. There 0x1 must
        // stay off, so the period alone does not ask for a graceful shutdown.
        act->controlWaitPeriod = 7;
        s->context->CollectUsage = r.collect;
        s->context->Impersonate = r.user != nullptr ? strdup(r.user) : nullptr;
        dak_host g = grantOf("h1", 1);
        ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
        EXPECT_EQ(master().starts.back().flags, r.flags) << name;
        EXPECT_EQ(master().starts.back().user, r.user != nullptr ? r.user : "") << name;
    }
}

TEST_F(Grants, AnAllocationThatFailsGivesMinusOneForBusyAndMinusTwoOtherwise)
{
    // Callers tell the two failures apart by the result, so which error falls in which group
    // matters. In both cases no allocation may be left on the service.
    struct Row {
        int error;
        int result;
    } rows[] = {{23, -1}, {2, -1}, {29, -2}, {10, -2}};
    for (const Row &r : rows) {
        wub_service_t *s = modeltest::addNew(Def{.name = "x"});
        master().allocError = r.error;
        EXPECT_EQ(acquireAllocation(s), r.result) << r.error;
        EXPECT_EQ(s->allocation, nullptr);
        cleanupService(s);
    }
    wub_service_t *s = modeltest::addNew(Def{.name = "y"});
    dak_free_allocreq(s->context->AllocationSpecification);
    // The pointer is cleared after the free because acquireAllocation reads it next. A missing
    // request yields -1, the same value as a busy master.
    s->context->AllocationSpecification = nullptr;
    EXPECT_EQ(acquireAllocation(s), -1);
}

TEST_F(Grants, ReleasingTheAllocationFreesItAtTheMasterAndForgetsTheId)
{
    wub_service_t *s = allocated(Def{});
    // The pointer is kept because the structure outlives the release; only its id is taken away.
    // That missing id makes the second call return 0 without asking the master again.
    wub_allocation_t *a = s->allocation;
    EXPECT_EQ(releaseAllocation(a, 0), 0);
    EXPECT_EQ(master().frees, std::vector<std::string>{"A1"});
    EXPECT_EQ(a->allocId, nullptr);
    EXPECT_EQ(getAllocation("A1"), nullptr);
    EXPECT_EQ(releaseAllocation(a, 0), 0);
    EXPECT_EQ(master().frees.size(), 1u);
}

TEST_F(Grants, AFailedHostReleaseLeavesTheCountersAsTheMasterHoldsThem)
{
    wub_service_t *s = allocated(Def{.max = 0});
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    wub_allocatedHost_t *h = heldHost(s, "h1");
    master().releaseError = 5;
    // The master is asked first and the counters are lowered only once it agrees. Lowering them
    // before would leave the service believing in fewer slots than the master still charges it
    // for.
    EXPECT_EQ(releaseHost(s, h, HOST_RELEASE_SLOT), -1);
    EXPECT_EQ(releaseHost(s, h, HOST_RELEASE_ALL), -1);
    EXPECT_EQ(h->slots, 3);
    EXPECT_EQ(s->allocation->allocatedSlots, 3);
    master().releaseError = 0;
    EXPECT_EQ(releaseHost(s, h, HOST_RELEASE_SLOT), 0);
    EXPECT_EQ(h->slots, 2);
    EXPECT_EQ(s->allocation->allocatedSlots, 2);
    // The number in the request is how many slots go back, one here, and not the two that remain.
    EXPECT_EQ(master().releases.back(), "A1 h1:1 flags=0");
    EXPECT_EQ(releaseHost(nullptr, h, 0), -1);
}

// A multi-dimensional service with allocation MD1 and decisions granted on h1.
class MdGrants : public Grants {
protected:
    // The service is marked as multi-dimensional before the allocation is attached, and the
    // allocation is planted directly instead of being requested from the master.
    wub_service_t *mdService(int max)
    {
        wub_service_t *s = modeltest::addNew(Def{.name = "md", .max = max});
        s->isMD = 1;
        modeltest::newAllocation(s, "MD1");
        return s;
    }
    // The decision borrows the caller's strings and owns nothing, so they must outlive it and must
    // not be written to or freed. The literals passed by the tests satisfy this. The other fields
    // are zero.
    static kiv_decision_md decision(const char *id, const char *host)
    {
        kiv_decision_md d{};
        d.decisionId = const_cast<char *>(id);
        d.hostName = const_cast<char *>(host);
        return d;
    }
};

TEST_F(MdGrants, ARepeatedDecisionReplacesTheHeldOneWithoutCountingOrStarting)
{
    wub_service_t *s = mdService(5);
    wub_allocation_t *a = s->allocation;
    kiv_decision_md d1 = decision("d1", "h1");
    ASSERT_EQ(addResource2Alloc_md(a, &d1, &x86.rec), 0);
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(master().starts[0].decisionId, "d1");
    wub_allocatedHost_t *h = heldHost(s, "h1");
    ASSERT_NE(h, nullptr);
    // The address is kept just to compare it later. Once the decision is repeated the old record
    // may be freed, so it must not be read through this pointer.
    void *first = hashlookup(h->decisions, "d1");
    EXPECT_EQ(h->decisionCount, 1);
    EXPECT_EQ(a->allocatedUnits, 1);

    // The repeat carries a new resource group and no host type. Being the same decision, it must
    // change attributes without adding a unit.
    Attrs moved{{"rgroup", "rg2"}};
    ASSERT_EQ(addResource2Alloc_md(a, &d1, &moved.rec), 0);
    EXPECT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(h->decisionCount, 1);
    EXPECT_EQ(a->allocatedUnits, 1);
    // A new record has taken the old one's place under the same key. The addresses are sure to
    // differ only if the new record is made before the old one is freed, since an allocator may
    // hand the same block out again.
    EXPECT_NE(hashlookup(h->decisions, "d1"), first);
    EXPECT_EQ(h->decisions->count, 1);
    // The new resource group reaches the instances already on the host.
    EXPECT_STREQ(instancesOf(s)[0]->rgroup, "rg2");

    // A different id on the same host is new capacity: one more decision, one more unit and one
    // more start.
    kiv_decision_md d2 = decision("d2", "h1");
    ASSERT_EQ(addResource2Alloc_md(a, &d2, &x86.rec), 0);
    EXPECT_EQ(master().starts.size(), 2u);
    EXPECT_EQ(h->decisionCount, 2);
    EXPECT_EQ(a->allocatedUnits, 2);
}

TEST_F(MdGrants, ReleasingAHostSendsItsDecisionsAndRefusesOneSlot)
{
    wub_service_t *s = mdService(5);
    kiv_decision_md d1 = decision("d1", "h1");
    ASSERT_EQ(addResource2Alloc_md(s->allocation, &d1, &x86.rec), 0);
    wub_allocatedHost_t *h = heldHost(s, "h1");
    // A host held through decisions has no single slot to give back, so the request is refused
    // before anything reaches the master.
    EXPECT_EQ(releaseHost(s, h, HOST_RELEASE_SLOT), -1);
    EXPECT_TRUE(master().releases.empty());
    // As with slots, a refused release leaves the count standing. The unit is subtracted only when
    // the later release succeeds, and that request names the decisions by id.
    master().releaseError = 5;
    EXPECT_EQ(releaseHost(s, h, HOST_RELEASE_ALL), -1);
    EXPECT_EQ(s->allocation->allocatedUnits, 1);
    master().releaseError = 0;
    EXPECT_EQ(releaseHost(s, h, HOST_RELEASE_BLOCKED), 0);
    EXPECT_EQ(master().releases.back(), "MD1 md flags=3 d1");
    EXPECT_EQ(s->allocation->allocatedUnits, 0);
}

TEST_F(MdGrants, TheDemandIsReallocatedWithTheUnitsAskedAndKeptOtherwise)
{
    wub_service_t *s = mdService(5);
    auto *req = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
    req->subDemandCount = 1;
    req->subDemands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(void *)));
    req->subDemands[0] = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
    // The stored demand is the standing one. A reallocation sends the units asked for and then
    // puts this 5 back, so the master sees units=0 while the context still says 5. The new
    // resource requirement, in contrast, is kept.
    req->subDemands[0]->maxUnits = 5;
    s->context->allocationRequestMd = req;
    EXPECT_EQ(reallocMDRes(s, 0, "select(x)"), 0);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"MD1 units=0"});
    EXPECT_EQ(req->subDemands[0]->maxUnits, 5);
    EXPECT_STREQ(req->subDemands[0]->resourceRequirement, "select(x)");
    // During recovery the call gives up before contacting the master, which the unchanged count of
    // one reallocation confirms. The flag stays set for the negative amount too.
    s->inRecovery = 1;
    EXPECT_EQ(reallocMDRes(s, 2, nullptr), -1);
    EXPECT_EQ(reallocMDRes(s, -1, nullptr), -1);
    EXPECT_EQ(master().reallocs.size(), 1u);
}

TEST_F(Grants, AReclaimOfMoreThanHeldProceedsAsAReclaimOfAll)
{
    wub_service_t *s = allocated(Def{.max = 5, .ratio = "1:1"});
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    ASSERT_EQ(s->siList->count, 3);
    // The reclaim names 5 slots while 3 are held. The request is also an output: it is cut down to
    // 3, so the caller can see what was really taken.
    dak_host r = grantOf("h1", 5);
    ASSERT_EQ(reclaimResource2Alloc(s->allocation, &r), 0);
    EXPECT_EQ(r.slots, 3);
    EXPECT_EQ(s->siList->count, 0);
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_EQ(s->allocation->allocatedSlots, 0);
    EXPECT_EQ(master().signals.size(), 3u);
    // The instances leave the list at once, but their containers have only been signalled. The
    // holders stay on the kill list so that the containers are still followed.
    EXPECT_EQ(wub->delcontainer->count, 3);
}

TEST_F(Grants, APartialReclaimKeepsTheInstancesTheRemainingSlotsCarry)
{
    wub_service_t *s = allocated(Def{.max = 6, .ratio = "2:1"});
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    ASSERT_EQ(s->siList->count, 6);
    // These pointers are compared afterwards and not followed, since the last two instances are
    // released by then.
    std::vector<wub_serviceInstance_t *> before = instancesOf(s);
    // Taking 1 of 3 slots leaves 2, which carry 2 * 2 = 4 instances, so two of the six have to go.
    dak_host r = grantOf("h1", 1);
    ASSERT_EQ(reclaimResource2Alloc(s->allocation, &r), 0);
    EXPECT_EQ(s->siList->count, 4);
    EXPECT_EQ(heldHost(s, "h1")->slots, 2);
    // The most recent instances go first.
    std::vector<wub_serviceInstance_t *> after = instancesOf(s);
    EXPECT_EQ(after, std::vector<wub_serviceInstance_t *>(before.begin(), before.begin() + 4));
}

TEST_F(Grants, WithHoldSlotAReclaimDelaysTheReleases)
{
    wub_service_t *s = allocated(Def{.max = 3}, 1);
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    dak_host r = grantOf("h1", 2);
    ASSERT_EQ(reclaimResource2Alloc(s->allocation, &r), 0);
    // Here a reclaim only starts the release. Two instances are signalled and counted as
    // releasing, yet the list and the host's slots keep their old size of 3 until the containers
    // end.
    EXPECT_EQ(s->siList->count, 3);
    EXPECT_EQ(s->releasingCount, 2);
    ASSERT_EQ(master().signals.size(), 2u);
    EXPECT_EQ(master().signals[0].flags, 0x200002);
    EXPECT_EQ(heldHost(s, "h1")->slots, 3);
}

// Instances a slot carries may be given up to the int range's end, by
// MaxInstancesPerSlot or by the ratio: a grant still starts up to the maximum, and
// a reclaim keeps what the remaining slots carry instead of releasing everything.
TEST_F(Grants, APerSlotFactorAtTheIntRangesEndStartsAndKeepsEveryInstance)
{
    struct Case {
        int perSlot;
        const char *ratio;
    };
    // The same factor arrives by two routes, as the per-slot number and as the left side of the
    // ratio, and both must come out alike.
    const Case cases[] = {{INT_MAX, nullptr}, {1, "2147483647:1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ratio != nullptr ? c.ratio : "-") + " perSlot " + std::to_string(c.perSlot));
        wub_service_t *s = allocated(Def{.max = 4, .ratio = c.ratio}, c.perSlot);
        dak_host g = grantOf("h1", 2);
        ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
        EXPECT_EQ(master().starts.size(), 4u);
        // Two slots times INT_MAX is 4294967294, which does not fit in an int. A product that
        // wrapped to a negative limit would report the host as full; the answer 0 says there is
        // still room.
        EXPECT_EQ(beyondMaxInstancesPerHost(s, "h1", INT_MAX, 1), 0) << "two slots carry more than four";
        dak_host more = grantOf("h1", 1);
        ASSERT_EQ(addResource2Alloc(s->allocation, &more, &x86.rec), 0);
        EXPECT_EQ(master().starts.size(), 4u) << "the service is full";

        dak_host r = grantOf("h1", 1);
        // One of three slots goes, and the two left still carry far more than four instances.
        // Nothing is signalled, but the slot counts drop from 3 to 2.
        ASSERT_EQ(reclaimResource2Alloc(s->allocation, &r), 0);
        EXPECT_EQ(s->siList->count, 4);
        EXPECT_TRUE(master().signals.empty());
        ASSERT_NE(heldHost(s, "h1"), nullptr);
        EXPECT_EQ(heldHost(s, "h1")->slots, 2);
        EXPECT_EQ(s->allocation->allocatedSlots, 2);
        // The test framework sets the fixture up once per test, so each case resets it by hand;
        // the next case expects exactly four recorded starts. Ending with SetUp also leaves the
        // framework's final TearDown a fixture to take down.
        dropHoldersAndAllocations();
        TearDown();
        SetUp();
    }
}

// Holding slots, a reclaim hands over reclaimed slots times MaxInstancesPerSlot
// instances, which at that factor's end is every instance on the host.
TEST_F(Grants, WithHoldSlotAReclaimAtTheLargestPerSlotFactorHandsEveryInstanceOver)
{
    wub_service_t *s = allocated(Def{.max = 4}, INT_MAX);
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    ASSERT_EQ(s->siList->count, 4);
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    // Two reclaimed slots times INT_MAX overflows an int, so the number to hand over must be
    // bounded by the four instances present.
    dak_host r = grantOf("h1", 2);
    ASSERT_EQ(reclaimResource2Alloc(s->allocation, &r), 0);
    EXPECT_EQ(s->releasingCount, 4);
    EXPECT_EQ(master().signals.size(), 4u);
    EXPECT_EQ(heldHost(s, "h1")->slots, 3) << "the slots go back when the containers end";
}

TEST_F(Grants, TheKillFlagsWordFollowsTheReleaseKind)
{
    // Kinds 0x10, 0x20 and 0x40 are moved up 16 bits and joined with 2, so 0x20 gives 0x200002,
    // and the combination 0x60 gives 0x600002. Kind 1 has a flag of its own, and 3 matches neither
    // form and gives 0.
    struct Row {
        int kind;
        int flags;
    } rows[] = {{0, 0}, {1, 0x20}, {0x10, 0x100002}, {0x20, 0x200002}, {0x40, 0x400002}, {0x60, 0x600002}, {3, 0}};
    // The call needs a handle that is not null. The address of the table serves, on the condition
    // that nothing reads through it.
    dak_handle_t *any = reinterpret_cast<dak_handle_t *>(&rows);
    for (const Row &r : rows) {
        ASSERT_EQ(terminateContainer(any, "c9", r.kind), 0);
        EXPECT_EQ(master().signals.back().flags, r.flags) << r.kind;
        EXPECT_EQ(master().signals.back().signal, 9);
        EXPECT_EQ(master().signals.back().id, "c9");
    }
    EXPECT_EQ(terminateContainer(nullptr, "c9", 0), -1);
    EXPECT_EQ(dak_errno, 1);
}

TEST_F(Grants, TerminatingAServiceSendsOneBatchAndSettlesEachHolder)
{
    wub_service_t *s = allocated(Def{.max = 3}, 1);
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    for (wub_serviceInstance_t *si : instancesOf(s))
        setServiceInstanceState(si, INSTANCE_RUN);
    // The answers belong to the containers in the order they were signalled: c1 ended normally, c2
    // is already gone and c3 was refused.
    master().chunkResults = {0, 16, 5};
    ASSERT_EQ(terminateSIList(s), 0);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 max=0 min=0 flags=2"});
    ASSERT_EQ(master().signals.size(), 3u);
    for (const Signal &sg : master().signals) {
        EXPECT_EQ(sg.signal, 9);
        EXPECT_EQ(sg.flags, 0);
    }
    // The instance list empties whatever the single answers were; what differs is the fate of the
    // holders.
    EXPECT_EQ(s->siList->count, 0);
    // Ended and gone holders are freed; the refused one waits on the kill list.
    EXPECT_EQ(getContainer("c1"), nullptr);
    EXPECT_EQ(getContainer("c2"), nullptr);
    EXPECT_NE(getContainer("c3"), nullptr);
    EXPECT_EQ(wub->delcontainer->count, 1);
    EXPECT_EQ(chunkLink->count, 0);
}

TEST_F(Grants, ReleasesAtOnceWithDelayAndOnRequest)
{
    wub_service_t *s = allocated(Def{.max = 4}, 1);
    dak_host g = grantOf("h1", 4);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);

    // A finished container goes without a signal.
    all[0]->container->container->state = DAK_CONTAINER_FINISH;
    EXPECT_EQ(releaseInstance(all[0], 1), 0);
    EXPECT_TRUE(master().signals.empty());
    EXPECT_EQ(getContainer("c1"), nullptr);

    // With delay: signalled with the kind, the record stays and counts as releasing.
    EXPECT_EQ(delayReleaseInstance(all[1], SI_FLAG_RELEASE_BLOCKED, 1), 0);
    ASSERT_EQ(master().signals.size(), 1u);
    // This is kind 0x40 from the kill flags table, moved up 16 bits and joined with 2.
    EXPECT_EQ(master().signals[0].flags, 0x400002);
    EXPECT_EQ(s->releasingCount, 1);
    EXPECT_EQ(s->siList->count, 3);

    // Already stopping: the flags are added, nothing is sent again.
    all[2]->flags |= SI_FLAG_RELEASE_GONE;
    EXPECT_EQ(delayReleaseInstance(all[2], SI_FLAG_RELEASE, 1), 0);
    EXPECT_EQ(master().signals.size(), 1u);
    EXPECT_EQ(all[2]->flags & (SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE), SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE);
    EXPECT_EQ(s->releasingCount, 2);

    // Without a container the end is made up at once: the instance ends and goes.
    kiv::model::dropHolder(all[3]->container);
    all[3]->container = nullptr;
    EXPECT_EQ(delayReleaseInstance(all[3], SI_FLAG_RELEASE, 7), 0);
    EXPECT_EQ(s->siList->count, 2);
    // The instance ended straight away, so it never waits for an end and the count stays at the
    // two before it.
    EXPECT_EQ(s->releasingCount, 2);

    // Stopping an instance whose container is already gone sets it to NULL at once.
    master().signals.clear();
    // The double is replaced by one that fails with 16, the code the batched termination also
    // treats as a container that is gone.
    kiv::model::master.signalContainer = [](dak_handle_t *, dak_container_signal_req *) { return fail(16); };
    wub_serviceInstance_t *si = all[1];
    // The flags left by the delayed release above are cleared, as an instance marked as stopping
    // would not be signalled again.
    si->flags = 0;
    setServiceInstanceState(si, INSTANCE_RUN);
    EXPECT_EQ(stopServiceInstance(si), 0);
    EXPECT_EQ(si->state, INSTANCE_NULL);
    EXPECT_EQ(si->container, nullptr);
}

TEST_F(Grants, ReleasingTheLastInstanceWithItsSlotDropsTheHost)
{
    wub_service_t *s = allocated(Def{.max = 1}, 1);
    dak_host g = grantOf("h1", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_EQ(releaseInstance(instancesOf(s)[0], 2), 0);
    // Its one slot goes back with the instance, which leaves the host with none, so the host is
    // dropped too.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:1 flags=0"});
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_EQ(s->siList->count, 0);
}

}  // namespace

namespace {

TEST_F(Grants, TheActivityForAHostTypeIsTheExactOneElseTheFirstForAll)
{
    wub_service_t *s = modeltest::addNew(Def{});
    wub_service_context *ctx = s->context;
    std::free(ctx->instanceDefs[0]->hostType);
    ctx->instanceDefs[0]->hostType = strdup("ALL");
    // Room is made for two definitions and the closing null. instanceDefCount has to be raised
    // along with it, as the lookup results below are positions in this array.
    ctx->instanceDefs = static_cast<wub_service_instance_def **>(std::realloc(ctx->instanceDefs, 3 * sizeof(void *)));
    ctx->instanceDefs[1] = static_cast<wub_service_instance_def *>(std::calloc(1, sizeof(wub_service_instance_def)));
    ctx->instanceDefs[1]->hostType = strdup("X86_64");
    ctx->instanceDefs[2] = nullptr;
    ctx->instanceDefCount = 2;
    // The exact match at position 1 wins over the ALL entry in front of it, so the search cannot
    // stop at the first entry that would do.
    EXPECT_EQ(getSiDef(s, "X86_64"), 1);
    EXPECT_EQ(getSiDef(s, "NTX64"), 0);
    // Host types are compared with regard to case, so the lower-case spelling misses the exact
    // entry and falls back to ALL.
    EXPECT_EQ(getSiDef(s, "x86_64"), 0);
    EXPECT_EQ(getSiDef(s, nullptr), -1);
    std::free(ctx->instanceDefs[0]->hostType);
    ctx->instanceDefs[0]->hostType = strdup("LINUX86");
    EXPECT_EQ(getSiDef(s, "NTX64"), -1);
    EXPECT_EQ(getFencingDef(s, "X86_64"), -1);
}

TEST_F(Grants, AnUndetectedHostTypeIsGivenBackBeforeAnyStart)
{
    wub_service_t *s = allocated(Def{.max = 4}, 1);
    Attrs undetected{{"type", "unknown_auto_detect"}, {"rgroup", "rg1"}};
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &undetected.rec), 0);
    EXPECT_TRUE(master().starts.empty());
    // The host goes back with flags=0, unlike a host whose type is known but has no definition,
    // which goes back with flags=2.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=0"});
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_EQ(s->siList->count, 0);
}

TEST_F(Grants, AnUnmetAffinityGivesTheHostBack)
{
    wub_service_t *s = allocated(Def{.max = 4}, 1);
    // No service B runs on h1, so the hard affinity cannot be met. It is checked before any start,
    // and the grant is handed back whole.
    enqueueLink(s->affinityHard, strdup("B"));
    dak_host g = grantOf("h1", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    EXPECT_TRUE(master().starts.empty());
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:1 flags=0"});
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
}

TEST_F(Grants, AnIndexPerHostIsTakenAgainOnceItsInstanceEnded)
{
    wub_service_t *s = allocated(Def{.max = 4}, 1);
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    EXPECT_EQ(all[2]->indexPerHost, 3);
    // The finished instance stays in the list but gives up its index. The next one takes the free
    // 1 and not 4, while its place in the list is still the fourth.
    setServiceInstanceState(all[0], INSTANCE_FINISH);
    ASSERT_EQ(acquireInstance(s, heldHost(s, "h1"), nullptr, 0), 0);
    EXPECT_EQ(instancesOf(s)[3]->indexPerHost, 1);
    EXPECT_EQ(master().starts.back().index, 1);
}

TEST_F(Grants, AContainerIdSeenBeforeTakesTheOldHoldersPlace)
{
    wub_service_t *s = allocated(Def{.max = 2}, 1);
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    // The id c1 already belongs to the first instance. The older link has to be cut, as otherwise
    // two instances would claim one container and an end reported for c1 could not be settled
    // clearly.
    ASSERT_EQ(createKIVContainerHolder(all[1], "c1", nullptr), 0);
    EXPECT_EQ(all[0]->container, nullptr);
    ASSERT_NE(getContainer("c1"), nullptr);
    EXPECT_EQ(getContainer("c1")->instance, all[1]);
    EXPECT_EQ(all[1]->container, getContainer("c1"));
    EXPECT_EQ(createKIVContainerHolder(nullptr, "c1", nullptr), -1);
}

TEST_F(Grants, WithHoldSlotATerminationDelaysEveryReleaseInOneBatch)
{
    wub_service_t *s = allocated(Def{.max = 3}, 1);
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    // Answer 6 is taken as a container that is gone and 5 as a refusal, in the order of the
    // instances.
    master().chunkResults = {0, 6, 5};
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    ASSERT_EQ(terminateSIList(s), 0);
    ASSERT_EQ(master().signals.size(), 3u);
    EXPECT_EQ(master().signals[0].flags, 0x200002);
    // A container already gone has its end made up, which ends its instance; a
    // refused one is killed later; the others wait for their ends.
    EXPECT_EQ(s->siList->count, 2);
    // The refused instance counts as releasing along with the accepted one, since its container
    // still has to end.
    EXPECT_EQ(s->releasingCount, 2);
    EXPECT_EQ(instancesOf(s), (std::vector<wub_serviceInstance_t *>{all[0], all[2]}));
    EXPECT_EQ(wub->delcontainer->count, 1);
    EXPECT_EQ(wub->containers->count, 2);
}

TEST_F(Grants, ABatchThatCannotEndSendsItsHoldersToTheKillList)
{
    wub_service_t *s = allocated(Def{.max = 3}, 1);
    dak_host g = grantOf("h1", 3);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    // The replacement fails without filling in its output arguments, so there is no answer for any
    // single container and the results must not be read. The three holders are then treated like
    // refused ones.
    kiv::model::master.endChunk = [](dak_handle_t *, dak_chunkret_t ***, int *) { return fail(5); };
    ASSERT_EQ(terminateSIList(s), 0);
    EXPECT_EQ(wub->delcontainer->count, 3);
    EXPECT_EQ(chunkLink->count, 0);
}

TEST_F(Grants, AnAllocationThatCannotBeFreedHasItsInstancesTerminated)
{
    wub_service_t *s = allocated(Def{.max = 2}, 1);
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    // When the master will not free the allocation, the release falls back on the steps of a
    // service termination: the demand is cut to zero and the containers are signalled. The id is
    // forgotten even so, while the call still reports -1.
    kiv::model::master.allocfree = [](dak_handle_t *, char **) { return fail(4); };
    wub_allocation_t *a = s->allocation;
    EXPECT_EQ(releaseAllocation(a, 0), -1);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 max=0 min=0 flags=2"});
    EXPECT_EQ(master().signals.size(), 2u);
    EXPECT_EQ(s->siList->count, 0);
    EXPECT_EQ(a->allocId, nullptr);
    EXPECT_EQ(getAllocation("A1"), nullptr);
}

TEST_F(Grants, StoppingWithHoldSlotReleasesWithDelay)
{
    wub_service_t *s = allocated(Def{.max = 1}, 1);
    dak_host g = grantOf("h1", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    wub_serviceInstance_t *si = instancesOf(s)[0];
    // A stop on request must also clear the restart history, so a value other than zero is planted
    // to make the reset visible.
    si->restartCount = 4;
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    EXPECT_EQ(stopServiceInstance(si), 0);
    EXPECT_EQ(si->restartCount, 0);
    EXPECT_EQ(si->flags, SI_FLAG_STOPPED | SI_FLAG_RELEASE_GONE);
    ASSERT_EQ(master().signals.size(), 1u);
    EXPECT_EQ(master().signals[0].flags, 0x100002);
    // A stop is not counted as a release, even though the signal goes out with a release kind.
    EXPECT_EQ(s->releasingCount, 0);

    // Without it the signal carries no kind and the instance waits for the end.
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
    // The first stop left its flags behind; clearing them lets the second call signal the instance
    // again.
    si->flags = 0;
    EXPECT_EQ(stopServiceInstance(si), 0);
    EXPECT_EQ(master().signals.back().flags, 0);
    EXPECT_EQ(si->flags, SI_FLAG_STOPPED);
    EXPECT_NE(si->container, nullptr);
}

TEST_F(Grants, RunningCleanupCommandsAreKilled)
{
    wub_service_t *s = allocated(Def{});
    // The two hosts differ in cleanup state, and only the one in state 2 has its container
    // signalled. Host h3 is queued without a record in hostStats, so the walk must cope with a
    // failed lookup.
    for (auto [host, state, id] : {std::tuple{"h1", 2, "cc1"}, std::tuple{"h2", 3, "cc2"}}) {
        auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
        st->host = strdup(host);
        st->cleanupState = state;
        st->cleanupContainerId = strdup(id);
        hashinstall(s->hostStats, host, st);
        enqueueLink(s->cleanupHosts, strdup(host));
    }
    enqueueLink(s->cleanupHosts, strdup("h3"));
    EXPECT_EQ(terminateCleanupContainer(s), s);
    ASSERT_EQ(master().signals.size(), 1u);
    EXPECT_EQ(master().signals[0].id, "cc1");
    EXPECT_EQ(master().signals[0].flags, 0);
}

TEST_F(Grants, ReleasingAHostsInstancesEmptiesItsQueueAndTheCounts)
{
    wub_service_t *s = allocated(Def{.max = 2}, 1);
    dak_host g = grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    // This brings the counts per state up to date. Without a count of 2 to begin with, the final 0
    // would not show that the release subtracts its instances.
    checkServiceInstances(s, nullptr, -1);
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 2);
    wub_allocatedHost_t *h = heldHost(s, "h1");
    // The delayed form signals both instances but leaves them in the host's queue, so the
    // immediate release that follows still finds both and must not signal them again.
    EXPECT_EQ(delayReleaseHostInstance(s, h, SI_FLAG_RELEASE, 1), 0);
    EXPECT_EQ(master().signals.size(), 2u);
    EXPECT_EQ(h->instances->count, 2);
    EXPECT_EQ(releaseHostInstance(s, h), 0);
    EXPECT_EQ(h->instances->count, 0);
    EXPECT_EQ(s->siList->count, 0);
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 0);
    // Released without a signal of their own, the containers wait on the kill list.
    EXPECT_EQ(master().signals.size(), 2u);
    EXPECT_EQ(wub->delcontainer->count, 2);
}

}  // namespace
