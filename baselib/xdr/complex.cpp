// The metadata-driven XDR engine: metadata from field tables, the block graph of a
// root record, its size, its encoding, its two-pass decoding and its release.
//
// Graph walks keep an explicit list of pending blocks rather than recursing, so a
// long chain of records received from a peer cannot exhaust the stack.
#include "baselib/xdr/complex.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/xdr/complexwalk.h"
#include "wire/libxdr.h"

namespace kiv::cplx {

const STRUCTINFO *endRow(const STRUCTINFO *t)
{
    while (t->fieldType != FIELDTYPE_END)
        t++;
    return t;
}

const STRUCTINFO *rowById(const STRUCTINFO *t, int fieldId)
{
    for (; t->fieldType != FIELDTYPE_END; t++)
        if (t->fieldId == fieldId)
            return t;
    return t;
}

bool isPointerRow(const STRUCTINFO *row)
{
    return row->fieldType == FIELDTYPE_PTR || row->fieldType >= 0;
}

BlockType pointedType(const STRUCTINFO *row)
{
    if (row->prim != nullptr)
        return {nullptr, row->prim};
    return {row->sinfo, nullptr};
}

size_t elementSize(BlockType type)
{
    if (type.sinfo != nullptr)
        return static_cast<size_t>(endRow(type.sinfo)->offset);
    return type.prim != nullptr ? type.prim->size : 0;
}

int getNumArrayElements(const void *elem, const STRUCTINFO *sinfo, int countFieldId)
{
    const STRUCTINFO *row = rowById(sinfo, countFieldId);
    if (row->fieldType != FIELDTYPE_ELEM || row->prim != &xdr_prim_int)
        return -1;
    int n;
    std::memcpy(&n, static_cast<const char *>(elem) + row->offset, sizeof(n));
    return n;
}

void *pointerAt(const void *elem, const STRUCTINFO *row)
{
    void *p;
    std::memcpy(&p, static_cast<const char *>(elem) + row->offset, sizeof(p));
    return p;
}

void addrKey(char *key, size_t len, const void *p)
{
    snprintf(key, len, "%p", p);
}

}  // namespace kiv::cplx

namespace {

using namespace kiv::cplx;

constexpr int kTabSize = 13;

void failed(int level, const char *fn, const char *call)
{
    vq_syslog(level, _i18n_msg_get(vq_catd, 33, 1, "%s: %s() failed."), fn, call);
}

char *elemAt(void *data, size_t size, long long i)
{
    return static_cast<char *>(data) + static_cast<size_t>(i) * size;
}

void *fieldOf(void *elem, const STRUCTINFO *row)
{
    return static_cast<char *>(elem) + row->offset;
}

// The size code of a local row, as the metadata carries it.
int sizeCodeOf(const STRUCTINFO *row)
{
    if (isPointerRow(row))
        return 4;
    if (row->prim == &xdr_prim_string)
        return -2;
    if (row->prim->sizefn != nullptr)
        return -1;
    return row->prim->xdrsize;
}

// ---- metadata -------------------------------------------------------------------

struct Metadata {
    int count = 0;
    structMetadata *items = nullptr;
};

void freeMetadata(Metadata &md)
{
    for (int i = 0; i < md.count && md.items != nullptr; i++) {
        std::free(md.items[i].fieldIds);
        std::free(md.items[i].sizes);
        std::free(md.items[i].refs);
    }
    std::free(md.items);
    md = Metadata{};
}

// Each table once, in the order first met (the root first), then the primitives
// its pointer rows name; a pointer row with neither a primitive nor a table fails.
bool collectStructForMetadata(h_tab_t *walk, const STRUCTINFO *root, std::vector<BlockType> &order)
{
    std::vector<const STRUCTINFO *> pending{root};
    while (!pending.empty()) {
        const STRUCTINFO *t = pending.back();
        pending.pop_back();
        char key[40];
        snprintf(key, sizeof(key), "s:%p", static_cast<const void *>(t));
        int isNew = 0;
        h_ent_t *e = h_addEnt_(walk, key, &isNew);
        if (e == nullptr)
            return false;
        if (!isNew)
            continue;
        e->data = const_cast<STRUCTINFO *>(t);
        order.push_back({t, nullptr});
        std::vector<const STRUCTINFO *> nested;
        for (const STRUCTINFO *row = t; row->fieldType != FIELDTYPE_END; row++) {
            if (row->fieldType == FIELDTYPE_ELEM)
                continue;
            if (!isPointerRow(row))
                return false;
            if (row->prim != nullptr) {
                snprintf(key, sizeof(key), "p:%p", static_cast<const void *>(row->prim));
                e = h_addEnt_(walk, key, &isNew);
                if (e == nullptr)
                    return false;
                if (isNew) {
                    e->data = const_cast<xdr_prim *>(row->prim);
                    order.push_back({nullptr, row->prim});
                }
            } else if (row->sinfo != nullptr) {
                nested.push_back(row->sinfo);
            } else {
                return false;
            }
        }
        // Reversed, so the first nested table of the rows is the next one visited.
        pending.insert(pending.end(), nested.rbegin(), nested.rend());
    }
    return true;
}

int itemOf(const std::vector<BlockType> &order, BlockType type)
{
    for (size_t i = 0; i < order.size(); i++)
        if (order[i].sinfo == type.sinfo && order[i].prim == type.prim)
            return static_cast<int>(i);
    return -1;
}

bool createMetadata(const STRUCTINFO *root, Metadata &md)
{
    h_tab_t walk;
    h_initTab_(&walk, kTabSize);
    std::vector<BlockType> order;
    bool ok = collectStructForMetadata(&walk, root, order);
    h_freeRefTab_(&walk);
    if (!ok || order.empty())
        return false;
    md.items = static_cast<structMetadata *>(std::calloc(order.size(), sizeof(structMetadata)));
    if (md.items == nullptr)
        return false;
    md.count = static_cast<int>(order.size());
    for (int i = 0; i < md.count; i++) {
        structMetadata &item = md.items[i];
        item.id = i;
        item.sinfo = order[static_cast<size_t>(i)].sinfo;
        item.prim = order[static_cast<size_t>(i)].prim;
        if (item.sinfo == nullptr)
            continue;
        int n = static_cast<int>(endRow(item.sinfo) - item.sinfo);
        if (n == 0)
            continue;
        item.nFields = n;
        item.fieldIds = static_cast<int *>(std::calloc(static_cast<size_t>(n), sizeof(int)));
        item.sizes = static_cast<int *>(std::calloc(static_cast<size_t>(n), sizeof(int)));
        item.refs = static_cast<int *>(std::calloc(static_cast<size_t>(n), sizeof(int)));
        if (item.fieldIds == nullptr || item.sizes == nullptr || item.refs == nullptr) {
            freeMetadata(md);
            return false;
        }
        for (int j = 0; j < n; j++) {
            const STRUCTINFO *row = &item.sinfo[j];
            item.fieldIds[j] = row->fieldId;
            item.refs[j] = -1;
            if (row->fieldType == FIELDTYPE_ELEM && row->prim == nullptr) {
                vq_syslog(7,
                          "%s: field <%s> of type FIELDTYPE_ELEM must reference a primitive, and "
                          "not reference STRUCTINFO",
                          "createMetadata", row->fieldName != nullptr ? row->fieldName : "");
                freeMetadata(md);
                return false;
            }
            item.sizes[j] = sizeCodeOf(row);
            if (isPointerRow(row))
                item.refs[j] = itemOf(order, pointedType(row));
        }
    }
    return true;
}

// A record type whose fields do not have distinct ids: decoding two copies into the
// one local field would lose what the first copy took.
bool namesAFieldTwice(const structMetadata &item)
{
    std::vector<int> ids(item.fieldIds, item.fieldIds + item.nFields);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

int xdrsize_structMetadata(const Metadata &md)
{
    long long size = 4;
    for (int i = 0; i < md.count; i++)
        size += 8 + 12LL * md.items[i].nFields;
    return size > INT_MAX ? -1 : static_cast<int>(size);
}

// Encodes the metadata, or decodes a peer's: every count is bounded by the bytes
// left, item ids are their positions, no item names a field twice and every
// reference names a received item.
bool xdr_structMetadata(XDR *xdrs, Metadata &md)
{
    if (!kiv::xdrInt(xdrs, &md.count))
        return false;
    if (xdrs->x_op == XDR_DECODE) {
        md.items = nullptr;
        if (md.count < 0 || md.count > static_cast<long long>(kiv::xdrBytesLeft(xdrs)) / 4) {
            md.count = 0;
            return false;
        }
        if (md.count == 0)
            return true;
        md.items = static_cast<structMetadata *>(
            std::calloc(static_cast<size_t>(md.count), sizeof(structMetadata)));
        if (md.items == nullptr) {
            md.count = 0;
            return false;
        }
    }
    for (int i = 0; i < md.count; i++) {
        structMetadata &item = md.items[i];
        if (!kiv::xdrInt(xdrs, &item.id) || !kiv::xdrInt(xdrs, &item.nFields))
            return false;
        if (xdrs->x_op == XDR_DECODE) {
            int n = item.nFields;
            item.nFields = 0;
            if (item.id != i || n < 0 || n > static_cast<long long>(kiv::xdrBytesLeft(xdrs)) / 4)
                return false;
            if (n > 0) {
                size_t bytes = static_cast<size_t>(n) * sizeof(int);
                item.fieldIds = static_cast<int *>(std::malloc(bytes));
                item.sizes = static_cast<int *>(std::malloc(bytes));
                item.refs = static_cast<int *>(std::malloc(bytes));
                if (item.fieldIds == nullptr || item.sizes == nullptr || item.refs == nullptr)
                    return false;
            }
            item.nFields = n;
        }
        for (int j = 0; j < item.nFields; j++)
            if (!kiv::xdrInt(xdrs, &item.fieldIds[j]) || !kiv::xdrInt(xdrs, &item.sizes[j])
                || !kiv::xdrInt(xdrs, &item.refs[j]))
                return false;
        if (xdrs->x_op == XDR_DECODE && namesAFieldTwice(item))
            return false;
    }
    if (xdrs->x_op == XDR_DECODE)
        for (int i = 0; i < md.count; i++)
            for (int j = 0; j < md.items[i].nFields; j++)
                if (md.items[i].refs[j] < -1 || md.items[i].refs[j] >= md.count)
                    return false;
    return true;
}

// Item 0 stands for the root table; every pointer row of a mapped table that the
// item carries names the item of its pointed type, unless that item stands for a
// type already. A record item (fields) never stands for a primitive.
void mapMetadataToStruct(Metadata &md, const STRUCTINFO *root)
{
    md.items[0].sinfo = root;
    std::vector<int> pending{0};
    while (!pending.empty()) {
        structMetadata &item = md.items[pending.back()];
        pending.pop_back();
        for (const STRUCTINFO *row = item.sinfo; row->fieldType != FIELDTYPE_END; row++) {
            if (!isPointerRow(row))
                continue;
            for (int j = 0; j < item.nFields; j++) {
                if (item.fieldIds[j] != row->fieldId || item.refs[j] < 0)
                    continue;
                structMetadata &to = md.items[item.refs[j]];
                if (to.sinfo != nullptr || to.prim != nullptr)
                    break;
                BlockType t = pointedType(row);
                if (t.prim != nullptr) {
                    if (to.nFields == 0)
                        to.prim = t.prim;
                } else if (t.sinfo != nullptr) {
                    to.sinfo = t.sinfo;
                    pending.push_back(item.refs[j]);
                }
                break;
            }
        }
    }
}

const structMetadata *itemFor(const Metadata &md, const complexNode *node)
{
    for (int i = 0; i < md.count; i++)
        if (md.items[i].sinfo == node->sinfo && md.items[i].prim == node->prim)
            return &md.items[i];
    return nullptr;
}

// ---- contents -------------------------------------------------------------------

// Bytes of content of count elements: each primitive value by its size function or
// fixed size, each record field by its size code (strings and variable values by
// their own size). -1 when a field cannot be sized.
long long xdrsize_recordContents(void *data, int count, const structMetadata *item)
{
    if (data == nullptr || count <= 0 || item == nullptr
        || (item->sinfo == nullptr) == (item->prim == nullptr))
        return 0;
    long long total = 0;
    if (item->prim != nullptr) {
        size_t size = item->prim->size;
        for (int i = 0; i < count; i++)
            total += item->prim->sizefn != nullptr ? item->prim->sizefn(elemAt(data, size, i))
                                                   : item->prim->xdrsize;
        return total;
    }
    size_t size = elementSize({item->sinfo, nullptr});
    for (int i = 0; i < count; i++) {
        char *elem = elemAt(data, size, i);
        for (int j = 0; j < item->nFields; j++) {
            const STRUCTINFO *row = rowById(item->sinfo, item->fieldIds[j]);
            int code = item->sizes[j];
            if (code >= 0) {
                total += code;
                continue;
            }
            if (row->fieldType == FIELDTYPE_END || row->prim == nullptr)
                return -1;
            if (code == -2)
                total += xdrsize_STRING_(static_cast<char **>(fieldOf(elem, row)));
            else if (row->prim->sizefn != nullptr)
                total += row->prim->sizefn(fieldOf(elem, row)) + 4LL;
            else
                return -1;
        }
    }
    return total;
}

// What a content coder needs besides the block: the metadata, the table that finds
// blocks (by address when encoding, by id when decoding) and where the content ends.
struct Coding {
    const Metadata *md;
    h_tab_t *blocks;
    u_int end;
};

// Whether a received field lands in the local row: the same size code and, for a
// pointer, an item that stands for the row's own pointed type.
bool agrees(const Coding &c, const structMetadata *item, int j, const STRUCTINFO *row)
{
    if (row->fieldType == FIELDTYPE_END || sizeCodeOf(row) != item->sizes[j])
        return false;
    int ref = item->refs[j];
    if (!isPointerRow(row))
        return ref == -1;
    if (ref < 0)
        return false;
    BlockType t = pointedType(row);
    const structMetadata &to = c.md->items[ref];
    return to.sinfo == t.sinfo && to.prim == t.prim;
}

bool within(XDR *xdrs, u_int limit)
{
    return xdrs->x_op != XDR_DECODE || xdr_getpos(xdrs) <= limit;
}

// One pointer word: the pointed block's id, or -1 for null.
bool codePointer(XDR *xdrs, void *field, const STRUCTINFO *row, const Coding &c)
{
    void *p;
    std::memcpy(&p, field, sizeof(p));
    int id = -1;
    char key[40];
    if (xdrs->x_op == XDR_ENCODE && p != nullptr) {
        addrKey(key, sizeof(key), p);
        h_ent_t *e = h_getEnt_(c.blocks, key);
        if (e == nullptr)
            return false;
        id = static_cast<complexNode *>(e->data)->id;
    }
    if (!kiv::xdrInt(xdrs, &id))
        return false;
    if (xdrs->x_op != XDR_DECODE)
        return true;
    p = nullptr;
    if (id != -1) {
        snprintf(key, sizeof(key), "%d", id);
        h_ent_t *e = h_getEnt_(c.blocks, key);
        if (e == nullptr)
            return false;
        auto *node = static_cast<complexNode *>(e->data);
        BlockType t = pointedType(row);
        if (node->sinfo != t.sinfo || node->prim != t.prim)
            return false;
        p = node->data;
    }
    std::memcpy(field, &p, sizeof(p));
    return true;
}

// One field of a record element in the item's form; a field unknown here (or of
// another type here) is read and dropped.
bool codeField(XDR *xdrs, char *elem, const structMetadata *item, int j, const Coding &c)
{
    const STRUCTINFO *row = rowById(item->sinfo, item->fieldIds[j]);
    bool known = xdrs->x_op == XDR_ENCODE || agrees(c, item, j, row);
    void *field = known ? fieldOf(elem, row) : nullptr;
    int code = item->sizes[j];
    if (code == -2) {
        if (known)
            return xdr_STRING_(xdrs, static_cast<char **>(field)) && within(xdrs, c.end);
        char *temp = nullptr;
        bool ok = xdr_STRING_(xdrs, &temp);
        std::free(temp);
        return ok && within(xdrs, c.end);
    }
    int size = code;
    if (code == -1) {
        if (xdrs->x_op == XDR_ENCODE) {
            if (row->prim == nullptr || row->prim->sizefn == nullptr)
                return false;
            size = row->prim->sizefn(field);
        }
        if (!kiv::xdrInt(xdrs, &size))
            return false;
    } else if (code < -2) {
        return false;
    }
    u_int start = xdr_getpos(xdrs);
    if (size < 0 || (xdrs->x_op == XDR_DECODE && static_cast<long long>(size) > c.end - start))
        return false;
    bool ok = true;
    if (known && isPointerRow(row))
        ok = codePointer(xdrs, field, row, c);
    else if (known)
        ok = row->prim->xdr(xdrs, field) != 0;
    return ok && within(xdrs, start + static_cast<u_int>(size))
        && xdr_setpos(xdrs, start + static_cast<u_int>(size));
}

// After a decoded element: every array it points to holds at least as many elements
// as its count says, so walks over it stay inside; a pointer that breaks this is
// dropped (its block is then released as unreachable) and the element fails.
bool checkElementRefs(char *elem, const STRUCTINFO *sinfo, h_tab_t *byAddr)
{
    bool ok = true;
    for (const STRUCTINFO *row = sinfo; row->fieldType != FIELDTYPE_END; row++) {
        if (row->fieldType < 0)
            continue;
        void *p = pointerAt(elem, row);
        if (p == nullptr)
            continue;
        char key[40];
        addrKey(key, sizeof(key), p);
        h_ent_t *e = h_getEnt_(byAddr, key);
        int n = getNumArrayElements(elem, sinfo, row->fieldType);
        if (e == nullptr || n > static_cast<complexNode *>(e->data)->count) {
            std::memset(fieldOf(elem, row), 0, sizeof(void *));
            ok = false;
        }
    }
    return ok;
}

// Codes the content of a block (encode or decode). byAddr: when decoding, the blocks
// by address for the element checks.
bool xdr_recordContents(XDR *xdrs, void *data, int count, const structMetadata *item,
                        const Coding &c, h_tab_t *byAddr)
{
    if (item->prim != nullptr) {
        size_t size = item->prim->size;
        for (int i = 0; i < count; i++)
            if (!item->prim->xdr(xdrs, elemAt(data, size, i)) || !within(xdrs, c.end))
                return false;
        return true;
    }
    size_t size = elementSize({item->sinfo, nullptr});
    for (int i = 0; i < count; i++) {
        char *elem = elemAt(data, size, i);
        bool ok = true;
        for (int j = 0; ok && j < item->nFields; j++)
            ok = codeField(xdrs, elem, item, j, c);
        if (xdrs->x_op == XDR_DECODE)
            ok = checkElementRefs(elem, item->sinfo, byAddr) && ok;
        if (!ok)
            return false;
    }
    return true;
}

// ---- blocks ---------------------------------------------------------------------

}  // namespace

namespace kiv::cplx {

std::vector<complexNode *> nodesById(h_tab_t *tab)
{
    std::vector<complexNode *> nodes(static_cast<size_t>(tab->count), nullptr);
    h_cursor_t cur;
    for (h_ent_t *e = h_firstEnt_(tab, &cur); e != nullptr; e = h_nextEnt_(&cur)) {
        auto *n = static_cast<complexNode *>(e->data);
        if (n != nullptr && n->id >= 0 && n->id < tab->count)
            nodes[static_cast<size_t>(n->id)] = n;
    }
    return nodes;
}

h_tab_t *collectComplex(void *root, const STRUCTINFO *sinfo)
{
    auto *tab = static_cast<h_tab_t *>(std::calloc(1, sizeof(h_tab_t)));
    if (tab == nullptr)
        return nullptr;
    h_initTab_(tab, kTabSize);
    int counter = -1;
    std::vector<complexNode *> pending;
    // A block met again (a pointer shared by several fields) is one block, keeping
    // the id of its first reference. It holds as many elements as its largest
    // reference names, so an array first met through a single pointer still travels
    // whole; a record block that grows is walked again for its new elements. The
    // root stays one record, and a block met as another type keeps its first one.
    auto collect = [&](void *data, BlockType type, int count) {
        char key[40];
        addrKey(key, sizeof(key), data);
        int isNew = 0;
        h_ent_t *e = h_addEnt_(tab, key, &isNew);
        if (e == nullptr)
            return false;
        if (!isNew) {
            auto *seen = static_cast<complexNode *>(e->data);
            if (seen != nullptr && seen->id != 0 && seen->sinfo == type.sinfo
                && seen->prim == type.prim && count > seen->count) {
                seen->count = count;
                if (seen->sinfo != nullptr)
                    pending.push_back(seen);
            }
            return true;
        }
        auto *node = static_cast<complexNode *>(std::calloc(1, sizeof(complexNode)));
        if (node == nullptr)
            return false;
        *node = complexNode{++counter, data, 0, type.sinfo, type.prim, count};
        e->data = node;
        if (type.sinfo != nullptr)
            pending.push_back(node);
        return true;
    };
    bool ok = collect(root, {sinfo, nullptr}, 1);
    while (ok && !pending.empty()) {
        complexNode *node = pending.back();
        pending.pop_back();
        size_t size = elementSize({node->sinfo, nullptr});
        for (int i = 0; ok && i < node->count; i++) {
            char *elem = elemAt(node->data, size, i);
            for (const STRUCTINFO *row = node->sinfo; ok && row->fieldType != FIELDTYPE_END; row++) {
                if (!isPointerRow(row))
                    continue;
                void *p = pointerAt(elem, row);
                if (p == nullptr)
                    continue;
                int n = row->fieldType == FIELDTYPE_PTR
                    ? 1
                    : getNumArrayElements(elem, node->sinfo, row->fieldType);
                ok = collect(p, pointedType(row), n);
            }
        }
    }
    if (!ok)
        xdr_destroyMapTab(&tab);
    return tab;
}

}  // namespace kiv::cplx

namespace {

// Releases what count values or elements own (strings, opaque data) and clears them.
void freeRecordContents(void *data, int count, BlockType type)
{
    if (data == nullptr || count <= 0)
        return;
    char none[4];
    XDR fx;
    xdrmem_create(&fx, none, 0, XDR_FREE);
    size_t size = elementSize(type);
    for (int i = 0; i < count; i++) {
        char *elem = elemAt(data, size, i);
        if (type.prim != nullptr) {
            type.prim->xdr(&fx, elem);
            continue;
        }
        for (const STRUCTINFO *row = type.sinfo; row->fieldType != FIELDTYPE_END; row++)
            if (row->fieldType == FIELDTYPE_ELEM && row->prim != nullptr)
                row->prim->xdr(&fx, fieldOf(elem, row));
    }
    std::memset(data, 0, size * static_cast<size_t>(count));
}

// Releases every block of the graph and what its values own; the root is cleared.
bool freeComplex(void *root, const STRUCTINFO *sinfo)
{
    h_tab_t *tab = collectComplex(root, sinfo);
    if (tab == nullptr)
        return false;
    std::vector<complexNode *> nodes = nodesById(tab);
    for (complexNode *n : nodes)
        freeRecordContents(n->data, n->count, {n->sinfo, n->prim});
    for (complexNode *n : nodes) {
        if (n->data == root)
            std::memset(root, 0, elementSize({sinfo, nullptr}));
        else
            std::free(n->data);
    }
    xdr_destroyMapTab(&tab);
    return true;
}

bool putBlockHeader(XDR *xdrs, int id, int item, int count, int length)
{
    return kiv::xdrInt(xdrs, &id) && kiv::xdrInt(xdrs, &item) && kiv::xdrInt(xdrs, &count)
        && kiv::xdrInt(xdrs, &length);
}

bool encodeComplex(XDR *xdrs, const Metadata &md, h_tab_t *map)
{
    Coding c{&md, map, 0};
    for (complexNode *node : nodesById(map)) {
        if (node == nullptr)
            return false;
        const structMetadata *item = itemFor(md, node);
        if (item == nullptr)
            return false;
        long long length = node->size > 0 ? node->size
                                          : xdrsize_recordContents(node->data, node->count, item);
        if (length < 1 || length > INT_MAX)
            return false;
        if (!putBlockHeader(xdrs, node->id, item->id, node->count, static_cast<int>(length)))
            return false;
        u_int start = xdr_getpos(xdrs);
        if (!xdr_recordContents(xdrs, node->data, node->count, item, c, nullptr)
            || !xdr_setpos(xdrs, start + static_cast<u_int>(length)))
            return false;
    }
    return true;
}

bool encode(XDR *xdrs, void *root, const STRUCTINFO *sinfo, h_tab_t *mapTab)
{
    Metadata md;
    if (!createMetadata(sinfo, md)) {
        failed(4, "xdr_complex3", "createMetadata");
        return false;
    }
    bool ok = xdr_structMetadata(xdrs, md);
    h_tab_t *map = mapTab;
    if (ok && map == nullptr) {
        map = collectComplex(root, sinfo);
        if (map == nullptr)
            failed(4, "xdr_complex3", "collectComplex");
        ok = map != nullptr;
    }
    ok = ok && encodeComplex(xdrs, md, map) && putBlockHeader(xdrs, -1, -1, -1, -1);
    if (map != mapTab)
        xdr_destroyMapTab(&map);
    freeMetadata(md);
    return ok;
}

// ---- decoding -------------------------------------------------------------------

// A received block of a known type.
struct Received {
    complexNode *node;
    const structMetadata *item;
    u_int start;
    u_int length;
};

// The fewest content bytes one element of the item can take on the wire (1 at least),
// which bounds the element count a content length allows.
long long minElementBytes(const structMetadata &item)
{
    long long n = 0;
    if (item.prim != nullptr) {
        n = item.prim->xdrsize > 0 ? item.prim->xdrsize : 4;
    } else {
        for (int j = 0; j < item.nFields; j++)
            n += item.sizes[j] >= 0 ? item.sizes[j] : 4;
    }
    return n > 0 ? n : 1;
}

struct Decoder {
    XDR *xdrs;
    void *root;
    const STRUCTINFO *sinfo;
    Metadata md;
    h_tab_t byId{};
    h_tab_t byAddr{};
    std::vector<Received> blocks;

    Decoder(XDR *x, void *r, const STRUCTINFO *s) : xdrs(x), root(r), sinfo(s)
    {
        h_initTab_(&byId, kTabSize);
        h_initTab_(&byAddr, kTabSize);
    }
    ~Decoder()
    {
        for (Received &b : blocks)
            std::free(b.node);
        h_freeRefTab_(&byId);
        h_freeRefTab_(&byAddr);
        freeMetadata(md);
    }

    // First pass: the block headers, the memory of every block of a known type.
    bool firstPass(u_int &endPos)
    {
        bool haveRoot = false;
        for (;;) {
            int id, itemIndex, count, length;
            if (!kiv::xdrInt(xdrs, &id))
                return false;
            if (id == -1) {
                // The end words: three more of them.
                for (int k = 0; k < 3; k++)
                    if (!kiv::xdrInt(xdrs, &itemIndex))
                        return false;
                endPos = xdr_getpos(xdrs);
                return haveRoot;
            }
            if (!kiv::xdrInt(xdrs, &itemIndex) || !kiv::xdrInt(xdrs, &count)
                || !kiv::xdrInt(xdrs, &length))
                return false;
            if (id < 0 || itemIndex < 0 || itemIndex >= md.count || length < 0
                || static_cast<u_int>(length) > kiv::xdrBytesLeft(xdrs))
                return false;
            u_int start = xdr_getpos(xdrs);
            const structMetadata &item = md.items[itemIndex];
            BlockType type{item.sinfo, item.prim};
            if (type.sinfo != nullptr || type.prim != nullptr) {
                if (!newBlock(id, item, count, length, start))
                    return false;
                haveRoot = haveRoot || id == 0;
            } else if (id == 0) {
                return false;
            }
            if (!xdr_setpos(xdrs, start + static_cast<u_int>(length)))
                return false;
        }
    }

    bool newBlock(int id, const structMetadata &item, int count, int length, u_int start)
    {
        BlockType type{item.sinfo, item.prim};
        size_t size = elementSize(type);
        if (count < 1 || count > length / minElementBytes(item)
            || (size != 0 && static_cast<size_t>(count) > SIZE_MAX / size))
            return false;
        if (id == 0 && (type.sinfo != sinfo || count != 1))
            return false;
        char key[40];
        snprintf(key, sizeof(key), "%d", id);
        int isNew = 0;
        h_ent_t *e = h_addEnt_(&byId, key, &isNew);
        if (e == nullptr || !isNew)
            return false;
        void *data = nullptr;
        if (id == 0) {
            std::memset(root, 0, size);
            data = root;
        } else {
            data = std::calloc(static_cast<size_t>(count), size > 0 ? size : 1);
        }
        auto *node = static_cast<complexNode *>(std::calloc(1, sizeof(complexNode)));
        if (data == nullptr || node == nullptr) {
            if (data != root)
                std::free(data);
            std::free(node);
            h_rmEnt_(&byId, e);
            return false;
        }
        *node = complexNode{id, data, length, type.sinfo, type.prim, count};
        e->data = node;
        blocks.push_back({node, &item, start, static_cast<u_int>(length)});
        addrKey(key, sizeof(key), data);
        h_ent_t *a = h_addEnt_(&byAddr, key, &isNew);
        if (a == nullptr)
            return false;
        a->data = node;
        return true;
    }

    bool secondPass()
    {
        for (Received &b : blocks) {
            Coding c{&md, &byId, b.start + b.length};
            if (!xdr_setpos(xdrs, b.start)
                || !xdr_recordContents(xdrs, b.node->data, b.node->count, b.item, c, &byAddr))
                return false;
        }
        return true;
    }

    // Before any content is decoded: releases every block but the root.
    void releaseBlocks()
    {
        for (Received &b : blocks)
            if (b.node->data != root)
                std::free(b.node->data);
    }

    // Releases what the root cannot reach: whole blocks, and the elements of a block
    // beyond the count it is reached with. When the reach cannot be worked out, all
    // is released and the root cleared.
    void sweep()
    {
        h_tab_t *reach = collectComplex(root, sinfo);
        for (Received &b : blocks) {
            complexNode *n = b.node;
            BlockType type{n->sinfo, n->prim};
            h_ent_t *e = nullptr;
            if (reach != nullptr) {
                char key[40];
                addrKey(key, sizeof(key), n->data);
                e = h_getEnt_(reach, key);
            }
            int reached = e == nullptr ? 0 : static_cast<complexNode *>(e->data)->count;
            if (reached < 0)
                reached = 0;
            if (reached < n->count)
                freeRecordContents(elemAt(n->data, elementSize(type), reached),
                                   n->count - reached, type);
            if (e == nullptr && n->data != root)
                std::free(n->data);
        }
        if (reach != nullptr)
            xdr_destroyMapTab(&reach);
    }

    bool run()
    {
        // The local tables must be sound before peer data is read into them.
        Metadata local;
        if (!createMetadata(sinfo, local)) {
            failed(4, "xdr_complex3", "createMetadata");
            return false;
        }
        freeMetadata(local);
        if (!xdr_structMetadata(xdrs, md) || md.count == 0)
            return false;
        mapMetadataToStruct(md, sinfo);
        u_int endPos = 0;
        if (!firstPass(endPos)) {
            releaseBlocks();
            return false;
        }
        bool ok = secondPass();
        sweep();
        return ok && xdr_setpos(xdrs, endPos);
    }
};

}  // namespace

extern "C" {

bool_t xdr_complex(XDR *xdrs, void *root, const STRUCTINFO *sinfo)
{
    return xdr_complex2(xdrs, root, sinfo, nullptr);
}

bool_t xdr_complex2(XDR *xdrs, void *root, const STRUCTINFO *sinfo, h_tab_t *mapTab)
{
    return xdr_complex3(xdrs, root, sinfo, mapTab);
}

bool_t xdr_complex3(XDR *xdrs, void *root, const STRUCTINFO *sinfo, h_tab_t *mapTab)
{
    if (xdrs == nullptr || root == nullptr || sinfo == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encode(xdrs, root, sinfo, mapTab);
    case XDR_DECODE: {
        Decoder d(xdrs, root, sinfo);
        return d.run();
    }
    default:
        freeComplex(root, sinfo);
        return 1;
    }
}

int xdrsize_complex(void *root, const STRUCTINFO *sinfo)
{
    return xdrsize_complex2(root, sinfo, nullptr);
}

int xdrsize_complex2(void *root, const STRUCTINFO *sinfo, h_tab_t **mapTab)
{
    if (mapTab != nullptr)
        *mapTab = nullptr;
    if (root == nullptr || sinfo == nullptr)
        return -1;
    Metadata md;
    if (!createMetadata(sinfo, md)) {
        failed(4, "xdrsize_complex2", "createMetadata");
        return -1;
    }
    long long size = xdrsize_structMetadata(md);
    h_tab_t *map = collectComplex(root, sinfo);
    if (map == nullptr) {
        failed(4, "xdrsize_complex2", "collectComplex");
        freeMetadata(md);
        return -1;
    }
    for (complexNode *node : nodesById(map)) {
        size += 16;
        const structMetadata *item = node != nullptr ? itemFor(md, node) : nullptr;
        if (item == nullptr)
            continue;
        long long content = xdrsize_recordContents(node->data, node->count, item);
        if (content < 0 || content > INT_MAX) {
            size = -1;
            break;
        }
        node->size = static_cast<int>(content);
        size += content;
    }
    freeMetadata(md);
    if (size >= 0)
        size += 16;
    if (size < 0 || size > INT_MAX) {
        xdr_destroyMapTab(&map);
        return -1;
    }
    if (mapTab != nullptr)
        *mapTab = map;
    else
        xdr_destroyMapTab(&map);
    return static_cast<int>(size);
}

h_tab_t **xdr_destroyMapTab(h_tab_t **mapTab)
{
    if (mapTab == nullptr || *mapTab == nullptr)
        return mapTab;
    h_delTab_(*mapTab);
    std::free(*mapTab);
    *mapTab = nullptr;
    return mapTab;
}

void *xdrfree_complex(void *root, const STRUCTINFO *sinfo)
{
    if (root == nullptr || sinfo == nullptr)
        return root;
    char none[4];
    XDR fx;
    xdrmem_create(&fx, none, 0, XDR_FREE);
    xdr_complex(&fx, root, sinfo);
    return root;
}

}  // extern "C"
