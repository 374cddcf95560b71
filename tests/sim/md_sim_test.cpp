// The stand-in master's multi-dimensional allocations, driven by a bare protocol
// client: grants, decisions given back, unit updates, queries and recovery.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/libdak.h"
#include "tests/sim/mdrequests.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"
#include "wire/consumer.h"
#include "wire/containerreq.h"
#include "wire/containerspec.h"
#include "wire/md_alloc.h"
#include "wire/md_control.h"
#include "wire/md_events.h"
#include "wire/register.h"
#include "wire/resplan.h"

using kivtest::SimConn;
using kivtest::SimDaemon;
using kivtest::SimMsg;
using kivtest::Json;
using kivtest::findByName;
using kivtest::get;
using kivtest::allocateMd;
using kivtest::cs;
using kivtest::registerMd;
using kivtest::waitAbsent;

namespace {

// The XDR routines take a header next to the stream, and a free pass runs through the same
// routines as a decode. Cleanup code therefore hands over a freshly initialised header of its own.
header codecHeader()
{
    header h{};
    initheader(&h);
    return h;
}

// Request 14 on A1 for "sleep 60" on a decision (the host may be left empty); the
// reply's status.
int startOnDecision(SimConn &c, const char *host, const char *decision)
{
    dak_container_spec *spec = dak_create_containerSpec();
    // A heap copy, not the literal, because the whole spec is handed to dak_free_containerSpec
    // below.
    spec->command = strdup("sleep 60");
    dak_container_start_req rq{};
    rq.allocId = cs("A1");
    rq.hostName = cs(host);
    rq.tag = cs("t");
    rq.spec = spec;
    rq.decisionId = cs(decision);
    // This codec takes the address of a pointer to the request, while the 326, 319 and 321 codecs
    // below take the structure itself.
    dak_container_start_req *p = &rq;
    bool sent =
        c.send(14, [&](XDR *x, header *h) { return xdr_dak_container_start_req(x, &p, h); });
    // The spec is needed only while send encodes it, so it goes before the reply is awaited,
    // whether or not the send worked.
    dak_free_containerSpec(spec);
    // After a failed send there is no reply 15 to wait for, so the wait is skipped. A reply that
    // is not ok yields -1, which differs from the statuses the tests expect (0, 182, 183).
    SimMsg m = sent ? c.expect(15) : SimMsg{};
    return m.ok ? m.hdr.status : -1;
}

// Holds copies, not pointers, so that it outlives the decoded message: readReply frees the wire
// structure before its caller looks at the decisions.
struct Decided {
    std::string id, host;
    int unitValue = 0;
};

// Serves both the direct answer to an allocation request and the later push 312, which share one
// wire structure. The answer carries the allocation id and no decisions; the push carries the
// decisions. When ok is false the other fields keep their empty defaults.
struct MdGrant {
    bool ok = false;
    std::string allocId, consumer, client;
    std::vector<Decided> decisions;
    int hostAttrs = 0;
};

// Appends to out without clearing it, so a caller passes an empty vector to get just one message's
// decisions. The id and host must not be null, because they are turned into std::string unchecked.
void readDecisions(kiv_decision_md **ds, int n, std::vector<Decided> &out)
{
    for (int i = 0; i < n; i++) {
        Decided d{ds[i]->decisionId, ds[i]->hostName, 0};
        // A decision may come without a unit or with an empty one; unitValue then stays 0.
        // Otherwise only the first value is read, as an integer.
        if (ds[i]->unit != nullptr && ds[i]->unit->valueCount > 0)
            d.unitValue = ds[i]->unit->values[0]->value.i;
        out.push_back(d);
    }
}

// A message that is missing or does not decode gives ok = false and no decisions. Tests that go
// straight to comparing id lists then fail on the comparison instead of reading a null reply.
MdGrant readReply(SimMsg m)
{
    MdGrant g;
    kiv_allocreply_md *r = nullptr;
    // r starts as null and is passed by address, so the decoder allocates the reply and this
    // function has to free it.
    if (!m.ok || !m.decode([&](XDR *x, header *h) { return xdr_kiv_allocreply_md(x, &r, h); }))
        return g;
    g.ok = true;
    g.allocId = r->allocId;
    g.consumer = r->text1;
    g.client = r->clientName;
    readDecisions(r->decisions, r->decisionCount, g.decisions);
    g.hostAttrs = r->hostAttrCount;
    // Everything wanted has been copied into g by now; nothing may keep a pointer into r past this
    // line.
    kiv_free_allocreply_md(r);
    return g;
}

// Requests 326, 319 and 321 of one allocation; the reply's status.
int releaseDecisions(SimConn &c, const char *alloc, std::vector<const char *> ids)
{
    kiv_releasereq_md rq{};
    rq.allocId = cs(alloc);
    rq.decisionIdCount = static_cast<int>(ids.size());
    // The wire structure wants mutable pointers, but encoding only reads them. The request points
    // into the storage of ids, which is a parameter held by value and so lives until the send is
    // done.
    rq.decisionIds = const_cast<char **>(ids.data());
    if (!c.send(326, [&](XDR *x, header *h) { return xdr_kiv_releasereq_md(x, &rq, h); }))
        return -1;
    SimMsg m = c.expect(327);
    return m.ok ? m.hdr.status : -1;
}

// Frees the whole allocation along with the decisions it still holds. Status 0 means it was known;
// a second call with the same id gets 4.
int freeAlloc(SimConn &c, const char *alloc)
{
    kiv_allocfreereq_md rq{cs(alloc)};
    if (!c.send(319, [&](XDR *x, header *h) { return xdr_kiv_allocfreereq_md(x, &rq, h); }))
        return -1;
    SimMsg m = c.expect(320);
    return m.ok ? m.hdr.status : -1;
}

// Here more is counted on top of what the allocation holds now, not as a new total: with d1 and d2
// held, askMore(c, "A1", 1) leads to a target of 3 and one new decision.
int askMore(SimConn &c, const char *alloc, int more)
{
    kiv_alloc_sub_demand_md d{};
    d.name = cs("dem");
    d.maxUnits = more;
    d.resourceRequirement = cs("");
    // The request carries an array of pointers to demands; for a single demand the address of this
    // one pointer serves as the array.
    kiv_alloc_sub_demand_md *dp = &d;
    kiv_reallocreq_md rq{};
    rq.allocId = cs(alloc);
    rq.lastDecisionId = cs("");
    rq.subDemandCount = 1;
    rq.subDemands = &dp;
    if (!c.send(321, [&](XDR *x, header *h) { return xdr_kiv_reallocreq_md(x, &rq, h); }))
        return -1;
    SimMsg m = c.expect(322);
    return m.ok ? m.hdr.status : -1;
}

// Asks the master's own dump, so a test checks the slot accounting independently of what the
// client was told. A host that is not in the dump gives -1, which cannot be mistaken for an idle
// host's 0.
int usedOn(const SimDaemon &sim, const char *host)
{
    Json d(sim.ctl({"dump"}));
    cJSON *e = findByName(get(d.root, "hosts"), "name", host);
    return e != nullptr ? get(e, "used")->valueint : -1;
}

// Tells a client with no allocations (0) from one the master does not list at all (-1). A test
// expecting 0 after a free thus also proves that the client is still listed.
int mdAllocationCount(const SimDaemon &sim, const char *client)
{
    Json d(sim.ctl({"dump"}));
    cJSON *e = findByName(get(d.root, "clients"), "name", client);
    return e != nullptr ? cJSON_GetArraySize(get(e, "mdAllocations")) : -1;
}

// Joins each decision as "d1@h1", so one vector comparison checks ids, hosts, order and count
// together. The unit value is left out and has to be checked separately.
std::vector<std::string> idsOf(const std::vector<Decided> &ds)
{
    std::vector<std::string> out;
    for (const auto &d : ds)
        out.push_back(d.id + "@" + d.host);
    return out;
}

// The entries of a recovery push 316 in the order a client walks them, from the
// last one down: "A1:d1@h1,d2@h1" for an entry with decisions, "A1:" for one
// without. Each entry also names the client and the allocation's consumer.
std::vector<std::string> walkedRecovery(SimMsg m)
{
    std::vector<std::string> out;
    kiv_recoveryreply_md rec{};
    // The failure recorded here is not fatal: the caller goes on with an empty list, which then
    // also fails its comparison.
    if (!m.ok || !m.decode([&](XDR *x, header *h) { return xdr_kiv_recoveryreply_md(x, &rec, h); })) {
        ADD_FAILURE() << "no recovery push";
        return out;
    }
    // Index 0 is walked last, so an allocation's closing entry sits before its decisions in the
    // array. For the walk "A1:d1@h1,d2@h1,d3@h2", "A1:" the closing entry is element 0 and the
    // decisions are element 1.
    for (int i = rec.allocationCount - 1; i >= 0; i--) {
        const kiv_allocreply_md *e = rec.allocations[i];
        std::vector<Decided> ds;
        readDecisions(e->decisions, e->decisionCount, ds);
        std::string text = std::string(e->allocId) + ":";
        // The text ends in a colon only before the first decision, which is how the separator is
        // chosen: "A1:" becomes "A1:d1@h1", and the next one adds ",d2@h1".
        for (const std::string &d : idsOf(ds))
            text += (text.back() == ':' ? "" : ",") + d;
        out.push_back(text);
        EXPECT_STREQ(e->clientName, "mdcli") << text;
        EXPECT_STREQ(e->text1, "/c1") << text;
    }
    header h = codecHeader();
    kiv::xdrFree<xdr_kiv_recoveryreply_md>(&rec, &h);
    return out;
}

// Each test gets a fixture object of its own and so a newly started master. That is why every test
// can count on the first allocation being A1 and the first decision d1.
class MdSimTest : public testing::Test {
protected:
    void SetUp() override
    {
        // This text is spliced in after existing members of the configuration, hence the leading
        // comma. The consumer paths are out of order and "/b" is not listed itself, which gives
        // the consumer tree test something to sort and fill in.
        std::string extra = ", \"plans\": {\"plan1\": \"" KIV_SOURCE_DIR
                            "/tests/sim/fixtures/plan1.xml\"}, \"consumers\": [\"/b/x\", \"/a\", "
                            "\"/b/W\", \"/b/x/deep\"]";
        ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), extra))) << sim.errText();
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp failed, and then there may be no process to stop.
        if (sim.pid() <= 0)
            return;
        // The exit status is part of every test: a master that dies from a signal or ends with a
        // nonzero code fails the test even if all its replies were right.
        int st = sim.stop();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
    }
    // Registers "mdcli" and allocates three units: d1 and d2 on h1, d3 on h2.
    void grantThree(SimConn &c)
    {
        // A fatal assertion leaves only the function it stands in. Callers therefore wrap
        // grantThree in ASSERT_NO_FATAL_FAILURE, or they would carry on without the grant.
        ASSERT_NO_FATAL_FAILURE(registerMd(c, "mdcli"));
        ASSERT_EQ(c.expect(314).hdr.status, 0);
        SimMsg r = allocateMd(c, 3);
        ASSERT_EQ(r.hdr.status, 0);
        MdGrant g = readReply(r);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.allocId, "A1");
        // The answer only names the new allocation; its decisions follow in push 312.
        EXPECT_TRUE(g.decisions.empty());
        MdGrant p = readReply(c.expect(312));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.allocId, "A1");
        EXPECT_EQ(p.consumer, "/c1");
        EXPECT_EQ(p.client, "mdcli");
        // Hosts are filled in turn: h1 has two slots and takes d1 and d2, and the third unit goes
        // to h2. These three use up every slot the master has, which later tests rely on.
        EXPECT_EQ(idsOf(p.decisions),
                  (std::vector<std::string>{"d1@h1", "d2@h1", "d3@h2"}));
        // Matches the two distinct hosts, not the three decisions.
        EXPECT_EQ(p.hostAttrs, 2);
        // The comparison of ids above is not fatal, so the size is asserted before the element is
        // indexed.
        ASSERT_EQ(p.decisions.size(), 3u);
        EXPECT_EQ(p.decisions[0].unitValue, 1);  // the demand's unit, carried
    }
    SimDaemon sim;
};

}  // namespace

TEST_F(MdSimTest, GrantGivesOnePushOfDecisionsAndReleasesFreeSlots)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(grantThree(c));
    EXPECT_EQ(usedOn(sim, "h1"), 2);
    EXPECT_EQ(releaseDecisions(c, "A1", {"d2"}), 0);
    EXPECT_EQ(usedOn(sim, "h1"), 1);
    // The released slot is not granted again: the target shrank with it.
    EXPECT_FALSE(c.expect(312, 600).ok);
    // Status 183 reports the unknown d9, yet the request is not undone as a whole: d1 is given
    // back all the same.
    EXPECT_EQ(releaseDecisions(c, "A1", {"d1", "d9"}), 183);
    EXPECT_EQ(usedOn(sim, "h1"), 0);  // the known one went
    // The log names each decision given back and each one asked back in vain.
    std::string log = sim.logText();
    for (const char *line : {"decision d2 of allocation A1 on h1 given back",
                             "decision d1 of allocation A1 on h1 given back",
                             "allocation A1 holds no decision d9 to give back"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The allocation is looked up first: d3 is a held decision, but under A1, so the answer is 4
    // for the unknown allocation and not 183.
    EXPECT_EQ(releaseDecisions(c, "A9", {"d3"}), 4);
    // A1 still holds d3 here, so the free has to give back the slot on h2 as well, which the dump
    // shows below.
    EXPECT_EQ(freeAlloc(c, "A1"), 0);
    EXPECT_EQ(mdAllocationCount(sim, "mdcli"), 0);
    EXPECT_EQ(usedOn(sim, "h2"), 0);
    EXPECT_EQ(freeAlloc(c, "A1"), 4);
}

TEST_F(MdSimTest, RequestsThatCannotBeGranted)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerMd(c, "mdcli"));
    ASSERT_EQ(c.expect(314).hdr.status, 0);
    EXPECT_EQ(allocateMd(c, 1, "").hdr.status, 181);  // no resource plan
    // One unit per host at most: h1 and h2 give one each.
    ASSERT_EQ(allocateMd(c, 3, "plan1", 1).hdr.status, 0);
    MdGrant p = readReply(c.expect(312));
    // Three units were asked for, but with the limit only two can be placed. The numbering starts
    // at d1, so the request refused with 181 used up no decision id.
    EXPECT_EQ(idsOf(p.decisions), (std::vector<std::string>{"d1@h1", "d2@h2"}));
    // Without registering, none of the allocation requests is served.
    SimConn other(sim.port());
    // The client "mdcli" is registered at this time, but on another connection. Registration
    // counts for the connection it was made on, so this one gets 19.
    EXPECT_EQ(allocateMd(other, 1).hdr.status, 19);
}

TEST_F(MdSimTest, MoreUnitsUnitUpdatesAndQueries)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(grantThree(c));
    // Gives back the only slot on h2 and shrinks the target from 3 to 2, so that the next request
    // has exactly one slot to win.
    EXPECT_EQ(releaseDecisions(c, "A1", {"d3"}), 0);
    // Asking for one more makes the target held + 1: h2's free slot comes back.
    EXPECT_EQ(askMore(c, "A1", 1), 0);
    MdGrant p = readReply(c.expect(312));
    // The slot is the one d3 had, but the decision is new: ids are not used again.
    EXPECT_EQ(idsOf(p.decisions), (std::vector<std::string>{"d4@h2"}));
    EXPECT_EQ(askMore(c, "A7", 1), 4);

    // d1 is still held; d3 was given back above and so stands for a decision the allocation no
    // longer has.
    struct Case {
        const char *decision;
        int status;
        std::vector<std::string> ids;
    } cases[] = {{"d1", 0, {"d1@h1"}}, {"d3", 183, {}}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.decision);
        kiv_value v{};
        v.type = DAK_VALUE_INT;
        v.value.i = 5;
        kiv_value *vp = &v;
        kiv_unit_md unit{1, &vp};
        kiv_updateunitreq_md rq{};
        rq.allocId = cs("A1");
        rq.decisionId = cs(tc.decision);
        rq.unit = &unit;
        rq.text1 = cs("");
        rq.requestId = cs("77");
        ASSERT_TRUE(
            c.send(323, [&](XDR *x, header *h) { return xdr_kiv_updateunitreq_md(x, &rq, h); }));
        // Reply 324 is 0 even for d3, since it does not judge the decision. The outcome comes
        // separately in message 325, as 0 or 183.
        EXPECT_EQ(c.expect(324).hdr.status, 0);
        SimMsg m = c.expect(325);
        kiv_unitupdatereply_md r{};
        ASSERT_TRUE(
            m.decode([&](XDR *x, header *h) { return xdr_kiv_unitupdatereply_md(x, &r, h); }));
        EXPECT_EQ(r.status, tc.status);
        // The id sent with the request comes back unchanged, so a client can match the later
        // message to its request.
        EXPECT_STREQ(r.requestId, "77");
        std::vector<Decided> got;
        // A refused update may bring no decision or one with an empty id. Both leave got empty,
        // which is what the d3 case expects.
        if (r.decision != nullptr && r.decision->decisionId != nullptr
            && r.decision->decisionId[0] != '\0')
            readDecisions(&r.decision, 1, got);
        EXPECT_EQ(idsOf(got), tc.ids);
        if (!got.empty()) {
            // grantThree saw the value 1 on this decision, so 5 shows that the update was stored
            // and not just acknowledged.
            EXPECT_EQ(got[0].unitValue, 5);  // a copy of the new unit
        }
        header h = codecHeader();
        kiv::xdrFree<xdr_kiv_unitupdatereply_md>(&r, &h);
    }

    // Request 317: an empty filter value lists every allocation, else those of an id
    // or client name.
    struct Query {
        const char *value;
        int count;
    } queries[] = {{"", 1}, {"A1", 1}, {"mdcli", 1}, {"nobody", 0}};
    // This connection never registers: unlike allocation requests, the query is served without it.
    SimConn q(sim.port());
    for (const auto &tc : queries) {
        SCOPED_TRACE(tc.value);
        kiv_allocation_filter_spec f{1, cs(tc.value)};
        kiv_allocinforeq_md rq{&f};
        ASSERT_TRUE(
            q.send(317, [&](XDR *x, header *h) { return xdr_kiv_allocinforeq_md(x, &rq, h); }));
        SimMsg m = q.expect(318);
        ASSERT_EQ(m.hdr.status, 0);
        kiv_allocation_md_info_reply r{};
        ASSERT_TRUE(m.decode(
            [&](XDR *x, header *h) { return xdr_kiv_allocation_md_info_reply(x, &r, h); }));
        EXPECT_EQ(r.allocationCount, tc.count);
        // The "nobody" case has no element to read, so the contents are looked at only when there
        // is one.
        if (r.allocationCount == 1) {
            std::vector<Decided> got;
            readDecisions(r.allocations[0]->decisions, r.allocations[0]->decisionCount, got);
            // The history of the test shows here: d3 was given back and d4 took its slot on h2.
            EXPECT_EQ(idsOf(got), (std::vector<std::string>{"d1@h1", "d2@h1", "d4@h2"}));
        }
        header h = codecHeader();
        kiv::xdrFree<xdr_kiv_allocation_md_info_reply>(&r, &h);
    }
}

TEST_F(MdSimTest, StartsOnAnAllocationNeedADecisionItHolds)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(grantThree(c));
    // No decision gives 182 and one the allocation does not hold gives 183. The valid case uses
    // d3, whose host is the h2 passed below.
    struct Case {
        const char *decision;
        int status;
    } cases[] = {{"", 182}, {"d8", 183}, {"d3", 0}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.decision);
        EXPECT_EQ(startOnDecision(c, "h2", tc.decision), tc.status);
    }
    {
        // The dump names the decision each container runs on.
        Json d(sim.ctl({"dump"}));
        // The first two starts were refused, so the container at index 0 is the one started on d3.
        cJSON *k = cJSON_GetArrayItem(get(findByName(get(d.root, "clients"), "name", "mdcli"), "containers"), 0);
        ASSERT_NE(k, nullptr) << sim.ctl({"dump"});
        EXPECT_STREQ(get(k, "decisionId")->valuestring, "d3");
    }
    // Freeing the allocation kills what runs on it.
    EXPECT_EQ(freeAlloc(c, "A1"), 0);
}

TEST_F(MdSimTest, ReRegistrationListsTheAllocationThenOneRecoveryPush)
{
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(grantThree(c));
        sim.ctl({"drop", "mdcli"});
        // The drop has to have taken effect before the same name registers again, or the new
        // registration could meet the old one.
        ASSERT_TRUE(waitAbsent(sim, "mdcli"));
    }
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerMd(c, "mdcli"));
    SimMsg m = c.expect(314);
    ASSERT_EQ(m.hdr.status, 0);
    kiv_registerreq rq{};
    kiv_allocation_md_info_reply ar{};
    dak_container_info_reply cr{};
    kiv_reclaim_md_info_reply rr{};
    // The reply body is four elements in a row, decoded in wire order. The && keeps that order and
    // stops at the first one that fails.
    ASSERT_TRUE(m.decode([&](XDR *x, header *h) {
        return kiv::xdrElement<xdr_kiv_registerreq>(x, &rq, h)
            && kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(x, &ar, h)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h)
            && kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(x, &rr, h);
    }));
    // Fatal, because the lines below index the first allocation.
    ASSERT_EQ(ar.allocationCount, 1);
    EXPECT_STREQ(ar.allocations[0]->allocId, "A1");
    std::vector<Decided> listed;
    readDecisions(ar.allocations[0]->decisions, ar.allocations[0]->decisionCount, listed);
    EXPECT_EQ(idsOf(listed), (std::vector<std::string>{"d1@h1", "d2@h1", "d3@h2"}));
    EXPECT_EQ(ar.allocations[0]->hostAttrCount, 2);
    header h = codecHeader();
    kiv::xdrFree<xdr_kiv_registerreq>(&rq, &h);
    kiv::xdrFree<xdr_kiv_allocation_md_info_reply>(&ar, &h);
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &h);
    kiv::xdrFree<xdr_kiv_reclaim_md_info_reply>(&rr, &h);

    // The decisions, then the closing entry that names the allocation.
    EXPECT_EQ(walkedRecovery(c.expect(316)), (std::vector<std::string>{"A1:d1@h1,d2@h1,d3@h2", "A1:"}));
    // Only one recovery push, and nothing is granted twice.
    EXPECT_FALSE(c.expect(316, 500).ok);
    // A short wait is enough, since the line above has already given the master 500 ms to push
    // anything more.
    EXPECT_FALSE(c.expect(312, 10).ok);
}

// Every allocation the registration lists is closed once in the push, after its own
// decisions: a client that counts its recovery down by the closing entries reaches 0
// with the last one. An allocation holding no decision has its closing entry alone.
TEST_F(MdSimTest, TheRecoveryPushClosesEachAllocationAfterItsDecisions)
{
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(registerMd(c, "mdcli"));
        ASSERT_EQ(c.expect(314).hdr.status, 0);
        // Two units fill h1, so the next allocation, A2, can only get the slot on h2.
        ASSERT_EQ(allocateMd(c, 2).hdr.status, 0);
        EXPECT_EQ(idsOf(readReply(c.expect(312)).decisions), (std::vector<std::string>{"d1@h1", "d2@h1"}));
        ASSERT_EQ(allocateMd(c, 1).hdr.status, 0);
        EXPECT_EQ(idsOf(readReply(c.expect(312)).decisions), (std::vector<std::string>{"d3@h2"}));
        // Every slot is taken: the third allocation gets nothing.
        ASSERT_EQ(allocateMd(c, 1).hdr.status, 0);
        EXPECT_FALSE(c.expect(312, 500).ok);
        sim.ctl({"drop", "mdcli"});
        ASSERT_TRUE(waitAbsent(sim, "mdcli"));
    }
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerMd(c, "mdcli"));
    ASSERT_EQ(c.expect(314).hdr.status, 0);
    // Two allocations with decisions give two entries each and the empty A3 gives one, five in
    // all.
    EXPECT_EQ(walkedRecovery(c.expect(316)),
              (std::vector<std::string>{"A1:d1@h1,d2@h1", "A1:", "A2:d3@h2", "A2:", "A3:"}));
    EXPECT_FALSE(c.expect(316, 500).ok);
}

namespace {

// The fourth element of a registration reply 314: the outstanding reclaims, each as
// "A1:d2@h1" per decision, with the kind and mark of a reclaim.
std::vector<std::string> listedReclaims(SimMsg m)
{
    std::vector<std::string> out;
    kiv_registerreq rq{};
    kiv_allocation_md_info_reply ar{};
    dak_container_info_reply cr{};
    kiv_reclaim_md_info_reply rr{};
    // Only the fourth element is wanted, but XDR data carries no marks to skip by, so the three
    // before it have to be decoded to reach it.
    bool ok = m.decode([&](XDR *x, header *h) {
        return kiv::xdrElement<xdr_kiv_registerreq>(x, &rq, h)
            && kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(x, &ar, h)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h)
            && kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(x, &rr, h);
    });
    EXPECT_TRUE(ok);
    for (int i = 0; ok && i < rr.reclaimCount; i++) {
        // In a reclaim this text is the allocation's id, as the expected "A1:d2@h1" shows.
        std::string e = rr.reclaims[i]->text1;
        for (int j = 0; j < rr.reclaims[i]->decisionCount; j++) {
            const kiv_decision_md *d = rr.reclaims[i]->decisions[j];
            // The first decision follows a colon and the others a comma, so A1 with d2 and d3
            // reads "A1:d2@h1,d3@h2".
            e += std::string(j ? "," : ":") + d->decisionId + "@" + d->hostName;
            EXPECT_EQ(d->number1, 1);
            EXPECT_EQ(d->number3, 1);
        }
        out.push_back(e);
    }
    header h = codecHeader();
    kiv::xdrFree<xdr_kiv_registerreq>(&rq, &h);
    kiv::xdrFree<xdr_kiv_allocation_md_info_reply>(&ar, &h);
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &h);
    kiv::xdrFree<xdr_kiv_reclaim_md_info_reply>(&rr, &h);
    return out;
}

struct MdReclaim {
    bool ok = false;
    std::string client;
    // "d2@h1 kind=1 mark=1 texts=d2" per decision
    std::vector<std::string> decisions;
    std::string allocId;
};

// Flattens a push 315 into comparable text. A message that is missing or does not decode leaves ok
// false and the rest empty.
MdReclaim readMdReclaim(SimMsg m)
{
    MdReclaim r;
    kiv_allocreclaim_md rc{};
    if (!m.ok
        || !m.decode([&](XDR *x, header *h) { return xdr_kiv_allocreclaim_md(x, &rc, h); }))
        return r;
    r.ok = true;
    r.client = rc.clientName != nullptr ? rc.clientName : "";
    for (int i = 0; i < rc.decisionCount; i++) {
        const kiv_decision_md *d = rc.decisions[i];
        std::string e = std::string(d->decisionId) + "@" + d->hostName + " kind="
            + std::to_string(d->number1) + " mark=" + std::to_string(d->number3) + " texts=";
        for (int j = 0; j < d->textCount; j++)
            e += std::string(j ? "," : "") + d->texts[j];
        r.decisions.push_back(e);
        // The id is taken from the decisions, the last one winning, so it stays empty for a
        // reclaim without any.
        r.allocId = d->allocId;
    }
    header h = codecHeader();
    kiv::xdrFree<xdr_kiv_allocreclaim_md>(&rc, &h);
    return r;
}

// Waits for the drop to take effect, so that the caller can register the name again at once. The
// assertion ends only this helper; a caller that must stop with it has to wrap the call.
void dropAndWait(SimDaemon &sim, const char *name)
{
    sim.ctl({"drop", name});
    ASSERT_TRUE(waitAbsent(sim, name));
}

}  // namespace

TEST_F(MdSimTest, InjectedReclaimIsPushedAndListedUntilReleased)
{
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(grantThree(c));
        // The second case mixes a held decision, d1, with an unknown one. One unknown id refuses
        // the whole injection, unlike a release, which carries out the part it knows.
        struct Bad {
            std::vector<std::string> args;
            const char *error;
        } bad[] = {{{"reclaim-md", "A9", "d1"}, "no such allocation"},
                   {{"reclaim-md", "A1", "d1", "d7"}, "allocation A1 holds no decision d7"}};
        for (const auto &tc : bad) {
            int rc = 0;
            std::string out = sim.ctl(tc.args, &rc);
            EXPECT_EQ(rc, 1);
            EXPECT_NE(out.find(tc.error), std::string::npos) << out;
        }
        ASSERT_NE(sim.ctl({"reclaim-md", "A1", "d2", "d3"}).find("\"ok\":true"), std::string::npos);
        MdReclaim r = readMdReclaim(c.expect(315));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.client, "mdcli");
        EXPECT_EQ(r.allocId, "A1");
        EXPECT_EQ(r.decisions, (std::vector<std::string>{"d2@h1 kind=1 mark=1 texts=d2",
                                                         "d3@h2 kind=1 mark=1 texts=d3"}));
        // The failed injections pushed nothing.
        EXPECT_FALSE(c.expect(315, 300).ok);
        dropAndWait(sim, "mdcli");
    }
    // Until the client gives the decisions back, its registration reply lists them.
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerMd(c, "mdcli"));
    EXPECT_EQ(listedReclaims(c.expect(314)), (std::vector<std::string>{"A1:d2@h1,d3@h2"}));
    // Giving back d3 takes just that decision off the outstanding reclaim; d2 has to be listed
    // again at the next registration.
    EXPECT_EQ(releaseDecisions(c, "A1", {"d3"}), 0);
    ASSERT_NO_FATAL_FAILURE(dropAndWait(sim, "mdcli"));
    SimConn c2(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerMd(c2, "mdcli"));
    EXPECT_EQ(listedReclaims(c2.expect(314)), (std::vector<std::string>{"A1:d2@h1"}));
    EXPECT_EQ(releaseDecisions(c2, "A1", {"d2"}), 0);
    ASSERT_NO_FATAL_FAILURE(dropAndWait(sim, "mdcli"));
    SimConn c3(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerMd(c3, "mdcli"));
    // With d2 given back as well, no empty reclaim entry for A1 may remain.
    EXPECT_TRUE(listedReclaims(c3.expect(314)).empty());
}

TEST_F(MdSimTest, ReRegistrationWithItsRecordGetsContainersThenTheDifference)
{
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(grantThree(c));
        // The host is left empty and the start still succeeds, since d1 already fixes it. This
        // container is the one the reply 333 must list.
        ASSERT_EQ(startOnDecision(c, "", "d1"), 0);
        dropAndWait(sim, "mdcli");
    }
    // The client's record: A1 with d1, d2 and d9 (which the master never made), and an
    // allocation A7 the master does not know.
    auto decision = [](const char *id, const char *alloc, const char *host) {
        kiv_decision_md d{};
        d.decisionId = cs(id);
        d.allocId = cs(alloc);
        d.text1 = d.text2 = d.text3 = cs("");
        d.hostName = cs(host);
        return d;
    };
    // d3 is left out on purpose: the master holds it and the record does not, so it is the one the
    // master has to grant again.
    kiv_decision_md d1 = decision("d1", "A1", "h1"), d2 = decision("d2", "A1", "h1"),
                    d9 = decision("d9", "A1", "h2"), d5 = decision("d5", "A7", "h2");
    // The record is built of pointers to local objects, so all of them have to stay in scope until
    // the send has encoded them.
    kiv_decision_md *a1d[] = {&d1, &d2, &d9};
    kiv_decision_md *a7d[] = {&d5};
    kiv_allocation_md a1{}, a7{};
    a1.allocId = cs("A1");
    a1.decisionCount = 3;
    a1.decisions = a1d;
    a1.text1 = a1.text2 = cs("");
    a7.allocId = cs("A7");
    a7.decisionCount = 1;
    a7.decisions = a7d;
    a7.text1 = a7.text2 = cs("");
    kiv_allocation_md *allocs[] = {&a1, &a7};
    kiv_recoveryinfo_md info{};
    info.allocationCount = 2;
    info.allocations = allocs;
    dak_registerreq reg{};
    reg.name = cs("mdcli");
    reg.description = cs("url=localhost:1");
    reg.flags = 2;
    reg.minutes = 60;

    SimConn c(sim.port());
    // The body is two elements in this order, the registration and then the client's record.
    ASSERT_TRUE(c.send(332, [&](XDR *x, header *h) {
        return kiv::xdrElement<xdr_dak_registerreq>(x, &reg, h)
            && kiv::xdrElement<xdr_kiv_recoveryinfo_md>(x, &info, h);
    }));
    // The reply comes first: one element, the client's containers.
    SimMsg m = c.read();
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.hdr.operation, 333);
    ASSERT_EQ(m.hdr.status, 0);
    dak_container_info_reply cr{};
    ASSERT_TRUE(m.decode(
        [&](XDR *x, header *h) { return kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h); }));
    ASSERT_EQ(cr.containerCount, 1);
    EXPECT_STREQ(cr.containers[0].decisionId, "d1");
    EXPECT_STREQ(cr.containers[0].clientName, "mdcli");
    header h = codecHeader();
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &h);
    // d3, which the client did not list, is granted again; d9 and all of A7 are
    // taken back.
    MdGrant g = readReply(c.expect(312));
    EXPECT_EQ(g.allocId, "A1");
    EXPECT_EQ(idsOf(g.decisions), (std::vector<std::string>{"d3@h2"}));
    // Reclaims come one per allocation: A1 loses only the unknown d9, while A7 loses all it had.
    MdReclaim r1 = readMdReclaim(c.expect(315));
    EXPECT_EQ(r1.allocId, "A1");
    EXPECT_EQ(r1.decisions, (std::vector<std::string>{"d9@h2 kind=1 mark=1 texts=d9"}));
    MdReclaim r2 = readMdReclaim(c.expect(315));
    EXPECT_EQ(r2.allocId, "A7");
    EXPECT_EQ(r2.decisions, (std::vector<std::string>{"d5@h2 kind=1 mark=1 texts=d5"}));
    EXPECT_FALSE(c.expect(312, 300).ok);
    EXPECT_FALSE(c.expect(316, 10).ok);  // no recovery push: the client sent its record
    // The connection now serves the client.
    EXPECT_EQ(releaseDecisions(c, "A1", {"d3"}), 0);
    Json d(sim.ctl({"dump"}));
    cJSON *e = findByName(get(d.root, "clients"), "name", "mdcli");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(get(e, "connected")));

    // A body that does not decode is refused as any other.
    SimConn bad(sim.port());
    // Sends the registration alone, without the element framing and without the record. The
    // refusal comes as message 110 with status 3, not as a 333.
    ASSERT_TRUE(bad.send(332, [&](XDR *x, header *hh) { return xdr_dak_registerreq(x, &reg, hh); }));
    EXPECT_EQ(bad.expect(110).hdr.status, 3);
}

TEST_F(MdSimTest, PlansConsumerTreeAndPlanGroupsComeFromTheConfiguration)
{
    SimConn c(sim.port());
    // The plan has to come back exactly as the file has it, so the fixture itself is the expected
    // text.
    std::string want = kivtest::readFile(KIV_SOURCE_DIR "/tests/sim/fixtures/plan1.xml");
    struct Case {
        const char *plan;
        int status;
    } cases[] = {{"plan1", 0}, {"nosuch", 191}, {"", 191}};
    // An empty plan name gets no default: it is refused with 191 like an unknown one.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.plan);
        kiv_resplanreq rq{cs(tc.plan), cs("md"), 1, 0};
        ASSERT_TRUE(c.send(343, [&](XDR *x, header *h) { return xdr_kiv_resplanreq(x, &rq, h); }));
        SimMsg m = c.expect(344);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.hdr.status, tc.status);
        if (tc.status != 0) {
            // A refusal has no body, so there is nothing to decode and the case ends here.
            EXPECT_EQ(m.hdr.length, 0);
            continue;
        }
        char *text = nullptr;
        // The plan travels as a single string, just like the consumer tree, so both use this
        // codec. It allocates the text, which the caller frees.
        ASSERT_TRUE(m.decode([&](XDR *x, header *) { return xdr_dak_csmtree_reply(x, &text); }));
        EXPECT_EQ(std::string(text), want);
        free(text);
    }

    // The consumer tree nests the configured paths, siblings in byte order.
    dak_consumertreereq tq{3, 0};
    ASSERT_TRUE(c.send(67, [&](XDR *x, header *h) { return xdr_dak_consumertreereq(x, &tq, h); }));
    SimMsg t = c.expect(68);
    ASSERT_EQ(t.hdr.status, 0);
    char *tree = nullptr;
    ASSERT_TRUE(t.decode([&](XDR *x, header *) { return xdr_dak_csmtree_reply(x, &tree); }));
    // The configured order was /b/x, /a, /b/W, /b/x/deep. Sorting puts a before b and W (byte 87)
    // before x (byte 120), and b appears once as a parent although only paths below it were
    // configured.
    EXPECT_EQ(std::string(tree),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<DistributionPolicyConfiguration>\n"
              "  <ConsumerHierarchy>\n"
              "    <Consumer ConsumerName=\"a\"/>\n"
              "    <Consumer ConsumerName=\"b\">\n"
              "      <Consumer ConsumerName=\"W\"/>\n"
              "      <Consumer ConsumerName=\"x\">\n"
              "        <Consumer ConsumerName=\"deep\"/>\n"
              "      </Consumer>\n"
              "    </Consumer>\n"
              "  </ConsumerHierarchy>\n"
              "</DistributionPolicyConfiguration>\n");
    free(tree);

    // No plan has resource plug-in groups.
    kiv_rpi_group_filter_spec f{KIV_RPI_GROUP_FILTER_PLAN, cs("plan1")};
    kiv_rpigroupinforeq_md_t gq{&f, cs("/a")};
    ASSERT_TRUE(
        c.send(337, [&](XDR *x, header *h) { return xdr_kiv_rpigroupinforeq_md(x, &gq, h); }));
    SimMsg g = c.expect(338);
    // Having no groups is a success with an empty list, not an error status.
    ASSERT_EQ(g.hdr.status, 0);
    kiv_rpi_group_info_reply gr{};
    ASSERT_TRUE(g.decode([&](XDR *x, header *h) { return xdr_kiv_rpi_group_info_reply(x, &gr, h); }));
    EXPECT_EQ(gr.groupCount, 0);
}
