// The multi-dimensional allocation interface: against the stand-in for the main road
// (grant, unit updates answered by their own replies), against the scripted master
// for what the master receives, its refusals and the checks made before sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/dakalloc.h"
#include "client/dakevent.h"
#include "client/copykit.h"
#include "client/dakmd.h"
#include "client/libmem.h"
#include "tests/client/peer.h"
#include "tests/client/simsession.h"
#include "tests/wire/md_support.h"

namespace {

using clienttest::Body;
using clienttest::noContainers;
using clienttest::Conn;
using clienttest::Message;
using clienttest::decodeSent;
using clienttest::freeSent;

// The C records take plain char *. The text is a literal and must be neither written nor freed,
// which is why names set this way are reset by hand.
char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

// What the callbacks saw (one recorder per process: each case runs in its own).
struct Seen {
    // Guards the lists and the counter below, which the callbacks fill on the receiving thread. cv
    // is signalled after each change.
    std::mutex m;
    std::condition_variable cv;
    // Set before the registration, because onUnitUpdate looks into the handle's pending table as
    // soon as a reply comes.
    dak_handle_t *h = nullptr;
    std::vector<std::string> grants;                 // "A1 d1@h1 d2@h1"
    std::vector<std::pair<std::string, int>> updates;  // request id, status
    std::vector<bool> pendingAtUpdate;                 // the id still pending when its reply came
    std::vector<int> pendingCounts;                    // entries pending when each reply came
    int reconnected = 0;

    template <class P>
    bool waitFor(P &&pred)
    {
        // The predicate runs with m held, so it must not lock m itself. After ten seconds the
        // result is whatever the predicate says then.
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), pred);
    }
} seen;

int onGrantMD(kiv_allocreply_md *g)
{
    // The text is put together from the reply before the lock is taken, so the lock covers only
    // the change to the shared list.
    std::string s = g->allocId;
    for (int i = 0; i < g->decisionCount; i++)
        s += std::string(" ") + g->decisions[i]->decisionId + "@" + g->decisions[i]->hostName;
    std::lock_guard<std::mutex> lock(seen.m);
    seen.grants.push_back(s);
    seen.cv.notify_all();
    return 0;
}

int onUnitUpdate(kiv_unitupdatereply_md *r)
{
    bool pending;
    int count;
    {
        // The handle's mutex is released before seen.m is taken. The reconnection test calls
        // pendingCount while it holds seen.m, so holding both here in the opposite order could
        // deadlock.
        kiv::MutexLock lock(&seen.h->mutex);
        // The entry has to be still in the table while the callback runs; it is taken out
        // afterwards.
        pending = hashlookup(seen.h->recovery->pendingUnitUpdates, r->requestId) != nullptr;
        count = seen.h->recovery->pendingUnitUpdates->count;
    }
    std::lock_guard<std::mutex> lock(seen.m);
    seen.updates.emplace_back(r->requestId, r->status);
    seen.pendingAtUpdate.push_back(pending);
    seen.pendingCounts.push_back(count);
    seen.cv.notify_all();
    return 0;
}

int onReconnected(char *)
{
    std::lock_guard<std::mutex> lock(seen.m);
    seen.reconnected++;
    seen.cv.notify_all();
    return 0;
}

int pendingCount(dak_handle_t *h)
{
    // The receiving thread removes entries from this table, so the count is read under the
    // handle's mutex.
    kiv::MutexLock lock(&h->mutex);
    return h->recovery->pendingUnitUpdates->count;
}

// One demand of one unit of "slots", with share ratios when given.
struct Request {
    // req points at the members dim and demands, so a Request must stay where it was built: a copy
    // would still refer to the first one.
    kiv_allocreq_md req{};
    // Room for two demands, so ratios may have at most two elements. A slot without a demand stays
    // null.
    kiv_alloc_sub_demand_md *demands[2] = {};
    char *dim = cstr("slots");

    explicit Request(std::vector<std::vector<kiv_sub_ratio>> ratios, int maxUnits = 3)
    {
        req.consumer = cstr("/c1");
        req.resourcePlanName = cstr("plan1");
        req.maxUnitsPerHost = -1;
        req.dimensionCount = 1;
        req.dimensionNames = &dim;
        req.subDemandCount = static_cast<int>(ratios.size());
        req.subDemands = demands;
        for (size_t i = 0; i < ratios.size(); i++) {
            demands[i] = mdtest::demand("dem", maxUnits, "", mdtest::unitOf({1.0}));
            // The helper makes its unit from a double, so the type and the integer member are set
            // together; changing one alone would mislabel the value.
            demands[i]->unit->values[0]->type = DAK_VALUE_INT;
            demands[i]->unit->values[0]->value.i = 1;
            demands[i]->subRatioCount = static_cast<int>(ratios[i].size());
            demands[i]->subRatios = kiv::newPointerArray<kiv_sub_ratio>(demands[i]->subRatioCount);
            for (size_t j = 0; j < ratios[i].size(); j++)
            {
                // Each ratio is a heap block of its own because the destructor hands the whole
                // demand to the library's release function.
                demands[i]->subRatios[j] = static_cast<kiv_sub_ratio *>(malloc(sizeof(kiv_sub_ratio)));
                *demands[i]->subRatios[j] = ratios[i][j];
            }
        }
    }
    // Releases the demands only. req.name is left alone, so a test that gets a name from the
    // library has to free it.
    ~Request()
    {
        for (auto *d : demands)
            kiv_free_subdemand_md(d);
    }
};

// The record borrows its strings and the unit, so the caller keeps the unit alive during the call
// and frees it. The request id is filled in on purpose, to show that the library sends one of its
// own instead.
kiv_updateunitreq_md unitUpdate(const char *alloc, const char *decision, kiv_unit_md *unit)
{
    kiv_updateunitreq_md u{};
    u.allocId = cstr(alloc);
    u.decisionId = cstr(decision);
    u.number1 = 3;
    u.number2 = 4;
    u.unit = unit;
    u.text1 = cstr("note");
    u.requestId = cstr("ignored");
    return u;
}

TEST(MdAlloc, GrantAndUnitUpdatesAgainstTheStandIn)
{
    clienttest::SimSession s;
    ASSERT_TRUE(s.start()) << s.sim.errText();
    dak_handle_t *h = s.open();
    ASSERT_NE(h, nullptr);
    // Has to come before the registration, which can start the callbacks.
    seen.h = h;
    dak_callbacks_t cb{};
    cb.addResourceMDS = onGrantMD;
    cb.allocUnitUpdateMDS = onUnitUpdate;
    dak_registerreq reg{cstr("mdcli"), cstr("url=h:7870"), &cb, 2, 60};
    kiv_recoveryinfo_md *info = nullptr;
    ASSERT_EQ(kiv_register_md(h, &reg, &info), 0) << dak_errno;
    kiv_free_recoveryinfo_md(info);

    Request r({{{1, 1}, {2, 1}}});
    char *id = nullptr;
    ASSERT_EQ(kiv_alloc_md(h, &r.req, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "A1");
    EXPECT_STREQ(r.req.name, "");  // a new string the caller frees
    // The share table is built for the sending and is gone again when the call returns.
    EXPECT_EQ(r.demands[0]->shareByUseTable, nullptr);
    free(r.req.name);
    r.req.name = nullptr;
    ASSERT_TRUE(seen.waitFor([] { return !seen.grants.empty(); }));
    EXPECT_EQ(seen.grants[0], "A1 d1@h1 d2@h1 d3@h2");

    // Both updates within one second of the clock.
    kivtest::FakeClock clock(1700000000);
    kiv_unit_md *unit = mdtest::unitOf({5.0});
    // Turned from a double into an integer to match the slots the demand was made with.
    unit->values[0]->type = DAK_VALUE_INT;
    unit->values[0]->value.i = 5;
    std::vector<std::string> ids;
    // The clock stands still during this loop, so ids taken from the second alone would be the
    // same for both updates.
    for (const char *decision : {"d1", "d2"}) {
        kiv_updateunitreq_md u = unitUpdate("A1", decision, unit);
        char *reqId = nullptr;
        ASSERT_EQ(kiv_updateallocunit_md(h, &u, &reqId), 0) << dak_errno;
        ids.push_back(reqId);
        free(reqId);
    }
    // Freed while the replies may still be outstanding, which works because the pending entries
    // hold copies of the unit.
    kiv_free_kiv_unit(unit);
    EXPECT_NE(ids[0], ids[1]);
    // An update has two answers: the return value above says that it was accepted, and the reply
    // that reaches the callback says how it ended.
    ASSERT_TRUE(seen.waitFor([] { return seen.updates.size() == 2; }));
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.updates, (std::vector<std::pair<std::string, int>>{{ids[0], 0}, {ids[1], 0}}));
        // Each reply found its own request pending, and the first reply's entry
        // was gone when the second came.
        EXPECT_EQ(seen.pendingAtUpdate, (std::vector<bool>{true, true}));
        // Two were pending at the first reply at most. The last reply sees 1, its own entry, so
        // the first had been removed by then.
        EXPECT_EQ(seen.pendingCounts.back(), 1);
    }

    // The classic calls refuse this handle; a classic handle refuses the MD ones.
    dak_allocreq classic{};
    // The request is filled in far enough that the refusal comes from the kind of handle and not
    // from a missing consumer.
    classic.consumer = cstr("/c");
    char *none = nullptr;
    EXPECT_EQ(dak_alloc(h, &classic, &none), -1);
    EXPECT_EQ(dak_errno, 192);
    dak_handle_t *slots = s.openRegistered("slots");
    ASSERT_NE(slots, nullptr);
    Request other({});
    other.req.name = cstr("x");
    EXPECT_EQ(kiv_alloc_md(slots, &other.req, &none), -1);
    EXPECT_EQ(dak_errno, 192);
    // Neither refused call wrote to the caller's pointer.
    EXPECT_EQ(none, nullptr);
    free(id);
}

std::string allocReplyBody(const char *allocId)
{
    // A reply without decisions is enough where only the allocation id matters.
    kiv_allocreply_md *r = mdtest::allocReply(allocId, {});
    std::string body = Body().with([&](XDR *x) {
        // The encoder takes a message header as well, so a freshly initialised one is passed.
        header hh;
        initheader(&hh);
        return xdr_kiv_allocreply_md(x, &r, &hh) != 0;
    });
    kiv_free_allocreply_md(r);
    return body;
}

// A scripted master that registers the handle as a multi-dimensional client first.
class MdScripted : public ::testing::Test {
protected:
    explicit MdScripted(const std::string &more = "") : s(more) {}
    // Registered with cb (none by default: no receiving thread).
    dak_handle_t *open(std::function<void(Conn &)> script, dak_callbacks_t *cb = nullptr)
    {
        // The registration is answered first and the test's own script then runs on the same
        // connection. The script is moved into the lambda because it runs later; what it captures
        // by reference has to live until the session is finished.
        dak_handle_t *h = s.open([script = std::move(script)](Conn &c) {
            c.expect(313);
            c.send(314, 0, clienttest::mdRegistrationReply());
            script(c);
        });
        // No registration is tried on a failed open. The caller's ASSERT_NE reports the null
        // handle.
        if (h == nullptr)
            return nullptr;
        // Set ahead of the registration, since a callback may need the handle from then on.
        seen.h = h;
        dak_registerreq reg{cstr("md-client"), cstr("d"), cb, 0, 0};
        kiv_recoveryinfo_md *info = nullptr;
        EXPECT_EQ(kiv_register_md(h, &reg, &info), 0) << dak_errno;
        kiv_free_recoveryinfo_md(info);
        return h;
    }
    clienttest::Session s;
};

TEST_F(MdScripted, AllocationRequestsCarryShareTablesOnlyWhileSent)
{
    std::vector<Message> got;
    // Four requests are kept in got: an accepted allocation at 0, a refused one at 1, the
    // reallocation at 2, and at 3 the allocation whose connection is lost.
    dak_handle_t *h = open([&](Conn &c) {
        got.push_back(c.expect(310));
        c.send(311, 0, allocReplyBody("A5"));
        got.push_back(c.expect(310));
        c.send(311, 29, "");
        got.push_back(c.expect(321));
        c.send(322, 0, "");
        got.push_back(c.expect(310));
        // The connection ends without a reply.
    });
    ASSERT_NE(h, nullptr);
    // The first demand has three ratios and the second none, so only the first is to be sent with
    // a share table.
    Request r({{{1, 1}, {2, 1}, {1, 2}}, {}});
    char *id = nullptr;
    ASSERT_EQ(kiv_alloc_md(h, &r.req, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "A5");
    free(id);
    // Reset so that the null found after the refused call shows that a failure leaves the pointer
    // alone.
    id = nullptr;
    EXPECT_STREQ(r.req.name, "");
    for (auto *d : r.demands)
        EXPECT_EQ(d->shareByUseTable, nullptr);
    EXPECT_EQ(kiv_alloc_md(h, &r.req, &id), -1);
    EXPECT_EQ(dak_errno, 29);
    EXPECT_EQ(id, nullptr);
    // The first call put a new empty string here, which the test owns. A literal takes its place,
    // so there is nothing to free later.
    free(r.req.name);
    r.req.name = cstr("again");

    kiv_reallocreq_md more{};
    more.allocId = cstr("A5");
    more.subDemandCount = 2;
    more.subDemands = r.demands;
    EXPECT_EQ(kiv_realloc_md(h, &more), 0) << dak_errno;
    // Both the reallocation and the lost allocation below have to take the table out of the
    // caller's demand again, whether they succeed or not.
    EXPECT_EQ(r.demands[0]->shareByUseTable, nullptr);
    // A lost master: the error number of the exchange, not 25.
    EXPECT_EQ(kiv_alloc_md(h, &r.req, &id), -1);
    EXPECT_NE(dak_errno, 25);
    EXPECT_NE(dak_errno, 0);
    EXPECT_EQ(r.demands[0]->shareByUseTable, nullptr);
    r.req.name = nullptr;
    // The script fills got, so the test reads it only after the session is finished.
    s.finish();

    ASSERT_EQ(got.size(), 4u);
    kiv_allocreq_md sent{};
    decodeSent<xdr_kiv_allocreq_md>(got[0], &sent);
    EXPECT_STREQ(sent.name, "");
    ASSERT_EQ(sent.subDemandCount, 2);
    kiv_alloc_share_by_use_table *t = sent.subDemands[0]->shareByUseTable;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->entryCount, 3);
    // Both totals are sums over the ratios {1,1}, {2,1} and {1,2}: 1 + 2 + 1 = 4 for the first
    // numbers and 1 + 1 + 2 = 4 for the second.
    EXPECT_EQ(t->secondTotal, 4);
    EXPECT_EQ(t->firstTotal, 4);
    EXPECT_EQ(t->entries[1]->threshold, 5);
    EXPECT_EQ(sent.subDemands[1]->shareByUseTable, nullptr);
    freeSent<xdr_kiv_allocreq_md>(&sent);
    kiv_reallocreq_md sentMore{};
    // The reallocation uses the same demands, and its table is built again for this message.
    decodeSent<xdr_kiv_reallocreq_md>(got[2], &sentMore);
    EXPECT_STREQ(sentMore.allocId, "A5");
    ASSERT_EQ(sentMore.subDemandCount, 2);
    ASSERT_NE(sentMore.subDemands[0]->shareByUseTable, nullptr);
    EXPECT_EQ(sentMore.subDemands[0]->shareByUseTable->entryCount, 3);
    freeSent<xdr_kiv_reallocreq_md>(&sentMore);
}

TEST_F(MdScripted, UnitUpdatesGetTheirOwnIdsAndStayPendingUntilAnswered)
{
    std::vector<Message> got;
    dak_handle_t *h = open([&](Conn &c) {
        // Three updates are accepted, the fourth is refused with 183, and the fifth below is
        // received but not answered.
        for (int status : {0, 0, 0, 183}) {
            got.push_back(c.expect(323));
            c.send(324, status, "");
        }
        got.push_back(c.expect(323));
    });
    ASSERT_NE(h, nullptr);
    kivtest::FakeClock clock(1700000100);
    kiv_unit_md *unit = mdtest::unitOf({2.0});
    kiv_updateunitreq_md u = unitUpdate("A5", "d1", unit);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        if (i == 2)
            clock.set(1700000050);  // the clock going back gives no old id
        char *id = nullptr;
        // The second call passes no place for the id. The update still gets one and becomes
        // pending like the others.
        ASSERT_EQ(kiv_updateallocunit_md(h, &u, i == 1 ? nullptr : &id), 0) << dak_errno;
        ids.push_back(id != nullptr ? id : "");
        free(id);
    }
    // An id is the current second, or one more than the last id if that is larger. The clock reads
    // 1700000100, 1700000100 and 1700000050, which gives the endings 100, 101 and 102.
    EXPECT_EQ(ids, (std::vector<std::string>{"1700000100", "", "1700000102"}));
    EXPECT_STREQ(u.requestId, "ignored");  // the caller's record is not changed
    EXPECT_EQ(pendingCount(h), 3);
    // A refusal and a lost master leave nothing pending.
    char *id = nullptr;
    EXPECT_EQ(kiv_updateallocunit_md(h, &u, &id), -1);
    EXPECT_EQ(dak_errno, 183);
    // This request gets no answer because the script ends, and an update reports that as 25.
    EXPECT_EQ(kiv_updateallocunit_md(h, &u, &id), -1);
    EXPECT_EQ(dak_errno, 25);
    EXPECT_EQ(id, nullptr);
    // Still the three accepted updates: the refused one and the lost one were taken out again.
    EXPECT_EQ(pendingCount(h), 3);
    s.finish();

    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> sentIds;
    for (const Message &m : got) {
        kiv_updateunitreq_md sent{};
        decodeSent<xdr_kiv_updateunitreq_md>(m, &sent);
        sentIds.push_back(sent.requestId);
        EXPECT_STREQ(sent.allocId, "A5");
        EXPECT_STREQ(sent.decisionId, "d1");
        EXPECT_EQ(sent.number1, 3);
        EXPECT_EQ(sent.number2, 4);
        EXPECT_STREQ(sent.text1, "note");
        ASSERT_NE(sent.unit, nullptr);
        EXPECT_EQ(sent.unit->valueCount, 1);
        freeSent<xdr_kiv_updateunitreq_md>(&sent);
    }
    // The failed updates used up ids too, 1700000103 and 1700000104, so a number is not given out
    // twice.
    EXPECT_EQ(sentIds, (std::vector<std::string>{"1700000100", "1700000101", "1700000102", "1700000103",
                                                 "1700000104"}));
    // This is the update whose id was not handed to the caller. The handle was registered without
    // callbacks, so no receiving thread touches the table meanwhile.
    auto *held = static_cast<kiv_updateunitreq_md *>(hashlookup(h->recovery->pendingUnitUpdates, "1700000101"));
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held->unit, unit);  // a copy of its own
    kiv_free_kiv_unit(unit);
}

TEST_F(MdScripted, ReleaseFreeTransferAndDecisionUpdateBodies)
{
    std::vector<Message> got;
    dak_handle_t *h = open([&](Conn &c) {
        // A reply carries the operation after its request: 326 is answered by 327, 319 by 320, 330
        // by 331 and 349 by 350.
        for (int op : {326, 319, 330, 349}) {
            got.push_back(c.expect(op));
            c.send(op + 1, 0, "");
        }
        got.push_back(c.expect(349));
        // The status of a refusal reaches the caller unchanged as dak_errno.
        c.send(350, 7, "");
    });
    ASSERT_NE(h, nullptr);
    char *ids[] = {cstr("d1"), cstr("d2")};
    kiv_releasereq_md rel{};
    rel.allocId = cstr("A5");
    rel.decisionIdCount = 2;
    rel.decisionIds = ids;
    EXPECT_EQ(kiv_release_md(h, &rel), 0) << dak_errno;
    // The call wants the address of the id pointer, so a variable is needed to hold it.
    char *alloc = cstr("A5");
    EXPECT_EQ(kiv_allocfree_md(h, &alloc), 0) << dak_errno;
    kiv_transcontainerreq_md move{cstr("c9"), cstr("other")};
    EXPECT_EQ(kiv_transfercontainer(h, &move), 0) << dak_errno;
    kiv_updatedecisionreq upd{cstr("A5"), cstr("d1"), cstr("t3"), cstr("t4"), 1, 2};
    EXPECT_EQ(kiv_update_decision(h, &upd), 0) << dak_errno;
    EXPECT_EQ(kiv_update_decision(h, &upd), -1);
    EXPECT_EQ(dak_errno, 7);
    s.finish();

    ASSERT_EQ(got.size(), 5u);
    // The captured bodies are decoded again with the library's own routines, in the order the
    // script received them, and each decoded record is released afterwards.
    kiv_releasereq_md sentRel{};
    decodeSent<xdr_kiv_releasereq_md>(got[0], &sentRel);
    EXPECT_STREQ(sentRel.allocId, "A5");
    ASSERT_EQ(sentRel.decisionIdCount, 2);
    EXPECT_STREQ(sentRel.decisionIds[1], "d2");
    freeSent<xdr_kiv_releasereq_md>(&sentRel);
    kiv_allocfreereq_md sentFree{};
    decodeSent<xdr_kiv_allocfreereq_md>(got[1], &sentFree);
    EXPECT_STREQ(sentFree.allocId, "A5");
    freeSent<xdr_kiv_allocfreereq_md>(&sentFree);
    kiv_transcontainerreq_md sentMove{};
    decodeSent<xdr_kiv_transcontainerreq_md>(got[2], &sentMove);
    EXPECT_STREQ(sentMove.containerId, "c9");
    EXPECT_STREQ(sentMove.target, "other");
    freeSent<xdr_kiv_transcontainerreq_md>(&sentMove);
    kiv_updatedecisionreq sentUpd{};
    decodeSent<xdr_kiv_updatedecisionreq>(got[3], &sentUpd);
    EXPECT_STREQ(sentUpd.decisionId, "d1");
    EXPECT_STREQ(sentUpd.text4, "t4");
    EXPECT_EQ(sentUpd.number2, 2);
    freeSent<xdr_kiv_updatedecisionreq>(&sentUpd);
}

TEST_F(MdScripted, QueriesHandOverTheirArrays)
{
    dak_handle_t *h = open([&](Conn &c) {
        c.expect(317);
        c.send(318, 0, Body().i(0));  // nothing found
        c.expect(335);
        c.send(336, 0, Body().with([](XDR *x) {
            kiv_resource_plan p1{cstr("p1"), cstr("a"), cstr("b"), cstr("c")};
            kiv_resource_plan p2{cstr("p2"), cstr("a"), cstr("b"), cstr("c")};
            // The plans live on the stack, which is enough because they are encoded inside this
            // function and not kept.
            kiv_resource_plan *plans[] = {&p1, &p2};
            kiv_resplan_info_reply r{2, plans};
            header hh;
            initheader(&hh);
            return xdr_kiv_resplan_info_reply(x, &r, &hh) != 0;
        }));
        c.expect(328);
        // One text, "t", followed by a second count of 0.
        c.send(329, 0, Body().i(1).s("t").i(0));
        c.expect(347);
        c.send(348, 0, Body().i(5));  // five trees announced, none there
        c.expect(345);
        c.send(346, 191, "");
    });
    ASSERT_NE(h, nullptr);
    kiv_allocation_md **allocs = reinterpret_cast<kiv_allocation_md **>(&allocs);  // any non-null value
    kiv_allocinforeq_md all{nullptr};
    // A value that must disappear: finding nothing returns 0 and also sets the error number to 0,
    // so a caller can tell it from a failure.
    dak_errno = 99;
    EXPECT_EQ(kiv_getallocinfo_md(h, &all, &allocs), 0);
    EXPECT_EQ(allocs, nullptr);
    EXPECT_EQ(dak_errno, 0);

    kiv_resource_plan **plans = nullptr;
    kiv_resplansinforeq pq{nullptr};
    // The return value is the number of plans, which the release of the array needs as well.
    ASSERT_EQ(kiv_getresplans(h, &pq, &plans), 2) << dak_errno;
    EXPECT_STREQ(plans[1]->text1, "p2");
    kiv_free_resource_plan_array(plans, 2);

    kiv_decision_info_reply dr{};
    kiv_decisioninforeq_md dq{};
    EXPECT_EQ(kiv_getdecisioninfo_md(h, &dq, &dr), 0) << dak_errno;
    ASSERT_EQ(dr.textCount, 1);
    EXPECT_STREQ(dr.texts[0], "t");
    // The record itself is on the stack, but the decoder allocated what it points to.
    freeSent<xdr_kiv_decision_info_reply>(&dr);

    kiv_topo_tree **trees = reinterpret_cast<kiv_topo_tree **>(&trees);
    // Remembered because the reply breaks off: five trees are announced, decoding fails with 3,
    // and the caller's pointer must keep this value.
    kiv_topo_tree **before = trees;
    kiv_topo_req tq{};
    EXPECT_EQ(kiv_topo_get_trees(h, &tq, &trees), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(trees, before);  // untouched until trees arrive

    kiv_host **hosts = nullptr;
    kiv_decisioninforeq cq{};
    EXPECT_EQ(kiv_getdecisioninfo(h, &cq, &hosts), -1);
    EXPECT_EQ(dak_errno, 191);
    EXPECT_EQ(hosts, nullptr);
    s.finish();
}

// Every check runs before anything is sent: the scripted master sees no request.
TEST_F(MdScripted, ChecksBeforeSending)
{
    // The registration is already over when this part of the script runs, so any further message
    // would come from a check that was missed.
    dak_handle_t *h = open([](Conn &c) { EXPECT_TRUE(c.silentFor(200)); });
    ASSERT_NE(h, nullptr);
    // Without a consumer the request is incomplete, and it stays so for the calls that use it.
    Request r({});
    r.req.consumer = nullptr;
    kiv_reallocreq_md noAlloc{};
    kiv_updateunitreq_md noUnitAlloc = unitUpdate(nullptr, "d1", nullptr);
    kiv_updateunitreq_md noDecision = unitUpdate("A1", nullptr, nullptr);
    kiv_releasereq_md noRel{};
    char *nullId = nullptr;
    kiv_transcontainerreq_md noContainer{nullptr, cstr("t")};
    kiv_updatedecisionreq noDecAlloc{nullptr, cstr("d1")};
    kiv_updatedecisionreq noDecId{cstr("A1"), nullptr};
    char *out = nullptr;
    kiv_allocinforeq_md aq{};
    kiv_allocation_md **allocs = nullptr;
    // call returns the result of the library function, so calls with different signatures fit into
    // one table.
    struct Case {
        const char *name;
        std::function<int()> call;
        int err;
    };
    // A missing pointer gives 1, a missing allocation id 23 and a missing decision id 182. The
    // free call differs: it answers 1 for a null id too.
    const std::vector<Case> cases = {
        {"alloc without consumer", [&] { return kiv_alloc_md(h, &r.req, &out); }, 1},
        {"alloc without id pointer", [&] { return kiv_alloc_md(h, &r.req, nullptr); }, 1},
        {"alloc without handle", [&] { return kiv_alloc_md(nullptr, &r.req, &out); }, 1},
        {"realloc without request", [&] { return kiv_realloc_md(h, nullptr); }, 1},
        {"realloc without id", [&] { return kiv_realloc_md(h, &noAlloc); }, 23},
        {"update without update", [&] { return kiv_updateallocunit_md(h, nullptr, &out); }, 1},
        {"update without alloc id", [&] { return kiv_updateallocunit_md(h, &noUnitAlloc, &out); }, 23},
        {"update without decision id", [&] { return kiv_updateallocunit_md(h, &noDecision, &out); }, 182},
        {"release without id", [&] { return kiv_release_md(h, &noRel); }, 23},
        {"free without id", [&] { return kiv_allocfree_md(h, &nullId); }, 1},
        {"free without pointer", [&] { return kiv_allocfree_md(h, nullptr); }, 1},
        {"transfer without container", [&] { return kiv_transfercontainer(h, &noContainer); }, 1},
        {"decision update without alloc", [&] { return kiv_update_decision(h, &noDecAlloc); }, 23},
        {"decision update without id", [&] { return kiv_update_decision(h, &noDecId); }, 182},
        {"query without result", [&] { return kiv_getallocinfo_md(h, &aq, nullptr); }, 1},
        {"query without request", [&] { return kiv_getallocinfo_md(h, nullptr, &allocs); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so the number checked below was set by this call.
        dak_errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(dak_errno, c.err);
    }
    EXPECT_EQ(r.req.name, nullptr);  // a refused request keeps its null name
    // A refused update must not stay in the pending table, where it would wait for a reply that
    // cannot come.
    EXPECT_EQ(pendingCount(h), 0);
    s.finish();
}

// A handle that is no multi-dimensional client: the changing calls answer 192 even
// with missing arguments; the queries and the container and decision calls go out.
TEST(MdAlloc, ClassicHandleRefusesTheChangingCalls)
{
    clienttest::Session s;
    // The transfer, 330, is the one request the script expects, so a refused call that still sent
    // something would upset it.
    dak_handle_t *h = s.open([](Conn &c) {
        c.expect(330);
        c.send(331, 0, "");
    });
    ASSERT_NE(h, nullptr);
    char *out = nullptr;
    kiv_updateunitreq_md u = unitUpdate("A1", "d1", nullptr);
    // Most of these also lack their request. The answer 192 instead of 1 shows that the kind of
    // handle is checked before the arguments.
    for (auto call : std::vector<std::function<int()>>{
             [&] { return kiv_alloc_md(h, nullptr, &out); },
             [&] { return kiv_realloc_md(h, nullptr); },
             [&] { return kiv_updateallocunit_md(h, &u, &out); },
             [&] { return kiv_release_md(h, nullptr); },
             [&] { return kiv_allocfree_md(h, nullptr); },
         }) {
        dak_errno = 0;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(dak_errno, 192);
    }
    kiv_transcontainerreq_md move{cstr("c1"), cstr("t")};
    EXPECT_EQ(kiv_transfercontainer(h, &move), 0) << dak_errno;
    s.finish();
}

TEST(MdAlloc, SetEnvPutsTheTextIntoTheEnvironment)
{
    kivtest::EnvGuard env;
    env.unset("KIV_MD_TEST_VALUE");
    // Static so that the text outlives the test, in case the environment keeps the pointer itself,
    // as putenv does.
    static char text[] = "KIV_MD_TEST_VALUE=on";
    EXPECT_EQ(dak_setenv(text), 0);
    EXPECT_STREQ(getenv("KIV_MD_TEST_VALUE"), "on");
}

// A second connection's script: the re-registration 332 is answered 333, after a
// pushed grant when pushFirst; then the connection stays until the client leaves.
std::function<void(Conn &)> reRegistration(bool pushFirst, std::function<void(Conn &)> then = nullptr)
{
    // Captured by value, because the script runs after this function has returned.
    return [pushFirst, then](Conn &c) {
        Message m = c.expect(332);
        dak_registerreq reg{};
        kiv_recoveryinfo_md info{};
        XDR x;
        xdrmem_create(&x, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
        // The body holds two records one after the other. Both are read from the same stream, so
        // the registration has to be decoded before the recovery information.
        EXPECT_TRUE(kiv::xdrElement<xdr_dak_registerreq>(&x, &reg, &m.hdr));
        EXPECT_TRUE(kiv::xdrElement<xdr_kiv_recoveryinfo_md>(&x, &info, &m.hdr));
        xdr_destroy(&x);
        EXPECT_STREQ(reg.name, "md-client");
        // The client held no allocations when the connection ended, so it claims none. Pending
        // unit updates are not counted as such.
        EXPECT_EQ(info.allocationCount, 0);
        // The decoders allocated strings and arrays for both records, and these go back through
        // the matching routines.
        kiv::xdrFree<xdr_dak_registerreq>(&reg, &m.hdr);
        kiv::xdrFree<xdr_kiv_recoveryinfo_md>(&info, &m.hdr);
        if (pushFirst)
            c.send(312, 0, allocReplyBody("A7"));
        c.send(333, 0, noContainers());
        if (then)
            then(c);
        c.closedByClient();
    };
}

// The parameter becomes pushFirst, which decides whether a grant arrives ahead of the reply to the
// re-registration.
class MdReRegistration : public MdScripted, public ::testing::WithParamInterface<bool> {};

TEST_P(MdReRegistration, PendingUnitUpdatesFailWithTwentyFiveAfterAReconnection)
{
    // seen is global, so results left by another case in the same process would satisfy the wait
    // too early.
    seen.updates.clear();
    seen.reconnected = 0;
    dak_callbacks_t cb{};
    cb.allocUnitUpdateMDS = onUnitUpdate;
    cb.reconnected = onReconnected;
    dak_handle_t *h = open([&](Conn &c) {
        // Both updates are taken, neither is answered by a 325: the master goes away.
        for (int i = 0; i < 2; i++) {
            c.expect(323);
            // 324 only accepts the update. The outcome would come later as a 325, so both stay
            // pending when the connection ends.
            c.send(324, 0, "");
        }
    }, &cb);
    ASSERT_NE(h, nullptr);
    kivtest::FakeClock clock(1700000200);
    kiv_unit_md *unit = mdtest::unitOf({2.0});
    std::vector<std::string> ids;
    for (const char *decision : {"d1", "d2"}) {
        kiv_updateunitreq_md u = unitUpdate("A5", decision, unit);
        char *id = nullptr;
        ASSERT_EQ(kiv_updateallocunit_md(h, &u, &id), 0) << dak_errno;
        ids.push_back(id);
        free(id);
    }
    kiv_free_kiv_unit(unit);
    EXPECT_EQ(pendingCount(h), 2);
    // The script for the second connection, on which the client registers again.
    s.master.serve(reRegistration(GetParam()));
    ASSERT_TRUE(seen.waitFor([] { return seen.reconnected > 0; }));
    std::lock_guard<std::mutex> lock(seen.m);
    // Checked straight after the wait: the pending updates have to be reported as failed before
    // the reconnected callback runs.
    ASSERT_EQ(seen.updates.size(), 2u);
    std::vector<std::string> failedIds;
    for (const auto &u : seen.updates) {
        failedIds.push_back(u.first);
        EXPECT_EQ(u.second, 25);
    }
    // The failures may come in any order out of the table. The ids have equal length and were
    // given out rising, so sorting as text restores the order of ids.
    std::sort(failedIds.begin(), failedIds.end());
    EXPECT_EQ(failedIds, ids);
    EXPECT_EQ(pendingCount(h), 0);
}

// Runs the case twice, once without and once with a grant pushed before the reply.
INSTANTIATE_TEST_SUITE_P(PushBeforeTheReply, MdReRegistration, ::testing::Bool());

class MdShortTimeout : public MdScripted {
protected:
    // A read time-out of one second instead of the default 60 keeps the wait for the unanswered
    // request short.
    MdShortTimeout() : MdScripted("KIV_READ_TIMEOUT=1\n") {}
};

TEST_F(MdShortTimeout, ARequestThatTimedOutIsOwedNothingOnTheNewConnection)
{
    seen.reconnected = 0;
    dak_callbacks_t cb{};
    cb.allocUnitUpdateMDS = onUnitUpdate;
    cb.reconnected = onReconnected;
    dak_handle_t *h = open([&](Conn &c) {
        c.expect(0);  // never answered; the silence cuts the connection
        c.closedByClient();
    }, &cb);
    ASSERT_NE(h, nullptr);
    // The name request gets no reply within the time-out, so it returns null with 27 and the
    // connection is given up.
    EXPECT_EQ(dak_uname(h), nullptr);
    EXPECT_EQ(dak_errno, 27);
    s.master.serve(reRegistration(false, [](Conn &c) {
        // Keep-alive requests, 106, may come in any number before the name request. They are
        // answered until operation 0 arrives; after its reply the script goes back to waiting for
        // the client to leave.
        for (;;) {
            Message m = c.expect();
            if (m.hdr.operation == 106) {
                c.send(107, 0, "");
                continue;
            }
            EXPECT_EQ(m.hdr.operation, 0);
            c.send(1, 0, clienttest::unameBody("second"));
            return;
        }
    }));
    ASSERT_TRUE(seen.waitFor([] { return seen.reconnected > 0; }));
    dakname *n = nullptr;
    // A keep-alive answer may still be on its way; the name reply is never dropped.
    n = dak_uname(h);
    ASSERT_NE(n, nullptr) << dak_errno;
    // The name comes from the new connection. If the request that timed out still counted as
    // unanswered, this first name reply would be thrown away in its place.
    EXPECT_STREQ(n->clusterName, "second");
    dak_free_uname(n);
}

TEST(MdReconnect, EveryMasterIsReachedThroughItsProxyAgain)
{
    clienttest::Config conf;
    clienttest::Peer gateway(clienttest::kM2Addr, 0, true);
    clienttest::Peer m1(clienttest::kM1Addr, 0, false);  // the master's own port, never reached
    // Listens at the proxy's address on the master's port. A client that reconnected with the
    // right address but the wrong port would show up here.
    clienttest::Peer m2OnMasterPort(clienttest::kM2Addr, m1.port(), true);
    // Sends connections meant for m1 and its port to m2 and the gateway's port.
    conf.confDir.write("proxy.conf",
                       "m2:" + std::to_string(gateway.port()) + " m1:" + std::to_string(m1.port()) + "\n");
    conf.write("m1", m1.port());
    gateway.serve([](Conn &c) {
        c.expect(313);
        c.send(314, 0, clienttest::mdRegistrationReply());
    });
    dak_handle_t *h = dak_open(nullptr);
    ASSERT_NE(h, nullptr) << dak_errno;
    seen.h = h;
    seen.reconnected = 0;
    dak_callbacks_t cb{};
    cb.reconnected = onReconnected;
    dak_registerreq reg{cstr("md-client"), cstr("d"), &cb, 0, 0};
    kiv_recoveryinfo_md *info = nullptr;
    ASSERT_EQ(kiv_register_md(h, &reg, &info), 0) << dak_errno;
    kiv_free_recoveryinfo_md(info);
    gateway.serve(reRegistration(false));  // after the first connection has ended
    EXPECT_TRUE(seen.waitFor([] { return seen.reconnected > 0; }));
    // The reconnection above succeeded through the gateway, and nothing tried the wrong port on
    // the way.
    EXPECT_FALSE(m2OnMasterPort.hasPendingConnection());
    dak_close(h);
}

}  // namespace
