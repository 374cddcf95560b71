// Topology filters, requests, trees and replies.
#include "wire/topology.h"

#include <gtest/gtest.h>

#include "tests/wire/decode_check.h"
#include "tests/wire/codec_support.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;

namespace {

// The reply points at its tree, the tree at its node array, and the array at n1 to n3, all members
// of the same struct. A Trees must therefore stay where it was built: a copied one would still
// point into the original.
struct Trees {
    kiv_topo_node n1{lit("a"), lit("b"), lit("c")};
    kiv_topo_node n2{lit("d"), lit("e"), lit("f")};
    kiv_topo_node n3{lit("g"), lit("h"), lit("i")};
    kiv_topo_node *nodes[3] = {&n1, &n2, &n3};
    kiv_topo_tree tree{lit("t"), 3, nodes};
    kiv_topo_tree *trees[1] = {&tree};
    kiv_topo_reply reply{1, trees};
};

// Both the record and its value come from the C heap, so a request filled with these filters can
// be handed to the library's release functions, unlike filters that live on the stack.
kiv_topo_filter_spec *newFilter(int field, const char *value)
{
    auto *f = static_cast<kiv_topo_filter_spec *>(std::calloc(1, sizeof(kiv_topo_filter_spec)));
    f->field = field;
    f->value = strdup(value);
    return f;
}

}  // namespace

TEST(TopologyReply, OneTreeOfThreeNodes)
{
    Trees t;
    Bytes body = encodeBody<xdr_kiv_topo_reply>(&t.reply);
    // The xdrsize functions give an upper bound used to size buffers, so the check is "no larger
    // than", not equality.
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_topo_reply(&t.reply)));
    Decoded<xdr_kiv_topo_reply> d(body);
    ASSERT_EQ(d->treeCount, 1);
    kiv_topo_tree *tree = d->trees[0];
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->text, "t");
    ASSERT_EQ(tree->nodeCount, 3);
    EXPECT_STREQ(tree->nodes[0]->text1, "a");
    EXPECT_STREQ(tree->nodes[2]->text3, "i");

    // The trees array as a caller receives it, released with its contents.
    kivtest::NoLeak noLeak;
    // The record itself is on the stack, so only what the decoder allocated inside it has to go.
    // Clearing the trees with the decoded count must return everything, or noLeak reports it.
    kiv_topo_reply mine{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_topo_reply>(body, &mine));
    kiv_clear_topo_trees(mine.treeCount, mine.trees);
}

TEST(TopologyReply, EmptyAndMissingEntries)
{
    // Zero nodes must decode to a null array, not to an empty allocation.
    kiv_topo_tree bare{lit("t"), 0, nullptr};
    kiv_topo_tree *one[1] = {&bare};
    kiv_topo_reply reply{1, one};
    Decoded<xdr_kiv_topo_reply> d(encodeBody<xdr_kiv_topo_reply>(&reply));
    EXPECT_EQ(d->trees[0]->nodes, nullptr);

    // A null node is sent as three empty strings; an empty element arrives as null.
    kiv_topo_node *holes[2] = {nullptr, nullptr};
    kiv_topo_tree holed{nullptr, 2, holes};
    kiv_topo_tree *hp = &holed;
    Bytes tb = encodeBody<xdr_kiv_topo_tree>(&hp);
    // An element's length word counts itself: each null node has three zero lengths, 12 bytes,
    // plus the word's own 4, giving 0x10. The null text of the tree is sent as a zero length,
    // followed by the count 2.
    EXPECT_EQ(hexOf(tb), hexOf(hex("00000000 00000002 00000010 00000000 00000000 00000000 "
                                   "00000010 00000000 00000000 00000000")));
    kivtest::NoLeak noLeak;
    kiv_topo_reply r{};
    // The first tree's length is 4, the length word alone, so it has no content and becomes null.
    // The second is 0x24 = 36: its own word 4, the text "t" 8, the node count 4, an empty node 4
    // and a node of three empty strings 16.
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_topo_reply>(
        hex("00000002 00000004 00000024 00000001 74000000 00000002 00000004 00000010 "
            "00000000 00000000 00000000"),
        &r));
    ASSERT_EQ(r.treeCount, 2);
    EXPECT_EQ(r.trees[0], nullptr);
    ASSERT_EQ(r.trees[1]->nodeCount, 2);
    EXPECT_EQ(r.trees[1]->nodes[0], nullptr);
    // A node that was sent with empty strings exists and holds "", which sets it apart from the
    // null node before it.
    EXPECT_STREQ(r.trees[1]->nodes[1]->text2, "");
    kiv_clear_topo_trees(r.treeCount, r.trees);  // skips the null tree and node
}

TEST(TopologyReply, PointerCodecsEncodeDefaultsForEmptyLocations)
{
    // These codecs take the address of a pointer. Encoding through a null pointer writes a default
    // record, here field 0 and an empty value, and must not allocate one, so f is still null
    // afterwards.
    kiv_topo_filter_spec *f = nullptr;
    EXPECT_EQ(encodeBody<xdr_kiv_topo_filter_spec>(&f), hex("00000000 00000000"));
    EXPECT_EQ(f, nullptr);
    kiv_topo_node *n = nullptr;
    EXPECT_EQ(encodeBody<xdr_kiv_topo_node>(&n), hex("00000000 00000000 00000000"));
    kiv_topo_tree *t = nullptr;
    // A default tree is an empty text and a node count of 0, with no elements after it.
    EXPECT_EQ(encodeBody<xdr_kiv_topo_tree>(&t), hex("00000000 00000000"));
    EXPECT_EQ(t, nullptr);

    char buf[4] = {};
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_FREE);
    header h = kivtest::peerHeader();
    // A missing location is refused even when freeing, while a location that holds null is
    // accepted.
    EXPECT_FALSE(xdr_kiv_topo_node(&x, nullptr, &h));
    EXPECT_TRUE(xdr_kiv_topo_node(&x, &n, &h));  // nothing held: nothing to do
    EXPECT_FALSE(xdr_kiv_topo_reply(&x, nullptr, &h));
    xdr_destroy(&x);
}

TEST(TopologyRequest, FiltersRoundTripAndNoRequestIsEmpty)
{
    kiv_topo_filter_spec a{1, lit("rack1")};
    kiv_topo_filter_spec b{2, nullptr};
    kiv_topo_filter_spec *filters[2] = {&a, &b};
    kiv_topo_req req{2, filters};
    Bytes body = encodeBody<xdr_kiv_topo_req>(&req);
    // The first filter takes 4 for its field, 4 for the text length and 8 for "rack1" padded to a
    // multiple of four; with its own length word that is 20, or 0x14. The second has an empty
    // value and comes to 4 + 4 + 4 = 12, or 0x0C.
    EXPECT_EQ(hexOf(body), hexOf(hex("00000002 00000014 00000001 00000005 7261636B 31000000 "
                                     "0000000C 00000002 00000000")));
    // The bound comes to 44 bytes against the 36 actually encoded.
    EXPECT_EQ(xdrsize_kiv_topo_req(&req), 8 + (4 + 12 + 4) + (4 + 8 + 4));
    Decoded<xdr_kiv_topo_req> d(body);
    ASSERT_EQ(d->filterCount, 2);
    EXPECT_EQ(d->filters[1]->field, 2);
    EXPECT_STREQ(d->filters[0]->value, "rack1");

    // With no request at all the encoder still writes a count of 0, so the body is a valid empty
    // request.
    EXPECT_EQ(encodeBody<xdr_kiv_topo_req>(nullptr), hex("00000000"));
    char buf[4] = {};
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_FREE);
    header h = kivtest::peerHeader();
    // Freeing a null request succeeds because there is nothing to release; decoding into null
    // below fails because there is nowhere to store the result.
    EXPECT_TRUE(xdr_kiv_topo_req(&x, nullptr, &h));
    xdr_destroy(&x);
    xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
    EXPECT_FALSE(xdr_kiv_topo_req(&x, nullptr, &h));
    xdr_destroy(&x);
}

TEST(TopologyRequest, ReleasesLeaveTheRecordAndItsCount)
{
    kivtest::NoLeak noLeak;
    kiv_topo_req req{2, static_cast<kiv_topo_filter_spec **>(
                            std::calloc(2, sizeof(kiv_topo_filter_spec *)))};
    req.filters[0] = newFilter(1, "a");
    req.filters[1] = newFilter(2, "b");
    // The release nulls the array but leaves the count at 2, so code reading the request
    // afterwards must test the pointer and not the count. The second call relies on that null
    // pointer to do nothing.
    kiv_free_toporeq(&req);
    EXPECT_EQ(req.filters, nullptr);
    EXPECT_EQ(req.filterCount, 2);
    kiv_free_toporeq(&req);
    kiv_free_toporeq(nullptr);

    // The codec's free direction keeps the count too.
    kiv_topo_filter_spec a{1, lit("x")};
    kiv_topo_filter_spec *filters[1] = {&a};
    kiv_topo_req src{1, filters};
    kiv_topo_req d{};
    header h = kivtest::peerHeader();
    // The source uses stack records, so it is encoded and decoded once to get a request whose
    // filters are on the heap and can be freed.
    ASSERT_TRUE(kivtest::decodeBody<xdr_kiv_topo_req>(encodeBody<xdr_kiv_topo_req>(&src), &d));
    kiv::xdrFree<xdr_kiv_topo_req>(&d, &h);
    EXPECT_EQ(d.filterCount, 1);
    EXPECT_EQ(d.filters, nullptr);

    // A count of 0 frees nothing, not even the array.
    auto **trees = static_cast<kiv_topo_tree **>(std::calloc(1, sizeof(kiv_topo_tree *)));
    // The array must survive this call, because the next one passes the same pointer and releases
    // it.
    kiv_clear_topo_trees(0, trees);
    kiv_clear_topo_trees(1, trees);  // a null tree is skipped, the array freed
    kiv_clear_topo_trees(3, nullptr);
}

TEST(TopologyRequest, BoundsCountEmptyEntriesAsTheRecordsSentForThem)
{
    // A null filter is given the same 16 bytes as a filter whose value is null.
    EXPECT_EQ(xdrsize_kiv_topo_filter_spec(nullptr), 16);
    EXPECT_EQ(xdrsize_kiv_topo_req(nullptr), 0);
    EXPECT_EQ(xdrsize_kiv_topo_reply(nullptr), 0);

    kiv_topo_node *holes[2] = {nullptr, nullptr};
    kiv_topo_tree holed{lit("abc"), 2, holes};
    kiv_topo_tree *trees[3] = {nullptr, &holed, nullptr};
    kiv_topo_reply reply{3, trees};
    Bytes body = encodeBody<xdr_kiv_topo_reply>(&reply);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_kiv_topo_reply(&reply)));
    // 4 + null tree (4 + 8 + 4) twice + the tree (4 + 12 + 4 + 2 * (4 + 24))
    EXPECT_EQ(xdrsize_kiv_topo_reply(&reply), 4 + 2 * 16 + (4 + 12 + 4 + 2 * 28));
}

TEST(TopologyHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    // The numbers passed to these checks are byte offsets into the encoded body. A lone filter has
    // its field at 0, so its text length is at 4.
    kiv_topo_filter_spec a{1, lit("a")};
    kiv_topo_filter_spec b{2, lit("bb")};
    kiv_topo_filter_spec *fa = &a;
    checkHostileDecodes<xdr_kiv_topo_filter_spec>(encodeBody<xdr_kiv_topo_filter_spec>(&fa),
                                                  {.lengthWords = {4}});
    kiv_topo_filter_spec *filters[2] = {&a, &b};
    kiv_topo_req req{2, filters};
    // The count is at 0. The first element starts at 4 with its text length at 12, and takes 16
    // bytes with the padded "a"; the second starts at 20 with its text length at 28.
    checkHostileDecodes<xdr_kiv_topo_req>(encodeBody<xdr_kiv_topo_req>(&req),
                                          {.lengthWords = {4, 12, 20, 28}, .countWords = {0}});

    Trees t;
    kiv_topo_node *n = &t.n1;
    // Each one-letter string takes 8 bytes, a length and a padded letter, hence lengths at 0, 8
    // and 16.
    checkHostileDecodes<xdr_kiv_topo_node>(encodeBody<xdr_kiv_topo_node>(&n),
                                           {.lengthWords = {0, 8, 16}});
    // Two nodes keep the offset lists short. The array still has three entries, and the codec goes
    // by the count.
    t.tree.nodeCount = 2;
    kiv_topo_tree *tp = &t.tree;
    // The text is at 0 and the node count at 8. Each node takes 28 bytes, its length word and
    // three strings of 8, so the nodes start at 12 and 40.
    checkHostileDecodes<xdr_kiv_topo_tree>(
        encodeBody<xdr_kiv_topo_tree>(&tp),
        {.lengthWords = {0, 12, 16, 24, 32, 40, 44, 52, 60}, .countWords = {8}});
    // The same tree now follows the reply's count and its own length word, so every offset moves
    // up by 8: the node count from 8 to 16, the first node from 12 to 20.
    checkHostileDecodes<xdr_kiv_topo_reply>(
        encodeBody<xdr_kiv_topo_reply>(&t.reply),
        {.lengthWords = {4, 8, 20, 24, 32, 40, 48, 52, 60, 68}, .countWords = {0, 16}});
}
