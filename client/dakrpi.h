// Requests about the master's resource plug-ins, allocation decisions, scheduler
// plug-ins and policy statistics, and the constructors of the resource-plug-in
// records.
#pragma once

#include <cstdint>

#include "client/libdak.h"
#include "client/libmem.h"
#include "wire/rpi.h"

extern "C" {

// The statistics of a policy as the master sent them: data holds the reply body
// undecoded (length bytes, owned by the record); the other members stay zero. The
// caller frees data and the record.
typedef struct kiv_policystat_reply_t {
    int64_t reserved1;
    int64_t reserved2;
    char *data;
    int reserved3;
    int length;
} kiv_policystat_reply_t;

// Request 257: the text. 0 or -1.
int kiv_updaterpiresourceinfo(dak_handle_t *h, const char *text);
// Request 259 (a null text travels empty): the resources as a new null-terminated
// array (kiv_free_rpiresource_array), or null: error number 0 when the master has
// none, else why.
kiv_rpiresource **kiv_getrpiresourceinfo(dak_handle_t *h, const char *text);
// Request 271 with both strings of the request, answered as kiv_getrpiresourceinfo.
kiv_rpiresource **kiv_getpossiblehosts(dak_handle_t *h, kiv_getpossiblehost_req_t *req);
// Request 261: the groups as a new null-terminated array (kiv_free_rpigroup), or
// null (error number 0 when the master has none).
kiv_rpi_group **kiv_getrpigroupinfo(dak_handle_t *h);
// Request 263: *text receives the groups as XML, a new string. A failed exchange
// reports 25.
int kiv_getxmlrpigroupinfo(dak_handle_t *h, char **text);
// Request 265: the group name.
int kiv_rmrpigroup(dak_handle_t *h, const char *groupName);
// Request 267: the first four strings, the int, the fifth string; the first three
// are required.
int kiv_migratedecision(dak_handle_t *h, kiv_migratedecision_t *req);
// Request 269 with all three strings: the target host the master chose, a new
// string, or null.
char *kiv_migratedecision_withouttarget(dak_handle_t *h, kiv_migratedecision_withouttarget_t *req);
// Request 245: *list receives a new list (kiv_free_schedpluginlist); it is null
// after every failure past the argument check.
int kiv_getschedpluginlist(dak_handle_t *h, kiv_schedpluginlist **list);
// Request 247 with the policy name and the int: a new record holding the reply
// body, or null (the error number is the reply's status once one came).
kiv_policystat_reply_t *kiv_getpolicystat(dak_handle_t *h, kiv_policystat_t *req);

// A zeroed resource whose three strings are zeroed 128-byte buffers, and a zeroed
// attribute whose name is one; null when memory runs out.
kiv_rpiresource_t *kiv_alloc_rpiresource(void);
kiv_rpiattribute_t *kiv_alloc_rpiattribute(void);

}  // extern "C"
