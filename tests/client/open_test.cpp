#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/dak_internal.h"
#include "client/libdak_ns.h"
#include "nameservice/sockaddr.h"
#include "tests/client/peer.h"
#include "tests/support/support.h"

namespace {

using clienttest::Config;
using clienttest::Conn;
using clienttest::kM1Addr;
using clienttest::kM2Addr;
using clienttest::Peer;

std::string addrOf(const dak_handle_t *h)
{
    char buf[64] = {};
    auto *sin = reinterpret_cast<const sockaddr_in *>(h->masterAddr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
}

// The master's side of a connection that the test only opens and closes.
void untilClosed(Conn &c)
{
    // True only when the next read gives end of stream, so a client that sends any byte first, or
    // stays connected for 10 s, fails the test.
    EXPECT_TRUE(c.closedByClient());
}

// Gives -1 when stat fails, which keeps a missing marker apart from an empty one of size 0.
off_t sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Three opens in a row, each depending on the markers and the remembered master left by the one
// before, so their order matters.
TEST(MasterSelection, FailsOverMarksTheRefusingHostAndRemembersTheGoodOne)
{
    Config conf;
    // Port 0 lets the system pick a free port, which m1 then binds on its own address, since
    // kiv.conf has one port for the whole list. The optional allows a later emplace, which
    // destroys the old socket before binding the same address and port again.
    std::optional<Peer> m2(std::in_place, kM2Addr, 0, true);
    const int port = m2->port();
    std::optional<Peer> m1(std::in_place, kM1Addr, port, false);  // refuses
    conf.write("m1 m2", port);
    const std::string m1Marker = Config::marker("m1", port);
    const std::string m2Marker = Config::marker("m2", port);

    m2->serve(untilClosed);
    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(port));
    EXPECT_TRUE(Config::exists(m1Marker));
    EXPECT_EQ(sizeOf(m1Marker), 0);
    EXPECT_FALSE(Config::exists(m2Marker));
    dak_close(h);
    // Joining before dak_close would stall for 10 s and fail, as the script ends well only once
    // the client has closed.
    m2->join();

    // m1 accepts now, but the open goes to the master the last one reached.
    m1.emplace(kM1Addr, port, true);
    m2->serve(untilClosed);
    h = dak_open(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(port));
    // m1 listens but runs no script, so an attempt to reach it would still be waiting in its
    // accept queue.
    EXPECT_FALSE(m1->hasPendingConnection());
    dak_close(h);
    m2->join();

    // m2 is down: the cached master fails and is marked; m1, marked, is tried last
    // and loses its marker when it answers.
    m2.emplace(kM2Addr, port, false);
    m1->serve(untilClosed);
    h = dak_open(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrOf(h), std::string(kM1Addr) + ":" + std::to_string(port));
    EXPECT_FALSE(Config::exists(m1Marker));
    EXPECT_TRUE(Config::exists(m2Marker));
    dak_close(h);
    m1->join();
}

TEST(MasterSelection, MarkedHostsAreTriedLast)
{
    Config conf;
    Peer m2(kM2Addr, 0, true);
    Peer m1(kM1Addr, m2.port(), true);
    conf.write("m1 m2", m2.port());
    // Status 0 sets the marker and 1 removes it. This has to follow conf.write, which deletes the
    // markers of m1 and m2 on that port.
    kiv::setHostConnStatus(m2.port(), "m1", 0);

    m2.serve(untilClosed);
    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(m2.port()));
    EXPECT_FALSE(m1.hasPendingConnection());
    // A marked host keeps its marker until it is reached itself.
    EXPECT_TRUE(kiv::hostMarked(m2.port(), "m1"));
    dak_close(h);
}

TEST(MasterSelection, NoMasterAnswers)
{
    Config conf;
    Peer m2(kM2Addr, 0, false);
    Peer m1(kM1Addr, m2.port(), false);
    // The unresolvable name stands in the middle so that the marker on m2 proves the search went
    // on past it.
    conf.write("m1 nosuch.invalid m2", m2.port());
    dak_errno = 0;
    EXPECT_EQ(dak_open(nullptr), nullptr);
    EXPECT_EQ(dak_errno, 25);
    EXPECT_STREQ(dak_strerror(25), "The cluster is not responding");
    EXPECT_TRUE(kiv::hostMarked(m2.port(), "m1"));
    EXPECT_TRUE(kiv::hostMarked(m2.port(), "m2"));
    // A host that does not resolve is skipped without a marker.
    EXPECT_FALSE(kiv::hostMarked(m2.port(), "nosuch.invalid"));
}

TEST(MasterSelection, OpenKeepsACopyOfTheOptions)
{
    // Only the session's parts are used, because its open() passes no options. Storing the handle
    // in s.h leaves the closing and joining to the destructor.
    clienttest::Session s;
    s.master.serve(untilClosed);
    std::string path = s.conf.envDir.file("kiv.conf");
    dak_openopts_t opts{const_cast<char *>(path.c_str()), 3};
    s.h = dak_open(&opts);
    ASSERT_NE(s.h, nullptr);
    ASSERT_NE(s.h->openOptions, nullptr);
    // Compares pointers, so the handle must own another string; the next check compares the text.
    EXPECT_NE(s.h->openOptions->confPath, path.c_str());
    EXPECT_EQ(s.h->openOptions->confPath, path);
    EXPECT_EQ(s.h->openOptions->flags, 3);
    EXPECT_EQ(s.h->fd >= 0, true);
    EXPECT_EQ(s.h->callbackerValid, 0);
    EXPECT_EQ(s.h->closing, 0);
    ASSERT_NE(s.h->recovery, nullptr);
    for (hash_t *t : {s.h->recovery->allocBackups, s.h->recovery->containerBackups, s.h->recovery->hostIndex,
                      s.h->recovery->mdAllocBackups, s.h->recovery->pendingUnitUpdates}) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, 0);
    }
    EXPECT_EQ(dak_usetls(s.h), 0);
    EXPECT_EQ(s.h->chunkKeyValid, 1);
    // A second call on the same handle must succeed as well.
    EXPECT_EQ(dak_usetls(s.h), 0);
    // Closing null must be harmless; Session's destructor does it whenever an open has failed.
    dak_close(nullptr);
}

TEST(OpenByName, CopiesTheRecordsAndTakesTheFirstThatOpens)
{
    Config conf;
    Peer m2(kM2Addr, 0, true);
    Peer m1(kM1Addr, m2.port(), false);
    conf.write("m1 m2", m2.port());

    struct BadCase {
        int count;
        bool nullArray;
        dak_libconf_t rec;
    };
    // Each row breaks one thing: a count of 0, no array, no master list, port 0. All are refused
    // with error 1.
    const BadCase bad[] = {
        {0, false, {const_cast<char *>("m2"), m2.port()}},
        {1, true, {}},
        {1, false, {nullptr, m2.port()}},
        {1, false, {const_cast<char *>("m2"), 0}},
    };
    for (const BadCase &b : bad) {
        dak_errno = 0;
        EXPECT_EQ(dak_openbyname(b.count, b.nullArray ? nullptr : &b.rec), nullptr);
        EXPECT_EQ(dak_errno, 1);
    }

    // m1 refuses, so the second record is the one that opens. Its zeros after the port come out as
    // the defaults 5 and 60 checked below.
    dak_libconf_t masters[2] = {{const_cast<char *>("m1"), m2.port()},
                                {const_cast<char *>("m2"), m2.port(), 0, 0}};
    m2.serve(untilClosed);
    dak_handle_t *h = dak_openbyname(2, masters);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(m2.port()));
    EXPECT_EQ(h->libconf->connectTimeout, 5);
    EXPECT_EQ(h->libconf->readTimeout, 60);
    EXPECT_EQ(h->openOptions, nullptr);
    EXPECT_NE(h->libconf->masterList, masters[1].masterList);
    dak_close(h);
    m2.join();

    // Every record failing leaves the last attempt's error.
    dak_errno = 0;
    // A count of 1 limits the call to the m1 record, which refuses.
    EXPECT_EQ(dak_openbyname(1, masters), nullptr);
    EXPECT_EQ(dak_errno, 25);
}

TEST(OpenByName, TlsSettingsOnlyFromRelease0x10200)
{
    Config conf;
    Peer m2(kM2Addr, 0, true);
    conf.write("m2", m2.port());
    dak_libconf_t tlsMaster = {const_cast<char *>("m2"), m2.port(), 2, 2, 1, const_cast<char *>("CA_FILE[/none]")};

    unsigned saved = dak_header_version;
    // 0x101ff is the last value below 0x10200, so the TLS fields of the record must be ignored.
    dak_initialize_int(0x101ff);
    m2.serve(untilClosed);
    dak_handle_t *h = dak_openbyname(1, &tlsMaster);
    // Restored before the ASSERT, which returns from the test on failure and would leave the
    // lowered version to later tests.
    dak_initialize_int(static_cast<int>(saved));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->transport, 0);
    EXPECT_EQ(h->libconf->tlsParams, nullptr);
    dak_close(h);
    m2.join();

    // At the load value the TLS switch travels with the record; the plain master
    // cannot complete a TLS open (the connection is never accepted).
    EXPECT_EQ(dak_openbyname(1, &tlsMaster), nullptr);
}

TEST(MarkerFiles, NameFollowsTheFirstLabelInLowerCase)
{
    char buf[1024];
    std::string uid = std::to_string(getuid());
    // The host is cut at its first dot and lowered, then the port and user id follow:
    // "Node1.Example.COM" gives "node1".
    EXPECT_EQ(std::string(kiv::getConnPath(buf, "Node1.Example.COM", 7870)), "/tmp/KIVCONN_node1_7870_" + uid);
    EXPECT_EQ(std::string(kiv::getConnPath(buf, "m2", 1)), "/tmp/KIVCONN_m2_1_" + uid);
    std::string longName(3000, 'A');
    // The path is cut to 1023 characters plus the terminator, so a name this long loses its port
    // and user id. getConnPath takes no size; callers here pass 1024 bytes.
    EXPECT_EQ(strlen(kiv::getConnPath(buf, longName.c_str(), 7870)), 1023u);
    EXPECT_EQ(std::string(buf).substr(0, 17), "/tmp/KIVCONN_aaaa");
}

TEST(MarkerFiles, NeverWriteThroughALink)
{
    kivtest::TempDir dir;
    std::string target = dir.write("target", "keep");
    // The process id keeps simultaneous runs from sharing a marker in /tmp.
    std::string host = "c1link" + std::to_string(getpid());
    const int port = 4242;
    std::string marker = Config::marker(host.c_str(), port);
    // A leftover from an aborted run would make symlink fail.
    unlink(marker.c_str());

    ASSERT_EQ(symlink(target.c_str(), marker.c_str()), 0);
    EXPECT_TRUE(kiv::hostMarked(port, host.c_str()));
    kiv::setHostConnStatus(port, host.c_str(), 0);
    EXPECT_EQ(kivtest::readFile(target), "keep");
    struct stat st;
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Removal takes the link, never what it points to.
    kiv::setHostConnStatus(port, host.c_str(), 1);
    // exists() uses lstat, so this also rules out a link left dangling.
    EXPECT_FALSE(Config::exists(marker));
    EXPECT_EQ(kivtest::readFile(target), "keep");

    // A dangling link counts as a marker too.
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), marker.c_str()), 0);
    EXPECT_TRUE(kiv::hostMarked(port, host.c_str()));
    kiv::setHostConnStatus(port, host.c_str(), 0);
    EXPECT_FALSE(Config::exists(dir.file("nothing")));
    unlink(marker.c_str());

    // A new marker is an empty file only its owner may read.
    kiv::setHostConnStatus(port, host.c_str(), 0);
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(marker.c_str());
}

TEST(HostAddr, LookUpsThroughTheClientNameService)
{
    Config conf;
    struct addrinfo *ai = dak_getAddrinfoByName("m1");
    ASSERT_NE(ai, nullptr);
    auto *sin = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
    char text[64];
    EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)), kM1Addr);
    // sin points into this result and must not be used afterwards; text holds its own copy.
    kivns_freeaddrinfo(ai);

    alignas(sockaddr_storage) char buf[256];
    EXPECT_EQ(gethostaddrex(nullptr, "m1"), -1);
    ASSERT_EQ(gethostaddrex(reinterpret_cast<sockaddr *>(buf), "m2"), 0);
    sin = reinterpret_cast<sockaddr_in *>(buf);
    EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)), kM2Addr);
    // A named host that does not resolve is a failure, never the loopback address.
    EXPECT_EQ(gethostaddrex(reinterpret_cast<sockaddr *>(buf), "nosuch.invalid"), -1);
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        // The fill wipes the previous address, so a call that reports success without writing
        // anything cannot pass.
        memset(buf, 0x5a, sizeof(buf));
        ASSERT_EQ(gethostaddrex(reinterpret_cast<sockaddr *>(buf), none), 0);
        auto *sa = reinterpret_cast<sockaddr *>(buf);
        EXPECT_EQ(sa->sa_family, ipv6enabled() ? AF_INET6 : AF_INET);
        EXPECT_EQ(sockaddr_isaddrspecial(sa, SOCKADDR_LOOPBACK), 1);
    }

    EXPECT_EQ(gethostaddr(nullptr, nullptr), htonl(INADDR_LOOPBACK));
    // Unlike gethostaddrex, this call answers an unresolvable name with loopback, so its callers
    // cannot tell failure from 127.0.0.1.
    EXPECT_EQ(gethostaddr("nosuch.invalid", nullptr), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(gethostaddr("127.0.0.5", nullptr), inet_addr("127.0.0.5"));
}

TEST(HostAddr, ProxyWrappersForward)
{
    Config conf;
    // The outputs start as non-null junk so that the null checks prove the wrappers wrote them.
    char *proxy = reinterpret_cast<char *>(1);
    int proxyPort = -1;
    char *err = reinterpret_cast<char *>(1);
    EXPECT_EQ(kivns_getProxy_wrapper("m1", 7870, &proxy, &proxyPort, &err), 0);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(err, nullptr);
    char *last = reinterpret_cast<char *>(1);
    kivns_getProxyLastError_wrapper(&last);
    EXPECT_EQ(last, nullptr);
}

}  // namespace

namespace {

TEST(MasterSelection, ProxiesAreAskedForEveryCandidateAndMarkersNameTheMaster)
{
    Config conf;
    std::optional<Peer> gateway(std::in_place, kM2Addr, 0, true);
    const int gwPort = gateway->port();
    Peer m1(kM1Addr, 0, false);  // never reached directly
    Peer m2OnMasterPort(kM2Addr, m1.port(), true);  // the gateway host on the master port
    const int port = m1.port();
    // The proxy comes first, then the master it serves: m1 on its port is reached through m2 on
    // gwPort.
    conf.confDir.write("proxy.conf", "m2:" + std::to_string(gwPort) + " m1:" + std::to_string(port) + "\n");
    conf.write("m1", port);

    gateway->serve(untilClosed);
    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    // masterAddr holds the address actually connected to, here the proxy's, not m1's.
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(gwPort));
    dak_close(h);
    gateway->join();

    // The cached master goes through its proxy again, never to the proxy host on the
    // master port.
    gateway->serve(untilClosed);
    h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(gwPort));
    EXPECT_FALSE(m2OnMasterPort.hasPendingConnection());
    dak_close(h);
    gateway->join();

    // The gateway stops answering: the master's own name gets the marker.
    gateway.emplace(kM2Addr, gwPort, false);
    dak_errno = 0;
    EXPECT_EQ(dak_open(nullptr), nullptr);
    EXPECT_EQ(dak_errno, 25);
    EXPECT_TRUE(kiv::hostMarked(port, "m1"));
    EXPECT_FALSE(kiv::hostMarked(port, "m2"));
    EXPECT_FALSE(kiv::hostMarked(gwPort, "m2"));
}

// An unreadable proxy line must not fail the open: the client connects straight to m2.
TEST(MasterSelection, ABadProxyFileMeansNoProxy)
{
    Config conf;
    Peer m2(kM2Addr, 0, true);
    conf.confDir.write("proxy.conf", "this is no proxy line\n");
    conf.write("m2", m2.port());
    m2.serve(untilClosed);
    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    EXPECT_EQ(addrOf(h), std::string(kM2Addr) + ":" + std::to_string(m2.port()));
    dak_close(h);
}

}  // namespace
