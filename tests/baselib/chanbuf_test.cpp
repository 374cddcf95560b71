// Buffered channels over loopback: the reader step assembling framed messages, the
// writer step and the queues, and the request/reply call.
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "baselib/chan/basechan.h"
#include "baselib/chan/fixio.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/kivheader.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/chan_support.h"
#include "tests/wire/fuzz_gen.h"

using namespace kivtest;

namespace {

// A connected stream channel to a loopback peer, buffered unless asked otherwise.
class Buffered : public ::testing::Test {
protected:
    // One thread can play both ends because the kernel finishes the handshake through the listen
    // backlog, so the connect returns before accept is called. Mode 2 is set last, on a channel
    // that is already connected.
    void SetUp() override
    {
        ASSERT_EQ(chanInit_(), 0);
        chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        sockaddr_in to = listener.addr();
        ASSERT_EQ(chanConnectExt_(chan, reinterpret_cast<sockaddr *>(&to), 2000, 0), 0);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(chanSetMode_(chan, 2), 0);
    }
    void TearDown() override
    {
        // Cases that close the peer themselves set it to -1, which keeps the same descriptor
        // number from being closed twice.
        if (peer >= 0)
            close(peer);
        chanCleanup_();
    }

public:
    baseChannel &ch()
    {
        // The slot is looked up anew on each call, so a case need not hold a pointer into the
        // channel table between steps.
        baseChannel *t = nullptr;
        chanData_(&t);
        return t[chan];
    }
    // Runs reader steps until the socket has nothing more for now.
    void settle(int more = 0)
    {
        // At most 50 steps, each after a wait of up to 20 ms; a quiet wait or the failed mark ends
        // the loop early. The bound matters with more 0: bytes of a second message stay in the
        // socket, which then looks readable every time.
        for (int i = 0; i < 50; i++) {
            timeval tv{0, 20000};
            if (rd_select_(chanSock_(chan), &tv) <= 0)
                break;
            doread(chan, nullptr, more);
            if (ch().revents2 & 8)
                break;
        }
    }

protected:
    Listener listener;
    int chan = -1;
    int peer = -1;
};

// A header announcing no body is a whole message by itself, so the last header byte alone decides
// when the channel turns ready.
TEST_F(Buffered, HeaderInTwoPiecesCompletesOnSecondStep)
{
    std::string h = frameHeader(0);
    sendAll(peer, h.substr(0, 10));
    timeval tv{1, 0};
    ASSERT_EQ(rd_select_(chanSock_(chan), &tv), 1);
    doread(chan, nullptr, 0);
    // recv is the head of a ring, not a message: a back link that points elsewhere means a buffer
    // is queued. That buffer counts the 10 bytes read so far in pos, yet chanNoMsg still reports
    // no message.
    ASSERT_NE(ch().recv->back, ch().recv);
    EXPECT_EQ(ch().recv->back->pos, 10u);
    EXPECT_EQ(ch().revents2, 0);
    EXPECT_EQ(chanNoMsg(chan), 1);

    sendAll(peer, h.substr(10));
    ASSERT_EQ(rd_select_(chanSock_(chan), &tv), 1);
    doread(chan, nullptr, 0);
    EXPECT_EQ(ch().revents2, 1);
    EXPECT_EQ(chanNoMsg(chan), 0);
    baseChanBuffer *msg = nullptr;
    ASSERT_EQ(chanDequeue_(chan, &msg), 0);
    EXPECT_EQ(msg->len, static_cast<uint32_t>(getQrmHeaderLen()));
    chanFreeBuf_(msg);
    // Cleared first, so the 10 can only come from this dequeue on an empty ring.
    cherrno = 0;
    EXPECT_EQ(chanDequeue_(chan, &msg), -1);
    EXPECT_EQ(cherrno, 10);
}

TEST_F(Buffered, TwoMessagesInOneSegment)
{
    sendAll(peer, frameHeader(3, 1) + "abc" + frameHeader(2, 2) + "de");
    settle(0);
    EXPECT_EQ(ch().revents2, 1);
    // more 0: only the first is assembled, further steps only mark ready again.
    doread(chan, nullptr, 0);
    // First and last being the same buffer means the ring holds one message; the second has not
    // been started.
    EXPECT_EQ(ch().recv->forw, ch().recv->back);
    doread(chan, nullptr, 1);   // more 1 starts the second
    settle(0);
    baseChanBuffer *m1 = nullptr, *m2 = nullptr;
    ASSERT_EQ(chanDequeue_(chan, &m1), 0);
    ASSERT_EQ(chanDequeue_(chan, &m2), 0);
    size_t h = static_cast<size_t>(getQrmHeaderLen());
    // A dequeued buffer begins with the wire header, so the body is found h bytes in.
    EXPECT_EQ(std::string(m1->data + h, 3), "abc");
    EXPECT_EQ(std::string(m2->data + h, 2), "de");
    chanFreeBuf_(m1);
    chanFreeBuf_(m2);
}

TEST_F(Buffered, EndOfFileMidBodyFailsAndKeepsPartialBack)
{
    // The header promises 10 body bytes and only 3 arrive before the end of file. The mark must be
    // exactly 8: the fragment is not also reported as ready, and the dequeue hands out nothing.
    sendAll(peer, frameHeader(10) + "abc");
    close(peer);
    peer = -1;
    settle(0);
    EXPECT_EQ(ch().revents2, 8);
    EXPECT_EQ(ch().chanerr, 11);
    baseChanBuffer *m = nullptr;
    EXPECT_EQ(chanDequeue_(chan, &m), -1);
    EXPECT_EQ(ch().handle >= 0, true);   // failure does not close
}

TEST_F(Buffered, OversizedLengthIsRefusedBeforeAllocating)
{
    // 0x04000001 is 67,108,865, one more than 64 MiB. No body is sent, so the refusal rests on the
    // header alone.
    sendAll(peer, frameHeader(0x04000001));
    settle(0);
    EXPECT_EQ(ch().revents2, 8);
    EXPECT_EQ(ch().chanerr, 7);
    EXPECT_EQ(ch().recv->forw, ch().recv);   // nothing sized, nothing queued
    // The framing is lost: later bytes are not taken for a new message.
    sendAll(peer, frameHeader(0));
    // The old mark is wiped by hand, so an 8 seen afterwards was set by the next step. That step
    // asks for more, and still does not accept the valid header just sent.
    ch().revents2 = 0;
    doread(chan, nullptr, 1);
    EXPECT_EQ(ch().revents2, 8);
    EXPECT_EQ(chanNoMsg(chan), 1);
}

TEST_F(Buffered, SelectSetsReceiveTheMarks)
{
    // Three sets lie end to end: ready bits start at word 0, failed bits at word 2 *
    // CHAN_SET_WORDS. Bits go by channel number, not by descriptor; channel 70 would be bit 6 of
    // word 1.
    std::vector<uint64_t> sets(3 * CHAN_SET_WORDS, 0);
    sendAll(peer, frameHeader(0));
    timeval tv{1, 0};
    ASSERT_EQ(rd_select_(chanSock_(chan), &tv), 1);
    doread(chan, sets.data(), 0);
    EXPECT_TRUE(sets[chan / 64] & (uint64_t{1} << (chan % 64)));
    close(peer);
    peer = -1;
    // The first message is still queued, and with more 0 a step would only mark it ready again.
    // Asking for more sends the reader back to the socket, where it meets the end of file.
    doread(chan, sets.data(), 1);
    doread(chan, sets.data(), 0);
    EXPECT_TRUE(sets[2 * CHAN_SET_WORDS + chan / 64] & (uint64_t{1} << (chan % 64)));
    EXPECT_EQ(ch().chanerr, 11);
}

TEST_F(Buffered, WriterSendsQueueAndFlush)
{
    baseChanBuffer *a = nullptr, *b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&a, 3), 0);
    memcpy(a->data, "abc", 3);
    a->len = 3;
    ASSERT_EQ(chanAllocBuf_(&b, 2), 0);
    memcpy(b->data, "de", 2);
    b->len = 2;
    // Once an enqueue succeeds the buffer is the channel's, so the case frees neither a nor b.
    ASSERT_EQ(chanEnqueue_(chan, a), 0);
    ASSERT_EQ(chanEnqueue2_(chan, b), 0);   // joined into a
    EXPECT_EQ(ch().send->forw, ch().send->back);
    EXPECT_EQ(chanWriteMore(chan, 10, nullptr), 1);
    EXPECT_EQ(ch().send->forw, ch().send);
    char got[5];
    EXPECT_EQ(b_read_fix(peer, got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "abcde");

    ASSERT_EQ(chanAllocBuf_(&a, 4), 0);
    memcpy(a->data, "wxyz", 4);
    a->len = 4;
    ASSERT_EQ(chanEnqueue_(chan, a), 0);
    EXPECT_EQ(chanFlush_(chan), 0);
    EXPECT_EQ(b_read_fix(peer, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "wxyz");
}

TEST_F(Buffered, WriteToGoneReaderMarksFailed)
{
    close(peer);
    peer = -1;
    // The first write after the peer has closed can still succeed, since the kernel takes the
    // bytes before the reset comes back. The pause lets the reset arrive, and repeated writes then
    // run into the error.
    for (int i = 0; i < 20 && ch().chanerr == 0; i++) {
        baseChanBuffer *b = nullptr;
        ASSERT_EQ(chanAllocBuf_(&b, 65536), 0);
        b->len = 65536;
        ASSERT_EQ(chanEnqueue_(chan, b), 0);
        dowrite(chan, nullptr);
        usleep(10000);
    }
    EXPECT_EQ(ch().chanerr, 2);
    EXPECT_EQ(ch().revents2, 8);
}

TEST_F(Buffered, JoiningStopsAtTwoMebibytesUnlessAsked)
{
    // The limit is 2 MiB, 2,097,152 bytes, and it is inclusive: 2,000,000 + 97,152 hits it exactly
    // and is joined, one byte more is not. A join argument of 1 lifts the limit.
    struct Case {
        uint32_t second;
        int join;
        bool joined;
    } cases[] = {{97152, 0, true}, {97153, 0, false}, {97153, 1, true}};
    for (const Case &c : cases) {
        baseChanBuffer *a = nullptr, *b = nullptr;
        ASSERT_EQ(chanAllocBuf_(&a, 2000000), 0);
        a->len = 2000000;
        ASSERT_EQ(chanAllocBuf_(&b, static_cast<int>(c.second)), 0);
        b->len = c.second;
        ASSERT_EQ(chanEnqueue_(chan, a), 0);
        ASSERT_EQ(chanEnqueue3_(chan, b, c.join), 0);
        EXPECT_EQ(ch().send->forw == ch().send->back, c.joined) << c.second << " " << c.join;
        EXPECT_EQ(ch().send->forw->len, c.joined ? 2000000 + c.second : 2000000u);
        // Nothing is written in this case, so the ring is emptied by hand; a buffer left over
        // would be what the next round's enqueue and checks see first.
        while (ch().send->forw != ch().send) {
            baseChanBuffer *x = dequeue_(ch().send->forw);
            chanFreeBuf_(x);
        }
    }
}

// The channel is used before mode 2 is set, so it has no queues yet. Each call must refuse with an
// error instead of following a ring that is not there.
TEST(BufferedQueues, UnbufferedAndConnectingChannelsCannotQueue)
{
    ASSERT_EQ(chanInit_(), 0);
    int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    baseChanBuffer *b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&b, 1), 0);
    cherrno = 0;
    EXPECT_EQ(chanEnqueue_(c, b), -1);
    EXPECT_EQ(cherrno, 2);
    EXPECT_EQ(chanEnqueue3_(c, b, 1), -1);
    baseChanBuffer *out = nullptr;
    EXPECT_EQ(chanDequeue_(c, &out), -1);
    EXPECT_EQ(cherrno, 2);
    EXPECT_EQ(chanNoMsg(c), 1);
    doread(c, nullptr, 1);   // touches no queue
    cherrno = 0;
    EXPECT_EQ(chanQueueOk_(-1), -1);
    EXPECT_EQ(cherrno, 8);
    ASSERT_EQ(chanSetMode_(c, 2), 0);
    baseChannel *t = nullptr;
    chanData_(&t);
    // The state is forced by hand to show that connecting alone blocks queueing, although mode 2
    // has been set. Putting CH_CREATED back makes the same call succeed.
    t[c].state = CH_CONNECTING;
    cherrno = 0;
    EXPECT_EQ(chanQueueOk_(c), -1);
    EXPECT_EQ(cherrno, 2);
    t[c].state = CH_CREATED;
    EXPECT_EQ(chanQueueOk_(c), 0);
    vqerrno = 0;
    // Slots run from 0 to the maximum less one, so the maximum itself is the first bad index. This
    // call reports through vqerrno, not cherrno.
    EXPECT_EQ(chanSetMode_(getChanMaxSize_(), 2), -1);
    EXPECT_EQ(vqerrno, 82);
    // Both enqueues were refused, so the buffer still belongs to the case.
    chanFreeBuf_(b);
    chanCleanup_();
}

// Hostile framed input never crashes the reader or hands out a message whose length
// disagrees with its header.
void feedHostileFrames(Buffered &t, int peer, int chan)
{
    // The seed goes into the failure trace, so a failing run names the input it was fed.
    uint64_t seed = fuzzSeed();
    SCOPED_TRACE("KIV_FUZZ_SEED=" + std::to_string(seed));
    FuzzGen gen(seed);
    size_t h = static_cast<size_t>(getQrmHeaderLen());
    // Rounds end at the first failed mark, because the framing cannot be picked up again after a
    // refusal.
    for (int round = 0; round < 200 && !(t.ch().revents2 & 8); round++) {
        FuzzGen::Bytes f = gen.frame(8);
        // The frame's leading words become the header of this protocol.
        std::string bytes(f.begin(), f.end());
        // A cut frame may leave a message unfinished; the next round's bytes then count towards
        // its body.
        if (bytes.size() > h + 64)
            bytes.resize(h + 64);
        sendAll(peer, bytes);
        t.settle(1);
        baseChanBuffer *m = nullptr;
        while (chanDequeue_(chan, &m) == 0) {
            // Checked before decoding, which reads h bytes from the buffer. The header is then
            // decoded apart from the reader, so the reader's own idea of the length is not taken
            // on trust.
            ASSERT_GE(m->len, h);
            XDR x;
            KIVHeader hd{};
            xdrmem_create(&x, m->data, static_cast<u_int>(h), XDR_DECODE);
            ASSERT_TRUE(xdr_KIVHeader(&x, &hd));
            xdr_destroy(&x);
            EXPECT_EQ(m->len, h + hd.length);
            EXPECT_LE(hd.length, kiv::basechan::kMaxBody);
            chanFreeBuf_(m);
        }
    }
    // A failure must be one of the reader's two known ones: 7 for a refused length, 11 for a
    // failed read.
    if (t.ch().revents2 & 8) {
        EXPECT_TRUE(t.ch().chanerr == 7 || t.ch().chanerr == 11);
    }
}

TEST_F(Buffered, SeededHostileFramesKeepReaderSound)
{
    if (getQrmHeaderLen() != KIV_HEADER_LEN_NORMAL)
        GTEST_SKIP() << "this process decided for strict mode before the case";
    feedHostileFrames(*this, peer, chan);
}

// The same with the 24-byte headers of strict mode, decided once per process.
class StrictBuffered : public Buffered {
protected:
    void SetUp() override
    {
        // Set before the base set-up, because the header mode is fixed at its first use in the
        // process and later changes have no effect.
        strict.set(kiv::gp::QRM_STRICT_CHECKING, "y");
        Buffered::SetUp();
    }
    ParamGuard strict;
};

TEST_F(StrictBuffered, SeededHostileFramesKeepReaderSound)
{
    if (getQrmHeaderLen() != KIV_HEADER_LEN_STRICT)
        GTEST_SKIP() << "this process decided the header mode before the case";
    feedHostileFrames(*this, peer, chan);
}

TEST_F(StrictBuffered, HeaderInPiecesCompletesWithBody)
{
    if (getQrmHeaderLen() != KIV_HEADER_LEN_STRICT)
        GTEST_SKIP() << "this process decided the header mode before the case";
    std::string m = frameHeader(2) + "ok";
    sendAll(peer, m.substr(0, 10));
    settle(0);
    EXPECT_EQ(ch().recv->back->pos, 10u);
    sendAll(peer, m.substr(10));
    settle(0);
    baseChanBuffer *got = nullptr;
    ASSERT_EQ(chanDequeue_(chan, &got), 0);
    // 24 header bytes and 2 of body.
    EXPECT_EQ(got->len, 26u);
    EXPECT_EQ(std::string(got->data + 24, 2), "ok");
    chanFreeBuf_(got);
}

// The request/reply call on a stream channel, switched back to blocking mode (its
// queues stay).
class Rpc : public Buffered {
protected:
    void SetUp() override
    {
        Buffered::SetUp();
        ASSERT_EQ(chanSetMode_(chan, 1), 0);
    }
};

TEST_F(Rpc, RequestExtraBlockAndReply)
{
    std::string sent;
    // The call blocks until the reply comes, so the peer needs its own thread. It collects the
    // whole request before answering, and sent is examined only after the join.
    std::thread server([&] {
        size_t h = static_cast<size_t>(getQrmHeaderLen());
        char buf[64];
        size_t want = h + 4 + 4 + 3;
        while (sent.size() < want) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0)
                break;
            sent.append(buf, static_cast<size_t>(n));
        }
        sendAll(peer, frameHeader(5, 99) + "reply");
    });
    std::string req = frameHeader(4) + "body";
    baseChanBuffer request{}, extra{}, reply{};
    request.data = req.data();
    request.len = static_cast<uint32_t>(req.size());
    request.forw = &extra;
    char ex[] = "xyz";
    extra.data = ex;
    extra.len = 3;
    KIVHeader hd{};
    ASSERT_EQ(chanRpc_(chan, &request, &reply, &hd, 2000), 0);
    server.join();
    // The block chained through forw follows the request with its length in front, four bytes in
    // network order. The explicit count of 7 keeps the zero bytes from ending the string.
    EXPECT_EQ(sent.substr(req.size()), std::string("\0\0\0\3xyz", 7));
    EXPECT_EQ(hd.opcode, 99);
    ASSERT_EQ(reply.len, 5u);
    EXPECT_EQ(std::string(reply.data, 5), "reply");
    // The reply holds the body without its header, in memory the caller must free.
    free(reply.data);

    // Send only.
    EXPECT_EQ(chanRpc_(chan, &request, nullptr, &hd, 0), 0);
}

TEST_F(Rpc, ReplyTimeOutShortBodyAndCap)
{
    baseChanBuffer reply{};
    KIVHeader hd{};
    vqerrno = 0;
    // Without a request the call only receives; nothing was sent, so the 100 ms run out.
    EXPECT_EQ(chanRpc_(chan, nullptr, &reply, &hd, 100), -1);
    EXPECT_EQ(vqerrno, 12);

    // A length of 600,000,000 is refused on a stream channel before anything is made.
    ASSERT_EQ(ch().type, CH_TYPE_TCP);
    sendAll(peer, frameHeader(600000000));
    reply.data = nullptr;
    vqerrno = 0;
    EXPECT_EQ(chanRpc_(chan, nullptr, &reply, &hd, 2000), -1);
    EXPECT_EQ(vqerrno, 84);
    EXPECT_EQ(reply.data, nullptr);

    // The refused header had no body behind it, so the stream is still aligned and this header is
    // read as a new one. Shutting down the write side ends the body at 3 of 10 bytes, giving 2
    // instead of the time-out's 12.
    sendAll(peer, frameHeader(10) + "abc");
    shutdown(peer, SHUT_WR);
    vqerrno = 0;
    EXPECT_EQ(chanRpc_(chan, nullptr, &reply, &hd, 2000), -1);
    EXPECT_EQ(vqerrno, 2);
    EXPECT_EQ(reply.data, nullptr);
}

TEST_F(Rpc, NonBlockingReadOnChannel)
{
    sendAll(peer, "abcd");
    char buf[4];
    EXPECT_EQ(chanReadNonBlock_(chan, buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(chanReadMore(chan, 3, nullptr, 50), 0);   // nothing arrives
}

}  // namespace
