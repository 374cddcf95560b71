/*
 * Tests the host name cache's copy on disk, .hosts.dnscache: when it is loaded, which entries are
 * written to it, and where and how often. The fixture provides a directory, a fake resolver and a
 * clock. A test fills in params, writes its files and calls init(), then fills the cache by
 * look-ups and inspects either the entries or the file. Counts of resolver calls show whether an
 * answer came from the cache. Later tests cover rebuilding the cache, refreshing a list of hosts
 * and replacing one host's address.
 */
#include "nameservice/dnscache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/baselogclass.h"
#include "nameservice/reghosts.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::addrs;
using nstest::canons;
using nstest::LogRecorder;
using Strings = std::vector<std::string>;

namespace {

// Adds to the name service fixture the settings and helpers for the cache file. Settings in params
// take effect at init(), so a test that changes them later calls init() again.
struct DnsCache : nstest::NameService {
    // Daemon mode with the file enabled, the configuration directory set.
    void enable()
    {
        // The daemon switch is set at once, while the params wait for init(). That leaves room to
        // write the cache file first, which matters because it is loaded at set-up.
        setDaemonMode(1);
        params.confDir = dir.path().c_str();
        params.dnsCacheFile = 1;
    }

    std::string cacheFile() const { return dir.file(".hosts.dnscache"); }

    void fixture() { dir.write(".hosts.dnscache", kivtest::readFile(KIV_TEST_FIXTURES "/.hosts.dnscache")); }

    Strings listDir() const
    {
        Strings out;
        DIR *d = opendir(dir.path().c_str());
        // If the directory can't be opened, d is null, the loop ends at once and the list stays
        // empty.
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        // readdir returns names in no fixed order; sorting makes the lists comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Learns a name from the resolver.
    void learn(const std::string &name, const std::vector<std::string> &a, const std::string &canon = "")
    {
        fake.addHost(name, a, canon);
        // The look-up is done for its side effect of storing the answer in the cache. The returned
        // list belongs to the caller and is released straight away.
        ns_freeaddrinfo(ns_getAddrinfoByName_(name.c_str()));
    }
};

}  // namespace

TEST_F(DnsCache, TheFileIsLoadedAtSetUpAndRewrittenWithoutHostsFileEntries)
{
    enable();
    fixture();
    hosts("10.2.2.2 hostb\n");
    init();
    EXPECT_EQ(ns().dnsCacheFileLoaded, 1);
    // The qualified and the short name are two entries under the one key "hosta", and both must
    // carry the same address and canonical name.
    hostCacheEntry *q = nameEntry("hosta", "hosta.site1");
    hostCacheEntry *s = nameEntry("hosta", "hosta");
    ASSERT_NE(q, nullptr);
    ASSERT_NE(s, nullptr);
    for (hostCacheEntry *e : {q, s}) {
        EXPECT_EQ(addrs(e->ai), (Strings{"10.1.1.1"}));
        EXPECT_EQ(canons(e->ai), (Strings{"hosta.site1"}));
        EXPECT_EQ(e->source, NS_SOURCE_RESOLVER);
    }
    addrCacheEntry *a = addrEntry("10.1.1.1");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "hosta");
    EXPECT_EQ(hostName("hosta"), "hosta.site1");
    // The resolver was not asked, so the name above came from the file.
    EXPECT_EQ(fake.forwardCalls(), 0);

    EXPECT_EQ(flushHostDNSNameCacheToFile(), 0);
    // hostb is in the cache too, but it came from the hosts file and so gets no line. A line holds
    // the address, the canonical name and the short name, separated by tabs.
    EXPECT_EQ(kivtest::readFile(cacheFile()), "10.1.1.1\thosta.site1\thosta\n");
    EXPECT_EQ(listDir(), (Strings{".hosts.dnscache", "hosts"}));  // no swap file left
    struct stat st;
    ASSERT_EQ(stat(cacheFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DnsCache, TheFileIsOnlyReadInDaemonModeWhenEnabledAndOnce)
{
    fixture();
    params.confDir = dir.path().c_str();
    params.dnsCacheFile = 1;
    init();  // not in daemon mode
    // The file is enabled and present, yet it isn't read, because daemon mode is off.
    EXPECT_EQ(nameKey("hosta"), nullptr);

    setDaemonMode(1);
    params.dnsCacheFile = 0;
    nsInitParams fresh = params;
    ns_init_(&fresh);  // the earlier record enabled the file; zero leaves it enabled
    EXPECT_EQ(ns().disableDnsCacheFile, 0);
    EXPECT_NE(nameKey("hosta"), nullptr);

    // Loaded once: a rewritten file is not read again.
    dir.write(".hosts.dnscache", "10.5.5.5 other\n");
    // The name "other" stays unknown because the file already counts as loaded.
    init();
    EXPECT_EQ(nameKey("other"), nullptr);
}

TEST_F(DnsCache, AMissingFileIsTriedAgainAtTheNextLookUp)
{
    enable();
    params.logClass = LC_TRACE;
    init();
    EXPECT_EQ(ns().dnsCacheFileLoaded, 0);
    // The file appears only after set-up, so the look-up below has to load it.
    fixture();
    EXPECT_EQ(hostName("hosta"), "hosta.site1");
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(LogRecorder::levelOf("loadQRMDnsCacheFile: DNS Caching Loading file content successfully."), 10);
    EXPECT_EQ(LogRecorder::levelOf("loadQRMDnsCacheFile: Entering..."), 9);
}

TEST_F(DnsCache, OnlyResolverEntriesWithAllowedAttributesMakeLines)
{
    enable();
    hosts("10.2.2.2 filehost\n");
    init();
    // Gives one line although it has two addresses, and the canonical name is written in lower
    // case.
    learn("plain", {"10.3.3.1", "10.3.3.2"}, "Plain.Site");  // only the first node has a name
    learn("loop", {"127.0.0.1"});
    learn("marked", {"10.3.3.3"});
    learn("minus", {"10.3.3.4"});
    nameEntry("marked", "marked")->attribFlags = 16;
    // -1 has every bit set, yet this entry is written while those with 16 and 33 are not. A bare
    // test of single bits would drop it too.
    nameEntry("minus", "minus")->attribFlags = -1;
    learn("thirty", {"10.3.3.5"});
    nameEntry("thirty", "thirty")->attribFlags = 32 | 1;
    ASSERT_EQ(flushHostDNSNameCacheToFile(), 0);
    Strings lines = kivtest::readLines(cacheFile());
    // The order of the lines is not part of what is tested.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Strings{"10.3.3.1\tplain.site\tplain", "10.3.3.4\tminus"}));
}

TEST_F(DnsCache, NothingToWriteLeavesTheOldFile)
{
    enable();
    hosts("10.2.2.2 filehost\n");
    dir.write(".hosts.dnscache", "10.9.9.9 old\n");
    params.dnsCacheFile = 1;
    init();
    // Set-up loaded this name from the old file. With it gone, only the hosts-file entry is left,
    // and that makes no line.
    ns_deleteEntryByName_("old");
    EXPECT_EQ(flushHostDNSNameCacheToFile(), 0);  // hosts-file entries only
    EXPECT_EQ(kivtest::readFile(cacheFile()), "10.9.9.9 old\n");

    // Goes one step further: a cache that exists but has no entries at all. This case logs a
    // message of its own and also leaves the file alone.
    destroyDnsCache();
    initializeHostCache();
    EXPECT_EQ(flushHostDNSNameCacheToFile(), 0);
    EXPECT_TRUE(LogRecorder::has("flushHostDNSNameCacheToFile: name cache has no entry."));
    EXPECT_EQ(LogRecorder::levelOf("flushHostDNSNameCacheToFile: name cache has no entry."), 10);
    EXPECT_EQ(kivtest::readFile(cacheFile()), "10.9.9.9 old\n");
}

TEST_F(DnsCache, AFailedFlushKeepsThePreviousFile)
{
    enable();
    init();
    learn("hosta", {"10.1.1.1"});
    dir.write(".hosts.dnscache", "old\n");
    // The process id is part of the swap name, so the test can work out the name and occupy it
    // beforehand. The flush must then fail without touching the file found there.
    std::string swap = cacheFile() + ".swap." + std::to_string(getpid());
    dir.write(".hosts.dnscache.swap." + std::to_string(getpid()), "someone else's\n");
    EXPECT_EQ(flushHostDNSNameCacheToFile(), -1);
    EXPECT_TRUE(LogRecorder::has("flushHostDNSNameCacheToFile: can not create temporary name cache file " + swap));
    EXPECT_EQ(kivtest::readFile(cacheFile()), "old\n");
    EXPECT_EQ(kivtest::readFile(swap), "someone else's\n");
    // With the name still taken, the next flush would fail at creating the swap file and not reach
    // the rename.
    unlink(swap.c_str());

    // The path is a directory: the rename fails and the swap file goes.
    unlink(cacheFile().c_str());
    dir.write(".hosts.dnscache/inside", "x");
    params.logClass = LC_TRACE;
    init();
    EXPECT_EQ(flushHostDNSNameCacheToFile(), -1);
    EXPECT_TRUE(LogRecorder::has("flushHostDNSNameCacheToFile: Fail to rename <" + swap + "> as <" + cacheFile() +
                                 "> and error is <"))
        << LogRecorder::all();
    // After a failed rename the flush must remove its own swap file, or each failure would leave
    // one behind.
    EXPECT_NE(access(swap.c_str(), F_OK), 0);
}

TEST_F(DnsCache, WithoutDaemonModeOrWithTheFileOffNothingIsWritten)
{
    params.confDir = dir.path().c_str();
    init();
    learn("hosta", {"10.1.1.1"});
    dir.write(".hosts.dnscache", "stale\n");
    // Success is reported although nothing was written; a caller can't tell the two apart by the
    // result.
    EXPECT_EQ(flushHostDNSNameCacheToFile(), 0);  // not a daemon: the file is left alone
    checkDNSCacheFlush(nullptr);
    EXPECT_EQ(kivtest::readFile(cacheFile()), "stale\n");

    setDaemonMode(1);  // a daemon whose file is off removes a stale one
    EXPECT_EQ(flushHostDNSNameCacheToFile(), 0);
    EXPECT_NE(access(cacheFile().c_str(), F_OK), 0);
    dir.write(".hosts.dnscache", "stale\n");
    // The periodic check removes the stale file as well, not just the direct flush.
    checkDNSCacheFlush("10");
    EXPECT_NE(access(cacheFile().c_str(), F_OK), 0);
}

TEST_F(DnsCache, TheFileLivesInTheTemporaryDirectoryWhenTheConfigurationIsNotShared)
{
    kivtest::TempDir tmp;
    params.confDir = dir.path().c_str();
    char buf[4096];
    init();
    EXPECT_EQ(std::string(getDNSCachingFilePath(buf, sizeof(buf))), cacheFile());
    params.nonShared = 1;
    params.tmpDir = tmp.path().c_str();
    init();
    EXPECT_EQ(std::string(getDNSCachingFilePath(buf, sizeof(buf))), tmp.file(".hosts.dnscache"));
    // Ten bytes can't hold the path. The empty result keeps a caller from opening a shortened,
    // different path.
    EXPECT_STREQ(getDNSCachingFilePath(buf, 10), "");  // cut short: no path at all
    params.tmpDir = nullptr;
    init();
    // Not shared and without a temporary directory there is no place for the file; the path does
    // not fall back to the configuration directory.
    EXPECT_STREQ(getDNSCachingFilePath(buf, sizeof(buf)), "");

    params.tmpDir = tmp.path().c_str();
    params.dnsCacheFile = 1;
    setDaemonMode(1);
    init();
    learn("hosta", {"10.1.1.1"});
    // The flush has to use the same path rule, so the file is looked for in the temporary
    // directory.
    EXPECT_EQ(flushHostDNSNameCacheToFile(), 0);
    EXPECT_EQ(kivtest::readFile(tmp.file(".hosts.dnscache")), "10.1.1.1\thosta\n");
}

TEST_F(DnsCache, FlushesComeAtMostOncePerInterval)
{
    enable();
    params.logClass = LC_TRACE;
    init();
    learn("hosta", {"10.1.1.1"});
    // A zero or negative interval turns the periodic flush off, and the stored flush time stays 0.
    for (const char *never : {"0", "-5"}) {
        checkDNSCacheFlush(never);
        EXPECT_NE(access(cacheFile().c_str(), F_OK), 0) << never;
    }
    EXPECT_EQ(getDNSCacheFlushTime(), 0);
    // A null interval stands for the default of 86400 seconds, as the message below shows. The
    // last flush time is still 0, so the interval has long passed.
    checkDNSCacheFlush(nullptr);  // the first check flushes at once
    EXPECT_EQ(kivtest::readFile(cacheFile()), "10.1.1.1\thosta\n");
    EXPECT_EQ(getDNSCacheFlushTime(), clock.now());
    EXPECT_TRUE(LogRecorder::has("checkDNSCacheFlush: DNS Caching file is flushed with interval 86400"));

    learn("hostb", {"10.1.1.2"});
    // Exactly one interval is not enough: the elapsed time must exceed 86400, so hostb is written
    // one second later.
    clock.advance(86400);
    checkDNSCacheFlush(nullptr);
    EXPECT_EQ(kivtest::readLines(cacheFile()).size(), 1u);
    clock.advance(1);
    checkDNSCacheFlush(nullptr);
    EXPECT_EQ(kivtest::readLines(cacheFile()).size(), 2u);

    // Sets the last flush 100 seconds back. An interval of 100 is then not yet exceeded, while 99
    // is.
    setDNSCacheFlushTime(clock.now() - 100);
    learn("hostc", {"10.1.1.3"});
    checkDNSCacheFlush("100");
    EXPECT_EQ(kivtest::readLines(cacheFile()).size(), 2u);
    checkDNSCacheFlush("99");
    EXPECT_EQ(kivtest::readLines(cacheFile()).size(), 3u);
}

TEST_F(DnsCache, RebuildingForgetsWhatWasLearntAndKeepsTheOldFileOut)
{
    enable();
    fixture();
    hosts("10.2.2.2 hostb\n");
    params.sharedDir = dir.path().c_str();
    params.regFloatHosts = "y";
    init();
    // Registered hosts are kept apart from the name cache, and this entry has to survive the
    // rebuild.
    updateRegHostsCacheFileMapItem("floaty", "10.4.4.4", nullptr);
    learn("learnt", {"10.3.3.3"});
    void *arg = &params;
    EXPECT_EQ(ns_rebuildHostCache(arg), arg);
    EXPECT_EQ(nameKey("learnt"), nullptr);
    // Names loaded from the cache file are forgotten as well, not just those learnt from the
    // resolver.
    EXPECT_EQ(nameKey("hosta"), nullptr);
    EXPECT_EQ(addrEntry("10.1.1.1"), nullptr);
    EXPECT_NE(nameEntry("hostb", "hostb"), nullptr);  // the hosts file is read again
    EXPECT_EQ(ns().hostFileLoaded, 1);
    EXPECT_EQ(existInRegHostsCahe("floaty"), 1);

    fake.addHost("hosta", {"10.8.8.8"});
    struct addrinfo *ai = ns_getAddrinfoByName_("hosta");  // the old file is not loaded again
    EXPECT_EQ(addrs(ai), (Strings{"10.8.8.8"}));
    ns_freeaddrinfo(ai);
}

TEST_F(DnsCache, RebuildingNeedsALoadedFileInDaemonMode)
{
    params.confDir = dir.path().c_str();
    init();
    learn("learnt", {"10.3.3.3"});
    ns_rebuildHostCache(nullptr);
    // Outside daemon mode the call leaves the cache as it was.
    EXPECT_NE(nameKey("learnt"), nullptr);
    setDaemonMode(1);
    ns_rebuildHostCache(nullptr);  // the file is off
    EXPECT_NE(nameKey("learnt"), nullptr);
}

TEST_F(DnsCache, AListOfHostsIsRefreshedFromTheResolver)
{
    params.logClass = LC_TRACE;
    init();
    learn("hosta", {"10.1.1.1"});
    fake.addHost("hosta", {"10.1.1.9"});
    fake.addHost("hostb", {"10.1.1.2"});
    fake.failName("gone", EAI_NONAME);
    char a[] = "hosta", b[] = "hostb", g[] = "gone";
    // The count of 4 includes the null slot. Neither that slot nor the name that fails to resolve
    // may stop the loop before hostb.
    char *names[] = {a, nullptr, g, b};
    EXPECT_EQ(ns_addHostCacheEntrys(names, 4), names);
    EXPECT_EQ(addrs(nameEntry("hosta", "hosta")->ai), (Strings{"10.1.1.9"}));
    EXPECT_NE(nameEntry("hostb", "hostb"), nullptr);
    EXPECT_TRUE(LogRecorder::has("ns_addHostCacheEntrys: refresh host hosta from DNS successfully."));
    EXPECT_FALSE(LogRecorder::has("refresh host gone"));
    int calls = fake.forwardCalls();
    EXPECT_EQ(ns_addHostCacheEntrys(names, 0), names);
    EXPECT_EQ(ns_addHostCacheEntrys(nullptr, 3), nullptr);
    // A zero count or a null list returns without asking the resolver.
    EXPECT_EQ(fake.forwardCalls(), calls);
}

TEST_F(DnsCache, OneHostsAddressIsReplacedWithoutItsPort)
{
    init();
    learn("hosta", {"10.1.1.1"}, "hosta.site1");
    hostCacheEntry *e = nameEntry("hosta", "hosta");
    ASSERT_NE(e, nullptr);
    time_t stored = e->updateTime;
    clock.advance(50);
    // The result is 0 for an unchanged address, 1 for a replaced one and -1 for an unknown host or
    // a null argument.
    EXPECT_EQ(ns_updateAddrInfoByName("hosta.site1", sa(sockAddr("10.1.1.1", 4000))), 0);  // ports not compared
    EXPECT_EQ(ns_updateAddrInfoByName("hosta", sa(sockAddr("10.2.2.2", 4000))), 1);
    // e is the pointer fetched before the update: the entry is changed in place, keeping its
    // canonical name but dropping the port 4000.
    ASSERT_NE(e->ai, nullptr);
    EXPECT_EQ(e->ai->ai_next, nullptr);
    EXPECT_EQ(addrs(e->ai), (Strings{"10.2.2.2"}));
    EXPECT_EQ(canons(e->ai), (Strings{"hosta.site1"}));
    EXPECT_EQ(sockaddr_getport(e->ai->ai_addr), 0);
    // The clock moved on by 50 seconds, yet the entry keeps its time: replacing the address does
    // not make it count as newly stored.
    EXPECT_EQ(e->updateTime, stored);

    EXPECT_EQ(ns_updateAddrInfoByName("HostA", sa(sockAddr("10.3.3.3"))), -1);  // the key is not unified
    EXPECT_EQ(ns_updateAddrInfoByName("hostq", sa(sockAddr("10.3.3.3"))), -1);
    EXPECT_EQ(ns_updateAddrInfoByName(nullptr, sa(sockAddr("10.3.3.3"))), -1);
    EXPECT_EQ(ns_updateAddrInfoByName("hosta", nullptr), -1);
}

TEST_F(DnsCache, TheSwitchesStoreTheirValues)
{
    // Other tests here turn daemon mode on, so this start value depends on the fixture resetting
    // the state between tests.
    EXPECT_EQ(getDaemonMode(), 0);
    EXPECT_EQ(setDaemonMode(1), 1);
    EXPECT_EQ(getDaemonMode(), 1);
    EXPECT_EQ(getCacheMasterNameFlag(), 1);
    EXPECT_EQ(setCacheMasterNameFlag(0), 0);
    EXPECT_EQ(getCacheMasterNameFlag(), 0);
    setDNSCacheFlushTime(1234);
    EXPECT_EQ(getDNSCacheFlushTime(), 1234);
    EXPECT_EQ(freeAliasNameTbl(nullptr), nullptr);
}
