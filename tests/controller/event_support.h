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

// Stored metadata as "key=value", in call order.
inline std::vector<std::string> &metadata()
{
    static std::vector<std::string> m;
    return m;
}

inline int &metadataError()
{
    static int e = 0;
    return e;
}

class Events : public granttest::Grants {
protected:
    void SetUp() override
    {
        Grants::SetUp();
        metadata().clear();
        metadataError() = 0;
        kiv::model::master.setMetadata = [](dak_handle_t *, dak_metadata_req *r) {
            for (int i = 0; i < r->itemCount; i++)
                metadata().push_back(granttest::str(r->items[i].key) + "=" + granttest::str(r->items[i].value));
            return metadataError() != 0 ? granttest::fail(metadataError()) : 0;
        };
        wub->WUB_SERVICE_START_FAIL_RETRY = 0;
        wub->WUB_SERVICE_INSTANCE_START_TIME = 300;
    }

    // A service whose n instances run on host h1 in containers c1..cn.
    wub_service_t *running(modeltest::Def d, int n)
    {
        d.max = d.max < n ? n : d.max;
        wub_service_t *s = allocated(d, 1);
        dak_host g = granttest::grantOf("h1", n);
        EXPECT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
        checkServiceInstances(s, nullptr, -1);
        for (wub_serviceInstance_t *si : granttest::instancesOf(s))
            EXPECT_EQ(change(si->container->id, DAK_CONTAINER_RUN), 0);
        return s;
    }

    // A container change as dakkd pushes it, handled with the release flag 1.
    static int change(const char *id, int state, int exitStatus = 0, int exitReason = 0)
    {
        containerstatechg c{};
        c.containerId = const_cast<char *>(id);
        c.state = state;
        c.allocId = const_cast<char *>("A1");
        c.exitStatus = exitStatus;
        c.exitReason = exitReason;
        return do_containerStateChange(&c, 1);
    }
};

}  // namespace eventtest
