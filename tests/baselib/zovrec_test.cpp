// Records of the load-information protocol: wire layout, version gates, the long
// requirement text, bounds and hostile input.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovrec.h"
#include "tests/baselib/baselib_support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::kivHeader;

namespace {

// Offsets count bytes from the start of the valid wire form. The version goes into the header used
// for the hostile decodes, so it must be the one whose layout the offsets describe.
kivtest::HostileCheckFor<KIVHeader> asStands(std::vector<size_t> lengths, std::vector<size_t> counts = {},
                                             int version = KIV_HEADER_VERSION)
{
    kivtest::HostileCheckFor<KIVHeader> c;
    c.lengthWords = std::move(lengths);
    c.countWords = std::move(counts);
    c.hdr = kivHeader(version);
    // These decoders leave the record as it stands after a failure; what they
    // allocated is released all the same.
    c.zeroedAfterFailure = false;
    return c;
}

TEST(ZovRecords, MasterInfoGoldenBytesAndRoundTrip)
{
    masterInfo mi{};
    strcpy(mi.hostName, "m1");
    // Address and port are held in network byte order and travel as counted bytes, not as XDR
    // integers. The port 6878 is 0x1ade, sent as length 2, its two bytes and two of padding.
    inet_pton(AF_INET, "10.0.0.1", &mi.addr);
    mi.portno = htons(6878);
    Bytes wire = kivtest::encodeBody<xdr_masterInfo>(&mi);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 6d310000 00000004 0a000001 00000002 1ade0000")));
    masterInfo back{};
    // Leftover text in the target shows that the decoder replaces the name completely.
    strcpy(back.hostName, "stale");
    ASSERT_TRUE(kivtest::decodeBody<xdr_masterInfo>(wire, &back));
    EXPECT_STREQ(back.hostName, "m1");
    EXPECT_EQ(back.addr, mi.addr);
    EXPECT_EQ(ntohs(back.portno), 6878);
    // Length words: the name's at 0, the address's at 8 and the port's at 16.
    kivtest::checkHostileDecodes<xdr_masterInfo>(wire, asStands({0, 8, 16}));
}

TEST(ZovRecords, FixedTextFieldRefusesItsFullLength)
{
    // 256 characters fit the wire bound of the host name but not the field.
    std::string name(256, 'h');
    // 0x100 is 256, a multiple of four, so no padding follows the name. The tail after it is
    // valid, which leaves the name as the only cause of failure.
    Bytes wire = hex("00000100");
    wire.insert(wire.end(), name.begin(), name.end());
    Bytes tail = hex("00000004 0a000001 00000002 1ade0000");
    wire.insert(wire.end(), tail.begin(), tail.end());
    masterInfo mi{};
    EXPECT_FALSE(kivtest::decodeBody<xdr_masterInfo>(wire, &mi));
    // The refused name must not stay behind in part, so the field reads as empty.
    EXPECT_STREQ(mi.hostName, "");
}

TEST(ZovRecords, ConfFileRequestBytesAndVersionGates)
{
    qrmConfFile req{};
    strcpy(req.fileName, "kiv.conf");
    // An empty file costs only its zero length: the content text is left out, and the zero count
    // of strings follows directly.
    Bytes wire = kivtest::encodeBody<xdr_qrmConfFile>(&req);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000008 6b69762e 636f6e66 00000000 00000000")));

    char line[] = "KIV_A=1\n";
    char s1[] = "one";
    char *strings[] = {s1};
    qrmConfFile full{};
    strcpy(full.fileName, "kiv.conf");
    full.content = line;
    // Must match the content, which is eight characters with the newline. On the wire this number
    // at 12 is followed by the text with its own length at 16.
    full.contentLength = 8;
    full.nStrings = 1;
    full.strings = strings;
    Bytes body = kivtest::encodeBody<xdr_qrmConfFile>(&full);

    struct Case {
        int version;
        int nStrings;
        bool haveStrings;
    };
    // Version 18 is the first to carry the strings. A version 17 reader reports -1, which lets
    // callers tell a list that was not sent from an empty one, reported as 0.
    for (Case c : {Case{34, 1, true}, Case{18, 1, true}, Case{17, -1, false}}) {
        SCOPED_TRACE(c.version);
        qrmConfFile back{};
        ASSERT_TRUE(kivtest::decodeBody<xdr_qrmConfFile>(body, &back, kivHeader(c.version)));
        EXPECT_STREQ(back.content, "KIV_A=1\n");
        EXPECT_EQ(back.nStrings, c.nStrings);
        EXPECT_EQ(back.strings != nullptr, c.haveStrings);
        if (c.haveStrings) {
            EXPECT_STREQ(back.strings[0], "one");
        }
        // The release gets a header of the same version as the decode that filled the record.
        KIVHeader h = kivHeader(c.version);
        xdr_qrmfree(kiv::zov::codecOf<qrmConfFile, xdr_qrmConfFile>, &back, &h);
        EXPECT_EQ(back.content, nullptr);
        EXPECT_EQ(back.strings, nullptr);
    }

    // Version 18 with no texts and an empty file: no content, no list.
    qrmConfFile back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmConfFile>(wire, &back, kivHeader(18)));
    EXPECT_EQ(back.content, nullptr);
    EXPECT_EQ(back.nStrings, 0);
    EXPECT_EQ(back.strings, nullptr);

    kivtest::checkHostileDecodes<xdr_qrmConfFile>(body, asStands({0, 16, 32}, {28}));
}

TEST(ZovRecords, ConfFileCountBeyondTheBytesLeftFailsBeforeAllocating)
{
    // The last word claims 0x00100000 = 1048576 strings although no bytes follow it.
    Bytes wire = hex("00000001 61000000 00000000 00100000");
    qrmConfFile back{};
    kivtest::heap::watch();
    EXPECT_FALSE(kivtest::decodeBody<xdr_qrmConfFile>(wire, &back));
    // A pointer array for that count would take 8 MB with 8-byte pointers. A largest allocation
    // below 4096 bytes shows that the count was checked against the remaining bytes first.
    EXPECT_LT(kivtest::heap::largestSinceWatch(), 4096u);
    EXPECT_EQ(back.strings, nullptr);
}

TEST(ZovRecords, DecisionRequestCarriesALongRequirementInItsStringSet)
{
    std::string longText(600, 'r');
    char host0[] = "zova";
    char host1[] = "zovb";
    char *hosts[] = {host0, host1};
    decisionReq req{};
    req.scope = 1;
    strcpy(req.hostType, " ");
    req.resReq = const_cast<char *>(longText.c_str());
    req.nPrefHosts = 2;
    req.prefHosts = hosts;
    Bytes wire = kivtest::encodeBody<xdr_decisionReq>(&req);

    decisionReq v34{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_decisionReq>(wire, &v34, kivHeader(34)));
    EXPECT_EQ(std::string(v34.resReq), longText);
    ASSERT_EQ(v34.nPrefHosts, 2);
    EXPECT_STREQ(v34.prefHosts[1], "zovb");
    KIVHeader h = kivHeader();
    xdr_qrmfree(kiv::zov::codecOf<decisionReq, xdr_decisionReq>, &v34, &h);

    decisionReq v33{};
    // The same bytes read at version 33 give an empty requirement: the long text travels in a part
    // that only the newer reader takes up, and the usual field is sent empty.
    ASSERT_TRUE(kivtest::decodeBody<xdr_decisionReq>(wire, &v33, kivHeader(33)));
    EXPECT_STREQ(v33.resReq, "");
    h = kivHeader(33);
    xdr_qrmfree(kiv::zov::codecOf<decisionReq, xdr_decisionReq>, &v33, &h);

    // The shorter text goes in the ordinary field and makes the offsets below easy to follow. Its
    // length is at 20 and its 17 characters are padded to 20, so the host count is at 44. The two
    // host names follow at 48 and 56, and the count of the string set at 64.
    req.resReq = const_cast<char *>("select[type==any]");
    Bytes shortWire = kivtest::encodeBody<xdr_decisionReq>(&req);
    kivtest::checkHostileDecodes<xdr_decisionReq>(shortWire,
                                                  asStands({8, 20, 48, 56}, {44, 64}));
}

TEST(ZovRecords, DecisionRequestSize)
{
    decisionReq empty{};
    // A null requirement counts as an empty text, so this is the fixed 56 bytes plus one length
    // word. In the second case "abc" and "zova" take 8 bytes each.
    EXPECT_EQ(xdrsize_decisionReq(&empty), 60);
    char h0[] = "zova";
    char *hosts[] = {h0};
    decisionReq one{};
    one.resReq = const_cast<char *>("abc");
    one.nPrefHosts = 1;
    one.prefHosts = hosts;
    EXPECT_EQ(xdrsize_decisionReq(&one), 56 + 8 + 8);
}

// The caller owns the zeroed record and ends it with free. That does not reach a decoded resTable,
// which has to be released through the codec first.
vqInfo *newInfo()
{
    return static_cast<vqInfo *>(calloc(1, sizeof(vqInfo)));
}

TEST(ZovRecords, VqInfoOrderAndVersionSevenDefaults)
{
    vqInfo *info = newInfo();
    resItem items[1] = {};
    strcpy(items[0].name, "r15s");
    items[0].flags = 6;
    info->nRes = 1;
    info->resTable = items;
    info->nTypes = 1;
    strcpy(info->hostTypes[0], "X86_64");
    info->nModels = 3;
    for (int i = 0; i < 3; i++) {
        snprintf(info->hostModels[i], ZOV_NAME_LEN, "m%d", i);
        snprintf(info->hostArchs[i], ZOV_ARCH_LEN, "arch%d", i);
        info->modelRefs[i] = 7;
        info->cpuFactor[i] = 1.5f;
    }
    // Two different numbers, so that an exchange of the two index counts would show.
    info->nIndices = 11;
    info->nUserIndices = 22;
    Bytes wire = kivtest::encodeBody<xdr_vqInfo>(info);
    // The table is a local array, so info drops its pointer once the bytes are written.
    info->resTable = nullptr;

    vqInfo *back = newInfo();
    ASSERT_TRUE(kivtest::decodeBody<xdr_vqInfo>(wire, back));
    EXPECT_STREQ(back->resTable[0].name, "r15s");
    EXPECT_EQ(back->nIndices, 11);
    EXPECT_EQ(back->nUserIndices, 22);
    EXPECT_STREQ(back->hostArchs[2], "arch2");
    EXPECT_EQ(back->modelRefs[1], 7);
    KIVHeader h = kivHeader();
    xdr_qrmfree(kiv::zov::codecOf<vqInfo, xdr_vqInfo>, back, &h);
    EXPECT_EQ(back->resTable, nullptr);

    // A version-7 peer sends neither architectures nor model references.
    vqInfo *old = newInfo();
    // resTable is null by now, so the count must be zero before the record is encoded again.
    info->nRes = 0;
    KIVHeader v7 = kivHeader(7);
    Bytes oldWire = kivtest::encodeBody<xdr_vqInfo>(info, v7);
    // The encoder writes the version 8 fields even under a version 7 header, so the test cuts them
    // off. They are the last 48 bytes: three texts such as "arch0" at 4 + 8 bytes each and three
    // integers.
    oldWire.resize(oldWire.size() - 3 * 12 - 3 * 4);  // the version-8 fields
    ASSERT_TRUE(kivtest::decodeBody<xdr_vqInfo>(oldWire, old, v7));
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(old->hostArchs[i], "");
        EXPECT_EQ(old->modelRefs[i], 1);
    }
    free(info);
    free(back);
    free(old);
}

TEST(ZovRecords, TableCountsAboveTheirCapacityFail)
{
    // nRes 0, nTypes 129.
    Bytes types = hex("00000000 00000081");
    // All 129 names are really present, so the decode fails because of the count and not because
    // the input ends early.
    for (int i = 0; i < 129; i++) {
        Bytes one = hex("00000001 61000000");
        types.insert(types.end(), one.begin(), one.end());
    }
    vqInfo *info = newInfo();
    EXPECT_FALSE(kivtest::decodeBody<xdr_vqInfo>(types, info));
    free(info);

    // The short tables put their three counts first and the names after them, unlike the full
    // record, where the types follow their own count.
    Bytes shortTables = hex("00000000 00000081 00000000");
    for (int i = 0; i < 129; i++) {
        Bytes one = hex("00000001 61000000");
        shortTables.insert(shortTables.end(), one.begin(), one.end());
    }
    auto *sv = static_cast<shortVqInfo *>(calloc(1, sizeof(shortVqInfo)));
    EXPECT_FALSE(kivtest::decodeBody<xdr_shortVqInfo>(shortTables, sv));
    // 1027 models.
    EXPECT_FALSE(kivtest::decodeBody<xdr_shortVqInfo>(hex("00000000 00000000 00000403"), sv));
    free(sv);
}

TEST(ZovRecords, ShortTablesPointIntoOneKeptBlock)
{
    char r0[] = "mem";
    char t0[] = "X86_64";
    char m0[] = "PC";
    char *res[] = {r0};
    auto *sv = static_cast<shortVqInfo *>(calloc(1, sizeof(shortVqInfo)));
    sv->nRes = 1;
    sv->resNames = res;
    sv->nTypes = 1;
    sv->hostTypes[0] = t0;
    sv->nModels = 1;
    sv->hostModels[0] = m0;
    sv->cpuFactor[0] = 2.0f;
    Bytes wire = kivtest::encodeBody<xdr_shortVqInfo>(sv);
    auto *back = static_cast<shortVqInfo *>(calloc(1, sizeof(shortVqInfo)));
    ASSERT_TRUE(kivtest::decodeBody<xdr_shortVqInfo>(wire, back));
    EXPECT_STREQ(back->resNames[0], "mem");
    EXPECT_STREQ(back->hostTypes[0], "X86_64");
    EXPECT_STREQ(back->hostModels[0], "PC");
    EXPECT_FLOAT_EQ(back->cpuFactor[0], 2.0f);
    // The next decode replaces the block; the earlier names are not the caller's.
    ASSERT_TRUE(kivtest::decodeBody<xdr_shortVqInfo>(wire, back));
    EXPECT_STREQ(back->hostModels[0], "PC");
    // Only the two records are freed. The names in sv are local arrays, and those in back belong
    // to the kept block, so freeing them here would be wrong.
    free(sv);
    free(back);
}

TEST(ZovRecords, HostLockUserNameFromVersionNine)
{
    zovLock lk{};
    // The id of the running user is needed for the version 8 case, where the name is looked up
    // from it. The test relies on that user having a name on the machine.
    lk.uid = static_cast<int>(getuid());
    lk.lockValue = 3;
    lk.lockTime = 1000;
    strcpy(lk.userName, "someone");
    Bytes wire = kivtest::encodeBody<xdr_zovLock>(&lk);
    zovLock back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_zovLock>(wire, &back));
    EXPECT_STREQ(back.userName, "someone");
    EXPECT_EQ(back.lockTime, 1000);

    // A version-8 peer sends no name: it comes from the user id, and an unknown id
    // fails the decode.
    Bytes old(wire.begin(), wire.begin() + 12);
    zovLock v8{};
    EXPECT_TRUE(kivtest::decodeBody<xdr_zovLock>(old, &v8, kivHeader(8)));
    EXPECT_STRNE(v8.userName, "");
    // The same three words with the id 0x7ffffff0 = 2147483632, chosen so high that no account is
    // expected to have it.
    Bytes unknown = hex("00000003 000003e8 7ffffff0");
    EXPECT_FALSE(kivtest::decodeBody<xdr_zovLock>(unknown, &v8, kivHeader(8)));
}

}  // namespace
