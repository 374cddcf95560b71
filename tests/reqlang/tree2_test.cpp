// The policy tree library and the weight records of its nodes.
#include "reqlang/tree2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <syslog.h>

#include "tests/support/daemon_log.h"

namespace {

// Exercises the policy tree library on small trees built in memory: walks, numbering, lookup
// tables, insertion, sorting, merging, copying, and the weight records that hang on nodes as data.
// Nodes are linked by hand with add, and the path and name tables are filled by a later call, so
// cases that look nodes up build the tables first. Sample holds the shared tree and frees its
// nodes together with their data, which therefore has to be weight records. Cases that check
// messages capture the daemon log and search it for an exact level and line.
bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &[lv, t] : log.lines())
        if (lv == level && t == text)
            return true;
    return false;
}

// Links the new node after its existing siblings, so the order of the calls fixes the order the
// walks report. The returned pointer belongs to the tree.
treenode_t *add(treenode_t *parent, const char *name)
{
    treenode_t *n = treemakenode(name, 1, 0);
    treeputchild(parent, n);
    return n;
}

// R with children a (children b, c) and d: the tree the cases below share.
struct Sample {
    tree_t *tree = treemaketree("R");
    treenode_t *a, *b, *c, *d;
    bool layoutB = false;  // nodebyname then holds nodes, not lists
    Sample()
    {
        // treemaketree gives a tree without a root node, so the root has to be made before
        // anything can be added below it.
        tree->root = treemakenode("R", 1, 0);
        a = add(tree->root, "a");
        b = add(a, "b");
        c = add(a, "c");
        d = add(tree->root, "d");
    }
    ~Sample()
    {
        // Nodes and their weights go first. With lists in the name table, each popped list is then
        // freed by itself; in layout B the popped entries are the nodes just freed, so they must
        // not be touched.
        treecutbranch3(tree->root, [](void *w) { rmweight(static_cast<weight_t *>(w)); });
        while (link_t *l = static_cast<link_t *>(hashpop2(tree->nodebyname, nullptr, 0)))
            if (!layoutB)
                finLink(l);
        // The nodes are gone already, and clearing the root keeps treefreeroot from reaching them
        // again.
        tree->root = nullptr;
        kiv::treefreeroot(tree);
    }
};

// Records the names in visiting order. The walk ends with one more call whose node is null; it is
// kept as "<end>" so that tests can see whether it came.
std::vector<std::string> levelorder(tree_t *tree)
{
    std::vector<std::string> seen;
    tree_walk(
        tree,
        [](treenode_t *n, tree_t *, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(n == nullptr ? "<end>" : n->name);
            return 0;
        },
        &seen);
    return seen;
}

TEST(Tree2, NodeVersionsBelowOneBecomeOne)
{
    // Versions below 1 are raised to 1, so 0 and -7 both read back as 1, while the largest int is
    // kept as it is.
    for (int v : {0, -7, 1, 2147483647}) {
        treenode_t *n = treemakenode("x", v, 1);
        EXPECT_EQ(n->version, v >= 1 ? v : 1);
        EXPECT_EQ(n->exclusive, 1);
        ASSERT_NE(n->policies, nullptr);
        treefreenode3(n, nullptr);
    }
}

TEST(Tree2, LevelOrderWalksAndNumbering)
{
    Sample s;
    EXPECT_EQ(levelorder(s.tree), (std::vector<std::string>{"R", "a", "d", "b", "c", "<end>"}));
    // Numbers follow the level-order walk from 0: R 0, a 1, d 2, b 3, c 4.
    tree_markOrder(s.tree);
    EXPECT_EQ(s.tree->root->order, 0);
    EXPECT_EQ(s.d->order, 2);
    EXPECT_EQ(s.c->order, 4);

    std::vector<std::string> pre;
    EXPECT_EQ(tree_walkpreorder(
                  s.tree,
                  [](treenode_t *n, tree_t *, void *arg) {
                      static_cast<std::vector<std::string> *>(arg)->push_back(n == nullptr ? "<end>" : n->name);
                      return 0;
                  },
                  &pre),
              0);
    EXPECT_EQ(pre, (std::vector<std::string>{"R", "a", "b", "c", "d", "<end>"}));

    std::vector<std::string> post;
    // Children come before their parent here and no closing null call is made, which is why this
    // callback may use n unchecked.
    tree_walkdepthfirst(
        s.tree,
        [](treenode_t *n, tree_t *, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(n->name);
            return 0;
        },
        &post);
    EXPECT_EQ(post, (std::vector<std::string>{"b", "c", "a", "d", "R"}));

    // A failing callback stops the walk with its value and no final call.
    int calls = 0;
    // The walk visits R, a and d, and d returns -5: three calls, and neither b, c nor the closing
    // null call follows.
    EXPECT_EQ(tree_walk(
                  s.tree,
                  [](treenode_t *n, tree_t *, void *arg) {
                      ++*static_cast<int *>(arg);
                      return n != nullptr && strcmp(n->name, "d") == 0 ? -5 : 0;
                  },
                  &calls),
              -5);
    EXPECT_EQ(calls, 3);

    // c is the last child of a, so its successor is found by climbing to d. With a as the second
    // argument the climb ends there and gives null.
    EXPECT_EQ(treeLexNext(s.c), s.d);
    EXPECT_EQ(treeLexNext2(s.b, s.b), s.c);
    EXPECT_EQ(treeLexNext2(s.c, s.a), nullptr);
}

TEST(Tree2, RootAloneIsWalkedOnceAndLeftUnnumbered)
{
    kivtest::DaemonLog log;
    tree_t *t = treemaketree("R");
    // Without a root the walk fails before calling back at all, not even with the closing null, so
    // the null callback on the next line does no harm.
    EXPECT_EQ(levelorder(t), std::vector<std::string>{});
    EXPECT_EQ(tree_walk(t, nullptr, nullptr), -1);
    t->root = treemakenode("R", 1, 0);
    // 9 is a marker: it still stands after tree_markOrder, which shows that a root without
    // children is not numbered.
    t->root->order = 9;
    EXPECT_EQ(levelorder(t), (std::vector<std::string>{"R", "<end>"}));
    tree_markOrder(t);
    EXPECT_EQ(t->root->order, 9);
    tree_print(t, "title");
    EXPECT_TRUE(logged(log, LOG_INFO, "tree_print(): no child"));
    EXPECT_EQ(tree_free(t, nullptr), 0);
}

TEST(Tree2, LayoutALooksUpByBothPathsAndName)
{
    kivtest::DaemonLog log;
    Sample s;
    ASSERT_EQ(treemakehashes(s.tree), 0);
    EXPECT_STREQ(s.b->path, "/R/a/b");
    EXPECT_EQ(tree_gimmenode(s.tree, "/R/a/b"), s.b);
    // A path may leave out the root's name, so /a/b and /R/a/b find the same node. The root itself
    // answers to "/" and the empty path but not to its bare name.
    EXPECT_EQ(tree_gimmenode(s.tree, "/a/b"), s.b);
    EXPECT_EQ(tree_gimmenode(s.tree, "b"), s.b);
    EXPECT_EQ(tree_gimmenode(s.tree, "/"), s.tree->root);
    EXPECT_EQ(tree_gimmenode(s.tree, ""), s.tree->root);
    EXPECT_EQ(tree_gimmenode(s.tree, "R"), nullptr);
    EXPECT_EQ(tree_gimmenode(s.tree, "/a/zz"), nullptr);
    // The leaves are b, c and d; a has children and is not listed.
    EXPECT_EQ(s.tree->leafs->count, 3);
    EXPECT_TRUE(logged(log, LOG_DEBUG, "node b path /R/a/b in table"));

    int visits = 0;
    tree_walkhashpaths(
        s.tree,
        [](treenode_t *n, tree_t *, void *arg) {
            if (n != nullptr)
                ++*static_cast<int *>(arg);
            return 0;
        },
        &visits);
    // The four nodes below the root are each entered under the path with and without the root's
    // name, which makes 8 entries.
    EXPECT_EQ(visits, 8);

    // Rebuilding gives the same tables, and a node added later is entered alone.
    ASSERT_EQ(treemakehashes(s.tree), 0);
    // The count stays at 8 instead of growing to 16, so rebuilding replaces the old entries.
    EXPECT_EQ(s.tree->nodebypath->count, 8);
    treenode_t *e = treemakenode("e", 1, 0);
    treeaddchild(s.d, e);
    EXPECT_EQ(tree_gimmenode(s.tree, "/d/e"), e);
    EXPECT_EQ(tree_gimmenode(s.tree, "e"), e);

    // The new child e makes d an inner node, so the leaf list has to be rebuilt to drop d and take
    // in e.
    EXPECT_EQ(tree_remakeleafs(s.tree), 0);
    std::vector<std::string> leafs;
    link_t *cur;
    traverseInit(s.tree->leafs, &cur);
    while (auto *n = static_cast<treenode_t *>(traverseLink(&cur)))
        leafs.push_back(n->name);
    EXPECT_EQ(leafs, (std::vector<std::string>{"b", "c", "e"}));
}

TEST(Tree2, DuplicatesAndLimitsFailTableBuilding)
{
    kivtest::DaemonLog log;
    {
        Sample s;
        // The paths /R/a/b and /R/d/b differ, but this layout needs names that are unique in the
        // whole tree, so the shared name alone fails the build.
        add(s.d, "b");
        EXPECT_EQ(treemakehashes(s.tree), -1);
        EXPECT_TRUE(logged(log, LOG_ERR, "makepaths(): duplicated consumer name b"));
    }
    {
        // Layout B takes a name twice but not a full path twice; the first stays.
        Sample s;
        // Set before the tables are built, because the destructor must know what the name table
        // holds even when building fails partway.
        s.layoutB = true;
        treenode_t *b2 = add(s.a, "b");
        EXPECT_EQ(treemakehashes2(s.tree), -1);
        EXPECT_EQ(hashlookup(s.tree->nodebypath, "/R/a/b"), s.b);
        (void)b2;
    }
    {
        Sample s;
        treenode_t *n = s.d;
        // Nests 300 nodes, whose names and slashes add 1390 characters to the path /R/d. Building
        // fails here, while a single name of 300 characters passes in the next block.
        for (int i = 0; i < 300; ++i)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            n = add(n, ("n" + std::to_string(i)).c_str());
#pragma GCC diagnostic pop
        EXPECT_EQ(treemakehashes(s.tree), -1);
    }
    {
        Sample s;
        std::string longname(300, 'x');
        add(s.d, longname.c_str());
        EXPECT_EQ(treemakehashes(s.tree), 0);
    }
}

TEST(Tree2, InsertionAndStableSort)
{
    Sample s;
    // Looks at the first letter alone, so b and bb compare equal; the insertion and sort checks
    // below rest on that.
    auto cmp = [](treenode_t *x, treenode_t *y) { return x->name[0] - y->name[0]; };
    treenode_t *first = treemakenode("0", 1, 0);
    // The new node goes in front, and the call returns the child that was first until then.
    EXPECT_EQ(kiv::treeputchild3(s.a, first), s.b);
    treenode_t *mid = treemakenode("bb", 1, 0);
    EXPECT_EQ(treeputchild2(s.a, mid, cmp), s.c);  // before c, after the b's

    treenode_t *repl = treemakenode("r", 1, 0);
    // Returns the node taken out and moves the parent's lastchild to the replacement. Asked to
    // replace a node that is not a child of the given parent, it returns null.
    EXPECT_EQ(kiv::treereplacenode(s.tree->root, s.d, repl), s.d);
    EXPECT_EQ(s.tree->root->lastchild, repl);
    EXPECT_EQ(kiv::treereplacenode(s.a, s.d, repl), nullptr);
    // The replaced node is not freed, so d is put back for Sample to release, and repl, now
    // outside the tree, is freed by hand.
    kiv::treereplacenode(s.tree->root, repl, s.d);
    treefreenode3(repl, nullptr);

    // Sorting by first letter keeps b before bb: equal keys stay in place.
    add(s.a, "a1");
    // Before the sort the children of a are 0, b, bb, c, a1. Besides the order, the end links must
    // follow: lastchild moves from a1 to c, and the first child has nothing to its left.
    tree_simplesort(s.tree, cmp);
    std::vector<std::string> order;
    for (treenode_t *n = s.a->firstchild; n != nullptr; n = n->right)
        order.push_back(n->name);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "a1", "b", "bb", "c"}));
    EXPECT_EQ(s.a->lastchild, s.c);
    EXPECT_EQ(s.a->firstchild->left, nullptr);
}

TEST(Tree2, MergeSharesRecordsAndEachTreeFreesOnce)
{
    tree_t *src = treemaketree("R");
    src->root = treemakenode("R", 1, 0);
    // Plain malloc blocks serve as data, since this tree is released with free and not through
    // Sample.
    src->root->data = malloc(8);
    treenode_t *a = add(src->root, "a");
    a->data = malloc(8);
    add(a, "b")->data = malloc(8);
    ASSERT_EQ(treemakehashes2(src), 0);

    tree_t *dst = treemaketree("R");
    dst->root = treemakenode("R", 1, 0);
    ASSERT_EQ(treemakehashes2(dst), 0);

    link_t *added = initLink();
    EXPECT_EQ(tree_merge(dst, src, added), 0);
    // The root exists on both sides, so a and b are the two nodes added and listed.
    EXPECT_EQ(added->count, 2);
    auto *copy = static_cast<treenode_t *>(hashlookup(dst->nodebypath, "/R/a/b"));
    ASSERT_NE(copy, nullptr);
    // The copied node points at the source's own data block, so the two trees share one record.
    EXPECT_EQ(copy->data, src->root->firstchild->firstchild->data);
    EXPECT_EQ(copy->parent, hashlookup(dst->nodebypath, "/R/a"));
    // Merging again adds nothing.
    EXPECT_EQ(tree_merge(dst, src, added), 0);
    EXPECT_EQ(added->count, 2);
    finLink(added);

    // A source whose root the destination lacks adds nothing.
    tree_t *other = treemaketree("Q");
    other->root = treemakenode("Q", 1, 0);
    ASSERT_EQ(treemakehashes2(other), 0);
    EXPECT_EQ(tree_merge(other, src, nullptr), -1);
    EXPECT_EQ(other->root->firstchild, nullptr);
    tree_free(other, nullptr);

    // The shared records belong to src. dst goes first and without a free function, which leaves
    // them intact; passing free for both trees would release the blocks of a and b twice.
    EXPECT_EQ(tree_free(dst, nullptr), 0);
    EXPECT_EQ(tree_free(src, free), 0);
    EXPECT_EQ(tree_free(nullptr, free), -1);
}

// Gives the node a fresh weight record with the configured share s; the fraction dshare is left
// for the tree calculation to fill in.
weight_t *share(treenode_t *n, int s)
{
    weight_t *w = makeweight();
    w->basket[BASKET_SHARE].share = s;
    n->data = w;
    return w;
}

// A node's fraction is its share over the sum of its siblings' shares. Below a that sum is 1 + 1 +
// 2 + 0 = 4, so e gets 2/4 = 0.5 and z gets 0; below the root d gets 3/4 = 0.75.
TEST(Tree2Weight, SiblingFractions)
{
    Sample s;
    share(s.tree->root, 1);
    share(s.a, 1);
    share(s.d, 3);
    weight_t *wb = share(s.b, 1);
    weight_t *wc = share(s.c, 1);
    treenode_t *e = add(s.a, "e");
    weight_t *we = share(e, 2);
    weight_t *wz = share(add(s.a, "z"), 0);
    EXPECT_EQ(treemath(s.tree, 0), 0);
    EXPECT_DOUBLE_EQ(wb->basket[BASKET_SHARE].dshare, 0.25);
    EXPECT_DOUBLE_EQ(wc->basket[BASKET_SHARE].dshare, 0.25);
    EXPECT_DOUBLE_EQ(we->basket[BASKET_SHARE].dshare, 0.5);
    EXPECT_DOUBLE_EQ(wz->basket[BASKET_SHARE].dshare, 0.0);
    EXPECT_DOUBLE_EQ(static_cast<weight_t *>(s.d->data)->basket[BASKET_SHARE].dshare, 0.75);

    // Only consumers whose counterpart is active share in the database variant.
    Sample other;
    // All four children of a get the same counterpart, so one activity value in the other tree
    // switches the whole group on or off.
    for (treenode_t *n : {s.b, s.c, e, s.a->lastchild})
        n->counterpart = other.b;
    EXPECT_EQ(subtreemath(nullptr), 0);
    other.b->data = makeweight();
    static_cast<weight_t *>(other.b->data)->basket[BASKET_SLOTS].activity = 1;
    // Called for b, yet it is e that gets checked: the recalculation covers the whole sibling
    // group.
    kiv::recomputeweightDB(s.b);
    EXPECT_DOUBLE_EQ(we->basket[BASKET_SHARE].dshare, 0.5);
    static_cast<weight_t *>(other.b->data)->basket[BASKET_SLOTS].activity = 0;
    kiv::recomputeweightDB(s.b);
    // With no active counterpart there is nothing to divide among the siblings, and the fraction
    // becomes 0.
    EXPECT_DOUBLE_EQ(we->basket[BASKET_SHARE].dshare, 0.0);
    treecutbranch(other.tree->root);
    // The branch was just cut, so the root has to be cleared or Sample's destructor would cut the
    // same nodes again.
    other.tree->root = nullptr;
    treecutbranch(s.tree->root);
    s.tree->root = nullptr;
}

TEST(Tree2Weight, CounterUpdates)
{
    weight_t *w = makeweight();
    basket_t &b = w->basket[BASKET_SHARE];
    b.history = 100;
    // Twenty updates of kind 2 shrink the history to a tenth, from 100 to 10. Their amount is 0,
    // so the change comes from the kind alone; the tolerance allows for rounding.
    for (int i = 0; i < 20; ++i) {
        basketupd_t u{0, 2, BASKET_SHARE};
        kiv::updNodeWeight(w, &u);
    }
    EXPECT_NEAR(b.history, 10.0, 1e-9);

    struct Case {
        int kind;
        int start;
        int amount;
        // A member pointer lets one loop check a different counter in each row.
        int basket_t::*field;
        int want;
    };
    // Kinds 1 and 8 stop at zero: 3 - 5 and 2 - 9 both give 0. The other rows are plain sums, such
    // as 5 - 2 = 3 for kind 0.
    const Case cases[] = {
        {1, 3, -5, &basket_t::reserve, 0},     {1, 3, 4, &basket_t::reserve, 7},
        {8, 2, -9, &basket_t::beReserved, 0},  {0, 5, -2, &basket_t::used, 3},
        {3, 1, 2, &basket_t::tallyA, 3},       {5, 1, 2, &basket_t::free, 3},
        {6, 1, 2, &basket_t::tallyB, 3},       {7, 1, 2, &basket_t::lent, 3},
    };
    for (const Case &c : cases) {
        basket_t &x = w->basket[BASKET_OWN];
        x.*c.field = c.start;
        x.history = 1;
        basketupd_t u{c.amount, c.kind, BASKET_OWN};
        kiv::updNodeWeight(w, &u);
        EXPECT_EQ(x.*c.field, c.want) << c.kind;
        EXPECT_EQ(x.history, 1) << "kind " << c.kind << " leaves the history alone";
    }
    // A rise in use also counts into the history, unlike the drop of 2 in the table above: 4 from
    // this update plus 3 from the kind 4 update give 7.
    basketupd_t use{4, 0, BASKET_SLOTS};
    kiv::updNodeWeight(w, &use);
    basketupd_t hist{3, 4, BASKET_SLOTS};
    kiv::updNodeWeight(w, &hist);
    EXPECT_EQ(w->basket[BASKET_SLOTS].history, 7);
    rmweight(w);

    basketupd_t badkind{1, 9, 0};
    basketupd_t badbasket{1, 0, 5};
    weight_t *v = makeweight();
    // The death checks run the failing call in a child process, so v is still whole here and has
    // to be released normally.
    EXPECT_DEATH(kiv::updNodeWeight(v, &badkind), "");
    EXPECT_DEATH(kiv::updNodeWeight(v, &badbasket), "");
    rmweight(v);
}

TEST(Tree2Weight, UpdatesClimbToTheRoot)
{
    kivtest::DaemonLog log;
    Sample s;
    for (treenode_t *n : {s.tree->root, s.a, s.b, s.c, s.d})
        share(n, 1);
    ASSERT_EQ(treemakehashes(s.tree), 0);
    // An update changes the node and its ancestors. 2 through b and twice 5 through c give b 2 and
    // c 10, with 12 on both a and the root, while d is off the path and stays 0.
    updBranchBaskets(s.b, 2, 0, BASKET_SLOTS);
    basketupd_t u{5, 0, BASKET_SLOTS};
    EXPECT_EQ(updNodeParentsByPath(s.tree, "/a/c", &u), 0);
    EXPECT_EQ(updNodeParentsByPath(s.tree, "c", &u), 0);
    auto used = [](treenode_t *n) { return static_cast<weight_t *>(n->data)->basket[BASKET_SLOTS].used; };
    EXPECT_EQ(used(s.tree->root), 12);
    EXPECT_EQ(used(s.a), 12);
    EXPECT_EQ(used(s.b), 2);
    EXPECT_EQ(used(s.c), 10);
    EXPECT_EQ(used(s.d), 0);
    // An unknown path or name is logged and refused before any counter moves, so the root still
    // shows 12.
    EXPECT_EQ(updNodeParentsByPath(s.tree, "/a/x", &u), -1);
    EXPECT_EQ(updNodeParentsByPath(s.tree, "x", &u), -1);
    EXPECT_EQ(used(s.tree->root), 12);
    EXPECT_TRUE(logged(log, LOG_WARNING, "updNodeParentsByPath(): path /a/x unknown by configuration, ignored"));
    EXPECT_TRUE(logged(log, LOG_WARNING, "updNodeParentsByPath(): node x unknown by configuration, ignored"));
    EXPECT_TRUE(logged(log, LOG_DEBUG, ": c /R/a/c priority 0"));
    // Free slots are the total less the use, here 0 - 12 = -12; the figure is not held at zero.
    EXPECT_TRUE(logged(log, LOG_DEBUG, ": total slots 0 use 12 free -12"));

    // The dump logs a lent-to record entered under the node's own path.
    weight_t *wc = static_cast<weight_t *>(s.c->data);
    basket_t *lend = static_cast<basket_t *>(calloc(1, sizeof(basket_t)));
    enqueueLink(wc->lendTo, lend);
    basket_t rec{};
    // The dump prints the peer's path, which the table building above has filled in, and shows
    // reserve as the recalled number.
    rec.peer = s.d;
    rec.lend = 4;
    rec.lent = 2;
    rec.reserve = 1;
    hashinstall(wc->lentTo, s.c->path, &rec);
    // This level is global, so it is raised just around the dump and put back for the tests that
    // follow.
    adjustLogLevel = 1;
    pnode2(s.c, nullptr, "dump");
    adjustLogLevel = 0;
    EXPECT_TRUE(logged(log, LOG_WARNING, "dump: lent2 /R/d lend 4 lent 2 recalled 1"));
    EXPECT_TRUE(logged(log, LOG_WARNING, "dump: borrow 0 use"));
}

TEST(Tree2Weight, DuplicateCopiesConfiguredBasketsOnly)
{
    tree_t *t = treemaketree("R");
    t->root = treemakenode("R", 1, 0);
    t->flags = TREE_FLAG_HYBRID;
    share(t->root, 1);
    treenode_t *a = add(t->root, "a");
    weight_t *wa = share(a, 3);
    a->preferenceLevel = 2;
    basket_t *l = static_cast<basket_t *>(calloc(1, sizeof(basket_t)));
    l->name = strdup("b");
    enqueueLink(wa->lendTo, l);
    // Set to 5 so that the copy can show the difference: it reads 2147483647 there, while the
    // share of 3 is carried over.
    wa->basket[BASKET_LEND].lendLimit = 5;
    enqueueLink(wa->borrowFrom, strdup("b"));
    weight_t *p = makeweight();
    p->priority = 7;
    p->when = static_cast<windoz_t *>(calloc(1, sizeof(windoz_t)));
    p->when->endHour = 5;
    enqueueLink(a->policies, p);
    share(add(a, "b"), 1);
    ASSERT_EQ(treemakehashes(t), 0);

    // The copy comes with its own filled tables, so it can be searched at once, and /R/a/b leads
    // to a node whose parent is the copied a.
    tree_t *c = tree_dup(t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags, TREE_FLAG_HYBRID);
    treenode_t *ca = tree_gimmenode(c, "a");
    ASSERT_NE(ca, nullptr);
    EXPECT_NE(ca, a);
    EXPECT_EQ(ca->preferenceLevel, 2);
    EXPECT_EQ(tree_gimmenode(c, "/R/a/b")->parent, ca);
    weight_t *cw = static_cast<weight_t *>(ca->data);
    EXPECT_EQ(cw->basket[BASKET_SHARE].share, 3);
    EXPECT_EQ(cw->basket[BASKET_LEND].lendLimit, 2147483647);
    // The lending and borrowing lists exist in the copy but are empty, although the source has one
    // entry in each.
    EXPECT_EQ(cw->lendTo->count, 0);
    EXPECT_EQ(cw->borrowFrom->count, 0);
    ASSERT_EQ(ca->policies->count, 1);
    auto *cp = static_cast<weight_t *>(visitLink(ca->policies));
    EXPECT_EQ(cp->priority, 7);
    ASSERT_NE(cp->when, nullptr);
    // The time window is a separate block with the same contents, so the two trees can be removed
    // one after the other without sharing it.
    EXPECT_NE(cp->when, p->when);
    EXPECT_EQ(cp->when->endHour, 5);
    EXPECT_EQ(c->leafs->count, 1);
    EXPECT_EQ(tree_rm(c), 0);
    EXPECT_EQ(tree_rm(t), 0);
}

}  // namespace
