// The public cluster and host records: name lists from masks and bitmaps, the host
// fields, the topology copies, memory failures and the release of the host records.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baselib/vqerrno.h"
#include "baselib/zov/inforec.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/fixtures/trees.h"
#include "tests/baselib/fixtures/zovreplies.h"
#include "tests/wire/decode_check.h"

using kivtest::ClusterReplyFixture;
using kivtest::HostReplyFixture;
using kivtest::kivHeader;

namespace {

// Copies an expanded list into owned strings so that a whole list can be compared with one
// EXPECT_EQ. With n of 0 the list pointer is never read, so the null pointer of an empty list may
// be passed.
std::vector<std::string> names(char **list, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(list[i]);
    return out;
}

using Names = std::vector<std::string>;

// Makes the nth allocation of the expansions from now on fail.
class FailingAlloc {
public:
    // Swaps infoRecordAlloc for a version that counts its calls. The count starts at 0 and is
    // raised before it is compared, so nth is 1-based: with nth = 3 two allocations succeed, the
    // third gets null and later ones succeed again.
    explicit FailingAlloc(int nth)
    {
        calls() = 0;
        failAt() = nth;
        // The old pointer must be saved before the next statement overwrites it, since the
        // destructor has nothing else to restore.
        saved_ = kiv::zov::infoRecordAlloc;
        // The lambda captures nothing, as only then does it convert to a plain function pointer.
        // That is why the count and the target are function-local statics and not members, and why
        // two guards alive at once would share them.
        kiv::zov::infoRecordAlloc = [](size_t count, size_t size) -> void * {
            return ++calls() == failAt() ? nullptr : std::calloc(count, size);
        };
    }
    ~FailingAlloc() { kiv::zov::infoRecordAlloc = saved_; }
    // A copy would put the saved pointer back at its own end, possibly while the first guard is
    // still meant to be active.
    FailingAlloc(const FailingAlloc &) = delete;
    FailingAlloc &operator=(const FailingAlloc &) = delete;
    // Public so that a test can check how many allocations were tried, the failed one included.
    static int &calls()
    {
        static int n = 0;
        return n;
    }

private:
    static int &failAt()
    {
        static int n = 0;
        return n;
    }
    void *(*saved_)(size_t, size_t) = nullptr;
};

class InfoRecords : public kivtest::KeptBlocksTest {
protected:
    // The host records outlive the expansion that made them, so they are released here, before the
    // base class does its own teardown.
    void TearDown() override
    {
        free4hostinfo();
        KeptBlocksTest::TearDown();
    }
};

}  // namespace

// Every case becomes one entry of a single reply, so one expansion covers them all and record i
// has to match cases[i].
TEST_F(InfoRecords, ClusterListsComeFromBitmapsOrMasks)
{
    // Tables of 3 resources, 40 host types and 4 host models.
    ClusterReplyFixture f;
    struct Case {
        const char *what;
        // The callback gets the fixture as well as the entry because bitmaps are set up through
        // the fixture.
        void (*set)(ClusterReplyFixture &, shortCInfo &);
        Names resources, types, models;
    };
    // In the masks case 5 is binary 101 and picks r0 and r2, 2 picks t1, and 9 is binary 1001 and
    // picks m0 and m3.
    const Case cases[] = {
        {"masks", [](ClusterReplyFixture &, shortCInfo &e) { e.resMask = 5; e.typeMask = 2; e.modelMask = 9; },
         {"r0", "r2"}, {"t1"}, {"m0", "m3"}},
        {"no bits", [](ClusterReplyFixture &, shortCInfo &) {}, {}, {}, {}},
        {"bitmaps",
         [](ClusterReplyFixture &fx, shortCInfo &e) {
             // Mask bit 0 alone would give r0. The expected list is r1 and r2 without r0, so a
             // bitmap replaces the mask and is not merged with it.
             e.resMask = 1;
             fx.bitmap(&e.resBitCount, &e.resBits, 3, {1, 2});
             // Index 33 is out of reach for a 32-bit mask; only a bitmap can select it.
             fx.bitmap(&e.typeBitCount, &e.typeBits, 40, {33});
             fx.bitmap(&e.modelBitCount, &e.modelBits, 4, {1});
         },
         {"r1", "r2"}, {"t33"}, {"m1"}},
        // Bits past the tables' entries or a bitmap's words select nothing.
        {"beyond the tables",
         [](ClusterReplyFixture &fx, shortCInfo &e) {
             // All 32 bits are set but the table has three resources, so the list must stop at r2.
             e.resMask = static_cast<int>(0xFFFFFFFFu);
             // Both bits lie inside the 200-bit map, but only 33 is below the table's 40 host
             // types; 100 has to be dropped.
             fx.bitmap(&e.typeBitCount, &e.typeBits, 200, {33, 100});
             // 0x30 sets bits 4 and 5, just past the four models m0 to m3, so the model list comes
             // out empty.
             e.modelMask = 0x30;
         },
         {"r0", "r1", "r2"}, {"t33"}, {}},
        // The resource bitmap is read to the tables' resource count, not its own.
        {"resource bits to the tables' count",
         [](ClusterReplyFixture &fx, shortCInfo &e) { fx.bitmap(&e.resBitCount, &e.resBits, 1, {0, 2}); },
         {"r0", "r2"}, {}, {}},
    };
    // Each entry is filled in the statement that adds it, so no reference to an entry is held
    // across a later add.
    for (const Case &c : cases)
        c.set(f, f.add(c.what));
    clusterInfoReply r = f.reply();
    clusterInfo *recs = expandSCinfo(&r);
    ASSERT_NE(recs, nullptr);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const clusterInfo &rec = recs[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names(rec.resources, rec.nRes), c.resources);
        EXPECT_EQ(names(rec.hostTypes, rec.nTypes), c.types);
        EXPECT_EQ(names(rec.hostModels, rec.nModels), c.models);
        // An empty list must be a null pointer, and a filled one must not be; comparing the two
        // conditions checks both directions.
        EXPECT_EQ(rec.resources == nullptr, c.resources.empty());
        EXPECT_EQ(rec.hostTypes == nullptr, c.types.empty());
    }
    // The names are the tables' own.
    EXPECT_EQ(recs[0].resources[1], f.tables.info->resNames[2]);
}

TEST_F(InfoRecords, ClusterRecordsCopyTheEntry)
{
    ClusterReplyFixture f;
    shortCInfo &e = f.add("c1");
    f.admins(e, {"alice", "bob"});
    // 39 characters and the terminator: a long value has to arrive whole, not cut.
    std::strcpy(e.nameB, std::string(39, 'b').c_str());
    // This reply is expanded twice in the test, so the first expansion has to leave it usable. The
    // first records must not be read after the second expansion.
    clusterInfoReply r = f.reply();
    clusterInfo *recs = expandSCinfo(&r);
    ASSERT_NE(recs, nullptr);
    const clusterInfo &c = recs[0];
    // Numbers are compared with the fixture's own entry and not with literals, so the fixture's
    // values may change without touching this test.
    const shortCInfo &src = f.entries[0];
    EXPECT_STREQ(c.clusterName, "c1");
    EXPECT_STREQ(c.masterName, "master1");
    EXPECT_STREQ(c.adminName, "adm");
    EXPECT_STREQ(c.longText, "long text");
    EXPECT_STREQ(c.nameA, "nA");
    EXPECT_EQ(std::string(c.nameB), std::string(39, 'b'));
    EXPECT_EQ(c.valueA, src.valueA);
    EXPECT_EQ(c.valueB, src.valueB);
    EXPECT_EQ(c.valueF, src.valueF);
    EXPECT_EQ(c.valueG, src.valueG);
    EXPECT_EQ(c.valueH, src.valueH);
    ASSERT_EQ(c.nAdmins, 2);
    EXPECT_STREQ(c.admins[1], "bob");
    EXPECT_NE(c.admins[1], src.admins[1]);  // a copy of its own
    // The ids run parallel to the names: index 1 belongs to the second administrator in both
    // arrays.
    EXPECT_EQ(c.adminIds[1], 501);

    // The next expansion releases these records (the sanitizers watch).
    ASSERT_NE(expandSCinfo(&r), nullptr);
}

// Fails each of the first four allocations in turn. Whichever one fails, the result must be null
// with vqerrno 23, not a partly filled array.
TEST_F(InfoRecords, ClusterExpansionWithoutMemoryHasNoResult)
{
    ClusterReplyFixture f;
    f.admins(f.add("c1"), {"alice"});
    // The second entry's mask 3 needs a resource list, so together with the first entry's
    // administrator the reply needs at least the four allocations that the loop fails. With fewer,
    // a late turn would succeed and the null check would fail.
    f.add("c2").resMask = 3;
    clusterInfoReply r = f.reply();
    for (int nth = 1; nth <= 4; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        FailingAlloc fail(nth);
        // Cleared on each turn so that the 23 below comes from this turn and not from the one
        // before.
        vqerrno = 0;
        EXPECT_EQ(expandSCinfo(&r), nullptr);
        EXPECT_EQ(vqerrno, 23);
    }
    // The last guard ended with the loop, so this expansion has the real allocator again and shows
    // that the failures left the reply intact.
    EXPECT_NE(expandSCinfo(&r), nullptr);
}

TEST_F(InfoRecords, HostRecordsNameTypeModelAndFlags)
{
    // Tables of 3 resources, 2 types and 2 models.
    HostReplyFixture f;
    // Flags worked through: 9 is 8|1 and gives kind 2, while 1 alone gives kind 1, so bit 8 wins
    // over bit 1. Bit 2 clears flagNot2 and bit 16 sets flag16, so the last row's 26 gives kind 2,
    // flagNot2 0 and flag16 1.
    struct {
        int type, model, flags;
        const char *hostType, *hostModel;
        // A host whose type and model are unknown still gets the factor 1.0, not 0.
        float factor;
        char kind, not2;
        int flag16;
    } cases[] = {
        {1, 1, 0, "t1", "m1", 1.5f, 0, 1, 0},
        {128, 1026, 9, "unknown", "unknown", 1.0f, 2, 1, 0},
        {200, 2000, 1, "unknown", "unknown", 1.0f, 1, 1, 0},
        {2, 2, 2, "unknown", "unknown", 1.0f, 0, 0, 0},  // past the tables' entries
        {0, 0, 16 | 8 | 2, "t0", "m0", 1.0f, 2, 0, 1},
    };
    for (auto &c : cases) {
        shortHInfo &h = f.add("h");
        h.typeIndex = c.type;
        h.modelIndex = c.model;
        h.flags = c.flags;
    }
    hostInfoReply r = f.reply();
    hostInfo *recs = expandSHinfo(&r);
    ASSERT_NE(recs, nullptr);
    ASSERT_EQ(kiv::zov::hostRecordCount(), 5);
    for (size_t i = 0; i < std::size(cases); i++) {
        auto &c = cases[i];
        SCOPED_TRACE("host " + std::to_string(i));
        EXPECT_STREQ(recs[i].hostType, c.hostType);
        EXPECT_STREQ(recs[i].hostModel, c.hostModel);
        EXPECT_FLOAT_EQ(recs[i].cpuFactor, c.factor);
        EXPECT_EQ(recs[i].flagKind, c.kind);
        EXPECT_EQ(recs[i].flagNot2, c.not2);
        EXPECT_EQ(recs[i].flag16, c.flag16);
    }
}

TEST_F(InfoRecords, HostRecordsCarryTheEntry)
{
    HostReplyFixture f;
    {
        shortHInfo &h = f.add("plain");
        kivtest::setAddr(h, "10.1.2.3");
        std::strcpy(h.extText, "ext");
    }
    {
        shortHInfo &h = f.add("bitmaps");
        // One bitmap word moves this host from its mask to its bitmaps: the mask would give r0 and
        // r2, but the expected first list is r1 alone.
        h.nBitWords = 1;
        kivtest::setBits(h.resBitmap, {1});
        kivtest::setBits(h.resBitmap2, {0, 2, 31});
    }
    hostInfoReply r = f.reply();
    hostInfo *recs = expandSHinfo(&r);
    ASSERT_NE(recs, nullptr);
    const hostInfo &a = recs[0];
    const shortHInfo &src = f.hosts[0];
    EXPECT_STREQ(a.hostName, "plain");
    EXPECT_EQ(a.shortAttr, src.shortAttr);
    EXPECT_EQ(a.capacity1, src.capacity1);
    EXPECT_EQ(a.capacity2, src.capacity2);
    EXPECT_EQ(a.capacity3, src.capacity3);
    // Differences are compared with 0 so that one loop covers eight fields; a failure shows the
    // difference but not which field it came from.
    for (int v : {a.attrA - src.attrA, a.attrB - src.attrB, a.attrC - src.attrC, a.attrD - src.attrD,
                  a.attrE - src.attrE, a.attrF - src.attrF, a.attrG - src.attrG, a.attrH - src.attrH})
        EXPECT_EQ(v, 0);
    // This compares addresses, not text: the record points at the reply's own text, so the reply
    // has to outlive the record.
    EXPECT_EQ(a.extText, src.extText);
    EXPECT_EQ(a.loadValues, src.loadValues);
    EXPECT_EQ(a.nIndx, 2);
    EXPECT_STREQ(a.addrText, "10.1.2.3");
    EXPECT_EQ(a.hostTime, src.hostTime);
    EXPECT_EQ(names(a.resources, a.nRes), (Names{"r0", "r2"}));  // the mask 5
    EXPECT_EQ(a.nRes2, 0);
    EXPECT_EQ(a.resources2, nullptr);
    EXPECT_EQ(a.topology, nullptr);
    EXPECT_EQ(a.nDisks, 0);
    EXPECT_EQ(a.windows, nullptr);

    const hostInfo &b = recs[1];
    // A host without an address gets an empty string, not a null pointer.
    EXPECT_STREQ(b.addrText, "");
    EXPECT_EQ(names(b.resources, b.nRes), Names{"r1"});
    // Bit 31 lies past the three resources.
    EXPECT_EQ(names(b.resources2, b.nRes2), (Names{"r0", "r2"}));
}

TEST_F(InfoRecords, HostTreesAreCopiedAndTheReplysEmptied)
{
    HostReplyFixture f;
    f.add("marked", HINFO_TOPO_MARK);
    f.add("plain");
    f.add("untyped");
    f.giveTree(0, kivtest::twoSocketHost());
    f.giveTree(1, kivtest::twoSocketHost());
    // A root of type 0. Its record gets no topology, although the next statement hangs a
    // processing unit under it.
    f.giveTree(2, kivtest::treeNode(nullptr, 0));
    kivtest::treeNode(f.hosts[2].topology, XOBJ_PU, 0);
    // The mark is not in the reply's tree beforehand, so the one found later was added by the
    // expansion.
    EXPECT_EQ(xtree_get_attr(f.hosts[0].topology, XKEY_TOPO_MARKED), nullptr);
    hostInfoReply r = f.reply();
    hostInfo *recs = expandSHinfo(&r);
    ASSERT_NE(recs, nullptr);

    xattr *mark = xtree_get_attr(recs[0].topology, XKEY_TOPO_MARKED);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->data.type, XDATA_INT);
    EXPECT_EQ(mark->data.value.i, 1);
    EXPECT_EQ(recs[0].topology->children.count, 2);
    EXPECT_EQ(xtree_getNodeAmt(recs[0].topology, XOBJ_PU), 8);
    EXPECT_EQ(xtree_get_attr(recs[1].topology, XKEY_TOPO_MARKED), nullptr);
    EXPECT_EQ(recs[2].topology, nullptr);
    // The roots stay, but without children or attributes. This holds for the third tree too, the
    // one that gave no topology, so a reply's trees can be taken over only once.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f.hosts[static_cast<size_t>(i)].topology->children.count, 0) << i;
        EXPECT_EQ(f.hosts[static_cast<size_t>(i)].topology->attrs.count, 0) << i;
    }
}

// A host expansion that fails must leave the kept records, their count and their lists as they
// were.
TEST_F(InfoRecords, FailedHostExpansionKeepsThePreviousRecords)
{
    HostReplyFixture first;
    first.add("old1");
    first.add("old2");
    hostInfoReply r1 = first.reply();
    hostInfo *previous = expandSHinfo(&r1);
    ASSERT_NE(previous, nullptr);

    HostReplyFixture second;
    for (const char *name : {"new1", "new2", "new3"})
        second.add(name);
    // The failure comes at the second host, so the abandoned work includes a first host whose
    // entry has a tree.
    second.giveTree(0, kivtest::twoSocketHost());
    hostInfoReply r2 = second.reply();
    // Allocations: the record array, the first host's list, the second host's list.
    {
        FailingAlloc fail(3);
        vqerrno = 0;
        EXPECT_EQ(expandSHinfo(&r2), nullptr);
        // Exactly three calls: the expansion stops at the first failure and does not go on to the
        // third host.
        EXPECT_EQ(FailingAlloc::calls(), 3);
    }
    EXPECT_EQ(vqerrno, 23);
    EXPECT_EQ(kiv::zov::hostRecords(), previous);
    ASSERT_EQ(kiv::zov::hostRecordCount(), 2);
    EXPECT_STREQ(previous[1].hostName, "old2");
    EXPECT_EQ(names(previous[1].resources, previous[1].nRes), (Names{"r0", "r2"}));

    // Without memory for the record array as well.
    {
        FailingAlloc fail(1);
        EXPECT_EQ(expandSHinfo(&r2), nullptr);
    }
    EXPECT_EQ(kiv::zov::hostRecords(), previous);

    EXPECT_EQ(free4hostinfo(), 0);
    EXPECT_EQ(kiv::zov::hostRecords(), nullptr);
    EXPECT_EQ(kiv::zov::hostRecordCount(), 0);
    // A second release with nothing kept is harmless and also returns 0.
    EXPECT_EQ(free4hostinfo(), 0);
}

// Sends both replies through their wire form first, so the expansions work on what the decoder
// builds and not on the fixtures' own memory.
TEST_F(InfoRecords, DecodedRepliesExpand)
{
    HostReplyFixture hf;
    hf.add("h1").typeIndex = 1;
    hf.giveTree(0, kivtest::twoSocketHost());
    hostInfoReply hr = hf.reply();
    kivtest::Bytes hostWire = kivtest::encodeBody<xdr_hostInfoReply>(&hr);
    auto tables = std::make_unique<shortVqInfo>();
    hostInfoReply hd{};
    // The caller provides the storage for the tables; the reply only points to it, so the tables
    // must stay alive while the records' names are used.
    hd.shortVqInfo = tables.get();
    ASSERT_TRUE(kivtest::decodeBody<xdr_hostInfoReply>(hostWire, &hd));
    hostInfo *hosts = expandSHinfo(&hd);
    ASSERT_NE(hosts, nullptr);
    EXPECT_STREQ(hosts[0].hostType, "t1");
    EXPECT_EQ(names(hosts[0].resources, hosts[0].nRes), (Names{"r0", "r2"}));
    EXPECT_EQ(xtree_getNodeAmt(hosts[0].topology, XOBJ_PU), 8);

    ClusterReplyFixture cf;
    shortCInfo &entry = cf.add("c1");
    cf.bitmap(&entry.typeBitCount, &entry.typeBits, 40, {33});
    clusterInfoReply cr = cf.reply();
    kivtest::Bytes clusterWire = kivtest::encodeBody<xdr_clusterInfoReply>(&cr);
    clusterInfoReply cd{};
    // The same tables object serves the second decode, so the host names are checked before this
    // point.
    cd.shortVqInfo = tables.get();
    ASSERT_TRUE(kivtest::decodeBody<xdr_clusterInfoReply>(clusterWire, &cd));
    clusterInfo *clusters = expandSCinfo(&cd);
    ASSERT_NE(clusters, nullptr);
    EXPECT_EQ(names(clusters[0].hostTypes, clusters[0].nTypes), Names{"t33"});
}
