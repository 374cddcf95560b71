// Consumers and user accounts: reading, creating, changing and deleting consumers of
// the master's consumer tree, the consumer naming rule, and the master's users.
#pragma once

#include "client/libdak.h"
#include "wire/consumer.h"
#include "wire/user.h"

extern "C" {

// 0 when name may be a consumer under path (null counts as ""), -1 otherwise: at
// most 128 characters, name + path + 1 at most 1000, an ASCII letter first, then
// letters, digits, "_" and "-".
int checkConsumerNamingRule(const char *name, const char *path);

// Request 225 into the caller's *reply (cleared with dak_clear_consumer_reply).
// 0, or -1 (1, 2, 3, 25 a failed exchange, or the status).
int dak_getconsumer(dak_handle_t *h, dak_consumerreq *req, dak_consumer_reply *reply);
// Request 354: the full path of a consumer into *path (the caller's; path may be
// null). 1 on success, -1 as dak_getconsumer.
int kiv_getconsumerfullpath(dak_handle_t *h, const char *name, char **path);

// Requests 53, 57, 150 and 152. The add calls take the parent's full path ("/" at
// the top), the change calls the consumer's own. A name breaking the naming rule
// fails with 219 before anything is sent. 0 with error number 0, or -1 (1, 2, 3,
// 25 a failed exchange, 219, or the status).
int dak_addconsumer(dak_handle_t *h, dak_consumer_prop *prop, const char *parentPath);
int dak_setconsumer(dak_handle_t *h, dak_consumer_prop *prop, const char *path);
int dak_addconsumer_ext(dak_handle_t *h, dak_consumer_prop_ext *prop, const char *parentPath);
int dak_setconsumer_ext(dak_handle_t *h, dak_consumer_prop_ext *prop, const char *path);
// Request 55 for a leaf's full path: 215 for a path not starting with "/", 216 for
// one ending in "/". 0 with error number 0, or -1.
int dak_delconsumer(dak_handle_t *h, const char *path);

// Requests 76, 78 and 80: 0, or -1 (1 bad arguments, 2, 3, or the status).
int dak_useradd(dak_handle_t *h, dak_user *user);
int dak_usermodify(dak_handle_t *h, dak_user *user);
int dak_userdel(dak_handle_t *h, const char *userName);
// Request 82: the number of users, *users a new array of them (release it with
// dak_free_user_array). *users is null on failure (-1; 25 a failed exchange).
int dak_userlist(dak_handle_t *h, dak_user **users);

}  // extern "C"
