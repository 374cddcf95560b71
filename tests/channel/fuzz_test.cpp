// Drives seeded hostile frame streams from raw loopback peers into the reader
// through the poll loop, the test acting as the loop's owner: every channel must
// deliver exactly the whole messages its stream allows and end failed, with
// nothing left allocated (the sanitizers check the last part).
#include <map>
#include <memory>

#include "tests/channel/framegen.h"

using namespace chantest;

namespace {

struct PeerRun {
    std::unique_ptr<Peer> peer;
    framegen::Stream stream;
    std::vector<size_t> pieces;
    size_t next = 0;    // next piece
    size_t offset = 0;  // bytes of the stream sent
    bool closed = false;
    std::vector<std::string> delivered;
    bool ended = false;  // its channel failed and was closed
};

// Sends what the peer's socket takes of its next pieces; closes after the last.
void feed(PeerRun &r)
{
    if (r.closed)
        return;
    if (r.next < r.pieces.size()) {
        size_t n = r.pieces[r.next];
        ssize_t w = ::send(r.peer->fd(), r.stream.bytes.data() + r.offset, n,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            r.offset += static_cast<size_t>(w);
            if (static_cast<size_t>(w) == n)
                r.next++;
            else
                r.pieces[r.next] -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            r.next = r.pieces.size();  // the layer closed on us: nothing more to send
        }
        return;
    }
    r.peer->close();
    r.closed = true;
}

}  // namespace

TEST(ChannelFuzz, HostileFrameStreamsDeliverExactlyTheWholeMessagesAndEndFailed)
{
    init({.opCheck = framegen::opCheck});
    int port = 0;
    chanRecord *listener = listenAny(&port);
    ASSERT_NE(listener, nullptr);

    const uint32_t baseSeed = 0x6b69760a;
    const int rounds = 40;
    const int peersPerRound = 16;
    for (int round = 0; round < rounds; round++) {
        uint32_t seed = baseSeed + static_cast<uint32_t>(round);
        SCOPED_TRACE("seed " + std::to_string(seed));
        framegen::Generator gen(seed);

        std::vector<PeerRun> runs(peersPerRound);
        std::map<int, size_t> byPort;  // peer's local port -> run
        for (size_t i = 0; i < runs.size(); i++) {
            runs[i].peer = std::make_unique<Peer>(port);
            ASSERT_TRUE(runs[i].peer->connected());
            runs[i].stream = gen.stream();
            runs[i].pieces = gen.pieces(runs[i].stream.bytes.size());
            byPort[runs[i].peer->localPort()] = i;
        }
        std::map<chanRecord *, size_t> owner;

        int passes = 0;
        auto allEnded = [&] {
            for (const PeerRun &r : runs)
                if (!r.ended)
                    return false;
            return true;
        };
        while (!allEnded() && passes++ < 20000) {
            for (PeerRun &r : runs)
                feed(r);
            list_t *out = nullptr;
            _chanPoll_(nullptr, 0, &out, 5);

            // The owner's walk: accept, take ready messages, close failed channels.
            for (auto *ch = reinterpret_cast<chanRecord *>(out->forw);
                 ch != reinterpret_cast<chanRecord *>(out); ch = ch->forw) {
                if (ch == listener) {
                    if (ch->pollFlags == CHAN_POLL_READY)
                        while (hasMoreAccept4Chan(listener)) {
                            chanRecord *c = _chanAccept_(listener);
                            if (c == nullptr)
                                break;
                            int pp = sockaddr_getport(reinterpret_cast<struct sockaddr *>(&c->peer));
                            ASSERT_EQ(byPort.count(pp), 1u);
                            owner[c] = byPort[pp];
                        }
                    continue;
                }
                if (ch->state == CHAN_DORMANT || owner.count(ch) == 0)
                    continue;
                PeerRun &r = runs[owner[ch]];
                if (ch->pollFlags == CHAN_POLL_READY) {
                    chanBuffer *b = _chanDequeue_(ch);
                    ASSERT_NE(b, nullptr);
                    ASSERT_EQ(b->position, b->length);
                    ASSERT_EQ(b->length, DAK_HEADER_LEN + decoded(b).length);
                    r.delivered.emplace_back(b->data, static_cast<size_t>(b->length));
                    _chanFreeBuf_(b);
                } else if (ch->pollFlags == CHAN_POLL_FAILED) {
                    r.ended = true;
                    owner.erase(ch);
                    _chanClose_(ch);
                }
            }
        }
        ASSERT_TRUE(allEnded()) << "channels still open after " << passes << " passes";
        for (size_t i = 0; i < runs.size(); i++) {
            SCOPED_TRACE("peer " + std::to_string(i));
            EXPECT_TRUE(runs[i].delivered == runs[i].stream.delivered)
                << runs[i].delivered.size() << " delivered, "
                << runs[i].stream.delivered.size() << " expected";
        }
    }
    // Only the listener is left; the next pass recycles every closed record.
    list_t *out = nullptr;
    _chanPoll_(nullptr, 0, &out, 0);
    EXPECT_EQ(kiv::chanActive()->count, 1);
}
