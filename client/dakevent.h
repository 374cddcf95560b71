// Master-daemon events and registration: the callback table a client registers,
// reading and releasing events, classic and multi-dimensional registration, and the
// release functions of the registration and of the library's own backup events.
#pragma once

#include <sys/time.h>

#include "client/libdak.h"
#include "wire/allocreply.h"
#include "wire/container.h"
#include "wire/events.h"
#include "wire/md_events.h"
#include "wire/register.h"
#include "wire/usage.h"

extern "C" {

// Event codes of dak_message_t. 1 to 13 are pushed by the master; 14 to 17 are made
// by the library after the client's own free and release requests and only feed the
// recovery backup.
typedef enum dak_message_type {
    DAK_MSG_NONE = 0,
    DAK_MSG_ALLOCREPLY = 1,
    DAK_MSG_RECLAIM = 2,
    DAK_MSG_CONTAINER_STATE = 3,
    DAK_MSG_HOST_STATE = 4,
    DAK_MSG_UNUSED = 5,
    DAK_MSG_RECLAIM_EXT = 6,
    DAK_MSG_CLIENTDATA = 7,
    DAK_MSG_USERINFO = 8,
    DAK_MSG_ALLOCREPLY_MD = 9,
    DAK_MSG_UNITUPDATE_MD = 10,
    DAK_MSG_RECLAIM_MD = 11,
    DAK_MSG_RECOVERY_MD = 12,
    DAK_MSG_USAGE = 13,
    DAK_MSG_ALLOCFREE_MD = 14,
    DAK_MSG_RELEASE_MD = 15,
    DAK_MSG_RECLAIM_BACKUP = 16,
    DAK_MSG_RECLAIM_EXT_BACKUP = 17,
} dak_message_type_t;

// The event callbacks of a registration. Each runs on the handle's receiving thread
// with no library lock held, gets the event record (which the library releases when
// the callback returns: copy what you keep) and returns 0 or -1, which is ignored.
typedef struct dak_callbacks {
    int (*addResource)(allocreply *grant);                       // 1
    int (*reclaimForce)(dak_allocreclaim *reclaim);              // 2
    int (*containerStateChg)(containerstatechg *change);         // 3
    int (*hostStateChg)(hoststatechange *change);                // 4
    int (*connectionLost)(char *clientName);
    int (*reconnected)(char *clientName);
    int (*recoveryFailed)(char *clientName, int reason);
    int (*reclaimForceExt)(dak_allocreclaim_ext *reclaim);       // 6
    int (*clientDataNotify)(datachgnotify *notify);              // 7
    int (*allocUnitUpdateMDS)(kiv_unitupdatereply_md *reply);    // 10
    int (*addResourceMDS)(kiv_allocreply_md *grant);             // 9
    int (*reclaimForceMDS)(kiv_allocreclaim_md *reclaim);        // 11
    int (*recoverMDS)(kiv_recoveryreply_md *reply);              // 12
    int (*userInfoUpdate)(containerUserInfoUpdate *update);      // 8
    int (*usageUpdate)(containerUsageUpdate *update);            // 13
} dak_callbacks_t;

// Registration flags.
#define DAK_REG_TIMEVALUE 0x2   // minutes is given and range-checked
#define DAK_REG_CLIENTDATA 0x8  // keep clientDataNotify on a classic registration
// The largest time value whose product with 60 still fits a signed 32-bit int.
#define DAK_REG_MAX_MINUTES 35791394
#define DAK_REG_MAX_NAME 256

// 1 at once when an event is queued; else waits up to the time-out for input on the
// socket: above 0 readable, 0 time-out, -1 with the system error number in errno.
// Null handle or time-out: error 1, -1.
int dak_select(dak_handle_t *h, struct timeval *timeout);
// The next event: queued ones first (bursts of multi-dimensional grants for one
// allocation, or reclaims of one client, merged into one), else one read from the
// socket. 0 with the event in *m (release it with dak_clear_message), -2 for the
// master's keep-alive answer or a late reply that is dropped, -1 with the error
// number set (1, 2, 3, 13 an operation that is no event, 26).
int dak_read(dak_handle_t *h, dak_message_t *m);
// Releases the event's record by its code; code 0 and content null afterwards.
void dak_clear_message(dak_message_t *m);
void dak_free_message(dak_message_t *m);

// Classic registration (request 4, or 129 for the extended form whose pushed
// reclaims arrive as event 6). The lists are zeroed by the caller, filled here and
// cleared by the caller; reclaims may be null. A table that asks for events gets a
// recovery backup and a receiving thread. 0, or -1 with the error number set (1 bad
// arguments or registered already, 221 name too long, 39 time value out of range,
// 2, 3, 28 no thread, or the exchange's number or the reply's status).
int dak_register(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                 dak_container_info_reply *containers);
int dak_register2(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                  dak_container_info_reply *containers, dak_reclaim_info_reply *reclaims);
int dak_register3(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                  dak_container_info_reply *containers, dak_reclaim_ext_info_reply *reclaims);
// Multi-dimensional registration (request 313). *result receives the allocations,
// container copies and reclaims the client holds; free it with
// kiv_free_recoveryinfo_md.
int kiv_register_md(dak_handle_t *h, dak_registerreq *reg, kiv_recoveryinfo_md **result);
// Request 6; stops and joins the receiving thread. Error 19 when not registered.
int dak_unregister(dak_handle_t *h);

// The stored registration: name, description and the private callback table.
void dak_free_registerreq(dak_registerreq *reg);
void dak_free_containerId(char *containerId);

// The records of events 16 and 17. The clears free the entries (allocation id, the
// five strings of every host, the host array, for 17 the name list and the entry)
// and the entry array, and leave count and array pointer as they were: only the
// matching free may follow.
dak_allocreclaim *dak_clear_allocreclaimbackup(dak_allocreclaim *r);
void dak_free_allocreclaimbackup(dak_allocreclaim *r);
dak_allocreclaim_ext *dak_clear_allocreclaim_extbackup(dak_allocreclaim_ext *r);
void dak_free_allocreclaim_extbackup(dak_allocreclaim_ext *r);

}  // extern "C"

namespace kiv {

// Decodes a pushed message into *m by its operation. 0, or -1 for a missing
// argument or body, an operation that is no event, or a body that does not decode.
// The body stays the caller's.
int decodeMessage(dak_handle_t *h, dak_message_t *m, const struct header *hdr, const char *body);

// Whether the handle registered with the multi-dimensional call.
bool isMDAPI(const dak_handle_t *h);

// Hands one event to its callback, then to the recovery backup. -1 when the handle
// has no stored registration or callback table, else 0.
int dispatchMsg(dak_handle_t *h, int code, void *content);

// Whether a table asks for events on a classic or a multi-dimensional registration.
bool callbackRegged(const dak_callbacks_t *cb);
bool callbackRegged_md(const dak_callbacks_t *cb);

// Reconnects a handle whose connection was lost and recovers what was missed; 0 on
// success, else the reason handed to recoveryFailed.
int recover(dak_handle_t *h);

}  // namespace kiv
