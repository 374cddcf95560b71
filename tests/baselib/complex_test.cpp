// The metadata-driven XDR engine: the wire form, sizes, shared blocks, peers with
// other versions of a table, type agreement, hostile encodings, release, and the
// JSON conversion.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/xdr/complex.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/fixtures/complextables.h"
#include "tests/support/support.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;
using namespace kivtest;

namespace {

// The encoding of a graph; empty when encoding fails.
Bytes encode(void *root, const STRUCTINFO *t, size_t room = 4096)
{
    Bytes buf(room, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    bool ok = xdr_complex(&x, root, t);
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

bool decode(Bytes wire, void *root, const STRUCTINFO *t, u_int *endPos = nullptr)
{
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), static_cast<u_int>(wire.size()),
                  XDR_DECODE);
    bool ok = xdr_complex(&x, root, t);
    if (endPos != nullptr)
        *endPos = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

std::string json(void *root, const STRUCTINFO *t)
{
    char *text = nullptr;
    if (convertCtoJSON_string(root, t, &text) != 0)
        return "<failed>";
    std::string s = text;
    std::free(text);
    return s;
}

// The unformatted JSON text of a graph.
std::string jsonLine(void *root, const STRUCTINFO *t)
{
    cJSON *j = nullptr;
    if (convertCtoJSON(root, t, &j) != 0)
        return "<failed>";
    char *text = cJSON_PrintUnformatted(j);
    std::string s = text != nullptr ? text : "<failed>";
    std::free(text);
    cJSON_Delete(j);
    return s;
}

char *dup(const char *s)
{
    return strdup(s);
}

// Shared{n 2, a = b = [5, 6], one null}: the metadata (Shared, int, double), block
// 0 with both pointers naming block 1, block 1, the end words.
const char *const kSharedMeta =
    "00000003 "
    "00000000 00000004 00000000 00000004 ffffffff 00000001 00000004 00000001 "
    "00000002 00000004 00000001 00000003 00000004 00000002 "
    "00000001 00000000 00000002 00000000 ";
const char *const kSharedRoot = "00000000 00000000 00000001 00000010 00000002 00000001 00000001 ffffffff ";
const char *const kSharedInts = "00000001 00000001 00000002 00000008 00000005 00000006 ";
const char *const kEnd = "ffffffff ffffffff ffffffff ffffffff";

std::string sharedWire(const std::string &meta = kSharedMeta, const std::string &root = kSharedRoot,
                       const std::string &ints = kSharedInts, const std::string &end = kEnd)
{
    return meta + root + ints + end;
}

}  // namespace

TEST(XdrComplex, PlainRecordWireFormAndSize)
{
    Plain p{7, 1.5f, nullptr};
    EXPECT_EQ(xdrsize_complex(&p, plainInfo), 96);
    Bytes wire = encode(&p, plainInfo);
    // Metadata (one item, three fields), the one block of 16 content bytes (the
    // float in 4 of its 8, the null string as -1), the end words.
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000001 00000000 00000003 "
                                     "00000001 00000004 ffffffff 00000002 00000008 ffffffff "
                                     "00000003 fffffffe ffffffff "
                                     "00000000 00000000 00000001 00000010 "
                                     "00000007 3fc00000 00000000 ffffffff "
                                     "ffffffff ffffffff ffffffff ffffffff")));
    EXPECT_EQ(wire.size(), 96u);

    Plain back{1, 2.0f, dup("old")};
    std::free(back.s);
    back.s = nullptr;
    ASSERT_TRUE(decode(wire, &back, plainInfo));
    EXPECT_EQ(back.i, 7);
    EXPECT_EQ(back.f, 1.5f);
    EXPECT_EQ(back.s, nullptr);

    // A text counts its bound in the content length and is coded in fewer bytes.
    Plain q{1, 0.0f, dup("abc")};
    EXPECT_EQ(xdrsize_STRING_(&q.s), 12);
    wire = encode(&q, plainInfo);
    EXPECT_EQ(wire.size(), 96u + 12 - 4);
    EXPECT_EQ(hexOf(Bytes(wire.begin() + 48, wire.begin() + 64)),
              hexOf(hex("00000000 00000000 00000001 00000018")));
    EXPECT_EQ(hexOf(Bytes(wire.begin() + 64 + 12, wire.begin() + 64 + 20)), "00000003 61626300");
    Plain r{};
    u_int end = 0;
    ASSERT_TRUE(decode(wire, &r, plainInfo, &end));
    EXPECT_EQ(end, wire.size());
    EXPECT_STREQ(r.s, "abc");
    xdrfree_complex(&r, plainInfo);
    EXPECT_EQ(r.s, nullptr);
    xdrfree_complex(&q, plainInfo);
}

TEST(XdrComplex, ElementSizes)
{
    char *none = nullptr;
    char *empty = const_cast<char *>("");
    char *four = const_cast<char *>("abcd");
    EXPECT_EQ(xdrsize_STRING_(&none), 4);
    EXPECT_EQ(xdrsize_STRING_(nullptr), 4);
    EXPECT_EQ(xdrsize_STRING_(&empty), 8);
    EXPECT_EQ(xdrsize_STRING_(&four), 12);
    OPAQUEDATA od{0, nullptr};
    EXPECT_EQ(xdrsize_OPAQUEDATA_(nullptr), 8);
    EXPECT_EQ(xdrsize_OPAQUEDATA_(&od), 8);
    od.len = 3;
    EXPECT_EQ(xdrsize_OPAQUEDATA_(&od), 20);
}

TEST(XdrComplex, SharedArrayIsOneBlockReferencedTwice)
{
    int ints[2] = {5, 6};
    Shared s{2, ints, ints, nullptr};
    Bytes wire = encode(&s, sharedInfo);
    EXPECT_EQ(hexOf(wire), hexOf(hex(sharedWire())));
    EXPECT_EQ(xdrsize_complex(&s, sharedInfo), static_cast<int>(wire.size()));

    Shared back{};
    ASSERT_TRUE(decode(wire, &back, sharedInfo));
    ASSERT_NE(back.a, nullptr);
    EXPECT_EQ(back.a, back.b);
    EXPECT_EQ(back.a[1], 6);
    EXPECT_EQ(back.one, nullptr);
    // Freed once (the sanitizers would see a second release).
    EXPECT_EQ(xdrfree_complex(&back, sharedInfo), &back);
    EXPECT_EQ(back.a, nullptr);
    EXPECT_EQ(back.n, 0);
}

// The single pointers come first in the rows: the blocks still carry every element
// the arrays count, in a round trip and when the caller's own graph is released.
TEST(XdrComplex, SinglePointerMetBeforeItsArrayKeepsTheWholeArray)
{
    auto *ints = static_cast<int *>(std::calloc(3, sizeof(int)));
    auto *leaves = static_cast<Leaf *>(std::calloc(3, sizeof(Leaf)));
    const char *names[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; i++) {
        ints[i] = 5 + i;
        leaves[i] = {i + 1, dup(names[i])};
    }
    FirstThenAll f{ints, leaves, 3, ints, leaves};
    Bytes wire = encode(&f, firstThenAllInfo);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(xdrsize_complex(&f, firstThenAllInfo), static_cast<int>(wire.size()));

    FirstThenAll back{};
    ASSERT_TRUE(decode(wire, &back, firstThenAllInfo));
    ASSERT_EQ(back.n, 3);
    ASSERT_NE(back.ints, nullptr);
    ASSERT_NE(back.leaves, nullptr);
    EXPECT_EQ(back.firstInt, back.ints);
    EXPECT_EQ(back.firstLeaf, back.leaves);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(back.ints[i], 5 + i) << i;
        EXPECT_EQ(back.leaves[i].v, i + 1) << i;
        EXPECT_STREQ(back.leaves[i].name, names[i]) << i;
    }
    xdrfree_complex(&back, firstThenAllInfo);
    EXPECT_EQ(back.leaves, nullptr);
    // Every leaf's text goes with the caller's graph (the leak check sees any left).
    xdrfree_complex(&f, firstThenAllInfo);
    EXPECT_EQ(f.ints, nullptr);
}

TEST(XdrComplex, PointerToOneValueAndMapTableReuse)
{
    double d = 2.25;
    int ints[3] = {1, 2, 3};
    Shared s{3, ints, nullptr, &d};
    h_tab_t *map = nullptr;
    int size = xdrsize_complex2(&s, sharedInfo, &map);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, 3);
    Bytes plain = encode(&s, sharedInfo);
    EXPECT_EQ(size, static_cast<int>(plain.size()));

    // The same bytes through the caller's map table with its cached sizes.
    Bytes buf(4096, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 4096, XDR_ENCODE);
    ASSERT_TRUE(xdr_complex2(&x, &s, sharedInfo, map));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_EQ(hexOf(buf), hexOf(plain));
    EXPECT_EQ(xdr_destroyMapTab(&map), &map);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(xdr_destroyMapTab(&map), &map);

    Shared back{};
    ASSERT_TRUE(decode(plain, &back, sharedInfo));
    ASSERT_NE(back.one, nullptr);
    EXPECT_EQ(*back.one, 2.25);
    EXPECT_EQ(back.a[2], 3);
    EXPECT_EQ(back.b, nullptr);
    xdrfree_complex(&back, sharedInfo);
}

TEST(XdrComplex, EmptyArrays)
{
    int ints[1] = {9};
    // A count of 0 with an array cannot be encoded; with a null pointer it travels as
    // -1 and comes back null.
    Shared withArray{0, ints, nullptr, nullptr};
    EXPECT_TRUE(encode(&withArray, sharedInfo).empty());
    Shared none{0, nullptr, nullptr, nullptr};
    Bytes wire = encode(&none, sharedInfo);
    ASSERT_FALSE(wire.empty());
    Shared back{};
    back.n = 4;
    ASSERT_TRUE(decode(wire, &back, sharedInfo));
    EXPECT_EQ(back.n, 0);
    EXPECT_EQ(back.a, nullptr);
}

TEST(XdrComplex, NestedRecordsChainsAndCycles)
{
    Leaf leaves[2] = {{1, dup("x")}, {2, nullptr}};
    Leaf single{3, dup("solo")};
    Tree second{0, nullptr, &single, nullptr};
    Tree first{2, leaves, &leaves[1], &second};
    second.next = &first;  // a cycle back to the root
    Bytes wire = encode(&first, treeInfo);
    ASSERT_FALSE(wire.empty());

    Tree back{};
    ASSERT_TRUE(decode(wire, &back, treeInfo));
    ASSERT_EQ(back.n, 2);
    EXPECT_STREQ(back.leaves[0].name, "x");
    EXPECT_EQ(back.leaves[1].v, 2);
    // &leaves[1] is a block of its own: it is not the start of the array.
    ASSERT_NE(back.one, nullptr);
    EXPECT_EQ(back.one->v, 2);
    ASSERT_NE(back.next, nullptr);
    EXPECT_STREQ(back.next->one->name, "solo");
    EXPECT_EQ(back.next->next, &back);
    xdrfree_complex(&back, treeInfo);
    EXPECT_EQ(back.next, nullptr);
    std::free(leaves[0].name);
    std::free(single.name);

    // A long chain is walked without recursion.
    std::vector<Tree> chain(20000);
    for (size_t i = 0; i + 1 < chain.size(); i++)
        chain[i].next = &chain[i + 1];
    int size = xdrsize_complex(chain.data(), treeInfo);
    ASSERT_GT(size, 0);
    wire = encode(chain.data(), treeInfo, static_cast<size_t>(size));
    ASSERT_EQ(wire.size(), static_cast<size_t>(size));
    Tree head{};
    ASSERT_TRUE(decode(wire, &head, treeInfo));
    int n = 1;
    for (Tree *t = head.next; t != nullptr; t = t->next)
        n++;
    EXPECT_EQ(n, 20000);
    // Too deep for JSON: the conversion fails instead of the stack.
    cJSON *j = reinterpret_cast<cJSON *>(1);
    EXPECT_EQ(convertCtoJSON(&head, treeInfo, &j), -1);
    EXPECT_EQ(j, nullptr);
    xdrfree_complex(&head, treeInfo);
}

TEST(XdrComplex, EveryValueType)
{
    char bytes[3] = {'a', 0, 'z'};
    char *strs[2] = {dup("p"), nullptr};
    Kinds k{-5000000000LL, 1700000000, 0.125, {3, bytes}, 2, strs};
    Bytes wire = encode(&k, kindsInfo);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(xdrsize_complex(&k, kindsInfo), static_cast<int>(wire.size()));
    Kinds back{};
    ASSERT_TRUE(decode(wire, &back, kindsInfo));
    EXPECT_EQ(back.l, -5000000000LL);
    EXPECT_EQ(back.t, 1700000000);
    EXPECT_EQ(back.d, 0.125);
    ASSERT_EQ(back.o.len, 3);
    EXPECT_EQ(std::memcmp(back.o.data, bytes, 3), 0);
    ASSERT_EQ(back.nStr, 2);
    EXPECT_STREQ(back.strs[0], "p");
    EXPECT_EQ(back.strs[1], nullptr);
    // Numbers as doubles; opaque data left out; the null text of the array left out.
    EXPECT_EQ(json(&back, kindsInfo), "{\n\t\"l\":\t-5000000000,\n\t\"t\":\t1700000000,\n"
                                      "\t\"d\":\t0.125,\n\t\"nStr\":\t2,\n\t\"strs\":\t[\"p\"]\n}");
    xdrfree_complex(&back, kindsInfo);
    EXPECT_EQ(back.o.data, nullptr);
    EXPECT_EQ(back.strs, nullptr);
    std::free(strs[0]);
}

TEST(XdrComplex, OlderAndNewerTablesShareWhatBothKnow)
{
    auto **tags = static_cast<char **>(std::calloc(2, sizeof(char *)));
    tags[0] = dup("t1");
    tags[1] = dup("t2");
    Newer n{0.5, dup("new"), 2, tags};
    Bytes wire = encode(&n, newerInfo);
    ASSERT_FALSE(wire.empty());
    Older o{};
    o.legacy = nullptr;
    ASSERT_TRUE(decode(wire, &o, olderInfo));
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(o.ratio, 0.5);
    EXPECT_EQ(o.legacy, nullptr);
    xdrfree_complex(&o, olderInfo);

    Older old{7, dup("kept"), 1.5};
    wire = encode(&old, olderInfo);
    Newer nn{};
    ASSERT_TRUE(decode(wire, &nn, newerInfo));
    EXPECT_EQ(nn.count, 7);
    EXPECT_EQ(nn.ratio, 1.5);
    EXPECT_EQ(nn.extra, nullptr);
    EXPECT_EQ(nn.tags, nullptr);
    xdrfree_complex(&old, olderInfo);
    xdrfree_complex(&n, newerInfo);
    EXPECT_EQ(n.tags, nullptr);
}

TEST(XdrComplex, FieldsOfAnotherTypeAreSkipped)
{
    double d = 4.0;
    int ints[1] = {1};
    Shared s{1, ints, nullptr, &d};
    Bytes wire = encode(&s, sharedInfo);
    // Field 0 is an int there and a string here (size codes 4 and -2); field 3 is a
    // pointer there and an int here (both 4): neither lands.
    Retyped r{nullptr, 77};
    ASSERT_TRUE(decode(wire, &r, retypedOfShared));
    EXPECT_EQ(r.count, nullptr);
    EXPECT_EQ(r.one, 0);
    xdrfree_complex(&r, retypedOfShared);
}

// TwoStrings{"a", "b"} under its own metadata, and under a peer's that lists field 0
// twice, so that both texts would land in s1: that metadata is refused.
TEST(XdrComplex, RecordNamingAFieldTwiceIsRefused)
{
    const std::string once = "00000001 00000000 00000002 "
                             "00000000 fffffffe ffffffff 00000001 fffffffe ffffffff ";
    const std::string twice = "00000001 00000000 00000002 "
                              "00000000 fffffffe ffffffff 00000000 fffffffe ffffffff ";
    const std::string block = "00000000 00000000 00000001 00000010 "
                              "00000001 61000000 00000001 62000000 ";
    TwoStrings ts{const_cast<char *>("a"), const_cast<char *>("b")};
    EXPECT_EQ(hexOf(encode(&ts, twoStringsInfo)), hexOf(hex(once + block + kEnd)));

    TwoStrings back{};
    ASSERT_TRUE(decode(hex(once + block + kEnd), &back, twoStringsInfo));
    EXPECT_STREQ(back.s1, "a");
    EXPECT_STREQ(back.s2, "b");
    xdrfree_complex(&back, twoStringsInfo);

    EXPECT_FALSE(decode(hex(twice + block + kEnd), &back, twoStringsInfo));
    EXPECT_EQ(back.s1, nullptr);
    EXPECT_EQ(back.s2, nullptr);
    xdrfree_complex(&back, twoStringsInfo);
}

TEST(XdrComplex, ElementRowWithoutPrimitive)
{
    Broken b{1, nullptr};
    StderrCapture cap;
    EXPECT_EQ(xdrsize_complex(&b, brokenInfo), -1);
    EXPECT_TRUE(encode(&b, brokenInfo).empty());
    // Nothing received is read into a table that cannot be described.
    Shared s{};
    Bytes wire = encode(&s, sharedInfo);
    EXPECT_FALSE(decode(wire, &b, brokenInfo));
    std::string one = "7 createMetadata: field <b> of type FIELDTYPE_ELEM must reference a "
                      "primitive, and not reference STRUCTINFO\n";
    EXPECT_EQ(baseLogTexts(cap.take()),
              one + "4 xdrsize_complex2: createMetadata() failed.\n" + one
                  + "4 xdr_complex3: createMetadata() failed.\n" + one
                  + "4 xdr_complex3: createMetadata() failed.\n");
}

TEST(XdrComplex, HostileEncodingsFailAndLeaveNothing)
{
    std::string meta = kSharedMeta, root = kSharedRoot, ints = kSharedInts;
    auto sub = [](std::string s, const std::string &from, const std::string &to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        const char *what;
        std::string wire;
    } cases[] = {
        {"metadata count beyond the bytes", sub(sharedWire(), "00000003 ", "7fffffff ")},
        {"empty metadata", std::string("00000000 ") + root + ints + kEnd},
        {"nFields beyond the bytes", sub(sharedWire(), "00000000 00000004 00000000", "00000000 40000000 00000000")},
        {"item id not its place", sub(sharedWire(), "00000001 00000000 00000002", "00000005 00000000 00000002")},
        {"ref outside the metadata", sub(sharedWire(), "00000001 00000004 00000001", "00000001 00000004 00000009")},
        {"field named twice", sub(sharedWire(), "00000002 00000004 00000001", "00000001 00000004 00000001")},
        {"ref below -1", sub(sharedWire(), "00000001 00000004 00000001", "00000001 00000004 fffffffe")},
        {"size code below -2", sub(sharedWire(), "00000000 00000004 ffffffff", "00000000 fffffffd ffffffff")},
        {"negative block id", sharedWire(meta, root, sub(ints, "00000001 00000001 00000002", "fffffffe 00000001 00000002"))},
        {"repeated block id", meta + root + ints + ints + kEnd},
        {"root block of another type", sharedWire(meta, root, sub(ints, "00000001 00000001 00000002", "00000000 00000001 00000002"))},
        {"no root block", meta + ints + kEnd},
        {"root count 2", sharedWire(meta, "00000000 00000000 00000002 00000020 "
                                          "00000002 00000001 00000001 ffffffff "
                                          "00000002 00000001 00000001 ffffffff ")},
        {"count beyond its content", sharedWire(meta, root, sub(ints, "00000002 00000008", "7fffffff 00000008"))},
        {"zero count", sharedWire(meta, root, sub(ints, "00000002 00000008", "00000000 00000008"))},
        {"content beyond the bytes", sharedWire(meta, root, sub(ints, "00000002 00000008", "00000002 00001000"))},
        {"negative content length", sharedWire(meta, root, sub(ints, "00000002 00000008", "00000002 fffffff8"))},
        {"item index outside", sharedWire(meta, root, sub(ints, "00000001 00000001", "00000001 00000007"))},
        {"negative item index", sharedWire(meta, root, sub(ints, "00000001 00000001", "00000001 ffffffff"))},
        {"pointer to no block", sharedWire(meta, sub(root, "00000002 00000001 00000001", "00000002 00000004 00000001"))},
        {"pointer to a block of another type", sharedWire(meta, root, "00000001 00000002 00000001 00000008 00000000 00000000 ")},
        {"count above its block", sharedWire(meta, sub(root, "00000002 00000001", "00000003 00000001"))},
        {"no end words", meta + root + ints},
    };
    for (const Case &c : cases) {
        Shared back{};
        EXPECT_FALSE(decode(hex(c.wire), &back, sharedInfo)) << c.what;
        xdrfree_complex(&back, sharedInfo);
    }
    Bytes cut = hex(meta + root + ints);
    cut.resize(cut.size() - 6);
    Shared back{};
    EXPECT_FALSE(decode(cut, &back, sharedInfo));
    xdrfree_complex(&back, sharedInfo);

    // A block nothing references is released; a count below the block's is kept
    // and the block is released whole.
    ASSERT_TRUE(decode(hex(meta + root + ints + "00000002 00000001 00000001 00000004 00000009 " + kEnd),
                       &back, sharedInfo));
    xdrfree_complex(&back, sharedInfo);
    ASSERT_TRUE(decode(hex(sharedWire(meta, sub(root, "00000002 00000001", "00000001 00000001"))),
                       &back, sharedInfo));
    EXPECT_EQ(back.n, 1);
    EXPECT_EQ(back.a, back.b);
    xdrfree_complex(&back, sharedInfo);
}

TEST(XdrComplex, FailedSecondPassLeavesAReleasableRoot)
{
    // The third leaf's text fails after the first two were received: the root keeps
    // what it reaches and releases it as after a success.
    Leaf leaves[3] = {{1, const_cast<char *>("a")}, {2, const_cast<char *>("b")},
                      {3, const_cast<char *>("c")}};
    Leaf single{4, const_cast<char *>("s")};
    Tree t{3, leaves, &single, nullptr};
    std::string wire = hexOf(encode(&t, treeInfo));
    size_t at = wire.find("00000001 63000000");
    ASSERT_NE(at, std::string::npos) << wire;
    wire.replace(at, 8, "7fffffff");
    Tree back{};
    EXPECT_FALSE(decode(hex(wire), &back, treeInfo));
    ASSERT_NE(back.leaves, nullptr);
    EXPECT_STREQ(back.leaves[1].name, "b");
    EXPECT_EQ(back.leaves[2].name, nullptr);
    xdrfree_complex(&back, treeInfo);
    EXPECT_EQ(back.leaves, nullptr);
}

TEST(XdrComplex, Json)
{
    TwoStrings ts{const_cast<char *>("a"), nullptr};
    EXPECT_EQ(json(&ts, twoStringsInfo), "{\n\t\"s1\":\t\"a\"\n}");

    // A primitive array with a count of 0 is an empty array; the second pointer to
    // one block adds nothing; a record without JSON members adds no key.
    int ints[2] = {4, 5};
    Shared s{0, ints, ints, nullptr};
    EXPECT_EQ(json(&s, sharedInfo), "{\n\t\"n\":\t0,\n\t\"a\":\t[]\n}");
    s.n = 2;
    double d = 1.5;
    s.one = &d;
    EXPECT_EQ(json(&s, sharedInfo), "{\n\t\"n\":\t2,\n\t\"a\":\t[4, 5],\n\t\"one\":\t1.5\n}");

    Leaf leaves[2] = {{1, const_cast<char *>("x")}, {2, nullptr}};
    Tree inner{0, nullptr, nullptr, nullptr};
    Tree t{2, leaves, nullptr, &inner};
    inner.next = &t;
    cJSON *j = nullptr;
    ASSERT_EQ(convertCtoJSON(&t, treeInfo, &j), 0);
    char *text = cJSON_PrintUnformatted(j);
    EXPECT_STREQ(text, "{\"n\":2,\"leaves\":[{\"v\":1,\"name\":\"x\"},{\"v\":2}],\"next\":{\"n\":0}}");
    std::free(text);
    cJSON_Delete(j);

    EXPECT_EQ(convertCtoJSON(nullptr, treeInfo, &j), -1);
    EXPECT_EQ(convertCtoJSON(&t, nullptr, &j), -1);
    EXPECT_EQ(convertCtoJSON(&t, treeInfo, nullptr), -1);
    EXPECT_EQ(convertCtoJSON_string(&t, treeInfo, nullptr), -1);

    int v = 3;
    EXPECT_EQ(xdr_prim2json_int(nullptr), nullptr);
    EXPECT_EQ(xdr_prim2json_string(nullptr), nullptr);
    char *none = nullptr;
    EXPECT_EQ(xdr_prim2json_string(&none), nullptr);
    cJSON *n = xdr_prim2json_int(&v);
    EXPECT_EQ(n->valuedouble, 3.0);
    cJSON_Delete(n);
}

// The JSON view shows what the binary coding carries: an array met first through a
// single pointer still shows every element under its own field, also when the way
// to the whole array leads back into it; a smaller or equal repeat adds nothing.
TEST(XdrComplex, JsonShowsAnArrayMetFirstThroughASinglePointer)
{
    int ints[3] = {7, 8, 9};
    Leaf leaves[3] = {{1, const_cast<char *>("x")}, {2, const_cast<char *>("y")}, {3, nullptr}};
    FirstThenAll f{ints, nullptr, 3, ints, nullptr};
    EXPECT_EQ(jsonLine(&f, firstThenAllInfo), "{\"firstInt\":7,\"n\":3,\"ints\":[7,8,9]}");
    f.firstLeaf = leaves;
    f.leaves = leaves;
    EXPECT_EQ(jsonLine(&f, firstThenAllInfo),
              "{\"firstInt\":7,\"firstLeaf\":{\"v\":1,\"name\":\"x\"},\"n\":3,\"ints\":[7,8,9],"
              "\"leaves\":[{\"v\":1,\"name\":\"x\"},{\"v\":2,\"name\":\"y\"},{\"v\":3}]}");

    // ring[0] points to itself, once as one record and once as the array of two;
    // the root's own pointers then repeat (the array) or show less (ring[0]).
    Ring ring[2] = {{nullptr, 2, nullptr, 1}, {nullptr, 0, nullptr, 2}};
    ring[0].first = ring;
    ring[0].all = ring;
    Ring root{ring, 2, ring, 0};
    EXPECT_EQ(jsonLine(&root, ringInfo),
              "{\"first\":{\"n\":2,\"all\":[{\"n\":2,\"v\":1},{\"n\":0,\"v\":2}],\"v\":1},"
              "\"n\":2,\"v\":0}");
    // A pointer back to the root as an array shows nothing: the root is one record.
    Ring self{nullptr, 2, nullptr, 5};
    self.all = &self;
    EXPECT_EQ(jsonLine(&self, ringInfo), "{\"n\":2,\"v\":5}");
}

TEST(XdrComplex, StringAndOpaqueCodecs)
{
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    char *none = nullptr;
    char *text = const_cast<char *>("hello");
    OPAQUEDATA od{2, const_cast<char *>("\x01\x02")};
    OPAQUEDATA empty{0, nullptr};
    ASSERT_TRUE(xdr_STRING_(&x, &none));
    ASSERT_TRUE(xdr_STRING_(&x, &text));
    ASSERT_TRUE(xdr_OPAQUEDATA_(&x, &od));
    ASSERT_TRUE(xdr_OPAQUEDATA_(&x, &empty));
    Bytes wire(buf, buf + xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_EQ(hexOf(wire), "ffffffff 00000005 68656c6c 6f000000 00000002 01020000 00000000");

    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    char *a = dup("x"), *b = nullptr;
    std::free(a);
    OPAQUEDATA o1{}, o2{5, nullptr};
    ASSERT_TRUE(xdr_STRING_(&x, &a));
    ASSERT_TRUE(xdr_STRING_(&x, &b));
    ASSERT_TRUE(xdr_OPAQUEDATA_(&x, &o1));
    ASSERT_TRUE(xdr_OPAQUEDATA_(&x, &o2));
    xdr_destroy(&x);
    EXPECT_EQ(a, nullptr);
    EXPECT_STREQ(b, "hello");
    EXPECT_EQ(o1.len, 2);
    EXPECT_EQ(o1.data[1], 2);
    EXPECT_EQ(o2.len, 0);
    EXPECT_EQ(o2.data, nullptr);
    xdrmem_create(&x, buf, 0, XDR_FREE);
    xdr_STRING_(&x, &b);
    xdr_OPAQUEDATA_(&x, &o1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(o1.len, 0);

    // Lengths beyond the bytes fail before anything is allocated.
    for (const char *h : {"7ffffff0 61620000", "00000010 61620000"}) {
        Bytes w = hex(h);
        xdrmem_create(&x, reinterpret_cast<char *>(w.data()), static_cast<u_int>(w.size()), XDR_DECODE);
        char *s = nullptr;
        EXPECT_FALSE(xdr_STRING_(&x, &s)) << h;
        EXPECT_EQ(s, nullptr);
        xdr_setpos(&x, 0);
        OPAQUEDATA od2{};
        EXPECT_FALSE(xdr_OPAQUEDATA_(&x, &od2)) << h;
        EXPECT_EQ(od2.len, 0);
        EXPECT_EQ(od2.data, nullptr);
        xdr_destroy(&x);
    }
}
