// Attribute trees: arrays and attributes, the wire form with its golden bytes and
// hostile input, copying, filtering, trimming, comparing, finding and printing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/sizeunits.h"
#include "baselib/xtree.h"
#include "tests/baselib/fixtures/trees.h"
#include "tests/support/support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::treeNode;

namespace {

// The record form the decode checks need: a zeroed node is initialised before the
// decode, a failed decode releases what it appended, the free direction empties it.
bool_t xdr_treeRecord(XDR *xdrs, xtree *node)
{
    // A step of 0 means the node was never initialised or was already emptied, so xtree_fini is
    // skipped. Zeroing the node afterwards makes a second free harmless.
    if (xdrs->x_op == XDR_FREE) {
        if (node->attrs.step != 0)
            xtree_fini(node);
        std::memset(node, 0, sizeof(*node));
        return 1;
    }
    // The tree decoder appends to the node's arrays, which need xtree_init first. A node that is
    // already initialised is used as it stands.
    if (xdrs->x_op == XDR_DECODE && node->attrs.step == 0)
        xtree_init(node);
    bool_t ok = xtree_xdr(xdrs, node);
    // After a failure the node goes back to all zeros, so a later free does nothing and a later
    // decode initialises it again.
    if (!ok && xdrs->x_op == XDR_DECODE) {
        xtree_fini(node);
        std::memset(node, 0, sizeof(*node));
    }
    return ok;
}

Bytes encodeTree(xtree *node)
{
    return kivtest::encodeBody<xdr_treeRecord>(node);
}

// Returns the encoder's answer where encodeTree expects success. A node with one long64 attribute
// needs 28 bytes, so a false result for the trees used here does not come from a full buffer.
bool encodes(xtree *node)
{
    char buf[256];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    bool ok = xtree_xdr(&x, node);
    xdr_destroy(&x);
    return ok;
}

// Owns a whole tree and destroys it at the end of the scope. Nodes attached to a parent belong to
// that parent and must not get a Tree of their own. Copying is deleted because two owners would
// destroy the same nodes twice.
struct Tree {
    xtree *t;
    explicit Tree(xtree *p) : t(p) {}
    ~Tree() { xtree_destroy(t); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
};

// Standard output of a block, through a temporary file.
template <class F>
std::string stdoutOf(F &&f)
{
    kivtest::TempDir dir;
    std::string path = dir.path() + "/out";
    // Text already buffered must leave before descriptor 1 is switched, or it would end up in the
    // captured output.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output, which is needed to put it back
    // afterwards.
    int saved = dup(1);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(fd, 1);
    // Descriptor 1 now refers to the file by itself, so the first descriptor is no longer needed.
    close(fd);
    f();
    // Flushes while descriptor 1 still points at the file. Without this, buffered lines would
    // reach the real output after the switch and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    if (FILE *in = std::fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0)
            out.append(buf, n);
        std::fclose(in);
    }
    return out;
}

TEST(XTree, EmptyNodeIsFourZeroWordsBothWays)
{
    // The four words are type, index, attribute count and child count.
    Tree n(treeNode(nullptr, 0));
    EXPECT_EQ(xtree_xdrsize(n.t), 16);
    Bytes wire = encodeTree(n.t);
    EXPECT_EQ(hexOf(wire), "00000000 00000000 00000000 00000000");
    xtree back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_treeRecord>(wire, &back));
    EXPECT_EQ(back.type, 0);
    EXPECT_EQ(back.attrs.count, 0);
    EXPECT_EQ(back.children.count, 0);
    // The node itself is on the stack, so xtree_fini releases its contents; xtree_destroy is for
    // nodes on the heap.
    xtree_fini(&back);
    EXPECT_EQ(xtree_xdrsize(nullptr), 0);
}

TEST(XTree, AttributeGoldenBytes)
{
    // Covers one attribute per row. The value is taken from f for floats, from s for strings, and
    // from l for both integer kinds.
    struct Case {
        const char *what;
        int key;
        int type;
        double f;
        long long l;
        const char *s;
        // The first word holds the data type in the top 12 bits and the key in the low 20:
        // 0050000b is type 5 with key 11.
        const char *attrHex;  // the attribute's words, after type, index and count
    } cases[] = {
        {"float", 4, XDATA_FLOAT, 2048.0, 0, nullptr, "00300004 45000000"},
        {"string", 11, XDATA_STRING, 0, 0, "0000:3b:00.0", "0050000b 0000000c 30303030 3a33623a 30302e30"},
        {"long64 -1", 3, XDATA_LONG64, 0, -1, nullptr, "00400003 00000000 ffffffff"},
        {"long64 2^32+1", 3, XDATA_LONG64, 0, 4294967297LL, nullptr, "00400003 00000001 00000001"},
        {"int", 12, XDATA_INT, 0, -2, nullptr, "0010000c fffffffe"},
        {"key beyond 20 bits", 0x100008, XDATA_INT, 0, 1, nullptr, "00100008 00000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tree n(treeNode(nullptr, XOBJ_HOST, 1));
        // The branches pass the value in the C type that belongs to the kind: double for a float,
        // long long for a long64, int for an int.
        if (c.type == XDATA_FLOAT)
            xtree_new_attr(n.t, c.key, c.type, c.f);
        else if (c.type == XDATA_STRING)
            xtree_new_attr(n.t, c.key, c.type, c.s);
        else if (c.type == XDATA_LONG64)
            xtree_new_attr(n.t, c.key, c.type, c.l);
        else
            xtree_new_attr(n.t, c.key, c.type, static_cast<int>(c.l));
        Bytes wire = encodeTree(n.t);
        Bytes attr = hex(c.attrHex);
        EXPECT_EQ(static_cast<int>(wire.size()), xtree_xdrsize(n.t));
        // Type 2 for the host, index 1 and one attribute. The zero word added as the tail is the
        // child count.
        Bytes expect = hex("00000002 00000001 00000001");
        expect.insert(expect.end(), attr.begin(), attr.end());
        Bytes tail = hex("00000000");
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(hexOf(wire), hexOf(expect));

        xtree back{};
        ASSERT_TRUE(kivtest::decodeBody<xdr_treeRecord>(wire, &back));
        xattr *a = xtree_nth_attr(&back, 0);
        ASSERT_NE(a, nullptr);
        // Only the low 20 bits of the key survive the trip, so 0x100008 comes back as 8.
        EXPECT_EQ(a->key, c.key & 0xFFFFF);
        EXPECT_EQ(a->data.type, c.type);
        if (c.type == XDATA_FLOAT) {
            EXPECT_EQ(a->data.value.f, 2048.0f);
        } else if (c.type == XDATA_STRING) {
            EXPECT_STREQ(a->data.value.s, c.s);
        } else if (c.type == XDATA_LONG64) {
            // For -1 the pair on the wire is 00000000 ffffffff, and the decoder still has to give
            // -1 rather than 4294967295.
            EXPECT_EQ(a->data.value.l, c.l);
        }
        xtree_fini(&back);
    }
}

TEST(XTree, Long64ThePairCannotCarryFailsTheAttribute)
{
    // 2147483648 has the top bit of its low half set, the second value is the most negative one,
    // and -2 fails although -1 is accepted. The encoder refuses them instead of sending another
    // value.
    for (long long v : {2147483648LL, static_cast<long long>(0x8000000000000000ULL), -2LL}) {
        SCOPED_TRACE(v);
        Tree n(treeNode(nullptr, XOBJ_HOST));
        xtree_new_attr(n.t, 3, XDATA_LONG64, v);
        EXPECT_FALSE(encodes(n.t));
    }
    // The largest value it can carry.
    Tree n(treeNode(nullptr, XOBJ_HOST));
    // Both halves are 7fffffff, so neither word has its top bit set.
    xtree_new_attr(n.t, 3, XDATA_LONG64, 0x7FFFFFFF7FFFFFFFLL);
    EXPECT_TRUE(encodes(n.t));
    // An untyped value cannot be sent either.
    Tree u(treeNode(nullptr, XOBJ_HOST));
    xtree_new_attr(u.t, 3, XDATA_UNKNOWN);
    EXPECT_FALSE(encodes(u.t));
}

TEST(XTree, BadAttributeWordsFailTheDecode)
{
    // With key 4 in the low bits, these words name the data types 6, 4095 and 0, none of which the
    // decoder accepts.
    for (const char *word : {"00600004", "fff00004", "00000004"}) {
        SCOPED_TRACE(word);
        // The last two words would serve as an int value and an empty child list, which leaves the
        // type as the one thing wrong with the body.
        Bytes wire = hex(std::string("00000002 00000000 00000001 ") + word + " 00000001 00000000");
        EXPECT_FALSE(kivtest::decodeHostile<xdr_treeRecord>(wire));
    }
    // A negative string length.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_treeRecord>(hex("00000002 00000000 00000001 0050000b ffffffff 00000000")));
}

TEST(XTree, HostTreeRoundTripsAndSurvivesHostileInput)
{
    Tree host(kivtest::twoSocketHost());
    // The added device gives the round trip a branch beyond the processor levels.
    kivtest::pciDevice(host.t, "0000:3b:00.0", 2);
    Bytes wire = encodeTree(host.t);
    EXPECT_EQ(static_cast<int>(wire.size()), xtree_xdrsize(host.t));
    xtree back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_treeRecord>(wire, &back));
    EXPECT_EQ(xtree_compare(host.t, &back), 0);
    // Comparing the bytes is stricter than xtree_compare, which accepts small differences in
    // memory size.
    EXPECT_EQ(hexOf(encodeTree(&back)), hexOf(wire));
    xtree_fini(&back);

    // A smaller tree for the word-by-word check: host, one attribute of each kind,
    // a child with a PU.
    Tree small(treeNode(nullptr, XOBJ_HOST, 0));
    xtree_new_attr(small.t, XKEY_NODE_MEMORY, XDATA_FLOAT, 512.0);
    xtree_new_attr(small.t, XKEY_NAME, XDATA_STRING, "abcde");
    // treeNode links the new node into its parent, so destroying small releases the core and the
    // PU as well.
    xtree *core = treeNode(small.t, XOBJ_CORE, 0);
    treeNode(core, XOBJ_PU, 3);
    Bytes body = encodeTree(small.t);
    // 0 type, 4 index, 8 attr count, 12 float word, 16 float, 20 string word,
    // 24 string length, 28..35 bytes, 36 child count, core at 40: count words 48, 52.
    kivtest::checkHostileDecodes<xdr_treeRecord>(body, {.lengthWords = {24}, .countWords = {8, 36, 48, 52}});
}

TEST(XTree, DecodeRefusesDeepNesting)
{
    // Builds a line of nodes, 16 bytes per node: every node but the last announces one child, and
    // the last is a leaf. The body is complete at either depth, so 65 levels fail because of the
    // depth alone.
    auto chain = [](int depth) {
        Bytes b;
        for (int i = 0; i < depth; i++) {
            Bytes n = hex(i + 1 < depth ? "00000003 00000000 00000000 00000001" : "00000007 00000000 00000000 00000000");
            b.insert(b.end(), n.begin(), n.end());
        }
        return b;
    };
    xtree ok{};
    EXPECT_TRUE(kivtest::decodeBody<xdr_treeRecord>(chain(64), &ok));
    xtree_fini(&ok);
    EXPECT_FALSE(kivtest::decodeHostile<xdr_treeRecord>(chain(65)));
}

TEST(XTree, AttributesAndChildrenByKeyAndPosition)
{
    Tree n(treeNode(nullptr, XOBJ_HOST));
    ASSERT_EQ(xtree_new_attr(n.t, 1, XDATA_STRING, "old"), 0);
    // Setting a key that is already present replaces the value in place, so the count stays at 1.
    ASSERT_EQ(xtree_new_attr(n.t, 1, XDATA_STRING, "new"), 0);
    EXPECT_EQ(n.t->attrs.count, 1);
    EXPECT_STREQ(xtree_get_attr(n.t, 1)->data.value.s, "new");
    // Six new keys, 20 to 25, join the first one. Seven attributes no longer fit in the first five
    // slots, so a second step of five is added.
    for (int i = 0; i < 6; i++)
        xtree_new_attr(n.t, 20 + i, XDATA_UINT, 7u);
    EXPECT_EQ(n.t->attrs.count, 7);
    EXPECT_EQ(n.t->attrs.capacity, 10);  // grows five at a time
    // Valid positions are 0 to 6 here. One past the end, a negative position and an unknown key
    // give null instead of a read outside the array.
    EXPECT_EQ(xtree_nth_attr(n.t, 7), nullptr);
    EXPECT_EQ(xtree_nth_attr(n.t, -1), nullptr);
    EXPECT_EQ(xtree_get_attr(n.t, 99), nullptr);

    xtree *c = treeNode(nullptr, XOBJ_NUMA, 4);
    // From here on c belongs to n.t, which is why it has no Tree around it.
    ASSERT_EQ(xtree_add_child(n.t, c), 0);
    EXPECT_EQ(xtree_nth_child(n.t, 0), c);
    EXPECT_EQ(xtree_nth_child(n.t, 1), nullptr);
    EXPECT_EQ(xtree_nth_child(n.t, -1), nullptr);

    // Emptied nodes can be filled again.
    xtree_fini(n.t);
    EXPECT_EQ(n.t->attrs.count, 0);
    EXPECT_EQ(xtree_new_attr(n.t, 2, XDATA_INT, 1), 0);
    EXPECT_EQ(n.t->attrs.count, 1);
}

TEST(XTree, NameTables)
{
    EXPECT_STREQ(xtree_objType2Name(10), "PCI Device");
    EXPECT_STREQ(xtree_objType2Name(6), "core");
    EXPECT_STREQ(xtree_attrKey2Name(4), "Node Memory");
    EXPECT_STREQ(xtree_attrKey2Name(8), "Node in-use");
    // Numbers on both sides of the table fall back to a fixed text, so callers can print the
    // result without a null check.
    for (int t : {0, 11, -1})
        EXPECT_STREQ(xtree_objType2Name(t), "UNKNOWN");
    // A key can be in use and still have no name: the golden bytes above carry attributes with key
    // 11.
    for (int k : {0, 9, 10, 11})
        EXPECT_STREQ(xtree_attrKey2Name(k), "UNKNOWN");
}

TEST(XTree, DuplicateIsDeepAndEqual)
{
    Tree host(kivtest::twoSocketHost());
    Tree copy(xtree_duplicate(host.t));
    EXPECT_EQ(xtree_compare(host.t, copy.t), 0);
    xattr *a = xtree_get_attr(host.t, XKEY_NAME);
    xattr *b = xtree_get_attr(copy.t, XKEY_NAME);
    EXPECT_STREQ(b->data.value.s, "hostA");
    // The two trees must not share string memory, because both are destroyed at the end of the
    // test.
    EXPECT_NE(a->data.value.s, b->data.value.s);
    EXPECT_EQ(xtree_duplicate(nullptr), nullptr);
}

// Levels that are filtered out do not take their children with them: the children move up to the
// nearest node that is kept. That is why the caches disappear while all 8 PUs remain.
TEST(XTree, FilterKeepsTheProcessorLevels)
{
    Tree host(kivtest::twoSocketHost());
    Tree f(xtree_filter(host.t));
    EXPECT_EQ(kivtest::firstPath(f.t),
              (std::vector<int>{XOBJ_HOST, XOBJ_NUMA, XOBJ_SOCKET, XOBJ_CORE, XOBJ_PU}));
    xtree *sock = xtree_nth_child(xtree_nth_child(f.t, 0), 0);
    ASSERT_EQ(sock->children.count, 2);  // both cores directly under the socket
    EXPECT_EQ(xtree_nth_child(sock, 1)->type, XOBJ_CORE);
    EXPECT_EQ(xtree_getNodeAmt(f.t, XOBJ_PU), 8);
    EXPECT_EQ(xtree_getNodeAmt(f.t, XOBJ_CACHE), 0);
    EXPECT_EQ(f.t->attrs.count, host.t->attrs.count);

    // A kept root other than Host is there twice: as the root and its only child.
    Tree numa(treeNode(nullptr, XOBJ_NUMA, 1));
    treeNode(numa.t, XOBJ_PU, 0);
    Tree g(xtree_filter(numa.t));
    EXPECT_EQ(kivtest::firstPath(g.t), (std::vector<int>{XOBJ_NUMA, XOBJ_NUMA, XOBJ_PU}));
}

TEST(XTree, TrimKeepsTheListedProcessors)
{
    Tree host(kivtest::twoSocketHost());
    unsigned short list[] = {2, 3};
    // PUs 2 and 3 share one core, so a single line of NUMA node, socket and core is left. Branches
    // without a listed PU are removed altogether.
    Tree t(xtree_trim(host.t, list, 2));
    EXPECT_EQ(t.t->type, XOBJ_HOST);
    EXPECT_EQ(t.t->attrs.count, host.t->attrs.count);  // the root's attributes once
    ASSERT_EQ(t.t->children.count, 1);
    EXPECT_EQ(xtree_getNodeAmt(t.t, XOBJ_SOCKET), 1);
    EXPECT_EQ(xtree_getNodeAmt(t.t, XOBJ_CORE), 1);
    xtree *core = xtree_getSpecificNode(t.t, 0, XOBJ_CORE);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->children.count, 2);
    EXPECT_EQ(xtree_nth_child(core, 0)->index, 2);
    EXPECT_EQ(xtree_nth_child(core, 1)->index, 3);

    // With the all-CPUs count the list is not needed and may be null; the result equals the source
    // tree.
    Tree all(xtree_trim(host.t, nullptr, XTREE_ALL_CPUS));
    EXPECT_EQ(xtree_compare(host.t, all.t), 0);
    // No PU has index 42, yet the result is not null: the root stays with its attributes and has
    // no children.
    unsigned short none[] = {42};
    Tree empty(xtree_trim(host.t, none, 1));
    EXPECT_EQ(empty.t->children.count, 0);
    EXPECT_EQ(empty.t->attrs.count, host.t->attrs.count);
}

TEST(XTree, CompareToleratesTinyMemoryDifferences)
{
    // The 100000 is split over two NUMA nodes of 50000. A change of 0.4 in one of them still
    // compares equal, a change of 10 does not.
    Tree a(kivtest::twoSocketHost(100000.0f));
    Tree b(xtree_duplicate(a.t));
    xtree *numa = xtree_nth_child(b.t, 1);
    xtree_new_attr(numa, XKEY_NODE_MEMORY, XDATA_FLOAT, 50000.4);
    EXPECT_EQ(xtree_compare(a.t, b.t), 0);
    xtree_new_attr(numa, XKEY_NODE_MEMORY, XDATA_FLOAT, 50010.0);
    EXPECT_EQ(xtree_compare(a.t, b.t), 1);
    // Puts the memory back first, so that the next difference can come only from the changed PU
    // index.
    xtree_new_attr(numa, XKEY_NODE_MEMORY, XDATA_FLOAT, 50000.0);
    xtree_getSpecificNode(b.t, 1, XOBJ_PU)->index = 9;
    EXPECT_EQ(xtree_compare(a.t, b.t), 1);
    // Two missing trees count as equal, while one missing tree counts as a difference.
    EXPECT_EQ(xtree_compare(nullptr, nullptr), 0);
    EXPECT_EQ(xtree_compare(a.t, nullptr), 1);
}

// The lookup number is a position among the children of one parent, not the index stored in the
// node.
TEST(XTree, FindAndCount)
{
    Tree host(kivtest::twoSocketHost());
    xtree *s1 = xtree_getSpecificNode(host.t, 0, XOBJ_SOCKET);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1->index, 0);
    // PU position 1 in its parent, in the first core that has one.
    xtree *pu = xtree_getSpecificNode(host.t, 1, XOBJ_PU);
    ASSERT_NE(pu, nullptr);
    EXPECT_EQ(pu->index, 1);
    // A PU with index 5 exists, but no parent has a PU at position 5, so the result is null.
    EXPECT_EQ(xtree_getSpecificNode(host.t, 5, XOBJ_PU), nullptr);
    EXPECT_EQ(xtree_getNodeAmt(host.t, XOBJ_CORE), 4);
    // The count starts below the node it is given, so the host root is not included.
    EXPECT_EQ(xtree_getNodeAmt(host.t, XOBJ_HOST), 0);

    int visits = 0;
    // The callback is a lambda without captures, so it reaches the counter through a static
    // pointer.
    static int *counter;
    counter = &visits;
    // The callback returns a value other than zero on every visit, yet the walk goes on and
    // returns 0.
    EXPECT_EQ(xtree_traverse(host.t, [](xtree *) { return ++*counter; }), 0);
    // Per NUMA node: itself, the socket and one cache, then two cores with one cache and two PUs
    // each. That is 11 nodes, and 2 * 11 + 1 gives 23.
    EXPECT_EQ(visits, 1 + 2 * (1 + 1 + 1 + 2 * (1 + 1 + 2)));
    std::vector<int> order;
    // Visits children before their parent, so a PU comes first and the starting node last. That
    // order suits callbacks that release nodes.
    xtree_traverse_backRoot(xtree_nth_child(host.t, 0), &order, [](xtree *n, void *arg) {
        static_cast<std::vector<int> *>(arg)->push_back(n->type);
        return 0;
    });
    EXPECT_EQ(order.front(), XOBJ_PU);
    EXPECT_EQ(order.back(), XOBJ_NUMA);
    EXPECT_EQ(xtree_traverse(nullptr, nullptr), -1);
}

TEST(XTree, MemoryTexts)
{
    struct Case {
        float mem;
        // Tells a missing memory attribute from a stored zero: the stored zero prints as "0M", the
        // missing one as a bare 0 without a unit letter.
        bool has;
        // Unit 2 moves to G once the amount is large enough: 1536 / 1024 gives "1.5G", while 512
        // stays "512M".
        int unit;
        const char *text;
    } cases[] = {
        {2048, true, 0, "2048M"}, {1536, true, 2, "1.5G"}, {512, true, 2, "512M"},
        {0, true, 2, "0M"},       {0, false, 0, "0 "},     {0, false, -1, "0"},
        {2048, true, -1, "2048M"}, {1100, true, 1, "1M"},
    };
    for (const Case &c : cases) {
        Tree n(treeNode(nullptr, XOBJ_NUMA));
        if (c.has)
            xtree_new_attr(n.t, XKEY_NODE_MEMORY, XDATA_FLOAT, static_cast<double>(c.mem));
        char buf[32];
        EXPECT_STREQ(format_mem(n.t, c.unit, buf, 1), c.text) << c.mem << " at " << c.unit;
    }
    float v = 0;
    int u = 0;
    // A negative amount is passed through with its unit unchanged.
    adjScaledFloat2Float(-5.0f, 1, &v, &u);
    EXPECT_EQ(v, -5.0f);
    EXPECT_EQ(u, 1);
}

TEST(XTree, ProcessorListTexts)
{
    Tree core(treeNode(nullptr, XOBJ_CORE));
    for (int i = 0; i < 4; i++) {
        xtree *pu = treeNode(core.t, XOBJ_PU, i);
        // PUs 0 and 1 are marked in use, which puts a star before them in the detailed text; the
        // plain text ignores the mark.
        xtree_new_attr(pu, XKEY_NODE_INUSE, XDATA_INT, i < 2 ? 1 : 0);
    }
    char *plain = nullptr;
    char *detailed = nullptr;
    // The text is allocated by format_pu and handed over through the pointer, so the caller frees
    // it.
    format_pu(core.t, &plain, 0);
    format_pu(core.t, &detailed, 1);
    EXPECT_STREQ(plain, "0 1 2 3");
    EXPECT_STREQ(detailed, "*0 *1 2 3");
    std::free(plain);
    std::free(detailed);

    // Long lists grow past the first 512 bytes.
    Tree big(treeNode(nullptr, XOBJ_CORE));
    for (int i = 0; i < 300; i++)
        treeNode(big.t, XOBJ_PU, 1000 + i);
    char *text = nullptr;
    format_pu(big.t, &text, 0);
    ASSERT_NE(text, nullptr);
    // 300 numbers of four digits with 299 blanks between them make 1499 characters, well beyond
    // the first 512.
    EXPECT_EQ(std::strlen(text), 300u * 5 - 1);
    std::free(text);
}

// A node's PUs are joined on its own line in parentheses instead of getting lines of their own.
TEST(XTree, PrintsOneLinePerLevel)
{
    Tree host(treeNode(nullptr, XOBJ_HOST));
    xtree_new_attr(host.t, XKEY_NODE_MEMORY, XDATA_FLOAT, 2048.0);
    for (int i = 0; i < 4; i++)
        treeNode(host.t, XOBJ_PU, i);
    xtree_print_opt opt{1, 0, 0, "hA"};
    EXPECT_EQ(stdoutOf([&] { xtree_print(host.t, 0, &opt); }), "Host[2048M](0 1 2 3) hA\n");
    // Clearing the flags drops the host name, but the blank before it stays on the line.
    opt.flags = 0;
    EXPECT_EQ(stdoutOf([&] { xtree_print(host.t, 0, &opt); }), "Host[2048M](0 1 2 3) \n");

    Tree two(kivtest::twoSocketHost(4096.0f));
    xtree_getSpecificNode(two.t, 0, XOBJ_PU);
    xtree_new_attr(xtree_getSpecificNode(two.t, 0, XOBJ_PU), XKEY_NODE_INUSE, XDATA_INT, 1);
    // Flags 5 joins bit 1, which prints the host name, with bit 4. This form adds socket and core
    // numbers, a second memory figure and the in-use star. The output starts two blanks in and
    // goes four further per level.
    xtree_print_opt det{5, 2, 2, "hB"};
    std::string expect =
        "  Host[4G] hB\n"
        "      NUMA[0: 512M / 2G]\n"
        "          Socket0\n"
        "              core0(*0 1)\n"
        "              core1(2 3)\n"
        "      NUMA[1: 512M / 2G]\n"
        "          Socket1\n"
        "              core2(4 5)\n"
        "              core3(6 7)\n";
    EXPECT_EQ(stdoutOf([&] { xtree_print(two.t, 0, &det); }), expect);
    // With everything zero the same tree starts at the margin, memory stays in M, and the in-use
    // mark on PU 0 does not show.
    xtree_print_opt brief{0, 0, 0, nullptr};
    std::string plain =
        "Host[4096M] \n"
        "    NUMA[0: 2048M]\n"
        "        Socket\n"
        "            core(0 1)\n"
        "            core(2 3)\n"
        "    NUMA[1: 2048M]\n"
        "        Socket\n"
        "            core(4 5)\n"
        "            core(6 7)\n";
    EXPECT_EQ(stdoutOf([&] { xtree_print(two.t, 0, &brief); }), plain);
    EXPECT_EQ(xtree_print(nullptr, 0, &brief), nullptr);
    EXPECT_EQ(stdoutOf([&] { print_attr(host.t, 0, nullptr); }), "");
}

TEST(XTree, DebugDumpVisitsEveryNode)
{
    Tree host(treeNode(nullptr, XOBJ_HOST));
    kivtest::pciDevice(host.t, "0000:3b:00.0", 2);
    // A device without a name must not stop the dump.
    kivtest::pciDevice(host.t, nullptr, 1);
    // The dump returns the node it was given, and null for null. Its printed text is not compared
    // here.
    EXPECT_EQ(dumpHostTopology(host.t, 0), host.t);
    EXPECT_EQ(dumpHostTopology(nullptr, 0), nullptr);
}

}  // namespace
