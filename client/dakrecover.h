// The recovery backup of a registered handle: what its client was told about
// allocations, hosts, containers and multi-dimensional decisions, built from the
// registration reply and kept up to date by every delivered event and every own
// free or release. The reconnection compares the master's state with it.
//
// The backup is changed only on the handle's receiving thread (and by the
// registration before that thread exists), except pendingUnitUpdates, which changes
// under the handle mutex.
#pragma once

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "wire/md_control.h"

extern "C" {

// A slot allocation: hosts is a Vector of dak_host of which only the name (owned)
// and slots are meaningful; hostStates a Vector of int, one per host, the last
// host state delivered (0 until one arrives).
typedef struct dak_allocrecover {
    char *allocId;
    char *consumer;
    dak_host *hosts;
    int *hostStates;
} dak_allocrecover_t;

// The allocations that list a host: allocs is a Vector of dak_allocrecover_t *.
typedef struct dak_hostrecover {
    char *hostName;
    dak_allocrecover_t **allocs;
} dak_hostrecover_t;

typedef struct dak_containerrecover {
    char *containerId;
    int state;
    char *allocId;
} dak_containerrecover_t;

// A multi-dimensional allocation: decision id to an owned copy of the decision.
typedef struct dak_mdallocrecover {
    char *allocId;
    hash_t *decisions;
    char *clientName;
} dak_mdallocrecover_t;

// A new recovery information record holding, for every backed-up multi-dimensional
// allocation, its id, client name and copies of its decisions; no containers, no
// reclaims. Null when memory runs out.
kiv_recoveryinfo_md *kiv_composite_recoveryinfo(dak_handle_t *h);
// A new multi-dimensional backup of an allocation, its decisions copied and keyed by
// decision id; null for null or when memory runs out.
dak_mdallocrecover_t *kivConvertAllocationToRecoveryMD(const kiv_allocation_md *a);

// Re-registers a multi-dimensional client with what it holds (request 332): the
// registration and info each travel as an element. Messages other than the reply
// 333 are dropped. On success *result receives a new record holding only the
// master's containers (free it with kiv_free_recoveryinfo_md). 0, or -1 with the
// error number set (1 bad arguments, 2, 3, 25 a failed exchange, or the status).
// Talks through the bare exchange step: no handle lock is taken.
int kiv_register_clientinfo_md(dak_handle_t *h, dak_registerreq *reg, kiv_recoveryinfo_md *info,
                               kiv_recoveryinfo_md **result);

}  // extern "C"

namespace kiv {

// Flags word of a backed-up decision: the decision is being reclaimed.
constexpr int kDecisionReclaimed = 0x1;

int initRecoverData(dak_handle_t *h, const dak_allocation_info_reply *allocs,
                    const dak_container_info_reply *containers);
int initRecoverData_md(dak_handle_t *h, const kiv_recoveryinfo_md *info);

int addAllocBackup(dak_handle_t *h, const allocreply *grant);
int containerStateChgBackup(dak_handle_t *h, const containerstatechg *change);
int hostStateChgBackup(dak_handle_t *h, const hoststatechange *change);
int containerUserInfoChgBackup(dak_handle_t *h, const containerUserInfoUpdate *update);
int addAllocBackupMD(dak_handle_t *h, const kiv_allocreply_md *grant);
int updateAllocBackupMD(dak_handle_t *h, const kiv_unitupdatereply_md *reply);
int reclaimAllocBackupMD(dak_handle_t *h, const kiv_allocreclaim_md *reclaim);
int doAllocMDFreeBackup(dak_handle_t *h, const kiv_allocfreereq_md *req);
int doAllocMDReleaseBackup(dak_handle_t *h, const kiv_releasereq_md *req);
// Events 16 and 17: content is a dak_allocreclaim or, on an extended handle, a
// dak_allocreclaim_ext.
int reclaimAllocBackup(dak_handle_t *h, void *content);

// After reply 320 or 327 of the handle's own request: queue event 14 or 15 with the
// request that was sent (decoded from offset 28 of the buffer). -1 when nothing was
// queued.
int freeAllocBackupMD(dak_handle_t *h, const char *request, int length, const struct header *reply);
int releaseAllocBackupMD(dak_handle_t *h, const char *request, int length,
                         const struct header *reply);

// A new allocation record from a multi-dimensional backup.
kiv_allocation_md *kivConvertRecoveryToAllocationMD(const dak_mdallocrecover_t *b);
// count pointers to deep copies of containers; null for count <= 0, null, no memory.
dak_container_t **dup_dak_container_array(int count, const dak_container_t *containers);

// The pause between two reconnection passes (1000 ms); tests may replace it.
extern void (*recoverPause)(int ms);

// Classic reconciliation against the lists of the re-registration reply: delivers
// host and container state changes, one reclaim of every lost slot and the grants
// of every gained one, in that order. 0, or 2 when memory runs out (nothing is
// delivered then). The master's allocation records get their repeated hosts merged.
int recoverEvents(dak_handle_t *h, dak_allocation_info_reply *allocs,
                  const dak_container_info_reply *containers);
// Multi-dimensional reconciliation: container state changes against the master's
// containers, then a failed reply (status 25) for every pending unit update. 0, or 2.
int recoverEventsMD(dak_handle_t *h, const kiv_recoveryinfo_md *info);

// Splits two host lists: same gets the old entries with equal slots, lost the old
// ones with fewer (or no) slots at the master (the difference as slots), gained the
// new ones with more slots or no old match (the difference, or all). The entries
// share their host names with the inputs: free the arrays alone. 0, or -1 when an
// array cannot be made (all three null then).
int differenceHosts(int oldCount, const dak_host *oldHosts, int newCount, const dak_host *newHosts,
                    dak_host **same, int *sameCount, dak_host **lost, int *lostCount,
                    dak_host **gained, int *gainedCount);
// Merges repeated host names (exact text) into their first entry: the slots add up
// there and the repeats keep 0.
void mergeHosts(int count, dak_host *hosts);

// Value destructors of the five tables.
void freeAllocationRecover(void *p);
void freeHostRecover(void *p);
void freeContainerRecover(void *p);
void freeAllocatinRecoverMD(void *p);
void freeUnitUpdateReqRecover(void *p);

}  // namespace kiv
