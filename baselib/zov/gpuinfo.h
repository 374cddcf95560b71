// Processor and GPU information from the load-information daemon zov: this host's
// GPU topology tree (request 41), the processor lists the sibling product's daemons
// bind their threads to (request 42) and their publication as environment
// variables, and the GPU description of a set of hosts (request 210), with the
// records, codecs and release functions of all three and the key-value list that
// travels inside a host's GPU record.
//
// The host GPU call keeps its decoded reply and its result array in the library
// (one copy per process, not re-entrant); callers copy what they keep. Trees from
// vq_getGpuTopo and lists filled by vq_bindinfo belong to the caller.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"
#include "baselib/xtree.h"

extern "C" {

// Request codes.
#define ZOV_GPU_TOPOLOGY 41
#define ZOV_CPU_BIND_INFO 42
#define ZOV_HOST_GPU_INFO 210

// Daemons and thread or process tags of a binding entry.
#define CPUBIND_HOLMARD 1
#define CPUBIND_HOLPIRD 2
#define CPUBIND_ZOV 3
#define CPUBIND_TAG_MAIN 0
#define CPUBIND_TAG_ESTDRV 1
#define CPUBIND_TAG_CONN 2
#define CPUBIND_TAG_LOG 3
#define CPUBIND_TAG_ESTIMATOR 4
#define CPUBIND_TAG_UDP 5
#define CPUBIND_TAG_OTHER 6

typedef struct cpuBindInfo {
    int daemon;
    int tag;
    int nCpus;
    int *cpus;  // owned
} cpuBindInfo;

typedef struct cpuBindInfoList {
    int nInfos;
    cpuBindInfo *infos;  // owned
} cpuBindInfoList;

#define GPU_TEXT_LEN 64
#define GPU_LOAD_TEXT_LEN 1024
#define GPU_HOST_NAME_LEN 256

// The fields other than the NVLink masks are the daemon's and travel unchanged.
typedef struct gpuAttr {
    int aNum;
    char aText1[GPU_TEXT_LEN];
    char aText2[GPU_TEXT_LEN];
    char aText3[GPU_TEXT_LEN];
    float aValue;
    char aText4[GPU_TEXT_LEN];
    int nNvlink;
    int *nvlinkMask;  // owned
} gpuAttr;

typedef struct gpuLoad {
    int lNum;
    float lValue1;
    int lState;  // an enumeration on the wire
    char lText[GPU_LOAD_TEXT_LEN];
    int lInt1;
    int lInt2;
    float lValue2;
    float lValue3;
    float lValue4;
} gpuLoad;

typedef struct keyVal {
    char *key;
    char *value;
} keyVal;

typedef struct hostGpuInfo {
    char hostName[GPU_HOST_NAME_LEN];
    char hText[GPU_TEXT_LEN];
    int nGpus;  // entries of gpuAttrs and of gpuLoads
    float hValue1;
    float hValue2;
    float hValue3;
    gpuAttr *gpuAttrs;
    gpuLoad *gpuLoads;
    xtree *topology;  // heap root or null
    int nKvs;
    keyVal *gKvs;
} hostGpuInfo;

typedef struct hostGpuInfoReply {
    int nHosts;
    int reserved;  // carried, not used
    hostGpuInfo **hosts;
} hostGpuInfoReply;

// 0 with a new heap tree in *tree (the caller destroys it with xtree_destroy); 0 with
// *tree untouched when the host has no GPU topology; -1 with vqerrno.
int vq_getGpuTopo(xtree **tree);
// Fills the caller's list (released with destroyCpuBindInfoList when on the heap, or
// with the free direction of its codec): the number of entries, or -1.
int vq_bindinfo(int selector, cpuBindInfoList *list);
// Sets one environment variable per known daemon and tag to the entry's processors
// ("0 1 2"), then QRM_INTELLIGENT_CPU_BIND_ENABLED to "Y".
void cpuBindInfo2Env(cpuBindInfoList *list);
// Frees the entries, their arrays and the list record itself (a heap record).
void destroyCpuBindInfoList(cpuBindInfoList *list);
// The library's array of the hosts' GPU records (their count in *count), or null
// with vqerrno. Options: 0x80000 skips unknown names, 0x40000 asks this host's own
// daemon about this host alone.
hostGpuInfo *vq_gethostgpuinfo(const char *resReq, int *count, char **hosts, int nHosts,
                               int options);
// Makes the library's array from a decoded reply (the key-value pairs are not
// copied), emptying the reply's trees; null with vqerrno 23, the previous array
// then still valid.
hostGpuInfo *expandHostGpuInfo(hostGpuInfoReply *reply);
// Frees the GPU arrays, the tree and the key-value pairs; nGpus 0, topology null.
hostGpuInfo *vq_freeHostGpuInfoFields(hostGpuInfo *info);
void vq_freeHostGpuInfo(hostGpuInfo **info);
gpuAttr *freeHostGpuAttrFields(gpuAttr *attr);
gpuLoad *freeHostGpuLoadFields(gpuLoad *load);

bool_t xdr_cpuBindInfo(XDR *xdrs, cpuBindInfo *info, KIVHeader *hdr);
bool_t xdr_cpuBindInfoList(XDR *xdrs, cpuBindInfoList *list, KIVHeader *hdr);
bool_t xdr_nvlinkMask_int(XDR *xdrs, int *mask, KIVHeader *hdr);
bool_t xdr_gpuAttr(XDR *xdrs, gpuAttr *attr, KIVHeader *hdr);
bool_t xdr_gpuLoad(XDR *xdrs, gpuLoad *load, KIVHeader *hdr);
bool_t xdr_keyVal(XDR *xdrs, keyVal *kv, KIVHeader *hdr);
bool_t xdr_kvs(XDR *xdrs, int *count, keyVal **kvs, KIVHeader *hdr);
// A decode fills the record's topology tree when it has one, else gives it a new one
// when a tree follows. The free direction releases everything, as
// vq_freeHostGpuInfoFields.
bool_t xdr_hostGpuInfo(XDR *xdrs, hostGpuInfo *info, KIVHeader *hdr);
bool_t xdr_hostGpuInfoReply(XDR *xdrs, hostGpuInfoReply *reply, KIVHeader *hdr);
int xdrsize_keyValue(const keyVal *kv);
int xdrsize_kvs(const keyVal *kvs, int count);
int xdrsize_encodeHost_4HINFO(const char *hostName, const char *text, int n4, int n8);
int xdrsize_encodeHost_4LINFO(int count);

}  // extern "C"

namespace kiv::zov {
// Releases the library's decoded GPU reply and result array (clean-up and tests).
void releaseGpuInfo();
}  // namespace kiv::zov
