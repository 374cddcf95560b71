// Host distances, slot information, consumer allocation information, resource-plan
// slots, the target host and the host extension.
#include "wire/slotinfo.h"

#include <gtest/gtest.h>

#include "tests/wire/decode_check.h"
#include "tests/wire/codec_support.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;

namespace {

// These tables are shared by several tests and only ever encoded. Both groups point at the same
// slots, and both infos at the same entries, so the clear functions are called on decoded copies
// alone; clearing a table would release storage that was never allocated.
dak_hostslotinfo slots[2] = {{lit("h1"), 1, 2}, {lit("h2"), 3, 4}};
dak_hostslotinfo4group groups[2] = {{lit("g"), 2, slots}, {lit("g"), 2, slots}};
dak_hostgroupslotinfo entries[2] = {{lit("t1"), lit("t2"), 3}, {lit("t3"), lit("t4"), 4}};
dak_consumerhostallocinfo infos[2] = {{lit("c"), 2, entries}, {lit("c"), 2, entries}};

// Three pairs and an array of pointers to them, as a distance request needs. The pointers refer to
// members of the same object, so a copy of a Pairs would still point into the original. The third
// pair lacks its second host to cover the null string.
struct Pairs {
    dak_hostpair p1{lit("h1"), lit("h2")};
    dak_hostpair p2{lit("h3"), lit("h4")};
    dak_hostpair p3{lit("h5"), nullptr};
    dak_hostpair *ptrs[3] = {&p1, &p2, &p3};
};

}  // namespace

TEST(SlotDistance, RequestCarriesEachPairAsAnElement)
{
    Pairs p;
    dak_distancereq req{lit("t"), 3, p.ptrs};
    Bytes body = encodeBody<xdr_dak_distancereq>(&req);
    // The 32 bytes are the name, the count and the first pair. The pair's length word counts
    // itself: 0x14 is 20, made of 4 for that word and 8 for each host.
    EXPECT_EQ(hexOf(Bytes(body.begin(), body.begin() + 32)),
              hexOf(hex("00000001 74000000 00000003 00000014 00000002 68310000 00000002 "
                        "68320000")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_distancereq(&req)));
    Decoded<xdr_dak_distancereq> d(body);
    ASSERT_EQ(d->pairCount, 3);
    EXPECT_STREQ(d->pairs[1]->host1, "h3");
    EXPECT_STREQ(d->pairs[2]->host2, "");

    // An empty element gives no pair; a missing pair cannot be sent.
    Decoded<xdr_dak_distancereq> e(hex("00000000 00000001 00000004"));
    // The length 4 covers nothing but the length word itself. The count stays 1 and the slot is
    // null, so a reader of pairs has to check each pointer.
    ASSERT_EQ(e->pairCount, 1);
    EXPECT_EQ(e->pairs[0], nullptr);
    dak_hostpair *holes[1] = {nullptr};
    dak_distancereq holed{nullptr, 1, holes};
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_distancereq>(&holed));
}

TEST(SlotInfo, GroupRequestWithoutHosts)
{
    dak_hostslotinfo4group_req req{lit("g1"), 0, nullptr, 9};
    Bytes body = encodeBody<xdr_dak_hostslotinfo4group_req>(&req);
    // With no hosts, the value follows the zero count directly.
    EXPECT_EQ(body, hex("00000002 67310000 00000000 00000009"));
    EXPECT_EQ(xdrsize_dak_hostslotinfo4group_req(&req), 8 + 4 + 4);

    char *hosts[] = {lit("h1"), lit("h2")};
    dak_hostslotinfo4group_req two{lit("g1"), 2, hosts, 9};
    Bytes b2 = encodeBody<xdr_dak_hostslotinfo4group_req>(&two);
    EXPECT_LE(b2.size(), static_cast<size_t>(xdrsize_dak_hostslotinfo4group_req(&two)));
    Decoded<xdr_dak_hostslotinfo4group_req> d(b2);
    ASSERT_EQ(d->hostCount, 2);
    EXPECT_STREQ(d->hostNames[1], "h2");
    // The value comes after the host names on the wire, so it is right only if the whole list was
    // read to its proper end.
    EXPECT_EQ(d->value, 9);
}

TEST(SlotInfo, RepliesRoundTripAndTheirClearsFollowTheirCounts)
{
    dak_hostslotinfo4group_reply reply{1, 2, slots};
    Bytes rb = encodeBody<xdr_dak_hostslotinfo4group_reply>(&reply);
    // The value and the count take 8 bytes, and each of the two slots takes 16: 8 for the name and
    // 4 for each number.
    EXPECT_EQ(rb.size(), 40u);
    EXPECT_EQ(xdrsize_dak_hostslotinfo4group_reply(&reply), 8 + 2 * (8 + 8));

    dak_hostslotinfo4group2_reply reply2{7, 2, groups};
    Bytes b2 = encodeBody<xdr_dak_hostslotinfo4group2_reply>(&reply2);
    // The groups are bare: no element length words in the bound or on the wire.
    EXPECT_EQ(b2.size(), 8u + 2 * 44);
    // A group is 8 for its name, 4 for its count and 2 * 16 for its slots, or 44. The bound equals
    // the wire length here because short names leave room for a terminator in their padding.
    EXPECT_EQ(xdrsize_dak_hostslotinfo4group(&groups[0]), 8 + 4 + 2 * 16);
    EXPECT_EQ(xdrsize_dak_hostslotinfo4group2_reply(&reply2),
              8 + 2 * xdrsize_dak_hostslotinfo4group(&groups[0]));

    kivtest::NoLeak noLeak;
    dak_hostslotinfo4group_reply d1{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_hostslotinfo4group_reply>(rb, &d1));
    EXPECT_EQ(d1.value, 1);
    ASSERT_EQ(d1.entryCount, 2);
    EXPECT_STREQ(d1.entries[1].hostName, "h2");
    EXPECT_EQ(d1.entries[1].value2, 4);
    // This clear resets the count as well as the array. The other clears in this test leave their
    // counts as they were.
    dak_clear_hostslotinfo4groupReply(&d1);
    EXPECT_EQ(d1.entryCount, 0);
    EXPECT_EQ(d1.entries, nullptr);

    dak_hostslotinfo4group2_reply d2{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_hostslotinfo4group2_reply>(b2, &d2));
    EXPECT_EQ(d2.value, 7);
    ASSERT_EQ(d2.groupCount, 2);
    EXPECT_STREQ(d2.groups[1].groupName, "g");
    EXPECT_EQ(d2.groups[1].entries[0].value1, 1);
    EXPECT_EQ(dak_clear_hostslotinfo4group2_reply(&d2), &d2);
    EXPECT_EQ(d2.groupCount, 2);  // the count stays; the array is gone
    EXPECT_EQ(d2.groups, nullptr);
    // After the clear the record still claims 2 groups but has no array. Encoding must refuse
    // that, and a second clear must cope with it.
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_hostslotinfo4group2_reply>(&d2));
    EXPECT_EQ(dak_clear_hostslotinfo4group2_reply(&d2), &d2);

    dak_hostslotinfo4group g{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_hostslotinfo4group>(
        encodeBody<xdr_dak_hostslotinfo4group>(&groups[0]), &g));
    // The slots' names are released along with the array, but entryCount still says 2 afterwards.
    // Test the pointer, not the count, before walking a cleared group.
    dak_clear_hostslotinfo4group(&g);
    EXPECT_EQ(g.entryCount, 2);
    EXPECT_EQ(g.groupName, nullptr);
    EXPECT_EQ(g.entries, nullptr);
}

TEST(SlotAllocInfo, ConsumerAllocationInformationRoundTrips)
{
    dak_consumerhostallocinfo_req req{lit("/c"), 2};
    Bytes qb = encodeBody<xdr_dak_consumerhostallocinfo_req>(&req);
    EXPECT_EQ(qb, hex("00000002 2F630000 00000002"));
    EXPECT_EQ(xdrsize_dak_consumerhostallocinfo_req(&req), 12);
    {
        // The inner scope ends this check before the larger reply below is built.
        kivtest::NoLeak noLeak;
        dak_consumerhostallocinfo_req d{};
        ASSERT_TRUE(kivtest::decodeBody<xdr_dak_consumerhostallocinfo_req>(qb, &d));
        EXPECT_STREQ(d.consumerName, "/c");
        dak_clear_consumerhostallocinfo_req(&d);
        EXPECT_EQ(d.consumerName, nullptr);
        EXPECT_EQ(d.value, 2);
    }

    dak_consumerhostallocinfo_reply reply{2, infos};
    Bytes body = encodeBody<xdr_dak_consumerhostallocinfo_reply>(&reply);
    // Each record takes 8 for its name, 4 for its count and 2 * (8 + 8 + 4) for its entries, or
    // 52. With the reply's count that makes 108 bytes.
    EXPECT_EQ(body.size(), 4u + 2 * 52);
    EXPECT_EQ(xdrsize_dak_consumerhostallocinfo(&infos[0]), 8 + 4 + 2 * (8 + 8 + 4));
    EXPECT_EQ(xdrsize_dak_consumerhostallocinfo_reply(&reply),
              4 + 2 * xdrsize_dak_consumerhostallocinfo(&infos[0]));

    // The encoded body exists before the guard is set up, so its storage isn't part of the
    // comparison.
    kivtest::NoLeak noLeak;
    dak_consumerhostallocinfo_reply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_consumerhostallocinfo_reply>(body, &d));
    ASSERT_EQ(d.recordCount, 2);
    EXPECT_STREQ(d.records[1].entries[1].text2, "t4");
    EXPECT_EQ(d.records[1].entries[1].value, 4);
    // Both records' strings and entry arrays, and the record array, are released.
    EXPECT_EQ(dak_clear_consumerhostallocinfo_reply(&d), &d);
    EXPECT_EQ(d.records, nullptr);
    // Each clear returns its argument, so null in gives null out.
    EXPECT_EQ(dak_clear_consumerhostallocinfo_reply(nullptr), nullptr);
    EXPECT_EQ(dak_clear_consumerhostallocinfo(nullptr), nullptr);
    EXPECT_EQ(dak_clear_consumerhostallocinfo_req(nullptr), nullptr);
    EXPECT_EQ(dak_clear_hostslotinfo4group(nullptr), nullptr);
    EXPECT_EQ(dak_clear_hostslotinfo4group2_reply(nullptr), nullptr);
    EXPECT_EQ(dak_clear_hostslotinfo4groupReply(nullptr), nullptr);
}

TEST(SlotMisc, ResourcePlanSlotsTargetHostAndHostExtension)
{
    dak_resplan_inslots_req req{4, lit("plan")};
    Bytes rb = encodeBody<xdr_dak_resplan_inslots_req>(&req);
    // "plan" fills its word exactly, so no padding follows it.
    EXPECT_EQ(rb, hex("00000004 00000004 706C616E"));
    EXPECT_LE(rb.size(), static_cast<size_t>(xdrsize_dak_resplan_inslots_req(&req)));
    Decoded<xdr_dak_resplan_inslots_req> d(rb);
    EXPECT_STREQ(d->text, "plan");

    Bytes host = hex("00000005 686F7374 41000000");
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(host.data()), host.size(), XDR_DECODE);
    header h = kivtest::peerHeader();
    // This decoder returns the string itself instead of filling a record. The caller owns it and
    // releases it with std::free.
    char *target = xdr_targethost_a(&x, &h);
    xdr_destroy(&x);
    EXPECT_STREQ(target, "hostA");
    std::free(target);
    // Offers just the first 8 bytes of the same buffer. The length still says 5 but only 4 bytes
    // of text follow, so the result is null.
    xdrmem_create(&x, reinterpret_cast<char *>(host.data()), 8, XDR_DECODE);
    EXPECT_EQ(xdr_targethost_a(&x, &h), nullptr);
    xdr_destroy(&x);

    // A first field of 0 sends nothing but that field, and the text is dropped. With 1 the text
    // follows, but a null text, sent as length 0, comes back as null and not as the "" that a host
    // pair gives.
    struct Case {
        dak_host_extend ext;
        const char *wire;
        const char *decoded;
    } cases[] = {
        {{0, lit("ignored")}, "00000000", nullptr},
        {{1, nullptr}, "00000001 00000000", nullptr},
        {{1, lit("x")}, "00000001 00000001 78000000", "x"},
    };
    for (Case &c : cases) {
        Bytes b = encodeBody<xdr_dak_host_extend>(&c.ext);
        EXPECT_EQ(hexOf(b), hexOf(hex(c.wire)));
        Decoded<xdr_dak_host_extend> de(b);
        // EXPECT_STREQ takes null as equal only to null, so this tells a missing text from an
        // empty one.
        EXPECT_STREQ(de->text, c.decoded);
    }
}

TEST(SlotMisc, NullRecordsHaveNoBound)
{
    // One sum covers all eleven size functions, as a bound above 0 from any of them would show in
    // the total.
    EXPECT_EQ(xdrsize_dak_hostpair(nullptr) + xdrsize_dak_distancereq(nullptr)
                  + xdrsize_dak_hostslotinfo4group_req(nullptr)
                  + xdrsize_dak_hostslotinfo4group_reply(nullptr)
                  + xdrsize_dak_hostslotinfo4group(nullptr)
                  + xdrsize_dak_hostslotinfo4group2_reply(nullptr)
                  + xdrsize_dak_consumerhostallocinfo_req(nullptr)
                  + xdrsize_dak_hostgroupslotinfo(nullptr)
                  + xdrsize_dak_consumerhostallocinfo(nullptr)
                  + xdrsize_dak_consumerhostallocinfo_reply(nullptr)
                  + xdrsize_dak_resplan_inslots_req(nullptr),
              0);
}

TEST(SlotHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    Pairs p;
    // The pair codec works on a pointer to the pair's pointer. Encoded alone, the pair has no
    // length word in front, so its strings sit at 0 and 8.
    dak_hostpair *one = &p.p1;
    checkHostileDecodes<xdr_dak_hostpair>(encodeBody<xdr_dak_hostpair>(&one),
                                          {.lengthWords = {0, 8}});
    // The request takes the first two of the three pairs. 12 and 32 are the length words of the
    // pairs, and 16, 24, 36 and 44 those of the hosts inside them.
    dak_distancereq dist{lit("t"), 2, p.ptrs};
    checkHostileDecodes<xdr_dak_distancereq>(
        encodeBody<xdr_dak_distancereq>(&dist),
        {.lengthWords = {0, 12, 16, 24, 32, 36, 44}, .countWords = {8}});

    char *hosts[] = {lit("h1"), lit("h2")};
    dak_hostslotinfo4group_req sreq{lit("g"), 2, hosts, 5};
    checkHostileDecodes<xdr_dak_hostslotinfo4group_req>(
        encodeBody<xdr_dak_hostslotinfo4group_req>(&sreq),
        {.lengthWords = {0, 12, 20}, .countWords = {8}});
    dak_hostslotinfo4group_reply srep{1, 2, slots};
    checkHostileDecodes<xdr_dak_hostslotinfo4group_reply>(
        encodeBody<xdr_dak_hostslotinfo4group_reply>(&srep),
        {.lengthWords = {8, 24}, .countWords = {4}});
    checkHostileDecodes<xdr_dak_hostslotinfo4group>(
        encodeBody<xdr_dak_hostslotinfo4group>(&groups[0]),
        {.lengthWords = {0, 12, 28}, .countWords = {8}});
    // The groups start at 8 and 52, 44 bytes apart. Within each, the slot count is 8 bytes in and
    // the host names 12 and 28 bytes in, which gives the counts at 16 and 60.
    dak_hostslotinfo4group2_reply g2{7, 2, groups};
    checkHostileDecodes<xdr_dak_hostslotinfo4group2_reply>(
        encodeBody<xdr_dak_hostslotinfo4group2_reply>(&g2),
        {.lengthWords = {8, 20, 36, 52, 64, 80}, .countWords = {4, 16, 60}});

    dak_consumerhostallocinfo_req areq{lit("c"), 1};
    checkHostileDecodes<xdr_dak_consumerhostallocinfo_req>(
        encodeBody<xdr_dak_consumerhostallocinfo_req>(&areq), {.lengthWords = {0}});
    checkHostileDecodes<xdr_dak_hostgroupslotinfo>(
        encodeBody<xdr_dak_hostgroupslotinfo>(&entries[0]), {.lengthWords = {0, 8}});
    checkHostileDecodes<xdr_dak_consumerhostallocinfo>(
        encodeBody<xdr_dak_consumerhostallocinfo>(&infos[0]),
        {.lengthWords = {0, 12, 20, 32, 40}, .countWords = {8}});
    // The records start at 4 and 56, 52 bytes apart, with their entry counts 8 bytes in, at 12 and
    // 64. The value that ends each entry is plain data and isn't listed.
    dak_consumerhostallocinfo_reply arep{2, infos};
    checkHostileDecodes<xdr_dak_consumerhostallocinfo_reply>(
        encodeBody<xdr_dak_consumerhostallocinfo_reply>(&arep),
        {.lengthWords = {4, 16, 24, 36, 44, 56, 68, 76, 88, 96}, .countWords = {0, 12, 64}});

    dak_resplan_inslots_req rreq{1, lit("t")};
    checkHostileDecodes<xdr_dak_resplan_inslots_req>(
        encodeBody<xdr_dak_resplan_inslots_req>(&rreq), {.lengthWords = {4}});
    // The first field must be 1 here; with 0 the string wouldn't be sent and there would be no
    // length word at 4.
    dak_host_extend ext{1, lit("x")};
    checkHostileDecodes<xdr_dak_host_extend>(encodeBody<xdr_dak_host_extend>(&ext),
                                             {.lengthWords = {4}});
}
