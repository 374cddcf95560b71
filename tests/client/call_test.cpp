/*
 * Checks how a client handle exchanges requests and replies with the master, above all when
 * something other than the awaited reply arrives. A test gives Session::open a script that plays
 * the master, then makes client calls in the order the script expects them; the two sequences have
 * to match. Events met during a wait go to the handle's eventQueue, which the tests read by code
 * or by record. Requests that timed out leave a mark in the handle's owed list, so that their late
 * replies can be told from current ones. The backup tests encode requests themselves and send them
 * through calldakkd, since the queued events depend on the request's bytes as well as on the
 * reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "tests/client/peer.h"
#include "tests/support/daemon_log_env.h"
#include "tests/support/support.h"
#include "wire/allocreply.h"
#include "wire/releasereq.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::queuedCodes;
using clienttest::Session;
using clienttest::unameBody;

// A one-shot signal between the master's script and the test.
class Signal {
public:
    // The flag is set under the lock and stays up, so a raise that comes before the wait is not
    // lost.
    void raise()
    {
        std::lock_guard<std::mutex> l(m_);
        up_ = true;
        cv_.notify_all();
    }
    // Gives false after ten seconds, so a script that got stuck fails the test and does not hang
    // it. The predicate also covers wake-ups without a raise.
    bool wait()
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return up_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool up_ = false;
};



TEST(Exchange, PushedEventsMetWhileWaitingAreQueuedInOrder)
{
    Session s;
    const std::string pushed51 = clienttest::containerStateBody("container-7");
    const std::string pushed27 = Body().s("alloc-9").s("consumer").i(0).s("client").i(0);
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(0);
        // Both events are sent ahead of the reply, so dak_uname has to pass over them and go on
        // waiting for operation 1.
        c.send(51, 0, pushed51);
        c.send(27, 0, pushed27);
        c.send(1, 0, unameBody("cluster-a"));
        c.expect(0);
        c.send(110, 44, "");
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    dakname *name = dak_uname(h);
    ASSERT_NE(name, nullptr) << dak_errno;
    EXPECT_STREQ(name->clusterName, "cluster-a");
    dak_free_uname(name);
    // The codes are not the wire operations: 51 is queued as code 3 and 27 as code 1, in the order
    // they were sent.
    ASSERT_EQ(queuedCodes(h), (std::vector<int>{3, 1}));
    // visitLink only looks; the event stays in the queue, so it must not be freed here.
    auto *first = static_cast<dak_message_t *>(visitLink(h->eventQueue));
    auto *change = static_cast<containerstatechg *>(first->content);
    EXPECT_STREQ(change->containerId, "container-7");
    EXPECT_STREQ(change->allocId, "alloc-1");

    dak_errno = 0;
    EXPECT_EQ(dak_uname(h), nullptr);
    // The master answered with the error operation 110 in place of 1, and its status 44 becomes
    // dak_errno.
    EXPECT_EQ(dak_errno, 44);
    EXPECT_EQ(h->lastIO > 0, true);
    // The count of waiting calls has to be back at zero after a failed exchange as well as after a
    // good one.
    EXPECT_EQ(h->awaitingReply, 0);
    // The queued events are released with the handle.
}

TEST(Exchange, OnlyEventsAreQueued)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(22);
        c.send(999, 0, "abcd");            // no event
        c.send(51, 0, "");                 // an event without a body
        c.send(26, 0, Body().i(0).s("x").i(0));
        c.send(23, 0, "");
        c.expect(22);
        c.send(26, 0, Body().i(0).s("x").i(0));
        c.send(23, 0, "");
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dak_halt(h), 0);
    // Of the three messages ahead of the reply only the reclaim, operation 26, is kept; the other
    // two vanish without disturbing the exchange.
    EXPECT_EQ(queuedCodes(h), (std::vector<int>{2}));
    // A handle registered through the extended registration gets reclaims as code 6.
    h->flags |= 2;
    EXPECT_EQ(dak_halt(h), 0);
    // The code is chosen when the event is queued: the first reclaim keeps its 2 although the flag
    // was set afterwards.
    EXPECT_EQ(queuedCodes(h), (std::vector<int>{2, 6}));
}

TEST(Exchange, ReplyStatusAndErrorReplies)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(22);
        c.send(23, 4, "abcd");
        c.expect(22);
        c.send(23, 4, "");
        c.expect(22);
        c.send(110, 44, "");
        c.expect(22);
        c.send(23, 0, "");
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    // The primitive hands over the reply; its status is the caller's to test.
    char req[DAK_HEADER_LEN];
    // The request is a bare header, so the buffer of DAK_HEADER_LEN bytes is exactly enough and no
    // body is encoded.
    struct header hdr;
    initheader(&hdr);
    hdr.operation = 22;
    XDR x;
    xdrmem_create(&x, req, sizeof(req), XDR_ENCODE);
    ASSERT_TRUE(xdr_header(&x, &hdr));
    xdr_destroy(&x);
    char *body = nullptr;
    // The 4 returned is the length of the body, which happens to equal the status; the status
    // itself is in hdr. A reply with status 18 and no body gives 0 in the backup test below.
    EXPECT_EQ(calldakkd(h, req, sizeof(req), &hdr, &body, 23), 4);
    EXPECT_EQ(hdr.status, 4);
    // The body is a heap buffer that the caller frees. It is compared by length, with no reliance
    // on a closing zero.
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, 4), "abcd");
    free(body);

    struct Case {
        int result, err;
    };
    // The public call does test the status: 4 in a normal reply and 44 in an error reply both turn
    // into -1 with that number, and status 0 is success. The rows follow the script from its
    // second request on.
    for (const Case c : {Case{-1, 4}, Case{-1, 44}, Case{0, 0}}) {
        dak_errno = 0;
        EXPECT_EQ(dak_halt(h), c.result);
        EXPECT_EQ(dak_errno, c.err);
    }
}

TEST(Exchange, RecoveringHandleFailsAtOnce)
{
    Session s;
    // The script sees only the close, which proves that the call fails before anything is sent.
    dak_handle_t *h = s.open([&](Conn &c) { EXPECT_TRUE(c.closedByClient()); });
    ASSERT_NE(h, nullptr);
    h->recovering = 1;
    dak_errno = 0;
    EXPECT_EQ(dak_uname(h), nullptr);
    EXPECT_EQ(dak_errno, 64);
    h->recovering = 0;
}

TEST(Exchange, TimeOutLostConnectionAndOversizedBody)
{
    Session s("KIV_READ_TIMEOUT=1\n");
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(22);  // and no answer
        c.expect(24);
        // The header announces one byte more than the limit while no body follows, so the client
        // has to decide from the length alone.
        c.send(25, 0, "", CHAN_MAX_BODY + 1);
        EXPECT_TRUE(c.closedByClient());
    });
    ASSERT_NE(h, nullptr);
    dak_errno = 0;
    EXPECT_EQ(dak_halt(h), -1);
    // A time-out leaves the connection open: the reboot request that follows still reaches the
    // script.
    EXPECT_EQ(dak_errno, 27);
    EXPECT_STREQ(dak_strerror(27), "Operation timed out");
    // A body above 64 MiB cannot be read: the exchange fails and the connection is
    // shut down.
    dak_errno = 0;
    EXPECT_EQ(dak_reboot(h), -1);
    EXPECT_EQ(dak_errno, 13);
    s.finish();
    dak_errno = 0;
    // The oversized body gave 13 and cost the connection; from then on a call fails with 26.
    EXPECT_EQ(dak_reboot(h), -1);
    EXPECT_EQ(dak_errno, 26);
}

TEST(Exchange, LateReplyIsNotTakenForTheNextOne)
{
    Session s("KIV_READ_TIMEOUT=1\n");
    Signal lateSent;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(0);
        // Two seconds against a read time-out of one, so the client has given up by the time the
        // answer is sent.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        c.send(1, 0, unameBody("late"));
        lateSent.raise();
        c.expect(0);
        c.send(1, 0, unameBody("fresh"));
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    dak_errno = 0;
    EXPECT_EQ(dak_uname(h), nullptr);
    EXPECT_EQ(dak_errno, 27);
    // The second call must not start before the late reply is on its way, otherwise the order on
    // the connection would be left to chance. Both replies have operation 1, so only the owed mark
    // keeps "late" from being taken for "fresh".
    ASSERT_TRUE(lateSent.wait());
    kivtest::StderrCapture cap;
    dakname *name = dak_uname(h);
    std::string log = kivtest::logTexts(cap.take());
    ASSERT_NE(name, nullptr) << dak_errno;
    EXPECT_STREQ(name->clusterName, "fresh");
    dak_free_uname(name);
    EXPECT_NE(log.find("calldakkd: dropping the late reply 1 of a request that timed out"), std::string::npos)
        << log;
    // Dropping the late reply settles the mark; one that stayed would cost a later call its reply.
    EXPECT_EQ(h->owedCount, 0);
}

TEST(Exchange, OwedReplyRules)
{
    struct Case {
        const char *name;
        std::vector<int> owed;
        int operation, expected;
        bool dropped;
        std::vector<int> left;
    };
    // Replies come in the order of the requests, and the rules follow from that. With {1, 7} owed,
    // a 7 is dropped and clears the list, because the 1 before it can no longer arrive; a 1 is
    // dropped and leaves {7}. An error reply carries no operation of its own and counts for the
    // oldest request, while an event says nothing about replies and leaves the list alone.
    const Case cases[] = {
        {"nothing owed", {}, 1, 1, false, {}},
        {"the owed reply", {1}, 1, 1, true, {}},
        {"an error reply answers the timed-out request", {1}, 110, 5, true, {}},
        {"the current reply first: the owed one will not come", {1}, 5, 5, false, {}},
        {"a pushed event keeps the mark", {1}, 51, 5, false, {1}},
        {"a later owed reply: the older one will not come", {1, 7}, 7, 5, true, {}},
        {"the oldest of two", {1, 7}, 1, 7, true, {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No connection is needed: the two functions work on the owed list of the handle, and a
        // zeroed handle owes nothing.
        dak_handle_t h{};
        for (int op : c.owed)
            kiv::noteOwedReply(&h, op);
        EXPECT_EQ(kiv::dropOwedReply(&h, c.operation, c.expected), c.dropped);
        EXPECT_EQ(std::vector<int>(h.owed, h.owed + h.owedCount), c.left);
    }
    // The mark is bounded; the oldest gives way.
    dak_handle_t h{};
    // The numbers start at 100 and run two past the capacity, so 100 and 101 are pushed out and
    // 102 is the oldest left.
    for (int i = 0; i < DAK_MAX_OWED + 2; i++)
        kiv::noteOwedReply(&h, 100 + i);
    EXPECT_EQ(h.owedCount, DAK_MAX_OWED);
    EXPECT_EQ(h.owed[0], 102);
}

TEST(Exchange, ThreadsSharingAHandleGetTheirOwnReplies)
{
    Session s;
    constexpr int kPerThread = 20;
    dak_handle_t *h = s.open([&](Conn &c) {
        for (int i = 0; i < 2 * kPerThread; i++) {
            clienttest::Message m = c.expect(61);
            // Each answer names the requirement it answers.
            XDR x;
            xdrmem_create(&x, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
            char *req = nullptr;
            EXPECT_TRUE(xdr_string2(&x, &req));
            xdr_destroy(&x);
            // The status depends on the text of the request, 0 for "ok" and 38 for the rest, so a
            // thread that got the other's reply would notice.
            c.send(62, std::string(req).rfind("ok", 0) == 0 ? 0 : 38, "");
            free(req);
        }
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    std::atomic<int> wrong{0};
    auto worker = [&](const char *prefix, int want) {
        for (int i = 0; i < kPerThread; i++) {
            std::string req = std::string(prefix) + std::to_string(i);
            int rc = dak_verifyresreq(h, req.c_str());
            // dak_errno is read in the thread whose call failed, while the other thread goes on
            // with successful calls; the 38 has to survive that.
            if (rc != want || (rc < 0 && dak_errno != 38))
                wrong++;
        }
    };
    std::thread a(worker, "ok-", 0);
    std::thread b(worker, "bad-", -1);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A handle that registered with a callback table, as far as the backup events need.
void registerHandle(dak_handle_t *h, int flags)
{
    // The test frees none of these blocks: they are heap memory because they belong to the handle
    // from here on.
    h->registerreq = static_cast<dak_registerreq *>(calloc(1, sizeof(dak_registerreq)));
    h->registerreq->name = strdup("client-1");
    h->registerreq->callbacks = static_cast<dak_callbacks_t *>(calloc(1, sizeof(dak_callbacks_t)));
    h->flags |= flags;
}

// An encoded request: header with op, body through fn.
template <class F>
std::string encodeRequest(int op, F &&fn)
{
    // A request has to fit into 4096 bytes; a larger one fails the expectation on encoding. Only
    // the bytes really written are returned, as xdr_getpos reports them.
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    struct header hdr;
    initheader(&hdr);
    hdr.operation = op;
    // xdr_encodemsg takes a plain function and a context pointer, so a lambda without captures
    // casts the context back to fn. This needs F to be no reference: pass fn as a temporary, since
    // a named lambda would make F a reference type and F * would not compile.
    auto tramp = [](XDR *xdrs, void *ctx, struct header *hd) -> bool_t { return (*static_cast<F *>(ctx))(xdrs, hd); };
    EXPECT_TRUE(xdr_encodemsg(&x, &fn, &hdr, tramp));
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

std::string freeRequest(const char *allocId)
{
    return encodeRequest(10, [&](XDR *x, header *) {
        char *id = const_cast<char *>(allocId);
        return xdr_string2(x, &id);
    });
}

std::string releaseRequest(const char *allocId, int flags)
{
    // Host h1 with 2 slots and h2 with 1; the backup event is later expected to carry the same two
    // entries.
    dak_host hosts[2] = {{const_cast<char *>("h1"), 2}, {const_cast<char *>("h2"), 1}};
    dak_releasereq req{};
    req.allocId = const_cast<char *>(allocId);
    req.hostCount = 2;
    req.hosts = hosts;
    req.flags = flags;
    return encodeRequest(47, [&](XDR *x, header *hd) { return xdr_dak_releasereq(x, &req, hd) != 0; });
}

int exchangeRaw(dak_handle_t *h, std::string req, int expected)
{
    // Left unset, as the exchange fills it from the reply. A null body pointer says that the
    // reply's body is not wanted, and req is taken by value because calldakkd needs a writable
    // buffer.
    struct header hdr;
    return calldakkd(h, req.data(), static_cast<int>(req.size()), &hdr, nullptr, expected);
}

TEST(BackupEvents, QueuedAfterFreesAndReleasesOfARegisteredHandle)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        // One status for each of the requests a0 to a6 in turn, so a2 gets 18 and a3 gets 5. The
        // reply operation is the request's plus one: 10 gives 11 and 47 gives 48.
        for (int status : {0, 0, 18, 5, 0, 0, 0}) {
            clienttest::Message m = c.expect();
            c.send(m.hdr.operation + 1, status, "");
        }
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    // Not registered: nothing is queued.
    EXPECT_EQ(exchangeRaw(h, freeRequest("a0"), 11), 0);
    EXPECT_TRUE(queuedCodes(h).empty());

    registerHandle(h, 0);
    EXPECT_EQ(exchangeRaw(h, freeRequest("a1"), 11), 0);
    EXPECT_EQ(exchangeRaw(h, releaseRequest("a2", 0), 48), 0);     // status 18 still counts
    EXPECT_EQ(exchangeRaw(h, releaseRequest("a3", 0), 48), 0);     // status 5 does not
    EXPECT_EQ(exchangeRaw(h, releaseRequest("a4", 0x20), 48), 0);  // asks for no backup
    // Of a1 to a4 only a1 and a2 leave an event; code 16 is the plain record.
    ASSERT_EQ(queuedCodes(h), (std::vector<int>{16, 16}));

    // popLink takes the event out of the queue, so from here the test owns it and frees it with
    // dak_free_message.
    auto *m = static_cast<dak_message_t *>(popLink(h->eventQueue));
    auto *rec = static_cast<dak_allocreclaim *>(m->content);
    ASSERT_EQ(rec->reclaimCount, 1);
    EXPECT_STREQ(rec->reclaims[0].allocId, "a1");
    // Freeing gives up the whole allocation: scope 1 and no hosts. A release has scope 0 and lists
    // the hosts from the request, as a2 shows.
    EXPECT_EQ(rec->reclaims[0].reclaimScope, 1);
    EXPECT_EQ(rec->reclaims[0].hostCount, 0);
    dak_free_message(m);
    m = static_cast<dak_message_t *>(popLink(h->eventQueue));
    rec = static_cast<dak_allocreclaim *>(m->content);
    EXPECT_STREQ(rec->reclaims[0].allocId, "a2");
    EXPECT_EQ(rec->reclaims[0].reclaimScope, 0);
    ASSERT_EQ(rec->reclaims[0].hostCount, 2);
    EXPECT_STREQ(rec->reclaims[0].hosts[1].hostName, "h2");
    EXPECT_EQ(rec->reclaims[0].hosts[1].slots, 1);
    dak_free_message(m);

    // The extended registration gets the extended record.
    h->flags |= 2;
    EXPECT_EQ(exchangeRaw(h, freeRequest("a5"), 11), 0);
    EXPECT_EQ(exchangeRaw(h, releaseRequest("a6", 0), 48), 0);
    // Both events of code 16 were popped above, so just the two new ones are left. Their reclaims
    // are an array of pointers, not of records.
    ASSERT_EQ(queuedCodes(h), (std::vector<int>{17, 17}));
    m = static_cast<dak_message_t *>(visitLink(h->eventQueue));
    auto *ext = static_cast<dak_allocreclaim_ext *>(m->content);
    ASSERT_EQ(ext->reclaimCount, 1);
    EXPECT_STREQ(ext->reclaims[0]->allocId, "a5");
    EXPECT_EQ(ext->reclaims[0]->reclaimScope, 1);
    // Both stay queued and are released with the handle.
}

}  // namespace
