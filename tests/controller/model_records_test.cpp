// Runtime records: ownership through the destructors, look-ups, the priority order
// of the service list, instance indices and message payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include "tests/controller/model_support.h"
#include "wire/allocreply.h"
#include "wire/events.h"
#include "wire/md_events.h"
#include "wire/usage.h"

namespace {

using modeltest::addInstance;
using modeltest::addNew;
using modeltest::Def;
using modeltest::makeService;
using modeltest::Model;

// Uses calloc so that fields a test does not set are null or zero when a release function meets
// them. No constructor runs, so T has to be a plain C record.
template <class T>
T *zeroed()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// Registers the holder in wub->containers under its id and, given an instance, links the two both
// ways. The instance's container pointer is overwritten without a look at its old value, so a
// second holder for the same instance must be made with a null si and linked by hand.
wub_container_t *newHolder(wub_serviceInstance_t *si, const char *id, int state = DAK_CONTAINER_RUN)
{
    auto *h = zeroed<wub_container_t>();
    h->id = strdup(id);
    h->container = zeroed<dak_container_t>();
    h->container->containerId = strdup(id);
    h->container->state = state;
    h->instance = si;
    if (si != nullptr)
        si->container = h;
    hashinstall(wub->containers, id, h);
    return h;
}

// Every field of the six records filled with owned values; the service's destructor
// must free all of it (the sanitizer fails the case on any leak or double free) and
// take the container holders out of the container hash.
TEST_F(Model, EveryFieldIsOwnedAsDeclared)
{
    // The case frees this service itself with wub_free_service at the end, so nothing below may
    // leave it registered elsewhere.
    wub_service_t *s = makeService(Def{});
    s->defFile = strdup("/nonexistent/svc1.xml");
    s->networkPolicy = zeroed<wub_service_network_policy>();
    s->state = SERVICE_STARTED;
    s->flags = SERVICE_STATUS_RECONFIG;
    s->nextFreeIndex = 0;
    s->lastTerminateTime = 5;
    s->activeAllocReq = zeroed<dak_allocreq>();
    s->activeAllocReq->name = strdup("svc1");
    s->activeAllocReq->consumer = strdup("/c");
    s->activeAllocReq->groupName = strdup("rg");
    s->activeAllocReq->resourceRequirement = strdup("select(x)");
    // This string comes from libxml2's allocator, whose counterpart is xmlFree, unlike the strdup
    // strings around it.
    s->xmlText = static_cast<char *>(xmlMemStrdup("<ServiceDefinition/>"));
    s->eventFlags = SERVICE_EVENT_MIGRATING;
    s->updateTime = 1;
    s->enableTime = 2;
    enqueueLink(s->cleanupHosts, strdup("h1"));
    auto *group = zeroed<wub_service_name_t>();
    group->name = strdup("g1");
    listpush(s->groupNames, group);
    enqueueLink(s->affinityHard, strdup("A"));
    enqueueLink(s->affinitySoft, strdup("B"));
    enqueueLink(s->antiAffinityHard, strdup("C"));
    enqueueLink(s->antiAffinitySoft, strdup("D"));
    s->sistatecount[INSTANCE_RUN] = 1;
    s->releasingCount = 1;
    s->isMD = 0;
    s->inRecovery = 0;

    auto *stat = zeroed<wub_hostStat_t>();
    stat->host = strdup("h1");
    stat->type = strdup("X86_64");
    stat->lastStartTime = 3;
    stat->cleanupState = 1;
    stat->idleSince = 4;
    stat->cleanupTime = 5;
    stat->cleanupContainerId = strdup("cc1");
    stat->blocked = 1;
    stat->cleanupMark = 0;
    hashinstall(s->hostStats, "h1", stat);

    wub_allocation_t *a = modeltest::newAllocation(s, "a1");
    a->allocatedSlots = 2;
    a->allocatedUnits = 1;
    a->lastDecisionId = strdup("d1");
    // The value is the bare marker 1, not an address. The destructor has to drop this table
    // without freeing its values, while the two release tables below hold records that it must
    // free.
    hashinstall(a->blockedHosts, "h9", reinterpret_cast<void *>(1));
    auto *rel = zeroed<wub_releaseHost_t>();
    rel->host = strdup("h2");
    hashinstall(a->releaseHosts, "h2", rel);
    auto *brel = zeroed<wub_releaseHost_t>();
    brel->host = strdup("h3");
    hashinstall(a->blockedReleaseHosts, "h3", brel);
    auto *host = zeroed<wub_allocatedHost_t>();
    host->name = strdup("h1");
    host->type = strdup("X86_64");
    host->slots = 2;
    host->siDef = 0;
    host->instances = initLink();
    host->rgroup = strdup("rg");
    host->decisionCount = 1;
    host->decisions = hashmake(11);
    auto *decision = zeroed<kiv_decision_md>();
    // The decision is zeroed, so the record itself and the table that holds it are what there is
    // to free here.
    hashinstall(host->decisions, "d1", decision);
    hashinstall(a->hosts, "h1", host);

    wub_serviceInstance_t *si = addInstance(s, INSTANCE_RUN);
    si->assignTime = 1;
    si->beginUnknownTime = 2;
    si->vip = strdup("10.0.0.1");
    si->indexPerHost = 1;
    si->lastError = 200;
    si->startTime = 3;
    si->restartCount = 1;
    si->flags = SI_FLAG_RELEASE;
    si->toStop = 1;
    si->rgroup = strdup("rg");
    si->fencingStartTime = 4;
    si->userInfo = strdup("http://h1/");
    si->logPath = strdup("/var/log/svc1");
    si->rusage.detail = strdup("usage");
    si->decisionId = strdup("d1");
    si->containerStartTime = 5;
    si->containerPid = 42;
    // The instance is now reachable from the service's list, from the host's list and, after the
    // next line, from indexHash. It must still be freed exactly once.
    enqueueLink(host->instances, si);
    hashinstall(s->indexHash, "1", si);
    newHolder(si, "c1");
    // Made with a null instance so that si->container stays on c1; passing si would replace it
    // with f1. The two lines that follow link the fencing holder by hand.
    wub_container_t *fence = newHolder(nullptr, "f1");
    fence->instance = si;
    si->fencingContainer = fence;
    // Puts the holder on wub->delcontainer as well. Freeing the service has to take it off again,
    // which the count of 0 at the end checks; otherwise the list would keep a pointer to freed
    // memory.
    addToDelList(fence);
    EXPECT_EQ(fence->onKillList, 1);
    // Instance numbers start at 1 and bits in indexSet at 0, so instance 1 occupies bit 0.
    EXPECT_NE(testset(s->indexSet, si->seqno - 1), 0);

    EXPECT_EQ(wub_free_service(s), nullptr);
    EXPECT_EQ(getContainer("c1"), nullptr);
    EXPECT_EQ(getContainer("f1"), nullptr);
    EXPECT_EQ(wub->delcontainer->count, 0);
}

// Each destructor that returns a pointer gives null back for null. wub_free_service_name returns
// nothing, so the check there is that the call comes back.
TEST_F(Model, DestructorsAcceptNull)
{
    EXPECT_EQ(wub_free_allocatedHost(nullptr), nullptr);
    EXPECT_EQ(wub_free_releaseHost(nullptr), nullptr);
    EXPECT_EQ(wub_free_hostStat(nullptr), nullptr);
    EXPECT_EQ(wub_clear_allocation(nullptr), nullptr);
    EXPECT_EQ(wub_free_allocation(nullptr), nullptr);
    EXPECT_EQ(wub_free_container(nullptr), nullptr);
    EXPECT_EQ(wub_free_serviceInstance(nullptr), nullptr);
    EXPECT_EQ(wub_free_service(nullptr), nullptr);
    EXPECT_EQ(wub_free_message(nullptr), nullptr);
    wub_free_service_name(nullptr);
}

TEST_F(Model, ClearAllocationKeepsTheRecord)
{
    wub_service_t *s = addNew(Def{});
    wub_allocation_t *a = modeltest::newAllocation(s, "a1");
    a->allocatedSlots = 3;
    a->allocatedUnits = 2;
    // Clearing empties the record but returns the same pointer, and the record stays attached to
    // its service. The link back to the service is dropped with the id and the hosts.
    EXPECT_EQ(wub_clear_allocation(a), a);
    EXPECT_EQ(a->allocId, nullptr);
    EXPECT_EQ(a->hosts, nullptr);
    EXPECT_EQ(a->service, nullptr);
    EXPECT_EQ(a->allocatedSlots, 0);
    EXPECT_EQ(a->allocatedUnits, 0);
}

// Each payload type is freed by its release function (the sanitizer checks the
// leak), type 12 included; an unknown type is left with the caller.
TEST_F(Model, MessagePayloadsFreedByType)
{
    struct Case {
        int type;
        void *payload;
    } cases[] = {
        {1, zeroed<allocreply>()},
        {2, zeroed<dak_allocreclaim>()},
        {3, zeroed<containerstatechg>()},
        {4, zeroed<hoststatechange>()},
        {8, zeroed<containerUserInfoUpdate>()},
        {9, zeroed<kiv_allocreply_md>()},
        {11, zeroed<kiv_allocreclaim_md>()},
        {12, zeroed<kiv_recoveryreply_md>()},
        {13, zeroed<containerUsageUpdate>()},
    };
    for (const Case &c : cases) {
        wub_message_t m{};
        m.type = c.type;
        m.msg = c.payload;
        // The message lives on the stack: the payload is freed and its pointer reset, while the
        // message itself is left alone and returned.
        EXPECT_EQ(wub_free_message(&m), &m);
        EXPECT_EQ(m.msg, nullptr) << c.type;
    }
    int keep = 0;
    wub_message_t other{};
    other.type = 5;
    // The payload is a local variable, so an attempt to free it for the unknown type 5 would
    // itself fail the case.
    other.msg = &keep;
    wub_free_message(&other);
    EXPECT_EQ(other.msg, &keep);
}

// A new service goes before the first one whose priority is not higher. p5a stands alone, p7 goes
// ahead of it, p5b lands between p7 and p5a, and p3 goes last.
TEST_F(Model, ListByDescendingPriorityNewAheadOfEqual)
{
    for (auto [name, prio] : std::vector<std::pair<const char *, int>>{{"p5a", 5}, {"p7", 7}, {"p5b", 5}, {"p3", 3}})
        addNew(Def{.name = name, .priority = prio});
    std::vector<std::string> order;
    // The list is circular and its header serves as the end mark. The header is not a service, so
    // the loop must stop on it before reading its context.
    for (auto *p = reinterpret_cast<wub_service_t *>(wub->serviceList->forw);
         p != reinterpret_cast<wub_service_t *>(wub->serviceList); p = p->forw)
        order.push_back(p->context->ServiceName);
    EXPECT_EQ(order, (std::vector<std::string>{"p7", "p5b", "p5a", "p3"}));
    EXPECT_EQ(getService("p5a")->context->Priority, 5);
    EXPECT_EQ(getService(nullptr), nullptr);
    EXPECT_EQ(getService("nope"), nullptr);
}

// The lowest free index is always given first; freeing an instance returns its
// index, its key in indexHash and its place on the host.
TEST_F(Model, IndicesReuseTheLowestFree)
{
    wub_service_t *s = addNew(Def{.min = 1, .max = 4});
    std::vector<wub_serviceInstance_t *> si;
    for (int i = 0; i < 4; i++)
        si.push_back(addInstance(s, INSTANCE_RUN));
    EXPECT_EQ(si[0]->seqno, 1);
    EXPECT_EQ(si[3]->seqno, 4);
    wub_allocation_t *a = modeltest::newAllocation(s, "a1");
    auto *host = zeroed<wub_allocatedHost_t>();
    host->name = strdup("h1");
    host->instances = initLink();
    hashinstall(a->hosts, "h1", host);
    enqueueLink(host->instances, si[2]);
    hashinstall(s->indexHash, "3", si[2]);
    // A blocked release counts in releasingCount too, so cleaning up this instance has to bring
    // the count from 1 to 0.
    si[2]->flags = SI_FLAG_RELEASE_BLOCKED;
    s->releasingCount = 1;
    newHolder(si[2], "c3");

    cleanupSI(si[2]);
    EXPECT_EQ(s->siList->count, 3);
    EXPECT_EQ(host->instances->count, 0);
    EXPECT_EQ(hashlookup(s->indexHash, "3"), nullptr);
    EXPECT_EQ(s->releasingCount, 0);
    // The holder outlives the instance, with its back pointer cleared so that nobody follows it to
    // freed memory. That leaves the case to free it below.
    wub_container_t *holder = getContainer("c3");
    ASSERT_NE(holder, nullptr) << "the holder stays for whoever kills it";
    EXPECT_EQ(holder->instance, nullptr);
    // Indices 1, 2 and 4 are still taken, so the new instance gets 3 and not 5. After instance 1
    // is cleaned up, the next one gets 1 in the same way.
    EXPECT_EQ(addInstance(s, INSTANCE_RUN)->seqno, 3);
    cleanupSI(si[0]);
    EXPECT_EQ(addInstance(s, INSTANCE_RUN)->seqno, 1);
    // The holder leaves the table before it is freed, so that no entry points to freed memory.
    hashrm(wub->containers, "c3");
    wub_free_container(holder);

    wub_service_t *bare = makeService(Def{.name = "bare"});
    delset(bare->indexSet);
    // Reset because the set is already freed and wub_free_service would otherwise meet a dangling
    // pointer. Without a set there is no index to give, hence -1.
    bare->indexSet = nullptr;
    EXPECT_EQ(newseqno(bare), -1);
    EXPECT_EQ(newseqno(nullptr), -1);
    wub_free_service(bare);
}

TEST_F(Model, IndexPerHostCountsLiveInstancesOnly)
{
    wub_service_t *s = addNew(Def{.max = 8});
    // This host belongs to no allocation, so the case frees it at the end. Its list only borrows
    // the instances, which the service owns.
    auto *host = zeroed<wub_allocatedHost_t>();
    host->instances = initLink();
    struct {
        int state;
        int index;
    } rows[] = {{INSTANCE_RUN, 1}, {INSTANCE_START, 3}, {INSTANCE_FINISH, 2}, {INSTANCE_ERROR, 2}};
    std::vector<wub_serviceInstance_t *> si;
    for (auto r : rows) {
        si.push_back(addInstance(s, r.state));
        si.back()->indexPerHost = r.index;
        enqueueLink(host->instances, si.back());
    }
    // RUN holds 1 and START holds 3. FINISH and ERROR both carry 2 but no longer count, so 2 is
    // the lowest free index.
    EXPECT_EQ(newIndexPerHost(host), 2);
    EXPECT_EQ(isIndexPerHostOccupied(host, si[2]), 0) << "only FINISH and ERROR hold 2";
    // Index 3 now collides with the START instance, which is live. Seen from that instance there
    // is no collision, since the other holder of 3 is finished.
    si[2]->indexPerHost = 3;
    EXPECT_EQ(isIndexPerHostOccupied(host, si[2]), 1);
    EXPECT_EQ(isIndexPerHostOccupied(host, si[1]), 0) << "an instance does not collide with itself";
    si[0]->indexPerHost = 100;  // beyond the table: it grows
    // The live instances now hold 100 and 3, so 1 is free again.
    EXPECT_EQ(newIndexPerHost(host), 1);
    wub_free_allocatedHost(host);
}

TEST_F(Model, LookUpsByAllocationAndContainer)
{
    wub_service_t *s1 = addNew(Def{.name = "s1"});
    wub_service_t *s2 = addNew(Def{.name = "s2"});
    modeltest::newAllocation(s2, "a2");
    hashinstall(wub->allocations, "a2", s2->allocation);
    EXPECT_EQ(getServiceByAllocID("a2"), s2);
    // The id "a" is a prefix of "a2", so this shows that the whole id has to match.
    EXPECT_EQ(getServiceByAllocID("a"), nullptr);
    EXPECT_EQ(getServiceByAllocID(nullptr), nullptr);
    EXPECT_EQ(getAllocation("a2"), s2->allocation);
    EXPECT_EQ(getAllocation(nullptr), nullptr);
    EXPECT_EQ(getContainer(nullptr), nullptr);
    (void)s1;
    // Taken out by hand, as it was put in by hand, before the fixture frees the service and its
    // allocation.
    hashrm(wub->allocations, "a2");
}

TEST_F(Model, CleanupServiceGivesTheAllocationBackAndUnregisters)
{
    wub_service_t *s = addNew(Def{});
    modeltest::newAllocation(s, "a1");
    addInstance(s, INSTANCE_RUN);
    // The service pointer is not used after this call; the checks go by name, by the list and by
    // the recorded release.
    cleanupService(s);
    EXPECT_EQ(getService("svc1"), nullptr);
    EXPECT_EQ(wub->serviceList->count, 0);
    EXPECT_EQ(modeltest::calls(), (std::vector<std::string>{"release a1"}));
}

TEST_F(Model, DuplicateRequestCopiesScalarsAndStrings)
{
    dak_allocreq r{};
    r.name = const_cast<char *>("svc1");
    r.consumer = const_cast<char *>("/c");
    r.resourceRequirement = const_cast<char *>("select(x)");
    r.minslots = 1;
    r.maxslots = 4;
    r.flags = 0x40;
    r.number = 2;
    r.demandCount = 3;
    dak_allocreq *c = wub_dup_allocRequet(&r);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "svc1");
    // The copy owns its own string. The source points to literals, which must not be freed, so
    // freeing the copy has to leave them alone.
    EXPECT_NE(c->name, r.name);
    EXPECT_EQ(c->groupName, nullptr);
    EXPECT_STREQ(c->resourceRequirement, "select(x)");
    EXPECT_EQ(c->maxslots, 4);
    EXPECT_EQ(c->flags, 0x40);
    EXPECT_EQ(c->number, 2);
    // The demand count is not carried over: 3 in the source becomes 0 in the copy.
    EXPECT_EQ(c->demandCount, 0);
    dak_free_allocreq(c);
    EXPECT_EQ(wub_dup_allocRequet(nullptr), nullptr);
}

TEST_F(Model, RealtimeUsageClearLeavesTotals)
{
    wub_rusage u{1.0f, 2, 3.0f, 4.0f, 5, 6, 7};
    // The momentary readings become -1, which tells "unknown" from a real 0, while the running
    // totals keep their values.
    wub_clear_rusage_realtime_info(&u);
    EXPECT_FLOAT_EQ(u.usageGauge1, -1.0f);
    EXPECT_EQ(u.usageLevel, -1);
    EXPECT_FLOAT_EQ(u.usageGauge3, -1.0f);
    EXPECT_EQ(u.usageTimeTotal, 5);
    EXPECT_EQ(u.usageCounter2Total, 7);
    EXPECT_EQ(wub_clear_rusage_realtime_info(nullptr), nullptr);
}

TEST_F(Model, XmlIntegersAndNodeSets)
{
    const char text[] = "<r xmlns:p='urn:x'><p:n>0x10</p:n><p:n>010</p:n><p:n>abc</p:n><p:n/>"
                        "<p:n>99999999999999999999</p:n></r>";
    xmlDocPtr doc = xmlReadMemory(text, sizeof text - 1, nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    // XPath matches on the namespace URI, not on the prefix, so k:n finds the p:n elements because
    // both prefixes stand for urn:x.
    xmlXPathObjectPtr set = kiv::model::xpathGetNodeSet(doc, "//k:n", "k", "urn:x");
    ASSERT_NE(set, nullptr);
    std::vector<int> values;
    for (int i = 0; i < set->nodesetval->nodeNr; i++)
        values.push_back(kiv::model::getXMLInt(doc, set->nodesetval->nodeTab[i]));
    // The base follows the prefix: 0x10 is 16 and 010 is octal 8. Text that is no number, an empty
    // element and a value too large for an int give -1.
    EXPECT_EQ(values, (std::vector<int>{16, 8, -1, -1, -1}));
    // The set points to nodes of the document, so it is freed before the document is.
    xmlXPathFreeObject(set);
    // An expression that matches nothing and one that does not parse both give null, so a caller
    // that gets a set can read its nodes without checking for an empty one.
    EXPECT_EQ(kiv::model::xpathGetNodeSet(doc, "//k:none", "k", "urn:x"), nullptr);
    EXPECT_EQ(kiv::model::xpathGetNodeSet(doc, "//[", "k", "urn:x"), nullptr);
    xmlFreeDoc(doc);
}

}  // namespace
