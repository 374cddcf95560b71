// Role checks of the base library: cluster administrators, from the administrator
// list of the local cluster's information, and whether the master and this host are
// of different platform families (exactly one of them a Windows host, type "NT...").
#pragma once

#include "baselib/xdr/basexdr.h"

extern "C" {

// Replaces the administrator list with the local cluster's; unchanged when the
// cluster information cannot be had, empty when memory runs out.
void getQRMAdmins_(void);
// 1 when the name is in the current list (not refreshed). With QRM_USER_DOMAIN set,
// a «DOMAIN\user» name of that domain compares as its user part.
int isQRMAdmin_(const char *name);
// 1 for user id 0 at once; otherwise the list is refreshed and the record's user name
// tested. The record must be one the caller has authenticated: nothing here can tell
// a verified user id from a claimed one.
int isQRMAdmin(const qrmAuth *auth);
// 1 when exactly one of the master's and this host's types begins with "NT"; decided
// once. 0 without deciding when a host or type cannot be had, so a later call asks
// again.
int isMasterCrossPlatform(void);
// 0 for "NO" in any case, else 1 (also for null).
int isAllowCross(const char *value);

}
