// The load-information client's queries: clusters, hosts with their types, models and
// CPU factors, model factors, the load-information configuration and its index names,
// the cluster-name check and the shared resources. Results live in the library's
// storage until the next call of their kind; callers copy what they keep.
#pragma once

#include "baselib/zov/inforec.h"
#include "baselib/zov/zovrec.h"
#include "baselib/zov/zovres.h"

extern "C" {

// Options of vq_gethostinfo that act in the library.
#define VQ_SKIP_UNKNOWN_HOSTS 0x80000
#define VQ_LOCAL_HOST_ONLY 0x40000

clusterInfo *vq_clusterinfo(const char *resReq, int *count, char **clusters, int nClusters,
                            int options);
hostInfo *vq_gethostinfo(const char *resReq, int *count, char **hosts, int nHosts, int options);
char *vq_gethosttype(const char *host);
char *vq_gethostmodel(const char *host);
float *vq_gethostfactor(const char *host);
// 0 with *factor set, -1 on failure, -2 when the name stands for several hosts.
int vq_gethostfactor4Marovane(const char *host, float *factor);
float *vq_getmodelfactor(const char *model);
vqInfo *vq_info(void);
char **vq_indexnames(vqInfo *info);
// 1 for a cluster name, 0 for any other (or null), -1 when the list cannot be had.
int vq_isclustername(const char *name);
vqResourceInfo *vq_sharedresourceinfo(char **resources, int *count, const char *host,
                                      int options);
}

namespace kiv::zov {
// Releases the cluster-name list (free4hostinfo's part of this module).
void releaseClusterNames();
}  // namespace kiv::zov
