// The container spec: what dakkd is to run for a service instance, as whom,
// with which environment, resource limits, cgroup limits and docker settings.
#pragma once

#include "wire/docker.h"
#include "wire/hosts.h"
#include "wire/libxdr.h"

extern "C" {

// Owns every string, array and sub-record it points to. Invariants the encoder
// relies on: env has envNum entries; containerType "cgroups" or "jobObject" comes
// with a cgroup record; a positive dockerContainerNum comes with docker settings
// holding that many containers.
typedef struct dak_container_spec {
    char *command;
    char *execUser;
    int umask;
    char *workingDir;
    int envNum;
    char **env;
    dak_rlimit rlimits[DAK_RLIMIT_NUM];
    char *jobController;
    int controlWaitPeriod;
    char *jobMonitor;
    int jobMonitorMaxUpdateInterval;
    char *commandExtra;
    char *stdOutFile;
    char *stdErrFile;
    char *defaultURL;
    char *preCommand;
    char *postCommand;
    int preCommandTimeout;
    char *preStdOutFile;
    char *preStdErrFile;
    int postCommandTimeout;
    char *postStdOutFile;
    char *postStdErrFile;
    char *vip;
    char *netmask;
    char *containerType;  // "cgroups", "jobObject" or null
    dak_cgroups *cgroup;
    char *cleanupCommand;
    int inactivityPeriod;
    int cleanupFinishWaitPeriod;
    dak_docker *docker;
    int dockerContainerNum;
} dak_container_spec;

// A zeroed container spec with every limit pair -1; null with library error 2.
dak_container_spec *dak_create_containerSpec(void);
// Sets every field to zero or null (releasing nothing) and the limits to -1.
dak_container_spec *dak_init_containerSpec(dak_container_spec *spec);
// Releases the container spec with everything it owns; null does nothing.
void dak_free_containerSpec(dak_container_spec *spec);

// Pointer form: decode creates the record, free releases it and nulls *spec, and
// encoding a null pointer writes nothing (an empty element when framed).
bool_t xdr_dak_container_spec(XDR *xdrs, dak_container_spec **spec, struct header *hdr);
int xdrsize_dak_container_spec(const dak_container_spec *spec);

}  // extern "C"

namespace kiv {

// Whether a container type carries cgroup limits: exactly "cgroups" or "jobObject".
bool containerTypeHasCgroup(const char *type);

}  // namespace kiv
