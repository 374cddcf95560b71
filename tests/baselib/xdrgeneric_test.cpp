// Generic codecs of the base library: heap strings, string sets, the authentication
// block, byte blocks, 64-bit values, platform records and parameter lists.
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

// A record with a long-string field, followed by the set that carries its full text:
// built afresh by each encode, kept in the record by a decode.
struct LongField {
    // Room for the 256 letters and the terminator that the tests copy in. That length is one past
    // what still travels in place.
    char text[300];
    VarStringSet set;
};
// Codes the text and then its set, the order they have on the wire. A text too long to go in place
// leaves an empty string there and is put in the set under id 20.
bool_t xdrLongField(XDR *x, LongField *r)
{
    // Only the set owns heap memory, so the free direction leaves the text array alone.
    if (x->x_op == XDR_FREE) {
        freeId_VarStringSet(&r->set);
        return 1;
    }
    // The decode fills the set inside the record so that a test can look at it. The caller then
    // has to release it with freeId_VarStringSet.
    if (x->x_op == XDR_DECODE)
        return xdr_longer_string(x, r->text, &r->set, 20) && xdr_id_VarStringSet(x, &r->set);
    // Encoding collects overflow text in a local set. The caller's record stays as it was, and a
    // second encode does not add the same text twice.
    VarStringSet set{};
    bool_t ok = xdr_longer_string(x, r->text, &set, 20) && xdr_id_VarStringSet(x, &set);
    // Runs after a failed encode too, since the string step may have put a copy in the set before
    // the set step failed.
    freeId_VarStringSet(&set);
    return ok;
}

// Starts from a zeroed block, so fields a test does not set go out as zero. On the wire uid 1001
// is 3e9 and gid 100 is 64.
qrmAuth authOf(qrmAuthKind kind)
{
    qrmAuth a{};
    a.uid = 1001;
    a.gid = 100;
    std::strcpy(a.qrmUserName, "bob");
    a.kind = kind;
    return a;
}

}  // namespace

// An empty string and a null pointer differ here: the first is sent as a zero length word, the
// second makes the encode fail.
TEST(XdrGeneric, HeapStrings)
{
    char *empty = const_cast<char *>("");
    Bytes wire = kivtest::encodeBody<xdr_var_string>(&empty);
    EXPECT_EQ(hexOf(wire), "00000000");
    // Starts as null so that the decoder allocates the string. It does so even for length zero,
    // and the caller frees the result.
    char *back = nullptr;
    ASSERT_TRUE(kivtest::decodeBody<xdr_var_string>(wire, &back));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "");
    std::free(back);

    char *none = nullptr;
    char buf[16];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdr_var_string(&x, &none));
    EXPECT_FALSE(xdr_var_string4CallZov(&x, &none));
    xdr_destroy(&x);

    // Encoded by one string codec and decoded by the other, so the two must keep the same wire
    // form. The length word is at byte offset 0.
    char *text = const_cast<char *>("zov.conf");
    Bytes tw = kivtest::encodeBody<xdr_var_string4CallZov>(&text);
    kivtest::checkHostileDecodes<xdr_var_string>(tw, {.lengthWords = {0}});
}

TEST(XdrGeneric, LongStringsAndTheirSet)
{
    LongField r{};
    // 255 letters is the longest text sent in place: 4 bytes of length, 255 padded to 256, then 4
    // for the set's zero count.
    std::string s255(255, 'a');
    std::strcpy(r.text, s255.c_str());
    Bytes wire = kivtest::encodeBody<xdrLongField>(&r);
    EXPECT_EQ(wire.size(), 4u + 256u + 4u);  // in place, and an empty set

    LongField big{};
    std::string s256(256, 'b');
    std::strcpy(big.text, s256.c_str());
    Bytes bw = kivtest::encodeBody<xdrLongField>(&big);
    EXPECT_STREQ(big.text, s256.c_str());  // the caller's text stays whole
    // The words are an empty in-place string, a set count of 1, id 20 as 14 hex, and length 256 as
    // 100 hex. The letters follow.
    EXPECT_EQ(hexOf(Bytes(bw.begin(), bw.begin() + 16)),
              hexOf(hex("00000000 00000001 00000014 00000100")));

    LongField back{};
    ASSERT_TRUE(kivtest::decodeBody<xdrLongField>(bw, &back));
    // The decoder does not copy the long text back into the field. A reader has to look in the set
    // for id 20.
    EXPECT_STREQ(back.text, "");
    ASSERT_EQ(back.set.count, 1);
    EXPECT_EQ(back.set.entries[0].id, 20);
    EXPECT_EQ(std::string(back.set.entries[0].str), s256);
    freeId_VarStringSet(&back.set);
    // Byte offsets into bw: 0 is the in-place length, 4 the set count, 8 the id and 12 the length
    // of the long text.
    kivtest::checkHostileDecodes<xdrLongField>(bw, {.lengthWords = {0, 12}, .countWords = {4},
                                                    .zeroedAfterFailure = false});

    // The set holds 40 texts: a 41st long string fails the call.
    VarStringSet set{};
    // add_VarStringSet returns 1 when it stored the text and 0 when there is no room, so this loop
    // fills ids 0 to 39.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(add_VarStringSet(&set, i, "x"), 1);
    EXPECT_EQ(add_VarStringSet(&set, 40, "x"), 0);
    char out[1024];
    XDR x;
    xdrmem_create(&x, out, sizeof(out), XDR_ENCODE);
    // The 256 letters need a slot in the set and none is left. The call fails and the count stays
    // at 40.
    EXPECT_FALSE(xdr_longer_string(&x, big.text, &set, 20));
    xdr_destroy(&x);
    EXPECT_EQ(set.count, 40);

    // A count above 40 is lowered before the strings are released: exactly 40 go.
    set.count = 50;
    freeId_VarStringSet(&set);
    // Releasing sets the string pointers to null but does not reset the count to zero.
    EXPECT_EQ(set.count, 40);
    for (auto &e : set.entries)
        EXPECT_EQ(e.str, nullptr);
    freeId_VarStringSet(nullptr);
}

TEST(XdrGeneric, StringSetsRefuseMoreThanFortyEntries)
{
    VarStringSet set{};
    // Entries keep the order in which they were added, not id order: 33 goes in before 20, and the
    // decoded set has "long host" second.
    add_VarStringSet(&set, 33, "long text");
    add_VarStringSet(&set, 20, "long host");
    Bytes wire = kivtest::encodeBody<xdr_id_VarStringSet>(&set);
    freeId_VarStringSet(&set);
    VarStringSet back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_id_VarStringSet>(wire, &back));
    EXPECT_EQ(back.count, 2);
    EXPECT_STREQ(back.entries[1].str, "long host");
    freeId_VarStringSet(&back);

    // Hex 29 is 41. The 41 entries that follow are complete, with id 1 and an empty string, so the
    // refusal comes from the count and not from missing bytes.
    std::string many = "00000029";
    for (int i = 0; i < 41; i++)
        many += " 00000001 00000000";
    EXPECT_FALSE(kivtest::decodeBody<xdr_id_VarStringSet>(hex(many), &back));
    EXPECT_EQ(back.count, 0);
    // The count is at 0 and the first id at 4 with its length at 8. "long text" takes 9 bytes
    // padded to 12, which puts the second id at 24 and its length at 28.
    kivtest::checkHostileDecodes<xdr_id_VarStringSet>(wire, {.lengthWords = {8, 28},
                                                             .countWords = {0}});
}

TEST(XdrGeneric, AuthenticationBlocks)
{
    qrmAuth a = authOf(QRM_AUTH_DEFAULT);
    a.kelpa.authWord = 77;
    // The encoder sets the bit of value 2 in the options, in the caller's block as well as on the
    // wire: 1 becomes 3 here, and the zero in the later byte-block case goes out as 2.
    a.options = 1;
    Bytes wire = kivtest::encodeBody<xdr_qrmAuth>(&a);
    EXPECT_EQ(hexOf(wire),
              hexOf(hex("000003e9 00000064 00000003 626f6200 00000000 00000008 0000004d 00000003")));
    EXPECT_EQ(a.options, 3);

    qrmAuth back{};
    // Old text in the target must be replaced by the decoded name.
    std::strcpy(back.qrmUserName, "stale");
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmAuth>(wire, &back));
    EXPECT_STREQ(back.qrmUserName, "bob");
    EXPECT_EQ(back.kelpa.authWord, 77);
    EXPECT_EQ(back.options, 3);

    // A peer below version 6 sends no options word.
    Bytes v5(wire.begin(), wire.end() - 4);
    // Receives the number of bytes consumed, which shows that a version 5 decode stops exactly
    // where the shortened body ends.
    u_int used = 0;
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmAuth>(v5, &back, kivHeader(5), &used));
    EXPECT_EQ(used, v5.size());
    // -1 marks options that were not sent, which keeps them apart from a zero that was.
    EXPECT_EQ(back.options, -1);
    // The same bytes under version 6 lack the options word, so the decode runs out of input.
    EXPECT_FALSE(kivtest::decodeBody<xdr_qrmAuth>(v5, &back, kivHeader(6)));
    kivtest::checkHostileDecodes<xdr_qrmAuth>(wire, {.lengthWords = {8, 20},
                                                     .zeroedAfterFailure = false});

    // Kinds 2 to 4 carry a byte block; a failed decode releases it.
    qrmAuth k = authOf(QRM_AUTH_KELPA);
    // This array is on the stack, so k must not go through xdrFree, which releases the data
    // pointer.
    char cred[] = "ticket";
    k.kelpa.len = 6;
    k.kelpa.data = cred;
    Bytes kw = kivtest::encodeBody<xdr_qrmAuth>(&k);
    // From offset 16: kind 3, the length 6 twice, "ticket" padded to 8 bytes, a zero word, and the
    // options as 2.
    EXPECT_EQ(hexOf(Bytes(kw.begin() + 16, kw.end())),
              hexOf(hex("00000003 00000006 00000006 7469636b 65740000 00000002")));
    qrmAuth kb{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmAuth>(kw, &kb));
    EXPECT_EQ(std::string(kb.kelpa.data, 6), "ticket");
    kiv::xdrFree<xdr_qrmAuth>(&kb, nullptr);
    EXPECT_EQ(kb.kelpa.data, nullptr);
    kivtest::checkHostileDecodes<xdr_qrmAuth>(kw, {.lengthWords = {8, 20, 24},
                                                   .zeroedAfterFailure = false});

    EXPECT_EQ(xdr_qrmAuthSize(nullptr), 0);
    EXPECT_EQ(xdr_qrmAuthSize(&a), 0 + 44);  // "bob": 3 with the low bits cleared
    // The size depends on the lengths alone: "alice" counts 5 cut to 4, the block 7 cut to 4, and
    // the fixed part is 48 for this kind against 44 above.
    k.kelpa.len = 7;
    std::strcpy(k.qrmUserName, "alice");
    EXPECT_EQ(xdr_qrmAuthSize(&k), 4 + 4 + 48);
}

TEST(XdrGeneric, SixtyFourBitIntegersSendTheHighWordFirst)
{
    // The values put a sign bit or a zero in one half at a time. With 7fffffff 80000000, a low
    // word widened with its sign would spoil the high word on decode.
    struct {
        long long value;
        const char *wire;
    } cases[] = {
        {1LL << 32, "00000001 00000000"},
        {-1, "ffffffff ffffffff"},
        {0x7FFFFFFF80000000LL, "7fffffff 80000000"},
        {-(1LL << 32), "ffffffff 00000000"},
    };
    for (auto &c : cases) {
        long long v = c.value;
        Bytes w = kivtest::encodeBody<xdr_QRMlong>(&v);
        EXPECT_EQ(hexOf(w), hexOf(hex(c.wire)));
        long long back = 0;
        ASSERT_TRUE(kivtest::decodeBody<xdr_QRMlong>(w, &back));
        EXPECT_EQ(back, c.value);
    }
    long long v = 5;
    kivtest::checkHostileDecodes<xdr_QRMlong>(kivtest::encodeBody<xdr_QRMlong>(&v));

    // 1.5 has an exact single-precision form, 3fc00000, so the bytes can be compared without
    // rounding.
    float f = 1.5f;
    Bytes fw = kivtest::encodeBody<my_xdr_float>(&f);
    EXPECT_EQ(hexOf(fw), "3fc00000");
    kivtest::checkHostileDecodes<my_xdr_float>(fw);
}

TEST(XdrGeneric, ByteBlocks)
{
    lenData empty{0, nullptr};
    Bytes ew = kivtest::encodeBody<xdr_lenData>(&empty);
    EXPECT_EQ(hexOf(ew), "00000000");
    // The target starts with a length and a pointer that are not valid. Decoding length zero must
    // store null without following or freeing the old pointer.
    lenData back{5, reinterpret_cast<char *>(1)};
    ASSERT_TRUE(kivtest::decodeBody<xdr_lenData>(ew, &back));
    EXPECT_EQ(back.data, nullptr);

    char bytes[] = "\x01\x02\x03";
    lenData ld{3, bytes};
    Bytes wire = kivtest::encodeBody<xdr_lenData>(&ld);
    // A block that is not empty sends its length twice and then the bytes padded to a full word.
    // An empty block is one zero word.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000003 00000003 01020300")));
    ASSERT_TRUE(kivtest::decodeBody<xdr_lenData>(wire, &back));
    EXPECT_EQ(std::memcmp(back.data, bytes, 3), 0);
    kiv::xdrFree<xdr_lenData>(&back, nullptr);
    EXPECT_EQ(back.data, nullptr);
    kivtest::checkHostileDecodes<xdr_lenData>(wire, {.lengthWords = {0, 4},
                                                     .zeroedAfterFailure = false});
}

TEST(XdrGeneric, TicketsRefuseLengthsBeyondTheirField)
{
    ktext kt{};
    kt.length = 5;
    std::memcpy(kt.dat, "abcde", 5);
    kt.trailer = 9;
    Bytes wire = kivtest::encodeBody<xdr_ktext>(&kt);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000005 00000005 61626364 65000000")));
    ktext back{};
    // The trailer is not sent. The 9 in the source does not appear in the bytes, and the decode
    // sets this 7 to 0.
    back.trailer = 7;
    ASSERT_TRUE(kivtest::decodeBody<xdr_ktext>(wire, &back));
    EXPECT_EQ(std::memcmp(back.dat, "abcde", 5), 0);
    EXPECT_EQ(back.trailer, 0u);

    kivtest::StderrCapture err;
    // Both length words hold 4e3 hex, which is 1251. The decode refuses it before any ticket bytes
    // are needed and reports the number on standard error.
    EXPECT_FALSE(kivtest::decodeBody<xdr_ktext>(hex("000004e3 000004e3"), &back));
    EXPECT_EQ(err.take(), "xdr_ktext: failed length 1251\n");
    kivtest::StderrCapture quiet;
    kivtest::checkHostileDecodes<xdr_ktext>(wire, {.lengthWords = {0, 4},
                                                   .zeroedAfterFailure = false});
}

TEST(XdrGeneric, StatRecordsCarryElevenMembers)
{
    // Eleven members at one 4-byte word apiece give 44 bytes. The words begin with device, inode
    // and mode, where octal 100644 is 81a4 hex.
    struct stat st{};
    st.st_dev = 0x100000001ULL;  // cut to the low 32 bits
    st.st_ino = 12;
    st.st_mode = 0100644;
    st.st_nlink = 2;
    st.st_uid = 1001;
    st.st_gid = 100;
    st.st_size = -1;
    st.st_mtime = 1700000000;
    Bytes wire = kivtest::encodeBody<xdr_stat>(&st);
    ASSERT_EQ(wire.size(), 44u);
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 12)),
              hexOf(hex("00000001 0000000c 000081a4")));
    struct stat back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_stat>(wire, &back));
    EXPECT_EQ(back.st_dev, 1u);
    // The size comes back as -1 and not 4294967295, so its word is widened with the sign.
    EXPECT_EQ(back.st_size, -1);
    EXPECT_EQ(back.st_mtime, 1700000000);
    EXPECT_EQ(back.st_uid, 1001u);
    kivtest::checkHostileDecodes<xdr_stat>(wire, {.zeroedAfterFailure = false});
}

TEST(XdrGeneric, ParameterEntries)
{
    // The flags word is derived from the pointers and written back to the entry. The 7 here
    // becomes 0 because value and extra are null; with both set it is 3.
    param_entry keyOnly{7, const_cast<char *>("K"), nullptr, nullptr};
    Bytes kw = kivtest::encodeBody<xdr_param_entry>(&keyOnly);
    EXPECT_EQ(hexOf(kw), hexOf(hex("00000000 00000001 4b000000")));
    EXPECT_EQ(keyOnly.flags, 0);

    param_entry all{0, const_cast<char *>("K"), const_cast<char *>("V"), const_cast<char *>("E")};
    Bytes aw = kivtest::encodeBody<xdr_param_entry>(&all);
    EXPECT_EQ(hexOf(aw), hexOf(hex("00000003 00000001 4b000000 00000001 56000000 00000001 45000000")));
    param_entry back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_param_entry>(aw, &back));
    EXPECT_STREQ(back.extra, "E");
    kiv::xdrFree<xdr_param_entry>(&back, nullptr);
    EXPECT_EQ(back.key, nullptr);
    // Flags are at 0, then a length word and 4 padded bytes per string: key at 4, value at 12,
    // extra at 20.
    kivtest::checkHostileDecodes<xdr_param_entry>(aw, {.lengthWords = {4, 12, 20}});

    // The size counts 8 for an absent value or extra as well, so the result is 28 although this
    // entry encodes to 12 bytes.
    EXPECT_EQ(xdrsize_param_entry(&keyOnly), 4 + 8 + 8 + 8);
    EXPECT_EQ(xdrsize_param_entry(&all), 4 + 3 * 8);
}

TEST(XdrGeneric, ParameterLists)
{
    param_entry entries[3] = {
        {0, const_cast<char *>("A"), const_cast<char *>("1"), nullptr},
        {0, const_cast<char *>("B"), nullptr, nullptr},
        {0, const_cast<char *>("C"), nullptr, const_cast<char *>("x")},
    };
    PKVPs p{3, const_cast<char *>("site"), entries};
    Bytes wire = kivtest::encodeBody<xdr_PKVPs>(&p);
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 16)),
              hexOf(hex("00000003 00000004 73697465 00000018")));
    PKVPs back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_PKVPs>(wire, &back));
    ASSERT_EQ(back.count, 3);
    EXPECT_STREQ(back.name, "site");
    EXPECT_STREQ(back.entries[0].value, "1");
    EXPECT_STREQ(back.entries[2].extra, "x");
    kiv::xdrFree<xdr_PKVPs>(&back, nullptr);
    EXPECT_EQ(back.entries, nullptr);

    // The third entry fails: name and entries come back null, nothing left allocated.
    Bytes cut(wire.begin(), wire.end() - 4);
    // A pointer that is not valid, so the check for null below proves that the failed decode
    // overwrote it.
    back.name = reinterpret_cast<char *>(1);
    EXPECT_FALSE(kivtest::decodeBody<xdr_PKVPs>(cut, &back));
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.entries, nullptr);
    // Offsets: count 0, name 4, then per entry its element length and strings.
    kivtest::checkHostileDecodes<xdr_PKVPs>(wire, {.lengthWords = {4, 12, 20, 28, 36, 44, 52, 60, 68},
                                                   .countWords = {0}});

    // The count and name take 4 + 8, then 4 more; an entry adds its 28 from xdrsize_param_entry
    // plus 4. That makes 112 for a body of 76 bytes.
    EXPECT_EQ(xdrsize_PKVPs(&p), (4 + 8) + 4 + (4 + 8 + 8 + 8 + 4) + (4 + 8 + 8 + 8 + 4)
                                     + (4 + 8 + 8 + 8 + 4));
    PKVPs unnamed{0, nullptr, nullptr};
    EXPECT_EQ(xdrsize_PKVPs(&unnamed), 8 + 4);
}
