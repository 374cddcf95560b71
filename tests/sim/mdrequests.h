// Multi-dimensional requests of a bare protocol client in the sim tests.
#pragma once

#include <gtest/gtest.h>

#include "tests/sim/rawclient.h"
#include "tests/sim/simfixture.h"
#include "wire/md_alloc.h"
#include "wire/register.h"

namespace kivtest {

// Request 313 for name (its reply is left to the caller).
inline void registerMd(SimConn &c, const char *name)
{
    dak_registerreq r{};
    r.name = cs(name);
    r.description = cs("url=localhost:1");
    r.flags = 2;
    r.minutes = 60;
    ASSERT_TRUE(c.send(313, [&](XDR *x, header *h) { return xdr_dak_registerreq(x, &r, h); }));
}

// Request 310 of consumer /c1 for maxUnits units of one dimension (unit value 1) on
// any host; its reply 311.
inline SimMsg allocateMd(SimConn &c, int maxUnits, const char *plan = "plan1", int perHost = -1)
{
    kiv_value v{};
    v.type = DAK_VALUE_INT;
    v.value.i = 1;
    kiv_value *vp = &v;
    kiv_unit_md unit{1, &vp};
    kiv_alloc_sub_demand_md d{};
    d.name = cs("dem");
    d.maxUnits = maxUnits;
    d.resourceRequirement = cs("");
    d.unit = &unit;
    kiv_alloc_sub_demand_md *dp = &d;
    char *dim = cs("slots");
    kiv_allocreq_md rq{};
    rq.name = cs("work");
    rq.consumer = cs("/c1");
    rq.resourcePlanName = cs(plan);
    rq.maxUnitsPerHost = perHost;
    rq.subDemandCount = 1;
    rq.subDemands = &dp;
    rq.dimensionCount = 1;
    rq.dimensionNames = &dim;
    if (!c.send(310, [&](XDR *x, header *h) { return xdr_kiv_allocreq_md(x, &rq, h); }))
        return {};
    return c.expect(311);
}

}  // namespace kivtest
