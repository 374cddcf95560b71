// Host-information records of the load-information protocol: the reply of request 6
// (also inside the live-host reply) with one packed entry per host, and the release
// of the hosts' topology trees.
//
// A decoded reply lives in one block the reply codec keeps until its next decode: the
// host records and, per host, its load values, tree head, two resource bitmaps and
// text area. Callers never free it and copy what they keep beyond the next decode
// (a tree with xtree_duplicate). The codecs return 1 or 0 and set no vqerrno.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <ctime>

#include "baselib/xdr/kivheader.h"
#include "baselib/xtree.h"
#include "baselib/zov/zovrec.h"

extern "C" {

#define HINFO_NAME_LEN 256
#define HINFO_TEXT_LEN 512
#define HINFO_ADDR_LEN 46

// Flag bits of a host entry this library acts on.
#define HINFO_SHARED_RES 0x04  // the host has shared resources configured
#define HINFO_TOPO_MARK 0x20   // the topology copy is marked (attribute 14)
#define HINFO_CAP64 0x40       // the three capacities follow in 64 bits

// Index values of an unknown host type and model.
#define HINFO_UNKNOWN_TYPE ZOV_MAX_TYPES
#define HINFO_UNKNOWN_MODEL ZOV_MAX_MODELS

typedef struct shortHInfo {
    char hostName[HINFO_NAME_LEN];
    int typeIndex;   // into the tables' hostTypes; 128 unknown
    int modelIndex;  // into the tables' hostModels; 1026 unknown
    int shortAttr;   // 16 bits on the wire
    long long capacity1;
    long long capacity2;
    long long capacity3;
    int attrA;
    int resMask;       // resource mask while nBitWords is 0
    char *extText;     // text area of 512 bytes; "-" when absent
    float *loadValues; // the reply's nIndx values
    int flags;
    int attrB;
    int nBitWords;
    unsigned int *resBitmap;
    unsigned int *resBitmap2;
    int attrC;
    int attrD;
    int attrE;
    struct sockaddr_storage addr;  // empty (family 0) when not sent
    int attrF;
    int attrG;
    int attrH;
    xtree *topology;  // a tree head; empty unless the host sent one
    time_t hostTime;
} shortHInfo;

typedef struct hostInfoReply {
    int nHosts;
    int nIndx;
    struct shortVqInfo *shortVqInfo;  // the caller's tables record
    shortHInfo *hosts;
} hostInfoReply;

// Set by the first coded host that has shared resources configured; never reset.
extern int sharedResConfigured_;

bool_t xdr_hostInfoReply(XDR *xdrs, hostInfoReply *reply, KIVHeader *hdr);
// One host with its topology tree from version 26; nIndx is the number of load
// values. A decode fills the areas the host's pointers already point to.
bool_t xdr_shortHInfoEx(XDR *xdrs, shortHInfo *host, KIVHeader *hdr, int *nIndx);
// The older form: no tree, and capacity1's low 16 bits in the packed word whatever
// its size.
bool_t xdr_shortHInfo(XDR *xdrs, shortHInfo *host, KIVHeader *hdr, int *nIndx);
// Empties the topology tree of each of the first count hosts.
void freeEachHostTop(int count, shortHInfo *hosts);

}  // extern "C"

namespace kiv::zov {
// Releases the block the reply decoder keeps, emptying its trees first (the next
// decode would): for a clean-up that wants no kept data left, and for heap
// accounting in tests.
void releaseHostInfoBlock();
}  // namespace kiv::zov
