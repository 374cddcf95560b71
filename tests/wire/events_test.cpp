// Pushed event records (51, 52, 210, 275), the name, host-group and client-list
// decoders, and the host state texts.
#include "wire/events.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/wire/message_support.h"

using kivtest::Bytes;
using kivtest::contains;
using kivtest::dup;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;
using kivtest::XdrWriter;

namespace {

// Checks the wire form of pushed events and reply lists by encoding records, comparing sizes and
// bytes, decoding them again and then damaging the bytes. Record tests share one pattern: fill a
// struct with heap strings, encode it, decode through the allocating function, then clear the
// local struct and free the decoded one. List decoders return an array and report its length
// through a separate count, which the matching free function needs later. Damaged input must give
// null, and the explicit cut tests also compare heap use before and after. The last test covers
// the lookup of state texts by index and by bit.
containerstatechg makeStateChange()
{
    containerstatechg c{};
    c.containerId = dup("c1");
    c.state = 4;
    c.allocId = dup("a1");
    c.exitStatus = 256;
    c.exitReason = 24;
    c.info2 = 1;
    c.pid = 4242;
    c.startTime = 1700000000;
    return c;
}

TEST(ContainerStateChange, GoldenMessage)
{
    containerstatechg c = makeStateChange();
    int bound = xdrsize_containerstatechg(&c);
    EXPECT_EQ(bound, 64);
    // The size function covers the body only, so the header length is added to make room for a
    // whole message.
    Bytes msg = kivtest::encodeMessage<xdr_containerstatechg>(&c, 51, bound + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("containerstatechg_51.hex")));
    dak_clear_containerstatechg(&c);

    header hdr;
    Bytes body = kivtest::splitMessage(kivtest::fixture("containerstatechg_51.hex"), &hdr);
    containerstatechg *in = kivtest::decodeNew<containerstatechg>(body, hdr, xdr_containerstatechg_a);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->containerId, "c1");
    EXPECT_EQ(in->state, 4);
    // The sender left text1 null, yet it arrives as an empty string: the wire carries a length of
    // zero and has no separate form for null.
    EXPECT_STREQ(in->text1, "");
    EXPECT_EQ(in->exitReason, 24);
    EXPECT_EQ(in->info2, 1);
    EXPECT_EQ(in->pid, 4242);
    EXPECT_EQ(in->startTime, 1700000000);
    dak_free_containerstatechg(in);
}

// The info ints travel from peer version 9, pid and startTime from 11.
TEST(ContainerStateChange, PeerVersionGates)
{
    struct Case {
        int version;
        size_t bytes;
        bool info;
        bool pid;
    };
    const Case cases[] = {
        {8, 36, false, false}, {9, 52, true, false},  {10, 52, true, false},
        {11, 64, true, true},  {12, 64, true, true},
    };
    containerstatechg c = makeStateChange();
    // A one-letter text takes 8 bytes, a length word plus a padded word, so the version 11 body
    // reaches exactly the bound of 64. The bound ignores the peer version, which is why the check
    // below is "at most" and not "equal".
    c.text1 = dup("t");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.version);
        Bytes b = kivtest::expectRoundTrip<xdr_containerstatechg>(&c, k.version);
        EXPECT_EQ(b.size(), k.bytes);
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_containerstatechg(&c)));
        containerstatechg out = kivtest::decodeAt<xdr_containerstatechg>(b, k.version);
        // The exit status has no gate and must survive at version 8 too. Gated fields that were
        // not sent must read as zero, so at version 10 info2 is 1 while pid and startTime are 0.
        EXPECT_EQ(out.exitStatus, 256);
        EXPECT_EQ(out.info2, k.info ? 1 : 0);
        EXPECT_EQ(out.pid, k.pid ? 4242 : 0);
        EXPECT_EQ(out.startTime, k.pid ? 1700000000 : 0);
        dak_clear_containerstatechg(&out);
    }
    // The strings are encoded again for each version, so they may be released only after the loop.
    dak_clear_containerstatechg(&c);
}

TEST(PushedEvents, HostileInput)
{
    header v12 = peerHeader(12);
    containerstatechg c = makeStateChange();
    Bytes cb = kivtest::encodeBody<xdr_containerstatechg>(&c, v12);
    // The offsets are those of string length words. "c1" takes 4 + 4 bytes and state 4, which puts
    // the next length at 12; "a1" takes another 8, which puts the one after it at 20. Changing a
    // string in makeStateChange moves them.
    kivtest::checkHostileDecodes<xdr_containerstatechg>(cb, {.lengthWords = {0, 12, 20}});
    kivtest::checkTruncations<containerstatechg>(cb, v12, xdr_containerstatechg_a,
                                                 dak_free_containerstatechg);
    dak_clear_containerstatechg(&c);

    // Positional initialisation follows the member order. The null text2 still takes a length
    // word, so it has an offset to corrupt (32) and number follows at 36.
    hoststatechange h{dup("node1"), 1, dup("a1"), dup("x"), nullptr, 7};
    Bytes hb = kivtest::encodeBody<xdr_hoststatechange>(&h, v12);
    // hostName (12), state, allocId (8), text1 (8), text2 (4), number.
    kivtest::checkHostileDecodes<xdr_hoststatechange>(hb, {.lengthWords = {0, 16, 24, 32}});
    kivtest::checkTruncations<hoststatechange>(hb, v12, xdr_hoststatechange_a,
                                               dak_free_hoststatechange);
    dak_clear_hoststatechange(&h);

    containerUserInfoUpdate u{dup("c1"), dup("KIV_SERVICE_CONTROLLER"), dup("user=a")};
    Bytes ub = kivtest::encodeBody<xdr_containerUserInfoUpdate>(&u, v12);
    // "c1" fills 8 bytes. The 22 letters of the client name are padded to 24 and follow a length
    // word, so the user info length sits at 8 + 28 = 36.
    kivtest::checkHostileDecodes<xdr_containerUserInfoUpdate>(ub, {.lengthWords = {0, 8, 36}});
    kivtest::checkTruncations<containerUserInfoUpdate>(ub, v12, xdr_containerUserInfoUpdate_a,
                                                       dak_free_containerinfoUpdate);
    dak_clear_containerinfoUpdate(&u);

    datachgnotify d{5};
    Bytes db = kivtest::encodeBody<xdr_datachgnotify>(&d, v12);
    EXPECT_EQ(hexOf(db), "00000005");
    // The record is a single integer, so there are no length words to name.
    kivtest::checkHostileDecodes<xdr_datachgnotify>(db);
    kivtest::checkTruncations<datachgnotify>(db, v12, xdr_clientdatanotify_a,
                                             dak_free_datachgnotify);
}

TEST(PushedEvents, RoundTripsAndDecoders)
{
    hoststatechange h{dup("node1"), 2, dup("a1"), dup("x"), dup("y"), 7};
    Bytes hb = kivtest::expectRoundTrip<xdr_hoststatechange>(&h, 12);
    EXPECT_EQ(static_cast<int>(hb.size()), 12 + 4 + 8 + 8 + 8 + 4);
    EXPECT_EQ(xdrsize_hoststatechange(&h), 12 + 8 + 8 + 8 + 8);
    // The body was encoded for version 12 but is read under version 4, so this passes only if the
    // record has the same layout for both.
    hoststatechange *hin = kivtest::decodeNew<hoststatechange>(hb, peerHeader(4), xdr_hoststatechange_a);
    ASSERT_NE(hin, nullptr);
    EXPECT_STREQ(hin->hostName, "node1");
    EXPECT_STREQ(hin->text2, "y");
    EXPECT_EQ(hin->number, 7);
    dak_free_hoststatechange(hin);
    dak_clear_hoststatechange(&h);
    // Clearing must also reset the pointer, so that the struct does not keep an address that was
    // already released.
    EXPECT_EQ(h.hostName, nullptr);

    datachgnotify d{-3};
    kivtest::expectRoundTrip<xdr_datachgnotify>(&d, 12);
    EXPECT_EQ(xdrsize_datachgnotify(&d), 4);
    // FFFFFFFD is -3 in two's complement, which checks that the code is read back as signed.
    datachgnotify *din = kivtest::decodeNew<datachgnotify>(hex("FFFFFFFD"), peerHeader(), xdr_clientdatanotify_a);
    ASSERT_NE(din, nullptr);
    EXPECT_EQ(din->changeCode, -3);
    // Clearing returns the record it was given and leaves the record itself allocated, so the free
    // call after it is still needed.
    EXPECT_EQ(dak_clear_datachgnotify(din), din);
    dak_free_datachgnotify(din);

    containerUserInfoUpdate u{dup("c1"), dup("cl"), nullptr};
    kivtest::expectRoundTrip<xdr_containerUserInfoUpdate>(&u, 12);
    // The null user info is still counted as 8 bytes, the same as a short string.
    EXPECT_EQ(xdrsize_containersUserInfoUpdate(&u), 8 + 8 + 8);
    dak_clear_containerinfoUpdate(&u);

    // The allocating decoders need a decoding stream.
    XDR enc;
    char buf[8];
    xdrmem_create(&enc, buf, sizeof(buf), XDR_ENCODE);
    header hdr = peerHeader();
    // A stream opened for encoding must be refused with null, because an allocating decoder has
    // nothing to read from it.
    EXPECT_EQ(xdr_hoststatechange_a(&enc, &hdr), nullptr);
    EXPECT_EQ(xdr_clientdatanotify_a(&enc, &hdr), nullptr);
    xdr_destroy(&enc);
    EXPECT_EQ(xdr_containerstatechg_a(nullptr, &hdr), nullptr);

    for (auto size : {xdrsize_hoststatechange(nullptr), xdrsize_containerstatechg(nullptr),
                      xdrsize_containersUserInfoUpdate(nullptr), xdrsize_datachgnotify(nullptr)})
        EXPECT_EQ(size, 0);
    dak_free_hoststatechange(nullptr);
    dak_free_containerstatechg(nullptr);
    dak_free_containerinfoUpdate(nullptr);
    dak_free_datachgnotify(nullptr);
    EXPECT_EQ(dak_clear_containerstatechg(nullptr), nullptr);
}

TEST(PushedEvents, UserInfoUpdateDebugLines)
{
    containerUserInfoUpdate u{dup("c7"), dup("KIV_SERVICE_CONTROLLER"), dup("u=1")};
    // The capture must start before the encode, since the lines are written to stderr while the
    // record is processed.
    kivtest::StderrCapture enc;
    Bytes b = kivtest::encodeBody<xdr_containerUserInfoUpdate>(&u, peerHeader());
    std::string log = enc.take();
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate:XDR_ENCODE: containerUserInfoUpd->containerId is c7\n"));
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate:XDR_ENCODE: containerUserInfoUpd->clientName is KIV_SERVICE_CONTROLLER\n"));
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate:XDR_ENCODE: containerUserInfoUpd->userInfo is u=1\n"));

    kivtest::StderrCapture dec;
    containerUserInfoUpdate *in =
        kivtest::decodeNew<containerUserInfoUpdate>(b, peerHeader(), xdr_containerUserInfoUpdate_a);
    log = dec.take();
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate:XDR_DECODE: containerUserInfoUpd->containerId is c7\n"));
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate:XDR_DECODE: containerUserInfoUpd->clientName is KIV_SERVICE_CONTROLLER\n"));
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate:XDR_DECODE: is u=1\n"));
    dak_free_containerinfoUpdate(in);

    kivtest::StderrCapture bad;
    // Ten bytes hold the whole container id (8) and half of the client name's length word. The
    // decode therefore fails in the second field, and both the inner function and the allocating
    // wrapper must report it.
    Bytes cut(b.begin(), b.begin() + 10);
    EXPECT_EQ(kivtest::decodeNew<containerUserInfoUpdate>(cut, peerHeader(), xdr_containerUserInfoUpdate_a),
              nullptr);
    log = bad.take();
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate: failed to decode\n"));
    EXPECT_TRUE(contains(log, "xdr_containerUserInfoUpdate_a: failed to call xdr_containerUserInfoUpdate()\n"));
    dak_clear_containerinfoUpdate(&u);
}

TEST(ClusterName, ShortNumberFromVersion4)
{
    XdrWriter w;
    w.s("cluster1").s("x").f(1.5f);
    Bytes v3 = w.bytes();
    // The writer keeps its earlier content, so the version 4 bytes are the version 3 bytes plus
    // the short, which XDR widens to a full word.
    w.us(9);
    Bytes v4 = w.bytes();

    dakname *n = kivtest::decodeNew<dakname>(v3, peerHeader(3), xdr_dakname_a);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->clusterName, "cluster1");
    EXPECT_EQ(n->number, 1.5f);
    EXPECT_EQ(n->shortNumber, 0);
    dak_free_uname(n);

    u_int consumed = 0;
    n = kivtest::decodeNew<dakname>(v4, peerHeader(4), xdr_dakname_a, &consumed);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->shortNumber, 9);
    // Comparing the consumed count with the full size proves that the trailing short was read and
    // not merely left behind.
    EXPECT_EQ(consumed, v4.size());
    dak_free_uname(n);

    // A version-4 peer that leaves out the short number fails the decode.
    EXPECT_EQ(kivtest::decodeNew<dakname>(v3, peerHeader(4), xdr_dakname_a), nullptr);
    kivtest::checkTruncations<dakname>(v4, peerHeader(12), xdr_dakname_a, dak_free_uname);
    // The lengths of the two strings: "cluster1" takes 4 + 8 bytes, so the second length is at 12.
    kivtest::checkInflatedWords<dakname>(v4, peerHeader(12), {0, 12}, xdr_dakname_a,
                                         dak_free_uname);
    dak_free_uname(nullptr);
}

void writePolicy(XdrWriter &w, int base)
{
    // Values rise with the field number, so a swapped or skipped field shows up. With base 10,
    // num1 is 10, num2 is 10.5, num3 to num5 are 11 to 13, num6 is 14.5 and num7 to num11 are 15
    // to 19.
    w.i(base).d(base + 0.5).i(base + 1).i(base + 2).i(base + 3).d(base + 4.5);
    for (int i = 0; i < 5; i++)
        w.i(base + 5 + i);
}

// Two groups: g1 with a consumer holding a policy and one without, g2 with one
// consumer holding a policy. Stops after the second group's consumer count when
// cutInSecondConsumers is set, so the cut falls inside that list.
void writeHostgroups(XdrWriter &w, bool cutInSecondConsumers = false)
{
    w.i(2);
    w.s("g1").s("x").i(1).i(2);
    // The integer after the two strings tells whether a policy follows. The consumer's own number
    // comes after the policy, or directly after a zero flag.
    w.s("a").s("b").i(1);
    writePolicy(w, 10);
    w.i(11);
    w.s("c").s("d").i(0).i(12);
    w.s("g2").s("y").i(2).i(1);
    if (cutInSecondConsumers)
        return;
    w.s("e").s("f").i(1);
    writePolicy(w, 20);
    w.i(21);
}

TEST(HostGroups, DecodesGroupsConsumersAndPolicies)
{
    XdrWriter w;
    writeHostgroups(w);
    Bytes b = w.bytes();
    // A value no valid reply can give, so the check for 2 passes only if the decoder stored the
    // count.
    int count = -5;
    hostgroup *g = kivtest::decodeNew<hostgroup>(b, peerHeader(), [&](XDR *x, header *h) {
        return xdr_hostgroup_a(x, &count, h);
    });
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(g[0].text1, "g1");
    ASSERT_EQ(g[0].consumerCount, 2);
    ASSERT_NE(g[0].consumers[0].policy, nullptr);
    EXPECT_EQ(g[0].consumers[0].policy->num2, 10.5);
    EXPECT_EQ(g[0].consumers[0].policy->num11, 19);
    EXPECT_EQ(g[0].consumers[0].number, 11);
    EXPECT_EQ(g[0].consumers[1].policy, nullptr);
    EXPECT_EQ(g[0].consumers[1].number, 12);
    EXPECT_STREQ(g[1].text2, "y");
    EXPECT_EQ(g[1].consumers[0].policy->num6, 24.5);
    // The array does not carry its own length, so the decoded count must be passed for the nested
    // consumers and policies to be released.
    dak_free_hostgroup(g, count);
}

// A reply of no groups still gives an array; one cut inside the second group's
// consumer list gives null and releases the first group exactly once.
TEST(HostGroups, EmptyAndTruncatedReplies)
{
    int count = -5;
    auto decoder = [&](XDR *x, header *h) { return xdr_hostgroup_a(x, &count, h); };
    hostgroup *g = kivtest::decodeNew<hostgroup>(hex("00000000"), peerHeader(), decoder);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(g[0].consumers, nullptr);
    dak_free_hostgroup(g, count);

    XdrWriter full;
    writeHostgroups(full);
    XdrWriter head;
    writeHostgroups(head, true);
    Bytes all = full.bytes();
    // Counted from the start of the second group's consumer: 0 cuts before it, 6 inside the text
    // of "e" (length word plus two bytes), and 16 after both 8-byte strings, just before the
    // policy flag.
    for (size_t extra : {size_t{0}, size_t{6}, size_t{16}}) {
        SCOPED_TRACE(extra);
        Bytes cut(all.begin(), all.begin() + static_cast<long>(head.size() + extra));
        size_t before = kivtest::heap::inUse();
        EXPECT_EQ(kivtest::decodeNew<hostgroup>(cut, peerHeader(), decoder), nullptr);
        // The first group was already decoded when the cut is reached, so equal heap use shows
        // that its strings, consumers and policy were given back.
        EXPECT_EQ(kivtest::heap::inUse(), before);
    }

    // The count is captured by reference, so the release uses the value stored by the latest
    // decode and not the one current when the lambda was made.
    auto release = [&](hostgroup *r) { dak_free_hostgroup(r, count); };
    kivtest::checkTruncations<hostgroup>(all, peerHeader(), decoder, release);
    // The group count, each group's consumer count and the strings' lengths.
    kivtest::checkInflatedWords<hostgroup>(all, peerHeader(), {0, 4, 12, 24}, decoder, release);
    EXPECT_EQ(kivtest::decodeNew<hostgroup>(hex("FFFFFFFF"), peerHeader(), decoder), nullptr);
    // A null array must be accepted even with a positive count, without stepping through entries.
    dak_free_hostgroup(nullptr, 3);
}

TEST(HostGroups, ConsumerAndPolicyDecoders)
{
    int count = -5;
    auto consumers = [&](XDR *x, header *h) { return xdr_consumer_a(x, &count, h); };
    consumer *c = kivtest::decodeNew<consumer>(hex("00000000"), peerHeader(), consumers);
    // An empty consumer list still yields an array to free, so null here means failure.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(count, 0);
    dak_free_consumer(c, count);
    EXPECT_EQ(kivtest::decodeNew<consumer>(hex("FFFFFFFE"), peerHeader(), consumers), nullptr);

    XdrWriter w;
    w.i(1).s("a").s("b").i(1);
    writePolicy(w, 1);
    w.i(5);
    auto release = [&](consumer *r) { dak_free_consumer(r, count); };
    kivtest::checkTruncations<consumer>(w.bytes(), peerHeader(), consumers, release);
    // The consumer count and both strings' lengths.
    kivtest::checkInflatedWords<consumer>(w.bytes(), peerHeader(), {0, 4, 12}, consumers, release);

    XdrWriter p;
    writePolicy(p, 3);
    policy *pol = kivtest::decodeNew<policy>(p.bytes(), peerHeader(), xdr_policy_a);
    ASSERT_NE(pol, nullptr);
    EXPECT_EQ(pol->num1, 3);
    // Base 3 gives num6 = 3 + 4.5 and num10 = 3 + 8, the fourth of the five trailing integers.
    EXPECT_EQ(pol->num6, 7.5);
    EXPECT_EQ(pol->num10, 11);
    free_policy(pol);
    kivtest::checkTruncations<policy>(p.bytes(), peerHeader(), xdr_policy_a, free_policy);
    free_policy(nullptr);
    dak_free_consumer(nullptr, 2);
}

TEST(Clients, EmptyTruncatedAndFull)
{
    int count = 99;
    auto decoder = [&](XDR *x, header *) { return xdr_clients_a(x, &count); };
    // Unlike the group and consumer decoders, this one returns null for an empty list as well as
    // for a failure. Only the count tells them apart: 0 for empty, -1 for failed.
    EXPECT_EQ(kivtest::decodeNew<clients>(hex("00000000"), peerHeader(), decoder), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kivtest::decodeNew<clients>(hex(""), peerHeader(), decoder), nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(kivtest::decodeNew<clients>(hex("FFFFFFFF"), peerHeader(), decoder), nullptr);
    EXPECT_EQ(count, -1);

    XdrWriter w;
    w.i(2);
    w.s("KIV_SERVICE_CONTROLLER").s("url=h:1").i(1).i(2).i(3).s("x").i(4);
    // The writer's null string reads back as an empty one, so text3 is compared with "" below.
    w.s("other").s("").i(5).i(6).i(7).s(nullptr).i(8);
    Bytes b = w.bytes();
    clients *list = kivtest::decodeNew<clients>(b, peerHeader(), decoder);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0].text1, "KIV_SERVICE_CONTROLLER");
    EXPECT_EQ(list[0].number3, 3);
    EXPECT_STREQ(list[1].text3, "");
    EXPECT_EQ(list[1].number4, 8);
    dak_free_clients(list, count);

    // Dropping six bytes removes number4 of the second entry and half of the length word before
    // it. The first entry is complete by then and has to be released.
    Bytes cut(b.begin(), b.end() - 6);
    // The count is set to something other than -1 so that the check below proves this decode wrote
    // it.
    count = 99;
    size_t before = kivtest::heap::inUse();
    EXPECT_EQ(kivtest::decodeNew<clients>(cut, peerHeader(), decoder), nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(kivtest::heap::inUse(), before);

    auto release = [&](clients *r) { dak_free_clients(r, count); };
    kivtest::checkTruncations<clients>(b, peerHeader(), decoder, release);
    kivtest::checkInflatedWords<clients>(b, peerHeader(), {0, 4}, decoder, release);
    dak_free_clients(nullptr, 1);
}

TEST(HostTexts, StatesAndStatusBits)
{
    EXPECT_EQ(kiv::kHostStates.size(), 5u);
    EXPECT_EQ(kiv::kHostStatusBits.size(), 17u);
    EXPECT_STREQ(hoststate2str(0), "OK");
    EXPECT_STREQ(hoststate2str(4), "INACTIVE");
    // With five states the valid indexes are 0 to 4, so 5 and -1 test both sides of the range.
    EXPECT_STREQ(hoststate2str(5), "UNKNOWN");
    EXPECT_STREQ(hoststate2str(-1), "UNKNOWN");

    EXPECT_STREQ(hostsbit2str(0), "None");
    // Bit 3 has no text of its own, so setting it alone reads the same as no bits at all.
    EXPECT_STREQ(hostsbit2str(1 << 3), "None");
    // Bits 0 and 1 are both set; their texts are joined by "; " with the lower bit first and no
    // separator at the end.
    EXPECT_STREQ(hostsbit2str(0x3), "Zov is unavailable; Vux is unavailable");
    EXPECT_STREQ(hostsbit2str(1 << 13 | 1 << 30),
                 "Host is being restarted; Closed by harvesting agent due to CPU utilization "
                 "above threshold");
    EXPECT_STREQ(hostsbit2str(1 << 8), "Host is busy due to load and workload was not reclaimed ");
    // Every text together fits the shared buffer.
    std::string all = hostsbit2str(-1);
    // The argument -1 sets every bit, so bits without a text must be skipped and leave no empty
    // entry between neighbouring texts.
    EXPECT_TRUE(contains(all, "Host is being removed from the cluster; Host is being restarted"));
    EXPECT_TRUE(all.ends_with("Check dakkd and vux log for details"));
}

}  // namespace
