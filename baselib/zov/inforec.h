// The public cluster and host records of the information calls, and the expansion
// of the short replies into them: the replies refer to resources, host types and
// models by index or bit into the short tables of the same reply, the records hold
// the names themselves.
//
// Ownership: the record arrays and the pointer arrays (resources, resources2,
// hostTypes, hostModels, adminIds, admins) belong to the library and last until the
// next expansion of their kind; the names they point to, hostType, hostModel,
// extText and loadValues point into the blocks the reply decoders keep and are
// valid until the next decode of a reply; the admins texts and each topology root
// are the record's own. The configuration reader fills the same records and owns
// what it puts in them; it releases its own members.
#pragma once

#include <ctime>

#include "baselib/xtree.h"
#include "baselib/zov/zovclus.h"
#include "baselib/zov/zovhost.h"

extern "C" {

#define INFO_ADDR_LEN 46

typedef struct clusterInfo {
    char clusterName[CINFO_NAME_LEN];
    int valueB;  // status
    char masterName[CINFO_MASTER_LEN];
    char adminName[CINFO_NAME_LEN];
    int valueA;  // manager id
    int valueF;  // number of servers
    int valueG;  // number of clients
    int nRes;
    char **resources;
    int nTypes;
    char **hostTypes;
    int nModels;
    char **hostModels;
    int nAdmins;
    int *adminIds;
    char **admins;  // the record's own texts
    int valueH;
    char longText[CINFO_TEXT_LEN];
    char nameA[CINFO_NAME_LEN];
    char nameB[CINFO_NAME_LEN];
} clusterInfo;

typedef struct hostInfo {
    char hostName[HINFO_NAME_LEN];
    char *hostType;    // "unknown" for an index outside the type table
    char *hostModel;   // "unknown" for an index outside the model table
    float cpuFactor;   // 1.0 for an unknown model
    int shortAttr;
    long long capacity1;
    long long capacity2;
    long long capacity3;
    int attrA;
    int nRes;
    char **resources;
    int nRes2;
    char **resources2;
    char *extText;
    int nIndx;
    float *loadValues;
    char flagKind;  // 2 with flag 8, else 1 with flag 1, else 0
    char flagNot2;  // 1 without flag 2
    int attrB;
    int attrC;
    int attrD;
    int attrE;
    char addrText[INFO_ADDR_LEN];
    int attrF;
    int attrG;
    int attrH;
    xtree *topology;  // the record's own copy, or null
    time_t hostTime;
    int flag16;       // 1 with flag 16
    // Members only the configuration reader fills; zero in an expanded record.
    int nDisks;
    char *windows;
    int numIndx;
    float *busyThreshold;
    int isServer;
    int rexPriority;
} hostInfo;

// The names a 32-bit mask selects from table, in bit order, in a new array of exactly
// that many pointers (null and 0 when no bit is set); -1 with vqerrno 23 without
// memory. The caller keeps the mask within the table.
int expandList_(char ***out, int mask, char **table);
// The names that bits 0 to bitCount - 1 of a bitmap select. Stores nothing and
// returns 0 for a bit count below 1 or no bitmap; stores null when no bit is set;
// -1 with vqerrno 23 without memory. The caller keeps the count within the bitmap
// and the table.
int expandList1_(char ***out, int bitCount, const unsigned int *bitmap, char **table);
// Copies the entry's administrator ids and names into the record; 0, or -1 with
// vqerrno 23 (nothing made is left behind).
int copyAdmins_(clusterInfo *rec, const shortCInfo *entry);
// The reply as cluster records (the previous ones are released first); null with
// vqerrno 23 without memory, and then there are none.
clusterInfo *expandSCinfo(clusterInfoReply *reply);
// The reply as host records, each with its own copy of the host's tree (the reply's
// trees are emptied); the previous records are released on success. Null with
// vqerrno 23 without memory, the previous records then staying valid.
hostInfo *expandSHinfo(hostInfoReply *reply);
// Releases the library's host records; 0.
int free4hostinfo(void);

}  // extern "C"

namespace kiv::zov {
// The allocator the expansions take their arrays from (calloc); tests replace it to
// make an allocation fail part-way.
extern void *(*infoRecordAlloc)(size_t count, size_t size);
// The library's current host records and their count.
hostInfo *hostRecords();
int hostRecordCount();
}  // namespace kiv::zov
