// Classic users, roles, permissions and authorisation questions.
#include "wire/user.h"

#include <gtest/gtest.h>

#include "tests/wire/decode_check.h"
#include "tests/wire/codec_support.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;
using kivtest::peerHeader;

namespace {

dak_user user(const char *name)
{
    // detail3 is null on purpose, to see what a missing text becomes on the wire. number1 and
    // number2 hold 6 and 9, the same numbers as the versions from which they are sent.
    return dak_user{lit(name), lit("d1"), lit("d2"), nullptr, lit("d4"), 6, lit("d5"), 9};
}

// Length words of user("alice") at version 9 or more, from base.
std::vector<size_t> userLengths(size_t base)
{
    std::vector<size_t> v;
    // The name takes 12 bytes, d1 and d2 8 each, the null detail3 just its length word of 4, and
    // d4 8 more, ending at 40. number1 fills 40 to 43, so the last text starts at 44.
    for (size_t o : {0, 12, 20, 28, 32, 44})
        v.push_back(base + o);
    return v;
}

// The body of request 231 as the client library lays it out: the question, the
// number of objects, the permission, then each object as an element of one string.
struct IsAllowed {
    dak_rbacreq auth;
    int n;
    char *permission;
    char **objects;
};

// The steps follow the wire order and stop at the first failure. The tests use it to encode;
// objects must already be an array of at least n entries, because nothing here allocates it.
bool_t xdr_isallowed(XDR *xdrs, IsAllowed *r, struct header *hdr)
{
    if (!xdr_dak_rbacreq(xdrs, &r->auth, hdr) || !xdr_int(xdrs, &r->n)
        || !xdr_string2(xdrs, &r->permission))
        return 0;
    // The count was written before the permission, apart from the objects it describes, so the
    // elements are written one by one here and not as a counted array.
    for (int i = 0; i < r->n; i++)
        if (!kiv::xdrElement<xdr_kiv_string>(xdrs, &r->objects[i], hdr))
            return 0;
    return 1;
}

}  // namespace

TEST(UserRecords, AuthorisationQuestionIsTheUserAndAnEmptyText)
{
    dak_rbacreq req{lit("alice"), nullptr};
    Bytes body = encodeBody<xdr_dak_rbacreq>(&req);
    // "alice" is a length of 5 and five characters padded to 8; the null text is a length of 0,
    // which makes 16 bytes in all.
    EXPECT_EQ(hexOf(body), hexOf(hex("00000005 616C6963 65000000 00000000")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_rbacreq(&req)));
    Decoded<xdr_dak_rbacreq> d(body);
    EXPECT_STREQ(d->userName, "alice");
    // Null and empty look the same on the wire, so the null text comes back as "".
    EXPECT_STREQ(d->rbacText, "");

    char *objects[] = {lit("c1"), lit("c2")};
    IsAllowed msg{{lit("alice"), nullptr}, 2, lit("view"), objects};
    // The whole message, header included, is compared with stored bytes, since the layout built by
    // xdr_isallowed has no decoder here to check it against.
    EXPECT_EQ(kivtest::encodeMessage<xdr_isallowed>(&msg, 231),
              kivtest::fixture("isallowed_231.hex"));
}

TEST(UserRecords, UserFieldsFollowTheirVersionGates)
{
    struct Case {
        int version;
        // Five strings take 40 bytes at version 5. From version 6 number1 adds 4, and from version
        // 9 detail5 adds 8 and number2 another 4, which makes 56. The versions are picked on both
        // sides of each gate.
        size_t size;
    } cases[] = {{5, 40}, {6, 44}, {8, 44}, {9, 56}, {12, 56}};
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        dak_user u = user("alice");
        Bytes body = encodeBody<xdr_dak_user>(&u, peerHeader(c.version));
        EXPECT_EQ(body.size(), c.size);
        // The bound is computed without a header, so the one value has to cover every version in
        // the table.
        EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_user(&u)));
        Decoded<xdr_dak_user> d(body, c.version);
        EXPECT_STREQ(d->userName, "alice");
        EXPECT_STREQ(d->detail3, "");
        EXPECT_STREQ(d->detail4, "d4");
        EXPECT_EQ(d->number1, c.version >= 6 ? 6 : 0);
        // A text that was not sent stays null, while detail3, sent as null, arrives as "".
        // EXPECT_STREQ treats those two as different, so the gate itself is being checked.
        EXPECT_STREQ(d->detail5, c.version >= 9 ? "d5" : nullptr);
        EXPECT_EQ(d->number2, c.version >= 9 ? 9 : 0);
    }
}

TEST(UserRecords, FreedWithAnOlderHeaderAUserReleasesEverything)
{
    kivtest::NoLeak noLeak;
    dak_user src = user("alice");
    dak_user d{};
    // The user is decoded with the default header, so detail5 is on the heap by the time the older
    // header is used to free it.
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_user>(encodeBody<xdr_dak_user>(&src), &d));
    header h5 = peerHeader(5);  // detail5 is released although version 5 never sends it
    kiv::xdrFree<xdr_dak_user>(&d, &h5);
    EXPECT_EQ(d.detail5, nullptr);
}

TEST(UserRecords, UserListReplyAndItsArrayRelease)
{
    dak_user users[3] = {user("u1"), user("u2"), user("u3")};
    dak_userinfo_reply reply{3, users};
    // The users are stored by value in one array, not through pointers, so the reply needs a
    // single allocation plus the strings.
    Bytes body = encodeBody<xdr_dak_userinfo_reply>(&reply);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_userinfo_reply(&reply)));

    {
        kivtest::NoLeak noLeak;
        dak_userinfo_reply d{};
        header h = peerHeader();
        ASSERT_TRUE(kivtest::decodeBody<xdr_dak_userinfo_reply>(body, &d, h));
        ASSERT_EQ(d.count, 3);
        EXPECT_STREQ(d.users[2].userName, "u3");
        EXPECT_EQ(d.users[1].number2, 9);
        // The array dak_userlist hands out: user records, each with its strings.
        dak_user *array = d.users;
        EXPECT_EQ(dak_free_user_array(&array, d.count), &array);
        EXPECT_EQ(array, nullptr);
    }

    dak_userinfo_reply none{0, nullptr};
    Decoded<xdr_dak_userinfo_reply> empty(encodeBody<xdr_dak_userinfo_reply>(&none));
    // A count of 0 must give a null array, so there is nothing to release for an empty reply.
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->users, nullptr);
}

TEST(UserRecords, ClearsAreRepeatableAndArrayFreesRespectTheirCount)
{
    kivtest::NoLeak noLeak;
    dak_user users[2] = {user("u1"), user("u2")};
    dak_userinfo_reply src{2, users};
    dak_userinfo_reply d{};
    // The source strings and array are not from the heap; the decoded copy is, and that copy is
    // what the clear function may release.
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_userinfo_reply>(
        encodeBody<xdr_dak_userinfo_reply>(&src), &d));
    // The clear resets both count and pointer and returns its argument. The second call then finds
    // nothing to release, and null is simply handed back.
    EXPECT_EQ(dak_clear_userInfoReply(&d), &d);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.users, nullptr);
    EXPECT_EQ(dak_clear_userInfoReply(&d), &d);
    EXPECT_EQ(dak_clear_userInfoReply(nullptr), nullptr);

    // n = 0 frees nothing, not even the array.
    auto *array = static_cast<dak_user *>(std::calloc(1, sizeof(dak_user)));
    // The array has to be left alone here, as the next lines write to it and free it with the
    // right count. A caller with a count of 0 therefore still owns its array.
    dak_free_user_array(&array, 0);
    ASSERT_NE(array, nullptr);
    // The other strings are null from calloc, so the release meets a user that is only partly
    // filled.
    array[0].userName = strdup("x");
    dak_free_user_array(&array, 1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(dak_free_user_array(nullptr, 3), nullptr);

    auto *roles = static_cast<dak_role *>(std::calloc(2, sizeof(dak_role)));
    roles[0] = {4, strdup("r0")};
    roles[1] = {5, strdup("r1")};
    // The count must match the entries, as it is the only thing that tells the function how many
    // names to release before the array itself.
    dak_free_role_array(&roles, 2);
    EXPECT_EQ(roles, nullptr);
}

TEST(UserRecords, PermissionTextsCrossTheWireSecondFirstThird)
{
    // The texts are a, b, c in member order, but the bytes below show 62, 61, 63 after the flags:
    // b, a, c. A round trip alone would pass with any order used on both sides, so the exact bytes
    // are compared.
    dak_permission p{3, lit("a"), lit("b"), lit("c")};
    Bytes body = encodeBody<xdr_dak_permission>(&p);
    EXPECT_EQ(hexOf(body), hexOf(hex("00000003 00000001 62000000 00000001 61000000 "
                                     "00000001 63000000")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_permission(&p)));
    Decoded<xdr_dak_permission> d(body);
    // The decoder has to read in the same crossed order, or the first two texts would change
    // places in the record.
    EXPECT_STREQ(d->permText1, "a");
    EXPECT_STREQ(d->permText2, "b");
    EXPECT_STREQ(d->permText3, "c");

    // One text is null, so the clear has to cope with a gap between two texts that must be
    // released.
    dak_permission cleared{3, strdup("a"), nullptr, strdup("c")};
    dak_clear_permission(&cleared);
    EXPECT_EQ(cleared.permFlags, 0);
    EXPECT_EQ(cleared.permText1, nullptr);
}

TEST(UserRecords, RolesAndTheirInformationRepliesRoundTrip)
{
    // The second permission has only its middle text set. That makes it easy to see whether texts
    // and flags stay with the right entry.
    dak_permission perms[2] = {{1, lit("a"), lit("b"), lit("c")}, {2, nullptr, lit("y"), nullptr}};
    dak_rbac_role role{lit("admin"), lit("text"), 2, perms};
    Bytes body = encodeBody<xdr_dak_rbac_role>(&role);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_rbac_role(&role)));
    Decoded<xdr_dak_rbac_role> d(body);
    EXPECT_STREQ(d->roleText1, "admin");
    ASSERT_EQ(d->permissionCount, 2);
    EXPECT_EQ(d->permissions[1].permFlags, 2);
    EXPECT_STREQ(d->permissions[1].permText2, "y");

    // The reply points at the role built above, which in turn points at perms, so the bytes nest
    // three levels deep: reply, role, permission.
    dak_rbacroleinfo_reply roles{1, &role};
    Bytes rb = encodeBody<xdr_dak_rbacroleinfo_reply>(&roles);
    EXPECT_LE(rb.size(), static_cast<size_t>(xdrsize_dak_rbacroleinfo_reply(&roles)));
    Decoded<xdr_dak_rbacroleinfo_reply> dr(rb);
    ASSERT_EQ(dr->count, 1);
    // The last text of the first permission is read through all three levels, which fails if any
    // inner length or count is misread.
    EXPECT_STREQ(dr->roles[0].permissions[0].permText3, "c");

    dak_permissioninfo_reply pr{2, perms};
    Bytes pb = encodeBody<xdr_dak_permissioninfo_reply>(&pr);
    EXPECT_LE(pb.size(), static_cast<size_t>(xdrsize_dak_permissioninfo_reply(&pr)));
    Decoded<xdr_dak_permissioninfo_reply> dp(pb);
    ASSERT_EQ(dp->count, 2);
    EXPECT_STREQ(dp->permissions[0].permText1, "a");

    dak_role r{7, lit("viewer")};
    Bytes b = encodeBody<xdr_dak_role>(&r);
    // The type comes first, then a length of 6 and "viewer" padded from 6 to 8 bytes, 16 bytes in
    // total.
    EXPECT_EQ(b, hex("00000007 00000006 76696577 65720000"));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_role(&r)));
    Decoded<xdr_dak_role> drole(b);
    EXPECT_EQ(drole->roleType, 7);
}

TEST(UserRecords, InformationRepliesRefuseANullHeaderInEveryDirection)
{
    dak_userinfo_reply reply{};
    // The null header must be refused before the direction matters, so the same calls are repeated
    // for encoding, decoding and freeing.
    for (xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
        char buf[16] = {};
        XDR x;
        xdrmem_create(&x, buf, sizeof(buf), op);
        EXPECT_FALSE(xdr_dak_userinfo_reply(&x, &reply, nullptr));
        dak_permissioninfo_reply p{};
        EXPECT_FALSE(xdr_dak_permissioninfo_reply(&x, &p, nullptr));
        dak_rbacroleinfo_reply r{};
        EXPECT_FALSE(xdr_dak_rbacroleinfo_reply(&x, &r, nullptr));
        header h = peerHeader();
        dak_rolelist_reply rl{};
        dak_userlist_reply ul{};
        // These two are refused even with a valid header: their codecs fail in all three
        // directions, so no caller can send or receive such a reply through them.
        EXPECT_FALSE(xdr_dak_rolelist_reply(&x, &rl, &h));
        EXPECT_FALSE(xdr_dak_userlist_reply(&x, &ul, &h));
        xdr_destroy(&x);
    }
}

TEST(UserRecords, NameListsAndTheContentlessReplies)
{
    char *names[] = {lit("alice"), nullptr, lit("bob")};
    dak_userlist_t list{3, names};
    Bytes body = encodeBody<xdr_dak_userlist_t>(&list);
    // The names follow the count as plain strings without element lengths: "alice" 12, null 4 and
    // "bob" 8, so 28 bytes with the count.
    EXPECT_EQ(body.size(), 4u + 12 + 4 + 8);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_userlist_t(&list)));
    Decoded<xdr_dak_userlist_t> d(body);
    ASSERT_EQ(d->count, 3);
    // A null name keeps its place in the list and arrives as "", so the positions after it do not
    // shift.
    EXPECT_STREQ(d->names[1], "");
    EXPECT_STREQ(d->names[2], "bob");

    dak_userlist_t neg{};
    // FFFFFFFF reads as a count of -1. It must be refused before any allocation uses it, and the
    // record must still say 0 so that a later release walks no entries.
    EXPECT_FALSE(kivtest::decodeBody<xdr_dak_userlist_t>(hex("FFFFFFFF"), &neg));
    EXPECT_EQ(neg.count, 0);

    dak_role roles[2] = {{1, lit("abc")}, {2, nullptr}};
    dak_rolelist_reply rl{2, roles};
    // The bound is worked out for the role list although its codec refuses to encode: 4 + 20 + 16
    // = 40.
    EXPECT_EQ(xdrsize_dak_rolelist_reply(&rl), 4 + (12 + 4 + 4) + (8 + 4 + 4));
    dak_userlist_reply ul{5};
    // For the user list the count of 5 makes no difference; the bound is 0.
    EXPECT_EQ(xdrsize_dak_userlist_reply(&ul), 0);
    EXPECT_EQ(xdrsize_dak_user(nullptr) + xdrsize_dak_userinfo_reply(nullptr)
                  + xdrsize_dak_role(nullptr) + xdrsize_dak_permission(nullptr)
                  + xdrsize_dak_rbac_role(nullptr) + xdrsize_dak_permissioninfo_reply(nullptr)
                  + xdrsize_dak_rbacroleinfo_reply(nullptr) + xdrsize_dak_rbacreq(nullptr)
                  + xdrsize_dak_userlist_t(nullptr) + xdrsize_dak_rolelist_reply(nullptr),
              0);
}

TEST(UserHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    dak_user u = user("alice");
    kivtest::checkHostileDecodes<xdr_dak_user>(encodeBody<xdr_dak_user>(&u),
                                               {.lengthWords = userLengths(0)});

    dak_user users[3] = {user("alice"), user("alice"), user("alice")};
    dak_userinfo_reply reply{3, users};
    // A user takes 56 bytes plus a length word of 4, so elements start every 60 bytes after the
    // count: 4, 64 and 124. Their contents begin 4 bytes later, which gives the bases in the loop.
    // All three names must be "alice", since the offsets within a user hold for that length only.
    std::vector<size_t> lengths = {4, 64, 124};
    for (size_t base : {8, 68, 128})
        for (size_t o : userLengths(base))
            lengths.push_back(o);
    kivtest::checkHostileDecodes<xdr_dak_userinfo_reply>(
        encodeBody<xdr_dak_userinfo_reply>(&reply), {.lengthWords = lengths, .countWords = {0}});

    dak_role r{1, lit("viewer")};
    kivtest::checkHostileDecodes<xdr_dak_role>(encodeBody<xdr_dak_role>(&r),
                                               {.lengthWords = {4}});
    dak_permission perms[2] = {{1, lit("a"), lit("b"), lit("c")},
                               {2, lit("x"), lit("y"), lit("z")}};
    // The flags are at 0, followed by three one-letter texts of 8 bytes each.
    kivtest::checkHostileDecodes<xdr_dak_permission>(encodeBody<xdr_dak_permission>(&perms[0]),
                                                     {.lengthWords = {4, 12, 20}});
    dak_rbac_role role{lit("r1"), lit("r2"), 2, perms};
    // r1 0, r2 8, count 16, elements at 20 and 52 (each 32 bytes)
    kivtest::checkHostileDecodes<xdr_dak_rbac_role>(
        encodeBody<xdr_dak_rbac_role>(&role),
        {.lengthWords = {0, 8, 20, 28, 36, 44, 52, 60, 68, 76}, .countWords = {16}});
    dak_permissioninfo_reply pr{2, perms};
    // After the count each permission takes 32 bytes: its length word, the flags and three texts.
    // The elements start at 4 and 36, and their first texts 8 bytes further on, past the flags.
    kivtest::checkHostileDecodes<xdr_dak_permissioninfo_reply>(
        encodeBody<xdr_dak_permissioninfo_reply>(&pr),
        {.lengthWords = {4, 12, 20, 28, 36, 44, 52, 60}, .countWords = {0}});
    dak_rbacroleinfo_reply rr{1, &role};
    // The role follows the reply's count and its own length word, so the offsets of the lone role
    // move up by 8: its permission count from 16 to 24, its elements from 20 and 52 to 28 and 60.
    kivtest::checkHostileDecodes<xdr_dak_rbacroleinfo_reply>(
        encodeBody<xdr_dak_rbacroleinfo_reply>(&rr),
        {.lengthWords = {4, 8, 16, 28, 36, 44, 52, 60, 68, 76, 84}, .countWords = {0, 24}});
    dak_rbacreq q{lit("alice"), lit("x")};
    // "alice" fills the first 12 bytes, so the second text's length is at 12.
    kivtest::checkHostileDecodes<xdr_dak_rbacreq>(encodeBody<xdr_dak_rbacreq>(&q),
                                                  {.lengthWords = {0, 12}});
    char *names[] = {lit("alice"), lit("bob")};
    dak_userlist_t list{2, names};
    // The first name starts right after the count and takes 12 bytes, which puts the length of
    // "bob" at 16.
    kivtest::checkHostileDecodes<xdr_dak_userlist_t>(
        encodeBody<xdr_dak_userlist_t>(&list), {.lengthWords = {4, 16}, .countWords = {0}});
}
