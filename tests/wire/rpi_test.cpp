// Resource plug-in resources and groups, and the resource and scheduler plug-in lists.
#include "wire/rpi.h"

#include <gtest/gtest.h>

#include "foundation/liberr.h"
#include "tests/wire/codec_support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;

namespace {

// Two resources: the first with one attribute of each value kind (type 0 a 64-bit
// value sent low word first, 1 a double, 2 and 3 strings), the second without any.
const char *kResources =
    "00000002"
    // "h1", "host", "", number1 7, time1 0x0000000100000002, four attributes
    " 00000002 68310000 00000004 686F7374 00000000 00000007 00000002 00000001 00000004"
    " 00000001 61000000 00000000 00000002 00000001"  // a: type 0
    " 00000001 62000000 00000001 3FF80000 00000000"  // b: type 1, 1.5
    " 00000001 63000000 00000002 00000001 78000000"  // c: type 2, "x"
    " 00000001 64000000 00000003 00000002 797A0000"  // d: type 3, "yz"
    // "r2", "disk", "t", number1 -1, time1 0, no attributes
    " 00000002 72320000 00000004 6469736B 00000001 74000000 FFFFFFFF 00000000 00000000"
    " 00000000";

// Two groups; the second has no strings.
const char *kGroups =
    "00000002"
    " 00000002 67310000 00000001 74000000 00000002 00000002 73310000 00000002 73320000"
    " 00000002 67320000 00000000 00000000";

// Runs a decoder that returns its array instead of filling a record. The input is copied because
// xdrmem_create wants a writable pointer. A result that isn't null belongs to the caller, and the
// error number stays as the decoder left it for the caller to check.
template <class T>
T **decodeArray(const Bytes &bytes, T **(*decoder)(XDR *, header *))
{
    Bytes copy = bytes;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    header h = kivtest::peerHeader();
    T **out = decoder(&x, &h);
    xdr_destroy(&x);
    return out;
}

// Every truncation of a well-formed reply, and the reply with each word replaced by
// 0x7FFFFFFF and by 0xFFFFFFFF: no crash, and a null result leaves nothing
// allocated with library error 3 (a result is released completely).
template <class T>
void checkHostileArrays(const Bytes &body, T **(*decoder)(XDR *, header *), int (*release)(T **))
{
    // Runs one input and accepts two outcomes: null with error 3, or an array that is released on
    // the spot. Either way the heap must return to its starting level, so one comparison serves
    // both paths.
    auto run = [&](const Bytes &bytes, bool mustFail, const std::string &what) {
        dak_errno = 99;  // the thread's error number exists before the heap is counted
        size_t before = kivtest::heap::inUse();
        T **out = decodeArray(bytes, decoder);
        // Null with error 0 would mean an empty reply. The altered words are never 0, so that case
        // can't arise from the replies used here.
        if (out == nullptr) {
            EXPECT_EQ(dak_errno, 3) << what;
        } else {
            EXPECT_FALSE(mustFail) << what << " decoded";
            release(out);
        }
        EXPECT_EQ(kivtest::heap::inUse(), before) << what << " left memory behind";
    };
    // The length stops short of the full body. Both sample replies end in a count word, so even
    // one missing byte leaves a value that can't be read.
    for (size_t n = 0; n < body.size(); n++)
        run(Bytes(body.begin(), body.begin() + static_cast<long>(n)), true,
            "truncated to " + std::to_string(n));
    for (size_t off = 0; off + 4 <= body.size(); off += 4) {
        // Read as a signed count, the first value is the largest positive one and the second is
        // -1, so every count is tried both far too large and negative.
        for (unsigned word : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes bad = body;
            // Writes the word with its high byte first, as XDR does: for 0x7FFFFFFF the shifts 24,
            // 16, 8 and 0 give 7F FF FF FF.
            for (int i = 0; i < 4; i++)
                bad[off + i] = static_cast<unsigned char>(word >> (24 - 8 * i));
            // Failure isn't required because some words are plain data. In kResources the word at
            // 24 is number1 of the first resource; 0x7FFFFFFF there is still a valid number and
            // the reply decodes.
            run(bad, false, "word at " + std::to_string(off));
        }
    }
}

}  // namespace

TEST(RpiResources, EmptyReplyGivesNullWithErrorZero)
{
    // The starting value 5 is neither of the expected results, so both checks show that the
    // decoder set the number itself. Null alone doesn't tell an empty reply from a broken one:
    // count 0 gives error 0, count -1 gives error 3.
    dak_errno = 5;
    EXPECT_EQ(decodeArray(hex("00000000"), xdr_rpi_resources), nullptr);
    EXPECT_EQ(dak_errno, 0);
    dak_errno = 5;
    EXPECT_EQ(decodeArray(hex("FFFFFFFF"), xdr_rpi_resources), nullptr);
    EXPECT_EQ(dak_errno, 3);
}

TEST(RpiResources, ResourcesDecodeIntoNullTerminatedArrays)
{
    dak_errno = 42;  // the thread's error number exists before the heap is counted
    // The guard is declared before the decode so that its scope covers both the allocation and the
    // release at the end of the test.
    kivtest::NoLeak noLeak;
    kiv_rpiresource **res = decodeArray(hex(kResources), xdr_rpi_resources);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(dak_errno, 42);  // success leaves the error number alone
    ASSERT_NE(res[0], nullptr);
    ASSERT_NE(res[1], nullptr);
    // Two resources take three slots. The null in the last one is what marks the end, since the
    // caller gets no count.
    EXPECT_EQ(res[2], nullptr);

    kiv_rpiresource *r = res[0];
    // These two members have no counterpart in the sample bytes and must come out null rather than
    // uninitialized.
    EXPECT_EQ(r->reserved1, nullptr);
    EXPECT_EQ(r->attributeIndex, nullptr);
    EXPECT_STREQ(r->resourceName, "h1");
    EXPECT_STREQ(r->resourceType, "host");
    EXPECT_STREQ(r->text3, "");
    EXPECT_EQ(r->number1, 7);
    // The wire holds 00000002 and then 00000001, the low word first, so the value is 2 + 1 * 2^32
    // = 4294967298. Reading the high word first would give 8589934593.
    EXPECT_EQ(r->time1, static_cast<time_t>(0x0000000100000002LL));
    ASSERT_EQ(r->attributeCount, 4);
    EXPECT_EQ(r->attributes[4], nullptr);
    EXPECT_EQ(r->attributes[0]->value.i64, 0x0000000100000002LL);
    // A double travels the other way round from the 64-bit integer, with the high word first:
    // 3FF80000 00000000 is 1.5.
    EXPECT_EQ(r->attributes[1]->value.d, 1.5);
    EXPECT_STREQ(r->attributes[2]->value.str, "x");
    EXPECT_EQ(r->attributes[3]->type, 3);
    EXPECT_STREQ(r->attributes[3]->value.str, "yz");
    EXPECT_STREQ(r->attributes[3]->name, "d");

    EXPECT_EQ(res[1]->number1, -1);
    EXPECT_EQ(res[1]->attributeCount, 0);
    // A resource without attributes still gets an array, holding just the terminator, so a loop up
    // to the null needs no special case.
    ASSERT_NE(res[1]->attributes, nullptr);
    EXPECT_EQ(res[1]->attributes[0], nullptr);

    // The type-3 string goes with the rest.
    EXPECT_EQ(kiv_free_rpiresource_array(res), 0);
}

TEST(RpiResources, TruncatedInsideTheFirstAttributeLeavesNothing)
{
    Bytes body = hex(kResources);
    // count, the resource's fields up to the attribute count, the first name and type
    Bytes cut(body.begin(), body.begin() + 4 + 36 + 12);
    // The cut falls at byte 52, just before the 64-bit value. By then the decoder has read the
    // resource's strings and the name "a", all of which it must give back when it fails.
    dak_errno = 0;
    kivtest::NoLeak noLeak;
    EXPECT_EQ(decodeArray(cut, xdr_rpi_resources), nullptr);
    EXPECT_EQ(dak_errno, 3);
}

TEST(RpiResources, ReleaseFunctions)
{
    EXPECT_EQ(kiv_free_rpiresource_array(nullptr), -1);
    // This array is on the stack, so the call must return -1 without trying to free it.
    kiv_rpiresource *none[1] = {nullptr};
    EXPECT_EQ(kiv_free_rpiresource_array(none), -1);
    EXPECT_EQ(kiv_free_rpiresource(nullptr), -1);
    kiv_rpiresource *empty = nullptr;
    EXPECT_EQ(kiv_free_rpiresource(&empty), -1);

    kivtest::NoLeak noLeak;
    kiv_rpiresource **res = decodeArray(hex(kResources), xdr_rpi_resources);
    ASSERT_NE(res, nullptr);
    kiv_rpiresource *first = res[0];
    // Only the local copy of the pointer is set to null. res[0] still holds the address of the
    // freed resource.
    EXPECT_EQ(kiv_free_rpiresource(&first), 0);
    EXPECT_EQ(first, nullptr);
    // Moves the second resource over the stale pointer and ends the array after it. Without the
    // first step the array release would free the first resource twice; without the second it
    // would do that to the other one.
    res[0] = res[1];
    res[1] = nullptr;
    EXPECT_EQ(kiv_free_rpiresource_array(res), 0);
}

TEST(RpiResources, HostileReplies)
{
    // The sample has 40 words, so this makes 160 truncated replies and 80 altered ones.
    checkHostileArrays(hex(kResources), xdr_rpi_resources, kiv_free_rpiresource_array);
}

TEST(RpiGroups, GroupsDecodeWithNullTerminatedStringLists)
{
    dak_errno = 7;
    EXPECT_EQ(decodeArray(hex("00000000"), xdr_rpi_groups), nullptr);
    EXPECT_EQ(dak_errno, 0);

    kivtest::NoLeak noLeak;
    kiv_rpi_group **groups = decodeArray(hex(kGroups), xdr_rpi_groups);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(groups[2], nullptr);
    EXPECT_STREQ(groups[0]->name, "g1");
    EXPECT_STREQ(groups[0]->text3, "t");
    ASSERT_EQ(groups[0]->stringCount, 2);
    EXPECT_STREQ(groups[0]->strings[1], "s2");
    EXPECT_EQ(groups[0]->strings[2], nullptr);
    EXPECT_EQ(groups[0]->text2, nullptr);  // only name, text3 and strings are filled
    EXPECT_EQ(groups[1]->stringCount, 0);
    // As with attributes, a count of 0 gives an array holding just the terminator, not a null
    // pointer.
    ASSERT_NE(groups[1]->strings, nullptr);
    EXPECT_EQ(groups[1]->strings[0], nullptr);
    // Despite the singular name, this takes the whole null-terminated array. It also returns 0 for
    // null, where the resource release functions return -1.
    EXPECT_EQ(kiv_free_rpigroup(groups), 0);
    EXPECT_EQ(kiv_free_rpigroup(nullptr), 0);
}

TEST(RpiGroups, HostileReplies)
{
    // The second group starts at byte 40, so later cuts fail when a complete group already exists
    // and must be released too.
    checkHostileArrays(hex(kGroups), xdr_rpi_groups, kiv_free_rpigroup);
}

TEST(RpiPlugins, ResourcePluginListRoundTripsWithBarePlugins)
{
    kiv_resplugin a{lit("a"), lit("b"), lit("c")};
    kiv_resplugin b{nullptr, lit("xyzw"), nullptr};
    kiv_resplugin *plugins[2] = {&a, &b};
    kiv_respluginlist list{2, plugins};
    Bytes body = encodeBody<xdr_kiv_respluginlist>(&list);
    // The plug-ins follow the count directly, without length words of their own. The second takes
    // 4 + 8 + 4 because a null string is sent as a zero length, for 44 bytes in all.
    EXPECT_EQ(body.size(), 4u + 24 + (4 + 8 + 4));
    // The bound is 56, as it leaves room for a terminator before rounding up to 4: "xyzw" counts 4
    // + 8 = 12 instead of 8, and a null string 8 instead of 4.
    EXPECT_EQ(xdrsize_kiv_respluginlist(&list), 4 + 3 * 8 + (8 + 12 + 8));
    Decoded<xdr_kiv_respluginlist> d(body);
    ASSERT_EQ(d->pluginCount, 2);
    EXPECT_STREQ(d->plugins[0]->text3, "c");
    EXPECT_STREQ(d->plugins[1]->text2, "xyzw");
    EXPECT_EQ(xdrsize_kiv_respluginlist(nullptr), 0);
}

TEST(RpiPlugins, SchedulerPluginListEncodesWhollyOrNotAtAll)
{
    char *l1[] = {lit("p"), lit("q")};
    kiv_schedplugin s1{lit("s1"), lit("v"), lit("d"), 2, l1};
    kiv_schedplugin s2{lit("s2"), nullptr, nullptr, 0, nullptr};
    kiv_schedplugin *plugins[3] = {&s1, &s2, nullptr};
    kiv_schedpluginlist list{3, plugins};
    EXPECT_TRUE(kivtest::encodeFails<xdr_kiv_schedpluginlist>(&list));

    // The same array encodes once the count no longer reaches its null third entry.
    list.pluginCount = 2;
    Bytes body = encodeBody<xdr_kiv_schedpluginlist>(&list);
    EXPECT_EQ(body.size(), 4u + (8 + 8 + 8 + 4 + 16) + (8 + 4 + 4 + 4));
    EXPECT_EQ(xdrsize_kiv_schedpluginlist(&list), 4 + (3 * 8 + 4 + 16) + (3 * 8 + 4));
    Decoded<xdr_kiv_schedpluginlist> d(body);
    ASSERT_EQ(d->pluginCount, 2);
    ASSERT_EQ(d->plugins[0]->listCount, 2);
    EXPECT_STREQ(d->plugins[0]->list[1], "q");
    // An empty list in a scheduler plug-in decodes to a null pointer, unlike the string list of a
    // group, so check listCount before using it.
    EXPECT_EQ(d->plugins[1]->list, nullptr);

    // A cut in the second plug-in: nothing of the first is kept.
    kivtest::NoLeak noLeak;
    // The body has 68 bytes and the second plug-in starts at 48. Dropping 6 leaves 62, which cuts
    // into the length of its third string after the first plug-in has been decoded in full.
    kiv_schedpluginlist cut{};
    EXPECT_FALSE(kivtest::decodeBody<xdr_kiv_schedpluginlist>(
        Bytes(body.begin(), body.end() - 6), &cut));
    EXPECT_EQ(cut.pluginCount, 0);
    EXPECT_EQ(cut.plugins, nullptr);
}

TEST(RpiPlugins, GroupTreeNodeAndGroupState)
{
    rpigrouptree node{3, lit("n")};
    Bytes nb = encodeBody<xdr_rpigrouptree>(&node);
    EXPECT_EQ(nb, hex("00000003 00000001 6E000000"));
    EXPECT_EQ(xdrsize_rpigrouptree(&node), 12);
    Decoded<xdr_rpigrouptree> dn(nb);
    EXPECT_STREQ(dn->text, "n");

    // Here the string comes first and the number last, the reverse of the tree node above.
    rpigrpstate state{lit("up"), 1};
    Bytes sb = encodeBody<xdr_rpigrpstate>(&state);
    EXPECT_EQ(sb, hex("00000002 75700000 00000001"));
    EXPECT_EQ(xdrsize_rpigrpstate(&state), 12);
    Decoded<xdr_rpigrpstate> ds(sb);
    EXPECT_EQ(ds->value, 1);
    EXPECT_EQ(xdrsize_rpigrouptree(nullptr) + xdrsize_rpigrpstate(nullptr), 0);
    EXPECT_FALSE(xdr_rpigrpstate(nullptr, &state));
}

TEST(RpiHostile, PluginRecordDecodersSurviveTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    kiv_resplugin a{lit("a"), lit("b"), lit("c")};
    checkHostileDecodes<xdr_kiv_resplugin>(encodeBody<xdr_kiv_resplugin>(&a),
                                           {.lengthWords = {0, 8, 16}});
    // Both entries can share one record because encoding only reads it.
    kiv_resplugin *rp[2] = {&a, &a};
    kiv_respluginlist rl{2, rp};
    checkHostileDecodes<xdr_kiv_respluginlist>(
        encodeBody<xdr_kiv_respluginlist>(&rl),
        {.lengthWords = {4, 12, 20, 28, 36, 44}, .countWords = {0}});

    char *l1[] = {lit("p"), lit("q")};
    kiv_schedplugin s{lit("s1"), lit("v"), lit("d"), 2, l1};
    checkHostileDecodes<xdr_kiv_schedplugin>(
        encodeBody<xdr_kiv_schedplugin>(&s),
        {.lengthWords = {0, 8, 16, 28, 36}, .countWords = {24}});
    // Each plug-in takes 44 bytes: three strings of 8, the list count at 24 and two list strings
    // at 28 and 36. In the list they start at 4 and 48, which puts their counts at 28 and 72.
    kiv_schedplugin *sp[2] = {&s, &s};
    kiv_schedpluginlist sl{2, sp};
    checkHostileDecodes<xdr_kiv_schedpluginlist>(
        encodeBody<xdr_kiv_schedpluginlist>(&sl),
        {.lengthWords = {4, 12, 20, 32, 40, 48, 56, 64, 76, 84}, .countWords = {0, 28, 72}});

    rpigrouptree node{3, lit("n")};
    checkHostileDecodes<xdr_rpigrouptree>(encodeBody<xdr_rpigrouptree>(&node),
                                          {.lengthWords = {4}});
    rpigrpstate state{lit("up"), 1};
    checkHostileDecodes<xdr_rpigrpstate>(encodeBody<xdr_rpigrpstate>(&state),
                                         {.lengthWords = {0}});
}
