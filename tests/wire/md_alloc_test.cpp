// Multi-dimensional allocation requests, the registration record, decisions,
// allocation replies, allocations, reclaims and their information replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/md_alloc.h"

using namespace mdtest;

namespace {

kiv_allocreply_md *fullReply()
{
    kiv_allocreply_md *r = allocReply("a1", {fullDecision("d1", "hA"), fullDecision("d2", "hA"),
                                             fullDecision("d3", "hB")});
    r->text1 = dup("r1");
    r->hostAttrCount = 2;
    r->hostAttrs = slots({hostAttrs({attribute("ncpus", intValue(8))}),
                          hostAttrs({attribute("type", stringValue("X86_64"))})});
    r->textCount = 1;
    r->texts = kivtest::dupArray({"rt"});
    return r;
}

kiv_allocreq_md *fullRequest()
{
    kiv_allocreq_md *r = allocRequest("svc1");
    r->number1 = 1;
    r->number2 = 2;
    r->subDemandCount = 2;
    kiv_alloc_sub_demand_md *first = r->subDemands[0];
    std::free(r->subDemands);
    r->subDemands = slots({first, fullDemand()});
    r->reqAttr = reqAttrs({attribute("type", stringValue("X86_64"))});
    return r;
}

kiv_allocation_md *fullAllocation()
{
    kiv_allocation_md *a = allocation("a1", fullRequest(), {fullDecision("d1", "hA")});
    a->hostAttrCount = 1;
    a->hostAttrs = slots({hostAttrs({attribute("ncpus", intValue(8))})});
    a->textCount = 2;
    a->texts = kivtest::dupArray({"p", "q"});
    return a;
}

}  // namespace

TEST(MdAllocReq, OneDemandTwoDimensionsNoAttributesIsTheGoldenMessage)
{
    kiv_allocreq_md *req = allocRequest("svc1");
    Bytes message = encodeMessage<xdr_kiv_allocreq_md>(310, req);
    EXPECT_EQ(hexOf(message), hexOf(fixture("md_allocreq_310.hex")));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_allocreq_md(req)), message.size() - 28);

    kiv_allocreq_md back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_allocreq_md>(bodyOf(message), &back));
    EXPECT_STREQ(back.consumer, "/c");
    EXPECT_EQ(back.maxUnitsPerHost, -1);
    ASSERT_EQ(back.subDemandCount, 1);
    EXPECT_EQ(back.subDemands[0]->maxUnits, 3);
    EXPECT_DOUBLE_EQ(back.subDemands[0]->unit->values[1]->value.d, 2048.0);
    ASSERT_EQ(back.dimensionCount, 2);
    EXPECT_STREQ(back.dimensionNames[1], "mem");
    ASSERT_NE(back.reqAttr, nullptr);  // always allocated on decode
    EXPECT_EQ(back.reqAttr->attributeCount, 0);
    release<xdr_kiv_allocreq_md>(&back);
    kiv_allocreq_md zero{};
    EXPECT_EQ(std::memcmp(&back, &zero, sizeof(zero)), 0);

    // Word offsets in the body: the demand element at 44 (its unit count at 84, its
    // share-by-use element at 136), dimensionCount at 140, the attribute count at 172.
    kivtest::checkHostileDecodes<xdr_kiv_allocreq_md>(
        bodyOf(message),
        {.lengthWords = {0, 8, 16, 44, 48, 64, 88, 104, 136, 144, 148, 160, 164},
         .countWords = {40, 80, 84, 120, 132, 140, 172}});
    kiv_free_allocreq_md(req, 1);
}

TEST(MdAllocReq, RoundTripsOnBothSidesOfTheDemandGate)
{
    kiv_allocreq_md *req = fullRequest();
    expectBound<xdr_kiv_allocreq_md>(req, xdrsize_kiv_allocreq_md(req));
    roundTripsAndHostile<xdr_kiv_allocreq_md>(req, {10, 11, 12});
    // An older peer's request carries shorter demands.
    EXPECT_LT(encodeBody<xdr_kiv_allocreq_md>(req, peerHeader(10)).size(),
              encodeBody<xdr_kiv_allocreq_md>(req, peerHeader(11)).size());
    EXPECT_EQ(xdrsize_kiv_allocreq_md(nullptr), 0);
    XDR x;
    char buf[8];
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header hdr = peerHeader();
    EXPECT_FALSE(xdr_kiv_allocreq_md(&x, nullptr, &hdr));
    xdr_destroy(&x);
    kiv_free_allocreq_md(req, 1);
}

TEST(MdAllocReq, ReleaseWithOrWithoutMembers)
{
    // With members the demands' ratio pairs go too (LeakSanitizer).
    kiv_allocreq_md *req = fullRequest();
    req->subDemands[1]->subRatioCount = 1;
    req->subDemands[1]->subRatios = slots({make<kiv_sub_ratio>()});
    EXPECT_EQ(kiv_free_allocreq_md(req, 1), nullptr);

    // Without members only the record goes; the caller still holds the rest.
    req = allocRequest("keep");
    kiv_allocreq_md members = *req;
    kiv_free_allocreq_md(req, 0);
    EXPECT_STREQ(members.name, "keep");
    EXPECT_STREQ(members.dimensionNames[0], "ncpus");
    release<xdr_kiv_allocreq_md>(&members);
    EXPECT_EQ(kiv_free_allocreq_md(nullptr, 1), nullptr);
}

TEST(MdRegister, TheCallbackTableStaysAndAnEmptyElementLeavesARecordEmpty)
{
    kiv_registerreq reg{};
    reg.name = dup("kivsc");
    reg.description = dup("d");
    reg.flags = 2;
    reg.minutes = 5;
    Bytes wire = encodeBody<xdr_kiv_registerreq>(&reg);
    EXPECT_EQ(hexOf(wire),
              hexOf(hex("00000005 6b697673 63000000 00000001 64000000 00000002 00000005")));
    EXPECT_EQ(xdrsize_kiv_registerreq(&reg), 12 + 8 + 12);
    roundTripsAndHostile<xdr_kiv_registerreq>(&reg, {12}, {.lengthWords = {0, 12}});

    // Decoding keeps whatever callback table the caller put into the record.
    auto *table = reinterpret_cast<struct dak_callbacks *>(&reg);
    kiv_registerreq back{};
    back.callbacks = table;
    ASSERT_TRUE(decodeBody<xdr_kiv_registerreq>(wire, &back));
    EXPECT_EQ(back.callbacks, table);
    EXPECT_STREQ(back.name, "kivsc");
    release<xdr_kiv_registerreq>(&back);
    EXPECT_EQ(back.callbacks, table);
    EXPECT_FALSE(decodeBody<xdr_kiv_registerreq>(Bytes(wire.begin(), wire.end() - 4), &back));
    EXPECT_EQ(back.callbacks, table);
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.description, nullptr);

    // A registration reply whose first element is empty: the record keeps null
    // strings and zero ints and the next element is read.
    Bytes reply = hex("00000004 00000008 00000000");
    char *buf = static_cast<char *>(std::malloc(reply.size()));
    std::memcpy(buf, reply.data(), reply.size());
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(reply.size()), XDR_DECODE);
    header hdr = peerHeader();
    kiv_registerreq first{};
    kiv_allocation_md_info_reply second{};
    second.allocationCount = 9;
    EXPECT_TRUE(kiv::xdrElement<xdr_kiv_registerreq>(&x, &first, &hdr));
    EXPECT_TRUE(kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(&x, &second, &hdr));
    EXPECT_EQ(xdr_getpos(&x), reply.size());
    xdr_destroy(&x);
    std::free(buf);
    EXPECT_EQ(first.name, nullptr);
    EXPECT_EQ(first.flags, 0);
    EXPECT_EQ(second.allocationCount, 0);
    release<xdr_kiv_registerreq>(&reg);
}

TEST(MdDecision, AUnitOfTwoDoublesAndTheLingerElementFromVersionEleven)
{
    kiv_decision_md *d = decision("d1", "a1", "h1", unitOf({1.0, 2048.0}));
    Bytes golden = fixture("md_decision_unit2.hex");
    Bytes v12 = encodeBody<xdr_kiv_decision_md>(&d, peerHeader(12));
    EXPECT_EQ(hexOf(v12), hexOf(golden));
    // A peer of version 10 sends no linger element at all.
    Bytes v10 = encodeBody<xdr_kiv_decision_md>(&d, peerHeader(10));
    EXPECT_EQ(hexOf(v10), hexOf(Bytes(golden.begin(), golden.end() - 4)));

    for (auto [version, bytes] : {std::pair{10, v10}, std::pair{11, v12}}) {
        kiv_decision_md *back = nullptr;
        u_int consumed = 0;
        ASSERT_TRUE(decodeBody<xdr_kiv_decision_md>(bytes, &back, peerHeader(version), &consumed));
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_STREQ(back->hostName, "h1");
        EXPECT_EQ(back->unit->valueCount, 2);
        EXPECT_EQ(back->linger, nullptr);
        kiv_free_decision_md(back);
    }
    kivtest::checkHostileDecodes<xdr_kiv_decision_md>(
        golden, {.lengthWords = {0, 8, 16, 24, 32, 36, 44, 60, 88}, .countWords = {40, 76}});
    kiv_free_decision_md(d);
}

TEST(MdDecision, TextCountBeforeTheTwoIntsAndTheTextsAfter)
{
    kiv_decision_md *d = decision(nullptr, nullptr, nullptr, nullptr);
    d->textCount = 2;
    d->texts = kivtest::dupArray({"e1", "e2"});
    d->number2 = 12;
    d->number3 = 13;
    Bytes wire = encodeBody<xdr_kiv_decision_md>(&d);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000000 00000000 00000000 00000000 00000000 00000000"
                                     " 00000000 00000000"  // seven fields, an empty unit
                                     " 00000002 0000000c 0000000d"
                                     " 0000000c 00000002 65310000 0000000c 00000002 65320000"
                                     " 00000004")));
    kiv_free_decision_md(d);

    // A missing decision travels as an empty one, with the linger element from
    // version 11; the caller's pointer stays null.
    kiv_decision_md *none = nullptr;
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_decision_md>(&none, peerHeader(12))),
              hexOf(hex("00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                        " 00000000 00000000 00000000 00000000 00000004")));
    EXPECT_EQ(encodeBody<xdr_kiv_decision_md>(&none, peerHeader(10)).size(), 44u);
    EXPECT_EQ(none, nullptr);
    expectBound<xdr_kiv_decision_md>(&none, xdrsize_kiv_decision_md(nullptr));
}

TEST(MdDecision, RoundTripsWithItsLingerAtEveryGateSide)
{
    kiv_decision_md *d = fullDecision("d1", "hA");
    expectBound<xdr_kiv_decision_md>(&d, xdrsize_kiv_decision_md(d));
    roundTripsAndHostile<xdr_kiv_decision_md>(&d, {10, 11, 12});

    // A decision's group is released whatever header the free direction is given.
    Bytes wire = encodeBody<xdr_kiv_decision_md>(&d);
    kiv_decision_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_decision_md>(wire, &back, peerHeader(12)));
    ASSERT_NE(back->linger, nullptr);
    release<xdr_kiv_decision_md>(&back, 10);
    EXPECT_EQ(back, nullptr);

    kiv_decision_md **list = slots({fullDecision("x", "h"), (kiv_decision_md *)nullptr, d});
    kiv_free_decision_array_md(list, 3);
    kiv_decision_md **kept = slots({fullDecision("y", "h")});
    kiv_free_decision_array_md(kept, 0);  // nothing for a count of 0
    kiv_free_decision_md(kept[0]);
    std::free(kept);
}

TEST(MdAllocReply, TheGoldenGrantAndItsRelease)
{
    kiv_allocreply_md *r = allocReply("a1", {decision("d1", "a1", "h1", unitOf({1.0, 2048.0}))});
    r->hostAttrCount = 1;
    r->hostAttrs = slots({hostAttrs({attribute("ncpus", intValue(4))})});
    Bytes message = encodeMessage<xdr_kiv_allocreply_md>(312, &r);
    Bytes golden = fixture("md_allocreply_312.hex");
    EXPECT_EQ(hexOf(message), hexOf(golden));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_allocreply_md(r)), message.size() - 28);

    kiv_allocreply_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_allocreply_md>(bodyOf(golden), &back));
    EXPECT_STREQ(back->clientName, "kivsc");
    ASSERT_EQ(back->decisionCount, 1);
    EXPECT_STREQ(back->decisions[0]->decisionId, "d1");
    ASSERT_EQ(back->hostAttrCount, 1);
    EXPECT_EQ(back->hostAttrs[0]->attributes[0]->value.value.i, 4);
    EXPECT_EQ(kiv_free_allocreply_md(back), nullptr);
    kivtest::checkHostileDecodes<xdr_kiv_allocreply_md>(
        bodyOf(golden), {.lengthWords = {0, 8, 12, 28, 128, 136, 140}, .countWords = {24, 124, 132, 160}});
    kiv_free_allocreply_md(r);
    EXPECT_EQ(kiv_free_allocreply_md(nullptr), nullptr);
}

TEST(MdAllocReply, HostListsPerDistinctHostRoundTrip)
{
    // Decisions on hosts A, A and B carry two attribute lists, A's first.
    kiv_allocreply_md *r = fullReply();
    Bytes wire = encodeBody<xdr_kiv_allocreply_md>(&r);
    kiv_allocreply_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_allocreply_md>(wire, &back));
    ASSERT_EQ(back->hostAttrCount, 2);
    EXPECT_STREQ(back->hostAttrs[0]->attributes[0]->name, "ncpus");
    EXPECT_STREQ(back->hostAttrs[1]->attributes[0]->value.value.str, "X86_64");
    kiv_free_allocreply_md(back);

    expectBound<xdr_kiv_allocreply_md>(&r, xdrsize_kiv_allocreply_md(r));
    roundTripsAndHostile<xdr_kiv_allocreply_md>(&r, {10, 12});
    kiv_allocreply_md *none = nullptr;
    XDR x;
    char buf[16];
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header hdr = peerHeader();
    EXPECT_FALSE(xdr_kiv_allocreply_md(&x, &none, &hdr));
    xdr_destroy(&x);
    kiv_free_allocreply_md(r);
}

TEST(MdAllocation, ANullRequestTravelsAsAnEmptyOne)
{
    kiv_allocation_md *a = allocation("a9", nullptr, {});
    Bytes wire = encodeBody<xdr_kiv_allocation_md>(&a);
    EXPECT_EQ(hexOf(wire),
              hexOf(hex("00000002 61390000"
                        " 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                        " 00000000 00000000 00000000"  // the empty request
                        " 00000002 78310000 00000002 78320000 00000000 00000000 00000000")));
    EXPECT_EQ(a->request, nullptr);
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_allocation_md(a)), wire.size());

    kiv_allocation_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_allocation_md>(wire, &back));
    ASSERT_NE(back->request, nullptr);
    EXPECT_STREQ(back->request->name, "");
    EXPECT_EQ(back->request->subDemandCount, 0);
    ASSERT_NE(back->request->reqAttr, nullptr);
    EXPECT_STREQ(back->text2, "x2");
    kiv_free_allocation_md(back);
    kiv_free_allocation_md(a);
}

TEST(MdAllocation, RoundTripsAndInformationReplies)
{
    kiv_allocation_md *a = fullAllocation();
    expectBound<xdr_kiv_allocation_md>(&a, xdrsize_kiv_allocation_md(a));
    roundTripsAndHostile<xdr_kiv_allocation_md>(&a, {10, 11, 12});

    kiv_allocation_md_info_reply info{};
    info.allocationCount = 2;
    info.allocations = slots({a, allocation("a2", nullptr, {})});
    expectBound<xdr_kiv_allocation_md_info_reply>(&info,
                                                  xdrsize_kiv_allocation_md_info_reply(&info));
    roundTripsAndHostile<xdr_kiv_allocation_md_info_reply>(&info, {10, 12}, {.countWords = {0}});

    kiv_reclaim_md_info_reply reclaims{};
    reclaims.reclaimCount = 1;
    reclaims.reclaims = slots({reclaim("r", {fullDecision("d9", "hA")})});
    expectBound<xdr_kiv_reclaim_md_info_reply>(&reclaims, xdrsize_kiv_reclaim_md_info_reply(&reclaims));
    roundTripsAndHostile<xdr_kiv_reclaim_md_info_reply>(&reclaims, {10, 12}, {.countWords = {0}});
    expectBound<xdr_kiv_reclaim_md>(&reclaims.reclaims[0],
                                    xdrsize_kiv_reclaim_md(reclaims.reclaims[0]));
    roundTripsAndHostile<xdr_kiv_reclaim_md>(&reclaims.reclaims[0], {10, 12},
                                             {.lengthWords = {0}, .countWords = {12}});

    // A reply with no allocations is the single int 0.
    kiv_allocation_md_info_reply empty{};
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_allocation_md_info_reply>(&empty)), "00000000");
    EXPECT_EQ(xdrsize_kiv_allocation_md_info_reply(&empty), 4);

    kiv_free_allocation_md_array(info.allocations, info.allocationCount);
    kiv_free_reclaim_md_array(reclaims.reclaims, reclaims.reclaimCount);
    EXPECT_EQ(kiv_free_allocation_md_array(nullptr, 1), nullptr);
    EXPECT_EQ(kiv_free_reclaim_md_array(nullptr, 1), nullptr);
    EXPECT_EQ(kiv_free_allocation_md(nullptr), nullptr);
    EXPECT_EQ(kiv_free_reclaim_md(nullptr), nullptr);
    EXPECT_EQ(xdrsize_kiv_allocation_md(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_allocreply_md(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_reclaim_md(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_registerreq(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_allocation_md_info_reply(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_reclaim_md_info_reply(nullptr), 0);
}
