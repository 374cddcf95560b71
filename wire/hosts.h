// Hosts, host attribute lists, resource-limit pairs and cgroup limits: the small
// records that allocations, grants, releases and container specs embed.
#pragma once

#include <cstdint>

#include "wire/libxdr.h"

extern "C" {

// One host of an allocation, a grant, a release or a consumer's host list. The
// record owns each of its strings, every one an allocation of its own; extra1
// travels from peer version 7, extra2 to extra4 from version 9.
typedef struct dak_host {
    char *hostName;
    int slots;
    char *extra1;
    char *extra2;
    char *extra3;
    char *extra4;
} dak_host;

// The attributes of a granted host; the record owns the array and each attribute's
// name and string value, every text an allocation of its own.
typedef struct dak_hostattr {
    int count;
    dak_attribute *attrs;
} dak_hostattr;

// A soft and a hard resource limit; -1 is unlimited.
typedef struct dak_rlimit {
    int64_t soft;
    int64_t hard;
} dak_rlimit;

// Resource-limit index: the order of the eight limit pairs of a container
// container spec.
enum {
    DAK_RLIMIT_CPU = 0,
    DAK_RLIMIT_FSIZE = 1,
    DAK_RLIMIT_DATA = 2,
    DAK_RLIMIT_STACK = 3,
    DAK_RLIMIT_CORE = 4,
    DAK_RLIMIT_RSS = 5,
    DAK_RLIMIT_NOFILE = 6,
    DAK_RLIMIT_AS = 7,
    DAK_RLIMIT_NUM = 8,
};

// Cgroup or job-object limits of a container. Entry i of the three disk arrays
// describes one disk I/O limit; the record owns the arrays and their strings.
typedef struct dak_cgroups {
    char *path;
    int64_t cpuQutaUs;
    int CPULimit;
    int64_t memoryLimit;
    int64_t memorySwapLimit;
    int diskLimitNumber;
    int64_t *diskLimitBps;
    char **diskLimitDevIDs;     // "major:minor"
    char **diskLimitOperation;  // "read" or "write"
    char *NetworkClassID;
    int priorityClass;
} dak_cgroups;

bool_t xdr_dak_host(XDR *xdrs, dak_host *host, struct header *hdr);
int xdrsize_dak_host(const dak_host *host);

bool_t xdr_dak_hostattr(XDR *xdrs, dak_hostattr *hostattr, struct header *hdr);
int xdrsize_dak_hostattr(const dak_hostattr *hostattr);

bool_t xdr_dak_rlimit(XDR *xdrs, dak_rlimit *rlimit);
int xdrsize_dak_rlimit(const dak_rlimit *rlimit);

// The standalone cgroup block of the container-modify request (pointer form). The
// CPU quota travels as one 32-bit int here, clamped to that range on encode.
bool_t xdr_dak_cgroups(XDR *xdrs, dak_cgroups **cgroups, struct header *hdr);
// Bound shared by the standalone block and the container spec's own block (which
// carries the quota as a 64-bit value).
int xdrsize_dak_cgroups(const dak_cgroups *cgroups);

// A cgroup record with its defaults: no path, quota 0, every other limit -1, and n
// zeroed disk limits when n is 1 or more. Null with library error 2 when memory
// runs out.
dak_cgroups *dak_create_cgropus(int n);
dak_cgroups *dak_create_ActivitySpecContainerCG(void);
// Releases the record with everything it owns; null does nothing.
void dak_free_ActivitySpecContainerCG(dak_cgroups *cgroups);

// "DAK_RLIMIT_CPU" ... "DAK_RLIMIT_AS" for 0 to 7, "unknown limit" otherwise.
const char *rlimit2str(int index);
// The index whose name equals name exactly; -1 for null or no match.
int rlimit2index(const char *name);

// Frees the five strings of a host and sets its slot count to 0; keeps the record.
dak_host *dak_clear_host(dak_host *host);
// Frees each attribute's name and string value, and the array; count 0. Keeps the
// record.
dak_hostattr *dak_clear_hostattr(dak_hostattr *hostattr);

}  // extern "C"

namespace kiv {

// One element holding a host of a grant's or an allocation's host list, and one
// holding a host's attribute list: xdrElement of xdr_dak_host and xdr_dak_hostattr,
// with the same results and position, a decode from a memory stream read in place.
// A decode writes the record whole whatever the outcome (empty for an empty element
// or a failure), so the caller need not clear it first.
bool_t xdrHostElement(XDR *xdrs, dak_host *host, struct header *hdr);
bool_t xdrHostAttrElement(XDR *xdrs, dak_hostattr *hostattr, struct header *hdr);

// The eight resource-limit names in index order.
inline constexpr const char *kRlimitNames[DAK_RLIMIT_NUM] = {
    "DAK_RLIMIT_CPU",  "DAK_RLIMIT_FSIZE", "DAK_RLIMIT_DATA",   "DAK_RLIMIT_STACK",
    "DAK_RLIMIT_CORE", "DAK_RLIMIT_RSS",   "DAK_RLIMIT_NOFILE", "DAK_RLIMIT_AS",
};

// The cgroup fields before the disk limits (path to priorityClass), with the CPU
// quota as a 64-bit value (wideQuota) or as a clamped 32-bit int.
bool xdrCgroupScalars(XDR *xdrs, dak_cgroups *cg, bool wideQuota);
// One disk limit: device, operation, bytes per second.
bool xdrCgroupDiskLimit(XDR *xdrs, dak_cgroups *cg, int i);
// Decode: sizes the three disk arrays to diskLimitNumber zeroed entries, in the
// order operation, devices, bytes per second. Returns 0 on success, or the 1-based
// number of the array that could not be had (a negative count fails with 1, a count
// the stream cannot hold fails before allocating). A count of 0 gives no arrays.
int cgroupAllocDiskArrays(XDR *xdrs, dak_cgroups *cg);

}  // namespace kiv
