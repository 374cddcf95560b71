// Records that several requests of the load-information protocol share, and their
// codecs. Every codec takes (stream, record, header): the header's version byte
// decides which fields are on the wire (the encoder's own header carries 34, a decoder
// reads the peer's). Codecs return 1 or 0 and set no vqerrno; decoders bound every
// count by the bytes left in the stream before they allocate.
#pragma once

#include <rpc/xdr.h>

#include <ctime>

#include "baselib/xdr/kivheader.h"

extern "C" {

#define MASTERINFO_NAME_LEN 256
#define CONFFILE_NAME_LEN 256
#define ZOV_NAME_LEN 40
#define ZOV_DESC_LEN 256
#define ZOV_ARCH_LEN 128
#define ZOV_MAX_TYPES 128
#define ZOV_MAX_MODELS 1026

// The master daemon: reply of request 5 and body of a wrong-master reply. The
// address and the port are kept in network byte order.
typedef struct masterInfo {
    char hostName[MASTERINFO_NAME_LEN];
    unsigned int addr;
    unsigned short portno;
} masterInfo;

// The configuration file asked for with request 19, and the daemon's answer.
typedef struct qrmConfFile {
    char fileName[CONFFILE_NAME_LEN];
    char *content;       // owned; null when contentLength is not positive
    int contentLength;
    int nStrings;        // -1 when the peer is older than version 18
    char **strings;      // owned array of owned texts; null when nStrings is not positive
} qrmConfFile;

typedef struct decisionReq {
    int scope;           // 0 any host, 1 only the hosts of prefHosts after the first
    int options;
    char hostType[ZOV_NAME_LEN];
    int wanted;
    char *resReq;        // owned
    int nPrefHosts;
    char **prefHosts;    // owned array of owned texts; the requesting host first
} decisionReq;

typedef struct resItem {
    char name[ZOV_NAME_LEN];
    char description[ZOV_DESC_LEN];
    int valueType;
    int orderType;
    int flags;           // 2 and 4 together mark a load index
    int interval;
} resItem;

// The load-information configuration (reply of request 8).
typedef struct vqInfo {
    int nRes;
    resItem *resTable;   // owned
    int nTypes;
    char hostTypes[ZOV_MAX_TYPES][ZOV_NAME_LEN];
    int nModels;
    char hostModels[ZOV_MAX_MODELS][ZOV_NAME_LEN];
    char hostArchs[ZOV_MAX_MODELS][ZOV_ARCH_LEN];
    int modelRefs[ZOV_MAX_MODELS];
    float cpuFactor[ZOV_MAX_MODELS];
    int nIndices;
    int nUserIndices;
} vqInfo;

// The short tables that host and cluster replies embed. After a decode every name
// points into one block the codec keeps until its next decode.
typedef struct shortVqInfo {
    int nRes;
    char **resNames;
    int nTypes;
    char *hostTypes[ZOV_MAX_TYPES];
    int nModels;
    char *hostModels[ZOV_MAX_MODELS];
    float cpuFactor[ZOV_MAX_MODELS];
} shortVqInfo;

typedef struct zovLock {
    int uid;
    int lockValue;
    time_t lockTime;
    char userName[ZOV_NAME_LEN];
} zovLock;

bool_t xdr_masterInfo(XDR *xdrs, masterInfo *mi, KIVHeader *hdr);
bool_t xdr_qrmConfFile(XDR *xdrs, qrmConfFile *cf, KIVHeader *hdr);
bool_t xdr_decisionReq(XDR *xdrs, decisionReq *req, KIVHeader *hdr);
int xdrsize_decisionReq(decisionReq *req);
bool_t xdr_resItem(XDR *xdrs, resItem *item, KIVHeader *hdr);
bool_t xdr_vqInfo(XDR *xdrs, vqInfo *info, KIVHeader *hdr);
bool_t xdr_shortVqInfo(XDR *xdrs, shortVqInfo *info, KIVHeader *hdr);
bool_t xdr_zovLock(XDR *xdrs, zovLock *lock, KIVHeader *hdr);

}  // extern "C"
