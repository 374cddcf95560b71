// What the controller keeps on disk about itself under its work directory: the
// single-instance lock file, the three status files (host cleanup bookkeeping,
// service update times, instance usage totals), the snapshots that rewrite them
// from a writer thread, and their read-back at start-up.
#pragma once

#include "foundation/link.h"
#include "foundation/recordfile.h"

extern "C" {

// ---- Lock file ----------------------------------------------------------------------

// Takes "<status directory>/#status.lock", waiting for a live holder and taking the
// file over from a dead one. 0 when held or when there is no status directory, -1.
int getlock(void);
// Creates the lock file (exclusively with takeOver 0, replacing a regular file with
// takeOver 1) holding "<host>:<pid>". 0, or -1.
int createlockfile(const char *path, int takeOver);
// Rewrites the first byte so that the modification time says the holder lives.
int refreshlock(void);
// Removes the lock file when this process holds it.
void releaselock(void);

// ---- Status files -------------------------------------------------------------------

typedef struct HostStatRecord {
    char *serviceName;
    char *hostName;
    char *hostType;
    int updateTime;
    int cleanupState;
    int cleanupRequestTime;
    int secondTime;
    int blockedInSupervisor;
    char *cleanupContainerId;
} HostStatRecord;

typedef struct ServiceUpdateRecord {
    char *serviceName;
    int lastUpdateTime;
} ServiceUpdateRecord;

typedef struct ServiceInstanceUsageRecord {
    char *serviceName;
    int index;
    long usageTimeTotal;
    long usageCounter1Total;
    long usageCounter2Total;
    char *lastContainerId;
    long usageTimeLast;
    long usageCounter1Last;
    long usageCounter2Last;
} ServiceInstanceUsageRecord;

// Sets up persistence under WUB_WORKDIR: directories, lock, recovery, writer, first
// snapshots. 0 (also without a work directory), or -1: the daemon must end.
int stat_init(void);
const char *getstatusdir(void);
char *stat_mkobjdir(const char *name);
int mkstatusfile(const char *path, DLogHandle **handle, const char *text);
int openstatusfile(const char *path, DLogHandle **handle, int *time, char **rest);
int parseStatusFile(DLogHandle *handle, int *time, char **rest);

int writeHostStatRecord(DLogHandle *h, HostStatRecord *r);
int writeServiceUpdateRecord(DLogHandle *h, ServiceUpdateRecord *r);
int writeServiceInstanceUsageRecord(DLogHandle *h, ServiceInstanceUsageRecord *r);
int readHostStatRecord(DLogHandle *h, HostStatRecord *r);
int readServiceUpdateRecord(DLogHandle *h, ServiceUpdateRecord *r);
int readServiceInstanceUsageRecord(DLogHandle *h, ServiceInstanceUsageRecord *r);
void clearHostStatRecord(HostStatRecord *r);
void clearServiceUpdateRecord(ServiceUpdateRecord *r);
void clearServiceInstanceUsageRecord(ServiceInstanceUsageRecord *r);

// ---- Snapshots and recovery ---------------------------------------------------------

void host_stat_snapshot(void);
void service_stat_snapshot(void);
void serviceInstance_stat_snapshot(void);
int startSnapshotThread(void);
void snapshot_finalize(void);
void setSnapshotState(int state);
void notifySnapshot(void);
int checkSnapshot(void);

int write_hoststat_snapshot(link_t *records, const char *tmpPath, const char *path);
int write_serviceupdate_snapshot(link_t *records, const char *tmpPath, const char *path);
int write_serviceInstanceUsage_snapshot(link_t *records, const char *tmpPath, const char *path);

int hoststat_recover(void);
int serviceupdate_recover(void);
int serviceInstanceUsage_recover(void);
int recoverHostStat(HostStatRecord *r);
int recoverServiceUpdate(ServiceUpdateRecord *r);
int recoverServiceInstanceUsage(ServiceInstanceUsageRecord *r);

}  // extern "C"

namespace kiv::server {

// The one sleep of the lock wait and of the director's update thread; tests put a
// sleep of their own here.
extern int (*statSleep)(int ms);

// Forgets the module state of the status directory, the lock and the writer (the
// writer must be stopped), so that another work directory can be set up.
void resetStatus();
// Forgets the lock (without removing its file).
void resetLock();

}  // namespace kiv::server
