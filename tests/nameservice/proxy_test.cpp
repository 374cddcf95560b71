/*
 * Asks for proxies through kivns_getProxy_ and kivns_getProxyLastError_, and feeds single lines
 * straight to parseProxyValue. The file is loaded at the first real look-up, so a case must put
 * proxy.conf and KIV_CONFDIR in place before its first get(); what it changes later shows that the
 * first result is kept. get() and lastError() turn the C outputs into strings, and notFound() and
 * badSyntax() build the exact messages to compare with.
 */
#include "nameservice/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/support.h"

namespace {

// The proxy file is read once per process, and every case runs in a process of its
// own: each case starts with a fresh proxy state.
struct Proxy : ::testing::Test {
    kivtest::TempDir dir;
    kivtest::EnvGuard env;

    // A KIV_ENVDIR inherited from the surrounding shell would otherwise reach the cases.
    void SetUp() override { env.unset("KIV_ENVDIR"); }

    // The fixture is copied under the fixed name proxy.conf, so a second call overwrites the first
    // copy.
    void useFixture(const std::string &name)
    {
        dir.write("proxy.conf", kivtest::readFile(std::string(KIV_TEST_FIXTURES) + "/" + name));
        env.set("KIV_CONFDIR", dir.path());
    }

    struct Answer {
        int rc;
        std::string host;  // "(null)" for none
        int port;
        std::string error;  // "(null)" for none
    };

    static Answer get(const char *host, int port)
    {
        // The outputs start with values no call should leave: 1 is no usable pointer and -7 no
        // port. When a case then sees "(null)" and 0, the call itself must have written null and
        // 0.
        char *proxyHost = reinterpret_cast<char *>(1);
        int proxyPort = -7;
        char *error = reinterpret_cast<char *>(1);
        Answer a;
        a.rc = kivns_getProxy_(host, port, &proxyHost, &proxyPort, &error);
        a.host = proxyHost ? proxyHost : "(null)";
        a.port = proxyPort;
        a.error = error ? error : "(null)";
        // Only the error text is freed here; the host is copied and left alone. On a hit error is
        // null, and freeing null does nothing.
        free(error);
        return a;
    }

    static std::string lastError()
    {
        // Seeded as in get(), so "(null)" proves that the call stored null. The text is a copy
        // that the caller frees.
        char *text = reinterpret_cast<char *>(1);
        kivns_getProxyLastError_(&text);
        std::string s = text ? text : "(null)";
        free(text);
        return s;
    }
};

// The host is shown as it was passed: "master" and 711 give "<master:711>" in the message.
std::string notFound(const std::string &host, int port)
{
    return "Cannot find proxy information for <" + host + ":" + std::to_string(port) +
           ">, check proxy.conf and try again";
}

// The message quotes the whole line, not just the part that failed.
std::string badSyntax(const std::string &line)
{
    return "Bad syntax for line <" + line + "> in proxy.conf, correct it and try again";
}

}  // namespace

TEST_F(Proxy, AHostAndPortAreMappedThroughTheFirstMatchingEntry)
{
    useFixture("proxy.good.conf");
    EXPECT_EQ(lastError(), "(null)");
    // A hit keeps the offset within the range. With an entry such as gw:801-810 master:701-710,
    // port 704 is 3 above 701 and gives 801 + 3 = 804. Case and a domain part do not matter:
    // MASTER and master.site are answered like master.
    struct {
        const char *host;
        int port;
        const char *proxy;
        int proxyPort;
    } hits[] = {
        {"master.site", 704, "gw", 804}, {"MASTER", 701, "gw", 801},     {"master", 710, "gw", 810},
        {"master2.dom", 786, "gw", 900}, {"master3", 2001, "gw2", 1001},  // a continued line
    };
    for (auto &h : hits) {
        Answer a = get(h.host, h.port);
        EXPECT_EQ(a.rc, 0) << h.host << ":" << h.port;
        EXPECT_EQ(a.host, h.proxy);
        EXPECT_EQ(a.port, h.proxyPort);
        EXPECT_EQ(a.error, "(null)");
    }

    // Ports 711 and 700 lie just outside 701-710, 787 is one past the port that master2 answers
    // to, and masterx shows that a common prefix is not enough. A miss is -1 with a message,
    // unlike a missing file, which gives 0 and none.
    struct {
        const char *host;
        int port;
    } misses[] = {{"master", 711}, {"master", 700}, {"masterx", 786}, {"master2", 787}};
    for (auto &m : misses) {
        Answer a = get(m.host, m.port);
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(a.host, "(null)");
        EXPECT_EQ(a.port, 0);
        EXPECT_EQ(a.error, notFound(m.host, m.port));
        EXPECT_EQ(lastError(), notFound(m.host, m.port));
    }

    // A hit leaves the last error as it was.
    EXPECT_EQ(get("master", 704).rc, 0);
    // The last row of misses left this text.
    EXPECT_EQ(lastError(), notFound("master2", 787));
}

// Both columns carry a single port, or both a range of the same width. The parser is called
// directly, so this case needs no proxy.conf.
TEST_F(Proxy, LinesAreAcceptedOnlyInTheirExactForm)
{
    // A single port fills both bounds, so 900 is stored as 900 to 900. Hosts may hold blanks or be
    // empty, and blanks before the first column are dropped. 2147483647 is the largest int and
    // still passes; one more is among the bad lines.
    struct {
        const char *line;
        const char *proxyHost;
        int pl, ph;
        const char *host;
        int l, h;
    } good[] = {
        {"gw:900 master:786", "gw", 900, 900, "master", 786, 786},
        {"  gw:801-810  master:701-710", "gw", 801, 810, "master", 701, 710},
        {"gw 1:80 my host:90", "gw 1", 80, 80, "my host", 90, 90},
        {":80 :90", "", 80, 80, "", 90, 90},
        {"gw:2147483647 master:1", "gw", 2147483647, 2147483647, "master", 1, 1},
        {"gw:70000 master:1", "gw", 70000, 70000, "master", 1, 1},  // no upper bound
    };
    for (auto &g : good) {
        // Not null at the start, so the check below shows that success resets it.
        char *err = reinterpret_cast<char *>(1);
        proxyinfo *e = kiv::ns::parseProxyValue(g.line, &err);
        ASSERT_NE(e, nullptr) << g.line;
        EXPECT_EQ(err, nullptr);
        EXPECT_STREQ(e->proxyHost, g.proxyHost);
        EXPECT_EQ(e->proxyLowPort, g.pl);
        EXPECT_EQ(e->proxyHighPort, g.ph);
        EXPECT_STREQ(e->host, g.host);
        EXPECT_EQ(e->lowPort, g.l);
        EXPECT_EQ(e->highPort, g.h);
        // clear_proxyinfo releases what the entry holds but not the entry, so free must follow it,
        // in this order.
        kiv::ns::clear_proxyinfo(e);
        free(e);
    }

    // The limit for a host is 255 characters: 256 is refused in either column, and 255 is accepted
    // at the end of the case.
    std::string longHost(256, 'h');
    std::string longest(255, 'h');
    // Some lines break just one rule. In 900-899 with 700-699 both widths are -1 and agree, so
    // only the order of the bounds is wrong; 900-902 with 700-701 is in order, but the widths are
    // 2 and 1.
    const std::string bad[] = {
        "gw:900-901 master:786",    // a range on one side only
        "gw:900 master:786-786",    // even of width zero
        "gw:0900 master:786",       // leading zero
        "gw:0 master:0",            // port below 1
        "gw:900-899 master:700-699",  // low above high
        "gw:900-902 master:700-701",  // different widths
        "gw:900",                     // second column missing
        "gw:900-901",
        "gw:900 master:786 extra",  // text after the last port
        "gw:900-901 master:786-787 x",
        "gw:+900 master:786",
        "gw:9a master:786",
        "gw: master:786",
        "gw:2147483648 master:1",
        "gw 900 master:786",
        "gw:900 master 786",
        longHost + ":900 master:786",
        "gw:900 " + longHost + ":786",
    };
    for (auto &line : bad) {
        char *err = nullptr;
        EXPECT_EQ(kiv::ns::parseProxyValue(line.c_str(), &err), nullptr) << line;
        // Checked before use, as building a std::string from null is undefined.
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(err), badSyntax(line));
        free(err);
    }
    char *err = nullptr;
    proxyinfo *e = kiv::ns::parseProxyValue((longest + ":900 master:786").c_str(), &err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(strlen(e->proxyHost), 255u);
    kiv::ns::clear_proxyinfo(e);
    free(e);
}

TEST_F(Proxy, ABadLineRejectsTheWholeFileForTheLifeOfTheProcess)
{
    useFixture("proxy.bad.conf");
    const std::string text = badSyntax("gw:900-901 master:786");
    // The second look-up shows that the error is kept and given again, not only by the call that
    // read the file.
    for (int port : {704, 786}) {
        Answer a = get("master", port);  // the good first line counts for nothing
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(a.host, "(null)");
        EXPECT_EQ(a.port, 0);
        EXPECT_EQ(a.error, text);
    }
    EXPECT_EQ(lastError(), text);
    useFixture("proxy.good.conf");
    EXPECT_EQ(get("master", 704).error, text);  // a corrected file needs a new process
}

TEST_F(Proxy, WithoutAFileThereIsNoProxyAndNoError)
{
    // The kiv.conf key is not consulted: only the environment names the directory.
    dir.write("proxy.conf", "gw:801-810 master:701-710\n");
    // If the key in kiv.conf counted, master:704 would be answered with gw:804 from the file just
    // written.
    kivtest::TempDir envDir;
    envDir.write("kiv.conf", "KIV_CONFDIR=" + dir.path() + "\n");
    env.set("KIV_ENVDIR", envDir.path());
    env.unset("KIV_CONFDIR");
    // KIV_CONFDIR is set after the first pass, so the second asks while a usable file is in reach
    // and must still find no proxy.
    for (int i = 0; i < 2; i++) {
        Answer a = get("master", 704);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.host, "(null)");
        EXPECT_EQ(a.port, 0);
        EXPECT_EQ(a.error, "(null)");
        env.set("KIV_CONFDIR", dir.path());  // read once: not seen any more
    }
    EXPECT_EQ(lastError(), "(null)");
}

TEST_F(Proxy, AnExistingFileWithoutEntriesMatchesNothing)
{
    useFixture("proxy.comments.conf");
    Answer a = get("master", 704);
    // A file without entries is a miss for every host, whereas no file at all means that no proxy
    // is needed and gives 0.
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.error, notFound("master", 704));
}

TEST_F(Proxy, MissingArgumentsAreRefused)
{
    useFixture("proxy.good.conf");
    Answer a = get(nullptr, 704);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.error, "Bad arguments for APIs");
    int port = 0;
    // Called directly because get() passes valid outputs. With the host and error outputs null,
    // the call has to refuse without writing through them.
    EXPECT_EQ(kivns_getProxy_("master", 704, nullptr, &port, nullptr), -1);
    EXPECT_EQ(get("master", 704).host, "gw");  // the file is still read at the first real call

    char *buf = nullptr;
    int size = 0;
    char *err = nullptr;
    // The line reader refuses null arguments with the same text, again allocated for the caller to
    // free.
    EXPECT_EQ(kiv::ns::getNextLine(nullptr, nullptr, 1, &buf, &size, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Bad arguments for APIs");
    free(err);
}
