// Instance limits from percentages, the slot size of a resource group asked of a
// scripted master (with its cache and retries), and multi-dimensional definitions
// checked against the master's resource plan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/client/peer.h"
#include "controller/model/wubgrant.h"
#include "tests/controller/hostgroup_reply.h"
#include "tests/controller/model_support.h"
#include "tests/controller/sd_support.h"
#include "tests/support/daemon_log.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using sdtest::atRoot;
using sdtest::baseDef;
using sdtest::edit;
using sdtest::groupReply;
using sdtest::inResource;
using sdtest::Read;

// Swaps the base definition's MinInstances of 1 and MaxInstances of 2 for the given texts. The
// texts go in as they are, so a plain count such as "3" works as well as "20%", and later tests
// mix the two. The closing "<" in each pattern ties the match to the whole value.
std::string percentDef(const char *min, const char *max)
{
    return edit(edit(baseDef(), "<sc:MinInstances>1<", std::string("<sc:MinInstances>") + min + "<"),
                "<sc:MaxInstances>2<", std::string("<sc:MaxInstances>") + max + "<");
}

// Runs each test against a scripted master: the script passed to open() plays the master's side of
// the connection, one expect and one send per exchange, so the number of exchanges in it also
// fixes how often the controller may ask. A test that never calls open() has no master to ask.
class SlotSize : public sdtest::Context {
protected:
    void SetUp() override
    {
        sdtest::Context::SetUp();
        // The cache outlives a single test. An entry left by an earlier one would answer for "rg"
        // without a request, and the scripted exchanges would no longer line up.
        resetHostGroupInfoCache();
        // Replaces the pause between two attempts with nothing, so the retry test does not have to
        // wait.
        kiv::sd::hostGroupRetryWait = [](int) {};
    }
    void TearDown() override
    {
        // The session ends first and both handles are cleared before the base class tears down, so
        // its clean-up does not meet a handle of a finished session.
        session_.finish();
        wub->dakHandle = nullptr;
        wub->dakHandleMD = nullptr;
        sdtest::Context::TearDown();
    }
    void open(std::function<void(Conn &)> script)
    {
        wub->dakHandle = session_.open(std::move(script));
        // Slot-size requests and resource-plan requests go through different handle fields. Both
        // get the same connection, so one script can serve either kind.
        wub->dakHandleMD = wub->dakHandle;
    }
    clienttest::Session session_;
};

TEST(InstanceLimits, PercentagesOfTheSlotSize)
{
    // The expected count is the percentage of eslotSize times the instances per slot, with halves
    // going up. 55% of 10 is 5.5 and gives 6. A ratio of "1:2" halves the result, 2.5 giving 3,
    // while "2:1" doubles it to 10. With 4 instances per slot, 50% of 40 is 20. A slot size of 0
    // gives 0.
    struct Case {
        float value;
        const char *ratio;
        int perSlot;
        int eslots;
        int expect;
    } cases[] = {
        {50, nullptr, 0, 10, 5}, {55, nullptr, 0, 10, 6}, {50, "1:2", 0, 10, 3},
        {50, nullptr, 4, 10, 20}, {50, nullptr, 0, 0, 0}, {50, "2:1", 0, 10, 10},
    };
    for (const Case &c : cases) {
        wub_service_context ctx{};
        ctx.MaxInstances = c.value;
        ctx.MaxInstancesFlags = WUB_INSTANCES_PERCENT;
        ctx.InstanceToSlotRatio = const_cast<char *>(c.ratio);
        ctx.MaxInstancesPerSlot = c.perSlot;
        ctx.eslotSize = c.eslots;
        EXPECT_EQ(wub_get_maxinstance(&ctx), c.expect) << c.value << "% of " << c.eslots;
    }
    // No percentage flag is set here, so the value is taken as a count and the slot size of 0
    // plays no part.
    wub_service_context count{};
    count.MinInstances = 7.9f;
    EXPECT_EQ(wub_get_mininstance(&count), 7) << "a count is truncated";
}

TEST(InstanceLimits, SelectSectionOfARequirement)
{
    EXPECT_STREQ(getSelectFromResreq("select(type==X86 && mem>100) order(r1m)"), "select(type==X86 && mem>100)");
    // The parenthesis inside the quotes must not count as a closing one, or the section would end
    // in the middle of the string.
    EXPECT_STREQ(getSelectFromResreq("select(a==\")\" && (b>1)) rusage(mem=1)"), "select(a==\")\" && (b>1))");
    // Sections joined by an operator are kept together; stopping at the first balanced parenthesis
    // would lose the second select.
    EXPECT_STREQ(getSelectFromResreq("select(x) || select(y)"), "select(x) || select(y)");
    EXPECT_STREQ(getSelectFromResreq("order(r1m)"), "");
    // An unbalanced section yields an empty string, as do a missing section and a null
    // requirement, so the caller gets a string in each of these cases.
    EXPECT_STREQ(getSelectFromResreq("select(unclosed"), "");
    EXPECT_STREQ(getSelectFromResreq(nullptr), "");
}

TEST(InstanceLimits, ServiceTypes)
{
    wub_service_context ctx{};
    ctx.Type = const_cast<char *>("zeb");
    // The type is compared with regard to case: "zeb" does not count, "ZEB" does.
    EXPECT_EQ(isZebServiceContext(&ctx), 0);
    ctx.Type = const_cast<char *>("ZEB");
    EXPECT_EQ(isZebServiceContext(&ctx), 1);
    ctx.Type = const_cast<char *>("DIRIGAN");
    EXPECT_EQ(isDiriganServiceContext(&ctx), 1);
    EXPECT_EQ(isMDService(nullptr), 0);
}

TEST_F(SlotSize, PercentagesUseTheGroupSizeAndTheCache)
{
    std::vector<std::string> asked;
    // Two replies for the whole test: one for the first definition and one for the update after
    // the cache is reset. A further request in between would use up the second reply and leave the
    // update without an answer.
    open([&](Conn &c) {
        for (int i = 0; i < 2; i++) {
            c.expect(74);
            c.send(75, 0, groupReply(1, 6, 4));
        }
    });
    ASSERT_NE(wub->dakHandle, nullptr);
    Read r;
    strict(percentDef("20%", "50%"), &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    // The slot size is the sum of the two numbers in the reply, 6 + 4 = 10. From it 50% gives 5
    // and 20% gives 2.
    EXPECT_EQ(r.ctx()->eslotSize, 10);
    EXPECT_EQ(r.ctx()->maxInstances, 5);
    EXPECT_EQ(r.ctx()->minInstances, 2);
    Read again;
    strict(edit(percentDef("20%", "100%"), "ServiceName=\"svc1\"", "ServiceName=\"svc2\""), &again);
    ASSERT_NE(again.svc, nullptr) << "answered from the cache, no second request";
    EXPECT_EQ(again.ctx()->maxInstances, 10);

    kiv_hostgroupinfo_t *info = nullptr;
    // Group name and select string together find the entry that the definitions above left in the
    // cache, so this call sends nothing either.
    ASSERT_EQ(gethostgroupinfo("rg", "select(type==any)", 0, &info), 0);
    EXPECT_STREQ(info->groupName, "rg");
    EXPECT_STREQ(info->text1, "h1 h2");
    ASSERT_NE(info->conf, nullptr);
    ASSERT_EQ(info->conf->hostCount, 1);
    EXPECT_STREQ(info->conf->hosts[0]->hostName, "h1");

    resetHostGroupInfoCache();
    int changed = 0;
    // The second scripted reply again adds up to 10, so the context is recalculated from a fresh
    // answer and still reports no change.
    ASSERT_EQ(updEslotSize(r.ctx(), 0, &changed), 0) << "a new pass asks the master again";
    EXPECT_EQ(changed, 0);
}

TEST_F(SlotSize, BothPercentagesAreCompared)
{
    // With 10 slots the minimum is 5 and the maximum 4, so the definition contradicts itself
    // whichever way the two are compared.
    open([&](Conn &c) {
        c.expect(74);
        c.send(75, 0, groupReply(1, 10, 0));
    });
    // Has to exist before the definition is read, because the message looked for below is logged
    // during that read.
    kivtest::DaemonLog log;
    Read r;
    strict(percentDef("50%", "40%"), &r);
    EXPECT_EQ(r.svc, nullptr);
    EXPECT_EQ(r.code, 38);
    bool found = false;
    for (const auto &l : log.lines())
        found = found || l.second.find("Invalid MaxInstances less than MinInstances when both are percentage")
                             != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(SlotSize, RetriesUntilOneGroupComes)
{
    // The first call may retry once: it gets an empty reply, asks again and receives 1 + 2 = 3
    // slots. The second call asks for another group, so the cache cannot help, and with no retry
    // allowed the one empty reply makes it fail.
    open([&](Conn &c) {
        c.expect(74);
        c.send(75, 0, groupReply(0));
        c.expect(74);
        c.send(75, 0, groupReply(1, 1, 2));
        c.expect(74);
        c.send(75, 0, groupReply(0));
    });
    kiv_hostgroupinfo_t *info = nullptr;
    ASSERT_EQ(gethostgroupinfo("rg", "", 1, &info), 0);
    EXPECT_EQ(info->number1 + info->number2, 3);
    EXPECT_EQ(gethostgroupinfo("other", "", 0, &info), -1) << "no retry left";
}

TEST_F(SlotSize, WithoutAHandleThePercentageIsRefused)
{
    kiv_hostgroupreq_t req{};
    kiv_hostgroupinfo_t **info = nullptr;
    // Cleared first so that the 1 checked below must have been set by this call and not by an
    // earlier one.
    dak_errno = 0;
    EXPECT_EQ(kiv_gethostgroupinfo(nullptr, &req, &info), -1);
    EXPECT_EQ(dak_errno, 1);
    Read r;
    // A percentage cannot be turned into a count without a slot size, so the definition is refused
    // with the same code, 38, as one whose limits contradict each other.
    strict(percentDef("20%", "50%"), &r);
    EXPECT_EQ(r.svc, nullptr);
    EXPECT_EQ(r.code, 38);
}

// Builds a resource plan with one entry per name, in the order given. That order matters, since
// the allocation request lists its dimensions by it.
std::string planDoc(const std::vector<std::string> &dims)
{
    std::string doc = "<ResourcePlan xmlns=\"urn:kiv:schema:resource-plan\"><ConsumableResources>";
    for (const auto &d : dims)
        doc += "<ConsumableResource>" + d + "</ConsumableResource>";
    return doc + "</ConsumableResources></ResourcePlan>";
}

// Makes a definition multi-dimensional by adding a plan name and metrics and taking the resource
// group out. The literal "mdplan" is also what a later case edits away to get an empty plan name.
std::string mdDef(const std::string &metrics)
{
    return edit(inResource("<sc:MdsProperties><sc:ResourcePlanName>mdplan</sc:ResourcePlanName>" + metrics
                           + "</sc:MdsProperties>"),
                "<sc:ResourceGroupName>rg</sc:ResourceGroupName>", "");
}

std::string metric(const char *name, const char *value)
{
    return std::string("<sc:ResourceMetric><sc:MetricName>") + name + "</sc:MetricName><sc:MetricValue>" + value
         + "</sc:MetricValue></sc:ResourceMetric>";
}

TEST_F(SlotSize, MultiDimensionalDefinitionFollowsThePlan)
{
    // Each definition fetches the plan anew, so the three exchanges belong to the three reads
    // below in order: a good plan, a failed request and a plan with one dimension more than the
    // definition has.
    open([&](Conn &c) {
        c.expect(343);
        c.send(344, 0, Body().s(planDoc({"cpu", "mem"}).c_str()));
        c.expect(343);
        c.send(344, 191, "");
        c.expect(343);
        c.send(344, 0, Body().s(planDoc({"cpu", "mem", "slots"}).c_str()));
    });
    Read r;
    // The metrics are given as mem, then cpu, the reverse of the plan. The request must put them
    // in plan order, so values[0] is cpu with 1.5 and values[1] is mem with 2.
    strict(mdDef(metric("mem", "2") + metric("cpu", "1.50")), &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    EXPECT_EQ(r.svc->isMD, 1);
    kiv_allocreq_md *req = r.ctx()->allocationRequestMd;
    EXPECT_TRUE(req->flags & KIV_ALLOC_SERVICE);
    EXPECT_STREQ(req->resourcePlanName, "mdplan");
    ASSERT_EQ(req->dimensionCount, 2);
    EXPECT_STREQ(req->dimensionNames[0], "cpu") << "dimensions in plan order";
    EXPECT_STREQ(req->dimensionNames[1], "mem");
    kiv_alloc_sub_demand_md *d = req->subDemands[0];
    EXPECT_STREQ(d->name, "svc1");
    EXPECT_EQ(d->maxUnits, 2);
    ASSERT_NE(d->unit, nullptr);
    ASSERT_EQ(d->unit->valueCount, 2);
    EXPECT_EQ(d->unit->values[0]->type, DAK_VALUE_DOUBLE);
    EXPECT_DOUBLE_EQ(d->unit->values[0]->value.d, 1.5);
    EXPECT_DOUBLE_EQ(d->unit->values[1]->value.d, 2.0);

    Read missing;
    // The master answers this request with status 191 and no plan, which the reader reports as its
    // own code 179.
    strict(mdDef(metric("cpu", "1")), &missing);
    EXPECT_EQ(missing.svc, nullptr);
    EXPECT_EQ(missing.code, 179);

    Read differ;
    // This plan also names slots, for which the definition has no metric; the mismatch is refused
    // with 181 and the dimension is not filled in with a default.
    strict(mdDef(metric("cpu", "1") + metric("mem", "1")), &differ);
    EXPECT_EQ(differ.svc, nullptr);
    EXPECT_EQ(differ.code, 181);
}

TEST_F(SlotSize, MultiDimensionalChecksBeforeThePlan)
{
    // No session is opened, so these codes can only come from checks made before the plan is
    // fetched. The sound definition after the loop gets past them and fails for want of a handle,
    // with code 0.
    struct Case {
        const char *what;
        std::string text;
        int code;
    } cases[] = {
        {"no plan name", edit(mdDef(metric("cpu", "1")), "mdplan", ""), 178},
        {"no metric", mdDef(""), 180},
        {"a nameless metric", mdDef(metric("cpu", "1") + metric("", "1")), 183},
        {"all zero", mdDef(metric("cpu", "0")), 182},
    };
    for (const Case &c : cases) {
        Read r;
        strict(c.text, &r);
        EXPECT_EQ(r.svc, nullptr) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
    }
    Read noHandle;
    strict(mdDef(metric("cpu", "1")), &noHandle);
    EXPECT_EQ(noHandle.svc, nullptr) << "the plan cannot be fetched without a handle";
    EXPECT_EQ(noHandle.code, 0);
}

}  // namespace

namespace {

// The periodic slot-size refresh: a percentage maximum that falls below an
// absolute minimum takes the minimum's number, marked with bit 0x10; a service
// whose slot size did not change is left alone.
TEST_F(SlotSize, RefreshRaisesAPercentageMaximumToTheMinimum)
{
    // The replies add up to 10, 4 and 4 slots: one for the definition, then one for each of the
    // two refreshes.
    open([&](Conn &c) {
        c.expect(74);
        c.send(75, 0, groupReply(1, 6, 4));
        c.expect(74);
        c.send(75, 0, groupReply(1, 3, 1));
        c.expect(74);
        c.send(75, 0, groupReply(1, 3, 1));
    });
    Read r;
    strict(percentDef("3", "50%"), &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    wub_service_context *ctx = r.ctx();
    EXPECT_EQ(ctx->maxInstances, 5);
    ASSERT_EQ(addService(r.svc), 0);
    // The service now belongs to the controller's table, so the reader must let go of it; ctx
    // stays usable through the table.
    r.svc = nullptr;

    upd_EslotSize_Ins();
    EXPECT_EQ(ctx->eslotSize, 4);
    // 50% of 4 slots is 2, below the absolute minimum of 3, so the maximum becomes 3. The
    // percentage itself is overwritten with that count, and a later refresh has no percentage left
    // to work from.
    EXPECT_EQ(ctx->maxInstances, 3);
    EXPECT_FLOAT_EQ(ctx->MaxInstances, 3.0f);
    EXPECT_EQ(ctx->MaxInstancesFlags & 0x1, 0) << "no percentage any more";
    EXPECT_EQ(ctx->MaxInstancesFlags & 0x10, 0x10);
    EXPECT_EQ(ctx->minInstances, 3);
    EXPECT_EQ(ctx->MinInstancesFlags & 0x10, 0);

    upd_EslotSize_Ins();
    EXPECT_EQ(ctx->maxInstances, 3) << "an unchanged slot size changes nothing";
}

}  // namespace

namespace {

// A smaller slot size lowers a percentage maximum of a running service: the
// surplus is marked and stopped, and the allocation asks for fewer slots.
TEST_F(SlotSize, ASmallerMaximumStopsTheSurplusAndResizesTheAllocation)
{
    // The slot size falls from 10 to 4, which takes a maximum of 50% from 5 to 2.
    open([&](Conn &c) {
        c.expect(74);
        c.send(75, 0, groupReply(1, 6, 4));
        c.expect(74);
        c.send(75, 0, groupReply(1, 2, 2));
    });
    // Static so that the lambdas below can use it without a capture, and therefore cleared on
    // entry.
    static std::vector<std::string> seen;
    seen.clear();
    kiv::model::master.realloc = [](dak_handle_t *, dak_reallocreq *q) {
        seen.push_back("realloc max=" + std::to_string(q->maxslots));
        return 0;
    };
    kiv::model::master.release = [](dak_handle_t *, dak_releasereq *q) {
        seen.push_back("release " + std::to_string(q->hosts[0].slots) + " flags=" + std::to_string(q->flags));
        return 0;
    };
    Read r;
    strict(percentDef("1", "50%"), &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    wub_service_t *s = r.svc;
    ASSERT_EQ(s->context->maxInstances, 5);
    ASSERT_EQ(addService(s), 0);
    r.svc = nullptr;
    wub_allocation_t *a = modeltest::newAllocation(s, "A1");
    auto *h = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
    h->name = strdup("h1");
    h->type = strdup("X86_64");
    h->instances = initLink();
    // Five slots on the host, five in the allocation and five instances below have to agree,
    // because the surplus is worked out from them: 5 held less 2 allowed makes 3 to release.
    h->slots = 5;
    a->allocatedSlots = 5;
    hashinstall(a->hosts, h->name, h);
    // Three instances are finishing and two are running. The surplus of three should fall on the
    // finishing ones, so the two left on the host must both be in INSTANCE_RUN.
    for (int i = 0; i < 5; i++)
        pushLink(h->instances, modeltest::addInstance(s, i < 3 ? INSTANCE_FINISH : INSTANCE_RUN));
    checkServiceInstances(s, nullptr, -1);

    // Set to 0 so that the 1 expected afterwards is known to come from the refresh.
    stopContainerImmediately = 0;
    upd_EslotSize_Ins();
    EXPECT_EQ(s->context->maxInstances, 2);
    EXPECT_EQ(s->context->AllocationSpecification->maxslots, 2);
    // The order counts too: the allocation is first reduced to 2 slots, and only then are the 3
    // surplus slots on the host given back.
    EXPECT_EQ(seen, (std::vector<std::string>{"realloc max=2", "release 3 flags=1"}));
    ASSERT_EQ(h->instances->count, 2);
    for (wub_serviceInstance_t *si : kiv::model::instancesOf(h))
        EXPECT_EQ(si->state, INSTANCE_RUN);
    EXPECT_EQ(stopContainerImmediately, 1);
    stopContainerImmediately = 0;
    // Puts the default master calls back, since the table is shared and a later test would
    // otherwise still reach these lambdas.
    kiv::model::master = kiv::model::MasterCalls{};
}

}  // namespace
