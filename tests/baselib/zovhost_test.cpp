// Host-information records: the packed host entry, the reply with its version
// trailers and 64-bit capacities, the kept block and hostile input.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/zov/zovcodec.h"
#include "baselib/zov/zovhost.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/fixtures/trees.h"
#include "tests/baselib/fixtures/zovreplies.h"
#include "tests/support/support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::HostReplyFixture;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::kivHeader;

namespace {

using HostCodec = bool_t (*)(XDR *, shortHInfo *, KIVHeader *, int *);

// The codec is a parameter because the extended and the older form share a signature, which lets
// one helper produce both for comparison. The caller's nIndx is handed on by address, as the
// codecs expect.
Bytes encodeHost(shortHInfo &h, int version, int nIndx, HostCodec codec = xdr_shortHInfoEx)
{
    Bytes buf(4096);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    KIVHeader hdr = kivHeader(version);
    EXPECT_TRUE(codec(&x, &h, &hdr, &nIndx));
    // The position is the number of bytes written and has to be read while the stream still
    // exists. Callers compare sizes, so the unused rest of the 4096 bytes must go.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// The target should be a host made by the fixture and not a blank record, since the entry decoder
// writes into storage prepared per host. That is why the tests add a second host named "back".
bool decodeHost(const Bytes &bytes, shortHInfo &h, int version, int nIndx)
{
    XDR x;
    // xdrmem_create takes a writable pointer for both directions; in decode mode the stream only
    // reads, so casting away const changes nothing in the caller's bytes.
    xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(bytes.data())),
                  static_cast<u_int>(bytes.size()), XDR_DECODE);
    KIVHeader hdr = kivHeader(version);
    bool ok = xdr_shortHInfoEx(&x, &h, &hdr, &nIndx);
    xdr_destroy(&x);
    return ok;
}

// The packed first word of an encoded host named "h1": after the name's length and
// its padded bytes.
unsigned int firstWord(const Bytes &b)
{
    // The top byte is cast before the shift because it can be 0x80 or more when the host has extra
    // text, and as a plain int it would run into the sign bit.
    return static_cast<unsigned int>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
}

unsigned int secondWord(const Bytes &b)
{
    // Bytes 12 to 15 hold this word only while the name fits in four bytes, as "h1" does; a longer
    // name would move both packed words.
    return static_cast<unsigned int>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
}

using Decoded = kivtest::DecodedReply<hostInfoReply, xdr_hostInfoReply>;

// Trees are joined by pointers, so two of them are compared through their encoded bytes.
Bytes treeBytes(xtree *t)
{
    return kivtest::encodeBody<xtree_xdr>(t);
}

// The host reply is decoded into a block that later decodes reuse, and its trees hang from that
// block, so these tests also build on the fixture for kept blocks.
class HostRecords : public kivtest::KeptBlocksTest {};

}  // namespace

TEST_F(HostRecords, TypeAndModelHalvesFollowTheVersionLimits)
{
    // A value that is negative or above the version's limit is sent as the limit itself. Type 200
    // becomes 25 at version 5 and 128 from version 10 on these rows; model 1500 becomes 128 at
    // version 17 and 1026 at 18. Values within range, including the limits 128 and 1026, pass
    // unchanged.
    struct {
        int version, type, model;
        unsigned typeHalf, modelHalf;
    } cases[] = {
        {34, 200, -1, 128, 1026}, {5, 200, -1, 25, 30},  {10, 200, 1500, 128, 128},
        {18, 3, 1500, 3, 1026},   {17, 3, 1500, 3, 128}, {5, 7, 9, 7, 9},
        {34, 128, 1026, 128, 1026},
    };
    HostReplyFixture f;
    f.add("h1");
    f.add("back");
    for (auto &c : cases) {
        shortHInfo &h = f.hosts[0];
        h.typeIndex = c.type;
        h.modelIndex = c.model;
        Bytes wire = encodeHost(h, c.version, f.nIndx);
        // The type fills the upper 16 bits and the model the lower: 128 and 1026 give 0x00800402.
        EXPECT_EQ(firstWord(wire), c.typeHalf << 16 | c.modelHalf) << "version " << c.version;
        shortHInfo &back = f.hosts[1];
        ASSERT_TRUE(decodeHost(wire, back, c.version, f.nIndx));
        // The decoder sees only what was sent, so the original 200 or -1 cannot be recovered from
        // the wire.
        EXPECT_EQ(back.typeIndex, static_cast<int>(c.typeHalf));
        EXPECT_EQ(back.modelIndex, static_cast<int>(c.modelHalf));
    }
}

TEST_F(HostRecords, ExtraTextTravelsOnlyWhenPresent)
{
    HostReplyFixture f;
    f.add("h1");
    f.add("back");
    shortHInfo &h = f.hosts[0];
    shortHInfo &back = f.hosts[1];
    h.typeIndex = 1;
    h.modelIndex = 0;
    Bytes plain = encodeHost(h, 34, f.nIndx);
    // The top bit of the type half says whether extra text follows. It is clear here, leaving type
    // 1 and model 0.
    EXPECT_EQ(firstWord(plain), 0x00010000u);
    // Name, two packed words, the mask, then straight on to the two load values.
    EXPECT_EQ(hexOf(Bytes(plain.begin() + 16, plain.begin() + 28)), hexOf(hex("00000005 3e800000 3f000000")));
    // Stale text in the target shows that a missing text is actively replaced by "-" and not just
    // left alone.
    std::strcpy(back.extText, "stale");
    ASSERT_TRUE(decodeHost(plain, back, 34, f.nIndx));
    EXPECT_STREQ(back.extText, "-");

    std::strcpy(h.extText, "gpu=2");
    Bytes withText = encodeHost(h, 34, f.nIndx);
    EXPECT_EQ(firstWord(withText), 0x80010000u);
    // The text costs 12 bytes: a length word and the five characters of "gpu=2" padded to eight.
    EXPECT_EQ(withText.size(), plain.size() + 12);
    ASSERT_TRUE(decodeHost(withText, back, 34, f.nIndx));
    EXPECT_STREQ(back.extText, "gpu=2");
    // The marker bit has to be stripped again, otherwise 0x8001 would be read as type 32769.
    EXPECT_EQ(back.typeIndex, 1);
}

TEST_F(HostRecords, PackedSecondWordOfTheTwoForms)
{
    HostReplyFixture f;
    f.add("h1");
    shortHInfo &h = f.hosts[0];
    h.shortAttr = 0x1234;
    // The upper half carries capacity1 and the lower half shortAttr. The extended form sends 0 for
    // a capacity above 32767, while the older one keeps the low 16 bits: 40000 still fits, but
    // 70000 becomes 70000 - 65536 = 4464.
    struct {
        long long cap;
        HostCodec codec;
        unsigned high;
    } cases[] = {
        {32767, xdr_shortHInfoEx, 32767}, {40000, xdr_shortHInfoEx, 0}, {70000, xdr_shortHInfoEx, 0},
        {40000, xdr_shortHInfo, 40000},   {70000, xdr_shortHInfo, 70000 & 0xFFFF},
    };
    for (auto &c : cases) {
        h.capacity1 = c.cap;
        Bytes wire = encodeHost(h, 34, f.nIndx, c.codec);
        EXPECT_EQ(secondWord(wire), c.high << 16 | 0x1234) << c.cap;
    }
    // The older form carries no tree marker.
    EXPECT_EQ(encodeHost(h, 34, f.nIndx, xdr_shortHInfoEx).size(), encodeHost(h, 34, f.nIndx, xdr_shortHInfo).size() + 4);
}

TEST_F(HostRecords, TraceClassLogsTheHalvesSent)
{
    HostReplyFixture f;
    f.add("h1");
    f.hosts[0].typeIndex = 3;
    f.hosts[0].modelIndex = 4;
    std::strcpy(f.hosts[0].extText, "x");
    // logclass is global, so it is saved and put back before the check; otherwise tracing would
    // stay on for the tests that run later.
    int saved = logclass;
    logclass |= kiv::baselc::LC_TRACE;
    kivtest::StderrCapture err;
    encodeHost(f.hosts[0], 34, f.nIndx);
    std::string log = kivtest::baseLogTexts(err.take());
    logclass = saved;
    // The log shows the half as it goes out, marker bit included: 0x8000 + 3 = 32771.
    EXPECT_EQ(log, "9 xdr_shortHInfo: host <h1>  type = 32771, model = 4\n");
}

TEST_F(HostRecords, ReplyRoundTripsWithAndWithoutTheCapacityFlag)
{
    // Forty resources need 40 / 32 + 1 = 2 bitmap words, so bits 33 and 39 below exercise the
    // second word.
    HostReplyFixture f(40, 3, 3, 3, 3);
    {
        shortHInfo &h = f.add("big", HINFO_CAP64 | HINFO_SHARED_RES);
        // Five billion is beyond 32 bits, so this value survives only through the 64-bit form that
        // HINFO_CAP64 announces.
        h.capacity1 = 5000000000LL;
        h.capacity2 = 6000000000LL;
        h.capacity3 = 40000;
        h.nBitWords = 2;
        kivtest::setBits(h.resBitmap, {0, 33});
        kivtest::setBits(h.resBitmap2, {1, 39});
        std::strcpy(h.extText, "ext");
        kivtest::setAddr(h, "10.1.2.3");
    }
    {
        shortHInfo &h = f.add("small");
        // Without the flag the capacities must survive in 32 bits. 40000 is too large for the
        // packed word, 2147483647 is the largest signed value and -5 checks the sign.
        h.capacity1 = 40000;
        h.capacity2 = 2147483647;
        h.capacity3 = -5;
        h.typeIndex = 128;
        h.modelIndex = 1026;
    }
    f.add("third", HINFO_CAP64 | HINFO_TOPO_MARK);
    kivtest::setAddr(f.hosts[2], "127.0.0.1");
    f.giveTree(0, kivtest::twoSocketHost(2048.0f));
    f.giveTree(2, kivtest::twoSocketHost(1024.0f));
    hostInfoReply r = f.reply();
    // Clearing the global first proves that the encoding set it; the host "big" carries
    // HINFO_SHARED_RES.
    sharedResConfigured_ = 0;
    Bytes wire = kivtest::encodeBody<xdr_hostInfoReply>(&r);
    EXPECT_EQ(sharedResConfigured_, 1);

    Decoded d;
    u_int consumed = 0;
    ASSERT_TRUE(d.from(wire, 34, &consumed));
    // The version trailers follow the elements, so a decoder that skipped one would leave bytes
    // behind. Comparing the fields alone might not show it.
    EXPECT_EQ(consumed, wire.size());
    ASSERT_EQ(d.reply.nHosts, 3);
    EXPECT_EQ(d.reply.nIndx, 3);
    EXPECT_EQ(d.tables->nRes, 40);
    EXPECT_STREQ(d.tables->resNames[39], "r39");
    for (int i = 0; i < 3; i++) {
        const shortHInfo &a = f.hosts[static_cast<size_t>(i)];
        const shortHInfo &b = d.reply.hosts[i];
        SCOPED_TRACE(a.hostName);
        EXPECT_STREQ(b.hostName, a.hostName);
        EXPECT_EQ(b.typeIndex, a.typeIndex);
        EXPECT_EQ(b.modelIndex, a.modelIndex);
        EXPECT_EQ(b.shortAttr, a.shortAttr);
        EXPECT_EQ(b.capacity1, a.capacity1);
        EXPECT_EQ(b.capacity2, a.capacity2);
        EXPECT_EQ(b.capacity3, a.capacity3);
        EXPECT_EQ(b.attrA, a.attrA);
        EXPECT_EQ(b.resMask, a.resMask);
        EXPECT_STREQ(b.extText, a.extText);
        for (int k = 0; k < 3; k++)
            EXPECT_FLOAT_EQ(b.loadValues[k], a.loadValues[k]);
        EXPECT_EQ(b.flags, a.flags);
        EXPECT_EQ(b.attrB, a.attrB);
        // The bitmaps are indexed by this count in the loop below, so a mismatch has to end the
        // test here.
        ASSERT_EQ(b.nBitWords, a.nBitWords);
        for (int k = 0; k < a.nBitWords; k++) {
            EXPECT_EQ(b.resBitmap[k], a.resBitmap[k]);
            EXPECT_EQ(b.resBitmap2[k], a.resBitmap2[k]);
        }
        // Each difference must be zero, which lets one loop check six unrelated attributes.
        for (int v : {b.attrC - a.attrC, b.attrD - a.attrD, b.attrE - a.attrE, b.attrF - a.attrF,
                      b.attrG - a.attrG, b.attrH - a.attrH})
            EXPECT_EQ(v, 0);
        EXPECT_EQ(b.addr.ss_family, a.addr.ss_family);
        if (a.addr.ss_family == AF_INET) {
            EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(b.addr).sin_addr.s_addr,
                      reinterpret_cast<const sockaddr_in &>(a.addr).sin_addr.s_addr);
        }
        EXPECT_EQ(b.hostTime, a.hostTime);
        // A host sent without a tree still gets a tree head when decoded, with type 0. Readers
        // must therefore test the type and not look for a null pointer.
        if (a.topology != nullptr)
            EXPECT_EQ(hexOf(treeBytes(b.topology)), hexOf(treeBytes(a.topology)));
        else
            EXPECT_EQ(b.topology->type, 0);
    }

    // Re-encoding the decoded reply gives the same bytes.
    Bytes again = kivtest::encodeBody<xdr_hostInfoReply>(&d.reply);
    EXPECT_EQ(hexOf(again), hexOf(wire));
}

TEST_F(HostRecords, OnlyAnnouncedHostsCarryTheirCapacitiesInSixtyFourBits)
{
    // A capacity has up to three carriers: the packed 16 bits, the 32-bit trailer of newer
    // versions and the 64-bit form bound to the flag. The flag does not depend on the trailer, so
    // five billion arrives whole even at version 6.
    struct {
        int flags;
        long long capacity;
        int version;
        long long decoded;
    } cases[] = {
        {0, 40000, 34, 40000},
        {0, 40000, 6, 0},  // no trailer yet: only the element's 16 bits, which hold 0
        {0, 1000, 6, 1000},
        {0, 5000000000LL, 34, 0},  // too large for the 32-bit trailer
        {HINFO_CAP64, 5000000000LL, 34, 5000000000LL},
        {HINFO_CAP64, 5000000000LL, 6, 5000000000LL},
    };
    for (auto &c : cases) {
        HostReplyFixture f;
        f.add("h", c.flags).capacity1 = c.capacity;
        hostInfoReply r = f.reply();
        Bytes wire = kivtest::hostReplyAt(&r, c.version);
        Decoded d;
        u_int consumed = 0;
        ASSERT_TRUE(d.from(wire, c.version, &consumed)) << c.capacity << " v" << c.version;
        EXPECT_EQ(consumed, wire.size());
        EXPECT_EQ(d.reply.hosts[0].capacity1, c.decoded) << c.capacity << " v" << c.version;
    }
}

TEST_F(HostRecords, OlderPeersGetTheDecodeDefaults)
{
    // These versions surround the gates: the second bitmap at 14, attrD and attrE at 15, addresses
    // at 16, attrF to attrH at 18 and trees at 26.
    for (int version : {6, 13, 14, 15, 16, 17, 18, 24, 25, 26}) {
        SCOPED_TRACE("version " + std::to_string(version));
        HostReplyFixture f;
        // With two hosts, a trailer read at the wrong width would shift the values of the second
        // host and be noticed.
        for (const char *name : {"a", "b"}) {
            shortHInfo &h = f.add(name);
            h.nBitWords = 1;
            h.resBitmap[0] = 3;
            h.resBitmap2[0] = 5;
        }
        kivtest::setAddr(f.hosts[0], "10.0.0.1");
        kivtest::setAddr(f.hosts[1], "10.0.0.2");
        f.giveTree(1, kivtest::twoSocketHost());
        hostInfoReply r = f.reply();
        // The bytes are written at the version under test, not at the newest one, so the decoder
        // has to consume them to the last byte.
        Bytes wire = kivtest::hostReplyAt(&r, version);
        Decoded d;
        u_int consumed = 0;
        ASSERT_TRUE(d.from(wire, version, &consumed));
        EXPECT_EQ(consumed, wire.size());
        for (int i = 0; i < 2; i++) {
            shortHInfo &h = d.reply.hosts[i];
            EXPECT_EQ(h.resBitmap[0], 3u);
            EXPECT_EQ(h.resBitmap2[0], version >= 14 ? 5u : 0u);
            EXPECT_EQ(h.attrD, version >= 15 ? 14 : 2);
            EXPECT_EQ(h.attrE, version >= 15 ? 15 : 1);
            EXPECT_EQ(h.addr.ss_family, version >= 16 ? AF_INET : 0);
            EXPECT_EQ(h.attrF, version >= 18 ? 16 : -1);
            // Before version 18 attrG takes the value of attrE, which has a default of its own:
            // version 17 gives 15, but version 14 gives 1.
            EXPECT_EQ(h.attrG, version >= 18 ? 17 : h.attrE);
            EXPECT_EQ(h.attrH, version >= 18 ? 18 : -1);
        }
        EXPECT_EQ(d.reply.hosts[1].topology->type, version >= 26 ? XOBJ_HOST : 0);
    }
}

TEST_F(HostRecords, AddressTextThatDoesNotParseFailsTheDecode)
{
    HostReplyFixture f;
    f.add("a");
    f.add("b");
    f.giveTree(0, kivtest::twoSocketHost());
    hostInfoReply r = f.reply();
    Decoded d;
    // One text per host, put in place of the real addresses. An empty text is valid and means no
    // address, so its family decodes as 0.
    std::vector<std::string> good = {"10.0.0.1", ""};
    ASSERT_TRUE(d.from(kivtest::hostReplyAt(&r, 34, &good), 34));
    EXPECT_EQ(d.reply.hosts[0].addr.ss_family, AF_INET);
    EXPECT_EQ(d.reply.hosts[1].addr.ss_family, 0);

    // The failed decode releases its block, trees included (the sanitizers watch).
    std::vector<std::string> bad = {"10.0.0.1", "not-an-address"};
    EXPECT_FALSE(d.from(kivtest::hostReplyAt(&r, 34, &bad), 34));
    // The pointer must be cleared because the block behind it has been released.
    EXPECT_EQ(d.reply.hosts, nullptr);
}

TEST_F(HostRecords, BitmapWordsBeyondThosePreparedFailTheEntry)
{
    // Three resources and two indices prepare 0 + 0 + 2 words per host.
    HostReplyFixture f(3, 2, 2, 2, 3);
    // Two words are exactly what the decoder prepares, so this is the largest count it accepts;
    // one more must fail instead of writing past the host's share.
    f.add("a").nBitWords = 2;
    hostInfoReply r = f.reply();
    Decoded d;
    EXPECT_TRUE(d.from(kivtest::encodeBody<xdr_hostInfoReply>(&r), 34));
    f.hosts[0].nBitWords = 3;
    // The reply is built again so that it reflects the changed word count.
    r = f.reply();
    EXPECT_FALSE(d.from(kivtest::encodeBody<xdr_hostInfoReply>(&r), 34));
}

TEST_F(HostRecords, NextDecodeEmptiesTheTreesOfTheKeptBlock)
{
    HostReplyFixture f;
    f.add("a");
    f.giveTree(0, kivtest::twoSocketHost());
    hostInfoReply r = f.reply();
    Bytes wire = kivtest::encodeBody<xdr_hostInfoReply>(&r);
    Decoded d;
    ASSERT_TRUE(d.from(wire, 34));
    // Measured after the first decode, which sets up the block and its trees. Three more decodes
    // must end at the same figure, which holds only if each one frees the previous trees before
    // filling the heads.
    size_t once = kivtest::heap::inUse();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(d.from(wire, 34));
    EXPECT_EQ(kivtest::heap::inUse(), once);
    EXPECT_EQ(d.reply.hosts[0].topology->children.count, 2);

    // Emptying the trees leaves heads that can be filled again.
    freeEachHostTop(d.reply.nHosts, d.reply.hosts);
    EXPECT_EQ(d.reply.hosts[0].topology->children.count, 0);
}

TEST_F(HostRecords, HostileReplies)
{
    HostReplyFixture f;
    f.add("a", HINFO_CAP64).nBitWords = 1;
    std::strcpy(f.hosts[0].extText, "ext");
    f.add("b");
    kivtest::setAddr(f.hosts[1], "10.0.0.2");
    xtree *tree = kivtest::treeNode(nullptr, XOBJ_HOST);
    xtree_new_attr(tree, XKEY_NAME, XDATA_STRING, "b");
    kivtest::treeNode(tree, XOBJ_PU, 0);
    f.giveTree(1, tree);
    hostInfoReply r = f.reply();
    Bytes wire = kivtest::encodeBody<xdr_hostInfoReply>(&r);
    Bytes tables = kivtest::encodeBody<xdr_shortVqInfo>(f.tables.info.get());
    // The first host's element starts after two count words, 8 bytes, and the tables. Its own
    // length comes first and the length of the host name four bytes later.
    size_t element = 8 + tables.size();
    // The hostile decodes are to begin without a kept host block or kept tables.
    kiv::zov::releaseHostInfoBlock();
    kiv::zov::releaseShortTables();
    kivtest::HostileCheckFor<KIVHeader> check;
    check.lengthWords = {element, element + 4};
    check.countWords = {0, 4, 8, 12, 16};
    check.zeroedAfterFailure = false;
    kivtest::checkHostileDecodes<kivtest::hostReplyReleased>(wire, check);
}
