// Classic slot allocation requests: open, change, release and free an allocation.
// All four refuse a handle registered as a multi-dimensional client (192).
#pragma once

#include "client/dak_internal.h"
#include "wire/allocreq.h"
#include "wire/releasereq.h"

extern "C" {

// 0 with the new allocation id (a new string) in *allocId. A null name becomes a
// new string "dakkd" in the caller's record, which the caller frees with it.
int dak_alloc(dak_handle_t *h, dak_allocreq *req, char **allocId);
int dak_realloc(dak_handle_t *h, dak_reallocreq *req);
// Repeated hosts are merged before the request goes out.
int dak_release(dak_handle_t *h, dak_releasereq *req);
int dak_allocfree(dak_handle_t *h, char **allocId);

}  // extern "C"

namespace kiv {

// The host list a release sends: without per-host texts a repeated host (names
// compared without case) adds its slots to its first entry; with them, a repeat
// whose text equals an earlier entry's of that name is dropped. The entries borrow
// the caller's strings; free the array only. False when memory runs out.
bool collapseReleaseHosts(const dak_releasereq *req, dak_host **hosts, int *count);

}  // namespace kiv
