// Readers of the distribution-policy document ConsumerTrees.xml: the consumer policy
// trees, the consumer hierarchy, administrator names and parameter switches. Each
// read parses the document with libxml2 into its own document and context and frees
// both; none of them tears down libxml2's global state, so other libxml2 users in the
// process are unaffected. A read installs its parser-message handler on the reading
// thread only for the read.
#pragma once

#include "foundation/list.h"
#include "reqlang/tree2.h"

extern "C" {

// One parser message of an error log (a list_t made by the caller), newest first.
typedef struct parser_log_item_t {
    struct parser_log_item_t *forw;
    struct parser_log_item_t *back;
    char *text;  // owned, without a trailing newline
} parser_log_item_t;

// A parameter switch table, ended by an entry whose name is null.
typedef struct policyparam_t {
    const char *name;
    int enable;
} policyparam_t;

extern int maxPreferenceLevel;
extern int enableBorrowOnlyConsumer;

// The trees of a policy document (a file path, or the text itself when istext is not
// 0), chained through next; null when the document fails as a whole. The caller frees
// each tree with tree_rm.
tree_t *xml_makepolicytrees(const char *source, list_t *errlog, int istext, int hybridok);

hash_t *xml_getadmins(const char *path, list_t *errlog, const char *element);
int xml_getpolicyparams(const char *path, policyparam_t *table, list_t *errlog);
int xml_getclusterparams(const char *path, policyparam_t *table, list_t *errlog);
int setpolicyparams(policyparam_t *table, const char *name, const char *value);
int setclusterparams(policyparam_t *table, const char *name, const char *value);
void free_xml_parser_error_log(list_t *log);

windozdef_t *eatTimeSpec(void *element);  // element: an xmlNodePtr
int eatpolicy(void *element, treenode_t *node);
int validateHybrid(treenode_t *node, tree_t *tree, void *unused);

// User properties of the consumer hierarchy tree "consumers".
typedef struct userprop_t {
    hash_t *admins;
    hash_t *users;
    char *executionUser;
    int reclaimTimeout;
    int rebalance;
    int slaBreachAlertMinimum;
    int slaBreachAlertTimeout;
    hash_t *allowedUsers;
    hash_t *allowedGroups;
} userprop_t;

// The hierarchy tree read from the file at path, or null. The caller frees it with
// treecutHbranch on the root, then the tree record.
tree_t *xml_makehierarchytree(const char *path, list_t *errlog);
userprop_t *makeuserprop(void);
void treefreeHnode(treenode_t *node);
treenode_t *treecutHbranch(treenode_t *node);

}  // extern "C"

namespace kiv {
// Internal steps, reachable for tests.
int xmlatoi_(void *element);
double xmlatof_(void *element);
void rmuserprop(userprop_t *p);
int pconsumer(treenode_t *node, tree_t *tree, void *unused);
}  // namespace kiv
