// Element helpers of the base library's codecs: wire forms, version gates, long-name
// extensions, and the hostile-decode check over every decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "baselib/xdr/basexdr.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::kivHeader;

namespace {

// Records around the routines whose arguments are not (stream, record[, header]).
struct ThreeStrings {
    char *s[3];
};
// The header is not used; the parameter gives the routine the form of a record codec.
bool_t xdrThreeStrings(XDR *x, ThreeStrings *r, KIVHeader *)
{
    return xdr_array_string(x, r->s, 40, 3);
}

struct NameBuf {
    stringLen s;
    char buf[41];
};
bool_t xdrName(XDR *x, NameBuf *r, KIVHeader *)
{
    // The descriptor is set anew on each call, so a zeroed or copied record never carries a stale
    // pointer. The limit of 40 leaves the last byte of buf for the terminator.
    r->s = {r->buf, 40};
    return xdr_stringLen(x, &r->s);
}
bool_t xdrName2(XDR *x, NameBuf *r, KIVHeader *h)
{
    r->s = {r->buf, 40};
    return xdr_stringLen2(x, &r->s, h);
}

struct Password {
    char *block;
    int len;
};
bool_t xdrPassword(XDR *x, Password *r)
{
    return xdr_passwd(x, &r->block, &r->len);
}

// An element whose codec writes three words and whose decoder may read fewer.
struct Triple {
    int a, b, c;
};
// Shared by all uses of tripleCodec and not limited to decoding: a value left below 3 would
// shorten encoded elements too, so the test puts it back.
int wordsToRead = 3;
bool_t tripleCodec(XDR *x, void *rec, KIVHeader *)
{
    auto *t = static_cast<Triple *>(rec);
    return xdr_int(x, &t->a) && (wordsToRead < 2 || xdr_int(x, &t->b))
        && (wordsToRead < 3 || xdr_int(x, &t->c));
}
// Counts its calls through the extra pointer, which shows that the pointer arrived.
bool_t tripleWithExtra(XDR *x, void *rec, KIVHeader *h, void *extra)
{
    *static_cast<int *>(extra) += 1;
    return tripleCodec(x, rec, h);
}
bool_t xdrTripleElement(XDR *x, Triple *t, KIVHeader *h)
{
    return xdr_arrayElement(x, t, h, tripleCodec, nullptr);
}

}  // namespace

TEST(XdrElements, LengthPrefixedElementsSkipWhatAReaderDoesNotKnow)
{
    Triple t{7, 8, 9};
    Bytes wire = kivtest::encodeBody<xdrTripleElement>(&t);
    // The length word counts itself: 4 bytes and three words of 4 make 16, hex 10.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000010 00000007 00000008 00000009")));

    // The reader takes only the first word. The decoder must still move on by the whole length, or
    // the next element would start in the middle of this one; hence 16 bytes used and b left at 0.
    wordsToRead = 1;
    Triple back{};
    u_int used = 0;
    ASSERT_TRUE(kivtest::decodeBody<xdrTripleElement>(wire, &back, kivHeader(), &used));
    wordsToRead = 3;
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(back.a, 7);
    EXPECT_EQ(back.b, 0);

    // The extra pointer reaches the codec as its fourth argument.
    int calls = 0;
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    KIVHeader h = kivHeader();
    // The routine has one parameter more than the codec type, so it needs a cast; the step through
    // void (*)() keeps the compiler from warning about unlike function types.
    ASSERT_TRUE(xdr_arrayElement(&x, &t, &h,
                                 reinterpret_cast<qrm_xdrproc_t>(
                                     reinterpret_cast<void (*)()>(&tripleWithExtra)),
                                 &calls));
    xdr_destroy(&x);
    EXPECT_EQ(calls, 1);
    kivtest::checkHostileDecodes<xdrTripleElement>(wire, {.lengthWords = {0}});
}

TEST(XdrElements, StringArrays)
{
    char a[] = "one", b[] = "two", c[] = "three";
    ThreeStrings r{{a, b, c}};
    Bytes wire = kivtest::encodeBody<xdrThreeStrings>(&r);
    ThreeStrings back{};
    ASSERT_TRUE(kivtest::decodeBody<xdrThreeStrings>(wire, &back));
    EXPECT_STREQ(back.s[2], "three");
    kiv::xdrFree<xdrThreeStrings>(&back, nullptr);
    EXPECT_EQ(back.s[0], nullptr);

    // A failure on the third string leaves the first two slots cleared.
    Bytes cut(wire.begin(), wire.end() - 4);
    EXPECT_FALSE(kivtest::decodeBody<xdrThreeStrings>(cut, &back));
    EXPECT_EQ(back.s[0], nullptr);
    EXPECT_EQ(back.s[1], nullptr);

    // The staging buffer holds 511 characters, so a larger maximum is refused.
    XDR x;
    // The refusal has to come before anything is freed, because r.s points at local arrays.
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    EXPECT_FALSE(xdr_array_string(&x, r.s, 512, 3));
    xdr_destroy(&x);
    // The length words are given as byte offsets: "one" and "two" take 8 bytes each with their
    // lengths, which puts the third length at 16.
    kivtest::checkHostileDecodes<xdrThreeStrings>(wire, {.lengthWords = {0, 8, 16}});
}

TEST(XdrElements, TimesTravelAsThirtyTwoBits)
{
    // One more than the largest signed 32-bit value.
    time_t t = 2147483648L;
    kivtest::StderrCapture err;
    Bytes wire = kivtest::encodeBody<xdr_time_t>(&t);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()), "6 xdr_time_t: The time value is not valid. Changing to the maximum "
                          "allowed value (2147483647).\n");
    EXPECT_EQ(hexOf(wire), "7fffffff");
    // Encoding writes the reduced value back into the caller's variable.
    EXPECT_EQ(t, 2147483647L);

    struct {
        time_t value;
        const char *wire;
        time_t decoded;
    } cases[] = {
        {-5, "fffffffb", -5},
        {0, "00000000", 0},
        {-3000000000L, "80000000", -2147483648L},  // clamped without a word
    };
    for (auto &c : cases) {
        time_t v = c.value;
        kivtest::StderrCapture quiet;
        Bytes w = kivtest::encodeBody<xdr_time_t>(&v);
        EXPECT_EQ(kivtest::baseLogTexts(quiet.take()), "");
        EXPECT_EQ(hexOf(w), c.wire);
        // Unlike the upper limit, the lower one changes only the wire: -3000000000 stays in the
        // variable and is sent as -2147483648.
        EXPECT_EQ(v, c.value);
        // Starts at 1 so that a decoder that stores nothing would fail the 0 case.
        time_t back = 1;
        ASSERT_TRUE(kivtest::decodeBody<xdr_time_t>(w, &back));
        EXPECT_EQ(back, c.decoded);
    }
    kivtest::checkHostileDecodes<xdr_time_t>(wire);
}

TEST(XdrElements, SixtyFourBitValuesSendTheLowWordFirst)
{
    // The low word is 0 and the high word 1, so the low one stands first. The standard XDR hyper
    // has them the other way round, so its routines cannot stand in for this one.
    unsigned long long v = 1ULL << 32;
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_ulonglong>(&v)), hexOf(hex("00000000 00000001")));
    v = 1ULL << 32 | 2;
    Bytes wire = kivtest::encodeBody<xdr_ulonglong>(&v);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 00000001")));
    unsigned long long back = 0;
    ASSERT_TRUE(kivtest::decodeBody<xdr_ulonglong>(hex("ffffffff ffffffff"), &back));
    EXPECT_EQ(back, ~0ULL);
    kivtest::checkHostileDecodes<xdr_ulonglong>(wire);
}

TEST(XdrElements, PortsAndAddressesAreOpaqueBytes)
{
    unsigned short port = 0;
    // The bytes are copied as they lie in memory, so the expected wire is the same on hosts of
    // either byte order. Two zero bytes pad the value to a full word.
    std::memcpy(&port, "\x1a\xe1", 2);
    Bytes wire = kivtest::encodeBody<xdr_portno>(&port);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 1ae10000")));
    unsigned int addr = 0;
    std::memcpy(&addr, "\x0a\x01\x02\x03", 4);
    Bytes awire = kivtest::encodeBody<xdr_address>(&addr);
    EXPECT_EQ(hexOf(awire), hexOf(hex("00000004 0a010203")));

    unsigned short back = 0xFFFF;
    // A length of 3 is more than the two bytes of a port.
    EXPECT_FALSE(kivtest::decodeBody<xdr_portno>(hex("00000003 01020300"), &back));
    // A shorter value fills the first byte and the rest must become zero: from 0xFFFF the result
    // is the bytes 7f 00, not 7f ff. A length of 0 likewise gives port 0.
    ASSERT_TRUE(kivtest::decodeBody<xdr_portno>(hex("00000001 7f000000"), &back));
    unsigned short want = 0;
    std::memcpy(&want, "\x7f\x00", 2);
    EXPECT_EQ(back, want);
    back = 0xFFFF;
    ASSERT_TRUE(kivtest::decodeBody<xdr_portno>(hex("00000000"), &back));
    EXPECT_EQ(back, 0);
    // The field is the caller's: a failed decode may leave the bytes it read.
    kivtest::checkHostileDecodes<xdr_portno>(wire, {.lengthWords = {0}, .zeroedAfterFailure = false});
    kivtest::checkHostileDecodes<xdr_address>(awire, {.lengthWords = {0}, .zeroedAfterFailure = false});
}

TEST(XdrElements, ErrorMessagesAndSizes)
{
    char *none = nullptr;
    // A null message travels as a length of 0.
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_var_errMsg>(&none)), "00000000");
    char *msg = const_cast<char *>("bad");
    Bytes wire = kivtest::encodeBody<xdr_var_errMsg>(&msg);
    char *back = nullptr;
    ASSERT_TRUE(kivtest::decodeBody<xdr_var_errMsg>(wire, &back));
    EXPECT_STREQ(back, "bad");
    kiv::xdrFree<xdr_var_errMsg>(&back, nullptr);
    EXPECT_EQ(back, nullptr);
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    // Here the pointer to the message slot is null, not the message, and even the free direction
    // refuses it.
    EXPECT_FALSE(xdr_var_errMsg(&x, nullptr));
    xdr_destroy(&x);
    kivtest::checkHostileDecodes<xdr_var_errMsg>(wire, {.lengthWords = {0}});

    // The size is the 4-byte length word and the text rounded up to whole words: "abcde" has 5
    // characters, padded to 8, which makes 12. A null text counts as an empty one.
    struct {
        const char *text;
        int size;
    } sizes[] = {{nullptr, 4}, {"", 4}, {"a", 8}, {"abcd", 8}, {"abcde", 12}, {"abcdefgh", 12}};
    for (auto &s : sizes)
        EXPECT_EQ(getXdrStrlen(s.text), s.size) << (s.text ? s.text : "null");
}

TEST(XdrElements, CallerBufferStrings)
{
    NameBuf r{};
    std::strcpy(r.buf, "hostA");
    Bytes wire = kivtest::encodeBody<xdrName>(&r);
    NameBuf back{};
    // The old content is longer than "hostA", so a missing terminator would show.
    std::strcpy(back.buf, "leftover");
    ASSERT_TRUE(kivtest::decodeBody<xdrName>(wire, &back));
    EXPECT_STREQ(back.buf, "hostA");
    // Longer than the record allows: refused both ways.
    EXPECT_FALSE(kivtest::decodeBody<xdrName>(
        hex("00000029 41414141 41414141 41414141 41414141 41414141 41414141 41414141 41414141 "
            "41414141 41414141 41000000"),
        &back));
    // The length 0x29 is 41, one above the limit of 40. The failed decode empties the buffer, so
    // the "hostA" of the last success cannot be taken for a result.
    EXPECT_STREQ(back.buf, "");
    kivtest::checkHostileDecodes<xdrName>(wire, {.lengthWords = {0}, .zeroedAfterFailure = false});
}

TEST(XdrElements, LongHostNamesTravelInTheStringSet)
{
    std::string longName(300, 'h');
    std::vector<char> buf(longName.begin(), longName.end());
    buf.push_back('\0');
    // The limit of 40 is far below the 300 characters, which forces the name out of the in-place
    // field.
    stringLen s{buf.data(), 40};
    Bytes v34 = kivtest::encodeBody<xdr_stringLen2>(&s);
    Bytes v16 = kivtest::encodeBody<xdr_stringLen2>(&s, kivHeader(16));
    // Version 16 has no string set, so the long name is lost and only an empty field is sent.
    EXPECT_EQ(hexOf(v16), "00000000");
    // The words are an empty in-place field, a set of one string, its identifier 20 and its length
    // 300.
    EXPECT_EQ(hexOf(Bytes(v34.begin(), v34.begin() + 16)),
              hexOf(hex("00000000 00000001 00000014 0000012c")));

    std::vector<char> in(301, 'x');
    stringLen r{in.data(), 300};
    ASSERT_TRUE(kivtest::decodeBody<xdr_stringLen2>(v34, &r));
    EXPECT_EQ(std::string(in.data()), longName);
    r = {in.data(), 300};
    ASSERT_TRUE(kivtest::decodeBody<xdr_stringLen2>(v16, &r, kivHeader(16)));
    // The buffer still held the long name, so an empty field has to clear it and not leave it
    // alone.
    EXPECT_STREQ(in.data(), "");

    // The long name does not fit the caller's buffer: the decode fails.
    NameBuf small{};
    EXPECT_FALSE(kivtest::decodeBody<xdrName2>(v34, &small));
    EXPECT_STREQ(small.buf, "");

    // Short names go in place, and the set that follows is empty.
    NameBuf shortName{};
    std::strcpy(shortName.buf, "hostB");
    Bytes wire = kivtest::encodeBody<xdrName2>(&shortName);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000005 686f7374 42000000 00000000")));
    // The in-place field takes 4 + 8 bytes, which puts the count of the set at offset 12.
    kivtest::checkHostileDecodes<xdrName2>(wire, {.lengthWords = {0}, .countWords = {12},
                                                  .zeroedAfterFailure = false});
    // A set carrying a name of identifier 20 replaces the buffer's content.
    Bytes withSet = hex("00000000 00000001 00000014 00000003 61626300");
    NameBuf fromSet{};
    ASSERT_TRUE(kivtest::decodeBody<xdrName2>(withSet, &fromSet));
    EXPECT_STREQ(fromSet.buf, "abc");
    // The in-place field is just its length here, so the count stands at 4, the identifier at 8
    // and the string's length at 12.
    kivtest::checkHostileDecodes<xdrName2>(withSet, {.lengthWords = {0, 12}, .countWords = {4},
                                                     .zeroedAfterFailure = false});
}

TEST(XdrElements, LongTextsTravelInTheStringSet)
{
    std::string text(600, 't');
    char *p = text.data();
    Bytes wire = kivtest::encodeBody<xdr_stringLen3>(&p);
    // The long text leaves the in-place field empty and travels as the one string of the set,
    // under identifier 33.
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 12)),
              hexOf(hex("00000000 00000001 00000021")));
    char *back = nullptr;
    ASSERT_TRUE(kivtest::decodeBody<xdr_stringLen3>(wire, &back));
    EXPECT_EQ(std::string(back), text);
    kiv::xdrFree<xdr_stringLen3>(&back, nullptr);
    EXPECT_EQ(back, nullptr);

    // Below version 34 only the in-place field travels; a null text is the empty one.
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_stringLen3>(&p, kivHeader(33))), "00000000");
    char *none = nullptr;
    // At the current version the empty set follows the empty field, which makes two words instead
    // of one.
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_stringLen3>(&none)), hexOf(hex("00000000 00000000")));
    char *shortText = const_cast<char *>("ok");
    // A short text goes in place, so it arrives even at version 33.
    Bytes sw = kivtest::encodeBody<xdr_stringLen3>(&shortText, kivHeader(33));
    ASSERT_TRUE(kivtest::decodeBody<xdr_stringLen3>(sw, &back, kivHeader(33)));
    EXPECT_STREQ(back, "ok");
    // The decoded text is a heap block that belongs to the caller.
    std::free(back);
    kivtest::checkHostileDecodes<xdr_stringLen3>(wire, {.lengthWords = {0, 12}, .countWords = {4}});
}

TEST(XdrElements, LimitsAndPasswords)
{
    // The last value has all bits set, to show that it passes unchanged.
    qrmLimit lim{1, 2, 3, 0xFFFFFFFF};
    Bytes wire = kivtest::encodeBody<xdr_qrmLimit>(&lim);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000001 00000002 00000003 ffffffff")));
    kivtest::checkHostileDecodes<xdr_qrmLimit>(wire);

    // 65 bytes is the longest block that is accepted; 66 is refused when encoding.
    std::string pw(65, 'p');
    Password r{pw.data(), 65};
    Bytes pwire = kivtest::encodeBody<xdrPassword>(&r);
    Password back{};
    ASSERT_TRUE(kivtest::decodeBody<xdrPassword>(pwire, &back));
    EXPECT_EQ(back.len, 65);
    // Compared by length, without relying on a terminator after the block.
    EXPECT_EQ(std::string(back.block, 65), pw);
    kiv::xdrFree<xdrPassword>(&back, nullptr);
    EXPECT_EQ(back.block, nullptr);
    std::string tooLong(66, 'p');
    r = {tooLong.data(), 66};
    char buf[128];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdrPassword(&x, &r));
    xdr_destroy(&x);
    kivtest::checkHostileDecodes<xdrPassword>(pwire, {.lengthWords = {0},
                                                      .zeroedAfterFailure = false});
}

TEST(XdrElements, DebugRequests)
{
    debugReq req{};
    req.opCode = 1;
    req.level = 2;
    req.logClass = 3;
    req.options = 4;
    req.hostName = const_cast<char *>("hostA");
    std::strcpy(req.logFileName, "/tmp/log");
    req.logClassStr = const_cast<char *>("LC_TRACE");
    req.reserved = 5;
    Bytes wire = kivtest::encodeBody<xdr_debugReq>(&req);

    debugReq a{}, b{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_debugReq>(wire, &a));
    EXPECT_STREQ(a.hostName, "hostA");
    EXPECT_STREQ(a.logFileName, "/tmp/log");
    EXPECT_STREQ(a.logClassStr, "LC_TRACE");
    EXPECT_EQ(a.reserved, 5);
    // Every decoded record points at the one host-name buffer.
    req.hostName = const_cast<char *>("hostB");
    Bytes v23 = kivtest::encodeBody<xdr_debugReq>(&req, kivHeader(23));
    ASSERT_TRUE(kivtest::decodeBody<xdr_debugReq>(v23, &b, kivHeader(23)));
    // Decoding b also changed the host name seen through a, so a caller that needs the name after
    // the next decode has to copy it.
    EXPECT_EQ(a.hostName, b.hostName);
    EXPECT_STREQ(a.hostName, "hostB");
    // Fields that version 23 does not carry are still set: the text is empty and not null, and the
    // number is 0.
    EXPECT_STREQ(b.logClassStr, "");
    EXPECT_EQ(b.reserved, 0);
    // The full record has 56 bytes and the version 23 one 40: the text takes 4 + 8 bytes and the
    // last number 4.
    EXPECT_EQ(v23.size() + 4 + 12, wire.size());  // no log-class text, no fifth word

    // The free direction releases the kept log-class text, never the inline text.
    kiv::xdrFree<xdr_debugReq>(&b, nullptr);
    EXPECT_EQ(b.logClassStr, nullptr);
    EXPECT_STREQ(b.logFileName, "/tmp/log");
    EXPECT_STREQ(b.hostName, "hostB");
    // Four numbers fill the first 16 bytes. The host name takes 4 + 8 bytes and the file name the
    // same, so the three lengths stand at 16, 28 and 40.
    kivtest::checkHostileDecodes<xdr_debugReq>(wire, {.lengthWords = {16, 28, 40}});
}
