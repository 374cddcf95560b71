/*
 * Tests the string-keyed binary tree behind bt_node_t: insertion, lookup, removal, the four walks
 * and freeing. The helpers build a tree from a key list, giving each key a value by its position,
 * and record walks as lists of visits that compare with ==. Shape and count are read straight from
 * the nodes, while content is checked through walks and lookups. A last test runs random
 * operations side by side with a std::map and expects the same answers at each step.
 */
#include "foundation/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Only the addresses of these ints serve as values; their contents are not read. An index has to
// lie in 0 to 7.
int gVal[8];

void *val(int i)
{
    return &gVal[i];
}

// One visit: the key, "-" for a null key, and the value.
struct Visit {
    // A copy, not the tree's pointer, so that a visit can still be compared after bt_free has
    // released the nodes.
    std::string key;
    void *value;
    bool operator==(const Visit &) const = default;
};

// Visitor for the walks: arg is the vector that collects the visits. The zero it returns goes with
// the zero the walk tests expect back from the walks themselves.
int record(const char *key, void *value, void *arg)
{
    static_cast<std::vector<Visit> *>(arg)->push_back({key ? key : "-", value});
    return 0;
}

std::vector<std::string> keysOf(const std::vector<Visit> &visits)
{
    std::vector<std::string> out;
    for (const Visit &v : visits)
        out.push_back(v.key);
    return out;
}

// Uses the recursive walk, which adds no end marker. An empty tree gives {"-"} instead of an empty
// list, so callers compare it only while keys remain.
std::vector<std::string> inorder(bt_node_t *t)
{
    std::vector<Visit> seen;
    bt_visitinorder(t, record, &seen);
    return keysOf(seen);
}

// Tree of the keys inserted in this order, each with the value of its position.
bt_node_t *treeOf(std::initializer_list<const char *> keys)
{
    bt_node_t *t = bt_init();
    int i = 0;
    for (const char *k : keys) {
        // An insert that adds a key returns the value just passed. A repeated key would return its
        // older value and normally fail here, so the lists hold distinct keys. Positions wrap at
        // 8: the ninth key would share val(0) with the first.
        EXPECT_EQ(bt_insert(t, k, val(i % 8)), val(i % 8));
        i++;
    }
    return t;
}

void freeTree(bt_node_t *t)
{
    bt_free(t, nullptr);
}

}  // namespace

TEST(Tree, InsertAndLookup)
{
    bt_node_t *t = bt_init();
    ASSERT_NE(t, nullptr);
    // An empty tree is one root node with a null key, so the handle is valid before the first
    // insert.
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(t->key, nullptr);
    EXPECT_EQ(bt_lookup(t, "a"), nullptr);  // empty tree

    char key[] = "m";
    EXPECT_EQ(bt_insert(t, key, val(0)), val(0));
    key[0] = 'x';  // the tree holds its own copy
    EXPECT_STREQ(t->key, "m");
    EXPECT_EQ(bt_insert(t, "c", val(1)), val(1));
    EXPECT_EQ(bt_insert(t, "t", val(2)), val(2));
    EXPECT_EQ(bt_insert(t, "a", val(3)), val(3));
    EXPECT_EQ(t->count, 4);
    // The left child "c" has "a" below it and still counts 0: the total is kept in the root alone.
    EXPECT_EQ(t->left->count, 0);
    EXPECT_STREQ(t->left->left->key, "a");
    EXPECT_STREQ(t->right->key, "t");

    EXPECT_EQ(bt_lookup(t, "a"), val(3));
    EXPECT_EQ(bt_lookup(t, "t"), val(2));
    EXPECT_EQ(bt_lookup(t, "b"), nullptr);
    EXPECT_EQ(bt_lookup(t, "x"), nullptr);
    freeTree(t);
}

TEST(Tree, InsertOfPresentKeyKeepsTheOldValue)
{
    bt_node_t *t = treeOf({"b", "a"});
    // treeOf gave "b" val(0) and "a" val(1); a second insert hands back the stored value and drops
    // the new one.
    EXPECT_EQ(bt_insert(t, "a", val(5)), val(1));
    EXPECT_EQ(bt_insert(t, "b", val(5)), val(0));
    EXPECT_EQ(t->count, 2);
    EXPECT_EQ(bt_lookup(t, "a"), val(1));
    freeTree(t);
}

TEST(Tree, BadArguments)
{
    bt_node_t *t = treeOf({"a"});
    EXPECT_EQ(bt_insert(nullptr, "a", val(0)), nullptr);
    EXPECT_EQ(bt_insert(t, nullptr, val(0)), nullptr);
    EXPECT_EQ(bt_lookup(nullptr, "a"), nullptr);
    EXPECT_EQ(bt_lookup(t, nullptr), nullptr);
    EXPECT_EQ(bt_remove(nullptr, "a"), nullptr);
    EXPECT_EQ(bt_remove(t, nullptr), nullptr);
    EXPECT_EQ(t->count, 1);
    freeTree(t);
}

TEST(Tree, WalksVisitInTheirOrder)
{
    // d(b(a,c), f(e,g))
    bt_node_t *t = treeOf({"d", "b", "f", "a", "c", "e", "g"});
    std::vector<Visit> seen;
    struct Case {
        // The four walks share this signature, which lets one table drive them. The two stack
        // walks make one extra call with a null key at the end, seen as "-".
        int (*walk)(bt_node_t *, bt_visit_fn, void *);
        std::vector<std::string> keys;
    } cases[] = {
        {bt_visitinorder, {"a", "b", "c", "d", "e", "f", "g"}},
        {bt_visitpostorder, {"a", "c", "b", "e", "g", "f", "d"}},
        {bt_visitsinorder, {"a", "b", "c", "d", "e", "f", "g", "-"}},
        {bt_visitspreorder, {"d", "b", "a", "c", "f", "e", "g", "-"}},
    };
    for (const Case &c : cases) {
        seen.clear();
        EXPECT_EQ(c.walk(t, record, &seen), 0);
        EXPECT_EQ(keysOf(seen), c.keys);
    }
    freeTree(t);
}

TEST(Tree, StackWalkHandsValuesAndEndsWithNullMarker)
{
    bt_node_t *t = treeOf({"b", "a", "c"});
    std::vector<Visit> seen;
    bt_visitsinorder(t, record, &seen);
    EXPECT_EQ(seen, (std::vector<Visit>{{"a", val(1)}, {"b", val(0)}, {"c", val(2)}, {"-", nullptr}}));
    freeTree(t);
}

TEST(Tree, RecursiveWalkOfEmptyTreeVisitsTheRootOnce)
{
    bt_node_t *t = bt_init();
    std::vector<Visit> seen;
    bt_visitinorder(t, record, &seen);
    EXPECT_EQ(seen, (std::vector<Visit>{{"-", nullptr}}));
    freeTree(t);
}

TEST(Tree, FreeVisitsEveryNodeThenTheEndMarker)
{
    bt_node_t *t = treeOf({"m", "c", "x", "a", "e", "z"});
    // Static because the visitor must be a plain function pointer: the lambda can't capture, and
    // bt_free passes it a null arg. The clear below keeps a repeated run in the same process from
    // seeing old visits.
    static std::vector<Visit> seen;
    seen.clear();
    EXPECT_EQ(bt_free(t, [](const char *k, void *v, void *arg) -> int {
                  EXPECT_EQ(arg, nullptr);
                  seen.push_back({k ? k : "-", v});
                  return 0;
              }),
              0);
    EXPECT_EQ(keysOf(seen), (std::vector<std::string>{"a", "c", "e", "m", "x", "z", "-"}));
    // "a" was the fourth key inserted, hence val(3): values are handed to the visitor along with
    // the keys.
    EXPECT_EQ(seen[0].value, val(3));
}

TEST(Tree, SortedInsertsMakeAChainThatWalksAndRemovesWhole)
{
    bt_node_t *t = bt_init();
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++) {
        char k[16];
        // Zero padding makes string order equal numeric order; unpadded, "10" would sort before
        // "2". Each key is then greater than all before it and goes to the right end of the chain.
        snprintf(k, sizeof k, "%08d", i);
        keys.push_back(k);
        bt_insert(t, k, val(0));
    }
    std::vector<Visit> seen;
    bt_visitsinorder(t, record, &seen);
    keys.push_back("-");
    EXPECT_EQ(keysOf(seen), keys);
    EXPECT_EQ(bt_remove(t, "00000000"), val(0));  // the root, over a 1999-deep chain
    EXPECT_EQ(t->count, 1999);
    // The expected list still ends with the "-" marker, so only the removed first key has to go.
    keys.erase(keys.begin());
    seen.clear();
    bt_visitsinorder(t, record, &seen);
    EXPECT_EQ(keysOf(seen), keys);
    freeTree(t);
}

TEST(Tree, RemoveInnerLeafAndAbsentKeys)
{
    struct Case {
        const char *key;
        void *value;
        std::vector<std::string> left;
    } cases[] = {
        {"b", val(1), {"a", "c", "d", "e", "f", "g"}},  // inner node with two children
        {"a", val(3), {"b", "c", "d", "e", "f", "g"}},  // leaf
        {"f", val(2), {"a", "b", "c", "d", "e", "g"}},
        {"bb", nullptr, {"a", "b", "c", "d", "e", "f", "g"}},  // absent
        {"z", nullptr, {"a", "b", "c", "d", "e", "f", "g"}},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh tree, since the removal changes it. The positions give d
        // val(0), b val(1), f val(2), a val(3), which are the values the table expects back.
        bt_node_t *t = treeOf({"d", "b", "f", "a", "c", "e", "g"});
        EXPECT_EQ(bt_remove(t, c.key), c.value) << c.key;
        EXPECT_EQ(inorder(t), c.left) << c.key;
        EXPECT_EQ(t->count, static_cast<int>(c.left.size())) << c.key;
        EXPECT_EQ(bt_lookup(t, c.key), nullptr);
        for (const std::string &k : c.left)
            EXPECT_NE(bt_lookup(t, k.c_str()), nullptr) << k;
        freeTree(t);
    }
}

TEST(Tree, RemoveRootKeepsTheHandle)
{
    bt_node_t *t = treeOf({"d", "b", "f", "a", "c"});
    // The caller's pointer is the root node, so removing the root's key must put another key into
    // that node and not free it; t is used on below.
    EXPECT_EQ(bt_remove(t, "d"), val(0));
    EXPECT_EQ(t->count, 4);
    EXPECT_NE(t->key, nullptr);
    EXPECT_EQ(inorder(t), (std::vector<std::string>{"a", "b", "c", "f"}));
    EXPECT_EQ(bt_lookup(t, "a"), val(3));
    EXPECT_EQ(bt_lookup(t, "f"), val(2));

    for (const char *k : {"a", "b", "c", "f"})
        EXPECT_NE(bt_remove(t, k), nullptr);
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(t->key, nullptr);
    EXPECT_EQ(t->left, nullptr);
    EXPECT_EQ(t->right, nullptr);
    EXPECT_EQ(bt_remove(t, "a"), nullptr);  // empty tree
    EXPECT_EQ(bt_insert(t, "q", val(6)), val(6));  // the emptied handle is usable again
    EXPECT_EQ(t->count, 1);
    freeTree(t);
}

TEST(Tree, RandomOperationsMatchAnOrderedMap)
{
    // The fixed seed gives the same sequence in each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    bt_node_t *t = bt_init();
    std::map<std::string, void *> model;
    for (int step = 0; step < 3000; step++) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        // Just 200 possible keys over 3000 steps make repeated inserts and removals of present
        // keys common.
        std::string k = "k" + std::to_string(rng() % 200);
#pragma GCC diagnostic pop
        void *v = val(static_cast<int>(rng() % 8));
        if (rng() % 3 == 0) {
            auto it = model.find(k);
            void *want = it == model.end() ? nullptr : it->second;
            ASSERT_EQ(bt_remove(t, k.c_str()), want) << "step " << step;
            if (it != model.end())
                model.erase(it);
        } else {
            // emplace leaves an existing entry alone, as bt_insert does. it->second is therefore
            // the old value for a present key and v for a new one, and one comparison covers both.
            auto [it, added] = model.emplace(k, v);
            ASSERT_EQ(bt_insert(t, k.c_str(), v), it->second) << "step " << step;
        }
        ASSERT_EQ(t->count, static_cast<int>(model.size()));
    }
    std::vector<std::string> want;
    for (const auto &[k, v] : model) {
        want.push_back(k);
        EXPECT_EQ(bt_lookup(t, k.c_str()), v);
    }
    // An empty tree would walk as {"-"} and not match the empty list.
    if (!model.empty()) {
        EXPECT_EQ(inorder(t), want);
    }
    freeTree(t);
}
