// The reader of consumer policy trees from ConsumerTrees.xml, in the current format
// and in the older format 1.0, and the small readers of the same document.
#include "reqlang/policyxml.h"

#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/libsyslog.h"
#include "foundation/liberr.h"
#include "reqlang/xmlread.h"

using kiv::xmlread::attr;
using kiv::xmlread::named;
using kiv::xmlread::text;

extern "C" {
// Upper bound that eatpreference() applies to every PreferenceLevel. It has to be set before a
// tree is read: while it is still 0, any positive level in the document is logged as bad and
// stored as 0.
int maxPreferenceLevel = 0;
// When nonzero, eatshare() marks a policy that gives Shares by setting own to -2 in its share
// basket, in place of the 0 that otherwise means a plain share ratio.
int enableBorrowOnlyConsumer = 0;
}

namespace {

// The largest 32-bit int, used as the lending limit of a LendTo entry that names none.
constexpr int kUnlimited = 2147483647;
// A consumer element whose last name equals this is skipped with its whole subtree, so the
// document cannot create a node of that name.
constexpr const char *kReserved = "LOST_AND_FOUND";

// Casts back the untyped element pointer that the entry points take in place of a libxml2 type. It
// checks nothing, so the caller must really pass an xmlNodePtr.
xmlNodePtr X(void *p)
{
    return static_cast<xmlNodePtr>(p);
}

// The node's own working record, which newconsumer() stores in data. The records read from policy
// elements are separate and hang on node->policies.
weight_t *W(treenode_t *n)
{
    return static_cast<weight_t *>(n->data);
}

// A new node under parent with a working record; null when memory runs out.
treenode_t *newconsumer(treenode_t *parent, const std::string &name, int version, int exclusive)
{
    treenode_t *n = treemakenode(name.c_str(), version, exclusive);
    if (n == nullptr)
        return nullptr;
    n->data = makeweight();
    if (n->data == nullptr) {
        treefreenode(n);
        return nullptr;
    }
    // The node is attached only once its record exists, so a failure above never leaves a
    // half-made node in the tree.
    if (parent != nullptr)
        treeputchild(parent, n);
    return n;
}

// A new tree whose root is named like it and shares 1.
tree_t *newtree(const char *name)
{
    tree_t *t = treemaketree(name);
    if (t == nullptr)
        return nullptr;
    // The root takes the tree's own name, version 1 and no exclusive flag; consumers read later
    // are put beneath it.
    t->root = newconsumer(nullptr, name, 1, 0);
    if (t->root == nullptr) {
        kiv::treefreeroot(t);
        return nullptr;
    }
    W(t->root)->basket[BASKET_SHARE].share = 1;
    return t;
}

// Frees trees whose tables may be partly built: the nodes through the root's branch,
// then the name lists and the records.
void freetreelist(tree_t *list)
{
    while (list != nullptr) {
        // The successor is saved first because the tree that holds the link is freed below.
        tree_t *next = list->next;
        treecutbranch(list->root);
        // The branch has just been cut, so the pointer is cleared before the tree itself is
        // released and nothing later follows it to freed nodes.
        list->root = nullptr;
        // Each value in the name table is a list of links, so the table is drained entry by entry
        // and every list is finished separately.
        while (link_t *l = static_cast<link_t *>(hashpop2(list->nodebyname, nullptr, 0)))
            finLink(l);
        kiv::treefreeroot(list);
        list = next;
    }
}

// Puts t at the end, so the trees keep their document order. Walking the address of each next
// pointer makes the empty list an ordinary case: the first tree is then stored in list itself.
void append(tree_t *&list, tree_t *t)
{
    tree_t **tail = &list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = t;
}

// Reads the time window of a policy element into w; false (logged) when it is bad.
bool eatwindow(xmlNodePtr e, treenode_t *node, weight_t *w, const char *fname)
{
    // startTime alone decides whether a policy has a window. Without it the policy is accepted
    // with w->when untouched, even if other time attributes are present.
    if (xmlHasProp(e, BAD_CAST "startTime") == nullptr)
        return true;
    windozdef_t *def = eatTimeSpec(e);
    if (def == nullptr) {
        dak_syslog(LOG_DEBUG, "%s: Node %s has bad time-based policy configuration.", fname, node->name);
        return false;
    }
    w->when = mkwindoz_(def);
    // The textual definition is needed only to build the window, so it is released before the
    // result is tested, which covers both outcomes.
    shutwindozdef(def);
    if (w->when == nullptr) {
        dak_syslog(LOG_DEBUG,
                   "%s: Unable to create time window for node %s. Either the definition is invalid or the system "
                   "does not have enough memory.",
                   fname, node->name);
        return false;
    }
    return true;
}

// A value read by xmlatoi_ into field; false (logged as "Bad <what> value") when bad.
bool eatint(xmlNodePtr e, const char *fname, const char *what, int &field)
{
    // xmlatoi_() gives -1 for missing, malformed or negative content, so a single sign test
    // catches them all. The field is written only on success and otherwise keeps its earlier
    // value.
    int v = kiv::xmlatoi_(e);
    if (v < 0) {
        dak_syslog(LOG_DEBUG, "%s: Bad %s value %d", fname, what, v);
        return false;
    }
    field = v;
    return true;
}

// Reads Ownership into the ownership basket. This is a different setting from the Ownership inside
// a SharingPolicy, which eatshare() puts in the share basket. If the element is repeated, the last
// value wins.
bool eatown(xmlNodePtr e, weight_t *w)
{
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next)
        if (named(c, "Ownership") && !eatint(c, "eatown()", "Ownership", w->basket[BASKET_OWN].own))
            return false;
    return true;
}

// Reads a SharingPolicy, where one basket serves two schemes told apart by own. Shares 3 gives
// share 3 with own 0 (or -2 in borrow-only mode), a ratio; Ownership 4 gives share 4 with own -1,
// hybrid owned slots. validateHybrid() later uses the same marks to drop what does not suit the
// tree.
bool eatshare(xmlNodePtr e, weight_t *w)
{
    static const char *const fname = "eatshare()";
    basket_t &b = w->basket[BASKET_SHARE];
    bool ok = true;
    for (xmlNodePtr c = e->children; ok && c != nullptr; c = c->next) {
        int v = 0;
        if (named(c, "Shares")) {
            ok = eatint(c, fname, "Shares", v);
            // An own of -1 shows that an Ownership element came earlier in this policy. The two
            // schemes exclude each other, so the whole policy is refused.
            if (ok && b.own == -1) {
                dak_syslog(LOG_WARNING, "%s: cannot define both share ratio and hybrid owned slots", fname);
                ok = false;
            } else if (ok) {
                b.share = v;
                if (enableBorrowOnlyConsumer != 0)
                    b.own = -2;
            }
        } else if (named(c, "Ownership")) {
            ok = eatint(c, fname, "Ownership", v);
            // The same conflict seen from the other side: a positive share with own still 0 means
            // a plain ratio has been read already.
            if (ok && b.own == 0 && b.share > 0) {
                dak_syslog(LOG_WARNING, "%s: cannot define both share ratio and hybrid owned slots", fname);
                ok = false;
            } else if (ok) {
                // The slot count goes into share, not own, because own serves here only as the
                // marker for the hybrid scheme.
                b.share = v;
                b.own = -1;
            }
        } else if (named(c, "ShareLimit")) {
            ok = eatint(c, fname, "ShareLimit", b.limit);
        } else if (named(c, "Reserve")) {
            ok = eatint(c, fname, "Reserve", b.cfgReserve);
        }
    }
    // A limit has no meaning when neither scheme is set. This waits until all children are read
    // because ShareLimit may come before Shares or Ownership. An Ownership of 0 still keeps its
    // limit, as own is then -1.
    if (b.share == 0 && b.own == 0)
        b.limit = 0;
    return ok;
}

// Empties the lending list. Its entries are baskets that own a separately allocated name, so the
// name is freed before the basket. The list itself stays usable.
void droplendto(weight_t *w)
{
    while (basket_t *b = static_cast<basket_t *>(popLink(w->lendTo))) {
        free(b->name);
        free(b);
    }
}

// Fills one LendTo entry. ConsumerID is required; LendingLimit is optional and leaves the caller's
// default in place. On false the basket stays with the caller, possibly with a name already set.
bool eatlendbasket(xmlNodePtr e, basket_t *b)
{
    static const char *const fname = "eatlendbasket()";
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        std::string t;
        if (named(c, "ConsumerID")) {
            if (!text(c, t))
                continue;
            // A repeated ConsumerID replaces the earlier one, so the old copy is released first.
            // An element with empty text is passed over and does not erase a name already read.
            free(b->name);
            b->name = strdup(t.c_str());
            if (b->name == nullptr)
                return false;
        } else if (named(c, "LendingLimit")) {
            int v = kiv::xmlatoi_(c);
            if (v < 0) {
                dak_syslog(LOG_DEBUG, "%s: Bad lend limit %d defined in %s configuration", fname, v, "LendTo");
                return false;
            }
            b->lend = v;
        }
    }
    if (b->name == nullptr) {
        dak_syslog(LOG_DEBUG, "%s: No borrower defined in %s configuration", fname, "LendTo");
        return false;
    }
    return true;
}

// Reads the overall lending limit and the list of borrowers. Any bad part empties the whole list,
// including entries that were read correctly, so a failed policy never carries half a list.
bool eatlend(xmlNodePtr e, weight_t *w)
{
    static const char *const fname = "eatlend()";
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        if (named(c, "LendingLimit")) {
            if (!eatint(c, fname, "LendingLimit", w->basket[BASKET_LEND].lendLimit)) {
                droplendto(w);
                return false;
            }
        } else if (named(c, "LendTo")) {
            auto *b = static_cast<basket_t *>(calloc(1, sizeof(basket_t)));
            // The basket joins the list before it is filled in. From then on the list owns it, and
            // a failure in eatlendbasket() is cleaned up by droplendto() with the other entries.
            if (b == nullptr || enqueueLink(w->lendTo, b) < 0) {
                free(b);
                dak_syslog(LOG_DEBUG, "%s: Not enough memory when processing %s", fname, "LendingLimit");
                droplendto(w);
                return false;
            }
            // Set before the element is read, so that a LendingLimit given there replaces it and
            // an absent one leaves lending unlimited.
            b->lend = kUnlimited;
            if (!eatlendbasket(c, b)) {
                dak_syslog(LOG_DEBUG, "%s: Bad %s configuration", fname, "LendTo");
                droplendto(w);
                return false;
            }
        }
    }
    return true;
}

// Reads the borrowing limit and the names of lenders. Unlike lendTo, the borrowFrom list holds
// plain strings, so freeing each popped entry is enough. A BorrowFrom without a usable ConsumerID
// is skipped and does not fail the policy.
bool eatborrow(xmlNodePtr e, weight_t *w)
{
    static const char *const fname = "eatborrow()";
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        if (named(c, "BorrowLimit")) {
            if (!eatint(c, fname, "BorrowLimit", w->basket[BASKET_BORROW].borrowLimit)) {
                while (void *s = popLink(w->borrowFrom))
                    free(s);
                return false;
            }
        } else if (named(c, "BorrowFrom")) {
            std::string t;
            xmlNodePtr id = kiv::xmlread::child(c, "ConsumerID");
            if (id != nullptr && text(id, t)) {
                char *s = strdup(t.c_str());
                if (s != nullptr && enqueueLink(w->borrowFrom, s) < 0)
                    free(s);
            }
        }
    }
    return true;
}

// Reads a format 1.0 policy into a new record of the node's policies.
int eat10policy(xmlNodePtr e, treenode_t *node)
{
    static const char *const fname = "eat10policy()";
    weight_t *w = makeweight();
    if (w == nullptr)
        return -1;
    // A bad window or a negative value stops the reading, and the record is discarded as a whole.
    bool ok = eatwindow(e, node, w, fname);
    for (xmlNodePtr c = e->children; ok && c != nullptr; c = c->next) {
        if (named(c, "shares")) {
            int v = kiv::xmlatoi_(c);
            if (v < 0) {
                dak_syslog(LOG_DEBUG, "%s: Bad shares value %d", fname, v);
                ok = false;
            } else {
                w->basket[BASKET_SHARE].share = v;
            }
        } else if (named(c, "ownership")) {
            int v = kiv::xmlatoi_(c);
            if (v < 0) {
                dak_syslog(LOG_DEBUG, "%s: Bad ownership value %d", fname, v);
                ok = false;
            } else {
                w->basket[BASKET_OWN].own = v;
            }
        }
    }
    // The enqueue hands the record over to node->policies. Until it succeeds the record belongs to
    // this function, which must free it on every failure.
    if (!ok || enqueueLink(node->policies, w) < 0) {
        rmweight(w);
        return -1;
    }
    return 0;
}

bool eatconsumerpolicy(xmlNodePtr e, treenode_t *parent);

// Stores the level clamped to the range 0 to maxPreferenceLevel and logs any change. With a
// maximum of 10, 15 becomes 10; unreadable content arrives as -1 and becomes 0.
void eatpreference(xmlNodePtr e, treenode_t *node)
{
    int v = kiv::xmlatoi_(e);
    int stored = v;
    if (v > maxPreferenceLevel)
        stored = maxPreferenceLevel;
    else if (v < 0)
        stored = 0;
    if (stored != v)
        dak_syslog(LOG_ERR, "%s: Node %s has bad PreferenceLevel configuration (%d), set it to (%d).",
                   "eatconsumerpolicy()", node->name, v, stored);
    node->preferenceLevel = stored;
}

// Reads one consumer under parent; false only when memory runs out.
bool eatconsumerpolicy(xmlNodePtr e, treenode_t *parent)
{
    static const char *const fname = "eatconsumerpolicy()";
    std::string full;
    if (!attr(e, "ConsumerName", full)) {
        dak_syslog(LOG_DEBUG, "%s: A child consumer of node %s does not have a name.", fname, parent->name);
        // A consumer that is skipped counts as success, so its siblings are still read. False
        // would make the callers throw away every tree.
        return true;
    }
    std::string name = kiv::xmlread::lastname(full);
    if (name == kReserved) {
        dak_syslog(LOG_WARNING,
                   "%s: cannot create child consumer of node %s with name LOST_AND_FOUND, this name is a keyword "
                   "reserved for internal system use, create a consumer with a different name.",
                   fname, parent->name);
        return true;
    }
    std::string v;
    // A missing version, one below 1, or text that atoi() reads as 0 leaves the consumer at
    // version 1; none of these stops it from being created.
    int version = 1;
    if (!attr(e, "RevisionVersion", v)) {
        dak_syslog(LOG_DEBUG, "%s: A child consumer of node %s does not have a version number.", fname, parent->name);
    } else if ((version = atoi(v.c_str())) < 1) {
        dak_syslog(LOG_DEBUG, "%s: A child consumer of node %s has an invalid version number.", fname, parent->name);
        version = 1;
    }
    // Only the value 1 turns the flag on; anything else, or no attribute, gives 0.
    int exclusive = 0;
    if (!attr(e, "Exclusive", v)) {
        dak_syslog(LOG_DEBUG, "%s: A child consumer of node %s does not have a exclusive number.", fname,
                   parent->name);
    } else if ((exclusive = atoi(v.c_str())) != 1) {
        dak_syslog(LOG_DEBUG, "%s: A child consumer of node %s has an invalid exclusive number.", fname,
                   parent->name);
        exclusive = 0;
    }
    treenode_t *node = newconsumer(parent, name, version, exclusive);
    if (node == nullptr)
        return false;
    // The result of eatpolicy() is not passed on: a policy that cannot be read is dropped by
    // itself and the consumer stays. A failed nested consumer does end the reading, since that
    // means memory has run out.
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        if (named(c, "DistributionPolicies"))
            eatpolicy(c, node);
        else if (named(c, "Consumer")) {
            if (!eatconsumerpolicy(c, node))
                return false;
        } else if (named(c, "PreferenceLevel"))
            eatpreference(c, node);
    }
    return true;
}

// Applies one PolicyParameter to the tree. Names and values are compared without regard to case,
// and unknown names or elements without text are ignored.
void eatparameter(xmlNodePtr e, tree_t *t)
{
    static const char *const fname = "eattree()";
    std::string name, value;
    if (!attr(e, "ParameterName", name) || !text(e, value))
        return;
    if (strcasecmp(name.c_str(), "DistributeBy") == 0) {
        struct {
            const char *value;
            int code;
            const char *shown;
        } const kinds[] = {{"EqualFreeSlot", TREE_DISTRIBUTE_EQUALFREESLOT, "EqualFreeSlot"},
                           {"Exclusive", TREE_DISTRIBUTE_EXCLUSIVE, "Exclusive"},
                           {"ConsumerExclusive", TREE_DISTRIBUTE_CONSUMEREXCLUSIVE, "Consumer Level Exclusive"}};
        // A value that matches no entry leaves distributeby as it was and logs nothing.
        for (const auto &k : kinds)
            if (strcasecmp(value.c_str(), k.value) == 0) {
                t->distributeby = k.code;
                dak_syslog(LOG_INFO, "%s: Policy Parameter DistributeBy is configured as %s in DistributionTree %s",
                           fname, k.shown, t->name);
            }
    } else if (strcasecmp(name.c_str(), "EnableHybrid") == 0) {
        if (strcasecmp(value.c_str(), "Y") == 0) {
            // The flag is set even when hybrid is not permitted. validateHybrid() depends on
            // seeing exactly that combination to clear the share settings of every policy in the
            // tree.
            t->flags |= TREE_FLAG_HYBRID;
            if ((t->flags & TREE_FLAG_HYBRID_PERMITTED) == 0)
                dak_syslog(LOG_WARNING,
                           "%s: cannot define hybrid for all nodes in tree %s, KIV_ADJUST_SHARE_TO_WORKLOAD is not "
                           "configured in kiv.conf, the configuration is ignored.",
                           fname, t->name);
        }
        dak_syslog(LOG_INFO, "%s: Policy Parameter EnableHybrid is configured as %s in DistributionTree %s", fname,
                   value.c_str(), t->name);
    }
}

// Reads the children of one DistributionTree in document order. Empty elements are logged and
// skipped; false is returned only when memory runs out, and the caller then frees the tree, which
// is already in its list.
bool eattree(xmlNodePtr e, tree_t *t)
{
    static const char *const fname = "eattree()";
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        std::string v;
        if (named(c, "ResourceGroupName")) {
            if (!text(c, v)) {
                dak_syslog(LOG_DEBUG, "%s: in tree %s configuration, empty content for %s", fname, t->name,
                           "ResourceGroupName");
                continue;
            }
            // Only the first resource group name is kept; later ones are ignored.
            if (t->resgroups->count == 0) {
                char *s = strdup(v.c_str());
                if (s == nullptr || enqueueLink(t->resgroups, s) < 0) {
                    free(s);
                    return false;
                }
            }
        } else if (named(c, "PolicyParameter")) {
            eatparameter(c, t);
        } else if (named(c, "Consumer")) {
            if (!eatconsumerpolicy(c, t->root))
                return false;
        } else if (named(c, "BaseValue")) {
            if (!text(c, v)) {
                dak_syslog(LOG_DEBUG, "%s: in tree %s configuration, empty content for %s", fname, t->name,
                           "BaseValue");
                continue;
            }
            t->basevalue = atoi(v.c_str());
            dak_syslog(LOG_DEBUG, "%s: in tree %s configuration, content for %s is %d", fname, t->name, "BaseValue",
                       t->basevalue);
        }
    }
    // This must follow the loop: EnableHybrid may stand after the consumers it affects, so
    // policies can be checked only when the tree's flags are final.
    tree_walk(t, validateHybrid, nullptr);
    return true;
}

// Format 1.0 consumers from first onward under parent; false when memory runs out.
bool eat10tree(xmlNodePtr first, treenode_t *parent)
{
    for (xmlNodePtr e = first; e != nullptr; e = e->next) {
        std::string id;
        if (!named(e, "Consumer") || !attr(e, "ConsumerID", id))
            continue;
        // This format is read without revision or exclusive attributes, so every node gets version
        // 1 and is not exclusive.
        treenode_t *node = newconsumer(parent, kiv::xmlread::lastname(id), 1, 0);
        if (node == nullptr)
            return false;
        for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
            if (named(c, "ConsumerPolicy")) {
                eat10policy(c, node);
            } else if (named(c, "Consumer")) {
                // The call takes the first nested Consumer and goes on through its siblings, so
                // one call reads the whole level.
                if (!eat10tree(c, node))
                    return false;
                // Without this break each later sibling would be read again and added to the node
                // twice. It also means that a node's policies are read only up to its first nested
                // Consumer.
                break;
            }
        }
    }
    return true;
}

// Builds the trees of a format 1.0 document. The result is all or nothing: a tree without a name,
// or a lack of memory, frees those already built and returns null. A document with no ConsumerTree
// also gives null.
tree_t *xml_make10policy(xmlNodePtr root)
{
    if (!named(root, "ConsumerTreeConfiguration"))
        return nullptr;
    tree_t *list = nullptr;
    for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
        if (!named(c, "ConsumerTree"))
            continue;
        std::string name;
        tree_t *t = attr(c, "treeName", name) ? newtree(name.c_str()) : nullptr;
        if (t != nullptr && (t->version = strdup("1.0")) == nullptr) {
            freetreelist(t);
            t = nullptr;
        }
        if (t == nullptr) {
            freetreelist(list);
            return nullptr;
        }
        // Once appended, the tree is released through the list, so the failure path below frees it
        // together with the earlier ones.
        append(list, t);
        if (!eat10tree(c->children, t->root)) {
            freetreelist(list);
            return nullptr;
        }
    }
    return list;
}

// The counterpart of xml_make10policy() for the current format, with the same all-or-nothing
// result. The version text from the document is copied into each tree.
tree_t *makecurrent(xmlNodePtr root, const std::string &version, int hybridok)
{
    static const char *const fname = "xml_makepolicytrees()";
    if (!named(root, "DistributionPolicyConfiguration")) {
        dak_syslog(LOG_DEBUG, "%s: Unexpected root element in ConsumerTrees.xml", fname);
        return nullptr;
    }
    tree_t *list = nullptr;
    for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
        if (!named(c, "DistributionTree"))
            continue;
        std::string name;
        tree_t *t = attr(c, "DistributionTreeName", name) ? newtree(name.c_str()) : nullptr;
        if (t != nullptr && (t->version = strdup(version.c_str())) == nullptr) {
            freetreelist(t);
            t = nullptr;
        }
        if (t == nullptr) {
            freetreelist(list);
            return nullptr;
        }
        // The permission has to be in place before eattree(), because both the EnableHybrid
        // parameter and the closing validateHybrid() walk test it.
        if (hybridok != 0)
            t->flags |= TREE_FLAG_HYBRID_PERMITTED;
        append(list, t);
        if (!eattree(c, t)) {
            freetreelist(list);
            return nullptr;
        }
    }
    return list;
}

// Sets the switch called name in a table that ends with a null name. Names must match exactly in
// case, and unknown names change nothing. A null value leaves the table alone and is no error,
// while a null table or name gives -1.
int setswitch(policyparam_t *table, const char *name, const char *value)
{
    if (table == nullptr || name == nullptr) {
        dak_errno = 1;
        return -1;
    }
    if (value == nullptr)
        return 0;
    for (policyparam_t *p = table; p->name != nullptr; ++p)
        if (strcmp(p->name, name) == 0)
            p->enable = strncasecmp(value, "enable", 6) == 0 ? 1 : 0;
    return 0;
}

// Accepts the root element of either format, so parameters and administrators can be read from old
// and current documents alike.
bool knownroot(xmlDocPtr doc)
{
    xmlNodePtr root = xmlDocGetRootElement(doc);
    return named(root, "DistributionPolicyConfiguration") || named(root, "ConsumerTreeConfiguration");
}

// Applies every direct child of the root with the given element name to the table. Switches the
// document does not mention keep their values, so the caller's defaults survive, also when the
// document cannot be parsed, which still returns 0.
int xml_getparams(const char *path, policyparam_t *table, list_t *errlog, const char *element)
{
    xmlDocPtr doc = kiv::xmlread::parse(path, errlog, false);
    if (doc == nullptr)
        return 0;
    if (knownroot(doc))
        for (xmlNodePtr c = xmlDocGetRootElement(doc)->children; c != nullptr; c = c->next) {
            std::string name, value;
            if (!named(c, element) || !attr(c, "ParameterName", name))
                continue;
            xmlChar *t = xmlNodeGetContent(c);
            // This serves cluster parameters too, since both setters do the same work in
            // setswitch().
            setpolicyparams(table, name.c_str(), reinterpret_cast<const char *>(t));
            // The content is a copy made by libxml2 and must be given back through xmlFree() after
            // each element.
            xmlFree(t);
        }
    xmlFreeDoc(doc);
    return 0;
}

}  // namespace

namespace kiv {

// Reads an element's text as a non-negative integer, with -1 for every failure; callers rely on
// this and test only for a negative result. Base 0 lets the prefix choose the radix: "0x10" reads
// as 16 and "010" as 8.
int xmlatoi_(void *element)
{
    std::string t;
    if (!text(X(element), t)) {
        dak_syslog(LOG_ERR, "xmlatoi_: no content  ...");
        return -1;
    }
    char *end = nullptr;
    long long v = strtoll(t.c_str(), &end, 0);
    int low = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
    // An end pointer still at the start means there were no digits, and one that stops before the
    // terminator means trailing text, so "12x" is refused rather than read as 12.
    if (low < 0 || *end != '\0' || end == t.c_str()) {
        dak_syslog(LOG_ERR, "xmlatoi_: the content is not a integer");
        return -1;
    }
    return low;
}

// The floating-point counterpart of xmlatoi_(), with -1.0 for missing, negative or malformed
// content. strtod() follows the process locale, which decides the accepted decimal separator.
double xmlatof_(void *element)
{
    std::string t;
    if (!text(X(element), t)) {
        dak_syslog(LOG_ERR, "%s: no content  ...", "xmlatof_()");
        return -1.0;
    }
    char *end = nullptr;
    double v = strtod(t.c_str(), &end);
    if (v < 0 || *end != '\0' || end == t.c_str()) {
        dak_syslog(LOG_ERR, "%s: the content %s is not a floating point number", "xmlatof_()", t.c_str());
        return -1.0;
    }
    return v;
}

}  // namespace kiv

extern "C" {

// Collects a time window as separately allocated strings, without checking that they are valid
// days or times. Both startTime and endTime are required, the days are optional. The caller owns
// the result and releases it with shutwindozdef().
windozdef_t *eatTimeSpec(void *element)
{
    xmlNodePtr e = X(element);
    // Zeroed memory matters here: fields not yet filled stay null, so a partly built definition
    // can be handed to shutwindozdef() below.
    auto *def = static_cast<windozdef_t *>(calloc(1, sizeof(windozdef_t)));
    if (def == nullptr)
        return nullptr;
    auto keep = [](const std::string &s, char *&field) { return (field = strdup(s.c_str())) != nullptr; };
    // A clock time is split at its first ":" into hour and minute.
    auto clock = [&](const char *name, char *&hour, char *&minute) {
        std::string t;
        if (!attr(e, name, t))
            return false;
        size_t colon = t.find(':');
        if (colon == std::string::npos)
            return false;
        // For "8:30" this stores "8" and "30". A time without a colon is refused, and everything
        // after the first colon goes into the minute.
        return keep(t.substr(0, colon), hour) && keep(t.substr(colon + 1), minute);
    };
    std::string day;
    bool ok = true;
    // A missing or empty day is no error and leaves the field null.
    if (attr(e, "startDay", day) && !day.empty())
        ok = keep(day, def->startDay);
    ok = ok && clock("startTime", def->startHour, def->startMinute);
    if (ok && attr(e, "endDay", day) && !day.empty())
        ok = keep(day, def->endDay);
    ok = ok && clock("endTime", def->endHour, def->endMinute);
    if (!ok) {
        shutwindozdef(def);
        return nullptr;
    }
    return def;
}

// Reads one DistributionPolicies element into a fresh record and adds it to the node's policies. A
// node may collect several, in document order. The first bad section ends the reading and returns
// -1 with the node's list unchanged.
int eatpolicy(void *element, treenode_t *node)
{
    static const char *const fname = "eatpolicy()";
    xmlNodePtr e = X(element);
    weight_t *w = makeweight();
    if (w == nullptr)
        return -1;
    bool ok = eatwindow(e, node, w, fname);
    for (xmlNodePtr c = e->children; ok && c != nullptr; c = c->next) {
        if (named(c, "Priority")) {
            int v = kiv::xmlatoi_(c);
            if (v < 0) {
                dak_syslog(LOG_DEBUG, "%s: Node %s has bad priority configuration.", fname, node->name);
                ok = false;
            } else {
                w->priority = v;
            }
        } else if (named(c, "OwnershipPolicy")) {
            ok = eatown(c, w);
        } else if (named(c, "SharingPolicy")) {
            ok = eatshare(c, w);
        } else if (named(c, "LendingPolicy")) {
            ok = eatlend(c, w);
        } else if (named(c, "BorrowingPolicy")) {
            ok = eatborrow(c, w);
        }
    }
    // The record changes owner only when the enqueue succeeds; in every other case it is freed
    // here.
    if (!ok || enqueueLink(node->policies, w) < 0) {
        rmweight(w);
        return -1;
    }
    return 0;
}

// Removes from each policy of a node the share settings that do not fit the tree's scheme, using
// the own marks left by eatshare(). Nothing is rejected: the settings are zeroed and the policy
// stays in place.
int validateHybrid(treenode_t *node, tree_t *tree, void *)
{
    static const char *const fname = "validateHybrid()";
    if (node == nullptr || tree == nullptr)
        return 0;
    link_t *cur;
    traverseInit(node->policies, &cur);
    while (weight_t *w = static_cast<weight_t *>(traverseLink(&cur))) {
        basket_t &b = w->basket[BASKET_SHARE];
        bool hybrid = (tree->flags & TREE_FLAG_HYBRID) != 0;
        bool permitted = (tree->flags & TREE_FLAG_HYBRID_PERMITTED) != 0;
        if (hybrid && !permitted) {
            // Hybrid was asked for but is not permitted, so share, own and reserve are all
            // cleared. eatparameter() has already logged the warning for the tree.
            b.own = b.cfgReserve = b.share = 0;
        } else if (hybrid) {
            // In a hybrid tree a plain ratio has no place: Shares 3 (share 3, own 0) becomes 0,
            // while Ownership 4 (share 4, own -1) is kept.
            if (b.share > 0 && b.own == 0) {
                dak_syslog(LOG_INFO,
                           "%s: cannot define share ratio for node %s in tree %s, the policy is hybrid, the "
                           "configuration is ignored.",
                           fname, node->name, tree->name);
                b.share = 0;
            }
        } else {
            // In a share-ratio tree it is the reverse. Ownership 4 is cleared in both fields,
            // because share holds its slot count and would otherwise be taken for a ratio of 4.
            if (b.own == -1) {
                dak_syslog(LOG_INFO,
                           "%s: cannot define hybrid owned slots for node %s in tree %s, the policy is share ratio, "
                           "the configuration is ignored.",
                           fname, node->name, tree->name);
                b.own = b.share = 0;
            }
            if (b.cfgReserve != 0) {
                dak_syslog(LOG_INFO,
                           "%s: cannot define reserve for for node %s in tree %s, the policy is share ratio, the "
                           "configuration is ignored.",
                           fname, node->name, tree->name);
                b.cfgReserve = 0;
            }
        }
    }
    return 0;
}

// Parses the document, chooses the reader by its Version element, then finishes each tree with its
// path and name tables and treemath(). The caller owns the returned list. Null stands for a parse
// error, an unusable version or root, a lack of memory, and also a document without trees.
// hybridok sets whether trees may use the hybrid scheme.
tree_t *xml_makepolicytrees(const char *source, list_t *errlog, int istext, int hybridok)
{
    static const char *const fname = "xml_makepolicytrees()";
    xmlDocPtr doc = kiv::xmlread::parse(source, errlog, istext != 0);
    if (doc == nullptr)
        return nullptr;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    tree_t *list = nullptr;
    if (root != nullptr) {
        xmlNodePtr ver = kiv::xmlread::child(root, "Version");
        std::string version;
        if (ver == nullptr) {
            // A document without a Version element is read as format 1.0, but one whose Version is
            // empty yields no trees at all.
            dak_syslog(LOG_DEBUG, "%s: No version info found in ConsumerTrees.xml. Treat it as KIV 1.0 configuration.",
                       fname);
            list = xml_make10policy(root);
        } else if (!text(ver, version)) {
            dak_syslog(LOG_DEBUG, "%s: Empty version element in ConsumerTrees.xml.", fname);
        } else if (version == "1.0") {
            list = xml_make10policy(root);
        } else {
            list = makecurrent(root, version, hybridok);
        }
    }
    // The readers copy text out of the document into strings of their own, so it can go before the
    // trees are finished.
    xmlFreeDoc(doc);
    for (tree_t *t = list; t != nullptr; t = t->next) {
        tree_walk(t, kiv::pnode, nullptr);
        if (treemakehashes(t) < 0) {
            dak_syslog(LOG_ERR, "%s: failed to make path/name hashes for tree %s", fname, t->name);
            // Failure in one tree discards the whole list, including trees already finished, so a
            // caller never gets a partial set.
            freetreelist(list);
            return nullptr;
        }
        treemath(t, 0);
    }
    return list;
}

// Returns the text of the matching elements under the root as the keys of a new hash table, which
// the caller owns. Null means that the document could not be parsed, its root is of neither
// format, or the table could not be made; a document with no matches gives an empty table.
hash_t *xml_getadmins(const char *path, list_t *errlog, const char *element)
{
    xmlDocPtr doc = kiv::xmlread::parse(path, errlog, false);
    if (doc == nullptr)
        return nullptr;
    hash_t *out = nullptr;
    if (knownroot(doc) && (out = hashmake(11)) != nullptr)
        for (xmlNodePtr c = xmlDocGetRootElement(doc)->children; c != nullptr; c = c->next) {
            if (!named(c, element))
                continue;
            xmlChar *t = xmlNodeListGetString(doc, c->children, 1);
            const char *s = t == nullptr ? "" : reinterpret_cast<const char *>(t);
            // The keys form a set: a repeated name is installed once, and the stored 1 is only a
            // non-null mark that lets hashlookup() tell present from absent.
            if (hashlookup(out, s) == nullptr)
                hashinstall(out, s, reinterpret_cast<void *>(1));
            xmlFree(t);
        }
    xmlFreeDoc(doc);
    return out;
}

int xml_getpolicyparams(const char *path, policyparam_t *table, list_t *errlog)
{
    return xml_getparams(path, table, errlog, "PolicyParameter");
}

int xml_getclusterparams(const char *path, policyparam_t *table, list_t *errlog)
{
    return xml_getparams(path, table, errlog, "ClusterParameter");
}

int setpolicyparams(policyparam_t *table, const char *name, const char *value)
{
    return setswitch(table, name, value);
}

int setclusterparams(policyparam_t *table, const char *name, const char *value)
{
    return setswitch(table, name, value);
}

}  // extern "C"
