#include "foundation/tree.h"

#include <cstdlib>
#include <cstring>

#include "foundation/check.h"
#include "foundation/link.h"

namespace {

// The walks run out of stack nodes only when the link pool cannot grow; an unfinished
// walk would skip entries (or leak them in bt_free), so that is fatal.
void push(link_t *stack, bt_node_t *node)
{
    KIV_CHECK(pushLink(stack, node) == 0);
}

bt_node_t *pop(link_t *stack)
{
    return static_cast<bt_node_t *>(popLink(stack));
}

// The walk shared by the stack-driven visits: down the left spine, calling descend on
// each node as it is first reached, then back up, calling ascend on each node once its
// left subtree is done; ascend hands back the node's right child, so it may free the
// node. No recursion, so a degenerate tree cannot exhaust the call stack.
template <class Descend, class Ascend>
void stackWalk(bt_node_t *root, Descend descend, Ascend ascend)
{
    link_t stack{};
    bt_node_t *n = root;
    for (;;) {
        if (n != nullptr) {
            descend(n);
            push(&stack, n);
            n = n->left;
            continue;
        }
        n = pop(&stack);
        if (n == nullptr)
            break;
        n = ascend(n);
    }
}

enum class Placed { added, present, noMemory };

// Hangs a new node with a copy of key and value where key belongs, without counting
// it; an empty root takes the entry itself. An equal key leaves the tree alone and
// hands back the value stored under it.
Placed place(bt_node_t *root, const char *key, void *value, void **stored)
{
    if (root->key == nullptr) {
        root->key = strdup(key);
        if (root->key == nullptr)
            return Placed::noMemory;
        root->value = value;
        return Placed::added;
    }
    bt_node_t **slot = nullptr;
    for (bt_node_t *n = root; n != nullptr; n = *slot) {
        int c = strcmp(key, n->key);
        if (c == 0) {
            *stored = n->value;
            return Placed::present;
        }
        slot = c < 0 ? &n->left : &n->right;
    }
    auto *node = static_cast<bt_node_t *>(calloc(1, sizeof(bt_node_t)));
    if (node == nullptr)
        return Placed::noMemory;
    node->key = strdup(key);
    if (node->key == nullptr) {
        free(node);
        return Placed::noMemory;
    }
    node->value = value;
    *slot = node;
    return Placed::added;
}

// Puts one entry of a removed node's subtrees back into the tree; the entry was
// counted already. A failed copy would silently lose the entry, so it is fatal.
int rminsert(const char *key, void *value, void *arg)
{
    void *stored = nullptr;
    KIV_CHECK(place(static_cast<bt_node_t *>(arg), key, value, &stored) == Placed::added);
    return 0;
}

// Gives every entry of the detached subtree below node back to root in post-order,
// freeing each old node and key copy once its entry is back. The walk cuts each
// child from its parent as it descends, so a node whose children are both gone is
// due; no recursion, so a degenerate tree cannot exhaust the call stack.
void reinsertSubtree(bt_node_t *root, bt_node_t *node)
{
    if (node == nullptr)
        return;
    link_t stack{};
    push(&stack, node);
    while (auto *top = static_cast<bt_node_t *>(visitLink(&stack))) {
        if (top->left != nullptr) {
            bt_node_t *child = top->left;
            top->left = nullptr;
            push(&stack, child);
        } else if (top->right != nullptr) {
            bt_node_t *child = top->right;
            top->right = nullptr;
            push(&stack, child);
        } else {
            pop(&stack);
            rminsert(top->key, top->value, root);
            free(top->key);
            free(top);
        }
    }
}

}  // namespace

extern "C" {

bt_node_t *bt_init(void)
{
    return static_cast<bt_node_t *>(calloc(1, sizeof(bt_node_t)));
}

void *bt_insert(bt_node_t *root, const char *key, void *value)
{
    if (root == nullptr || key == nullptr)
        return nullptr;
    void *stored = nullptr;
    switch (place(root, key, value, &stored)) {
    case Placed::added:
        root->count++;
        return value;
    case Placed::present:
        return stored;
    default:
        return nullptr;
    }
}

void *bt_lookup(bt_node_t *root, const char *key)
{
    if (root == nullptr || key == nullptr || root->key == nullptr)
        return nullptr;
    for (bt_node_t *n = root; n != nullptr;) {
        int c = strcmp(key, n->key);
        if (c == 0)
            return n->value;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

int bt_visitinorder(bt_node_t *node, bt_visit_fn fn, void *arg)
{
    if (node == nullptr)
        return 0;
    bt_visitinorder(node->left, fn, arg);
    fn(node->key, node->value, arg);
    bt_visitinorder(node->right, fn, arg);
    return 0;
}

int bt_visitpostorder(bt_node_t *node, bt_visit_fn fn, void *arg)
{
    if (node == nullptr)
        return 0;
    bt_visitpostorder(node->left, fn, arg);
    bt_visitpostorder(node->right, fn, arg);
    fn(node->key, node->value, arg);
    return 0;
}

int bt_visitsinorder(bt_node_t *root, bt_visit_fn fn, void *arg)
{
    auto visit = [fn, arg](bt_node_t *n) {
        fn(n->key, n->value, arg);
        return n->right;
    };
    stackWalk(root, [](bt_node_t *) {}, visit);
    fn(nullptr, nullptr, arg);
    return 0;
}

int bt_visitspreorder(bt_node_t *root, bt_visit_fn fn, void *arg)
{
    auto visit = [fn, arg](bt_node_t *n) { fn(n->key, n->value, arg); };
    stackWalk(root, visit, [](bt_node_t *n) { return n->right; });
    fn(nullptr, nullptr, arg);
    return 0;
}

int bt_free(bt_node_t *root, bt_visit_fn fn)
{
    auto release = [fn](bt_node_t *n) {
        if (fn != nullptr)
            fn(n->key, n->value, nullptr);
        bt_node_t *right = n->right;
        free(n->key);
        free(n);
        return right;
    };
    stackWalk(root, [](bt_node_t *) {}, release);
    if (fn != nullptr)
        fn(nullptr, nullptr, nullptr);
    return 0;
}

void *bt_remove(bt_node_t *root, const char *key)
{
    if (root == nullptr || key == nullptr || root->key == nullptr)
        return nullptr;
    bt_node_t *parent = nullptr;
    bt_node_t *n = root;
    int c;
    while ((c = strcmp(key, n->key)) != 0) {
        parent = n;
        n = c < 0 ? n->left : n->right;
        if (n == nullptr)
            return nullptr;
    }
    void *value = n->value;
    bt_node_t *left = n->left;
    bt_node_t *right = n->right;
    if (parent == nullptr) {
        // The root is the caller's handle: empty it in place and refill it.
        free(root->key);
        root->key = nullptr;
        root->value = nullptr;
        root->left = root->right = nullptr;
    } else {
        (parent->left == n ? parent->left : parent->right) = nullptr;
        free(n->key);
        free(n);
    }
    reinsertSubtree(root, left);
    reinsertSubtree(root, right);
    root->count--;
    return value;
}

}  // extern "C"
