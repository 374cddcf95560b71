// Logon of a handle to the master daemon through the security plug-ins, the logon
// replays a reconnection runs, and the plug-in code maps.
#pragma once

#include "client/dak_internal.h"

extern "C" {

// Logs the handle on: a credential of the impersonation form is sent to the master
// as is, else the security plug-in (KIV_SEC_PLUGIN, default "sec_kiv_default")
// authenticates user and password or the stored credential. On success *credential
// (when given) is replaced by the credential the plug-in hands out. 0, or -1 with
// the error number set (50 when the handle is logged on already).
int dak_logon(dak_handle_t *h, const char *user, const char *password, char **credential);
// dak_logon asking for a credential of lifetime minutes (at most 5270400; error 1
// for 0 or less).
int dak_logon_as_service(dak_handle_t *h, const char *user, const char *password,
                         char **credential, int lifetime);
// Logon as a service principal "dakkd/${host}" (or KIV_SEC_KRB_SERVICENAME) of the
// master in use, through the named plug-in unless one is loaded already.
int dak_sys_logon(dak_handle_t *h, const char *user, const char *plugin, const char *config,
                  char **credential);
// The user name of the logon as a new string. 0, or -1 (45 when not logged on).
int dak_getlogonuser(dak_handle_t *h, char **user);
// A renewed credential as a new string. 0, or -1 (45 when not logged on, 64 while
// the handle reconnects).
int dak_refreshcredential(dak_handle_t *h, char **credential);
// Library error number of a security plug-in result code (49 for a code without
// its own number), and of an authentication failure reason (43 for a reason
// without its own number).
int secerror2dake(int code);
int secreason2dake(int reason);

}  // extern "C"

namespace kiv {

// Whether a credential has the impersonation form "<digits>#...#<uuid>".
bool isImpersonationCredential(const char *credential);

// The exchange of a credential refresh (ops 108/109) or of a logon (92/93) on a
// new context *ctx, owned by the caller on success; *credential is replaced by the
// new context's credential. 0, or -1 with the error number set.
int _dak_common_logon(dak_handle_t *h, sec_ctx **ctx, const char *user, const char *password,
                      char **credential, int refresh);

// The logon replays on a new connection, run by the receiving thread without the
// handle mutex: 0, -1 for a failure worth a retry on another connection, -2 when
// the logon was refused or cannot succeed.
int recover_logon(dak_handle_t *h);
int recover_logon_impersonate(dak_handle_t *h);

}  // namespace kiv
