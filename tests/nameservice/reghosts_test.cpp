/*
 * Checks the map of registered hosts in ns().regMap and the file behind it: how the path is
 * chosen, how lines are merged, when the file is read again, how look-ups are answered and how the
 * map is written back. Cases fill the map directly through updateRegHostsCacheFileMapItem and
 * loadRegHostsCacheFile, or call floating() and let a look-up read the file. items() copies the
 * whole map, so a step is checked for what it removed as well as for what it added. Settings
 * changed in params need another init() to take effect.
 */
#include "nameservice/reghosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "foundation/baselogclass.h"
#include "tests/nameservice/nstest.h"

using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;

using kivtest::sa;
using kivtest::sockAddr;
using nstest::addrs;
using nstest::canons;
using nstest::LogRecorder;
using Strings = std::vector<std::string>;

namespace {

struct RegHosts : nstest::NameService {
    kivtest::TempDir shared;

    // The map as key -> value.
    static std::map<std::string, std::string> items()
    {
        std::map<std::string, std::string> out;
        h_cursor_t c;
        for (h_ent_t *e = h_firstEnt_(&ns().regMap, &c); e != nullptr; e = h_nextEnt_(&c))
            out[e->key] = e->data ? static_cast<const char *>(e->data) : "(none)";
        return out;
    }

    // Sets the file's modification time, so a change is seen without waiting.
    static void touch(const std::string &path, time_t when)
    {
        // utimensat takes the access time first and the modification time second; both get the
        // same whole second.
        struct timespec t[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }

    // The floating-hosts set-up: the file in the shared directory.
    std::string floating(const std::string &content)
    {
        // The file is in place before init(), and its path is returned so that a case can rewrite
        // or touch it.
        std::string path = shared.write("reghostscache", content);
        params.sharedDir = shared.path().c_str();
        params.regFloatHosts = "y";
        init();
        return path;
    }
};

using Map = std::map<std::string, std::string>;

}  // namespace

TEST_F(RegHosts, ThePathComesFromTheSwitchesAndDirectoriesAndIsKept)
{
    kivtest::TempDir conf;
    std::string missing = shared.path() + "/missing";
    // An empty path stands for null. The floating switch wins when both are set and leads to the
    // shared directory itself; the plain switch needs a cluster name and leads to its kiv
    // directory below. When the shared directory is missing, or the plain switch has no cluster,
    // the path falls back to the parent of the configuration directory. Without that directory
    // either, or with both switches off, there is no path.
    struct {
        const char *regHosts;
        const char *floatHosts;
        std::string sharedDir;
        const char *cluster;
        const char *confDir;
        std::string path;
    } cases[] = {
        {nullptr, nullptr, shared.path(), "c1", conf.path().c_str(), ""},
        {nullptr, "y", shared.path(), nullptr, nullptr, shared.path() + "/reghostscache"},
        {"y", "y", shared.path(), "c1", nullptr, shared.path() + "/reghostscache"},
        {nullptr, "y", missing, nullptr, conf.path().c_str(), conf.path() + "/../reghostscache"},
        {"y", nullptr, shared.path(), "c1", nullptr, shared.path() + "/c1/kiv/reghostscache"},
        {"y", nullptr, shared.path(), nullptr, conf.path().c_str(), conf.path() + "/../reghostscache"},
        {"y", nullptr, missing, "c1", nullptr, ""},
    };
    for (auto &c : cases) {
        ns().regPath[0] = '\0';  // the path is kept for the process: start each case afresh
        params.regHostsCache = c.regHosts;
        params.regFloatHosts = c.floatHosts;
        params.sharedDir = c.sharedDir.c_str();
        params.confDir = c.confDir;
        init();
        // Passed even when null, so that the cluster of an earlier row does not carry over.
        ns_setP4RegHostsCache(c.cluster);
        const char *p = getRegHostsCacheFilePath();
        EXPECT_EQ(p ? p : "", c.path) << c.sharedDir << " " << (c.cluster ? c.cluster : "-");
    }

    // Once found, the path stays whatever the settings become.
    ns().regPath[0] = '\0';
    params.regHostsCache = nullptr;
    params.regFloatHosts = "y";
    params.sharedDir = shared.path().c_str();
    init();
    EXPECT_STREQ(getRegHostsCacheFilePath(), (shared.path() + "/reghostscache").c_str());
    // Taken afresh, these settings would give c9/kiv/reghostscache under the shared directory, as
    // in the fifth row. The kept path wins.
    params.regHostsCache = "y";
    params.regFloatHosts = nullptr;
    params.confDir = conf.path().c_str();
    init();
    ns_setP4RegHostsCache("c9");
    EXPECT_STREQ(getRegHostsCacheFilePath(), (shared.path() + "/reghostscache").c_str());

    // Both switches are now off, and they are checked before the kept path: the answer is null
    // although a path was found earlier.
    params.regHostsCache = nullptr;
    params.logClass = LC_EXEC;
    init();
    EXPECT_EQ(getRegHostsCacheFilePath(), nullptr);
    EXPECT_EQ(LogRecorder::levelOf("getRegHostsCacheFilePath(): Don't access hostcache file - flag is <0>"), 9);
}

TEST_F(RegHosts, TheFileIsMergedIntoTheMapOneAddressPerName)
{
    params.stripDomain = "site1";
    params.logClass = LC_TRACE;
    init();
    std::string path = shared.write("reghostscache", kivtest::readFile(KIV_TEST_FIXTURES "/reghostscache"));
    loadRegHostsCacheFile(path.c_str());
    // The tag t1 is kept as part of the value, after a tab.
    EXPECT_EQ(items(), (Map{{"hostb", "10.0.0.1"}, {"hostc", "10.0.0.2\tt1"}}));
    EXPECT_TRUE(LogRecorder::has("loadRegHostsCacheFile: Bad record at line for host <lonely>, ignored"));

    // Merged, not replaced: a second file adds and displaces, nothing else goes.
    std::string second = shared.write("second", "hostd 10.0.0.2\n");
    loadRegHostsCacheFile(second.c_str());
    EXPECT_EQ(items(), (Map{{"hostb", "10.0.0.1"}, {"hostd", "10.0.0.2"}}));

    LogRecorder::clear();
    // A file that cannot be opened is reported in the log with the system's error text.
    loadRegHostsCacheFile((shared.path() + "/none").c_str());
    EXPECT_TRUE(LogRecorder::has("loadRegHostsCacheFile: fopen(" + shared.path() + "/none) failed, " +
                                 strerror(ENOENT) + "."));
}

TEST_F(RegHosts, ANameThatHoldsATagIsOnlyChangedWithThatTag)
{
    init();
    ASSERT_EQ(updateRegHostsCacheFileMapItem("hosta", "10.0.0.1", "x"), 0);
    ASSERT_EQ(updateRegHostsCacheFileMapItem("hostz", "10.0.0.3", nullptr), 0);
    struct {
        const char *addr;
        const char *tag;
        int rc;
        Map after;
    } steps[] = {
        {"10.0.0.3", "y", -1, {{"hosta", "10.0.0.1\tx"}, {"hostz", "10.0.0.3"}}},
        {"10.0.0.3", nullptr, -1, {{"hosta", "10.0.0.1\tx"}, {"hostz", "10.0.0.3"}}},  // hostz keeps its address
        {"10.0.0.1", "other", 1, {{"hosta", "10.0.0.1\tx"}, {"hostz", "10.0.0.3"}}},
        {"10.0.0.3", "x", 0, {{"hosta", "10.0.0.3\tx"}}},
    };
    for (auto &s : steps) {
        // The name is given as HostA and lands on the key hosta: updates ignore case, unlike
        // look-ups by name.
        EXPECT_EQ(updateRegHostsCacheFileMapItem("HostA", s.addr, s.tag), s.rc) << s.addr << " " << (s.tag ? s.tag : "-");
        EXPECT_EQ(items(), s.after);
    }
    EXPECT_EQ(updateRegHostsCacheFileMapItem(nullptr, "10.0.0.9", nullptr), -1);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("hostq", nullptr, nullptr), -1);
}

TEST_F(RegHosts, TheMapAnswersByExactKeyAndExactAddressText)
{
    init();
    updateRegHostsCacheFileMapItem("hosta", "10.0.0.1", "t");
    updateRegHostsCacheFileMapItem("six", "2001:db8::5", nullptr);

    struct addrinfo *ai = getAddrFromRegHostsCacheFilebyName("hosta");
    // addrs() and canons() accept null, so a failed look-up shows as a plain difference before the
    // assertion below ends the case.
    EXPECT_EQ(addrs(ai), (Strings{"10.0.0.1"}));
    EXPECT_EQ(canons(ai), (Strings{"hosta"}));
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->ai_family, AF_INET);
    EXPECT_EQ(ai->ai_addrlen, sizeof(struct sockaddr_in));
    ns_freeaddrinfo(ai);
    EXPECT_EQ(getAddrFromRegHostsCacheFilebyName("HostA"), nullptr);  // keys are asked as passed
    EXPECT_EQ(getAddrFromRegHostsCacheFilebyName(""), nullptr);
    EXPECT_EQ(getAddrFromRegHostsCacheFilebyName(nullptr), nullptr);
    EXPECT_EQ(getAddrFromRegHostsCacheFilebyName("six"), nullptr);  // IPv6 support off: no address

    char buf[64];
    // Port 99 plays no part, as only the address text is compared.
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sockAddr("10.0.0.1", 99)), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "hosta");
    // A short buffer is not an error: 4 bytes take three characters and the terminator, so hosta
    // becomes "hos".
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sockAddr("10.0.0.1")), buf, 4), 0);
    EXPECT_STREQ(buf, "hos");
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sockAddr("::ffff:10.0.0.1")), buf, sizeof(buf)), -1);
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sockAddr("10.0.0.2")), buf, sizeof(buf)), -1);
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(sa(sockAddr("10.0.0.1")), nullptr, 10), -1);

    // This check ignores case, while getAddrFromRegHostsCacheFilebyName above does not.
    EXPECT_EQ(existInRegHostsCahe("HOSTA"), 1);
    EXPECT_EQ(existInRegHostsCahe("hostb"), 0);
    EXPECT_EQ(existInRegHostsCahe(nullptr), 0);
}

TEST_F(RegHosts, TheFileIsRereadWhenItsTimeMovesOnAndTheMapOnlyGrows)
{
    params.logClass = LC_TRACE;
    std::string path = floating("floaty 10.4.4.4\n");
    time_t t = kivtest::utc(2026, 3, 1, 12, 0, 0);
    touch(path, t);
    // 1 means that the file was read and 0 that it was left alone. floating() only called init(),
    // so this first call reads it.
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(path.c_str()), 1);
    EXPECT_TRUE(LogRecorder::has("setLastModifiedTime4RegHostsCache: File <" + path +
                                 "> is updated at <Sun Mar  1 12:00:00 2026\n>"))
        << LogRecorder::all();
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(path.c_str()), 0);

    // Writing sets the file's time to the present, so touch must follow before the next check.
    shared.write("reghostscache", "other 10.4.4.5\n");
    touch(path, t - 10);  // a time going backwards is not read again
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(path.c_str()), 0);
    touch(path, t + 10);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(path.c_str()), 1);
    // floaty is no longer in the file but stays in the map, since reading adds and replaces but
    // does not clear.
    EXPECT_EQ(items(), (Map{{"floaty", "10.4.4.4"}, {"other", "10.4.4.5"}}));
    EXPECT_EQ(setLastModifiedTime4RegHostsCache((shared.path() + "/none").c_str()), 0);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(nullptr), 0);
}

TEST_F(RegHosts, FloatingHostsAnswerLookUpsFirstAndUncached)
{
    floating("floaty 10.4.4.4\n");
    fake.addHost("floaty", {"10.9.9.9"});
    struct addrinfo *ai = ns_getAddrinfoByName_("FLOATY");
    EXPECT_EQ(addrs(ai), (Strings{"10.4.4.4"}));
    EXPECT_EQ(canons(ai), (Strings{"floaty"}));
    ns_freeaddrinfo(ai);
    // Nothing went into the name cache, so the next look-up comes back to the map and sees a
    // changed file at once.
    EXPECT_EQ(nameKey("floaty"), nullptr);
    EXPECT_EQ(hostNameOf("10.4.4.4"), "floaty");
    EXPECT_EQ(fake.forwardCalls(), 0);
    EXPECT_EQ(fake.reverseCalls(), 0);

    // A changed file answers at the next look-up.
    std::string path = shared.write("reghostscache", "floaty 10.4.4.6\n");
    // Both writes may fall within the same second. An hour ahead is later beyond doubt.
    touch(path, time(nullptr) + 3600);
    ai = ns_getAddrinfoByName_("floaty");
    EXPECT_EQ(addrs(ai), (Strings{"10.4.4.6"}));
    ns_freeaddrinfo(ai);
}

TEST_F(RegHosts, ARecreatedMapIsReadAgainAtTheNextLookUp)
{
    floating("floaty 10.4.4.4\n");
    EXPECT_EQ(hostName("floaty"), "floaty");
    // Dropping the caches empties the map and clears regInited. The file's time has not moved, so
    // that flag is what gets it read again.
    destroyDnsCache();
    EXPECT_EQ(ns().regInited, 0);
    init();
    EXPECT_EQ(hostName("floaty"), "floaty");
    EXPECT_EQ(fake.forwardCalls(), 0);
}

TEST_F(RegHosts, TheMapIsWrittenBackInPlaceAndReadsBackTheSame)
{
    // Without a shared directory the file is next to the configuration directory.
    std::string conf = shared.path() + "/conf";
    // The path goes through conf/.., so conf must exist for it to lead back to the shared
    // directory.
    shared.write("conf/hosts", "");
    params.confDir = conf.c_str();
    params.regHostsCache = "y";
    init();
    updateRegHostsCacheFileMapItem("hosta", "10.0.0.1", "t1");
    updateRegHostsCacheFileMapItem("hostb", "10.0.0.2", nullptr);
    std::string path = shared.path() + "/reghostscache";
    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    Map before = items();
    // The map is emptied first, so what is compared below came from the file alone.
    destroyDnsCache();
    loadRegHostsCacheFile(path.c_str());
    EXPECT_EQ(items(), before);
    // Removed to make room for the link, as symlink fails on an existing name.
    unlink(path.c_str());

    // Never through a link.
    kivtest::TempDir other;
    std::string target = other.write("target", "keep\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // The dump refuses instead of following the link, and the target keeps its content.
    EXPECT_EQ(dumpRegHostsCacheFile(), -1);
    EXPECT_EQ(kivtest::readFile(target), "keep\n");
    unlink(path.c_str());

    // With both switches off there is no path to write to, so the dump fails.
    params.regHostsCache = nullptr;
    init();
    EXPECT_EQ(dumpRegHostsCacheFile(), -1);
}
