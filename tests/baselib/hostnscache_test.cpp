// The older host cache: slots, lifetimes, least-recently-used replacement, official
// names, DHCP clients, the public look-ups, the own host name and Gethostbyport_.
#include "baselib/hosts/hostnscache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/baselib/baselib_support.h"
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/hostlookup_fake.h"
#include "tests/baselib/hosts_support.h"

using kiv::basehosts::hostCacheSlots;
using kiv::basehosts::unifyOfficialName;
using kivtest::addrBytes;
using kivtest::addrTexts;
using kivtest::HostsDir;

namespace {

// The strip-domain list for a scope: per domain a length byte and its characters.
class StripDomains {
public:
    // Builds the list and points the global stripDomains_ at it. For "example.com" that is a byte
    // of value 11, the 11 characters, and a zero length byte that ends the list. The global leads
    // into list_, so the object must stay in scope while names are unified.
    explicit StripDomains(const std::vector<std::string> &domains)
    {
        for (auto &d : domains)
            list_ += static_cast<char>(d.size()) + d;
        list_ += '\0';
        stripDomains_ = list_.data();
    }
    ~StripDomains() { stripDomains_ = nullptr; }

private:
    std::string list_;
};

class HostCache : public ::testing::Test {
protected:
    // The cache and the hook pointer are process-wide, so they are reset here or the next test
    // would start with this one's entries. This runs before the fixture's fake and clock are
    // destroyed.
    void TearDown() override
    {
        cleanupHostCache();
        getHostAttribFuncP = nullptr;
    }
    // Takes an untyped pointer because some look-ups return a hostent and others a hostNSCacheEnt
    // for the same slot. The index comes from pointer subtraction, so p must point at the start of
    // a slot in the current array.
    int slotOf(const void *p) const { return static_cast<int>(static_cast<const hostNSCacheEnt *>(p) - hostCacheSlots()); }

    kivtest::FakeClock clock{1700000000};
    kivtest::FakeHostLookup fake;
};

std::string nameOf(const char *p) { return p ? p : "(null)"; }

// Builds a hostent that owns nothing: name, addrs and list must outlive it, and changing addrs
// afterwards can invalidate its pointers. Empty addrs give a list holding just the closing null.
// The alias list is static because the returned struct still points to it.
struct hostent entry(const char *name, std::vector<std::string> &addrs, std::vector<char *> &list)
{
    list.clear();
    for (auto &a : addrs)
        list.push_back(a.data());
    list.push_back(nullptr);
    static char *noAliases[] = {nullptr};
    return {const_cast<char *>(name), noAliases, AF_INET, 4, list.data()};
}

int gHookBits = -1;
int hook(const char *, int) { return gHookBits; }

}  // namespace

TEST_F(HostCache, HostsFileLinesMakeOneSlot)
{
    HostsDir dir("hosts.basic");
    struct hostent *h = Gethostbyname_("hosta.example.com");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta.example.com");
    EXPECT_EQ(addrTexts(h->h_addr_list), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    // Equal pointers, not just equal contents, show that the spellings share one slot.
    EXPECT_EQ(Gethostbyname_("HOSTA.example.com"), h);  // lower-cased
    EXPECT_EQ(Gethostbyname_("hosta"), h);               // a short name meets the slot
    EXPECT_EQ(Gethostbyname_("hosta-second"), h);        // so does an alias
    int found = -1, lru = -1, freeSlot = -1;
    // A result of 0 means a hit, with the slot's index in found.
    EXPECT_EQ(findHostInCacheByName("hosta.example.com", &found, &lru, &freeSlot), 0);
    EXPECT_EQ(found, slotOf(h));
    EXPECT_EQ(fake.byNameCalls(), 0);
}

// Traces one entry over time. Loaded at 1700000000, it is still served from the cache 3600 seconds
// later, until option 4 forces a reload that also renews loadTime. Another 86401 seconds make it
// one second older than a day, so option 0 loads it again. The slot's address stays the same
// throughout.
TEST_F(HostCache, LifetimesDecideWhenAnEntryIsLoadedAgain)
{
    fake.addHost("dnshost", {"10.8.0.1"});
    hostNSCacheEnt *e = getHostNSEntByName("dnshost", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->loadTime, clock.now());
    clock.advance(3600);
    EXPECT_EQ(getHostNSEntByName("dnshost", 2), e);
    EXPECT_EQ(fake.byNameCalls(), 1);  // within a day no source is asked
    EXPECT_EQ(e->lastUsed, clock.now());
    EXPECT_EQ(getHostNSEntByName("dnshost", 4), e);  // forced
    EXPECT_EQ(fake.byNameCalls(), 2);
    EXPECT_EQ(e->loadTime, clock.now());
    clock.advance(86401);
    EXPECT_EQ(getHostNSEntByName("dnshost", 0), e);
    EXPECT_EQ(fake.byNameCalls(), 3);
    // Option 8 only touches a hit.
    clock.advance(86401);
    EXPECT_EQ(getHostNSEntByName("dnshost", 8), e);
    EXPECT_EQ(fake.byNameCalls(), 3);
    EXPECT_EQ(e->lastUsed, clock.now());
}

TEST_F(HostCache, InADhcpEnvironmentOnlyCurrentAddressLookUpsReload)
{
    HostsDir dir("");
    dir.params().set(kiv::gp::QRM_DHCP_ENV, "y");
    fake.addHost("dyn", {"10.8.0.2"});
    hostNSCacheEnt *e = getHostNSEntByName("dyn", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(isInDHCPEnv(), 1);
    clock.advance(1);
    EXPECT_EQ(getHostNSEntByName("dyn", 0), e);
    EXPECT_EQ(fake.byNameCalls(), 1);
    // Option 2 asks the source again although the entry is one second old; outside a DHCP
    // environment the same option accepts one an hour old.
    EXPECT_EQ(getHostNSEntByName("dyn", 2), e);
    EXPECT_EQ(fake.byNameCalls(), 2);
}

TEST_F(HostCache, AFailedReloadKeepsTheOldEntry)
{
    auto source = std::make_unique<kivtest::FakeHostLookup>();
    source->addHost("keep", {"10.8.0.3"});
    source->addReverse("10.8.0.3", "keep");
    std::string a = addrBytes("10.8.0.3");
    hostNSCacheEnt *byName = getHostNSEntByName("keep", 0);
    ASSERT_NE(byName, nullptr);
    source = std::make_unique<kivtest::FakeHostLookup>();  // the system forgets the host
    // The forced reload is expected to fail, yet the caller still gets the old slot with its name
    // and address.
    EXPECT_EQ(getHostNSEntByName("keep", 4), byName);
    EXPECT_STREQ(byName->h_name, "keep");
    EXPECT_EQ(addrTexts(byName->h_addr_list), std::vector<std::string>{"10.8.0.3"});

    kivtest::StderrCapture err;
    // The look-up by address also falls back to the old entry, but reports it in the log.
    EXPECT_STREQ(refreshHostName_(a.data()), "keep");
    EXPECT_NE(kivtest::baseLogTexts(err.take()).find("4 getHostNSEntByAddr: failed to update expired cache for host <keep>.  Keeping old "
                              "cache entry."),
              std::string::npos);
}

TEST_F(HostCache, AFullCacheReplacesTheLeastRecentlyUsedSlot)
{
    std::vector<std::string> addrs;
    std::vector<char *> list;
    char name[32];
    // Fills all 6000 slots. The entries share one address and differ in name only, and each still
    // gets a slot of its own.
    for (int i = 0; i < 6000; i++) {
        snprintf(name, sizeof(name), "h%d", i);
        addrs = {addrBytes("10.9.0.1")};
        struct hostent h = entry(name, addrs, list);
        ASSERT_NE(setHostEntry_(&h), nullptr) << i;
    }
    // Every slot was used at the same second; touching the first two leaves slot 2
    // the lowest index among the oldest.
    clock.advance(1);
    EXPECT_EQ(slotOf(getHostNSEntByName("h0", 8)), 0);
    EXPECT_EQ(slotOf(getHostNSEntByName("h1", 8)), 1);
    int found = -1, lru = -1, freeSlot = -1;
    // 2 means no hit and no free slot, so lru alone names the slot to reuse and freeSlot stays -1.
    EXPECT_EQ(findHostInCacheByName("newcomer", &found, &lru, &freeSlot), 2);
    EXPECT_EQ(lru, 2);
    EXPECT_EQ(freeSlot, -1);

    fake.addHost("newcomer", {"10.9.0.2"});
    hostNSCacheEnt *e = getHostNSEntByName("newcomer", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(slotOf(e), 2);
    // h2 was pushed out by the newcomer, so it is no longer found, and slot 3 is now the lowest
    // index among the oldest.
    EXPECT_EQ(findHostInCacheByName("h2", &found, &lru, &freeSlot), 2);
    EXPECT_EQ(lru, 3);
    // The test makes only some thousands of searches, so a bound of 18000000 needs a counter that
    // grows with the slots passed. Filling alone passes 0 + 1 + ... + 5999 = 17997000 filled
    // slots, and the searches of the full cache add thousands more.
    EXPECT_GE(nPERF_FindHostInCacheByNameCnt, 6000u * 6000u / 2);
}

TEST_F(HostCache, AClaimedSlotCountsAsFreeUntilFilled)
{
    // On a miss, option 8 hands out a slot without asking a source, so name and address list are
    // still null.
    hostNSCacheEnt *claimed = getHostNSEntByName("unknown", 8);
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(claimed->h_name, nullptr);
    EXPECT_EQ(claimed->h_addr_list, nullptr);
    int found = -1, lru = -1, freeSlot = -1;
    // With nothing but the claimed slot in use, the search returns 3 and offers slot 0 both as
    // free and as least recently used.
    EXPECT_EQ(findHostInCacheByName("unknown", &found, &lru, &freeSlot), 3);
    EXPECT_EQ(freeSlot, 0);
    EXPECT_EQ(lru, 0);

    fake.addHost("real", {"10.9.1.1"});
    ASSERT_NE(getHostNSEntByName("real", 0), nullptr);
    // The entry for "real" has taken over slot 0, so the next free slot is 1, and the result is 1:
    // no hit, but room left.
    EXPECT_EQ(findHostInCacheByName("other", &found, &lru, &freeSlot), 1);
    EXPECT_EQ(freeSlot, 1);
    EXPECT_EQ(lru, 0);
}

TEST_F(HostCache, AnAliasRangeCoversItsNames)
{
    fake.addHost("rackhead", {"10.9.2.1"}, {"rack[1-4]"});
    hostNSCacheEnt *e = getHostNSEntByName("rackhead", 0);
    ASSERT_NE(e, nullptr);
    int found = -1, lru = -1, freeSlot = -1;
    // The stored alias works as a pattern: rack3 lies within 1 to 4 and hits, rack5 does not and
    // is reported as a miss with a free slot.
    EXPECT_EQ(findHostInCacheByName("rack3", &found, &lru, &freeSlot), 0);
    EXPECT_EQ(found, slotOf(e));
    EXPECT_EQ(findHostInCacheByName("rack5", &found, &lru, &freeSlot), 1);
    std::string a = addrBytes("10.9.2.1");
    EXPECT_EQ(findHostInCacheByAddr(a.data(), &found, &lru, &freeSlot), 0);
    EXPECT_EQ(found, slotOf(e));
}

// Names are lower-cased before the domains are compared, and a domain goes only together with the
// dot before it. "a.b.example.com" loses "example.com" and keeps "a.b", while a name equal to the
// domain stays whole, as nothing would remain.
TEST_F(HostCache, OfficialNamesLoseOneStripDomainAtADot)
{
    struct {
        std::vector<std::string> domains;
        const char *name;
        const char *unified;
    } cases[] = {
        {{"example.com"}, "HostA.Example.COM", "hosta"},
        {{}, "HostA.Example.COM", "hosta.example.com"},
        {{"example.com"}, "fooexample.com", "fooexample.com"},  // no dot in front: kept
        {{"other.org", "example.com", "com"}, "a.b.example.com", "a.b"},
        {{".example.com"}, "a.example.com", "a"},
        {{"example.com"}, "example.com", "example.com"},  // a domain as long as the name
    };
    for (auto &c : cases) {
        StripDomains strip(c.domains);
        char *u = unifyOfficialName(c.name);
        EXPECT_STREQ(u, c.unified) << c.name;
        // The unified name is allocated for the caller, who must free it.
        free(u);
    }
    HostsDir dir("hosts.basic");
    StripDomains strip({"example.com"});
    EXPECT_STREQ(getHostOfficialByName_("HostC.Example.COM"), "hostc");
    EXPECT_STREQ(getHostOfficialByName_("fooexample.com"), "fooexample.com");
    char text[] = "node1.rack.example.com";
    // stripDomain_ cuts at the first dot, whatever the list holds; removing just the listed domain
    // would leave "node1.rack".
    EXPECT_STREQ(stripDomain_(text), "node1");
}

TEST_F(HostCache, AReverseLookUpNeedsItsForwardConfirmation)
{
    fake.addHost("ghost9", {"10.0.0.8"});
    fake.addReverse("10.0.0.9", "ghost9");
    fake.addHost("good", {"10.0.1.2", "10.0.1.1"}, {"good-alias"});
    fake.addReverse("10.0.1.1", "good");
    std::string ghost = addrBytes("10.0.0.9"), eight = addrBytes("10.0.0.8"), one = addrBytes("10.0.1.1");
    // Cleared first, so that the 46 below must come from this call.
    vqerrno = 0;
    EXPECT_EQ(Gethostbyaddr_(ghost.data(), 4, AF_INET), nullptr);
    EXPECT_EQ(vqerrno, 46);
    int found = -1, lru = -1, freeSlot = -1;
    // The refused answer must leave no trace in the cache, neither under the two addresses nor
    // under the name.
    EXPECT_NE(findHostInCacheByAddr(ghost.data(), &found, &lru, &freeSlot), 0);
    EXPECT_NE(findHostInCacheByAddr(eight.data(), &found, &lru, &freeSlot), 0);
    EXPECT_NE(findHostInCacheByName("ghost9", &found, &lru, &freeSlot), 0);

    struct hostent *h = Gethostbyaddr_(one.data(), 4, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "good");
    // The address asked for is second in the list, so confirmation has to search the whole list,
    // and the source's order is kept.
    EXPECT_EQ(addrTexts(h->h_addr_list), (std::vector<std::string>{"10.0.1.2", "10.0.1.1"}));
    EXPECT_STREQ(h->h_aliases[0], "good-alias");
    EXPECT_STREQ(getHostOfficialByAddr_(one.data()), "good");
    EXPECT_EQ(getHostEntryByAddr_(one.data()), h);
    EXPECT_EQ(Gethostbyname_("good"), h);  // the same slot serves both
}

TEST_F(HostCache, GethostbyportCarriesASinglePort)
{
    HostsDir dir("hosts.basic");
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.5", &sin.sin_addr);
    sin.sin_port = htons(7000);
    // Without a peer the port comes from the socket address; 7000 differs from the 6878 passed in,
    // so it is appended to the name.
    struct hostent *h = Gethostbyport_(&sin, nullptr, 6878);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta.example.com:7000");
    // The name is changed in the cached slot itself, so a repeated call must replace the suffix
    // rather than add a second ":7000".
    EXPECT_EQ(Gethostbyport_(&sin, nullptr, 6878), h);
    EXPECT_STREQ(h->h_name, "hosta.example.com:7000");
    hostPortPeer peer{};
    peer.port = 6878;
    // A peer's port takes precedence over the 7000 in the address. Being equal to the third
    // argument, 6878 removes the suffix; 7100 below puts a new one on.
    EXPECT_STREQ(Gethostbyport_(&sin, &peer, 6878)->h_name, "hosta.example.com");
    peer.port = 7100;
    EXPECT_STREQ(Gethostbyport_(&sin, &peer, 6878)->h_name, "hosta.example.com:7100");
    inet_pton(AF_INET, "10.0.0.99", &sin.sin_addr);
    EXPECT_EQ(Gethostbyport_(&sin, nullptr, 6878), nullptr);
}

TEST_F(HostCache, DhcpClientsWithoutAddress)
{
    HostsDir dir("");
    dir.params().set(kiv::gp::QRM_DHCP_ENV, "y");
    getHostAttribFuncP = hook;
    struct {
        int bits;
        // Whether a host without any address still gets a slot. Bit 2 alone earns one; adding bit
        // 8 takes it away again.
        bool slot;
    } cases[] = {{2, true}, {2 | 8, false}, {1, false}, {-1, false}};
    int n = 0;
    for (auto &c : cases) {
        gHookBits = c.bits;
        // A new name for each case, so no slot from an earlier case can be hit.
        std::string name = "laptop" + std::to_string(n++);
        hostNSCacheEnt *e = getHostNSEntByName(name.c_str(), 0);
        EXPECT_EQ(e != nullptr, c.slot) << c.bits;
        if (e == nullptr)
            continue;
        EXPECT_EQ(nameOf(e->h_name), name);
        // The list exists but is empty, unlike the null list of a claimed slot.
        EXPECT_EQ(e->h_addr_list[0], nullptr);
        EXPECT_EQ(e->attrib, 2);
        logclass = kiv::baselc::LC_TRACE;
        kivtest::StderrCapture err;
        // The slot is for internal use: the public look-ups return null for it, since there is no
        // address to give.
        EXPECT_EQ(Gethostbyname_(name.c_str()), nullptr);
        EXPECT_EQ(getHostFirstAddr_(name.c_str()), nullptr);
        logclass = 0;
        std::string log = kivtest::baseLogTexts(err.take());
        EXPECT_NE(log.find("7 Gethostbyname_ex_: host <" + name + "> is a DHCP client without addr"), std::string::npos)
            << log;
    }
    // Without DHCP an unknown host has no slot whatever the hook says.
    dir.params().set(kiv::gp::QRM_DHCP_ENV, nullptr);
    cleanupHostCache();
    gHookBits = 2;
    EXPECT_EQ(getHostNSEntByName("laptop9", 0), nullptr);
    EXPECT_EQ(vqerrno, 46);
}

TEST_F(HostCache, StoredEntriesAndAttributeRefresh)
{
    HostsDir dir("");
    dir.params().set(kiv::gp::QRM_DHCP_ENV, "y");
    getHostAttribFuncP = hook;
    gHookBits = 1;
    std::vector<std::string> addrs = {addrBytes("10.9.3.1")};
    std::vector<char *> list;
    struct hostent h = entry("Stored.Host", addrs, list);
    hostNSCacheEnt *e = setHostEntry_(&h);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->h_name, "stored.host");
    EXPECT_EQ(addrTexts(e->h_addr_list), std::vector<std::string>{"10.9.3.1"});
    // Storing an entry does not ask the hook, which would have given 1; the attribute arrives with
    // the refresh below.
    EXPECT_EQ(e->attrib, 0);
    addrs.clear();
    struct hostent bare = entry("stored.host", addrs, list);
    // The same name reuses the slot, and the empty list replaces the stored address instead of
    // being ignored.
    EXPECT_EQ(setHostEntry_(&bare), e);
    EXPECT_EQ(e->h_addr_list[0], nullptr);

    updateHostCacheAttrib_();  // a day since the last refresh (never): refreshed
    EXPECT_EQ(e->attrib, 1);
    gHookBits = 8;
    updateHostCacheAttrib_();  // too soon
    EXPECT_EQ(e->attrib, 1);
    // Exactly 86400 seconds are enough for the attribute refresh.
    clock.advance(86400);
    updateHostCacheAttrib_();
    EXPECT_EQ(e->attrib, 8);
}

TEST_F(HostCache, PublicLookUpsAndTheirFailures)
{
    fake.addHost("pub", {"10.9.4.1", "10.9.4.2"});
    EXPECT_EQ(isValidHost_("pub"), 1);
    EXPECT_EQ(isValidHost_("nowhere"), 0);
    char *first = getHostFirstAddr_("pub");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first, 4), addrBytes("10.9.4.1"));
    // The cast holds because a slot can be read as a hostent from its first byte; the public
    // functions return that same address.
    EXPECT_EQ(getHostEntryByName_("pub"), reinterpret_cast<struct hostent *>(getHostNSEntByName("pub", 0)));
    EXPECT_EQ(std::string(refreshHostAddr_("pub"), 4), addrBytes("10.9.4.1"));
    EXPECT_EQ(getHostOfficialByName_("nowhere"), nullptr);
    EXPECT_EQ(vqerrno, 46);

    kivtest::StderrCapture err;
    EXPECT_EQ(getHostNSEntByName(nullptr, 0), nullptr);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(getHostNSEntByAddr(nullptr, 0), nullptr);
    EXPECT_EQ(vqerrno, 3);
    std::string log = kivtest::baseLogTexts(err.take());
    EXPECT_NE(log.find("3 getHostNSEntByName Exiting: hostName == NULL, Bad arguments"), std::string::npos) << log;
    EXPECT_NE(log.find("3 Exiting getHostNSEntByAddr: hostAddr == NULL, Bad arguments"), std::string::npos) << log;

    // The length limit from both sides: 128 characters are refused although the source knows the
    // name, 127 are accepted.
    std::string tooLong(128, 'n');
    fake.addHost(tooLong, {"10.9.4.3"});
    fake.addHost(tooLong.substr(1), {"10.9.4.3"});
    EXPECT_EQ(Gethostbyname_(tooLong.c_str()), nullptr);
    EXPECT_EQ(vqerrno, 46);
    EXPECT_NE(Gethostbyname_(tooLong.substr(1).c_str()), nullptr);

    // The system resolver is never asked with option 1 or DISABLE_HNAME_SERVER.
    fake.addHost("fileonly", {"10.9.4.4"});
    EXPECT_EQ(getHostNSEntByName("fileonly", 1), nullptr);
    kivtest::EnvGuard env;
    env.set("DISABLE_HNAME_SERVER", "1");
    EXPECT_EQ(getHostNSEntByName("fileonly", 0), nullptr);
}

TEST_F(HostCache, CleanupEmptiesTheCache)
{
    fake.addHost("pub", {"10.9.4.1"});
    ASSERT_NE(getHostNSEntByName("pub", 0), nullptr);
    EXPECT_EQ(cleanupHostCache(), 0);
    // Cleanup gives up the slot array itself, so pointers to entries from before are dead. The
    // next look-up has to set up the cache and ask the source again, hence two calls.
    EXPECT_EQ(hostCacheSlots(), nullptr);
    EXPECT_NE(getHostNSEntByName("pub", 0), nullptr);
    EXPECT_EQ(fake.byNameCalls(), 2);
}

// The order of steps matters: once the system name has been resolved it is kept for the rest of
// the process, so both failures must be tried before the success.
TEST_F(HostCache, TheOwnHostName)
{
    kivtest::EnvGuard env;
    env.set("VIRTUAL_HOSTNAME", "virtual.one");
    EXPECT_STREQ(vq_getmyhostname(), "virtual.one");
    env.unset("VIRTUAL_HOSTNAME");

    char system[256] = "";
    ASSERT_EQ(gethostname(system, sizeof(system)), 0);
    EXPECT_EQ(vq_getmyhostname(), nullptr);  // the system name is unknown: tried again later
    fake.addHost(system, {"10.9.5.1"}, {}, std::string(128, 'o'));
    EXPECT_EQ(vq_getmyhostname(), nullptr);  // an official name too long for its buffer
    // Drops the entry with the 128-character official name; otherwise the next call could be
    // answered from the cache and miss the new one.
    cleanupHostCache();
    fake.addHost(system, {"10.9.5.1"}, {}, "Me.Official");
    EXPECT_STREQ(vq_getmyhostname(), "me.official");
    // Found once per process: a later call asks nothing.
    cleanupHostCache();
    int calls = fake.byNameCalls();
    EXPECT_STREQ(vq_getmyhostname(), "me.official");
    EXPECT_EQ(fake.byNameCalls(), calls);
    // The variable is consulted on each call, so it wins even over the name already kept.
    env.set("VIRTUAL_HOSTNAME", "virtual.two");
    EXPECT_STREQ(vq_getmyhostname(), "virtual.two");
}
