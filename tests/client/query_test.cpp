/*
 * Drives the library's query and control calls against a scripted master and checks both
 * directions: the bytes that go out, and the result and dak_errno that come back. Much of the work
 * is in tables of Case rows, which runCases plays in order over one connection while the master's
 * script walks the same table. Bodies are either written field by field with Body, which pins the
 * layout, or produced by the library's codecs through encoded. Tests that need a broken
 * connection, a recovery or a refusal before sending open their own Session. Since dak_errno
 * outlives a call, checks that depend on it set a known value first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "tests/client/peer.h"
#include "tests/support/support.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::queuedCodes;
using clienttest::Session;
using clienttest::unameBody;

// A body coded by a wire codec (encode direction) with a version-12 header.
template <class F>
std::string encoded(F &&code)
{
    return Body().with([&](XDR *x) {
        struct header h;
        initheader(&h);
        return code(x, &h) != 0;
    });
}

// The records have plain char pointers, so literals need the cast. The text stays read-only: a
// record built this way may be encoded, but its strings must not be written to or freed.
char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

// One wrapper call against the scripted master: the request it must send and the
// reply the master gives; check runs the call and looks at its result.
struct Case {
    // Shown with a failure on either side, by the master's comparison and by the trace around
    // check.
    const char *name;
    int op;
    // The exact body expected after the header; an empty string stands for a request that is a
    // header alone.
    std::string request;
    int replyOp;
    // A value other than 0 is a refusal, and the call under test is expected to report it in
    // dak_errno.
    int status;
    std::string reply;
    // Makes the call itself, not just the checks. It must cause exactly one exchange, the one its
    // row describes; otherwise the master and the client fall out of step for the rows that
    // follow.
    std::function<void(dak_handle_t *)> check;
};

// Runs every case on one connection, in order.
void runCases(const std::vector<Case> &cases)
{
    Session s;
    // The script reads the table by reference, which is fine because the session is local to this
    // function and ends before the caller's table does.
    dak_handle_t *h = s.open([&](Conn &c) {
        for (const Case &k : cases) {
            clienttest::Message m = c.expect(k.op);
            // An EXPECT, so a wrong body is reported and the reply is still sent. The client's
            // call then gets its answer and the later rows can run.
            EXPECT_EQ(m.body, k.request) << k.name;
            c.send(k.replyOp, k.status, k.reply);
        }
        c.closedByClient();
    });
    // Leaves this function alone; the calling test has nothing to do afterwards, since runCases is
    // its last step.
    ASSERT_NE(h, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        k.check(h);
    }
}

// Builds a host information reply with two attributes, ncpus and model, and two hosts. Several
// cases share it, and expectHostinfo holds the matching checks, so the two have to be changed
// together.
std::string hostinfoReply()
{
    char *names[] = {cstr("ncpus"), cstr("model"), nullptr};
    // One flat array holds the values of both hosts, two per host in the order of the names: v[0]
    // and v[1] belong to h1, v[2] and v[3] to h2.
    dak_value v[4] = {};
    v[0].type = DAK_VALUE_INT;
    v[0].value.i = 8;
    v[1].type = DAK_VALUE_STRING;
    v[1].value.str = cstr("x86");
    v[2].type = DAK_VALUE_INT;
    v[2].value.i = 4;
    v[3].type = DAK_VALUE_STRING;
    v[3].value.str = cstr("arm");
    // h2 starts at v[2], because two attributes per host come before it. Its ncpus is therefore 4
    // and its model is arm.
    dak_hostinfo hosts[2] = {{cstr("h1"), 1, &v[0]}, {cstr("h2"), 2, &v[2]}};
    dak_hostinfo_reply r{2, names, 2, hosts};
    return encoded([&](XDR *x, header *h) { return xdr_dak_hostinfo_reply(x, &r, h); });
}

// Checks the decoded form of hostinfoReply and then frees it, so the caller must not touch hosts
// or names afterwards. The second host is the one examined, because a wrong step between the
// hosts' values would show there and not in the first.
void expectHostinfo(int n, dak_hostinfo *hosts, char **names)
{
    ASSERT_EQ(n, 2);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "ncpus");
    EXPECT_STREQ(names[1], "model");
    // The list of names ends with a null pointer, so a caller can walk it without knowing the
    // number of attributes.
    EXPECT_EQ(names[2], nullptr);
    EXPECT_STREQ(hosts[1].hostName, "h2");
    EXPECT_EQ(hosts[1].values[0].value.i, 4);
    EXPECT_STREQ(hosts[1].values[1].value.str, "arm");
    // The hosts and the names are released together, and the host count is needed for it.
    dak_free_hostinfo(hosts, n, names);
}

// Covers the requests that have no body, with good replies, refusals and bodies that cannot be
// decoded. The calls differ in what they do to their count and to dak_errno, and the rows record
// these differences.
TEST(QueryRequests, HeaderOnlyRequestsAndTheirReplies)
{
    // The leading 1 is the number of groups. One group follows: two strings, the number 4 and a
    // closing 0.
    std::string groups = Body().i(1).s("rg1").s("desc").i(4).i(0);
    // After the count of 2, a client takes two strings, three integers, a string and one more
    // integer. For c2 that last integer is 8, which is read back as number4.
    std::string twoClients = Body().i(2).s("c1").s("d1").i(1).i(2).i(3).s("u1").i(4).s("c2").s("d2").i(5).i(6).i(7)
                                 .s("u2").i(8);
    runCases({
        {"halt", 22, "", 23, 0, "", [](dak_handle_t *h) { EXPECT_EQ(dak_halt(h), 0); }},
        {"reboot", 24, "", 25, 0, "", [](dak_handle_t *h) { EXPECT_EQ(dak_reboot(h), 0); }},
        {"uname", 0, "", 1, 0, unameBody("cl"),
         [](dak_handle_t *h) {
             dakname *n = dak_uname(h);
             ASSERT_NE(n, nullptr);
             EXPECT_STREQ(n->clusterName, "cl");
             EXPECT_STREQ(n->text1, "master.example");
             // 3.2 has no exact binary form, so the comparison allows the usual small rounding
             // difference.
             EXPECT_FLOAT_EQ(n->number, 3.2f);
             EXPECT_EQ(n->shortNumber, 7);
             dak_free_uname(n);
         }},
        {"uname, a body that does not decode", 0, "", 1, 0, "x",
         [](dak_handle_t *h) {
             // The body "x" is one byte, less than the four bytes of the smallest XDR item, so
             // decoding fails although the status is 0. The call must return null and report 3.
             dak_errno = 0;
             EXPECT_EQ(dak_uname(h), nullptr);
             EXPECT_EQ(dak_errno, 3);
         }},
        {"host groups", 2, "", 3, 0, groups,
         [](dak_handle_t *h) {
             // Starts at a value no reply gives, so the 1 expected below must have been stored by
             // the call.
             int count = -1;
             hostgroup *g = dak_hostgroups(h, &count);
             ASSERT_NE(g, nullptr);
             ASSERT_EQ(count, 1);
             EXPECT_STREQ(g[0].text1, "rg1");
             EXPECT_EQ(g[0].number, 4);
             dak_free_hostgroup(g, count);
         }},
        {"host groups with a non-zero status fail", 2, "", 3, 9, groups,
         [](dak_handle_t *h) {
             // The body is the same one that decodes in the row above. The failure therefore comes
             // from the status 9 alone, which goes to dak_errno.
             int count = -1;
             dak_errno = 0;
             EXPECT_EQ(dak_hostgroups(h, &count), nullptr);
             EXPECT_EQ(dak_errno, 9);
         }},
        {"host groups, a body that does not decode", 2, "", 3, 0, Body().i(3),
         [](dak_handle_t *h) {
             // The body announces three groups and then ends. The count must come back as 0, so a
             // loop over it is harmless; dak_clients leaves -1 in the same situation.
             int count = -1;
             dak_errno = 0;
             EXPECT_EQ(dak_hostgroups(h, &count), nullptr);
             EXPECT_EQ(dak_errno, 3);
             EXPECT_EQ(count, 0);
         }},
        {"trees: the body as received", 2, "", 3, 0, "tree",
         [](dak_handle_t *h) {
             // Uses the same operations, 2 and 3, as the host groups call, but hands out the
             // reply's body undecoded. The check reads exactly four bytes and does not rely on a
             // terminator, and the buffer is released with free.
             char *b = dak_trees(h);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(std::string(b, 4), "tree");
             free(b);
         }},
        {"trees with a non-zero status fail", 2, "", 3, 6, "tree",
         [](dak_handle_t *h) {
             // The body is present, but a status of 6 must keep it from being handed out.
             dak_errno = 0;
             EXPECT_EQ(dak_trees(h), nullptr);
             EXPECT_EQ(dak_errno, 6);
         }},
        {"allocations", 113, "", 114, 0, "allocs",
         [](dak_handle_t *h) {
             // The body comes back raw again, six bytes here, and the caller frees it.
             char *b = dak_allocations(h);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(std::string(b, 6), "allocs");
             free(b);
         }},
        {"vmstat", 115, "", 116, 0, "vmst",
         [](dak_handle_t *h) {
             char *b = dak_vmstat(h);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(std::string(b, 4), "vmst");
             free(b);
         }},
        {"vmstat with a non-zero status fails", 115, "", 116, 7, "vmst",
         [](dak_handle_t *h) {
             // As with the trees, a refused request gives null and the status, not the body.
             dak_errno = 0;
             EXPECT_EQ(dak_vmstat(h), nullptr);
             EXPECT_EQ(dak_errno, 7);
         }},
        {"clients", 12, "", 13, 0, twoClients,
         [](dak_handle_t *h) {
             int count = -1;
             clients *c = dak_clients(h, &count);
             ASSERT_NE(c, nullptr);
             ASSERT_EQ(count, 2);
             EXPECT_STREQ(c[1].text1, "c2");
             EXPECT_EQ(c[1].number4, 8);
             dak_free_clients(c, count);
         }},
        {"no clients: null, count 0, no error", 12, "", 13, 0, Body().i(0),
         [](dak_handle_t *h) {
             // A null result alone does not mean failure. The count of 0 and the untouched 77 in
             // dak_errno are what tell an empty list from an error.
             int count = -1;
             dak_errno = 77;
             EXPECT_EQ(dak_clients(h, &count), nullptr);
             EXPECT_EQ(count, 0);
             EXPECT_EQ(dak_errno, 77);
         }},
        {"clients, a body that does not decode", 12, "", 13, 0, Body().i(2).s("c1"),
         [](dak_handle_t *h) {
             // The count starts at 0 and must become -1, which sets a broken reply apart from a
             // list with no clients. The body promises two clients and stops within the first.
             int count = 0;
             dak_errno = 0;
             EXPECT_EQ(dak_clients(h, &count), nullptr);
             EXPECT_EQ(count, -1);
             EXPECT_EQ(dak_errno, 3);
         }},
    });
}

// Covers the calls that fill in a record supplied by the caller. The replies are encoded from
// library records while the table is being built, so those records serve as the source of the
// expected values too.
TEST(QueryRequests, RecordReplies)
{
    char *firstNames[] = {cstr("ok"), cstr("closed")};
    int firstValues[] = {3, 1};
    // Holds a first list of two names with parallel values, 3 for "ok" and 1 for "closed", and a
    // second list that is empty.
    dak_hostsummary summary{5, 2, firstNames, firstValues, 0, nullptr, nullptr};
    char *masters[] = {cstr("m1"), cstr("m2")};
    dak_masterlist masterList{cstr("m1"), 2, masters};
    char *types[] = {cstr("X86_64")};
    dak_hosttypes hostTypes{1, types};
    dak_logon_user4win user{cstr("u"), cstr("host"), cstr("console")};
    dak_logon_user4win *users[] = {&user};
    dak_logon_user4win_reply logonReply{1, users};
    // Used twice: encoded as the request the master must see, and passed to the call that has to
    // send it.
    dak_logon_user4win_req logonReq{cstr("dom"), cstr("host")};

    runCases({
        {"host summary", 41, "", 42, 0,
         encoded([&](XDR *x, header *h) { return xdr_dak_hostsummary(x, &summary, h); }),
         [](dak_handle_t *h) {
             dak_hostsummary s{};
             // A value left over from earlier; this call must reset it to 0 on success, unlike
             // dak_clients, which leaves the old number in place.
             dak_errno = 5;
             EXPECT_EQ(dak_getHostSummary(h, &s), 0);
             EXPECT_EQ(dak_errno, 0);
             EXPECT_EQ(s.number, 5);
             ASSERT_EQ(s.firstCount, 2);
             EXPECT_STREQ(s.firstNames[1], "closed");
             EXPECT_EQ(s.firstValues[0], 3);
             // Releases what the call stored inside the record. The record itself is on the stack
             // and is not freed.
             dak_clear_hostsummary(&s);
         }},
        {"master list", 37, "", 38, 0,
         encoded([&](XDR *x, header *h) { return xdr_dak_masterlist(x, &masterList, h); }),
         [](dak_handle_t *h) {
             dak_masterlist l{};
             EXPECT_EQ(dak_getMasterHostList(h, &l), 0);
             ASSERT_EQ(l.hostCount, 2);
             EXPECT_STREQ(l.hosts[1], "m2");
             dak_clear_masterlist(&l);
         }},
        {"host types", 39, "", 40, 0,
         encoded([&](XDR *x, header *h) { return xdr_dak_hosttypes(x, &hostTypes, h); }),
         [](dak_handle_t *h) {
             dak_hosttypes t{};
             EXPECT_EQ(dak_getDefinedHostType(h, &t), 0);
             ASSERT_EQ(t.typeCount, 1);
             EXPECT_STREQ(t.types[0], "X86_64");
             dak_clear_hosttypes(&t);
         }},
        {"host types, a body that does not decode", 39, "", 40, 0, "",
         [](dak_handle_t *h) {
             // Status 0 with an empty body: the exchange succeeds but there is nothing to decode,
             // so the call returns -1 and reports 3.
             dak_hosttypes t{};
             dak_errno = 0;
             EXPECT_EQ(dak_getDefinedHostType(h, &t), -1);
             EXPECT_EQ(dak_errno, 3);
         }},
        {"users logged on to a Windows host", 364,
         encoded([&](XDR *x, header *h) { return xdr_dak_logon_user4win_req(x, &logonReq, h); }), 365, 0,
         encoded([&](XDR *x, header *h) { return xdr_dak_logon_user4win_reply(x, &logonReply, h); }),
         [&](dak_handle_t *h) {
             dak_logon_user4win_reply r{};
             EXPECT_EQ(dak_getlogonuser4win(h, &logonReq, &r), 0);
             ASSERT_EQ(r.userCount, 1);
             // The users are an array of pointers to records, so an entry is followed with an
             // arrow and not a dot.
             EXPECT_STREQ(r.users[0]->text3, "console");
             dak_clearlogonuserreply(&r);
         }},
        {"host information for every host", 35, Body().s("").i(0), 36, 0, hostinfoReply(),
         [](dak_handle_t *h) {
             // An empty requirement and a null name list travel as an empty string and a count of
             // 0, which is how the request asks for every host.
             dak_hostquery q{cstr(""), nullptr};
             dak_hostinfo *hosts = nullptr;
             char **names = nullptr;
             int n = dak_getHostInfo(h, &q, &hosts, &names);
             expectHostinfo(n, hosts, names);
         }},
        {"host information for named hosts", 35, Body().s("select(ncpus>1)").i(2).s("h1").s("h2"), 36, 0,
         hostinfoReply(),
         [](dak_handle_t *h) {
             // The call works out the count from the terminating null; these two names must go out
             // as a count of 2 followed by the names.
             char *names[] = {cstr("h1"), cstr("h2"), nullptr};
             dak_hostquery q{cstr("select(ncpus>1)"), names};
             dak_hostinfo *hosts = nullptr;
             char **attrs = nullptr;
             int n = dak_getHostInfo(h, &q, &hosts, &attrs);
             expectHostinfo(n, hosts, attrs);
         }},
        {"host information refused", 35, Body().s("").i(0), 36, 44, "",
         [](dak_handle_t *h) {
             dak_hostquery q{cstr(""), nullptr};
             dak_hostinfo *hosts = nullptr;
             char **names = nullptr;
             dak_errno = 0;
             EXPECT_EQ(dak_getHostInfo(h, &q, &hosts, &names), -1);
             // The master's status, 44, is passed on unchanged, and the output must still be null,
             // so there is nothing for the caller to free.
             EXPECT_EQ(dak_errno, 44);
             EXPECT_EQ(hosts, nullptr);
         }},
    });
}

// The bodies in this table are written out field by field, so they check the layout of the
// requests without help from the library's codecs. A null second argument to
// dak_verifyconsumerpath, for example, must travel as an empty string.
TEST(QueryRequests, RequestsWithFieldBodies)
{
    // Null-terminated for dak_unblock4alloc and dak_setmasterlist, which count the names
    // themselves. dak_block4alloc is given a count instead: with 0 it must send none of these
    // names, although the array holds two.
    char *names[] = {cstr("h1"), cstr("h2"), nullptr};
    runCases({
        {"remove a client", 65, Body().s("client-x"), 66, 0, "",
         [](dak_handle_t *h) { EXPECT_EQ(dak_removeclient(h, "client-x"), 0); }},
        {"unblock hosts", 59, Body().s("a1").i(2).s("h1").s("h2"), 60, 0, "",
         [&](dak_handle_t *h) { EXPECT_EQ(dak_unblock4alloc(h, "a1", names), 0); }},
        {"block hosts", 239, Body().i(3).s("a1").i(2).s("h1").s("h2"), 240, 0, "",
         [&](dak_handle_t *h) { EXPECT_EQ(dak_block4alloc(h, 3, "a1", 2, names), 0); }},
        {"block no hosts", 239, Body().i(1).s("a1").i(0), 240, 0, "",
         [&](dak_handle_t *h) { EXPECT_EQ(dak_block4alloc(h, 1, "a1", 0, names), 0); }},
        {"verify a consumer path", 63, Body().s("/root/c").s(""), 64, 0, "",
         [](dak_handle_t *h) { EXPECT_EQ(dak_verifyconsumerpath(h, "/root/c", nullptr), 0); }},
        {"verify a requirement", 61, Body().s("select(ncpus>2)"), 62, 0, "",
         [](dak_handle_t *h) { EXPECT_EQ(dak_verifyresreq(h, "select(ncpus>2)"), 0); }},
        {"a refused requirement", 61, Body().s("bad"), 62, 38, "",
         [](dak_handle_t *h) {
             // A requirement that the master rejects gives -1 with the master's own number, 38, in
             // dak_errno.
             dak_errno = 0;
             EXPECT_EQ(dak_verifyresreq(h, "bad"), -1);
             EXPECT_EQ(dak_errno, 38);
         }},
        {"hosts in a requirement", 219, Body().s("r"), 220, 0, Body().i(5),
         [](dak_handle_t *h) { EXPECT_EQ(dak_checkHostInResreq(h, "r"), 5); }},
        {"a negative host count", 219, Body().s("r"), 220, 0, Body().i(-2),
         [](dak_handle_t *h) {
             // A negative number from the master is returned as it is, with 3 in dak_errno. The
             // result can thus be -2 and not just -1, so a caller should test for a value below 0.
             dak_errno = 0;
             EXPECT_EQ(dak_checkHostInResreq(h, "r"), -2);
             EXPECT_EQ(dak_errno, 3);
         }},
        {"no host count", 219, Body().s("r"), 220, 0, "",
         [](dak_handle_t *h) {
             // With no number in the reply at all, the result is -1, and dak_errno is again 3.
             dak_errno = 0;
             EXPECT_EQ(dak_checkHostInResreq(h, "r"), -1);
             EXPECT_EQ(dak_errno, 3);
         }},
        {"no master list", 98, Body().i(0), 99, 0, "",
         [](dak_handle_t *h) {
             // A null list is a valid argument here and is sent as a count of 0. Success clears
             // the old 5.
             dak_errno = 5;
             EXPECT_EQ(dak_setmasterlist(h, nullptr), 0);
             EXPECT_EQ(dak_errno, 0);
         }},
        {"a master list", 98, Body().i(2).s("h1").s("h2"), 99, 0, "",
         [&](dak_handle_t *h) { EXPECT_EQ(dak_setmasterlist(h, names), 0); }},
        {"time intervals", 102, Body().s("tw1"), 103, 0, Body().s("8:00-17:00"),
         [](dak_handle_t *h) {
             char *out = nullptr;
             EXPECT_EQ(dak_gettimeintervals(h, "tw1", &out), 0);
             ASSERT_NE(out, nullptr);
             EXPECT_STREQ(out, "8:00-17:00");
             // The text is allocated for the caller, who releases it with free.
             free(out);
         }},
    });
}

// Covers calls with nested requests. The expected bodies come from the library's own codecs, so
// these rows check that the wrappers pass the whole record on, not how it is laid out.
TEST(QueryRequests, DistancesHostGroupsAndDebug)
{
    dak_hostpair p1{cstr("a"), cstr("b")}, p2{cstr("a"), cstr("c")}, p3{cstr("b"), cstr("c")};
    dak_hostpair *pairs[] = {&p1, &p2, &p3};
    // The number of pairs also decides how many distances the reply must hold; the call reads one
    // for each of the three.
    dak_distancereq dreq{cstr("net"), 3, pairs};
    std::string dreqBody = encoded([&](XDR *x, header *h) { return xdr_dak_distancereq(x, &dreq, h); });
    char *groupNames[] = {cstr("g2")};
    kiv_hostgroupreq_t greq{cstr("g1"), 1, groupNames};
    std::string greqBody = encoded([&](XDR *x, header *h) { return xdr_dak_hostgroupreq(x, &greq, h); });
    dak_hostgroupconf conf{};
    conf.groupName = cstr("g1");
    dak_hostgroupinfo group{cstr("g1"), cstr("h1 h2"), 1, 2, &conf};
    // The reply's codec takes the address of an array pointer and of a count, so the single group
    // needs both variables.
    dak_hostgroupinfo *groupArray = &group;
    int groupCount = 1;
    std::string groupReply =
        encoded([&](XDR *x, header *h) { return xdr_dak_hostgroupinfo_reply(x, &groupArray, &groupCount, h); });
    dak_debugobj obj{cstr("class"), cstr("name")};
    // Zeroed first; the test then sets a kind, one text and one object, and leaves the remaining
    // fields empty.
    dak_debugreq dbg{};
    dbg.kind = 1;
    dbg.text1 = cstr("t1");
    dbg.objects = &obj;
    dak_debugreq *dbgp = &dbg;
    std::string dbgBody = encoded([&](XDR *x, header *h) { return xdr_dak_debugreq(x, &dbgp, h); });

    runCases({
        {"distances", 229, dreqBody, 230, 0, Body().i(12).d(1.5).i(12).d(2.5).i(12).d(3.5),
         [&](dak_handle_t *h) {
             double *d = nullptr;
             // A leftover error that a successful call must clear. The return value is the number
             // of distances, 3 for the three pairs.
             dak_errno = 9;
             EXPECT_EQ(dak_getdistance(h, &dreq, &d), 3);
             EXPECT_EQ(dak_errno, 0);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d[0], 1.5);
             EXPECT_EQ(d[2], 3.5);
             dak_free_double(&d);
         }},
        {"distances, the second does not decode", 229, dreqBody, 230, 0, Body().i(12).d(1.5).i(2),
         [&](dak_handle_t *h) {
             // The reply holds one whole distance, then the integer that starts the second, and
             // ends before its value. The call returns -1 with 3 in dak_errno, yet the array is
             // handed out with the first distance in it. The caller therefore has to free it even
             // after this failure.
             double *d = nullptr;
             dak_errno = 0;
             EXPECT_EQ(dak_getdistance(h, &dreq, &d), -1);
             EXPECT_EQ(dak_errno, 3);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d[0], 1.5);
             dak_free_double(&d);
         }},
        {"host-group information", 74, greqBody, 75, 0, groupReply,
         [&](dak_handle_t *h) {
             dak_hostgroupinfo *g = nullptr;
             // Like the distance call, this one must replace an old error with 0 when it succeeds.
             dak_errno = 4;
             EXPECT_EQ(dak_gethostgroupinfo(h, &greq, &g), 1);
             EXPECT_EQ(dak_errno, 0);
             ASSERT_NE(g, nullptr);
             EXPECT_STREQ(g[0].members, "h1 h2");
             dak_free_hostgroupinfo_reply(g, 1);
         }},
        {"debug settings", 96, dbgBody, 97, 0, "", [&](dak_handle_t *h) { EXPECT_EQ(dak_debug(h, &dbg), 0); }},
    });
}

// With the connection gone, four wrappers replace the cause of the failure with their own number,
// 25, while dak_halt lets the underlying 26 through. Code that tests for a lost connection has to
// know which of the two a call gives.
TEST(QueryRequests, FailedExchangesOfSomeWrappersReport25)
{
    Session s;
    dak_handle_t *h = s.open([](Conn &c) {});  // the master hangs up at once
    ASSERT_NE(h, nullptr);
    // Placed before the calls, so that the master's side has ended by the time the first request
    // is tried.
    s.finish();
    dak_distancereq dreq{cstr("net"), 0, nullptr};
    char *out = nullptr;
    double *d = nullptr;
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"checkHostInResreq", [&] { return dak_checkHostInResreq(h, "r"); }},
        {"getdistance", [&] { return dak_getdistance(h, &dreq, &d); }},
        {"setmasterlist", [&] { return dak_setmasterlist(h, nullptr); }},
        {"gettimeintervals", [&] { return dak_gettimeintervals(h, "tw", &out); }},
    };
    for (const auto &[name, call] : calls) {
        // Reset for each call, so the 25 of the one before cannot count for this one.
        dak_errno = 0;
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(dak_errno, 25) << name;
    }
    // Others keep the primitive's number.
    dak_errno = 0;
    EXPECT_EQ(dak_halt(h), -1);
    EXPECT_EQ(dak_errno, 26);
}

// Exercises the host query used during recovery, kiv::getHostInfo. While it waits for its reply it
// must queue events that arrive and pass over a failed reply to another operation, but a failed
// reply to its own request must end it.
TEST(QueryRequests, RecoveryHostInfoQueuesEventsAndSkipsErrorReplies)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        // The first request gets three messages: a container event, a reply of operation 110 with
        // status 44, and at last its own reply, operation 36. The call has to read past the first
        // two.
        c.expect(35);
        c.send(51, 0, clienttest::containerStateBody("container-1"));
        c.send(110, 44, "");
        c.send(36, 0, hostinfoReply());
        c.expect(35);
        // This time the refusal comes under operation 36, the query's own reply, so it must not be
        // skipped.
        c.send(36, 45, "");
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    h->recovering = 1;  // the recovery's exchange does not refuse
    dak_hostquery q{cstr(""), nullptr};
    dak_hostinfo *hosts = nullptr;
    char **names = nullptr;
    int n = kiv::getHostInfo(h, &q, &hosts, &names);
    expectHostinfo(n, hosts, names);
    // The container event waits in the queue as code 3. The skipped reply of operation 110 must
    // have left nothing there.
    EXPECT_EQ(queuedCodes(h), (std::vector<int>{3}));
    dak_errno = 0;
    EXPECT_EQ(kiv::getHostInfo(h, &q, &hosts, &names), -1);
    // 45 is the status of the second reply; the 44 that was passed over earlier must not show up
    // as a result.
    EXPECT_EQ(dak_errno, 45);
    // Set back before the session ends, so that closing finds the handle in its ordinary state.
    h->recovering = 0;
}

// Makes the calls first with a null handle and then with a live handle and one required argument
// missing. The expected answer is a failure result and 1 in dak_errno, without anything reaching
// the master.
TEST(QueryRequests, MissingArgumentsFailBeforeSending)
{
    Session s;
    // The script expects the client's close to be the first thing it sees, so a request that
    // slipped through would be reported by the master as well.
    dak_handle_t *live = s.open([](Conn &c) { EXPECT_TRUE(c.closedByClient()); });
    ASSERT_NE(live, nullptr);
    int count = 0;
    dak_hostquery q{cstr(""), nullptr};
    dak_hostinfo *hosts = nullptr;
    char **names = nullptr;
    // An empty null-terminated list: a valid pointer, so it cannot be the reason for a refusal
    // where another argument is under test.
    char *list[] = {nullptr};
    dak_hostsummary summary{};
    dak_masterlist ml{};
    dak_hosttypes ht{};
    dak_distancereq dreq{};
    kiv_hostgroupreq_t greq{};
    dak_hostgroupinfo *groups = nullptr;
    dak_debugreq dbg{};
    char *out = nullptr;
    double *d = nullptr;
    // Every call with a null handle, then the calls with a missing required argument.
    std::vector<std::function<bool(dak_handle_t *)>> calls = {
        [&](dak_handle_t *h) { return dak_uname(h) == nullptr; },
        [&](dak_handle_t *h) { return dak_halt(h) == -1; },
        [&](dak_handle_t *h) { return dak_reboot(h) == -1; },
        [&](dak_handle_t *h) { return dak_hostgroups(h, &count) == nullptr; },
        [&](dak_handle_t *h) { return dak_trees(h) == nullptr; },
        [&](dak_handle_t *h) { return dak_allocations(h) == nullptr; },
        [&](dak_handle_t *h) { return dak_vmstat(h) == nullptr; },
        [&](dak_handle_t *h) { return dak_clients(h, &count) == nullptr; },
        [&](dak_handle_t *h) { return dak_getlogonuser4win(h, nullptr, nullptr) == -1; },
        [&](dak_handle_t *h) { return dak_getHostInfo(h, &q, &hosts, &names) == -1; },
        [&](dak_handle_t *h) { return kiv::getHostInfo(h, &q, &hosts, &names) == -1; },
        [&](dak_handle_t *h) { return dak_getHostSummary(h, &summary) == -1; },
        [&](dak_handle_t *h) { return dak_getMasterHostList(h, &ml) == -1; },
        [&](dak_handle_t *h) { return dak_getDefinedHostType(h, &ht) == -1; },
        [&](dak_handle_t *h) { return dak_removeclient(h, "c") == -1; },
        [&](dak_handle_t *h) { return dak_unblock4alloc(h, "a", list) == -1; },
        [&](dak_handle_t *h) { return dak_block4alloc(h, 0, "a", 0, list) == -1; },
        [&](dak_handle_t *h) { return dak_verifyconsumerpath(h, "/p", nullptr) == -1; },
        [&](dak_handle_t *h) { return dak_verifyresreq(h, "r") == -1; },
        [&](dak_handle_t *h) { return dak_checkHostInResreq(h, "r") == -1; },
        [&](dak_handle_t *h) { return dak_getdistance(h, &dreq, &d) == -1; },
        [&](dak_handle_t *h) { return dak_gethostgroupinfo(h, &greq, &groups) == -1; },
        [&](dak_handle_t *h) { return dak_setmasterlist(h, list) == -1; },
        [&](dak_handle_t *h) { return dak_debug(h, &dbg) == -1; },
        [&](dak_handle_t *h) { return dak_gettimeintervals(h, "n", &out) == -1; },
    };
    for (size_t i = 0; i < calls.size(); i++) {
        // Cleared each time, since every entry is expected to leave the same number, 1, behind.
        dak_errno = 0;
        EXPECT_TRUE(calls[i](nullptr)) << i;
        EXPECT_EQ(dak_errno, 1) << i;
    }
    // The handle is live here, so the missing argument is the sole ground for refusal.
    // dak_setmasterlist with a null list is absent because that is a valid call, and so is a null
    // second path for dak_verifyconsumerpath.
    const std::vector<std::function<bool()>> missing = {
        [&] { return dak_hostgroups(live, nullptr) == nullptr; },
        [&] { return dak_clients(live, nullptr) == nullptr; },
        [&] { return dak_getHostInfo(live, nullptr, &hosts, &names) == -1; },
        [&] { return dak_getHostInfo(live, &q, nullptr, &names) == -1; },
        [&] { return dak_getHostInfo(live, &q, &hosts, nullptr) == -1; },
        [&] { return dak_getHostSummary(live, nullptr) == -1; },
        [&] { return dak_getMasterHostList(live, nullptr) == -1; },
        [&] { return dak_getDefinedHostType(live, nullptr) == -1; },
        [&] { return dak_removeclient(live, nullptr) == -1; },
        [&] { return dak_unblock4alloc(live, nullptr, list) == -1; },
        [&] { return dak_unblock4alloc(live, "a", nullptr) == -1; },
        [&] { return dak_block4alloc(live, 0, nullptr, 0, list) == -1; },
        [&] { return dak_block4alloc(live, 0, "a", 0, nullptr) == -1; },
        [&] { return dak_verifyconsumerpath(live, nullptr, "x") == -1; },
        [&] { return dak_verifyresreq(live, nullptr) == -1; },
        [&] { return dak_checkHostInResreq(live, nullptr) == -1; },
        [&] { return dak_getdistance(live, nullptr, &d) == -1; },
        [&] { return dak_gethostgroupinfo(live, nullptr, &groups) == -1; },
        [&] { return dak_gethostgroupinfo(live, &greq, nullptr) == -1; },
        [&] { return dak_debug(live, nullptr) == -1; },
        [&] { return dak_gettimeintervals(live, nullptr, &out) == -1; },
        [&] { return dak_gettimeintervals(live, "n", nullptr) == -1; },
    };
    for (size_t i = 0; i < missing.size(); i++) {
        dak_errno = 0;
        EXPECT_TRUE(missing[i]()) << i;
        EXPECT_EQ(dak_errno, 1) << i;
    }
    // Nothing reached the master; the connection still works.
    EXPECT_EQ(live->awaitingReply, 0);
    EXPECT_EQ(live->lastIO, 0);
}

}  // namespace
