// Container requests (start, signal, modify, the container list, host control)
// and the per-thread batching of the three that can be batched.
#pragma once

#include "client/dak_internal.h"
#include "wire/container.h"
#include "wire/containerreq.h"

extern "C" {

// The result of one batched call, handed to the caller by dak_endchunk.
typedef struct dak_chunkret {
    int status;    // 118 while queued, then its reply's status (3: the reply did not decode)
    void *apiTag;  // the request function that queued it
    char *data;    // a start's new container id (owned), else null
} dak_chunkret_t;

// One queued call, owned by the batch.
typedef struct dak_chunkitem dak_chunkitem_t;
typedef int (*dak_chunkdecode_t)(dak_chunkitem_t *item);
struct dak_chunkitem {
    dak_chunkdecode_t decode;  // or null
    int replyOp;
    char *message;  // header and body, owned
    int length;
    char *replyBody;  // borrowed from the combined reply while the batch ends
    int replyLength;
    dak_chunkret_t *ret;
};

// Starts a container; 0 with the new id (a new string) in *containerId. Inside a
// batch -1 with error 118: the id comes with the batch's result.
int dak_startcontainer(dak_handle_t *h, dak_container_start_req *req, char **containerId);
// The signal request carries a local signal number; it travels as its protocol
// number.
int dak_signalcontainer(dak_handle_t *h, dak_container_signal_req *req);
int dak_modifyContainer(dak_handle_t *h, dak_container_modify_req *req);
// Fills reply (the caller clears it) with the client's containers, sorted by id:
// empty ids first, then shorter ids, then ids of one length as text.
int dak_containerinfo(dak_handle_t *h, dak_container_info_reply *reply);
int dak_controlhost(dak_handle_t *h, dak_controlhostreq *req);

// Opens and ends the calling thread's batch (dak_usetls first: error 117).
int dak_startchunk(dak_handle_t *h);
int dak_endchunk(dak_handle_t *h, dak_chunkret_t ***rets, int *count);
void dak_freechunkrets(dak_chunkret_t **rets, int count);
// Queues an encoded message (taken over on success) on the calling thread's batch.
int addChunkItem(dak_handle_t *h, char *message, int length, dak_chunkdecode_t decode, int status,
                 void *apiTag, int replyOp);

// Fills dst, made by dak_create_cgropus for as many disk limits, with every field of
// src, the CPU quota included. 0, or -1 (null argument, other disk-limit count,
// memory).
int dup_cgroups(dak_cgroups *dst, const dak_cgroups *src);

}  // extern "C"

namespace kiv {

// The docker controller's command a start with docker containers runs.
inline const char *const kDockerCommand = "python $KIV_SERVERDIR/kivdocker/dockercontroller.py";

bool checkStartReq(dak_container_start_req *req);
int containerCmp(const void *a, const void *b);
// Whether the calling thread has a batch open on the handle (117 set when the
// handle has no batching key).
bool isinchunk(dak_handle_t *h);
// Moves the cursor over interleaved messages (queued as events) to the body of the
// next reply of op expected. 0, or -1 with the error number set.
int wait4OpCode(dak_handle_t *h, char **cursor, int *remaining, struct header *hdr, int expected);

}  // namespace kiv
