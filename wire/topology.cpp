/*
 * Moves topology queries and replies through XDR streams, computes their sizes and releases them.
 * A request is a counted array of filter pointers; a reply is a counted array of tree pointers,
 * each tree with a counted array of node pointers. The inner codecs work on pointer locations and
 * put a zeroed record in place of an empty one, and the size functions allow for that. The free
 * functions tolerate empty locations at each level, and need the counts to match the arrays.
 */
#include "wire/topology.h"

#include "wire/codecparts.h"

using kiv::xdrsizeString;
using kiv::freeString;
using kiv::parts::xdrFreedRecord;
using kiv::parts::xdrPointerElements;
using kiv::xdrPointerOrDefault;

namespace {

// A null node goes out as three empty strings, so it is measured as three null strings instead of
// as nothing.
int sizeNode(const kiv_topo_node *node)
{
    if (node == nullptr)
        return 3 * xdrsizeString(nullptr);
    return xdrsizeString(node->text1) + xdrsizeString(node->text2) + xdrsizeString(node->text3);
}

// The fixed 4 is the node count, and the 4 per node is the word ahead of each element. A null tree
// still has its text and a count of 0.
int sizeTree(const kiv_topo_tree *tree)
{
    if (tree == nullptr)
        return xdrsizeString(nullptr) + 4;
    int total = xdrsizeString(tree->text) + 4;
    if (tree->nodes != nullptr)
        for (int i = 0; i < tree->nodeCount; i++)
            total += 4 + sizeNode(tree->nodes[i]);
    return total;
}

}  // namespace

extern "C" {

// The cast lets xdr_enum work directly on the int field. That holds only while both types have the
// same size, which the assertion checks at compile time.
bool_t xdr_kiv_topo_filter_spec(XDR *xdrs, kiv_topo_filter_spec **filter, struct header *hdr)
{
    return xdrPointerOrDefault(xdrs, filter, [&](kiv_topo_filter_spec *f) {
        static_assert(sizeof(enum_t) == sizeof(int), "the field travels as an XDR enum");
        return xdr_enum(xdrs, reinterpret_cast<enum_t *>(&f->field))
            && xdr_string2(xdrs, &f->value);
    });
}

bool_t xdr_kiv_topo_node(XDR *xdrs, kiv_topo_node **node, struct header *hdr)
{
    return xdrPointerOrDefault(xdrs, node, [&](kiv_topo_node *n) {
        return xdr_string2(xdrs, &n->text1) && xdr_string2(xdrs, &n->text2)
            && xdr_string2(xdrs, &n->text3);
    });
}

bool_t xdr_kiv_topo_tree(XDR *xdrs, kiv_topo_tree **tree, struct header *hdr)
{
    return xdrPointerOrDefault(xdrs, tree, [&](kiv_topo_tree *t) {
        return xdr_string2(xdrs, &t->text)
            && xdrPointerElements<xdr_kiv_topo_node>(xdrs, &t->nodeCount, &t->nodes, hdr);
    });
}

bool_t xdr_kiv_topo_req(XDR *xdrs, kiv_topo_req *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Each direction treats a missing request differently: decoding has nowhere to store the
    // result, freeing has nothing to do, and encoding sends a count of 0, which the peer reads as
    // a request without filters.
    if (req == nullptr) {
        if (xdrs->x_op == XDR_DECODE)
            return 0;
        if (xdrs->x_op == XDR_FREE)
            return 1;
        int none = 0;
        return xdr_int(xdrs, &none);
    }
    // Decode starts from a zeroed record, so a failure or a later free never meets
    // an array the caller's record held before.
    return xdrFreedRecord(xdrs, req, [&] {
        return xdrPointerElements<xdr_kiv_topo_filter_spec>(xdrs, &req->filterCount,
                                                            &req->filters, hdr);
    });
}

// A null reply is refused in all directions, whereas a null request is accepted for encoding and
// freeing.
bool_t xdr_kiv_topo_reply(XDR *xdrs, kiv_topo_reply *reply, struct header *hdr)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    return xdrFreedRecord(xdrs, reply, [&] {
        return xdrPointerElements<xdr_kiv_topo_tree>(xdrs, &reply->treeCount, &reply->trees, hdr);
    });
}

int xdrsize_kiv_topo_filter_spec(const kiv_topo_filter_spec *filter)
{
    if (filter == nullptr)
        return 16;
    return 4 + xdrsizeString(filter->value);
}

// Each filter adds its own size and a 4-byte word ahead of it, so an empty location adds 16 + 4 =
// 20.
int xdrsize_kiv_topo_req(const kiv_topo_req *req)
{
    if (req == nullptr)
        return 0;
    int total = 8;
    if (req->filters != nullptr)
        for (int i = 0; i < req->filterCount; i++)
            total += xdrsize_kiv_topo_filter_spec(req->filters[i]) + 4;
    return total;
}

// A null tree or node counts as the empty record the encoder sends in its place.
int xdrsize_kiv_topo_reply(const kiv_topo_reply *reply)
{
    if (reply == nullptr)
        return 0;
    int total = 4;
    if (reply->trees != nullptr)
        for (int i = 0; i < reply->treeCount; i++)
            total += 4 + sizeTree(reply->trees[i]);
    return total;
}

// The array pointer is passed by value, so the caller's copy still points at freed memory
// afterwards and must be dropped or nulled by the caller.
void kiv_clear_topo_trees(int count, kiv_topo_tree **trees)
{
    if (count <= 0 || trees == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        kiv_topo_tree *t = trees[i];
        if (t == nullptr)
            continue;
        freeString(&t->text);
        // Nodes are freed one by one before their array, and the tree goes last because its count
        // and array pointer are read until then.
        if (t->nodes != nullptr) {
            for (int j = 0; j < t->nodeCount; j++) {
                kiv_topo_node *n = t->nodes[j];
                if (n == nullptr)
                    continue;
                freeString(&n->text1);
                freeString(&n->text2);
                freeString(&n->text3);
                std::free(n);
            }
            std::free(t->nodes);
        }
        std::free(t);
    }
    std::free(trees);
}

// An array with a filterCount of 0 is still freed. Nulling the pointer makes a second call return
// early even though the count is unchanged.
void kiv_free_toporeq(kiv_topo_req *req)
{
    if (req == nullptr || req->filters == nullptr)
        return;
    for (int i = 0; i < req->filterCount; i++) {
        kiv_topo_filter_spec *f = req->filters[i];
        if (f == nullptr)
            continue;
        freeString(&f->value);
        std::free(f);
    }
    std::free(req->filters);
    req->filters = nullptr;
}

}  // extern "C"
