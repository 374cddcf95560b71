/*
 * Builds, copies, searches, prints and serialises trees of hardware objects, where a node has a
 * type, an index, an array of attributes and an array of children. Both arrays use one growable
 * container: attributes lie in it by value, children as pointers to separately allocated nodes,
 * and the container's fini callback makes releasing a node release its whole subtree. The copying
 * functions fill a fresh root recursively, in full, filtered by type or trimmed to a CPU list.
 * xtree_xdr picks encoder or decoder by stream direction. A node needs xtree_init before use, and
 * a heap node ends with xtree_destroy.
 */
#include "baselib/xtree.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/params.h"
#include "baselib/sizeunits.h"
#include "wire/libxdr.h"

namespace {

// Deeper trees than this are refused on decode: a host's topology is a handful of
// levels, and each level costs a stack frame.
constexpr int kMaxDecodeDepth = 64;
// Elements added per growth of an attribute or child array, so capacities run 5, 10, 15.
constexpr int kStep = 5;
constexpr int kLogDebug2 = 9;

// One row per value type. size is the value's fixed length on the wire and counts only where
// xdrsize is null; a string's length depends on its content, so it has a function instead.
struct XTypeInfo {
    const char *name;
    int (*assign)(xdata *, int, ...);
    void (*free)(xdata *);
    int size;
    int (*xdrsize)(xdata *);
    bool_t (*xdr)(XDR *, xdata *);
};

// The type number is the row index, so the order of rows is part of the wire format: a new type
// goes at the end, and kTypes follows by itself.
const XTypeInfo xtypeinfo[] = {
    {"unknown", nullptr, nullptr, 0, nullptr, default_xdr},
    {"int", default_assign, default_free, 4, nullptr, default_xdr},
    {"unsigned int", default_assign, default_free, 4, nullptr, default_xdr},
    {"float", default_assign, default_free, 4, nullptr, default_xdr},
    {"long64", default_assign, default_free, 8, nullptr, default_xdr},
    {"string", default_assign, default_free, 0, xdata_xdrsize_string, xdata_xdr_string},
};
constexpr int kTypes = sizeof(xtypeinfo) / sizeof(xtypeinfo[0]);

struct Named {
    int id;
    const char *name;
};

// The numbers rise from the outer to the inner levels down to PU, and xtree_getSpecificNode relies
// on that order to stop a search early.
const Named objtypes[] = {
    {1, "Cluster"}, {2, "Host"}, {3, "NUMA"},  {4, "Socket"}, {5, "Cache"},
    {6, "core"},    {7, "PU"},   {8, "Group"}, {9, "Bridge"}, {10, "PCI Device"},
};

const Named keynames[] = {
    {1, "Name"}, {2, "Flags"}, {3, "Cache Size"}, {4, "Node Memory"}, {5, "Node Used Memory"},
    {6, "L"},    {7, "Bind Enable"}, {8, "Node in-use"},
};

// Linear search with the table length taken from its type. An id without a row gives a printable
// word and not null, so callers can pass the result straight to a %s.
template <size_t N>
const char *lookup(const Named (&table)[N], int id)
{
    for (const Named &n : table)
        if (n.id == id)
            return n.name;
    return "UNKNOWN";
}

// Widens to size_t before multiplying, so a large array does not overflow int. There is no bounds
// check: the callers keep i below count, or equal to count once they have made sure of the
// capacity.
void *elementAt(xarray *a, int i)
{
    return static_cast<char *>(a->objs) + static_cast<size_t>(i) * static_cast<size_t>(a->size);
}

// A child slot holds a pointer to a node, not the node, hence the second dereference. The result
// stays valid when the array grows, unlike the address of the slot.
xtree *childAt(xtree *node, int i)
{
    return *static_cast<xtree **>(elementAt(&node->children, i));
}

bool_t decodeNode(XDR *xdrs, xtree *node, int depth);

// A zeroed, initialised heap root for the copying functions; null without memory.
xtree *newRoot()
{
    xtree *root = static_cast<xtree *>(std::calloc(1, sizeof(xtree)));
    if (root != nullptr)
        xtree_init(root);
    return root;
}

}  // namespace

extern "C" {

// ---- values ----

int xdata_va_assign(xdata *d, int type, va_list ap)
{
    // Overwrites the value without releasing an old string, so a caller that reuses a slot calls
    // default_free first, while the old type is still there. The argument behind ap must match
    // type, since nothing else tells va_arg what to fetch.
    d->type = type;
    switch (type) {
    case XDATA_INT:
        d->value.i = va_arg(ap, int);
        break;
    case XDATA_UINT:
        d->value.u = va_arg(ap, unsigned int);
        break;
    case XDATA_FLOAT:
        // A float passed through an ellipsis arrives promoted to double, so it must be fetched as
        // one.
        d->value.f = static_cast<float>(va_arg(ap, double));
        break;
    case XDATA_LONG64:
        d->value.l = va_arg(ap, long long);
        break;
    case XDATA_STRING:
        // The slot owns this string from here on, and default_free releases it.
        d->value.s = putstr_(va_arg(ap, const char *));
        break;
    default:
        break;
    }
    return 0;
}

int default_assign(xdata *d, int type, ...)
{
    va_list ap;
    va_start(ap, type);
    xdata_va_assign(d, type, ap);
    va_end(ap);
    return 0;
}

// Only strings own memory. The pointer is cleared so that a second call, or a later xattr_fini on
// the same slot, does nothing.
void default_free(xdata *d)
{
    if (d->type == XDATA_STRING && d->value.s != nullptr) {
        std::free(d->value.s);
        d->value.s = nullptr;
    }
}

// The peer's pair of words carries 31 bits of each half, high word first; -1 is sent
// as 0 and 0xFFFFFFFF. A value the pair cannot carry is refused rather than sent as
// another number.
bool_t xdr_LONG64(XDR *xdrs, long long *v)
{
    int hi = 0;
    int lo = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (*v == -1) {
            lo = -1;
        } else {
            unsigned long long u = static_cast<unsigned long long>(*v);
            // Bit 31 of either half would be lost by the 31-bit masks below. 5000000000 is
            // 0x12A05F200 and goes out as 1 and 0x2A05F200, whereas 3000000000 is 0xB2D05E00, has
            // bit 31 set and is refused.
            if ((u & 0x80000000ULL) != 0 || (u & 0x8000000000000000ULL) != 0)
                return 0;
            hi = static_cast<int>((u >> 32) & 0x7FFFFFFF);
            lo = static_cast<int>(u & 0x7FFFFFFF);
        }
    }
    if (!xdr_int(xdrs, &hi) || !xdr_int(xdrs, &lo))
        return 0;
    // The low word is sign-extended on purpose: 0xFFFFFFFF becomes 64 one bits, which turns the
    // pair 0 and 0xFFFFFFFF back into -1. The high word passes through unsigned types so that the
    // shift is well defined.
    if (xdrs->x_op == XDR_DECODE)
        *v = static_cast<long long>(static_cast<unsigned long long>(static_cast<unsigned int>(hi)) << 32)
            | static_cast<long long>(lo);
    return 1;
}

// Handles the fixed-size types by the type already stored in d. Any other type fails, which also
// stops the decoding of an attribute whose type has no value.
bool_t default_xdr(XDR *xdrs, xdata *d)
{
    switch (d->type) {
    case XDATA_INT:
        return xdr_int(xdrs, &d->value.i);
    case XDATA_UINT:
        return xdr_u_int(xdrs, &d->value.u);
    case XDATA_FLOAT:
        return xdr_float(xdrs, &d->value.f);
    case XDATA_LONG64:
        return xdr_LONG64(xdrs, &d->value.l);
    default:
        return 0;
    }
}

// Length word plus the characters rounded up to a multiple of four, as XDR pads opaque data.
// "host1" has 5 characters, so it takes 4 + 8 = 12 bytes. Null counts as an empty string, the same
// way the encoder sends it.
int xdata_xdrsize_string(xdata *d)
{
    if (d->type != XDATA_STRING)
        return 0;
    size_t n = d->value.s != nullptr ? std::strlen(d->value.s) : 0;
    return 4 + static_cast<int>((n + 3) / 4 * 4);
}

bool_t xdata_xdr_string(XDR *xdrs, xdata *d)
{
    if (xdrs->x_op == XDR_ENCODE) {
        size_t n = d->value.s != nullptr ? std::strlen(d->value.s) : 0;
        if (n > 0x7FFFFFFF)
            return 0;
        int len = static_cast<int>(n);
        if (!xdr_int(xdrs, &len))
            return 0;
        // An empty string is only its zero length word; returning here also keeps a null pointer
        // away from xdr_opaque.
        return len == 0 || xdr_opaque(xdrs, d->value.s, static_cast<u_int>(len));
    }
    if (xdrs->x_op != XDR_DECODE)
        return 0;
    int len = 0;
    // The length comes from the peer, so it is checked against the stream before it decides the
    // size of an allocation.
    if (!xdr_int(xdrs, &len) || len < 0 || !kiv::xdrFits(xdrs, len, 1))
        return 0;
    // The spare zero bytes terminate the text, because xdr_opaque writes only len characters.
    char *staged = static_cast<char *>(std::calloc(static_cast<size_t>(len) + 5, 1));
    if (staged == nullptr)
        return 0;
    if (len > 0 && !xdr_opaque(xdrs, staged, static_cast<u_int>(len))) {
        std::free(staged);
        return 0;
    }
    // strdup stops at the first zero byte, so text with an embedded zero is shortened and the
    // stored string takes no more memory than it shows.
    char *copy = strdup(staged);
    std::free(staged);
    if (copy == nullptr)
        return 0;
    // The old string goes only after the new one is complete, so a failed read leaves the previous
    // pointer in place.
    default_free(d);
    d->type = XDATA_STRING;
    d->value.s = copy;
    return 1;
}

// ---- arrays ----

int xarray_init(xarray *a, int step, int size, xarray_fn init, xarray_fn fini)
{
    a->count = 0;
    a->capacity = 0;
    a->step = step;
    a->size = size;
    a->objs = nullptr;
    a->init = init;
    a->fini = fini;
    return 0;
}

// Adds step elements. When realloc fails, the old block, count and capacity are untouched and the
// array stays usable. On success the block may have moved, so element pointers taken earlier, such
// as an xattr from xtree_get_attr, are no longer valid.
int xarray_increase_capacity(xarray *a)
{
    // The last test keeps capacity + step inside int; a step or size that is not positive gets the
    // same error code.
    if (a->step <= 0 || a->size <= 0 || a->capacity > 0x7FFFFFFF - a->step)
        return -ENOMEM;
    size_t bytes = static_cast<size_t>(a->capacity + a->step) * static_cast<size_t>(a->size);
    void *grown = std::realloc(a->objs, bytes);
    if (grown == nullptr)
        return -ENOMEM;
    a->objs = grown;
    a->capacity += a->step;
    return 0;
}

// Appends a zeroed element and runs init on it. Returns 0 or a negative code, and obj is set only
// on success.
int xarray_new_obj(xarray *a, void **obj)
{
    if (a->count == a->capacity) {
        int rc = xarray_increase_capacity(a);
        if (rc < 0)
            return rc;
    }
    void *slot = elementAt(a, a->count);
    std::memset(slot, 0, static_cast<size_t>(a->size));
    if (a->init != nullptr) {
        int rc = a->init(slot);
        if (rc < 0)
            return rc;
    }
    // Counted only after init has succeeded, so fini never runs on an element that was not set up.
    a->count++;
    if (obj != nullptr)
        *obj = slot;
    return 0;
}

// Appends a byte copy without calling init. Whatever the bytes point to will be released by the
// array's fini callback, so ownership passes to the array on success and stays with the caller on
// failure.
int xarray_add_obj(xarray *a, const void *src)
{
    if (a->count == a->capacity) {
        int rc = xarray_increase_capacity(a);
        if (rc < 0)
            return rc;
    }
    std::memcpy(elementAt(a, a->count), src, static_cast<size_t>(a->size));
    a->count++;
    return 0;
}

// Runs fini on the elements but leaves count as it is. xarray_fini resets it right afterwards;
// without that reset the elements would be finished twice.
int xarray_kill_objs(xarray *a)
{
    if (a->fini != nullptr)
        for (int i = 0; i < a->count; i++)
            a->fini(elementAt(a, i));
    return 0;
}

// Keeps step, size and the callbacks, so the emptied array can be filled again and a second call
// is harmless.
int xarray_fini(xarray *a)
{
    if (a == nullptr)
        return 0;
    if (a->objs != nullptr) {
        xarray_kill_objs(a);
        std::free(a->objs);
    }
    a->count = 0;
    a->capacity = 0;
    a->objs = nullptr;
    return 0;
}

// ---- nodes and attributes ----

int xattr_init(void *attr)
{
    static_cast<xattr *>(attr)->data.type = XDATA_UNKNOWN;
    return 0;
}

int xattr_fini(void *attr)
{
    default_free(&static_cast<xattr *>(attr)->data);
    return 0;
}

// Init callback of the child array: the slot receives a newly allocated, initialised node.
// xtree_kill is its counterpart.
int xtree_new(void *slot)
{
    xtree *node = static_cast<xtree *>(std::calloc(1, sizeof(xtree)));
    if (node == nullptr)
        return -ENOMEM;
    xtree_init(node);
    *static_cast<xtree **>(slot) = node;
    return 0;
}

// Destroying the child runs xtree_fini on it, whose child array calls back here, so the recursion
// reaches the leaves. A null slot is fine.
int xtree_kill(void *slot)
{
    xtree **p = static_cast<xtree **>(slot);
    xtree_destroy(*p);
    *p = nullptr;
    return 0;
}

// Overwrites both arrays without releasing them, so it belongs on fresh memory or after
// xtree_fini.
int xtree_init(xtree *node)
{
    node->type = 0;
    node->index = 0;
    xarray_init(&node->attrs, kStep, sizeof(xattr), xattr_init, xattr_fini);
    xarray_init(&node->children, kStep, sizeof(xtree *), xtree_new, xtree_kill);
    return 0;
}

// Releases what the node holds but not the node, which suits a node embedded in something else;
// xtree_destroy frees the node as well.
int xtree_fini(xtree *node)
{
    if (node == nullptr)
        return 0;
    xarray_fini(&node->children);
    xarray_fini(&node->attrs);
    return 0;
}

void xtree_destroy(xtree *node)
{
    if (node == nullptr)
        return;
    xtree_fini(node);
    std::free(node);
}

// Returns the first attribute with this key, as a pointer into the array. It holds until the next
// attribute is added to the node, since growth can move the block.
xattr *xtree_get_attr(xtree *node, int key)
{
    if (node == nullptr)
        return nullptr;
    for (int i = 0; i < node->attrs.count; i++) {
        xattr *a = static_cast<xattr *>(elementAt(&node->attrs, i));
        if (a->key == key)
            return a;
    }
    return nullptr;
}

// Sets the attribute, adding it if the key is new, so repeated calls do not create duplicates. The
// value follows type and must be of that type.
int xtree_new_attr(xtree *node, int key, int type, ...)
{
    xattr *a = xtree_get_attr(node, key);
    if (a == nullptr) {
        void *obj = nullptr;
        int rc = xarray_new_obj(&node->attrs, &obj);
        if (rc < 0)
            return rc;
        a = static_cast<xattr *>(obj);
        a->key = key;
    }
    // The old string is the attribute's own; the new value replaces it.
    default_free(&a->data);
    va_list ap;
    va_start(ap, type);
    xdata_va_assign(&a->data, type, ap);
    va_end(ap);
    return 0;
}

xattr *xtree_nth_attr(xtree *node, int pos)
{
    if (node == nullptr || pos < 0 || pos >= node->attrs.count)
        return nullptr;
    return static_cast<xattr *>(elementAt(&node->attrs, pos));
}

// The child is linked to its parent before the caller sees it. The parent owns it, so the caller
// must not destroy it.
int xtree_new_child(xtree *node, xtree **child)
{
    void *slot = nullptr;
    int rc = xarray_new_obj(&node->children, &slot);
    if (rc < 0)
        return rc;
    if (child != nullptr)
        *child = *static_cast<xtree **>(slot);
    return 0;
}

// Takes over an existing heap node. If this fails, the caller still owns child; after success it
// must not be added to a second parent, because both would free it.
int xtree_add_child(xtree *node, xtree *child)
{
    return xarray_add_obj(&node->children, &child);
}

xtree *xtree_nth_child(xtree *node, int pos)
{
    if (node == nullptr || pos < 0 || pos >= node->children.count)
        return nullptr;
    return childAt(node, pos);
}

// Copies type, index and attributes, not children. Attributes are appended without looking for
// equal keys, so dst should have none yet. Running out of memory ends the copy early with the
// attributes made so far.
void xattr_copy(xtree *dst, xtree *src)
{
    if (src == nullptr)
        return;
    dst->type = src->type;
    dst->index = src->index;
    for (int i = 0; i < src->attrs.count; i++) {
        xattr *from = static_cast<xattr *>(elementAt(&src->attrs, i));
        void *obj = nullptr;
        if (xarray_new_obj(&dst->attrs, &obj) < 0)
            return;
        xattr *to = static_cast<xattr *>(obj);
        to->key = from->key;
        // For a string this shares the source's pointer for a moment; the lines below replace it
        // with a copy, as otherwise both nodes would free the same memory.
        to->data = from->data;
        if (from->data.type == XDATA_STRING && from->data.value.s != nullptr) {
            to->data.value.s = putstr_(from->data.value.s);
            if (to->data.value.s == nullptr) {
                // Keep the attribute array consistent: the half-made copy goes.
                dst->attrs.count--;
                return;
            }
        }
    }
}

// Deep copy into an empty node. There is no error result: without memory the copy simply has fewer
// nodes or attributes.
void xnode_copy(xtree *dst, xtree *src)
{
    if (src == nullptr)
        return;
    xattr_copy(dst, src);
    for (int i = 0; i < src->children.count; i++) {
        xtree *child = nullptr;
        if (xtree_new_child(dst, &child) < 0)
            return;
        xnode_copy(child, childAt(src, i));
    }
}

xtree *xtree_duplicate(xtree *src)
{
    if (src == nullptr)
        return nullptr;
    xtree *root = newRoot();
    if (root == nullptr)
        return nullptr;
    xnode_copy(root, src);
    return root;
}

const char *xtree_objType2Name(int type)
{
    return lookup(objtypes, type);
}

const char *xtree_attrKey2Name(int key)
{
    return lookup(keynames, key);
}

// pos is the slot among the children of one parent, not a running count over the tree. Looking for
// a core at pos 1 gives the first parent, in depth-first order, whose second child is a core.
xtree *xtree_getSpecificNode(xtree *node, int pos, int type)
{
    if (node == nullptr)
        return nullptr;
    for (int i = 0; i < node->children.count; i++) {
        xtree *child = childAt(node, i);
        if (child == nullptr)
            continue;
        if (child->type == type) {
            if (i == pos)
                return child;
            continue;
        }
        // Type numbers grow towards the leaves, so a child already past the wanted type cannot
        // have it below. Seeking a socket (4) and meeting a core (6) ends the search in this
        // branch, and the caller goes on with its next sibling.
        if (child->type > type)
            return nullptr;
        xtree *found = xtree_getSpecificNode(child, pos, type);
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

// Counts below node, not node itself, and does not look beneath a match: a cache inside a cache
// counts once.
int xtree_getNodeAmt(xtree *node, int type)
{
    if (node == nullptr)
        return 0;
    int n = 0;
    for (int i = 0; i < node->children.count; i++) {
        xtree *child = childAt(node, i);
        if (child == nullptr)
            continue;
        n += child->type == type ? 1 : xtree_getNodeAmt(child, type);
    }
    return n;
}

// Visits a node before its children. The callback's result is ignored, so it cannot stop the walk.
int xtree_traverse(xtree *node, int (*fn)(xtree *))
{
    if (node == nullptr)
        return -1;
    if (fn != nullptr)
        fn(node);
    for (int i = 0; i < node->children.count; i++)
        if (childAt(node, i) != nullptr)
            xtree_traverse(childAt(node, i), fn);
    return 0;
}

// Visits the children before their parent, so the callback can pass sums upwards or release things
// that the parent refers to. arg goes to each call unchanged.
int xtree_traverse_backRoot(xtree *node, void *arg, int (*fn)(xtree *, void *))
{
    if (node == nullptr)
        return -1;
    for (int i = 0; i < node->children.count; i++)
        if (childAt(node, i) != nullptr)
            xtree_traverse_backRoot(childAt(node, i), arg, fn);
    if (fn != nullptr)
        fn(node, arg);
    return 0;
}

float xnode_get_mem(xtree *node)
{
    if (node == nullptr)
        return 0.0f;
    for (int i = 0; i < node->attrs.count; i++) {
        xattr *a = static_cast<xattr *>(elementAt(&node->attrs, i));
        if (a->key == XKEY_NODE_MEMORY)
            return a->data.type == XDATA_FLOAT ? a->data.value.f : 0.0f;
    }
    return 0.0f;
}

// Returns 0 for equal and 1 for different. Children are compared by position, so the same nodes in
// another order differ. Of the attributes, only the memory of hosts and NUMA nodes counts.
int xtree_compare(xtree *a, xtree *b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (a == nullptr || b == nullptr)
        return 1;
    if (a->type != b->type || a->index != b->index || a->children.count != b->children.count)
        return 1;
    if (a->type == XOBJ_HOST || a->type == XOBJ_NUMA) {
        // Memory may differ by a hundred-thousandth of b's value: with 100000 in b, a difference
        // of about 1 still counts as equal. Two nodes without the attribute compare as 0 and 0,
        // which passes.
        double ma = xnode_get_mem(a);
        double mb = xnode_get_mem(b);
        // Written so that an undecided comparison (a NaN) counts as a difference.
        if (!(std::fabs(mb - ma) <= std::fabs(mb * 0.00001)))
            return 1;
    }
    for (int i = 0; i < a->children.count; i++) {
        xtree *ca = childAt(a, i);
        xtree *cb = childAt(b, i);
        if (ca != nullptr && cb != nullptr && (ca->type != cb->type || ca->index != cb->index))
            return 1;
        if (xtree_compare(ca, cb) != 0)
            return 1;
    }
    return 0;
}

int xtree_ignoreObj(int type)
{
    switch (type) {
    case XOBJ_HOST:
    case XOBJ_NUMA:
    case XOBJ_SOCKET:
    case XOBJ_CORE:
    case XOBJ_PU:
        return 0;
    default:
        return 1;
    }
}

// Copies src below dst, leaving out the ignored types but not what lies under them. Host, Socket,
// Cache, core becomes Host, Socket, core.
int xtree_setNode(xtree *dst, xtree *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    // With parent still at dst, the children of a skipped node attach to the nearest kept
    // ancestor. A host makes no node here because xtree_filter has already copied it into the
    // root.
    xtree *parent = dst;
    if (src->type != XOBJ_HOST && !xtree_ignoreObj(src->type)) {
        if (xtree_new_child(dst, &parent) < 0)
            return -1;
        xattr_copy(parent, src);
    }
    for (int i = 0; i < src->children.count; i++)
        if (xtree_setNode(parent, childAt(src, i)) == -1)
            return -1;
    return 0;
}

xtree *xtree_filter(xtree *src)
{
    if (src == nullptr)
        return nullptr;
    xtree *root = newRoot();
    if (root == nullptr)
        return nullptr;
    xattr_copy(root, src);
    xtree_setNode(root, src);
    return root;
}

// The special length keeps every CPU whatever the list holds. Otherwise a null or empty list
// matches nothing.
int inCpuList(int cpu, const unsigned short *list, int len)
{
    if (len == XTREE_ALL_CPUS)
        return 1;
    for (int i = 0; list != nullptr && i < len; i++)
        if (list[i] == cpu)
            return 1;
    return 0;
}

// Copies the children of src that lead to a listed PU, and returns how many were kept, plus one if
// src is itself a PU. For a socket with PUs 0 to 3 and the list 1, 3 the result is 2. Returns -1
// when a child cannot be allocated.
int xnode_trim(xtree *dst, xtree *src, const unsigned short *list, int len)
{
    if (src == nullptr)
        return 0;
    int kept = 0;
    for (int i = 0; i < src->children.count; i++) {
        xtree *child = childAt(src, i);
        if (child == nullptr)
            continue;
        if (child->type == XOBJ_PU && !inCpuList(child->index, list, len))
            continue;
        xtree *copy = nullptr;
        if (xtree_new_child(dst, &copy) < 0)
            return -1;
        if (xnode_trim(copy, child, list, len) > 0) {
            kept++;
        } else {
            // Lowering count first makes it the index of the slot just added: from 3 it drops to 2
            // and slot 2 is released. xarray_new_obj zeroes the slot again when it is reused.
            dst->children.count--;
            xtree_kill(elementAt(&dst->children, dst->children.count));
        }
    }
    // A PU has to report itself, as it normally has no children and its parent would otherwise
    // drop it.
    if (src->type == XOBJ_PU)
        kept++;
    // Done last, so that branches about to be dropped do not get their attributes copied.
    if (kept > 0)
        xattr_copy(dst, src);
    return kept;
}

xtree *xtree_trim(xtree *src, const unsigned short *list, int len)
{
    if (src == nullptr)
        return nullptr;
    xtree *root = newRoot();
    if (root == nullptr)
        return nullptr;
    // When no PU is left, xnode_trim has not filled in the root, so it gets its type, index and
    // attributes here. The caller then receives a bare root and not a blank node.
    if (xnode_trim(root, src, list, len) <= 0)
        xattr_copy(root, src);
    return root;
}

// ---- text, printing, dump ----

char *format_mem(xtree *node, int unit, char *buf, int which)
{
    static const char letters[] = " KMGTPEZ";
    auto letter = [](int u) { return u >= 0 && u < 8 ? letters[u] : ' '; };
    int key = which == 1 ? XKEY_NODE_MEMORY : XKEY_NODE_USED_MEMORY;
    xattr *a = xtree_get_attr(node, key);
    float m = a != nullptr && a->data.type == XDATA_FLOAT ? a->data.value.f : 0.0f;
    // The upper bound is 2 to the power 63, which keeps the cast to a 64-bit long defined. A NaN
    // fails both comparisons and is printed as zero.
    if (m > 0 && m < 9223372036854775808.0f) {
        // Units 0 and -1 print whole numbers, so 1536.7 becomes "1536M". They differ only for
        // zero: -1 gives "0", while 0 gives "0" and a space.
        if (unit == 0 || unit == -1) {
            std::snprintf(buf, 32, "%ldM", static_cast<long>(m));
        } else {
            float v = 0;
            int u = unit;
            // The scaling gets u by address, so the letter is taken from u afterwards and not from
            // unit.
            adjScaledFloat2Float(m, unit, &v, &u);
            std::snprintf(buf, 32, "%g%c", static_cast<double>(v), letter(u));
        }
    } else if (unit == -1) {
        std::snprintf(buf, 32, "0");
    } else {
        std::snprintf(buf, 32, "0%c", letter(unit));
    }
    return buf;
}

// Lists the indexes of the PU children, such as "0 1 2". With detailed set, a PU in use gets a
// star, as in "*0 1 2". The caller frees the text and must set *out to null beforehand, since it
// is left alone on failure.
void format_pu(xtree *node, char **out, int detailed)
{
    if (node == nullptr)
        return;
    size_t size = 512;
    char *text = static_cast<char *>(std::calloc(size, 1));
    if (text == nullptr)
        return;
    size_t used = 0;
    for (int i = 0; i < node->children.count; i++) {
        xtree *pu = childAt(node, i);
        if (pu == nullptr || pu->type != XOBJ_PU)
            continue;
        char piece[32];
        xattr *inUse = detailed ? xtree_get_attr(pu, XKEY_NODE_INUSE) : nullptr;
        if (inUse != nullptr)
            std::snprintf(piece, sizeof(piece), "%s%d ",
                          inUse->data.type == XDATA_INT && inUse->data.value.i == 1 ? "*" : "",
                          pu->index);
        else
            std::snprintf(piece, sizeof(piece), "%d ", pu->index);
        size_t n = std::strlen(piece);
        // The extra 1 is room for the terminator that the memcpy below brings along.
        while (used + n + 1 > size) {
            char *grown = static_cast<char *>(std::realloc(text, size + 512));
            if (grown == nullptr) {
                std::free(text);
                return;
            }
            std::memset(grown + size, 0, 512);
            text = grown;
            size += 512;
        }
        std::memcpy(text + used, piece, n + 1);
        used += n;
        // Drops the trailing space after the last child. If that child is not a PU, the loop has
        // already skipped it and the space stays.
        if (i == node->children.count - 1)
            text[--used] = '\0';
    }
    *out = text;
}

// Prints one line for a node, without going into its children except for the PU list. Caches and
// PUs print nothing. Flag 1 adds the host name, flag 4 the detailed form with used memory, index
// numbers and stars.
void print_attr(xtree *node, int depth, const xtree_print_opt *opt)
{
    if (node == nullptr || opt == nullptr || node->type == XOBJ_CACHE || node->type == XOBJ_PU)
        return;
    // Used as a width for an empty string, which prints that many spaces: depth 2 with indent 2
    // gives 10.
    int pad = depth * 4 + opt->indent;
    char *pus = nullptr;
    xtree *first = xtree_nth_child(node, 0);
    // Judged by the first child alone, so PUs are expected to come first among the children.
    bool hasPus = first != nullptr && first->type == XOBJ_PU;
    bool detailed = (opt->flags & 4) != 0;
    if (hasPus)
        format_pu(node, &pus, detailed);
    const char *puText = pus != nullptr ? pus : "";
    char number[16];
    std::snprintf(number, sizeof(number), "%d", node->index);
    char total[32];
    char used[32];
    format_mem(node, opt->unit, total, 1);
    format_mem(node, opt->unit, used, 0);
    const char *totalText = total[0] != '\0' ? total : "-";
    const char *usedText = used[0] != '\0' ? used : "-";
    const char *name = xtree_objType2Name(node->type);
    const char *host = (opt->flags & 1) && opt->hostName != nullptr ? opt->hostName : "";
    const char *num = detailed ? number : "";

    switch (node->type) {
    case XOBJ_HOST:
        if (hasPus)
            std::printf("%*s%s[%s](%s) %s\n", pad, "", name, totalText, puText, host);
        else
            std::printf("%*s%s[%s] %s\n", pad, "", name, totalText, host);
        break;
    case XOBJ_NUMA:
        if (hasPus && detailed)
            std::printf("%*s%s[%d: %s / %s] (%s)\n", pad, "", name, node->index, usedText, totalText,
                        puText);
        else if (hasPus)
            std::printf("%*s%s[%d: %s] (%s)\n", pad, "", name, node->index, totalText, puText);
        else if (detailed)
            std::printf("%*s%s[%d: %s / %s]\n", pad, "", name, node->index, usedText, totalText);
        else
            std::printf("%*s%s[%d: %s]\n", pad, "", name, node->index, totalText);
        break;
    case XOBJ_SOCKET:
        if (hasPus)
            std::printf("%*s%s%s (%s)\n", pad, "", name, num, puText);
        else
            std::printf("%*s%s%s\n", pad, "", name, num);
        break;
    case XOBJ_CORE:
        if (hasPus)
            std::printf("%*s%s%s(%s)\n", pad, "", name, num, puText);
        else
            std::printf("%*s%s%s\n", pad, "", name, num);
        break;
    default:
        break;
    }
    std::free(pus);
}

xtree *xtree_print(xtree *node, int depth, const xtree_print_opt *opt)
{
    if (node == nullptr)
        return nullptr;
    print_attr(node, depth, opt);
    for (int i = 0; i < node->children.count; i++) {
        xtree *child = childAt(node, i);
        if (child == nullptr)
            continue;
        // PUs are already in the line of their parent, so the children end here for printing.
        if (child->type == XOBJ_PU)
            break;
        // A core's line includes its PUs, so there is nothing to descend into. A cache prints no
        // line and so passes its depth on unchanged; otherwise its children would be indented one
        // step too far.
        if (child->type == XOBJ_CORE)
            print_attr(child, depth + 1, opt);
        else
            xtree_print(child, child->type == XOBJ_CACHE ? depth : depth + 1, opt);
    }
    return node;
}

xtree *dumpHostTopology(xtree *node, int level)
{
    if (node == nullptr)
        return nullptr;
    const char *name = xtree_objType2Name(node->type);
    xattr *gpus = xtree_get_attr(node, XKEY_AVAIL_GPUS);
    // Tested before the GPU count, so a PCI device is logged with its bus id even if it has both
    // attributes.
    if (node->type == XOBJ_PCIDEV) {
        xattr *bus = xtree_get_attr(node, XKEY_GPU_BUSID);
        const char *id = bus != nullptr && bus->data.type == XDATA_STRING && bus->data.value.s != nullptr
            ? bus->data.value.s
            : "UNKOWN";
        vq_syslog(kLogDebug2, "%s: level-%d %s, GPU busid = %s", "dumpHostTopology", level, name, id);
    } else if (gpus != nullptr) {
        vq_syslog(kLogDebug2, "%s: level-%d %s, avail gpus = %d", "dumpHostTopology", level, name,
                  gpus->data.value.i);
    } else {
        vq_syslog(kLogDebug2, "%s: level-%d %s", "dumpHostTopology", level, name);
    }
    for (int i = 0; i < node->children.count; i++)
        dumpHostTopology(childAt(node, i), level + 1);
    return node;
}

// ---- wire form ----

int xattr_xdrsize(xattr *attr)
{
    if (attr == nullptr || attr->data.type <= 0 || attr->data.type >= kTypes)
        return 0;
    const XTypeInfo &t = xtypeinfo[attr->data.type];
    // The 4 is the word with type and key. An int attribute takes 8 bytes, the string "host1" 4 +
    // 12 = 16.
    return 4 + (t.xdrsize != nullptr ? t.xdrsize(&attr->data) : t.size);
}

// Type and key share one word: the type sits above bit 20, the key in the low 20 bits. Type 5 with
// key 1 is 0x500001. Larger keys lose their upper bits.
bool_t xattr_xdr(XDR *xdrs, xattr *attr)
{
    u_int word = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (attr->data.type <= 0 || attr->data.type >= kTypes)
            return 0;
        word = static_cast<u_int>(attr->data.type) << 20 | (static_cast<u_int>(attr->key) & 0xFFFFF);
    }
    if (!xdr_u_int(xdrs, &word))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        int type = static_cast<int>(word >> 20);
        if (type >= kTypes)
            return 0;
        attr->key = static_cast<int>(word & 0xFFFFF);
        // The type is set before the value is read because the row's function depends on it. On
        // decode the slot must therefore be fresh: the string reader frees the pointer it finds
        // there.
        attr->data.type = type;
    }
    if (attr->data.type < 0 || attr->data.type >= kTypes)
        return 0;
    return xtypeinfo[attr->data.type].xdr(xdrs, &attr->data);
}

int xtree_xdrsize(xtree *node)
{
    if (node == nullptr)
        return 0;
    // Four words per node: type, index, attribute count and child count. This has to change
    // together with xtree_encode and decodeNode.
    int size = 16;
    for (int i = 0; i < node->attrs.count; i++)
        size += xattr_xdrsize(static_cast<xattr *>(elementAt(&node->attrs, i)));
    for (int i = 0; i < node->children.count; i++)
        size += xtree_xdrsize(childAt(node, i));
    return size;
}

bool_t xtree_encode(XDR *xdrs, xtree *node)
{
    int type = node->type;
    int index = node->index;
    int nAttrs = node->attrs.count;
    if (!xdr_int(xdrs, &type) || !xdr_int(xdrs, &index) || !xdr_int(xdrs, &nAttrs))
        return 0;
    for (int i = 0; i < node->attrs.count; i++)
        if (!xattr_xdr(xdrs, static_cast<xattr *>(elementAt(&node->attrs, i))))
            return 0;
    int nChildren = node->children.count;
    if (!xdr_int(xdrs, &nChildren))
        return 0;
    for (int i = 0; i < node->children.count; i++) {
        xtree *child = childAt(node, i);
        // The child count has already been sent, so a null child cannot be skipped without putting
        // the reader out of step.
        if (child == nullptr || !xtree_encode(xdrs, child))
            return 0;
    }
    return 1;
}

// Appends to node, which must be initialised and empty. After a failure it holds the part read so
// far, and the caller releases that as usual.
bool_t xtree_decode(XDR *xdrs, xtree *node)
{
    return decodeNode(xdrs, node, 1);
}

bool_t xtree_xdr(XDR *xdrs, xtree *node)
{
    if (node == nullptr)
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        return xtree_decode(xdrs, node);
    if (xdrs->x_op == XDR_ENCODE)
        return xtree_encode(xdrs, node);
    // XDR_FREE is not served here; a decoded tree is released with xtree_fini or xtree_destroy.
    return 0;
}

}  // extern "C"

namespace {

bool_t decodeNode(XDR *xdrs, xtree *node, int depth)
{
    // The root counts as level 1, so 64 levels pass and the 65th fails.
    if (depth > kMaxDecodeDepth)
        return 0;
    int nAttrs = 0;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &nAttrs))
        return 0;
    // An attribute takes at least its 4-byte word, so a count the stream cannot hold is refused
    // before anything is allocated. A negative count skips the loop and reads as none.
    if (nAttrs > 0 && !kiv::xdrFits(xdrs, nAttrs, 4))
        return 0;
    for (int i = 0; i < nAttrs; i++) {
        void *obj = nullptr;
        if (xarray_new_obj(&node->attrs, &obj) < 0 || !xattr_xdr(xdrs, static_cast<xattr *>(obj)))
            return 0;
    }
    int nChildren = 0;
    if (!xdr_int(xdrs, &nChildren) || (nChildren > 0 && !kiv::xdrFits(xdrs, nChildren, 4)))
        return 0;
    for (int i = 0; i < nChildren; i++) {
        xtree *child = nullptr;
        // The child is linked in before it is read, so when a deeper level fails, the partial
        // branch still belongs to the tree and is freed with it.
        if (xtree_new_child(node, &child) < 0 || !decodeNode(xdrs, child, depth + 1))
            return 0;
    }
    return 1;
}

}  // namespace
