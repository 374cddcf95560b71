// The master-daemon event handlers against the recording doubles of the grant
// tests: services with running instances, container changes as dakkd pushes them,
// and the metadata the daemon stores.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/server/wub.h"
#include "tests/controller/grant_support.h"

namespace eventtest {

using granttest::metadata;
using granttest::metadataError;

// The metadata store recorded into metadata(), failing with metadataError(); the
// handler settings the event tests run with.
inline void installEventMaster()
{
    granttest::installMetadataStore();
    wub->WUB_SERVICE_START_FAIL_RETRY = 0;
    wub->WUB_SERVICE_INSTANCE_START_TIME = 300;
}

// A container change as dakkd pushes it, handled with the release flag 1.
inline int containerChange(const char *id, int state, int exitStatus = 0, int exitReason = 0)
{
    containerstatechg c{};
    c.containerId = const_cast<char *>(id);
    c.state = state;
    c.allocId = const_cast<char *>("A1");
    c.exitStatus = exitStatus;
    c.exitReason = exitReason;
    return do_containerStateChange(&c, 1);
}

// A service whose n instances run on host h1 (attributes attrs) in containers c1..cn.
inline wub_service_t *runningService(modeltest::Def d, int n, dak_hostattr *attrs)
{
    d.max = d.max < n ? n : d.max;
    wub_service_t *s = granttest::allocatedService(d, 1);
    dak_host g = granttest::grantOf("h1", n);
    EXPECT_EQ(addResource2Alloc(s->allocation, &g, attrs), 0);
    checkServiceInstances(s, nullptr, -1);
    for (wub_serviceInstance_t *si : granttest::instancesOf(s))
        EXPECT_EQ(containerChange(si->container->id, DAK_CONTAINER_RUN), 0);
    return s;
}

class Events : public granttest::Grants {
protected:
    void SetUp() override
    {
        Grants::SetUp();
        installEventMaster();
    }

    wub_service_t *running(modeltest::Def d, int n) { return runningService(d, n, &x86.rec); }

    static int change(const char *id, int state, int exitStatus = 0, int exitReason = 0)
    {
        return containerChange(id, state, exitStatus, exitReason);
    }
};

// A multi-dimensional grant built as the callback queues it (the handler frees the
// decisions it trims).
inline kiv_allocreply_md *mdGrant(int decisions)
{
    auto *g = static_cast<kiv_allocreply_md *>(std::calloc(1, sizeof(kiv_allocreply_md)));
    g->allocId = strdup("MD1");
    g->clientName = strdup("KIV_SERVICE_CONTROLLER_MD");
    g->decisionCount = decisions;
    g->decisions = static_cast<kiv_decision_md **>(std::calloc(static_cast<size_t>(decisions), sizeof(void *)));
    for (int i = 0; i < decisions; i++) {
        auto *d = static_cast<kiv_decision_md *>(std::calloc(1, sizeof(kiv_decision_md)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        d->decisionId = strdup(("d" + std::to_string(i + 1)).c_str());
#pragma GCC diagnostic pop
        d->hostName = strdup("h1");
        g->decisions[i] = d;
    }
    g->hostAttrCount = 1;
    g->hostAttrs = static_cast<kiv_hostattr_md **>(std::calloc(1, sizeof(void *)));
    auto *a = static_cast<kiv_hostattr_md *>(std::calloc(1, sizeof(kiv_hostattr_md)));
    a->attributeCount = 2;
    a->attributes = static_cast<kiv_attribute_md **>(std::calloc(2, sizeof(void *)));
    const char *kv[2][2] = {{"type", "X86_64"}, {"rgroup", "rg1"}};
    for (int i = 0; i < 2; i++) {
        auto *at = static_cast<kiv_attribute_md *>(std::calloc(1, sizeof(kiv_attribute_md)));
        at->name = strdup(kv[i][0]);
        at->value.type = DAK_VALUE_STRING;
        at->value.value.str = strdup(kv[i][1]);
        a->attributes[i] = at;
    }
    g->hostAttrs[0] = a;
    return g;
}

inline wub_service_t *mdService(int maxUnits)
{
    wub_service_t *s = modeltest::addNew(modeltest::Def{.max = 10});
    s->isMD = 1;
    auto *req = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
    req->subDemandCount = 1;
    req->subDemands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(void *)));
    req->subDemands[0] = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
    req->subDemands[0]->maxUnits = maxUnits;
    s->context->allocationRequestMd = req;
    EXPECT_EQ(acquireAllocation(s), 0);
    return s;
}

// The end of the next batches as the master may answer it: with fails the whole
// batch fails (error 5); else answered >= 0 hands back only that many results.
inline void answerBatches(bool fails, int answered)
{
    static bool failing;
    static int count;
    static decltype(kiv::model::master.endChunk) forward;
    static int (*wrapper)(dak_handle_t *, dak_chunkret_t ***, int *);
    failing = fails;
    count = answered;
    if (kiv::model::master.endChunk != wrapper)
        forward = kiv::model::master.endChunk;
    kiv::model::master.endChunk = wrapper = [](dak_handle_t *h, dak_chunkret_t ***rets, int *n) {
        if (failing) {
            granttest::master().inBatch = false;
            granttest::master().batched = 0;
            granttest::master().batchedStarts.clear();
            return granttest::fail(5);
        }
        int rc = forward(h, rets, n);
        if (count >= 0) {
            for (int i = count; i < *n; i++)
                std::free((*rets)[i]);
            *n = count;
        }
        return rc;
    };
}

}  // namespace eventtest
