// Lingering container groups of the multi-dimensional generation, linger information
// and the linger view and kill requests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/containerspec.h"
#include "wire/md_linger.h"

using namespace mdtest;

namespace {

// A group with two tags, three names, a unit and optionally a container spec.
kiv_linger_md *fullLinger(bool withSpec)
{
    kiv_linger_md *g = lingerGroup(7, "g");
    g->tagCount = 2;
    g->tags = slots({lingerTag(1, "a", "b", "c"), lingerTag(2, "d", "e", "f")});
    g->nameCount = 3;
    g->names = kivtest::dupArray({"n1", "n2", "n3"});
    g->unit = unitOf({1.0});
    if (withSpec) {
        g->spec = dak_create_containerSpec();
        g->spec->command = dup("sleep 1");
    }
    return g;
}

// The second and third texts stay null, so that the wire shows two empty strings between i1 and
// i4.
dak_lingerinfo_md *lingerInfo()
{
    dak_lingerinfo_md *info = make<dak_lingerinfo_md>();
    info->number1 = 3;
    info->text1 = dup("i1");
    info->text4 = dup("i4");
    info->linger = fullLinger(false);
    return info;
}

}  // namespace

TEST(MdLinger, TheMarkerBitNeverTravelsAndNullMembersGoAsEmpty)
{
    // The top bit is the marker and the rest is the number 5. The value does not fit a positive
    // int, hence the cast.
    kiv_linger_md *g = lingerGroup(static_cast<int>(0x80000005u), nullptr);
    Bytes wire = encodeBody<xdr_kiv_linger_md>(&g);
    // Length words count themselves: the absent container spec is a bare 4, and the null unit goes
    // as 8 followed by a zero value count.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000000 00000000 00000000 00000005 00000000 00000000"
                                     " 00000004 00000008 00000000")));
    EXPECT_EQ(static_cast<unsigned>(g->number1), 0x80000005u);  // encoding left it alone

    // The free direction leaves the marked group, and the caller's pointer, alone.
    kiv_linger_md *kept = g;
    release<xdr_kiv_linger_md>(&g);
    EXPECT_EQ(g, kept);
    free_kiv_linger_md(&g);
    EXPECT_EQ(g, kept);
    // With the marker cleared the same call frees the group and nulls the pointer. Left set, the
    // group would outlive the test.
    g->number1 &= 0x7FFFFFFF;
    free_kiv_linger_md(&g);
    EXPECT_EQ(g, nullptr);

    // A peer that sets the top bit: the group decodes as number 5 and is released
    // completely.
    Bytes marked = hex("00000001 61000000 00000000 00000000 80000005 00000000 00000000"
                       " 00000004 00000004");
    kiv_linger_md *back = nullptr;
    // Decoding has to drop the top bit: if it survived, free_kiv_linger_md below would take the
    // group for a kept one and leave it allocated.
    ASSERT_TRUE(decodeBody<xdr_kiv_linger_md>(marked, &back));
    EXPECT_EQ(back->number1, 5);
    EXPECT_EQ(back->unit, nullptr);
    EXPECT_EQ(back->spec, nullptr);
    free_kiv_linger_md(&back);
    EXPECT_EQ(back, nullptr);

    // No group at all: nothing is written, and an empty element decodes as none.
    kiv_linger_md *none = nullptr;
    EXPECT_TRUE(encodeBody<xdr_kiv_linger_md>(&none).empty());
    EXPECT_EQ(xdrsize_kiv_linger_md(nullptr), 0);
    // The free function takes the address of the holder's pointer, and a null address is accepted
    // as well.
    EXPECT_EQ(free_kiv_linger_md(nullptr), nullptr);
}

TEST(MdLinger, BothCountsBeforeBothLists)
{
    // The tag count and the name count stand together at offsets 20 and 24, ahead of the tags, the
    // container spec, the names and the unit. A decoder therefore has to hold on to the name count
    // while it reads the tags.
    kiv_linger_md *g = fullLinger(false);
    Bytes wire = encodeBody<xdr_kiv_linger_md>(&g);
    EXPECT_EQ(hexOf(wire),
              hexOf(hex("00000001 67000000 00000000 00000000 00000007"  // texts, number
                        " 00000002 00000003"                             // the two counts
                        " 00000020 00000001 00000001 61000000 00000001 62000000 00000001 63000000"
                        " 00000020 00000002 00000001 64000000 00000001 65000000 00000001 66000000"
                        " 00000004"                                      // no container spec
                        " 00000002 6e310000 00000002 6e320000 00000002 6e330000"
                        " 00000018 00000001 00000010 0000000a 3ff00000 00000000")));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_linger_md(g)), wire.size());
    // The offsets follow from the bytes above. The first tag starts at 28 and is 0x20 = 32 bytes
    // long, so the second starts at 60 and the spec at 92. The names follow at 96, 104 and 112,
    // the unit at 120 and its value count at 124. A change to fullLinger moves them all.
    kivtest::checkHostileDecodes<xdr_kiv_linger_md>(
        wire, {.lengthWords = {0, 28, 60, 92, 96, 104, 112, 120}, .countWords = {20, 24, 124}});
    free_kiv_linger_md(&g);
}

TEST(MdLinger, RoundTripsWithItsContainerSpecAndReleasesEverything)
{
    kiv_linger_md *g = fullLinger(true);
    expectBound<xdr_kiv_linger_md>(&g, xdrsize_kiv_linger_md(g));
    roundTripsAndHostile<xdr_kiv_linger_md>(&g, {8, 12});

    Bytes wire = encodeBody<xdr_kiv_linger_md>(&g);
    // Measured after wire is built, so that the buffer belongs to the baseline and only the
    // decoded group can make a difference.
    size_t before = heapInUse();
    kiv_linger_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_kiv_linger_md>(wire, &back));
    ASSERT_NE(back->spec, nullptr);
    EXPECT_STREQ(back->spec->command, "sleep 1");
    EXPECT_STREQ(back->tags[1]->tag->tag2, "f");
    free_kiv_linger_md(&back);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(heapInUse(), before);

    // A marked group keeps its strings, tags, container spec and unit.
    g->number1 |= static_cast<int>(KIV_LINGER_KEEP);
    kiv_linger_md *held = g;
    free_kiv_linger_md(&g);
    ASSERT_EQ(g, held);
    EXPECT_STREQ(g->text1, "g");
    EXPECT_STREQ(g->tags[0]->text1, "a");
    EXPECT_STREQ(g->spec->command, "sleep 1");
    EXPECT_EQ(g->unit->valueCount, 1);
    // The marker has to go before the last free, or the group and its members would stay
    // allocated.
    g->number1 &= 0x7FFFFFFF;
    free_kiv_linger_md(&g);
}

TEST(MdLingerInfo, TheFreePassLeavesTheRecordToItsHolder)
{
    dak_lingerinfo_md *info = lingerInfo();
    Bytes wire = encodeBody<xdr_dak_lingerinfo_md>(&info);
    // Only the part before the group is compared: 4 bytes of number, 8 for i1, 4 for each of the
    // two empty texts and 8 for i4 make 28.
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 28)),
              hexOf(hex("00000003 00000002 69310000 00000000 00000000 00000002 69340000")));
    expectBound<xdr_dak_lingerinfo_md>(&info, xdrsize_dak_lingerinfo_md(info));

    size_t before = heapInUse();
    dak_lingerinfo_md *back = nullptr;
    ASSERT_TRUE(decodeBody<xdr_dak_lingerinfo_md>(wire, &back));
    ASSERT_NE(back->linger, nullptr);
    EXPECT_EQ(back->linger->nameCount, 3);
    // The free pass releases the members and nulls their pointers but keeps the record, so the
    // test, as its holder, frees that separately. Freeing only the record would lose the members.
    release<xdr_dak_lingerinfo_md>(&back);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->text1, nullptr);
    EXPECT_EQ(back->text4, nullptr);
    EXPECT_EQ(back->linger, nullptr);
    std::free(back);
    EXPECT_EQ(heapInUse(), before);

    // A failed decode leaves nothing, not even the record.
    Bytes cut(wire.begin(), wire.end() - 4);
    back = nullptr;
    EXPECT_FALSE(decodeBody<xdr_dak_lingerinfo_md>(cut, &back));
    EXPECT_EQ(back, nullptr);

    // The plain codec would leave every decoded record allocated after its free pass, so the
    // wrapper plays the holder and frees it.
    roundTripsAndHostile<heldThenFreed<xdr_dak_lingerinfo_md>>(
        &info, {12}, {.lengthWords = {4, 12, 16, 20, 28}});
    release<xdr_dak_lingerinfo_md>(&info);
    std::free(info);
}

TEST(MdLingerRequests, ViewAndKillRequestsKeepTheirRecords)
{
    // The second text is left null and travels as a lone zero word, at offset 8.
    kiv_linger_viewreq_md *view = make<kiv_linger_viewreq_md>();
    view->text1 = dup("v1");
    view->text3 = dup("v3");
    view->textCount = 1;
    view->texts = kivtest::dupArray({"t"});
    view->nameCount = 2;
    view->names = kivtest::dupArray({"a", "b"});
    Bytes wire = encodeBody<xdr_kiv_linger_viewreq_md>(&view);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 76310000 00000000 00000002 76330000"
                                     " 00000001 00000002 00000001 74000000"
                                     " 00000001 61000000 00000001 62000000")));
    // The result is 56 while the encoding above takes 52 bytes: the function gives an upper bound,
    // not the exact length.
    EXPECT_EQ(xdrsize_kiv_linger_viewreq_md(view), 8 + 8 + 8 + 8 + 8 + 8 + 8);
    roundTripsAndHostile<heldThenFreed<xdr_kiv_linger_viewreq_md>>(
        &view, {12}, {.lengthWords = {0, 8, 12, 28, 36, 44}, .countWords = {20, 24}});
    kiv_linger_viewreq_md *held = view;
    // Members go first, while the record can still be read. The record stays at the same address
    // with its lists nulled, and the test frees it afterwards.
    release<xdr_kiv_linger_viewreq_md>(&view);
    ASSERT_EQ(view, held);
    EXPECT_EQ(view->names, nullptr);
    EXPECT_EQ(view->texts, nullptr);
    std::free(view);

    // text3 travels before text2.
    dak_linger_killreq_md *kill = make<dak_linger_killreq_md>();
    kill->nameCount = 1;
    kill->names = kivtest::dupArray({"n"});
    kill->text1 = dup("t1");
    kill->text2 = dup("t2");
    kill->text3 = dup("t3");
    kill->number1 = 4;
    wire = encodeBody<xdr_dak_linger_killreq_md>(&kill);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000001 00000002 74310000 00000002 74330000"
                                     " 00000002 74320000 00000004 00000001 6e000000")));
    // Here the size is exact: 8 for the count and the number, 3 * 8 for the texts and 8 for the
    // name give the 40 bytes above.
    EXPECT_EQ(xdrsize_dak_linger_killreq_md(kill), 8 + 3 * 8 + 8);
    roundTripsAndHostile<heldThenFreed<xdr_dak_linger_killreq_md>>(
        &kill, {12}, {.lengthWords = {4, 12, 20, 32}, .countWords = {0}});
    release<xdr_dak_linger_killreq_md>(&kill);
    std::free(kill);

    // A null kill request cannot be encoded.
    dak_linger_killreq_md *none = nullptr;
    XDR x;
    char buf[32];
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header hdr = peerHeader();
    EXPECT_FALSE(xdr_dak_linger_killreq_md(&x, &none, &hdr));
    // In this call the location itself is null, whereas the kill request above has a valid
    // location holding a null pointer. Both have to be refused.
    EXPECT_FALSE(xdr_kiv_linger_viewreq_md(&x, nullptr, &hdr));
    xdr_destroy(&x);
}
