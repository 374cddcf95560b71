// The policy tree library: construction, insertion, walks, tables, sorting, merging
// and freeing.
#include "reqlang/tree2.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/check.h"
#include <syslog.h>

#include "foundation/libsyslog.h"

namespace {

// The limits count the slashes but not the closing zero. makepaths uses the first, makepaths2 the
// second.
constexpr int kMaxPathA = 1024;  // layout A
constexpr int kMaxPathB = 255;   // layout B
// Counts the root as a level, and also ends the climb should the parent links ever form a circle.
constexpr int kMaxDepth = 256;

// A null name stays null, so callers must compare with the input to tell this from a lack of
// memory.
char *dupstr(const char *s)
{
    return s == nullptr ? nullptr : strdup(s);
}

// Builds the full path of node into out; false (with an error-level line naming the
// node) when the tree is deeper or the path longer than the layout allows.
bool buildpath(const treenode_t *node, int maxlen, std::string &out, const char *fname)
{
    // The parent links lead from the node to the root, so the names are collected on the way up
    // and written in reverse. A node "a" under the root "r" gets "/r/a".
    std::vector<const treenode_t *> chain;
    for (const treenode_t *n = node; n != nullptr; n = n->parent) {
        if (static_cast<int>(chain.size()) >= kMaxDepth) {
            dak_syslog(LOG_ERR, "%s: consumer %s is deeper than %d levels", fname, node->name, kMaxDepth);
            return false;
        }
        chain.push_back(n);
    }
    out.clear();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '/';
        out += (*it)->name;
    }
    if (static_cast<int>(out.size()) > maxlen) {
        dak_syslog(LOG_ERR, "%s: path of consumer %s is longer than %d characters", fname, node->name, maxlen);
        return false;
    }
    return true;
}

// Path below the root: the full path from its second "/" on.
const char *belowroot(const char *path)
{
    // Skips the leading slash, so "/r/a" gives "/a", while the root's own path "/r" gives null.
    const char *p = strchr(path + 1, '/');
    return p;
}

}  // namespace

extern "C" {

// Makes a tree without a root node. calloc leaves the members null, which lets a half-built tree
// go to treefreeroot when one of the allocations fails.
tree_t *treemaketree(const char *name)
{
    tree_t *t = static_cast<tree_t *>(calloc(1, sizeof(tree_t)));
    if (t == nullptr)
        return nullptr;
    t->name = dupstr(name);
    t->nodebyname = hashmake(111);
    t->nodebypath = hashmake(10);
    t->leafs = initLink();
    t->resgroups = initLink();
    t->basevalue = -1;
    if ((name != nullptr && t->name == nullptr) || t->nodebyname == nullptr || t->nodebypath == nullptr
        || t->leafs == nullptr || t->resgroups == nullptr) {
        kiv::treefreeroot(t);
        return nullptr;
    }
    return t;
}

// Makes an unlinked node without a path. A version below 1 becomes 1, and a null name is accepted.
treenode_t *treemakenode(const char *name, int version, int exclusive)
{
    treenode_t *n = static_cast<treenode_t *>(calloc(1, sizeof(treenode_t)));
    if (n == nullptr)
        return nullptr;
    n->name = dupstr(name);
    n->policies = initLink();
    if ((name != nullptr && n->name == nullptr) || n->policies == nullptr) {
        free(n->name);
        finLink(n->policies);
        free(n);
        return nullptr;
    }
    n->version = version >= 1 ? version : 1;
    n->exclusive = exclusive;
    return n;
}

int treecomputesize(void)
{
    return 0;
}

// Appends the child and returns the node it now follows: the former last sibling, or the parent
// when it is the first child. Only links are set; path, tree and tables are left to the caller.
treenode_t *treeputchild(treenode_t *parent, treenode_t *child)
{
    child->parent = parent;
    child->right = nullptr;
    if (parent->firstchild == nullptr) {
        parent->firstchild = parent->lastchild = child;
        child->left = nullptr;
        return parent;
    }
    // Walks the right links instead of trusting lastchild, so the time taken grows with the number
    // of children.
    treenode_t *last = parent->firstchild;
    while (last->right != nullptr)
        last = last->right;
    last->right = child;
    child->left = last;
    parent->lastchild = child;
    return last;
}

// Puts the child before the first sibling that compares greater, so it lands behind its equals.
// The siblings have to be in cmp order already for the result to be ordered.
treenode_t *treeputchild2(treenode_t *parent, treenode_t *child, treecmp_fn cmp)
{
    for (treenode_t *c = parent->firstchild; c != nullptr; c = c->right)
        if (cmp(child, c) < 0)
            return treeAddNodeToLeft(child, c);
    return treeputchild(parent, child);
}

// Links node directly before other and returns other. With no left neighbour, other must have a
// parent, whose firstchild is then moved. lastchild needs no change, as other still follows node.
treenode_t *treeAddNodeToLeft(treenode_t *node, treenode_t *other)
{
    if (node == nullptr || other == nullptr)
        return nullptr;
    treenode_t *parent = other->parent;
    node->parent = parent;
    node->left = other->left;
    node->right = other;
    if (other->left != nullptr)
        other->left->right = node;
    else
        parent->firstchild = node;
    other->left = node;
    return other;
}

treenode_t *treeaddchild(treenode_t *parent, treenode_t *child)
{
    // The link has to come first, because makepaths builds the path from the parent links. Just
    // the child itself is entered in the tables, not nodes below it.
    treeputchild(parent, child);
    child->tree = parent->tree;
    kiv::makepaths(child, parent->tree, nullptr);
    return parent;
}

}  // extern "C"

namespace kiv {

// Inserts at the front and returns the former first child, or the parent when there was none.
treenode_t *treeputchild3(treenode_t *parent, treenode_t *child)
{
    child->parent = parent;
    child->left = nullptr;
    treenode_t *first = parent->firstchild;
    if (first == nullptr) {
        parent->firstchild = parent->lastchild = child;
        child->right = nullptr;
        return parent;
    }
    child->right = first;
    first->left = child;
    parent->firstchild = child;
    return first;
}

// Gives newnode the place of oldnode among the siblings and returns oldnode, which is neither
// freed nor cleared. Children of oldnode still point to it, and the tables are not touched. Null
// arguments or a wrong parent give null and change nothing.
treenode_t *treereplacenode(treenode_t *parent, treenode_t *oldnode, treenode_t *newnode)
{
    if (parent == nullptr || oldnode == nullptr || newnode == nullptr || oldnode->parent != parent)
        return nullptr;
    newnode->parent = parent;
    newnode->left = oldnode->left;
    newnode->right = oldnode->right;
    if (oldnode->left != nullptr)
        oldnode->left->right = newnode;
    if (oldnode->right != nullptr)
        oldnode->right->left = newnode;
    if (parent->firstchild == oldnode)
        parent->firstchild = newnode;
    if (parent->lastchild == oldnode)
        parent->lastchild = newnode;
    return oldnode;
}

// Takes a node out of its sibling list; its parent pointer, its children and the tables stay as
// they are. The parent's ends are corrected first, while the node's own links still name its
// neighbours.
void treetrim(treenode_t *node)
{
    treenode_t *parent = node->parent;
    if (parent != nullptr) {
        if (parent->firstchild == node) {
            KIV_CHECK(node->left == nullptr);
            parent->firstchild = node->right;
        }
        if (parent->lastchild == node) {
            KIV_CHECK(node->right == nullptr);
            parent->lastchild = node->left;
        }
    }
    if (node->left != nullptr)
        node->left->right = node->right;
    if (node->right != nullptr)
        node->right->left = node->left;
    node->left = node->right = nullptr;
}

}  // namespace kiv

namespace {

// The level-order walk shared by the walk functions: visit(node) returns the
// callback's result; the final call is made by the caller.
template <typename Visit>
int levelorder(tree_t *tree, Visit visit, bool &walked)
{
    // Tells the caller whether the walk reached its end, which decides about the final call with a
    // null node.
    walked = false;
    if (tree == nullptr || tree->root == nullptr)
        return -1;
    walked = true;
    if (tree->root->firstchild == nullptr) {
        int rc = visit(tree->root);
        if (rc < 0)
            walked = false;
        return rc < 0 ? rc : 0;
    }
    std::vector<treenode_t *> queue;
    size_t head = 0;
    treenode_t *group = tree->root;
    for (;;) {
        for (treenode_t *n = group; n != nullptr; n = n->right) {
            // The parent is queued, not its first child, and firstchild is read when the group's
            // turn comes. A callback may therefore reorder the children of the node it is given,
            // as sortChildren does. It must not free the node, whose right link is read after the
            // visit.
            if (n->firstchild != nullptr)
                queue.push_back(n);
            int rc = visit(n);
            if (rc < 0) {
                walked = false;
                return rc;
            }
        }
        // With a root holding a and b, and c under a, the order is root, a, b, c; the walk ends
        // when no queued parent is left.
        if (head == queue.size())
            return 0;
        group = queue[head++]->firstchild;
    }
}

}  // namespace

extern "C" {

}  // extern "C"

namespace {

// A level-order walk with a caller's callback: call(node) for each node, call(null)
// as the final call; a null callback prints the names instead.
template <typename Call>
int walkcalling(tree_t *tree, bool hasfn, Call call)
{
    bool walked;
    int rc = levelorder(
        tree,
        [&](treenode_t *n) {
            if (!hasfn) {
                printf("%s\n", n->name);
                return 0;
            }
            return call(n);
        },
        walked);
    // A negative result from the callback ends the walk and is returned without this final call.
    if (walked && hasfn)
        call(nullptr);
    return rc;
}

}  // namespace

extern "C" {

int tree_walk(tree_t *tree, treewalk_fn fn, void *arg)
{
    // The final call passes null for both node and tree but keeps arg, so callbacks have to accept
    // a null node.
    return walkcalling(tree, fn != nullptr, [&](treenode_t *n) { return fn(n, n ? tree : nullptr, arg); });
}

int tree_walk_3(tree_t *tree, treewalk3_fn fn, void *a, void *b, void *arg)
{
    return walkcalling(tree, fn != nullptr, [&](treenode_t *n) { return fn(n, n ? tree : nullptr, a, b, arg); });
}

int tree_walk2(tree_t *tree, treewalk2_fn fn, treecmp_fn cmp)
{
    return walkcalling(tree, fn != nullptr, [&](treenode_t *n) { return fn(n, n ? tree : nullptr, cmp); });
}

// Visits a parent before its children. The successor is found after the callback returns, so the
// callback must not free the node. Any negative result is returned as -1, not as the callback's
// own value.
int tree_walkpreorder(tree_t *tree, treewalk_fn fn, void *arg)
{
    if (tree == nullptr || tree->root == nullptr || fn == nullptr)
        return -1;
    for (treenode_t *n = tree->root; n != nullptr; n = treeLexNext(n))
        if (fn(n, tree, arg) < 0)
            return -1;
    fn(nullptr, nullptr, arg);
    return 0;
}

// Visits the children before the node itself: from first to last with fn1, from last to first with
// fn2. The first negative result stops the walk and is passed up.
int node_walkdepthfirst(treenode_t *node, tree_t *tree, treewalk_fn fn1, treewalk_fn fn2, void *arg)
{
    if (node == nullptr)
        return 0;
    if (fn1 != nullptr) {
        for (treenode_t *c = node->firstchild; c != nullptr;) {
            // Read before the recursion, because the callback may free the child, as tree_free
            // does.
            treenode_t *next = c->right;
            int rc = node_walkdepthfirst(c, tree, fn1, fn2, arg);
            if (rc < 0)
                return rc;
            c = next;
        }
        int rc = fn1(node, tree, arg);
        if (rc < 0)
            return rc;
    }
    if (fn2 != nullptr) {
        for (treenode_t *c = node->lastchild; c != nullptr;) {
            treenode_t *prev = c->left;
            int rc = node_walkdepthfirst(c, tree, fn1, fn2, arg);
            if (rc < 0)
                return rc;
            c = prev;
        }
        int rc = fn2(node, tree, arg);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// Unlike tree_walk, this makes no final call with a null node.
int tree_walkdepthfirst(tree_t *tree, treewalk_fn fn, void *arg)
{
    if (tree == nullptr)
        return -1;
    return node_walkdepthfirst(tree->root, tree, fn, nullptr, arg);
}

// Covers the direct children alone, and reads the sibling link after the callback, which must
// therefore leave the child in place.
int node_walkchildren(treenode_t *node, tree_t *tree, treewalk_fn fn1, treewalk_fn fn2, void *arg)
{
    if (node == nullptr)
        return 0;
    if (fn1 != nullptr)
        for (treenode_t *c = node->firstchild; c != nullptr; c = c->right) {
            int rc = fn1(c, tree, arg);
            if (rc < 0)
                return rc;
        }
    if (fn2 != nullptr)
        for (treenode_t *c = node->lastchild; c != nullptr; c = c->left) {
            int rc = fn2(c, tree, arg);
            if (rc < 0)
                return rc;
        }
    return 0;
}

// Expects the name table as makepaths fills it, where each value is a list of nodes; makepaths2
// enters the nodes themselves. The order is that of the table, not of the tree.
int tree_walkhashnodes(tree_t *tree, treewalk_fn fn, void *arg)
{
    if (tree == nullptr || tree->nodebyname == nullptr)
        return -1;
    hash_walk_t w;
    hashwalkstart(tree->nodebyname, &w);
    while (link_t *l = static_cast<link_t *>(hashwalk(&w))) {
        link_t *cur;
        traverseInit(l, &cur);
        while (treenode_t *n = static_cast<treenode_t *>(traverseLink(&cur))) {
            if (fn == nullptr) {
                printf("%s\n", n->name);
                continue;
            }
            int rc = fn(n, tree, arg);
            if (rc < 0) {
                hashwalkend(&w);
                return rc;
            }
        }
    }
    hashwalkend(&w);
    if (fn != nullptr)
        fn(nullptr, nullptr, arg);
    return 0;
}

// Calls fn once per table entry. makepaths enters a node under two keys, so the callback then
// meets it twice.
int tree_walkhashpaths(tree_t *tree, treewalk_fn fn, void *arg)
{
    if (tree == nullptr || tree->nodebypath == nullptr)
        return -1;
    hash_walk_t w;
    hashwalkstart(tree->nodebypath, &w);
    while (treenode_t *n = static_cast<treenode_t *>(hashwalk(&w))) {
        if (fn == nullptr) {
            printf("%s\n", n->path);
            continue;
        }
        int rc = fn(n, tree, arg);
        if (rc < 0) {
            hashwalkend(&w);
            return rc;
        }
    }
    hashwalkend(&w);
    if (fn != nullptr)
        fn(nullptr, nullptr, arg);
    return 0;
}

// An empty key or "/" gives the root, a key with a slash is looked up as a path and any other as a
// name. After makepaths both "/r/a" and "/a" find the same node.
treenode_t *tree_gimmenode(tree_t *tree, const char *key)
{
    if (tree == nullptr || key == nullptr)
        return nullptr;
    if (key[0] == '\0' || strcmp(key, "/") == 0)
        return tree->root;
    if (strchr(key, '/') != nullptr)
        return static_cast<treenode_t *>(hashlookup(tree->nodebypath, key));
    // Takes the value as a list of nodes, which is how makepaths enters names.
    link_t *l = static_cast<link_t *>(hashlookup(tree->nodebyname, key));
    return l == nullptr ? nullptr : static_cast<treenode_t *>(visitLink(l));
}

// Gives the next node in parent-first order: the first child, else the right neighbour of the node
// or of its nearest ancestor that has one.
treenode_t *treeLexNext(treenode_t *node)
{
    if (node == nullptr)
        return nullptr;
    if (node->firstchild != nullptr)
        return node->firstchild;
    for (treenode_t *n = node; n != nullptr; n = n->parent)
        if (n->right != nullptr)
            return n->right;
    return nullptr;
}

treenode_t *treeLexNext2(treenode_t *node, treenode_t *top)
{
    if (node == nullptr)
        return nullptr;
    if (node->firstchild != nullptr)
        return node->firstchild;
    if (node->right != nullptr)
        return node->right;
    // The climb stops at top, whose own siblings are not entered. If top has children a and c, and
    // b is under a, then c follows b, and after c comes null.
    for (treenode_t *n = node->parent; n != nullptr && n != top && n->parent != nullptr; n = n->parent)
        if (n->right != nullptr)
            return n->right;
    return nullptr;
}

// Numbers the nodes from 0 level by level, starting at the root. A tree whose root has no children
// is returned without numbering.
tree_t *tree_markOrder(tree_t *tree)
{
    if (tree == nullptr || tree->root == nullptr || tree->root->firstchild == nullptr)
        return tree;
    int ordinal = 0;
    bool walked;
    levelorder(
        tree,
        [&](treenode_t *n) {
            if (n != nullptr)
                n->order = ordinal++;
            return 0;
        },
        walked);
    return tree;
}

}  // extern "C"

namespace {

void clearname_lists(hash_t *byname, bool lists)
{
    char key[8];
    while (true) {
        void *v = hashpop2(byname, key, 0);
        if (v == nullptr)
            break;
        // The lists made by makepaths belong to the table and are freed with their entry; values
        // entered by makepaths2 are nodes and must survive.
        if (lists)
            finLink(static_cast<link_t *>(v));
    }
}

// Empties the leaf list and both tables without freeing a node. lists must match the way the name
// table was filled, so a tree has to stay with either treemakehashes or treemakehashes2.
void resettables(tree_t *tree, bool lists)
{
    while (popLink(tree->leafs) != nullptr) {
    }
    hashempty(tree->nodebypath);
    clearname_lists(tree->nodebyname, lists);
}

}  // namespace

namespace kiv {

// Enters one node in the tables; written as a callback for tree_walk, whose final null node it
// ignores. Names must be unique below the root: a second node with a known name gives -1, which
// stops the walk.
int makepaths(treenode_t *node, tree_t *tree, void *)
{
    if (node == nullptr)
        return 0;
    node->tree = tree;
    // The root is left out of the name table, and further down out of the path table and the leaf
    // list too; it just gets its path.
    if (node->parent != nullptr) {
        if (hashlookup(tree->nodebyname, node->name) != nullptr) {
            dak_syslog(LOG_ERR, "makepaths(): duplicated consumer name %s", node->name);
            return -1;
        }
        link_t *l = initLink();
        if (l == nullptr || pushLink(l, node) < 0) {
            finLink(l);
            return -1;
        }
        hashinstall(tree->nodebyname, node->name, l);
    }
    // A path that is already set is kept, so a node moved elsewhere would need its old path
    // removed first.
    if (node->path == nullptr) {
        std::string p;
        if (!buildpath(node, kMaxPathA, p, "makepaths()"))
            return -1;
        node->path = strdup(p.c_str());
        if (node->path == nullptr)
            return -1;
    }
    if (node->parent == nullptr)
        return 0;
    if (hashlookup(tree->nodebypath, node->path) == nullptr) {
        hashinstall(tree->nodebypath, node->path, node);
        // The second key is the path without the root's name, so "/r/a" can also be found as "/a".
        const char *below = belowroot(node->path);
        if (below != nullptr)
            hashinstall(tree->nodebypath, below, node);
        dak_syslog(LOG_DEBUG, "node %s path %s in table", node->name, node->path);
    }
    if (node->firstchild == nullptr)
        pushLink(tree->leafs, node);
    return 0;
}

// The root does not count as a leaf, even without children.
int makeleafs(treenode_t *node, tree_t *tree, void *)
{
    if (node != nullptr && node->parent != nullptr && node->firstchild == nullptr)
        enqueueLink(tree->leafs, node);
    return 0;
}

// Frees the tree record with its tables and lists, but not the nodes; tree_free releases those
// first.
void treefreeroot(tree_t *tree)
{
    if (tree == nullptr)
        return;
    free(tree->name);
    free(tree->version);
    if (tree->nodebyname != nullptr)
        hashreffree(tree->nodebyname);
    if (tree->nodebypath != nullptr)
        hashreffree(tree->nodebypath);
    finLink(tree->leafs);
    freeLink(tree->resgroups, free);
    free(tree);
}

// Frees what the node itself owns. data is not touched and must be dealt with before.
void freenodeshell(treenode_t *node)
{
    finLink(node->policies);
    free(node->name);
    free(node->path);
    free(node);
}

void freetrees(tree_t *list)
{
    while (list != nullptr) {
        // Read first, since the record holding the link is freed next.
        tree_t *next = list->next;
        treefreeroot(list);
        list = next;
    }
}

}  // namespace kiv

extern "C" {

// The other table layout: the root is entered as well, the name table holds nodes instead of
// lists, and each node has its full path as the only path key. Names may repeat as long as the
// paths differ.
int makepaths2(treenode_t *node, tree_t *tree)
{
    if (node == nullptr)
        return 0;
    node->tree = tree;
    hashinstall(tree->nodebyname, node->name, node);
    if (node->path == nullptr) {
        std::string p;
        if (!buildpath(node, kMaxPathB, p, "makepaths2()"))
            return -1;
        node->path = strdup(p.c_str());
        if (node->path == nullptr)
            return -1;
    }
    treenode_t *there = static_cast<treenode_t *>(hashlookup(tree->nodebypath, node->path));
    // Finding the node itself is no error, so entering it again does no harm.
    if (there != nullptr && there != node) {
        // Siblings with one name: the first stays entered.
        dak_syslog(LOG_ERR, "makepaths2(): duplicated consumer path %s", node->path);
        return -1;
    }
    if (there == nullptr) {
        hashinstall(tree->nodebypath, node->path, node);
        dak_syslog(LOG_DEBUG, "%s: node %s path %s in table", "makepaths2()", node->name, node->path);
    }
    // Here a root without children does count as a leaf.
    if (node->firstchild == nullptr)
        pushLink(tree->leafs, node);
    return 0;
}

int treemakehashes(tree_t *tree)
{
    if (tree == nullptr)
        return 0;
    // The tables must be empty before the walk, or makepaths would take each name from the last
    // run for a duplicate.
    resettables(tree, true);
    return tree_walk(tree, kiv::makepaths, nullptr);
}

int treemakehashes2(tree_t *tree)
{
    if (tree == nullptr)
        return -1;
    resettables(tree, false);
    return tree_walk(
        tree, [](treenode_t *n, tree_t *t, void *) { return makepaths2(n, t); }, nullptr);
}

// Rebuilds the leaf list alone, in parent-first order, and leaves the tables as they are.
int tree_remakeleafs(tree_t *tree)
{
    if (tree == nullptr)
        return -1;
    while (popLink(tree->leafs) != nullptr) {
    }
    return tree_walkpreorder(tree, kiv::makeleafs, nullptr);
}

// Enters a node under the path it already has; a node without one is skipped, and an entry already
// there is kept.
int tree_makehash(treenode_t *node, tree_t *tree)
{
    if (node == nullptr || tree == nullptr || node->path == nullptr)
        return 0;
    if (hashlookup(tree->nodebypath, node->path) == nullptr)
        hashinstall(tree->nodebypath, node->path, node);
    return 0;
}

// An insertion sort on the sibling links: everything left of cand is in order, and cand moves
// before the first node there that is greater. Children valued 2, 3, 1 leave 3 in place, then 1
// goes before 2. Equal children keep their order.
int sortChildren(treenode_t *node, tree_t *tree, treecmp_fn cmp)
{
    if (node == nullptr || tree == nullptr || node->firstchild == nullptr || node->firstchild->right == nullptr)
        return 0;
    treenode_t *cand = node->firstchild->right;
    while (cand != nullptr) {
        // Saved now, because moving cand changes its right link.
        treenode_t *next = cand->right;
        for (treenode_t *s = node->firstchild; s != cand; s = s->right)
            if (cmp(cand, s) < 0) {
                // Trimming first also corrects the parent's lastchild when cand was the last one;
                // treeAddNodeToLeft does not do that.
                kiv::treetrim(cand);
                treeAddNodeToLeft(cand, s);
                break;
            }
        cand = next;
    }
    return 0;
}

int tree_simplesort(tree_t *tree, treecmp_fn cmp)
{
    // The children of a node are sorted when it is visited, before the walk goes on to them, so
    // one walk sorts every level.
    tree_walk2(tree, sortChildren, cmp);
    return 0;
}

// Copies into dst the nodes of src whose paths it lacks; nodes present in both are left as they
// are in dst. src is not changed.
int tree_merge(tree_t *dst, tree_t *src, link_t *added)
{
    if (dst == nullptr || src == nullptr || src->root == nullptr)
        return -1;
    // The root of src must be known in dst by its path. makepaths2 enters the root in that table,
    // makepaths does not.
    if (src->root->path == nullptr || hashlookup(dst->nodebypath, src->root->path) == nullptr)
        return -1;
    std::vector<treenode_t *> stack;
    treenode_t *group = src->root;
    for (;;) {
        for (treenode_t *n = group; n != nullptr; n = n->right) {
            // Stacked before the tests below, so that the children of a node already in dst are
            // still looked at. A parent is handled before its children, and so its copy can be
            // found by path when they come.
            if (n->firstchild != nullptr)
                stack.push_back(n->firstchild);
            if (n->path == nullptr || hashlookup(dst->nodebypath, n->path) != nullptr)
                continue;
            treenode_t *parent = n->parent == nullptr
                ? nullptr
                : static_cast<treenode_t *>(hashlookup(dst->nodebypath, n->parent->path));
            if (parent == nullptr)
                continue;
            treenode_t *copy = treemakenode(n->name, n->version, n->exclusive);
            KIV_CHECK(copy != nullptr);
            copy->path = strdup(n->path);
            KIV_CHECK(copy->path != nullptr);
            // The pointer is shared, not the data copied, so at most one of the two trees may be
            // freed with a function that releases it.
            copy->data = n->data;
            copy->tree = dst;
            treeputchild(parent, copy);
            // Enters the copy under its full path at once, for its children to find; the name
            // table and the leaf list of dst are not updated.
            hashinstall(dst->nodebypath, copy->path, copy);
            if (added != nullptr)
                pushLink(added, copy);
        }
        if (stack.empty())
            return 0;
        group = stack.back();
        stack.pop_back();
    }
}

void tree_print(tree_t *tree, const char *title)
{
    if (tree == nullptr || tree->root == nullptr) {
        dak_syslog(LOG_INFO, "tree_print(): no root");
        return;
    }
    if (tree->root->firstchild == nullptr) {
        dak_syslog(LOG_INFO, "tree_print(): no child");
        return;
    }
    char buf[2048];
    buf[0] = '\0';
    size_t len = 0;
    bool walked;
    levelorder(
        tree,
        [&](treenode_t *n) {
            if (n != nullptr && len < sizeof(buf) - 1) {
                int w = snprintf(buf + len, sizeof(buf) - len, " %s ", n->name);
                // snprintf returns the length it wanted, not what it wrote. With len 2040 and w 12
                // the sum 2052 is cut to 2047, so the remaining size cannot wrap around, and later
                // names are skipped.
                len = w < 0 ? len : std::min(sizeof(buf) - 1, len + static_cast<size_t>(w));
            }
            return 0;
        },
        walked);
    dak_syslog(LOG_WARNING, "tree_print(): %s, %s", title == nullptr ? "" : title, buf);
}

// Hands data to fn before the node goes. The node is not unlinked, so its neighbours, parent and
// children must no longer be followed to it.
void treefreenode3(treenode_t *node, void (*fn)(void *))
{
    if (node == nullptr)
        return;
    if (node->data != nullptr && fn != nullptr)
        fn(node->data);
    kiv::freenodeshell(node);
}

treenode_t *treecutbranch3(treenode_t *node, void (*fn)(void *))
{
    return kiv::cutbranchwith(node, [fn](treenode_t *n) { treefreenode3(n, fn); });
}

int tree_free(tree_t *tree, void (*fn)(void *))
{
    if (tree == nullptr)
        return -1;
    // The tables may hold a node twice or miss a cut branch: empty them, then free
    // what the root reaches, children first.
    hashempty(tree->nodebypath);
    hashempty(tree->nodebyname);
    if (tree->root != nullptr) {
        treenode_t *root = tree->root;
        node_walkdepthfirst(
            root, tree,
            [](treenode_t *n, tree_t *, void *arg) {
                // The walk passes its callbacks a single void pointer, so fn travels through it
                // and is cast back here. Freeing inside the walk works because the children come
                // first and the next sibling is read beforehand.
                treefreenode3(n, reinterpret_cast<void (*)(void *)>(arg));
                return 0;
            },
            nullptr, reinterpret_cast<void *>(fn));
        tree->root = nullptr;
    }
    // Frees the tree record too, so the caller's pointer is invalid afterwards.
    kiv::treefreeroot(tree);
    return 0;
}

}  // extern "C"
