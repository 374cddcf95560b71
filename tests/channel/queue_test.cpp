// Framed receive and send queues over real loopback sockets: assembling messages
// across passes, the operation-code check, the authentication codes on a plain
// channel, the body-length bound, batching and partial writes, chunk mode.
#include <climits>
#include <memory>
#include <random>

#include "channel/misc.h"
#include "tests/channel/chantest.h"
#include "tests/support/support.h"

using namespace chantest;

namespace {

// A nonzero result lets an operation through and 0 refuses it: 98 gives 1, 99 gives 0.
int refuse99(struct header *h)
{
    return h->operation != 99;
}

// Copies by length because a header contains zero bytes, at which a C-string copy would stop. It
// goes by length and not position, so use it on buffers that are completely filled.
std::string bufferText(const chanBuffer *b)
{
    return std::string(b->data, static_cast<size_t>(b->length));
}

}  // namespace

TEST(ChannelRead, AHeaderOnlyMessageIsReadyOnceItsTwentyEightBytesAreIn)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    ASSERT_TRUE(c.peer->send(headerBytes(42, 0, 7)));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    chanBuffer *b = nullptr;
    // Peeking leaves the message on the queue, which is why the dequeue below returns the same
    // pointer. On an empty queue a peek returns -1 and sets the pointer to null.
    ASSERT_EQ(_chanPeek_(c.ch, &b), 0);
    EXPECT_EQ(b->position, 28);
    EXPECT_EQ(b->length, 28);
    EXPECT_EQ(decoded(b).operation, 42);
    EXPECT_EQ(decoded(b).status, 7);
    chanBuffer *d = _chanDequeue_(c.ch);
    EXPECT_EQ(d, b);
    EXPECT_EQ(_chanPeek_(c.ch, &b), -1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(_chanDequeue_(c.ch), nullptr);
    // A dequeued buffer belongs to the caller, who has to free it.
    _chanFreeBuf_(d);
}

// Sends 81 bytes (28 of header, 53 of body) in pieces of 1 to 5 bytes and lets the layer catch up
// after each, so that piece boundaries fall inside the header as well as the body.
TEST(ChannelRead, AMessageWrittenInSmallPiecesIsReadyOnlyWithItsLastByte)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    std::string body;
    for (int i = 0; i < 53; i++)
        body += static_cast<char>('a' + i % 26);
    std::string msg = message(5, body);
    // The fixed seed gives the same piece sizes on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    size_t sent = 0;
    while (sent < msg.size()) {
        size_t piece = std::min<size_t>(1 + rng() % 5, msg.size() - sent);
        ASSERT_TRUE(c.peer->send(msg.substr(sent, piece)));
        sent += piece;
        // Passes run until the layer holds every byte sent so far.
        bool caughtUp = pump([&] {
            chanBuffer *b = nullptr;
            if (c.ch->pollFlags == CHAN_POLL_READY)
                return true;
            // position counts the header bytes too, so it compares directly with sent. Until the
            // first bytes are in, there may be no buffer to peek at.
            return _chanPeek_(c.ch, &b) == 0 && b->position == static_cast<int>(sent);
        });
        ASSERT_TRUE(caughtUp) << "sent " << sent;
        if (sent < msg.size()) {
            ASSERT_NE(c.ch->pollFlags, CHAN_POLL_READY) << "ready after " << sent << " bytes";
        }
    }
    // The wait above can also end on the position alone, so the ready flag gets its own wait here.
    if (c.ch->pollFlags != CHAN_POLL_READY) {
        ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    }
    chanBuffer *b = _chanDequeue_(c.ch);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bufferText(b), msg);
    _chanFreeBuf_(b);
}

TEST(ChannelRead, AWholeMessageWaitingForItsOwnerKeepsTheChannelReady)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    ASSERT_TRUE(c.peer->send(message(1, "first")));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    // More arrives before the owner took the first message: it is not read over.
    ASSERT_TRUE(c.peer->send(message(2, "second")));
    list_t *out = nullptr;
    // The flag is ready already, so waiting for it would not show that a pass had run with the
    // second message at hand. A direct poll does.
    _chanPoll_(nullptr, 0, &out, 1000);
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_READY);
    chanBuffer *b = _chanDequeue_(c.ch);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bufferText(b), message(1, "first"));
    _chanFreeBuf_(b);
    // Taking the first message off is what lets the layer read the second, which was left waiting
    // until now.
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    b = _chanDequeue_(c.ch);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bufferText(b), message(2, "second"));
    _chanFreeBuf_(b);
}

TEST(ChannelRead, ARefusedOperationFailsTheChannelAndIsLogged)
{
    init({.opCheck = refuse99});
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    // Capturing starts before the send, so that the line logged during the passes cannot be
    // missed.
    kivtest::StderrCapture cap;
    ASSERT_TRUE(c.peer->send(message(99, "body")));
    // Waits for any flag, not just the failed one: a message wrongly reported ready then ends the
    // wait at once and shows up in the check below.
    bool failed = pump([&] { return c.ch->pollFlags != 0; });
    std::string log = cap.take();
    ASSERT_TRUE(failed);
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
    EXPECT_NE(log.find("_doread_(): invalid 99 operation code received socket "
                       + std::to_string(c.ch->sock) + " from " + c.peer->who()
                       + ", abort connection\n"),
              std::string::npos)
        << log;
    // Nothing of the refused body was allocated.
    chanBuffer *b = nullptr;
    ASSERT_EQ(_chanPeek_(c.ch, &b), 0);
    // The length is still that of the header: it was not raised to 32 for the four bytes of
    // "body".
    EXPECT_EQ(b->length, 28);
}

// The counterpart of the refusal test: the same check is installed, but it returns nonzero for 98,
// so the message is delivered.
TEST(ChannelRead, AnAcceptedOperationPassesTheCheck)
{
    init({.opCheck = refuse99});
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    ASSERT_TRUE(c.peer->send(message(98, "ok")));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags != 0; }));
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_READY);
}

// The parameter is the size of the request's body in bytes.
class DeclinedRequest : public ::testing::TestWithParam<int> {};

// A -6 request with no body and with the 66-byte payload an authenticating server
// sends (name block and two bytes, padded).
TEST_P(DeclinedRequest, IsAnsweredWithMinusTwoAndDeliversNothing)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    std::string body(static_cast<size_t>(GetParam()), '\0');
    kivtest::StderrCapture cap;
    ASSERT_TRUE(c.peer->send(message(CHAN_AUTH_REQUEST, body)));
    std::string reply;
    // One callback checks after the passes that nothing is delivered and also gathers the reply.
    // It asks just for the bytes still lacking, so a reply arriving in parts adds up to 28.
    pump([&] {
        EXPECT_NE(c.ch->pollFlags, CHAN_POLL_READY);
        reply += c.peer->recv(28 - reply.size(), 0);
        return reply.size() == 28;
    });
    std::string log = cap.take();
    std::string expected = headerBytes(CHAN_AUTH_DECLINED, 0);
    EXPECT_EQ(reply, expected);
    // Spelled out byte by byte, so that the test does not rest on headerBytes alone: version 12,
    // then -2 as a big-endian two's complement word. The explicit 8 is needed because the literal
    // begins with a zero byte.
    EXPECT_EQ(expected.substr(0, 8), std::string("\x00\x00\x00\x0c\xff\xff\xff\xfe", 8));
    EXPECT_EQ(expected.substr(8), std::string(20, '\0'));
    EXPECT_NE(log.find("_doread_(): authentication request from " + c.peer->who()
                       + " was declined. Ensure that both the master and compute nodes have "
                         "enabled authentication.\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(c.ch->flags & CHAN_FLAG_AUTH_FAILED);

    // Whatever the peer sends next is not delivered: the channel fails instead.
    ASSERT_TRUE(c.peer->send(message(3, "after")));
    // The ready flag is checked at each call and not just at the end, since a delivery followed by
    // a failure would otherwise go unnoticed.
    bool ended = pump([&] {
        EXPECT_NE(c.ch->pollFlags, CHAN_POLL_READY);
        return c.ch->pollFlags == CHAN_POLL_FAILED;
    });
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Bodies, DeclinedRequest, ::testing::Values(0, 76));

TEST(ChannelRead, AuthenticationCodesOnAPlainChannelFailItWithTheirLogLines)
{
    struct Case {
        int op;
        std::string text;  // with <who> for the peer
        int flag;
    };
    const Case cases[] = {
        {CHAN_AUTH_DECLINED,
         "_doread_(): connection is not authenticated. Operations were declined by <who>, "
         "Ensure that both the master and compute nodes have enabled authentication.",
         CHAN_FLAG_AUTH_FAILED},
        {CHAN_AUTH_PRINCIPAL_MISMATCH,
         "_doread_(): principal <kiv/hostA@SITE> does not match the principal defined on remote "
         "node <<who>>",
         CHAN_FLAG_AUTH_FAILED},
        {CHAN_AUTH_PROTECTION_FAILED,
         "_doread_(): connection of <who> is closed because of a failed data-protection check.",
         CHAN_FLAG_PROTECTION_FAILED},
    };
    init();
    int port = 0;
    chanRecord *l = listenAny(&port);
    // Each code ends its channel, so each case makes a connection of its own through the one
    // listener.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.op);
        Peer peer(port);
        chanRecord *ch = acceptOne(l);
        ASSERT_NE(ch, nullptr);
        // Stored as "kiv/${host}hostA@SITE"; the mismatch line is expected to show it without the
        // marker, as "kiv/hostA@SITE". The string is on the heap and is handed to the channel:
        // after the close the pointer must be null.
        ch->callbacks[0].data = host_insert("kiv/${host}@SITE", "hostA");
        kivtest::StderrCapture cap;
        ASSERT_TRUE(peer.send(headerBytes(tc.op, 0)));
        ASSERT_TRUE(pump([&] { return ch->pollFlags != 0; }));
        std::string log = cap.take();
        EXPECT_EQ(ch->pollFlags, CHAN_POLL_FAILED);
        EXPECT_TRUE(ch->flags & tc.flag);
        std::string text = tc.text;
        // In the mismatch text the first match lies inside the outer brackets of "<<who>>", so the
        // peer's name ends up between "<" and ">" there.
        text.replace(text.find("<who>"), 5, peer.who());
        EXPECT_NE(log.find(text + "\n"), std::string::npos) << log;
        _chanClose_(ch);
        EXPECT_EQ(ch->callbacks[0].data, nullptr);
    }
}

TEST(ChannelRead, BodyLengthsOutsideTheBoundAreUndecodableHeaders)
{
    init();
    int port = 0;
    chanRecord *l = listenAny(&port);
    // Besides -1 and the first length past the bound, these are values that would upset the sum
    // with the header: -28 gives a total of 0, and INT_MAX + 28 does not fit an int.
    for (int length : {-1, -28, INT_MIN, CHAN_MAX_BODY + 1, INT_MAX}) {
        SCOPED_TRACE(length);
        Peer peer(port);
        chanRecord *ch = acceptOne(l);
        ASSERT_NE(ch, nullptr);
        kivtest::StderrCapture cap;
        ASSERT_TRUE(peer.send(headerBytes(1, length)));
        ASSERT_TRUE(pump([&] { return ch->pollFlags != 0; }));
        std::string log = cap.take();
        EXPECT_EQ(ch->pollFlags, CHAN_POLL_FAILED);
        EXPECT_NE(log.find("_doread_(): failed decode header from " + peer.who() + " "),
                  std::string::npos)
            << log;
        chanBuffer *b = nullptr;
        ASSERT_EQ(_chanPeek_(ch, &b), 0);
        // The refused length was not added to the buffer, which still has room for the header
        // alone.
        EXPECT_EQ(b->length, 28);
        _chanClose_(ch);
    }
}

TEST(ChannelRead, ABodyOfExactlyTheBoundIsAccepted)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    // Announces the largest body allowed but sends four bytes of it, so the position stops at 28 +
    // 4 = 32 while the length already covers the whole message.
    ASSERT_TRUE(c.peer->send(headerBytes(1, CHAN_MAX_BODY) + "abcd"));
    chanBuffer *b = nullptr;
    ASSERT_TRUE(pump([&] { return _chanPeek_(c.ch, &b) == 0 && b->position == 32; }));
    EXPECT_EQ(b->length, 28 + CHAN_MAX_BODY);
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    // The peer gives up in mid-body: failed, and the close frees the big buffer.
    c.peer->close();
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_FAILED; }));
    _chanClose_(c.ch);
    // The queue itself outlives the close, so its count can still be read.
    EXPECT_EQ(c.ch->recv->count, 0);
}

// The parameter is the writeBatch setting that the layer is started with.
class WriteBatch : public ::testing::TestWithParam<int> {};

TEST_P(WriteBatch, AWriteTurnSendsBatchPlusOneMessages)
{
    init({.writeBatch = GetParam()});
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(_chanEnque_(c.ch, heapCopy(message(i, "m")), 29), 0);
    // Called directly rather than through passes, so that exactly one write turn is measured.
    EXPECT_EQ(_dowrite_(c.ch), 0);
    // A batch of 0 sends one message and leaves four; a batch of 2 sends three and leaves two. The
    // minimum keeps the figure within the five queued.
    int sent = std::min(5, GetParam() + 1);
    EXPECT_EQ(c.ch->send->count, 5 - sent);
    // Oldest first.
    std::string got = c.peer->recv(static_cast<size_t>(29 * sent));
    std::string want;
    for (int i = 0; i < sent; i++)
        want += message(i, "m");
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Batches, WriteBatch, ::testing::Values(0, 2));

TEST(ChannelWrite, APartialWriteHoldsBackEverythingQueuedAfterIt)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    // With a small send buffer, a 4 MiB message and a peer that is not reading yet, the socket
    // cannot take the first message whole.
    int small = 4096;
    setsockopt(c.ch->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string big(4 * 1024 * 1024, 'x');
    std::string bigMsg = message(1, big);
    std::string tail = message(2, "tail");
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(bigMsg), static_cast<int>(bigMsg.size())), 0);
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(tail), static_cast<int>(tail.size())), 0);

    EXPECT_EQ(_dowrite_(c.ch), 0);
    // The oldest entry is at the back of the list and the newest at forw. The casts need the list
    // links to be at the start of chanBuffer.
    auto *first = reinterpret_cast<chanBuffer *>(c.ch->send->back);
    auto *second = reinterpret_cast<chanBuffer *>(c.ch->send->forw);
    ASSERT_EQ(c.ch->send->count, 2);
    EXPECT_GT(first->position, 0);
    EXPECT_LT(first->position, first->length);
    EXPECT_EQ(second->position, 0);
    // Another turn goes on with the same message, whatever it manages to send.
    int rc = _dowrite_(c.ch);
    // The socket may still be full, so a turn that sends nothing and returns -1 is allowed. The
    // next check makes sure that this alone does not fail the channel.
    EXPECT_TRUE(rc == 0 || rc == -1);
    EXPECT_NE(c.ch->pollFlags, CHAN_POLL_FAILED);
    EXPECT_EQ(second->position, 0);

    std::string got;
    size_t total = bigMsg.size() + tail.size();
    // From here the peer reads between turns, which makes room for the rest. The limit on turns
    // makes a stuck transfer end in a failed comparison instead of a hang.
    for (int turns = 0; turns < 10000 && got.size() < total; turns++) {
        if (c.ch->send->count > 0)
            _dowrite_(c.ch);
        got += c.peer->recv(total - got.size(), 20);
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
    // text.
    EXPECT_TRUE(got == bigMsg + tail) << got.size() << " of " << total;
    EXPECT_EQ(c.ch->send->count, 0);
}

TEST(ChannelWrite, AWriteToAClosedPeerFailsTheChannel)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    c.peer->close();
    int rc = 0;
    // The first write after the peer closes can still succeed, as the kernel accepts it before the
    // peer's reset arrives. So each round queues a fresh message and tries again, up to 50 times.
    for (int i = 0; i < 50 && rc == 0; i++) {
        _chanEnque_(c.ch, heapCopy(message(1, "x")), 29);
        rc = _dowrite_(c.ch);
        if (rc == 0)
            socktimer(c.ch->sock, 20);  // give the reset time to come back
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_FAILED);
}

TEST(ChannelQueue, EnqueHeaderQueuesTheOperationAndStatusWords)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    EXPECT_EQ(chanEnqueHeader(nullptr, 1, 2), -1);
    ASSERT_EQ(chanEnqueHeader(c.ch, 21, -5), 0);
    auto *b = reinterpret_cast<chanBuffer *>(c.ch->send->forw);
    EXPECT_EQ(b->length, 28);
    EXPECT_EQ(b->position, 0);
    // The third argument is the status word, so a negative status must survive the encoding; the
    // body length stays 0.
    EXPECT_EQ(std::string(b->data, 28), headerBytes(21, 0, -5));
    pump([&] { return c.ch->send->count == 0; });
    EXPECT_EQ(c.peer->recv(28), headerBytes(21, 0, -5));
}

TEST(ChannelQueue, EnqueRefusesWhatCouldNeverBeWritten)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    char *data = heapCopy("abc");
    EXPECT_EQ(_chanEnque_(nullptr, data, 3), -1);
    EXPECT_EQ(_chanEnque_(c.ch, nullptr, 3), -1);
    EXPECT_EQ(_chanEnque_(c.ch, data, 0), -1);
    EXPECT_EQ(_chanEnque_(c.ch, data, -1), -1);
    EXPECT_EQ(c.ch->send->count, 0);
    // A refused call does not take the data over, so it is still the caller's to free.
    free(data);
}

TEST(ChannelQueue, ChunkModeCollectsPiecesAndMergePacksThemIntoOneMessage)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    // While this flag is set, _chanEnque_ puts pieces on the chunk queue, where they are not
    // written, instead of the send queue.
    c.ch->flags |= CHAN_FLAG_CHUNK;
    std::string a(10, 'a');
    std::string b(20, 'b');
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(a), 10), 0);
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(b), 20), 0);
    EXPECT_EQ(c.ch->chunk->count, 2);
    EXPECT_EQ(c.ch->send->count, 0);
    ASSERT_EQ(chanMerge(c.ch, 33), 0);
    // Merging also ends chunk mode, so a later enqueue is no longer collected as a piece.
    EXPECT_EQ(c.ch->flags & CHAN_FLAG_CHUNK, 0);
    EXPECT_EQ(c.ch->chunk->count, 0);
    ASSERT_EQ(c.ch->send->count, 1);
    auto *m = reinterpret_cast<chanBuffer *>(c.ch->send->forw);
    // 28 bytes of header plus pieces of 10 and 20. The header announces a body of 30, and the
    // pieces follow in the order they were queued.
    EXPECT_EQ(m->length, 58);
    EXPECT_EQ(bufferText(m), headerBytes(33, 30) + a + b);
    EXPECT_EQ(chanMerge(nullptr, 1), -1);
}

TEST(ChannelQueue, ErrorRepliesGoToTheQueueTheStateCallsFor)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    // None of these codes is an error reply, so each is refused and, as the sum below shows,
    // nothing is queued.
    for (int code : {CHAN_AUTH_TOKEN, CHAN_AUTH_WRAPPED, CHAN_AUTH_REQUEST, 0, 5})
        EXPECT_EQ(_chanauthErrorReply_(c.ch, code), -1) << code;
    EXPECT_EQ(_chanauthErrorReply_(nullptr, CHAN_AUTH_DECLINED), -1);
    EXPECT_EQ(c.ch->send->count + c.ch->authSend->count, 0);

    struct Case {
        int state;
        int code;
        bool onAuthSend;
    };
    // The state alone does not decide: while connecting, a declined reply goes to authSend but a
    // failed protection check goes to the ordinary send queue.
    const Case cases[] = {
        {CHAN_OPEN, CHAN_AUTH_DECLINED, false},
        {CHAN_OPEN, CHAN_AUTH_PROTECTION_FAILED, false},
        {CHAN_AUTHENTICATING, CHAN_AUTH_PRINCIPAL_MISMATCH, true},
        {CHAN_CONNECTING, CHAN_AUTH_DECLINED, true},
        {CHAN_CONNECTING, CHAN_AUTH_PROTECTION_FAILED, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.state * 100 + tc.code);
        // Set by hand, without a handshake, since the choice of queue is all that is tested here.
        c.ch->state = tc.state;
        ASSERT_EQ(_chanauthErrorReply_(c.ch, tc.code), 0);
        list_t *l = tc.onAuthSend ? c.ch->authSend : c.ch->send;
        ASSERT_EQ(l->count, 1);
        // Popping empties the queue again, so the count of 1 holds for the next case too. The
        // popped buffer is then the test's to free.
        auto *b = static_cast<chanBuffer *>(listpop(l));
        EXPECT_EQ(std::string(b->data, 28), headerBytes(tc.code, 0));
        _chanFreeBuf_(b);
    }
    c.ch->state = CHAN_OPEN;
    EXPECT_EQ(_chanAuthEnque_(c.ch, nullptr, 3), -1);
}

TEST(ChannelClose, ClosingFreesEveryQueueAndResetsTheRecord)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    ASSERT_TRUE(c.peer->send(message(1, "partial")));  // body 7: read in part below
    // Stops as soon as a receive buffer exists, whether or not its message is complete.
    ASSERT_TRUE(pump([&] { return c.ch->recv->count == 1; }));
    _chanEnque_(c.ch, heapCopy("q1"), 2);
    // Set after "q1" is queued, so that the send queue holds that one and the chunk queue gets
    // "c1". The close then has something to free on both.
    c.ch->flags |= CHAN_FLAG_CHUNK;
    _chanEnque_(c.ch, heapCopy("c1"), 2);
    _chanAuthEnque_(c.ch, heapCopy("t1"), 2);
    _chanClose_(c.ch);
    EXPECT_EQ(c.ch->send->count + c.ch->recv->count + c.ch->chunk->count
                  + c.ch->authSend->count + c.ch->authRecv->count,
              0);
    EXPECT_EQ(c.ch->flags, 0);
    EXPECT_EQ(c.ch->sock, -1);
    EXPECT_EQ(c.ch->peer.ss_family, 0);
    EXPECT_TRUE(c.peer->sawClose());
    _chanClose_(c.ch);  // a second close is harmless
    _chanClose_(nullptr);
}
