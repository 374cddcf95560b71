// Access-control requests against the scripted master: the retired calls that send
// nothing, the working calls' operations, bodies and replies, and the update calls
// whose partial failure still carries the list of what was not applied.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/dakrbac.h"
#include "tests/client/peer.h"
#include "tests/client/scripted.h"

namespace {

using clienttest::Body;
using clienttest::Message;
using clienttest::cstr;
using clienttest::Scripted;

// The two lists of an update request, read back with their codec; the body holds
// nothing else.
template <auto Codec>
void twoLists(const Message &m, kiv::XdrRecordOf<Codec> *first, kiv::XdrRecordOf<Codec> *second)
{
    // The request is const but xdrmem_create takes a plain char pointer, hence the cast; in
    // XDR_DECODE mode the buffer is only read.
    XDR x;
    xdrmem_create(&x, const_cast<char *>(m.body.data()), static_cast<u_int>(m.body.size()), XDR_DECODE);
    // The codec takes a mutable header pointer, so it gets a copy and the recorded request stays
    // as it was sent.
    struct header h = m.hdr;
    EXPECT_TRUE(Codec(&x, first, &h));
    // Both calls share one stream, so the second list starts at the byte where the first ended;
    // swapping them would swap additions and removals for the caller.
    EXPECT_TRUE(Codec(&x, second, &h));
    // Leftover bytes would mean the client sent more than the two lists. The checks here are
    // EXPECT, not ASSERT, so the stream is destroyed even after a failure; clearing the decoded
    // lists is left to the caller.
    EXPECT_EQ(xdr_getpos(&x), m.body.size());
    xdr_destroy(&x);
}

// Runs each retired call twice, once with a live handle and once with a null one, and expects the
// same answer, so the handle cannot matter to the result.
TEST(RetiredRoleCalls, Answer204AndSendNothing)
{
    Scripted m({});
    ASSERT_NE(m.h, nullptr);
    dak_userlist_t users{};
    dak_rbacroleinfo_reply roles{};
    // The wrappers give calls with different signatures one shape. Those that need a list capture
    // the locals above by reference, so the table must not outlive them.
    const std::vector<std::function<int(dak_handle_t *)>> calls = {
        [](dak_handle_t *h) { return dak_getroles4user(h, "u", nullptr); },
        [&](dak_handle_t *h) { return dak_getusers4role(h, "r", &users); },
        [&](dak_handle_t *h) { return dak_addroleuser(h, "r", &users); },
        [&](dak_handle_t *h) { return dak_delroleuser(h, "r", &users); },
        [](dak_handle_t *h) { return dak_isallowed(h, nullptr, "o", "p"); },
        [](dak_handle_t *h) { return dak_roledel(h, "r"); },
        [](dak_handle_t *h) { return dak_getpermissions(h, nullptr); },
        [&](dak_handle_t *h) { return dak_getusers4rbacrole(h, "r", &users); },
        [](dak_handle_t *h) { return dak_roleadd(h, nullptr); },
        [](dak_handle_t *h) { return dak_rolemodify(h, nullptr); },
        [](dak_handle_t *h) { return dak_roleaddmodify(h, nullptr, 1); },
        [&](dak_handle_t *h) { return dak_getrbacroles(h, "r", &roles); },
        [&](dak_handle_t *h) { return dak_getrbacroles4user(h, "u", &roles); },
        [&](dak_handle_t *h) { return dak_getrbacrolesinfo(h, "u", &roles, 1); },
        [&](dak_handle_t *h) { return dak_assignusers2rbacrole(h, "r", &users, "/A"); },
        [&](dak_handle_t *h) { return dak_unassignusers4rbacrole(h, "r", &users, "/A"); },
        [&](dak_handle_t *h) { return dak_adddelrbacroleuser(h, "r", &users, 0, "/A"); },
    };
    // Seventeen wrappers and two handles make 34 invocations; the trace gives the index in the
    // table, counted from 0, because the lambdas have no names to print.
    for (size_t i = 0; i < calls.size(); i++)
        for (dak_handle_t *h : {m.h, static_cast<dak_handle_t *>(nullptr)}) {
            SCOPED_TRACE(std::to_string(i) + (h == nullptr ? " null handle" : ""));
            // Without this reset, the 204 left by the previous call would satisfy the check even
            // if this call set nothing.
            dak_errno = 0;
            EXPECT_EQ(calls[i](h), -1);
            EXPECT_EQ(dak_errno, 204);
        }
    EXPECT_TRUE(m.requests().empty());
}

// Drives the calls in script order, then compares the recorded request bodies. A call added or
// moved here needs its script entry and the sent[] indexes below changed with it.
TEST(AccessControl, IsAllowedRolesAndQueries)
{
    // Seven distinct strings, so that checking the first and the last after decoding shows a shift
    // in the field order.
    kiv_rbac_permission p1{cstr("read"), cstr("a"), cstr("b"), cstr("c"), cstr("d"), cstr("e"), cstr("f")};
    kiv_rbac_permission *pp[] = {&p1};
    std::string perms = Body().with([&](XDR *x) {
        kiv_rbac_permissions l{1, pp};
        header hdr;
        initheader(&hdr);
        return xdr_kiv_rbac_permissions(x, &l, &hdr) != 0;
    });
    kiv_rbac_role_assignment a1{cstr("alice"), cstr("admin"), cstr("id1"), 3, cstr("/A")};
    kiv_rbac_role_assignment *ap[] = {&a1};
    std::string assigned = Body().with([&](XDR *x) {
        kiv_rbac_role_assignments l{1, ap};
        header hdr;
        initheader(&hdr);
        return xdr_kiv_rbac_role_assignments(x, &l, &hdr) != 0;
    });
    // One entry per request that is really sent, in call order: operation, reply operation,
    // status, reply body. Fifteen calls follow but only thirteen entries, because two calls are
    // refused before sending and use none.
    Scripted m({{280, 281, 0, Body().i(0)},
                {280, 281, 0, Body().i(1)},
                {280, 281, 0, ""},
                {284, 285, 0, ""},
                {286, 287, 17, ""},
                {288, 289, 0, ""},
                {276, 277, 0, perms},
                {308, 295, 0, assigned},
                {294, 295, 0, assigned},
                {306, 293, 0, assigned},
                {278, 279, 0, Body().i(0)},
                {304, 305, 0, Body().s("role-7")},
                {351, 352, 0, Body().i(0)}});
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(kiv_isallowed(m.h, "u", "act", nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    // Only the object is required: the null user and action are sent as empty strings. A reply of
    // 0 is a valid "no", so the result is 0 rather than -1, with 44 in dak_errno.
    EXPECT_EQ(kiv_isallowed(m.h, nullptr, nullptr, "obj"), 0);
    EXPECT_EQ(dak_errno, 44);
    EXPECT_EQ(kiv_isallowed(m.h, "u", "act", "obj"), 1);
    EXPECT_EQ(dak_errno, 0);
    // Status 0 with an empty body leaves no answer to decode. It must come back as an error, -1
    // with 3, and not be mistaken for a refusal, which is 0.
    EXPECT_EQ(kiv_isallowed(m.h, "u", "act", "obj"), -1);
    EXPECT_EQ(dak_errno, 3);

    kiv_rbac_role_baseinfo role{cstr("r1"), cstr("desc"), nullptr, cstr("x")};
    // A planted value shows that a successful call resets dak_errno to 0 itself.
    dak_errno = 99;
    EXPECT_EQ(kiv_roleadd(m.h, &role, nullptr), 0);
    EXPECT_EQ(dak_errno, 0);
    char *names[] = {cstr("read"), cstr("write")};
    kiv_rbac_permlist pl{2, names};
    EXPECT_EQ(kiv_rolemodify(m.h, &role, &pl), -1);
    EXPECT_EQ(dak_errno, 17);
    EXPECT_EQ(kiv_roledel(m.h, "r1", 2), 0);

    kiv_rbac_permissions gotPerms{};
    // ASSERT, because the next lines dereference the first entry. The result is the number of
    // entries, here 1.
    ASSERT_EQ(kiv_getpermissions(m.h, &gotPerms), 1);
    EXPECT_STREQ(gotPerms.permissions[0]->permStr1, "read");
    EXPECT_STREQ(gotPerms.permissions[0]->permStr7, "f");
    kiv_clear_rbac_permissions(&gotPerms);

    kiv_rbac_role_assignments got{};
    ASSERT_EQ(kiv_getusers4rbacroles(m.h, "admin", &got, 1), 1);
    EXPECT_STREQ(got.assignments[0]->assignee, "alice");
    EXPECT_EQ(got.assignments[0]->assignValue, 3);
    // The same variable receives another decoded list further down, so its contents are released
    // first.
    kiv_clear_rbac_role_assignments(&got);
    EXPECT_EQ(kiv_getusers4rbacroles(m.h, "admin", nullptr, 0), -1);  // nowhere to decode into
    EXPECT_EQ(dak_errno, 3);
    ASSERT_EQ(kiv_getrbacroles4users(m.h, nullptr, &got, 2), 1);
    kiv_clear_rbac_role_assignments(&got);

    // Refused with 1 before anything is sent, unlike the null list passed to
    // kiv_getusers4rbacroles above, which uses up a script entry and fails with 3 on the reply.
    EXPECT_EQ(kiv_getpermissions4user(m.h, nullptr, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    kiv_rbac_user alice{cstr("alice"), 5};
    kiv_rbac_assignedpermissions ap2{};
    EXPECT_EQ(kiv_getpermissions4user(m.h, &alice, &ap2), 0);
    char *id = nullptr;
    ASSERT_EQ(kiv_getroleidbyname(m.h, "r1", &id), 0);
    EXPECT_STREQ(id, "role-7");
    // The name lookup hands over an allocated string, which the caller releases with free.
    free(id);
    kiv_user_groups groups{};
    EXPECT_EQ(kiv_getusergroups(m.h, nullptr, &groups), 0);

    const std::vector<Message> &sent = m.requests();
    // Indexes count requests sent, not calls made: sent[0] belongs to the second kiv_isallowed,
    // since the first never left the client.
    ASSERT_EQ(sent.size(), 13u);
    EXPECT_EQ(sent[0].body, Body().s("").s("").s("obj").bytes());
    // A missing permission list travels as the empty one.
    EXPECT_EQ(sent[3].body, Body().s("r1").s("desc").s("").s("x").i(0).bytes());
    EXPECT_EQ(sent[4].body, Body().s("r1").s("desc").s("").s("x").i(2).s("read").s("write").bytes());
    EXPECT_EQ(sent[5].body, Body().s("r1").i(2).bytes());
    EXPECT_EQ(sent[6].hdr.length, 0);
    // The last argument of kiv_getusers4rbacroles is not in the body; it shows in the operation
    // instead, 308 for 1 and 294 for 0.
    EXPECT_EQ(sent[7].body, Body().s("admin").bytes());
    // A missing user travels as the empty record.
    EXPECT_EQ(sent[9].body, Body().s("").i(0).bytes());
    EXPECT_EQ(sent[10].body, Body().s("alice").i(5).bytes());
    EXPECT_EQ(sent[12].body, Body().s("").bytes());
}

// Covers three outcomes of an update: refused locally, refused by the master with or without a
// usable error list, and applied.
TEST(AccessControl, UpdatesKeepTheErrorListOfAPartialFailure)
{
    std::string notApplied = Body().i(2).s("bob").s("carol");
    // Adding, deleting and updating user roles share operation 300; role permissions use 302. The
    // third entry carries the same two names as the first but with status 9, to show that the
    // status decides whether the list is read.
    Scripted m({{300, 301, 150, notApplied},
                {300, 301, 0, Body().i(0)},
                {300, 301, 9, notApplied},
                {302, 303, 151, notApplied},
                {302, 303, 0, "broken"}});
    ASSERT_NE(m.h, nullptr);
    kiv_rbac_update_error errors{};
    EXPECT_EQ(kiv_updateuserrole(m.h, nullptr, nullptr, &errors), -1);
    EXPECT_EQ(dak_errno, 1);
    // An assignment without its assignee is refused and nothing is sent.
    kiv_rbac_role_assignment unnamed{nullptr, cstr("admin"), cstr("u1"), 0, nullptr};
    kiv_rbac_role_assignment *up[] = {&unnamed};
    kiv_rbac_role_assignments bad{1, up};
    EXPECT_EQ(kiv_deleteuserrole(m.h, &bad, &errors), -1);
    EXPECT_EQ(dak_errno, 1);
    kiv_rbac_role_assignments badAmongGood{2, nullptr};
    kiv_rbac_role_assignment plain{cstr("bob"), cstr("admin"), nullptr, 0, nullptr};
    kiv_rbac_role_assignment *mixed[] = {&plain, &unnamed};
    badAmongGood.assignments = mixed;
    // The first assignment is valid and the second is not, so the whole list has to be checked
    // before sending; otherwise the valid half would already be applied.
    EXPECT_EQ(kiv_adduserrole(m.h, &badAmongGood, &errors), -1);
    EXPECT_EQ(dak_errno, 1);

    // A user and a role are all an assignment needs; the other strings are optional.
    kiv_rbac_role_assignment a1{cstr("bob"), cstr("admin"), nullptr, 1, cstr("/A")};
    kiv_rbac_role_assignment *ap[] = {&a1};
    kiv_rbac_role_assignments adds{1, ap};
    EXPECT_EQ(kiv_updateuserrole(m.h, &adds, nullptr, &errors), -1);
    EXPECT_EQ(dak_errno, 150);
    ASSERT_EQ(errors.count, 2);
    EXPECT_STREQ(errors.names[1], "carol");
    kiv_clear_rbac_update_error(&errors);
    EXPECT_EQ(kiv_deleteuserrole(m.h, &adds, &errors), 0);
    EXPECT_EQ(errors.count, 0);
    // Any other refusal leaves the error list alone.
    EXPECT_EQ(kiv_adduserrole(m.h, &adds, &errors), -1);
    EXPECT_EQ(dak_errno, 9);
    // The reply did carry two names; the count is still the 0 left by the preceding delete.
    EXPECT_EQ(errors.count, 0);

    char *pn[] = {cstr("read")};
    kiv_rbac_permlist pl{1, pn};
    kiv_rbac_role_permission rp{cstr("admin"), &pl, cstr("")};
    kiv_rbac_role_permission *rpp[] = {&rp};
    kiv_rbac_role_permissions rps{1, rpp};
    kiv_rbac_role_permission noRole{nullptr, &pl, cstr("")};
    kiv_rbac_role_permission *nrp[] = {&noRole};
    kiv_rbac_role_permissions unnamedRole{1, nrp};
    // The additions are valid and the fault is in the removals, so both lists are checked before
    // sending.
    EXPECT_EQ(kiv_updaterolepermission(m.h, &rps, &unnamedRole, &errors), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(kiv_updaterolepermission(m.h, nullptr, &rps, &errors), -1);
    EXPECT_EQ(dak_errno, 151);
    EXPECT_EQ(errors.count, 2);
    kiv_clear_rbac_update_error(&errors);
    // An error list that does not decode is reported, but the update stands.
    EXPECT_EQ(kiv_updaterolepermission(m.h, &rps, nullptr, &errors), 0);
    EXPECT_EQ(dak_errno, 3);

    const std::vector<Message> &sent = m.requests();
    // The four locally refused calls left no request, so the five entries match the five script
    // lines.
    ASSERT_EQ(sent.size(), 5u);
    // Additions, then removals; the missing list travels empty.
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        kiv_rbac_role_assignments first{}, second{};
        twoLists<xdr_kiv_rbac_role_assignments>(sent[i], &first, &second);
        // Request 0 came from the update with additions only, request 1 from the delete, so the
        // same assignment is expected in the first list and then in the second.
        kiv_rbac_role_assignments &filled = i == 0 ? first : second;
        EXPECT_EQ((i == 0 ? second : first).count, 0);
        ASSERT_EQ(filled.count, 1);
        EXPECT_STREQ(filled.assignments[0]->assignee, "bob");
        EXPECT_STREQ(filled.assignments[0]->roleName, "admin");
        EXPECT_EQ(filled.assignments[0]->assignValue, 1);
        EXPECT_STREQ(filled.assignments[0]->assignStr2, "/A");
        kiv_clear_rbac_role_assignments(&first);
        kiv_clear_rbac_role_assignments(&second);
    }
    for (int i : {3, 4}) {
        SCOPED_TRACE(i);
        kiv_rbac_role_permissions first{}, second{};
        twoLists<xdr_kiv_rbac_role_permissions>(sent[i], &first, &second);
        // The order is reversed here: request 3 carried only removals and request 4 only
        // additions.
        kiv_rbac_role_permissions &filled = i == 3 ? second : first;
        EXPECT_EQ((i == 3 ? first : second).count, 0);
        ASSERT_EQ(filled.count, 1);
        EXPECT_STREQ(filled.entries[0]->roleStr, "admin");
        EXPECT_STREQ(filled.entries[0]->permList->names[0], "read");
        kiv_clear_rbac_role_permissions(&first);
        kiv_clear_rbac_role_permissions(&second);
    }
}

}  // namespace
