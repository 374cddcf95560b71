// The request handlers of one service over real loopback connections: who may
// enable, disable, freeze and unfreeze, the dependency-tree checks and automatic
// starts, the three queries with their instance selection and credential hiding,
// and the audit records. The master daemon's permission answers come from a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/model/wubgrant.h"
#include "controller/wubproto.h"
#include "foundation/auditlog.h"
#include "tests/controller/group_support.h"
#include "tests/controller/request_support.h"

namespace {

using reqtest::kAlicePw;
using reqtest::kBobPw;
using reqtest::master;
using reqtest::Right;

// The names of the services of a decoded query reply.
std::vector<std::string> names(const wub_service_info_reply &r)
{
    // The names are copied into strings of their own, so the list stays usable after the caller
    // clears the reply.
    std::vector<std::string> out;
    for (int i = 0; i < r.count; i++)
        out.push_back(r.infos[i].context.ServiceName);
    return out;
}

// Searches the collected lines of any level for a substring. A test that also cares about the
// level has to walk log.lines() itself.
bool logged(const kivtest::DaemonLog &log, const std::string &part)
{
    for (const auto &l : log.lines())
        if (l.second.find(part) != std::string::npos)
            return true;
    return false;
}

// The fixture adds decoding to the request helpers. The two query helpers hand back the decoded
// record, and the caller releases it with the matching wub_clear function, also when the status is
// an error.
class Handlers : public reqtest::Requests {
protected:
    // A reply of operation 8 or 50, decoded; status in *status.
    wub_service_info_reply query(kivtest::SimConn &c, int op, const char *name, int *status)
    {
        kivtest::SimMsg m = ask(c, op, name);
        EXPECT_TRUE(m.ok);
        // A reply carries the number of its request plus one: 8 is answered by 9, and 50 by 51.
        EXPECT_EQ(m.hdr.operation, op + 1);
        *status = m.hdr.status;
        wub_service_info_reply r{};
        // The body is decoded whatever the status is, so a refused query must also answer with a
        // well-formed record, one with a count of 0. The record starts zeroed, so the decoder
        // finds no stray pointers in it.
        EXPECT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_wub_service_info_reply(x, &r, h) != 0; }));
        return r;
    }
    // The filter is taken by value because the codec wants a pointer it could write through. The
    // copy is shallow: its strings still belong to the caller.
    wub_service_info2_reply query2(kivtest::SimConn &c, wub_service_filter f, int limit, int *status)
    {
        // The body of request 26 is the filter followed by the instance limit. The order matters,
        // since XDR data carries no field names by which the reader could tell them apart.
        bool sent = c.send(26, [&](XDR *x, header *h) { return xdr_wub_service_filter(x, &f, h) && xdr_int(x, &limit); });
        EXPECT_TRUE(sent);
        kivtest::SimMsg m = serve(c);
        EXPECT_EQ(m.hdr.operation, 27);
        *status = m.hdr.status;
        wub_service_info2_reply r{};
        EXPECT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_wub_service_info2_reply(x, &r, h) != 0; }));
        return r;
    }
    // Adds a row to the master's table of rights. Tests call it between requests too, and the next
    // request already sees the new right. The group view right is entered with an empty consumer.
    void allow(const char *user, const char *perm, const char *consumer)
    {
        master().rights.push_back(Right{user, perm, consumer});
    }
};

TEST_F(Handlers, WithoutLogOnEveryRequestIsRefusedWith15AndTheConnectionStays)
{
    service("svc1", "/A");
    kivtest::SimConn c(port_);
    // 2 enables, 4 disables, 28 freezes and 30 unfreezes; 8 is the query by name. They share one
    // connection, so a server that closed it after the first refusal would fail the assertion on
    // the second round.
    for (int op : {2, 4, 8, 28, 30}) {
        kivtest::SimMsg m = ask(c, op, "svc1");
        ASSERT_TRUE(m.ok) << op;
        EXPECT_EQ(m.hdr.operation, op + 1);
        EXPECT_EQ(m.hdr.status, 15) << op;
    }
    // Request 2 was among those refused, and an enable that had slipped through would have moved
    // the service to INIT.
    EXPECT_EQ(getService("svc1")->state, SERVICE_DEFINED);
    EXPECT_TRUE(master().asked.empty()) << "nobody to ask about";

    // The compatibility switch opens viewing, and only viewing, to everyone.
    rbacCompatibilityEnabled = 1;
    int status = -1;
    wub_service_info_reply r = query(c, 8, "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names(r), std::vector<std::string>{"svc1"});
    wub_clear_serviceInfoReply(&r);
    // Enabling is still refused for a client that has not logged on, with the switch still set.
    EXPECT_EQ(ask(c, 2, "svc1").hdr.status, 15);
    // The switch is a global and not part of this test, so it is put back before the next test
    // runs.
    rbacCompatibilityEnabled = 0;
}

TEST_F(Handlers, ControlRequestStatuses)
{
    service("defined", "/A");
    service("started", "/A", SERVICE_STARTED);
    service("dealloc", "/A", SERVICE_DEALLOCATING);
    // The state alone would allow an unfreeze; the recovery mark is what turns the answer into
    // 192.
    wub_service_t *rec = service("recovering", "/A", SERVICE_FROZEN);
    rec->inRecovery = 1;
    service("other", "/B");
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    // The rows run in order on the same services and build on each other. Service "defined" is
    // first disabled, then refuses freeze with 53 and unfreeze with 54 because it is not in a
    // fitting state, and is enabled by the last row, which takes it to INIT.
    struct Case {
        int op;
        const char *name;
        int status;
        int stateAfter;  // -1: no such service
    } cases[] = {
        {2, "nosuch", 6, -1},
        {2, "other", 129, SERVICE_DEFINED},
        {2, "started", 0, SERVICE_STARTED},
        {2, "dealloc", 7, SERVICE_DEALLOCATING},
        {4, "other", 129, SERVICE_DEFINED},
        {4, "defined", 0, SERVICE_DEFINED},
        {28, "defined", 53, SERVICE_DEFINED},
        {30, "defined", 54, SERVICE_DEFINED},
        {30, "recovering", 192, SERVICE_FROZEN},
        {2, "defined", 0, SERVICE_INIT},
    };
    for (const Case &k : cases) {
        kivtest::SimMsg m = ask(c, k.op, k.name);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.hdr.operation, k.op + 1);
        // Control replies have no body; the status in the header is the whole answer.
        EXPECT_EQ(m.hdr.length, 0);
        EXPECT_EQ(m.hdr.status, k.status) << k.op << " " << k.name;
        // The row for "nosuch" has -1 here because there is no service whose state could be read.
        if (k.stateAfter >= 0) {
            EXPECT_EQ(getService(k.name)->state, k.stateAfter) << k.op << " " << k.name;
        }
    }
    // Disabling a service that is already DEFINED leaves its state alone but sets this flag. The
    // last row's enable has to clear it, which the state check in the loop would not show.
    EXPECT_EQ(getService("defined")->flags & SERVICE_STATUS_DISABLED, 0) << "enabled again";
    // The recovery test comes before the permission check: bob has no rights.
    kivtest::SimConn &b = loggedOn("bob", kBobPw);
    EXPECT_EQ(ask(b, 30, "recovering").hdr.status, 192);
    // The same request gave alice 0, since enabling a started service changes nothing. For bob the
    // missing right decides first, so he gets 129 even though there would be nothing to do.
    EXPECT_EQ(ask(b, 2, "started").hdr.status, 129);

    master().down = true;
    EXPECT_EQ(ask(c, 2, "started").hdr.status, 105);
    // A body that is no string.
    ASSERT_TRUE(c.send(2, [](XDR *x, header *) {
        // An XDR string starts with its length. This body announces 4000 bytes and then ends, so
        // decoding it as a name must fail.
        int n = 4000;
        return xdr_int(x, &n) != 0;
    }));
    kivtest::SimMsg m = serve(c);
    EXPECT_EQ(m.hdr.operation, 3);
    // The master is still down at this point, yet the answer is 3 and not 105: the body is decoded
    // before the master is asked for permission.
    EXPECT_EQ(m.hdr.status, 3);
}

TEST_F(Handlers, DisableMarksEveryInstanceStopped)
{
    // One instance runs and one is still starting, so the test shows that the stop mark does not
    // depend on the instance state.
    wub_service_t *s = service("svc1", "/A", SERVICE_STARTED);
    wub_serviceInstance_t *a = modeltest::addInstance(s, INSTANCE_RUN);
    wub_serviceInstance_t *b = modeltest::addInstance(s, INSTANCE_START);
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    EXPECT_EQ(ask(c, 4, "svc1").hdr.status, 0);
    // The service must still be the same object after the disable, because the checks below read
    // through the old pointers.
    ASSERT_EQ(getService("svc1"), s);
    EXPECT_TRUE(s->flags & SERVICE_STATUS_DISABLED);
    EXPECT_TRUE(a->flags & SI_FLAG_STOPPED);
    EXPECT_TRUE(b->flags & SI_FLAG_STOPPED);
    // With instances still present the service cannot go straight back to DEFINED; it stays in
    // DEALLOCATING while they are being stopped.
    EXPECT_EQ(s->state, SERVICE_DEALLOCATING);
}

// Holds the result of the next metadata store. The replaced master function captures nothing, so
// it reads the value through this function, and the test writes it through the returned reference.
int &metadataResult()
{
    static int r = 0;
    return r;
}

// Freezing caps the allocation and stores the state at the master; a store that
// fails undoes the change and answers 55.
TEST_F(Handlers, FreezeAndUnfreezeStoreTheState)
{
    wub_service_t *s = service("svc1", "/A", SERVICE_STARTED);
    modeltest::newAllocation(s, "a1");
    s->context->minInstances = 0;
    wub_service_t *bare = service("bare", "/A", SERVICE_STARTED);
    // Static so that the lambda can use it without a capture. A static keeps its contents when the
    // test is run again in the same process, hence the clear that follows.
    static std::vector<std::string> stored;
    stored.clear();
    // Stands in for the store at the master. It notes the key before returning the result, so
    // failed stores are counted as well.
    kiv::model::master.setMetadata = [](dak_handle_t *, dak_metadata_req *r) {
        stored.push_back(r->items[0].key);
        return metadataResult();
    };
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    // The rows share their services, so each starts from the state the previous one left. The
    // third row, for example, tries to unfreeze the FROZEN svc1, the store returns -1, the answer
    // is 55 and the state is FROZEN again; the fourth repeats it with a working store and reaches
    // STARTED.
    struct Case {
        int op;
        const char *name;
        int metadata;
        int status;
        int state;
    } cases[] = {
        {28, "svc1", 0, 0, SERVICE_FROZEN},
        {28, "svc1", 0, 0, SERVICE_FROZEN},   // again: stored again
        {30, "svc1", -1, 55, SERVICE_FROZEN},  // frozen again after the failed store
        {30, "svc1", 0, 0, SERVICE_STARTED},
        {28, "svc1", -1, 55, SERVICE_STARTED},
        {28, "bare", 0, 55, SERVICE_STARTED},  // no allocation to store for
    };
    for (const Case &k : cases) {
        metadataResult() = k.metadata;
        EXPECT_EQ(ask(c, k.op, k.name).hdr.status, k.status) << k.op << " " << k.name;
        EXPECT_EQ(getService(k.name)->state, k.state) << k.op << " " << k.name;
    }
    // Six requests make five stores. The five for svc1 store once each, which also shows that
    // undoing a failed change does not store a second time. The request for "bare" has no
    // allocation and fails before the store.
    EXPECT_EQ(stored, std::vector<std::string>(5, "a1"));
    EXPECT_EQ(bare->state, SERVICE_STARTED);
    // The master functions are global, so the replacement is taken out again before other tests
    // use them.
    kiv::model::master = {};
}

// A dependency on a service: with automatic start it needs control of the
// antecedent and enables it when DEFINED; without, it only needs it to exist.
wub_service_depCondSrc *dependOn(wub_service_t *s, std::vector<std::pair<const char *, int>> items)
{
    // Everything comes from the C heap, so single names can later be replaced with free and
    // strdup. The zeroed memory matters too: an entry names a service unless the caller sets
    // isServiceGroup on it.
    auto *d = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
    d->conditionalCount = static_cast<int>(items.size());
    d->conditional = static_cast<wub_service_depCondSrc *>(std::calloc(items.size(), sizeof(wub_service_depCondSrc)));
    for (size_t i = 0; i < items.size(); i++) {
        d->conditional[i].name = strdup(items[i].first);
        d->conditional[i].autoStart = items[i].second;
    }
    // The service's policy takes the new dependency in place of the old pointer without releasing
    // it, so this is meant to be called once per service.
    s->policy->dependency = d;
    // The entries are returned so that a caller can adjust them, for example to turn the first one
    // into a group dependency.
    return d->conditional;
}

TEST_F(Handlers, EnableChecksAndStartsTheAntecedents)
{
    wub_service_t *top = service("top", "/A");
    wub_service_t *mid = service("mid", "/A");
    wub_service_t *low = service("low", "/A");
    wub_service_t *manual = service("manual", "/B");
    wub_service_t *low2 = service("low2", "/A");
    // The automatic chain runs from top over mid and low to low2. The entry for "manual" hangs
    // beside it without automatic start, on a consumer that alice may not control.
    dependOn(top, {{"mid", 1}, {"manual", 0}});
    dependOn(mid, {{"low", 1}});
    dependOn(low, {{"low2", 1}});
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);

    // An antecedent already on its way is not enabled again, and its own
    // antecedents are not visited by the start (they still are by the check).
    low->state = SERVICE_STARTED;
    // Drops the questions recorded so far, so that the exact comparison below sees the ones asked
    // by this enable.
    master().asked.clear();
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 0);
    EXPECT_EQ(top->state, SERVICE_INIT);
    EXPECT_EQ(mid->state, SERVICE_INIT);
    EXPECT_EQ(low->state, SERVICE_STARTED);
    EXPECT_EQ(low2->state, SERVICE_DEFINED);
    EXPECT_EQ(manual->state, SERVICE_DEFINED) << "no automatic start";
    EXPECT_EQ(master().asked, (std::vector<std::string>{
                                  "KIV_SERVICE_CONTROL alice /A",  // top itself
                                  "KIV_SERVICE_CONTROL alice /A",  // mid
                                  "KIV_SERVICE_CONTROL alice /A",  // low
                                  "KIV_SERVICE_CONTROL alice /A",  // low2
                              }))
        << "no control asked for the manual antecedent on /B";

    // The whole chain from DEFINED, bottom first.
    for (wub_service_t *s : {top, mid, low})
        s->state = SERVICE_DEFINED;
    // Collects the daemon's lines from here to the end of the test; the last check searches them
    // for the refusal.
    kivtest::DaemonLog log;
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 0);
    // This time low2 has to reach INIT as well: low was DEFINED, so the start went through it to
    // its own antecedent.
    for (wub_service_t *s : {top, mid, low, low2})
        EXPECT_EQ(s->state, SERVICE_INIT) << modeltest::nameOf(s);

    // A missing antecedent, whatever its start, and one the user may not control.
    for (wub_service_t *s : {top, mid, low, low2})
        s->state = SERVICE_DEFINED;
    // Entry 1 is "manual", which has no automatic start. Renaming it to a service that does not
    // exist must still refuse the enable, with 108.
    std::free(top->policy->dependency->conditional[1].name);
    top->policy->dependency->conditional[1].name = strdup("gone");
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 108);
    // mid comes first in the list and could have been started. That it is still DEFINED shows that
    // the whole tree is checked before the first antecedent is enabled.
    EXPECT_EQ(mid->state, SERVICE_DEFINED) << "nothing started";
    std::free(top->policy->dependency->conditional[1].name);
    top->policy->dependency->conditional[1].name = strdup("manual");
    // Before, this antecedent on /B was accepted because it only had to exist. With automatic
    // start the enable would have to start it, so control of /B is now needed and the answer
    // becomes 109.
    top->policy->dependency->conditional[1].autoStart = 1;
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 109);
    EXPECT_EQ(top->state, SERVICE_DEFINED);
    EXPECT_EQ(mid->state, SERVICE_DEFINED);
    EXPECT_TRUE(logged(log, "> does not have permission to control service <manual>, but service <top> depends on it"));
}

TEST_F(Handlers, AnEnableRefusedOverTheDependencyTreeIsLoggedByTheHandler)
{
    grouptest::Groups groups;
    // Alice controls /A only: the antecedent she may not control is met directly,
    // one level down, or as a member of a group.
    service("top1", "/A");
    service("m1", "/B");
    dependOn(getService("top1"), {{"m1", 1}});
    service("top2", "/A");
    service("mid2", "/A");
    service("m2", "/B");
    dependOn(getService("top2"), {{"mid2", 1}});
    dependOn(getService("mid2"), {{"m2", 1}});
    service("top3", "/A");
    service("m3", "/B");
    grouptest::addGroup("g3", {"m3"});
    // Marks the entry as a group, so "g3" is looked up among the groups and its member m3 is the
    // service that alice may not control.
    dependOn(getService("top3"), {{"g3", 1}})->isServiceGroup = 1;
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    // Without the group view the enable of top3 would stop earlier with 128 and would not reach
    // the permission check of the member.
    allow("alice", "KIV_SERVICEGROUP_VIEW", "");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    for (const char *top : {"top1", "top2", "top3"}) {
        // A fresh log for each round, so that a warning written for one service cannot satisfy the
        // check for the next.
        kivtest::DaemonLog log;
        EXPECT_EQ(ask(c, 2, top).hdr.status, 109) << top;
        EXPECT_EQ(getService(top)->state, SERVICE_DEFINED) << top;
        bool warned = false;
        // A line counts when three things hold together: level 4, the handler's name at the very
        // start (rfind with position 0 matches nowhere else), and the refusal text with this
        // round's service name in it.
        for (const auto &[level, text] : log.lines())
            warned = warned
                || (level == 4 && text.rfind("do_enableService(): client<", 0) == 0
                    && text.find("> does not have permission to control one or more services that service <"
                                 + std::string(top) + "> depends on")
                           != std::string::npos);
        EXPECT_TRUE(warned) << top;
    }
}

TEST_F(Handlers, DependencyOnAGroupNeedsGroupViewAndControlOfEveryMember)
{
    grouptest::Groups groups;
    // The middle member does not exist. The enable below still succeeds, so a missing group member
    // is passed over, while a missing service named directly in a dependency refuses the enable.
    grouptest::addGroup("g1", {"m1", "nosuch", "m2"});
    wub_service_t *top = service("top", "/A");
    wub_service_t *m1 = service("m1", "/A");
    wub_service_t *m2 = service("m2", "/B");
    wub_service_depCondSrc *c0 = dependOn(top, {{"g1", 1}});
    c0->isServiceGroup = 1;
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    // The three enables differ by one added right each. The group view is tested first (128), then
    // control of the members (109 for m2 on /B), and with both rights the members and top are
    // started.
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 128) << "no group view";
    allow("alice", "KIV_SERVICEGROUP_VIEW", "");
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 109) << "m2 may not be controlled";
    allow("alice", "KIV_SERVICE_CONTROL", "/B");
    EXPECT_EQ(ask(c, 2, "top").hdr.status, 0);
    EXPECT_EQ(m1->state, SERVICE_INIT);
    EXPECT_EQ(m2->state, SERVICE_INIT);
    EXPECT_EQ(top->state, SERVICE_INIT);

    // A service depends on m1 through the group; a removed one counts for nothing.
    wub_service_t *dep = nullptr;
    // The second argument receives the dependent service. The function looks through the group,
    // since top names g1 and not m2.
    EXPECT_EQ(isDepended(m2, &dep), 1);
    EXPECT_EQ(dep, top);
    top->flags |= SERVICE_STATUS_REMOVING;
    EXPECT_EQ(isDepended(m1, &dep), 0);
}

TEST_F(Handlers, QueriesLeaveOutWhatMayNotBeViewed)
{
    service("svc1", "/A");
    service("svc2", "/B");
    wub_service_t *s3 = service("svc3", "/A/C");
    addSgInfotoSrv(s3, "g1");
    addSgInfotoSrv(s3, "g2");
    allow("alice", "KIV_SERVICE_VIEW", "/A");
    allow("alice", "KIV_SERVICE_VIEW", "/A/C");
    // A right of another user, which must have no influence on what alice sees.
    allow("carol", "KIV_SERVICE_VIEW", "/Z");
    master().users = {"bob"};
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    // Logging on may have put questions to the master as well; they are dropped so that the
    // positions checked below are those of the query.
    master().asked.clear();
    int status = -1;
    wub_service_info_reply r = query(c, 8, "", &status);
    EXPECT_EQ(status, 0);
    // Newer services of one priority come first.
    EXPECT_EQ(names(r), (std::vector<std::string>{"svc3", "svc1"}));
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.infos[0].groupCount, 0) << "no group view";
    wub_clear_serviceInfoReply(&r);
    // One check for all services, in list order, after the group check.
    ASSERT_EQ(master().asked.size(), 2u);
    // The blank at the end is followed by an empty consumer: the group view is not asked for a
    // particular one.
    EXPECT_EQ(master().asked[0], "KIV_SERVICEGROUP_VIEW alice ");
    // The consumers of svc3, svc2 and svc1 go out joined by commas in one question. /B is part of
    // it although alice may not view it; svc2 is taken out afterwards from the master's answer.
    EXPECT_EQ(master().asked[1], "KIV_SERVICE_VIEW alice /A/C,/B,/A");

    allow("alice", "KIV_SERVICEGROUP_VIEW", "");
    r = query(c, 8, "svc3", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(r.count, 1);
    // The same service that showed no groups before now shows both, in the order in which they
    // were added. The missing right hides the groups but does not make the query fail.
    ASSERT_EQ(r.infos[0].groupCount, 2);
    EXPECT_STREQ(r.infos[0].groups[0], "g1");
    EXPECT_STREQ(r.infos[0].groups[1], "g2");
    wub_clear_serviceInfoReply(&r);

    struct Case {
        const char *name;
        int status;
    } cases[] = {{"svc2", 145}, {"nosuch", 6}};  // alice views elsewhere: 145
    for (const Case &k : cases) {
        r = query(c, 8, k.name, &status);
        EXPECT_EQ(status, k.status) << k.name;
        EXPECT_EQ(r.count, 0);
        wub_clear_serviceInfoReply(&r);
    }

    // Bob holds no view anywhere: 129; with view only where no service is: 145.
    kivtest::SimConn &b = loggedOn("bob", kBobPw);
    r = query(b, 8, "", &status);
    EXPECT_EQ(status, 129);
    wub_clear_serviceInfoReply(&r);
    kivtest::DaemonLog log;
    allow("bob", "KIV_SERVICE_VIEW", "/Z");
    allow("bob", "KIV_SERVICE_VIEW", "/Y");
    r = query(b, 8, "", &status);
    EXPECT_EQ(status, 145);
    wub_clear_serviceInfoReply(&r);
    // The message lists the consumers bob may view, in the order they were granted, and not the
    // consumers of the services that were hidden from him.
    EXPECT_TRUE(logged(log, "checkRbacPermission: No service found on the specified consumer </Z /Y> for the user <bob>"));
}

TEST_F(Handlers, RepliesCarryNoServiceCredential)
{
    wub_service_t *s = service("svc1", "/A", SERVICE_STARTED);
    s->context->NeedCredential = 1;
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    act->envNum = 2;
    // Three slots for two variables, the last one left null as the end mark.
    act->env = static_cast<char **>(std::calloc(3, sizeof(char *)));
    act->env[0] = strdup("A=1");
    act->env[1] = strdup("B=2");
    wub_service_t *plain = service("plain", "/A");
    // This service asks for a credential but gets none stored. Its last variable is an ordinary
    // one, so a reply that simply dropped the last entry whenever NeedCredential is set would lose
    // B=2.
    plain->context->NeedCredential = 1;
    dak_container_spec *pact = plain->context->instanceDefs[0]->activity;
    pact->envNum = 2;
    pact->env = static_cast<char **>(std::calloc(3, sizeof(char *)));
    pact->env[0] = strdup("A=1");
    pact->env[1] = strdup("B=2");
    ASSERT_EQ(updatecred(s, "secret-1"), 0);
    // Storing the credential appends it to the environment as a third variable. Without this check
    // the replies below could look right merely because there was nothing to hide.
    ASSERT_EQ(act->envNum, 3);
    allow("alice", "KIV_SERVICE_VIEW", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);

    auto envOf = [](const wub_service_context &ctx) {
        std::vector<std::string> out;
        const dak_container_spec *a = ctx.instanceDefs[0]->activity;
        for (int i = 0; i < a->envNum; i++)
            out.push_back(a->env[i]);
        return out;
    };
    // Both services must show the same two variables: one had its credential taken out, the other
    // had nothing to take out.
    const std::vector<std::string> both{"A=1", "B=2"};
    int status = -1;
    wub_service_info_reply r = query(c, 8, "", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(r.count, 2);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(envOf(r.infos[i].context), both) << r.infos[i].context.ServiceName;
    wub_clear_serviceInfoReply(&r);

    wub_service_filter f{};
    wub_service_info2_reply r2 = query2(c, f, 0, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(r2.count, 2);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(envOf(*r2.infos[i]->context), both);
    wub_clear_serviceInfo2Reply(&r2);

    // The service's own activity still holds the credential, last.
    ASSERT_EQ(act->envNum, 3);
    EXPECT_STREQ(act->env[2], "KIV_SERVICE_CREDENTIAL=secret-1");
    // The service without a stored credential keeps its two variables after both queries.
    EXPECT_EQ(pact->envNum, 2);
}

TEST_F(Handlers, FilteredQuerySelectsInstances)
{
    wub_service_t *s = service("svc1", "/A", SERVICE_STARTED);
    const char *hosts[] = {"h1", "h2", "h1", "h2", "h1"};
    const int states[] = {INSTANCE_RUN, INSTANCE_RUN, INSTANCE_START, INSTANCE_ERROR, INSTANCE_RUN};
    for (int i = 0; i < 5; i++) {
        wub_serviceInstance_t *si = modeltest::addInstance(s, states[i], hosts[i]);
        si->seqno = i + 1;
        // Instances 1 and 2 are in rg1, and 3, 4 and 5 in rg2.
        si->rgroup = strdup(i < 2 ? "rg1" : "rg2");
        // A negative gauge means unknown. Instance 1 has no value and the other four have 1.5, so
        // the sum for the service is 4 times 1.5, that is 6.0, and not 5.0 as it would be with the
        // -1 added in.
        si->rusage.usage.usageGauge1 = i == 0 ? -1.0f : 1.5f;
        si->rusage.usage.usageLevel = -1;
    }
    // The counts per state are kept apart from the instance list, so they are set by hand to agree
    // with the states above: 1, 2 and 5 run, 3 starts, 4 is in error.
    modeltest::setCounts(s, {{INSTANCE_RUN, 3}, {INSTANCE_START, 1}, {INSTANCE_ERROR, 1}});
    allow("alice", "KIV_SERVICE_VIEW", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);

    auto indexes = [](const wub_service_info2 *info) {
        std::vector<int> out;
        for (int i = 0; i < info->instanceCount; i++)
            out.push_back(info->instances[i]->index);
        return out;
    };
    // An empty string, a zero mask and a zero limit mean no restriction. Conditions combine: host
    // h1 leaves 1, 3 and 5, group rg2 leaves 3, 4 and 5, and both together leave 3 and 5. An index
    // is the exception: 3 is returned although it runs on h1 and the filter says h2.
    struct Case {
        const char *what;
        const char *index;
        const char *host;
        int stateMask;
        const char *rgroup;
        int limit;
        std::vector<int> expected;
    } cases[] = {
        {"all", "", "", 0, "", 0, {1, 2, 3, 4, 5}},
        {"the index wins over the host", "3", "h2", 0, "", 0, {3}},
        {"no such index", "9", "", 0, "", 0, {}},
        {"limit: the oldest", "", "", 0, "", 2, {1, 2}},
        {"host", "", "h1", 0, "", 0, {1, 3, 5}},
        {"states RUN and ERROR", "", "", (1 << INSTANCE_RUN) | (1 << INSTANCE_ERROR), "", 0, {1, 2, 4, 5}},
        {"resource group and host", "", "h1", 0, "rg2", 0, {3, 5}},
    };
    for (const Case &k : cases) {
        wub_service_filter f{};
        // The filter's fields are plain char pointers, but sending only reads them, so pointing
        // them at literals is fine here.
        f.serviceName = const_cast<char *>("svc1");
        f.instanceIndex = const_cast<char *>(k.index);
        f.hostName = const_cast<char *>(k.host);
        f.stateMask = k.stateMask;
        f.resourceGroup = const_cast<char *>(k.rgroup);
        int status = -1;
        wub_service_info2_reply r = query2(c, f, k.limit, &status);
        EXPECT_EQ(status, 0) << k.what;
        // The service is in the reply even when no instance matches, as with index 9; the instance
        // list is then empty and the status stays 0.
        ASSERT_EQ(r.count, 1) << k.what;
        EXPECT_EQ(indexes(r.infos[0]), k.expected) << k.what;
        // The totals, the counts per state and the usage describe the whole service. They come out
        // the same in each row, however few instances the filter leaves.
        EXPECT_EQ(r.infos[0]->totalInstances, 5) << k.what;
        ASSERT_EQ(r.infos[0]->stateCountCount, 10);
        EXPECT_EQ(r.infos[0]->stateCounts[INSTANCE_RUN], 3);
        EXPECT_EQ(r.infos[0]->stateCounts[INSTANCE_ERROR], 1);
        // The first gauge is unknown on instance 1 only; the level on all.
        EXPECT_FLOAT_EQ(r.infos[0]->rusage.usageGauge1, 6.0f);
        // With the level unknown on all five instances the sum must stay unknown too, instead of
        // becoming 0 or -5.
        EXPECT_EQ(r.infos[0]->rusage.usageLevel, -1);
        wub_clear_serviceInfo2Reply(&r);
    }
    // Outside the running states the usage stays unknown.
    s->state = SERVICE_DEFINED;
    wub_rusage u{};
    // A zeroed record would read as a known usage of 0, so it is first reset to unknown, as the
    // update expects.
    wub_clear_rusage(&u);
    updateUsageFromSrv(&u, s);
    EXPECT_LT(u.usageGauge1, 0);
}

TEST_F(Handlers, GroupQueriesNeedGroupView)
{
    grouptest::Groups groups;
    grouptest::addGroup("g1", {"svc2", "nosuch", "svc1"});
    grouptest::addGroup("empty", {});
    wub_service_t *s1 = service("svc1", "/A");
    addSgInfotoSrv(s1, "g1");
    service("svc2", "/B");
    allow("alice", "KIV_SERVICE_VIEW", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);

    wub_service_filter f{};
    // Naming a group in the filter is enough to require the group view, though the request number
    // is the same as for a query without one.
    f.groupName = const_cast<char *>("g1");
    int status = -1;
    wub_service_info_reply r = query(c, 50, "g1", &status);
    EXPECT_EQ(status, 111);
    EXPECT_EQ(r.count, 0);
    wub_clear_serviceInfoReply(&r);
    wub_service_info2_reply r2 = query2(c, f, 0, &status);
    EXPECT_EQ(status, 111) << "the filtered query by group asks for the same permission";
    wub_clear_serviceInfo2Reply(&r2);

    allow("alice", "KIV_SERVICEGROUP_VIEW", "");
    r = query(c, 50, "g1", &status);
    EXPECT_EQ(status, 0);
    // Of the three members, nosuch does not exist and svc2 is on /B, which alice may not view.
    // Neither turns the answer into an error.
    EXPECT_EQ(names(r), std::vector<std::string>{"svc1"}) << "missing and hidden members left out";
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.infos[0].groupCount, 1);
    wub_clear_serviceInfoReply(&r);
    r2 = query2(c, f, 0, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(r2.count, 1);
    EXPECT_STREQ(r2.infos[0]->context->ServiceName, "svc1");
    wub_clear_serviceInfo2Reply(&r2);

    // An empty group is a valid answer with no services, while an unknown group is an error. Both
    // kinds of query must agree on this.
    struct Case {
        const char *group;
        int status;
    } cases[] = {{"nogroup", 114}, {"empty", 0}};
    for (const Case &k : cases) {
        r = query(c, 50, k.group, &status);
        EXPECT_EQ(status, k.status) << k.group;
        EXPECT_EQ(r.count, 0);
        wub_clear_serviceInfoReply(&r);
        f.groupName = const_cast<char *>(k.group);
        r2 = query2(c, f, 0, &status);
        EXPECT_EQ(status, k.status) << k.group;
        wub_clear_serviceInfo2Reply(&r2);
    }
}

TEST_F(Handlers, AuditRecordsOfControlAndQuery)
{
    kivtest::TempDir auditDir;
    ASSERT_EQ(audit_init("kivservice.audit", auditDir.path().c_str(), 0), 0);
    // Opening the log is not the whole setup; this setting turns the records on.
    wub->WUB_AUDIT_LOG = 1;
    service("svc1", "/A");
    allow("alice", "KIV_SERVICE_CONTROL", "/A");
    allow("alice", "KIV_SERVICE_VIEW", "/A");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    EXPECT_EQ(ask(c, 2, "svc1").hdr.status, 0);
    EXPECT_EQ(ask(c, 28, "svc1").hdr.status, 53);
    // A query without a name covers all services, and its record shows ALL in place of a name.
    EXPECT_EQ(ask(c, 8, "").hdr.status, 0);
    EXPECT_EQ(ask(c, 8, "nosuch").hdr.status, 6);
    ASSERT_TRUE(c.send(4, [](XDR *x, header *) {
        int n = 4000;
        return xdr_int(x, &n) != 0;
    }));
    // The request is refused before a service name is known, yet it leaves a record. That is why
    // the last expected entry lists no name.
    EXPECT_EQ(serve(c).hdr.status, 3);
    std::vector<std::string> lines = kivtest::readLines(auditDir.file("kivservice.audit.log"));
    // One line for each of the five requests, refused ones included. The assertion also keeps the
    // index into the expected entries within range below.
    ASSERT_EQ(lines.size(), 5u) << kivtest::readFile(auditDir.file("kivservice.audit.log"));
    // The parts are searched separately, so their order, the time and any other fields of a line
    // are not checked.
    struct Expect {
        std::vector<std::string> parts;
    } expected[] = {
        {{"CONTROL", "alice", "SERVICE", "svc1", "started", "USAGE INFORMATION: the max instances for this service is <3> "}},
        {{"CONTROL", "alice", "SERVICE", "svc1", "freeze_failed",
          "DETAIL: The service with STARTED or ALLOCATING state can be frozen"}},
        {{"QUERY", "alice", "SERVICE", "ALL", "query"}},
        {{"QUERY", "alice", "SERVICE", "nosuch", "query_failed", "DETAIL: Service does not exist"}},
        {{"CONTROL", "alice", "SERVICE", "stop_failed", "DETAIL: KIVSC XDR error"}},
    };
    for (size_t i = 0; i < lines.size(); i++)
        for (const std::string &p : expected[i].parts)
            EXPECT_NE(lines[i].find(p), std::string::npos) << lines[i] << " lacks " << p;
}

TEST_F(Handlers, ImpersonationAndUserChecks)
{
    wub_service_t *s = service("svc1", "/A");
    allow("alice", "KIV_IMPERSONATE", "/A");
    master().users = {"carol"};
    loggedOn("alice", kAlicePw);
    // The checks below are called directly, without a request, so they need the server's own
    // record of alice's connection.
    chanRecord ch = serverSide();
    ASSERT_STREQ(getuser(&ch), "alice");
    // No name or the user's own name passes. Another user needs the assignment right: carol exists
    // and gives 198, while "nobody" is unknown to the master and gives 202. The last row shows
    // that a needed credential which is not there gives 199 even for alice herself.
    struct Case {
        const char *impersonate;
        int needCredential;
        int status;
    } cases[] = {
        {nullptr, 0, 0},   {"alice", 0, 0},  {"carol", 0, 198},
        {"nobody", 0, 202}, {"alice", 1, 199},
    };
    for (const Case &k : cases) {
        // The previous row's name is on the C heap; releasing a null pointer after the first row
        // does nothing.
        std::free(s->context->Impersonate);
        s->context->Impersonate = k.impersonate != nullptr ? strdup(k.impersonate) : nullptr;
        s->context->NeedCredential = k.needCredential;
        EXPECT_EQ(checkImpersonate(&ch, s), k.status) << (k.impersonate ? k.impersonate : "-");
    }
    s->context->NeedCredential = 0;
    allow("alice", "KIV_IMPERSONATE_ASSIGN", "/A");
    EXPECT_EQ(checkImpersonate(&ch, s), 0) << "assignment allows any user";
    // Without either right the check's own refusal is the answer.
    master().rights.clear();
    master().users = {"alice", "carol"};
    EXPECT_EQ(checkImpersonate(&ch, s), 129);
    master().down = true;
    // An unreachable master gives -1, which keeps "could not ask" apart from an answer about the
    // user.
    EXPECT_EQ(checkUser("carol"), -1);

    chanRecord nobody{};
    // A socket number for which no user is logged on.
    nobody.sock = 9999;
    EXPECT_EQ(getuser(&nobody), nullptr);
    int allowed = 7;
    EXPECT_EQ(checkSrvgrpPermission(&nobody, "KIV_SERVICEGROUP_VIEW", &allowed), 15);
    // A refusal leaves the output as it was, so a caller has to look at the status before using
    // it.
    EXPECT_EQ(allowed, 7);
}

TEST(ConsumerPaths, Compare)
{
    // A result of 0 means a match. /A/B matches itself and what lies below it, such as /A/B/C, but
    // not /A/BC, where the shared text does not end at a slash. A first argument without a slash
    // is compared with the last part of the path, so B matches /A/B; against a plain B, which is
    // no path, it does not.
    struct Case {
        const char *a, *b;
        bool match;
    } cases[] = {
        {"/A/B", "/A/B", true},    {"/A/B", "/A/B/", true}, {"/A/B", "/A/B/C", true},
        {"/A/B", "/A/BC", false},  {"B", "/A/B", true},     {"B", "B", false},
        {"/A/B", "", false},       {nullptr, nullptr, true},
    };
    for (const Case &k : cases)
        EXPECT_EQ(wub_compare_consumer(k.a, k.b) == 0, k.match) << (k.a ? k.a : "null") << " " << (k.b ? k.b : "null");
    // Null sorts before a path, and the sign turns round when the arguments are swapped, so the
    // result can also be used for ordering.
    EXPECT_GT(wub_compare_consumer("/A", nullptr), 0);
    EXPECT_LT(wub_compare_consumer(nullptr, "/A"), 0);
}

TEST_F(Handlers, GroupNamesOfAService)
{
    wub_service_t *s = service("svc1", "/A");
    // The first argument selects the action: 0 adds the group name to the service and 1 removes
    // it. Any other value, like the 2 below, is refused, as is an unknown service.
    EXPECT_EQ(updateSrvgrp4Srv(0, "svc1", "g1"), 0);
    EXPECT_EQ(updateSrvgrp4Srv(0, "svc1", "g2"), 0);
    EXPECT_EQ(updateSrvgrp4Srv(0, "nosuch", "g1"), -1);
    EXPECT_EQ(updateSrvgrp4Srv(2, "svc1", "g1"), -1);
    EXPECT_EQ(rmSgInfofromSrv(s, "g9"), -1);
    // The three failed calls in between must not have changed the list.
    EXPECT_EQ(s->groupNames->count, 2);
    EXPECT_EQ(updateSrvgrp4Srv(1, "svc1", "g1"), 0);
    ASSERT_EQ(s->groupNames->count, 1);
    // The entries are chained through links at their beginning, so the link to the first entry can
    // be read as the entry itself. Here g2 has moved up to first place.
    EXPECT_STREQ(reinterpret_cast<wub_service_name_t *>(s->groupNames->forw)->name, "g2");
}

}  // namespace

// The body of a reply record encoded whole, as one message with the given header.
template <auto Codec, auto Size, class R>
std::string encodedWhole(R *rec)
{
    // The size function covers the record, and room for the header is added because both go into
    // the same buffer.
    std::vector<char> buf(static_cast<size_t>(Size(rec, nullptr)) + DAK_HEADER_LEN);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    header h;
    initheader(&h);
    bool ok = xdr_encodemsg(&x, rec, &h, kiv::xdrProc<Codec>) != 0;
    // The position is read before the stream is destroyed. It gives the length really written,
    // which may be less than the room reserved.
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    EXPECT_TRUE(ok);
    // The header is cut off, since the comparison is made with the body of the received message.
    return std::string(buf.data() + DAK_HEADER_LEN, len - DAK_HEADER_LEN);
}

// Every query reply, built one service at a time, holds exactly the bytes of its
// records encoded as one message: what the client decodes, encoded again whole,
// is what it received. Services with instances, an allocation, groups and a hidden
// credential, with and without the group view, by name, by group and filtered.
TEST_F(Handlers, QueryRepliesAreTheirRecordsEncodedWhole)
{
    grouptest::Groups groups;
    wub_service_t *a = service("svc1", "/A", SERVICE_STARTED);
    for (const char *host : {"h1", "h2", "h1"}) {
        wub_serviceInstance_t *si = modeltest::addInstance(a, INSTANCE_RUN, host);
        si->seqno = a->siList->count;
        si->rusage.usage.usageGauge1 = 1.5f;
    }
    modeltest::newAllocation(a, "alloc-1");
    wub_service_t *b = service("svc2", "/A", SERVICE_DEFINED);
    b->context->NeedCredential = 1;
    dak_container_spec *act = b->context->instanceDefs[0]->activity;
    act->envNum = 1;
    act->env = static_cast<char **>(std::calloc(2, sizeof(char *)));
    act->env[0] = strdup("A=1");
    // Puts the credential behind A=1. If it were left in one of the replies, decoding and encoding
    // again would keep it, so this test watches the bytes around the removal and not the removal
    // itself.
    ASSERT_EQ(updatecred(b, "secret-1"), 0);
    service("svc3", "/A/C");
    // alice has no view on /Z, so this service is skipped in the middle of building the reply and
    // must leave no trace in its bytes or its count.
    service("hidden", "/Z");
    // A record larger than the pieces a reply is sent in, and replies of many pieces.
    wub_service_t *big = service("big", "/A", SERVICE_STARTED);
    for (int i = 0; i < 2000; i++)
        modeltest::addInstance(big, INSTANCE_RUN, i % 2 == 0 ? "h1" : "h2")->seqno = i + 1;
    for (int i = 0; i < 40; i++)
        service(("many" + std::to_string(i)).c_str(), "/A");
    grouptest::addGroup("g1", {"svc1", "svc2"});
    allow("alice", "KIV_SERVICE_VIEW", "/A");
    allow("alice", "KIV_SERVICE_VIEW", "/A/C");
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);

    // A failed assertion in here leaves the lambda and not the test, so the remaining queries are
    // still checked.
    auto check = [&](int op, const char *name, int services) {
        kivtest::SimMsg m = ask(c, op, name);
        ASSERT_TRUE(m.ok);
        // The length in the header must equal the bytes that arrived, even though the reply was
        // put together piece by piece.
        EXPECT_EQ(m.hdr.length, static_cast<int>(m.body.size()));
        wub_service_info_reply r{};
        ASSERT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_wub_service_info_reply(x, &r, h) != 0; }));
        EXPECT_EQ(r.count, services) << op << " " << name;
        // The extra parentheses keep the macro from taking the comma between the template
        // arguments as a separator of its own arguments.
        EXPECT_EQ((encodedWhole<xdr_wub_service_info_reply, xdrsize_wub_service_info_reply>(&r)), m.body)
            << op << " " << name;
        wub_clear_serviceInfoReply(&r);
    };
    auto check2 = [&](wub_service_filter f, int limit, int services) {
        ASSERT_TRUE(c.send(26, [&](XDR *x, header *h) { return xdr_wub_service_filter(x, &f, h) && xdr_int(x, &limit); }));
        kivtest::SimMsg m = serve(c);
        ASSERT_TRUE(m.ok);
        wub_service_info2_reply r{};
        ASSERT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_wub_service_info2_reply(x, &r, h) != 0; }));
        EXPECT_EQ(r.count, services);
        EXPECT_EQ((encodedWhole<xdr_wub_service_info2_reply, xdrsize_wub_service_info2_reply>(&r)), m.body);
        wub_clear_serviceInfo2Reply(&r);
    };
    // 44 is svc1, svc2, svc3 and big plus the 40 numbered services; "hidden" is not counted.
    check(8, "", 44);
    check(8, "svc1", 1);
    check(8, "big", 1);
    // An error reply goes through the same comparison: its body is a complete record with no
    // services in it.
    check(8, "nosuch", 0);
    allow("alice", "KIV_SERVICEGROUP_VIEW", "");
    check(8, "", 44);
    check(50, "g1", 2);
    wub_service_filter f{};
    check2(f, 0, 44);
    // The limit applies to the instances within a service and not to the services, so the count
    // stays 44 while big is cut down from 2000 instances.
    check2(f, 1, 44);
    f.serviceName = const_cast<char *>("svc1");
    check2(f, 0, 1);
    // The name is taken out again so that the group alone selects the services, which gives svc1
    // and svc2.
    f.serviceName = nullptr;
    f.groupName = const_cast<char *>("g1");
    check2(f, 0, 2);
}
