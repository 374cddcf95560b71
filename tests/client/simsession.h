// The stand-in master for the client tests: started with the default hosts (h1 with
// 2 slots, h2 with 1) and any further configuration, named "simhost" in the hosts
// file, with handles opened to it through kiv.conf and closed at the end.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "client/dakevent.h"
#include "tests/client/peer.h"
#include "tests/sim/simfixture.h"
#include "wire/allocreply.h"

namespace clienttest {

class SimSession {
public:
    ~SimSession()
    {
        for (dak_handle_t *h : handles_)
            dak_close(h);
    }
    // Starts the stand-in; extra is spliced into its configuration.
    bool start(const std::string &extra = "")
    {
        if (!sim.start(kivtest::SimDaemon::defaultConf(sim.dir(), extra)))
            return false;
        conf.confDir.write("hosts", "127.0.0.1 simhost\n");
        conf.write("simhost", sim.port());
        return true;
    }
    dak_handle_t *open()
    {
        dak_handle_t *h = dak_open(nullptr);
        EXPECT_NE(h, nullptr) << dak_strerror(dak_errno);
        if (h != nullptr)
            handles_.push_back(h);
        return h;
    }
    // A handle registered as the slot-model client name (no callbacks).
    dak_handle_t *openRegistered(const char *name)
    {
        dak_handle_t *h = open();
        if (h == nullptr)
            return nullptr;
        dak_registerreq reg{const_cast<char *>(name), const_cast<char *>("url=h:7870"), nullptr, 0, 5};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        dak_reclaim_info_reply reclaims{};
        EXPECT_EQ(dak_register2(h, &reg, &allocs, &containers, &reclaims), 0) << dak_errno;
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
        return h;
    }
    // Messages of operation op the stand-in logged as received ("recv"), sent
    // ("send") or taken out of a batch ("item").
    int countOps(const std::string &dir, int op) const
    {
        std::string log = sim.logText();
        std::regex re(dir + " conn=[0-9]+ op=" + std::to_string(op) + " ");
        return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re),
                                              std::sregex_iterator()));
    }
    // A control command that must succeed.
    void ctl(const std::vector<std::string> &args) const
    {
        int rc = -1;
        std::string out = sim.ctl(args, &rc);
        EXPECT_EQ(rc, 0) << out;
    }

    Config conf;
    kivtest::SimDaemon sim;

private:
    std::vector<dak_handle_t *> handles_;
};

}  // namespace clienttest
