// The reader of the consumer hierarchy tree "consumers" with its user properties.
#include <string.h>
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "foundation/libsyslog.h"
#include "reqlang/policyxml.h"
#include "reqlang/xmlread.h"

using kiv::xmlread::attr;
using kiv::xmlread::named;
using kiv::xmlread::text;

namespace {

// The cast holds only for nodes whose data came from makeuserprop. Nodes built by newconsumer have
// a non-null record, so the readers here use the result unchecked; treefreeHnode may pass on a
// null one, which rmuserprop accepts.
userprop_t *P(treenode_t *n)
{
    return static_cast<userprop_t *>(n->data);
}

// Enters name in table unless present; the value refers back to the record.
void enter(hash_t *table, const std::string &name, userprop_t *p)
{
    // The first entry of a name stays and a repeat is dropped; an empty name is never looked up.
    if (!name.empty() && hashlookup(table, name.c_str()) == nullptr)
        hashinstall(table, name.c_str(), p);
}

// Splits on commas alone. Empty pieces vanish but blanks stay part of a name: "a,,b" enters "a"
// and "b", while "a, b" enters "a" and " b".
void enterlist(hash_t *table, const std::string &list, userprop_t *p)
{
    // strtok_r writes terminators into the text it scans, so it gets a copy and the caller's
    // string stays whole.
    std::string copy = list;
    char *save = nullptr;
    for (char *tok = strtok_r(copy.data(), ",", &save); tok != nullptr; tok = strtok_r(nullptr, ",", &save))
        enter(table, tok, p);
}

// The first user given wins; later calls for the same record change nothing. The record owns the
// copy and rmuserprop frees it.
void setexecutionuser(userprop_t *p, const std::string &user)
{
    if (p->executionUser == nullptr)
        p->executionUser = strdup(user.c_str());
}

// Links the node to its parent as the last step, so a failure leaves the parent unchanged. A null
// parent is how the root is made.
treenode_t *newconsumer(treenode_t *parent, const std::string &name)
{
    treenode_t *n = treemakenode(name.c_str(), 1, 0);
    if (n == nullptr)
        return nullptr;
    n->data = makeuserprop();
    if (n->data == nullptr) {
        // The data is still null at this point, and treefreeHnode copes with that.
        treefreeHnode(n);
        return nullptr;
    }
    if (parent != nullptr)
        treeputchild(parent, n);
    return n;
}

// Applies the known child elements to the node's record. Whatever is absent, unknown or without
// text keeps the value makeuserprop gave it, or that an earlier element set.
void eatconsumerprop(xmlNodePtr e, treenode_t *node)
{
    userprop_t *p = P(node);
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        std::string t;
        if (c->type != XML_ELEMENT_NODE || !text(c, t))
            continue;
        int v;
        if (named(c, "AllowedExecutionUsers"))
            enterlist(p->allowedUsers, t, p);
        else if (named(c, "AllowedExecutionGroups"))
            enterlist(p->allowedGroups, t, p);
        else if (named(c, "ExecutionUser"))
            setexecutionuser(p, t);
        else if (named(c, "ReclamationTimeout")) {
            // A negative number is ignored here, so the earlier value survives; eat10hierarchy
            // instead resets the timeout to 0.
            if ((v = kiv::xmlatoi_(c)) >= 0)
                p->reclaimTimeout = v;
        } else if (named(c, "Rebalance")) {
            // Rebalancing starts at 1 and only the exact text "false" turns it off.
            if (t == "false")
                p->rebalance = 0;
        } else if (named(c, "SLABreachAlertTimeout")) {
            if ((v = kiv::xmlatoi_(c)) >= 0)
                p->slaBreachAlertTimeout = v;
        } else if (named(c, "SLABreachAlertMinimum")) {
            if ((v = kiv::xmlatoi_(c)) >= 0)
                p->slaBreachAlertMinimum = v;
        }
    }
}

// false only when memory runs out.
bool eatconsumerhierarchy(xmlNodePtr e, treenode_t *parent)
{
    static const char *const fname = "eatconsumerhierarchy()";
    std::string full;
    if (!attr(e, "ConsumerName", full)) {
        dak_syslog(LOG_DEBUG, "%s: In the hierarchy tree, a child consumer of node %s does not have a name.", fname,
                   parent->name);
        // Skipping a consumer also skips everything nested in it, but it counts as success so that
        // its siblings are still read.
        return true;
    }
    // The checks below and the new node use this derived name, not the full attribute.
    std::string name = kiv::xmlread::lastname(full);
    if (name == "LOST_AND_FOUND") {
        dak_syslog(LOG_WARNING,
                   "%s: cannot create child consumer of node %s with name LOST_AND_FOUND, this name is a keyword "
                   "reserved for internal system use, create the consumer with a different name.",
                   fname, parent->name);
        return true;
    }
    if (name.find(' ') != std::string::npos) {
        dak_syslog(LOG_WARNING,
                   "%s: cannot create consumer '%s' due to space in its name, this name is invalid, create the "
                   "consumer with a different name.",
                   fname, name.c_str());
        return true;
    }
    // The node hangs in the tree before its children are read. If one of them fails, the partial
    // branch is therefore reachable from the root and freehtree can release it.
    treenode_t *node = newconsumer(parent, name);
    if (node == nullptr)
        return false;
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        if (named(c, "ConsumerProperties"))
            eatconsumerprop(c, node);
        else if (named(c, "Consumer") && !eatconsumerhierarchy(c, node))
            return false;
    }
    return true;
}

// Reads one level and recurses for the next. Entries of one name under the same parent share a
// node: their admins and users add up, the last reclaimTimeout counts, and the first ExecutionUser
// stays.
bool eat10hierarchy(xmlNodePtr e, treenode_t *parent)
{
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        std::string id;
        if (!named(c, "Consumer") || !attr(c, "ConsumerID", id))
            continue;
        std::string name = kiv::xmlread::lastname(id);
        treenode_t *node = nullptr;
        // Only direct children of this parent are compared, so the same name under another parent
        // gets a node of its own.
        for (treenode_t *k = parent->firstchild; k != nullptr && node == nullptr; k = k->right)
            if (name == k->name)
                node = k;
        if (node == nullptr && (node = newconsumer(parent, name)) == nullptr)
            return false;
        userprop_t *p = P(node);
        std::string rt;
        if (attr(c, "reclaimTimeout", rt)) {
            // atoi gives 0 for text that is no number, which passes silently; "-5" is logged and
            // then stored as 0.
            p->reclaimTimeout = atoi(rt.c_str());
            if (p->reclaimTimeout < 0) {
                dak_syslog(LOG_DEBUG,
                           "eat10hierarchy(): invalid %s reclaimTimeout specified for consumer %s, feature disabled",
                           rt.c_str(), name.c_str());
                p->reclaimTimeout = 0;
            }
        }
        for (xmlNodePtr k = c->children; k != nullptr; k = k->next) {
            std::string t;
            if (named(k, "Admin") && text(k, t))
                enter(p->admins, t, p);
            else if (named(k, "User") && text(k, t))
                enter(p->users, t, p);
            else if (named(k, "ExecutionUser") && text(k, t))
                setexecutionuser(p, t);
        }
        if (!eat10hierarchy(c, node))
            return false;
    }
    return true;
}

// Order matters: the branch is cut first, while the root still leads to each node and its record,
// then the name index is emptied, and the tree itself goes last.
void freehtree(tree_t *t)
{
    treecutHbranch(t->root);
    t->root = nullptr;
    while (link_t *l = static_cast<link_t *>(hashpop2(t->nodebyname, nullptr, 0)))
        finLink(l);
    kiv::treefreeroot(t);
}

// Reads the document into t; false when the hierarchy fails as a whole.
bool readhierarchy(xmlDocPtr doc, tree_t *t)
{
    static const char *const fname = "xml_makehierarchytree()";
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr)
        return false;
    xmlNodePtr ver = kiv::xmlread::child(root, "Version");
    std::string version;
    // A missing Version element selects the 1.0 format, but one that is present without text
    // rejects the document.
    if (ver == nullptr) {
        dak_syslog(LOG_DEBUG, "%s: No version info found in ConsumerTrees.xml. Treat it as KIV 1.0 configuration.",
                   fname);
        version = "1.0";
    } else if (!text(ver, version)) {
        dak_syslog(LOG_DEBUG, "%s: Empty version element in ConsumerTrees.xml.", fname);
        return false;
    }
    if ((t->version = strdup(version.c_str())) == nullptr)
        return false;
    // Only the exact text "1.0" leads to the old format; any other version is read as the newer
    // one.
    if (version == "1.0") {
        if (!named(root, "ConsumerTreeConfiguration"))
            return false;
        for (xmlNodePtr c = root->children; c != nullptr; c = c->next)
            if (named(c, "ConsumerTree") && !eat10hierarchy(c, t->root))
                return false;
        // One name may stand under two parents here; the links stay complete.
        if (treemakehashes(t) < 0)
            dak_syslog(LOG_ERR, "xml_make10hierarchy(): faile to make path/name hashes for hierarchy tree.");
        return true;
    }
    if (!named(root, "DistributionPolicyConfiguration"))
        return false;
    // Without a ConsumerHierarchy element the tree keeps just its root, and reading goes on as
    // normal.
    if (xmlNodePtr h = kiv::xmlread::child(root, "ConsumerHierarchy"))
        for (xmlNodePtr c = h->children; c != nullptr; c = c->next)
            if (named(c, "Consumer") && !eatconsumerhierarchy(c, t->root))
                return false;
    // Here failed hashes reject the whole document, whereas the 1.0 branch logs the failure and
    // keeps the tree.
    if (treemakehashes(t) < 0) {
        dak_syslog(LOG_ERR, "%s: faile to make path/name hashes for hierarchy tree.", fname);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// calloc leaves the pointers null and the timeouts 0; rebalance is the one setting that starts at
// 1. The result is a complete record or null.
userprop_t *makeuserprop(void)
{
    auto *p = static_cast<userprop_t *>(calloc(1, sizeof(userprop_t)));
    if (p == nullptr)
        return nullptr;
    p->admins = hashmake(11);
    p->users = hashmake(11);
    p->allowedUsers = hashmake(11);
    p->allowedGroups = hashmake(11);
    p->rebalance = 1;
    if (p->admins == nullptr || p->users == nullptr || p->allowedUsers == nullptr || p->allowedGroups == nullptr) {
        kiv::rmuserprop(p);
        return nullptr;
    }
    return p;
}

// The record is reached through the node, so it must be released before the node.
void treefreeHnode(treenode_t *node)
{
    if (node == nullptr)
        return;
    kiv::rmuserprop(P(node));
    kiv::freenodeshell(node);
}

// Passing treefreeHnode makes the cut release the property records along with the nodes.
treenode_t *treecutHbranch(treenode_t *node)
{
    return kiv::cutbranchwith(node, treefreeHnode);
}

// Returns a complete tree or null, never a partly read one. The root exists before parsing because
// the readers attach consumers to it.
tree_t *xml_makehierarchytree(const char *path, list_t *errlog)
{
    tree_t *t = treemaketree("consumers");
    if (t == nullptr)
        return nullptr;
    t->root = newconsumer(nullptr, "consumers");
    if (t->root == nullptr) {
        // No root was made, so there is no branch to cut and freehtree is not needed.
        kiv::treefreeroot(t);
        return nullptr;
    }
    xmlDocPtr doc = kiv::xmlread::parse(path, errlog, false);
    // The test for null comes first, so readhierarchy never sees a missing document.
    bool ok = doc != nullptr && readhierarchy(doc, t);
    if (doc != nullptr)
        xmlFreeDoc(doc);
    if (!ok) {
        freehtree(t);
        return nullptr;
    }
    // The tree is logged only once reading has succeeded.
    tree_walk(t, kiv::pconsumer, nullptr);
    return t;
}

}  // extern "C"

namespace kiv {

// Accepts null. Table values point back to p itself, so p is freed once, after the tables.
void rmuserprop(userprop_t *p)
{
    if (p == nullptr)
        return;
    hashreffree(p->admins);
    hashreffree(p->users);
    hashreffree(p->allowedUsers);
    hashreffree(p->allowedGroups);
    free(p->executionUser);
    free(p);
}

// Callback for tree_walk that logs one consumer. It returns 0 in every case, also for a node
// without a record.
int pconsumer(treenode_t *node, tree_t *tree, void *)
{
    static const char *const fname = "pconsumer()";
    if (node == nullptr || tree == nullptr || node->data == nullptr)
        return 0;
    userprop_t *p = P(node);
    // Turns null into empty text and keeps at most 255 characters of a log field.
    auto cut = [](const char *s) { return std::string(s == nullptr ? "" : s).substr(0, 255); };
    dak_syslog(LOG_INFO, "%s: consumer %s %s:", fname, cut(node->name).c_str(), cut(node->path).c_str());
    auto names = [&](hash_t *table, const char *what) {
        // An empty table logs nothing, not even a count of 0.
        if (table->count == 0)
            return;
        dak_syslog(LOG_INFO, "%s: Number of %s is %d", fname, what, table->count);
        hash_walk_t w;
        char key[256];
        hashwalkstart(table, &w);
        while (hashwalk2(&w, key, sizeof(key)) != nullptr)
            dak_syslog(LOG_INFO, "%s: %s", fname, key);
        hashwalkend(&w);
    };
    names(p->admins, "admins");
    names(p->users, "users");
    if (p->executionUser != nullptr)
        dak_syslog(LOG_INFO, "%s: Execution user is %s", fname, cut(p->executionUser).c_str());
    return 0;
}

}  // namespace kiv
