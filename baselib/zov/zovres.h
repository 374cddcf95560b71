// Shared-resource request and reply of the load-information protocol (request 14).
// Unlike the other records of the protocol these hold only heap texts and arrays,
// so every codec also runs in the free direction and releases what its decode
// allocated. After a failed decode the counts cover exactly the entries that hold
// data, so the free direction releases everything.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"

extern "C" {

#define ZOV_RES_HOST_LEN 256

typedef struct resourceInfoReq {
    int nResources;
    char **resourceNames;  // owned texts
    char *hostName;        // owned; must be set to encode
    int options;
} resourceInfoReq;

typedef struct vqResourceInstance {
    char *value;     // owned
    int nHosts;
    char **hostList; // owned texts of at most 256 characters
} vqResourceInstance;

typedef struct vqResourceInfo {
    char *resourceName;  // owned
    int nInstances;
    vqResourceInstance *instances;  // owned
} vqResourceInfo;

typedef struct resourceInfoReply {
    int nResources;
    vqResourceInfo *resources;  // owned
    int badIndex;
} resourceInfoReply;

bool_t xdr_resourceInfoReq(XDR *xdrs, resourceInfoReq *req, KIVHeader *hdr);
bool_t xdr_resourceInfoReply(XDR *xdrs, resourceInfoReply *reply, KIVHeader *hdr);
bool_t xdr_vqResourceInfo(XDR *xdrs, vqResourceInfo *info, KIVHeader *hdr);
bool_t xdr_vqResourceInstance(XDR *xdrs, vqResourceInstance *inst, KIVHeader *hdr);

}
