// The plain reader and writer seen through the layer's count of system calls: a
// request waiting whole is taken in by one read in one pass and its reply leaves
// at once; what a read takes in past its message is delivered later, in order,
// without reading again; a reply the socket cannot take whole leaves in part.
#include <sys/ioctl.h>

#include "tests/channel/chantest.h"

using namespace chantest;

namespace {

// Waits (bounded) until n bytes are waiting on the layer's side of the socket.
bool bytesWaiting(int fd, int n)
{
    for (int i = 0; i < 200; i++) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= n)
            return true;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return false;
}

unsigned long reads()
{
    return kiv::chanIoCounts().reads;
}

unsigned long writes()
{
    return kiv::chanIoCounts().writes;
}

}  // namespace

TEST(ChannelIo, AWaitingRequestTakesOneReadInOnePassAndItsReplyLeavesAtOnce)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    std::string request = message(21, std::string(16, 'q'));
    ASSERT_TRUE(c.peer->send(request));
    ASSERT_TRUE(bytesWaiting(c.ch->sock, static_cast<int>(request.size())));

    kiv::ChanIoCounts before = kiv::chanIoCounts();
    list_t *out = nullptr;
    _chanPoll_(nullptr, 0, &out, 1000);
    EXPECT_EQ(c.ch->pollFlags, CHAN_POLL_READY);
    EXPECT_EQ(kiv::chanIoCounts().polls - before.polls, 1u);
    EXPECT_EQ(reads() - before.reads, 1u);
    EXPECT_EQ(takeMessage(c.ch), request);

    // The owner answers in the same turn: one send, nothing left queued.
    std::string reply = message(22, std::string(16, 'r'));
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(reply), static_cast<int>(reply.size())), 0);
    EXPECT_EQ(writes() - before.writes, 1u);
    EXPECT_EQ(c.ch->send->count, 0);
    EXPECT_EQ(c.peer->recv(reply.size()), reply);

    // A message for a channel the pass did not report ready waits for the write
    // turn of a later pass.
    _chanPoll_(nullptr, 0, &out, 0);
    ASSERT_EQ(c.ch->pollFlags, 0);
    unsigned long queuedAt = writes();
    std::string note = message(30, "n");
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(note), static_cast<int>(note.size())), 0);
    EXPECT_EQ(writes(), queuedAt);
    EXPECT_EQ(c.ch->send->count, 1);
    ASSERT_TRUE(pump([&] { return c.ch->send->count == 0; }));
    EXPECT_EQ(c.peer->recv(note.size()), note);
}

TEST(ChannelIo, MessagesReadAheadAreDeliveredInOrderWithoutReadingAgain)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    const std::string msgs[] = {message(1, "first"), headerBytes(2, 0),
                                message(3, std::string(40, 't'))};
    std::string all = msgs[0] + msgs[1] + msgs[2];
    ASSERT_TRUE(c.peer->send(all));
    ASSERT_TRUE(bytesWaiting(c.ch->sock, static_cast<int>(all.size())));

    unsigned long start = reads();
    list_t *out = nullptr;
    for (const std::string &m : msgs) {
        // Every pass has its message at once, though the socket holds nothing more.
        _chanPoll_(nullptr, 0, &out, 5000);
        ASSERT_EQ(c.ch->pollFlags, CHAN_POLL_READY);
        EXPECT_EQ(takeMessage(c.ch), m);
    }
    EXPECT_EQ(reads() - start, 1u);

    // Then the channel waits for the socket again, and its close is seen.
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_EQ(c.ch->pollFlags, 0);
    c.peer->close();
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_FAILED; }));
}

TEST(ChannelIo, AReplyTheSocketCannotTakeWholeLeavesInPartAndTheRestIsQueued)
{
    init();
    Conn c;
    ASSERT_NE(c.ch, nullptr);
    int small = 4096;
    setsockopt(c.ch->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ASSERT_TRUE(c.peer->send(message(5, "ask")));
    ASSERT_TRUE(pump([&] { return c.ch->pollFlags == CHAN_POLL_READY; }));
    takeMessage(c.ch);

    std::string big = message(6, std::string(4 * 1024 * 1024, 'x'));
    std::string tail = message(7, "tail");
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(big), static_cast<int>(big.size())), 0);
    ASSERT_EQ(c.ch->send->count, 1);
    auto *first = reinterpret_cast<chanBuffer *>(c.ch->send->back);
    EXPECT_GT(first->position, 0);
    EXPECT_LT(first->position, first->length);
    // Behind a queued message nothing is written out of turn.
    unsigned long before = writes();
    ASSERT_EQ(_chanEnque_(c.ch, heapCopy(tail), static_cast<int>(tail.size())), 0);
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(c.ch->send->count, 2);

    // The poll passes' write turns send the rest, the tail after it.
    std::string got;
    size_t total = big.size() + tail.size();
    pump([&] {
        got += c.peer->recv(total - got.size(), 0);
        return got.size() == total;
    }, 10000, 20);
    EXPECT_TRUE(got == big + tail) << got.size() << " of " << total;
    EXPECT_EQ(c.ch->send->count, 0);
}
