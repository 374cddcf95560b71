/*
 * Checks how dak_getAddrinfoByName sets up the locked name-service instance and answers from it,
 * and how the daemon log takes its file name from the same instance. Settings come from the
 * environment first, then from kiv.conf; a name is sought in the hosts file and then through the
 * resolver, which a fake replaces to count forwarded calls. Set-up happens once per process, so a
 * case must prepare its files and variables before its first look-up or log message.
 */
#include "client/libdak_ns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <thread>

#include "foundation/libsyslog.h"
#include "nameservice/resolverseam.h"
#include "tests/nameservice/nstest.h"

using nstest::addrs;
using nstest::canons;
using Strings = std::vector<std::string>;

namespace {

// The client library's look-up. Its one-time set-up and the daemon log's host name
// are process-wide, and every case runs in a process of its own.
struct DakLookup : nstest::NameService {
    // Kept apart from the fixture's dir, so that log files, kiv.conf and the hosts file each have
    // their own place.
    kivtest::TempDir logDir;
    kivtest::TempDir envDir;

    // Values inherited from the calling environment would override a case's kiv.conf, so they go
    // before the first look-up.
    void SetUp() override
    {
        NameService::SetUp();
        env.unset("KIV_ENVDIR");
        env.unset("KIV_CONFDIR");
        env.unset("KIV_PREFERRED_IP_MASK");
    }

    // The buffer is zeroed and one byte larger than the length passed, so the name is terminated
    // even when it is cut short.
    static std::string systemName()
    {
        char sys[1025] = {};
        gethostname(sys, 1024);
        return sys;
    }

    // One message through a daemon log opened on a file in logDir.
    void logOneMessage()
    {
        // Level 6 is syslog's LOG_INFO, the level the log is opened with, so the message passes
        // the filter.
        dak_openlog("wub", logDir.path().c_str(), 0, "LOG_INFO");
        dak_syslog(6, "%s", "one message");
        dak_closelog();
    }

    std::string lookUp(const char *name)
    {
        struct addrinfo *ai = dak_getAddrinfoByName(name);
        std::string out = ai ? "" : "(null)";
        for (auto &a : addrs(ai))
            out += (out.empty() ? "" : " ") + a;
        if (ai != nullptr)
            out += " = " + canons(ai)[0];
        kivns_freeaddrinfo(ai);
        return out;
    }
};

// slowGetaddrinfo forwards through this table, so it must be filled before the slow one is
// installed.
kiv::ns::ResolverFns gInner;
int slowGetaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    // The delay keeps the first look-up running while the other threads arrive, so a missing lock
    // would show as an extra forwarded call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return gInner.getaddrinfo(node, service, hints, res);
}

}  // namespace

TEST_F(DakLookup, TheLogFileIsNamedAfterTheLockedInstancesAnswer)
{
    // The machine's own name is only an alias here; the canonical logname.site1 is what ends up in
    // the file name.
    dir.write("hosts", "10.9.9.9 logname.site1 " + systemName() + "\n");
    env.set("KIV_CONFDIR", dir.path());
    logOneMessage();
    std::string file = logDir.file("wub.log.logname.site1");
    EXPECT_NE(kivtest::readFile(file).find("one message"), std::string::npos);
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(locked().hostFileLoaded, 1);
    EXPECT_EQ(ns().configDir, nullptr);  // the core instance is not involved
    EXPECT_EQ(ns().initFlag, 0);
}

TEST_F(DakLookup, WithoutAnAnswerTheLogFileIsNamedAfterLocalhost)
{
    // No hosts file is written, so the look-up is forwarded once and finds nothing.
    env.set("KIV_CONFDIR", dir.path());
    logOneMessage();
    EXPECT_NE(kivtest::readFile(logDir.file("wub.log.localhost")).find("one message"), std::string::npos);
    EXPECT_EQ(fake.forwardCalls(), 1);
}

TEST_F(DakLookup, TheFirstCallSetsTheLockedInstanceUpOnceFromKivConf)
{
    envDir.write("kiv.conf", "KIV_CONFDIR=" + dir.path() + "\nKIV_PREFERRED_IP_MASK=\"192.168.0.0/16\"\n");
    env.set("KIV_ENVDIR", envDir.path());
    dir.write("hosts", kivtest::readFile(KIV_SOURCE_DIR "/tests/nameservice/fixtures/hosts"));
    EXPECT_EQ(lookUp("multi"), "192.168.1.1 10.1.1.1 = multi");
    EXPECT_EQ(fake.forwardCalls(), 0);
    kiv::ns::Instance &L = locked();
    EXPECT_STREQ(L.configDir, dir.path().c_str());
    EXPECT_STREQ(L.preferIPMask, "192.168.0.0/16");
    EXPECT_EQ(L.pttl, 86400);
    EXPECT_EQ(L.nttl, 60);
    EXPECT_EQ(L.logFunc, nullptr);
    EXPECT_EQ(L.logClass, 0);

    envDir.write("kiv.conf", "KIV_CONFDIR=/nowhere\n");
    env.set("KIV_PREFERRED_IP_MASK", "10.0.0.0/8");
    fake.addHost("other", {"10.1.1.1", "192.168.1.1"});
    EXPECT_EQ(lookUp("other"), "192.168.1.1 10.1.1.1 = other");
    EXPECT_STREQ(L.configDir, dir.path().c_str());
    EXPECT_EQ(lookUp("nosuch"), "(null)");
}

TEST_F(DakLookup, TheEnvironmentOverridesKivConf)
{
    envDir.write("kiv.conf", "KIV_CONFDIR=/nowhere\nKIV_PREFERRED_IP_MASK=192.168.0.0/16\n");
    env.set("KIV_ENVDIR", envDir.path());
    env.set("KIV_CONFDIR", dir.path());
    env.set("KIV_PREFERRED_IP_MASK", "10.0.0.0/8");
    dir.write("hosts", "192.168.1.1 multi\n10.1.1.1 multi\n");
    EXPECT_EQ(lookUp("multi"), "10.1.1.1 192.168.1.1 = multi");
    EXPECT_STREQ(locked().configDir, dir.path().c_str());
}

TEST_F(DakLookup, WithoutKivConfTheKeysStayUnset)
{
    EXPECT_EQ(lookUp("nosuch"), "(null)");
    EXPECT_EQ(locked().configDir, nullptr);
    EXPECT_EQ(locked().preferIPMask, nullptr);
}

TEST_F(DakLookup, ThreadsMakingTheirFirstCallsTogetherShareOneSetUpAndOneLookUp)
{
    dir.write("hosts", "10.1.1.1 filehost\n");
    env.set("KIV_CONFDIR", dir.path());
    fake.addHost("remote", {"10.5.5.5"});
    gInner = kiv::ns::resolver();
    kiv::ns::ResolverFns slow = gInner;
    slow.getaddrinfo = slowGetaddrinfo;
    kiv::ns::resolverSet(&slow);

    // The latch count must match the number of threads, or they would wait forever.
    std::latch start(4);
    std::string got[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = lookUp(i % 2 ? "remote" : "filehost");
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(got[i], i % 2 ? "10.5.5.5 = remote" : "10.1.1.1 = filehost");
    // Two threads ask for "remote", but the second is served from the first one's answer;
    // "filehost" never leaves the hosts file.
    EXPECT_EQ(fake.forwardCalls(), 1);
}
