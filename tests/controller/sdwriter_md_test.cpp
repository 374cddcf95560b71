// The definition writer on a multi-dimensional service, read against a scripted
// master's resource plan.
#include <gtest/gtest.h>

#include <string>

#include "controller/definitions/sdcontainer.h"
#include "tests/client/peer.h"
#include "tests/controller/sd_support.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using sdtest::Read;

class WriterMd : public sdtest::Context {
protected:
    // Both handles hold the one connection that session_ opened, so they are cleared before the
    // base class tears down and finds no pointer to a finished session.
    void TearDown() override
    {
        session_.finish();
        wub->dakHandle = nullptr;
        wub->dakHandleMD = nullptr;
        sdtest::Context::TearDown();
    }
    // The master answers each plan request with a plan of cpu and mem.
    void planFor(int reads)
    {
        // The lambda copies reads, because the requests it waits for come only after planFor has
        // returned.
        wub->dakHandle = session_.open([reads](Conn &c) {
            const std::string plan = "<ResourcePlan xmlns=\"urn:kiv:schema:resource-plan\"><ConsumableResources>"
                                     "<ConsumableResource>cpu</ConsumableResource>"
                                     "<ConsumableResource>mem</ConsumableResource>"
                                     "</ConsumableResources></ResourcePlan>";
            // Each 343 request gets one 344 reply, so reads must match the number of plan requests
            // the test causes.
            for (int i = 0; i < reads; i++) {
                c.expect(343);
                c.send(344, 0, Body().s(plan.c_str()));
            }
        });
        wub->dakHandleMD = wub->dakHandle;
    }
    clienttest::Session session_;
};

TEST_F(WriterMd, TheMultiDimensionalFormRoundTrips)
{
    // The script answers two requests, and the test reads two definitions.
    planFor(2);
    Read first;
    lenient(sdtest::fixture("definitions/writer/md.xml"), &first);
    ASSERT_NE(first.svc, nullptr) << first.code;
    ASSERT_EQ(first.svc->isMD, 1);
    ASSERT_EQ(kiv::sd::rewriteXmlDefStr(first.svc), 0);
    // A copy is taken because this text serves both as input for the second read and as the final
    // yardstick.
    std::string once = first.svc->xmlText;
    for (const char *part : {"<sc:ResourcePlanName>mdplan</sc:ResourcePlanName>",
                             "<sc:ResourceMetric>\n          <sc:MetricName>mem</sc:MetricName>\n          "
                             "<sc:MetricValue>2.00</sc:MetricValue>",
                             "<sc:MetricValue>1.50</sc:MetricValue>",
                             "<kiv:ResourceRequirement>select(type==any)</kiv:ResourceRequirement>"})
        EXPECT_NE(once.find(part), std::string::npos) << part << "\nin\n" << once;
    EXPECT_EQ(once.find("ResourceGroupName"), std::string::npos);

    Read second;
    lenient(once, &second);
    ASSERT_NE(second.svc, nullptr) << second.code;
    EXPECT_EQ(second.svc->isMD, 1);
    mds_properties *a = first.ctx()->MdsProperties, *b = second.ctx()->MdsProperties;
    // The loop below indexes both arrays by the first count, so a difference has to stop the test
    // here.
    ASSERT_EQ(a->metricCount, b->metricCount);
    for (int i = 0; i < a->metricCount; i++) {
        EXPECT_STREQ(a->metrics[i]->metricName, b->metrics[i]->metricName);
        EXPECT_DOUBLE_EQ(a->metrics[i]->metricValue, b->metrics[i]->metricValue);
    }
    // The second text is compared with the first written one and not with the fixture, whose
    // layout may differ from the writer's.
    ASSERT_EQ(kiv::sd::rewriteXmlDefStr(second.svc), 0);
    EXPECT_EQ(std::string(second.svc->xmlText), once);
}

}  // namespace
