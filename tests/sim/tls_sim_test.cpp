// The stand-in master's TLS port: a client of the library registers over it, one
// that trusts another CA fails its handshake, and a child told to use TLS is given
// the port.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "tests/channel/tls_pki.h"
#include "tests/client/peer.h"
#include "tests/sim/simdump.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simfixture.h"
#include "wire/allocreply.h"
#include "wire/container.h"

using kivtest::Json;
using kivtest::SimDaemon;
using kivtest::findByName;
using kivtest::get;

namespace {

// Extends the default test configuration with a TLS listener whose certificate parameters are
// those the test PKI gives for "hostA". The TLS port is set to 0, so its real number has to be
// read back with tlsPortOf once the daemon runs. The text in more lands right after the closing
// quote of tls_params, so it must begin with a comma, as the child block of the last test does.
std::string tlsConf(const SimDaemon &sim, const std::string &more = "")
{
    const kivtest::TestPki &pki = kivtest::TestPki::get();
    return SimDaemon::defaultConf(sim.dir(), ", \"tls_port\": 0, \"tls_params\": \""
                                                 + pki.serverParam("hostA") + "\"" + more);
}

// Reads the port from a fresh dump on each call. A dump that does not parse, or has no numeric
// tlsPort, gives -1, which the ASSERT_GT in the first test turns into a failure.
int tlsPortOf(const SimDaemon &sim)
{
    Json d(sim.ctl({"dump"}));
    cJSON *p = get(d.root, "tlsPort");
    return cJSON_IsNumber(p) ? p->valueint : -1;
}

// False both for a name the dump does not list and for a client it still lists without a
// connection, so a true result needs a live connection.
bool connectedClient(const SimDaemon &sim, const char *name)
{
    Json d(sim.ctl({"dump"}));
    cJSON *c = findByName(get(d.root, "clients"), "name", name);
    return c != nullptr && cJSON_IsTrue(get(c, "connected"));
}

}  // namespace

TEST(SimTls, ClientsRegisterOverTlsAndAForeignCaFailsTheHandshake)
{
    const kivtest::TestPki &pki = kivtest::TestPki::get();
    SimDaemon sim;
    ASSERT_TRUE(sim.start(tlsConf(sim))) << sim.errText();
    int tlsPort = tlsPortOf(sim);
    ASSERT_GT(tlsPort, 0);
    ASSERT_NE(tlsPort, sim.port());
    struct Case {
        const char *name;
        std::string clientParam;
        int err;  // of the open; 0: it opens and registers
    } cases[] = {
        {"trusted CA", pki.clientParam(), 0},
        // A failed handshake is 86; 84 would be the name check's.
        {"foreign CA only", "SSL[CAFILE=" + pki.cert("foreign-ca") + "]", 86},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        clienttest::Config conf;
        conf.write("m1", sim.port(),
                   "KIV_TRANSPORT_SECURITY=SSL\nKIV_READ_TIMEOUT=5\nKIV_KD_TS_PORT="
                       + std::to_string(tlsPort) + "\nKIV_CLIENT_TS_PARAMS=\"" + tc.clientParam
                       + "\"\n");
        // Cleared on each pass so that the code checked below comes from this open and not from
        // the previous case.
        dak_errno = 0;
        dak_handle_t *h = dak_open(nullptr);
        if (tc.err != 0) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(dak_errno, tc.err);
            dak_close(h);
            continue;
        }
        ASSERT_NE(h, nullptr) << dak_errno << " " << dak_strerror(dak_errno);
        EXPECT_EQ(h->transport, 1);
        // Together with the transport check this ties the registration below to the TLS port; the
        // plain port is open too and is known to differ from it.
        EXPECT_EQ(h->libconf->port, tlsPort);
        dak_registerreq reg{const_cast<char *>("tlscli"), const_cast<char *>("url=h:1"), nullptr,
                            0, 0};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        dak_reclaim_info_reply reclaims{};
        EXPECT_EQ(dak_register2(h, &reg, &allocs, &containers, &reclaims), 0)
            << dak_strerror(dak_errno);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
        // Asked while the handle is still open, since the dump has to show the client as
        // connected.
        EXPECT_TRUE(connectedClient(sim, "tlscli"));
        dak_close(h);
    }
    // The plain port serves as before.
    kivtest::SimConn plain(sim.port());
    ASSERT_TRUE(plain.send(0));
    EXPECT_EQ(plain.expect(1).hdr.status, 0);
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}

TEST(SimTls, RefuseClosesTheTlsListenerToo)
{
    SimDaemon sim;
    ASSERT_TRUE(sim.start(tlsConf(sim))) << sim.errText();
    int tlsPort = tlsPortOf(sim);
    ASSERT_NE(sim.ctl({"refuse"}).find("\"ok\":true"), std::string::npos);
    EXPECT_LT(kivtest::connectLoopback(tlsPort), 0);
    // Refusing still holds both ports: nobody else gets them meanwhile, so the
    // listeners can always come back.
    for (int port : {sim.port(), tlsPort}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // True when this probe socket obtained the port, which takes both the bind and the listen;
        // a daemon still holding the port makes one of them fail.
        bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0;
        // Closed before the check, so that even a probe that got the port does not keep it when
        // the daemon is told to accept again.
        close(fd);
        EXPECT_FALSE(taken) << "port " << port << " was free while refusing";
    }
    ASSERT_NE(sim.ctl({"accept"}).find("\"ok\":true"), std::string::npos);
    int fd = kivtest::connectLoopback(tlsPort);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    // Refused once more after the reopening: the new listener is known too.
    ASSERT_NE(sim.ctl({"refuse"}).find("\"ok\":true"), std::string::npos);
    EXPECT_LT(kivtest::connectLoopback(tlsPort), 0);
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}

TEST(SimTls, AChildToldToUseTlsIsGivenThePort)
{
    // Declared before sim and therefore destroyed after it, so the directory handed to the child
    // script outlives the daemon object.
    kivtest::TempDir work;
    SimDaemon sim;
    // The env block deliberately contradicts the tls flag with NONE and port 1, to show which
    // settings win in the child's environment.
    std::string child = ", \"child\": {\"argv\": [\"/bin/sh\", \"" + SimDaemon::childScript()
        + "\", \"" + work.path()
        + "\"], \"tls\": true, \"env\": {\"KIV_TRANSPORT_SECURITY\": \"NONE\", "
          "\"KIV_KD_TS_PORT\": \"1\", \"KIV_CLIENT_TS_PARAMS\": \"SSL[CAFILE=x]\"}}";
    ASSERT_TRUE(sim.start(tlsConf(sim, child))) << sim.errText();
    // Rereads the file on each call, so waitFor sees the child's line once it is written; the
    // assertion on size 1 also makes pids()[0] valid below.
    auto pids = [&] { return kivtest::readLines(work.file("pids")); };
    ASSERT_TRUE(kivtest::waitFor([&] { return pids().size() == 1; }));
    std::string block = kivtest::readFile("/proc/" + pids()[0] + "/environ");
    std::vector<std::string> tls;
    std::istringstream entries(block);
    // Entries in /proc/<pid>/environ end in a NUL byte rather than a newline, hence the delimiter.
    for (std::string line; std::getline(entries, line, '\0');)
        if (line.rfind("KIV_TRANSPORT_SECURITY=", 0) == 0 || line.rfind("KIV_KD_TS_PORT=", 0) == 0
            || line.rfind("KIV_CLIENT_TS_PARAMS=", 0) == 0)
            tls.push_back(line);
    // The vector comparison checks order and count as well as text: a leftover
    // KIV_TRANSPORT_SECURITY=NONE or KIV_KD_TS_PORT=1 beside the new entries would add an element
    // and fail. The configured KIV_CLIENT_TS_PARAMS passes through unchanged, while the other two
    // carry SSL and the daemon's actual TLS port.
    EXPECT_EQ(tls, (std::vector<std::string>{"KIV_CLIENT_TS_PARAMS=SSL[CAFILE=x]",
                                             "KIV_TRANSPORT_SECURITY=SSL",
                                             "KIV_KD_TS_PORT=" + std::to_string(tlsPortOf(sim))}));
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}
