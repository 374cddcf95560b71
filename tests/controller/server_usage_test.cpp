// Usage reports of containers: per-instance totals that survive container restarts,
// reports that do not name a current container, and the snapshot they make due.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/controller/event_support.h"

using namespace eventtest;
using granttest::instancesOf;
using modeltest::Def;

namespace {

// One report as dakkd sends it: the container's environment and its usage.
struct Report {
    std::vector<std::string> env;
    std::vector<char *> envp;
    std::string id;
    containerUsageUpdate update{};
    dak_container_rusage_rpt rpt{};
    Report(const char *container, std::vector<std::string> e, int time, long counter1 = -1, long counter2 = -1)
        : env(std::move(e)), id(container)
    {
        for (std::string &s : env)
            envp.push_back(s.data());
        rpt.envNum = static_cast<int>(envp.size());
        rpt.envVariables = envp.data();
        rpt.containerId = id.data();
        rpt.containerUsage.value1 = 7;
        rpt.containerUsage.value3 = time;
        rpt.containerUsage.value4 = time >= 0 ? 0 : -1;
        rpt.containerUsage.gauge1 = 0.5f;
        rpt.containerUsage.counter1 = counter1;
        rpt.containerUsage.counter2 = counter2;
        update.reports.rptCount = 1;
        update.reports.rpts = &rpt;
    }
};

std::vector<std::string> own(int seqno)
{
    return {"KIVSC_SERVICE_NAME=svc1", "KIVSC_INSTANCE_SEQNO=" + std::to_string(seqno)};
}

TEST_F(Events, UsageTotalsKeepEarlierContainersAndTheLatestReportOfTheCurrentOne)
{
    kivtest::FakeClock clock(10000);
    wub_service_t *s = running(Def{.max = 1}, 1);
    wub_serviceInstance_t *si = instancesOf(s)[0];
    needSnapshot = 0;
    for (int time : {10, 15}) {
        Report r("c1", own(1), time, 100 + time);
        ASSERT_EQ(do_containerUsageUpdate(&r.update), 0);
    }
    EXPECT_EQ(si->rusage.usage.usageTimeTotal, 15);
    EXPECT_EQ(si->rusage.usage.usageCounter1Total, 115);
    EXPECT_EQ(si->rusage.usage.usageLevel, 7);
    EXPECT_FLOAT_EQ(si->rusage.usage.usageGauge1, 0.5f);
    EXPECT_EQ(needSnapshot, 1);

    // The instance restarts into c2, which reports 4 and then 6.
    clock.advance(400);
    ASSERT_EQ(change("c1", DAK_CONTAINER_FINISH), 0);
    ASSERT_STREQ(si->container->id, "c2");
    Report four("c2", own(1), 4, 1);
    ASSERT_EQ(do_containerUsageUpdate(&four.update), 0);
    EXPECT_EQ(si->rusage.usage.usageTimeTotal, 19);
    EXPECT_EQ(si->rusage.usage.usageCounter1Total, 116);
    Report six("c2", own(1), 6, 3);
    ASSERT_EQ(do_containerUsageUpdate(&six.update), 0);
    EXPECT_EQ(si->rusage.usage.usageTimeTotal, 21);
    EXPECT_EQ(si->rusage.usage.usageCounter1Total, 118);
    // The counter never reported stays as it was.
    EXPECT_EQ(si->rusage.usage.usageCounter2Total, -1);
}

TEST_F(Events, ReportsThatNameNoCurrentContainerChangeNothing)
{
    wub_service_t *s = running(Def{.max = 2}, 2);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    struct Case {
        const char *container;
        std::vector<std::string> env;
    } cases[] = {
        {"c1", {"KIVSC_SERVICE_NAME=svc1"}},
        {"c1", own(0)},
        {"c1", {"KIVSC_SERVICE_NAME=nosuch", "KIVSC_INSTANCE_SEQNO=1"}},
        {"c1", {"KIVSC_SERVICE_NAME", "KIVSC_INSTANCE_SEQNO"}},
        // The report of c2 names instance 1, whose container is c1.
        {"c2", own(1)},
    };
    for (const Case &c : cases) {
        Report r(c.container, c.env, 9);
        EXPECT_EQ(do_containerUsageUpdate(&r.update), 0);
    }
    for (wub_serviceInstance_t *si : all) {
        EXPECT_EQ(si->rusage.usage.usageTimeTotal, -1);
        EXPECT_EQ(si->rusage.detail, nullptr);
    }
    // A later entry replaces an earlier one.
    Report r("c2", {"KIVSC_INSTANCE_SEQNO=1", "KIVSC_SERVICE_NAME=svc1", "KIVSC_INSTANCE_SEQNO=2"}, 9);
    EXPECT_EQ(do_containerUsageUpdate(&r.update), 0);
    EXPECT_EQ(all[1]->rusage.usage.usageTimeTotal, 9);
    // A negative counter leaves its total and its last value alone.
    Report neg("c2", own(2), 11, -5);
    EXPECT_EQ(do_containerUsageUpdate(&neg.update), 0);
    EXPECT_EQ(all[1]->rusage.usage.usageTimeTotal, 11);
    EXPECT_EQ(all[1]->rusage.usage.usageCounter1Total, -1);
    EXPECT_EQ(all[1]->rusage.counter2, 0);

    containerUsageUpdate empty{};
    EXPECT_EQ(do_containerUsageUpdate(&empty), -1);
    EXPECT_EQ(do_containerUsageUpdate(nullptr), -1);
}

}  // namespace
