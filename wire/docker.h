// Docker settings of a container spec: the settings shared by all docker
// containers of an activity and one record per docker container, with their
// constructors, destructors and the docker block of the container spec's codec.
#pragma once

#include <cstdint>
#include <string>

#include "wire/libxdr.h"

extern "C" {

// A volume: a host directory mounted at a path inside the container.
typedef struct dak_dockerVolume {
    char *hostpath;
    int permission;  // 1 read-only, -1 otherwise
    char *envname;   // environment variable that receives the path
    char *path;
} dak_dockerVolume;

// A published port.
typedef struct dak_dockerPort {
    char *port;
    char *hostPort;
    char *ip;
    char *protocol;
} dak_dockerPort;

// A variable of the external network script.
typedef struct dak_dockerScriptVar {
    char *name;
    char *value;
} dak_dockerScriptVar;

// One docker container; an entry of dak_docker.dockerContainers. Every list is an
// owned array of its count's entries. Environment entries are "NAME=value" (or a
// bare name); their values may be secrets and are never logged.
typedef struct dak_dockerContainer {
    char *name;
    char *image;
    char *entryPoint;
    char *command;
    int portNum;
    int volumeNum;
    int evntNum;
    char **EnvVariables;
    dak_dockerPort *publishedPorts;
    dak_dockerVolume *volumes;
    char *imageRegistryURL;
    int64_t memoryLimit;
    int cpuShares;
    char *cpuSet;
    char *executionUser;
    int dependencyNum;
    char **antecedentContainers;
    char *readyCheckScript;
    int requiredPortsNum;
    int *requiredPorts;
    int requiredProcessNum;
    char **requiredProcessNames;
    int gracefulStop;
    int privileged;
    int shortRunning;
    char *extraParameter;
    char *impersonateMode;  // "merge" or "overwrite"
    int impersonateUserNum;
    char **impersonateUsernames;
} dak_dockerContainer;

// Docker settings shared by the containers of an activity. dockerContainers has the
// owning container spec's dockerContainerNum entries.
typedef struct dak_docker {
    int startupTimeout;
    dak_dockerContainer *dockerContainers;
    int evntNum;
    char **EnvVariables;
    char *networkType;  // "bridge", "host", "external" or "sdn"
    char *podName;
    char *networkPlugin;
    int scriptVarNum;
    int volumeNum;
    dak_dockerVolume *volumes;
    dak_dockerScriptVar *scriptVars;
    int stopTimeout;
    char *networkParam;
    int dnsServerNum;
    char **dnsServers;
    int sdnNameNum;
    char **sdnNames;
    int dnsSearchDomainNum;
    char **dnsSearchDomains;
} dak_docker;

// Zeroed settings with both timeouts -1; null with library error 2.
dak_docker *dak_create_docker(void);
// One container initialised by dak_init_dockerContainer; null with library error 2.
dak_dockerContainer *dak_create_dockerContainer(void);
// Every pointer null, every count and flag 0, cpuShares and memoryLimit -1.
dak_dockerContainer *dak_init_dockerContainer(dak_dockerContainer *container);

// Releases the first count containers' members, the container array, the shared
// settings and the record; count is the container spec's dockerContainerNum.
void dak_free_docker(dak_docker *docker, int count);
// Releases every shared string and list (not dockerContainers, not the record);
// counts stay as they are.
void dak_free_dockerSharedProp(dak_docker *docker);
// Releases the members of one container entry (not the entry itself); counts stay.
void dak_free_dockerContainer(dak_dockerContainer *container);

}  // extern "C"

namespace kiv {

// The entries of one bare list whose count is already coded: decode allocates a
// zeroed array of count entries (each at least minBytes on the wire) when the count
// is above 0; encode refuses a positive count without an array. entry(j) codes
// entry j.
template <class E, class Entry>
bool xdrBareList(XDR *xdrs, int count, E **array, u_int minBytes, Entry &&entry)
{
    if (xdrs->x_op == XDR_DECODE) {
        if (!xdrListAlloc(xdrs, count, array, minBytes))
            return false;
    } else if (count > 0 && *array == nullptr) {
        return false;
    }
    for (int j = 0; j < count; j++)
        if (!entry(j))
            return false;
    return true;
}

// One volume and one published port of a docker container, in either direction.
bool xdrDockerVolume(XDR *xdrs, dak_dockerVolume *v);
bool xdrDockerPort(XDR *xdrs, dak_dockerPort *p);

// The parts of a docker block that not every sender has. A container spec for a
// peer of version 12 or more has all three and an older one none; a modify request
// has the impersonation fields only.
struct DockerParts {
    bool networkNames;   // sdnNameNum, podName and sdnNames, after the shared environment
    bool impersonation;  // impersonateMode, impersonateUserNum and the user names, last
    bool shortRunning;   // with impersonation: between the user count and the names
};

// Decode: once the bytes left can hold the shared part (minShared) and count
// containers (minContainer each), makes *docker by dak_create_docker with a zeroed
// array of count containers. A failure may leave *docker for the caller to
// release with dak_free_docker.
bool xdrDockerAlloc(XDR *xdrs, dak_docker **docker, int count, u_int minShared,
                    u_int minContainer);

// A docker block (after its container count) with the given parts, in either
// direction, with its debug lines. On decode, docker holds a zeroed array of count
// containers (see xdrDockerAlloc); a failure leaves whatever was decoded for the
// caller to release with dak_free_docker.
bool xdrDockerBlock(XDR *xdrs, dak_docker *docker, int count, const DockerParts &parts);
// The docker block of a container spec, its parts chosen by the peer's version.
bool xdrDockerBlock(XDR *xdrs, dak_docker *docker, int count, const header *hdr);

// The size-bound terms of the docker settings (the shared part's eight ints are
// counted by the container spec's bound).
int xdrsizeDocker(const dak_docker *docker, int count);

// The text a log line shows for an environment entry: its name, never its value.
std::string envEntryName(const char *entry);

}  // namespace kiv
