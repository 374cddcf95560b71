// Unbalanced binary search trees keyed by strings (byte-wise, strcmp order). The tree
// is its root node: the root of an empty tree has a null key, and only the root's
// count is used (the number of entries). Keys are owned copies; values belong to the
// caller. A tree takes no lock; its owner serialises access.
#pragma once

extern "C" {

typedef struct bt_node_t {
    struct bt_node_t *left;   // smaller keys
    struct bt_node_t *right;  // larger keys
    int count;                // in the root: number of entries; 0 elsewhere
    char *key;
    void *value;
} bt_node_t;

// Visit function of the walks: key, value and the walk's argument. The stack-based
// walks and bt_free end with one call with a null key and value.
typedef int (*bt_visit_fn)(const char *key, void *value, void *arg);

// A new empty tree; null when memory cannot be had.
bt_node_t *bt_init(void);

// Stores value under a copy of key. Returns the value now stored under the key: the
// new one, or the one already there (which is kept). Null for a null root or key, or
// when memory runs out (the tree is then unchanged).
void *bt_insert(bt_node_t *root, const char *key, void *value);

// The value stored under key; null when absent.
void *bt_lookup(bt_node_t *root, const char *key);

// Recursive walks (in order: left, node, right; post-order: left, right, node). Every
// node is visited, so an empty tree's root gives one call with a null key. Return 0.
int bt_visitinorder(bt_node_t *node, bt_visit_fn fn, void *arg);
int bt_visitpostorder(bt_node_t *node, bt_visit_fn fn, void *arg);

// Walks with an explicit stack, in order and pre-order, then fn(null, null, arg).
// Return 0.
int bt_visitsinorder(bt_node_t *root, bt_visit_fn fn, void *arg);
int bt_visitspreorder(bt_node_t *root, bt_visit_fn fn, void *arg);

// Calls fn(key, value, null) for each node in order and frees the node and its key
// copy, the root too; then fn(null, null, null). fn may be null. Returns 0.
int bt_free(bt_node_t *root, bt_visit_fn fn);

// Removes the entry of key and returns its value; null when absent (the tree is then
// unchanged). The root record stays the tree's handle, also when it held the key.
void *bt_remove(bt_node_t *root, const char *key);

}  // extern "C"
