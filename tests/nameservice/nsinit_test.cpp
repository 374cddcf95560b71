/*
 * Checks how the params given to init() end up in the name service record, and how the caches and
 * hooks behind that record are set up and taken down. Several tests call init() repeatedly on the
 * same record, because some fields are replaced each time while others keep what an earlier call
 * left. The order of the steps inside a test therefore matters. Where a field only shows its
 * effect in use, a look-up through the fake resolver or the recorded log lines stand in for it.
 */
#include "nameservice/nsinit.h"

#include <gtest/gtest.h>

#include "foundation/baselogclass.h"
#include "nameservice/lookup.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;

using nstest::LogRecorder;
using NsSetup = nstest::NameService;
using Strings = std::vector<std::string>;

TEST_F(NsSetup, LifetimeTextsReadDigitsUpToTheFirstNonDigit)
{
    params.hostCachePttl = "300";
    params.hostCacheNttl = "30";
    init();
    EXPECT_EQ(ns().pttl, 300);
    EXPECT_EQ(ns().nttl, 30);
    // Leading blanks and a plus sign are accepted, a minus sign is not. Text without a usable
    // number gives 300, the value already in force, while a null pointer gives 86400. The "300"
    // row after the null one restores that value, and a number too large for an int ends at
    // 2147483647.
    struct {
        const char *text;
        int pttl;
    } cases[] = {
        {"-5", 300}, {"abc", 300}, {"", 300}, {"15x", 15}, {" +20", 20}, {"0", 0}, {nullptr, 86400},
        {"300", 300}, {"99999999999999", 2147483647},
    };
    for (auto &c : cases) {
        params.hostCachePttl = c.text;
        init();
        EXPECT_EQ(ns().pttl, c.pttl) << (c.text ? c.text : "null");
    }
    // The negative lifetime has its own value for a null pointer: 60 seconds.
    params.hostCacheNttl = nullptr;
    init();
    EXPECT_EQ(ns().nttl, 60);
}

TEST_F(NsSetup, YesSwitchesLookAtTheFirstLetterOnly)
{
    struct {
        // Only y or Y counts, so "yak" switches on while "1" and "true" stay off, as do empty and
        // null texts.
        const char *text;
        int on;
    } cases[] = {{"y", 1}, {"Yes", 1}, {"yak", 1}, {"Y", 1}, {"n", 0}, {"1", 0}, {"", 0}, {"true", 0}, {nullptr, 0}};
    for (auto &c : cases) {
        params.hostCacheDisable = c.text;
        params.dhcpEnv = c.text;
        params.dualStackPreferIPv6 = c.text;
        init();
        EXPECT_EQ(ns().hostCacheDisable, c.on) << (c.text ? c.text : "null");
        EXPECT_EQ(ns().dhcpEnv, c.on);
        // The IPv6 preference is the lowest bit of aiOptions; the mask keeps other option bits out
        // of the comparison.
        EXPECT_EQ(ns().aiOptions & 1, c.on);
    }
}

TEST_F(NsSetup, AnInvalidMaskTextIsDroppedAndLeftAsWarning)
{
    EXPECT_EQ(getLasLogMsg(), nullptr);
    // The address part has only two of its four numbers. Set-up still goes through, without masks
    // and with a message to fetch.
    params.preferredIPMask = "10.1/16";
    init();
    EXPECT_EQ(ns().preferIPMask, nullptr);
    ASSERT_NE(getLasLogMsg(), nullptr);
    EXPECT_STREQ(getLasLogMsg(), "KIV_PREFERRED_IP_MASK is malformed/not valid");
    EXPECT_FALSE(LogRecorder::has("malformed"));  // left for the caller, not logged

    // Without masks the resolver's order stands.
    fake.addHost("multi", {"172.16.0.1", "10.1.1.1", "192.168.1.1"});
    struct addrinfo *ai = ns_getAddrinfoByName_("multi");
    EXPECT_EQ(nstest::addrs(ai), (Strings{"172.16.0.1", "10.1.1.1", "192.168.1.1"}));
    ns_freeaddrinfo(ai);

    // A mixture of address families drops the whole list, including the two IPv4 masks that are
    // valid by themselves.
    params.preferredIPMask = "192.168.0.0/16 2001:db8::/32 10.0.0.0/8";  // one IPv6 mask among IPv4
    init();
    EXPECT_EQ(ns().preferIPMask, nullptr);

    params.preferredIPMask = "192.168.0.0/16 10.0.0.0/8";
    init();
    ASSERT_NE(ns().preferIPMask, nullptr);
    // The first look-up cached multi in the resolver's order, so a refresh is needed for the new
    // masks to have an effect.
    ai = ns_refreshEntryByName_("multi");
    EXPECT_EQ(nstest::addrs(ai), (Strings{"10.1.1.1", "172.16.0.1", "192.168.1.1"}));
    ns_freeaddrinfo(ai);
}

TEST_F(NsSetup, RecordFieldsAreCopiedOrKept)
{
    std::string confDir = dir.path();
    std::string tmp = "/tmp/ns-tmp";
    params.confDir = confDir.c_str();
    params.sharedDir = "/shared";
    params.tmpDir = tmp.c_str();
    params.nonShared = 1;
    params.logClass = LC_TRACE;
    params.regHostsCache = "y";
    params.regFloatHosts = "Y";
    init();
    EXPECT_STREQ(ns().configDir, confDir.c_str());
    // Same text at another address: the record holds its own copy, so the caller may let go of the
    // string after init().
    EXPECT_NE(ns().configDir, confDir.c_str());
    EXPECT_STREQ(ns().sharedDir, "/shared");
    // Here the record keeps the caller's pointer, so the string has to outlive the use of the
    // record.
    EXPECT_EQ(ns().tmpDir, tmp.c_str());  // borrowed
    EXPECT_EQ(ns().nonShared, 1);
    EXPECT_EQ(ns().logClass, LC_TRACE);
    EXPECT_EQ(ns().lookupRegHostsCache, 1);
    EXPECT_EQ(ns().lookupRegHostsCacheFloat, 1);
    EXPECT_EQ(ns().threadInfoInitialized, 1);

    // The DNS cache file switch is only ever switched on.
    EXPECT_EQ(ns().disableDnsCacheFile, 1);
    params.dnsCacheFile = 1;
    init();
    EXPECT_EQ(ns().disableDnsCacheFile, 0);
    params.dnsCacheFile = 0;
    init();
    EXPECT_EQ(ns().disableDnsCacheFile, 0);

    // Null params are refused, and the record stays as the last init() left it.
    EXPECT_EQ(ns_init_(nullptr), nullptr);
    EXPECT_STREQ(ns().configDir, confDir.c_str());

    // Gives up the copied strings and sets their pointers to null, so no stale pointer is left
    // behind.
    cleanupInit();
    EXPECT_EQ(ns().configDir, nullptr);
    EXPECT_EQ(ns().sharedDir, nullptr);
}

TEST_F(NsSetup, MessagesLeaveOnlyThroughTheLogFunction)
{
    my_syslog(3, "before any function");
    EXPECT_TRUE(LogRecorder::lines().empty());
    EXPECT_EQ(ns_setSyslogFuncPointer(LogRecorder::fn), LogRecorder::fn);
    my_syslog(3, "");
    my_syslog(3, nullptr);
    EXPECT_TRUE(LogRecorder::lines().empty());
    // The percent signs come through untouched: the text is passed on as data and is not used as a
    // format.
    my_syslog(4, "100% finished text %s");
    ASSERT_EQ(LogRecorder::lines().size(), 1u);
    EXPECT_EQ(LogRecorder::lines()[0].first, 4);
    EXPECT_EQ(LogRecorder::lines()[0].second, "100% finished text %s");

    // Trace messages need LC_TRACE.
    LogRecorder::clear();
    initializeHostCache();
    EXPECT_TRUE(LogRecorder::lines().empty());
    // Takes the caches down, so that the second initializeHostCache() sets them up anew, this time
    // with LC_TRACE on.
    destroyDnsCache();
    params.logClass = LC_TRACE;
    params.hostCachePttl = "77";
    init();
    initializeHostCache();
    EXPECT_TRUE(LogRecorder::has(
        "initializeHostCache: hostCacheDisable = <0> dhcpEnv =<0> hostCachePttl = <77> hostCacheNttl = <60>"));
}

TEST_F(NsSetup, CachesAreCreatedOnDemandAndDestroyed)
{
    EXPECT_EQ(ns().initFlag, 0);
    // A mere query is enough to set up the caches: initFlag goes from 0 to 1 without an explicit
    // call.
    EXPECT_EQ(isInDHCPEnv2(), 0);
    EXPECT_EQ(ns().initFlag, 1);
    EXPECT_EQ(ns().nameCache.size, 5471);
    EXPECT_EQ(ns().addrCache.size, 5471);

    fake.addHost("a", {"10.0.0.1"});
    // The returned list is freed at once, yet the cache entry is still there afterwards.
    ns_freeaddrinfo(ns_getAddrinfoByName_("a"));
    EXPECT_NE(nameKey("a"), nullptr);
    EXPECT_EQ(destroyDnsCache(), 0);
    EXPECT_EQ(ns().initFlag, 0);
    EXPECT_EQ(h_tabReady_(&ns().nameCache), 0);
    ns_freeaddrinfo(ns_getAddrinfoByName_("a"));  // recreated empty, filled again
    EXPECT_EQ(fake.forwardCalls(), 2);
}

namespace {
// Mixes both arguments into the result, so a lost one would show: "abc" with 5 gives 3 + 5 = 8.
// The null name has its own value because strlen() must not see it.
int attrib(const char *name, int ttl) { return name ? static_cast<int>(strlen(name)) + ttl : 1000; }
}  // namespace

TEST_F(NsSetup, HooksAndSwitches)
{
    // With no function installed the answer is -1.
    EXPECT_EQ(getHostAttrib("abc", 5), -1);
    EXPECT_EQ(ns_setGetHostAttribFuncPointer_(attrib), attrib);
    EXPECT_EQ(getHostAttrib("abc", 5), 8);
    EXPECT_EQ(getHostAttrib(nullptr, 5), 1000);

    EXPECT_EQ(ns_getIgnoreHostNameCheck(), 0);
    // Only the address of token matters: a pointer that is not null, which the setter hands back.
    int token = 0;
    EXPECT_EQ(ns_setIgnoreHostNameCheck(&token), &token);
    EXPECT_EQ(ns_getIgnoreHostNameCheck(), 1);

    EXPECT_EQ(ns_setVirtualCluster_(1, "virt"), 1);
    EXPECT_STREQ(ns().virtHostname, "virt");
    // Switching the virtual cluster off also clears its name, so that an old one cannot be picked
    // up later.
    ns_setVirtualCluster_(0, nullptr);
    EXPECT_EQ(ns().virtHostname, nullptr);

    const char *cluster = "c1";
    EXPECT_EQ(ns_setP4RegHostsCache(cluster), cluster);
    EXPECT_STREQ(ns().clusterName, "c1");
    ns_setP4RegHostsCache(nullptr);
    EXPECT_EQ(ns().clusterName, nullptr);

    ns_initThreadInfo();
    EXPECT_EQ(ns().threadInfoInitialized, 1);
}
