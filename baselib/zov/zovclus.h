// Cluster-information records of the load-information protocol: the request and
// reply of request 9 with one short entry per cluster, the full cluster entry, and
// the cluster-name list of request 12.
//
// The reply decoder keeps its entry array until its next decode, which releases it
// with freeUpMemp; callers never free it. The request, the name list, the short and
// the full entry also run in the free direction, releasing what a decode allocated.
// A failed decode releases what it took. Codecs return 1 or 0 and set no vqerrno.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"
#include "baselib/zov/zovrec.h"

extern "C" {

#define CINFO_NAME_LEN 40
#define CINFO_MASTER_LEN 256
#define CINFO_TEXT_LEN 512

typedef struct clusterInfoReq {
    char *resReq;      // owned; must be set to encode
    int nClus;
    char **clusters;   // owned texts
    int options;
} clusterInfoReq;

typedef struct shortCInfo {
    char clusterName[CINFO_NAME_LEN];
    char masterName[CINFO_MASTER_LEN];
    char adminName[CINFO_NAME_LEN];
    int valueA;
    int valueB;
    int resMask;    // resource mask while resBitCount is 0
    int typeMask;   // host-type mask while typeBitCount is 0
    int modelMask;  // host-model mask while modelBitCount is 0
    int valueC;
    int valueD;
    int valueE;
    int valueF;
    int valueG;
    int nAdmins;
    int *adminIds;   // owned
    char **admins;   // owned texts
    int resBitCount;
    unsigned int *resBits;  // owned; resBitCount / 32 + 1 words for a positive count
    int typeBitCount;
    unsigned int *typeBits;
    int modelBitCount;
    unsigned int *modelBits;
    int valueH;
    char longText[CINFO_TEXT_LEN];
    char nameA[CINFO_NAME_LEN];
    char nameB[CINFO_NAME_LEN];
} shortCInfo;

typedef struct clusterInfoReply {
    int nClus;
    struct shortVqInfo *shortVqInfo;  // the caller's tables record
    shortCInfo *clusterEntries;       // the decoder's kept array
} clusterInfoReply;

// The full entry: the short entry's fields with the name list and the short tables.
typedef struct cInfo {
    char clusterName[CINFO_NAME_LEN];
    char masterName[CINFO_MASTER_LEN];
    char adminName[CINFO_NAME_LEN];
    int valueA;
    int valueB;
    int resMask;
    int typeMask;
    int modelMask;
    int valueC;  // count of nameList
    int valueD;
    int valueE;
    int valueF;
    int valueG;
    int nAdmins;
    int *adminIds;
    char **admins;
    int resBitCount;
    unsigned int *resBits;
    char **nameList;  // owned texts
    struct shortVqInfo vqTables;  // names in the short-tables decoder's kept block
    int valueH;
    int typeBitCount;
    unsigned int *typeBits;
    int modelBitCount;
    unsigned int *modelBits;
    char longText[CINFO_TEXT_LEN];  // travels as a string of at most 40
    char nameA[CINFO_NAME_LEN];
} cInfo;

typedef struct clusterList {
    int nClus;
    char **clusters;  // owned texts
} clusterList;

bool_t xdr_clusterInfoReq(XDR *xdrs, clusterInfoReq *req, KIVHeader *hdr);
bool_t xdr_clusterInfoReply(XDR *xdrs, clusterInfoReply *reply, KIVHeader *hdr);
bool_t xdr_shortCInfo(XDR *xdrs, shortCInfo *entry, KIVHeader *hdr);
bool_t xdr_cInfo(XDR *xdrs, cInfo *entry, KIVHeader *hdr);
bool_t xdr_clusterList(XDR *xdrs, clusterList *list, KIVHeader *hdr);
// Releases the bitmaps and administrators of the first count entries, then the
// array itself.
void freeUpMemp(shortCInfo *entries, int count);

}  // extern "C"

namespace kiv::zov {
// Releases the array the reply decoder keeps (the next decode would): for a clean-up
// that wants no kept data left, and for heap accounting in tests.
void releaseClusterInfoEntries();
}  // namespace kiv::zov
