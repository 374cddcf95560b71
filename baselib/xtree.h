// Typed values and attribute trees: a host's hardware topology as zov sends it.
// A tree is a root node; each node has an object type, a number within its kind, a
// list of keyed typed attributes and its child nodes. Nodes own their attributes,
// string values and children; heap roots are released with xtree_destroy, roots
// embedded in another record are emptied with xtree_fini. Nothing here keeps state.
// XDR functions return 1 or 0; the others return 0 or a negated error number.
#pragma once

#include <rpc/xdr.h>

#include <cstdarg>

extern "C" {

// Value types.
#define XDATA_UNKNOWN 0
#define XDATA_INT 1
#define XDATA_UINT 2
#define XDATA_FLOAT 3
#define XDATA_LONG64 4
#define XDATA_STRING 5

// Object types; within a host the numbers grow from the root downwards.
#define XOBJ_CLUSTER 1
#define XOBJ_HOST 2
#define XOBJ_NUMA 3
#define XOBJ_SOCKET 4
#define XOBJ_CACHE 5
#define XOBJ_CORE 6
#define XOBJ_PU 7
#define XOBJ_GROUP 8
#define XOBJ_BRIDGE 9
#define XOBJ_PCIDEV 10

// Attribute keys.
#define XKEY_NAME 1
#define XKEY_FLAGS 2
#define XKEY_CACHE_SIZE 3
#define XKEY_NODE_MEMORY 4
#define XKEY_NODE_USED_MEMORY 5
#define XKEY_L 6
#define XKEY_BIND_ENABLE 7
#define XKEY_NODE_INUSE 8
#define XKEY_GPU_BUSID 11
#define XKEY_AVAIL_GPUS 12
#define XKEY_TOPO_MARKED 14

// A list length that stands for every processor of the host.
#define XTREE_ALL_CPUS 2147483647

typedef struct xdata {
    int type;
    union {
        int i;
        unsigned int u;
        float f;
        long long l;
        char *s;  // owned
    } value;
} xdata;

typedef int (*xarray_fn)(void *obj);

typedef struct xarray {
    int count;
    int capacity;
    int step;
    int size;
    void *objs;
    xarray_fn init;
    xarray_fn fini;
} xarray;

typedef struct xattr {
    int key;  // only the low 20 bits travel
    xdata data;
} xattr;

typedef struct xtree {
    int type;
    int index;
    xarray attrs;     // of xattr
    xarray children;  // of xtree *
} xtree;

typedef struct xtree_print_opt {
    int flags;  // 1 host name on the host line, 4 detailed view
    int indent;
    int unit;
    const char *hostName;
} xtree_print_opt;

// Values.
int xdata_va_assign(xdata *d, int type, va_list ap);
int default_assign(xdata *d, int type, ...);
void default_free(xdata *d);
bool_t xdr_LONG64(XDR *xdrs, long long *v);
bool_t default_xdr(XDR *xdrs, xdata *d);
int xdata_xdrsize_string(xdata *d);
bool_t xdata_xdr_string(XDR *xdrs, xdata *d);

// Arrays.
int xarray_init(xarray *a, int step, int size, xarray_fn init, xarray_fn fini);
int xarray_increase_capacity(xarray *a);
int xarray_new_obj(xarray *a, void **obj);
int xarray_add_obj(xarray *a, const void *src);
int xarray_kill_objs(xarray *a);
int xarray_fini(xarray *a);

// Nodes and attributes.
int xattr_init(void *attr);
int xattr_fini(void *attr);
int xtree_new(void *slot);
int xtree_kill(void *slot);
int xtree_init(xtree *node);
int xtree_fini(xtree *node);
void xtree_destroy(xtree *node);
xattr *xtree_get_attr(xtree *node, int key);
int xtree_new_attr(xtree *node, int key, int type, ...);
xattr *xtree_nth_attr(xtree *node, int pos);
int xtree_new_child(xtree *node, xtree **child);
int xtree_add_child(xtree *node, xtree *child);
xtree *xtree_nth_child(xtree *node, int pos);
void xattr_copy(xtree *dst, xtree *src);
void xnode_copy(xtree *dst, xtree *src);
xtree *xtree_duplicate(xtree *src);
const char *xtree_objType2Name(int type);
const char *xtree_attrKey2Name(int key);
xtree *xtree_getSpecificNode(xtree *node, int pos, int type);
int xtree_getNodeAmt(xtree *node, int type);
int xtree_traverse(xtree *node, int (*fn)(xtree *));
int xtree_traverse_backRoot(xtree *node, void *arg, int (*fn)(xtree *, void *));
int xtree_compare(xtree *a, xtree *b);
float xnode_get_mem(xtree *node);
int xtree_ignoreObj(int type);
int xtree_setNode(xtree *dst, xtree *src);
xtree *xtree_filter(xtree *src);
int inCpuList(int cpu, const unsigned short *list, int len);
int xnode_trim(xtree *dst, xtree *src, const unsigned short *list, int len);
xtree *xtree_trim(xtree *src, const unsigned short *list, int len);

// Text, printing and the debug dump.
char *format_mem(xtree *node, int unit, char *buf, int which);
void format_pu(xtree *node, char **out, int detailed);
void print_attr(xtree *node, int depth, const xtree_print_opt *opt);
xtree *xtree_print(xtree *node, int depth, const xtree_print_opt *opt);
xtree *dumpHostTopology(xtree *node, int level);

// Wire form.
int xattr_xdrsize(xattr *attr);
bool_t xattr_xdr(XDR *xdrs, xattr *attr);
int xtree_xdrsize(xtree *node);
bool_t xtree_encode(XDR *xdrs, xtree *node);
bool_t xtree_decode(XDR *xdrs, xtree *node);
bool_t xtree_xdr(XDR *xdrs, xtree *node);

}
