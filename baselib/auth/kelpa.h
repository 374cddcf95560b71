// External authentication through the site program kelpa. The sender fills the
// authentication block (getAuth_), with a credential from "kelpa -c" when QRM_AUTH
// is "kelpa". The receiver hands each block to one long-running "kelpa -s" server,
// started on first use on two pipes (requests on its standard input, one-byte
// answers on its standard output) and replaced once found gone, and accepts or
// refuses the sender by its answer; with QRB_KRB_IMPERSONATE the answer also names
// the user the request runs as. The server connection is process-wide and unlocked.
#pragma once

#include <sys/socket.h>

#include "baselib/auth/siteprog.h"
#include "baselib/xdr/basexdr.h"

extern "C" {

// Fills uid, gid, qrmUserName and kind (0 unset, 1 "ident", 3 "kelpa" with the
// credential, 5 "none" in any case, else 0). 0, or -1 with vqerrno 29 (no cluster
// user name) or getKelpa's.
int getAuth_(qrmAuth *auth, const char *data, kelpaEnvVars *env);
// The output of "kelpa -c <data>" as the credential (a heap buffer, zero-terminated,
// the block's owner frees it). 0, or -1 with vqerrno 79.
int getKelpa(lenData *cred, const char *data, kelpaEnvVars *env);
// 0 when the sender is accepted, -1 when refused or the check failed (the reason is
// in the log). QRM_AUTH "none" accepts only a sender on a loopback address.
int verifyKelpa_(qrmAuth *auth, const struct sockaddr *from, kelpaEnvVars *env);
// Starts the kelpa server argv[0] as QRM_KELPA_USER (else the cluster administrator)
// and hands back the library's ends of its pipes. 0, or -1 with vqerrno.
int createPipes(char *const argv[], int *writeFd, int *readFd, kelpaEnvVars *env);
// 0 when the server has left nothing to read (so it is alive and idle), else -1.
int areValidPipes(int writeFd, int readFd);
// The cluster administrator with a password entry here (the first of the cluster's
// administrators, else its manager), cached for the process; null when none.
char *getQRMAdmin(void);
// Blanks to "|" and back, in place; null passes through.
char *ChangeSpace2Escape(char *text);
char *ChangeEscape2Space(char *text);
// Cuts the text at its first "@", in place.
char *stripKerberosDomain(char *text);
// The configured QRM_AUTH, or null.
char *getQRMAuthKind(void);
}

namespace kiv::auth {
// Forgets the server connection, closing the library's ends (tests).
void dropKelpaServer();
}  // namespace kiv::auth
