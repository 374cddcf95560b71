// The service-group requests and the requests over many services (by group, by
// consumer) through the client port, with real log-ons and a table of rights.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/auditlog.h"
#include "tests/controller/group_support.h"
#include "tests/controller/group_text.h"
#include "tests/controller/request_support.h"

namespace {

using namespace reqtest;
using grouptest::groupNames;
using grouptest::membersOf;
using Names = std::vector<std::string>;

// The fields start at -1 so that a reply that was never filled in cannot pass for status 0. The
// body stays in its encoded form, because its record type depends on the operation and on the
// status.
struct Reply {
    int operation = -1;
    int status = -1;
    std::string body;
};

Names namesOf(char **names, int count)
{
    Names out;
    // A null name becomes an empty string and is not skipped, so the result always has as many
    // entries as the record claims.
    for (int i = 0; i < count; i++)
        out.emplace_back(names[i] != nullptr ? names[i] : "");
    return out;
}

// Sets up two users with opposite rights: alice may view and manage groups and control services
// under /A, while bob is given nothing. The service "other" lies in /B, outside alice's control,
// and serves as the forbidden member throughout. Requests are encoded, served and returned as a
// Reply, which the helpers then decode by record type.
class GroupRequests : public Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        for (const char *p : {"KIV_SERVICEGROUP_VIEW", "KIV_SERVICEGROUP_MANAGEMENT"})
            allow("alice", p, "");
        // Keep this the third right in the table: ModifyAddRemoveAndDelete takes service control
        // away by erasing the entry at index 2.
        allow("alice", "KIV_SERVICE_CONTROL", "/A");
        service("web", "/A");
        service("db", "/A");
        service("other", "/B");
    }

    void allow(const char *user, const char *perm, const char *consumer)
    {
        master().rights.push_back(Right{user, perm, consumer});
    }
    kivtest::SimConn &alice() { return conn("alice", kAlicePw); }
    kivtest::SimConn &bob() { return conn("bob", kBobPw); }
    // Logs a user on at the first use and hands out the same connection afterwards. users_ and the
    // base class's conns_ are matched by index, so a test that opened a connection in another way
    // would upset the pairing.
    kivtest::SimConn &conn(const char *user, const char *pw)
    {
        for (size_t i = 0; i < users_.size(); i++)
            if (users_[i] == user)
                return *conns_[i];
        users_.emplace_back(user);
        return loggedOn(user, pw);
    }

    Reply finish(kivtest::SimMsg m)
    {
        EXPECT_TRUE(m.ok);
        return Reply{m.hdr.operation, m.hdr.status, m.body};
    }
    // A request with a group record: name, description, members.
    Reply send(kivtest::SimConn &c, int op, const char *name, std::vector<const char *> members,
               const char *description = nullptr)
    {
        // The record only borrows the caller's strings and the vector's array, which is why it is
        // not cleared afterwards. They need to live only until the request has been encoded.
        wub_service_group_info r{};
        r.name = const_cast<char *>(name);
        r.description = const_cast<char *>(description);
        r.memberCount = static_cast<int>(members.size());
        r.members = const_cast<char **>(members.data());
        EXPECT_TRUE(c.send(op, [&](XDR *x, header *h) { return xdr_wub_service_group_info(x, &r, h) != 0; }));
        return finish(serve(c));
    }
    Reply named(kivtest::SimConn &c, int op, const char *name) { return finish(ask(c, op, name)); }

    // The names of a refusal record (empty when the reply has no body).
    Names refused(const Reply &r)
    {
        // Some refusals carry no record at all; decoding an empty body would fail, so that case is
        // answered here.
        if (r.body.empty())
            return {};
        kivtest::SimMsg m;
        m.body = r.body;
        // Only the body was kept in the Reply, so the version the codec looks at has to be set
        // again by hand.
        m.hdr.version = 12;
        wub_service_group_info info{};
        EXPECT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_wub_service_group_info(x, &info, h) != 0; }));
        // The names are copied out before the record is cleared, because clearing it releases
        // them.
        Names out = namesOf(info.members, info.memberCount);
        wub_clear_srvgrp_info(&info);
        return out;
    }
    // Decodes a body into the record type the caller names. The record starts zeroed, so the
    // decoder allocates what it needs, and the caller has to release it with the matching
    // wub_clear function. The codec is called with three arguments; codecs that take two are
    // wrapped in a lambda by their callers.
    template <class R, class Codec>
    R decoded(const Reply &r, Codec codec)
    {
        kivtest::SimMsg m;
        m.body = r.body;
        m.hdr.version = 12;
        R out{};
        EXPECT_TRUE(m.decode([&](XDR *x, header *h) { return codec(x, &out, h) != 0; }));
        return out;
    }
    // The groups of a query reply: "name:member,member".
    Names query(const char *name, int *status)
    {
        Reply r = named(alice(), 38, name);
        // Replies carry the request's operation number plus one, here 38 and 39; the other tests
        // check the same pairing.
        EXPECT_EQ(r.operation, 39);
        *status = r.status;
        // The body is decoded whatever the status is, so a query for an unknown group must still
        // answer with a well-formed, empty list.
        auto reply = decoded<wub_service_group_info_reply>(r, xdr_wub_service_group_info_reply);
        Names out = grouptest::groupTexts(reply);
        wub_clear_srvgrp_info_reply(&reply);
        return out;
    }
    std::string groupFile() { return dir_.file("ServiceGroups.xml"); }
    // The daemon's next start: the groups in memory give way to those its reader
    // takes from the file. False when the file cannot be read.
    bool restart()
    {
        // The list is fetched again in each round because the deletion changes it. Deleting a
        // group this way must leave the file alone, or there would be nothing to load below.
        // Pointers to groups taken before a restart are no longer valid after it.
        while (!groupNames().empty())
            deleteServiceGroup(groupNames().front().c_str());
        int code = 0;
        return loadServiceGroupsDefinition(groupFile().c_str(), 0, &code) == 0;
    }

    grouptest::Groups groups_;
    // The user at an index owns the connection at the same index in conns_.
    std::vector<std::string> users_;
};

TEST_F(GroupRequests, CreateAndQuery)
{
    // A name is refused with 113 when a service already has it, 116 when empty and 117 when
    // malformed: a leading digit, a blank, a control character or a letter outside ASCII. Unknown
    // members give 115 and are listed in request order, leaving out the known ones. A known
    // service outside the user's control gives 107 without a list.
    struct Case {
        const char *name;
        std::vector<const char *> members;
        int status;
        Names body;
    } refusals[] = {
        {"web", {}, 113, {}},
        {"", {"web"}, 116, {}},
        {"1abc", {"web"}, 117, {}},
        {"a b", {}, 117, {}},
        {"g\x01", {}, 117, {}},
        {"gr\xc3\xbcn", {}, 117, {}},
        {"g", {"web", "svcX", "db", "svcY"}, 115, {"svcX", "svcY"}},
        {"g", {"web", "other"}, 107, {}},
    };
    for (const Case &c : refusals) {
        Reply r = send(alice(), 40, c.name, c.members);
        EXPECT_EQ(r.operation, 41);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(refused(r), c.body) << c.name;
    }
    EXPECT_TRUE(groupNames().empty()) << "no refusal makes a group";
    EXPECT_NE(access(groupFile().c_str(), F_OK), 0) << "nor writes the file";

    int status = -1;
    EXPECT_TRUE(query("", &status).empty());
    EXPECT_EQ(status, 0);
    // An empty name asks for the whole list and succeeds even with no groups, while a name that
    // matches nothing is an error, 114.
    EXPECT_TRUE(query("nosuch", &status).empty());
    EXPECT_EQ(status, 114);

    // The service db is named twice but must be entered once; the query below shows "g1:db,web".
    Reply made = send(alice(), 40, "g1", {"db", "web", "db"}, "two services");
    EXPECT_EQ(made.status, 0);
    EXPECT_TRUE(made.body.empty());
    // A group made without members answers with a record, although an empty one, where the
    // creation of g1 sent no body at all. A client has to cope with both forms of success.
    Reply bare = send(alice(), 40, "g2", {});
    EXPECT_EQ(bare.status, 0);
    auto record = decoded<wub_service_group_info>(bare, xdr_wub_service_group_info);
    EXPECT_TRUE(record.name == nullptr || record.name[0] == '\0') << "an empty record";
    EXPECT_EQ(record.memberCount, 0);
    EXPECT_EQ(record.rusage.usageLevel, 0);
    wub_clear_srvgrp_info(&record);
    // The same status as for a name taken by a service: groups and services share one set of
    // names.
    EXPECT_EQ(send(alice(), 40, "g1", {}).status, 113);

    EXPECT_EQ(query("", &status), (Names{"g1:db,web", "g2:"}));
    EXPECT_EQ(query("g1", &status), Names{"g1:db,web"});
    // Membership is also recorded on the side of the service, so both directions have to agree
    // after a change.
    EXPECT_EQ(grouptest::groupsOf("db"), Names{"g1"});
    std::string file = kivtest::readFile(groupFile());
    EXPECT_LT(file.find("name=\"g1\""), file.find("name=\"g2\""));
    EXPECT_NE(file.find("<Description>two services</Description>"), std::string::npos);

    // Group permissions come first.
    EXPECT_EQ(send(bob(), 40, "g3", {}).status, 153);
    // Each operation has a refusal status of its own for a user without group rights: 153 for
    // create, 111 for query, 152 for delete, 112 for modify and 154 for removing members.
    EXPECT_EQ(named(bob(), 38, "").status, 111);
    EXPECT_EQ(named(bob(), 44, "g1").status, 152);
    EXPECT_EQ(send(bob(), 42, "g1", {}).status, 112);
    EXPECT_EQ(send(bob(), 48, "g1", {}).status, 154);
}

TEST_F(GroupRequests, ModifyAddRemoveAndDelete)
{
    ASSERT_EQ(send(alice(), 40, "g", {"web"}, "first").status, 0);
    // This pointer is used to the end of the member changes, so the requests have to alter the
    // group in place and not replace its record.
    wub_srvgrp_t *g = getServiceGroup("g");

    // A modify naming no service changes only the description, and needs no control.
    master().rights.erase(master().rights.begin() + 2);
    EXPECT_EQ(send(alice(), 42, "g", {}, "second").status, 0);
    EXPECT_STREQ(g->Description, "second");
    // An empty description removes the stored one: the field becomes null, not an empty string.
    EXPECT_EQ(send(alice(), 42, "g", {}, "").status, 0);
    EXPECT_EQ(g->Description, nullptr);
    // Naming a service brings the control check back, and alice has lost that right at this point.
    // It is granted again right after.
    EXPECT_EQ(send(alice(), 42, "g", {"db"}).status, 107);
    allow("alice", "KIV_SERVICE_CONTROL", "/A");

    // The rows build on each other, each starting from the members the previous one left.
    // Operation 42 replaces the members, 46 appends those not yet present, so {web} plus db and
    // web gives {web, db}, and 48 removes. Removing with an empty list empties the group. Removing
    // a service that is no member gives 122 with its name, even for one the user does not control.
    struct Case {
        int op;
        const char *group;
        std::vector<const char *> members;
        int status;
        Names body;
        Names after;
    } cases[] = {
        {42, "nosuch", {"db"}, 114, {}, {"web"}},
        {42, "g", {"svcX"}, 115, {"svcX"}, {"web"}},
        {42, "g", {"db", "web"}, 0, {}, {"db", "web"}},
        {46, "g", {"svcX"}, 115, {"svcX"}, {"db", "web"}},
        {46, "g", {"other"}, 107, {}, {"db", "web"}},
        {48, "g", {"other"}, 122, {"other"}, {"db", "web"}},
        {48, "g", {"db"}, 0, {}, {"web"}},
        {46, "g", {"db", "web"}, 0, {}, {"web", "db"}},
        {48, "g", {}, 0, {}, {}},
        {46, "g", {"web"}, 0, {}, {"web"}},
    };
    for (const Case &c : cases) {
        Reply r = send(alice(), c.op, c.group, c.members);
        EXPECT_EQ(r.operation, c.op + 1);
        EXPECT_EQ(r.status, c.status) << c.op << " " << c.members.size();
        EXPECT_EQ(refused(r), c.body) << c.op;
        EXPECT_EQ(membersOf(g), c.after) << c.op;
    }
    EXPECT_NE(kivtest::readFile(groupFile()).find("<ServiceEntry ServiceID=\"web\"/>"), std::string::npos);

    // A dependent that is not DEFINED blocks every change of the members; any
    // dependent blocks the deletion.
    wub_service_t *user = service("user", "/A", SERVICE_STARTED);
    // The dependency is put together by hand because the service did not come from a definition:
    // one conditional source that names the group g and is marked as a group.
    user->policy->dependency = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
    user->policy->dependency->conditionalCount = 1;
    user->policy->dependency->conditional =
        static_cast<wub_service_depCondSrc *>(std::calloc(1, sizeof(wub_service_depCondSrc)));
    user->policy->dependency->conditional[0].name = strdup("g");
    user->policy->dependency->conditional[0].isServiceGroup = 1;
    // With 0 the service is entered as a dependent of the group, with 1 further down it is taken
    // out again. Only after that can the group be deleted.
    handleDependencyOnGroup(user, 0);
    for (int op : {42, 46, 48}) {
        Reply r = send(alice(), op, "g", {"web"});
        EXPECT_EQ(r.status, 123) << op;
        // The refusal lists the services that stand in the way, not the members that were asked
        // for.
        EXPECT_EQ(refused(r), Names{"user"}) << op;
    }
    Reply del = named(alice(), 44, "g");
    EXPECT_EQ(del.operation, 45);
    EXPECT_EQ(del.status, 121);
    EXPECT_EQ(refused(del), Names{"user"});
    user->state = SERVICE_DEFINED;
    EXPECT_EQ(send(alice(), 46, "g", {"db"}).status, 0);
    EXPECT_EQ(named(alice(), 44, "g").status, 121) << "also while the dependent is DEFINED";
    handleDependencyOnGroup(user, 1);

    EXPECT_EQ(named(alice(), 44, "").status, 116);
    EXPECT_EQ(named(alice(), 44, "nosuch").status, 114);
    EXPECT_EQ(named(alice(), 44, "g").status, 0);
    EXPECT_TRUE(groupNames().empty());
    EXPECT_TRUE(grouptest::groupsOf("web").empty());
    // The blank after the element name keeps the search from matching a longer name that begins
    // the same way, such as ServiceGroups.
    EXPECT_EQ(kivtest::readFile(groupFile()).find("ServiceGroup "), std::string::npos);
}

TEST_F(GroupRequests, ADescriptionTheFileCouldNotReadBackIsRefusedAndNothingChanges)
{
    ASSERT_EQ(send(alice(), 40, "g", {"web"}, "kept").status, 0);
    // The file is compared byte for byte with this copy after each refused request, so even a
    // rewrite with a different layout would be noticed.
    const std::string before = kivtest::readFile(groupFile());
    // The byte named in the message is where the offending sequence starts, counted from 0: in
    // "ab" followed by a truncated character it is 2, the lead byte. U+FFFE and U+FFFF are
    // well-formed UTF-8 and are refused as characters that XML cannot carry, so the two checks are
    // told apart by their messages.
    struct Case {
        const char *what;
        std::string text;
        const char *why;
    } cases[] = {
        {"control characters", "g\x01\x02\x1bg", "holds a character that XML cannot carry at byte 1"},
        {"a form feed", "page\x0c", "holds a character that XML cannot carry at byte 4"},
        {"overlong '/'", "a\xc0\xaf", "is not valid UTF-8 at byte 1"},
        {"overlong in three bytes", "\xe0\x80\xaf", "is not valid UTF-8 at byte 0"},
        {"truncated at the end", "ab\xe2\x82", "is not valid UTF-8 at byte 2"},
        {"truncated before a letter", "\xe2\x82z", "is not valid UTF-8 at byte 0"},
        {"lone continuation byte", "x\x80", "is not valid UTF-8 at byte 1"},
        {"surrogate", "x\xed\xa0\x80", "is not valid UTF-8 at byte 1"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "is not valid UTF-8 at byte 0"},
        {"a byte that opens nothing", "\xff", "is not valid UTF-8 at byte 0"},
        {"U+FFFE", "\xef\xbf\xbe", "holds a character that XML cannot carry at byte 0"},
        {"U+FFFF", "ok\xef\xbf\xbf", "holds a character that XML cannot carry at byte 2"},
        {"64 KiB and one byte", std::string(65537, 'd'), "is too long: 65537 bytes, more than 65536"},
    };
    for (const Case &c : cases) {
        // A new log for each case, so that a message from an earlier case cannot satisfy the
        // check.
        kivtest::DaemonLog log;
        // A modify that would also replace the members: the refusal comes first.
        for (int op : {40, 42}) {
            // The create needs an unused name and the modify an existing group. With the names
            // swapped, the requests could be refused for the name and would not show that the
            // description is checked.
            const char *name = op == 40 ? "h" : "g";
            Reply r = send(alice(), op, name, {"db"}, c.text.c_str());
            EXPECT_EQ(r.operation, op + 1);
            EXPECT_EQ(r.status, 1) << c.what << ", op " << op;
            EXPECT_TRUE(r.body.empty()) << c.what;
            EXPECT_TRUE(grouptest::logged(log, 3, std::string("the description of service group <") + name + "> " +
                                                      c.why))
                << c.what << ", op " << op;
            EXPECT_EQ(kivtest::readFile(groupFile()), before) << c.what << ", op " << op;
        }
        EXPECT_EQ(groupNames(), Names{"g"}) << c.what;
        EXPECT_EQ(membersOf(getServiceGroup("g")), Names{"web"}) << c.what;
        EXPECT_STREQ(getServiceGroup("g")->Description, "kept") << c.what;

        // Memory and file are checked separately: the lines above look at the groups in memory,
        // and after the restart the same answers must come from the file.
        ASSERT_TRUE(restart()) << c.what;
        ASSERT_EQ(groupNames(), Names{"g"}) << c.what;
        EXPECT_EQ(membersOf(getServiceGroup("g")), Names{"web"}) << c.what;
        EXPECT_STREQ(getServiceGroup("g")->Description, "kept") << c.what;
    }
}

TEST_F(GroupRequests, EveryDescriptionAcceptedReadsBackUnchanged)
{
    ASSERT_EQ(send(alice(), 40, "g", {"web"}).status, 0);
    std::string clefs;
    // 16384 characters of 4 bytes each make exactly 65536 bytes, so the limit is reached in bytes
    // with only a quarter as many characters.
    for (int i = 0; i < 16384; i++)
        clefs += "\xf0\x9d\x84\x9e";
    // These texts are easily changed on the way through XML. A parser turns a bare carriage return
    // into a newline, blanks alone may be dropped as layout, and "&", "<" and "]]>" have a meaning
    // of their own. The sizes lie exactly on the limit, one byte below the length refused above.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"exactly 64 KiB", std::string(65536, 'd')},
        {"64 KiB of four-byte characters", clefs},
        {"tab, newline and carriage returns", "a\tb\nc\rd\r\ne\r"},
        {"blanks only", " \t\n "},
        {"multi-byte UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
        // DEL, U+0080, U+D7FF, U+E000, U+FFFD, U+10FFFF
        {"the edges of what XML carries", "\x7f\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
        {"markup", "<a> & ]]> \"q\" 'b' &amp;"},
    };
    for (const Case &c : cases) {
        // The text goes in by both routes, as a new group and as a change to an existing one,
        // since either could handle it differently.
        ASSERT_EQ(send(alice(), 40, "h", {}, c.text.c_str()).status, 0) << c.what;
        ASSERT_EQ(send(alice(), 42, "g", {}, c.text.c_str()).status, 0) << c.what;
        ASSERT_TRUE(restart()) << c.what;
        ASSERT_EQ(groupNames(), (Names{"g", "h"})) << c.what;
        for (const char *name : {"g", "h"})
            EXPECT_EQ(kiv::model::orEmpty(getServiceGroup(name)->Description), c.text) << c.what << ", " << name;
        EXPECT_EQ(membersOf(getServiceGroup("g")), Names{"web"});
        // Removes h again, because the next round creates it anew and would be refused with 113 if
        // it still existed.
        ASSERT_EQ(named(alice(), 44, "h").status, 0);
    }
}

TEST_F(GroupRequests, EnableAndDisableByGroup)
{
    wub_service_t *web = getService("web");
    wub_service_t *db = getService("db");
    wub_service_t *other = getService("other");
    // The groups are entered directly, past the request checks, since alice could not add "other"
    // or the nonexistent "gone" by a request.
    grouptest::addGroup("mixed", {"web", "other", "db"});
    grouptest::addGroup("ours", {"web", "gone", "db"});
    grouptest::addGroup("empty", {});
    struct Case {
        const char *group;
        int status;
        Names body;
    } refusals[] = {{"", 116, {}}, {"nosuch", 114, {}}, {"empty", 125, {}}, {"mixed", 155, {"other"}}};
    // An empty group is an error of its own, 125, and not a success that does nothing. For "mixed"
    // only the service outside the user's control is listed.
    for (const Case &c : refusals) {
        Reply r = named(alice(), 52, c.group);
        EXPECT_EQ(r.operation, 53);
        EXPECT_EQ(r.status, c.status) << c.group;
        Names names;
        // Here the refusal is a list of services, not a group record, so refused() cannot decode
        // it.
        if (!r.body.empty()) {
            auto list = decoded<wub_srv_info_reply>(r, [](XDR *x, wub_srv_info_reply *l, header *) {
                return xdr_wub_srv_info_reply(x, l);
            });
            names = namesOf(list.names, list.count);
            wub_clear_srv_info_reply(&list);
        }
        EXPECT_EQ(names, c.body) << c.group;
    }
    EXPECT_EQ(web->state, SERVICE_DEFINED) << "a refusal enables nothing";
    EXPECT_EQ(other->state, SERVICE_DEFINED);

    db->state = SERVICE_DEALLOCATING;
    // The service web comes before db in the group and could have been enabled. It must stay
    // DEFINED, so the states of the members are checked before the first one is changed.
    EXPECT_EQ(named(alice(), 52, "ours").status, 7);
    EXPECT_EQ(web->state, SERVICE_DEFINED);
    db->state = SERVICE_DEFINED;
    // The group also names "gone", which is no service; such a member is passed over and does not
    // spoil the request.
    EXPECT_EQ(named(alice(), 52, "ours").status, 0);
    EXPECT_EQ(web->state, SERVICE_INIT);
    EXPECT_EQ(db->state, SERVICE_INIT);

    // Disabling marks every instance stopped.
    modeltest::addInstance(web, INSTANCE_RUN);
    Reply off = named(alice(), 54, "ours");
    EXPECT_EQ(off.operation, 55);
    EXPECT_EQ(off.status, 0);
    EXPECT_TRUE(off.body.empty());
    // The cast relies on the list links standing at the start of the instance record. The instance
    // added just before is the first in the list.
    auto *si = reinterpret_cast<wub_serviceInstance_t *>(web->siList->forw);
    EXPECT_TRUE(si->flags & SI_FLAG_STOPPED);
    EXPECT_EQ(named(bob(), 54, "ours").status, 155) << "no group view";
}

// The name D occurs twice, below C and at the top. The lookup takes the first in document order,
// /C/D, and the top-level one is there to catch a search that goes level by level.
constexpr const char *kTree = "<DistributionPolicyConfiguration><ConsumerHierarchy>"
                              "<Consumer ConsumerName=\"B\"/>"
                              "<Consumer ConsumerName=\"C\"><Consumer ConsumerName=\"D\"/></Consumer>"
                              "<Consumer ConsumerName=\"D\"/>"
                              "</ConsumerHierarchy></DistributionPolicyConfiguration>";

TEST_F(GroupRequests, EnableAndDisableByConsumer)
{
    kivtest::TempDir auditDir;
    ASSERT_EQ(audit_init("kivservice.audit", auditDir.path().c_str(), 0), 0);
    // Opening the log is not enough; this switch makes the controller write to it, and the lines
    // are counted at the end.
    wub->WUB_AUDIT_LOG = 1;
    // Stands in for the request to the master. The text is a fresh copy on each call, so the tree
    // constant itself is never handed out.
    kiv::server::consumerTree = [](dak_handle_t *, dak_consumertreereq *req, char **text) {
        EXPECT_EQ(req->selector, 3);
        *text = strdup(kTree);
        return 0;
    };
    wub_serviceInstance_t *si = modeltest::addInstance(service("c", "/C"), INSTANCE_RUN);
    // A service in DEALLOCATING cannot be enabled, which gives the group a member that fails next
    // to one that succeeds.
    service("cd", "/C/D", SERVICE_DEALLOCATING);
    // The path /CD begins with the same characters as /C but is not below it, so a plain prefix
    // comparison would wrongly select this service.
    service("cd2", "/CD");
    allow("alice", "KIV_SERVICE_CONTROL", "/C");
    allow("alice", "KIV_SERVICE_CONTROL", "/C/D");
    // A consumer selects its own services and those of the consumers below it. The bare name D is
    // first resolved through the tree to /C/D. One failing service, result 7, does not stop the
    // rest, and an unknown consumer gives an empty selection without an error.
    struct Case {
        int op;
        const char *name;
        Names selected;
        std::vector<int> results;
    } cases[] = {
        {34, "/C", {"cd", "c"}, {7, 0}},
        {34, "D", {"cd"}, {7}},
        {34, "nosuch", {}, {}},
        {36, "/C", {"cd", "c"}, {0, 0}},
    };
    for (const Case &c : cases) {
        Reply r = named(alice(), c.op, c.name);
        EXPECT_EQ(r.operation, c.op + 1);
        // The reply's status is 0 whatever happens to the single services; their outcomes are
        // found only in the results, which run parallel to the names.
        EXPECT_EQ(r.status, 0);
        auto info = decoded<wub_service_group_exec_info>(r, [](XDR *x, wub_service_group_exec_info *i, header *) {
            return xdr_wub_service_group_exec_info(x, i);
        });
        EXPECT_EQ(namesOf(info.names, info.count), c.selected) << c.name;
        EXPECT_EQ(std::vector<int>(info.results, info.results + info.count), c.results) << c.name;
        wub_clear_service_group_exec_info(&info);
    }
    EXPECT_EQ(getService("c")->state, SERVICE_DEFINED) << "enabled, then disabled again";
    // This differs from disabling by group, which sets the flag on the instances.
    EXPECT_FALSE(si->flags & SI_FLAG_STOPPED) << "disabling by consumer leaves the stop marks alone";
    EXPECT_EQ(getService("cd2")->state, SERVICE_DEFINED);
    std::vector<std::string> lines = kivtest::readLines(auditDir.file("kivservice.audit.log"));
    // One line for each service acted upon: two for the first row, one for D, none for the unknown
    // consumer and two for the disabling. The failed start is recorded as well as the successful
    // one.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("cd"), std::string::npos);
    EXPECT_NE(lines[0].find("start_failed"), std::string::npos);
    EXPECT_NE(lines[1].find("started"), std::string::npos);
    EXPECT_NE(lines[4].find("stopped"), std::string::npos);

    // A service the user may not control answers 129 and is left alone.
    Reply r = named(bob(), 36, "/C");
    EXPECT_EQ(r.status, 0);
    auto info = decoded<wub_service_group_exec_info>(r, [](XDR *x, wub_service_group_exec_info *i, header *) {
        return xdr_wub_service_group_exec_info(x, i);
    });
    EXPECT_EQ(std::vector<int>(info.results, info.results + info.count), (std::vector<int>{129, 129}));
    wub_clear_service_group_exec_info(&info);
    // The hook is shared by the tests, so the real call is put back before this one ends.
    kiv::server::consumerTree = dak_getconsumertree;
}

TEST(ConsumerPath, TheFirstMatchInDocumentOrderGivesTheFullPath)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml", "<ServiceControllerConfiguration><WUB_PORT>7870</WUB_PORT></ServiceControllerConfiguration>");
    // Static because newWUB is given a pointer to its characters, and the wub made here stays in
    // place after the test.
    static std::string path = dir.path();
    // This test has no fixture, so it makes a wub itself, but only when none is there yet from
    // before.
    if (wub == nullptr)
        wub = newWUB(path.data());
    // Static so that the lambda, which captures nothing, reads whatever text is current. An empty
    // text makes it return -1, as a failed request would.
    static std::string tree;
    kiv::server::consumerTree = [](dak_handle_t *, dak_consumertreereq *, char **text) {
        *text = strdup(tree.c_str());
        return tree.empty() ? -1 : 0;
    };
    tree = kTree;
    // Only a consumer's plain name is looked up: "/C" is already a path and matches nothing, just
    // like an unknown name.
    struct Case {
        const char *name;
        const char *path;
    } cases[] = {{"D", "/C/D"}, {"C", "/C"}, {"B", "/B"}, {"nosuch", nullptr}, {"/C", nullptr}};
    for (const Case &c : cases) {
        char *p = wub_get_consumerpath(c.name);
        if (c.path == nullptr)
            EXPECT_EQ(p, nullptr) << c.name;
        else
            EXPECT_STREQ(p, c.path) << c.name;
    }
    // Three ways to get no usable tree: the request fails, the document has no consumer hierarchy,
    // or the text is not XML. Each must give null for C, a name found in the good tree above.
    for (std::string t : {std::string(), std::string("<Other/>"), std::string("not xml")}) {
        tree = t;
        EXPECT_EQ(wub_get_consumerpath("C"), nullptr) << t;
    }
    kiv::server::consumerTree = dak_getconsumertree;
}

}  // namespace
