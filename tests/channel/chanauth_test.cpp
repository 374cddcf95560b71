// Channel authentication and data protection over loopback, through one poll loop.
#include "channel/chanauth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nameservice/lookup.h"
#include "tests/channel/chanauth_support.h"
#include "tests/channel/sec_support.h"
#include "tests/support/support.h"

using authtest::Frame;
using authtest::frame;
using authtest::lendata;
using authtest::nameBlock;

namespace {

// Process-wide tallies that are never reset. A test that expects an exact count, such as one
// successful connect, relies on no earlier test in the same process having connected with
// onConnect.
int connectOk = 0, connectFailed = 0;

void onConnect(chanRecord *, int ok)
{
    (ok ? connectOk : connectFailed)++;
}

// Falls back to an empty string because a std::string must not be built from a null pointer. The
// tests append the result to "client/" or "server/" to form the principals they expect.
std::string host()
{
    const char *h = vq_getmyhostname2();
    return h != nullptr ? h : "";
}

// Holds what one exchange needs: a plug-in copy, the parameters, a listener and the poll loop. A
// test calls init() first, since port_ is 0 until then, and then connects through a Proxy or a
// RawPeer. Both ends live in this process, so neither makes progress unless loop_ runs passes.
class ChanAuth : public ::testing::Test {
protected:
    void TearDown() override { authtest::freeEntryFiles(params_); }

    // Loads sec_test (copied as fileName) for both roles and opens an
    // authenticating listener.
    void init(const std::string &param, const std::string &fileName = "sec_test.so")
    {
        plugin_ = dir_.addTest("sec_test", fileName);
        params_ = authtest::authParams(plugin_, param);
        ASSERT_EQ(_chanInit_(&params_), 0);
        // The entry ends up with the bare file name and not the path that was loaded. That name is
        // what the name block on the wire carries.
        ASSERT_STREQ(params_.auth[0].pluginFile, fileName.c_str());
        // Port 0 lets the system pick a free port, so the real one has to be read back from the
        // socket for the clients to use.
        int s = _chanAuthServerSocket_(0, 0);
        ASSERT_GE(s, 0);
        port_ = authtest::portOf(s);
    }
    std::string aesParam() { return "crypt=aesgcm;key=" + authtest::randomKeyHex(); }

    // Opens an authenticating client through a proxy and runs the exchange.
    chanRecord *authenticate(authtest::Proxy &proxy, const std::string &plugin = "sec_test.so")
    {
        struct sockaddr_in a = authtest::loopback(proxy.port());
        // The address is the proxy's and not port_, so that the frames of both directions pass
        // through the proxy, where a test can inspect or corrupt them.
        chanRecord *cli = _chanAuthOpenAsync_(reinterpret_cast<struct sockaddr *>(&a), 10000,
                                              onConnect, nullptr, nullptr, plugin.c_str());
        EXPECT_NE(cli, nullptr);
        if (cli == nullptr)
            return nullptr;
        // Waits for both ends, because they finish the exchange at different moments. The count
        // must be exactly one, so this helper suits only the first connection the loop accepts.
        EXPECT_TRUE(loop_.until([&] {
            return cli->state == CHAN_OPEN && loop_.accepted.size() == 1 &&
                   loop_.accepted[0]->state == CHAN_OPEN;
        }));
        return cli;
    }

    // A raw client that completes a one-round exchange with the listener.
    chanRecord *rawAuthenticate(authtest::RawPeer &peer)
    {
        EXPECT_TRUE(peer.ok());
        // Remembered so that the wait below recognises the new connection even when the loop has
        // accepted others before it. back() is then the channel of this peer.
        size_t before = loop_.accepted.size();
        peer.send(frame(CHAN_AUTH_TOKEN, lendata(nameBlock("sec_test.so") + "client-token-1")));
        // The peer's socket is read inside the condition, so each check first collects whatever
        // the latest pass made the listener send.
        EXPECT_TRUE(loop_.until([&] {
            peer.drain();
            return loop_.accepted.size() > before && !peer.frames.empty();
        }));
        // The EXPECT above records a timeout but does not stop the function, so this keeps
        // frames[0] and back() from being used on empty vectors. Callers have to check for null.
        if (peer.frames.empty() || loop_.accepted.size() <= before)
            return nullptr;
        EXPECT_EQ(peer.frames[0].payload(), "server-done");
        chanRecord *srv = loop_.accepted.back();
        EXPECT_EQ(srv->state, CHAN_OPEN);
        return srv;
    }

    // Runs passes until ch has a message ready, then takes it.
    std::string receive(chanRecord *ch)
    {
        bool ready = loop_.until([&] { return ch->pollFlags == CHAN_POLL_READY; });
        EXPECT_TRUE(ready);
        // Dequeues only after the channel reported a message. A timeout gives an empty string,
        // which cannot be mistaken for a message, since even a frame without a body has its 28
        // header bytes.
        chanBuffer *b = ready ? _chanDequeue_(ch) : nullptr;
        if (b == nullptr)
            return "";
        std::string s(b->data, b->length);
        _chanFreeBuf_(b);
        return s;
    }

    static void enqueue(chanRecord *ch, const std::string &msg)
    {
        // The copy must come from malloc and is not freed here, because _chanEnque_ takes
        // ownership of it. The caller's string may go away at once.
        char *d = static_cast<char *>(malloc(msg.size()));
        std::memcpy(d, msg.data(), msg.size());
        ASSERT_EQ(_chanEnque_(ch, d, static_cast<int>(msg.size())), 0);
    }

    sectest::PluginDir dir_;
    std::string plugin_;
    chanParams params_{};
    int port_ = 0;
    // Declared last and so destroyed first, while the plug-in directory, declared first, goes
    // last.
    authtest::Loop loop_;
};

// Follows one connection from the exchange to protected traffic. The proxy's copies show what
// really crossed the wire, while receive() shows what each end got after unwrapping.
TEST_F(ChanAuth, AesGcmPeersAuthenticateAndProtectEveryFrame)
{
    init(aesParam());
    authtest::Proxy proxy(port_);
    chanRecord *cli = authenticate(proxy);
    ASSERT_NE(cli, nullptr);
    chanRecord *srv = loop_.accepted[0];
    EXPECT_EQ(connectOk, 1);
    ASSERT_NE(cli->remoteUser, nullptr);
    ASSERT_NE(srv->remoteUser, nullptr);
    EXPECT_EQ(std::string(cli->remoteUser), "server/" + host());
    EXPECT_EQ(std::string(srv->remoteUser), "client/" + host());
    // Masks both bits and compares with both, so that a channel with only one of them set fails.
    // The two ends must have taken opposite roles.
    EXPECT_EQ(cli->flags & (CHAN_FLAG_AUTH | CHAN_FLAG_AUTH_CLIENT), CHAN_FLAG_AUTH | CHAN_FLAG_AUTH_CLIENT);
    EXPECT_EQ(srv->flags & (CHAN_FLAG_AUTH | CHAN_FLAG_AUTH_SERVER), CHAN_FLAG_AUTH | CHAN_FLAG_AUTH_SERVER);

    // The client's first token carries the name block, the server's answer not.
    std::vector<Frame> up = proxy.frames(true), down = proxy.frames(false);
    // The exchange takes a single round: one token up, one answer down. These counts also fix the
    // index at which the wrapped frames start later on.
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(up[0].operation, CHAN_AUTH_TOKEN);
    EXPECT_EQ(up[0].payloadCount(), 64 + static_cast<int>(std::strlen("client-token-1")));
    EXPECT_EQ(up[0].payload(), nameBlock("sec_test.so") + "client-token-1");
    EXPECT_EQ(down[0].operation, CHAN_AUTH_TOKEN);
    EXPECT_EQ(down[0].payload(), "server-done");

    // The reply's 1001 body bytes are not a multiple of four, so it also shows that padding added
    // on the wire does not reach the receiver.
    const std::string request = frame(100, "hello"), reply = frame(101, std::string(1001, 'r'));
    enqueue(cli, request);
    EXPECT_EQ(receive(srv), request);
    enqueue(srv, reply);
    EXPECT_EQ(receive(cli), reply);
    enqueue(cli, frame(102, ""));
    EXPECT_EQ(receive(srv), frame(102, ""));

    up = proxy.frames(true);
    down = proxy.frames(false);
    ASSERT_EQ(up.size(), 3u);
    ASSERT_EQ(down.size(), 2u);
    // Sizes of the two client messages before wrapping, header included: 28 + 5 = 33 and 28 + 0 =
    // 28. The whole message is encrypted, not just its body.
    const size_t plain[] = {request.size(), frame(102, "").size()};
    // Starts at 1 because up[0] is the token of the exchange, hence plain[i - 1] for the matching
    // message.
    for (size_t i = 1; i < up.size(); i++) {
        EXPECT_EQ(up[i].operation, CHAN_AUTH_WRAPPED);
        int n = up[i].payloadCount();
        EXPECT_EQ(n, static_cast<int>(plain[i - 1]) + 12 + 16);  // iv, data, tag
        // The body is two four-byte words followed by the payload rounded up to a multiple of
        // four. For the hello request n is 33 + 12 + 16 = 61, which pads to 64 and gives 72. For
        // the empty one n is 56, giving 64.
        EXPECT_EQ(up[i].bodyLength(), 8 + (n + 3) / 4 * 4);
        EXPECT_EQ(up[i].payload().find("hello"), std::string::npos);
    }
    EXPECT_EQ(down[1].operation, CHAN_AUTH_WRAPPED);
    _chanClose_(cli);
    _chanClose_(srv);
}

TEST_F(ChanAuth, FlippedByteFailsProtectionAndOnlyTheReplyGoesOut)
{
    init(aesParam());
    authtest::Proxy proxy(port_);
    chanRecord *cli = authenticate(proxy);
    ASSERT_NE(cli, nullptr);
    chanRecord *srv = loop_.accepted[0];
    // Counted after the exchange, so the check at the end can require exactly one more frame from
    // the server.
    size_t downBefore = proxy.frames(false).size();

    kivtest::StderrCapture err;
    // Armed after the exchange and before the message is queued, so that the hello frame is the
    // one that gets damaged.
    proxy.corruptNextWrapped();
    enqueue(cli, frame(100, "hello"));
    ASSERT_TRUE(loop_.until([&] { return (srv->flags & CHAN_FLAG_PROTECTION_FAILED) != 0; }));
    EXPECT_NE(srv->pollFlags, CHAN_POLL_READY);
    // Data queued on the failed side after the failure is never written.
    enqueue(srv, frame(101, "late"));
    // The client learns of the failure only from the server's reply, so its flag proves that the
    // reply arrived. The empty send list shows that the late message was dropped and is not still
    // waiting.
    ASSERT_TRUE(loop_.until([&] {
        return (cli->flags & CHAN_FLAG_PROTECTION_FAILED) && srv->send->count == 0;
    }));
    // Extra passes give a wrongly sent frame time to reach the proxy before the frames are
    // counted.
    for (int i = 0; i < 5; i++)
        loop_.pass();
    std::string log = err.take();

    EXPECT_NE(log.find("dataUnwrap(): connection of " + std::string(srv->who) +
                       " is closed because of a failed data-protection check."),
              std::string::npos)
        << log;
    std::vector<Frame> down = proxy.frames(false);
    ASSERT_EQ(down.size(), downBefore + 1);
    // Written out byte for byte to pin the wire format: version word 12, then operation
    // 0xfffffffb, which is -5, then five zero words, 28 bytes in all. The explicit length 8 is
    // needed because the literal starts with zero bytes.
    const std::string expected =
        std::string("\x00\x00\x00\x0c\xff\xff\xff\xfb", 8) + std::string(20, '\0');
    EXPECT_EQ(down.back().bytes, expected);
    _chanClose_(cli);
    _chanClose_(srv);
}

// Here the side that opened the connection sends a request, and the accepting side answers it with
// the first token. The roles are therefore the reverse of those in an authenticating open.
TEST_F(ChanAuth, RequestOnAnOpenChannelMakesThePeerTheClient)
{
    init(aesParam());
    authtest::Proxy proxy(port_);
    struct sockaddr_in a = authtest::loopback(proxy.port());
    chanRecord *ch = _chanOpenAsync_(reinterpret_cast<struct sockaddr *>(&a), 10000, nullptr);
    ASSERT_NE(ch, nullptr);
    // An ordinary open completes without an exchange, but the channel accepted by the
    // authenticating listener stays in CHAN_AUTHENTICATING and waits for a first message.
    ASSERT_TRUE(loop_.until([&] { return ch->state == CHAN_OPEN && loop_.accepted.size() == 1; }));
    chanRecord *acc = loop_.accepted[0];
    EXPECT_EQ(acc->state, CHAN_AUTHENTICATING);

    // The name is given without its extension and still finds the plug-in. The request on the wire
    // then carries the full file name, sec_test.so.
    ASSERT_EQ(_chanAuthRequest_(ch, "sec_test"), 0);
    EXPECT_EQ(ch->state, CHAN_AUTHENTICATING);
    ASSERT_TRUE(loop_.until([&] { return ch->state == CHAN_OPEN && acc->state == CHAN_OPEN; }));
    EXPECT_TRUE(acc->flags & CHAN_FLAG_AUTH_CLIENT);
    EXPECT_TRUE(ch->flags & CHAN_FLAG_AUTH_SERVER);
    ASSERT_NE(acc->remoteUser, nullptr);
    EXPECT_EQ(std::string(acc->remoteUser), "server/" + host());
    EXPECT_EQ(std::string(ch->remoteUser), "client/" + host());

    std::vector<Frame> up = proxy.frames(true), down = proxy.frames(false);
    ASSERT_GE(up.size(), 1u);
    ASSERT_GE(down.size(), 1u);
    EXPECT_EQ(up[0].operation, CHAN_AUTH_REQUEST);
    // 64 bytes of name block plus 2 bytes of request data. The 2-byte string below needs its
    // explicit length because its second byte is zero.
    EXPECT_EQ(up[0].payloadCount(), 66);
    EXPECT_EQ(up[0].payload(), nameBlock("sec_test.so") + std::string("\x20\x00", 2));
    EXPECT_EQ(down[0].operation, CHAN_AUTH_TOKEN);
    EXPECT_EQ(down[0].payload(), nameBlock("sec_test.so") + "client-token-1");

    // Sent from the side that acted as client, to show that data flows once both channels are
    // open.
    enqueue(acc, frame(100, "after"));
    EXPECT_EQ(receive(ch), frame(100, "after"));
}

struct DeclineCase {
    const char *name;
    std::string bytes;       // what the raw peer sends
    bool authFailedFlag;     // 0x40 set on the accepted channel
    bool replyDeclined;      // a -2 comes back
    const char *logText;     // expected in the log, or null
};

// Sends each first message from a fresh raw peer to the same listener. In each case the peer must
// get back a single declined frame without a body, and the channel must not open or gain a remote
// user.
TEST_F(ChanAuth, FirstMessagesThatAreDeclined)
{
    init(aesParam());
    // CHAN_FLAG_AUTH_FAILED separates two kinds of refusal. It stays clear when no plug-in matches
    // the name, and is set when the token is wrong, missing or too short to hold the 64-byte
    // block, as with the 11 bytes of sec_test.so alone. The log texts show that .so is cut from a
    // name, nope.so becoming nope, while .sox is kept and so fails to match.
    const DeclineCase cases[] = {
        {"unknown plug-in", frame(-1, lendata(nameBlock("nope.so") + "client-token-1")), false,
         true,
         "doServerAuthentication(): server security plug-in <nope> does not exist. Ensure that "
         "security plug-in <nope> is in use and successfully initialized."},
        {"other extension", frame(-1, lendata(nameBlock("sec_test.sox") + "client-token-1")),
         false, true, "server security plug-in <sec_test.sox> does not exist"},
        {"wrong token", frame(-1, lendata(nameBlock("sec_test.so") + "client-token-9")), true, true,
         "doServerAuthentication(): authentication failed"},
        {"token shorter than the name block", frame(-1, lendata("sec_test.so")), true, true,
         nullptr},
        {"empty payload", frame(-1, lendata("")), true, true, nullptr},
        {"no body", frame(-1, ""), true, true, nullptr},
        {"request naming no plug-in", frame(-6, lendata(nameBlock("nope") + std::string("\x20\0", 2))),
         false, true, "doAuthentication(): Plug-in <nope> has not been initialized successfully."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps one case's messages from satisfying the log check of
        // the next.
        kivtest::StderrCapture err;
        authtest::RawPeer peer(port_);
        ASSERT_TRUE(peer.ok());
        size_t before = loop_.accepted.size();
        peer.send(c.bytes);
        ASSERT_TRUE(loop_.until([&] {
            peer.drain();
            return loop_.accepted.size() > before && !peer.frames.empty();
        }));
        std::string log = err.take();
        chanRecord *acc = loop_.accepted.back();
        EXPECT_EQ((acc->flags & CHAN_FLAG_AUTH_FAILED) != 0, c.authFailedFlag);
        EXPECT_NE(acc->state, CHAN_OPEN);
        EXPECT_EQ(acc->remoteUser, nullptr);
        ASSERT_EQ(peer.frames.size(), 1u);
        EXPECT_EQ(peer.frames[0].bytes, frame(CHAN_AUTH_DECLINED, ""));
        // Cases with a null logText only check the reply and the channel's state.
        if (c.logText != nullptr) {
            EXPECT_NE(log.find(c.logText), std::string::npos) << log;
        }
        _chanClose_(acc);
    }
}

TEST_F(ChanAuth, DllNameOfTheSameStemIsAccepted)
{
    init(aesParam());
    authtest::RawPeer peer(port_);
    // The listener loaded sec_test.so. Names are matched without their .so or .dll extension, so a
    // peer that names sec_test.dll gets the same plug-in.
    peer.send(frame(-1, lendata(nameBlock("sec_test.dll") + "client-token-1")));
    ASSERT_TRUE(loop_.until([&] {
        peer.drain();
        return !peer.frames.empty();
    }));
    EXPECT_EQ(peer.frames[0].operation, CHAN_AUTH_TOKEN);
    EXPECT_EQ(peer.frames[0].payload(), "server-done");
    EXPECT_EQ(loop_.accepted.back()->state, CHAN_OPEN);
}

TEST_F(ChanAuth, OrdinaryRequestBeforeTheExchangeIsNeverDelivered)
{
    init(aesParam());
    authtest::RawPeer peer(port_);
    peer.send(frame(100, "sneak"));
    // Waits on the channel and not on the peer, since no reply is due that the peer could wait
    // for.
    ASSERT_TRUE(loop_.until([&] {
        return !loop_.accepted.empty() && loop_.accepted[0]->pollFlags == CHAN_POLL_FAILED;
    }));
    chanRecord *acc = loop_.accepted[0];
    EXPECT_TRUE(acc->flags & CHAN_FLAG_AUTH_FAILED);
    // The message must be on neither list: it is not handed on as data, nor kept as a token.
    EXPECT_EQ(acc->recv->count, 0);
    EXPECT_EQ(acc->authRecv->count, 0);
    // Closing comes before the final drain, so that the peer reads to the end of the connection
    // and the empty frame list covers all that was sent. Unlike a wrong token, this message does
    // not even earn a declined reply.
    _chanClose_(acc);
    ASSERT_TRUE(loop_.until([&] { return peer.drain(); }));
    EXPECT_TRUE(peer.frames.empty());
}

TEST_F(ChanAuth, TokenArrivingInPiecesIsTakenOnlyWhenWhole)
{
    init(aesParam());
    authtest::RawPeer peer(port_);
    const std::string msg = frame(-1, lendata(nameBlock("sec_test.so") + "client-token-1"));
    // The message is 116 bytes: a 28-byte header, 8 bytes of counts, and 78 bytes of payload
    // padded to 80. The cuts fall right after the header, 4 bytes into the name block, still
    // inside that block, which ends at 100, and at the end.
    const size_t cuts[] = {0, 28, 40, 90, msg.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); i++) {
        peer.send(msg.substr(cuts[i], cuts[i + 1] - cuts[i]));
        // An incomplete piece changes nothing that could be waited for, so a fixed number of
        // passes gives the loop its chance to read it before the state is checked.
        for (int p = 0; p < 3; p++)
            loop_.pass();
        ASSERT_EQ(loop_.accepted.size(), 1u);
        chanRecord *acc = loop_.accepted[0];
        bool whole = cuts[i + 1] == msg.size();
        EXPECT_EQ((acc->flags & CHAN_FLAG_AUTH_SERVER) != 0, whole) << cuts[i + 1];
        EXPECT_EQ(acc->state, whole ? CHAN_OPEN : CHAN_AUTHENTICATING);
    }
    ASSERT_TRUE(loop_.until([&] {
        peer.drain();
        return !peer.frames.empty();
    }));
    EXPECT_EQ(peer.frames[0].payload(), "server-done");
}

// With this plug-in setting messages keep their own operation and bytes in both directions,
// although the channel did authenticate.
TEST_F(ChanAuth, IdentityPluginLetsMessagesTravelUnwrapped)
{
    init("crypt=identity");
    authtest::RawPeer peer(port_);
    chanRecord *srv = rawAuthenticate(peer);
    ASSERT_NE(srv, nullptr);
    peer.send(frame(100, "plain"));
    EXPECT_EQ(receive(srv), frame(100, "plain"));
    enqueue(srv, frame(101, "back"));
    ASSERT_TRUE(loop_.until([&] {
        peer.drain();
        // The first of the two frames is the server-done token that rawAuthenticate() already
        // collected.
        return peer.frames.size() == 2;
    }));
    EXPECT_EQ(peer.frames[1].bytes, frame(101, "back"));

    // A wrapped message this side would leave unchanged fails the check.
    kivtest::StderrCapture err;
    // The content is a well-formed message, so what fails it is the wrapping itself: the receiver
    // accepts a wrapped frame only if its own plug-in would have changed the message.
    peer.send(frame(CHAN_AUTH_WRAPPED, lendata(frame(102, "x"))));
    ASSERT_TRUE(loop_.until([&] {
        peer.drain();
        return peer.frames.size() == 3;
    }));
    std::string log = err.take();
    EXPECT_EQ(peer.frames[2].bytes, frame(CHAN_AUTH_PROTECTION_FAILED, ""));
    EXPECT_TRUE(srv->flags & CHAN_FLAG_PROTECTION_FAILED);
    EXPECT_NE(log.find("dataUnwrap(): connection of " + std::string(srv->who) +
                       " is closed because of a failed data-protection check. Ensure that both "
                       "the master and compute nodes have enabled data-protection check."),
              std::string::npos)
        << log;
}

// The reverse of the identity case: this side does wrap, so a message that arrives under its own
// operation is refused and answered with a protection failure instead of being delivered.
TEST_F(ChanAuth, UnwrappedMessageToAProtectingSideFailsTheCheck)
{
    init(aesParam());
    authtest::RawPeer peer(port_);
    chanRecord *srv = rawAuthenticate(peer);
    ASSERT_NE(srv, nullptr);
    kivtest::StderrCapture err;
    peer.send(frame(100, "plain"));
    ASSERT_TRUE(loop_.until([&] {
        peer.drain();
        return peer.frames.size() == 2;
    }));
    EXPECT_EQ(peer.frames[1].bytes, frame(CHAN_AUTH_PROTECTION_FAILED, ""));
    EXPECT_NE(srv->pollFlags, CHAN_POLL_READY);
    EXPECT_NE(err.take().find("Ensure that both the master and compute nodes have enabled "
                              "data-protection check."),
              std::string::npos);
}

TEST_F(ChanAuth, ExpiredCredentialClosesWithoutReply)
{
    // The exchange still succeeds with this setting. The failure comes only when a message is
    // queued and has to be protected.
    init(aesParam() + ";expire=0");
    authtest::RawPeer peer(port_);
    chanRecord *srv = rawAuthenticate(peer);
    ASSERT_NE(srv, nullptr);
    enqueue(srv, frame(100, "never"));
    ASSERT_TRUE(loop_.until([&] { return srv->pollFlags == CHAN_POLL_FAILED; }));
    // An expired credential is not treated as a failed check of received data, so this flag stays
    // clear and the peer gets no protection-failure frame.
    EXPECT_FALSE(srv->flags & CHAN_FLAG_PROTECTION_FAILED);
    for (int i = 0; i < 5; i++)
        loop_.pass();
    peer.drain();
    EXPECT_EQ(peer.frames.size(), 1u);  // the exchange's last token only
}

// The opener needs init() for the plug-in its request names, but it connects to a second, plain
// listener. That end declines the request, and the opener's channel then fails.
TEST_F(ChanAuth, RequestToAChannelThatDoesNotAuthenticateIsDeclined)
{
    init(aesParam());
    chanRecord *plainListener = nullptr;
    int s = _chanServerSocket2(0, 0, &plainListener);
    ASSERT_GE(s, 0);
    struct sockaddr_in a = authtest::loopback(authtest::portOf(s));
    chanRecord *ch = _chanOpenAsync_(reinterpret_cast<struct sockaddr *>(&a), 10000, nullptr);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(loop_.until([&] { return ch->state == CHAN_OPEN && loop_.accepted.size() == 1; }));
    kivtest::StderrCapture err;
    ASSERT_EQ(_chanAuthRequest_(ch, "sec_test.so"), 0);
    ASSERT_TRUE(loop_.until([&] { return ch->pollFlags == CHAN_POLL_FAILED; }));
    std::string log = err.take();
    EXPECT_TRUE(ch->flags & CHAN_FLAG_AUTH_FAILED);
    EXPECT_NE(log.find("ReadToken(): authentication request was declined by " + std::string(ch->who) +
                       "."),
              std::string::npos)
        << log;
    // Both ends run in this process, so the one capture holds the opener's message as well as this
    // one from the side that declined.
    EXPECT_NE(log.find("_doread_(): authentication request from"), std::string::npos) << log;
}

// A plug-in that is not loaded is refused at the call itself, before any pass runs. The open
// returns null, while a request on an existing channel returns -1 and leaves that channel dormant.
// A null channel or a null name also gives -1.
TEST_F(ChanAuth, UnknownPluginGivesTheChannelUp)
{
    init(aesParam());
    kivtest::StderrCapture err;
    struct sockaddr_in a = authtest::loopback(port_);
    EXPECT_EQ(_chanAuthOpenAsync_(reinterpret_cast<struct sockaddr *>(&a), 1000, nullptr, nullptr,
                                  nullptr, "nope.so"),
              nullptr);
    chanRecord *ch = _chanOpenAsync_(reinterpret_cast<struct sockaddr *>(&a), 1000, nullptr);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(_chanAuthRequest_(ch, "other.dll"), -1);
    EXPECT_EQ(ch->state, CHAN_DORMANT);
    EXPECT_EQ(_chanAuthRequest_(nullptr, "sec_test.so"), -1);
    EXPECT_EQ(_chanAuthRequest_(ch, nullptr), -1);
    std::string log = err.take();
    // The names are logged without their extension: nope.so as nope and other.dll as other.
    EXPECT_NE(log.find("Plug-in nope has not been loaded in"), std::string::npos) << log;
    EXPECT_NE(log.find("Plug-in other has not been loaded in"), std::string::npos) << log;
}

TEST(ChanAuthInit, SixtyFourCharacterFileNameFillsTheNameBlock)
{
    // 61 + 3 = 64 characters, the longest name that fits. The block then has no room for a
    // terminating zero, so a reader must go by its fixed size and not look for an end.
    const std::string name = std::string(61, 'n') + ".so";
    ASSERT_EQ(name.size(), 64u);
    sectest::PluginDir dir;
    std::string path = dir.addTest("sec_test", name);
    chanParams p = authtest::authParams(path, "crypt=identity");
    ASSERT_EQ(_chanInit_(&p), 0);
    EXPECT_EQ(std::string(p.auth[0].pluginFile), name);
    int s = _chanAuthServerSocket_(0, 0);
    ASSERT_GE(s, 0);
    authtest::Proxy proxy(authtest::portOf(s));
    struct sockaddr_in a = authtest::loopback(proxy.port());
    chanRecord *cli = _chanAuthOpenAsync_(reinterpret_cast<struct sockaddr *>(&a), 10000, nullptr,
                                          nullptr, nullptr, name.c_str());
    ASSERT_NE(cli, nullptr);
    authtest::Loop loop;
    ASSERT_TRUE(loop.until([&] { return cli->state == CHAN_OPEN; }));
    std::vector<Frame> up = proxy.frames(true);
    ASSERT_FALSE(up.empty());
    std::string block = up[0].payload().substr(0, 64);
    EXPECT_EQ(block, name);
    EXPECT_EQ(block.find('\0'), std::string::npos);
    authtest::freeEntryFiles(p);
}

TEST(ChanAuthInit, SixtyFiveCharacterFileNameFailsTheStart)
{
    // 62 + 3 = 65 characters, one more than the block holds, so _chanInit_ must refuse it instead
    // of cutting it short.
    const std::string name = std::string(62, 'n') + ".so";
    sectest::PluginDir dir;
    std::string path = dir.addTest("sec_test", name);
    chanParams p = authtest::authParams(path, "");
    kivtest::StderrCapture err;
    EXPECT_EQ(_chanInit_(&p), -1);
    std::string log = err.take();
    EXPECT_NE(log.find("_AuthClientInit_(): plug-in name " + name + " too long."), std::string::npos)
        << log;
    // The failed start leaves no file name in the entry, so there is nothing for freeEntryFiles to
    // release.
    EXPECT_EQ(p.auth[0].pluginFile, nullptr);
}

TEST(ChanAuthInit, ServerEntryChecksOnlyTheLoad)
{
    sectest::PluginDir dir;
    std::string path = dir.addTest("sec_test", "srv.so");
    chanParams p = authtest::authParams(path, "startfail=11");
    // The parameter would make a client's first step fail, as the next test shows. With both
    // entries as servers that step is not taken, and the start succeeds.
    p.auth[0].role = 1;  // both entries are servers: no exchange is begun
    ASSERT_EQ(_chanInit_(&p), 0);
    EXPECT_STREQ(p.auth[1].pluginFile, "srv.so");
    authtest::freeEntryFiles(p);
}

TEST(ChanAuthInit, ClientEntryThatCannotBeginFailsTheStart)
{
    sectest::PluginDir dir;
    std::string path = dir.addTest("sec_test", "cli.so");
    // The same parameter as in the server-only test, but with the roles left as authParams set
    // them, so the start tries to begin an exchange and fails as a whole.
    chanParams p = authtest::authParams(path, "startfail=11");
    kivtest::StderrCapture err;
    EXPECT_EQ(_chanInit_(&p), -1);
    std::string log = err.take();
    const std::string h = host();
    EXPECT_NE(log.find("_AuthClientInit_(): Authentication failed: With principal <client/" + h +
                       "> and <server/" + h + ">."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Restart daemon after error is fixed"), std::string::npos);
}

TEST(ChanAuthInit, PluginThatCannotLoadFailsTheStart)
{
    kivtest::TempDir dir;
    // Only names a path in the fresh directory and creates nothing there, so loading fails and the
    // message must quote the full path.
    std::string path = dir.file("missing.so");
    chanParams p = authtest::authParams(path, "");
    kivtest::StderrCapture err;
    EXPECT_EQ(_chanInit_(&p), -1);
    std::string log = err.take();
    EXPECT_NE(log.find("_AuthClientInit_(): channel security plug-in initialization failed. "
                       "Cannot open " +
                       path + ". Check whether the plug-in name is correct"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Restart daemon after error is fixed."), std::string::npos);
}

// Framing of token messages, byte for byte.
TEST(ChanAuthFrames, PackAndUnpackTokens)
{
    // A zeroed record with just the two token lists is enough here, since these functions work
    // without a socket or a poll pass.
    chanRecord r{};
    r.authSend = listmake("auth_send");
    r.authRecv = listmake("auth_recv");
    ASSERT_EQ(PackToken(&r, "abcde", 5, nullptr, CHAN_AUTH_TOKEN), 0);
    char block[64];
    std::memset(block, 'b', sizeof(block));
    // The length of 2 takes in the literal's terminating zero, so the data is the byte 0x20
    // followed by 0x00.
    ASSERT_EQ(PackToken(&r, "\x20", 2, block, CHAN_AUTH_REQUEST), 0);
    ASSERT_EQ(r.authSend->count, 2);
    // The list links sit at the start of each buffer, which is why an element can be cast straight
    // to chanBuffer. New tokens go to the end, so first is the five-byte one.
    auto *first = reinterpret_cast<chanBuffer *>(r.authSend->forw);
    auto *second = first->forw;
    EXPECT_EQ(std::string(first->data, first->length), frame(-1, lendata("abcde")));
    EXPECT_EQ(std::string(second->data, second->length),
              frame(-6, lendata(std::string(64, 'b') + std::string("\x20\0", 2))));
    // The third header word is the body length: 8 bytes of counts plus 5 bytes padded to 8 make
    // 16.
    EXPECT_EQ(authtest::be32(reinterpret_cast<unsigned char *>(first->data) + 8), 16u);

    char *token = nullptr;
    int len = 0, op = 0;
    ASSERT_EQ(UnpackToken(&r, second, &token, &len, &op), 0);
    EXPECT_EQ(op, CHAN_AUTH_REQUEST);
    // The count covers the name block as well, 64 + 2, and leaves out padding. The token is a
    // separate heap copy that the caller frees.
    EXPECT_EQ(len, 66);
    EXPECT_EQ(std::string(token, 64), std::string(64, 'b'));
    free(token);

    // A body whose count reaches past the message fails without a payload.
    chanBuffer bad{};
    std::string lie = frame(-1, lendata("abcd"));
    // Byte 31 is the lowest byte of the big-endian count that follows the 28-byte header. It turns
    // the count from 4 into 100, far past the end of the message.
    lie[31] = 100;
    bad.data = lie.data();
    bad.length = static_cast<int>(lie.size());
    EXPECT_EQ(UnpackToken(&r, &bad, &token, &len, &op), -1);
    // The pointer still held the freed token from the call before, so a failing call must reset it
    // to null, or a caller might free it again.
    EXPECT_EQ(token, nullptr);

    // Wrapped messages and tokens are not error replies, so both are refused and nothing is added
    // to the send list.
    EXPECT_EQ(_chanauthErrorReply_(&r, CHAN_AUTH_WRAPPED), -1);
    EXPECT_EQ(_chanauthErrorReply_(&r, CHAN_AUTH_TOKEN), -1);
    EXPECT_EQ(r.authSend->count, 2);

    chanBuffer *peek = nullptr;
    // PackToken filled only the send list, so this covers an empty receive list: peek fails and
    // leaves the pointer null, and dequeue returns null.
    EXPECT_EQ(_chanAuthPeek_(&r, &peek), -1);
    EXPECT_EQ(peek, nullptr);
    EXPECT_EQ(_chanAuthDequeue_(&r), nullptr);

    // The queued buffers are released before the list that links them. The receive list was empty
    // throughout and needs no such step.
    kiv::chan::freeAuthBuffers(r.authSend);
    listfree(r.authSend, nullptr);
    listfree(r.authRecv, nullptr);
}

TEST(ChanAuthFrames, ResumedWrappedMessageIsNotWrappedAgain)
{
    chanRecord r{};
    std::string wrapped = frame(CHAN_AUTH_WRAPPED, lendata("ciphertext"));
    chanBuffer b{};
    b.data = static_cast<char *>(malloc(wrapped.size()));
    std::memcpy(b.data, wrapped.data(), wrapped.size());
    b.length = static_cast<int>(wrapped.size());
    // A position above zero means that the first 10 bytes have already gone out. Wrapping the rest
    // again would change a message the peer has partly read, so dataWrap must succeed and leave
    // both bytes and position alone.
    b.position = 10;
    EXPECT_EQ(dataWrap(&r, &b), 0);
    EXPECT_EQ(std::string(b.data, b.length), wrapped);
    EXPECT_EQ(b.position, 10);
    free(b.data);
}

}  // namespace
