// The cluster configuration file of one cluster: its administrators, parameters,
// hosts (with load thresholds, resources and run windows) and the map of shared
// resources to hosts, read into the library's one cluster configuration record.
//
// The reader checks host columns and resource names against the shared configuration
// (baselib/sharedconf.h), which must have been read first. The record returned stays
// the library's: it is valid until the next read, which empties and refills it, and
// the caller neither changes nor releases it. Reading resource maps and host
// resources also marks resources of the library's shared configuration as shared.
//
// Nothing here is reentrant: the records, keyword tables and the line and word
// readers' buffers are process-wide. One thread at a time.
#pragma once

#include <grp.h>

#include <cstdio>

#include "baselib/confsect.h"
#include "baselib/zov/inforec.h"
#include "baselib/zov/zovrec.h"

extern "C" {

// One value of a shared resource and the hosts that share it.
typedef struct resourceInstance {
    char *value;      // owned; empty for a dynamic resource or the "!" form
    int nHosts;       // at least 1
    char **hostList;  // owned array of owned texts
} resourceInstance;

// One resource-map row (or host resource) that produced at least one instance.
typedef struct sharedResource {
    char *resourceName;  // owned
    int nInstances;
    resourceInstance *instances;  // owned, in the order parsed
} sharedResource;

typedef struct clusterConf {
    clusterInfo *clinfo;  // always the library's one cluster information record
    int numHosts;
    hostInfo *hosts;      // in the order read
    int numShareRes;
    sharedResource *shareRes;
} clusterConf;

// Reads a cluster file against the shared configuration: the record, or null (vqerrno
// 80 for a missing argument or an unreadable file, 23 without memory; a file with a
// refused section gives null without a code). With the administrator flag an
// administrator word that is no cluster user but names a group stands for the group's
// members, and a file without an administrator section is refused.
clusterConf *vq_readcluster_ex(const char *fileName, vqInfo *info, int adminFlag);
// vq_readcluster_ex with the administrator flag set.
clusterConf *vq_readcluster(const char *fileName, vqInfo *info);

// The keyword table of a Host section: the first n entries cleared, then the names of
// up to m load indices (dynamic Numeric resources of the record, in table order, their
// table positions into pos when given; the built-in load indices without a record).
sectionKey *initkeylist(sectionKey *keys, int *pos, int m, int n, vqInfo *info);
// Releases every value of the table and sets it to null; returns the table.
sectionKey *freekeyval(sectionKey *keys);

// Rewrites a location whose host list starts with the word all and excludes hosts
// with "~name" words into the explicit list of the given hosts not excluded (compared
// as host names, a short name matching its long form). The location is replaced by a
// new text; the excluded names are handed back when asked for. The number of hosts
// left (0 when all are excluded: the list is then "[]"), or -1 on a syntax error or
// without memory (vqerrno 23). Hosts dropped from the list are released and set null.
int convertNegNotation_(char **location, int nHosts, char **hosts, char ***excluded,
                        int *nExcluded);
// Releases each non-null text of the array and the array; returns null.
char **freeSA_(char **array, int count);

// The name of the cluster (one of the given texts) whose cluster file lists the local
// host, or null. The file of cluster C is "kiv.cluster.C" in the kiv configuration
// directory, else "qrm.cluster.C" in QRM_CONFDIR. A name that is empty or holds "/" or
// ".." is passed over with a message and vqerrno 51, no file opened for it.
char *getmyclustername(char **clusters, int count, vqInfo *info);
// The record of the cluster file when the local host is among its hosts, else null.
clusterConf *findMyQrmCluster(const char *fileName, vqInfo **info);

}

namespace kiv::cluster {

// The library's record; null before the first read.
extern clusterConf *cConf;
extern clusterInfo clinfo;

// The group database look-up of the administrator words (getgrnam); tests replace it.
extern struct group *(*groupByName)(const char *name);

// Cluster information, its empty state and its release (no effect on null).
void initClusterInfo(clusterInfo *info);
void freeClusterInfo(clusterInfo *info);

// Host entries: all members zero; release of every member the configuration reader
// fills (no effect on null).
void initHostInfo(hostInfo *host);
hostInfo *freeHostInfo(hostInfo *host);

// The sections. Each is called after its Begin line; a reader that returns early
// leaves the file inside its section.
// 1 when the section gave administrators, 0 when not.
int do_Manager(FILE *file, const char *fileName, int *lineNum, const char *section,
               int adminFlag);
// 1 when read, 0 when not.
int do_Clparams(FILE *file, const char *fileName, int *lineNum);
// 1 when read to its End line (or a premature end after the key line), 0 when refused
// or abandoned, -1 after a lack of memory while a host's shared resources were built.
int do_Hosts(FILE *file, const char *fileName, int *lineNum, vqInfo *info);
// 0 when read, -1 when refused or a row ran out of memory.
int doResourceMap(FILE *file, const char *fileName, int *lineNum);

// One resource-map row from the keyword table with the keys RESOURCENAME and LOCATION:
// 0 when mapped, 1 when reported and ignored, -1 without memory. The values of the
// table are released in every case.
int checkAndAddResourceMap(sectionKey *keys, const char *fileName, int *lineNum);
// The instances of a location list (cut in place): 0 when at least one instance was
// made and the list parsed to its end, -1 otherwise (logged).
int addResourceMap(const char *name, char *location, const char *fileName, int lineNum);
// Maps the configured built-in extended resources that have a default location.
void vq_addBuiltInExtResourceMap();

// The keyword table of Host sections and the local-cluster search: the load-index
// names of the record, then HOSTNAME, MODEL, TYPE, ND, RESOURCES, RUNWINDOW, REXPRI,
// SERVER, R, S and the terminator (index count + 11 entries). The previous table and
// positions are released; false when memory runs out.
bool makeHostKeys(vqInfo *info, sectionKey **keys, int **pos);
// Position of the first fixed key (HOSTNAME) in that table.
inline int hostKeyBase(const vqInfo *info)
{
    return info->nIndices;
}
enum HostKey { HK_HOSTNAME, HK_MODEL, HK_TYPE, HK_ND, HK_RESOURCES, HK_RUNWINDOW, HK_REXPRI,
               HK_SERVER, HK_R, HK_S, HK_COUNT };

// "fn: call() failed, <system error>." at LOG_ERR.
void logFailed(const char *fn, const char *call);

// Section-body line reading shared by the readers: comments stripped.
char *nextBodyLine(FILE *file, int *lineNum);
// The next row of a vertical section mapped into the table: true, or false at the End
// line or at the end of the file (after the Premature EOF message naming fn and the
// section). A row that does not match the keys is logged with the message (fn, file
// and line as its arguments) and passed over.
bool nextRow(FILE *file, const char *fileName, int *lineNum, const char *fn,
             const char *section, sectionKey *keys, int mismatchNumber, const char *mismatchText);

}  // namespace kiv::cluster
