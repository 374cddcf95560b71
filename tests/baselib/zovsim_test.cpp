// zov-sim itself, driven by raw datagrams and connections: start-up errors, orderly
// stop, the faults the client tests do not reach, strict headers and bounds.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/zov/zovclient.h"
#include "tests/baselib/chan_support.h"
#include "tests/sim/zovfixture.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::ZovSim;

namespace {

// Drives a running simulator from outside, with hand-built packets and control commands, and
// compares the answers byte for byte in hex. Each test gets its own fixture and so its own daemon,
// which has to be started before ctl or udp can reach it. Control commands then arm faults,
// requests go in over UDP or TCP, and the journal shows what the daemon recorded for each request,
// in order of arrival. The configuration tests instead start separate daemons that must refuse to
// run and name the reason in their error text.
struct RawZov : ::testing::Test {
    ZovSim sim;

    // The extra text is spliced into the JSON configuration, so it begins with a comma. A failed
    // assertion returns from this helper only, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void start(const std::string &extra = "")
    {
        ASSERT_TRUE(sim.start(sim.conf("zova", "127.0.0.1", 0, extra))) << sim.errText();
    }

    void ctl(const std::vector<std::string> &args)
    {
        // Starts at -1 so that a call that never sets the exit code fails the check below.
        int rc = -1;
        std::string out = sim.ctl(args, &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    // Sends one datagram and returns the answer ("" when none comes within ms).
    std::string udp(const Bytes &msg, int ms = 500)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = kivtest::loopback(sim.port());
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
        // has to be set before recv, which would otherwise block forever on a dropped request.
        struct timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        close(fd);
        // A timeout gives -1 and an empty datagram gives 0; both come back as "". The socket is
        // new for each call, so a reply that arrives late cannot be taken for the answer to the
        // next request.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    static std::string hexText(const std::string &s)
    {
        return kivtest::hexText(s.data(), s.size());
    }
};

// A 16-byte header: opcode, refcode, version 34, length.
Bytes header(int op, int ref, unsigned length = 0)
{
    // The version word is written as 22000000, with 34 (0x22) in its first byte, while the length
    // is plain big-endian hex. For op 10 and ref 5 the text starts with 000a0005.
    char h[40];
    snprintf(h, sizeof(h), "%04x%04x 22000000 %08x 00000000", op, ref, length);
    return hex(h);
}

TEST_F(RawZov, HeaderOnlyRequestsAndUnknownCodes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(hexText(udp(header(10, 5))), "00010005220000000000000000000000");
    // An unknown code and an undecodable body are protocol errors (reply 7).
    EXPECT_EQ(hexText(udp(header(99, 6))).substr(0, 8), "00070006");
    Bytes bad = header(19, 7, 4);
    Bytes body = hex("7fffffff");
    bad.insert(bad.end(), body.begin(), body.end());
    EXPECT_EQ(hexText(udp(bad)).substr(0, 8), "00070007");
    auto j = sim.journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(ZovSim::field(j[0], "reply"), "1");
    // The journal keeps the whole request, header and body, even though it was answered with an
    // error: 0013 is opcode 19 and 0007 the refcode.
    EXPECT_EQ(ZovSim::field(j[2], "hex"), "00130007220000000000000400000000" "7fffffff");
    struct stat st;
    ASSERT_EQ(stat(sim.journalFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RawZov, DropDelayAndReplyFaults)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ctl({"drop", "1"});
    EXPECT_EQ(udp(header(10, 1)), "");
    EXPECT_NE(udp(header(10, 2)), "");
    // Arms reply code 26 (0x1a) for opcode 10, once. The opcode 4 request in between must not use
    // it up.
    ctl({"reply", "26", "10", "1"});
    EXPECT_EQ(hexText(udp(header(4, 3))).substr(0, 8), "00010003");  // another code
    EXPECT_EQ(hexText(udp(header(10, 4))).substr(0, 8), "001a0004");
    EXPECT_EQ(hexText(udp(header(10, 5))).substr(0, 8), "00010005");  // used up
    ctl({"delay", "300"});
    // Waiting 100 ms against a delay of 300 ms sees no answer. The reset that follows clears the
    // delay, or the later requests would be slowed too.
    EXPECT_EQ(udp(header(10, 6), 100), "");
    ctl({"reset"});
    ctl({"version", "17"});
    // Characters 8 and 9 of the hex text are byte 4, the version byte; 17 is 0x11.
    EXPECT_EQ(hexText(udp(header(10, 7))).substr(8, 2), "11");
    auto j = sim.journal();
    EXPECT_EQ(ZovSim::field(j[0], "fault"), "drop");
    EXPECT_EQ(ZovSim::field(j[0], "reply"), "none");
    // Entry 3 is the request with refcode 4, since the dropped request has a journal entry of its
    // own.
    EXPECT_EQ(ZovSim::field(j[3], "fault"), "reply");
}

TEST_F(RawZov, StrictHeadersCarryACheckWord)
{
    ASSERT_NO_FATAL_FAILURE(start(", \"strict\": true"));
    // The check word of a normal header, then a wrong one.
    KIVHeader h{};
    // These fields must match the header text below, and the rest stay zero as they are on the
    // wire, or the sum would not fit the bytes sent.
    h.opcode = 10;
    h.refcode = 9;
    h.version = 34;
    unsigned sum = crtCheckSum(&h);
    char text[80];
    snprintf(text, sizeof(text), "000a0009 22000000 00000000 00000000 00000000 %08x", sum);
    std::string answer = udp(hex(text));
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(hexText(answer).substr(0, 8), "00010009");
    // Flipping the lowest bit always gives a different sum, so only the check word is wrong. The
    // daemon stays silent instead of sending an error reply, but still journals the request.
    snprintf(text, sizeof(text), "000a0009 22000000 00000000 00000000 00000000 %08x", sum ^ 1);
    EXPECT_EQ(udp(hex(text), 200), "");
    auto j = sim.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(ZovSim::field(j[1], "fault"), "badcheck");
    EXPECT_EQ(ZovSim::field(j[1], "reply"), "none");
    ctl({"strict", "off"});
    EXPECT_EQ(udp(header(10, 3)).size(), 16u);
}

TEST_F(RawZov, TcpConnectionsServeUntilClosedAndRefuseHugeBodies)
{
    ASSERT_NO_FATAL_FAILURE(start());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = kivtest::loopback(sim.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    char buf[64];
    // Both requests use one connection, so the daemon must keep it open after a reply; the refcode
    // ties each answer to its request.
    for (int ref : {1, 2}) {
        Bytes h = header(10, ref);
        ASSERT_EQ(write(fd, h.data(), h.size()), 16);
        ASSERT_EQ(read(fd, buf, 16), 16);
        EXPECT_EQ(kivtest::hexText(buf, 4), ref == 1 ? "00010001" : "00010002");
    }
    // A body above 64 MiB closes the connection.
    Bytes huge = header(19, 3, 64u * 1024 * 1024 + 1);
    // Only the 16 header bytes are sent, so the daemon has to refuse on the announced length
    // alone, without waiting for a body. A read of 0 is the orderly close.
    ASSERT_EQ(write(fd, huge.data(), huge.size()), 16);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
    close(fd);

    ctl({"tcpclose", "1"});
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    Bytes h = header(10, 4);
    ASSERT_EQ(write(fd, h.data(), h.size()), 16);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
    close(fd);

    ctl({"notcp"});
    fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    close(fd);
}

TEST_F(RawZov, StartUpErrorsAndOrderlyStop)
{
    // A bad configuration: one line, exit 1.
    ZovSim bad;
    EXPECT_FALSE(bad.start("{\"name\": \"x\", \"address\": \"not-an-address\", \"control\": \""
                           + bad.socket() + "\"}"));
    // The result is a wait status, which holds the exit code in its second byte: exit 1 reads as
    // 256.
    EXPECT_EQ(bad.stop(), 1 << 8);
    EXPECT_NE(bad.errText().find("zov-sim: \"address\" must be a numeric IPv4 address"),
              std::string::npos);

    // The port taken by a first daemon: the second cannot bind.
    ASSERT_NO_FATAL_FAILURE(start());
    ZovSim second;
    EXPECT_FALSE(second.start(second.conf("zova", "127.0.0.1", sim.port())));
    EXPECT_EQ(second.stop(), 1 << 8);
    EXPECT_NE(second.errText().find("cannot bind 127.0.0.1:"), std::string::npos);

    int rc = -1;
    std::string out = sim.ctl({"frobnicate"}, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("unknown command"), std::string::npos);
    out = sim.ctl({"wrongmaster", "zovb", "999.1.1.1", "5"}, &rc);
    EXPECT_EQ(rc, 1);
    // The rejected commands must leave the daemon running. Status 0 means it handled the signal
    // and exited by itself; death by SIGTERM would read as 15.
    EXPECT_EQ(sim.stop(SIGTERM), 0);
}

TEST_F(RawZov, StopCommand)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ctl({"stop"});
    EXPECT_EQ(sim.waitExit(2000), 0);
}

}  // namespace

TEST(ZovSimConf, ClusterTablesAreChecked)
{
    // Pairs a configuration fragment with a part of the error text it must produce. Each fragment
    // is balanced JSON, so the refusal comes from the table checks and not from the parser.
    const std::pair<const char *, const char *> cases[] = {
        {",\"hosts\": [{\"type\": \"X86_64\"}]", "\"hosts\" entries must be"},
        {",\"hosts\": {}", "\"hosts\", \"resources\" and \"shared\" must be arrays"},
        {",\"models\": {\"m1\": \"fast\"}", "\"models\" must map names to factors"},
        {",\"shared\": [{\"name\": \"l\"}, 3]", "\"shared\" entries must be"},
        // The processor and GPU keys, of the daemon and of a hosts entry.
        {",\"gpu_topology\": {\"type\": 2, \"children\": [{\"attrs\": [{\"key\": 11}]}]}",
         "\"gpu_topology\" must be a node"},
        {",\"gpu_topology\": {\"attrs\": [{\"key\": 1, \"value\": \"x\", \"type\": \"int\"}]}",
         "\"gpu_topology\" must be a node"},
        {",\"cpu_bind\": [{\"daemon\": 1, \"cpus\": [0, \"1\"]}]", "\"cpu_bind\" entries must be"},
        {",\"cpu_bind\": {}", "\"cpu_bind\" and \"gpus\" must be arrays"},
        {",\"hosts\": [{\"name\": \"h\", \"gpus\": [{\"aText1\": 5}]}]", "\"gpus\" entries must hold"},
        {",\"hosts\": [{\"name\": \"h\", \"gpus\": [{\"nvlink\": [1.5]}]}]", "\"gpus\" entries must hold"},
    };
    for (const auto &[extra, text] : cases) {
        ZovSim bad;
        EXPECT_FALSE(bad.start(bad.conf("zova", "127.0.0.1", 0, extra))) << extra;
        EXPECT_EQ(bad.stop(), 1 << 8);
        EXPECT_NE(bad.errText().find(text), std::string::npos) << bad.errText();
    }
}
