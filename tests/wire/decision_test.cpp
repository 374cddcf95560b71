// Decision filters, the decision queries of both generations, their replies and the
// decision update request.
#include "wire/decision.h"

#include <gtest/gtest.h>

#include "tests/wire/codec_support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;
using kivtest::peerHeader;

TEST(DecisionRequest, FiltersTravelFieldFirstAndAMissingOneAsTheDefault)
{
    // Without filters the request is just its count word.
    kiv_decisioninforeq_md none{0, nullptr};
    EXPECT_EQ(encodeBody<xdr_kiv_decisioninforeq_md>(&none), hex("00000000"));
    kiv_decisioninforeq classicNone{0, nullptr};
    EXPECT_EQ(encodeBody<xdr_kiv_decisioninforeq>(&classicNone), hex("00000000"));

    // The struct holds value before field, but the wire has field first. The element length counts
    // its own word: 4 + 4 + (4 + 4) = 16 for "rack", and 12 for the null slot, sent as field 0
    // with an empty value.
    kiv_decision_filter_spec f{lit("rack"), 2};
    kiv_decision_filter_spec *filters[2] = {&f, nullptr};
    kiv_decisioninforeq_md req{2, filters};
    Bytes body = encodeBody<xdr_kiv_decisioninforeq_md>(&req);
    EXPECT_EQ(hexOf(body), hexOf(hex("00000002 00000010 00000002 00000004 7261636B "
                                     "0000000C 00000000 00000000")));
    // The size is an upper bound for the buffer, not the exact length: 8 + 20 + 20 = 48 here,
    // while the body takes 4 + 16 + 12 = 32 bytes. The null slot counts as 16 + 4.
    EXPECT_EQ(xdrsize_kiv_decisioninforeq_md(&req), 8 + (4 + 12 + 4) + (16 + 4));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_decisioninforeq_md(&req)));

    Decoded<xdr_kiv_decisioninforeq_md> d(body);
    ASSERT_EQ(d->filterCount, 2);
    EXPECT_EQ(d->filters[0]->field, 2);
    EXPECT_STREQ(d->filters[0]->value, "rack");
    // The null slot does not come back as null: the receiver gets a real record with the default
    // values.
    EXPECT_EQ(d->filters[1]->field, 0);
    EXPECT_STREQ(d->filters[1]->value, "");

    kiv_decisioninforeq classic{2, filters};
    Bytes cb = encodeBody<xdr_kiv_decisioninforeq>(&classic);
    // Both generations of the request must give the same bytes and the same size for the same
    // filters.
    EXPECT_EQ(cb, body);
    EXPECT_EQ(xdrsize_kiv_decisioninforeq(&classic), xdrsize_kiv_decisioninforeq_md(&req));
}

TEST(DecisionRequest, FreeingKeepsTheCountAndNullRecords)
{
    kivtest::NoLeak noLeak;
    kiv_decision_filter_spec f{lit("x"), 1};
    kiv_decision_filter_spec *filters[1] = {&f};
    kiv_decisioninforeq src{1, filters};
    kiv_decisioninforeq d{};
    Bytes body = encodeBody<xdr_kiv_decisioninforeq>(&src);
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_decisioninforeq>(body, &d));
    header h = peerHeader();
    kiv::xdrFree<xdr_kiv_decisioninforeq>(&d, &h);
    // The count outlives the array, so code that runs after a release must not loop up to
    // filterCount.
    EXPECT_EQ(d.filterCount, 1);
    EXPECT_EQ(d.filters, nullptr);

    char buf[4] = {};
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_FREE);
    // On freeing, the classic query and the update request accept a null record; the other four
    // codecs refuse it. Encoding a null record fails for those two as well, as checked below.
    EXPECT_TRUE(xdr_kiv_decisioninforeq(&x, nullptr, &h));
    EXPECT_TRUE(xdr_kiv_updatedecisionreq(&x, nullptr, &h));
    EXPECT_FALSE(xdr_kiv_decisioninforeq_md(&x, nullptr, &h));
    EXPECT_FALSE(xdr_kiv_decision_info_reply(&x, nullptr, &h));
    EXPECT_FALSE(xdr_kiv_dak_decision_info_reply(&x, nullptr, &h));
    EXPECT_FALSE(xdr_kiv_decision_filter_spec(&x, nullptr, &h));
    // The filter codec takes a pointer to the record pointer: a null location is refused, but a
    // location holding null is simply nothing to free.
    kiv_decision_filter_spec *empty = nullptr;
    EXPECT_TRUE(xdr_kiv_decision_filter_spec(&x, &empty, &h));
    xdr_destroy(&x);
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdr_kiv_decisioninforeq(&x, nullptr, &h));
    EXPECT_FALSE(xdr_kiv_updatedecisionreq(&x, nullptr, &h));
    xdr_destroy(&x);
    // A null filter still needs room because it is sent as a default one; null requests and
    // replies are sized 0.
    EXPECT_EQ(xdrsize_kiv_decision_filter_spec(nullptr), 16);
    EXPECT_EQ(xdrsize_kiv_decisioninforeq(nullptr) + xdrsize_kiv_decisioninforeq_md(nullptr)
                  + xdrsize_kiv_decision_info_reply(nullptr)
                  + xdrsize_kiv_dak_decision_info_reply(nullptr)
                  + xdrsize_kiv_updatedecisionreq(nullptr),
              0);
}

TEST(DecisionReply, TextsWithoutDecisions)
{
    // Texts are bare strings without an element length: count 2, "a" in 8 bytes, "bc" in 8, then a
    // decision count of 0, which leaves decisions null.
    Decoded<xdr_kiv_decision_info_reply> d(
        hex("00000002 00000001 61000000 00000002 62630000 00000000"));
    ASSERT_EQ(d->textCount, 2);
    EXPECT_STREQ(d->texts[1], "bc");
    EXPECT_EQ(d->decisionCount, 0);
    EXPECT_EQ(d->decisions, nullptr);
}

TEST(DecisionReply, DecisionsRoundTripAndFreeingEmptiesBothCounts)
{
    kiv_decision_md dec{};
    dec.decisionId = lit("d1");
    dec.allocId = lit("a1");
    dec.hostName = lit("h");
    dec.number1 = 4;
    // The null second entry checks that the encoder keeps the list at its announced length by
    // sending an empty decision in its place.
    kiv_decision_md *decisions[2] = {&dec, nullptr};
    char *texts[1] = {lit("t")};
    kiv_decision_info_reply reply{1, texts, 2, decisions};
    Bytes body = encodeBody<xdr_kiv_decision_info_reply>(&reply);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_decision_info_reply(&reply)));

    kivtest::NoLeak noLeak;
    kiv_decision_info_reply d{};
    header h = peerHeader();
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_decision_info_reply>(body, &d, h));
    ASSERT_EQ(d.decisionCount, 2);
    EXPECT_STREQ(d.decisions[0]->decisionId, "d1");
    EXPECT_STREQ(d.decisions[0]->hostName, "h");
    EXPECT_EQ(d.decisions[0]->number1, 4);
    ASSERT_NE(d.decisions[1], nullptr);  // sent as an empty decision
    EXPECT_STREQ(d.decisions[1]->decisionId, "");
    // Unlike the filter requests, this reply has both counts set to 0 along with its arrays.
    kiv::xdrFree<xdr_kiv_decision_info_reply>(&d, &h);
    EXPECT_EQ(d.textCount, 0);
    EXPECT_EQ(d.decisionCount, 0);
    EXPECT_EQ(d.decisions, nullptr);
}

TEST(DecisionReply, ClassicHostElementSkipsFieldsItDoesNotKnow)
{
    // One kiv_host element (extra1, hostName, extra3, extra4, extra2, slots) followed
    // by eight bytes a newer peer added.
    Bytes body = hex("00000001 00000028 00000000 00000002 68310000 00000000 00000000 "
                     "00000000 00000003 DEADBEEF CAFEBABE");
    // The element length 0x28 = 40 covers its own word, 28 bytes of known fields and the 8 added
    // ones. The decoder must use it to step over the rest of the element rather than stop after
    // slots.
    Decoded<xdr_kiv_dak_decision_info_reply> d(body);
    ASSERT_EQ(d->hostCount, 1);
    EXPECT_STREQ(d->hosts[0]->hostName, "h1");
    EXPECT_EQ(d->hosts[0]->slots, 3);

    // The struct order differs from the wire: hostName and slots come first here, whereas on the
    // wire extra1 precedes hostName and slots is last.
    kiv_host host{lit("h2"), 5, nullptr, nullptr, nullptr, nullptr};
    kiv_host *hosts[1] = {&host};
    kiv_dak_decision_info_reply reply{1, hosts};
    Bytes rb = encodeBody<xdr_kiv_dak_decision_info_reply>(&reply);
    EXPECT_LE(rb.size(), static_cast<size_t>(xdrsize_kiv_dak_decision_info_reply(&reply)));

    kivtest::NoLeak noLeak;
    kiv_dak_decision_info_reply r{};
    header h = peerHeader();
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_dak_decision_info_reply>(rb, &r, h));
    EXPECT_EQ(r.hosts[0]->slots, 5);
    kiv::xdrFree<xdr_kiv_dak_decision_info_reply>(&r, &h);
    EXPECT_EQ(r.hostCount, 1);  // the count stays
    EXPECT_EQ(r.hosts, nullptr);
}

TEST(DecisionUpdate, AbsentTextsTravelEmptyAndFreeingZeroesTheNumbers)
{
    kiv_updatedecisionreq req{lit("a1"), lit("d1"), nullptr, nullptr, 5, 6};
    Bytes body = encodeBody<xdr_kiv_updatedecisionreq>(&req);
    EXPECT_EQ(hexOf(body), hexOf(hex("00000002 61310000 00000002 64310000 00000000 00000000 "
                                     "00000005 00000006")));
    // Again an upper bound: four texts at 8 bytes and two numbers make 40, while the body is 32
    // because an absent text takes just its length word.
    EXPECT_EQ(xdrsize_kiv_updatedecisionreq(&req), 4 * 8 + 8);

    kivtest::NoLeak noLeak;
    kiv_updatedecisionreq d{};
    header h = peerHeader();
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_updatedecisionreq>(body, &d, h));
    EXPECT_STREQ(d.decisionId, "d1");
    // The text was null in the request and arrives as an empty string, so a receiver cannot tell
    // absent from empty.
    EXPECT_STREQ(d.text4, "");
    EXPECT_EQ(d.number2, 6);
    kiv::xdrFree<xdr_kiv_updatedecisionreq>(&d, &h);
    EXPECT_EQ(d.allocationId, nullptr);
    EXPECT_EQ(d.number1 + d.number2, 0);
}

TEST(DecisionHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    kiv_decision_filter_spec f{lit("rack"), 2};
    kiv_decision_filter_spec *fp = &f;
    // The filter is coded here without an element length, so field is at 0 and the length of
    // "rack" at 4.
    checkHostileDecodes<xdr_kiv_decision_filter_spec>(
        encodeBody<xdr_kiv_decision_filter_spec>(&fp), {.lengthWords = {4}});
    kiv_decision_filter_spec *filters[2] = {&f, &f};
    kiv_decisioninforeq_md req{2, filters};
    // The count is at 0 and each element takes 16 bytes, which puts the element lengths at 4 and
    // 20 and the value lengths at 12 and 28.
    checkHostileDecodes<xdr_kiv_decisioninforeq_md>(
        encodeBody<xdr_kiv_decisioninforeq_md>(&req),
        {.lengthWords = {4, 12, 20, 28}, .countWords = {0}});
    kiv_decisioninforeq classic{2, filters};
    // A failed decode must leave the record all zero, filterCount included, although an ordinary
    // release keeps that count.
    checkHostileDecodes<xdr_kiv_decisioninforeq>(
        encodeBody<xdr_kiv_decisioninforeq>(&classic),
        {.lengthWords = {4, 12, 20, 28}, .countWords = {0}});

    kiv_decision_md dec{};
    dec.decisionId = lit("d1");
    kiv_decision_md *decisions[1] = {&dec};
    char *texts[2] = {lit("a"), lit("bc")};
    kiv_decision_info_reply reply{2, texts, 1, decisions};
    // The two texts have their lengths at 4 and 12, the decision count is at 20, the decision's
    // element length at 24 and its first text length at 28. Its later words are overwritten too,
    // but may decode or fail.
    checkHostileDecodes<xdr_kiv_decision_info_reply>(
        encodeBody<xdr_kiv_decision_info_reply>(&reply),
        {.lengthWords = {4, 12, 24, 28}, .countWords = {0, 20}});

    kiv_host host{lit("h2"), 5, lit("e1"), nullptr, nullptr, nullptr};
    kiv_host *hosts[2] = {&host, &host};
    kiv_dak_decision_info_reply dreply{2, hosts};
    // A host element takes 36 bytes, so the second starts at 40. In each, the element length is
    // followed by the length of extra1 after 4 bytes and that of hostName after 12.
    checkHostileDecodes<xdr_kiv_dak_decision_info_reply>(
        encodeBody<xdr_kiv_dak_decision_info_reply>(&dreply),
        {.lengthWords = {4, 8, 16, 40, 44, 52}, .countWords = {0}});

    // All four texts are two characters long and take 8 bytes each, hence lengths at 0, 8, 16 and
    // 24. The two numbers after them accept any value and are not listed.
    kiv_updatedecisionreq upd{lit("a1"), lit("d1"), lit("t3"), lit("t4"), 5, 6};
    checkHostileDecodes<xdr_kiv_updatedecisionreq>(encodeBody<xdr_kiv_updatedecisionreq>(&upd),
                                                   {.lengthWords = {0, 8, 16, 24}});
}
