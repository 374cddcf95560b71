/*
 * Compares two instances of the name service, the core behind the ns_ calls and the locked one
 * behind the kivns_ calls, mostly by running the same steps on both. A case fills params, sets up
 * one or both sides, gives the fake resolver its answers and then asks for names or addresses. The
 * resolver's call counts tell a cached answer from a fresh one, the test clock is advanced by hand
 * to make entries expire, and the cache entries are also inspected directly. Each side has its own
 * settings and caches, while the fake resolver and the clock serve both.
 */
#include "nameservice/kivns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "foundation/baselogclass.h"
#include "nameservice/dnscache.h"
#include "nameservice/hostfile.h"
#include "nameservice/resolverseam.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::addrs;
using nstest::canons;
using nstest::LogRecorder;
using Locked = nstest::NameService;
using Strings = std::vector<std::string>;

namespace {

// The exported calls of one instance, so that a case runs the same steps on both.
struct Side {
    const char *label;
    // Gives the state itself by reference, so settings and caches can be read after any call.
    kiv::ns::Instance &(*inst)();
    void (*init)(nsInitParams *);
    // The list returned here and by refresh and setEntry goes back through release of the same
    // side.
    struct addrinfo *(*byName)(const char *);
    struct addrinfo *(*refresh)(const char *);
    void (*release)(struct addrinfo *);
    // Returns null when there is no name for the address.
    char *(*nameOf)(const struct sockaddr *, char *, int);
    struct addrinfo *(*setEntry)(const struct addrinfo *);
    void (*setAttrib)(ns_hostattrib_fn);
    int (*lastEai)();
};

const Side kCore = {"core",
                    kiv::ns::core,
                    [](nsInitParams *p) { ns_init_(p); },
                    ns_getAddrinfoByName_,
                    ns_refreshEntryByName_,
                    [](struct addrinfo *l) { ns_freeaddrinfo(l); },
                    ns_getHostNameBySockaddr_,
                    ns_setHostEntry_,
                    [](ns_hostattrib_fn f) { ns_setGetHostAttribFuncPointer_(f); },
                    ns_getLastEAI_};

const Side kLocked = {"locked",
                      kiv::ns::lockedInstance,
                      [](nsInitParams *p) { ASSERT_EQ(kivns_init_(p), 0); },
                      kivns_getAddrinfoByName_,
                      kivns_refreshEntryByName_,
                      kivns_freeaddrinfo,
                      kivns_getHostNameBySockaddr_,
                      kivns_setHostEntry_,
                      kivns_setGetHostAttribFuncPointer_,
                      kivns_getLastEAI_};

// The core must stay first: some loops recognise it by comparing the address of the current
// element with kBoth[0], which is also why they iterate by reference.
const Side kBoth[] = {kCore, kLocked};

// The addresses a side answers for a name, "(null)" for none.
std::string ask(const Side &s, const char *name)
{
    // The addresses are copied into text and the list is released before the return, so callers
    // have nothing to free.
    struct addrinfo *ai = s.byName(name);
    std::string out = ai ? "" : "(null)";
    for (auto &a : addrs(ai))
        out += (out.empty() ? "" : " ") + a;
    s.release(ai);
    return out;
}

std::string nameOf(const Side &s, const std::string &addr)
{
    char buf[1025];
    // The temporary socket address lives until the end of this statement, and the name is copied
    // into a string before buf goes away.
    const char *r = s.nameOf(sa(sockAddr(addr)), buf, sizeof(buf));
    return r ? r : "(null)";
}

// Lists the entries stored under one key in slot order, so that a test can see which slot an entry
// holds. A vacant slot shows as "(empty)", and a missing key gives an empty list.
std::vector<std::string> entryNames(hostCacheData *d)
{
    std::vector<std::string> out;
    for (int i = 0; d != nullptr && i < d->count; i++)
        out.push_back(d->array[i] ? d->array[i]->name : "(empty)");
    return out;
}

// Compares the entire text of a line, so any missing or extra character makes it fail.
bool hasLine(const std::string &text)
{
    for (auto &l : LogRecorder::lines())
        if (l.second == text)
            return true;
    return false;
}

// What attribFn() answers for any host. It is a global because the hook is a plain function
// pointer and cannot carry state of its own, so a case sets it before the look-up that will read
// it.
int gAttrib = -1;
int attribFn(const char *, int) { return gAttrib; }

// The seam with every forward answer 200 ms late, in the calling process.
kiv::ns::ResolverFns gInner;
// gInner must be filled before this function is installed, because the call is passed on through
// it.
int slowGetaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return gInner.getaddrinfo(node, service, hints, res);
}

}  // namespace

TEST_F(Locked, SetUpReadsTheFirstTenFieldsIntoTheLockedStateOnly)
{
    params.confDir = dir.path().c_str();
    params.hostCachePttl = "300";
    params.hostCacheNttl = "20";
    params.hostCacheDisable = "y";
    params.dhcpEnv = "Y";
    params.stripDomain = "site1";
    params.dualStackPreferIPv6 = "yes";
    params.preferredIPMask = "10.0.0.0/8";
    params.logClass = LC_TRACE;
    params.sharedDir = "/tmp";
    params.regHostsCache = "y";
    params.regFloatHosts = "y";
    params.nonShared = 1;
    params.tmpDir = "/tmp";
    // Set like the fields above it to show that it has no effect: disableDnsCacheFile is still 1
    // below.
    params.dnsCacheFile = 1;
    EXPECT_EQ(kivns_init_(&params), 0);

    // A reference, so the checks after later set-ups see the current values and not a snapshot.
    kiv::ns::Instance &L = locked();
    EXPECT_STREQ(L.configDir, dir.path().c_str());
    EXPECT_EQ(L.pttl, 300);
    EXPECT_EQ(L.nttl, 20);
    EXPECT_EQ(L.hostCacheDisable, 1);
    EXPECT_EQ(L.dhcpEnv, 1);
    EXPECT_EQ(L.aiOptions, 1);
    EXPECT_STREQ(L.preferIPMask, "10.0.0.0/8");
    EXPECT_EQ(L.logFunc, &LogRecorder::fn);
    EXPECT_EQ(L.logClass, LC_TRACE);
    // Fields 11 to 16 are never read.
    EXPECT_EQ(L.sharedDir, nullptr);
    EXPECT_EQ(L.lookupRegHostsCache, 0);
    EXPECT_EQ(L.lookupRegHostsCacheFloat, 0);
    EXPECT_EQ(L.nonShared, 0);
    EXPECT_EQ(L.tmpDir, nullptr);
    EXPECT_EQ(L.disableDnsCacheFile, 1);

    // The core is untouched, and setting the core up leaves the locked state alone.
    EXPECT_EQ(ns().configDir, nullptr);
    EXPECT_EQ(ns().pttl, 86400);
    // All other fields are zero, so the lifetime is the one setting this record carries into the
    // core.
    nsInitParams other{};
    other.hostCachePttl = "7";
    ns_init_(&other);
    EXPECT_EQ(ns().pttl, 7);
    EXPECT_EQ(L.pttl, 300);
    EXPECT_STREQ(L.configDir, dir.path().c_str());

    // A null record changes nothing.
    EXPECT_EQ(kivns_init_(nullptr), 0);
    EXPECT_EQ(L.pttl, 300);
    EXPECT_EQ(L.hostCacheDisable, 1);
}

TEST_F(Locked, LifetimeTextsAndSwitchesFollowTheCoreRules)
{
    // The rows run in order on the same state, and that matters. A null lifetime restores 86400,
    // but "-5", "abc" and "" are ignored and keep the 300 of the row before, and "15x" is read up
    // to the x as 15. The switch looks at the first letter, so "yes" and "Yo" turn it on, and "1"
    // does not.
    struct {
        const char *pttl;
        const char *disable;
        int expectPttl;
        int expectDisable;
    } steps[] = {
        {"300", "Y", 300, 1},   {nullptr, "y", 86400, 1}, {"300", "yes", 300, 1}, {"-5", "n", 300, 0},
        {"abc", "", 300, 0},    {"", nullptr, 300, 0},    {"15x", "1", 15, 0},    {"0", "Yo", 0, 1},
    };
    for (auto &s : steps) {
        params.hostCachePttl = s.pttl;
        params.hostCacheDisable = s.disable;
        kivns_init_(&params);
        EXPECT_EQ(locked().pttl, s.expectPttl) << (s.pttl ? s.pttl : "null");
        EXPECT_EQ(locked().hostCacheDisable, s.expectDisable) << (s.disable ? s.disable : "null");
    }
    EXPECT_EQ(ns().pttl, 86400);
}

TEST_F(Locked, TheClientSetUpRunsWithDefaultsAndDropsABadMaskSilently)
{
    fake.addHost("multi", {"10.1.1.1", "192.168.1.1"});
    // Clears whatever the fixture had put into the record, so that the checks below see the
    // defaults and no log function.
    params = nsInitParams{};
    params.confDir = dir.path().c_str();
    params.preferredIPMask = "192.168.0.0/16";
    kivns_init_(&params);
    kiv::ns::Instance &L = locked();
    EXPECT_EQ(L.pttl, 86400);
    EXPECT_EQ(L.nttl, 60);
    EXPECT_EQ(L.hostCacheDisable, 0);
    EXPECT_EQ(L.dhcpEnv, 0);
    EXPECT_EQ(L.aiOptions, 0);
    EXPECT_EQ(L.logFunc, nullptr);
    EXPECT_EQ(L.logClass, 0);
    EXPECT_EQ(ask(kLocked, "multi"), "192.168.1.1 10.1.1.1");

    // A mask list with one bad word is dropped whole: no reordering, no warning, no log.
    params.preferredIPMask = "192.168.0.0/16 10.1/16";
    params.logFunc = LogRecorder::fn;
    params.logClass = LC_TRACE | LC_COMM;
    kivns_init_(&params);
    EXPECT_EQ(L.preferIPMask, nullptr);
    EXPECT_EQ(getLasLogMsg(), nullptr);
    // "multi" is already in the cache, so a new name is needed to see how a fresh answer is
    // ordered without a mask.
    fake.addHost("multi2", {"10.1.1.1", "192.168.1.1"});
    EXPECT_EQ(ask(kLocked, "multi2"), "10.1.1.1 192.168.1.1");
    EXPECT_FALSE(LogRecorder::has("KIV_PREFERRED_IP_MASK")) << LogRecorder::all();
}

TEST_F(Locked, TheHostsFileIsPreloadedOnceAndRetriedUntilItLoads)
{
    params.confDir = dir.path().c_str();
    kivns_init_(&params);
    // There is no hosts file yet. The flag stays 0, and this is what lets the next set-up try
    // again.
    EXPECT_EQ(locked().hostFileLoaded, 0);

    dir.write("hosts", "10.1.0.1 first\n");
    kivns_init_(&params);
    EXPECT_EQ(locked().hostFileLoaded, 1);

    // The second directory is taken over as the setting, but its hosts file is not read because
    // one has already been loaded.
    kivtest::TempDir other;
    other.write("hosts", "10.2.0.1 second\n");
    params.confDir = other.path().c_str();
    kivns_init_(&params);
    EXPECT_STREQ(locked().configDir, other.path().c_str());
    EXPECT_EQ(ask(kLocked, "first"), "10.1.0.1");
    // The preloaded entry answered, so the resolver has not been asked at all so far.
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(ask(kLocked, "second"), "(null)");  // not preloaded: the resolver was asked
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_EQ(ns().hostFileLoaded, 0);
}

TEST_F(Locked, ALearntNameLivesADayInTheLockedInstanceAndForeverInTheCore)
{
    // The core gets a lifetime of 300 seconds, yet its learnt name still answers after a whole day
    // below.
    params.hostCachePttl = "300";
    kCore.init(&params);
    kLocked.init(nullptr);  // look-ups before any set-up use the initial settings
    fake.addHost("hosta", {"10.1.1.1"});
    EXPECT_EQ(ask(kCore, "hosta"), "10.1.1.1");
    EXPECT_EQ(ask(kLocked, "hosta"), "10.1.1.1");
    // Each instance keeps its own cache, so the same name costs one call on either side.
    EXPECT_EQ(fake.forwardCalls(), 2);

    // One second short of the 86400 the locked instance starts with. The next second brings the
    // age to the full lifetime, and that already counts as expired.
    clock.advance(86399);
    EXPECT_EQ(ask(kLocked, "hosta"), "10.1.1.1");
    EXPECT_EQ(fake.forwardCalls(), 2);
    clock.advance(1);
    EXPECT_EQ(ask(kCore, "hosta"), "10.1.1.1");
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(ask(kLocked, "hosta"), "10.1.1.1");
    EXPECT_EQ(fake.forwardCalls(), 3);

    // A failure is remembered for the negative lifetime of 60 seconds.
    fake.failName("ghost", EAI_AGAIN);
    EXPECT_EQ(ask(kLocked, "ghost"), "(null)");
    EXPECT_EQ(kivns_getLastEAI_(), EAI_AGAIN);
    clock.advance(59);
    EXPECT_EQ(ask(kLocked, "ghost"), "(null)");
    // The remembered failure also brings back its error code, although the resolver was not asked
    // again.
    EXPECT_EQ(kivns_getLastEAI_(), EAI_AGAIN);
    EXPECT_EQ(fake.forwardCalls(), 4);
    clock.advance(1);
    EXPECT_EQ(ask(kLocked, "ghost"), "(null)");
    EXPECT_EQ(fake.forwardCalls(), 5);
}

TEST_F(Locked, TwoThreadsMeetingInOneLookupMakeOneResolverCall)
{
    kivns_init_(&params);
    fake.addHost("meet", {"10.4.4.4"});
    // Keeps the functions in force, here those of the fake, and then replaces a single one in a
    // copy, so the answers and the call count still come from the fake.
    gInner = kiv::ns::resolver();
    kiv::ns::ResolverFns slow = gInner;
    slow.getaddrinfo = slowGetaddrinfo;
    kiv::ns::resolverSet(&slow);

    // Releases both threads at the same moment, so the second look-up begins while the first is
    // still waiting out its 200 ms.
    std::latch start(2);
    std::string got[2];
    auto run = [&](int i) {
        start.arrive_and_wait();
        // Each thread writes its own element, and the elements are read after both joins, so no
        // lock is needed.
        got[i] = ask(kLocked, "meet");
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(got[0], "10.4.4.4");
    EXPECT_EQ(got[1], "10.4.4.4");
    // Two answers from one call: the second look-up was served without asking the resolver.
    EXPECT_EQ(fake.forwardCalls(), 1);
}

TEST_F(Locked, OnlyTheCoreAsksTheDnsCacheFileAndTheRegisteredHostsFile)
{
    setDaemonMode(1);
    dir.write(".hosts.dnscache", "10.3.3.3 cached.site1 cached\n");
    kivtest::TempDir shared;
    shared.write("reghostscache", "floaty 10.4.4.4\n");
    params.confDir = dir.path().c_str();
    params.dnsCacheFile = 1;
    params.sharedDir = shared.path().c_str();
    params.regFloatHosts = "y";
    // Both sides get the same record, so any difference in the answers comes from the instance and
    // not from its settings.
    kCore.init(&params);
    kLocked.init(&params);
    struct {
        const char *name;
        const char *coreAnswer;
    } cases[] = {{"cached", "10.3.3.3"}, {"floaty", "10.4.4.4"}};
    for (auto &c : cases) {
        // Neither name is known to the fake resolver. The core must therefore find it in a file
        // without a call, while the locked side spends one call and gets nothing.
        int before = fake.forwardCalls();
        EXPECT_EQ(ask(kCore, c.name), c.coreAnswer);
        EXPECT_EQ(fake.forwardCalls(), before);
        EXPECT_EQ(ask(kLocked, c.name), "(null)");
        EXPECT_EQ(fake.forwardCalls(), before + 1) << c.name;
    }
}

TEST_F(Locked, TheMasterNameSwitchKeepsOnlyTheCoreOutOfItsNameCache)
{
    kCore.init(&params);
    kLocked.init(&params);
    setCacheMasterNameFlag(0);
    fake.addHost("master", {"10.1.1.1"});
    for (const Side &s : kBoth) {
        int before = fake.forwardCalls();
        ask(s, "master");
        ask(s, "master");
        // The core asks the resolver both times. The locked side caches the first answer in spite
        // of the switch.
        EXPECT_EQ(fake.forwardCalls() - before, &s == &kBoth[0] ? 2 : 1) << s.label;
    }
}

TEST_F(Locked, DhcpHostsAreToldApartByOtherAttributeBits)
{
    params.dhcpEnv = "y";
    struct {
        // Returned by attribFn() for both hosts of the row. Of these values just -1 and 4 make the
        // locked instance ask again, and none of them does so for the core.
        int attrib;
        bool coreAsksAgain;
        bool lockedAsksAgain;
    } rows[] = {
        {-1, false, true},  // no attribute answer: the locked instance counts a DHCP host
        {4, false, true},
        {1, false, false},
        {8, false, false},
    };
    int r = 0;
    for (auto &row : rows) {
        gAttrib = row.attrib;
        for (const Side &s : kBoth) {
            s.init(&params);
            s.setAttrib(attribFn);
            // The label and the row number make the names unique, so no row meets an entry left by
            // an earlier row or by the other side.
            std::string neg = std::string("neg") + s.label + std::to_string(r);
            std::string pos = std::string("pos") + s.label + std::to_string(r);
            fake.failName(neg, EAI_AGAIN);
            fake.addHost(pos, {"10.6.6.6"});
            ask(s, neg.c_str());
            ask(s, pos.c_str());
            // Far inside the 60 seconds of a failed look-up, so a repeated call cannot be put down
            // to expiry.
            clock.advance(1);
            int before = fake.forwardCalls();
            ask(s, neg.c_str());
            EXPECT_EQ(ask(s, pos.c_str()), "10.6.6.6");
            bool again = &s == &kBoth[0] ? row.coreAsksAgain : row.lockedAsksAgain;
            // Either both names are asked again, the failed one and the good one, or neither is.
            EXPECT_EQ(fake.forwardCalls() - before, again ? 2 : 0) << s.label << " attrib " << row.attrib;
        }
        r++;
    }
}

TEST_F(Locked, ARefreshedEntryStaysInItsSlotUntilTheNewResultOverwritesIt)
{
    fake.addHost("node1.a", {"10.1.1.1"});
    fake.addHost("node1.b", {"10.1.1.2"});
    for (const Side &s : kBoth) {
        s.init(&params);
        ask(s, "node1.a");
        ask(s, "node1.b");
        // Both names are stored under the short key node1, in the order in which they were asked.
        EXPECT_EQ(entryNames(nameKeyIn(s.inst(), "node1")), (Strings{"node1.a", "node1.b"}));
        // node1 matches both entries; the first in the array that gives a hit answers.
        int before = fake.forwardCalls();
        EXPECT_EQ(ask(s, "node1"), "10.1.1.1") << s.label;
        EXPECT_EQ(fake.forwardCalls(), before);
    }
    // Turns a name that used to resolve into a failing one, so the refresh has a different result
    // to store.
    fake.failName("node1.a", EAI_AGAIN);
    for (const Side &s : kBoth) {
        EXPECT_EQ(s.refresh("node1.a"), nullptr);
        EXPECT_EQ(s.lastEai(), EAI_AGAIN);
        // The entry is not dropped after the failure. It stays as a record of the error with no
        // addresses.
        hostCacheEntry *e = nameEntryIn(s.inst(), "node1", "node1.a");
        ASSERT_NE(e, nullptr) << s.label;
        EXPECT_EQ(e->ai, nullptr);
        EXPECT_EQ(e->err, EAI_AGAIN);
    }
    // The core freed the stale entry and closed the gap; the locked one overwrote it.
    EXPECT_EQ(entryNames(nameKeyIn(ns(), "node1")), (Strings{"node1.b", "node1.a"}));
    EXPECT_EQ(entryNames(nameKeyIn(locked(), "node1")), (Strings{"node1.a", "node1.b"}));
}

TEST_F(Locked, AStoreAlwaysReplacesTheAddressesAndKeepsTheSource)
{
    hosts("10.1.1.1 hosta\n");
    kCore.init(&params);
    kLocked.init(&params);
    // The name is stored as HostA but found under hosta, so the look-up below also covers the
    // change to lower case.
    struct addrinfo *list = nstest::makeNamedList({{"10.2.2.2", "HostA"}});
    struct {
        const Side &side;
        const char *answer;
    } cases[] = {{kCore, "10.1.1.1"}, {kLocked, "10.2.2.2"}};
    for (auto &c : cases) {
        // The returned list is separate from the one passed in: r is released here, while list is
        // used again for the second side and freed at the end.
        struct addrinfo *r = c.side.setEntry(list);
        EXPECT_EQ(addrs(r), (Strings{c.answer})) << c.side.label;
        c.side.release(r);
        hostCacheEntry *e = nameEntryIn(c.side.inst(), "hosta", "hosta");
        ASSERT_NE(e, nullptr);
        // Both sides keep the hosts file as the source, even the locked one, whose addresses were
        // just replaced.
        EXPECT_EQ(e->source, NS_SOURCE_HOSTFILE);
    }
    // Under a hosts-file name the stored list never expires; under a new name it lives
    // for the positive lifetime like a resolver result.
    struct addrinfo *fresh = nstest::makeNamedList({{"10.3.3.3", "hostn"}});
    kivns_freeaddrinfo(kivns_setHostEntry_(fresh));
    EXPECT_EQ(nameEntryIn(locked(), "hostn", "hostn")->source, NS_SOURCE_RESOLVER);
    clock.advance(86400);
    // A different address, so that a new answer can be told from the stored 10.3.3.3.
    fake.addHost("hostn", {"10.3.3.4"});
    EXPECT_EQ(ask(kLocked, "hosta"), "10.2.2.2");
    EXPECT_EQ(ask(kLocked, "hostn"), "10.3.3.4");
    // The one call was for hostn, whose 86400 seconds were up. hosta needed none.
    EXPECT_EQ(fake.forwardCalls(), 1);
    nstest::freeList(list);
    nstest::freeList(fresh);
}

TEST_F(Locked, TheLockedReverseLookupRecordsNoSourceAndFeedsNoNameCache)
{
    hosts("10.1.1.1 hosta\n");
    // Forward and reverse answers agree, so both sides can return the name and differ only in how
    // many calls they make.
    fake.addReverse("10.5.5.5", "remote");
    fake.addHost("remote", {"10.5.5.5"});
    struct {
        const Side &side;
        int source;
        // Forward calls made while looking up the name of 10.5.5.5.
        int confirmCalls;
    } cases[] = {{kCore, NS_SOURCE_HOSTFILE, 0}, {kLocked, 0, 1}};
    for (auto &c : cases) {
        c.side.init(&params);
        EXPECT_EQ(nameOf(c.side, "10.1.1.1"), "hosta");
        addrCacheEntry *a = addrEntryIn(c.side.inst(), "10.1.1.1");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->source, c.source) << c.side.label;
        int before = fake.forwardCalls();
        EXPECT_EQ(nameOf(c.side, "10.5.5.5"), "remote");
        EXPECT_EQ(fake.forwardCalls() - before, c.confirmCalls) << c.side.label;
    }
}

TEST_F(Locked, HostsFileInsertionsMarkTheEntryAndLeaveItsTimeAtZero)
{
    params.confDir = dir.path().c_str();
    // This first set-up finds no hosts file, so hosta is learnt from the resolver before the file
    // can supply it.
    kCore.init(&params);
    kLocked.init(&params);
    fake.addHost("hosta", {"10.9.9.9"});
    ask(kCore, "hosta");
    ask(kLocked, "hosta");
    // Moves the clock away from the time of the first look-up. The core stamps the file entries
    // with this moment, 100 seconds or 1:40 after midnight, and the locked side leaves their time
    // at 0.
    clock.advance(100);
    dir.write("hosts", "10.1.1.1 hosta\n10.2.2.2 hostb\n");
    kCore.init(&params);
    kLocked.init(&params);
    struct {
        const Side &side;
        // Source of hosta after the file was read. The locked instance changes it to the hosts
        // file, while the core leaves it as learnt.
        int learntSource;
        time_t fileTime;
    } cases[] = {{kCore, NS_SOURCE_RESOLVER, kivtest::utc(2026, 1, 1, 0, 1, 40)}, {kLocked, NS_SOURCE_HOSTFILE, 0}};
    for (auto &c : cases) {
        hostCacheEntry *a = nameEntryIn(c.side.inst(), "hosta", "hosta");
        hostCacheEntry *b = nameEntryIn(c.side.inst(), "hostb", "hostb");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The address from the file is added behind the learnt one and does not replace it.
        EXPECT_EQ(addrs(a->ai), (Strings{"10.9.9.9", "10.1.1.1"})) << c.side.label;
        EXPECT_EQ(a->source, c.learntSource) << c.side.label;
        EXPECT_EQ(b->source, NS_SOURCE_HOSTFILE);
        EXPECT_EQ(b->updateTime, c.fileTime) << c.side.label;
    }
    // In the locked instance reading the file fills the name cache but not the address cache.
    EXPECT_EQ(addrEntryIn(locked(), "10.2.2.2"), nullptr);
    // A preloaded entry answers for the life of the process, also under refresh.
    clock.advance(10 * 86400);
    int before = fake.forwardCalls();
    // Even a refresh, which normally goes past the cache, returns the file entry without a call.
    struct addrinfo *r = kivns_refreshEntryByName_("hostb");
    EXPECT_EQ(addrs(r), (Strings{"10.2.2.2"}));
    kivns_freeaddrinfo(r);
    EXPECT_EQ(fake.forwardCalls(), before);
}

TEST_F(Locked, CacheMessagesDependOnTraceInTheLockedInstance)
{
    fake.addHost("hosta", {"10.1.1.1"});
    fake.failName("gone", EAI_NONAME);
    // The error text comes from the platform, so it is not spelt out here.
    const std::string failed = std::string("getAi: failed to get address for host gone, ") + gai_strerror(EAI_NONAME);

    params.logClass = LC_COMM;
    kCore.init(&params);
    ask(kCore, "hosta");
    ask(kCore, "gone");
    EXPECT_TRUE(hasLine("putAiInNameCache: host hosta is added to namecache")) << LogRecorder::all();
    EXPECT_TRUE(hasLine("putAiInNameCache: Address added to namecache for host hosta:  from 0"));
    EXPECT_EQ(LogRecorder::levelOf("ns_getAddrinfoByNameEx_: Address returned for host hosta"), 7);
    EXPECT_TRUE(hasLine(failed));

    LogRecorder::clear();
    kLocked.init(&params);
    ask(kLocked, "hosta");
    ask(kLocked, "gone");
    EXPECT_TRUE(hasLine(failed)) << LogRecorder::all();
    // With LC_COMM alone the locked side reports the failure and nothing else. The recorder was
    // cleared before its set-up, so the core's lines are not counted.
    EXPECT_EQ(LogRecorder::lines().size(), 1u) << LogRecorder::all();

    LogRecorder::clear();
    params.logClass = LC_TRACE;
    kLocked.init(&params);
    // hosta is cached by now, so the messages about storing need a name that has not been asked
    // yet.
    fake.addHost("hostb", {"10.2.2.2"});
    ask(kLocked, "hostb");
    // One second past the negative lifetime of 60, so "gone" is really resolved again and its
    // failure would be logged if LC_TRACE covered it.
    clock.advance(61);
    ask(kLocked, "gone");
    EXPECT_TRUE(hasLine("putAiInNameCache: host hostb is added to namecache")) << LogRecorder::all();
    // The core's line ends with "  from 0"; the locked instance writes nothing after the colon.
    EXPECT_TRUE(hasLine("putAiInNameCache: Address added to namecache for host hostb:"));
    EXPECT_EQ(LogRecorder::levelOf("ns_getAddrinfoByNameEx_: Address returned for host hostb"), 9);
    EXPECT_FALSE(LogRecorder::has("failed to get address"));
}

TEST_F(Locked, ZeroLifetimesStoreNothingOfThatKind)
{
    fake.addHost("up", {"10.1.1.1"});
    fake.addReverse("10.1.1.1", "up");
    params.hostCachePttl = "0";
    kivns_init_(&params);
    ask(kLocked, "up");
    ask(kLocked, "up");
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(nameEntryIn(locked(), "up", "up"), nullptr);
    // The answer is still delivered; it is just not kept.
    EXPECT_EQ(nameOf(kLocked, "10.1.1.1"), "up");
    EXPECT_EQ(addrEntryIn(locked(), "10.1.1.1"), nullptr);

    // Null puts the positive lifetime back to its default, so the negative one is the only zero in
    // this part.
    params.hostCachePttl = nullptr;
    params.hostCacheNttl = "0";
    kivns_init_(&params);
    fake.failName("down", EAI_NONAME);
    ask(kLocked, "down");
    ask(kLocked, "down");
    EXPECT_EQ(fake.forwardCalls(), 5);
    EXPECT_EQ(nameEntryIn(locked(), "down", "down"), nullptr);
    EXPECT_EQ(nameOf(kLocked, "10.7.7.7"), "(null)");
    EXPECT_EQ(addrEntryIn(locked(), "10.7.7.7"), nullptr);  // the failed reverse removed its record
}

TEST_F(Locked, WithTheCacheOffFileNamesAreNeverCachedButResolverNamesAre)
{
    hosts("10.1.1.1 filehost\n");
    params.hostCacheDisable = "y";
    kivns_init_(&params);
    fake.addHost("dnshost", {"10.2.2.2"});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ask(kLocked, "filehost"), "10.1.1.1");
        EXPECT_EQ(ask(kLocked, "dnshost"), "10.2.2.2");
    }
    // Three rounds with one call in all: dnshost was cached after the first, and filehost was
    // answered from the file each time.
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_EQ(nameKeyIn(locked(), "filehost"), nullptr);
    EXPECT_NE(nameKeyIn(locked(), "dnshost"), nullptr);
}

TEST_F(Locked, WithoutAttributesADhcpEnvironmentResolvesLearntNamesEveryTime)
{
    hosts("10.1.1.1 filehost\n");
    params.dhcpEnv = "y";
    kivns_init_(&params);
    fake.addHost("roam", {"10.5.5.5"});
    fake.addReverse("10.5.5.5", "roam");
    ask(kLocked, "roam");
    ask(kLocked, "roam");
    ask(kLocked, "filehost");
    // Both calls were for roam. The name from the file needed none, even in a DHCP environment.
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(nameOf(kLocked, "10.5.5.5"), "roam");
    EXPECT_EQ(nameOf(kLocked, "10.5.5.5"), "roam");
    EXPECT_EQ(fake.reverseCalls(), 2);
    // When every source fails, the reverse look-up answers the cached name.
    fake.clear();
    fake.addHost("roam", {"10.5.5.5"});
    EXPECT_EQ(nameOf(kLocked, "10.5.5.5"), "roam");
    EXPECT_EQ(fake.reverseCalls(), 1);
}

TEST_F(Locked, TheOtherCallsWorkOnTheLockedStateAlone)
{
    params.stripDomain = "site1";
    kivns_init_(&params);
    ns_init_(nullptr);
    fake.addHost("hosta", {"10.1.1.1"}, "HostA.Site2");
    fake.addHost("hosta.site2", {"10.1.1.1"}, "HostA.Site2");
    fake.addReverse("10.1.1.1", "hosta");

    kivns_setVirtualCluster_(1, "me.locked");
    // The loopback address is answered with the name given for the virtual cluster.
    EXPECT_EQ(nameOf(kLocked, "127.0.0.1"), "me.locked");
    EXPECT_EQ(vq_getmyhostname2(), nullptr);  // the core's own name is its own matter

    char buf[1025];
    // Six bytes hold exactly "hosta" and its terminator; the longer hosta.site2 would not fit.
    EXPECT_STREQ(kivns_getHostNameByName_("hosta", buf, 6), "hosta");
    // The domain site1 is the one to strip, so this asks for hosta and answers its canonical name
    // in lower case.
    EXPECT_STREQ(kivns_getHostNameByName_("HOSTA.site1", buf, sizeof(buf)), "hosta.site2");
    EXPECT_EQ(kivns_isValidHost_("hosta"), 1);
    EXPECT_EQ(kivns_isValidHost_("nohost"), 0);
    EXPECT_EQ(kivns_getLastEAI_(), EAI_NONAME);
    struct addrinfo *r = kivns_getAddrinfoBySockaddr_(sa(sockAddr("10.1.1.1")));
    EXPECT_EQ(canons(r), (Strings{"hosta.site2"}));
    kivns_freeaddrinfo(r);
    r = kivns_refreshEntryBySockaddr_(sa(sockAddr("10.1.1.1")));
    EXPECT_EQ(addrs(r), (Strings{"10.1.1.1"}));
    kivns_freeaddrinfo(r);
    struct sockaddr_storage withPort = sockAddr("10.1.1.1", 8080);
    r = kivns_gethostbyport_(sa(withPort), nullptr, 80);
    ASSERT_NE(r, nullptr);
    // The port appended is the 8080 held in the address, not the 80 passed as an argument.
    EXPECT_STREQ(r->ai_canonname, "hosta.site2:8080");
    kivns_freeaddrinfo(r);

    char *strip = kivns_getDupOfStripDomain_();
    // The text starts with a byte holding its length, 5 for "site1". The escape ends before the s
    // because s is not a hexadecimal digit; a domain beginning with a digit or a to f would need
    // the literal split in two. The caller frees the copy with free().
    EXPECT_STREQ(strip, "\x05site1");
    free(strip);
    EXPECT_EQ(ns_getDupOfStripDomain_(), nullptr);

    kivns_setSyslogFuncPointer(LogRecorder::fn);
    kivns_logIPv6Options();
    // A log function alone is not enough: the log class is still 0, so nothing is written until it
    // is set.
    EXPECT_TRUE(LogRecorder::lines().empty());
    kivns_setLogClass(LC_TRACE);
    kivns_logIPv6Options();
    EXPECT_TRUE(hasLine("ns_logIPv6Options: preferDualStack = <0> hostCacheDisable = <0> dhcpEnv =<0> "
                        "hostCachePttl = <86400> hostCacheNttl = <60>"))
        << LogRecorder::all();
    EXPECT_EQ(ns().logClass, 0);
}

TEST_F(Locked, AttributesAreRefreshedInTheLockedCache)
{
    params.dhcpEnv = "y";
    kivns_init_(&params);
    kivns_setGetHostAttribFuncPointer_(attribFn);
    // Must be set before the look-up, because the attributes are stored with the entry when it is
    // made.
    gAttrib = 1;
    fake.addHost("hosta", {"10.1.1.1"});
    ask(kLocked, "hosta");
    hostCacheEntry *e = nameEntryIn(locked(), "hosta", "hosta");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attribFlags, 1);
    gAttrib = 9;
    clock.advance(86400);
    kivns_updateCache();
    // The same pointer is read again: the update changes the flags and their time in the existing
    // entry and does not replace it.
    EXPECT_EQ(e->attribFlags, 9);
    EXPECT_EQ(e->attribTime, clock.now());
}

TEST_F(Locked, EachInstanceHasItsOwnResolverProcess)
{
    kivns_init_(&params);
    ns_init_(&params);
    fake.addHost("slow", {"10.1.1.1"});
    // The child answers after 3,000 ms and the locked side waits 200 ms, so its probe is bound to
    // give up first.
    fake.setChildDelayMs(3000);
    kivns_setNSLookupTimeout(200);
    EXPECT_EQ(ask(kLocked, "slow"), "(null)");
    EXPECT_EQ(kivns_getLastEAI_(), EAI_NONAME);
    EXPECT_EQ(fake.forwardCalls(), 0);  // the probe timed out; the caller never asked
    // The timeout was set on the locked side alone. The core keeps -1 and resolves the name with
    // no child process, as its serverPid of -1 shows.
    EXPECT_EQ(ns().lookupTimeout, -1);
    EXPECT_EQ(ask(kCore, "slow"), "10.1.1.1");
    EXPECT_EQ(ns().serverPid, -1);
    kivns_setNSLookupTimeout(-1);
    // Lets the remembered failure expire. Without this step the next question would be answered
    // from the cache with "(null)", even though the timeout is switched off.
    clock.advance(60);
    EXPECT_EQ(ask(kLocked, "slow"), "10.1.1.1");
}
