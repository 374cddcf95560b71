// Primitive codecs: NULL-tolerant strings, 64-bit and time values, counted byte
// buffers, string-list entries and the size bounds of strings.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "tests/wire/decode_check.h"
#include "wire/libxdr.h"

using kivtest::Bytes;
using kivtest::decodeBody;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;

// Text goes out as a length word and then the bytes, zero-padded to a multiple of 4. Null and ""
// share one encoding, so the receiver cannot tell them apart.
TEST(String2, GoldenBytesAndRoundTrip)
{
    struct Case {
        const char *text;  // null: a null pointer
        const char *wire;
    };
    const Case cases[] = {
        {"abc", "00000003 61626300"},
        {nullptr, "00000000"},
        {"", "00000000"},
        {"abcd", "00000004 61626364"},
        {"abcde", "00000005 61626364 65000000"},
        {"node1.lab.site", "0000000e 6e6f6465 312e6c61 622e7369 74650000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        char *s = const_cast<char *>(c.text);
        Bytes wire = encodeBody<xdr_string2>(&s);
        EXPECT_EQ(hexOf(wire), hexOf(hex(c.wire)));

        // A pointer that must not be followed: the decoder has to overwrite it without reading or
        // freeing what it held.
        char *back = reinterpret_cast<char *>(1);
        u_int used = 0;
        ASSERT_TRUE(decodeBody<xdr_string2>(wire, &back, kivtest::peerHeader(), &used));
        // The padding has to be consumed too. For "abcde" that is 4 + 5 + 3 = 12 bytes; stopping
        // at 9 would misalign the next item.
        EXPECT_EQ(used, wire.size());
        ASSERT_NE(back, nullptr);  // a null string comes back as an allocated ""
        EXPECT_STREQ(back, c.text ? c.text : "");
        std::free(back);
    }
}

// A failing decode leaves the pointer null; the length is bounded by the bytes left
// before anything is allocated.
TEST(String2, LengthWordsBeyondTheBytesLeftFailWithoutAllocating)
{
    // The cases range from huge and negative lengths to near misses: 5 with 4 bytes left, 9 with 8
    // left, a length of 3 that fits but lacks its padding byte, a length with nothing behind it,
    // and a length word cut to 3 bytes.
    const char *cases[] = {
        "7fffffff 61626300",
        "ffffffff 61626300",
        "80000000 61626300",
        "fffffffe 61626300",
        "00000005 61626300",
        "00000009 61626364 65666768",
        "00000003 616263",
        "00000003",
        "000000",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        Bytes wire = hex(c);
        char *s = reinterpret_cast<char *>(1);
        size_t before = kivtest::heap::inUse();
        // Started after the input is built, so the largest allocation seen belongs to the decode
        // and its copy of the input.
        kivtest::heap::watch();
        EXPECT_FALSE(decodeBody<xdr_string2>(wire, &s));
        // The pointer started as 1, so null here shows that the failing decoder cleared it and a
        // caller may free it without checking.
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(kivtest::heap::inUse(), before);
        // decodeBody copies the input (wire.size() bytes); the codec may take at
        // most the bytes left plus the terminating zero.
        EXPECT_LE(kivtest::heap::largestSinceWatch(), wire.size() + 1);
    }
}

TEST(String2, FreeReleasesAndNulls)
{
    // The string has to come from the heap because the codec frees it.
    char *s = strdup("abc");
    XDR fx;
    // Freeing moves no bytes, so the stream needs no buffer.
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_string2(&fx, &s));
    EXPECT_EQ(s, nullptr);
    // The second call finds a null string and still succeeds; a null address for the string, as in
    // the last check, is refused instead.
    EXPECT_TRUE(xdr_string2(&fx, &s));
    xdr_destroy(&fx);
    EXPECT_FALSE(xdr_string2(&fx, nullptr));
}

TEST(String2, HostileDecodes)
{
    char *s = const_cast<char *>("hostname.example");
    kivtest::checkHostileDecodes<xdr_string2>(encodeBody<xdr_string2>(&s), {.lengthWords = {0}});
}

// The two halves are big-endian words, but the low half goes first, so this is not the usual XDR
// order for 64-bit integers.
TEST(LongInt, LowWordTravelsFirst)
{
    uint64_t u = 0x0000000100000002ull;
    EXPECT_EQ(hexOf(encodeBody<xdr_dak_ulongint>(&u)), "00000002 00000001");
    int64_t neg = -2;
    EXPECT_EQ(hexOf(encodeBody<xdr_dak_longint>(&neg)), "fffffffe ffffffff");
    // 0x123456789A splits into the low word 3456789a and the high word 00000012.
    time_t t = 0x123456789Al;
    EXPECT_EQ(hexOf(encodeBody<xdr_dak_time_t>(&t)), "3456789a 00000012");

    // The values sit where the halves meet: 0xFFFFFFFF fills the low word, 0x100000000 is the
    // first to need the high one, and the last sets just the sign bit. A swapped or sign-extended
    // half would show.
    for (uint64_t v : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull, 0x8000000000000000ull}) {
        SCOPED_TRACE(v);
        uint64_t in = v;
        uint64_t out = 0;
        ASSERT_TRUE(decodeBody<xdr_dak_ulongint>(encodeBody<xdr_dak_ulongint>(&in), &out));
        EXPECT_EQ(out, v);
        int64_t sin = static_cast<int64_t>(v);
        int64_t sout = 0;
        ASSERT_TRUE(decodeBody<xdr_dak_longint>(encodeBody<xdr_dak_longint>(&sin), &sout));
        EXPECT_EQ(sout, sin);
        time_t tin = static_cast<time_t>(v);
        time_t tout = 0;
        ASSERT_TRUE(decodeBody<xdr_dak_time_t>(encodeBody<xdr_dak_time_t>(&tin), &tout));
        EXPECT_EQ(tout, tin);
    }
}

TEST(LongInt, NullArgumentsAndShortStreamsFail)
{
    uint64_t u = 0;
    int64_t s = 0;
    EXPECT_FALSE(xdr_dak_ulongint(nullptr, &u));
    EXPECT_FALSE(xdr_dak_longint(nullptr, &s));
    Bytes four = hex("00000001");
    // Four bytes hold the low half alone, so the second read must fail and the failure must reach
    // the caller.
    EXPECT_FALSE(decodeBody<xdr_dak_ulongint>(four, &u));
    EXPECT_FALSE(decodeBody<xdr_dak_longint>(four, &s));
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(four.data()), 4, XDR_DECODE);
    EXPECT_FALSE(xdr_dak_ulongint(&x, nullptr));
    EXPECT_FALSE(xdr_dak_time_t(&x, nullptr));
    xdr_destroy(&x);
}

// A long is squeezed into 32 bits by clamping, not by cutting off the high half: 1L << 40 would
// otherwise arrive as 0. Values outside the range do not survive the trip.
TEST(Long32, SixtyFourBitValuesTravelAsOneClampedUnit)
{
    struct Case {
        long value;
        const char *wire;
        long back;
    };
    const Case cases[] = {
        {5, "00000005", 5},
        {-1, "ffffffff", -1},
        {INT32_MAX, "7fffffff", INT32_MAX},
        {1L << 40, "7fffffff", INT32_MAX},
        {-(1L << 40), "80000000", INT32_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        long v = c.value;
        Bytes wire = encodeBody<kiv::xdrLong32>(&v);
        EXPECT_EQ(hexOf(wire), c.wire);
        long back = 0;
        ASSERT_TRUE(decodeBody<kiv::xdrLong32>(wire, &back));
        EXPECT_EQ(back, c.back);
    }
    long v = 0;
    EXPECT_FALSE(decodeBody<kiv::xdrLong32>(hex("000000"), &v));
}

TEST(LenData, GoldenBytesSizeAndRoundTrip)
{
    char hello[] = "hello";
    dak_lendata ld{5, hello};
    Bytes wire = encodeBody<xdr_dak_lendata>(&ld);
    // The length appears twice, first as the record's own field and then in front of the bytes.
    // With 5 bytes padded to 8, that makes 4 + 4 + 8 = 16.
    EXPECT_EQ(hexOf(wire), "00000005 00000005 68656c6c 6f000000");
    EXPECT_EQ(xdrsize_dak_lendata(&ld), 16);
    EXPECT_EQ(static_cast<size_t>(xdrsize_dak_lendata(&ld)), wire.size());
    EXPECT_EQ(xdrsize_dak_lendata(nullptr), 0);

    dak_lendata back{};
    ASSERT_TRUE(decodeBody<xdr_dak_lendata>(wire, &back));
    ASSERT_EQ(back.length, 5);
    EXPECT_EQ(std::memcmp(back.data, "hello", 5), 0);
    kiv::xdrFree<xdr_dak_lendata>(&back, nullptr);
    EXPECT_EQ(back.data, nullptr);
    // The length is reset along with the pointer, so the record does not claim 5 bytes it no
    // longer has, and it can be decoded into again below.
    EXPECT_EQ(back.length, 0);

    // A null buffer is acceptable as long as the length is 0; both length words are still sent.
    dak_lendata empty{0, nullptr};
    Bytes ew = encodeBody<xdr_dak_lendata>(&empty);
    EXPECT_EQ(hexOf(ew), "00000000 00000000");
    ASSERT_TRUE(decodeBody<xdr_dak_lendata>(ew, &back));
    EXPECT_EQ(back.length, 0);
    kiv::xdrFree<xdr_dak_lendata>(&back, nullptr);
}

TEST(LenData, EncodeRefusesBuffersItCannotSend)
{
    XDR x;
    char buf[64];
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    // A null buffer with a length of 4 must be refused, since the encoder would have to read from
    // it.
    dak_lendata missing{4, nullptr};
    EXPECT_FALSE(xdr_dak_lendata(&x, &missing, nullptr));
    char data[] = "abcd";
    dak_lendata negative{-1, data};
    EXPECT_FALSE(xdr_dak_lendata(&x, &negative, nullptr));
    EXPECT_FALSE(xdr_dak_lendata(&x, nullptr, nullptr));
    xdr_destroy(&x);
}

TEST(LenData, HostileDecodes)
{
    char token[] = "security-token-bytes";
    dak_lendata ld{static_cast<int>(std::strlen(token)), token};
    Bytes wire = encodeBody<xdr_dak_lendata>(&ld);
    // Both length words are listed, at 0 and 4, because each has to be checked in its own right.
    kivtest::checkHostileDecodes<xdr_dak_lendata>(wire, {.lengthWords = {0, 4}});

    // A first length beyond the bytes left is refused before the buffer exists.
    Bytes huge = hex("7ffffff0 7ffffff0 00000000");
    size_t before = kivtest::heap::inUse();
    kivtest::heap::watch();
    dak_lendata back{};
    EXPECT_FALSE(decodeBody<xdr_dak_lendata>(huge, &back));
    EXPECT_EQ(back.data, nullptr);
    EXPECT_EQ(back.length, 0);
    EXPECT_EQ(kivtest::heap::inUse(), before);
    // 12 is the size of the input itself, so decodeBody's copy is allowed and a buffer sized by
    // the length word 7ffffff0 is not.
    EXPECT_LE(kivtest::heap::largestSinceWatch(), 12u);
}

// String-list entries travel as elements holding one string.
TEST(StringList, EntriesAsElements)
{
    char a[] = "a";
    char xyz[] = "xyz";
    char *names[] = {a, nullptr, xyz};
    int count = 3;
    // The list codec takes the address of the array pointer, because it replaces that pointer when
    // decoding and clears it when freeing.
    char **arr = names;

    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header h = kivtest::peerHeader();
    ASSERT_TRUE(kiv::xdrCountedList<xdr_kiv_string>(&x, &count, &arr, &h, kiv::XdrList::Elements));
    Bytes wire(buf, buf + xdr_getpos(&x));
    xdr_destroy(&x);
    // Element lengths include their own word: "a" gives 4 + 4 + 4 = 12, and the null string gives
    // 4 + 4 = 8, its body being a zero length.
    EXPECT_EQ(hexOf(wire),
              "00000003 0000000c 00000001 61000000 00000008 00000000 0000000c 00000003 "
              "78797a00");

    int n2 = 0;
    char **back = nullptr;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), static_cast<u_int>(wire.size()),
                  XDR_DECODE);
    // Decoded with xdr_string_md although xdr_kiv_string encoded it, which shows that the two
    // agree on the wire form.
    ASSERT_TRUE(kiv::xdrCountedList<xdr_string_md>(&x, &n2, &back, &h, kiv::XdrList::Elements));
    xdr_destroy(&x);
    ASSERT_EQ(n2, 3);
    EXPECT_STREQ(back[0], "a");
    // The null entry comes back as an allocated empty string, so the array has no null slots after
    // decoding.
    EXPECT_STREQ(back[1], "");
    EXPECT_STREQ(back[2], "xyz");

    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    ASSERT_TRUE(kiv::xdrCountedList<xdr_kiv_string>(&x, &n2, &back, &h, kiv::XdrList::Elements));
    xdr_destroy(&x);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(n2, 0);
}

TEST(SizeBound, StringsAreBoundedAboveTheirWireSize)
{
    // The bound may be loose: null and "abc" take 4 and 8 bytes on the wire but are bounded at 8
    // and 12, while "abcde" needs all of its 12.
    EXPECT_EQ(kiv::xdrsizeString(nullptr), 8);
    EXPECT_EQ(kiv::xdrsizeString("abc"), 12);
    EXPECT_EQ(kiv::xdrsizeString("abcd"), 12);
    EXPECT_EQ(kiv::xdrsizeString("abcde"), 12);
    EXPECT_EQ(kiv::xdrsizeString("abcdefg"), 16);
    std::string s;
    // Lengths 0 to 40 pass through each padding case several times. The data pointer is fetched
    // anew on each pass because appending can move the string's buffer.
    for (int n = 0; n <= 40; n++, s += 'x') {
        char *p = s.data();
        EXPECT_GE(static_cast<size_t>(kiv::xdrsizeString(p)), encodeBody<xdr_string2>(&p).size())
            << n;
    }
}
