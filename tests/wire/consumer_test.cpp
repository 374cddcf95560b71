// Consumer trees, resource-plan requests, consumer properties and the consumer reply.
#include "wire/consumer.h"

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

// Encodes small records with known contents, compares the bytes with hex text, a size or a
// fixture, and decodes them at the same peer version to see which fields arrive and which stay
// null or zero. The source records point at string literals and at these shared lists, so they may
// be encoded but must not reach a free or clear function. Decoded records own heap memory: Decoded
// frees them at the end of its scope, while the tests of freeing hold them bare under a NoLeak
// guard. The offsets for damaged input follow from fullProp.
char *listAB[] = {lit("a"), lit("b")};
char *listC[] = {lit("c")};
// A list with one empty string is not an empty list: it sends a count of 1 and a length word of 0,
// and must come back with one element.
char *listEmpty[] = {lit("")};
char *listD[] = {lit("d")};
char *listEF[] = {lit("e"), lit("f")};

// The lists and texts have different contents, so two swapped fields show up. The offsets and
// sizes used further down depend on these exact strings; if one changes its padded length, they
// have to be worked out again.
dak_consumer_prop fullProp()
{
    dak_consumer_prop p{};
    p.consumerName = lit("cons");
    p.list1Count = 2;
    p.list1 = listAB;
    p.list2Count = 1;
    p.list2 = listC;
    p.list3Count = 1;
    p.list3 = listEmpty;
    p.text1 = lit("t1");
    p.value1 = 5;
    // Negative, to see that the sign survives the trip.
    p.value2 = -6;
    p.text2 = lit("t2");
    p.list4Count = 1;
    p.list4 = listD;
    p.list5Count = 2;
    p.list5 = listEF;
    return p;
}

// Compares a decoded list with the wanted strings; when none are wanted the pointer has to be null
// as well. A failing ASSERT leaves just this helper, so a wrong count keeps the loop from running
// past the list, but the calling test goes on.
void expectList(int count, char **list, std::initializer_list<const char *> want)
{
    ASSERT_EQ(count, static_cast<int>(want.size()));
    if (want.size() == 0) {
        EXPECT_EQ(list, nullptr);
        return;
    }
    ASSERT_NE(list, nullptr);
    int i = 0;
    for (const char *w : want)
        EXPECT_STREQ(list[i++], w);
}

// Offsets of fullProp() at version 10 or more: strings' length words, list counts.
const std::vector<size_t> kPropLengths = {0, 12, 20, 32, 44, 48, 64, 76, 88, 96};
// "cons" fills bytes 0 to 7, so the first count is at 8. "a" and "b" take 8 bytes each from 12,
// which puts the second at 28; "c" puts the third at 40. After the texts and values, the counts of
// list4 and list5 are at 72 and 84.
const std::vector<size_t> kPropCounts = {8, 28, 40, 72, 84};

// Moves offsets to where they lie when the record is embedded further into a larger one, as a
// property is in a reply.
std::vector<size_t> shifted(const std::vector<size_t> &v, size_t by)
{
    std::vector<size_t> out;
    for (size_t o : v)
        out.push_back(o + by);
    return out;
}

}  // namespace

TEST(ConsumerRequests, GoldenMessagesTheControllerSends)
{
    // encodeMessage starts with a version 5 header and relies on xdr_encodemsg to raise it to 12.
    // The sort flag is therefore part of this message, although its value is 0.
    dak_consumertreereq tree{3, 0};
    EXPECT_EQ(kivtest::encodeMessage<xdr_dak_consumertreereq>(&tree, 67),
              kivtest::fixture("consumertree_req_67.hex"));

    kiv_resplanreq plan{lit("p1"), lit("md"), 1, 0};
    EXPECT_EQ(kivtest::encodeMessage<xdr_kiv_resplanreq>(&plan, 343),
              kivtest::fixture("resplan_req_343.hex"));
}

TEST(ConsumerRequests, ConsumerTreeRequestGainsItsSortFlagAtVersion9)
{
    struct Case {
        int version;
        const char *wire;
    } cases[] = {{8, "00000003"}, {9, "00000003 00000001"}, {12, "00000003 00000001"}};
    for (const Case &c : cases) {
        // The flag is 1 in the source, so its loss at version 8 is visible: four bytes are sent
        // and the decoded flag is 0.
        dak_consumertreereq req{3, 1};
        Bytes body = encodeBody<xdr_dak_consumertreereq>(&req, peerHeader(c.version));
        EXPECT_EQ(hexOf(body), hexOf(hex(c.wire))) << "version " << c.version;
        EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_consumertreereq(&req)));
        Decoded<xdr_dak_consumertreereq> d(body, c.version);
        EXPECT_EQ(d->selector, 3);
        EXPECT_EQ(d->sortConsumers, c.version >= 9 ? 1 : 0);
    }
    // Done-when form: selector 3 under version 12 and 8.
    dak_consumertreereq ctl{3, 0};
    EXPECT_EQ(encodeBody<xdr_dak_consumertreereq>(&ctl, peerHeader(12)),
              hex("00000003 00000000"));
    EXPECT_EQ(encodeBody<xdr_dak_consumertreereq>(&ctl, peerHeader(8)), hex("00000003"));
}

TEST(ConsumerRequests, FixedBoundsHoldEvenForNullRecords)
{
    // The first two bounds do not depend on the record: two ints make 8 and one int makes 4. The
    // other size functions give 0 for a null record.
    EXPECT_EQ(xdrsize_dak_consumertreereq(nullptr), 8);
    EXPECT_EQ(xdrsize_dak_consumerreq(nullptr), 4);
    EXPECT_EQ(xdrsize_dak_resplanreq(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_resplanreq(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_set_consumertree_req(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_set_consumertree_req(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_consumer_prop(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_consumer_prop_ext(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_consumer_reply(nullptr), 0);

    dak_consumerreq req{-7};
    // A negative selector keeps its value: -7 is sent as FFFFFFF9.
    Bytes body = encodeBody<xdr_dak_consumerreq>(&req);
    EXPECT_EQ(body, hex("FFFFFFF9"));
    Decoded<xdr_dak_consumerreq> d(body);
    EXPECT_EQ(d->selector, -7);
}

TEST(ConsumerRequests, ResourcePlanRequestsFollowTheirVersionGates)
{
    // The older form is dak_resplanreq, the newer kiv_resplanreq with one more int. The plan name
    // is sent at each version tried, the scheduler name from 7 and the options from 9, so the
    // older form grows from 8 to 16 to 20 bytes and the newer one ends at 24.
    struct Case {
        int version;
        const char *older;
        const char *newer;
    } cases[] = {
        {6, "00000002 70310000", "00000002 70310000"},
        {7, "00000002 70310000 00000002 6D640000", "00000002 70310000 00000002 6D640000"},
        {8, "00000002 70310000 00000002 6D640000", "00000002 70310000 00000002 6D640000"},
        {9, "00000002 70310000 00000002 6D640000 00000001",
         "00000002 70310000 00000002 6D640000 00000001 00000002"},
        {12, "00000002 70310000 00000002 6D640000 00000001",
         "00000002 70310000 00000002 6D640000 00000001 00000002"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        dak_resplanreq older{lit("p1"), lit("md"), 1};
        kiv_resplanreq newer{lit("p1"), lit("md"), 1, 2};
        Bytes ob = encodeBody<xdr_dak_resplanreq>(&older, peerHeader(c.version));
        Bytes nb = encodeBody<xdr_kiv_resplanreq>(&newer, peerHeader(c.version));
        EXPECT_EQ(hexOf(ob), hexOf(hex(c.older)));
        EXPECT_EQ(hexOf(nb), hexOf(hex(c.newer)));
        EXPECT_LE(ob.size(), static_cast<size_t>(xdrsize_dak_resplanreq(&older)));
        EXPECT_LE(nb.size(), static_cast<size_t>(xdrsize_kiv_resplanreq(&newer)));

        Decoded<xdr_kiv_resplanreq> d(nb, c.version);
        EXPECT_STREQ(d->planName, "p1");
        // EXPECT_STREQ treats null as equal to null but not to an empty string, so below version 7
        // the name really has to be null.
        EXPECT_STREQ(d->schedulerName, c.version >= 7 ? "md" : nullptr);
        EXPECT_EQ(d->option, c.version >= 9 ? 1 : 0);
        EXPECT_EQ(d->option2, c.version >= 9 ? 2 : 0);
        Decoded<xdr_dak_resplanreq> o(ob, c.version);
        EXPECT_STREQ(o->schedulerName, c.version >= 7 ? "md" : nullptr);
    }
    // Done-when: plan p1, scheduler "md", option 1, option2 0 under version 12.
    kiv_resplanreq ctl{lit("p1"), lit("md"), 1, 0};
    EXPECT_EQ(encodeBody<xdr_kiv_resplanreq>(&ctl),
              hex("00000002 70310000 00000002 6D640000 00000001 00000000"));
}

TEST(ConsumerRequests, SetConsumerTreeCarriesItsAuxiliaryFieldsFromVersion9)
{
    // Versions 8 and 9 are the two sides of the gate. Below it both forms are the same 16 bytes;
    // from 9 on the dak form has 28 and the kiv form 32, the difference being auxValue2.
    for (int version : {8, 9, 12}) {
        SCOPED_TRACE("version " + std::to_string(version));
        dak_setcsmtree older{lit("/a/b"), lit("<x/>"), lit("aux"), 4};
        kiv_setcsmtree newer{lit("/a/b"), lit("<x/>"), lit("aux"), 4, 1};
        Bytes ob = encodeBody<xdr_dak_setcsmtree>(&older, peerHeader(version));
        Bytes nb = encodeBody<xdr_kiv_setcsmtree>(&newer, peerHeader(version));
        // path 8, text 8; from version 9 auxText 8 and auxValue 4 (and auxValue2 4)
        EXPECT_EQ(ob.size(), version >= 9 ? 28u : 16u);
        EXPECT_EQ(nb.size(), version >= 9 ? 32u : 16u);
        EXPECT_LE(ob.size(), static_cast<size_t>(xdrsize_dak_set_consumertree_req(&older)));
        EXPECT_LE(nb.size(), static_cast<size_t>(xdrsize_kiv_set_consumertree_req(&newer)));

        Decoded<xdr_kiv_setcsmtree> d(nb, version);
        EXPECT_STREQ(d->consumerPath, "/a/b");
        EXPECT_STREQ(d->text, "<x/>");
        EXPECT_STREQ(d->auxText, version >= 9 ? "aux" : nullptr);
        EXPECT_EQ(d->auxValue, version >= 9 ? 4 : 0);
        EXPECT_EQ(d->auxValue2, version >= 9 ? 1 : 0);
        Decoded<xdr_dak_setcsmtree> o(ob, version);
        EXPECT_STREQ(o->auxText, version >= 9 ? "aux" : nullptr);
    }
}

TEST(ConsumerRequests, SetConsumerTreeFreedWithAnotherHeaderReleasesEverything)
{
    // Declared first and so destroyed last: by then body has given back its memory too, and the
    // comparison is not disturbed by it.
    kivtest::NoLeak noLeak;
    kiv_setcsmtree src{lit("/a"), lit("t"), lit("aux"), 0, 0};
    Bytes body = encodeBody<xdr_kiv_setcsmtree>(&src);
    // A bare record is used because Decoded would free it with the header it was decoded with, and
    // this test needs two different ones.
    kiv_setcsmtree d{};
    header h12 = peerHeader(12);
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_setcsmtree>(body, &d, h12));
    header h8 = peerHeader(8);  // auxText is released whatever the version
    kiv::xdrFree<xdr_kiv_setcsmtree>(&d, &h8);
    EXPECT_EQ(d.auxText, nullptr);
}

TEST(ConsumerTreeReply, TextRoundTrips)
{
    // This reply has no struct around it. The record is the char pointer itself, so the codec gets
    // the address of a pointer, and d.rec is the decoded text.
    char *text = lit("<DistributionPolicyConfiguration/>");
    Bytes body = encodeBody<xdr_dak_csmtree_reply>(&text);
    Decoded<xdr_dak_csmtree_reply> d(body);
    EXPECT_STREQ(d.rec, text);

    XDR x;
    // The first call has a stream but no record, the second a record but no stream. Both have to
    // report failure.
    xdrmem_create(&x, nullptr, 0, XDR_DECODE);
    EXPECT_FALSE(xdr_dak_csmtree_reply(&x, nullptr));
    EXPECT_FALSE(xdr_dak_csmtree_reply(nullptr, &text));
    xdr_destroy(&x);
}

TEST(ConsumerProperties, FieldsFollowTheirVersionGates)
{
    // The record takes 64 bytes at version 6. From 7 on text2 adds 8; from 10 on list4 adds 4 + 8
    // and list5 adds 4 + 8 + 8, which gives 104.
    struct Case {
        int version;
        size_t size;
    } cases[] = {{6, 64}, {7, 72}, {9, 72}, {10, 104}, {12, 104}};
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        dak_consumer_prop p = fullProp();
        Bytes body = encodeBody<xdr_dak_consumer_prop>(&p, peerHeader(c.version));
        EXPECT_EQ(body.size(), c.size);
        EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_consumer_prop(&p)));

        Decoded<xdr_dak_consumer_prop> d(body, c.version);
        EXPECT_STREQ(d->consumerName, "cons");
        expectList(d->list1Count, d->list1, {"a", "b"});
        expectList(d->list2Count, d->list2, {"c"});
        expectList(d->list3Count, d->list3, {""});
        EXPECT_STREQ(d->text1, "t1");
        EXPECT_EQ(d->value1, 5);
        EXPECT_EQ(d->value2, -6);
        EXPECT_STREQ(d->text2, c.version >= 7 ? "t2" : nullptr);
        if (c.version >= 10) {
            expectList(d->list4Count, d->list4, {"d"});
            expectList(d->list5Count, d->list5, {"e", "f"});
        } else {
            // Lists that were not sent must end as count 0 with a null pointer, so that no count
            // promises elements that are not there.
            expectList(d->list4Count, d->list4, {});
            expectList(d->list5Count, d->list5, {});
        }
    }
}

TEST(ConsumerProperties, FreedWithAnOlderHeaderEveryListIsReleased)
{
    kivtest::NoLeak noLeak;
    dak_consumer_prop src = fullProp();
    // Decoded at the default version with its fields complete, then freed with a version 6 header,
    // under which text2, list4 and list5 are not sent. The free direction has to ignore the
    // version gates, or these three would leak.
    dak_consumer_prop d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_consumer_prop>(encodeBody<xdr_dak_consumer_prop>(&src),
                                                           &d));
    header h6 = peerHeader(6);
    kiv::xdrFree<xdr_dak_consumer_prop>(&d, &h6);
    EXPECT_EQ(d.list5, nullptr);
    EXPECT_EQ(d.text2, nullptr);
}

TEST(ConsumerProperties, EmptyRecordEncodesAsCountsAndEmptyStrings)
{
    // A null string goes out as a length word of 0 and an empty list as a count of 0. With the two
    // values that makes ten words, or 40 bytes.
    dak_consumer_prop p{};
    p.value1 = 1;
    p.value2 = 2;
    EXPECT_EQ(hexOf(encodeBody<xdr_dak_consumer_prop>(&p)),
              hexOf(hex("00000000 00000000 00000000 00000000 00000000 00000001 00000002 "
                        "00000000 00000000 00000000")));
    // A negative count is followed by nothing and decodes as it stands.
    Decoded<xdr_dak_consumer_prop> d(
        hex("00000000 FFFFFFFF 00000000 00000000 00000000 00000001 00000002"), 6);
    // The seven words are the version 6 form, and the second one is the count. Decoded also checks
    // that the input was consumed to its end, so the fields behind the negative count were read
    // from their proper places.
    EXPECT_EQ(d->list1Count, -1);
    EXPECT_EQ(d->list1, nullptr);
}

TEST(ConsumerProperties, ExtendedRecordNeedsItsAdditionalNumbers)
{
    // The additional record is not optional: with a null pointer the encoder fails and does not
    // send zeros in its place.
    dak_consumer_prop_ext p{fullProp(), nullptr};
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_consumer_prop_ext>(&p));

    dak_consumer_additional_prop add{1, 2, 3, -4};
    p.additional = &add;
    // The property takes 104 bytes and the four numbers 16. They come last, with -4 as FFFFFFFC.
    Bytes body = encodeBody<xdr_dak_consumer_prop_ext>(&p);
    ASSERT_EQ(body.size(), 120u);
    EXPECT_EQ(Bytes(body.end() - 16, body.end()), hex("00000001 00000002 00000003 FFFFFFFC"));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_consumer_prop_ext(&p)));
    EXPECT_EQ(xdrsize_dak_consumer_prop_ext(&p), xdrsize_dak_consumer_prop(&p.prop) + 16);

    // The four numbers travel whatever the peer version.
    Bytes old = encodeBody<xdr_dak_consumer_prop_ext>(&p, peerHeader(6));
    // At version 6 the property shrinks to 64 bytes and the numbers follow directly behind it. The
    // decoder allocates the record that additional points to.
    Decoded<xdr_dak_consumer_prop_ext> d(old, 6);
    ASSERT_NE(d->additional, nullptr);
    EXPECT_EQ(d->additional->extra4, -4);
    EXPECT_STREQ(d->prop.consumerName, "cons");
    EXPECT_EQ(d->prop.text2, nullptr);
}

TEST(ConsumerProperties, ClearFunctionsReleaseAndKeepValues)
{
    kivtest::NoLeak noLeak;
    dak_consumer_prop_ext src{fullProp(), nullptr};
    dak_consumer_additional_prop add{1, 2, 3, 4};
    src.additional = &add;
    Bytes body = encodeBody<xdr_dak_consumer_prop_ext>(&src);
    // Clearing frees memory, so it is tried on a decoded record. src points at literals and at a
    // record on the stack, which must not be freed.
    dak_consumer_prop_ext d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_consumer_prop_ext>(body, &d));
    EXPECT_EQ(dak_clear_consumerprop_ext(&d), &d);
    EXPECT_EQ(d.additional, nullptr);
    EXPECT_EQ(d.prop.consumerName, nullptr);
    EXPECT_EQ(d.prop.list5, nullptr);
    // The counts go to 0 together with the lists, while value1 and value2 keep what was decoded.
    // That leaves a record which can be cleared again.
    EXPECT_EQ(d.prop.list1Count + d.prop.list2Count + d.prop.list3Count + d.prop.list4Count
                  + d.prop.list5Count,
              0);
    EXPECT_EQ(d.prop.value1, 5);
    EXPECT_EQ(d.prop.value2, -6);
    EXPECT_EQ(dak_clear_consumerprop_ext(&d), &d);  // a second clear finds nothing
    // The clear functions return their argument, and for null that is null.
    EXPECT_EQ(dak_clear_consumerprop(nullptr), nullptr);
    EXPECT_EQ(dak_clear_consumerprop_ext(nullptr), nullptr);
    EXPECT_EQ(dak_clear_consumer_reply(nullptr), nullptr);
}

TEST(ConsumerReply, ValueTravelsBeforeTheCount)
{
    // In the struct the value is the last member, but on the wire it comes first: {0, nullptr, 9}
    // is sent as 9 and then the count 0. With no elements a null array is accepted.
    dak_consumer_reply empty{0, nullptr, 9};
    Bytes body = encodeBody<xdr_dak_consumer_reply>(&empty);
    EXPECT_EQ(body, hex("00000009 00000000"));
    EXPECT_EQ(xdrsize_dak_consumer_reply(&empty), 8);

    dak_consumer_additional_prop add{1, 2, 3, 4};
    // Both elements may point at the same add because encoding just reads it. The second one needs
    // it although its property is empty, since encoding fails without the additional numbers.
    dak_consumer_prop_ext props[2] = {{fullProp(), &add}, {dak_consumer_prop{}, &add}};
    props[1].prop.consumerName = lit("second");
    dak_consumer_reply reply{2, props, 7};
    body = encodeBody<xdr_dak_consumer_reply>(&reply);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_consumer_reply(&reply)));
    Decoded<xdr_dak_consumer_reply> d(body);
    EXPECT_EQ(d->value, 7);
    ASSERT_EQ(d->propCount, 2);
    EXPECT_STREQ(d->props[0].prop.consumerName, "cons");
    EXPECT_STREQ(d->props[1].prop.consumerName, "second");
    EXPECT_EQ(d->props[1].additional->extra3, 3);
}

TEST(ConsumerReply, ClearKeepsTheCountAndASecondEncodeFails)
{
    kivtest::NoLeak noLeak;
    dak_consumer_additional_prop add{1, 2, 3, 4};
    dak_consumer_prop_ext props[1] = {{fullProp(), &add}};
    dak_consumer_reply src{1, props, 7};
    Bytes body = encodeBody<xdr_dak_consumer_reply>(&src);
    dak_consumer_reply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_consumer_reply>(body, &d));
    EXPECT_EQ(dak_clear_consumer_reply(&d), &d);
    // Clearing a property zeroes its counts, but clearing a reply keeps propCount. The reply then
    // claims one element without having an array, so it must not be encoded as it stands; the
    // encoder answers with a failure.
    EXPECT_EQ(d.propCount, 1);
    EXPECT_EQ(d.props, nullptr);
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_consumer_reply>(&d));
    // The kept count is still 1, so the function has to notice the null array and not walk it.
    dak_clear_consumer_reply(&d);  // harmless a second time
}

TEST(ConsumerHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    // Each record below is encoded correctly first. Where it contains strings or lists, the check
    // also gets the byte offsets of their length and count words, measured from the start of the
    // body.
    dak_consumertreereq tree{3, 1};
    kivtest::checkHostileDecodes<xdr_dak_consumertreereq>(
        encodeBody<xdr_dak_consumertreereq>(&tree));
    dak_consumerreq creq{3};
    kivtest::checkHostileDecodes<xdr_dak_consumerreq>(encodeBody<xdr_dak_consumerreq>(&creq));

    // "p1" takes 8 bytes with its length word, so the length of the scheduler name is at 8.
    dak_resplanreq older{lit("p1"), lit("md"), 1};
    kivtest::checkHostileDecodes<xdr_dak_resplanreq>(encodeBody<xdr_dak_resplanreq>(&older),
                                                     {.lengthWords = {0, 8}});
    kiv_resplanreq newer{lit("p1"), lit("md"), 1, 0};
    kivtest::checkHostileDecodes<xdr_kiv_resplanreq>(encodeBody<xdr_kiv_resplanreq>(&newer),
                                                     {.lengthWords = {0, 8}});

    // Path and text take 8 bytes each, which puts the three string lengths at 0, 8 and 16.
    dak_setcsmtree s1{lit("/a"), lit("t"), lit("aux"), 4};
    kivtest::checkHostileDecodes<xdr_dak_setcsmtree>(encodeBody<xdr_dak_setcsmtree>(&s1),
                                                     {.lengthWords = {0, 8, 16}});
    kiv_setcsmtree s2{lit("/a"), lit("t"), lit("aux"), 4, 1};
    kivtest::checkHostileDecodes<xdr_kiv_setcsmtree>(encodeBody<xdr_kiv_setcsmtree>(&s2),
                                                     {.lengthWords = {0, 8, 16}});

    char *text = lit("<tree/>");
    kivtest::checkHostileDecodes<xdr_dak_csmtree_reply>(encodeBody<xdr_dak_csmtree_reply>(&text),
                                                        {.lengthWords = {0}});

    // The first check uses the full form with ten lengths and five counts. In the version 7 form
    // after it, text2 at 64 is the last field and the body ends at 72, so the offsets of list4 and
    // list5 are left out.
    dak_consumer_prop p = fullProp();
    kivtest::checkHostileDecodes<xdr_dak_consumer_prop>(
        encodeBody<xdr_dak_consumer_prop>(&p),
        {.lengthWords = kPropLengths, .countWords = kPropCounts});
    // An older peer's form, decoded with its own header.
    kivtest::checkHostileDecodes<xdr_dak_consumer_prop>(
        encodeBody<xdr_dak_consumer_prop>(&p, peerHeader(7)),
        {.lengthWords = {0, 12, 20, 32, 44, 48, 64}, .countWords = {8, 28, 40},
         .hdr = peerHeader(7)});

    dak_consumer_additional_prop add{1, 2, 3, 4};
    kivtest::checkHostileDecodes<xdr_dak_consumer_additional_prop>(
        encodeBody<xdr_dak_consumer_additional_prop>(&add));
    // The four numbers come after the property, so the property's offsets hold unchanged.
    dak_consumer_prop_ext ext{fullProp(), &add};
    kivtest::checkHostileDecodes<xdr_dak_consumer_prop_ext>(
        encodeBody<xdr_dak_consumer_prop_ext>(&ext),
        {.lengthWords = kPropLengths, .countWords = kPropCounts});

    dak_consumer_prop_ext props[2] = {{fullProp(), &add}, {fullProp(), &add}};
    dak_consumer_reply reply{2, props, 7};
    // A reply starts with its value and count, 8 bytes, and the first property follows without a
    // length word of its own. These offsets cover the first element; the second starts at 8 + 120
    // = 128.
    std::vector<size_t> lengths = shifted(kPropLengths, 8);
    std::vector<size_t> counts = shifted(kPropCounts, 8);
    // This is propCount, behind the 4 bytes of the value.
    counts.push_back(4);
    kivtest::checkHostileDecodes<xdr_dak_consumer_reply>(
        encodeBody<xdr_dak_consumer_reply>(&reply), {.lengthWords = lengths, .countWords = counts});
}
