// Access-control records: roles, permissions, assignments, assigned permissions,
// update errors, role permissions, base information, users and user groups.
#include "wire/acl.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/wire/decode_check.h"
#include "tests/wire/codec_support.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;

namespace {

// Moves offsets counted from the start of a record to where that record lies in a longer body:
// plus({0, 12}, 8) gives {8, 20}.
std::vector<size_t> plus(std::initializer_list<size_t> offsets, size_t base)
{
    std::vector<size_t> v;
    for (size_t o : offsets)
        v.push_back(o + base);
    return v;
}

// Takes its first list by value, so calls can be nested and given brace lists while the caller's
// vectors stay unchanged.
std::vector<size_t> join(std::vector<size_t> a, const std::vector<size_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records encoded only; their strings are literals.
struct Fixtures {
    // The pointer fields below refer to other fields of the same object, so a copied Fixtures
    // would still point into the original. Tests build one in place and keep it alive while they
    // encode.
    kiv_rbac_role_assignment assignment{lit("u"), lit("r"), lit("s1"), 7, lit("s2")};
    // Both entries are the same record. That works for encoding, which reads it twice, but a clear
    // function must not be given this list.
    kiv_rbac_role_assignment *assignmentPtrs[2] = {&assignment, &assignment};

    char *permNames[2] = {lit("p"), lit("q")};
    kiv_rbac_permlist permlist{2, permNames};
    kiv_rbac_role role{lit("a"), lit("b"), lit("c"), 3, lit("d"), &permlist, lit("e")};
    kiv_rbac_role *rolePtrs[1] = {&role};

    // Each string is the field's position in the struct, so the order of the characters in an
    // encoding shows the wire order.
    kiv_rbac_permission permission{lit("1"), lit("2"), lit("3"), lit("4"),
                                   lit("5"), lit("6"), lit("7")};
    kiv_rbac_permission *permissionPtrs[1] = {&permission};

    kiv_rbac_assignedpermission assigned{lit("perm"), lit("c1 c2"), lit("x")};
    kiv_rbac_assignedpermission *assignedPtrs[2] = {&assigned, &assigned};

    // A list of its own with a single name, which keeps the offsets of the role-permission tests
    // short.
    char *onePerm[1] = {lit("p")};
    kiv_rbac_permlist single{1, onePerm};
    kiv_rbac_role_permission rolePerm{lit("r"), &single, lit("z")};
    kiv_rbac_role_permission *rolePermPtrs[1] = {&rolePerm};

    kiv_usergroup_member m1{lit("m1"), 1};
    kiv_usergroup_member m2{lit("m2"), 2};
    kiv_usergroup_member *memberPtrs[2] = {&m1, &m2};
    kiv_usergroup_member_list members{2, memberPtrs};
    kiv_user_group group{lit("g"), 5, lit("gs"), &members};
    kiv_user_group *groupPtrs[1] = {&group};
};

}  // namespace

TEST(AclRecords, GoldenPermissionsForUserRequest)
{
    kiv_rbac_user user{lit("alice"), 0};
    EXPECT_EQ(kivtest::encodeMessage<xdr_kiv_rbac_user>(&user, 278),
              kivtest::fixture("permissions4user_278.hex"));
    // The encoding takes 16 bytes: 4 for the length, 8 for "alice" padded to whole words and 4 for
    // the value. The size function may give more but not less.
    EXPECT_LE(16, xdrsize_kiv_rbac_user(&user));
    Decoded<xdr_kiv_rbac_user> d(hex("00000005 616C6963 65000000 00000003"));
    EXPECT_STREQ(d->userName, "alice");
    EXPECT_EQ(d->userValue, 3);
}

TEST(AclRecords, RoleAssignmentTravelsInItsWireOrder)
{
    Fixtures f;
    Bytes body = encodeBody<xdr_kiv_rbac_role_assignment>(&f.assignment);
    // The wire order differs from the struct order: assignStr1, assignValue, assignee, roleName,
    // assignStr2. Changing the coder to follow the struct would break the exchange with the peer
    // without a compile error.
    EXPECT_EQ(hexOf(body), hexOf(hex("00000002 73310000 00000007 00000001 75000000 "
                                     "00000001 72000000 00000002 73320000")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_rbac_role_assignment(&f.assignment)));
    Decoded<xdr_kiv_rbac_role_assignment> d(body);
    EXPECT_STREQ(d->assignee, "u");
    EXPECT_STREQ(d->roleName, "r");
    EXPECT_STREQ(d->assignStr1, "s1");
    EXPECT_EQ(d->assignValue, 7);
    EXPECT_STREQ(d->assignStr2, "s2");

    kiv_rbac_role_assignments list{2, f.assignmentPtrs};
    Decoded<xdr_kiv_rbac_role_assignments> dl(encodeBody<xdr_kiv_rbac_role_assignments>(&list));
    ASSERT_EQ(dl->count, 2);
    // The second element is checked because it is reached only if the first one was consumed to
    // its exact end.
    EXPECT_STREQ(dl->assignments[1]->roleName, "r");
}

TEST(AclRecords, PermissionDefinitionTravelsInItsWireOrder)
{
    Fixtures f;
    Bytes body = encodeBody<xdr_kiv_rbac_permission>(&f.permission);
    std::string order;
    // A one-character string fills 8 bytes: a length word, the character and three bytes of
    // padding. The characters therefore sit at 4, 12, 20 and so on, and the result says that
    // fields 3 and 4 travel last, in reverse.
    for (size_t i = 4; i < body.size(); i += 8)
        order += static_cast<char>(body[i]);
    EXPECT_EQ(order, "1256743");
    Decoded<xdr_kiv_rbac_permission> d(body);
    EXPECT_STREQ(d->permStr3, "3");
    EXPECT_STREQ(d->permStr7, "7");
    EXPECT_EQ(xdrsize_kiv_rbac_permission(&f.permission), 7 * 8);
}

TEST(AclRecords, RoleWithoutPermissionListGetsAnEmptyOne)
{
    // Null strings are accepted too and travel as empty ones, a single zero length word each.
    kiv_rbac_role bare{lit("a"), nullptr, nullptr, 1, nullptr, nullptr, nullptr};
    Bytes body = encodeBody<xdr_kiv_rbac_role>(&bare);
    // The permission list is the last part of a role, so a missing list shows up as a closing
    // count of 0.
    EXPECT_EQ(Bytes(body.end() - 4, body.end()), hex("00000000"));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_rbac_role(&bare)));
    Decoded<xdr_kiv_rbac_role> d(body);
    // The decoder supplies a list record even for a count of 0, so a decoded role has a permList
    // to read while its names array is null.
    ASSERT_NE(d->permList, nullptr);
    EXPECT_EQ(d->permList->count, 0);
    EXPECT_EQ(d->permList->names, nullptr);

    Fixtures f;
    kiv_rbac_roles roles{1, f.rolePtrs};
    Decoded<xdr_kiv_rbac_roles> dr(encodeBody<xdr_kiv_rbac_roles>(&roles));
    ASSERT_EQ(dr->count, 1);
    kiv_rbac_role *r = dr->roles[0];
    EXPECT_STREQ(r->roleStr5, "e");
    EXPECT_EQ(r->roleValue, 3);
    ASSERT_EQ(r->permList->count, 2);
    EXPECT_STREQ(r->permList->names[1], "q");

    // Here the list lies between the two strings. Reading "z" back shows that the empty list took
    // exactly its count word and left the decoder at the right place.
    kiv_rbac_role_permission rp{lit("r"), nullptr, lit("z")};
    Decoded<xdr_kiv_rbac_role_permission> drp(encodeBody<xdr_kiv_rbac_role_permission>(&rp));
    ASSERT_NE(drp->permList, nullptr);
    EXPECT_EQ(drp->permList->count, 0);
    EXPECT_STREQ(drp->rolePermStr, "z");
}

TEST(AclRecords, PermissionListWithoutARecord)
{
    // A null list still needs room for its count word, unlike the other records, whose bound for
    // null is 0.
    EXPECT_EQ(xdrsize_kiv_rbac_permlist(nullptr), 4);
    EXPECT_EQ(encodeBody<xdr_kiv_rbac_permlist>(nullptr), hex("00000000"));
    // Encoding can stand in an empty list for a null one, but decoding has nowhere to store the
    // result and freeing has nothing to release, so both report failure.
    for (xdr_op op : {XDR_DECODE, XDR_FREE}) {
        // Four zero bytes are a valid empty list, so the decode fails because of the null record
        // and not because of its input.
        char buf[4] = {};
        XDR x;
        xdrmem_create(&x, buf, sizeof(buf), op);
        header h = kivtest::peerHeader();
        EXPECT_FALSE(xdr_kiv_rbac_permlist(&x, nullptr, &h));
        xdr_destroy(&x);
    }
}

TEST(AclRecords, AssignedPermissionsGiveTheConsumersOfAPermission)
{
    Fixtures f;
    Bytes one = encodeBody<xdr_kiv_rbac_assignedpermission>(&f.assigned);
    // The wire order is permissionName, assignedStr, consumers, while the struct has the consumers
    // second.
    EXPECT_EQ(hexOf(one),
              hexOf(hex("00000004 7065726D 00000001 78000000 00000005 63312063 32000000")));
    // The bound is 32 for an encoding of 28 bytes. It allows 12 for "perm", which takes 8, since a
    // string that exactly fills its words is given one word extra.
    EXPECT_EQ(xdrsize_kiv_assignedpermission(&f.assigned), 12 + 12 + 8);

    kiv_rbac_assignedpermissions reply{2, f.assignedPtrs};
    Bytes body = encodeBody<xdr_kiv_rbac_assignedpermissions>(&reply);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_rbac_assignedpermissions(&reply)));
    // Set up before the decode, so that its scope spans both the allocations and the clear that
    // releases them.
    kivtest::NoLeak noLeak;
    kiv_rbac_assignedpermissions d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_rbac_assignedpermissions>(body, &d));
    ASSERT_EQ(d.count, 2);
    EXPECT_STREQ(d.permissions[0]->permissionName, "perm");
    EXPECT_STREQ(d.permissions[0]->consumers, "c1 c2");
    EXPECT_STREQ(d.permissions[1]->assignedStr, "x");
    // This clear function returns its argument and resets both the count and the array, which
    // leaves an empty list.
    EXPECT_EQ(kiv_clear_rbac_assignedpermissions(&d), &d);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.permissions, nullptr);
}

TEST(AclRecords, UserGroupsNeedTheirMemberList)
{
    // A missing member list is an error here, whereas a role without a permission list is encoded
    // with an empty one.
    kiv_user_group lonely{lit("g"), 1, lit("s"), nullptr};
    EXPECT_TRUE(kivtest::encodeFails<xdr_kiv_user_group>(&lonely));

    Fixtures f;
    kiv_user_groups groups{1, f.groupPtrs};
    Bytes body = encodeBody<xdr_kiv_user_groups>(&groups);
    // Skips the group count and the element's length word. The 20 bytes after them are the name,
    // groupStr and then groupValue, so the last two are swapped against the struct.
    EXPECT_EQ(hexOf(Bytes(body.begin() + 8, body.begin() + 28)),
              hexOf(hex("00000001 67000000 00000002 67730000 00000005")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_user_groups(&groups)));

    kivtest::NoLeak noLeak;
    kiv_user_groups d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_user_groups>(body, &d));
    ASSERT_EQ(d.count, 1);
    kiv_user_group *g = d.groups[0];
    EXPECT_EQ(g->groupValue, 5);
    EXPECT_STREQ(g->groupStr, "gs");
    ASSERT_EQ(g->members->count, 2);
    EXPECT_STREQ(g->members->members[1]->memberName, "m2");
    EXPECT_EQ(g->members->members[1]->memberValue, 2);
    // Clearing the group releases the member-list record too.
    EXPECT_EQ(kiv_clear_user_group(g), g);
    EXPECT_EQ(g->members, nullptr);
    // The list still holds the group cleared above, so this call has to cope with an element whose
    // members are already gone.
    kiv_clear_user_groups(&d);
}

TEST(AclRecords, SmallRecordsRoundTrip)
{
    char *names[] = {lit("x"), lit("yy")};
    kiv_rbac_update_error err{2, names};
    Decoded<xdr_kiv_rbac_update_error> de(encodeBody<xdr_kiv_rbac_update_error>(&err));
    ASSERT_EQ(de->count, 2);
    EXPECT_STREQ(de->names[1], "yy");
    // The count word and two strings of 8 bytes. Names in this list have no element length word in
    // front of them.
    EXPECT_EQ(xdrsize_kiv_rbac_update_error(&err), 4 + 8 + 8);

    kiv_rbac_role_baseinfo base{lit("a"), nullptr, lit("c"), lit("d")};
    Bytes bb = encodeBody<xdr_kiv_rbac_role_baseinfo>(&base);
    // Three one-character strings take 8 bytes each and the null one takes 4 for its zero length,
    // hence 28. It comes back as "" and not as null.
    EXPECT_EQ(bb.size(), 28u);
    Decoded<xdr_kiv_rbac_role_baseinfo> db(bb);
    EXPECT_STREQ(db->baseStr2, "");
    EXPECT_STREQ(db->baseStr4, "d");

    Fixtures f;
    kiv_rbac_permissions perms{1, f.permissionPtrs};
    Decoded<xdr_kiv_rbac_permissions> dp(encodeBody<xdr_kiv_rbac_permissions>(&perms));
    ASSERT_EQ(dp->count, 1);
    EXPECT_STREQ(dp->permissions[0]->permStr6, "6");

    kiv_rbac_role_permissions rps{1, f.rolePermPtrs};
    Decoded<xdr_kiv_rbac_role_permissions> drp(encodeBody<xdr_kiv_rbac_role_permissions>(&rps));
    ASSERT_EQ(drp->count, 1);
    EXPECT_STREQ(drp->entries[0]->roleStr, "r");
    EXPECT_STREQ(drp->entries[0]->permList->names[0], "p");

    // An empty list decodes without an array; a null item cannot be encoded.
    kiv_rbac_roles none{0, nullptr};
    Decoded<xdr_kiv_rbac_roles> dn(encodeBody<xdr_kiv_rbac_roles>(&none));
    EXPECT_EQ(dn->roles, nullptr);
    kiv_rbac_role *holes[1] = {nullptr};
    kiv_rbac_roles holed{1, holes};
    EXPECT_TRUE(kivtest::encodeFails<xdr_kiv_rbac_roles>(&holed));
    // A count without an array fails as well, so a list is encoded only if the array and each
    // counted item are there.
    kiv_rbac_roles missing{1, nullptr};
    EXPECT_TRUE(kivtest::encodeFails<xdr_kiv_rbac_roles>(&missing));
}

TEST(AclRecords, ListBoundsCoverTheEncodingWhateverTheStrings)
{
    // The lengths 0, 1, 3, 4, 7 and 16 fall on and around the word boundary, where an error in the
    // padding or in the bound would show.
    for (const char *s : {"", "a", "abc", "abcd", "abcdefg", "0123456789abcdef"}) {
        SCOPED_TRACE(std::string("string \"") + s + "\"");
        kiv_rbac_role_assignment a{lit(s), lit(s), lit(s), 1, lit(s)};
        kiv_rbac_role_assignment *ptrs[3] = {&a, &a, &a};
        kiv_rbac_role_assignments list{3, ptrs};
        // With "abcd" a record takes 4 strings of 8 bytes and a value, 36 in all. Each has a
        // length word in front, so the list needs 4 + 3 * 40 = 124 bytes. Repeating the record
        // multiplies a shortfall in the bound.
        EXPECT_LE(encodeBody<xdr_kiv_rbac_role_assignments>(&list).size(),
                  static_cast<size_t>(xdrsize_kiv_rbac_role_assignments(&list)));
        char *names[2] = {lit(s), lit(s)};
        // The string is used inside the nested list as well, so the bound of a role must include
        // that of its permission list.
        kiv_rbac_permlist pl{2, names};
        kiv_rbac_role r{lit(s), lit(s), lit(s), 1, lit(s), &pl, lit(s)};
        kiv_rbac_role *rp[2] = {&r, &r};
        kiv_rbac_roles roles{2, rp};
        EXPECT_LE(encodeBody<xdr_kiv_rbac_roles>(&roles).size(),
                  static_cast<size_t>(xdrsize_kiv_rbac_roles(&roles)));
        kiv_usergroup_member m{lit(s), 1};
        kiv_usergroup_member *mp[1] = {&m};
        kiv_usergroup_member_list ml{1, mp};
        kiv_user_group g{lit(s), 1, lit(s), &ml};
        kiv_user_group *gp[1] = {&g};
        kiv_user_groups groups{1, gp};
        EXPECT_LE(encodeBody<xdr_kiv_user_groups>(&groups).size(),
                  static_cast<size_t>(xdrsize_kiv_user_groups(&groups)));
    }
    // The bound of a null record is 0. The permission list is left out of this sum because its
    // bound for null is 4.
    EXPECT_EQ(xdrsize_kiv_rbac_roles(nullptr) + xdrsize_kiv_rbac_role(nullptr)
                  + xdrsize_kiv_rbac_permissions(nullptr) + xdrsize_kiv_rbac_permission(nullptr)
                  + xdrsize_kiv_rbac_role_assignments(nullptr)
                  + xdrsize_kiv_rbac_role_assignment(nullptr)
                  + xdrsize_kiv_rbac_assignedpermissions(nullptr)
                  + xdrsize_kiv_assignedpermission(nullptr) + xdrsize_kiv_rbac_update_error(nullptr)
                  + xdrsize_kiv_rbac_role_permissions(nullptr)
                  + xdrsize_kiv_rbac_role_permission(nullptr)
                  + xdrsize_kiv_rbac_role_baseinfo(nullptr) + xdrsize_kiv_rbac_user(nullptr)
                  + xdrsize_kiv_user_groups(nullptr) + xdrsize_kiv_user_group(nullptr)
                  + xdrsize_kiv_usergroup_member_list(nullptr),
              0);
}

// The clear functions return the pointer they are given, so null comes back as null and a caller
// need not test for it first.
TEST(AclRecords, ClearFunctionsAcceptNull)
{
    EXPECT_EQ(kiv_clear_permlist(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_update_error(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_roles(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_permissions(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_role_assignments(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_assignedpermissions(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_role_permissions(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_user_groups(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_role(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_permission(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_role_assignment(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_assignedpermission(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_role_permission(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_role_baseinfo(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_rbac_user(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_user_group(nullptr), nullptr);
    EXPECT_EQ(kiv_clear_user_group_member_list(nullptr), nullptr);
}

// Each check takes a valid encoding and the byte offsets of its length and count words. Length
// words stand before strings and before the elements of some lists; count words give the number of
// items. The offsets depend on the fixture strings, so a longer string or a new field moves those
// behind it.
TEST(AclHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    Fixtures f;
    // Offset 8 is missing because assignValue lies there: "s1" takes bytes 0 to 7, the value 8 to
    // 11, and the next string starts at 12. The size_t braces let auto deduce the initializer_list
    // that plus() takes.
    const auto assignmentLengths = {size_t{0}, size_t{12}, size_t{20}, size_t{28}};
    checkHostileDecodes<xdr_kiv_rbac_role_assignment>(
        encodeBody<xdr_kiv_rbac_role_assignment>(&f.assignment),
        {.lengthWords = plus(assignmentLengths, 0)});
    kiv_rbac_role_assignments assignments{2, f.assignmentPtrs};
    // The count is at 0 and the first element's length word at 4, so its record starts at 8. The
    // record takes 36 bytes, which puts the second length word at 44 and the second record at 48.
    checkHostileDecodes<xdr_kiv_rbac_role_assignments>(
        encodeBody<xdr_kiv_rbac_role_assignments>(&assignments),
        {.lengthWords = join(join({4, 44}, plus(assignmentLengths, 8)),
                             plus(assignmentLengths, 48)),
         .countWords = {0}});

    // The value at 24 and the permission count at 44 interrupt the 8-byte steps between the
    // strings. The last two offsets are the names in the nested list.
    const auto roleLengths = {size_t{0}, size_t{8}, size_t{16}, size_t{28}, size_t{36},
                              size_t{48}, size_t{56}};
    checkHostileDecodes<xdr_kiv_rbac_role>(encodeBody<xdr_kiv_rbac_role>(&f.role),
                                           {.lengthWords = plus(roleLengths, 0),
                                            .countWords = {44}});
    kiv_rbac_roles roles{1, f.rolePtrs};
    // The list count and one element length word shift the role by 8, so its inner count moves
    // from 44 to 52.
    checkHostileDecodes<xdr_kiv_rbac_roles>(
        encodeBody<xdr_kiv_rbac_roles>(&roles),
        {.lengthWords = join({4}, plus(roleLengths, 8)), .countWords = {0, 52}});
    checkHostileDecodes<xdr_kiv_rbac_permlist>(encodeBody<xdr_kiv_rbac_permlist>(&f.permlist),
                                               {.lengthWords = {4, 12}, .countWords = {0}});

    // Seven one-character strings with nothing between them, so the length words lie 8 bytes
    // apart.
    const auto permLengths = {size_t{0}, size_t{8}, size_t{16}, size_t{24},
                              size_t{32}, size_t{40}, size_t{48}};
    checkHostileDecodes<xdr_kiv_rbac_permission>(
        encodeBody<xdr_kiv_rbac_permission>(&f.permission), {.lengthWords = plus(permLengths, 0)});
    kiv_rbac_permissions perms{1, f.permissionPtrs};
    checkHostileDecodes<xdr_kiv_rbac_permissions>(
        encodeBody<xdr_kiv_rbac_permissions>(&perms),
        {.lengthWords = join({4}, plus(permLengths, 8)), .countWords = {0}});

    checkHostileDecodes<xdr_kiv_rbac_assignedpermission>(
        encodeBody<xdr_kiv_rbac_assignedpermission>(&f.assigned), {.lengthWords = {0, 8, 16}});
    kiv_rbac_assignedpermissions assigned{2, f.assignedPtrs};
    // A record is 28 bytes long because "c1 c2" needs two words. The second element's length word
    // therefore follows at 8 + 28 = 36 and its strings start at 40.
    checkHostileDecodes<xdr_kiv_rbac_assignedpermissions>(
        encodeBody<xdr_kiv_rbac_assignedpermissions>(&assigned),
        {.lengthWords = {4, 8, 16, 24, 36, 40, 48, 56}, .countWords = {0}});

    char *names[] = {lit("x"), lit("yy")};
    kiv_rbac_update_error err{2, names};
    checkHostileDecodes<xdr_kiv_rbac_update_error>(encodeBody<xdr_kiv_rbac_update_error>(&err),
                                                   {.lengthWords = {4, 12}, .countWords = {0}});

    // "r" fills the first 8 bytes, the nested count follows at 8, "p" starts at 12 and "z" at 20.
    checkHostileDecodes<xdr_kiv_rbac_role_permission>(
        encodeBody<xdr_kiv_rbac_role_permission>(&f.rolePerm),
        {.lengthWords = {0, 12, 20}, .countWords = {8}});
    kiv_rbac_role_permissions rps{1, f.rolePermPtrs};
    checkHostileDecodes<xdr_kiv_rbac_role_permissions>(
        encodeBody<xdr_kiv_rbac_role_permissions>(&rps),
        {.lengthWords = {4, 8, 20, 28}, .countWords = {0, 16}});

    kiv_rbac_role_baseinfo base{lit("a"), lit("b"), lit("c"), lit("d")};
    checkHostileDecodes<xdr_kiv_rbac_role_baseinfo>(
        encodeBody<xdr_kiv_rbac_role_baseinfo>(&base), {.lengthWords = {0, 8, 16, 24}});
    kiv_rbac_user user{lit("alice"), 0};
    checkHostileDecodes<xdr_kiv_rbac_user>(encodeBody<xdr_kiv_rbac_user>(&user),
                                           {.lengthWords = {0}});

    // Members follow one another without an element length word: a name of 8 bytes and a value of
    // 4, so the second name starts at 4 + 12 = 16.
    checkHostileDecodes<xdr_kiv_usergroup_member_list>(
        encodeBody<xdr_kiv_usergroup_member_list>(&f.members),
        {.lengthWords = {4, 16}, .countWords = {0}});
    // The two strings fill 16 bytes and groupValue is at 16, which puts the member count at 20 and
    // the names at 24 and 36.
    checkHostileDecodes<xdr_kiv_user_group>(encodeBody<xdr_kiv_user_group>(&f.group),
                                            {.lengthWords = {0, 8, 24, 36}, .countWords = {20}});
    kiv_user_groups groups{1, f.groupPtrs};
    // These are the group's offsets moved by 8, plus the list's own count at 0 and element length
    // word at 4.
    checkHostileDecodes<xdr_kiv_user_groups>(
        encodeBody<xdr_kiv_user_groups>(&groups),
        {.lengthWords = {4, 8, 16, 32, 44}, .countWords = {0, 28}});
}
