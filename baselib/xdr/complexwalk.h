// Field-table and block-graph helpers shared by the metadata-driven XDR engine and
// its JSON conversion (not exported).
#pragma once

#include <cstddef>
#include <vector>

#include "baselib/xdr/complex.h"

namespace kiv::cplx {

// The element type of a block: exactly one of a table and a primitive.
struct BlockType {
    const STRUCTINFO *sinfo;
    const xdr_prim *prim;
};

const STRUCTINFO *endRow(const STRUCTINFO *t);
// The row with the field id, or the end row.
const STRUCTINFO *rowById(const STRUCTINFO *t, int fieldId);
bool isPointerRow(const STRUCTINFO *row);
// What a pointer row points to: its primitive when it names one, else its table.
BlockType pointedType(const STRUCTINFO *row);
size_t elementSize(BlockType type);
// The value of the int field countFieldId of the element; -1 when the table has no
// such int field.
int getNumArrayElements(const void *elem, const STRUCTINFO *sinfo, int countFieldId);
void *pointerAt(const void *elem, const STRUCTINFO *row);
// The text "%p" of an address, the key of a block in a map table.
void addrKey(char *key, size_t len, const void *p);

// The blocks reachable from the root record, one node per distinct address (the
// root is block 0), in a map table keyed by address; null when memory runs out.
h_tab_t *collectComplex(void *root, const STRUCTINFO *sinfo);
// The nodes of a map table in id order.
std::vector<complexNode *> nodesById(h_tab_t *tab);

}  // namespace kiv::cplx
