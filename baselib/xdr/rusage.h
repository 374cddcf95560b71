// Resource-usage records of the base library's protocol: the plain usage record, the
// job usage record with its process and process-group lists in three generations,
// and the extension with power and hardware counters.
//
// The records grew over protocol versions. A decoder reads what the header's version
// says the sender wrote. An encoder leaves out what the peer cannot read: the client
// XDR version (set by a program that talks to an older peer, -1 for the newest) gates
// the energy value, the counters and the high time halves, and the header's version
// gates jr2Int, the high time halves and the extension. A 64-bit time travels as its
// low 32 bits early and its high 32 bits at the end of the record (from version 34),
// so that an older reader still finds every field where it expects it.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"

extern "C" {

#define QRM_RUSAGE_VALUES 19
#define JRUSAGE_HW_COUNTERS 4
#define JRUSAGE_EXT_COUNTERS 5

// The 19 values of a process's resource usage, carried unchanged.
typedef struct qrmRusage {
    double ru_utime;
    double ru_stime;
    double ru_maxrss;
    double ru_ixrss;
    double ru_ismrss;
    double ru_idrss;
    double ru_isrss;
    double ru_minflt;
    double ru_majflt;
    double ru_nswap;
    double ru_inblock;
    double ru_oublock;
    double ru_ioch;
    double ru_msgsnd;
    double ru_msgrcv;
    double ru_nsignals;
    double ru_nvcsw;
    double ru_nivcsw;
    double ru_exutime;
} qrmRusage;

// One process of a job; the four numbers are carried unchanged.
typedef struct pidInfo {
    int pid;
    int ppid;
    int pgid;
    int jobid;
} pidInfo;

typedef struct jRusage {
    long long mem;    // travels as 32 bits, clamped to that range
    long long swap;   // as mem
    long long utime;  // low half early, high half at the end from version 34
    long long stime;
    int npids;
    pidInfo *pidInfo;  // owned, npids records
    int npgids;
    int *pgid;         // owned, npgids numbers
} jRusage;

typedef struct jRusage2 {
    jRusage ru;
    int jr2Int;        // from header version 13
    double energy;     // travels as a float, from version 28
    double hwCounters[JRUSAGE_HW_COUNTERS];  // from version 29
} jRusage2;

// jRusage2 without jr2Int.
typedef struct jRusage3 {
    jRusage ru;
    double energy;
    double hwCounters[JRUSAGE_HW_COUNTERS];
} jRusage3;

// Follows a job usage record from version 30.
typedef struct jRusageExtension {
    double power;
    double hwCounters[JRUSAGE_EXT_COUNTERS];
    int nHwCounters;   // counters used; the encoder always sends all five
} jRusageExtension;

// The header word bit of a job usage record that carries no energy or counters.
#define JRUSAGE_NO_ENERGY 4

int getClientXdrVersion(void);
// Returns the previous value.
int setClientXdrVersion(int version);

bool_t xdr_qrmRusage(XDR *xdrs, qrmRusage *ru);
bool_t xdr_pidInfo(XDR *xdrs, pidInfo *pi);
int xdrsize_pidInfo(const pidInfo *pi);
bool_t xdr_jRusage(XDR *xdrs, jRusage *ru, KIVHeader *hdr);
bool_t xdr_jRusage2(XDR *xdrs, jRusage2 *ru, KIVHeader *hdr);
bool_t xdr_jRusage3(XDR *xdrs, jRusage3 *ru, KIVHeader *hdr);
bool_t xdr_jRusageExtension(XDR *xdrs, jRusageExtension *ext, KIVHeader *hdr);
int xdrsize_jRusage2(const jRusage2 *ru);
int xdrsize_jRusage3(const jRusage3 *ru);
int xdrsize_jRusageExtension(int present);
bool_t xdr_rusage_time_low_half(XDR *xdrs, long long *t, KIVHeader *hdr);
bool_t xdr_rusage_time_high_half(XDR *xdrs, long long *t, KIVHeader *hdr);

}  // extern "C"
