// The conventions every record codec follows, through a sample record built on the
// helpers: record and pointer form, counted lists bounded by the bytes left,
// version and release gates, allocating decoders.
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

// The smallest encoding is 8 bytes, four for id and four for the length word of an empty label.
// xdr_sample passes that 8 as the minimum size of an entry in its subs list.
struct Sub {
    int id;
    char *label;
};

// Pointer form.
bool_t xdr_sub(XDR *xdrs, Sub **loc, struct header *)
{
    // xdrPointer handles the pointer itself: decoding allocates the Sub, encoding refuses a null
    // one, and freeing releases it and nulls *loc. The lambda is left with just the fields.
    return kiv::xdrPointer(xdrs, loc, [&](Sub *s) {
        return xdr_int(xdrs, &s->id) && xdr_string2(xdrs, &s->label);
    });
}

struct Sample {
    char *name;
    int n;
    char *newer;  // from peer version 7
    int attrCount;
    dak_attribute *attrs;  // elements
    int subCount;
    Sub **subs;  // bare, pointer form
};

bool_t xdr_sample(XDR *xdrs, Sample *r, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, r, [&] {
        // The && chain fixes the wire order and stops at the first part that fails. For a peer
        // below version 7 the negated gate is true, so newer is passed over without failing the
        // chain. Elements puts a length word in front of each attribute, while Bare codes the subs
        // back to back.
        return xdr_string2(xdrs, &r->name) && xdr_int(xdrs, &r->n)
            && (!kiv::xdrPeerHas(xdrs, hdr, 7) || xdr_string2(xdrs, &r->newer))
            && kiv::xdrCountedList<xdr_dak_attribute>(xdrs, &r->attrCount, &r->attrs, hdr,
                                                       kiv::XdrList::Elements)
            && kiv::xdrCountedList<xdr_sub>(xdrs, &r->subCount, &r->subs, hdr,
                                             kiv::XdrList::Bare, 8);
    });
}

// A sample owning copies of everything, released through the codec.
struct OwnedSample {
    Sample s{};
    OwnedSample()
    {
        // Allocated with strdup and calloc rather than new, because the destructor releases s
        // through the codec, the same way decoded records are released.
        s.name = strdup("s1");
        s.n = 3;
        s.newer = strdup("nw");
        s.attrCount = 1;
        s.attrs = static_cast<dak_attribute *>(std::calloc(1, sizeof(dak_attribute)));
        s.attrs[0].name = strdup("ncpus");
        s.attrs[0].value.type = DAK_VALUE_INT;
        s.attrs[0].value.value.i = 4;
        s.subCount = 1;
        s.subs = static_cast<Sub **>(std::calloc(1, sizeof(Sub *)));
        s.subs[0] = static_cast<Sub *>(std::calloc(1, sizeof(Sub)));
        s.subs[0]->id = 9;
        s.subs[0]->label = strdup("l");
    }
    // The null header is enough because freeing does not depend on the peer version, so newer is
    // released as well.
    ~OwnedSample() { kiv::xdrFree<xdr_sample>(&s, nullptr); }
};

// 64 bytes in all. Strings are padded to four bytes, so "s1" takes 8 with its length word. The
// attribute's length 0x18 counts its own word: 4 + (4 + 8) for the name + 4 for the type + 4 for
// the value = 24.
const char *kSampleWire =
    "00000002 73310000 00000003 00000002 6e770000 "      // name, n, newer
    "00000001 00000018 00000005 6e637075 73000000 "      // one attribute element
    "00000005 00000004 "                                 //   its int value 4
    "00000001 00000009 00000001 6c000000";               // one sub: id 9, label "l"

}  // namespace

TEST(Conventions, SampleRoundTrip)
{
    OwnedSample o;
    Bytes wire = encodeBody<xdr_sample>(&o.s);
    EXPECT_EQ(hexOf(wire), hexOf(hex(kSampleWire)));

    Sample back{};
    ASSERT_TRUE(decodeBody<xdr_sample>(wire, &back));
    EXPECT_STREQ(back.name, "s1");
    EXPECT_EQ(back.n, 3);
    EXPECT_STREQ(back.newer, "nw");
    ASSERT_EQ(back.attrCount, 1);
    EXPECT_STREQ(back.attrs[0].name, "ncpus");
    EXPECT_EQ(back.attrs[0].value.value.i, 4);
    ASSERT_EQ(back.subCount, 1);
    EXPECT_EQ(back.subs[0]->id, 9);
    EXPECT_STREQ(back.subs[0]->label, "l");
    header h = kivtest::peerHeader();
    // Releasing must also null the pointers and zero the counts, which leaves the record ready to
    // be decoded into again.
    kiv::xdrFree<xdr_sample>(&back, &h);
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.attrs, nullptr);
    EXPECT_EQ(back.attrCount, 0);
    EXPECT_EQ(back.subs, nullptr);
    EXPECT_EQ(back.subCount, 0);
}

TEST(Conventions, SampleHostileDecodes)
{
    // Byte offsets into kSampleWire: lengths are name at 0, newer at 12, the attribute element at
    // 24, its name at 28 and the sub's label at 56; attrCount is at 20 and subCount at 48. A
    // change to the sample's layout moves them, and this list must follow.
    kivtest::checkHostileDecodes<xdr_sample>(
        hex(kSampleWire), {.lengthWords = {0, 12, 24, 28, 56}, .countWords = {20, 48}});
}

// Version gates decide what is coded; the free direction ignores them, so a record
// is fully released whatever header it is freed with.
TEST(Conventions, PeerVersionGatesAndTheFreeDirection)
{
    OwnedSample o;
    Bytes old = encodeBody<xdr_sample>(&o.s, kivtest::peerHeader(6));
    // The version-6 body lacks newer, whose length word and padded "nw" take 4 + 4 bytes.
    EXPECT_EQ(old.size(), hex(kSampleWire).size() - 8);

    Sample back{};
    ASSERT_TRUE(decodeBody<xdr_sample>(old, &back, kivtest::peerHeader(6)));
    // The decoder skipped newer, so it keeps the null it got from Sample back{}.
    EXPECT_EQ(back.newer, nullptr);
    EXPECT_EQ(back.subs[0]->id, 9);
    header h6 = kivtest::peerHeader(6);
    kiv::xdrFree<xdr_sample>(&back, &h6);

    // Decoded as version 12, freed with a version-6 header: nothing may stay behind.
    size_t before = kivtest::heap::inUse();
    // back can be reused because the release above emptied it.
    ASSERT_TRUE(decodeBody<xdr_sample>(hex(kSampleWire), &back));
    kiv::xdrFree<xdr_sample>(&back, &h6);
    EXPECT_EQ(back.newer, nullptr);
    EXPECT_EQ(kivtest::heap::inUse(), before);
}

TEST(Conventions, ReleaseGateFollowsTheReleaseNumber)
{
    // The release number is a global, so it is put back at the end. The checks in between are
    // EXPECT rather than ASSERT, so a failing one does not return before the restore.
    unsigned saved = dak_header_version;
    char buf[4];
    XDR enc;
    xdrmem_create(&enc, buf, sizeof(buf), XDR_ENCODE);
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    // The gate is inclusive: the release itself passes and one above it does not. These two lines
    // rely on dak_header_version being 0x30200 when the test starts.
    EXPECT_TRUE(kiv::xdrReleaseHas(&enc, 0x30200));
    EXPECT_FALSE(kiv::xdrReleaseHas(&enc, 0x30201));
    dak_header_version = 0x10205;
    EXPECT_TRUE(kiv::xdrReleaseHas(&enc, 0x10205));
    EXPECT_FALSE(kiv::xdrReleaseHas(&enc, 0x10206));
    // The encoding stream has just refused this same gate; a freeing stream passes it, so fields
    // behind a release gate are still released.
    EXPECT_TRUE(kiv::xdrReleaseHas(&fx, 0x10206));
    dak_header_version = 0xFFFFFFFFu;  // compared unsigned
    EXPECT_TRUE(kiv::xdrReleaseHas(&enc, 0x30200));
    dak_header_version = saved;
    xdr_destroy(&enc);
    xdr_destroy(&fx);
}

TEST(Conventions, CountsOfZeroOrLessAllocateNothing)
{
    struct Case {
        const char *attrs;
        int count;
    };
    // A negative count is not an error: it decodes as an empty list and the number is kept in the
    // record until the release sets it to 0.
    const Case cases[] = {{"00000000", 0}, {"ffffffff", -1}, {"80000000", INT32_MIN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        Bytes wire = hex(std::string("00000000 00000000 00000000 ") + c.attrs + " 00000000");
        Sample back{};
        u_int used = 0;
        ASSERT_TRUE(decodeBody<xdr_sample>(wire, &back, kivtest::peerHeader(), &used));
        // All 20 bytes are used: empty name, n, empty newer, attrCount and a zero subCount. Had
        // the count been taken as unsigned, the decoder would have looked for elements here.
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(back.attrCount, c.count);
        EXPECT_EQ(back.attrs, nullptr);
        header h = kivtest::peerHeader();
        kiv::xdrFree<xdr_sample>(&back, &h);
        EXPECT_EQ(back.attrCount, 0);
    }
}

TEST(Conventions, CountsBeyondTheBytesLeftFailBeforeAllocating)
{
    // 3 attribute elements cannot fit in 8 bytes; 2 subs of 8 bytes fit in 16.
    struct Case {
        const char *wire;
        bool ok;
    };
    // An attribute element needs at least its length word, so 3 need 12 bytes where 8 are left,
    // while two elements of length 4 are complete with no fields inside. For subs the minimum is
    // 8: 2 * 8 fits the 16 bytes left, 3 * 8 = 24 does not.
    const Case cases[] = {
        {"00000000 00000000 00000000 7fffffff 00000000", false},
        {"00000000 00000000 00000000 00000003 00000004 00000004", false},
        {"00000000 00000000 00000000 00000002 00000004 00000004 00000000", true},
        {"00000000 00000000 00000000 00000000 00000002 00000001 00000000 00000002 00000000", true},
        {"00000000 00000000 00000000 00000000 00000003 00000001 00000000 00000002 00000000", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        Bytes wire = hex(c.wire);
        kivtest::heap::watch();
        EXPECT_EQ(kivtest::decodeHostile<xdr_sample>(wire), c.ok);
        // The limit has to leave room for what decodeHostile itself allocates after watch(): the
        // Sample, 56 bytes on a 64-bit target, and a copy of the wire, at most 36 bytes.
        EXPECT_LE(kivtest::heap::largestSinceWatch(), 64u);
    }
}

TEST(Conventions, EncodersRefuseAPositiveCountWithoutAnArray)
{
    Sample s{};
    s.attrCount = 2;
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header h = kivtest::peerHeader();
    EXPECT_FALSE(xdr_sample(&x, &s, &h));
    xdr_destroy(&x);

    // With no attributes the encoder gets past the first list, so the failure below comes from the
    // subs.
    s.attrCount = 0;
    s.subCount = 1;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdr_sample(&x, &s, &h));
    xdr_destroy(&x);
    EXPECT_FALSE(xdr_sample(&x, nullptr, &h));
}

TEST(Conventions, PointerForm)
{
    Sub *p = nullptr;
    char buf[32];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdr_sub(&x, &p, nullptr));  // encode needs a record
    EXPECT_FALSE(xdr_sub(&x, nullptr, nullptr));
    xdr_destroy(&x);

    ASSERT_TRUE(decodeBody<xdr_sub>(hex("00000009 00000001 6c000000"), &p));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 9);
    header h = kivtest::peerHeader();
    kiv::xdrFree<xdr_sub>(&p, &h);
    EXPECT_EQ(p, nullptr);
    kiv::xdrFree<xdr_sub>(&p, &h);  // a second release finds the null pointer

    // The label claims 5 bytes where 4 are left. By then the Sub is allocated and its id read, so
    // the decoder has to release it and null p again.
    EXPECT_FALSE(decodeBody<xdr_sub>(hex("00000009 00000005 6c000000"), &p));
    EXPECT_EQ(p, nullptr);
    kivtest::checkHostileDecodes<xdr_sub>(hex("00000009 00000001 6c000000"), {.lengthWords = {4}});
}

TEST(Conventions, AllocatingDecoder)
{
    Bytes wire = hex("00000005 6e637075 73000000 00000005 00000004");
    Bytes copy = wire;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    header h = kivtest::peerHeader();
    dak_attribute *a = kiv::xdrDecodeNew<xdr_dak_attribute>(&x, &h);
    xdr_destroy(&x);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "ncpus");
    // The caller owns the record: xdrFree releases what it points to, and std::free then releases
    // the record itself.
    kiv::xdrFree<xdr_dak_attribute>(a, &h);
    std::free(a);

    size_t before = kivtest::heap::inUse();
    // 15 bytes hold the whole name (4 + 8) but cut the type word short, so the failure comes after
    // the name was allocated. Both the name and the new record must be released.
    xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), 15, XDR_DECODE);
    EXPECT_EQ(kiv::xdrDecodeNew<xdr_dak_attribute>(&x, &h), nullptr);
    xdr_destroy(&x);
    EXPECT_EQ(kivtest::heap::inUse(), before);
}

TEST(BytesLeft, MemoryStreamsOnly)
{
    Bytes wire = hex("00000001 00000002 00000003");
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), 12, XDR_DECODE);
    EXPECT_EQ(kiv::xdrBytesLeft(&x), 12u);
    int v;
    ASSERT_TRUE(xdr_int(&x, &v));
    EXPECT_EQ(kiv::xdrBytesLeft(&x), 8u);
    // With 8 bytes left, 2 * 4 just fits and 3 * 4 does not; a negative count is refused outright.
    EXPECT_TRUE(kiv::xdrFits(&x, 2, 4));
    EXPECT_FALSE(kiv::xdrFits(&x, 3, 4));
    EXPECT_FALSE(kiv::xdrFits(&x, -1, 4));
    EXPECT_TRUE(kiv::xdrFits(&x, 8, 0));  // a zero minimum counts as one byte
    EXPECT_FALSE(kiv::xdrFits(&x, 9, 0));
    // Moving back must raise the result again, so it has to follow the stream's current position.
    ASSERT_TRUE(xdr_setpos(&x, 0));
    EXPECT_EQ(kiv::xdrBytesLeft(&x), 12u);
    xdr_destroy(&x);

    // An unaligned buffer has its own operations table.
    char raw[16] = {};
    xdrmem_create(&x, raw + 1, 8, XDR_DECODE);
    EXPECT_EQ(kiv::xdrBytesLeft(&x), 8u);
    xdr_destroy(&x);

    // A stream of another kind cannot be bounded and reports nothing left.
    XDR other = x;
    // Every entry of this table is null, so xdrBytesLeft must tell the stream's kind from the
    // table's address and not call through it. For the same reason other is not passed to
    // xdr_destroy.
    static const std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>> foreign{};
    other.x_ops = &foreign;
    // A nonzero x_handy shows that the 0 comes from the unknown table and not from an empty
    // stream.
    other.x_handy = 1000;
    EXPECT_EQ(kiv::xdrBytesLeft(&other), 0u);
    EXPECT_EQ(kiv::xdrBytesLeft(nullptr), 0u);
}
