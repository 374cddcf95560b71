// Runners of the site programs: the submission hooks tarn and bitarn, the
// job-execution hook pluvo, the user-group program wandel and the kelpa client. Each
// call starts one child under the right user (see childrun.h for its set-up),
// collects its standard output or feeds its standard input, and waits for it; no
// child outlives the call. Programs are executed by their path, never searched for.
#pragma once

#include "baselib/xdr/basexdr.h"

extern "C" {

// The authentication environment handed to kelpa and the site programs; every field
// is optional (null).
typedef struct kelpaEnvVars {
    char *client;          // QRM_KELPA_CLIENT
    char *server;          // QRM_KELPA_SERVER
    char *data;            // not exported; "KELPA_NO_DATA" asks verifyKelpa_ for the pipes
    char *auxData;         // QRM_KELPA_AUX_DATA
    char *auxStatus;       // QRM_KELPA_AUX_STATUS
    char *auxPass;         // QRM_KELPA_AUX_PASS (a secret: only ever in a child's environment)
    char *chunk;           // QRM_KELPA_CHUNK
    char *clusterName;     // QRM_KELPA_CLUSTERNAME, set only when present
    char *krbImpersonate;  // QRB_KRB_IMPERSONATE, set only when present
} kelpaEnvVars;

// Exports the record into this process's environment (the first six as empty texts
// when null); a null record does nothing. Returns the record. Called in children.
kelpaEnvVars *setKelpaEnvVars(kelpaEnvVars *env);

// Runs argv[0] as the calling process's cluster user and collects its output: 0, or
// -1 with vqerrno.
int runEClient_(lenData *out, char *const argv[], kelpaEnvVars *env);
// Runs argv[0] as the operating-system user of the cluster user name and collects
// its output into out (len bytes and a zero byte, data null when nothing came). 0
// after a run, or -1 with vqerrno: 29 (unknown user, cannot switch), 76 (pipe), 75
// (fork), 77 (cannot execute), 23 (memory), or when QRB_SUB_ABORT_VALUE is set and
// the program exited with that status or was killed (out then empty).
int getEData(lenData *out, char *const argv[], const char *user, kelpaEnvVars *env);

// tarn from dir with "-r" (dir given), or from QRM_SERVERDIR (dir null): 0, -1 when
// the program cannot be accessed or dir is empty (vqerrno 77), -2 when running it
// failed.
int runTarn_(lenData *out, const char *dir);
int runBitarn_(lenData *out, const char *dir);
// pluvo (from dir with option "-r", else from QRM_SERVERDIR) as QRM_PLUVO_USER, else
// as the process's real user, with the input on its standard input; 0 once it ran
// and was waited for (whatever its status), else -1 with vqerrno.
int runPluvo_(const char *option, int jobId, lenData *input, const char *dir);
// wandel from QRM_SERVERDIR with the two arguments, as the caller's cluster user: a
// heap text of its output (the caller frees it), or null. A missing program with an
// error pointer stores a heap text "Checking file <path>, <reason>" through it.
char *runWandel_(const char *arg1, const char *arg2, char **errText);
}
