// Cluster-information records: the short entry's wire order and version gates, the
// reply's kept array and its release after a failed entry, the full entry, the
// request and the name list, and hostile input.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovclus.h"
#include "baselib/zov/zovcodec.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/fixtures/zovreplies.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::ClusterReplyFixture;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::kivHeader;

namespace {

// Whether Codec encodes rec at all (encodeBody reports a failure as a test failure).
template <auto Codec>
bool encodes(kiv::XdrRecordOf<Codec> *rec)
{
    // A false result must mean that the codec refused the record, not that the stream ran full, so
    // the buffer of 65536 bytes is far larger than the records given to it.
    Bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    KIVHeader hdr = kivHeader();
    bool ok = Codec(&x, rec, &hdr);
    xdr_destroy(&x);
    return ok;
}

// Both lists hold byte offsets into the valid wire form: words that give a text's or element's
// length, and words that count elements. In the request "mem>1" with two names, for example, the
// lengths sit at 0, 20 and 28 and the count at 12.
kivtest::HostileCheckFor<KIVHeader> hostile(std::vector<size_t> lengths, std::vector<size_t> counts)
{
    kivtest::HostileCheckFor<KIVHeader> c;
    c.lengthWords = std::move(lengths);
    c.countWords = std::move(counts);
    // A failed decode may leave fields already read in the record, so the check must not expect it
    // to be all zero.
    c.zeroedAfterFailure = false;
    return c;
}

using DecodedClusters = kivtest::DecodedReply<clusterInfoReply, xdr_clusterInfoReply>;

// An entry with two administrators and all three bitmaps.
shortCInfo &fullEntry(ClusterReplyFixture &f, const char *name)
{
    shortCInfo &e = f.add(name);
    f.admins(e, {"alice", "bob"});
    // A bitmap of n bits takes n / 32 + 1 words, so 3 bits and 4 bits need one word each. The 40
    // type bits need two, and bit 33 lies in the second, so a codec that dropped the last word
    // would be noticed.
    f.bitmap(&e.resBitCount, &e.resBits, 3, {0, 2});
    f.bitmap(&e.typeBitCount, &e.typeBits, 40, {33});
    f.bitmap(&e.modelBitCount, &e.modelBits, 4, {1});
    return e;
}

void expectSameEntry(const shortCInfo &a, const shortCInfo &b)
{
    EXPECT_STREQ(b.clusterName, a.clusterName);
    EXPECT_STREQ(b.masterName, a.masterName);
    EXPECT_STREQ(b.adminName, a.adminName);
    // Pointers to members let one loop compare the integer fields. A field added to the entry is
    // compared only once it is listed here.
    for (auto m : {&shortCInfo::valueA, &shortCInfo::valueB, &shortCInfo::resMask, &shortCInfo::typeMask,
                   &shortCInfo::modelMask, &shortCInfo::valueC, &shortCInfo::valueD, &shortCInfo::valueE,
                   &shortCInfo::valueF, &shortCInfo::valueG, &shortCInfo::valueH, &shortCInfo::resBitCount,
                   &shortCInfo::typeBitCount, &shortCInfo::modelBitCount})
        EXPECT_EQ(b.*m, a.*m);
    // The loop below indexes both lists by the count of a, so unequal counts must stop here. The
    // assertion leaves this helper only; the calling test goes on with its next entry.
    ASSERT_EQ(b.nAdmins, a.nAdmins);
    for (int i = 0; i < a.nAdmins; i++) {
        EXPECT_STREQ(b.admins[i], a.admins[i]);
        EXPECT_EQ(b.adminIds[i], a.adminIds[i]);
    }
    // The word count follows the wire rule: 40 bits give 40 / 32 + 1 = 2 words and 32 bits also
    // give 2. A count of zero gives no words, so null bitmaps are never read.
    auto sameBits = [](int count, const unsigned int *x, const unsigned int *y) {
        for (int i = 0; i < (count > 0 ? count / 32 + 1 : 0); i++)
            EXPECT_EQ(y[i], x[i]);
    };
    sameBits(a.resBitCount, a.resBits, b.resBits);
    sameBits(a.typeBitCount, a.typeBits, b.typeBits);
    sameBits(a.modelBitCount, a.modelBits, b.modelBits);
    EXPECT_STREQ(b.longText, a.longText);
    EXPECT_STREQ(b.nameA, a.nameA);
    EXPECT_STREQ(b.nameB, a.nameB);
}

// Decoded entries and tables stay in blocks kept between calls, which releaseClusterInfoEntries
// and releaseShortTables give back. The tests therefore share a fixture made for kept blocks
// instead of being plain tests.
class ClusterRecords : public kivtest::KeptBlocksTest {};

}  // namespace

TEST_F(ClusterRecords, EntryIntegersTravelInTheirWireOrder)
{
    ClusterReplyFixture f;
    shortCInfo &e = f.add("c1");
    // Three different mask values make a swap of two masks visible in the bytes.
    e.resMask = 0x11;
    e.typeMask = 0x22;
    e.modelMask = 0x33;
    // The leading 68 bytes are 28 of text and 40 of integers. Each text is a length word plus its
    // characters padded to four: "c1" takes 8, "master1" 12 and "adm" 8.
    Bytes wire = kivtest::encodeBody<xdr_shortCInfo>(&e);
    // "c1", "master1", "adm", then the ten integers.
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 68)),
              hexOf(hex("00000002 63310000 00000007 6d617374 65723100 00000003 61646d00"
                        "00000002 00000006 00000007 00000001 00000011 00000022 00000033"
                        "00000003 00000004 00000005")));
}

TEST_F(ClusterRecords, BitmapsCarryAWordPerThirtyTwoBitsAndOneMore)
{
    ClusterReplyFixture f;
    shortCInfo &e = f.add("c1");
    // Size of the entry while its resource bitmap is still empty. Each case below is measured
    // against it, so only the bitmap words count.
    size_t bare = kivtest::encodeBody<xdr_shortCInfo>(&e).size();
    // The word count is bits / 32 + 1 and not the rounded-up quotient: 31 bits give 1, but 32 give
    // 2 and 64 give 3. Zero is a case of its own and sends no word at all.
    struct {
        int bits;
        size_t words;
    } cases[] = {{33, 2}, {32, 2}, {31, 1}, {1, 1}, {0, 0}, {64, 3}};
    for (auto &c : cases) {
        f.bitmap(&e.resBitCount, &e.resBits, c.bits, {0});
        Bytes wire = kivtest::encodeBody<xdr_shortCInfo>(&e);
        EXPECT_EQ(wire.size(), bare + 4 * c.words) << c.bits;
        shortCInfo back{};
        ASSERT_TRUE(kivtest::decodeBody<xdr_shortCInfo>(wire, &back));
        EXPECT_EQ(back.resBitCount, c.bits);
        // An empty bitmap decodes to a null pointer, so code that reads the words has to look at
        // the count first.
        EXPECT_EQ(back.resBits != nullptr, c.words > 0);
        if (c.words > 0) {
            EXPECT_EQ(back.resBits[0], 1u);
        }
        // The decode allocated the words for back, so each round must release them before the
        // record goes out of scope. The release also clears the pointer.
        xdr_qrmfree(kiv::zov::codecOf<shortCInfo, xdr_shortCInfo>, &back, nullptr);
        EXPECT_EQ(back.resBits, nullptr);
    }
}

TEST_F(ClusterRecords, OlderPeersGetTheDecodeDefaults)
{
    ClusterReplyFixture f;
    fullEntry(f, "c1");
    clusterInfoReply r = f.reply();
    // The bytes are written once, at the default version. Each older reader below takes the
    // leading fields it knows and fills the rest with defaults.
    Bytes wire = kivtest::encodeBody<xdr_clusterInfoReply>(&r);
    // The versions stand on both sides of the gates: administrators from 3, resource bits from 4,
    // valueH from 6, type and model bits from 8, the long text from 9 and the two names from 11. A
    // version 8 reader, for example, gets 40 type bits but an empty longText.
    for (int version : {2, 3, 4, 5, 6, 8, 9, 11, 34}) {
        SCOPED_TRACE("version " + std::to_string(version));
        DecodedClusters d;
        ASSERT_TRUE(d.from(wire, version));
        ASSERT_EQ(d.reply.nClus, 1);
        const shortCInfo &e = d.reply.clusterEntries[0];
        EXPECT_STREQ(e.clusterName, "c1");
        // valueE is among the ten integers that have no gate, so even version 2 reads its 5.
        EXPECT_EQ(e.valueE, 5);
        EXPECT_EQ(e.nAdmins, version >= 3 ? 2 : 0);
        EXPECT_EQ(e.admins != nullptr, version >= 3);
        EXPECT_EQ(e.resBitCount, version >= 4 ? 3 : 0);
        EXPECT_EQ(e.resBits != nullptr, version >= 4);
        EXPECT_EQ(e.valueH, version >= 6 ? 8 : 0);
        EXPECT_EQ(e.typeBitCount, version >= 8 ? 40 : 0);
        EXPECT_EQ(e.modelBits != nullptr, version >= 8);
        EXPECT_STREQ(e.longText, version >= 9 ? "long text" : "");
        EXPECT_STREQ(e.nameA, version >= 11 ? "nA" : "");
        EXPECT_STREQ(e.nameB, version >= 11 ? "nB" : "");
    }
}

TEST_F(ClusterRecords, ReplyRoundTrips)
{
    ClusterReplyFixture f;
    fullEntry(f, "c1");
    // The middle entry lacks the administrators and bitmaps that fullEntry adds, so a decoder that
    // carried something over from its neighbour would fail the comparison.
    f.add("c2").valueH = 77;
    // The list still holds two names, but the count decides what is sent: only "alice" travels,
    // and the comparison later looks at one name.
    fullEntry(f, "c3").nAdmins = 1;
    clusterInfoReply r = f.reply();
    Bytes wire = kivtest::encodeBody<xdr_clusterInfoReply>(&r);
    DecodedClusters d;
    ASSERT_TRUE(d.from(wire));
    ASSERT_EQ(d.reply.nClus, 3);
    EXPECT_EQ(d.tables->nTypes, 40);
    EXPECT_STREQ(d.tables->hostTypes[33], "t33");
    for (int i = 0; i < 3; i++)
        expectSameEntry(f.entries[static_cast<size_t>(i)], d.reply.clusterEntries[i]);
    // Equal bytes after a second encoding also cover fields that the comparison above does not
    // list.
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_clusterInfoReply>(&d.reply)), hexOf(wire));
}

TEST_F(ClusterRecords, FailedThirdEntryReleasesTheEntriesBeforeIt)
{
    ClusterReplyFixture f;
    for (const char *name : {"c1", "c2", "c3", "c4"})
        fullEntry(f, name);
    clusterInfoReply r = f.reply();
    Bytes wire = kivtest::encodeBody<xdr_clusterInfoReply>(&r);
    // The third entry's administrator count, inflated: after the reply's count, the
    // tables element and two entries, the entry's length, three texts and ten
    // integers.
    size_t at = 4 + 4 + kivtest::encodeBody<xdr_shortVqInfo>(f.tables.info.get()).size();
    // Sizes are measured by encoding the same entries again, so the offset follows changes in the
    // fixture. The extra 4 per entry is the length word in front of it.
    for (int i = 0; i < 2; i++)
        at += 4 + kivtest::encodeBody<xdr_shortCInfo>(&f.entries[static_cast<size_t>(i)]).size();
    at += 4 + 28 + 40;
    // Proves that the offset hits the right word: its low byte must be the administrator count of
    // 2. If the layout changes, this stops the test before it damages some other field.
    ASSERT_EQ(wire[at + 3], 2);
    // Setting the high byte turns the count 2 into 0x7F000002, about 2.1 billion names, far more
    // than the remaining bytes could hold.
    wire[at] = 0x7F;

    // wire is now damaged while r is not, so this second encoding is the intact copy. It is made
    // before the heap is measured, so that its own buffer belongs to the baseline.
    Bytes good = kivtest::encodeBody<xdr_clusterInfoReply>(&r);
    DecodedClusters d;
    size_t before = kivtest::heap::inUse();
    EXPECT_FALSE(d.from(wire));
    // The tables come before the entries and were decoded successfully, so they are still kept.
    // They must be released here, or their memory would look like a leak of the entries.
    kiv::zov::releaseShortTables();
    // The entries decoded before the failing one and the array went with it.
    EXPECT_EQ(kivtest::heap::inUse(), before);
    EXPECT_EQ(d.reply.clusterEntries, nullptr);
    // Nothing is left to release twice.
    kiv::zov::releaseClusterInfoEntries();
    // A successful decode straight afterwards shows that the failure left no stale state in the
    // kept array.
    ASSERT_TRUE(d.from(good));
    EXPECT_EQ(d.reply.nClus, 4);
}

TEST_F(ClusterRecords, FullEntryCarriesTablesAndNamesFromVersionFive)
{
    ClusterReplyFixture f;
    char n1[] = "alpha";
    char n2[] = "beta";
    char *names[] = {n1, n2};
    cInfo e{};
    std::strcpy(e.clusterName, "c1");
    std::strcpy(e.masterName, "master1");
    std::strcpy(e.adminName, "adm");
    // valueC is the number of names in nameList, so the two must be set together: 2 here, and 1
    // for the single name in the hostile test.
    e.valueC = 2;
    e.nameList = names;
    e.valueH = 9;
    // This copies the structure but not what it points to, so e shares its names with the fixture.
    // The fixture must outlive e, and e must not be released through the codec.
    e.vqTables = *f.tables.info;
    unsigned int types[] = {1u << 7, 0};
    e.typeBitCount = 33;
    e.typeBits = types;
    // Exactly 40 characters, the longest text the wire accepts; the 41 tried at the end must fail.
    std::strcpy(e.longText, std::string(40, 'x').c_str());
    std::strcpy(e.nameA, "nA");
    // Offset 76 is 28 bytes of texts, 40 of integers and one zero count each for administrators
    // and resource bits. The counts after valueH are 3 resources, 0x28 = 40 types and 4 models.
    Bytes wire = kivtest::encodeBody<xdr_cInfo>(&e);
    // Texts, ten integers, no administrators, no resource bits, valueH, then the
    // tables' three counts. A reader of an older version reads the leading part of
    // these bytes (the fields of one version follow those of the versions before).
    EXPECT_EQ(hexOf(Bytes(wire.begin() + 76, wire.begin() + 92)), hexOf(hex("00000009 00000003 00000028 00000004")));

    struct {
        int version;
        int nTypes;
        bool names;
        int typeBits;
        size_t longText;
        int valueH;
    } cases[] = {
        {4, 0, false, 0, 0, 0},     {6, 40, true, 0, 0, 9},     {8, 40, true, 33, 0, 9},
        {9, 40, true, 33, 40, 9},   {34, 40, true, 33, 40, 9},
    };
    // Expected values come from the row, except nameA, whose gate at 11 is worked out from the
    // version. Version 9 thus has the 40-character text but still an empty name.
    for (auto &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        cInfo back{};
        ASSERT_TRUE(kivtest::decodeBody<xdr_cInfo>(wire, &back, kivHeader(c.version)));
        EXPECT_EQ(back.valueH, c.valueH);
        EXPECT_EQ(back.vqTables.nTypes, c.nTypes);
        EXPECT_EQ(back.vqTables.resNames != nullptr, c.names);
        ASSERT_EQ(back.nameList != nullptr, c.names);
        if (c.names) {
            EXPECT_STREQ(back.nameList[1], "beta");
            EXPECT_STREQ(back.vqTables.hostTypes[39], "t39");
        }
        EXPECT_EQ(back.typeBitCount, c.typeBits);
        EXPECT_EQ(std::strlen(back.longText), c.longText);
        EXPECT_STREQ(back.nameA, c.version >= 11 ? "nA" : "");
        xdr_qrmfree(kiv::zov::codecOf<cInfo, xdr_cInfo>, &back, nullptr);
        EXPECT_EQ(back.nameList, nullptr);
    }

    // The text field holds 512, the wire only 40.
    std::strcpy(e.longText, std::string(41, 'x').c_str());
    EXPECT_FALSE(encodes<xdr_cInfo>(&e));
}

TEST_F(ClusterRecords, RequestWireFormAndRoundTrip)
{
    char c1[] = "clA";
    char c2[] = "clB";
    char *names[] = {c1, c2};
    char rr[] = "mem>1";
    // The structure names the clusters before the options, but on the wire the options word comes
    // straight after the count and the names follow it.
    clusterInfoReq req{rr, 2, names, 4};
    Bytes wire = kivtest::encodeBody<xdr_clusterInfoReq>(&req);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000005 6d656d3e 31000000 00000002 00000004 00000003 636c4100 00000003 636c4200")));
    clusterInfoReq back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_clusterInfoReq>(wire, &back));
    EXPECT_STREQ(back.resReq, "mem>1");
    ASSERT_EQ(back.nClus, 2);
    EXPECT_STREQ(back.clusters[1], "clB");
    EXPECT_EQ(back.options, 4);
    xdr_qrmfree(kiv::zov::codecOf<clusterInfoReq, xdr_clusterInfoReq>, &back, nullptr);
    EXPECT_EQ(back.clusters, nullptr);
    kivtest::checkHostileDecodes<xdr_clusterInfoReq>(wire, hostile({0, 20, 28}, {12}));

    // A null requirement text with no names cannot be encoded. The bare name list below differs:
    // with none it is still valid and goes out as a zero count.
    clusterInfoReq none{nullptr, 0, nullptr, 0};
    EXPECT_FALSE(encodes<xdr_clusterInfoReq>(&none));
}

TEST_F(ClusterRecords, NameListOfNoneAndOfTwo)
{
    clusterList empty{};
    Bytes zero = kivtest::encodeBody<xdr_clusterList>(&empty);
    EXPECT_EQ(hexOf(zero), "00000000");
    // The count starts at 5 so that the zero found afterwards must have been written by the
    // decoder.
    clusterList back{5, nullptr};
    ASSERT_TRUE(kivtest::decodeBody<xdr_clusterList>(zero, &back));
    EXPECT_EQ(back.nClus, 0);
    EXPECT_EQ(back.clusters, nullptr);

    char a[] = "clA";
    char b[] = "clusterB";
    char *names[] = {a, b};
    clusterList two{2, names};
    Bytes wire = kivtest::encodeBody<xdr_clusterList>(&two);
    ASSERT_TRUE(kivtest::decodeBody<xdr_clusterList>(wire, &back));
    ASSERT_EQ(back.nClus, 2);
    EXPECT_STREQ(back.clusters[1], "clusterB");
    xdr_qrmfree(kiv::zov::codecOf<clusterList, xdr_clusterList>, &back, nullptr);
    EXPECT_EQ(back.nClus, 0);
    kivtest::checkHostileDecodes<xdr_clusterList>(wire, hostile({4, 12}, {0}));
}

TEST_F(ClusterRecords, HostileEntriesAndReplies)
{
    ClusterReplyFixture f;
    shortCInfo &e = fullEntry(f, "c1");
    // The texts' length words are at 0, 8 and 20 and the ten integers fill 28 to 67. That puts the
    // administrator count at 68 and the first name's length at 72.
    Bytes entry = kivtest::encodeBody<xdr_shortCInfo>(&e);
    // After the texts and integers: the administrator count, the first name's length.
    kivtest::checkHostileDecodes<xdr_shortCInfo>(entry, hostile({0, 8, 20, 72}, {68}));

    f.add("c2");
    clusterInfoReply r = f.reply();
    Bytes wire = kivtest::encodeBody<xdr_clusterInfoReply>(&r);
    // Gives back what earlier decodes may have kept, so the hostile decodes start with neither
    // entries nor tables. In the reply the entry count is at 0, the length of the tables element
    // at 4 and the tables' three counts at 8, 12 and 16.
    kiv::zov::releaseClusterInfoEntries();
    kiv::zov::releaseShortTables();
    kivtest::checkHostileDecodes<kivtest::clusterReplyReleased>(wire, hostile({4}, {0, 8, 12, 16}));

    char n1[] = "alpha";
    char *names[] = {n1};
    cInfo full{};
    std::strcpy(full.clusterName, "c1");
    full.valueC = 1;
    full.nameList = names;
    full.vqTables = *f.tables.info;
    Bytes fullWire = kivtest::encodeBody<xdr_cInfo>(&full);
    kiv::zov::releaseShortTables();
    kivtest::checkHostileDecodes<kivtest::fullEntryReleased>(fullWire, hostile({0}, {}));
}
