// Tagged values and attributes.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/wire/decode_check.h"
#include "wire/libxdr.h"

using kivtest::Bytes;
using kivtest::decodeBody;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;

namespace {

// The result is zeroed apart from its tag, so a string value holds a null pointer until a test
// sets one; the unnamed attribute in GoldenBytesAndBound relies on that.
dak_value valueOf(dak_value_type type)
{
    dak_value v{};
    v.type = type;
    return v;
}

}  // namespace

// Each row is encoded, sized, decoded and encoded again. The 64-bit integers and the time go low
// word first, so 0x0000000100000002 becomes 00000002 00000001, while the double goes high word
// first: 1.5 becomes 3ff80000 00000000.
TEST(Value, EveryTagHasItsWireFormAndBound)
{
    struct Case {
        dak_value v;
        const char *wire;
        int bound;
    };
    // The string row stores only a pointer to this array, so the array must outlive the table.
    // xdrFree is called on the decoded value, never on a row.
    char x86[] = "x86";
    auto with = [](dak_value_type t, auto set) {
        dak_value v = valueOf(t);
        set(v);
        return v;
    };
    const Case cases[] = {
        {with(DAK_VALUE_CHAR, [](dak_value &v) { v.value.c = 'A'; }),
         "00000001 00000041", 8},
        {with(DAK_VALUE_UCHAR, [](dak_value &v) { v.value.uc = 200; }),
         "00000002 000000c8", 8},
        {with(DAK_VALUE_SHORT, [](dak_value &v) { v.value.s = -2; }),
         "00000003 fffffffe", 8},
        {with(DAK_VALUE_USHORT, [](dak_value &v) { v.value.us = 65535; }),
         "00000004 0000ffff", 8},
        {with(DAK_VALUE_INT, [](dak_value &v) { v.value.i = 7; }),
         "00000005 00000007", 8},
        {with(DAK_VALUE_UINT, [](dak_value &v) { v.value.ui = 0xFFFFFFFFu; }),
         "00000006 ffffffff", 8},
        {with(DAK_VALUE_INT64, [](dak_value &v) { v.value.ll = -2; }),
         "00000007 fffffffe ffffffff", 12},
        {with(DAK_VALUE_UINT64, [](dak_value &v) { v.value.ull = 0x0000000100000002ull; }),
         "00000008 00000002 00000001", 12},
        {with(DAK_VALUE_FLOAT, [](dak_value &v) { v.value.f = 1.5f; }),
         "00000009 3fc00000", 12},
        {with(DAK_VALUE_DOUBLE, [](dak_value &v) { v.value.d = 1.5; }),
         "0000000a 3ff80000 00000000", 12},
        {with(DAK_VALUE_BOOL, [](dak_value &v) { v.value.b = 1; }),
         "0000000b 00000001", 8},
        {with(DAK_VALUE_TIME, [](dak_value &v) { v.value.t = 0x12345678; }),
         "0000000c 12345678 00000000", 12},
        {with(DAK_VALUE_STRING, [&](dak_value &v) { v.value.str = x86; }),
         "0000000d 00000003 78383600", 16},
        {with(DAK_VALUE_STRING, [](dak_value &v) { v.value.str = nullptr; }),
         "0000000d 00000000", 12},
    };
    // The copy gives the encoder a mutable record out of the const table.
    for (Case c : cases) {
        SCOPED_TRACE(c.wire);
        Bytes wire = encodeBody<xdr_dak_value>(&c.v);
        EXPECT_EQ(hexOf(wire), hexOf(hex(c.wire)));
        EXPECT_EQ(xdrsize_dak_value(&c.v), c.bound);
        // The bound may exceed the encoded length: the float takes 8 bytes against a bound of 12,
        // and "x86" takes 12 against 16.
        EXPECT_GE(static_cast<size_t>(c.bound), wire.size());

        // Decoding and encoding again gives the same bytes.
        dak_value back{};
        ASSERT_TRUE(decodeBody<xdr_dak_value>(wire, &back));
        EXPECT_EQ(back.type, c.v.type);
        // Comparing bytes instead of union members lets one check serve every tag. It also fits
        // the null string, which comes back as an empty string but encodes to the same zero
        // length.
        EXPECT_EQ(hexOf(encodeBody<xdr_dak_value>(&back)), hexOf(wire));
        kiv::xdrFree<xdr_dak_value>(&back, nullptr);
    }
    EXPECT_EQ(xdrsize_dak_value(nullptr), 0);
}

TEST(Value, NullStringDecodesAsAllocatedEmptyString)
{
    dak_value back{};
    ASSERT_TRUE(decodeBody<xdr_dak_value>(hex("0000000d 00000000"), &back));
    ASSERT_NE(back.value.str, nullptr);
    EXPECT_STREQ(back.value.str, "");
    kiv::xdrFree<xdr_dak_value>(&back, nullptr);
    EXPECT_EQ(back.value.str, nullptr);
}

TEST(Value, TagsOutsideOneToThirteenCannotBeCoded)
{
    // 0 and 14 lie just outside the valid range, and -1 sets all 32 bits of the tag word.
    for (int tag : {0, 14, 99, -1}) {
        SCOPED_TRACE(tag);
        dak_value v = valueOf(static_cast<dak_value_type>(tag));
        // Room for more than the 12 bytes of the longest numeric form, so a refusal comes from the
        // tag and not from a full buffer.
        char buf[16];
        XDR x;
        xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
        EXPECT_FALSE(xdr_dak_value(&x, &v));
        xdr_destroy(&x);
        EXPECT_EQ(xdrsize_dak_value(&v), 4);

        // A complete payload word follows the tag, so the decode does not fail merely because the
        // input is short.
        Bytes wire = {0, 0, 0, 0, 0, 0, 0, 7};
        // Stores the tag big-endian with shifts of 24, 16, 8 and 0: 14 becomes 00 00 00 0e, and
        // -1, converted to unsigned first, becomes ff ff ff ff.
        for (int i = 0; i < 4; i++)
            wire[i] = static_cast<unsigned char>(static_cast<unsigned>(tag) >> (24 - 8 * i));
        dak_value back{};
        EXPECT_FALSE(decodeBody<xdr_dak_value>(wire, &back));
        // Releasing a value with such a tag owns nothing and succeeds.
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        EXPECT_TRUE(xdr_dak_value(&fx, &back));
        xdr_destroy(&fx);
    }
}

TEST(Attribute, GoldenBytesAndBound)
{
    char name[] = "ncpus";
    dak_attribute a{name, valueOf(DAK_VALUE_INT)};
    a.value.value.i = 4;
    Bytes wire = encodeBody<xdr_dak_attribute>(&a);
    // 4 bytes of length, "ncpus" padded from 5 to 8, 4 of tag and 4 of value make 20, here exactly
    // the bound.
    EXPECT_EQ(hexOf(wire), "00000005 6e637075 73000000 00000005 00000004");
    EXPECT_EQ(xdrsize_dak_attribute(&a), 20);
    EXPECT_EQ(xdrsize_dak_attribute(nullptr), 0);

    dak_attribute unnamed{nullptr, valueOf(DAK_VALUE_STRING)};
    // The null name and the null string value each travel as a zero length word.
    EXPECT_EQ(hexOf(encodeBody<xdr_dak_attribute>(&unnamed)), "00000000 0000000d 00000000");
    EXPECT_EQ(xdrsize_dak_attribute(&unnamed), 20);
}

TEST(Attribute, RoundTripAndDoubleFree)
{
    char name[] = "type";
    char x86[] = "X86_64";
    dak_attribute a{name, valueOf(DAK_VALUE_STRING)};
    a.value.value.str = x86;
    Bytes wire = encodeBody<xdr_dak_attribute>(&a);

    dak_attribute back{};
    ASSERT_TRUE(decodeBody<xdr_dak_attribute>(wire, &back));
    EXPECT_STREQ(back.name, "type");
    EXPECT_EQ(back.value.type, DAK_VALUE_STRING);
    EXPECT_STREQ(back.value.value.str, "X86_64");
    header h = kivtest::peerHeader();
    kiv::xdrFree<xdr_dak_attribute>(&back, &h);
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.value.value.str, nullptr);
    // The second release finds the pointers already null and must not free them again.
    kiv::xdrFree<xdr_dak_attribute>(&back, &h);
    EXPECT_FALSE(decodeBody<xdr_dak_attribute>(wire, nullptr));
}

TEST(Attribute, HostileDecodes)
{
    char name[] = "rgroup";
    char group[] = "rack-12";
    dak_attribute a{name, valueOf(DAK_VALUE_STRING)};
    a.value.value.str = group;
    Bytes wire = encodeBody<xdr_dak_attribute>(&a);
    // 4 + 8 for the padded name, 4 for the tag, 4 + 8 for the padded "rack-12". The offsets used
    // next depend on this layout.
    ASSERT_EQ(wire.size(), 28u);
    // The two length words sit at byte 0 (name) and byte 16 (string value, after 4 + 8 + 4).
    kivtest::checkHostileDecodes<xdr_dak_attribute>(wire, {.lengthWords = {0, 16}});

    // A failure in the value leaves the attribute zeroed with its name released.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_attribute>(
        hex("00000005 6e637075 73000000 0000000d 00000009 6162"), {}, "cut string value"));
}
