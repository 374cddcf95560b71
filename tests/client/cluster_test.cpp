// Host groups, parameters and cluster requests, and the resource plug-in, decision
// migration, scheduler and policy-statistics requests, against the scripted master:
// the bytes each request sends, the replies it takes and its departures from the
// common wrapper shape.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/dakadmin.h"
#include "client/dakrpi.h"
#include "tests/client/peer.h"
#include "tests/client/scripted.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::Message;
using clienttest::cstr;
using clienttest::Scripted;
using clienttest::Session;

// The host-group configuration a test sends: two hosts, a list and a last string.
struct Group {
    // conf points into hosts and list of the same object. A copied Group would still point into
    // the one it was copied from, so the tests use it in place.
    dak_hostconf hosts[2] = {};
    char *list[1] = {cstr("member")};
    dak_hostgroupconf conf{};
    Group(const char *a, const char *b)
    {
        hosts[0] = dak_hostconf{cstr(a), 1};
        hosts[1] = dak_hostconf{cstr(b), 0};
        conf.groupName = cstr("g1");
        conf.text1 = cstr("desc");
        conf.hostCount = 2;
        conf.hosts = hosts;
        conf.listCount = 1;
        conf.list = list;
        conf.text4 = cstr("last");
    }
};

dak_hostgroupconf decodeGroup(const Message &m)
{
    // The decoder allocates strings and arrays of the result; the caller gives them back with
    // freeSent.
    dak_hostgroupconf sent{};
    clienttest::decodeSent<xdr_dak_hostgroupconf>(m, &sent);
    return sent;
}

TEST(HostGroups, DuplicatesStayUnsentAndTheListTravelsFromItsRelease)
{
    // A row holds the operation awaited, the reply's operation, its status and its body. A call
    // refused by the client uses up no row.
    Scripted m({{117, 118, 0, ""}, {119, 120, 0, ""}, {119, 120, 0, ""}, {121, 122, 7, ""}, {121, 122, 0, ""}});
    ASSERT_NE(m.h, nullptr);
    // Names count as the same host when they agree up to the first dot, without regard to case:
    // "hostA" and "hosta.example" do, and the group is refused with 205 before it is sent.
    Group dup("hostA", "hosta.example");
    dak_errno = 0;
    EXPECT_EQ(dak_addhostgroup(m.h, &dup.conf), -1);
    EXPECT_EQ(dak_errno, 205);
    EXPECT_EQ(dak_sethostgroup(m.h, &dup.conf), -1);
    EXPECT_EQ(dak_errno, 205);

    // One name being the start of the other is no duplicate, so this pair goes through.
    Group two("hostA", "hostAB");
    // A value no call here sets, to show that success writes 0 and does not merely leave the
    // number alone.
    dak_errno = 99;
    EXPECT_EQ(dak_addhostgroup(m.h, &two.conf), 0);
    EXPECT_EQ(dak_errno, 0);
    EXPECT_EQ(dak_sethostgroup(m.h, &two.conf), 0);
    unsigned saved = dak_header_version;
    // Under this lower version the list and the last string are left out of the request. The
    // variable is global, so it is put back right after the call, before any other request is
    // encoded.
    dak_header_version = 0x10205;
    EXPECT_EQ(dak_sethostgroup(m.h, &two.conf), 0);
    dak_header_version = saved;
    EXPECT_EQ(dak_delhostgroup(m.h, "g1"), -1);
    EXPECT_EQ(dak_errno, 7);
    dak_errno = 99;
    EXPECT_EQ(dak_delhostgroup(m.h, "g1"), 0);
    EXPECT_EQ(dak_errno, 0);
    EXPECT_STREQ(two.conf.groupName, "g1");  // the caller's record is left alone

    const std::vector<Message> &got = m.requests();
    ASSERT_EQ(got.size(), 5u);
    // Request 0 is the add, 1 the set under the current version and 2 the set under the lower one.
    // Hosts travel in all three.
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        dak_hostgroupconf sent = decodeGroup(got[i]);
        ASSERT_EQ(sent.hostCount, 2);
        EXPECT_STREQ(sent.hosts[1].hostName, "hostAB");
        if (i < 2) {
            ASSERT_EQ(sent.listCount, 1);
            EXPECT_STREQ(sent.list[0], "member");
            EXPECT_STREQ(sent.text4, "last");
        } else {
            EXPECT_EQ(sent.listCount, 0);
            // Nothing was sent for this string, so null and an empty string are both accepted.
            EXPECT_TRUE(sent.text4 == nullptr || *sent.text4 == '\0');
        }
        clienttest::freeSent<xdr_dak_hostgroupconf>(&sent);
    }
    EXPECT_EQ(got[3].body, Body().s("g1").bytes());
}

TEST(ClusterRequests, ParametersConfigurationActivationAndAvailableResources)
{
    std::string conf = Body().i(2).s("KIV_A").s("1").s("KIV_B").s("two");
    Scripted m({{125, 126, 0, ""},
                {208, 209, 5, ""},
                {192, 192, 0, conf},
                {192, 192, 0, Body().i(5).s("KIV_A").s("1")},
                {127, 128, 91, ""},
                {123, 124, 0, Body().i(1).i(2).i(3).i(4)}});
    ASSERT_NE(m.h, nullptr);
    char *names[] = {cstr("p1")};
    char *values[] = {cstr("v1")};
    dak_params params{1, names, values};
    dak_errno = 99;
    EXPECT_EQ(dak_setpolicyparams(m.h, &params), 0);
    EXPECT_EQ(dak_errno, 0);
    // An empty set is not refused by the client: it goes out as a single zero, and the 5 is the
    // master's answer.
    dak_params none{0, nullptr, nullptr};
    EXPECT_EQ(dak_setclusterparams(m.h, &none), -1);
    EXPECT_EQ(dak_errno, 5);

    int count = -1;
    dak_confpair_t *pairs = nullptr;
    dak_errno = 99;
    ASSERT_EQ(dak_get_conf(m.h, &count, &pairs), 0);
    EXPECT_EQ(dak_errno, 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(pairs[1].name, "KIV_B");
    EXPECT_STREQ(pairs[1].value, "two");
    // Names, values and the array are separate heap blocks, and all of them are the caller's.
    for (int i = 0; i < count; i++) {
        free(pairs[i].name);
        free(pairs[i].value);
    }
    free(pairs);
    // Five pairs announced, one sent: nothing is handed out.
    dak_confpair_t stale{};
    // A pointer that is not null on entry, so that the null afterwards must come from the call. It
    // points to the stack and must not be freed.
    pairs = &stale;
    EXPECT_EQ(dak_get_conf(m.h, &count, &pairs), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(pairs, nullptr);
    EXPECT_EQ(count, 0);

    dak_activatehostreq act{cstr("h1"), 2, 3, cstr("why")};
    EXPECT_EQ(dak_activatehost(m.h, &act), -1);
    EXPECT_EQ(dak_errno, 91);
    // No host name means 1 without a request, so the last row of the script is still free for the
    // calls below.
    dak_activatehostreq noHost{nullptr, 0, 0, nullptr};
    EXPECT_EQ(dak_activatehost(m.h, &noHost), -1);
    EXPECT_EQ(dak_errno, 1);

    dak_get_avail_resources_for_consumer_reply avail{};
    // A missing consumer gives 3 here, not the 1 of the call above, and again nothing is sent. The
    // second string may be null, as the next call shows; it travels as an empty one.
    EXPECT_EQ(dak_get_avail_resources_for_consumer(m.h, nullptr, nullptr, &avail), -1);
    EXPECT_EQ(dak_errno, 3);
    ASSERT_EQ(dak_get_avail_resources_for_consumer(m.h, "abcd", nullptr, &avail), 0);
    EXPECT_EQ(avail.value1, 1);
    EXPECT_EQ(avail.value4, 4);
    // Needs no row of the script: the six requests counted below are all accounted for by other
    // calls, so this one answers null without asking the master.
    EXPECT_EQ(dak_resources(m.h), nullptr);

    const std::vector<Message> &got = m.requests();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].body, Body().i(1).s("p1").s("v1").bytes());
    EXPECT_EQ(got[1].body, Body().i(0).bytes());
    EXPECT_EQ(got[2].hdr.length, 0);
    EXPECT_EQ(got[4].body, Body().s("h1").i(2).i(3).s("why").bytes());
    // The bound of the two strings is the length word; zeros fill the rest.
    EXPECT_EQ(got[5].hdr.length, 20);
    // "abcd" takes 4 + 4 bytes and the empty string 4, together 12; eight zeros bring the body to
    // the announced 20.
    EXPECT_EQ(got[5].body, Body().s("abcd").s("").bytes() + std::string(8, '\0'));
}

TEST(ClusterRequests, TheConfigurationReplyIsAwaitedUnderItsOwnOperation)
{
    Session s;
    dak_handle_t *h = s.open([](Conn &c) {
        c.expect(192);
        // Other requests are answered under their operation plus one, but this one is answered
        // under 192 itself. A well-formed body under 193 has to be passed over.
        c.send(193, 0, Body().i(1).s("WRONG").s("x"));
        c.send(192, 0, Body().i(1).s("KIV_A").s("1"));
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    int count = 0;
    dak_confpair_t *pairs = nullptr;
    ASSERT_EQ(dak_get_conf(h, &count, &pairs), 0) << dak_errno;
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(pairs[0].name, "KIV_A");
    free(pairs[0].name);
    free(pairs[0].value);
    free(pairs);
}

TEST(ClusterRequests, AFailedExchangeReports25ExceptWhereThePrimitivesNumberStays)
{
    Session s;
    dak_handle_t *h = s.open([](Conn &) {});  // the master hangs up at once
    ASSERT_NE(h, nullptr);
    // The session is finished before the first call, so the connection is already gone and the
    // calls do not race with the hang-up.
    s.finish();
    Group g("h1", "h2");
    dak_params params{0, nullptr, nullptr};
    int count = 0;
    dak_confpair_t *pairs = nullptr;
    dak_get_avail_resources_for_consumer_reply avail{};
    char *xml = nullptr;
    // These wrappers replace the number of the failed exchange by 25.
    const std::vector<std::pair<const char *, std::function<bool()>>> err25 = {
        {"addhostgroup", [&] { return dak_addhostgroup(h, &g.conf) == -1; }},
        {"delhostgroup", [&] { return dak_delhostgroup(h, "g") == -1; }},
        {"setpolicyparams", [&] { return dak_setpolicyparams(h, &params) == -1; }},
        {"get_conf", [&] { return dak_get_conf(h, &count, &pairs) == -1; }},
        {"avail", [&] { return dak_get_avail_resources_for_consumer(h, "c", "s", &avail) == -1; }},
        {"xmlrpigroupinfo", [&] { return kiv_getxmlrpigroupinfo(h, &xml) == -1; }},
    };
    for (const auto &[name, call] : err25) {
        dak_errno = 0;
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(dak_errno, 25) << name;
    }
    dak_activatehostreq act{cstr("h1"), 0, 0, nullptr};
    kiv_policystat_t stat{cstr("p"), 0};
    // The list starts out pointing at a record on the stack; the call must set it to null on
    // failure, or a caller could free what it was never given.
    kiv_schedpluginlist stale{};
    kiv_schedpluginlist *list = &stale;
    // These let the number of calldakkd through, which is 26 on a lost connection. Moving a call
    // from one table to the other changes what its callers see in dak_errno.
    const std::vector<std::pair<const char *, std::function<bool()>>> own = {
        {"activatehost", [&] { return dak_activatehost(h, &act) == -1; }},
        {"getpolicystat", [&] { return kiv_getpolicystat(h, &stat) == nullptr; }},
        {"getschedpluginlist", [&] { return kiv_getschedpluginlist(h, &list) == -1 && list == nullptr; }},
    };
    for (const auto &[name, call] : own) {
        dak_errno = 0;
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(dak_errno, 26) << name;
    }
}

TEST(ClusterRequests, FinalizeTwiceReleasesNothingTheSecondTime)
{
    EXPECT_EQ(dak_finalize(), 0);
    // The call must stand being repeated: with nothing left to release it still reports success.
    EXPECT_EQ(dak_finalize(), 0);
}

std::string schedPlugins()
{
    char *names[] = {cstr("a"), cstr("b")};
    // The records live on the stack and are only read while with() encodes them, so the returned
    // string depends on none of them.
    kiv_schedplugin p{cstr("fifo"), cstr("1.0"), cstr("lib"), 2, names};
    kiv_schedplugin *ps[] = {&p};
    kiv_schedpluginlist l{1, ps};
    return Body().with([&](XDR *x) {
        header hh;
        initheader(&hh);
        return xdr_kiv_schedpluginlist(x, &l, &hh) != 0;
    });
}

TEST(PluginRequests, BodiesRepliesAndEmptyAnswers)
{
    // The length is given because the statistics are raw bytes, not a string: four bytes and
    // "stat" make 8, and the reply must hand them back unchanged with that count.
    const std::string stats("\x01\x02\x03\x04stat", 8);
    Scripted m({{257, 258, 0, ""},
                {259, 260, 0, Body().i(0)},
                {261, 262, 0, Body().i(0)},
                {263, 264, 0, Body().s("<groups/>")},
                {265, 266, 0, ""},
                {267, 268, 0, ""},
                {269, 270, 0, Body().s("h9")},
                {245, 246, 0, schedPlugins()},
                {247, 248, 0, stats},
                {247, 248, 44, ""}});
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(kiv_updaterpiresourceinfo(m.h, "res"), 0);
    dak_errno = 99;
    // A null name is sent as an empty string. Null comes back both for an empty answer and for a
    // failure, so a caller has to look at dak_errno: 0 means there was nothing to return.
    EXPECT_EQ(kiv_getrpiresourceinfo(m.h, nullptr), nullptr);
    EXPECT_EQ(dak_errno, 0);  // the master has no resource
    // Both strings are required; one missing gives 1 and uses no row of the script.
    kiv_getpossiblehost_req_t half{cstr("r"), nullptr};
    EXPECT_EQ(kiv_getpossiblehosts(m.h, &half), nullptr);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 99;
    EXPECT_EQ(kiv_getrpigroupinfo(m.h), nullptr);
    EXPECT_EQ(dak_errno, 0);
    char *xml = nullptr;
    ASSERT_EQ(kiv_getxmlrpigroupinfo(m.h, &xml), 0);
    EXPECT_STREQ(xml, "<groups/>");
    free(xml);
    EXPECT_EQ(kiv_rmrpigroup(m.h, "g1"), 0);
    kiv_migratedecision_t move{cstr("a1"), cstr("d1"), cstr("h1"), cstr("h2"), cstr("why"), 7};
    EXPECT_EQ(kiv_migratedecision(m.h, &move), 0);
    // The second string is required, while in the full request above all five are set. The refusal
    // happens in the client, so the next row still belongs to the call after it.
    kiv_migratedecision_t unnamed{cstr("a1"), nullptr, cstr("h1"), nullptr, nullptr, 0};
    EXPECT_EQ(kiv_migratedecision(m.h, &unnamed), -1);
    EXPECT_EQ(dak_errno, 1);
    kiv_migratedecision_withouttarget_t anywhere{cstr("a1"), cstr("d1"), cstr("h1")};
    // The host chosen by the master comes back as a heap string for the caller to free.
    char *target = kiv_migratedecision_withouttarget(m.h, &anywhere);
    EXPECT_STREQ(target, "h9");
    free(target);
    kiv_schedpluginlist *list = nullptr;
    ASSERT_EQ(kiv_getschedpluginlist(m.h, &list), 0);
    ASSERT_EQ(list->pluginCount, 1);
    EXPECT_STREQ(list->plugins[0]->text1, "fifo");
    EXPECT_EQ(list->plugins[0]->listCount, 2);
    kiv_free_schedpluginlist(list);

    kiv_policystat_t stat{cstr("p"), 3};
    kiv_policystat_reply_t *r = kiv_getpolicystat(m.h, &stat);
    ASSERT_NE(r, nullptr) << dak_errno;
    ASSERT_EQ(r->length, 8);
    EXPECT_EQ(std::string(r->data, static_cast<size_t>(r->length)), stats);
    // Data and record are two blocks; the data goes first, as it is reached through the record.
    free(r->data);
    free(r);
    EXPECT_EQ(kiv_getpolicystat(m.h, &stat), nullptr);
    EXPECT_EQ(dak_errno, 44);

    const std::vector<Message> &got = m.requests();
    // One request for each row: the two calls with incomplete records are not among them, which
    // fixes the indexes used below.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].body, Body().s("res").bytes());
    EXPECT_EQ(got[1].body, Body().s("").bytes());
    EXPECT_EQ(got[4].body, Body().s("g1").bytes());
    // The int travels between the fourth and the fifth string.
    EXPECT_EQ(got[5].body, Body().s("a1").s("d1").s("h1").s("h2").i(7).s("why").bytes());
    EXPECT_EQ(got[6].body, Body().s("a1").s("d1").s("h1").bytes());
    EXPECT_EQ(got[8].body, Body().s("p").i(3).bytes());
}

TEST(PluginRecords, ConstructorsGiveZeroedBuffersTheReleaseFunctionsTake)
{
    kiv_rpiresource_t *r = kiv_alloc_rpiresource();
    ASSERT_NE(r, nullptr);
    // The three texts are buffers of at least 128 bytes, all ready for use. First and last byte
    // are looked at, and the zero at 127 means that up to 127 characters can be copied in.
    for (char *text : {r->resourceName, r->resourceType, r->text3}) {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text[0], '\0');
        EXPECT_EQ(text[127], '\0');
    }
    strcpy(r->resourceName, "h1");
    EXPECT_EQ(r->attributeCount, 0);
    EXPECT_EQ(r->attributes, nullptr);
    kiv_rpiattribute_t *a = kiv_alloc_rpiattribute();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->name, nullptr);
    EXPECT_EQ(a->name[127], '\0');
    EXPECT_EQ(a->type, 0);
    strcpy(a->name, "ncpus");
    a->type = 2;
    // The value is a heap string because the attribute is handed over whole; nothing in the test
    // frees it after the release call.
    a->value.str = strdup("text value");
    r->attributeCount = 1;
    // Array and attribute come from the heap and pass to the resource. There is room for two
    // pointers but the count is 1, so the second stays null and is not an attribute.
    r->attributes = static_cast<kiv_rpiattribute **>(calloc(2, sizeof(kiv_rpiattribute *)));
    r->attributes[0] = a;
    // Takes the address of the pointer and sets it to null, so the caller is not left with the
    // freed record. The attribute goes with it and must not be released again.
    EXPECT_EQ(kiv_free_rpiresource(&r), 0);
    EXPECT_EQ(r, nullptr);
}

}  // namespace
