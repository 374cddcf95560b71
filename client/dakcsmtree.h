// The master's consumer tree as XML, on request with the consumers of every level in
// the collation order of "en_US".
#pragma once

#include "client/libdak.h"
#include "wire/consumer.h"

extern "C" {

// Request 67. 0 with *text the tree (the caller's, freed with free()); when
// req->sortConsumers is non-zero every group of sibling "Consumer" elements below
// "ConsumerHierarchy" is re-ordered by collation key after the parent's other
// children, and the document re-serialised indented in "UTF-8". A tree that does not
// parse or cannot be sorted (ICU not loadable among them) comes back as received,
// still with 0. -1 with *text null: 1, 2, 3 (no encode, a reply that does not
// decode), 25 (a failed exchange), the status word.
int dak_getconsumertree(dak_handle_t *h, dak_consumertreereq *req, char **text);

}  // extern "C"
