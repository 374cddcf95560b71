// The container requests: start a container on a slot of an allocation (14),
// change its cgroup limits and docker settings (360), signal it (16).
#pragma once

#include "wire/containerspec.h"
#include "wire/docker.h"
#include "wire/hosts.h"
#include "wire/libxdr.h"

extern "C" {

// Flag of the start request: optionText travels (from peer version 11).
#define DAK_START_OPTION_TEXT 0x200
// Flag of the modify request: new cgroup limits.
#define DAK_MODIFY_CGROUP 0x1

// A decoded request owns every member. reservedInt travels from peer version 5,
// clientData from 6, decisionId from 7; a decoded empty decisionId or optionText is
// null.
typedef struct dak_container_start_req {
    char *allocId;
    char *hostName;
    char *tag;
    dak_container_spec *spec;
    int flags;
    int clientData;
    char *reservedText;
    int dataLength;
    char *data;  // dataLength bytes, or null
    int reservedInt;
    char *decisionId;
    char *optionText;
} dak_container_start_req;

// dockerContainerNum and the docker block travel from peer version 12. docker is
// borrowed from the caller when the client library builds the request; a decoded
// request owns it.
typedef struct dak_container_modify_req {
    char *container_id;
    char *containerType;
    dak_cgroups *cgroup;
    int flags;
    dak_docker *docker;
    int dockerContainerNum;
} dak_container_modify_req;

typedef struct dak_container_signal_req {
    char *containerId;
    int signalNumber;  // protocol signal number
    int flags;
} dak_container_signal_req;

// Pointer form: a null stream or address fails; decode stores a new record only on
// success; the free direction releases the record and nulls the pointer.
bool_t xdr_dak_container_start_req(XDR *xdrs, dak_container_start_req **req, struct header *hdr);
int xdrsize_dak_container_start_req(const dak_container_start_req *req);
void dak_free_containerStartReq(dak_container_start_req *req);

// The free direction, which runs only over decoded requests, also releases docker.
bool_t xdr_dak_container_modify_req(XDR *xdrs, dak_container_modify_req **req,
                                    struct header *hdr);
int xdrsize_dak_container_modify_req(const dak_container_modify_req *req);
// Releases container_id, containerType, the cgroup limits and the record; docker is
// left to the caller it was borrowed from.
void dak_free_containerModifyReq(dak_container_modify_req *req);

bool_t xdr_dak_container_signal_req(XDR *xdrs, dak_container_signal_req **req,
                                    struct header *hdr);
int xdrsize_dak_container_signal_req(const dak_container_signal_req *req);
void dak_free_containerSignalReq(dak_container_signal_req *req);

}  // extern "C"
