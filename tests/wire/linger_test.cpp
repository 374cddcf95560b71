// Linger tags, lingering container groups and linger information.
#include "wire/linger.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/wire/records_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::zeroed;

namespace {

// Either string may be null, which goes on the wire as a zero length word.
dak_lingertag *makeTag(const char *a, const char *b)
{
    dak_lingertag *t = zeroed<dak_lingertag>(1);
    t->tag1 = dup(a);
    t->tag2 = dup(b);
    return t;
}

// A group with three tags of different lengths, a container spec and two names.
dak_linger *makeLinger()
{
    dak_linger *l = zeroed<dak_linger>(1);
    l->number1 = 4;
    l->text1 = dup("group-a");
    l->number2 = -2;
    l->tagCount = 3;
    l->tags = zeroed<dak_lingertag *>(3);
    l->tags[0] = makeTag("t", "");
    l->tags[1] = makeTag("tag-number-two", "x");
    l->tags[2] = makeTag(nullptr, "a-much-longer-second-tag-string");
    l->spec = dak_create_containerSpec();
    l->spec->command = dup("/bin/sleep 100");
    l->spec->jobMonitor = dup("jm");
    l->nameCount = 2;
    l->names = dupArray({"c1", "c2"});
    l->text3 = dup("end");
    return l;
}

TEST(Linger, StateTexts)
{
    // Four entries cover states 0 to 3, so -1 and 4 below are the nearest values outside the table
    // on each side.
    EXPECT_EQ(std::size(kiv::kLingerStates), 4u);
    EXPECT_STREQ(lingerstate2str(0), "NULL");
    EXPECT_STREQ(lingerstate2str(1), "IDLE");
    EXPECT_STREQ(lingerstate2str(2), "RESTORING");
    EXPECT_STREQ(lingerstate2str(3), "CLEANUP");
    EXPECT_STREQ(lingerstate2str(-1), "unknown state");
    EXPECT_STREQ(lingerstate2str(4), "unknown state");
}

TEST(Linger, TagRoundTrip)
{
    dak_lingertag *t = makeTag("abc", nullptr);
    Bytes b = kivtest::expectRoundTrip<xdr_dak_lingertag>(&t, 12);
    // "abc" takes a length word and three bytes padded to four, and the null string takes one zero
    // word, 12 bytes in all. The size function gives 20, since it is an upper bound and not the
    // exact size.
    EXPECT_EQ(hexOf(b), hexOf(hex("00000003 61626300 00000000")));
    EXPECT_EQ(xdrsize_dak_lingertag(t), 12 + 8);
    EXPECT_EQ(xdrsize_dak_lingertag(nullptr), 0);
    kivtest::release<xdr_dak_lingertag>(&t);
    EXPECT_EQ(t, nullptr);
    // The two strings' length words sit at 0 and at 4 + 4 = 8.
    kivtest::checkHostileDecodes<xdr_dak_lingertag>(b, {.lengthWords = {0, 8}});
}

// The nested container spec follows the container's peer version.
TEST(Linger, GroupRoundTripsAtTheContainerSpecGates)
{
    dak_linger *l = makeLinger();
    kivtest::StderrCapture err;
    // jobMonitor inside the container spec travels from version 9 on. Version 8 is the last one
    // without it and 9 the first with it, so a peer at 8 decodes it as null.
    for (int version : {8, 9, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_linger>(&l, version);
        // The bound may exceed the encoded size but must never fall below it, or a buffer sized
        // from it would be too small.
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_linger(l)));

        dak_linger *out = kivtest::decodeAt<xdr_dak_linger>(b, version);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->tagCount, 3);
        EXPECT_STREQ(out->tags[1]->tag1, "tag-number-two");
        EXPECT_STREQ(out->tags[2]->tag2, "a-much-longer-second-tag-string");
        ASSERT_NE(out->spec, nullptr);
        EXPECT_STREQ(out->spec->command, "/bin/sleep 100");
        if (version >= 9) {
            EXPECT_STREQ(out->spec->jobMonitor, "jm");
        } else {
            EXPECT_EQ(out->spec->jobMonitor, nullptr);
        }
        EXPECT_STREQ(out->names[1], "c2");
        EXPECT_STREQ(out->text3, "end");
        // Each decoded group owns its own strings and arrays, so it is freed in every pass, while
        // l is kept for the next one.
        dak_free_linger(out);
    }
    dak_free_linger(l);
    dak_free_linger(nullptr);
}

// Each tag is sized by its own strings.
TEST(Linger, BoundSumsTheTagsOneByOne)
{
    dak_linger *l = makeLinger();
    kivtest::StderrCapture err;
    int specBound = xdrsize_dak_container_spec(l->spec);
    // These figures fit 4 for the length word plus the text with its end byte, taken up to the
    // next multiple of 4, or a whole word further if it is already one. "group-a" has 8 bytes with
    // its end byte, so 4 + 12 = 16. "end" gives 4 + 8 = 12, and an absent text counts 8.
    int strings = 16 + 8 + 12;  // "group-a", text2 absent, "end"
    int names = 8 + 8;
    // Each tag is its two strings plus 4 for the element's length word. The sums are 20, 32 and
    // 52, so sizing all three by the first tag would give 60 instead of 104.
    int tags = (8 + 8 + 4) + (20 + 8 + 4) + (8 + 40 + 4);
    // The 16 covers the four ints number1, number2, tagCount and nameCount, and the last 4 is the
    // length word of the spec element.
    int expected = strings + 16 + names + tags + specBound + 4;
    EXPECT_EQ(xdrsize_dak_linger(l), expected);
    dak_free_linger(l);
}

TEST(Linger, AbsentContainerSpecIsAnEmptyElement)
{
    // The spec pointer stays null. It is coded as a bare length word of 4, which counts only
    // itself, and comes back as null. Absent texts differ: they are sent with length zero and come
    // back as empty strings.
    dak_linger *l = zeroed<dak_linger>(1);
    l->number1 = 1;
    l->number2 = 2;
    Bytes b = kivtest::expectRoundTrip<xdr_dak_linger>(&l, 12);
    // number1, text1, text2, number2, tagCount, empty element, nameCount, text3.
    EXPECT_EQ(hexOf(b), hexOf(hex("00000001 00000000 00000000 00000002 00000000 00000004"
                                  "00000000 00000000")));
    dak_linger *out = kivtest::decodeAt<xdr_dak_linger>(b, 12);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->spec, nullptr);
    EXPECT_EQ(out->tags, nullptr);
    EXPECT_EQ(out->names, nullptr);
    EXPECT_STREQ(out->text1, "");
    dak_free_linger(out);
    dak_free_linger(l);
}

TEST(Linger, EncodeNeedsEveryTagSlot)
{
    dak_linger *l = zeroed<dak_linger>(1);
    // The count promises one tag but its slot is null. Encoding must fail here, as the peer would
    // otherwise expect a tag that was not written.
    l->tagCount = 1;
    l->tags = zeroed<dak_lingertag *>(1);
    Bytes buf(256);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 256, XDR_ENCODE);
    header hdr = kivtest::peerHeader();
    EXPECT_EQ(xdr_dak_linger(&x, &l, &hdr), 0);
    xdr_destroy(&x);
    dak_free_linger(l);
}

TEST(Linger, InformationRoundTrip)
{
    dak_lingerinfo *info = zeroed<dak_lingerinfo>(1);
    info->number1 = 1;
    info->number2 = 2;
    info->number3 = 3;
    info->text = dup("info");
    info->nameCount = 1;
    info->names = dupArray({"n"});
    // The information record owns the group from here on, so freeing info at the end releases
    // both.
    info->linger = makeLinger();
    kivtest::StderrCapture err;
    for (int version : {8, 12}) {
        Bytes b = kivtest::expectRoundTrip<xdr_dak_lingerinfo>(&info, version);
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_lingerinfo(info)));
        dak_lingerinfo *out = kivtest::decodeAt<xdr_dak_lingerinfo>(b, version);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->number3, 3);
        EXPECT_STREQ(out->text, "info");
        ASSERT_NE(out->linger, nullptr);
        EXPECT_STREQ(out->linger->text1, "group-a");
        dak_free_lingerinfo(out);
    }
    EXPECT_EQ(xdrsize_dak_lingerinfo(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_linger(nullptr), 0);
    dak_free_lingerinfo(info);
    dak_free_lingerinfo(nullptr);
}

// None of the linger records has fields of its own that depend on the header.
TEST(Linger, FreeWithAnotherHeaderReleasesEverything)
{
    // Decoded at version 12, the nested spec holds a jobMonitor string, although version 6, used
    // for the release, lies below the version 9 gate for that field.
    dak_linger *l = makeLinger();
    kivtest::StderrCapture err;
    Bytes b = kivtest::encodeBody<xdr_dak_linger>(&l, kivtest::peerHeader(12));
    dak_free_linger(l);
    dak_linger *out = kivtest::decodeAt<xdr_dak_linger>(b, 12);
    kivtest::release<xdr_dak_linger>(&out, 6);
    EXPECT_EQ(out, nullptr);
}

TEST(Linger, HostileInputIsRefused)
{
    dak_linger *l = makeLinger();
    kivtest::StderrCapture err;
    // "group-a" has 7 bytes padded to 8, so text1 fills bytes 4 to 15 and text2 starts at 16.
    // text2 is a single zero word, number2 follows at 20, and tagCount comes at 24.
    Bytes b = kivtest::encodeBody<xdr_dak_linger>(&l);
    // text1 at 4, text2 at 16, tagCount at 24, the first tag element's length at 28.
    kivtest::checkHostileDecodes<xdr_dak_linger>(
        b, {.lengthWords = {4, 16, 28}, .countWords = {24}});

    // Takes over l, so there is no separate dak_free_linger call below. A second one would free
    // the group twice.
    dak_lingerinfo *info = zeroed<dak_lingerinfo>(1);
    info->nameCount = 1;
    info->names = dupArray({"n"});
    info->linger = l;
    // Three ints take 12 bytes and the absent text one word, which puts nameCount at 16. The name
    // "n" fills bytes 20 to 27, so the group's element starts at 28.
    Bytes bi = kivtest::encodeBody<xdr_dak_lingerinfo>(&info);
    // text at 12, nameCount at 16, the name at 20, the linger element at 28.
    kivtest::checkHostileDecodes<xdr_dak_lingerinfo>(
        bi, {.lengthWords = {12, 20, 28}, .countWords = {16}});
    dak_free_lingerinfo(info);
}

}  // namespace
