// Metadata against the stand-in; administrators, lingering containers and slot
// queries against the scripted master (their replies released by their clear
// functions under ASan); the host-name comparison with wildcards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/dakevent.h"
#include "client/dakmeta.h"
#include "wire/allocreply.h"
#include "tests/client/peer.h"
#include "tests/client/simsession.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::Message;

// The request records hold plain char pointers, so this lets a literal stand in for a caller's
// string. Nothing may write to or free the result, so a record filled this way must not be passed
// to a clear function that frees its strings.
char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

// Runs the codec over a filled record with a freshly initialised header and returns the bytes,
// which the script then sends as a reply body. A zero result from the codec becomes false for the
// body builder. The record is only read, so it may sit on the stack and share arrays with others.
template <auto Codec, class R>
std::string encoded(R *rec)
{
    return Body().with([&](XDR *x) {
        header hh;
        initheader(&hh);
        return kiv::xdrCall<Codec>(x, rec, &hh) != 0;
    });
}

TEST(Metadata, StoredAndReadBackAtTheStandIn)
{
    clienttest::SimSession s;
    ASSERT_TRUE(s.start()) << s.sim.errText();
    dak_handle_t *h = s.openRegistered("svc");
    ASSERT_NE(h, nullptr);

    dak_metadata_info items[] = {{cstr("A1"), cstr("STARTED 1 0 h1 rg")}, {cstr("A2"), cstr("")}};
    dak_metadata_req set{0, 2, items};
    // A stale value is planted so that the later check for 0 proves the successful call itself
    // reset dak_errno.
    dak_errno = 99;
    ASSERT_EQ(dak_setmetadata(h, &set), 0);
    EXPECT_EQ(dak_errno, 0);
    // A1 was stored and A9 never was. The reply holds only keys that were found, so two requested
    // keys give an itemCount of 1, and the missing one is not an error.
    dak_metadata_info keys[] = {{cstr("A1"), nullptr}, {cstr("A9"), nullptr}};
    dak_metadata_req get{0, 2, keys};
    dak_metadata_reply reply{};
    dak_errno = 99;
    ASSERT_EQ(dak_getmetadata(h, &get, &reply), 0);
    EXPECT_EQ(dak_errno, 0);
    ASSERT_EQ(reply.itemCount, 1);
    EXPECT_STREQ(reply.items[0].key, "A1");
    EXPECT_STREQ(reply.items[0].value, "STARTED 1 0 h1 rg");
    dak_clear_metadata_reply(&reply);
    // Without a reply record there is nowhere to put the answer, so the call returns -1 with
    // dak_errno 1.
    EXPECT_EQ(dak_getmetadata(h, &get, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
}

// Builds a record with one name and a nested linger. Every part comes from the heap because the
// test later hands the record to dak_free_lingerinfo, and calloc leaves the fields not set here at
// zero.
dak_lingerinfo *lingerInfo(const char *text)
{
    auto *i = static_cast<dak_lingerinfo *>(calloc(1, sizeof(dak_lingerinfo)));
    i->number1 = 1;
    i->text = strdup(text);
    i->nameCount = 1;
    i->names = static_cast<char **>(calloc(1, sizeof(char *)));
    i->names[0] = strdup("n");
    i->linger = static_cast<dak_linger *>(calloc(1, sizeof(dak_linger)));
    i->linger->text1 = strdup(text);
    i->linger->spec = dak_create_containerSpec();
    return i;
}

// Writes the element count and then each element. With breakAt set, the count still promises the
// full list, but the body stops at that index after a bare length. For three records and breakAt
// 1, that is the count 3, the whole of element 0, the int 400 and nothing more.
std::string lingersBody(std::vector<dak_lingerinfo *> infos, int breakAt = -1)
{
    return Body().i(static_cast<int>(infos.size())).with([&](XDR *x) {
        header hh;
        initheader(&hh);
        for (size_t k = 0; k < infos.size(); k++) {
            if (static_cast<int>(k) == breakAt) {
                int len = 400;  // an element longer than what follows
                return xdr_int(x, &len) != 0;
            }
            if (!kiv::xdrElement<xdr_dak_lingerinfo>(x, &infos[k], &hh))
                return false;
        }
        return true;
    });
}

TEST(Lingers, ClassicListsEmptyWholeOrNothing)
{
    // These records stay with the test. The script captures the vector by reference and encodes
    // from it while the session runs, so they are freed only after finish.
    std::vector<dak_lingerinfo *> three = {lingerInfo("a"), lingerInfo("b"), lingerInfo("c")};
    clienttest::Session s;
    // Four answers for four dak_lingers calls, in this order: an empty list, a whole list, a list
    // broken at its second element, and status 191 with no body.
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(221);
        c.send(222, 0, Body().i(0));
        c.expect(221);
        c.send(222, 0, lingersBody(three));
        c.expect(221);
        c.send(222, 0, lingersBody(three, 1));
        c.expect(221);
        c.send(222, 191, "");
    });
    ASSERT_NE(h, nullptr);
    int count = -1;
    dak_lingerinfo **none = dak_lingers(h, &count);
    ASSERT_NE(none, nullptr);  // an empty array, not a failure
    EXPECT_EQ(count, 0);
    // The empty list is still an allocation of its own, which the caller must free.
    free(none);
    dak_lingerinfo **all = dak_lingers(h, &count);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(all[2]->text, "c");
    EXPECT_STREQ(all[1]->names[0], "n");
    ASSERT_NE(all[1]->linger, nullptr);
    EXPECT_STREQ(all[1]->linger->text1, "b");
    // The caller owns both levels: each record goes through dak_free_lingerinfo first, then the
    // array that held the pointers.
    for (int i = 0; i < count; i++)
        dak_free_lingerinfo(all[i]);
    free(all);
    // The count starts at 5 so that 0 afterwards shows the failing call reset it. The first
    // element of this reply decodes properly, yet the caller gets no partial list.
    count = 5;
    EXPECT_EQ(dak_lingers(h, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(dak_lingers(h, &count), nullptr);
    EXPECT_EQ(dak_errno, 191);
    s.finish();
    for (auto *i : three)
        dak_free_lingerinfo(i);
}

TEST(Lingers, MultiDimensionalViewControlAndKill)
{
    // Keeps three requests for decoding after the session: the view at index 0, the control at 1
    // and the kill at 2. The second view and the last control are expected but not kept.
    std::vector<Message> got;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        got.push_back(c.expect(356));
        c.send(357, 0, Body().with([](XDR *x) {
            header hh;
            initheader(&hh);
            // The body order is the group count, the string count, the strings and then the
            // groups. Both counts come before any data.
            int groups = 2, strings = 1;
            char *str = cstr("s1");
            dak_lingerinfo_md g1{1, cstr("a"), cstr("b"), cstr("c"), cstr("d"), nullptr};
            dak_lingerinfo_md g2{2, cstr("e"), cstr("f"), cstr("g"), cstr("h"), nullptr};
            // xdrElement takes the address of a pointer to the record, hence these two extra
            // variables.
            dak_lingerinfo_md *p1 = &g1, *p2 = &g2;
            return xdr_int(x, &groups) && xdr_int(x, &strings) && xdr_string2(x, &str)
                && kiv::xdrElement<xdr_dak_lingerinfo_md>(x, &p1, &hh)
                && kiv::xdrElement<xdr_dak_lingerinfo_md>(x, &p2, &hh);
        }));
        c.expect(356);
        c.send(357, 0, Body().i(0));
        got.push_back(c.expect(223));
        c.send(224, 0, "");
        got.push_back(c.expect(358));
        c.send(359, 0, "");
        c.expect(223);
        // The connection ends without a reply.
    });
    ASSERT_NE(h, nullptr);
    kiv_linger_viewreq_md view{};
    view.text2 = cstr("consumer");
    int groups = -1, nstrings = -1;
    char **strings = nullptr;
    dak_errno = 27;  // an earlier failure plays no part
    dak_lingerinfo_md **list = dak_lingers_md(h, &view, &groups, &nstrings, &strings);
    ASSERT_NE(list, nullptr) << dak_errno;
    ASSERT_EQ(groups, 2);
    ASSERT_EQ(nstrings, 1);
    EXPECT_STREQ(strings[0], "s1");
    EXPECT_STREQ(list[1]->text4, "h");
    header hh;
    initheader(&hh);
    // Each group is released in two steps, first what the codec allocated inside it and then the
    // record. The list, the string and the string array follow as separate allocations.
    for (int i = 0; i < groups; i++) {
        kiv::xdrFree<xdr_dak_lingerinfo_md>(&list[i], &hh);
        free(list[i]);
    }
    free(list);
    free(strings[0]);
    free(strings);
    // Zero groups gives a null list with dak_errno still 0, unlike dak_lingers, which returns an
    // empty array. A caller must therefore read dak_errno to tell an empty answer from a failure,
    // and clear it beforehand.
    dak_errno = 0;
    EXPECT_EQ(dak_lingers_md(h, &view, &groups, &nstrings, &strings), nullptr);
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(dak_errno, 0);

    char *names[] = {cstr("L1")};
    struct dak_linger_control ctl{2, 1, names, 0, nullptr};
    EXPECT_EQ(dak_linger_control(h, &ctl), 0) << dak_errno;
    dak_linger_killreq_md kill{1, names, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(dak_linger_kill_md(h, &kill), 0) << dak_errno;
    // A lost master: the primitive's number, not 25.
    EXPECT_EQ(dak_linger_control(h, &ctl), -1);
    EXPECT_NE(dak_errno, 25);
    s.finish();

    ASSERT_EQ(got.size(), 3u);
    // The view codec works through a pointer, so decoding starts from null and the record needs
    // its own free after freeSent. The control codec below fills a record on the stack, where
    // freeSent is enough.
    kiv_linger_viewreq_md *sentView = nullptr;
    clienttest::decodeSent<xdr_kiv_linger_viewreq_md>(got[0], &sentView);
    ASSERT_NE(sentView, nullptr);
    EXPECT_STREQ(sentView->text2, "consumer");
    clienttest::freeSent<xdr_kiv_linger_viewreq_md>(&sentView);
    free(sentView);
    struct dak_linger_control sentCtl{};
    clienttest::decodeSent<xdr_dak_linger_control>(got[1], &sentCtl);
    EXPECT_EQ(sentCtl.action, 2);
    ASSERT_EQ(sentCtl.firstCount, 1);
    EXPECT_STREQ(sentCtl.firstNames[0], "L1");
    clienttest::freeSent<xdr_dak_linger_control>(&sentCtl);
}

// Every check runs before anything is sent.
TEST(Lingers, ChecksBeforeSending)
{
    clienttest::Session s;
    // The peer expects silence, so a call that got past its argument check and sent something
    // would fail here as well as in the table below.
    dak_handle_t *h = s.open([](Conn &c) { EXPECT_TRUE(c.silentFor(200)); });
    ASSERT_NE(h, nullptr);
    char *names[] = {cstr("L1")};
    struct dak_linger_control badAction{4, 1, names, 0, nullptr};
    struct dak_linger_control noList{1, 0, nullptr, 0, nullptr};
    dak_linger_killreq_md noTarget{0, nullptr, nullptr, cstr("x"), nullptr, 0};
    // A view with only text3 set is refused, while the view with only text2 set in the test above
    // goes through.
    kiv_linger_viewreq_md noView{};
    noView.text3 = cstr("only the third");
    dak_hostslotinfo4group_req emptyGroup{cstr(""), 0, nullptr, 0};
    int n = 0;
    char **strs = nullptr;
    std::vector<std::pair<const char *, std::function<bool()>>> calls = {
        {"action 4", [&] { return dak_linger_control(h, &badAction) == -1; }},
        {"no list", [&] { return dak_linger_control(h, &noList) == -1; }},
        {"kill without target", [&] { return dak_linger_kill_md(h, &noTarget) == -1; }},
        {"view without string", [&] { return dak_lingers_md(h, &noView, &n, &n, &strs) == nullptr; }},
        {"lingers without count", [&] { return dak_lingers(h, nullptr) == nullptr; }},
        {"empty group name", [&] {
             dak_hostslotinfo4group_reply r{};
             return dak_gethostslotinfo4group(h, &emptyGroup, &r) == -1;
         }},
        {"admins without reply", [&] { return dak_getClusterAdmins(h, 0, nullptr) == -1; }},
        {"metadata without request", [&] { return dak_setmetadata(h, nullptr) == -1; }},
    };
    // dak_errno is cleared on each round, since a 1 left by the previous row would otherwise hide
    // a refusal that set nothing.
    for (auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        dak_errno = 0;
        EXPECT_TRUE(call());
        EXPECT_EQ(dak_errno, 1);
    }
    s.finish();
}

TEST(SlotQueries, RepliesFillTheCallersRecordsAndClearWhole)
{
    // One array serves the first reply and both groups of the second. The counts decide how much
    // is sent: g1 carries h1 and h2, while g2 with count 1 carries h1 alone.
    dak_hostslotinfo hosts[] = {{cstr("h1"), 4, 2}, {cstr("h2"), 1, 0}};
    dak_hostslotinfo4group_reply one{7, 2, hosts};
    dak_hostslotinfo4group groups[] = {{cstr("g1"), 2, hosts}, {cstr("g2"), 1, hosts}};
    dak_hostslotinfo4group2_reply two{3, 2, groups};
    dak_hostgroupslotinfo entries[] = {{cstr("rg"), cstr("x"), 5}};
    dak_consumerhostallocinfo records[] = {{cstr("/a"), 1, entries}, {cstr("/b"), 1, entries}};
    dak_consumerhostallocinfo_reply cons{2, records};
    char *admin = cstr("root");
    dak_cluster_admin_info_reply admins{1, 1, &admin};
    std::vector<Message> got;
    clienttest::Session s;
    // Six exchanges in the order of the calls below. Only the first four requests are kept, so
    // got[0] is the group query and got[3] the first administrator query.
    dak_handle_t *h = s.open([&](Conn &c) {
        got.push_back(c.expect(227));
        c.send(228, 0, encoded<xdr_dak_hostslotinfo4group_reply>(&one));
        got.push_back(c.expect(233));
        c.send(234, 0, encoded<xdr_dak_hostslotinfo4group2_reply>(&two));
        got.push_back(c.expect(235));
        c.send(236, 0, encoded<xdr_dak_consumerhostallocinfo_reply>(&cons));
        got.push_back(c.expect(215));
        c.send(216, 0, encoded<xdr_dak_cluster_admin_info_reply>(&admins));
        c.expect(215);
        c.send(216, 5, "");
        c.expect(227);
        // The connection ends without a reply.
    });
    ASSERT_NE(h, nullptr);
    char *want[] = {cstr("h1")};
    dak_hostslotinfo4group_req rq{cstr("g1"), 1, want, 9};
    dak_hostslotinfo4group_reply r1{};
    dak_errno = 99;
    ASSERT_EQ(dak_gethostslotinfo4group(h, &rq, &r1), 0);
    EXPECT_EQ(dak_errno, 0);
    ASSERT_EQ(r1.entryCount, 2);
    EXPECT_STREQ(r1.entries[1].hostName, "h2");
    EXPECT_EQ(r1.entries[0].value1, 4);
    // Clearing must also reset the count and the pointer, so that the record no longer refers to
    // freed entries.
    dak_clear_hostslotinfo4groupReply(&r1);
    EXPECT_EQ(r1.entryCount, 0);
    EXPECT_EQ(r1.entries, nullptr);

    dak_hostslotinfo4group2_reply r2{};
    ASSERT_EQ(dak_gethostslotinfo4group2(h, 1, &r2), 0) << dak_errno;
    ASSERT_EQ(r2.groupCount, 2);
    EXPECT_STREQ(r2.groups[1].groupName, "g2");
    dak_clear_hostslotinfo4group2_reply(&r2);
    EXPECT_EQ(r2.groups, nullptr);

    // The name is a heap copy because the request is cleared further down, and that call releases
    // it. A literal from cstr would end up in free.
    dak_consumerhostallocinfo_req cq{strdup("/a"), 1};
    dak_consumerhostallocinfo_reply r3{};
    ASSERT_EQ(dak_getconsumergroupallocinfo(h, &cq, &r3), 0) << dak_errno;
    ASSERT_EQ(r3.recordCount, 2);
    EXPECT_STREQ(r3.records[1].consumerName, "/b");
    EXPECT_STREQ(r3.records[0].entries[0].text2, "x");
    dak_clear_consumerhostallocinfo_reply(&r3);
    EXPECT_EQ(r3.records, nullptr);
    dak_clear_consumerhostallocinfo_req(&cq);
    EXPECT_EQ(cq.consumerName, nullptr);

    dak_cluster_admin_info_reply ra{};
    ASSERT_EQ(dak_getClusterAdmins(h, 3, &ra), 0) << dak_errno;
    ASSERT_EQ(ra.adminCount, 1);
    EXPECT_STREQ(ra.adminNames[0], "root");
    // The administrator reply is released through its codec, which needs an initialised header
    // just as encoding does.
    header hh;
    initheader(&hh);
    kiv::xdrFree<xdr_dak_cluster_admin_info_reply>(&ra, &hh);
    // The reply status 5 arrives with an empty body; the call returns -1 and passes the status on
    // as dak_errno.
    EXPECT_EQ(dak_getClusterAdmins(h, 3, &ra), -1);
    EXPECT_EQ(dak_errno, 5);
    dak_hostslotinfo4group_reply lost{};
    EXPECT_EQ(dak_gethostslotinfo4group(h, &rq, &lost), -1);
    // A connection that ends before the reply is reported as 25 here, whereas dak_linger_control
    // must give a different number in the same situation.
    EXPECT_EQ(dak_errno, 25);
    s.finish();

    ASSERT_EQ(got.size(), 4u);
    dak_hostslotinfo4group_req sent{};
    clienttest::decodeSent<xdr_dak_hostslotinfo4group_req>(got[0], &sent);
    EXPECT_STREQ(sent.groupName, "g1");
    EXPECT_EQ(sent.value, 9);
    clienttest::freeSent<xdr_dak_hostslotinfo4group_req>(&sent);
    // The option travels as the one int of the body.
    EXPECT_EQ(got[3].body, Body().i(3).bytes());
}

// The result is 1 for a match and 0 otherwise. Case counts only when the first argument is 1, so
// HOST7 fails against host* there. A domain on either side is ignored: hostA.site matches hosta,
// and hosta matches HOSTA.site. A mere prefix is not enough, as hostA against hostAB shows, and an
// empty name or a null pattern matches nothing here.
TEST(HostNames, FuzzyComparison)
{
    struct Case {
        int caseSensitive;
        const char *name, *pattern;
        int want;
    };
    const Case cases[] = {
        {0, "hostA.site", "hosta", 1}, {1, "hostA", "hosta", 0},  {0, "host12", "host*", 1},
        {0, "hostA", "hostAB", 0},     {1, "hostA", "hostA", 1},  {0, "hosta", "HOSTA.site", 1},
        {0, "host1", "host?", 1},      {0, "other", "host*", 0},  {0, "", "host", 0},
        {0, "host", nullptr, 0},       {1, "HOST7", "host*", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(equalhostfuzzycmp(c.caseSensitive, c.name, c.pattern), c.want)
            << c.name << " / " << (c.pattern ? c.pattern : "(null)") << " case " << c.caseSensitive;
}

}  // namespace
