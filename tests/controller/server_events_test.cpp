// The daemon's side of instance bookkeeping shared by the event handlers: the
// metadata of held instances, the master-daemon handle of a service or container,
// the kill list, the end of a failover fencing command and the handlers' allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/controller/event_support.h"
#include "tests/support/daemon_log.h"

using namespace eventtest;
using granttest::instancesOf;
using granttest::master;
using modeltest::Def;

namespace {

// Builds a zeroed record whose strings are separate heap copies, so the holder's id and the
// container's containerId share no memory. The link to the instance runs one way: si->container
// and si->fencingContainer stay as they were, and the record enters no table until the caller puts
// it there.
wub_container_t *holderOf(const char *id, const char *clientName, wub_serviceInstance_t *si)
{
    auto *h = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    h->id = strdup(id);
    h->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    h->container->containerId = strdup(id);
    // Without a client name the field stays null from calloc, the case in which the handle lookups
    // below must answer null.
    if (clientName != nullptr)
        h->container->clientName = strdup(clientName);
    h->instance = si;
    return h;
}

// Three updates write three records for A1. Their second field follows the service state (3 while
// started, 7 once frozen), the third counts the instances, and each instance then adds its index
// key, host and resource group.
TEST_F(Events, MetadataHoldsTheStateAndEveryHeldInstance)
{
    wub_service_t *s = allocated(Def{.max = 4}, 1);
    s->state = SERVICE_STARTED;
    EXPECT_EQ(updateMetadata(s), 0);
    wub_serviceInstance_t *a = modeltest::addInstance(s, INSTANCE_HOLD);
    wub_serviceInstance_t *b = modeltest::addInstance(s, INSTANCE_HOLD, "h2");
    a->rgroup = strdup("rg1");
    // An instance is written only if indexHash holds it: a exists at this point as well, yet the
    // second record counts 1 and names b alone.
    hashinstall(s->indexHash, "2", b);
    EXPECT_EQ(updateMetadata(s), 0);
    hashrm(s->indexHash, "2");
    hashinstall(s->indexHash, "1", a);
    s->state = SERVICE_FROZEN;
    EXPECT_EQ(updateMetadata(s), 0);
    // A missing resource group still takes its place, so each instance is three fields.
    EXPECT_EQ(metadata(), (std::vector<std::string>{"A1=0 3 0", "A1=0 3 1 2 h2 -", "A1=0 7 1 1 h1 rg1"}));
}

TEST_F(Events, MetadataThatCannotBeStoredGives55)
{
    // A service from addNew alone and a null service both give 55 before the store is reached. The
    // size of 1 expected further down confirms it, since only the third call gets that far.
    wub_service_t *s = modeltest::addNew(Def{});
    EXPECT_EQ(updateMetadata(s), 55);
    EXPECT_TRUE(metadata().empty());
    EXPECT_EQ(updateMetadata(nullptr), 55);

    kivtest::DaemonLog log;
    s = allocated(Def{.name = "svc2"}, 1);
    // The store itself now fails with 5, but the caller still sees 55. The cause goes to the log
    // instead.
    metadataError() = 5;
    EXPECT_EQ(updateMetadata(s), 55);
    EXPECT_EQ(metadata().size(), 1u);
    bool logged = false;
    // Matching with rfind at position 0 tests only how the message starts, so the wording after it
    // may vary.
    for (auto &[level, text] : log.lines())
        logged = logged || (level == 3 && text.rfind("updateMetadata(); Failed to persist meta data. ", 0) == 0);
    EXPECT_TRUE(logged);
}

TEST_F(Events, TheHandleFollowsTheServiceKindElseTheContainersClient)
{
    wub_service_t *classic = modeltest::addNew(Def{.name = "c"});
    wub_service_t *md = modeltest::addNew(Def{.name = "m"});
    // The isMD flag alone moves a service from dakHandle to dakHandleMD.
    md->isMD = 1;
    wub_serviceInstance_t *si = modeltest::addInstance(md, INSTANCE_RUN);
    EXPECT_EQ(getDAKHandleFromSrv(classic), wub->dakHandle);
    EXPECT_EQ(getDAKHandleFromSrv(md), wub->dakHandleMD);
    EXPECT_EQ(getDAKHandleFromSrv(nullptr), nullptr);

    // Field vc is the handle expected from the bare container, which knows only its client name;
    // sc is the one expected from the whole record, which may also lead to a service.
    struct Case {
        const char *client;
        wub_serviceInstance_t *instance;
        dak_handle_t *vc, *sc;
    } cases[] = {
        {"KIV_SERVICE_CONTROLLER_MD", nullptr, wub->dakHandleMD, wub->dakHandleMD},
        {"KIV_SERVICE_CONTROLLER", nullptr, wub->dakHandle, wub->dakHandle},
        {"other", nullptr, wub->dakHandle, wub->dakHandle},
        {nullptr, nullptr, nullptr, nullptr},
        // The instance's service decides over the record's client name.
        {"KIV_SERVICE_CONTROLLER", si, wub->dakHandle, wub->dakHandleMD},
    };
    for (const Case &c : cases) {
        wub_container_t *h = holderOf("x", c.client, c.instance);
        EXPECT_EQ(getDAKHandleFromVC(h->container), c.vc) << (c.client ? c.client : "null");
        EXPECT_EQ(getDAKHandleFromSC(h), c.sc) << (c.client ? c.client : "null");
        wub_free_container(h);
    }
    EXPECT_EQ(getDAKHandleFromSC(nullptr), nullptr);
    EXPECT_EQ(getDAKHandleFromVC(nullptr), nullptr);
}

// The onKillList flag and the list membership change together, which is what makes a second add or
// a second remove harmless to the count.
TEST_F(Events, AContainerIsOnTheKillListOnce)
{
    wub_container_t *h = holderOf("k1", nullptr, nullptr);
    // Removing a container that was not listed hands back the same record and does not push the
    // count below 0.
    EXPECT_EQ(removeFromDelList(h), h);
    EXPECT_EQ(wub->delcontainer->count, 0);
    addToDelList(h);
    addToDelList(h);
    EXPECT_EQ(wub->delcontainer->count, 1);
    EXPECT_EQ(h->onKillList, 1);
    removeFromDelList(h);
    removeFromDelList(h);
    EXPECT_EQ(wub->delcontainer->count, 0);
    EXPECT_EQ(h->onKillList, 0);
    wub_free_container(h);
}

// The first instance of a service on host h1 with a fencing container f1.
class Fencing : public Events {
protected:
    // Grants the slots on h1, which creates and starts the instances, then ties the first one to
    // f1 in both directions. The record must also be in wub->containers, because getContainer
    // finds it there by id.
    wub_serviceInstance_t *fenced(int slots)
    {
        wub_service_t *s = allocated(Def{.max = slots}, 1);
        dak_host g = granttest::grantOf("h1", slots);
        EXPECT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
        wub_serviceInstance_t *si = instancesOf(s)[0];
        wub_container_t *f = holderOf("f1", "KIV_SERVICE_CONTROLLER", si);
        hashinstall(wub->containers, f->id, f);
        si->fencingContainer = f;
        return si;
    }
};

TEST_F(Fencing, AFencingThatSucceedsReleasesTheInstanceForFailover)
{
    wub_serviceInstance_t *si = fenced(2);
    wub_service_t *s = si->service;
    // Zero initialisation leaves exitStatus at 0, so the FINISH below counts as a successful
    // fencing. The RUN before it only updates the state in the record.
    containerstatechg c{};
    c.containerId = const_cast<char *>("f1");
    c.state = DAK_CONTAINER_RUN;
    handleServiceFailoverFencingResult(si, &c);
    EXPECT_EQ(getContainer("f1")->container->state, DAK_CONTAINER_RUN);

    c.state = DAK_CONTAINER_FINISH;
    handleServiceFailoverFencingResult(si, &c);
    EXPECT_EQ(getContainer("f1"), nullptr);
    EXPECT_EQ(s->siList->count, 1);
    // The instance's slot goes back so that the instance can start elsewhere.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:1 flags=0"});
}

TEST_F(Fencing, AFencingThatFailsStopsTheInstanceAndRaises21)
{
    modeltest::EventRecorder events;
    wub_serviceInstance_t *si = fenced(1);
    // Fencing runs for an instance whose host no longer answers.
    si->state = INSTANCE_UNKNOWN;
    containerstatechg c{};
    c.containerId = const_cast<char *>("f1");
    c.state = DAK_CONTAINER_FINISH;
    // The status has the layout that wait returns, with the exit code in the second byte: 1 << 8
    // is 256, which reads as exit code 1.
    c.exitStatus = 1 << 8;
    handleServiceFailoverFencingResult(si, &c);
    EXPECT_EQ(getContainer("f1"), nullptr);
    // The record of f1 is gone by now, so the instance must drop its pointer to it as well.
    EXPECT_EQ(si->fencingContainer, nullptr);
    // The instance's container is terminated; the instance holds once its end is
    // reported.
    ASSERT_EQ(master().signals.size(), 1u);
    EXPECT_EQ(master().signals[0].id, "c1");
    EXPECT_NE(si->flags & SI_FLAG_KILL, 0);
    // The kill is only requested so far, so c1 stays attached and its slot is not given back.
    EXPECT_EQ(si->container, getContainer("c1"));
    EXPECT_TRUE(master().releases.empty());
    std::vector<std::string> raised = events.events();
    ASSERT_FALSE(raised.empty());
    // Only the last event is compared, as the state changes on the way may raise others before it.
    EXPECT_EQ(raised.back(),
              "21|Service instance <svc1:1> on host <h1> in cluster <c1> failed to fail over because fencing finished "
              "with exit value of non-zero");
}

TEST_F(Events, TheHandlersAllocationCopiesAndZeroes)
{
    char *copy = kiv::server::gstrdup("abc");
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    EXPECT_EQ(kiv::server::gstrdup(nullptr), nullptr);
    auto *z = static_cast<int *>(kiv::server::gcalloc(4, sizeof(int)));
    // The bitwise or is 0 only if all four integers are 0.
    EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0);
    std::free(z);
}

}  // namespace
