// Deep copies of pushed event records (host and container state changes, container
// user-info updates, slot grants and reclaims, the grants, reclaims and recovery
// replies of the multi-dimensional generation) and the small copies they share. A
// copy owns everything it holds and is released with its record's release
// function. A null source or destination gives null, -1 or the destination
// unchanged.
#pragma once

#include <cstddef>

#include "wire/allocreply.h"
#include "wire/events.h"
#include "wire/linger.h"
#include "wire/md_alloc.h"
#include "wire/md_events.h"

extern "C" {

void *dak_malloc(size_t size);

hoststatechange *dak_dup_hoststatechange(const hoststatechange *src);
containerstatechg *dak_dup_containerstatechg(const containerstatechg *src);
containerUserInfoUpdate *dak_dup_containerUserInfoUpdate(const containerUserInfoUpdate *src);

// Null also when the client name or a host's later string cannot be copied.
dak_allocreclaim *dak_dup_allocreclaim(const dak_allocreclaim *src);
// Into a zeroed record; without memory for the hosts the copy has no hosts and no
// strings. Null when a host's later string cannot be copied (dst then holds what
// was copied, for the holder's release).
reclaim *dup_dak_reclaim(reclaim *dst, const reclaim *src);
// The lingering-container groups only with a release word above 0x10205 (an older
// peer carries none); a group that cannot be copied ends the list. Null when a
// host's later string cannot be copied.
allocreply *dak_dup_allocreply(const allocreply *src);
// Every member into a zeroed element. A host name that cannot be copied stays
// null; null when one of the later strings cannot be (dst then holds what was
// copied, for the holder's release).
dak_host *dup_dak_host(dak_host *dst, const dak_host *src);
dak_hostattr *dup_dak_hostattr(dak_hostattr *dst, const dak_hostattr *src);
dak_value *copyDakAttr(dak_value *dst, const dak_value *src);
// Into a record the caller allocated; 0, or -1 when anything fails or the source
// has no container record: the destination record is then freed too.
int dup_dak_linger(dak_linger *dst, const dak_linger *src);

// The decisions are copied with their lingering groups.
kiv_allocreply_md *kiv_dup_allocreply_md(const kiv_allocreply_md *src);
kiv_hostattr_md *dup_kiv_hostattr(kiv_hostattr_md *dst, const kiv_hostattr_md *src);
kiv_allocreclaim_md *kiv_dup_allocreclaim_md(const kiv_allocreclaim_md *src);
kiv_recoveryreply_md *kiv_dup_recoveryreply_md(const kiv_recoveryreply_md *src);

}  // extern "C"
