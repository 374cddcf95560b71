// Resource plans, resource plug-in groups, their filters, requests and replies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/resplan.h"

using namespace mdtest;

namespace {

// Builds a heap group that the caller releases with kiv_free_rpi_group or through an array that
// holds it. The three attribute arrays run in parallel: index i of each one belongs to attribute
// i. The numbers 1, 2 and 3 differ so that swapped fields show up in the expected bytes. The
// strings left unset appear there as the two zero length words between t3 and t6.
kiv_rpi_group *group(const char *name, int attributes)
{
    kiv_rpi_group *g = make<kiv_rpi_group>();
    g->name = dup(name);
    g->text2 = dup("t2");
    g->number1 = 1;
    g->text3 = dup("t3");
    g->text6 = dup("t6");
    g->stringCount = 1;
    g->strings = kivtest::dupArray({"s"});
    g->attributeCount = attributes;
    // The extra slot keeps the request above zero bytes when attributes is 0 and leaves a null
    // pointer after the last entry.
    g->attributeNames = static_cast<char **>(std::calloc(attributes + 1, sizeof(char *)));
    g->attributeFirstValues = static_cast<kiv_value **>(std::calloc(attributes + 1, sizeof(kiv_value *)));
    g->attributeSecondValues =
        static_cast<kiv_value **>(std::calloc(attributes + 1, sizeof(kiv_value *)));
    for (int i = 0; i < attributes; i++) {
        g->attributeNames[i] = dup(i == 0 ? "a" : "b");
        g->attributeFirstValues[i] = intValue(i + 1);
        // The first attribute gets a string value that holds no string. That covers the null case:
        // it travels as length 0 and comes back as "".
        g->attributeSecondValues[i] = stringValue(i == 0 ? nullptr : "v");
    }
    g->number2 = 2;
    g->number3 = 3;
    return g;
}

// The strings not set here travel as empty ones, so plan("rp1") sends the lengths 3, 0, 3 and 0.
kiv_resource_plan *plan(const char *name)
{
    kiv_resource_plan *p = make<kiv_resource_plan>();
    p->text1 = dup(name);
    p->text3 = dup("xml");
    return p;
}

// The group of the examples as a peer of version 9 sends it.
constexpr const char *kGroupV9 =
    "00000001 67000000 00000002 74330000 00000000 00000000 00000002 74360000"  // 5 strings
    " 00000001 00000001 00000002 00000003"  // stringCount, attributeCount, number2, number3
    " 0000000c 00000001 73000000"           // the string "s"
    " 0000000c 00000001 61000000 0000000c 00000005 00000001 0000000c 0000000d 00000000";

}  // namespace

TEST(RpiGroup, AnOlderPeerSendsNeitherText2NorNumber1)
{
    kiv_rpi_group *g = group("g", 1);
    // The codec takes the address of the pointer, which lets a decode store a newly allocated
    // group there and a release set it back to null.
    Bytes v9 = encodeBody<xdr_kiv_rpi_group>(&g, peerHeader(9));
    // Sending the expected text through hex and hexOf gives both sides the same spacing. The
    // length word of a list item counts itself: 0000000c is 12, made of 4 for that word, 4 for the
    // string's own length and 4 for the padded "s".
    EXPECT_EQ(hexOf(v9), hexOf(hex(kGroupV9)));

    kiv_rpi_group *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_rpi_group>(v9, &back, peerHeader(9)));
    EXPECT_EQ(back->text2, nullptr);
    EXPECT_EQ(back->number1, 0);
    EXPECT_EQ(back->number3, 3);
    EXPECT_STREQ(back->strings[0], "s");
    EXPECT_EQ(back->attributeSecondValues[0]->type, DAK_VALUE_STRING);
    EXPECT_STREQ(back->attributeSecondValues[0]->value.str, "");
    release<xdr_kiv_rpi_group>(&back, 9);
    EXPECT_EQ(back, nullptr);

    // A newer peer: six strings, then both counts and the three ints, then the lists.
    Bytes v12 = encodeBody<xdr_kiv_rpi_group>(&g, peerHeader(12));
    // The 60 bytes compared are the strings, 8 + 8 + 8 + 4 + 4 + 8 = 40, and five numbers of 4
    // bytes. number1 sits between the two counts and number2, not next to text2, so the version
    // changes the layout in two separate places.
    EXPECT_EQ(hexOf(Bytes(v12.begin(), v12.begin() + 60)),
              hexOf(hex("00000001 67000000 00000002 74320000 00000002 74330000 00000000"
                        " 00000000 00000002 74360000"
                        " 00000001 00000001 00000001 00000002 00000003")));
    // text2 goes with the free direction whatever the header's version.
    ASSERT_TRUE(decodeBody<xdr_kiv_rpi_group>(v12, &back, peerHeader(12)));
    EXPECT_STREQ(back->text2, "t2");
    size_t before = heapInUse();
    release<xdr_kiv_rpi_group>(&back, 9);
    EXPECT_LT(heapInUse(), before);
    kiv_free_rpi_group(g);
}

TEST(RpiGroup, TwoAttributesDecodeIntoThreeArraysAndFourValues)
{
    kiv_rpi_group *g = group("g", 2);
    Bytes wire = encodeBody<xdr_kiv_rpi_group>(&g);
    kiv_rpi_group *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_rpi_group>(wire, &back));
    ASSERT_EQ(back->attributeCount, 2);
    EXPECT_STREQ(back->attributeNames[1], "b");
    EXPECT_EQ(back->attributeFirstValues[1]->value.i, 2);
    EXPECT_STREQ(back->attributeSecondValues[1]->value.str, "v");
    // Both value slots of the first attribute must be filled, although its second value was sent
    // without a string.
    ASSERT_NE(back->attributeFirstValues[0], nullptr);
    ASSERT_NE(back->attributeSecondValues[0], nullptr);
    kiv_free_rpi_group(back);

    expectBound<xdr_kiv_rpi_group>(&g, xdrsize_kiv_rpi_group(g), 12);
    // Counts at 40 and 44 (after six strings of 8, 8, 8, 4, 4, 8 bytes).
    roundTripsAndHostile<xdr_kiv_rpi_group>(&g, {12},
                                            {.lengthWords = {0, 8, 16, 60, 72}, .countWords = {40, 44}});
    // These runs pass no offsets because the ones above fit only the longer layout. There, 0, 8
    // and 16 are the lengths of "g", "t2" and "t3", while 60 and 72 are the item lengths of "s"
    // and "a". For version 9 the 8 bytes of text2 are absent, and the counts move from 40 and 44
    // to 32 and 36.
    roundTripsAndHostile<xdr_kiv_rpi_group>(&g, {9, 10});

    kiv_rpi_group_info_reply reply{};
    reply.groupCount = 2;
    // The reply's array now holds g as well, so the array release below frees it and g must not be
    // freed on its own.
    reply.groups = slots({g, group("h", 0)});
    expectBound<xdr_kiv_rpi_group_info_reply>(&reply, xdrsize_kiv_rpi_group_info_reply(&reply));
    roundTripsAndHostile<xdr_kiv_rpi_group_info_reply>(&reply, {9, 12}, {.countWords = {0}});
    kiv_free_rpi_group_array(reply.groups, reply.groupCount);

    // Nothing for a null array or a count of 0 or less: the array stays.
    kiv_rpi_group **kept = slots({group("k", 1)});
    kiv_free_rpi_group_array(kept, 0);
    kiv_free_rpi_group_array(nullptr, 1);
    // This call walks the same array again, so it would free the group twice if the call with
    // count 0 had released anything.
    EXPECT_EQ(kiv_free_rpi_group_array(kept, 1), nullptr);
    EXPECT_EQ(kiv_free_rpi_group(nullptr), nullptr);
}

TEST(ResourcePlan, PlansAndTheirReply)
{
    kiv_resource_plan *p = plan("rp1");
    Bytes wire = encodeBody<xdr_kiv_resource_plan>(&p);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000003 72703100 00000000 00000003 786d6c00 00000000")));
    // The bound is 40 bytes against 24 on the wire. Each of the four strings is reckoned 4 bytes
    // above what it takes: 12 for the 8 of "rp1" and "xml", 8 for the 4 of an empty one.
    EXPECT_EQ(xdrsize_kiv_resource_plan(p), 12 + 8 + 12 + 8);
    roundTripsAndHostile<xdr_kiv_resource_plan>(&p, {12}, {.lengthWords = {0, 8, 12, 20}});

    kiv_resplan_info_reply reply{};
    reply.planCount = 2;
    reply.plans = slots({p, plan("rp2")});
    expectBound<xdr_kiv_resplan_info_reply>(&reply, xdrsize_kiv_resplan_info_reply(&reply));
    roundTripsAndHostile<xdr_kiv_resplan_info_reply>(&reply, {12},
                                                     {.lengthWords = {4, 8}, .countWords = {0}});

    // Every entry of a list must be present to encode.
    kiv_resource_plan *second = reply.plans[1];
    reply.plans[1] = nullptr;
    XDR x;
    char buf[128];
    // The two plans need 24 bytes each plus a count, so 128 bytes leave ample room and a false
    // result comes from the null entry, not from a full buffer.
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header hdr = peerHeader();
    EXPECT_FALSE(xdr_kiv_resplan_info_reply(&x, &reply, &hdr));
    xdr_destroy(&x);
    reply.plans[1] = second;

    kiv_free_resource_plan_array(reply.plans, 0);  // nothing for a count of 0
    EXPECT_STREQ(reply.plans[1]->text1, "rp2");
    EXPECT_EQ(kiv_free_resource_plan_array(reply.plans, reply.planCount), nullptr);
    kiv_free_resource_plan_array(nullptr, 3);
    EXPECT_EQ(kiv_free_resource_plan(nullptr), nullptr);
}

TEST(ResourcePlanRequests, FiltersConsumerFirstAndEmptyDefaults)
{
    // The group request sends the consumer, then the filter.
    kiv_rpigroupinforeq_md_t groups{};
    groups.consumer = dup("/c");
    groups.filter = make<kiv_rpi_group_filter_spec>();
    groups.filter->field = KIV_RPI_GROUP_FILTER_PLAN;
    groups.filter->value = dup("rp");
    Bytes wire = encodeBody<xdr_kiv_rpigroupinforeq_md>(&groups);
    // The consumer takes 8 bytes and the filter field 4, which puts the length of the filter value
    // at 12. KIV_RPI_GROUP_FILTER_PLAN travels as 1.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 2f630000 00000001 00000002 72700000")));
    EXPECT_EQ(xdrsize_kiv_rpigroupinforeq_md(&groups), 8 + 4 + 8 + 4);
    roundTripsAndHostile<xdr_kiv_rpigroupinforeq_md>(&groups, {12}, {.lengthWords = {0, 12}});
    // The filter codec takes the request itself, whose first field is the filter.
    Bytes filterOnly = encodeBody<xdr_kiv_rpi_group_filter_spec>(
        reinterpret_cast<kiv_rpi_group_filter_spec **>(&groups));
    // The cast works only while filter stays the first member of the request. A member placed
    // ahead of it would hand the codec the wrong pointer.
    EXPECT_EQ(hexOf(filterOnly), "00000001 00000002 72700000");
    roundTripsAndHostile<xdr_kiv_rpi_group_filter_spec>(&groups.filter, {12}, {.lengthWords = {4}});
    // The request itself lives on the stack, so the release frees what it points to and resets the
    // members.
    release<xdr_kiv_rpigroupinforeq_md>(&groups);
    EXPECT_EQ(groups.filter, nullptr);

    // A null filter encodes as field 0 and the empty string, leaving the pointer null.
    kiv_resplansinforeq plans{};
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_resplansinforeq>(&plans)), "00000000 00000000");
    EXPECT_EQ(plans.filter, nullptr);
    // The bound is looser than the 8 bytes just encoded: 16 for the filter, as the filter's own
    // size function gives for null, and 4 more.
    EXPECT_EQ(xdrsize_kiv_resplansinforeq(&plans), 20);
    plans.filter = make<kiv_resplan_filter_spec>();
    plans.filter->value = dup("x");
    roundTripsAndHostile<xdr_kiv_resplansinforeq>(&plans, {12}, {.lengthWords = {4}});
    roundTripsAndHostile<xdr_kiv_resplan_filter_spec>(&plans.filter, {12});
    // A null filter has a bound above 0 because it is still sent, as a field and an empty string.
    // The records checked at the end of this test give 0 for null.
    EXPECT_EQ(xdrsize_kiv_resplan_filter_spec(nullptr), 16);
    EXPECT_EQ(xdrsize_kiv_rpi_group_filter_spec(nullptr), 16);
    release<xdr_kiv_resplansinforeq>(&plans);

    // A delete request with a null plan name encodes the empty string.
    kiv_del_resplan_req del{};
    EXPECT_EQ(hexOf(encodeBody<xdr_kiv_del_resplan_req>(&del)), "00000000");
    del.planName = dup("rp");
    EXPECT_EQ(xdrsize_kiv_del_resplan_req(&del), 8);
    roundTripsAndHostile<xdr_kiv_del_resplan_req>(&del, {12}, {.lengthWords = {0}});
    release<xdr_kiv_del_resplan_req>(&del);

    // Without a record: freeing the group request, group reply or delete request
    // succeeds; everything else fails.
    header hdr = peerHeader();
    XDR f;
    // The free direction moves no bytes, so this stream can do without a buffer.
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_kiv_rpigroupinforeq_md(&f, nullptr, &hdr));
    EXPECT_TRUE(xdr_kiv_rpi_group_info_reply(&f, nullptr, &hdr));
    EXPECT_TRUE(xdr_kiv_del_resplan_req(&f, nullptr, &hdr));
    EXPECT_FALSE(xdr_kiv_resplansinforeq(&f, nullptr, &hdr));
    EXPECT_FALSE(xdr_kiv_resplan_info_reply(&f, nullptr, &hdr));
    xdr_destroy(&f);
    XDR e;
    char buf[16];
    // The stream has a real buffer here. A delete request without a name would need just 4 of its
    // 16 bytes, so the failures below come from the null record.
    xdrmem_create(&e, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdr_kiv_rpigroupinforeq_md(&e, nullptr, &hdr));
    EXPECT_FALSE(xdr_kiv_del_resplan_req(&e, nullptr, &hdr));
    EXPECT_FALSE(xdr_kiv_resource_plan(&e, nullptr, &hdr));
    xdr_destroy(&e);
    for (int size : {xdrsize_kiv_resplansinforeq(nullptr), xdrsize_kiv_rpigroupinforeq_md(nullptr),
                     xdrsize_kiv_del_resplan_req(nullptr), xdrsize_kiv_resource_plan(nullptr),
                     xdrsize_kiv_resplan_info_reply(nullptr), xdrsize_kiv_rpi_group(nullptr),
                     xdrsize_kiv_rpi_group_info_reply(nullptr)})
        EXPECT_EQ(size, 0);
}
