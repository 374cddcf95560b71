/*
 * Checks host name and address look-ups against a fake resolver and a clock that the tests move by
 * hand. The hosts file and the params are set up before init(), and a changed param is taken over
 * by calling init() again. An answer alone does not show its source, so the tests also count
 * forward and reverse resolver calls: an unchanged count means that the hosts file, a cache or the
 * environment answered. Address lists handed out by a look-up belong to the caller and go back
 * through ns_freeaddrinfo().
 */
#include "nameservice/lookup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::addrs;
using nstest::canons;
using nstest::LogRecorder;
using Lookup = nstest::NameService;
using Strings = std::vector<std::string>;

namespace {
// The system host name as the name service asks the resolver for it (unified).
std::string systemName()
{
    // The array is zeroed and one byte longer than the length given to gethostname(), so even a
    // name that fills all 1024 bytes ends in a null.
    char sys[1025] = {};
    gethostname(sys, 1024);
    // tolower() is undefined for negative values other than EOF, hence the step through unsigned
    // char for bytes above 127.
    for (char *p = sys; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return sys;
}
}  // namespace

TEST_F(Lookup, HostsFileRangesNameTheAliasAfterTheLastAndTheAddressAfterTheFirst)
{
    // The range stands for node1, node2 and node3 on one address. The two directions are not
    // inverse here: alias gives node3, but the address of alias gives node1.
    hosts("10.1.1.5 node[1-3] alias\n");
    init();
    EXPECT_EQ(hostName("alias"), "node3");
    EXPECT_EQ(hostNameOf("10.1.1.5"), "node1");
    EXPECT_EQ(hostName("node2"), "node2");
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(fake.reverseCalls(), 0);
}

TEST_F(Lookup, WithTheCacheDisabledTheAliasIsNamedAfterTheFirst)
{
    hosts("10.1.1.5 node[1-3] alias\n");
    params.hostCacheDisable = "y";
    init();
    // The same hosts line gives node3 while the cache is on, so the switch changes the answer and
    // not just the number of file reads.
    EXPECT_EQ(hostName("alias"), "node1");
    EXPECT_EQ(hostNameOf("10.1.1.5"), "node1");
    EXPECT_EQ(fake.forwardCalls(), 0);
}

TEST_F(Lookup, AFailureIsRememberedForTheNegativeLifetime)
{
    init();
    fake.failName("ghost", EAI_AGAIN);
    EXPECT_EQ(ns_getAddrinfoByName_("ghost"), nullptr);
    EXPECT_EQ(ns_getLastEAI_(), EAI_AGAIN);
    EXPECT_EQ(fake.forwardCalls(), 1);

    // The negative lifetime is 60 seconds when no param sets it, so at 59 the failure still
    // stands, and its error code is given again along with the null result.
    clock.advance(59);
    fake.addHost("ghost", {"10.0.0.1"});  // would now resolve, but is not asked
    EXPECT_EQ(ns_getAddrinfoByName_("ghost"), nullptr);
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_EQ(ns_getLastEAI_(), EAI_AGAIN);

    // 59 + 1 = 60: an entry has run out once its age equals the lifetime, not one second later.
    clock.advance(1);
    struct addrinfo *ai = ns_getAddrinfoByName_("ghost");
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(addrs(ai), (Strings{"10.0.0.1"}));
    EXPECT_EQ(ns_getLastEAI_(), 0);
    ns_freeaddrinfo(ai);
}

TEST_F(Lookup, ResolverListsAreOrderedUnifiedAndCachedBothWays)
{
    params.stripDomain = "site1.lan";
    params.preferredIPMask = "192.168.0.0/16";
    init();
    fake.addHost("multi", {"10.1.1.1", "192.168.1.1"}, "Multi.Site1.LAN");
    struct addrinfo *ai = ns_getAddrinfoByName_("MULTI.site1.lan");
    EXPECT_EQ(addrs(ai), (Strings{"192.168.1.1", "10.1.1.1"}));
    EXPECT_EQ(canons(ai)[0], "multi");
    ns_freeaddrinfo(ai);
    EXPECT_NE(nameEntry("multi", "multi"), nullptr);
    // One forward look-up fills both caches, so the address has an entry although no reverse
    // question was asked.
    addrCacheEntry *a = addrEntry("192.168.1.1");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "multi");

    // The reverse look-up of the first address is answered from the address cache.
    EXPECT_EQ(hostNameOf("192.168.1.1"), "multi");
    EXPECT_EQ(fake.reverseCalls(), 0);
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_EQ(ns_isValidHost_("multi"), 1);
    EXPECT_EQ(ns_isValidHost_(""), 0);
}

TEST_F(Lookup, HostNamesAreCutToTheBuffer)
{
    init();
    fake.addHost("longname", {"10.0.0.1"}, "longname.example");
    // Room for four characters and the closing null: longname.example is cut to "long", and the
    // cut is not reported as a failure.
    char buf[5];
    EXPECT_STREQ(ns_getHostNameByName_("longname", buf, sizeof(buf)), "long");
    EXPECT_EQ(ns_getHostNameByName_("longname", buf, 0), nullptr);
    EXPECT_EQ(ns_getHostNameByName_("", buf, 5), nullptr);
    EXPECT_EQ(ns_getHostNameByName_(nullptr, buf, 5), nullptr);
    EXPECT_EQ(ns_getHostNameByName_("longname", nullptr, 5), nullptr);
    fake.failName("x", EAI_AGAIN);
    EXPECT_EQ(ns_getHostNameByName_("x", buf, 5), nullptr);
    EXPECT_EQ(ns_getLastEAI_(), EAI_AGAIN);
    EXPECT_EQ(ns_getHostNameByName_("", buf, 5), nullptr);
    EXPECT_EQ(ns_getLastEAI_(), 0);  // cleared at the start of every look-up
    EXPECT_EQ(getAi(nullptr, 0), nullptr);
    EXPECT_EQ(getAi("", 0), nullptr);
    EXPECT_EQ(h_getEnt_(&ns().nameCache, ""), nullptr);
    // A Unix domain socket address holds no host address, so getNi() turns it down with -1.
    struct sockaddr_storage u{};
    u.ss_family = AF_UNIX;
    EXPECT_EQ(getNi(sa(u), buf, 5, 0), -1);
}

TEST_F(Lookup, UncheckedHostNamesComeBackUnchanged)
{
    init();
    // The null pointer does not leave the check on: the name comes back with its capitals and
    // without a resolver call.
    ns_setIgnoreHostNameCheck(nullptr);
    EXPECT_EQ(hostName("No.Such.Host"), "No.Such.Host");
    EXPECT_EQ(fake.forwardCalls(), 0);
}

TEST_F(Lookup, WithTheCacheOffFileHostsAreReadEveryTimeOthersAreCached)
{
    hosts("10.1.1.1 filehost\n");
    params.hostCacheDisable = "Y";
    init();
    fake.addHost("dnshost", {"10.2.2.2"});
    // Three rounds tell the two sources apart: dnshost costs one resolver call in all, because the
    // switch does not stop resolver answers from being cached.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(hostName("filehost"), "filehost");
        EXPECT_EQ(hostName("dnshost"), "dnshost");
    }
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_EQ(nameKey("filehost"), nullptr);  // never stored
    EXPECT_NE(nameKey("dnshost"), nullptr);
    // The file is read afresh: a changed file answers at once.
    dir.write("hosts", "10.1.1.9 filehost\n");
    struct addrinfo *ai = ns_getAddrinfoByName_("filehost");
    EXPECT_EQ(addrs(ai), (Strings{"10.1.1.9"}));
    ns_freeaddrinfo(ai);
}

TEST_F(Lookup, TheNoCacheLookupNeitherReadsNorWritesTheCaches)
{
    hosts("10.1.1.1 FileHost\n");
    init();
    fake.addHost("dnshost", {"10.2.2.2"}, "DnsHost.Example");
    char buf[64];
    // Asked twice on purpose: a cached first answer would leave the forward count at 1 instead of
    // 2.
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("dnshost", buf, sizeof(buf)), "dnshost.example");
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("dnshost", buf, sizeof(buf)), "dnshost.example");
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(nameKey("dnshost"), nullptr);
    // Only the caches are passed over. The hosts file is still consulted, so the count stays at 2,
    // and its name comes back in lower case.
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("FileHost", buf, sizeof(buf)), "filehost");
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(ns_getHostNameByNameNoCache_("nowhere", buf, sizeof(buf)), nullptr);
}

TEST_F(Lookup, LoopbackAddressesNameTheOwnHost)
{
    init();
    // Set after init(), which shows that the variable is read at the time of the look-up.
    env.set("VIRTUAL_HOSTNAME", "me.virtual");
    for (const char *a : {"127.0.0.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_EQ(hostNameOf(a), "me.virtual") << a;
    EXPECT_EQ(fake.reverseCalls(), 0);
    EXPECT_EQ(fake.forwardCalls(), 0);
    // Address keys hold the IPv4 address as a decimal number: 127 * 16777216 + 1 = 2130706433 is
    // 127.0.0.1. Its absence shows that the own name is not stored under the loopback address,
    // where it would hide a later change of the variable.
    EXPECT_EQ(h_getEnt_(&ns().addrCache, "_ADDR_=2130706433"), nullptr);
}

TEST_F(Lookup, TheOwnNameIsResolvedOnceAndTheVirtualNameWins)
{
    init();
    std::string sys = systemName();
    fake.addHost(sys, {"10.3.3.3"}, "Me.Official");
    const char *me = vq_getmyhostname2();
    ASSERT_NE(me, nullptr);
    EXPECT_STREQ(me, "me.official");
    // With the resolver's answer changed and the cache entry deleted, a second look-up would have
    // to give "changed". The old name and the count of 1 prove that no second look-up takes place.
    fake.addHost(sys, {"10.3.3.3"}, "changed");
    ns_deleteEntryByName_(kiv::ns::shortKey(sys.c_str()).c_str());
    EXPECT_STREQ(vq_getmyhostname2(), "me.official");  // kept for the process
    EXPECT_EQ(fake.forwardCalls(), 1);

    env.set("VIRTUAL_HOSTNAME", "virt1");
    EXPECT_STREQ(vq_getmyhostname2(), "virt1");
    env.set("VIRTUAL_HOSTNAME", "virt2");
    EXPECT_STREQ(vq_getmyhostname2(), "virt2");  // read at every call
    // The virtual cluster name ranks above the variable, which is still set to virt2 here.
    ns_setVirtualCluster_(1, "cluster.virtual");
    EXPECT_STREQ(vq_getmyhostname2(), "cluster.virtual");
    ns_setVirtualCluster_(0, nullptr);
    // With both overrides gone the resolved name is back, so they hid it without replacing it.
    env.unset("VIRTUAL_HOSTNAME");
    EXPECT_STREQ(vq_getmyhostname2(), "me.official");
}

namespace {
// Must spell the suite and test name of the probe below; a renamed probe would no longer be the
// one that is run.
constexpr const char *kOwnNameProbe = "LookupSetIdProbe.TheOwnName";
}  // namespace

using LookupSetIdProbe = nstest::NameService;

// Run only by the test below: the own name while the environment names another.
TEST_F(LookupSetIdProbe, TheOwnName)
{
    if (!kivtest::inProbe(kOwnNameProbe))
        GTEST_SKIP() << "a probe of LookupSetId.TheEnvironmentNamesNotTheOwnHostOfASetIdProcess";
    init();
    fake.addHost(systemName(), {"10.3.3.3"}, "Me.Official");
    env.set("VIRTUAL_HOSTNAME", "forged.example");
    const char *me = vq_getmyhostname2();
    // The parent test finds the name in this output. The newline is part of its search text, so a
    // longer name that merely starts the same does not match.
    std::printf("probe name=%s\n", me != nullptr ? me : "(none)");
}

// A set-group-id copy of this binary names itself after the system's host, whatever
// VIRTUAL_HOSTNAME says; an ordinary run takes the variable.
TEST(LookupSetId, TheEnvironmentNamesNotTheOwnHostOfASetIdProcess)
{
    gid_t gid = kivtest::otherGroup();
    if (gid == static_cast<gid_t>(-1))
        GTEST_SKIP() << "no second group to make a set-group-id binary with";
    std::string out;
    // The ordinary run is the control: it shows that the probe does take the variable, so a
    // different name from the copy can be put down to its set-group-id bit.
    int st = kivtest::runProbe(kivtest::selfExe(), kOwnNameProbe, {}, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe name=forged.example\n"), std::string::npos) << out;

    // The directory holds the copied binary and has to live until the second probe has ended.
    kivtest::TempDir bin;
    std::string exe = kivtest::setGroupIdCopy(bin, gid);
    ASSERT_FALSE(exe.empty());
    st = kivtest::runProbe(exe, kOwnNameProbe, {}, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("probe name=me.official\n"), std::string::npos) << out;
}

TEST_F(Lookup, AnUnknownOwnNameIsRetried)
{
    init();
    std::string sys = systemName();
    fake.failName(sys, EAI_NONAME);
    EXPECT_EQ(vq_getmyhostname2(), nullptr);
    // A loopback address is answered with the own name, so it has no name either while that one is
    // unknown.
    EXPECT_EQ(hostNameOf("127.0.0.1"), "(null)");
    // Outlasts the 60 seconds for which the failure is cached. Unlike a name that was found, a
    // failure is not kept for the life of the process.
    clock.advance(61);
    fake.addHost(sys, {"10.3.3.3"}, "found");
    EXPECT_STREQ(vq_getmyhostname2(), "found");
}

TEST_F(Lookup, AReverseNameIsConfirmedByAForwardLookup)
{
    init();
    fake.addReverse("10.8.8.8", "Good.Example");
    fake.addHost("good.example", {"10.8.8.8"}, "good.example");
    EXPECT_EQ(hostNameOf("10.8.8.8"), "good.example");
    // The reverse result fed the name cache: the confirmation needed no resolver call.
    EXPECT_EQ(fake.forwardCalls(), 0);
    // The name cache files good.example under its short key good, which is why key and name are
    // given separately.
    hostCacheEntry *e = nameEntry("good", "good.example");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addrs(e->ai), (Strings{"10.8.8.8"}));
    struct addrinfo *ai = ns_getAddrinfoBySockaddr_(sa(sockAddr("10.8.8.8")));
    EXPECT_EQ(canons(ai)[0], "good.example");
    ns_freeaddrinfo(ai);

    // Under refresh the confirmation goes to the resolver; when it fails there is no
    // answer, although the address cache keeps the name.
    fake.addReverse("10.9.9.9", "Orphan.Example");
    fake.failName("orphan.example", EAI_NONAME);
    char buf[64];
    EXPECT_EQ(ns_getHostNameBySockaddrEx_(sa(sockAddr("10.9.9.9")), buf, sizeof(buf), NS_LOOKUP_REFRESH), nullptr);
    addrCacheEntry *a = addrEntry("10.9.9.9");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "orphan.example");
    EXPECT_EQ(fake.forwardCalls(), 1);
    // One reverse call for each of the two addresses; ns_getAddrinfoBySockaddr_() above was served
    // from the caches.
    EXPECT_EQ(fake.reverseCalls(), 2);
}

TEST_F(Lookup, AFailedReverseLookupIsNegativeAndLeavesTheNameCacheAlone)
{
    init();
    EXPECT_EQ(hostNameOf("10.7.7.7"), "(null)");
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    addrCacheEntry *a = addrEntry("10.7.7.7");
    ASSERT_NE(a, nullptr);
    // A negative entry is told by its empty name together with the resolver's error code.
    EXPECT_STREQ(a->name, "");
    EXPECT_EQ(a->err, EAI_NONAME);
    EXPECT_EQ(ns().nameCache.count, 0);
    // The hit at 59 seconds does not restart the lifetime: one second later the entry has run out
    // and the resolver is asked again.
    clock.advance(59);
    EXPECT_EQ(hostNameOf("10.7.7.7"), "(null)");
    EXPECT_EQ(fake.reverseCalls(), 1);
    clock.advance(1);
    EXPECT_EQ(hostNameOf("10.7.7.7"), "(null)");
    EXPECT_EQ(fake.reverseCalls(), 2);
}

TEST_F(Lookup, AMappedAddressIsAlsoAskedInItsIPv4Form)
{
    init();
    fake.addReverse("10.4.4.4", "four");
    fake.addHost("four", {"10.4.4.4"});
    EXPECT_EQ(hostNameOf("::ffff:10.4.4.4"), "four");
    EXPECT_EQ(fake.reverseCalls(), 2);  // the mapped form fails, the IPv4 form answers
}

TEST_F(Lookup, RefreshingAReverseEntryAsksAgain)
{
    init();
    fake.addReverse("10.6.6.6", "six");
    fake.addHost("six", {"10.6.6.6"});
    EXPECT_EQ(hostNameOf("10.6.6.6"), "six");
    EXPECT_EQ(hostNameOf("10.6.6.6"), "six");
    EXPECT_EQ(fake.reverseCalls(), 1);
    // The refresh passes over the cached name that answered the second look-up above, and returns
    // the address list of the host rather than its name.
    struct addrinfo *ai = ns_refreshEntryBySockaddr_(sa(sockAddr("10.6.6.6")));
    EXPECT_EQ(fake.reverseCalls(), 2);
    EXPECT_EQ(addrs(ai), (Strings{"10.6.6.6"}));
    ns_freeaddrinfo(ai);
    struct sockaddr_storage u{};
    u.ss_family = AF_UNIX;
    EXPECT_EQ(ns_refreshEntryBySockaddr_(sa(u)), nullptr);
    char buf[16];
    EXPECT_EQ(ns_getHostNameBySockaddr_(sa(u), buf, sizeof(buf)), nullptr);
    EXPECT_EQ(ns_getAddrinfoBySockaddr_(nullptr), nullptr);
}

TEST_F(Lookup, InADhcpEnvironmentReverseEntriesAreAskedAgainButKeptAsFallback)
{
    params.dhcpEnv = "y";
    params.logClass = LC_COMM;
    init();
    fake.addReverse("10.5.5.5", "roam");
    fake.addHost("roam", {"10.5.5.5"});
    EXPECT_EQ(hostNameOf("10.5.5.5"), "roam");
    EXPECT_EQ(hostNameOf("10.5.5.5"), "roam");
    EXPECT_EQ(fake.reverseCalls(), 2);  // zero lifetimes without attribute function
    EXPECT_EQ(fake.forwardCalls(), 0);  // forward entries keep their lifetimes

    // Drops the reverse answer, so that only the forward one is put back and the next reverse
    // look-up fails.
    fake.clear();
    fake.addHost("roam", {"10.5.5.5"});
    EXPECT_EQ(hostNameOf("10.5.5.5"), "roam");  // every source failed: the cached name
    EXPECT_TRUE(LogRecorder::has("getNi: getnameinfo() failed for address <10.5.5.5>, using cached entry for DHCP "
                                 "enviroment"));
}

TEST_F(Lookup, TracesAndResolverFailuresNeedTheirClasses)
{
    params.logClass = LC_TRACE | LC_COMM;
    init();
    fake.failName("gone", EAI_NONAME);
    EXPECT_EQ(ns_getAddrinfoByName_("gone"), nullptr);
    EXPECT_TRUE(LogRecorder::has("ns_getAddrinfoByNameEx_: entering...for gone"));
    EXPECT_TRUE(LogRecorder::has(std::string("getAi: failed to get address for host gone, ") + gai_strerror(EAI_NONAME)));
    EXPECT_TRUE(LogRecorder::has("ns_getAddrinfoByNameEx_: Address returned for host gone"));
    EXPECT_TRUE(LogRecorder::has("ns_getAddrinfoByNameEx_: struct addrinfo pointer is NULL"));
    hostNameOf("10.0.0.1");
    EXPECT_TRUE(LogRecorder::has("ns_getHostNameBySockaddrEx_: entering...for 10.0.0.1"));

    LogRecorder::clear();
    ns_setSyslogFuncPointer(LogRecorder::fn);
    params.logClass = 0;
    init();
    // Lets the remembered failure of "gone" run out. The resolver then fails anew, and the empty
    // log is due to the log class rather than to a cached answer.
    clock.advance(100);
    EXPECT_EQ(ns_getAddrinfoByName_("gone"), nullptr);
    EXPECT_TRUE(LogRecorder::lines().empty()) << LogRecorder::all();
}
