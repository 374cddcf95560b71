// Load and job-transfer records of the placement family: exported codecs that no
// request of this library sends.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"
#include "baselib/zov/placement.h"

extern "C" {

#define LOAD_INDEX_NAME_LEN 40
#define JOBXFER_RESREQ_LEN 512

typedef struct hostLoad {
    char hostName[PLACE_NAME_LEN];
    int *statusWords;   // nIndx / 32 + 2 words
    float *loadValues;  // nIndx values
} hostLoad;

typedef struct loadReply {
    int nHosts;
    int nIndx;
    char **indexNames;  // the caller's heap array of nIndx + 1 pointers, the last null
    hostLoad *hosts;    // the decoder's kept block
    int replyFlags;
    unsigned int replyWord;
} loadReply;

typedef struct jobXfer {
    int numHosts;
    char *resReq;           // heap text
    placeInfo *placeInfo;   // the decoder's kept block
} jobXfer;

bool_t xdr_hostLoad(XDR *xdrs, hostLoad *load, KIVHeader *hdr, int *nIndx);
bool_t xdr_loadReply(XDR *xdrs, loadReply *reply, KIVHeader *hdr);
bool_t xdr_jobXfer(XDR *xdrs, jobXfer *xfer, KIVHeader *hdr);
int xdrsize_jobXfer(jobXfer *xfer);
}
