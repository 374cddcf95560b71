/*
 * Checks the reading of hosts files and the small helpers around names. A hosts file is used in
 * two ways: init() preloads it into the name cache, and getAiFromQRMHostFileByName and
 * getNiFromQRMHostFileBySockaddr search it directly without the cache. The two treat ranges such
 * as node[1-3] differently, so tests run both over the same fixture. The file or confDir must be
 * in place before init(). The rest covers name equality, bounded appending, strip-domain lists and
 * naming a host with its port.
 */
#include "nameservice/hostfile.h"

#include <gtest/gtest.h>

#include "foundation/baselogclass.h"
#include "nameservice/lookup.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::addrs;
using nstest::canons;
using nstest::LogRecorder;
using HostFile = nstest::NameService;
using Strings = std::vector<std::string>;

namespace {

std::string fixture(const std::string &name) { return kivtest::readFile(std::string(KIV_TEST_FIXTURES) + "/" + name); }

// Flattens a direct lookup into "address=name" items parted by blanks, in list order, so that a
// whole result fits one comparison. A null result becomes an empty string, and ns_freeaddrinfo
// accepts that null too.
std::string fromFile(const char *name)
{
    struct addrinfo *ai = getAiFromQRMHostFileByName(name);
    std::string out;
    for (struct addrinfo *p = ai; p; p = p->ai_next) {
        if (!out.empty())
            out += ' ';
        out += nstest::addrText(p->ai_addr);
        out += '=';
        out += p->ai_canonname ? p->ai_canonname : "";
    }
    ns_freeaddrinfo(ai);
    return out;
}

// A smaller len shows how the name is cut. It must not exceed the 1025 bytes of buf, which is read
// only after a 0 return because it starts uninitialised.
std::string nameOf(const std::string &addr, int len = 1025)
{
    auto s = sockAddr(addr);
    char buf[1025];
    return getNiFromQRMHostFileBySockaddr(sa(s), buf, len) == 0 ? buf : "(none)";
}

}  // namespace

TEST_F(HostFile, PreloadGivesEveryExpandedNameItsEntry)
{
    hosts(fixture("hosts.ranges"));
    init();
    EXPECT_EQ(ns().hostFileLoaded, 1);
    // The expanded names share one address, but each has its own entry with itself as official
    // name.
    for (const char *n : {"node1", "node2", "node3"}) {
        hostCacheEntry *e = nameEntry(n, n);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->source, NS_SOURCE_HOSTFILE);
        EXPECT_EQ(addrs(e->ai), (Strings{"10.1.1.5"}));
        EXPECT_EQ(canons(e->ai), (Strings{n}));
    }
    hostCacheEntry *alias = nameEntry("alias", "alias");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(canons(alias->ai), (Strings{"node3"}));  // the official name's last expansion
    EXPECT_NE(nameEntry("node[1-", "node[1-"), nullptr);  // not a range: a literal name
    EXPECT_NE(nameEntry("node15", "node15"), nullptr);
    EXPECT_NE(nameEntry("tab-alias", "tab-alias"), nullptr);

    // The same address for a short and a qualified name is added once to each.
    hostCacheEntry *a = nameEntry("hosta", "hosta"), *aq = nameEntry("hosta", "hosta.site1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(aq, nullptr);
    EXPECT_EQ(addrs(a->ai), (Strings{"10.3.0.1"}));
    EXPECT_EQ(addrs(aq->ai), (Strings{"10.3.0.1"}));

    // A line whose official name expands to nothing is skipped, aliases included;
    // IPv6 lines need IPv6 support; bad addresses are skipped.
    EXPECT_EQ(nameKey("skipped-alias"), nullptr);
    // IPv6 support is off in this test, so the line for six leaves no key behind.
    EXPECT_EQ(nameKey("node[]"), nullptr);
    EXPECT_EQ(nameKey("six"), nullptr);
    EXPECT_EQ(nameKey("bogus"), nullptr);
    EXPECT_EQ(h_getEnt_(&ns().addrCache, "_ADDR_=167837957"), nullptr);  // the hosts file feeds names only
}

TEST_F(HostFile, DirectLookupNamesNodesAfterTheFirstExpansion)
{
    hosts(fixture("hosts.ranges"));
    init();
    // Whichever name of the range is asked for, the node carries the first expansion, node1. After
    // a preload the cache has node2 itself here, and node3 for the alias.
    EXPECT_EQ(fromFile("node2"), "10.1.1.5=node1");
    EXPECT_EQ(fromFile("ALIAS"), "10.1.1.5=node1");
    // A name inside a range matches even with a domain added, since names are equal when one
    // continues the other after a dot.
    EXPECT_EQ(fromFile("node12.site1"), "10.2.0.1=node10");
    EXPECT_EQ(fromFile("node[1-"), "10.1.1.9=node[1-");
    EXPECT_EQ(fromFile("hosta"), "10.3.0.1=hosta 10.3.0.1=hosta.site1");
    // The first node whose name equals the asked one leads: hosta equals hosta.site1.
    EXPECT_EQ(fromFile("hosta.site1"), "10.3.0.1=hosta 10.3.0.1=hosta.site1");
    EXPECT_EQ(fromFile("tab-alias"), "10.5.0.1=tabbed");
    EXPECT_EQ(fromFile("skipped-alias"), "");
    EXPECT_EQ(fromFile("nothere"), "");
    EXPECT_EQ(fromFile(""), "");
    EXPECT_EQ(fromFile(nullptr), "");

    EXPECT_EQ(nameOf("10.1.1.5"), "node1");
    EXPECT_EQ(nameOf("::ffff:10.1.1.5"), "node1");
    // Room for 3 bytes means two characters and the terminating zero. The cut name still counts as
    // success.
    EXPECT_EQ(nameOf("10.1.1.5", 3), "no");
    EXPECT_EQ(nameOf("10.99.0.1"), "(none)");
    EXPECT_EQ(nameOf("2001:db8::10"), "(none)");  // IPv6 support off
    // Takes effect without another init(), because the direct search reads the file on each call.
    controlSupport4IPv6(1);
    EXPECT_EQ(nameOf("2001:db8::10"), "six");
    EXPECT_EQ(fromFile("six-alias"), "2001:db8::10=six");
}

TEST_F(HostFile, FailuresInTheFileAreLoggedAndSkipped)
{
    hosts(fixture("hosts.ranges"));
    params.logClass = LC_COMM | LC_TRACE;
    init();
    // The preload in init() reads the same bad lines, so its messages are removed before the
    // direct searches are checked.
    LogRecorder::clear();
    EXPECT_EQ(fromFile("bogus"), "");
    EXPECT_TRUE(LogRecorder::has("getAiFromQRMHostFileByName: sockaddr_pton() failed for <not-an-address>"));
    EXPECT_EQ(fromFile("skipped-alias"), "");
    EXPECT_TRUE(LogRecorder::has("getAiFromQRMHostFileByName: nextAlphaNumericRange() failed"));
    EXPECT_TRUE(LogRecorder::has("getAiFromQRMHostFileByName: entering... for <skipped-alias>"));
    // The result does not matter here. An address that is not in the file forces a search through
    // all of it, past the line whose address cannot be parsed.
    nameOf("10.99.0.1");
    EXPECT_TRUE(LogRecorder::has("getNiFromQRMHostFileBySockaddr: sockaddr_pton() failed"));
    EXPECT_EQ(LogRecorder::levelOf("getNiFromQRMHostFileBySockaddr: sockaddr_pton() failed"), 6);
}

// The preload and the direct search each split the long line, and both must find tailhost. The
// name of 1014 characters is still found whole, and so is the host called after.
TEST_F(HostFile, AnOverLongLineIsReadAsSeveralLines)
{
    hosts(fixture("hosts.longline"));
    init();
    EXPECT_EQ(fromFile("tailhost"), "10.6.0.1=tailhost");
    EXPECT_EQ(fromFile("after"), "10.6.0.3=after");
    EXPECT_EQ(fromFile(std::string(1014, 'x').c_str()), "10.6.0.2=" + std::string(1014, 'x'));
    EXPECT_NE(nameEntry("tailhost", "tailhost"), nullptr);
}

TEST_F(HostFile, AMissingFileIsRetriedByALaterPreload)
{
    // Points at the directory without writing a file, so that the first init() finds none and
    // leaves hostFileLoaded at 0. That 0 is what lets the second init() try again.
    params.confDir = dir.path().c_str();
    params.logClass = LC_TRACE;
    init();
    EXPECT_EQ(ns().hostFileLoaded, 0);
    EXPECT_TRUE(LogRecorder::has("makeNameCacheFromFile: failed to open " + dir.path() + "/hosts"));
    EXPECT_EQ(fromFile("late"), "");
    dir.write("hosts", "10.7.0.1 late\n");
    init();
    EXPECT_EQ(ns().hostFileLoaded, 1);
    EXPECT_NE(nameEntry("late", "late"), nullptr);

    // Loaded once per process: another directory is not read.
    kivtest::TempDir other;
    other.write("hosts", "10.7.0.2 other\n");
    // hostFileLoaded is 1 by now, so this init() reads nothing although the directory has changed.
    params.confDir = other.path().c_str();
    init();
    EXPECT_EQ(nameKey("other"), nullptr);
    EXPECT_EQ(makeNameCacheFromFile(nullptr, 1), -1);
    EXPECT_EQ(makeNameCacheFromFile((dir.path() + "/none").c_str(), 1), -1);
}

TEST_F(HostFile, ThePreloadOrdersEveryListByMasks)
{
    hosts("10.1.0.1 multi\n192.168.0.1 multi\n");
    params.preferredIPMask = "192.168.0.0/16";
    params.logClass = LC_TRACE;
    init();
    hostCacheEntry *e = nameEntry("multi", "multi");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addrs(e->ai), (Strings{"192.168.0.1", "10.1.0.1"}));
    EXPECT_TRUE(LogRecorder::has("insertCacheEntry: addrss 10.1.0.1 is inserted into namecache  for host multi"));
    EXPECT_TRUE(LogRecorder::has("makeNameCacheFromQRMHostFile: Entering..."));
}

TEST_F(HostFile, TheDnsCacheFormatAlsoFillsTheAddressCache)
{
    init();
    std::string path = dir.write("cachefile", "10.8.0.1\tResolved.Example\talias1\n");
    // Loading with the resolver as source stores the address as well as the names, so a later
    // reverse lookup can be answered. The hosts-file preload fills the name cache alone.
    EXPECT_EQ(makeNameCacheFromFile(path.c_str(), NS_SOURCE_RESOLVER), 0);
    addrCacheEntry *a = addrEntry("10.8.0.1");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "resolved");  // the unified short form of the first name
    hostCacheEntry *e = nameEntry("resolved", "Resolved.Example");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->source, NS_SOURCE_RESOLVER);
    EXPECT_EQ(canons(e->ai), (Strings{"resolved.example"}));
    EXPECT_NE(nameEntry("alias1", "alias1"), nullptr);
}

TEST_F(HostFile, HostNameEquality)
{
    // Names are equal, ignoring case, when they match in full or when the shorter ends where the
    // longer has a dot. hosta.x.dom and hosta.x are equal, hosta and hostab are not because a b
    // follows, and an empty name equals only another empty one.
    struct {
        const char *a;
        const char *b;
        int equal;
    } cases[] = {
        {"hosta", "HOSTA.site1", 1}, {"hosta.x.dom", "hosta.x", 1}, {"hosta", "hostab", 0},
        {"", "", 1},                 {"hosta", "hosta", 1},         {"hosta.a", "hosta.b", 0},
        {"", "hosta", 0},            {"a.b", "A.B.c", 1},           {nullptr, "a", 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(equalHost_(c.a, c.b), c.equal) << (c.a ? c.a : "null") << " / " << c.b;
        // Equality must hold in both directions. The null case is tried only as first argument.
        if (c.a) {
            EXPECT_EQ(equalHost_(c.b, c.a), c.equal);
        }
    }
}

TEST_F(HostFile, SameHostComparesOfficialNames)
{
    init();
    fake.addHost("a1", {"10.0.0.1"}, "box.example");
    fake.addHost("a2", {"10.0.0.1"}, "box.example");
    fake.addHost("b", {"10.0.0.2"}, "other.example");
    // Identical strings are settled without a lookup, which the count of 0 confirms. Otherwise
    // both names are resolved and their official names compared, and a name that cannot be
    // resolved makes the result 0.
    EXPECT_EQ(sameHost_("x", "x"), 1);
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(sameHost_("a1", "a2"), 1);
    EXPECT_EQ(sameHost_("a1", "b"), 0);
    EXPECT_EQ(sameHost_("a1", "nowhere"), 0);
    EXPECT_EQ(sameHost_(nullptr, "a1"), 0);
}

TEST_F(HostFile, BoundedAppend)
{
    // size is the whole buffer with its terminating zero. With 8, "abc" has room for 4 more
    // characters, so "defg" fits exactly and "defgh" is cut and gives -1. A start as long as size
    // loses its last character to make room for the zero, and a start longer than size is left as
    // it is.
    struct {
        int size;
        const char *start;
        const char *text;
        int rc;
        const char *result;
    } cases[] = {
        {8, "abc", "defgh", -1, "abcdefg"}, {8, "abc", "defg", 0, "abcdefg"}, {8, "abc", "", 0, "abc"},
        {3, "abc", "", -1, "ab"},           {2, "abc", "x", -1, "abc"},
    };
    for (auto &c : cases) {
        // Larger than any size in the table, so the starts that do not fit the stated size still
        // fit the real array.
        char buf[16];
        strcpy(buf, c.start);
        EXPECT_EQ(my_vq_strcat(buf, c.size, c.text), c.rc) << c.size << c.start << c.text;
        EXPECT_STREQ(buf, c.result);
    }
    char buf[8] = "abc";
    EXPECT_EQ(my_vq_strcat(buf, 8, nullptr), -1);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(HostFile, StripDomainLists)
{
    EXPECT_EQ(setStripDomain_("::dom.a::dom.b:"), 1);
    // Each domain is stored as a length byte followed by its characters, and a zero ends the list.
    // Empty parts between colons are dropped.
    const char expect[] = {5, 'd', 'o', 'm', '.', 'a', 5, 'd', 'o', 'm', '.', 'b', 0, 0};
    EXPECT_EQ(memcmp(ns().stripDomain, expect, sizeof(expect)), 0);
    char *dup = ns_getDupOfStripDomain_();
    ASSERT_NE(dup, nullptr);
    // Length bytes are never 0, so strlen covers the whole list: 2 * (1 + 5) = 12. The comparison
    // of 13 bytes takes in the closing zero.
    EXPECT_EQ(strlen(dup), 12u);
    EXPECT_EQ(memcmp(dup, expect, 13), 0);
    free(dup);

    EXPECT_EQ(setStripDomain_("one"), 1);
    EXPECT_EQ(memcmp(ns().stripDomain, "\3one", 5), 0);
    std::string longDomain(200, 'd');
    EXPECT_EQ(setStripDomain_((longDomain + ":ok").c_str()), 1);  // a domain over 127 is left out
    EXPECT_EQ(memcmp(ns().stripDomain, "\2ok", 4), 0);
    // A null list removes the stored one, after which the copy is null as well.
    EXPECT_EQ(setStripDomain_(nullptr), 1);
    EXPECT_EQ(ns().stripDomain, nullptr);
    EXPECT_EQ(ns_getDupOfStripDomain_(), nullptr);
}

TEST_F(HostFile, HostByPortAddsADifferentPort)
{
    init();
    fake.addReverse("10.0.0.7", "Seven.Example");
    auto s = sockAddr("10.0.0.7", 6881);
    // The last argument is the port that needs no mention. It equals the address's 6881 here, so
    // the name stays bare, while with 80 the port is appended.
    struct addrinfo *ai = ns_gethostbyport_(sa(s), nullptr, 6881);
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "seven.example");
    ns_freeaddrinfo(ai);
    ai = ns_gethostbyport_(sa(s), nullptr, 80);
    EXPECT_STREQ(ai->ai_canonname, "seven.example:6881");
    ns_freeaddrinfo(ai);
    // A port passed by pointer takes the place of the one in the address, so 9000 is shown and not
    // 6881.
    unsigned short port = 9000;
    ai = ns_gethostbyport_(sa(s), &port, 80);
    EXPECT_STREQ(ai->ai_canonname, "seven.example:9000");
    ns_freeaddrinfo(ai);

    auto unknown = sockAddr("10.0.0.8");
    EXPECT_EQ(ns_gethostbyport_(sa(unknown), nullptr, 80), nullptr);
    EXPECT_TRUE(LogRecorder::has("ns_gethostbyport_: ns_getAddrinfoBySockaddr_() failed, for address 10.0.0.8"));
}
