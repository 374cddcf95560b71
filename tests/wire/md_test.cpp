// Multi-dimensional values, units, share-by-use tables, demands, linger tags,
// attributes and scheduling properties.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/md.h"

using namespace mdtest;

namespace {

// The small demand of the wire examples: name "s", two units wanted, no unit, two
// texts and a two-row table.
kiv_alloc_sub_demand_md *smallDemand(bool withTable)
{
    // No part of this demand is a literal the release function could not free: the texts go
    // through dupArray, and callers hand the whole demand to kiv_free_subdemand_md.
    kiv_alloc_sub_demand_md *d = demand("s", 2, nullptr, nullptr);
    d->textCount = 2;
    d->texts = kivtest::dupArray({"x", "yz"});
    // The two numbers in front of the rows go out in reverse: the table encodes as row count 2,
    // then 2, then 4. The last number of a row is firstBefore, so row 1 has 3 there.
    if (withTable)
        d->shareByUseTable = shareTable(4, 2, {{6, 0, 0}, {4, 1, 3}});
    return d;
}

// Ten words, 40 bytes: the name's length at byte 0, its padded text at 4, the two units wanted at
// 8, preferHostCount at 32 and the unit's count at 36. The offsets listed in the table test below
// start from this layout.
constexpr const char *kSmallDemandHead =
    "00000001 73000000 00000002 00000000 00000000 00000000 00000000 00000000"
    " 00000000 00000000";  // name .. preferHostCount, then a null unit as count 0
// A count of 2, then two elements. An element's length includes its own word: 0x10 is 4 for the
// length, 4 for tag 10 and 8 for the double. 3ff00000 starts 1.0 and 40a00000 starts 2048.0.
constexpr const char *kTwoDoubles =
    "00000002 00000010 0000000a 3ff00000 00000000 00000010 0000000a 40a00000 00000000";

}  // namespace

TEST(MdValue, SharesTheWireFormAndBoundOfDakValue)
{
    kiv_value v{};
    v.type = DAK_VALUE_INT;
    v.value.i = 7;
    // The tag goes first and the payload follows directly, with no length word; an int therefore
    // takes 8 bytes.
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_value>(&v)), hexOf(hex("00000005 00000007")));
    EXPECT_EQ(xdrsize_kiv_value(&v), xdrsize_dak_value(&v));

    // A tag-13 value with a null string travels as an empty string and comes back as
    // an allocated one.
    kiv_value s{};
    s.type = DAK_VALUE_STRING;
    // The zeroed union leaves the string pointer null, which the encoder has to accept and send as
    // length 0.
    Bytes wire = encodeBody<xdr_kiv_value>(&s);
    EXPECT_EQ(hexOf(wire), hexOf(hex("0000000d 00000000")));
    kiv_value back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_value>(wire, &back));
    ASSERT_NE(back.value.str, nullptr);
    EXPECT_STREQ(back.value.str, "");
    kiv_free_kiv_value(kivtest::zeroed<kiv_value>(1));  // a record of tag 0 owns nothing
    // The free direction releases the string but not the record, which lives on the stack here; it
    // must null the pointer so that the record can be released or decoded into again.
    kivtest::release<xdr_kiv_value>(&back);
    EXPECT_EQ(back.value.str, nullptr);

    // Tags 0 and 14 are not codable in either direction.
    for (int tag : {0, 14}) {
        // 0 and 14 are just outside the tags this test expects the codec to accept, one below and
        // one above.
        kiv_value bad{};
        bad.type = static_cast<dak_value_type>(tag);
        XDR x;
        char buf[16];
        xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
        EXPECT_FALSE(xdr_kiv_value(&x, &bad)) << tag;
        xdr_destroy(&x);
        // A payload word follows the tag, so a refusal cannot be put down to input that ends too
        // early.
        Bytes in = hex(tag == 0 ? "00000000 00000001" : "0000000e 00000001");
        EXPECT_FALSE(decodeBody<xdr_kiv_value>(in, &bad)) << tag;
    }
}

TEST(MdUnit, ValuesTravelAsElementsAndANullUnitAsCountZero)
{
    kiv_unit_md *u = unitOf({1.0, 2048.0});
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_unit_md>(&u)), hexOf(hex(kTwoDoubles)));
    // 4 bytes of count plus two elements of 16 make 36, so for doubles the bound equals the
    // encoded size.
    EXPECT_EQ(xdrsize_kiv_unit_md(u), 36);
    // Byte offsets into the 36 bytes: the count is at 0 and the element lengths are at 4 and 20,
    // since the first element covers bytes 4 to 19.
    roundTripsAndHostile<xdr_kiv_unit_md>(&u, {12}, {.lengthWords = {4, 20}, .countWords = {0}});
    kiv_free_kiv_unit(u);

    kiv_unit_md *none = nullptr;
    Bytes wire = encodeBody<xdr_kiv_unit_md>(&none);
    EXPECT_EQ(hexOf(wire), "00000000");
    // Encoding must leave the caller's null pointer alone, even though it writes a count on its
    // behalf.
    EXPECT_EQ(none, nullptr);
    // A null unit still costs its count word, so a bound of 0 would make a buffer 4 bytes too
    // short.
    EXPECT_GE(xdrsize_kiv_unit_md(nullptr), 4);
    kiv_unit_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_unit_md>(wire, &back));
    ASSERT_NE(back, nullptr);
    // The null does not survive the trip: the receiver gets an allocated unit with no values, so
    // code that looks for a missing unit has to test valueCount as well as the pointer.
    EXPECT_EQ(back->valueCount, 0);
    EXPECT_EQ(back->values, nullptr);
    release<xdr_kiv_unit_md>(&back);
    EXPECT_EQ(back, nullptr);

    // An empty value element leaves its slot an allocated, zeroed value.
    ASSERT_TRUE(decodeBody<xdr_kiv_unit_md>(hex("00000001 00000004"), &back));
    // Length 4 covers just the length word itself, so the element has no body. The slot must still
    // be filled, or a loop over valueCount would meet a null pointer.
    ASSERT_NE(back->values[0], nullptr);
    EXPECT_EQ(back->values[0]->type, 0);
    kiv_free_kiv_unit(back);
}

TEST(MdShareTable, RowsAreBareIntsAndANullTableIsAnEmptyElement)
{
    // The table of the pairs (1,1) and (3,1), built by hand.
    kiv_alloc_share_by_use_table *t = shareTable(4, 2, {{6, 0, 0}, {4, 1, 3}});
    Bytes wire = encodeBody<xdr_kiv_alloc_share_by_use_table>(&t);
    // The row count leads, followed by the table's two other numbers and then three ints per row.
    // Rows have no length word of their own, unlike the elements of a unit.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 00000002 00000004"
                                     " 00000006 00000000 00000000 00000004 00000001 00000003")));
    // 12 bytes of leading words plus 2 rows of 12 make 36. The demand's bound builds on this
    // figure.
    EXPECT_EQ(xdrsize_kiv_alloc_share_by_use_table(t), 36);
    roundTripsAndHostile<xdr_kiv_alloc_share_by_use_table>(&t, {12}, {.countWords = {0}});

    // A count of 0 gives an empty but allocated row array; a negative one fails.
    kiv_alloc_share_by_use_table *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_alloc_share_by_use_table>(
        hex("00000000 00000000 00000000"), &back));
    ASSERT_NE(back, nullptr);
    // This differs from a unit, where a count of 0 leaves the values pointer null.
    EXPECT_NE(back->entries, nullptr);
    freeShareUseTable(&back);
    EXPECT_EQ(back, nullptr);
    EXPECT_TRUE(kivtest::decodeHostile<xdr_kiv_alloc_share_by_use_table>(
        hex("00000000 00000000 00000000")));
    // The count word ffffffff reads as -1 and has to be refused before it is used as an array
    // size.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_kiv_alloc_share_by_use_table>(
        hex("ffffffff 00000000 00000000")));

    // The release function nulls the caller's pointer, so a second call does nothing.
    freeShareUseTable(&t);
    EXPECT_EQ(t, nullptr);
    freeShareUseTable(&t);
    freeShareUseTable(nullptr);

    // Encoding no table writes nothing.
    kiv_alloc_share_by_use_table *none = nullptr;
    // A table has no way of its own to say that it is missing. The demand says it with the element
    // around the table, which then holds nothing but its length word.
    EXPECT_TRUE(encodeBody<xdr_kiv_alloc_share_by_use_table>(&none).empty());
    EXPECT_EQ(xdrsize_kiv_alloc_share_by_use_table(nullptr), 0);
}

TEST(MdDemand, TextCountThenTableElementThenTheStrings)
{
    kiv_alloc_sub_demand_md *d = smallDemand(true);
    Bytes wire = encodeBody<xdr_kiv_alloc_sub_demand_md>(&d);
    // The count of the texts and the texts themselves are not adjacent: the table element lies
    // between them. A decoder has to keep the count until the table has been read.
    std::string expected = std::string(kSmallDemandHead)
        + " 00000000 00000000 00000000"  // lingerTagCount, number5, number6
          " 00000002"                    // textCount
          " 00000028 00000002 00000002 00000004 00000006 00000000 00000000"
          " 00000004 00000001 00000003"  // the share-by-use element
          " 00000001 78000000 00000002 797a0000";
    EXPECT_EQ(hexOf(wire), hexOf(hex(expected)));
    // The encoding is 112 bytes: 40 of head, 16 for four counts and numbers, 40 for the table
    // element and 8 for each text. The bound is 120 and may exceed the size, but must not fall
    // below it.
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_alloc_sub_demand_md(d)), wire.size());

    kiv_alloc_sub_demand_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_alloc_sub_demand_md>(wire, &back));
    ASSERT_NE(back->shareByUseTable, nullptr);
    // The row values are checked after the trip because the decoder has to rebuild one allocated
    // row per three ints.
    EXPECT_EQ(back->shareByUseTable->entryCount, 2);
    EXPECT_EQ(back->shareByUseTable->entries[1]->firstBefore, 3);
    EXPECT_STREQ(back->texts[1], "yz");
    release<xdr_kiv_alloc_sub_demand_md>(&back);

    // Lengths are at 0 for the name, 56 for the table element, and 96 and 104 for the texts.
    // Counts are at 32 for preferred hosts, 36 for the unit, 40 for linger tags, 52 for texts and
    // 60 for table rows. A new field in the demand shifts the offsets behind it.
    kivtest::checkHostileDecodes<xdr_kiv_alloc_sub_demand_md>(
        wire, {.lengthWords = {0, 56, 96, 104}, .countWords = {32, 36, 40, 52, 60}});
    kiv_free_subdemand_md(d);
}

TEST(MdDemand, WithoutATableAnEmptyElementThatDecodesAsNull)
{
    kiv_alloc_sub_demand_md *d = smallDemand(false);
    Bytes wire = encodeBody<xdr_kiv_alloc_sub_demand_md>(&d);
    // The 00000004 after the text count is the table element: a length word that counts only
    // itself. The texts follow at once.
    EXPECT_EQ(hexOf(wire), hexOf(hex(std::string(kSmallDemandHead)
                                     + " 00000000 00000000 00000000 00000002 00000004"
                                       " 00000001 78000000 00000002 797a0000")));
    kiv_alloc_sub_demand_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_alloc_sub_demand_md>(wire, &back));
    // A missing table and a missing unit come back differently: the table as null, the unit as an
    // allocated record with no values.
    EXPECT_EQ(back->shareByUseTable, nullptr);
    EXPECT_EQ(back->textCount, 2);
    ASSERT_NE(back->unit, nullptr);  // the null unit came back as an empty one
    EXPECT_EQ(back->unit->valueCount, 0);
    kiv_free_subdemand_md(back);
    kiv_free_subdemand_md(d);
}

TEST(MdDemand, APeerBelowVersionElevenEndsAfterTheUnit)
{
    kiv_alloc_sub_demand_md *d = fullDemand();
    Bytes v12 = encodeBody<xdr_kiv_alloc_sub_demand_md>(&d, peerHeader(12));
    Bytes v10 = encodeBody<xdr_kiv_alloc_sub_demand_md>(&d, peerHeader(10));
    // The shorter length is checked first; otherwise two equal encodings would pass the prefix
    // comparison below without showing that the version matters.
    ASSERT_LT(v10.size(), v12.size());
    // The older form is an exact prefix of the newer one. Fields for newer peers therefore have to
    // be added behind the unit, never in front of it.
    EXPECT_EQ(hexOf(v10), hexOf(Bytes(v12.begin(), v12.begin() + v10.size())));

    // The older peer's body decodes with the newer fields empty.
    kiv_alloc_sub_demand_md *back = nullptr;
    u_int consumed = 0;
    ASSERT_TRUE(decodeBody<xdr_kiv_alloc_sub_demand_md>(v10, &back, peerHeader(10), &consumed));
    // The decoder must stop exactly at the end of the older body. Trying to read the linger tag
    // count here would run off the input.
    EXPECT_EQ(consumed, v10.size());
    EXPECT_STREQ(back->resourceRequirement, "select(ncpus>1)");
    // The requirement, the unit and the preferred hosts lie in front of the cut and still arrive;
    // the fields checked from here on as zero or null lie behind it.
    EXPECT_EQ(back->unit->valueCount, 2);
    EXPECT_EQ(back->preferHostCount, 1);
    EXPECT_EQ(back->lingerTagCount, 0);
    EXPECT_EQ(back->lingerTags, nullptr);
    EXPECT_EQ(back->shareByUseTable, nullptr);
    EXPECT_EQ(back->textCount, 0);
    EXPECT_EQ(back->texts, nullptr);
    EXPECT_EQ(back->number5, 0);
    // Released with a newer header, the free direction finds nothing it did not own.
    release<xdr_kiv_alloc_sub_demand_md>(&back, 12);

    // A decoded newer demand releases everything even under an older header.
    ASSERT_TRUE(decodeBody<xdr_kiv_alloc_sub_demand_md>(v12, &back, peerHeader(12)));
    // Taken while the decoded demand is still allocated, so the release has to bring the figure
    // down.
    size_t before = heapInUse();
    // Version 9 would skip the newer fields when encoding or decoding. The free direction must go
    // by what the record holds instead, or the tags, table and texts would leak.
    release<xdr_kiv_alloc_sub_demand_md>(&back, 9);
    EXPECT_EQ(back, nullptr);
    EXPECT_LT(heapInUse(), before);

    // The versions cover both sides of the boundary and the boundary itself: 10 is below it, 11 is
    // the first with the longer body, 12 is above.
    roundTripsAndHostile<xdr_kiv_alloc_sub_demand_md>(&d, {10, 11, 12});
    kiv_free_subdemand_md(d);
}

TEST(MdDemand, RatioPairsNeverTravelAndBelongToTheReleaseFunction)
{
    kiv_alloc_sub_demand_md *d = fullDemand();
    // Encoded before the pairs are attached, as the reference for the comparison below and as
    // input for a second demand later on.
    Bytes without = encodeBody<xdr_kiv_alloc_sub_demand_md>(&d);
    d->subRatioCount = 2;
    d->subRatios = slots({make<kiv_sub_ratio>(), make<kiv_sub_ratio>()});
    d->subRatios[0]->first = 1;
    d->subRatios[1]->first = 3;
    // The bytes stay the same with two pairs attached, so a receiver never learns of them and a
    // decoded demand has none.
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_alloc_sub_demand_md>(&d)), hexOf(without));

    // The codec's free direction leaves the pairs to their owner...
    kiv_sub_ratio **pairs = d->subRatios;
    release<xdr_kiv_alloc_sub_demand_md>(&d);
    // Reads through the saved pointer after the demand is gone, so the array and its records must
    // both have outlived the release.
    EXPECT_EQ(pairs[1]->first, 3);
    // ...and kiv_free_subdemand_md releases them with the rest (LeakSanitizer).
    kiv_alloc_sub_demand_md *copy = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_alloc_sub_demand_md>(without, &copy));
    // The decoded demand takes over the pairs. Both the count and the pointer have to be set,
    // because the release function needs the count to reach the records.
    copy->subRatioCount = 2;
    copy->subRatios = pairs;
    kiv_free_subdemand_md(copy);

    // The null in the middle checks that a gap does not end the walk over the list. The cast is
    // needed because a bare nullptr would keep the element type from being deduced.
    kiv_alloc_sub_demand_md **list = slots({fullDemand(), (kiv_alloc_sub_demand_md *)nullptr,
                                            fullDemand()});
    // Nothing else frees the list afterwards, so this call has to take the demands and the array
    // that holds them.
    kiv_free_subdemand_array_md(list, 3);
    // The release functions return null, so a caller can release and clear a pointer in one
    // assignment.
    EXPECT_EQ(kiv_free_subdemand_md(nullptr), nullptr);
    EXPECT_EQ(kiv_free_subdemand_array_md(nullptr, 2), nullptr);
}

TEST(MdLingerTag, NeedsItsTagAndCarriesBothStrings)
{
    kiv_linger_tag_md *t = lingerTag(9, "lt", "tagA", "tagB");
    Bytes wire = encodeBody<xdr_kiv_linger_tag_md>(&t);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000009 00000002 6c740000 00000004 74616741"
                                     " 00000004 74616742")));
    // The terms are the number, then the bounds of "lt", "tagA" and "tagB". The sum is 36 where
    // the encoding takes 28, since a string's bound can be 4 bytes above its size.
    EXPECT_EQ(xdrsize_kiv_linger_tag_md(t), 4 + 8 + 12 + 12);
    roundTripsAndHostile<xdr_kiv_linger_tag_md>(&t, {12}, {.lengthWords = {4, 12, 20}});

    kiv_linger_tag_md *bare = lingerTag(1, "x", nullptr, nullptr);
    // Takes away the inner tag and leaves the outer record, a state that lingerTag itself does not
    // build.
    release<xdr_dak_lingertag>(&bare->tag);
    XDR x;
    char buf[64];
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header hdr = peerHeader();
    // The 64-byte buffer has ample room, so the refusal comes from the missing tag and not from a
    // full stream.
    EXPECT_FALSE(xdr_kiv_linger_tag_md(&x, &bare, &hdr));
    xdr_destroy(&x);
    // The free direction must accept the half-empty record that the encoder refused, or such a
    // record could not be disposed of.
    release<xdr_kiv_linger_tag_md>(&bare);
    release<xdr_kiv_linger_tag_md>(&t);
}

TEST(MdAttributes, NamedValuesAndListsThatTravelEmptyWhenMissing)
{
    kiv_attribute_md *a = attribute("ncpus", intValue(4));
    Bytes wire = encodeBody<xdr_kiv_attribute_md>(&a);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000005 6e637075 73000000 00000005 00000004")));
    // 12 for the name "ncpus" and 8 for tag and int, which here is exactly the encoded size.
    EXPECT_EQ(xdrsize_kiv_attribute(a), 20);
    roundTripsAndHostile<xdr_kiv_attribute_md>(&a, {12}, {.lengthWords = {0}});
    release<xdr_kiv_attribute_md>(&a);

    kiv_reqattr_md *req = reqAttrs({attribute("type", stringValue("X86_64")),
                                    attribute("mem", doubleValue(2.5))});
    // The list starts with its count at 0, and the first attribute's element length follows at 4.
    roundTripsAndHostile<xdr_kiv_reqattr_md>(&req, {12}, {.lengthWords = {4}, .countWords = {0}});
    expectBound<xdr_kiv_reqattr_md>(&req, xdrsize_kiv_reqattr_md(req));
    release<xdr_kiv_reqattr_md>(&req);

    kiv_hostattr_md *host = hostAttrs({attribute("ncpus", intValue(8))});
    roundTripsAndHostile<xdr_kiv_hostattr_md>(&host, {12}, {.lengthWords = {4}, .countWords = {0}});
    expectBound<xdr_kiv_hostattr_md>(&host, xdrsize_kiv_hostattr_md(host));
    release<xdr_kiv_hostattr_md>(&host);

    // Missing lists travel as a count of 0 and come back allocated and empty.
    kiv_reqattr_md *noReq = nullptr;
    kiv_hostattr_md *noHost = nullptr;
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_reqattr_md>(&noReq)), "00000000");
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_hostattr_md>(&noHost)), "00000000");
    // Generous next to the 4 bytes that are sent; the exact value is pinned here, while the host
    // list is merely required to cover its count word.
    EXPECT_EQ(xdrsize_kiv_reqattr_md(nullptr), 16);
    EXPECT_GE(xdrsize_kiv_hostattr_md(nullptr), 4);
    ASSERT_TRUE(decodeBody<xdr_kiv_reqattr_md>(hex("00000000"), &noReq));
    ASSERT_NE(noReq, nullptr);
    EXPECT_EQ(noReq->attributeCount, 0);
    release<xdr_kiv_reqattr_md>(&noReq);

    // An attribute whose value has an uncodable tag fails its list.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_kiv_hostattr_md>(
        hex("00000001 00000010 00000001 61000000 0000000e 00000000")));
}

TEST(MdAttributes, ReleasingHostAttributeArraysWithAndWithoutMembers)
{
    // The slots hold a filled list, a null and a list without attributes, so the release must cope
    // with all three in one array.
    kiv_hostattr_md **lists =
        slots({hostAttrs({attribute("type", stringValue("X86_64")), attribute("n", intValue(1))}),
               (kiv_hostattr_md *)nullptr, hostAttrs({})});
    kiv_free_hostattr_array(lists, 3, 1);  // LeakSanitizer: everything went

    // Without members the names and string values stay with the caller.
    kiv_hostattr_md *one = hostAttrs({attribute("type", stringValue("X86_64"))});
    // The pointers are saved first because the records that hold them are gone after the call.
    char *name = one->attributes[0]->name;
    char *text = one->attributes[0]->value.value.str;
    kiv_hostattr_md **shell = slots({one});
    kiv_free_hostattr_array(shell, 1, 0);
    EXPECT_STREQ(name, "type");
    EXPECT_STREQ(text, "X86_64");
    // With a last argument of 0 these two strings have no other owner left, so the test frees
    // them.
    std::free(name);
    std::free(text);

    // Nothing for a null array or a count of 0 or less: the array stays.
    kiv_hostattr_md **kept = slots<kiv_hostattr_md>({});
    // The array is freed at the end of the test, so a call that released it here would cause a
    // double free. The explicit type is needed because an empty list gives nothing to deduce from.
    kiv_free_hostattr_array(kept, 0, 1);
    kiv_free_hostattr_array(kept, -1, 1);
    kiv_free_hostattr_array(nullptr, 3, 1);
    std::free(kept);
}

TEST(MdProperties, MetricsTravelOnlyWithARealPlanName)
{
    // Builds a record on the stack whose contents are allocated, so the codec's free direction can
    // release them. The count is derived from the list and cannot disagree with it.
    auto props = [](const char *plan, std::initializer_list<resource_metric *> metrics) {
        mds_properties p{};
        p.resourcePlanName = dup(plan);
        p.metricCount = static_cast<int>(metrics.size());
        p.metrics = slots(metrics);
        return p;
    };
    auto metric = [](const char *name, double v) {
        resource_metric *m = make<resource_metric>();
        m->metricName = dup(name);
        m->metricValue = v;
        return m;
    };

    resource_metric *m = metric("mem", 0.5);
    EXPECT_EQ(hexOf(encodeBody<xdr_resource_metric>(&m)), "00000003 6d656d00 3fe00000 00000000");
    // 12 is the bound of the name "mem", which takes 8 bytes on the wire, and 8 is the double. The
    // bound is 20 for an encoding of 16.
    EXPECT_EQ(xdrsize_resource_metric(m), 12 + 8);
    roundTripsAndHostile<xdr_resource_metric>(&m, {12}, {.lengthWords = {0}});
    release<xdr_resource_metric>(&m);

    mds_properties rp = props("rp", {metric("ncpus", 2.0)});
    Bytes wire = encodeBody<xdr_mds_properties>(&rp);
    // The metric travels as an element of 0x18 bytes: 4 for the length, 12 for the name "ncpus"
    // and 8 for 2.0.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 72700000 00000001"
                                     " 00000018 00000005 6e637075 73000000 40000000 00000000")));
    EXPECT_EQ(xdrsize_mds_properties(&rp), 8 + 4 + (12 + 8 + 4));
    // The plan name's length is at 0, the metric count at 8, the element length at 12 and the
    // metric name's length at 16.
    roundTripsAndHostile<xdr_mds_properties>(&rp, {12},
                                             {.lengthWords = {0, 12, 16}, .countWords = {8}});
    release<xdr_mds_properties>(&rp);

    // Plan name " " (and "") send the count and nothing else; the receiver reads the
    // count and no metrics, whatever the count says.
    for (const char *plan : {" ", ""}) {
        SCOPED_TRACE(std::string("plan '") + plan + "'");
        mds_properties blank = props(plan, {metric("a", 1), metric("b", 2), metric("c", 3)});
        Bytes sent = encodeBody<xdr_mds_properties>(&blank);
        EXPECT_EQ(hexOf(sent), hexOf(hex(plan[0] == ' ' ? "00000001 20000000 00000003"
                                                        : "00000000 00000003")));
        mds_properties got{};
        ASSERT_TRUE(decodeBody<xdr_mds_properties>(sent, &got));
        EXPECT_EQ(got.metricCount, 3);
        // A count of 3 beside a null array is a normal state after such a decode, so readers must
        // check the pointer before they use the count.
        EXPECT_EQ(got.metrics, nullptr);
        // Encoding the received record again must not touch the null array; the blank plan name
        // keeps the encoder away from it.
        EXPECT_EQ(hexOf(encodeBody<xdr_mds_properties>(&got)), hexOf(sent));
        release<xdr_mds_properties>(&got);
        // Releasing must not follow the encoder's rule: the metrics are not sent for a blank plan
        // name, but they are still owned and have to go.
        release<xdr_mds_properties>(&blank);  // all three metrics released
        EXPECT_EQ(blank.metrics, nullptr);
        EXPECT_EQ(blank.metricCount, 0);
    }

    // A missing record encodes as an empty name and count 0; decoding or freeing one
    // does nothing and succeeds.
    EXPECT_EQ(hexOf(encodeBody<xdr_mds_properties>(nullptr)), "00000000 00000000");
    EXPECT_GE(xdrsize_mds_properties(nullptr), 8);
    XDR x;
    char buf[8] = {};
    xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
    header hdr = peerHeader();
    EXPECT_TRUE(xdr_mds_properties(&x, nullptr, &hdr));
    // The position is still 0: without a record to fill, the decoder leaves the 8 available bytes
    // unread.
    EXPECT_EQ(xdr_getpos(&x), 0u);
    xdr_destroy(&x);
    xdr_dakfree(&kiv::xdrProc<xdr_mds_properties>, nullptr, &hdr);
}

TEST(MdBounds, EveryBoundCoversItsEncoding)
{
    kiv_alloc_sub_demand_md *d = fullDemand();
    // The other extreme to the full demand: no name, no texts and no lists, so the null strings
    // and zero counts make up the whole encoding.
    kiv_alloc_sub_demand_md *bare = demand(nullptr, 0, nullptr, nullptr);
    for (kiv_alloc_sub_demand_md *x : {d, bare})
        expectBound<xdr_kiv_alloc_sub_demand_md>(&x, xdrsize_kiv_alloc_sub_demand_md(x));
    // The demand's own bound formula.
    kiv_alloc_sub_demand_md *s = smallDemand(true);
    // The last terms are the easiest to match: 36 + 4 is the table with its element length, and
    // the two 8s are the bounds of "x" and "yz". The total is 120.
    EXPECT_EQ(xdrsize_kiv_alloc_sub_demand_md(s), 8 + 8 + 40 + (4 + 4) + (36 + 4) + 8 + 8);
    expectBound<xdr_kiv_alloc_prefer_host_md>(&d->preferHosts[0],
                                              xdrsize_kiv_alloc_prefer_host_md(d->preferHosts[0]));
    roundTripsAndHostile<xdr_kiv_alloc_prefer_host_md>(&d->preferHosts[0], {12},
                                                       {.lengthWords = {0}});
    expectBound<xdr_kiv_linger_tag_md>(&d->lingerTags[0],
                                       xdrsize_kiv_linger_tag_md(d->lingerTags[0]));
    expectBound<xdr_kiv_unit_md>(&d->unit, xdrsize_kiv_unit_md(d->unit));
    kiv_unit_md *noUnit = nullptr;
    expectBound<xdr_kiv_unit_md>(&noUnit, xdrsize_kiv_unit_md(nullptr));
    // These records bound to 0 when null, unlike the unit and the attribute lists, which still
    // send a count word.
    EXPECT_EQ(xdrsize_kiv_alloc_prefer_host_md(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_alloc_sub_demand_md(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_linger_tag_md(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_attribute(nullptr), 0);
    EXPECT_EQ(xdrsize_resource_metric(nullptr), 0);
    kiv_free_subdemand_md(d);
    kiv_free_subdemand_md(bare);
    kiv_free_subdemand_md(s);
}

TEST(MdRelease, ValuesAndUnitsGoWithWhatTheyOwn)
{
    kiv_free_kiv_value(stringValue("text"));
    kiv_free_kiv_value(doubleValue(1));
    EXPECT_EQ(kiv_free_kiv_value(nullptr), nullptr);
    kiv_unit_md *u = unitOf({1, 2, 3});
    // Slot 1 changes from a double to a string, so releasing the unit has to go by each value's
    // tag to find the text.
    kiv_free_kiv_value(u->values[1]);
    u->values[1] = stringValue("s");
    EXPECT_EQ(kiv_free_kiv_unit(u), nullptr);
    EXPECT_EQ(kiv_free_kiv_unit(nullptr), nullptr);
}
