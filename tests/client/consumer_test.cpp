// Consumers and user accounts against the scripted master: the naming rule, the
// checks made before anything is sent, the bytes sent and the replies taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/dakconsumer.h"
#include "tests/client/peer.h"
#include "tests/client/scripted.h"

namespace {

using clienttest::Body;
using clienttest::Message;
using clienttest::cstr;
using clienttest::Scripted;

// Calls the consumer and user functions with good and bad input, then checks the return value,
// dak_errno and the requests that went out. A test that needs a master hands Scripted its
// exchanges in order, as request operation, reply operation, status and reply body, so the calls
// that do send must follow that same order. A call refused on the client side uses up no exchange,
// which is why the number of requests is checked at the end. Prop builds the records to send, and
// sentPath decodes what was sent so that it can be compared.
TEST(ConsumerNamingRule, LengthsAndCharacters)
{
    struct Case {
        std::string name;
        std::string path;
        int result;
    };
    // Most rows sit on either side of a limit. A name may have 128 characters but not 129. With
    // the one-letter name "A" a path of 998 passes and 999 fails, since name, path and one
    // separator together may reach 1000. A digit or underscore is accepted later in a name but not
    // as its first character, and bytes outside ASCII are refused in both places.
    const std::vector<Case> cases = {
        {std::string(128, 'a'), "/", 0},
        {std::string(129, 'a'), "/", -1},
        {"A", std::string(998, 'p'), 0},
        {"A", std::string(999, 'p'), -1},
        {"a1_b-c", "/", 0},
        {"Zz9", "", 0},
        {"1abc", "/", -1},
        {"_abc", "/", -1},
        {"a.b", "/", -1},
        {"a b", "/", -1},
        {"", "/", -1},
        {"a\xc3\xa9", "/", -1},
        {"\xc3\xa9", "/", -1},
    };
    for (const Case &c : cases) {
        // The name is cut to 12 characters so that a failure in the long rows stays readable. On
        // the empty name substr(0, 12) simply gives an empty string.
        SCOPED_TRACE(c.name.substr(0, 12) + " under a path of " + std::to_string(c.path.size()));
        EXPECT_EQ(checkConsumerNamingRule(c.name.c_str(), c.path.c_str()), c.result);
    }
    // A null path is accepted and a null name is not.
    EXPECT_EQ(checkConsumerNamingRule("abc", nullptr), 0);
    EXPECT_EQ(checkConsumerNamingRule(std::string(999, 'a').c_str(), nullptr), -1);
    EXPECT_EQ(checkConsumerNamingRule(nullptr, "/"), -1);
}

// A consumer record with one entry in each list.
struct Prop {
    // The record's list pointers refer to these arrays, so a test can spoil an entry through l1 or
    // l5 after construction and the record sees it. Pass a Prop by reference: a copy would still
    // point at the arrays and the ext of the original.
    char *l1[1] = {cstr("u1")};
    char *l2[1] = {cstr("u2")};
    // The third list holds an empty string on purpose. The same value in the first list makes an
    // add fail, but here it is accepted and sent.
    char *l3[1] = {cstr("")};
    char *l4[1] = {cstr("u4")};
    char *l5[1] = {cstr("u5")};
    dak_consumer_additional_prop add{1, 2, 3, 4};
    dak_consumer_prop_ext ext{};
    // p names the record inside ext, so one Prop serves both the plain calls, which take p, and
    // the _ext calls, which take ext together with the additional block.
    dak_consumer_prop &p = ext.prop;
    explicit Prop(const char *name)
    {
        p.consumerName = cstr(name);
        p.list1Count = p.list2Count = p.list3Count = p.list4Count = p.list5Count = 1;
        p.list1 = l1;
        p.list2 = l2;
        p.list3 = l3;
        p.list4 = l4;
        p.list5 = l5;
        p.text1 = cstr("props");
        p.value1 = 7;
        ext.additional = &add;
    }
};

// The path and record a consumer request carried.
template <auto Codec>
std::string sentPath(const Message &m, kiv::XdrRecordOf<Codec> *rec)
{
    XDR x;
    xdrmem_create(&x, const_cast<char *>(m.body.data()), static_cast<u_int>(m.body.size()), XDR_DECODE);
    // The pointer starts null so that decoding allocates the string, which is released below once
    // it has been copied into out. The path comes before the record in the body, so the two
    // decodes can't change places.
    char *path = nullptr;
    // The codec wants a header it may write to, while the message is const, so it gets a copy.
    struct header h = m.hdr;
    EXPECT_TRUE(xdr_string2(&x, &path));
    EXPECT_TRUE(kiv::xdrCall<Codec>(&x, rec, &h));
    // Ending exactly at the body's size shows that nothing follows the record. A decode that
    // merely succeeded would not reveal extra bytes.
    EXPECT_EQ(xdr_getpos(&x), m.body.size());
    xdr_destroy(&x);
    std::string out = path != nullptr ? path : "";
    free(path);
    return out;
}

// Mixes accepted calls with calls that must fail locally, then looks at the requests in the order
// they were sent. For an add the path is the parent, while for a set it is the consumer's own full
// path, whose last part must equal the record's name.
TEST(Consumers, ChecksBeforeSendingAndTheRecordsSent)
{
    // Five exchanges for the five calls that pass the local checks. The last one answers with
    // status 31, which the client reports as -1 with dak_errno 31.
    Scripted m({{53, 54, 0, ""}, {53, 54, 0, ""}, {57, 58, 0, ""}, {150, 151, 0, ""}, {152, 153, 31, ""}});
    ASSERT_NE(m.h, nullptr);
    std::string longName(128, 'a');
    Prop top(longName.c_str());
    // A leftover value is planted so that the check for 0 proves a successful call resets
    // dak_errno.
    dak_errno = 99;
    ASSERT_EQ(dak_addconsumer(m.h, &top.p, "/"), 0);
    EXPECT_EQ(dak_errno, 0);
    std::string tooLong(129, 'a');
    Prop over(tooLong.c_str());
    EXPECT_EQ(dak_addconsumer(m.h, &over.p, "/"), -1);
    EXPECT_EQ(dak_errno, 219);

    // 1 + 998 + 1 = 1000 is the longest full path.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
    std::string deep = "/" + std::string(997, 'p');
#pragma GCC diagnostic pop
    Prop a("A");
    EXPECT_EQ(dak_addconsumer(m.h, &a.p, deep.c_str()), 0);
    // deep has 998 characters, so one more makes 1 + 999 + 1 = 1001, which is over the limit and
    // gives 219.
    EXPECT_EQ(dak_addconsumer(m.h, &a.p, (deep + "p").c_str()), -1);
    EXPECT_EQ(dak_errno, 219);
    for (const char *bad : {"1abc", "_abc", "a.b"}) {
        Prop b(bad);
        EXPECT_EQ(dak_addconsumer(m.h, &b.p, "/"), -1) << bad;
        EXPECT_EQ(dak_errno, 219) << bad;
    }

    struct Refused {
        const char *what;
        int (*call)(dak_handle_t *, Prop &, const char *);
        const char *name;
        const char *path;
        void (*spoil)(Prop &);
    };
    // The unary plus turns each lambda into a plain function pointer, the type the table's call
    // field needs. Taking the whole Prop lets the plain and the _ext calls share one signature.
    auto add = +[](dak_handle_t *h, Prop &p, const char *path) { return dak_addconsumer(h, &p.p, path); };
    auto set = +[](dak_handle_t *h, Prop &p, const char *path) { return dak_setconsumer(h, &p.p, path); };
    auto setExt = +[](dak_handle_t *h, Prop &p, const char *path) { return dak_setconsumer_ext(h, &p.ext, path); };
    auto keep = +[](Prop &) {};
    // These refusals give 1, not the 219 of the naming rule. The first row shows the order of the
    // checks: "1bad" breaks the naming rule too, yet a set on "/" fails with 1 because the path is
    // looked at first. In the third row the last part of "/A/B" is "B", which does not match "C".
    const std::vector<Refused> refused = {
        {"set on the root, before the name", set, "1bad", "/", keep},
        {"set_ext on the root: the empty last part", setExt, "A", "/", keep},
        {"set under another name", set, "C", "/A/B", keep},
        {"relative path", add, "A", "A", keep},
        {"no name", add, nullptr, "/", keep},
        {"empty entry in the first list", add, "A", "/", [](Prop &p) { p.l1[0] = cstr(""); }},
        {"null entry in the fifth list", add, "A", "/", [](Prop &p) { p.l5[0] = nullptr; }},
        {"empty properties string", add, "A", "/", [](Prop &p) { p.p.text1 = cstr(""); }},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        Prop p(r.name);
        // Spoiling comes after construction, because the constructor fills in the fields that the
        // row then breaks.
        r.spoil(p);
        dak_errno = 0;
        EXPECT_EQ(r.call(m.h, p, r.path), -1);
        EXPECT_EQ(dak_errno, 1);
    }
    EXPECT_EQ(dak_addconsumer(m.h, nullptr, "/"), -1);
    EXPECT_EQ(dak_errno, 1);

    Prop b("B");
    EXPECT_EQ(dak_setconsumer(m.h, &b.p, "/A/B"), 0);
    EXPECT_EQ(dak_addconsumer_ext(m.h, &b.ext, "/A"), 0);
    EXPECT_EQ(dak_setconsumer_ext(m.h, &b.ext, "/A/B"), -1);
    EXPECT_EQ(dak_errno, 31);
    EXPECT_STREQ(b.p.list3[0], "");  // the caller's record is left alone

    const std::vector<Message> &got = m.requests();
    // Two adds, one set, one add_ext and the refused set_ext make five. A local refusal that had
    // sent something would raise this count or shift the indexes used below.
    ASSERT_EQ(got.size(), 5u);
    dak_consumer_prop sent{};
    EXPECT_EQ(sentPath<xdr_dak_consumer_prop>(got[0], &sent), "/");
    EXPECT_EQ(sent.consumerName, longName);
    ASSERT_EQ(sent.list3Count, 1);
    EXPECT_STREQ(sent.list3[0], "");  // the third list is sent as it stands
    EXPECT_STREQ(sent.text1, "props");
    // Decoding allocated the strings and lists in sent, so they are released before the same
    // record takes the next request.
    clienttest::freeSent<xdr_dak_consumer_prop>(&sent);
    EXPECT_EQ(sentPath<xdr_dak_consumer_prop>(got[1], &sent), deep);
    clienttest::freeSent<xdr_dak_consumer_prop>(&sent);
    EXPECT_EQ(sentPath<xdr_dak_consumer_prop>(got[2], &sent), "/A/B");
    clienttest::freeSent<xdr_dak_consumer_prop>(&sent);
    dak_consumer_prop_ext sentExt{};
    EXPECT_EQ(sentPath<xdr_dak_consumer_prop_ext>(got[3], &sentExt), "/A");
    EXPECT_STREQ(sentExt.prop.consumerName, "B");
    ASSERT_NE(sentExt.additional, nullptr);
    EXPECT_EQ(sentExt.additional->extra4, 4);
    clienttest::freeSent<xdr_dak_consumer_prop_ext>(&sentExt);
}

TEST(Consumers, DeleteReadAndFullPath)
{
    dak_consumer_prop_ext one{};
    one.prop.consumerName = cstr("B");
    dak_consumer_additional_prop add{5, 6, 7, 8};
    one.additional = &add;
    // Encodes the reply with the same codec that the client will decode it with: one record, then
    // the value 9 that is checked further down.
    std::string reply = Body().with([&](XDR *x) {
        dak_consumer_reply r{1, &one, 9};
        header hdr;
        initheader(&hdr);
        return xdr_dak_consumer_reply(x, &r, &hdr) != 0;
    });
    Scripted m({{55, 56, 0, ""},
                {55, 56, 12, ""},
                {225, 226, 0, reply},
                {354, 355, 0, Body().s("/A/B")},
                {354, 355, 8, ""}});
    ASSERT_NE(m.h, nullptr);
    struct Case {
        const char *path;
        int err;
    };
    // Each kind of bad path has its own error: 215 for a relative path, 216 for one that ends in a
    // slash, the root included, and 1 for an empty one. None of them uses up a scripted exchange.
    for (const Case &c : {Case{"A/B", 215}, Case{"/A/", 216}, Case{"/", 216}, Case{"", 1}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dak_delconsumer(m.h, c.path), -1);
        EXPECT_EQ(dak_errno, c.err);
    }
    EXPECT_EQ(dak_delconsumer(m.h, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 99;
    EXPECT_EQ(dak_delconsumer(m.h, "/A/B"), 0);
    EXPECT_EQ(dak_errno, 0);
    EXPECT_EQ(dak_delconsumer(m.h, "/A/B"), -1);
    EXPECT_EQ(dak_errno, 12);

    dak_consumerreq req{3};
    dak_consumer_reply got{};
    ASSERT_EQ(dak_getconsumer(m.h, &req, &got), 0);
    ASSERT_EQ(got.propCount, 1);
    EXPECT_STREQ(got.props[0].prop.consumerName, "B");
    EXPECT_EQ(got.props[0].additional->extra1, 5);
    EXPECT_EQ(got.value, 9);
    dak_clear_consumer_reply(&got);

    char *path = nullptr;
    // Success is 1 here, not 0 as in the calls above. The returned string belongs to the caller,
    // who releases it with free.
    EXPECT_EQ(kiv_getconsumerfullpath(m.h, "B", &path), 1);
    EXPECT_STREQ(path, "/A/B");
    free(path);
    // Reset so that the null check after the failing call says something about that call and not
    // about the freed string.
    path = nullptr;
    EXPECT_EQ(kiv_getconsumerfullpath(m.h, "B", &path), -1);
    EXPECT_EQ(dak_errno, 8);
    EXPECT_EQ(path, nullptr);

    const std::vector<Message> &sent = m.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].body, Body().s("/A/B").bytes());
    EXPECT_EQ(sent[2].body, Body().i(3).bytes());
    EXPECT_EQ(sent[3].body, Body().s("B").bytes());
}

TEST(Users, AddChangeDeleteAndList)
{
    dak_user u1{cstr("alice"), cstr("secret-hash"), cstr("d2"), cstr("d3"), cstr("d4"), 1, cstr("d5"), 2};
    dak_user u2{cstr("bob"), cstr("x"), nullptr, nullptr, nullptr, 0, nullptr, 0};
    std::string two = Body().with([&](XDR *x) {
        dak_user users[2] = {u1, u2};
        dak_userinfo_reply r{2, users};
        header hdr;
        initheader(&hdr);
        return xdr_dak_userinfo_reply(x, &r, &hdr) != 0;
    });
    // The fifth reply announces three users but holds just one string, so decoding runs out of
    // data and the call fails with 3. The sixth is a plain refusal with status 6.
    Scripted m({{76, 77, 0, ""},
                {78, 79, 0, ""},
                {80, 81, 14, ""},
                {82, 83, 0, two},
                {82, 83, 0, Body().i(3).s("carol")},
                {82, 83, 6, ""}});
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(dak_useradd(m.h, &u1), 0);
    // Its second string is empty, which an add refuses with 1. The same record is used again below
    // for a change, where it is accepted.
    dak_user noSecond{cstr("carol"), cstr(""), nullptr, nullptr, nullptr, 0, nullptr, 0};
    EXPECT_EQ(dak_useradd(m.h, &noSecond), -1);
    EXPECT_EQ(dak_errno, 1);
    dak_user noName{cstr(""), cstr("x"), nullptr, nullptr, nullptr, 0, nullptr, 0};
    EXPECT_EQ(dak_usermodify(m.h, &noName), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_usermodify(m.h, &noSecond), 0);  // a change needs the name only
    EXPECT_EQ(dak_userdel(m.h, "bob"), -1);
    EXPECT_EQ(dak_errno, 14);

    dak_user *users = nullptr;
    // The return value is the number of users, and the caller needs it again to free the array.
    ASSERT_EQ(dak_userlist(m.h, &users), 2);
    ASSERT_NE(users, nullptr);
    EXPECT_STREQ(users[0].userName, "alice");
    EXPECT_EQ(users[0].number2, 2);
    EXPECT_STREQ(users[1].userName, "bob");
    dak_free_user_array(&users, 2);
    EXPECT_EQ(users, nullptr);
    // A broken body and a refusal both leave the caller's pointer null.
    dak_user stale{};
    // Aims the pointer at a local record, so a failing call that left it unchanged would be
    // noticed. The call must overwrite this pointer and not free what it points to.
    users = &stale;
    EXPECT_EQ(dak_userlist(m.h, &users), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(users, nullptr);
    users = &stale;
    EXPECT_EQ(dak_userlist(m.h, &users), -1);
    EXPECT_EQ(dak_errno, 6);
    EXPECT_EQ(users, nullptr);

    const std::vector<Message> &got = m.requests();
    // Six requests for eight calls: the add without a second string and the change without a name
    // were refused before sending. That puts the delete at index 2 and the first listing, which
    // has an empty body, at index 3.
    ASSERT_EQ(got.size(), 6u);
    dak_user sent{};
    clienttest::decodeSent<xdr_dak_user>(got[0], &sent);
    EXPECT_STREQ(sent.userName, "alice");
    EXPECT_STREQ(sent.detail5, "d5");
    clienttest::freeSent<xdr_dak_user>(&sent);
    EXPECT_EQ(got[2].body, Body().s("bob").bytes());
    EXPECT_EQ(got[3].hdr.length, 0);
}

}  // namespace
