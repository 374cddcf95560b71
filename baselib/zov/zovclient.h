// The client of the load-information daemon zov: one request core that builds,
// sends, retries and decodes every request, a UDP transport (local daemon, master,
// named host, multicast, wrong-master redirects, the server-hosts fallback) and a TCP
// transport (master search, one-shot exchanges). All state is process-wide and
// unlocked: the base library runs on its caller's thread only.
//
// A datagram counts as a reply only when it comes from an address this request was
// sent to (IPv4-mapped forms equal, same port) and carries its reference number; any
// other is dropped and the receive repeated. TCP replies come only from the
// connected peer.
#pragma once

#include <sys/socket.h>

#include "baselib/xdr/kivheader.h"

extern "C" {

// Request codes.
#define ZOV_PLACEMENT 1
#define ZOV_CLUSTER_NAME 4
#define ZOV_MASTER_INFO 5
#define ZOV_HOST_INFO 6
#define ZOV_MODEL_FACTOR 7
#define ZOV_INFO 8
#define ZOV_CLUSTER_INFO 9
#define ZOV_PING 10
#define ZOV_RESREQ_SYNTAX 11
#define ZOV_CLUSTER_LIST 12
#define ZOV_SHARED_RESOURCE 14
#define ZOV_CONF_FILE 19

// Reply codes the transports act on.
#define ZOVE_NO_ERR 1
#define ZOVE_WRONG_MASTER 2
#define ZOVE_MASTER_UNKNOWN 8
#define ZOVE_CONF_NOTREADY 26

// Option bits of a request.
#define _DGRAM_ONLY 0x01
#define _LOCAL 0x02
#define _USE_TCP 0x04
#define _KEEP_CONNECT 0x08
#define _USE_PRIMARY 0x10

// Client slots.
#define ZOV_PRIMARY 0
#define ZOV_MASTER 1
#define ZOV_UNBOUND 2
#define ZOV_TCP 3

extern int masterZovDown;
extern int qrm_zov_version;
extern int requestnogpu;
extern int flagFloatClient;

int callZovVarXdrSize_(int reqCode, void *req, qrm_xdrproc_t reqCodec, int (*sizeFn)(void *),
                       void *reply, qrm_xdrproc_t replyCodec, const char *host, int options,
                       KIVHeader *hdrOut);
int callZov_(int reqCode, void *req, qrm_xdrproc_t reqCodec, void *reply,
             qrm_xdrproc_t replyCodec, const char *host, int options, KIVHeader *hdrOut);
int daemonCallZov_(int reqCode, void *req, qrm_xdrproc_t reqCodec, void *reply,
                   qrm_xdrproc_t replyCodec, const char *host, int options, KIVHeader *hdrOut);
int err_return_(int replyCode);
int getRetryNum(void);
int vq_setgpuoption(int value);
int setZovMode(int value);
int vq_callZovUdpOptimize(int value);
int vq_isCallZovUdpOptimize(void);
int callZovUdpEnforceMulticast_(int value);
int isCallZovUdpEnforceMulticast_(void);
int pingZov(const char *host);
int expSyntax_(const char *expression);

// A live-configuration change: what kind of object, which one, and its name and value
// pairs. The release routine leaves the two kinds alone.
typedef struct qrmLiveConf {
    int kind;     // an enumeration on the wire
    int subKind;  // an enumeration on the wire
    char *objectName;
    int nPairs;
    char **names;
    char **values;
} qrmLiveConf;
qrmLiveConf *freeupQrmLiveConf(qrmLiveConf *conf);

// UDP transport and the client's slots.
int initZovSock_(void);
int getMyAddressFamily(void);
int createZovSock_(struct sockaddr *peer);
int rcvreply_(int chan, char *buf, int size, int connected);
int callZovUdp_(char *sbuf, char *rbuf, int len, int rsize, KIVHeader *reqHdr, const char *host,
                int options);
int callZovServerHosts(char *sbuf, char *rbuf, int len, int rsize, KIVHeader *reqHdr,
                       int options);
int hostNeedRefresh(const char *host);
char *getIpAddrString(const struct sockaddr *sa);
int cleanupMasterList(void);
void resetZovChans_(void);

// TCP transport.
int callZovTcp_(char *sbuf, char **replyBody, int len, KIVHeader *replyHdr, int options,
                const char *host);
int cmdCallZOV_(const char *host, char *req, int len, char **replyBody, KIVHeader *replyHdr);
int get_zov_port(void);

}  // extern "C"

namespace kiv::zov {
// A record codec in the shape the request core calls: (stream, record, header).
template <class T, bool_t (*F)(XDR *, T *, KIVHeader *)>
bool_t codecOf(XDR *xdrs, void *record, KIVHeader *hdr)
{
    return F(xdrs, static_cast<T *>(record), hdr);
}
// The same for a codec that takes no header.
template <class T, bool_t (*F)(XDR *, T *)>
bool_t plainCodecOf(XDR *xdrs, void *record, KIVHeader *)
{
    return F(xdrs, static_cast<T *>(record));
}
}  // namespace kiv::zov
