// Allocation control requests of the multi-dimensional generation: information
// (317), free (319), reallocation (321), unit update (323) and release (326).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/md_control.h"

using namespace mdtest;

namespace {

kiv_releasereq_md releaseRequest(bool withExtras)
{
    kiv_releasereq_md r{};
    r.allocId = dup("a1");
    r.decisionIdCount = 2;
    r.decisionIds = kivtest::dupArray({"d1", "d2"});
    if (withExtras) {
        r.number1 = 3;
        r.textCount = 1;
        r.texts = kivtest::dupArray({"why"});
        r.lingerCount = 2;
        kiv_linger_md *g = lingerGroup(4, "d1");
        g->unit = unitOf({1.0});
        r.lingers = slots({g, (kiv_linger_md *)nullptr});
    }
    return r;
}

}  // namespace

TEST(MdAllocInfoReq, WithoutAFilterEightBytes)
{
    kiv_allocinforeq_md req{};
    Bytes wire = encodeBody<xdr_kiv_allocinforeq_md>(&req);
    EXPECT_EQ(hexOf(wire), "00000000 00000000");
    EXPECT_EQ(req.filter, nullptr);
    EXPECT_GE(xdrsize_kiv_allocinforeq_md(&req), 8);

    // Decoding always allocates the filter.
    kiv_allocinforeq_md back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_allocinforeq_md>(wire, &back));
    ASSERT_NE(back.filter, nullptr);
    EXPECT_STREQ(back.filter->value, "");
    release<xdr_kiv_allocinforeq_md>(&back);
    EXPECT_EQ(back.filter, nullptr);

    req.filter = make<kiv_allocation_filter_spec>();
    req.filter->field = 1;
    req.filter->value = dup("a1");
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_allocinforeq_md>(&req)), "00000001 00000002 61310000");
    EXPECT_EQ(xdrsize_kiv_allocinforeq_md(&req), 8 + 4 + 4);
    roundTripsAndHostile<xdr_kiv_allocinforeq_md>(&req, {12}, {.lengthWords = {4}});
    roundTripsAndHostile<xdr_kiv_allocation_filter_spec>(&req.filter, {12}, {.lengthWords = {4}});
    EXPECT_EQ(xdrsize_kiv_allocation_filter_spec(nullptr), 16);
    release<xdr_kiv_allocinforeq_md>(&req);
}

TEST(MdAllocFreeReq, TheGoldenMessage)
{
    kiv_allocfreereq_md req{};
    req.allocId = dup("a1");
    Bytes message = encodeMessage<xdr_kiv_allocfreereq_md>(319, &req);
    EXPECT_EQ(hexOf(message), hexOf(fixture("md_allocfreereq_319.hex")));
    EXPECT_EQ(xdrsize_kiv_allocfreereq_md(&req), 12);
    roundTripsAndHostile<xdr_kiv_allocfreereq_md>(&req, {12}, {.lengthWords = {0}});
    release<xdr_kiv_allocfreereq_md>(&req);
    EXPECT_EQ(req.allocId, nullptr);
}

TEST(MdReleaseReq, TwoDecisionIdsNoTextsNoLingers)
{
    kiv_releasereq_md req = releaseRequest(false);
    Bytes message = encodeMessage<xdr_kiv_releasereq_md>(326, &req);
    Bytes golden = fixture("md_releasereq_326.hex");
    EXPECT_EQ(hexOf(message), hexOf(golden));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_releasereq_md(&req)), message.size() - 28);
    kivtest::checkHostileDecodes<xdr_kiv_releasereq_md>(
        bodyOf(golden), {.lengthWords = {0, 16, 20, 28, 32}, .countWords = {12, 40, 44}});
    release<xdr_kiv_releasereq_md>(&req);
}

TEST(MdReleaseReq, LingersTravelFromVersionElevenAndAreAlwaysReleased)
{
    kiv_releasereq_md req = releaseRequest(true);
    Bytes v12 = encodeBody<xdr_kiv_releasereq_md>(&req, peerHeader(12));
    Bytes v10 = encodeBody<xdr_kiv_releasereq_md>(&req, peerHeader(10));
    EXPECT_EQ(hexOf(v10), hexOf(Bytes(v12.begin(), v12.begin() + v10.size())));

    kiv_releasereq_md back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_releasereq_md>(v10, &back, peerHeader(10)));
    EXPECT_EQ(back.textCount, 1);
    EXPECT_EQ(back.lingerCount, 0);
    EXPECT_EQ(back.lingers, nullptr);
    release<xdr_kiv_releasereq_md>(&back, 10);

    // A missing group travels as an empty element and comes back as a null slot; the
    // groups are released whatever the header says.
    ASSERT_TRUE(decodeBody<xdr_kiv_releasereq_md>(v12, &back, peerHeader(12)));
    ASSERT_EQ(back.lingerCount, 2);
    EXPECT_EQ(back.lingers[0]->number1, 4);
    EXPECT_EQ(back.lingers[1], nullptr);
    release<xdr_kiv_releasereq_md>(&back, 10);
    EXPECT_EQ(back.lingers, nullptr);
    EXPECT_EQ(back.lingerCount, 0);
    EXPECT_EQ(back.number1, 0);
    EXPECT_EQ(back.decisionIdCount, 0);

    expectBound<xdr_kiv_releasereq_md>(&req, xdrsize_kiv_releasereq_md(&req));
    roundTripsAndHostile<xdr_kiv_releasereq_md>(&req, {10, 11, 12});
    release<xdr_kiv_releasereq_md>(&req);
}

TEST(MdUpdateUnitReq, TheTwoIntsThenTheStringsThenTheUnit)
{
    kiv_updateunitreq_md req{};
    req.allocId = dup("a1");
    req.decisionId = dup("d1");
    req.number1 = 1;
    req.number2 = 2;
    req.requestId = dup("1700000000");
    req.unit = unitOf({4.0});
    Bytes message = encodeMessage<xdr_kiv_updateunitreq_md>(323, &req);
    Bytes golden = fixture("md_updateunitreq_323.hex");
    EXPECT_EQ(hexOf(message), hexOf(golden));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_updateunitreq_md(&req)), message.size() - 28);

    kiv_updateunitreq_md back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_updateunitreq_md>(bodyOf(golden), &back));
    EXPECT_STREQ(back.requestId, "1700000000");
    EXPECT_DOUBLE_EQ(back.unit->values[0]->value.d, 4.0);
    release<xdr_kiv_updateunitreq_md>(&back);
    EXPECT_EQ(back.unit, nullptr);
    EXPECT_EQ(back.number1, 0);

    kivtest::checkHostileDecodes<xdr_kiv_updateunitreq_md>(
        bodyOf(golden), {.lengthWords = {0, 8, 24, 28, 48}, .countWords = {44}});
    roundTripsAndHostile<xdr_kiv_updateunitreq_md>(&req, {10, 12});

    // No unit: the request still carries an empty one.
    kiv_free_kiv_unit(req.unit);
    req.unit = nullptr;
    Bytes noUnit = encodeBody<xdr_kiv_updateunitreq_md>(&req);
    EXPECT_EQ(hexOf(Bytes(noUnit.end() - 4, noUnit.end())), "00000000");
    expectBound<xdr_kiv_updateunitreq_md>(&req, xdrsize_kiv_updateunitreq_md(&req));
    release<xdr_kiv_updateunitreq_md>(&req);
}

TEST(MdReallocReq, TheControllersOneDemandWithTheUnitsStillWanted)
{
    kiv_reallocreq_md req{};
    req.allocId = dup("a1");
    req.lastDecisionId = dup("d7");
    req.subDemandCount = 1;
    req.subDemands = slots({demand("svc1", 2, "select(mem>1)", unitOf({1.0, 512.0}))});
    Bytes wire = encodeBody<xdr_kiv_reallocreq_md>(&req);
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 32)),
              hexOf(hex("00000002 61310000 00000000 00000000 00000000 00000002 64370000"
                        " 00000001")));
    kiv_reallocreq_md back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_reallocreq_md>(wire, &back));
    EXPECT_EQ(back.subDemands[0]->maxUnits, 2);
    EXPECT_STREQ(back.lastDecisionId, "d7");
    release<xdr_kiv_reallocreq_md>(&back);

    kiv_free_subdemand_md(req.subDemands[0]);
    req.subDemands[0] = fullDemand();
    expectBound<xdr_kiv_reallocreq_md>(&req, xdrsize_kiv_reallocreq_md(&req));
    roundTripsAndHostile<xdr_kiv_reallocreq_md>(&req, {10, 11, 12},
                                                {.lengthWords = {0, 20, 32}, .countWords = {28}});
    release<xdr_kiv_reallocreq_md>(&req);

    for (int size : {xdrsize_kiv_allocinforeq_md(nullptr), xdrsize_kiv_allocfreereq_md(nullptr),
                     xdrsize_kiv_reallocreq_md(nullptr), xdrsize_kiv_updateunitreq_md(nullptr),
                     xdrsize_kiv_releasereq_md(nullptr)})
        EXPECT_EQ(size, 0);
}
