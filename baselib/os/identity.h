// User identity: cluster user names (which may carry a domain, "DOMAIN\user") and the
// operating-system users behind them.
//
// Five identity operations go through one process-wide table, loaded at the first
// call: from the site's identity library "libkivid.so" in QRM_SERVERDIR when there is
// one, else from built-in defaults over the password database and the configured user
// domains (QRM_USER_DOMAIN). A library that is there but fails its checks (a symbolic
// link, not owned by root, writable by group or others, a symbol missing) disables
// identity look-ups for the life of the process: every call fails with vqerrno 83.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

extern "C" {

// Identity operations: 0, or -1 with vqerrno (3 buffer too small, 29 unknown user or
// no domain configured, 83 identity table failed).
int getQRMUser_(char *buf, int len);
int getQRMUserByName_(const char *osName, char *buf, int len);
int getQRMUserByUid_(uid_t uid, char *buf, int len);
int getOSUserName_(const char *qrmName, char *buf, int len);
int getOSUid_(const char *qrmName, uid_t *uid);

// Password entries by cluster user name. getpwqrmuser_, getpwdirqrmuser_ and a fresh
// getpwqrmuserEnh answer the platform's static entry (valid until its next look-up);
// getpwqrmuser_r an owned copy (name, user id, group id) released with freepw.
struct passwd *getpwqrmuser_(const char *qrmName);
struct passwd *getpwqrmuser_r(const char *qrmName);
struct passwd *getpwdirqrmuser_(const char *qrmName);
// Through a cache: found users for 86400 seconds, unknown ones for 60.
struct passwd *getpwqrmuserEnh(const char *qrmName);
// getpwqrmuser_ retried every 1000 ms up to QRM_GETPWNAM_RETRY times (3 by default).
struct passwd *my_getpwnamRetry(const char *qrmName, const char *caller);
// The platform look-up, asked a second time at once when the first gives nothing.
struct passwd *getpwnamEnforceRetry(const char *osName);
struct group *getgrnamEnforceRetry(const char *groupName);

struct passwd *duppw(const struct passwd *entry);
void freepw(struct passwd *copy);

// Fills the user cache from the whole password database (first entry of a name
// wins); 0, or -1 when memory runs out.
int initUserTable(void);

// 0 or 1: whether the built-in cluster name of a user id carries QRM_EXECUTE_DOMAIN;
// returns the previous setting, or 3 (unchanged) for any other value.
int setUseDomainName_(int on);
int domainInUsrDomain_(const char *domain);
int isUsrInUsrDomain_(const char *name);
// Just past the first backslash when the part before it is a user domain, else name.
char *stripDomainFromUsrName(const char *name);

extern int keepDomain4BaseCmd;
extern int nPERF_Getpwqrmuser;

}
