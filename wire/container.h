// The master daemon's container record, the container information reply, the
// replies to the container requests, the docker container information inside a
// container record, and the texts of container states and exit reasons.
#pragma once

#include <array>
#include <ctime>

#include "wire/containerspec.h"
#include "wire/libxdr.h"
#include "wire/usage.h"

extern "C" {

// Container states.
enum {
    DAK_CONTAINER_NULL = 0,
    DAK_CONTAINER_START = 1,
    DAK_CONTAINER_RUN = 2,
    DAK_CONTAINER_SUSPEND = 3,
    DAK_CONTAINER_FINISH = 4,
    DAK_CONTAINER_UNKNOWN = 5,
    DAK_CONTAINER_ZOMBIE = 6,
    DAK_CONTAINER_ERROR = 7,
    DAK_CONTAINER_HOLD = 8,
    DAK_CONTAINER_TENTATIVE = 9,
};

// One docker container of a container record; entries live in arrays.
typedef struct dak_dockerContainerInfo {
    char *text1;
    char *text2;
    char *text3;
    char *text4;
    char *text5;
    dak_container_rusage containerUsage;
} dak_dockerContainerInfo;

// One container as dakkd knows it. Owns its strings, spec, the lists of
// containerUsage and dockerInfos. value7 to value16 and userInfo travel from peer
// version 9, dockerInfos and decisionId from version 10.
typedef struct dak_container_t {
    char *containerId;
    int state;
    char *tag;
    char *allocId;
    char *text1;
    time_t startTime;
    time_t limitTime;
    char *hostName;
    dak_container_spec *spec;
    int value1;
    int value2;
    char *text2;
    int value3;
    int value4;
    int pid;
    int value5;
    int value6;
    int flags;
    dak_container_rusage containerUsage;
    dak_rusage rusage;
    char *clientName;
    int clientData;
    char *decisionId;
    int value7;
    int value8;
    int value9;
    int value10;
    int value11;
    int value12;
    char *userInfo;
    int value13;
    int value14;
    int value15;
    int value16;
    dak_dockerContainerInfo *dockerInfos;
    int dockerInfoNum;
} dak_container_t;

// Most containers a decoded container list may announce (far beyond any cluster):
// a list claiming more is refused before anything is allocated.
#define DAK_MAX_CONTAINER_LIST 1000000

// Reply 19 and part of the registration replies.
typedef struct dak_container_info_reply {
    int containerCount;
    dak_container_t *containers;
} dak_container_info_reply;

// Reply 15. value4 and value5 travel from peer version 9.
typedef struct dak_container_start_reply {
    char *containerId;
    int value1;
    int value2;
    int value3;
    int value4;
    int value5;
} dak_container_start_reply;

// Replies 17 and 361.
typedef struct dak_container_signal_reply {
    char *text1;
} dak_container_signal_reply;

typedef struct dak_container_modify_reply {
    char *text1;
} dak_container_modify_reply;

// Record form; the free direction is dak_clear_container.
bool_t xdr_dak_container(XDR *xdrs, dak_container_t *c, struct header *hdr);
int xdrsize_dak_container(const dak_container_t *c);
// Record form; the free direction is dak_clear_containerInfoReply.
bool_t xdr_dak_container_info_reply(XDR *xdrs, dak_container_info_reply *r, struct header *hdr);
int xdrsize_dak_container_info_reply(const dak_container_info_reply *r);

// Pointer form: decode allocates the reply and stores it only on success; free
// releases it and nulls the pointer.
bool_t xdr_dak_container_start_reply(XDR *xdrs, dak_container_start_reply **r, struct header *hdr);
bool_t xdr_dak_container_signal_reply(XDR *xdrs, dak_container_signal_reply **r);
bool_t xdr_dak_container_modify_reply(XDR *xdrs, dak_container_modify_reply **r);
int xdrsize_dak_container_start_reply(const dak_container_start_reply *r);
int xdrsize_dak_container_signal_reply(const dak_container_signal_reply *r);
int xdrsize_dak_container_modify_reply(const dak_container_modify_reply *r);
void dak_free_containerStartReply(dak_container_start_reply *r);
void dak_free_containerSignalReply(dak_container_signal_reply *r);
void dak_free_containerModifyReply(dak_container_modify_reply *r);

// Releases what the record owns and nulls it (a second clear releases nothing);
// returns the record, null for null.
dak_container_t *dak_clear_container(dak_container_t *c);
void dak_free_container(dak_container_t *c);
// A new deep copy; null for null, or when any part cannot be copied (nothing is
// left behind then). The docker information entries are copied with their usage.
dak_container_t *dak_dup_container(const dak_container_t *c);
dak_container_info_reply *dak_clear_containerInfoReply(dak_container_info_reply *r);

// A zeroed entry whose usage is set by dak_init_containerRusage; null with library
// error 2.
dak_dockerContainerInfo *dak_create_dockerContainerInfo(void);
// Releases the strings and the usage lists of one entry; the entry stays.
void dak_free_dockerContainerInfo(dak_dockerContainerInfo *info);
// Copies the strings of count entries from *src into *dst (allocating *dst when it
// is null): text1 and text2 when present, text3 to text5 when not empty; others
// keep dst's value. 0, or -1 for bad arguments or no memory.
int kiv_copy_dockerContainerInfo(dak_dockerContainerInfo **dst, dak_dockerContainerInfo **src,
                                 int count);
// As kiv_copy_dockerContainerInfo, then each entry's usage.
int kiv_copy_dockerContainerInfo_with_usage(dak_dockerContainerInfo **dst,
                                            dak_dockerContainerInfo **src, int count);

// Fills dst, fresh from dak_create_containerSpec, with a deep copy of src. -1 for a
// null argument or when memory runs out; dst then holds what was copied so far and
// the caller releases it with dak_free_containerSpec.
int dup_dak_containerSpec(dak_container_spec *dst, const dak_container_spec *src);

// The state's text, "unknown state" outside 0 to 9.
const char *containerstate2str(int state);
// The text of the low 16 bits of an exit reason, "UNKNOWN REASON" past the table.
const char *dak_strexitreason(int reason);

}  // extern "C"

namespace kiv {

inline constexpr std::array<const char *, 10> kContainerStates = {
    "NULL", "START", "RUN", "SUSPEND", "FINISH", "UNKNOWN", "ZOMBIE", "ERROR", "HOLD", "TENTATIVE",
};

// Exit reasons 0 to 32.
inline constexpr std::array<const char *, 33> er_errlist = {
    "None",
    "No memory on vux",
    "Failed to create container process on the execution host. Resource is unavailable or "
    "privilege is not granted",
    "Failed to change container process group id",
    "Failed to set up container environment variables",
    "Failed to set container resource limits",
    "Execution username or password is incorrect. Either wrong information is provided or the "
    "execution host is not set up properly",
    "Failed to change activity execution directory",
    "Terminated by SIGKILL",
    "Unknown",
    "Failed to reach vux",
    "Vux doesn't synchronize with dakkd",
    "Execution host is not a dak host",
    "Allocation doesn't exist",
    "Execution host is not allocated",
    "Client doesn't exist",
    "Vux failed to start container",
    "Execution command does not exist",
    "Command cannot be executed",
    "Terminated by job controller",
    "Terminated by SIGKILL, job controller does not exist or failed",
    "Failed to set container priority",
    "Killed by job monitor",
    "The IP address failed to apply to the target host",
    "Attempted to exceed container memory limitation",
    "Failed to created stdout, stderr redirection files",
    "Docker Controller stop command timed out",
    "Docker Controller run command timed out",
    "Failed to read from Docker Controller",
    "Failed to connect to docker daemon",
    "Docker operation encountered errors, see docker controller logs",
    "Internal error in kivdocker, see docker controller logs",
    "Docker operation timed out, see docker controller logs",
};

}  // namespace kiv
