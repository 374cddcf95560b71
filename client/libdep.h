// The public client interface: the stable kiv_* calls of the slot-model interface.
// Each checks its arguments, converts the caller's public records into the library's
// wire records (borrowing the caller's strings and arrays: only what the call itself
// made is released) or the library's results into new public records the caller
// owns, and makes the library call of the same role. Failures are -1 (or null) with
// the library error number set: 1 for a missing argument, 2 for a result that cannot
// be converted, else the library call's number.
#pragma once

#include <sys/time.h>

#include <cstddef>

#include "client/dakevent.h"
#include "client/libdak.h"
#include "client/libmem.h"
#include "wire/events.h"
#include "wire/releasereq.h"

extern "C" {

// Options of kiv_open; the caller's record, read only.
typedef struct kiv_openopts_t {
    char *confPath;
    int flags;
} kiv_openopts_t;

// A container start: the members of dak_container_start_req of the same positions,
// the container record among them converted to its public form.
typedef struct kiv_containerstartreq_t {
    char *allocId;
    char *hostName;
    char *tag;
    kiv_containerspec_t *spec;
    int flags;
} kiv_containerstartreq_t;

// A zeroed array of n elements of size bytes. Both must be above 0 (anything else is
// a programming error and aborts); when memory runs out the process writes why to
// standard error and exits with status 255, so callers never see null.
void *gcalloc(size_t n, size_t L);

dak_handle_t *kiv_open(kiv_openopts_t *options);
// Closes the handle *h holds; the caller's variable keeps its (now stale) value.
void kiv_close(dak_handle_t **h);
int kiv_logon(dak_handle_t *h, const char *user, const char *password, char **credential);
int kiv_logoff(dak_handle_t *h);
// The next event as a new public message (release it with kiv_free_message): types
// 1, 2, 16, 3 and 4 carry new public records, every other type the library's own
// record, which then belongs to the caller. dak_read's result; -1 with error 2 when
// the event cannot be converted, the message then handed out with null data.
int kiv_read(dak_handle_t *h, kiv_message_t **msg);
int kiv_select(dak_handle_t *h, struct timeval *timeout);
dakname *kiv_uname(dak_handle_t *h);
void kiv_free_uname(dakname *name);
int kiv_addhostgroup(dak_handle_t *h, kiv_hostgroupconf_t *conf);
int kiv_delhostgroup(dak_handle_t *h, const char *groupName);
// Host-group information: the number of groups, *info a new array of that many
// records (kiv_free_hostgroupinfo_array; none for 0). When the library hands back
// no array, *info is left as it was.
int kiv_gethostgroupinfo(dak_handle_t *h, kiv_hostgroupreq_t *req, kiv_hostgroupinfo_t ***info);
int kiv_alloc(dak_handle_t *h, kiv_allocreq_t *req, char **allocId);
int kiv_allocfree(dak_handle_t *h, kiv_allocfreereq_t *req);
int kiv_release(dak_handle_t *h, dak_releasereq *req);
int kiv_realloc(dak_handle_t *h, kiv_reallocreq_t *req);
// Registers (request 4) and hands out what the client holds as new recovery
// information (kiv_free_recoveryinfo): 0, or -1 with *info null.
int kiv_register(dak_handle_t *h, kiv_registerreq_t *req, kiv_recoveryinfo_t **info);
int kiv_unregister(dak_handle_t *h);
// The allocations of req->consumer: their number, *allocations a new array (null for
// none).
int kiv_getconsumerallocinfo(dak_handle_t *h, kiv_allocinforeq_t *req, kiv_allocation_t ***allocations);
int kiv_startcontainer(dak_handle_t *h, kiv_containerstartreq_t *req, char **containerId);
// The client's containers: their number, *containers a new array (null for none).
int kiv_getcontainerinfo(dak_handle_t *h, kiv_container_t ***containers);
const char *kiv_perror(const char *prefix);
const char *kiv_strerror(int err);
// Fills a zeroed library registration from a public one: name and description
// borrowed, flags or-ed in, the time value taken over, and, with a public callback
// table, a new fifteen-slot table (the caller frees it) in which the library slots
// no public slot feeds stay empty. 0.
int prepare_register_req_from_kiv_to_dak(dak_registerreq *lib, const kiv_registerreq_t *req);

}  // extern "C"
