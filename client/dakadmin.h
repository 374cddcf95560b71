// Host groups, policy and cluster parameters, the master's configuration, host
// activation and the resources available to a consumer.
#pragma once

#include "client/libdak.h"
#include "wire/admin.h"
#include "wire/hostgroup.h"

extern "C" {

// One entry of the master's configuration; both strings belong to the caller.
typedef struct dak_confpair_t {
    char *name;
    char *value;
} dak_confpair_t;

// Requests 117 and 119. Host names that equalhost takes for one (a short name and
// its qualified form) fail with 205 before anything is sent. The string list and
// the last string go out only from library release 0x20000. 0 with error number 0,
// or -1 (1, 2, 3, 25 a failed exchange, or the status).
int dak_addhostgroup(dak_handle_t *h, dak_hostgroupconf *conf);
int dak_sethostgroup(dak_handle_t *h, dak_hostgroupconf *conf);
// Request 121: the group name.
int dak_delhostgroup(dak_handle_t *h, const char *groupName);
// Requests 125 and 208. The error number is the reply's status, also 0 on success.
int dak_setpolicyparams(dak_handle_t *h, dak_params *params);
int dak_setclusterparams(dak_handle_t *h, dak_params *params);
// Request 192, answered under 192 itself. *count pairs in a new array *pairs
// (free each string and the array). A reply that does not decode fails with 3 and
// leaves *pairs null and *count 0.
int dak_get_conf(dak_handle_t *h, int *count, dak_confpair_t **pairs);
// Request 127; a failed exchange keeps the exchange's error number.
int dak_activatehost(dak_handle_t *h, dak_activatehostreq *req);
// Request 123 with the two strings (a null second one travels empty). The length
// word is the size bound of the strings, the body padded with zeros to it. The
// reply's four ints go into *reply. A null consumer or reply record fails with 3.
int dak_get_avail_resources_for_consumer(dak_handle_t *h, const char *consumer, const char *second,
                                         dak_get_avail_resources_for_consumer_reply *reply);
// A placeholder: null for any handle.
void *dak_resources(dak_handle_t *h);
// Releases the library's process-wide state: the security plug-in a logon loaded
// and the cache of masters last reached. 0; a second call does nothing.
int dak_finalize(void);

}  // extern "C"
