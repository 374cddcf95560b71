// Placement requests: where the master load-information daemon runs a number of tasks
// that must satisfy a requirement, with the placement reply's codec.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"
#include "baselib/zov/zovrec.h"

extern "C" {

#define PLACE_NAME_LEN 256

typedef struct placeInfo {
    char hostName[PLACE_NAME_LEN];
    int numTask;
} placeInfo;

typedef struct placeReply {
    int numHosts;
    placeInfo *placeInfo;  // the decoder's kept block
} placeReply;

bool_t xdr_placeInfo(XDR *xdrs, placeInfo *info, KIVHeader *hdr);
// Decoding releases the block of the previous decode and keeps the new one.
bool_t xdr_placeReply(XDR *xdrs, placeReply *reply, KIVHeader *hdr);

// One host name per task (library storage until the next placement call or
// cleanupPlacement); *num (null: 1) asks for that many tasks, 0 for as many as fit,
// and receives the number placed.
char **vq_placereq(const char *resReq, int *num, int options, const char *fromHost);
// The same among the hosts and clusters listed.
char **vq_placeofhosts(const char *resReq, int *num, int options, const char *fromHost,
                       char **hosts, int nHosts);
// The common body: takes over the request's texts (slots 1 onward of prefHosts).
char **placement_(const char *resReq, decisionReq *req, const char *fromHost, int *num);
int cleanupPlacement(void);
}
