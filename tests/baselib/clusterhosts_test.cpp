// The cluster hosts file as the older host cache reads it: the hash cache, the line
// scans, the host network filter and the filtered system look-up.
#include "baselib/hosts/clusterhosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/baselib/baselib_support.h"

#include <string>
#include <vector>

#include "foundation/baselogclass.h"
#include "tests/baselib/hostlookup_fake.h"
#include "tests/baselib/hosts_support.h"

using kivtest::addrBytes;
using kivtest::addrTexts;
using kivtest::HostsDir;

namespace {

// Copies a null-terminated C list. A null list gives an empty vector, so a missing alias list
// compares equal to an empty one.
std::vector<std::string> names(char **list)
{
    std::vector<std::string> out;
    for (; list != nullptr && *list != nullptr; list++)
        out.push_back(*list);
    return out;
}

// The host network filter for a scope.
class FilterGuard {
public:
    // The global filter points straight into entries_ and the strings themselves are not copied,
    // so the guard must outlive each look-up that relies on it and its texts must live as long. A
    // null entry is allowed and still takes up a position.
    explicit FilterGuard(std::vector<const char *> entries) : entries_(std::move(entries))
    {
        qrmHostNetFilter.count = static_cast<int>(entries_.size());
        qrmHostNetFilter.entries = const_cast<char **>(entries_.data());
    }
    // Clears the filter instead of restoring an earlier one, so guards must not be nested: the end
    // of an inner guard would leave the outer scope unfiltered.
    ~FilterGuard() { qrmHostNetFilter = hostNetFilter{}; }

private:
    std::vector<const char *> entries_;
};

// my_gethostbyname with the trace class on; *log receives what it wrote.
struct hostent *tracedLookup(const char *name, std::string *log)
{
    // The mkHashCache messages the tests search for are written during the look-up itself, so both
    // the trace class and the capture have to be in place before the call.
    logclass = kiv::baselc::LC_TRACE;
    kivtest::StderrCapture err;
    struct hostent *h = my_gethostbyname(name);
    logclass = 0;
    *log = kivtest::baseLogTexts(err.take());
    return h;
}

}  // namespace

TEST(ClusterHosts, RepeatedOfficialNamesMakeOneEntry)
{
    HostsDir dir("hosts.basic");
    std::string log;
    struct hostent *h = tracedLookup("hosta.example.com", &log);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, getHashCacheEnt("hosta.example.com"));  // the hash cache's own entry
    EXPECT_STREQ(h->h_name, "hosta.example.com");
    // Two lines name this host, and the cache merges them into one entry with both addresses and
    // the aliases of both.
    EXPECT_EQ(addrTexts(h->h_addr_list), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(names(h->h_aliases), (std::vector<std::string>{"hosta-alias", "hosta-second"}));
    // A later line's alias that repeats an earlier name is skipped; ranges expand.
    EXPECT_EQ(getHashCacheEnt("hosta-alias"), h);
    struct hostent *b = getHashCacheEnt("node2");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->h_name, "hostb.example.com");
    // The file writes these aliases as the range node[1-3]; the cache stores the three names
    // separately, which is why node2 alone finds the entry.
    EXPECT_EQ(names(b->h_aliases), (std::vector<std::string>{"node1", "node2", "node3"}));
    EXPECT_EQ(getHashCacheEnt("10.0.0.8"), nullptr);
    EXPECT_NE(log.find("7 mkHashCache: Host alias hosta-alias has duplicate definition"), std::string::npos) << log;
    EXPECT_NE(log.find("7 mkHashCache: host hostb.example.com addr 10.0.0.7 added to hashCache"), std::string::npos);
}

TEST(ClusterHosts, NamesTheHashCacheLacksAreFoundByTheScan)
{
    HostsDir dir("hosts.basic");
    struct {
        const char *query;
        const char *official;
        const char *addr;
    } cases[] = {
        {"hosta", "hosta.example.com", "10.0.0.5"},  // the short form of an official name
        {"HOSTA", "hosta.example.com", "10.0.0.5"},
        {"hostc", "HostC.Example.COM", "10.0.0.9"},
        {"node3.example.com", "hostb.example.com", "10.0.0.7"},
    };
    for (auto &c : cases) {
        struct hostent *h = my_gethostbyname(c.query);
        ASSERT_NE(h, nullptr) << c.query;
        EXPECT_STREQ(h->h_name, c.official) << c.query;
        EXPECT_EQ(addrTexts(h->h_addr_list), std::vector<std::string>{c.addr}) << c.query;
    }
    // A different pointer shows that the answer came from a scan, not from the cache. It describes
    // a single line, so hosta-second, which the merged cache entry also holds, is absent.
    struct hostent *s = my_gethostbyname("hosta");
    EXPECT_NE(s, getHashCacheEnt("hosta.example.com"));
    EXPECT_EQ(names(s->h_aliases), std::vector<std::string>{"hosta-alias"});
    EXPECT_EQ(my_gethostbyname("hostz"), nullptr);
    EXPECT_EQ(my_gethostbyname("foo"), nullptr);  // a short name ends at a dot
}

TEST(ClusterHosts, AWideLineKeepsItsFirst511Aliases)
{
    HostsDir dir("hosts.wide");
    std::string log;
    struct hostent *h = tracedLookup("wide", &log);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> aliases = names(h->h_aliases);
    ASSERT_EQ(aliases.size(), 511u);
    EXPECT_EQ(aliases.back(), "w511");
    EXPECT_EQ(getHashCacheEnt("w512"), nullptr);
    // Cutting off the surplus aliases must not stop the cache from reading the lines that follow.
    ASSERT_NE(getHashCacheEnt("after"), nullptr);
    EXPECT_NE(log.find("7 mkHashCache: some aliases have been ignore from reading $KIV_CONFDIR/hosts"),
              std::string::npos) << log;
    // The line is too long for a scan, which skips it whole.
    EXPECT_EQ(my_gethostbyname("w3.cluster"), nullptr);
    ASSERT_NE(my_gethostbyname("after.cluster"), nullptr);
}

TEST(ClusterHosts, DisabledCacheScansEveryTime)
{
    for (int key : {kiv::gp::QRM_HOST_CACHE_DISABLE, kiv::gp::KIV_HOST_CACHE_DISABLE}) {
        HostsDir dir("hosts.basic");
        dir.params().set(key, "");  // any value, even the empty one
        struct hostent *h = my_gethostbyname("hosta.example.com");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(getHashCacheEnt("hosta.example.com"), nullptr);
        EXPECT_EQ(addrTexts(h->h_addr_list), std::vector<std::string>{"10.0.0.5"});  // one line's address
    }
}

TEST(ClusterHosts, AnOverLongLineIsSkippedToItsEnd)
{
    HostsDir dir("hosts.longline");
    // With the cache disabled, the names below can only come from the line scan.
    dir.params().set(kiv::gp::KIV_HOST_CACHE_DISABLE, "y");
    EXPECT_EQ(my_gethostbyname("ghost"), nullptr);
    EXPECT_EQ(my_gethostbyname("longhost"), nullptr);
    ASSERT_NE(my_gethostbyname("after"), nullptr);
    // The look-up by address has to pass over the long line just as the look-up by name does.
    std::string ghost = addrBytes("10.2.0.9");
    EXPECT_EQ(my_gethostbyaddr(ghost.data()), nullptr);
}

TEST(ClusterHosts, LookUpByAddress)
{
    HostsDir dir("hosts.basic");
    struct {
        const char *addr;
        const char *official;
    } cases[] = {
        {"10.0.0.6", "hosta.example.com"}, {"10.0.0.7", "hostb.example.com"},
        {"10.0.0.8", nullptr},  // an address without a name names no host
        {"10.0.0.99", nullptr},
    };
    for (auto &c : cases) {
        // The look-up takes raw address bytes, not dotted text, and the string has to stay alive
        // while its data pointer is in use.
        std::string a = addrBytes(c.addr);
        struct hostent *h = my_gethostbyaddr(a.data());
        if (c.official == nullptr) {
            EXPECT_EQ(h, nullptr) << c.addr;
            continue;
        }
        ASSERT_NE(h, nullptr) << c.addr;
        EXPECT_STREQ(h->h_name, c.official);
        EXPECT_EQ(addrTexts(h->h_addr_list), std::vector<std::string>{c.addr});
    }
    std::string b = addrBytes("10.0.0.7");
    EXPECT_EQ(names(my_gethostbyaddr(b.data())->h_aliases), (std::vector<std::string>{"node[1-3]", "hosta-alias"}));
}

TEST(ClusterHosts, WithoutAFileNothingIsFound)
{
    std::string a = addrBytes("10.0.0.5");
    {
        HostsDir dir("");
        EXPECT_EQ(my_gethostbyname("hosta.example.com"), nullptr);
        EXPECT_EQ(my_gethostbyaddr(a.data()), nullptr);
    }
    // A directory whose path would be cut at 1024 bytes opens no file.
    HostsDir dir("hosts.basic");
    // The length is always 1031: the directory's size, one slash, and 1030 minus that size in
    // filler. The directory path must not exceed 1030 characters, or the unsigned subtraction
    // would wrap.
    std::string deep = dir.path() + "/" + std::string(1030 - dir.path().size(), 'd');
    dir.params().set(kiv::gp::KIV_CONFDIR, deep.c_str());
    // The directory changed after the fixture was set up, so cached state is dropped to make the
    // next look-up start from the new path.
    kiv::basehosts::resetHashCache();
    EXPECT_EQ(my_gethostbyname("hosta.example.com"), nullptr);
    EXPECT_EQ(my_gethostbyaddr(a.data()), nullptr);
}

TEST(ClusterHosts, TheFilterRanksAddresses)
{
    {
        // Empty: every address ranks 0.
        EXPECT_EQ(matchAddrWithQrmHostNetFilter("10.9.9.9"), 0);
        EXPECT_EQ(matchAddrWithQrmHostNetFilter(nullptr), 0);
    }
    FilterGuard filter({"10.4.0.*", nullptr, "10.5.0.1 10.5.0.2"});
    struct {
        const char *addr;
        int rank;
    } cases[] = {{"10.4.0.7", 0}, {"10.5.0.2", 2}, {"10.6.0.1", -1}, {"", -1}, {nullptr, -1}};
    for (auto &c : cases)
        EXPECT_EQ(matchAddrWithQrmHostNetFilter(c.addr), c.rank) << (c.addr ? c.addr : "null");

    // Insertion keeps the list ordered by rank, a new address after its equals; one
    // the filter refuses is dropped.
    char **list = nullptr;
    int n = 0;
    for (const char *a : {"10.5.0.1", "10.4.0.1", "10.6.0.1", "10.5.0.2", "10.4.0.2"}) {
        std::string bytes = addrBytes(a);
        // The list keeps the pointer it is given, and the clean-up below releases it with free, so
        // each address needs its own malloc block.
        auto *heap = static_cast<char *>(malloc(4));
        memcpy(heap, bytes.data(), 4);
        list = insertNewAddr(list, n, heap);
        ASSERT_NE(list, nullptr);
        // Recounted from the list instead of incremented, because a refused address leaves the
        // length unchanged.
        n = 0;
        while (list[n] != nullptr)
            n++;
    }
    EXPECT_EQ(addrTexts(list), (std::vector<std::string>{"10.4.0.1", "10.4.0.2", "10.5.0.1", "10.5.0.2"}));
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
}

TEST(ClusterHosts, TheScanPrefersTheBestRankedLine)
{
    HostsDir dir("hosts.basic");
    FilterGuard filter({"10.0.0.6"});
    struct hostent *h = my_gethostbyname("hosta");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrTexts(h->h_addr_list), std::vector<std::string>{"10.0.0.6"});
    EXPECT_EQ(my_gethostbyname("hostb"), nullptr);  // its only address is refused
}

TEST(ClusterHosts, FilteredSystemLookUp)
{
    kivtest::FakeHostLookup fake;
    fake.addHost("multi", {"10.3.0.1", "10.3.0.2", "10.3.0.3"}, {"m1", "m2"});
    struct hostent *plain = filteredGetHostByName("multi");
    ASSERT_NE(plain, nullptr);  // empty filter: the resolver's own entry
    EXPECT_EQ(addrTexts(plain->h_addr_list), (std::vector<std::string>{"10.3.0.1", "10.3.0.2", "10.3.0.3"}));
    EXPECT_EQ(filteredGetHostByName("nowhere"), nullptr);
    {
        FilterGuard filter({"10.3.0.3", "10.3.0.1"});
        struct hostent *h = filteredGetHostByName("multi");
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h, plain);
        EXPECT_STREQ(h->h_name, "multi");
        EXPECT_EQ(names(h->h_aliases), (std::vector<std::string>{"m1", "m2"}));
        EXPECT_EQ(addrTexts(h->h_addr_list), std::vector<std::string>{"10.3.0.3"});
    }
    // The resolver still knows the name, but when the filter refuses all its addresses the look-up
    // reports no host.
    FilterGuard none({"10.7.0.*"});
    EXPECT_EQ(filteredGetHostByName("multi"), nullptr);
}
