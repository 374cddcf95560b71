// Administration messages of the load-information protocol: configuration and
// administrator updates, host additions and removals, user passwords (with and
// without an authentication block), an environment pair for external reporters,
// host announcements, the live-host reply and live configuration changes (with and
// without authentication). Exported codecs; no request of this library sends them.
//
// Every codec takes its direction from the stream and returns 1 or 0. A decode
// bounds each count by the bytes left, refuses negative counts and, when it fails,
// leaves the record cleared with nothing allocated (vqerrno 23 when memory ran
// out). The free direction releases what a decode allocated.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovhost.h"

extern "C" {

#define USER_PASSWD_LEN 64

typedef struct qrmUpdConf {
    int nPairs;
    char **names;   // owned
    char **values;  // owned
} qrmUpdConf;

typedef struct qrmUpdAdmins {
    int nAdmins;
    char **admins;  // owned
} qrmUpdAdmins;

typedef struct qrmAddHost {
    char *hostName;
    int nPairs;
    char **names;
    char **values;
} qrmAddHost;

typedef struct qrmRemoveHost {
    char *hostName;
} qrmRemoveHost;

// The two password blocks always travel as 64 bytes, so each must hold 64 bytes; a
// decode gives 64-byte heap blocks (the received bytes, then zeros) where the record
// had none, and the free direction wipes them before releasing them. auth is used by
// xdr_userPasswdWithAuth only; after a decode it is a heap block.
typedef struct userPasswd {
    char *userName;
    char *passwd;
    char *newPasswd;
    struct qrmAuth *auth;
} userPasswd;

typedef struct kivEzovEnv {
    void *reserved;  // not transmitted
    char *name;
    char *value;
} kivEzovEnv;

typedef struct zovHostAnnReq {
    int nHosts;
    char **hostNames;  // owned
    int option;
} zovHostAnnReq;

// Status 0 carries the host-information reply (whose hosts live in the reply
// codec's kept block, see zovhost.h), any other status an error text.
typedef struct liveHostReplay {
    int status;
    union {
        hostInfoReply *hostReply;  // a decode allocates it with its tables record
        char *errMsg;
    };
} liveHostReplay;

bool_t xdr_qrmUpdConf(XDR *xdrs, qrmUpdConf *conf, KIVHeader *hdr);
bool_t xdr_qrmUpdAdmins(XDR *xdrs, qrmUpdAdmins *adm, KIVHeader *hdr);
bool_t xdr_qrmAddHost(XDR *xdrs, qrmAddHost *add, KIVHeader *hdr);
bool_t xdr_qrmRemoveHost(XDR *xdrs, qrmRemoveHost *rem, KIVHeader *hdr);
bool_t xdr_userPasswd(XDR *xdrs, userPasswd *up, KIVHeader *hdr);
bool_t xdr_userPasswdWithAuth(XDR *xdrs, userPasswd *up, KIVHeader *hdr);
bool_t xdr_kivEzovEnv(XDR *xdrs, kivEzovEnv *env, KIVHeader *hdr);
bool_t xdr_zovHostAnnReq(XDR *xdrs, zovHostAnnReq *req, KIVHeader *hdr);
int xdrsize_zovHostAnnReq(const zovHostAnnReq *req);
bool_t xdr_liveHostReplay(XDR *xdrs, liveHostReplay *rep, KIVHeader *hdr);
bool_t xdr_qrmLiveConf(XDR *xdrs, qrmLiveConf *conf, KIVHeader *hdr);
// Encoding puts this host's authentication block (kind "user", service "zov") in
// front of the record; decoding reads the block and drops it.
bool_t xdr_qrmLiveConf_auth(XDR *xdrs, qrmLiveConf *conf, KIVHeader *hdr);

}  // extern "C"
