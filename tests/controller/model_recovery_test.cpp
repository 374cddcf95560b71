// Recovery from registration replies built by hand, against recording doubles of
// the master: allocations with and without a known service, reclaims, containers
// in every state, cleanup and fencing containers, the stored metadata, and the
// multi-dimensional client with its decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/libmem.h"
#include "tests/controller/grant_support.h"
#include "tests/support/daemon_log.h"

using namespace granttest;
using modeltest::Def;

namespace {

// Master calls in order: "free A9", "kill c9 flags=0", "release ...", "meta A1,A2".
std::vector<std::string> &seq()
{
    // A function-local static, because the doubles below are lambdas without captures and need a
    // place they can reach to record in. It outlives a test, so SetUp clears it.
    static std::vector<std::string> v;
    return v;
}

// The metadata that the getMetadata double hands out, keyed by allocation id, with values such as
// "0 7 0". A case fills it before it runs the recovery.
std::map<std::string, std::string> &stored()
{
    static std::map<std::string, std::string> m;
    return m;
}

// The string is a heap copy, because the reply that receives the value frees it.
dak_value text(const char *s)
{
    dak_value v{};
    v.type = DAK_VALUE_STRING;
    v.value.str = strdup(s);
    return v;
}

struct HostSlots {
    const char *host;
    int slots;
};

// A classic allocation as the registration reply lists it.
dak_allocation allocation(const char *id, const char *name, std::vector<HostSlots> hosts)
{
    dak_allocation a{};
    a.allocId = strdup(id);
    // A null name leaves the request null, which is how a case builds an allocation that cannot be
    // mapped to a service.
    if (name != nullptr) {
        a.request = static_cast<dak_allocreq *>(std::calloc(1, sizeof(dak_allocreq)));
        a.request->name = strdup(name);
    }
    a.hostCount = static_cast<int>(hosts.size());
    // The extra element keeps the size above zero for an empty host list, where calloc may return
    // null.
    a.hosts = static_cast<dak_host *>(std::calloc(hosts.size() + 1, sizeof(dak_host)));
    a.hostAttrs = static_cast<dak_hostattr *>(std::calloc(hosts.size() + 1, sizeof(dak_hostattr)));
    for (size_t i = 0; i < hosts.size(); i++) {
        a.hosts[i].hostName = strdup(hosts[i].host);
        a.hosts[i].slots = hosts[i].slots;
        // Both attributes are attached to every host. The rgroup value matters to the cases, which
        // expect to find rg1 again in the recovered instances.
        a.hostAttrs[i].count = 2;
        a.hostAttrs[i].attrs = static_cast<dak_attribute *>(std::calloc(2, sizeof(dak_attribute)));
        a.hostAttrs[i].attrs[0] = dak_attribute{strdup("type"), text("X86_64")};
        a.hostAttrs[i].attrs[1] = dak_attribute{strdup("rgroup"), text("rg1")};
    }
    return a;
}

// A readable row for one container of a reply. The tag decides what the container is for: a number
// is the instance's index, while cleanup and fencing containers carry a prefix and a name. A null
// alloc or decision means that the reply has none.
struct Ctr {
    const char *id;
    const char *alloc;
    const char *host;
    int state;
    const char *tag;
    const char *decision = nullptr;
    int flags = 0;
    int status = 0;
    const char *client = "KIV_SERVICE_CONTROLLER";
};

dak_container_t container(const Ctr &c)
{
    dak_container_t k{};
    // Null stays null, so that a missing field in a row is a missing field in the reply. strdup
    // itself does not accept null.
    auto dup = [](const char *s) { return s != nullptr ? strdup(s) : nullptr; };
    k.containerId = dup(c.id);
    k.allocId = dup(c.alloc);
    k.hostName = dup(c.host);
    k.state = c.state;
    k.tag = dup(c.tag);
    k.decisionId = dup(c.decision);
    k.flags = c.flags;
    k.value1 = c.status;
    k.clientName = dup(c.client);
    return k;
}

// The three classic replies; freed with the library's release functions.
struct Replies {
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    dak_reclaim_info_reply reclaims{};
    // Takes over the strings and arrays inside the given allocations, since the structs are copied
    // flat and the destructor frees what they point to. A Replies object must therefore not be
    // copied, and an allocation must not go into two of them.
    Replies(std::vector<dak_allocation> a, std::vector<Ctr> c)
    {
        allocs.allocationCount = static_cast<int>(a.size());
        allocs.allocations = static_cast<dak_allocation *>(std::calloc(a.size() + 1, sizeof(dak_allocation)));
        for (size_t i = 0; i < a.size(); i++)
            allocs.allocations[i] = a[i];
        containers.containerCount = static_cast<int>(c.size());
        containers.containers = static_cast<dak_container_t *>(std::calloc(c.size() + 1, sizeof(dak_container_t)));
        for (size_t i = 0; i < c.size(); i++)
            containers.containers[i] = container(c[i]);
    }
    // Adds the single reclaim entry of the reply, asking for the given slots on one host. It has
    // to come before run() and at most once, because a second call would replace the array without
    // freeing it.
    void reclaim(const char *allocId, const char *host, int slots)
    {
        reclaims.reclaimCount = 1;
        // The leading :: is needed, since inside the class the plain name means this method and
        // not the library's struct.
        reclaims.reclaims = static_cast<::reclaim *>(std::calloc(1, sizeof(::reclaim)));
        reclaims.reclaims[0].allocId = strdup(allocId);
        reclaims.reclaims[0].hostCount = 1;
        reclaims.reclaims[0].hosts = static_cast<dak_host *>(std::calloc(1, sizeof(dak_host)));
        reclaims.reclaims[0].hosts[0].hostName = strdup(host);
        reclaims.reclaims[0].hosts[0].slots = slots;
    }
    ~Replies()
    {
        // The clear functions release what the replies hold and not the reply structs, which are
        // members of this object.
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
    }
    // Without an earlier call to reclaim() the third reply is zeroed and so lists no reclaims.
    int run() { return recovery(&allocs, &containers, &reclaims); }
};

// Compares the level and the whole text, so a change of wording or even of leading spaces in a log
// message shows up in the cases.
bool hasLine(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (auto &[l, t] : log.lines())
        if (l == level && t == text)
            return true;
    return false;
}

// Replaces part of the master's calls with recorders that append to seq(), so that cases can check
// the order between different kinds of call. Starts and reallocations are still read from
// master(), which the base fixture provides.
class Recovery : public Grants {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so that nothing it installs can overwrite the entries
        // replaced below.
        Grants::SetUp();
        seq().clear();
        stored().clear();
        // Containers started meanwhile get ids no reply uses.
        master().nextContainer = 100;
        auto &mc = kiv::model::master;
        // Records the call and reports success with 0, as the other doubles here do.
        mc.allocfree = [](dak_handle_t *, char **id) {
            seq().push_back("free " + str(*id));
            return 0;
        };
        // The multi-dimensional call shares this recorder, so a freed allocation reads the same in
        // seq() for both clients.
        mc.allocfreeMd = mc.allocfree;
        // A signal other than SIGKILL adds " sig" to the entry. An expected "kill c9 flags=0"
        // therefore also checks that SIGKILL was sent.
        mc.signalContainer = [](dak_handle_t *, dak_container_signal_req *r) {
            seq().push_back("kill " + str(r->containerId) + " flags=" + std::to_string(r->flags)
                            + (r->signalNumber == SIGKILL ? "" : " sig"));
            return 0;
        };
        // Lists the hosts with their slots in the order of the request; giving back one slot on h1
        // reads "release A1 h1:1".
        mc.release = [](dak_handle_t *, dak_releasereq *r) {
            std::string s = "release " + str(r->allocId);
            for (int i = 0; i < r->hostCount; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
                s += " " + str(r->hosts[i].hostName) + ":" + std::to_string(r->hosts[i].slots);
#pragma GCC diagnostic pop
            seq().push_back(s);
            return 0;
        };
        // Here the ids of the decisions are listed instead of hosts and slots, as in "releaseMd M1
        // d2 d9".
        mc.releaseMd = [](dak_handle_t *, kiv_releasereq_md *r) {
            std::string s = "releaseMd " + str(r->allocId);
            for (int i = 0; i < r->decisionIdCount; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
                s += " " + str(r->decisionIds[i]);
#pragma GCC diagnostic pop
            seq().push_back(s);
            return 0;
        };
        // Records the keys asked for, but answers with just those that stored() knows. A key
        // without metadata is missing from the reply and the call still succeeds, so recovery has
        // to cope with an empty answer.
        mc.getMetadata = [](dak_handle_t *, dak_metadata_req *r, dak_metadata_reply *out) {
            std::string s = "meta";
            std::vector<std::string> found;
            for (int i = 0; i < r->itemCount; i++) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
                s += " " + str(r->items[i].key);
#pragma GCC diagnostic pop
                if (stored().count(str(r->items[i].key)))
                    found.push_back(str(r->items[i].key));
            }
            seq().push_back(s);
            out->itemCount = static_cast<int>(found.size());
            out->items = static_cast<dak_metadata_info *>(std::calloc(found.size() + 1, sizeof(dak_metadata_info)));
            for (size_t i = 0; i < found.size(); i++)
                out->items[i] = dak_metadata_info{strdup(found[i].c_str()), strdup(stored()[found[i]].c_str())};
            return 0;
        };
        // Dropped so that recovery has to find the supervisor allocation in the replies. The
        // string is owned, so it is freed before the pointer is reset.
        std::free(wub->supervisorAllocId);
        wub->supervisorAllocId = nullptr;
        wub->mdsRecoveryPending = 0;
    }
    void TearDown() override
    {
        // What recovery registered is dropped while the model still exists, so this has to come
        // before the base fixture's own tear-down.
        dropHoldersAndAllocations();
        std::free(wub->supervisorAllocId);
        // The reset matters because some cases call TearDown and SetUp themselves between rows,
        // and the framework tears down once more at the end.
        wub->supervisorAllocId = nullptr;
        Grants::TearDown();
    }
    // Adds a registered service whose max bounds both the instances and the slots. With one
    // instance per slot the two can be compared directly: 2 slots carry 2 instances.
    wub_service_t *svc(const char *name, int max = 3)
    {
        wub_service_t *s = modeltest::addNew(Def{.name = name, .max = max});
        s->context->MaxInstancesPerSlot = 1;
        s->context->AllocationSpecification->maxslots = max;
        return s;
    }
    // The kill entries in their recorded order. rfind with position 0 looks at the start of the
    // string alone, so it works as a prefix test.
    std::vector<std::string> kills()
    {
        std::vector<std::string> v;
        for (const std::string &e : seq())
            if (e.rfind("kill ", 0) == 0)
                v.push_back(e);
        return v;
    }
};

// Returns null when no instance has that number, which cases also use to check that an instance is
// gone.
wub_serviceInstance_t *bySeqno(wub_service_t *s, int seqno)
{
    for (wub_serviceInstance_t *si : instancesOf(s))
        if (si->seqno == seqno)
            return si;
    return nullptr;
}

TEST_F(Recovery, AnAllocationOfNoServiceIsFreedAndItsContainerEndedWhileKnownOnesAreAdopted)
{
    // Only svc1 is registered, so A9 names an unknown service. Its container c9 has to go with it,
    // while the containers of A1 are adopted under the index given in their tag.
    wub_service_t *s = svc("svc1");
    Replies r({allocation("A9", "ghost", {{"h1", 1}}), allocation("A1", "svc1", {{"h1", 2}})},
              {{"c9", "A9", "h1", DAK_CONTAINER_RUN, "1"},
               {"c1", "A1", "h1", DAK_CONTAINER_RUN, "1"},
               {"c2", "A1", "h1", DAK_CONTAINER_START, "2", nullptr, SI_FLAG_RELEASE << 16},
               {"c7", "A1", "h1", DAK_CONTAINER_ERROR, "3"}});
    kivtest::DaemonLog log;
    EXPECT_EQ(r.run(), 0);
    ASSERT_GE(seq().size(), 2u);
    // The allocation is freed while the allocations are read, before any container is looked at.
    // By the time c9 is reached, A9 is unknown and the container is ended.
    EXPECT_EQ(seq()[0], "free A9");
    EXPECT_EQ(seq()[1], "kill c9 flags=0");
    // c7 reports ERROR, which recovery does not expect here, yet it is logged and not killed.
    EXPECT_EQ(kills().size(), 1u);
    EXPECT_TRUE(hasLine(log, 3, "recoveryAllocation(): cannot find service <ghost> for allocation <A9>, free allocation"));
    EXPECT_TRUE(hasLine(log, 3, "assignContainer(): Does not expect container <c7> state <ERROR> for service <svc1>"));

    ASSERT_NE(s->allocation, nullptr);
    EXPECT_EQ(getAllocation("A1"), s->allocation);
    EXPECT_EQ(getAllocation("A9"), nullptr);
    EXPECT_EQ(s->allocation->allocatedSlots, 2);
    // The request that came with the allocation becomes the active one, so the service knows what
    // it has asked for.
    ASSERT_NE(s->activeAllocReq, nullptr);
    EXPECT_STREQ(s->activeAllocReq->name, "svc1");
    wub_allocatedHost_t *h = heldHost(s, "h1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->instances->count, 3);
    // The unexpected ERROR container still gets an instance, left in INSTANCE_NULL and linked to
    // its holder. That makes 3 instances on the host, although it has 2 slots.
    struct Want {
        int seqno;
        int state;
        const char *container;
    } want[] = {{1, INSTANCE_RUN, "c1"}, {2, INSTANCE_START, "c2"}, {3, INSTANCE_NULL, "c7"}};
    for (const Want &w : want) {
        wub_serviceInstance_t *si = bySeqno(s, w.seqno);
        ASSERT_NE(si, nullptr) << w.seqno;
        EXPECT_EQ(si->state, w.state) << w.seqno;
        ASSERT_NE(si->container, nullptr);
        EXPECT_STREQ(si->container->id, w.container);
        EXPECT_EQ(getContainer(w.container), si->container);
        EXPECT_STREQ(si->rgroup, "rg1");
    }
    // The container of instance 2 carried SI_FLAG_RELEASE shifted left by 16 bits. Recovery brings
    // it back to its normal place in the instance's flags and counts the pending release.
    EXPECT_NE(bySeqno(s, 2)->flags & SI_FLAG_RELEASE, 0);
    EXPECT_EQ(s->releasingCount, 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 1);
    EXPECT_EQ(s->nextFreeIndex, 3);
    // Enabled, allocated and settled; nothing new was started.
    EXPECT_EQ(s->state, SERVICE_ALLOCATING);
    EXPECT_TRUE(master().starts.empty());
}

TEST_F(Recovery, ContainersForNobodyAreEndedAndFinishedOnesIgnored)
{
    wub_service_t *s = svc("svc1", 1);
    // x1 names no allocation, x2 an unknown one, and x3 a host that A1 does not have, so none of
    // them can be placed. A5 comes without a request and so maps to no service. c2 is listed twice
    // under different tags.
    Replies r({allocation("A1", "svc1", {{"h1", 2}}), allocation("A5", nullptr, {})},
              {{"x1", nullptr, "h1", DAK_CONTAINER_RUN, "1"},
               {"x2", "AX", "h1", DAK_CONTAINER_RUN, "1", nullptr, 0, 0, "KIV_SERVICE_CONTROLLER_MD"},
               {"x3", "A1", "h9", DAK_CONTAINER_RUN, "2"},
               {"x4", "A1", "h1", DAK_CONTAINER_FINISH, "3"},
               {"c1", "A1", "h1", DAK_CONTAINER_ZOMBIE, "4"},
               {"c2", "A1", "h1", DAK_CONTAINER_RUN, "5"},
               {"c2", "A1", "h1", DAK_CONTAINER_RUN, "6"}});
    kivtest::DaemonLog log;
    r.run();
    // The finished x4 needs no kill, and the zombie c1 gets no signal at this point either.
    EXPECT_EQ(kills(), (std::vector<std::string>{"kill x1 flags=0", "kill x2 flags=0", "kill x3 flags=0"}));
    EXPECT_EQ(seq()[0], "free A5");
    EXPECT_TRUE(hasLine(log, 3, "recoveryAllocation(): cannot map allocation <A5> to any service, free allocation"));
    EXPECT_TRUE(hasLine(log, 3, "recoveryContainer(): container <c2> exists, ignoring ..."));
    EXPECT_EQ(getContainer("x4"), nullptr);
    // A zombie gets a holder on the kill list and no instance.
    wub_container_t *z = getContainer("c1");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->instance, nullptr);
    EXPECT_EQ(z->onKillList, 1);
    // The first entry of c2 wins, so the instance has index 5 and not 6. The index is taken from
    // the tag even though it lies beyond the service's maximum of 1.
    ASSERT_EQ(instancesOf(s).size(), 1u);
    EXPECT_EQ(instancesOf(s)[0]->seqno, 5);
}

TEST_F(Recovery, TheSupervisorAllocationIsFoundOnceAndKeepsItsCleanupContainers)
{
    svc("svc1");
    // Both allocations carry the supervisor's name. The first is kept and the second freed, so the
    // order in the reply decides between them.
    Replies r({allocation("S1", "KIVSC_SUPERVISIOR_ALLOC", {}), allocation("S2", "KIVSC_SUPERVISIOR_ALLOC", {})},
              {{"k1", "S1", "h1", DAK_CONTAINER_RUN, "cleanup-svc1h1"},
               {"k2", "S1", "h2", DAK_CONTAINER_UNKNOWN, "cleanup-svc1h2"},
               {"k3", "S1", "h3", DAK_CONTAINER_RUN, "other"}});
    r.run();
    ASSERT_NE(wub->supervisorAllocId, nullptr);
    EXPECT_STREQ(wub->supervisorAllocId, "S1");
    EXPECT_EQ(seq()[0], "free S2");
    // k2 is on the kill list, but no signal has been sent during the recovery itself.
    EXPECT_TRUE(kills().empty());
    wub_container_t *k1 = getContainer("k1");
    ASSERT_NE(k1, nullptr);
    // A cleanup container works for a host and not for an instance, so its holder stands alone.
    EXPECT_EQ(k1->instance, nullptr);
    EXPECT_STREQ(k1->container->hostName, "h1");
    EXPECT_EQ(k1->onKillList, 0);
    ASSERT_NE(getContainer("k2"), nullptr);
    EXPECT_EQ(getContainer("k2")->onKillList, 1);
    // The tag "other" has no meaning for recovery, so k3 gets no holder, and it is not killed
    // either.
    EXPECT_EQ(getContainer("k3"), nullptr);
}

TEST_F(Recovery, StoredMetadataRestoresFrozenStatesAndHeldInstances)
{
    // The stored text starts with a format number, which must be 0, then the service state and the
    // count of held instances. A triple of index, host and resource group follows for each. "0 3 2
    // 4 hostA rg1 5 hostB rg2" thus holds instance 4 on hostA and 5 on hostB.
    struct Row {
        const char *what;
        const char *value;
        int state;                 // after recovery
        // In the row with three triples, hostZ is not in the allocation and "x" is not an index,
        // so instance 5 is the one restored. One unusable triple does not undo those that can be
        // used.
        std::vector<int> held;     // seqnos in HOLD
    } rows[] = {
        {"frozen", "0 7 0", SERVICE_FROZEN, {}},
        {"two held", "0 3 2 4 hostA rg1 5 hostB rg2", SERVICE_ALLOCATING, {4, 5}},
        {"another format", "1 7 0", SERVICE_ALLOCATING, {}},
        {"bad state", "0 9 0", SERVICE_ALLOCATING, {}},
        {"host gone, then a bad index", "0 3 3 4 hostZ rg1 5 hostB rg2 x hostA rg1", SERVICE_ALLOCATING, {5}},
        {"incomplete triple", "0 3 1 4 hostA", SERVICE_ALLOCATING, {}},
    };
    for (const Row &row : rows) {
        wub_service_t *s = svc("svc1", 6);
        stored()["A1"] = row.value;
        // No containers are listed, so an instance found in HOLD can come from the stored metadata
        // alone.
        Replies r({allocation("A1", "svc1", {{"hostA", 1}, {"hostB", 1}})}, {});
        kivtest::DaemonLog log;
        r.run();
        // The rest is the state machine's.
        EXPECT_EQ(s->state == SERVICE_FROZEN, row.state == SERVICE_FROZEN) << row.what;
        std::vector<int> held;
        for (wub_serviceInstance_t *si : instancesOf(s))
            if (si->state == INSTANCE_HOLD) {
                held.push_back(si->seqno);
                // A held instance must be found by its index too, as one adopted from a container
                // would be.
                EXPECT_EQ(hashlookup(s->indexHash, std::to_string(si->seqno).c_str()), si) << row.what;
                EXPECT_STREQ(si->rgroup, si->seqno == 4 ? "rg1" : "rg2");
            }
        // Sorted because the order of the instance list is not what is checked here.
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, row.held) << row.what;
        if (std::string(row.what) == "bad state") {
            EXPECT_TRUE(hasLine(log, 3,
                                "                                recoveryMetadata(): fail to recover service <svc1>. "
                                "Invalid service status."));
        }
        // The metadata is asked for once per recovery. This has to be checked before SetUp clears
        // the recorded calls.
        EXPECT_EQ(std::count(seq().begin(), seq().end(), "meta A1"), 1) << row.what;
        // Restarts the fixture so that the next row finds a model without svc1. The service
        // pointer is dead after this, while the replies still exist and free just their own memory
        // at the end of the row.
        TearDown();
        SetUp();
    }
}

TEST_F(Recovery, AFrozenServiceIsNotReallocatedAndGetsItsMissingInstances)
{
    // The service may have 4 instances but holds 2 slots, which would normally lead to a request
    // for more. Being frozen, it keeps to what it has.
    wub_service_t *s = svc("svc1", 4);
    stored()["A1"] = "0 7 0";
    Replies r({allocation("A1", "svc1", {{"h1", 2}})}, {{"c1", "A1", "h1", DAK_CONTAINER_RUN, "1"}});
    r.run();
    EXPECT_EQ(s->state, SERVICE_FROZEN);
    EXPECT_TRUE(master().reallocs.empty());
    // One of the 2 slots is taken by instance 1, so a single instance is started and gets the next
    // index, 2.
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(master().starts[0].tag, "2");
}

TEST_F(Recovery, AFrozenServiceIsCountedSoThatItUnfreezesStartedWithItsInstances)
{
    wub_service_t *s = svc("svc1", 2);
    stored()["A1"] = "0 7 0";
    Replies r({allocation("A1", "svc1", {{"h1", 2}})},
              {{"c1", "A1", "h1", DAK_CONTAINER_RUN, "1"}, {"c2", "A1", "h1", DAK_CONTAINER_RUN, "2"}});
    r.run();
    EXPECT_EQ(s->state, SERVICE_FROZEN);
    // The count has to be right although the service is frozen, because unfreezing below must find
    // both instances running and go to STARTED without starting others.
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 2);
    EXPECT_TRUE(master().starts.empty());
    EXPECT_TRUE(master().reallocs.empty());

    EXPECT_EQ(unfreezeService(s), 0);
    EXPECT_EQ(s->state, SERVICE_STARTED);
    EXPECT_EQ(instancesOf(s).size(), 2u);
    EXPECT_TRUE(master().starts.empty()) << "no instance is started again";
}

TEST_F(Recovery, AReclaimGivesItsSlotsBack)
{
    wub_service_t *s = svc("svc1");
    Replies r({allocation("A1", "svc1", {{"h1", 2}})},
              {{"c1", "A1", "h1", DAK_CONTAINER_RUN, "1"}, {"c2", "A1", "h1", DAK_CONTAINER_RUN, "2"}});
    // One of the two slots on h1 is to go back, although both have a running container.
    r.reclaim("A1", "h1", 1);
    r.run();
    std::vector<std::string> releases;
    for (const std::string &e : seq())
        if (e.rfind("release", 0) == 0)
            releases.push_back(e);
    EXPECT_EQ(releases, std::vector<std::string>{"release A1 h1:1"});
    // The allocation and the host each go from 2 slots to 1; the two numbers must stay in step.
    EXPECT_EQ(s->allocation->allocatedSlots, 1);
    EXPECT_EQ(heldHost(s, "h1")->slots, 1);
}

// ---- Fencing containers ---------------------------------------------------------

TEST_F(Recovery, AFinishedFencingReleasesTheFencedInstanceForFailover)
{
    // The tag of a fencing container is "fencing" followed by the id of the container it fences.
    // f1 belongs to c1 and f2 to c2, while f3 names c9, which nobody has.
    wub_service_t *s = svc("svc1");
    // Fencing runs under the supervisor allocation, on the controller's host.
    Replies r({allocation("A1", "svc1", {{"h1", 2}}), allocation("S1", "KIVSC_SUPERVISIOR_ALLOC", {})},
              {{"c1", "A1", "h1", DAK_CONTAINER_UNKNOWN, "1"},
               {"c2", "A1", "h1", DAK_CONTAINER_RUN, "2"},
               {"f1", "S1", "me", DAK_CONTAINER_FINISH, "fencingc1"},
               {"f2", "S1", "me", DAK_CONTAINER_RUN, "fencingc2"},
               {"f3", "S1", "me", DAK_CONTAINER_RUN, "fencingc9"}});
    r.run();
    // c1 was UNKNOWN: its fencing succeeded, so the instance goes and its slot too.
    EXPECT_EQ(bySeqno(s, 1), nullptr);
    std::vector<std::string> releases;
    for (const std::string &e : seq())
        if (e.rfind("release", 0) == 0)
            releases.push_back(e);
    // Only c1's slot goes back: instance 2 still runs on the other one.
    EXPECT_EQ(releases, std::vector<std::string>{"release A1 h1:1"});
    // c2 runs: its fencing is left alone; the one for nobody is ended.
    EXPECT_EQ(bySeqno(s, 2)->fencingContainer, nullptr);
    EXPECT_EQ(getContainer("f2"), nullptr);
    // c1 is ended together with its instance. f2 gets neither a holder nor a kill.
    EXPECT_EQ(kills(), (std::vector<std::string>{"kill c1 flags=0", "kill f3 flags=0"}));
}

TEST_F(Recovery, ARunningFencingIsAdoptedByTheUnknownInstance)
{
    kivtest::FakeClock clock(700);
    wub_service_t *s = svc("svc1");
    // Here the supervisor's allocation comes first in the list, the reverse of the case before, so
    // recovery must not depend on that order.
    Replies r({allocation("S1", "KIVSC_SUPERVISIOR_ALLOC", {}), allocation("A1", "svc1", {{"h1", 2}})},
              {{"c1", "A1", "h1", DAK_CONTAINER_UNKNOWN, "1"}, {"f1", "S1", "me", DAK_CONTAINER_RUN, "fencingc1"}});
    r.run();
    wub_serviceInstance_t *si = bySeqno(s, 1);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->state, INSTANCE_UNKNOWN);
    // The replies built here carry no start times, so both this and the fencing start are set to
    // the time of the recovery, 700. Time-outs therefore count from the restart.
    EXPECT_EQ(si->beginUnknownTime, 700);
    ASSERT_NE(si->fencingContainer, nullptr);
    EXPECT_EQ(si->fencingContainer, getContainer("f1"));
    // The link goes both ways: the holder of f1 points back to the instance that waits for it.
    EXPECT_EQ(si->fencingContainer->instance, si);
    EXPECT_EQ(si->fencingStartTime, 700);
    EXPECT_TRUE(kills().empty());
}

// ---- The multi-dimensional client ---------------------------------------------

class RecoveryMD : public Recovery {
protected:
    // Builds on svc() and adds the multi-dimensional request, with a single sub-demand limited to
    // the given units. The context takes over the request, so the case does not free it.
    wub_service_t *mdSvc(const char *name, int max, int units)
    {
        wub_service_t *s = svc(name, max);
        s->isMD = 1;
        kiv_allocreq_md *md = kiv_alloc_allocreq_md();
        md->name = strdup(name);
        md->maxUnitsPerHost = -1;
        md->subDemandCount = 1;
        md->subDemands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(void *)));
        md->subDemands[0] = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
        md->subDemands[0]->maxUnits = units;
        s->context->allocationRequestMd = md;
        return s;
    }
    // The decision goes into an allocation or a reply, whose release function frees it; a case
    // must not use the same one in two places.
    static kiv_decision_md *decision(const char *id, const char *alloc, const char *host)
    {
        kiv_decision_md *d = kiv_alloc_decision_md();
        d->decisionId = strdup(id);
        d->allocId = strdup(alloc);
        d->hostName = strdup(host);
        return d;
    }
    // Takes over the decisions. The one attribute given is rgroup with the value rgm, different
    // from the rg1 of the classic replies, so a case can tell where an instance's group came from.
    static kiv_allocation_md *allocationMd(const char *id, const char *name, std::vector<kiv_decision_md *> ds)
    {
        auto *a = static_cast<kiv_allocation_md *>(std::calloc(1, sizeof(kiv_allocation_md)));
        a->allocId = strdup(id);
        a->request = kiv_alloc_allocreq_md();
        a->request->name = strdup(name);
        a->decisionCount = static_cast<int>(ds.size());
        a->decisions = static_cast<kiv_decision_md **>(std::calloc(ds.size() + 1, sizeof(void *)));
        for (size_t i = 0; i < ds.size(); i++)
            a->decisions[i] = ds[i];
        a->hostAttrCount = 1;
        a->hostAttrs = static_cast<kiv_hostattr_md **>(std::calloc(2, sizeof(void *)));
        a->hostAttrs[0] = static_cast<kiv_hostattr_md *>(std::calloc(1, sizeof(kiv_hostattr_md)));
        a->hostAttrs[0]->attributeCount = 1;
        a->hostAttrs[0]->attributes = static_cast<kiv_attribute_md **>(std::calloc(1, sizeof(void *)));
        a->hostAttrs[0]->attributes[0] = static_cast<kiv_attribute_md *>(std::calloc(1, sizeof(kiv_attribute_md)));
        a->hostAttrs[0]->attributes[0]->name = strdup("rgroup");
        a->hostAttrs[0]->attributes[0]->value = text("rgm");
        return a;
    }
    // Unlike the classic replies, this one holds arrays of pointers, so each container is a record
    // of its own. The result is released with kiv_free_recoveryinfo_md, which the cases do right
    // after the recovery; the model must not keep pointers into it.
    static kiv_recoveryinfo_md *info(std::vector<kiv_allocation_md *> as, std::vector<Ctr> cs)
    {
        auto *i = static_cast<kiv_recoveryinfo_md *>(std::calloc(1, sizeof(kiv_recoveryinfo_md)));
        i->allocationCount = static_cast<int>(as.size());
        i->allocations = static_cast<kiv_allocation_md **>(std::calloc(as.size() + 1, sizeof(void *)));
        for (size_t k = 0; k < as.size(); k++)
            i->allocations[k] = as[k];
        i->containerCount = static_cast<int>(cs.size());
        i->containers = static_cast<dak_container_t **>(std::calloc(cs.size() + 1, sizeof(void *)));
        for (size_t k = 0; k < cs.size(); k++) {
            i->containers[k] = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
            *i->containers[k] = container(cs[k]);
        }
        return i;
    }
};

// The client name that marks a container as one of the multi-dimensional client. It is the last
// member of Ctr, so rows that use it must spell out the flags and the status before it.
constexpr const char kMD[] = "KIV_SERVICE_CONTROLLER_MD";

TEST_F(RecoveryMD, TheLastContainerOfADecisionIsRecoveredAndTheOthersEnded)
{
    kivtest::FakeClock clock(4000);
    wub_service_t *s = mdSvc("mdsvc", 4, 4);
    // d1 has two containers, d2 has none, and k3 names no decision. A decision can carry one
    // container, so the later k2 is kept and k1 is ended.
    kiv_recoveryinfo_md *in = info({allocationMd("M1", "mdsvc", {decision("d1", "M1", "hm"), decision("d2", "M1", "hm")})},
                                   {{"k1", "M1", "hm", DAK_CONTAINER_RUN, "1", "d1", 0, 0, kMD},
                                    {"k2", "M1", "hm", DAK_CONTAINER_RUN, "2", "d1", 0, 0, kMD},
                                    {"k3", "M1", "hm", DAK_CONTAINER_RUN, "3", nullptr, 0, 0, kMD}});
    kivtest::DaemonLog log;
    EXPECT_EQ(recovery_md(in), 0);
    kiv_free_recoveryinfo_md(in);
    EXPECT_EQ(wub->mdsRecoveryStart, 4000);
    // d2 is held but has no container, so it waits for the recovery callbacks. That is why one
    // decision is pending and the service stays in recovery.
    EXPECT_EQ(wub->mdsRecoveryPending, 1);
    EXPECT_EQ(s->inRecovery, 1);
    EXPECT_EQ(kills(), (std::vector<std::string>{"kill k1 flags=0", "kill k3 flags=0"}));
    ASSERT_EQ(instancesOf(s).size(), 1u);
    wub_serviceInstance_t *si = instancesOf(s)[0];
    EXPECT_STREQ(si->container->id, "k2");
    EXPECT_STREQ(si->decisionId, "d1");
    EXPECT_STREQ(si->rgroup, "rgm");
    EXPECT_STREQ(s->allocation->lastDecisionId, "d1");
    wub_allocatedHost_t *h = heldHost(s, "hm");
    ASSERT_NE(h, nullptr);
    // Both decisions count as held, though just one has an instance, and the allocation's units
    // agree: 2.
    EXPECT_EQ(h->decisionCount, 2);
    EXPECT_EQ(s->allocation->allocatedUnits, 2);
    EXPECT_TRUE(hasLine(log, 6,
                        "recovery_md(): 1 decisions(s) are recovered and 1 decision(s) will be handled in recovery "
                        "callback(s)."));
    // Only the recount ran: no demand was restated yet.
    EXPECT_EQ(s->state, SERVICE_ALLOCATING);
    EXPECT_TRUE(master().reallocs.empty());
    EXPECT_EQ(seq().back(), "meta M1");

    // The end of the recovery callbacks settles the service fully.
    s->inRecovery = 0;
    EXPECT_EQ(handleRecoverEndEventMD(), 0);
    // The service may have 4 instances and one, k2, has been recovered; the demand is stated for 3
    // units.
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"M1 units=3"});
}

TEST_F(RecoveryMD, AFrozenServiceIsCountedInBothRoundsAndUnfreezesStarted)
{
    wub_service_t *s = mdSvc("mdsvc", 2, 2);
    stored()["M1"] = "0 7 0";
    kiv_recoveryinfo_md *in = info({allocationMd("M1", "mdsvc", {decision("d1", "M1", "hm"), decision("d2", "M1", "hm")})},
                                   {{"k1", "M1", "hm", DAK_CONTAINER_RUN, "1", "d1", 0, 0, kMD},
                                    {"k2", "M1", "hm", DAK_CONTAINER_RUN, "2", "d2", 0, 0, kMD}});
    EXPECT_EQ(recovery_md(in), 0);
    kiv_free_recoveryinfo_md(in);
    EXPECT_EQ(s->state, SERVICE_FROZEN);
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 2) << "counted after the registration";
    s->inRecovery = 0;
    EXPECT_EQ(handleRecoverEndEventMD(), 0);
    // The second round must count afresh. If it added to the result of the first, the count would
    // be 4 here.
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 2) << "counted at the end of the recovery";

    EXPECT_EQ(unfreezeService(s), 0);
    EXPECT_EQ(s->state, SERVICE_STARTED);
    EXPECT_EQ(instancesOf(s).size(), 2u);
    EXPECT_TRUE(master().starts.empty());
}

TEST_F(RecoveryMD, NothingToRecoverFinishesAtOnce)
{
    kivtest::FakeClock clock(50);
    // A leftover value, to show that a registration with nothing in it sets the count back to 0
    // instead of adding to it.
    wub->mdsRecoveryPending = 7;
    // Null is reported as a failure, but the start time is set even so.
    EXPECT_EQ(recovery_md(nullptr), -1);
    EXPECT_EQ(wub->mdsRecoveryStart, 50);
    kiv_recoveryinfo_md *in = info({}, {});
    kivtest::DaemonLog log;
    EXPECT_EQ(recovery_md(in), 0);
    kiv_free_recoveryinfo_md(in);
    EXPECT_EQ(wub->mdsRecoveryPending, 0);
    EXPECT_TRUE(hasLine(log, 6, "recovery_md(): KIVSC MDS client recovery is finished."));
}

// The reclaim records of a registration: one entry whose decisions (kind, host) each
// name the listed ids as the ones to stop and give back.
struct ReclaimedDecision {
    // The id of the reclaim's own decision, such as r1. The decisions to give back are named in
    // ids.
    const char *id;
    const char *host;
    // Goes into number1. In the cases below, the ids of a kind 1 entry are given back and those of
    // kind 2 are left alone.
    int kind;
    std::vector<const char *> ids;
};

// Attaches one reclaim entry to the recovery info, which then owns it. The allocation's id is set
// on each decision and not on the entry, so that is where recovery has to read it.
void addReclaim(kiv_recoveryinfo_md *in, const char *alloc, const std::vector<ReclaimedDecision> &ds)
{
    in->reclaimCount = 1;
    in->reclaims = static_cast<kiv_reclaim_md **>(std::calloc(2, sizeof(void *)));
    in->reclaims[0] = static_cast<kiv_reclaim_md *>(std::calloc(1, sizeof(kiv_reclaim_md)));
    in->reclaims[0]->decisionCount = static_cast<int>(ds.size());
    in->reclaims[0]->decisions = static_cast<kiv_decision_md **>(std::calloc(ds.size() + 1, sizeof(void *)));
    for (size_t i = 0; i < ds.size(); i++) {
        kiv_decision_md *d = kiv_alloc_decision_md();
        d->decisionId = strdup(ds[i].id);
        d->allocId = strdup(alloc);
        d->hostName = strdup(ds[i].host);
        d->number1 = ds[i].kind;
        d->textCount = static_cast<int>(ds[i].ids.size());
        d->texts = static_cast<char **>(std::calloc(ds[i].ids.size() + 1, sizeof(char *)));
        for (size_t k = 0; k < ds[i].ids.size(); k++)
            d->texts[k] = strdup(ds[i].ids[k]);
        in->reclaims[0]->decisions[i] = d;
    }
}

// The give-backs in their recorded order, one string for each call to the master, so a second call
// shows as a second element.
std::vector<std::string> releasesMd()
{
    std::vector<std::string> rel;
    for (const std::string &e : seq())
        if (e.rfind("releaseMd", 0) == 0)
            rel.push_back(e);
    return rel;
}

// A decision reclaimed while the controller was down goes back before the containers
// are adopted: the container still running on it is ended, not adopted on a slot the
// master may grant again, and the decision leaves the host, so that the end of the
// service does not give it back a second time.
TEST_F(RecoveryMD, AReclaimedDecisionIsGivenBackOnceAndItsContainerEnded)
{
    struct Case {
        const char *name;
        const char *reclaimedHost;  // where d2 and its container k2 are; d1 and k1 are on hm
        // The third case names d2 three times over two entries, to be sent once, and d9, which
        // this controller does not hold but must still give back.
        std::vector<ReclaimedDecision> reclaims;
        const char *release;
    } cases[] = {
        // A decision of another kind is left alone.
        {"its host keeps a decision", "hm", {{"r1", "hm", 1, {"d2"}}, {"r2", "hm", 2, {"d1"}}}, "releaseMd M1 d2"},
        {"its host's only decision", "hn", {{"r1", "hn", 1, {"d2"}}}, "releaseMd M1 d2"},
        // d9 goes back to the master, which asked for it, but was never counted here.
        {"listed twice, beside one never held", "hm", {{"r1", "hm", 1, {"d2", "d9", "d2"}}, {"r3", "hm", 1, {"d2"}}},
         "releaseMd M1 d2 d9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wub_service_t *s = mdSvc("mdsvc", 2, 2);
        kiv_recoveryinfo_md *in =
            info({allocationMd("M1", "mdsvc", {decision("d1", "M1", "hm"), decision("d2", "M1", c.reclaimedHost)})},
                 {{"k1", "M1", "hm", DAK_CONTAINER_RUN, "1", "d1", 0, 0, kMD},
                  {"k2", "M1", c.reclaimedHost, DAK_CONTAINER_RUN, "2", "d2", 0, 0, kMD}});
        addReclaim(in, "M1", c.reclaims);
        kivtest::DaemonLog log;
        EXPECT_EQ(recovery_md(in), 0);
        kiv_free_recoveryinfo_md(in);

        // One call is expected per case, so ids from several reclaim entries are gathered and
        // freed of repeats first: d2, d9, d2 and d2 become "d2 d9".
        EXPECT_EQ(releasesMd(), std::vector<std::string>{c.release});
        EXPECT_EQ(kills(), std::vector<std::string>{"kill k2 flags=0"});
        EXPECT_EQ(getContainer("k2"), nullptr);
        EXPECT_EQ(instancesOf(s).size(), 1u);
        for (wub_serviceInstance_t *si : instancesOf(s))
            EXPECT_STREQ(si->decisionId, "d1");
        // Two decisions were held and d2 has gone, which leaves 1. Counting d9 too would wrongly
        // bring it to 0.
        EXPECT_EQ(s->allocation->allocatedUnits, 1);
        wub_allocatedHost_t *h = heldHost(s, "hm");
        ASSERT_NE(h, nullptr);
        if (std::strcmp(c.reclaimedHost, "hm") == 0) {
            EXPECT_EQ(h->decisionCount, 1);
            EXPECT_EQ(hashlookup(h->decisions, "d2"), nullptr);
        } else {
            // With d2 gone, hn has no decision left, so the host itself leaves the allocation.
            EXPECT_EQ(heldHost(s, "hn"), nullptr);
        }
        EXPECT_TRUE(hasLine(log, 6, "recovery_md(): recovering container <k2> with schedDecId <d2> in state <2>."));
        EXPECT_TRUE(hasLine(log, 6,
                            "recovery_md(): decision <d2> of container <k2> was given back, terminating the "
                            "container"));
        EXPECT_TRUE(hasLine(log, 6,
                            "recovery_md(): All 1 decision(s) are recovered, but wait recovery callback(s) for "
                            "recovery end on KIV side."));

        // The master's replay was made before it had the release and still lists the
        // decision: nothing starts on it, and the service asks for the one unit it lacks.
        auto *replay = static_cast<kiv_recoveryreply_md *>(std::calloc(1, sizeof(kiv_recoveryreply_md)));
        // The first entry lists the decisions; the second has the same allocation id and no
        // decisions, which marks the end of that allocation.
        replay->allocationCount = 2;
        replay->allocations = static_cast<kiv_allocreply_md **>(std::calloc(3, sizeof(void *)));
        replay->allocations[0] = kiv_alloc_allocreply_md();
        replay->allocations[0]->allocId = strdup("M1");
        replay->allocations[0]->decisionCount = 2;
        replay->allocations[0]->decisions = static_cast<kiv_decision_md **>(std::calloc(3, sizeof(void *)));
        replay->allocations[0]->decisions[0] = decision("d1", "M1", "hm");
        replay->allocations[0]->decisions[1] = decision("d2", "M1", c.reclaimedHost);
        replay->allocations[1] = kiv_alloc_allocreply_md();  // the allocation's closing entry
        replay->allocations[1]->allocId = strdup("M1");
        EXPECT_EQ(do_recoverResource_md(replay), 0);
        kiv_free_recoveryreply_md(replay);
        EXPECT_TRUE(master().starts.empty());
        // d1 is already known and d2 was given back, so the replay must add neither: the count
        // stays at 1. Of the 2 units wanted, 1 is then asked for.
        EXPECT_EQ(s->allocation->allocatedUnits, 1);
        EXPECT_EQ(master().reallocs, std::vector<std::string>{"M1 units=1"});

        // The service ends: each host's instances end with their release mark, and
        // what the hosts held goes back.
        for (wub_serviceInstance_t *si : instancesOf(s)) {
            // The mark and the FINISH state are set by hand, in place of the container events that
            // would normally bring an instance to its end.
            si->flags |= SI_FLAG_RELEASE;
            si->state = INSTANCE_FINISH;
        }
        // One instance per host is enough, because the check looks at the host as a whole. hn may
        // be absent or empty, and the list's first link may be followed only when the count is
        // above 0.
        for (const char *host : {"hm", "hn"})
            if (wub_allocatedHost_t *held = heldHost(s, host); held != nullptr && held->instances->count > 0)
                checkReleaseToKivMDS(static_cast<wub_serviceInstance_t *>(held->instances->next->ptr), 1);
        // Sends what the step above gathered in releaseHosts. The master must see d1 alone here,
        // since d2 went back during the recovery.
        EXPECT_EQ(dorelease("M1", s->allocation->releaseHosts, 0, 1), 0);
        EXPECT_EQ(releasesMd(), (std::vector<std::string>{c.release, "releaseMd M1 d1"}));
        EXPECT_EQ(s->allocation->allocatedUnits, 0);
        // The next case starts from a fresh model.
        TearDown();
        SetUp();
    }
}

// The instance on a decision is released by the decision's id; a host that holds no
// decision releases nothing.
TEST_F(RecoveryMD, StoppingADecisionReleasesItsInstance)
{
    wub_service_t *s = mdSvc("mdsvc", 4, 4);
    kiv_recoveryinfo_md *in =
        info({allocationMd("M1", "mdsvc", {decision("d1", "M1", "hm"), decision("d2", "M1", "hm")})},
             {{"k1", "M1", "hm", DAK_CONTAINER_RUN, "1", "d1", 0, 0, kMD},
              {"k2", "M1", "hm", DAK_CONTAINER_RUN, "2", "d2", 0, 0, kMD}});
    EXPECT_EQ(recovery_md(in), 0);
    kiv_free_recoveryinfo_md(in);
    wub_allocatedHost_t *h = heldHost(s, "hm");
    ASSERT_EQ(instancesOf(s).size(), 2u);
    // The decision leads to its instance: d1 belongs to k1, which has index 1. Instance 2 on the
    // same host is not touched.
    EXPECT_EQ(stopSIFromHostMd("d1", h), 0);
    EXPECT_EQ(bySeqno(s, 1), nullptr);
    ASSERT_NE(bySeqno(s, 2), nullptr);
    // The count is cleared by hand while the table of decisions still lists d2. The call then
    // fails with -1 and the instance stays, so the count is what decides.
    h->decisionCount = 0;
    EXPECT_EQ(stopSIFromHostMd("d2", h), -1);
    EXPECT_NE(bySeqno(s, 2), nullptr);
}

}  // namespace
