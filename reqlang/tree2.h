// Named n-ary trees of consumers and the weight records their nodes carry.
//
// A tree has a root, nodes with ordered children, two look-up tables and a list of
// leaves. The tables come in two layouts, and each reader of them expects one:
//   layout A (treemakehashes): nodebyname maps each non-root name to a link_t that
//     holds the node (names are unique); nodebypath maps each non-root node's full
//     path (/R/a/b) and its path below the root (/a/b) to the node.
//   layout B (treemakehashes2): nodebyname maps every name, the root's included,
//     straight to the node; nodebypath maps every full path, the root's included.
// Policy trees and the hierarchy tree use layout A; tree_free and tree_merge layout B.
//
// Table building keeps no state between calls; nothing here takes a lock, so one
// thread at a time works on a tree.
#pragma once

#include "foundation/hash.h"
#include "foundation/link.h"
#include "foundation/windoz.h"

extern "C" {

struct tree_t;

typedef struct treenode_t {
    char *name;
    int version;  // at least 1
    char *path;   // null until the tables are built
    struct treenode_t *parent;
    struct treenode_t *firstchild;
    struct treenode_t *lastchild;
    struct treenode_t *left;
    struct treenode_t *right;
    void *data;  // owned: weight_t, userprop_t or the caller's record
    struct tree_t *tree;
    link_t *policies;  // owned weight_t records, in document order
    struct treenode_t *counterpart;  // set by callers only
    int preferenceLevel;
    int order;  // level-order ordinal from tree_markOrder
    int exclusive;
} treenode_t;

// distributeby values and flags bits.
#define TREE_DISTRIBUTE_EQUALFREESLOT 1
#define TREE_DISTRIBUTE_EXCLUSIVE 2
#define TREE_DISTRIBUTE_CONSUMEREXCLUSIVE 4
#define TREE_FLAG_HYBRID 4
#define TREE_FLAG_HYBRID_PERMITTED 8

typedef struct tree_t {
    char *name;
    treenode_t *root;
    hash_t *nodebyname;
    hash_t *nodebypath;
    link_t *leafs;  // node references, not owned
    struct tree_t *next;
    link_t *resgroups;  // owned strings
    char *version;
    int distributeby;
    int flags;
    int basevalue;  // -1 when not given
} tree_t;

typedef int (*treewalk_fn)(treenode_t *node, tree_t *tree, void *arg);
typedef int (*treewalk3_fn)(treenode_t *node, tree_t *tree, void *a, void *b, void *arg);
typedef int (*treecmp_fn)(treenode_t *a, treenode_t *b);
typedef int (*treewalk2_fn)(treenode_t *node, tree_t *tree, treecmp_fn cmp);

tree_t *treemaketree(const char *name);
treenode_t *treemakenode(const char *name, int version, int exclusive);
int treecomputesize(void);

treenode_t *treeputchild(treenode_t *parent, treenode_t *child);
treenode_t *treeputchild2(treenode_t *parent, treenode_t *child, treecmp_fn cmp);
treenode_t *treeAddNodeToLeft(treenode_t *node, treenode_t *other);
treenode_t *treeaddchild(treenode_t *parent, treenode_t *child);

int tree_walk(tree_t *tree, treewalk_fn fn, void *arg);
int tree_walk_3(tree_t *tree, treewalk3_fn fn, void *a, void *b, void *arg);
int tree_walk2(tree_t *tree, treewalk2_fn fn, treecmp_fn cmp);
int tree_walkpreorder(tree_t *tree, treewalk_fn fn, void *arg);
int tree_walkdepthfirst(tree_t *tree, treewalk_fn fn, void *arg);
int node_walkdepthfirst(treenode_t *node, tree_t *tree, treewalk_fn fn1, treewalk_fn fn2, void *arg);
int node_walkchildren(treenode_t *node, tree_t *tree, treewalk_fn fn1, treewalk_fn fn2, void *arg);
int tree_walkhashnodes(tree_t *tree, treewalk_fn fn, void *arg);
int tree_walkhashpaths(tree_t *tree, treewalk_fn fn, void *arg);

treenode_t *tree_gimmenode(tree_t *tree, const char *key);
treenode_t *treeLexNext(treenode_t *node);
treenode_t *treeLexNext2(treenode_t *node, treenode_t *top);
tree_t *tree_markOrder(tree_t *tree);

int treemakehashes(tree_t *tree);
int treemakehashes2(tree_t *tree);
int makepaths2(treenode_t *node, tree_t *tree);
int tree_remakeleafs(tree_t *tree);
int tree_makehash(treenode_t *node, tree_t *tree);

int sortChildren(treenode_t *node, tree_t *tree, treecmp_fn cmp);
int tree_simplesort(tree_t *tree, treecmp_fn cmp);

int tree_merge(tree_t *dst, tree_t *src, link_t *added);
void tree_print(tree_t *tree, const char *title);

void treefreenode3(treenode_t *node, void (*fn)(void *));
treenode_t *treecutbranch3(treenode_t *node, void (*fn)(void *));
int tree_free(tree_t *tree, void (*fn)(void *));

// Weight records.

typedef struct basket_t {
    char *name;  // lend-to entries: the borrower's name
    treenode_t *peer;
    int total;
    int free;
    int used;
    int tallyA;
    int tallyB;
    int boostForExclusive;
    int share;
    double dshare;
    int planned;
    double dplanned;
    int limit;
    int cfgReserve;
    int own;
    int lend;
    int lent;
    int lendLimit;
    int borrowLimit;
    double history;
    int reserve;
    int beReserved;
    int activity;
} basket_t;

// Basket indexes.
#define BASKET_SLOTS 0
#define BASKET_OWN 1
#define BASKET_SHARE 2
#define BASKET_BORROW 3
#define BASKET_LEND 4

typedef struct weight_t {
    int priority;
    basket_t basket[5];
    windoz_t *when;
    link_t *aux1;
    link_t *aux2;
    link_t *aux3;
    link_t *borrowFrom;  // owned strings
    link_t *aux4;
    hash_t *auxtable;
    link_t *lendTo;  // owned basket_t
    hash_t *lentTo;  // basket_t by path, entered by callers
} weight_t;

typedef struct basketupd_t {
    int amount;
    int kind;    // 0 to 8
    int basket;  // 0 to 4
} basketupd_t;

extern int adjustLogLevel;

weight_t *makeweight(void);
void rmweight(weight_t *w);
int treemath(tree_t *tree, int db);
int subtreemath(treenode_t *node);
int updNodeParents(treenode_t *node, basketupd_t *upd);
int updBranchBaskets(treenode_t *node, int amount, int kind, int basket);
int updNodeParentsByPath(tree_t *tree, const char *key, basketupd_t *upd);
int pnode2(treenode_t *node, tree_t *tree, const char *fname);

void treefreenode(treenode_t *node);
void treefreenode2(treenode_t *node);
treenode_t *treecutbranch(treenode_t *node);
treenode_t *treecutbranch2(treenode_t *node);
int tree_rm(tree_t *tree);
tree_t *tree_dup(tree_t *tree);

}  // extern "C"

namespace kiv {
// Library-internal steps, reachable for tests.
treenode_t *treeputchild3(treenode_t *parent, treenode_t *child);
treenode_t *treereplacenode(treenode_t *parent, treenode_t *oldnode, treenode_t *newnode);
void treetrim(treenode_t *node);
int makepaths(treenode_t *node, tree_t *tree, void *unused);
int makeleafs(treenode_t *node, tree_t *tree, void *unused);
void treefreeroot(tree_t *tree);
void freetrees(tree_t *list);
void computeweight2(treenode_t *first);
int recomputeweightDB(treenode_t *first);
void rmweight2(weight_t *w);
void wcp(weight_t *dst, const weight_t *src);
void cptimew(treenode_t *dst, treenode_t *src);
void updNodeWeight(weight_t *w, const basketupd_t *upd);
int pnode(treenode_t *node, tree_t *tree, void *unused);

// Frees an unlinked node's policies list (not its entries), name, path and the node;
// its data is the caller's to release first.
void freenodeshell(treenode_t *node);

// Frees a branch children first, each node unlinked and passed to release.
template <typename Release>
treenode_t *cutbranchwith(treenode_t *node, Release release)
{
    if (node == nullptr)
        return nullptr;
    for (treenode_t *c = node->firstchild; c != nullptr;) {
        treenode_t *next = c->right;
        cutbranchwith(c, release);
        c = next;
    }
    treetrim(node);
    release(node);
    return nullptr;
}
}  // namespace kiv
