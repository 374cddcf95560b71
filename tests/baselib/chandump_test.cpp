// The channel dumps as they reach the log (the interim writer puts "<level> <text>"
// on standard error), and the freeing of channels whose descriptor is someone else's.
#include "baselib/chan/chandump.h"

#include <gtest/gtest.h>

#include "tests/baselib/baselib_support.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "baselib/chan/basechan.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/bufchan_support.h"
#include "tests/baselib/chan_support.h"
#include "tests/support/support.h"

using namespace kivtest;

namespace {

// The # flag writes no 0x before a zero, so a null pointer comes out as plain 0, as the expected
// log lines have it.
std::string hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

class Dumps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { chanCleanup_(); }

    // Queues a buffer of the bytes, its first sent bytes counted as written.
    static baseChanBuffer *queue(int chan, const std::string &bytes, uint32_t sent = 0)
    {
        baseChanBuffer *b = nullptr;
        EXPECT_EQ(chanAllocBuf_(&b, static_cast<int>(bytes.size())), 0);
        memcpy(b->data, bytes.data(), bytes.size());
        b->len = static_cast<uint32_t>(bytes.size());
        // Setting pos by hand stands for a partial write without sending anything.
        b->pos = sent;
        // The channel holds the buffer from here on; the returned pointer is for inspecting it
        // while it stays queued.
        EXPECT_EQ(chanEnqueue_(chan, b), 0);
        return b;
    }
};

TEST_F(Dumps, BacklogCountsBuffersAndKilobytesOfNonEmptyQueues)
{
    // Both of this channel's queues stay empty, and its dump must add no line to the log.
    PeeredChannel quiet;
    PeeredChannel busy;
    // Three buffers of 1000 bytes make 3000, shown as 2 K because the division by 1024 drops the
    // rest. The two small messages received below come to 0 K the same way.
    for (int i = 0; i < 3; i++)
        queue(busy.chan, std::string(1000, 'x'));
    std::string msg = frameHeader(8) + "12345678";
    sendAll(busy.peer, msg + msg);
    ASSERT_TRUE(waitReadable(busy.fd()));
    // A step assembles one message at most, so two messages take two steps, and the second must
    // ask for more because the first is still queued.
    doread(busy.chan, nullptr, 1);
    doread(busy.chan, nullptr, 1);

    StderrCapture cap;
    dump_channel_backlog(quiet.chan, 6, "tester");
    dump_channel_backlog(busy.chan, 6, "tester");
    std::string b = std::to_string(busy.chan);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()), "6 tester/dump_channel_backlog: sending buffer of the channel [" + b +
                              "] has [3] buffers and [2 K] data\n"
                              "6 tester/dump_channel_backlog: receiving buffer of the channel [" +
                              b + "] has [2] buffers and [0 K] data\n");
}

TEST_F(Dumps, ArgumentErrorsAreLoggedAtLevelThree)
{
    PeeredChannel pc;
    std::string index = std::to_string(chanIndex_());
    // The error lines print the caller's address, not its text, so the calls and the expected
    // strings must share this one pointer.
    const char *caller = "tester";
    StderrCapture cap;
    dump_channel_backlog(-1, 7, caller);
    // chanIndex_() is one past the highest index accepted, so passing it tests the upper edge. The
    // requested level 7 is ignored for errors, which are logged at 3.
    dump_channel(chanIndex_(), 7, caller);
    dump_channel(pc.chan, 7, nullptr);
    dump_buffer(nullptr, 7);
    // The list names a live channel's descriptor, so a count of 0 that was not refused could free
    // it; the state check at the end shows that the channel is untouched.
    int fds[1] = {pc.fd()};
    clean_illchannels(nullptr, 1, caller);
    clean_illchannels(fds, 0, caller);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 dump_channel_backlog: Invalid argument.( chfd -1 chanIndex " + index + " caller " +
                  hex(caller) + ")\n"
                  "3 dump_channel: Invalid argument.( chfd " + index + " chanIndex " + index +
                  " caller " + hex(caller) + ")\n"
                  "3 dump_channel: Invalid argument.( chfd " + std::to_string(pc.chan) +
                  " chanIndex " + index + " caller 0)\n"
                  "3 dump_buffer: Invalid argument. The buffer is NULL.\n"
                  "3 clean_illchannels: Invalid argument.( openfd 0 num 1 caller " + hex(caller) +
                  ")\n"
                  "3 clean_illchannels: Invalid argument.( openfd " + hex(fds) + " num 0 caller " +
                  hex(caller) + ")\n");
    EXPECT_EQ(slotOf(pc.chan).state, CH_CONNECTED);
}

TEST_F(Dumps, ChannelDumpShowsBothRingsAndWholeHeadersOnly)
{
    PeeredChannel pc;
    baseChanBuffer *out = queue(pc.chan, frameHeader(8, 7) + "12345678");
    // Ten bytes are less than a header in either mode, so this buffer gets its own line in the
    // dump but no header line after it.
    sendAll(pc.peer, frameHeader(4).substr(0, 10));
    ASSERT_TRUE(waitReadable(pc.fd()));
    doread(pc.chan, nullptr, 0);
    const baseChannel &c = slotOf(pc.chan);
    baseChanBuffer *in = c.recv->forw;
    ASSERT_EQ(in->pos, 10u);

    StderrCapture cap;
    dump_channel(pc.chan, 7, "tester");
    std::string log = kivtest::baseLogTexts(cap.take());
    // Rebuilds the line for one ring node from its current fields. It serves the ring heads too,
    // since the dump lists each head before the buffers linked to it.
    auto line = [](const baseChanBuffer *b) {
        return "7 dump_buffer: Dumping buffer " + hex(b) + " (forw " + hex(b->forw) + " back " +
               hex(b->back) + " data " + hex(b->data) + " pos " + std::to_string(b->pos) +
               " len " + std::to_string(b->len) + " stashed 0)\n";
    };
    EXPECT_EQ(log, "7 tester/dump_channel: Dumping channel " + std::to_string(pc.chan) +
                       " (handle " + std::to_string(pc.fd()) +
                       " type 1 state 3 prestate 0 chanerr 0 send " + hex(c.send) + " recv " +
                       hex(c.recv) + " revents2 0 flag 0)\n"
                       "7 tester/dump_channel: Dumping sending buffer list of the channel :\n" +
                       line(c.send) + line(out) + "7 dump_buffer: Dumping header of data " +
                       hex(out->data) +
                       " (opcode 7 refcode 0 version 34 pktnum 0 reserved0 0 length 8, "
                       "reserved1 0 reserved2 0 checkSum 0)\n"
                       "7 tester/dump_channel: Dumping receiving buffer list of the channel :\n" +
                       line(c.recv) + line(in));
}

TEST_F(Dumps, SummaryTotalsBothQueues)
{
    PeeredChannel pc;
    // The first buffer counts 300 of its 1000 bytes as written, so the totals are 3000 in all, 300
    // sent and 2700 left over three buffers.
    queue(pc.chan, std::string(1000, 'a'), 300);
    queue(pc.chan, std::string(1000, 'b'));
    queue(pc.chan, std::string(1000, 'c'));
    TcpPair raw;
    int r = chanOpenSock_(raw.a, CHAN_OP_RAW);
    ASSERT_GE(r, 0);
    // The channel has taken over the descriptor, so the pair must not close it as well.
    raw.a = -1;

    StderrCapture cap;
    // Index -1 prints nothing, and the raw channel prints only its first line, without the two
    // queue lines.
    printChanData("tester", 6, -1);
    printChanData("tester", 6, pc.chan);
    printChanData("tester", 6, r);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()), "6 tester: channel id: <" + std::to_string(pc.chan) + ">, socket <" +
                              std::to_string(pc.fd()) +
                              ">, type <1>, state <3>, prestate <0>, chanerr<0>.\n"
                              "6 \tsend: totalLen <3000>, totalSent <300>, totalLeft <2700>, "
                              "totalNum <3>\n"
                              "6 \trecv: totalLen <0>, totalSent <0>, totalLeft <0>, totalNum <0>\n"
                              "6 tester: channel id: <" + std::to_string(r) + ">, socket <" +
                              std::to_string(chanSock_(r)) +
                              ">, type <1>, state <3>, prestate <0>, chanerr<0>.\n");
}

TEST_F(Dumps, IllChannelIsFreedAndItsDescriptorLeftOpen)
{
    PeeredChannel kept;
    PeeredChannel ill;
    queue(ill.chan, std::string(100, 'q'));
    int fd = ill.fd();
    // No channel has descriptor 9999, so that entry must be passed over silently: the log has to
    // begin with the message about the second one.
    int list[2] = {9999, fd};
    StderrCapture cap;
    clean_illchannels(list, 2, "tester");
    std::string log = kivtest::baseLogTexts(cap.take());
    // Position 0 makes this a prefix check; the rest of the channel's dump may follow.
    EXPECT_EQ(log.find("4 tester/clean_illchannels: Internal error. The handle " +
                       std::to_string(fd) +
                       " in the channel is invalid. The channel will be freed.\n"
                       "4 clean_illchannels/dump_channel: Dumping channel " +
                       std::to_string(ill.chan) + " (handle " + std::to_string(fd)),
              0u)
        << log;
    EXPECT_EQ(slotOf(ill.chan).state, CH_FREE);
    EXPECT_EQ(slotOf(ill.chan).handle, -1);
    EXPECT_EQ(slotOf(ill.chan).send, nullptr);
    EXPECT_EQ(slotOf(kept.chan).state, CH_CONNECTED);
    // The slot is free, but the descriptor belongs to someone else and has to go on working.
    ASSERT_TRUE(isOpen(fd));
    sendAll(fd, "still mine");
    char buf[16] = {};
    // The text is exactly 10 bytes. Had the 100 queued bytes been flushed while freeing the
    // channel, the peer would read q's here first.
    EXPECT_EQ(recv(ill.peer, buf, 10, MSG_WAITALL), 10);   // nothing queued went out
    EXPECT_STREQ(buf, "still mine");
    // The freed slot no longer refers to the descriptor, so the case closes it itself.
    close(fd);
}

TEST_F(Dumps, CloseDumpsTheChannelWhenCommunicationIsTraced)
{
    PeeredChannel pc;
    // logclass is shared by the whole process; it is put back before the checks so that later
    // cases do not log this trace.
    int saved = logclass;
    logclass |= kiv::baselc::LC_COMM;
    StderrCapture cap;
    EXPECT_EQ(chanClose_(pc.chan), 0);
    std::string log = kivtest::baseLogTexts(cap.take());
    logclass = saved;
    EXPECT_EQ(log.find("7 chanClose_/dump_channel: Dumping channel " + std::to_string(pc.chan) +
                       " (handle "),
              0u)
        << log;
    // The dump reaches the receiving ring, so it is made while the channel still has its queues.
    EXPECT_NE(log.find("Dumping receiving buffer list of the channel :"), std::string::npos);
}

}  // namespace
