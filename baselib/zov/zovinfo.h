// The cluster-name and master-name calls of the load-information client. Results
// live in the library's storage, replaced by the next call of the same kind.
#pragma once

extern "C" {

#define ZOV_CLUSTER_NAME_LEN 40
#define ZOV_MASTER_NAME_LEN 256

// Request 4 or 5 into the buffer (at most capacity bytes, always terminated);
// request 5 also points the MASTER and TCP slots at the master. 0 or -1 with vqerrno.
int getname_(int reqCode, char *buf, int capacity);
// The cluster's name, fetched once (a failed fetch is tried again next time).
char *vq_getclustername(void);
// The master host's name, fetched on every call.
char *vq_getmastername(void);

}
