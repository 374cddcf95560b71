/*
 * Checks how the name cache and the address cache store, merge, answer, refresh, delete and free
 * their entries. A typical test sets params, calls init() so that they take effect, fills the
 * caches by a lookup against the fake resolver or by a direct store, and then reads the entries,
 * the number of resolver calls and the log. A name key is the unified name up to its first dot,
 * and full names under one key are separate entries. Lists handed out by the ns_ calls are freed
 * with ns_freeaddrinfo, those built by the nstest helpers with freeList.
 */
#include "nameservice/hostcache.h"

#include <gtest/gtest.h>

#include "foundation/baselogclass.h"
#include "nameservice/lookup.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_COMM;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::addrs;
using nstest::canons;
using nstest::LogRecorder;
using Caches = nstest::NameService;
using Strings = std::vector<std::string>;

TEST_F(Caches, AddressKeysShareOneEntryForMappedAddresses)
{
    EXPECT_STREQ(sockaddrKey(sa(sockAddr("10.0.0.1"))), "_ADDR_=167772161");
    EXPECT_STREQ(sockaddrKey(sa(sockAddr("::ffff:10.0.0.1"))), "_ADDR_=167772161");
    EXPECT_STREQ(sockaddrKey(sa(sockAddr("2001:db8::1"))), "_ADDR_=536939960 0 0 1");
    struct sockaddr_storage u{};
    u.ss_family = AF_UNIX;
    EXPECT_STREQ(sockaddrKey(sa(u)), "");
    EXPECT_STREQ(sockaddrKey(nullptr), "");
}

TEST_F(Caches, UnifyingCutsTheFirstMatchingStripDomain)
{
    // The name is lower-cased and a dot left at its end is dropped: taking site1.lan off
    // host1.site1.lan leaves "host1.", which becomes host1. In the second case the cut leaves
    // host1.s, with no dot to drop. With lan listed first the name becomes host1.site1, and
    // site1.lan is not tried any more.
    struct {
        const char *domains;
        const char *name;
        const char *unified;
    } cases[] = {
        {"site1.lan", "Host1.Site1.LAN", "host1"},
        {"ite1.lan", "Host1.Site1.LAN", "host1.s"},  // no dot boundary is required
        {"site1.lan", "site1.lan", "site1.lan"},     // the domain must be shorter than the name
        {"other:site1.lan:lan", "Host1.Site1.LAN", "host1"},
        {"lan:site1.lan", "Host1.Site1.LAN", "host1.site1"},  // only the first that applies
        {nullptr, "Host1.Site1.LAN", "host1.site1.lan"},
    };
    for (auto &c : cases) {
        // The domain list is taken over by init(), so every case needs its own init() after the
        // change.
        params.stripDomain = c.domains;
        init();
        char *u = unifyOfficialName(c.name);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u, c.unified) << (c.domains ? c.domains : "none");
        free(u);
    }
    ns_setSyslogFuncPointer(LogRecorder::fn);
    EXPECT_EQ(unifyOfficialName(nullptr), nullptr);
    EXPECT_TRUE(LogRecorder::has("unifyOfficialName: strdup(NULL) failed"));
}

TEST_F(Caches, CopiesAreDeepAndFreedWithTheirOwnRoutine)
{
    struct addrinfo *l = nstest::makeNamedList({{"10.0.0.1", "a"}, {"2001:db8::2", ""}});
    // Set on the second node, so that the check below shows the fields being copied along the
    // whole chain and not just at its head.
    l->ai_next->ai_flags = 7;
    // Starts at -1 so that the 0 checked below must have been written by dupAddrinfo. A null list
    // also gives a null result with 0 here, so a null result alone does not mean that the copy
    // failed.
    int failed = -1;
    struct addrinfo *c = dupAddrinfo(l, &failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(addrs(c), addrs(l));
    EXPECT_EQ(canons(c), (Strings{"a", ""}));
    EXPECT_NE(c->ai_addr, l->ai_addr);
    EXPECT_NE(c->ai_canonname, l->ai_canonname);
    EXPECT_EQ(c->ai_next->ai_flags, 7);
    // 28 bytes is the length of an IPv6 socket address, against 16 for IPv4.
    EXPECT_EQ(c->ai_next->ai_addrlen, 28u);
    EXPECT_EQ(ns_freeaddrinfo(c), c);
    EXPECT_EQ(dupAddrinfo(nullptr, &failed), nullptr);
    EXPECT_EQ(failed, 0);
    nstest::freeList(l);
    EXPECT_EQ(ns_freeaddrinfo(nullptr), nullptr);

    // A placeholder node has an official name but no address and family 0, so code that walks a
    // cached list must test ai_addr before using it.
    struct addrinfo *p = makeAiStructWithoutAddr("dhcp1");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ai_addr, nullptr);
    EXPECT_EQ(p->ai_family, 0);
    EXPECT_STREQ(p->ai_canonname, "dhcp1");
    ns_freeaddrinfo(p);
}

TEST_F(Caches, FreeingAValueSkipsEmptySlots)
{
    // Built by hand with two kinds of gap: slot 1 is a null pointer, and slot 2 is an entry whose
    // ai is null. freeCacheArray releases the entries, the array and the block itself, so all of
    // them come from calloc.
    auto *d = static_cast<hostCacheData *>(calloc(1, sizeof(hostCacheData)));
    d->count = 3;
    d->array = static_cast<hostCacheEntry **>(calloc(3, sizeof(hostCacheEntry *)));
    d->array[0] = static_cast<hostCacheEntry *>(calloc(1, sizeof(hostCacheEntry)));
    d->array[0]->ai = nstest::makeList(Strings{"10.0.0.1"});
    d->array[2] = static_cast<hostCacheEntry *>(calloc(1, sizeof(hostCacheEntry)));
    EXPECT_EQ(freeCacheArray(d), d);  // the leak checker sees anything left
}

TEST_F(Caches, ZeroLifetimesStoreNothingOfThatKind)
{
    // A zero lifetime turns storing off, for found hosts through hostCachePttl and for failed
    // lookups through hostCacheNttl.
    params.hostCachePttl = "0";
    params.hostCacheNttl = "0";
    init();
    fake.addHost("up", {"10.0.0.1"});
    fake.failName("down", EAI_AGAIN);
    for (int i = 0; i < 2; i++) {
        ns_freeaddrinfo(ns_getAddrinfoByName_("up"));
        EXPECT_EQ(ns_getAddrinfoByName_("down"), nullptr);
    }
    // Two rounds of two names make four calls. Had either outcome been cached, the second round
    // would have made fewer.
    EXPECT_EQ(fake.forwardCalls(), 4);
    EXPECT_EQ(nameKey("up"), nullptr);
    EXPECT_EQ(addrEntry("10.0.0.1"), nullptr);

    // Storing directly follows the same rule.
    struct addrinfo *l = nstest::makeList(Strings{"10.0.0.9"});
    putAiInNameCache("direct", l, nullptr, 0, NS_SOURCE_RESOLVER);
    putNameInAddrCache(l->ai_addr, "direct", NS_SOURCE_RESOLVER);
    EXPECT_EQ(nameKey("direct"), nullptr);
    EXPECT_EQ(addrEntry("10.0.0.9"), nullptr);
    nstest::freeList(l);
}

TEST_F(Caches, AResolverEntryAnswersUntilRefreshedWhateverItsAge)
{
    init();
    fake.addHost("h", {"10.0.0.1"}, "h.site");
    ns_freeaddrinfo(ns_getAddrinfoByName_("h"));
    // After 400 days the count of resolver calls is still 1: age alone does not retire this entry.
    clock.advance(400 * 86400);
    struct addrinfo *ai = ns_getAddrinfoByName_("h");
    EXPECT_EQ(fake.forwardCalls(), 1);
    EXPECT_EQ(canons(ai)[0], "h.site");
    ns_freeaddrinfo(ai);

    fake.addHost("h", {"10.0.0.2"}, "h.site");
    ai = ns_refreshEntryByName_("h");
    EXPECT_EQ(fake.forwardCalls(), 2);
    EXPECT_EQ(addrs(ai), (Strings{"10.0.0.2"}));
    ns_freeaddrinfo(ai);
    ai = ns_getAddrinfoByName_("h");
    EXPECT_EQ(addrs(ai), (Strings{"10.0.0.2"}));
    EXPECT_EQ(fake.forwardCalls(), 2);
    ns_freeaddrinfo(ai);
    hostCacheData *d = nameKey("h");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 1);  // the removed entry's slot was closed up
    EXPECT_EQ(ns_refreshEntryByName_(""), nullptr);
    EXPECT_EQ(ns_refreshEntryByName_(nullptr), nullptr);
}

TEST_F(Caches, AHostsFileEntryKeepsItsAddressesWhenTheResolverStoresAgain)
{
    // The file must be there before init(), which preloads it.
    hosts("10.1.1.1 filehost\n");
    init();
    // Compared with the entry's update time below, to show that a refresh 100 seconds later leaves
    // a hosts-file entry untouched.
    time_t loaded = clock.now();
    clock.advance(100);
    struct addrinfo *ai = ns_refreshEntryByName_("filehost");  // answered under refresh
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(addrs(ai), (Strings{"10.1.1.1"}));
    ns_freeaddrinfo(ai);

    hostCacheEntry *e = nameEntry("filehost", "filehost");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->source, NS_SOURCE_HOSTFILE);
    EXPECT_EQ(e->updateTime, loaded);
    // A resolver store on a hosts-file entry moves only its update time. The address and the
    // source stay, so what the file says wins over the resolver.
    struct addrinfo *other = nstest::makeList(Strings{"10.9.9.9"});
    putAiInNameCache("filehost", other, nullptr, 0, NS_SOURCE_RESOLVER);
    nstest::freeList(other);
    EXPECT_EQ(addrs(e->ai), (Strings{"10.1.1.1"}));
    EXPECT_EQ(e->updateTime, clock.now());
    EXPECT_EQ(e->source, NS_SOURCE_HOSTFILE);
}

// A second store replaces the addresses but merges the official names by position. Position 0
// keeps first.a, position 1 was empty and takes second.b, position 2 keeps first.c, and position 3
// did not exist before and takes second.d.
TEST_F(Caches, ReStoringKeepsTheOfficialNamesRecordedFirst)
{
    init();
    initializeHostCache();  // stores go only into existing caches
    struct addrinfo *first = nstest::makeNamedList({{"10.0.0.1", "first.a"}, {"10.0.0.2", ""}, {"10.0.0.3", "first.c"}});
    putAiInNameCache("multi", first, nullptr, 0, NS_SOURCE_RESOLVER);
    struct addrinfo *second = nstest::makeNamedList(
        {{"10.0.1.1", "second.a"}, {"10.0.1.2", "second.b"}, {"10.0.1.3", ""}, {"10.0.1.4", "second.d"}});
    putAiInNameCache("multi", second, nullptr, 0, NS_SOURCE_RESOLVER);
    hostCacheEntry *e = nameEntry("multi", "multi");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addrs(e->ai), (Strings{"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4"}));
    EXPECT_EQ(canons(e->ai), (Strings{"first.a", "second.b", "first.c", "second.d"}));
    nstest::freeList(first);
    nstest::freeList(second);
}

// Both names are cut to the key hosta, but neither equals the other because they differ after the
// dot, so the key ends up with two entries.
TEST_F(Caches, ShortAndQualifiedNamesShareAKeyAsSeparateEntries)
{
    params.logClass = LC_COMM;
    init();
    initializeHostCache();  // stores go only into existing caches
    struct addrinfo *a = nstest::makeNamedList({{"10.0.0.1", "hosta"}});
    struct addrinfo *b = nstest::makeNamedList({{"10.0.0.2", "hosta.other"}});
    putAiInNameCache("hosta.site1", a, nullptr, 0, NS_SOURCE_RESOLVER);
    putAiInNameCache("hosta.other", b, nullptr, 0, NS_SOURCE_RESOLVER);
    hostCacheData *d = nameKey("hosta");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 2);
    EXPECT_TRUE(LogRecorder::has("putAiInNameCache: host hosta.site1 is added to namecache"));
    EXPECT_TRUE(LogRecorder::has("putAiInNameCache: Address added to namecache for host hosta.other:  from 0"));
    EXPECT_TRUE(LogRecorder::has("putAiInNameCache: ai_flags=<0> ai_family=<2> ai_socktype=<1> ai_protocol=<0> "
                                 "ai_addrlen=<16> ai_addr=<10.0.0.2> ai_canonname=<hosta.other>"));
    // The short name matches the first entry that equals it.
    putAiInNameCache("hosta", b, nullptr, 0, NS_SOURCE_RESOLVER);
    EXPECT_EQ(d->count, 2);
    EXPECT_EQ(addrs(d->array[0]->ai), (Strings{"10.0.0.2"}));
    nstest::freeList(a);
    nstest::freeList(b);
}

// Lookups and stores cut a name down to its key, but deletion does not. The qualified name
// therefore matches no key and only leaves a debug line, while hosta removes the entry and the
// next lookup has to ask the resolver again.
TEST_F(Caches, DeletingTakesTheKeyAsGiven)
{
    init();
    fake.addHost("hosta.site1", {"10.0.0.1"});
    ns_freeaddrinfo(ns_getAddrinfoByName_("hosta.site1"));
    // Held in a variable because the check compares pointers: the call returns the very argument
    // it was given.
    const char *fq = "hosta.site1";
    EXPECT_EQ(ns_deleteEntryByName_(fq), fq);
    EXPECT_TRUE(LogRecorder::has("ns_deleteEntryByName_: entry for host hosta.site1 doesn't exist in cache"));
    EXPECT_EQ(LogRecorder::levelOf("doesn't exist"), 7);
    EXPECT_NE(nameKey("hosta"), nullptr);
    ns_deleteEntryByName_("hosta");
    EXPECT_EQ(h_getEnt_(&ns().nameCache, "hosta"), nullptr);
    ns_freeaddrinfo(ns_getAddrinfoByName_("hosta.site1"));
    EXPECT_EQ(fake.forwardCalls(), 2);
    ns_deleteEntryByName_(nullptr);
    ns_deleteEntryByName_("");
}

TEST_F(Caches, AnExplicitEntryIsStoredAndAnswered)
{
    init();
    // The list carries its own name: ai_canonname supplies both the key and the entry name, and no
    // resolver call is made.
    struct addrinfo *mine = nstest::makeNamedList({{"10.5.5.5", "Given.Host"}});
    struct addrinfo *ai = ns_setHostEntry_(mine);
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(addrs(ai), (Strings{"10.5.5.5"}));
    EXPECT_EQ(canons(ai)[0], "Given.Host");  // stored as given; only the key is unified
    // The result is a copy, so the caller still owns the list passed in and has to free both.
    EXPECT_NE(ai, mine);
    ns_freeaddrinfo(ai);
    EXPECT_NE(nameEntry("given", "given.host"), nullptr);
    nstest::freeList(mine);

    // Without an official name there is nothing to form a key from, so the call returns null, as
    // it does for a null list.
    struct addrinfo *noname = nstest::makeList(Strings{"10.5.5.6"});
    EXPECT_EQ(ns_setHostEntry_(noname), nullptr);
    EXPECT_EQ(ns_setHostEntry_(nullptr), nullptr);
    nstest::freeList(noname);
}

namespace {
// The value attribFn reports for whatever host it is asked about. The callback is a plain function
// pointer and cannot capture, so the test steers it through this variable.
int gAttrib = -1;
int attribFn(const char *, int) { return gAttrib; }
}  // namespace

TEST_F(Caches, DhcpHostsGetPlaceholdersAndRefreshedAttributes)
{
    params.dhcpEnv = "y";
    init();
    ns_setGetHostAttribFuncPointer_(attribFn);
    gAttrib = 2;  // a DHCP host without address
    fake.failName("roamer", EAI_NONAME);
    // The caller still sees a failed lookup. Only the cache gains an entry, whose node has no
    // address and whose update time is 0.
    EXPECT_EQ(ns_getAddrinfoByName_("roamer"), nullptr);
    hostCacheEntry *e = nameEntry("roamer", "roamer");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->ai, nullptr);
    EXPECT_EQ(e->ai->ai_addr, nullptr);
    EXPECT_STREQ(e->ai->ai_canonname, "roamer");
    EXPECT_EQ(e->updateTime, 0);
    EXPECT_EQ(e->attribFlags, 2);

    gAttrib = 0;
    fake.addHost("fixed", {"10.0.0.1"});
    ns_freeaddrinfo(ns_getAddrinfoByName_("fixed"));
    hostCacheEntry *f = nameEntry("fixed", "fixed");
    ASSERT_NE(f, nullptr);
    time_t stored = f->attribTime;
    EXPECT_EQ(stored, clock.now());

    gAttrib = 5;
    // Attributes are renewed once they are a full day old. At 86399 seconds ns_updateCache leaves
    // the old 0 in place, and one second later it fetches the 5 and stamps the entry with the
    // current time.
    clock.advance(86399);
    EXPECT_EQ(ns_updateCache(nullptr), nullptr);
    EXPECT_EQ(f->attribFlags, 0);  // not due yet
    clock.advance(1);
    ns_updateCache(nullptr);
    EXPECT_EQ(f->attribFlags, 5);
    EXPECT_EQ(f->attribTime, clock.now());
}

TEST_F(Caches, AddressStoresKeepTheirSourceAndOldName)
{
    init();
    initializeHostCache();  // stores go only into existing caches
    auto a = sockAddr("10.2.2.2");
    putNameInAddrCache(sa(a), "two", NS_SOURCE_HOSTFILE);
    addrCacheEntry *e = addrEntry("10.2.2.2");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "two");
    EXPECT_EQ(e->source, NS_SOURCE_HOSTFILE);
    clock.advance(5);
    // A resolver store over a hosts-file entry moves the update time but keeps the source, just as
    // in the name cache.
    putNameInAddrCache(sa(a), "", NS_SOURCE_RESOLVER);
    EXPECT_STREQ(e->name, "two");  // an empty name leaves the old text
    EXPECT_EQ(e->source, NS_SOURCE_HOSTFILE);
    EXPECT_EQ(e->updateTime, clock.now());
    // A null address has no key, so the call must simply return.
    putNameInAddrCache(nullptr, "x", 0);
}

TEST_F(Caches, DumpsNameEveryNode)
{
    ns_setSyslogFuncPointer(LogRecorder::fn);
    struct addrinfo *l = nstest::makeNamedList({{"10.0.0.1", "a"}});
    sockaddr_setport(l->ai_addr, 22);
    // With no caller name the lines start with the function's own name. A header takes a line of
    // its own, so this call logs two lines and the next one, for a null list without header, logs
    // one.
    dumpAddrinfo(l, nullptr, 6, "Header text");
    dumpAddrinfo(nullptr, "caller", 5, nullptr);
    auto &lines = LogRecorder::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "dumpAddrinfo: Header text");
    EXPECT_EQ(lines[1].second, "dumpAddrinfo: ai_flags=<0> ai_family=<2> ai_socktype=<1> ai_protocol=<0> "
                               "ai_addrlen=<16> ai_addr=<10.0.0.1:22> ai_canonname=<a>");
    EXPECT_EQ(lines[1].first, 6);
    EXPECT_EQ(lines[2].second, "caller: struct addrinfo pointer is NULL");
    nstest::freeList(l);
}
