// Privileged-port decisions and the IPv6 switch.
#include "baselib/portsw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "baselib/params.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

using namespace kivtest;

namespace {

// KIV_SIMPLIFIED_HUV=Y outranks an N. A value other than y or n counts as yes and is the one case
// that warns.
TEST(PortSwitches, NonPrivilegedPortsDecision)
{
    struct Case {
        const char *huv;
        const char *value;
        int expect;
        bool warns;
    } cases[] = {{nullptr, nullptr, 1, false}, {nullptr, "N", 0, false}, {nullptr, "n", 0, false},
                 {nullptr, "y", 1, false},     {nullptr, "maybe", 1, true}, {"Y", "N", 1, false}};
    for (const Case &c : cases) {
        ParamGuard g;
        g.set(kiv::gp::KIV_SIMPLIFIED_HUV, c.huv);
        g.set(kiv::gp::QRM_NON_PRIVILEGED_PORTS, c.value);
        // The decision is kept after the first call, so without a reset each case would see the
        // answer of the one before.
        kiv::base::resetPortSwitches();
        StderrCapture cap;
        int got = nonPrivilegedPorts();
        std::string log = cap.take();
        EXPECT_EQ(got, c.expect) << (c.value ? c.value : "unset");
        EXPECT_EQ(log.find("QRM_NON_PRIVILEGED_PORTS has invalid value.") != std::string::npos,
                  c.warns);
    }
    // Kept once decided (the last case gave 1).
    ParamGuard g;
    g.set(kiv::gp::KIV_SIMPLIFIED_HUV, nullptr);
    g.set(kiv::gp::QRM_NON_PRIVILEGED_PORTS, "N");
    EXPECT_EQ(nonPrivilegedPorts(), 1);
}

TEST(PortSwitches, OverrideAndEnforceNeedTheirFlagAndRoot)
{
    kiv::base::resetPortSwitches();
    EXPECT_EQ(overrideNonPriPortsSetting(), 0);
    EXPECT_EQ(enforcePPort(), 0);
    setVqadminUsed();
    setEnforcePPort();
    // Both flags are set by now, yet a process whose real user id is not 0 still gets 0.
    int root = getuid() == 0 ? 1 : 0;
    EXPECT_EQ(overrideNonPriPortsSetting(), root);
    EXPECT_EQ(enforcePPort(), root);
    kiv::base::resetPortSwitches();
}

// The mode picks which setting is looked at first; the other counts when that one is unset. With
// KIV "Y" and QRM "no", mode 0 follows the QRM setting and gives 0, mode 1 follows the KIV setting
// and gives 1.
TEST(PortSwitches, Ipv6SwitchFromSettings)
{
    struct Case {
        int kivMode;
        const char *kiv;
        const char *qrm;
        int expect;
    } cases[] = {{0, nullptr, nullptr, 0}, {0, nullptr, "yes", 1}, {0, "Y", nullptr, 1},
                 {0, "Y", "no", 0},        {1, "Y", "no", 1},       {1, nullptr, "y", 1}};
    // kivEnabled is a global set directly, not through ParamGuard, so it is saved and put back by
    // hand.
    int savedKiv = kivEnabled;
    for (const Case &c : cases) {
        ParamGuard g;
        g.set(kiv::gp::KIV_ENABLE_SUPPORT_IPV6, c.kiv);
        g.set(kiv::gp::QRM_ENABLE_SUPPORT_IPV6, c.qrm);
        kivEnabled = c.kivMode;
        setEnableSupport4IPv6();
        EXPECT_EQ(isEnableSupport4IPv6(), c.expect);
    }
    kivEnabled = savedKiv;
    kiv::base::resetPortSwitches();
}

}  // namespace
