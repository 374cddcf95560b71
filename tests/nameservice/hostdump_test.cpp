/*
 * Checks the readable dumps of the host cache: lines sent to the log or appended to a file by
 * ns_logHostCache, and the table that ns_getHostCacheStr returns as a string. The cache is filled
 * by a lookup or from a file in hosts format, then one host or ALL_HOSTS is dumped and the text
 * compared word for word, which works because the fixture pins the clock. The log recorder gathers
 * lines from loading too, so tests clear it before the part they compare. The last tests cover the
 * string helpers and the settings line.
 */
#include "nameservice/hostdump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_TRACE;

using nstest::LogRecorder;
using Strings = std::vector<std::string>;

namespace {

// Adds a fixed time and shorthands for loading and dumping to the common fixture. The clock is set
// after the base SetUp(), so that entries stored by the tests carry the date spelled out in the
// expected texts.
struct HostDump : nstest::NameService {
    void SetUp() override
    {
        NameService::SetUp();
        clock.set(kivtest::utc(2026, 12, 14, 16, 0, 0));
    }

    // Loads lines in the hosts-file format as resolver entries.
    void load(const std::string &content)
    {
        // Each call writes the same file name again, but entries from earlier loads stay in the
        // cache. ASSERT_EQ leaves only this function, so a failed load is reported and the calling
        // test runs on.
        std::string path = dir.write("loaded", content);
        ASSERT_EQ(makeNameCacheFromFile(path.c_str(), NS_SOURCE_RESOLVER), 0);
    }

    static std::string text(const char *host)
    {
        // A pointer that is not null and never used, so that the check for null after a failure
        // proves the call has reset it.
        char *out = reinterpret_cast<char *>(1);
        int len = ns_getHostCacheStr(host, &out);
        if (len < 0) {
            EXPECT_EQ(out, nullptr);
            return "(failed)";
        }
        // On success the buffer belongs to the caller and is released with free. The returned
        // length leaves out the terminating zero.
        std::string s(out);
        EXPECT_EQ(static_cast<size_t>(len), s.size());
        free(out);
        return s;
    }

    // The level-3 lines logged, in order.
    static Strings errors()
    {
        Strings out;
        for (auto &l : LogRecorder::lines())
            if (l.first == 3)
                out.push_back(l.second);
        return out;
    }
};

// The line expected for hosta.site1. It shows one address even where the host has two, as in the
// first test.
const char *const kLine = "Key:hosta Host name:hosta.site1 IP:10.1.1.1 Update time:Dec 14 16:00:00 2026";

}  // namespace

TEST_F(HostDump, OneHostIsLoggedWithItsFirstUsableEntry)
{
    init();
    fake.addHost("hosta.site1", {"10.1.1.1", "10.1.1.2"}, "hosta.site1");
    ns_freeaddrinfo(ns_getAddrinfoByName_("hosta.site1"));
    LogRecorder::clear();
    EXPECT_EQ(ns_logHostCache("hosta", ""), 0);
    EXPECT_EQ(errors(), (Strings{"Host cache information for host hosta:", kLine}));

    LogRecorder::clear();
    // The log class is taken over by init(). A second init() keeps the cache, so the host is still
    // found without another lookup.
    params.logClass = LC_TRACE;
    init();
    EXPECT_EQ(ns_logHostCache("hosta.site1", ""), 0);  // the key is the name up to its first dot
    EXPECT_TRUE(LogRecorder::has("key=hosta:"));
    EXPECT_EQ(errors(), (Strings{"Host cache information for host hosta:", kLine}));

    LogRecorder::clear();
    // The name is cut at its dot but its case is kept, and keys are stored in lower case, so HostA
    // finds nothing.
    EXPECT_EQ(ns_logHostCache("HostA.site1", ""), -1);  // not lower-cased
    EXPECT_EQ(errors(), (Strings{"ns_logHostCache: h_getEnt_() failed. Host HostA not found in cache."}));
    LogRecorder::clear();
    EXPECT_EQ(ns_logHostCache("", ""), -1);
    EXPECT_EQ(ns_logHostCache(nullptr, ""), -1);
    EXPECT_EQ(errors(), (Strings{"ns_logHostCache: Failed due to host name is empty.",
                                 "ns_logHostCache: Failed due to host name is empty."}));
}

TEST_F(HostDump, ATableListsEveryUsableEntryOfAKey)
{
    init();
    // Both names fall under the key hosta. The table lists the two entries, whereas logging the
    // key stops at the first usable one.
    load("10.1.1.1 hosta.site1 hosta\n");
    fake.failName("ghost", EAI_NONAME);
    ns_freeaddrinfo(ns_getAddrinfoByName_("ghost"));

    // A string the test owns, so that the check after the dump would notice if cutting the name at
    // its dot had been done in place.
    std::string host = "hosta.site1";
    EXPECT_EQ(text(host.c_str()),
              "KEY HOSTNAME OFFICIALNAME IP\n"
              "hosta hosta.site1 hosta.site1 10.1.1.1\n"
              "hosta hosta hosta.site1 10.1.1.1\n");
    EXPECT_EQ(host, "hosta.site1");

    // A key with only a negative entry gives no line, and logging it succeeds quietly.
    EXPECT_EQ(text("ghost"), "KEY HOSTNAME OFFICIALNAME IP\n");
    LogRecorder::clear();
    EXPECT_EQ(ns_logHostCache("ghost", ""), 0);
    EXPECT_TRUE(errors().empty());

    // An entry without an address shows "Unknown" in the table and nothing in the line.
    hostCacheEntry *g = nameEntry("ghost", "ghost");
    ASSERT_NE(g, nullptr);
    // Giving the negative entry a node makes it usable, even without an address. The node now
    // belongs to the cache, so the test does not free it.
    g->ai = makeAiStructWithoutAddr("ghost");
    EXPECT_EQ(text("ghost"), "KEY HOSTNAME OFFICIALNAME IP\nghost ghost ghost Unknown\n");
    EXPECT_EQ(ns_logHostCache("ghost", ""), 0);
    EXPECT_EQ(errors().back(), "Key:ghost Host name:ghost IP: Update time:Dec 14 16:00:00 2026");

    EXPECT_EQ(text("nohost"), "(failed)");
    EXPECT_TRUE(LogRecorder::has("ns_getHostCacheStr: Cannot find <nohost> in hosts cache inside QRM daemons."));
    EXPECT_EQ(ns_getHostCacheStr("hosta", nullptr), -1);
    EXPECT_TRUE(LogRecorder::has("ns_getHostCacheStr: Failed due to host name or buf is empty."));
}

TEST_F(HostDump, AllHostsAreDumpedAndTheBufferGrows)
{
    init();
    std::string lines;
    // Node i gets address i + 1, so node7 has 10.1.0.8. Sixty table lines of about 40 characters
    // come to more than 2000, well past the 1024 checked below.
    for (int i = 0; i < 60; i++)
        lines += "10.1.0." + std::to_string(i + 1) + " node" + std::to_string(i) + ".site1\n";
    load(lines);
    std::string all = text("ALL_HOSTS");
    EXPECT_GT(all.size(), 1024u);
    // One header line and 60 hosts.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 61);
    // The line is searched for instead of being expected at a place, so the test does not depend
    // on the order in which the table is walked. The leading newline ties the match to the start
    // of a line.
    EXPECT_NE(all.find("\nnode7 node7.site1 node7.site1 10.1.0.8\n"), std::string::npos);

    LogRecorder::clear();
    EXPECT_EQ(ns_logHostCache("ALL_HOSTS", ""), 0);
    Strings e = errors();
    ASSERT_EQ(e.size(), 61u);
    EXPECT_EQ(e[0], "Host cache information for all hosts:");
    EXPECT_EQ(std::count(e.begin(), e.end(), "Key:node7 Host name:node7.site1 IP:10.1.0.8 Update time:Dec 14 16:00:00 2026"),
              1);
}

TEST_F(HostDump, AKeyWithoutValueMakesAllHostsDumpsFail)
{
    init();
    EXPECT_EQ(ns_logHostCache("ALL_HOSTS", ""), -1);
    EXPECT_EQ(text("ALL_HOSTS"), "(failed)");
    EXPECT_EQ(errors(), (Strings{"logAllHostCache: HTAB_NUM_ELEMENTS = 0. There is no entry in host cache.",
                                 "getAllHostCacheStr_: HTAB_NUM_ELEMENTS = 0. There is no entry in host cache."}));

    load("10.1.1.1 hosta\n");
    int isNew = 0;
    // Adds a key with no value behind it. The dumps count 2 keys but can use only 1, and that
    // mismatch makes them return -1.
    ASSERT_NE(h_addEnt_(&ns().nameCache, "empty", &isNew), nullptr);
    LogRecorder::clear();
    EXPECT_EQ(ns_logHostCache("ALL_HOSTS", ""), -1);
    // The string form gives nothing back, though hosta could be formatted. The log form has
    // already written hosta's line by the time it fails.
    EXPECT_EQ(text("ALL_HOSTS"), "(failed)");
    EXPECT_EQ(errors(), (Strings{"Host cache information for all hosts:",
                                 "Key:hosta Host name:hosta IP:10.1.1.1 Update time:Dec 14 16:00:00 2026",
                                 "logAllHostCache: Total 2 entries, found 1, logged 1.",
                                 "getAllHostCacheStr_: Total 2 entries, found 1, logged 1."}));
}

TEST_F(HostDump, FileDumpsAppendWithATimeStampedTitle)
{
    init();
    load("10.1.1.1 hosta.site1 hosta\n");
    std::string file = dir.file("dump.txt");
    EXPECT_EQ(ns_logHostCache("ALL_HOSTS", file.c_str()), 0);
    // Only the title carries the time of the dump, 16:01 in the second block. The host line keeps
    // the 16:00 at which the entry was stored.
    clock.advance(60);
    EXPECT_EQ(ns_logHostCache("hosta", file.c_str()), 0);
    EXPECT_EQ(kivtest::readFile(file),
              "\nDec 14 16:00:00 2026 Host cache information for all hosts:\n"
              "Key:hosta Host name:hosta.site1 IP:10.1.1.1 Update time:Dec 14 16:00:00 2026\n"
              "\nDec 14 16:01:00 2026 Host cache information for host hosta:\n"
              "Key:hosta Host name:hosta.site1 IP:10.1.1.1 Update time:Dec 14 16:00:00 2026\n");

    // Never through a link.
    kivtest::TempDir other;
    // The target lies in another directory and has known content, so an append through the link
    // would show.
    std::string target = other.write("target", "keep\n");
    std::string link = dir.file("link.txt");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    LogRecorder::clear();
    EXPECT_EQ(ns_logHostCache("hosta", link.c_str()), -1);
    EXPECT_EQ(errors(), (Strings{"logOneHostCache: fopen(" + link + ") Error!"}));
    EXPECT_EQ(kivtest::readFile(target), "keep\n");
}

TEST_F(HostDump, TheHelpersRefuseMissingArguments)
{
    init();
    int size = 4;
    char *buf = static_cast<char *>(calloc(1, 4));
    strcpy(buf, "ab");
    // Only the first 4 characters of the text are appended. "ab" plus "cdef" needs 7 bytes, more
    // than the 4 there are, so the buffer grows by 256 to 260 and size is updated. The old pointer
    // may be stale afterwards, so the result must replace it.
    buf = stringCat(buf, "cdefgh", 4, &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(size, 260);
    EXPECT_EQ(stringCat(buf, nullptr, 3, &size), nullptr);  // the buffer is freed
    EXPECT_EQ(stringCat(nullptr, "x", 1, &size), nullptr);
    EXPECT_EQ(logOneHostCache(nullptr, "k", "", 1), -1);
    // Unlike stringCat, these two leave the caller's buffer alone when they refuse, so it is freed
    // here. The missing size in the second call gives -1 without a level-3 line, which is why five
    // refusals yield four messages.
    char *t = static_cast<char *>(calloc(1, 8));
    int len = 0;
    EXPECT_EQ(getOneHostCacheStr_(nullptr, "k", &t, &size, &len), -1);
    EXPECT_EQ(getAllHostCacheStr_(&t, nullptr, &len), -1);
    free(t);
    EXPECT_EQ(errors(), (Strings{"stringCat: src pointer is null.", "stringCat: dest pointer is null.",
                                 "logOneHostCache: cacheEnt/key null.", "getOneHostCacheStr_: input parameters null."}));
}

TEST_F(HostDump, TheSettingsAreLoggedUnderTrace)
{
    params.hostCachePttl = "300";
    params.dualStackPreferIPv6 = "y";
    init();
    ns_logIPv6Options();
    EXPECT_TRUE(LogRecorder::lines().empty());
    // Returns the class now in force and acts at once, without init(). The line is logged only
    // under this class, as the empty log before it shows.
    EXPECT_EQ(ns_setLogClass(LC_TRACE), LC_TRACE);
    ns_logIPv6Options();
    EXPECT_EQ(LogRecorder::levelOf("ns_logIPv6Options: preferDualStack = <1> hostCacheDisable = <0> dhcpEnv =<0> "
                                   "hostCachePttl = <300> hostCacheNttl = <60>"),
              7);
    // This state is separate from the one ns_setLogClass changes, and its log class stays 0.
    EXPECT_EQ(kiv::ns::lockedInstance().logClass, 0);
}
