// Weight records of policy-tree nodes: records, share fractions, counter updates,
// the debug dump, and the tree operations that free or copy nodes with their records.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/check.h"
#include <syslog.h>

#include "foundation/libsyslog.h"
#include "reqlang/tree2.h"

extern "C" {
int adjustLogLevel = 0;
}

namespace {

// Largest 32-bit int, so a limit that still holds it caps nothing an int counter can reach.
constexpr int kUnlimited = 2147483647;

// Level-order walk over sibling groups starting with the children of top.
template <typename Fn>
void eachgroup(treenode_t *top, Fn fn)
{
    // The top node itself is never passed to fn. A group is named by its first sibling and
    // followed through right.
    if (top == nullptr || top->firstchild == nullptr)
        return;
    std::vector<treenode_t *> queue;
    size_t head = 0;
    treenode_t *group = top->firstchild;
    for (;;) {
        fn(group);
        // Parents queue up behind fn's call, so groups come out level by level. With R holding a
        // and b, and a holding c, fn gets a's group and then c's. tree_dup relies on a parent's
        // group coming before its children's.
        for (treenode_t *n = group; n != nullptr; n = n->right)
            if (n->firstchild != nullptr)
                queue.push_back(n);
        if (head == queue.size())
            return;
        group = queue[head++]->firstchild;
    }
}

weight_t *wof(treenode_t *n)
{
    return static_cast<weight_t *>(n->data);
}

void freeweightnode(treenode_t *node, void (*rm)(weight_t *))
{
    if (node == nullptr)
        return;
    // freenodeshell releases neither data nor the entries of policies, so both must go first. The
    // node must already be unlinked, since nothing here repairs its neighbours' pointers.
    if (node->data != nullptr)
        rm(wof(node));
    while (weight_t *w = static_cast<weight_t *>(popLink(node->policies)))
        rm(w);
    kiv::freenodeshell(node);
}

int dumplevel()
{
    // A nonzero adjustLogLevel lifts the dump from debug to warning level, where a syslog filter
    // that drops debug output still lets it through.
    return adjustLogLevel != 0 ? LOG_WARNING : LOG_DEBUG;
}

// A copy of a node with a fresh working record and copies of its policies.
treenode_t *copynode(treenode_t *src)
{
    treenode_t *n = treemakenode(src->name, src->version, src->exclusive);
    if (n == nullptr)
        return nullptr;
    n->path = src->path == nullptr ? nullptr : strdup(src->path);
    weight_t *w = makeweight();
    // A null path in the copy counts as a failure only when the source had one. The record is not
    // attached to the node yet, so it is freed separately from the node.
    if ((src->path != nullptr && n->path == nullptr) || w == nullptr) {
        if (w != nullptr)
            rmweight(w);
        treefreenode(n);
        return nullptr;
    }
    // A source without data still yields a copy with a record, holding makeweight's defaults.
    if (src->data != nullptr)
        kiv::wcp(w, wof(src));
    n->data = w;
    kiv::cptimew(n, src);
    return n;
}

}  // namespace

extern "C" {

weight_t *makeweight(void)
{
    // Zeroed memory gives every counter 0 and leaves when null; only the three limits set at the
    // end start elsewhere.
    weight_t *w = static_cast<weight_t *>(calloc(1, sizeof(weight_t)));
    if (w == nullptr)
        return nullptr;
    w->aux1 = initLink();
    w->aux2 = initLink();
    w->aux3 = initLink();
    w->borrowFrom = initLink();
    w->aux4 = initLink();
    w->auxtable = hashmake(11);
    w->lendTo = initLink();
    w->lentTo = hashmake(11);
    if (w->aux1 == nullptr || w->aux2 == nullptr || w->aux3 == nullptr || w->borrowFrom == nullptr
        || w->aux4 == nullptr || w->auxtable == nullptr || w->lendTo == nullptr || w->lentTo == nullptr) {
        rmweight(w);
        return nullptr;
    }
    // These replace calloc's 0, which would otherwise stand as a limit of nothing.
    w->basket[BASKET_SHARE].limit = kUnlimited;
    w->basket[BASKET_BORROW].borrowLimit = kUnlimited;
    w->basket[BASKET_LEND].lendLimit = kUnlimited;
    return w;
}

void rmweight(weight_t *w)
{
    if (w == nullptr)
        return;
    finLink(w->aux1);
    finLink(w->aux2);
    finLink(w->aux3);
    // The strings in borrowFrom belong to the record, so they are freed along with the list.
    freeLink(w->borrowFrom, free);
    finLink(w->aux4);
    if (w->auxtable != nullptr)
        hashfree(w->auxtable, free);
    if (w->lentTo != nullptr)
        hashreffree(w->lentTo);
    if (w->lendTo != nullptr) {
        // The name goes before the basket that points to it. The peer is a reference to a tree
        // node and is left alone.
        while (basket_t *b = static_cast<basket_t *>(popLink(w->lendTo))) {
            free(b->name);
            free(b);
        }
        finLink(w->lendTo);
    }
    free(w->when);
    free(w);
}

int treemath(tree_t *tree, int db)
{
    if (tree == nullptr)
        return 0;
    // The root has no siblings to share with and gets no fraction. The order inside matters:
    // recomputeweightDB overwrites the share fractions that computeweight2 has just set, while the
    // own fractions stay.
    eachgroup(tree->root, [db](treenode_t *first) {
        kiv::computeweight2(first);
        if (db != 0)
            kiv::recomputeweightDB(first);
    });
    return 0;
}

int subtreemath(treenode_t *node)
{
    // Covers the groups below node, not the group node itself belongs to.
    eachgroup(node, [](treenode_t *first) { kiv::computeweight2(first); });
    return 0;
}

int updNodeParents(treenode_t *node, basketupd_t *upd)
{
    // The same amount goes to the node and every ancestor, so an update at /R/a/b reaches b, a and
    // R. A node without a record is passed over, but the climb goes on to the root.
    for (treenode_t *n = node; n != nullptr; n = n->parent)
        if (n->data != nullptr)
            kiv::updNodeWeight(wof(n), upd);
    return 0;
}

int updBranchBaskets(treenode_t *node, int amount, int kind, int basket)
{
    basketupd_t upd{amount, kind, basket};
    return updNodeParents(node, &upd);
}

int updNodeParentsByPath(tree_t *tree, const char *key, basketupd_t *upd)
{
    static const char *const fname = "updNodeParentsByPath()";
    if (tree == nullptr || key == nullptr)
        return -1;
    dak_syslog(LOG_DEBUG, "%s: tree %s by path %s", fname, tree->name, key);
    std::vector<treenode_t *> starts;
    // A slash makes the key a path, anything else a name. The name branch reads a link_t from
    // nodebyname, so the tree must have layout A; under layout B the entry would be the node
    // itself.
    if (strchr(key, '/') != nullptr) {
        treenode_t *n = static_cast<treenode_t *>(hashlookup(tree->nodebypath, key));
        if (n == nullptr) {
            dak_syslog(LOG_WARNING, "%s: path %s unknown by configuration, ignored", fname, key);
            return -1;
        }
        starts.push_back(n);
    } else {
        link_t *l = static_cast<link_t *>(hashlookup(tree->nodebyname, key));
        if (l == nullptr) {
            dak_syslog(LOG_WARNING, "%s: node %s unknown by configuration, ignored", fname, key);
            return -1;
        }
        link_t *cur;
        traverseInit(l, &cur);
        while (treenode_t *n = static_cast<treenode_t *>(traverseLink(&cur)))
            starts.push_back(n);
    }
    // Each start climbs on its own, so an ancestor common to two starts would get the amount
    // twice. With unique names there is one start.
    for (treenode_t *start : starts)
        for (treenode_t *n = start; n != nullptr; n = n->parent) {
            if (n->data != nullptr)
                kiv::updNodeWeight(wof(n), upd);
            // Runs after the update, so the dump shows the new values; the null name leaves the
            // line prefix empty.
            pnode2(n, nullptr, nullptr);
        }
    return 0;
}

int pnode2(treenode_t *node, tree_t *, const char *fname)
{
    if (node == nullptr || node->data == nullptr)
        return 0;
    const char *f = fname == nullptr ? "" : fname;
    const weight_t *w = wof(node);
    int lv = dumplevel();
    dak_syslog(lv, "%s: %s %s priority %d", f, node->name, node->path ? node->path : "", w->priority);
    const basket_t &slots = w->basket[BASKET_SLOTS];
    // Only the root reports slots. Free is derived here, not read from the basket's free field:
    // total 10 and used 4 print as free 6.
    if (node->parent == nullptr)
        dak_syslog(lv, "%s: total slots %d use %d free %d", f, slots.total, slots.used, slots.total - slots.used);
    const basket_t &own = w->basket[BASKET_OWN];
    dak_syslog(lv, "%s: own %d free %d use %d total %d", f, own.own, own.free, own.used, own.total);
    const basket_t &sh = w->basket[BASKET_SHARE];
    dak_syslog(lv,
               "%s: share %d dshare %4.2f planned %d dplanned %4.2f used %d free %d reserve %d beReserved %d "
               "boostForExclusive %d total %d",
               f, sh.share, sh.dshare, sh.planned, sh.dplanned, sh.used, sh.free, sh.reserve, sh.beReserved,
               sh.boostForExclusive, sh.free + sh.used);
    dak_syslog(lv, "%s: borrow %d use", f, w->basket[BASKET_BORROW].used);
    // The node's path is the key into lentTo, so a node whose paths are not built yet gets no
    // lending lines.
    if (node->path != nullptr && w->lendTo != nullptr && w->lentTo != nullptr) {
        link_t *cur;
        traverseInit(w->lendTo, &cur);
        while (traverseLink(&cur) != nullptr) {
            const basket_t *r = static_cast<const basket_t *>(hashlookup(w->lentTo, node->path));
            if (r == nullptr)
                continue;
            const char *peer = r->peer != nullptr && r->peer->path != nullptr ? r->peer->path : "";
            dak_syslog(lv, "%s: lent2 %s lend %d lent %d recalled %d", f, peer, r->lend, r->lent, r->reserve);
        }
    }
    return 0;
}

void treefreenode(treenode_t *node)
{
    freeweightnode(node, rmweight);
}

void treefreenode2(treenode_t *node)
{
    // rmweight2 only forwards to rmweight, so this releases the same things as treefreenode.
    freeweightnode(node, kiv::rmweight2);
}

treenode_t *treecutbranch(treenode_t *node)
{
    // Children are freed before their parent and the result is null, so a caller can assign it
    // over its own pointer to the branch.
    return kiv::cutbranchwith(node, treefreenode);
}

treenode_t *treecutbranch2(treenode_t *node)
{
    return kiv::cutbranchwith(node, treefreenode2);
}

int tree_rm(tree_t *tree)
{
    if (tree == nullptr)
        return 0;
    // Expects layout A with complete tables: non-root nodes are found only through nodebyname,
    // each inside a list that is released before the node.
    while (link_t *l = static_cast<link_t *>(hashpop2(tree->nodebyname, nullptr, 0))) {
        treenode_t *n = static_cast<treenode_t *>(visitLink(l));
        finLink(l);
        if (n != nullptr)
            treefreenode(n);
    }
    // Layout A keeps the root out of nodebyname, so the loop has not freed it. The pointer is
    // cleared before treefreeroot gets the tree.
    treefreenode(tree->root);
    tree->root = nullptr;
    kiv::treefreeroot(tree);
    return 0;
}

tree_t *tree_dup(tree_t *tree)
{
    if (tree == nullptr || tree->root == nullptr)
        return nullptr;
    tree_t *t = treemaketree(tree->name);
    if (t == nullptr)
        return nullptr;
    t->flags = tree->flags;
    bool ok = true;
    t->root = copynode(tree->root);
    if (t->root == nullptr)
        ok = false;
    else
        t->root->tree = t;
    if (ok && t->root->path != nullptr)
        hashinstall(t->nodebypath, t->root->path, t->root);
    eachgroup(tree->root, [&](treenode_t *first) {
        for (treenode_t *s = first; ok && s != nullptr; s = s->right) {
            // The copy keeps the source's path, so the source parent's path finds the copied
            // parent in the new table. Level order ensures that parent is already installed.
            // Children of the root take the new root directly.
            treenode_t *parent = s->parent->parent == nullptr
                ? t->root
                : static_cast<treenode_t *>(hashlookup(t->nodebypath, s->parent->path));
            treenode_t *c = parent == nullptr ? nullptr : copynode(s);
            if (c == nullptr) {
                // Returning ends only this group; eachgroup still calls for later ones, where the
                // cleared flag stops the loop at once.
                ok = false;
                return;
            }
            c->preferenceLevel = s->preferenceLevel;
            c->tree = t;
            treeputchild(parent, c);
            // The source is asked, because the copy has no children yet at this point and would
            // always look like a leaf.
            if (s->firstchild == nullptr)
                pushLink(t->leafs, c);
            if (c->path != nullptr)
                hashinstall(t->nodebypath, c->path, c);
            // The table maps a name to a list, which is created when the name first appears; a
            // repeated name would join the existing list.
            link_t *l = static_cast<link_t *>(hashlookup(t->nodebyname, c->name));
            if (l == nullptr) {
                l = initLink();
                KIV_CHECK(l != nullptr);
                hashinstall(t->nodebyname, c->name, l);
            }
            pushLink(l, c);
        }
    });
    if (!ok) {
        // Every copy made hangs under the new root: release the branch and the tables.
        treecutbranch(t->root);
        t->root = nullptr;
        // The nodes in these lists are already freed, so only the lists are released and their
        // entries are not touched.
        while (link_t *l = static_cast<link_t *>(hashpop2(t->nodebyname, nullptr, 0)))
            finLink(l);
        kiv::treefreeroot(t);
        return nullptr;
    }
    return t;
}

}  // extern "C"

namespace kiv {

void computeweight2(treenode_t *first)
{
    int S = 0;
    int O = 0;
    // The sums must be complete before any fraction is set, hence two passes. Shares 1 and 3 give
    // S = 4 and fractions 0.25 and 0.75.
    for (treenode_t *n = first; n != nullptr; n = n->right) {
        if (n->data == nullptr)
            continue;
        S += wof(n)->basket[BASKET_SHARE].share;
        O += wof(n)->basket[BASKET_OWN].share;
    }
    for (treenode_t *n = first; n != nullptr; n = n->right) {
        if (n->data == nullptr)
            continue;
        basket_t &sh = wof(n)->basket[BASKET_SHARE];
        basket_t &ow = wof(n)->basket[BASKET_OWN];
        // A share of 0 skips the division, so a group with only zero shares gets 0.0 and not 0/0.
        sh.dshare = sh.share > 0 ? static_cast<double>(sh.share) / S : 0.0;
        ow.dshare = ow.share > 0 ? static_cast<double>(ow.share) / O : 0.0;
    }
}

int recomputeweightDB(treenode_t *first)
{
    // The first sibling decides for the whole group: without a counterpart there, the fractions
    // from computeweight2 stay as they are.
    if (first == nullptr || first->counterpart == nullptr)
        return 0;
    auto active = [](treenode_t *n) {
        // Activity is read from the counterpart's slots basket, so that node's data must be a
        // weight_t too.
        return n->counterpart != nullptr && n->counterpart->data != nullptr
            && wof(n->counterpart)->basket[BASKET_SLOTS].activity > 0;
    };
    int S = 0;
    for (treenode_t *n = first; n != nullptr; n = n->right)
        if (n->data != nullptr && active(n))
            S += wof(n)->basket[BASKET_SHARE].share;
    for (treenode_t *n = first; n != nullptr; n = n->right) {
        if (n->data == nullptr)
            continue;
        basket_t &sh = wof(n)->basket[BASKET_SHARE];
        // Inactive nodes drop to 0 and the active ones split the whole. Shares 1, 3 and 4 with the
        // last inactive give S = 4 and fractions 0.25, 0.75 and 0.
        sh.dshare = 0.0;
        if (active(n) && sh.share > 0)
            sh.dshare = static_cast<double>(sh.share) / S;
        dak_syslog(LOG_DEBUG, "%s: node %s shares %d dshares %4.2f total of shares %d", "recomputeweightDB()",
                   n->name, sh.share, sh.dshare, S);
    }
    return 0;
}

void rmweight2(weight_t *w)
{
    rmweight(w);
}

void wcp(weight_t *dst, const weight_t *src)
{
    dst->priority = src->priority;
    // Copies the slots, own and share baskets whole, running counters included, with name and peer
    // as plain pointers. The borrow and lend baskets, lists and tables of dst keep their values.
    for (int i = BASKET_SLOTS; i <= BASKET_SHARE; ++i)
        dst->basket[i] = src->basket[i];
    // Each record frees its own when, so dst needs a separate allocation. A source without one
    // leaves dst's unchanged.
    if (src->when != nullptr) {
        windoz_t *w = static_cast<windoz_t *>(malloc(sizeof(windoz_t)));
        KIV_CHECK(w != nullptr);
        windowcp(w, src->when);
        free(dst->when);
        dst->when = w;
    }
}

void cptimew(treenode_t *dst, treenode_t *src)
{
    link_t *cur;
    traverseInit(src->policies, &cur);
    while (weight_t *p = static_cast<weight_t *>(traverseLink(&cur))) {
        weight_t *w = makeweight();
        KIV_CHECK(w != nullptr);
        wcp(w, p);
        // Walking from the front and enqueueing keeps the copies in document order.
        enqueueLink(dst->policies, w);
    }
}

void updNodeWeight(weight_t *w, const basketupd_t *upd)
{
    // About 0.891, computed once. Twenty kind 2 updates shrink history to a tenth.
    static const double decay = std::pow(10.0, -1.0 / 20.0);
    // Checked before the value indexes the basket array.
    KIV_CHECK(upd->basket >= 0 && upd->basket <= 4);
    KIV_CHECK(upd->kind >= 0 && upd->kind <= 8);
    basket_t &b = w->basket[upd->basket];
    // Counters wrap like the 32-bit additions they are.
    auto add = [](int &v, int a) { v = static_cast<int>(static_cast<unsigned>(v) + static_cast<unsigned>(a)); };
    switch (upd->kind) {
    case 0:
        add(b.used, upd->amount);
        // Only increases count towards history: +3 followed by -3 brings used back to where it was
        // but leaves history 3 higher.
        if (upd->amount > 0)
            b.history += upd->amount;
        break;
    case 1:
        add(b.reserve, upd->amount);
        // Never left below zero: a reserve of 2 with amount -5 ends at 0. beReserved gets the same
        // floor, the other counters do not.
        if (b.reserve < 0)
            b.reserve = 0;
        break;
    case 2:
        // The amount is ignored for this kind.
        b.history *= decay;
        break;
    case 3:
        add(b.tallyA, upd->amount);
        break;
    case 4:
        b.history += upd->amount;
        // Changes history without touching used, and unlike kind 0 accepts a negative amount.
        break;
    case 5:
        add(b.free, upd->amount);
        break;
    case 6:
        add(b.tallyB, upd->amount);
        break;
    case 7:
        add(b.lent, upd->amount);
        break;
    case 8:
        add(b.beReserved, upd->amount);
        if (b.beReserved < 0)
            b.beReserved = 0;
        break;
    }
}

int pnode(treenode_t *node, tree_t *, void *)
{
    // The signature matches treewalk_fn, so this can be handed to a tree walk.
    if (node != nullptr)
        dak_syslog(LOG_DEBUG, "%s: node %s %p", "pnode()", node->name, static_cast<void *>(node));
    return 0;
}

}  // namespace kiv
