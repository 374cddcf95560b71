// Reading events from a scripted master: bursts merged, operations outside the
// event table refused, late replies dropped; the backup of multi-dimensional grants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakrecover.h"
#include "client/libmem.h"
#include "tests/client/peer.h"
#include "tests/wire/md_support.h"
#include "wire/md_events.h"

namespace {

using clienttest::Conn;
using clienttest::Session;

std::string str(const kivtest::Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// The body of a pushed grant 312 for allocId with one decision per id, each with a
// host attribute list.
std::string grantBody(const char *allocId, std::initializer_list<const char *> ids, double unit = 1.0)
{
    // The reply starts with an empty decision list, so freeing the bare pointer array on the next
    // line is enough before larger arrays take its place. Everything attached afterwards belongs
    // to r and goes with the single kiv_free_allocreply_md at the end.
    kiv_allocreply_md *r = mdtest::allocReply(allocId, {});
    free(r->decisions);
    r->decisionCount = static_cast<int>(ids.size());
    r->decisions = static_cast<kiv_decision_md **>(calloc(ids.size(), sizeof(kiv_decision_md *)));
    r->hostAttrCount = static_cast<int>(ids.size());
    r->hostAttrs = static_cast<kiv_hostattr_md **>(calloc(ids.size(), sizeof(kiv_hostattr_md *)));
    int i = 0;
    for (const char *id : ids) {
        // The id doubles as the host name and as the attribute name, so a test can tell from
        // either array which pushed grant an entry came from. For {"a1", "a2"}, entry 1 holds
        // decision a2 and an attribute a2 with the value 1.
        r->decisions[i] = mdtest::decision(id, allocId, id, mdtest::unitOf({unit}));
        r->hostAttrs[i] = mdtest::hostAttrs({mdtest::attribute(id, mdtest::intValue(i))});
        i++;
    }
    std::string body = str(mdtest::bodyOf(mdtest::encodeMessage<xdr_kiv_allocreply_md>(312, &r)));
    kiv_free_allocreply_md(r);
    return body;
}

std::string reclaimBody(const char *client, const char *decisionId)
{
    // This struct lives on the stack and only borrows the client name and the address of d. That
    // is why d alone is freed below: releasing the whole reclaim would also try to free the
    // caller's string.
    kiv_allocreclaim_md r{};
    r.clientName = const_cast<char *>(client);
    r.reclaimType = 3;
    kiv_decision_md *d = mdtest::decision(decisionId, "A", "h1", nullptr);
    r.decisionCount = 1;
    r.decisions = &d;
    std::string body = str(mdtest::bodyOf(mdtest::encodeMessage<xdr_kiv_allocreclaim_md>(315, &r)));
    kiv_free_decision_md(d);
    return body;
}

// Pushes the messages, then answers the name request that collects them.
void pushThenAnswer(Conn &c, const std::vector<std::pair<int, std::string>> &pushes)
{
    // The order matters. The request has to arrive first, and the pushes go out ahead of its
    // reply, so the client meets them while it waits for that reply and has to queue them.
    c.expect(0);
    for (const auto &p : pushes)
        c.send(p.first, 0, p.second);
    c.send(1, 0, clienttest::unameBody("cluster-a"));
}

void collect(dak_handle_t *h)
{
    // The name itself is of no interest. The call makes the client read up to the reply, after
    // which the pushed events sit in the queue of h.
    dakname *n = dak_uname(h);
    ASSERT_NE(n, nullptr) << dak_errno;
    dak_free_uname(n);
}

std::vector<std::string> decisionIds(const kiv_decision_md *const *ds, int n)
{
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++)
        ids.emplace_back(ds[i]->decisionId);
    return ids;
}

// Queued are A{a1,a2}, B{b1}, A{a3}. The first read returns A with a1, a2, a3, reaching past B to
// the later grant of the same allocation; the second read returns B.
TEST(ReadEvents, GrantsOfOneAllocationAreMergedInQueueOrder)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        pushThenAnswer(c, {{312, grantBody("A", {"a1", "a2"})},
                           {312, grantBody("B", {"b1"})},
                           {312, grantBody("A", {"a3"})}});
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    collect(h);
    // Operation 312 on the wire becomes event code 9 in the queue. Nothing is merged yet, since
    // merging happens in dak_read.
    ASSERT_EQ(clienttest::queuedCodes(h), (std::vector<int>{9, 9, 9}));
    // The wait counts what the request queued and what each read took, merged events
    // included; the socket has nothing more.
    struct timeval none = {0, 0};
    EXPECT_EQ(dak_select(h, &none), 1);

    dak_message_t m{};
    ASSERT_EQ(dak_read(h, &m), 0);
    ASSERT_EQ(m.code, 9);
    auto *r = static_cast<kiv_allocreply_md *>(m.content);
    EXPECT_STREQ(r->allocId, "A");
    EXPECT_EQ(decisionIds(r->decisions, r->decisionCount), (std::vector<std::string>{"a1", "a2", "a3"}));
    // Host attributes are merged along with the decisions, so the third entry must be the one that
    // came with a3.
    ASSERT_EQ(r->hostAttrCount, 3);
    EXPECT_STREQ(r->hostAttrs[2]->attributes[0]->name, "a3");
    dak_clear_message(&m);
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.content, nullptr);
    // The second grant of A has left the queue with the merge, and B has kept its place.
    EXPECT_EQ(clienttest::queuedCodes(h), (std::vector<int>{9}));
    EXPECT_EQ(dak_select(h, &none), 1);
    ASSERT_EQ(dak_read(h, &m), 0);
    EXPECT_STREQ(static_cast<kiv_allocreply_md *>(m.content)->allocId, "B");
    dak_clear_message(&m);
    EXPECT_EQ(dak_select(h, &none), 0);
}

// Reclaims arrive as operation 315 and are read as code 11. Here r1 and r2 share client X but have
// a grant between them, while r2 and r3 are neighbours with different clients, so neither pair may
// be merged.
TEST(ReadEvents, ReclaimsAreNotMergedAcrossAGrant)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        pushThenAnswer(c, {{315, reclaimBody("X", "r1")},
                           {312, grantBody("A", {"a1"})},
                           {315, reclaimBody("X", "r2")},
                           {315, reclaimBody("Y", "r3")}});
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    collect(h);
    dak_message_t m{};
    ASSERT_EQ(dak_read(h, &m), 0);
    ASSERT_EQ(m.code, 11);
    auto *r = static_cast<kiv_allocreclaim_md *>(m.content);
    EXPECT_EQ(decisionIds(r->decisions, r->decisionCount), (std::vector<std::string>{"r1"}));
    dak_clear_message(&m);
    // All three later events are still queued, which shows that the read of r1 did not take r2
    // from behind the grant.
    EXPECT_EQ(clienttest::queuedCodes(h), (std::vector<int>{9, 11, 11}));
    // Behind the grant, R2 takes no reclaim of another client.
    ASSERT_EQ(dak_read(h, &m), 0);
    dak_clear_message(&m);
    ASSERT_EQ(dak_read(h, &m), 0);
    r = static_cast<kiv_allocreclaim_md *>(m.content);
    EXPECT_EQ(decisionIds(r->decisions, r->decisionCount), (std::vector<std::string>{"r2"}));
    dak_clear_message(&m);
}

TEST(ReadEvents, SocketMessagesOutsideTheTableLateRepliesAndKeepAliveAnswers)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.send(107, 0, "");
        c.send(23, 0, "late");  // the reply of a request that timed out
        c.send(51, 0, "");      // an event without a body
        c.send(999, 0, "abcd");
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    struct timeval none = {0, 0};
    struct timeval wait = {5, 0};
    EXPECT_EQ(dak_select(nullptr, &wait), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_GT(dak_select(h, &wait), 0);
    // The owed reply must be noted before the read that meets operation 23. That read then drops
    // the message with -2 and settles the debt, bringing owedCount back to 0.
    kiv::noteOwedReply(h, 23);
    dak_message_t m{};
    // A result of -2 means that a message was consumed but there is no event to hand out. The
    // first is for 107, the second for the late 23.
    EXPECT_EQ(dak_read(h, &m), -2);
    EXPECT_EQ(dak_read(h, &m), -2);
    EXPECT_EQ(h->owedCount, 0);
    ASSERT_EQ(dak_read(h, &m), 0);
    EXPECT_EQ(m.code, 3);
    EXPECT_EQ(m.content, nullptr);
    EXPECT_GT(dak_select(h, &wait), 0);
    // Operation 999 has no event, so the read fails with -1 and sets dak_errno to 13, unlike the
    // dropped messages above.
    EXPECT_EQ(dak_read(h, &m), -1);
    EXPECT_EQ(dak_errno, 13);
    EXPECT_EQ(dak_read(nullptr, &m), -1);
    EXPECT_EQ(dak_errno, 1);

    // A queued event counts as input at once, without the socket.
    dak_message_t *q = static_cast<dak_message_t *>(calloc(1, sizeof(dak_message_t)));
    q->code = 5;
    // The message is allocated on the heap because the queue takes it over; the test does not free
    // q after this call.
    ASSERT_EQ(kiv::queueMessage(h, q), 0);
    EXPECT_EQ(dak_select(h, &none), 1);
    ASSERT_EQ(dak_read(h, &m), 0);
    EXPECT_EQ(m.code, 5);
    dak_clear_message(&m);  // code 5 owns nothing
    EXPECT_EQ(m.code, 0);
    // Code 42 with no content shows that clearing also resets a message whose code has no content
    // to release.
    dak_message_t outside{42, nullptr};
    dak_clear_message(&outside);
    EXPECT_EQ(outside.code, 0);
}

// A multi-dimensional registration without callbacks: no thread, so the test reads
// and dispatches the events itself.
TEST(MdBackup, ADecisionGrantedTwiceIsBackedUpOnce)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(313);
        c.send(314, 0, clienttest::mdRegistrationReply());
        c.send(312, 0, grantBody("X", {"d7"}, 1.0));
        c.send(312, 0, grantBody("X", {"d7"}, 2.0));
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    dak_registerreq reg{nullptr, const_cast<char *>("d"), nullptr, 0, 0};
    kiv_recoveryinfo_md *info = nullptr;
    ASSERT_EQ(kiv_register_md(h, &reg, &info), 0) << dak_errno;
    EXPECT_STREQ(reg.name, "md-client");  // a null name gets the master's
    // Registration stored an allocated string in the caller's struct, so the caller has to free
    // it.
    free(reg.name);
    EXPECT_TRUE(kiv::isMDAPI(h));
    EXPECT_FALSE(h->callbackerValid);
    kiv_free_recoveryinfo_md(info);
    struct timeval wait = {5, 0};
    // The loop counts decisions, not reads. The two grants of X may come merged in one read with
    // two decisions or in two reads with one each, and n reaches 2 either way.
    for (int n = 0; n < 2;) {
        ASSERT_GT(dak_select(h, &wait), 0);
        dak_message_t m{};
        ASSERT_EQ(dak_read(h, &m), 0);
        ASSERT_EQ(m.code, 9);
        n += static_cast<kiv_allocreply_md *>(m.content)->decisionCount;
        // Dispatching records the grant in the backup. It has to come before dak_clear_message,
        // which releases the content.
        EXPECT_EQ(kiv::dispatchMsg(h, m.code, m.content), 0);
        dak_clear_message(&m);
    }
    kiv_recoveryinfo_md *sent = kiv_composite_recoveryinfo(h);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->allocationCount, 1);
    kiv_allocation_md *a = sent->allocations[0];
    EXPECT_STREQ(a->allocId, "X");
    ASSERT_EQ(a->decisionCount, 1);
    EXPECT_STREQ(a->decisions[0]->decisionId, "d7");
    // The second grant of d7 carried 2.0 and the first 1.0, so the backup keeps the latest unit,
    // neither the first nor a sum of 3.0.
    EXPECT_DOUBLE_EQ(a->decisions[0]->unit->values[0]->value.d, 2.0);
    EXPECT_EQ(sent->containerCount, 0);
    EXPECT_EQ(sent->reclaimCount, 0);
    kiv_free_recoveryinfo_md(sent);
}

}  // namespace
