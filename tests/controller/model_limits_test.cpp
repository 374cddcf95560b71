// Container limits from the plan of the multi-dimensional scheduler, and the
// cgroup path per allocation a Linux start writes into the activity.
#include <gtest/gtest.h>

#include <string>

#include "tests/controller/grant_support.h"
#include "tests/support/support.h"

using namespace granttest;
using modeltest::Def;

namespace {

std::string plan()
{
    return kivtest::readFile(std::string(KIV_TEST_FIXTURES) + "/resplan_slots.xml");
}

// A service with allocation A1 whose plan allocation has the given consumer path.
class Limits : public Grants {
protected:
    wub_service_t *s = nullptr;
    wub_serviceInstance_t *si = nullptr;
    void make(const char *consumer, int maxSlot)
    {
        s = allocated(Def{.name = "web", .max = 3}, 1);
        s->context->AllocationSpecification->maxslots = maxSlot;
        si = modeltest::addInstance(s, INSTANCE_NULL, "h1");
        master().mdAllocs = {{"A0", "/Elsewhere"}, {"A1", consumer}};
        master().planText = plan();
    }
    struct Cg {
        int cpu;
        int64_t mem;
        int64_t swp;
        bool operator==(const Cg &o) const { return cpu == o.cpu && mem == o.mem && swp == o.swp; }
    };
    // The limits after the merge, and the call's result in *rc.
    Cg merge(Cg in, int *rc)
    {
        dak_cgroups *cg = dak_create_cgropus(0);
        cg->CPULimit = in.cpu;
        cg->memoryLimit = in.mem;
        cg->memorySwapLimit = in.swp;
        *rc = getContainerLimitFromMDS(si, cg);
        Cg out{cg->CPULimit, cg->memoryLimit, cg->memorySwapLimit};
        dak_free_ActivitySpecContainerCG(cg);
        return out;
    }
};

TEST_F(Limits, ThePlansSlotMappingTimesMaxSlotTightensTheLimits)
{
    struct Row {
        const char *consumer;
        int maxSlot;
        Cg in;
        Cg out;
    } rows[] = {
        {"/ClusterServices/Web", 3, {10, -1, -1}, {6, 12288, 18288}},
        {"/ClusterServices/Web", 1, {0, 1000, 5000}, {0, 1000, 3000}},
        {"/ClusterServices/Web", 1, {-1, -1, -1}, {2, 4096, 6096}},
        {"/ClusterServices/Big", 1, {-1, 1000, 5000}, {-1, 1000, 5000}},
        // The nearest ancestor with a mapping, then the distribution tree's.
        {"/ClusterServices/Leaf", 1, {8, -1, -1}, {4, 8192, -1}},
        {"/Other", 2, {-1, 100, -1}, {2, 100, -1}},
        // A value that is no number counts as absent; hexadecimal is a number.
        {"/ClusterServices/Odd", 1, {3, -1, -1}, {3, 256, -1}},
    };
    for (const Row &r : rows) {
        make(r.consumer, r.maxSlot);
        int rc = -9;
        Cg got = merge(r.in, &rc);
        EXPECT_EQ(rc, 0) << r.consumer;
        EXPECT_TRUE(got == r.out) << r.consumer << " maxslot " << r.maxSlot << ": " << got.cpu << " " << got.mem
                                  << " " << got.swp;
        cleanupService(s);
    }
}

TEST_F(Limits, MissingPiecesLeaveTheLimitsAlone)
{
    struct Row {
        const char *what;
        int result;
    } rows[] = {
        {"not a plan allocation", 0},
        {"no allocation information", -1},
        {"no plan name", -1},
        {"no plan", -1},
        {"no XML", -1},
        {"no mapping at all", -1},
    };
    for (const Row &r : rows) {
        make("/ClusterServices/Web", 1);
        std::string w = r.what;
        if (w == "not a plan allocation")
            master().mdAllocs = {{"A0", "/x"}};
        if (w == "no allocation information")
            kiv::model::master.getAllocInfoMd = [](dak_handle_t *, kiv_allocinforeq_md *, kiv_allocation_md ***) {
                return fail(10);
            };
        if (w == "no plan name")
            master().planName = "";
        if (w == "no plan")
            kiv::model::master.getResourcePlan = [](dak_handle_t *, kiv_resplanreq *, char **) { return fail(4); };
        if (w == "no XML")
            master().planText = "<ResourcePlan";
        if (w == "no mapping at all")
            master().planText = "<ResourcePlan xmlns=\"urn:kiv:schema:resource-plan\"><DistributionTree/></ResourcePlan>";
        int rc = -9;
        Cg got = merge({10, 2000, 3000}, &rc);
        EXPECT_EQ(rc, r.result) << w;
        EXPECT_TRUE(got == (Cg{10, 2000, 3000})) << w;
        installMaster();
        cleanupService(s);
    }
}

TEST_F(Limits, ALinuxStartWritesTheCgroupPathAndLimitsIntoTheActivity)
{
    make("/ClusterServices/Web", 3);
    std::free(s->context->AllocationSpecification->consumer);
    s->context->AllocationSpecification->consumer = strdup("/ClusterServices/Web");
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    act->containerType = strdup("cgroups");
    act->cgroup = dak_create_cgropus(0);
    act->cgroup->CPULimit = 10;
    dak_host g = grantOf("h1", 1);
    cleanupSI(si);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_STREQ(act->cgroup->path, "ClusterServices_Web/A1");
    EXPECT_EQ(act->cgroup->CPULimit, 6);
    EXPECT_EQ(act->cgroup->memoryLimit, 12288);
}

TEST_F(Limits, AWindowsHostWithCgroupsGetsNoSchedulerLimits)
{
    make("/ClusterServices/Web", 3);
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    act->containerType = strdup("cgroups");
    act->cgroup = dak_create_cgropus(0);
    act->cgroup->CPULimit = 10;
    cleanupSI(si);
    Attrs nt{{"type", "NTX64"}, {"rgroup", "rg1"}};
    dak_host g = grantOf("w1", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &nt.rec), 0);
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(master().allocInfoCalls, 0);
    EXPECT_EQ(act->cgroup->path, nullptr);
    EXPECT_EQ(act->cgroup->CPULimit, 10);

    // A job object on Windows does take them.
    std::free(act->containerType);
    act->containerType = strdup("jobObject");
    ASSERT_EQ(startContainer(instancesOf(s)[0]), 0);
    EXPECT_EQ(master().allocInfoCalls, 1);
    EXPECT_EQ(act->cgroup->CPULimit, 6);
    EXPECT_EQ(act->cgroup->path, nullptr);
}

TEST(UsageRecords, TheClearsResetWhatTheyOwnWithoutFreeing)
{
    wub_instance_rusage u{};
    char detail[] = "kept";
    u.detail = detail;
    u.counter1 = 5;
    u.usage.usageLevel = 3;
    wub_clear_container_rusage(&u);
    EXPECT_EQ(u.detail, nullptr);
    EXPECT_EQ(u.counter1, 0);
    EXPECT_EQ(u.usage.usageLevel, -1);
    EXPECT_FLOAT_EQ(u.usage.usageGauge1, -1.0f);
    EXPECT_STREQ(detail, "kept");
    wub_clear_container_rusage(nullptr);
}

}  // namespace
