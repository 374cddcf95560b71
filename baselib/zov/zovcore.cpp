// The request core of the load-information client: one routine builds, sends,
// retries and decodes every request, and maps the daemon's reply codes.
#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/os/basesignal.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/refnum.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovstate.h"
#include "foundation/baselogclass.h"

using kiv::baselc::LC_COMM;
using kiv::baselc::LC_TRACE;

namespace kiv::zov {

State st;
masterInfo masterRec;

// Null counts as no. Case is ignored, so "Y" matches while "yes" does not.
bool isYes(const char *value)
{
    return value != nullptr && strcasecmp(value, "y") == 0;
}

bool traceComm()
{
    return (logclass & (LC_TRACE | LC_COMM)) != 0;
}

}  // namespace kiv::zov

namespace {

using namespace kiv::zov;

constexpr int kSendBuf = 262144;
constexpr int kSendMargin = 16384;
constexpr int kRecvBuf = 524288;

// Reply codes other than 1 and the vqerrno each gives; any other code gives the code
// plus 10,000.
constexpr std::array<std::pair<int, int>, 41> kReplyCodes = {{
    {2, 4},    {8, 4},    {3, 21},   {4, 10},   {5, 11},   {6, 3},    {7, 6},    {9, 14},
    {10, 15},  {11, 16},  {12, 19},  {13, 17},  {14, 18},  {15, 56},  {16, 57},  {17, 58},
    {18, 59},  {21, 66},  {22, 64},  {24, 90},  {25, 89},  {26, 101}, {28, 111}, {29, 118},
    {30, 119}, {31, 120}, {32, 121}, {33, 25},  {34, 80},  {35, 122}, {37, 123}, {38, 124},
    {39, 125}, {40, 127}, {41, 128}, {44, 135}, {45, 137}, {46, 138}, {47, 149}, {48, 150},
    {50, 151},
}};

// Gives fallback for an unset parameter and for values below 1. Since atoi reads "abc" as 0, that
// text falls back too, while "10s" counts as 10.
int timeoutKey(int position, int fallback)
{
    const char *v = kiv::genParam(position);
    if (v == nullptr)
        return fallback;
    int n = atoi(v);
    return n < 1 ? fallback : n;
}

bool tcpForced()
{
    return isYes(kiv::genParam(kiv::gp::QRM_CALL_ZOV_WITH_TCP));
}

void stillTrying()
{
    if (traceComm())
        vq_syslog(7, "QRM daemon (ZOV) not responding ... still trying");
}

// Decodes a reply body with the caller's codec from a buffer of len bytes.
bool decodeBody(char *buf, unsigned int len, void *reply, qrm_xdrproc_t codec, KIVHeader *hdr)
{
    XDR xdrs;
    xdrmem_create(&xdrs, buf, len, XDR_DECODE);
    bool ok = codec(&xdrs, reply, hdr);
    xdr_destroy(&xdrs);
    return ok;
}

}  // namespace

extern "C" {

int masterZovDown = 0;
int qrm_zov_version = -1;
int requestnogpu = 0;
int flagFloatClient = 0;

// Hands the daemon's code back unchanged and leaves its translation in vqerrno: reply code 3 sets
// 21, while 19, which is not in the table, sets 10019.
int err_return_(int replyCode)
{
    for (const auto &e : kReplyCodes)
        if (e.first == replyCode) {
            vqerrno = e.second;
            return replyCode;
        }
    vqerrno = replyCode + 10000;
    return replyCode;
}

// The first call settles the number and later calls return the cached one, so a parameter changed
// afterwards has no effect.
int getRetryNum(void)
{
    if (st.retries > 0)
        return st.retries;
    const char *v = kiv::genParam(kiv::gp::QRM_ZOV_API_NTRIES);
    st.retries = 1;
    if (v != nullptr) {
        // Five characters at most keep strtol far from overflow, and the range test rejects what
        // is left. "65535" passes, "70000" is too large, and "+3", "0" and an empty value end with
        // the message and 1 try.
        bool digits = *v != '\0' && strlen(v) <= 5;
        for (const char *p = v; digits && *p != '\0'; p++)
            digits = *p >= '0' && *p <= '9';
        long n = digits ? strtol(v, nullptr, 10) : 0;
        if (n > 0 && n < 65536)
            st.retries = static_cast<int>(n);
        else
            vq_syslog(3,
                      _i18n_msg_get(vq_catd, 23, 6449,
                                    "%s: The value you set for QRM_ZOV_API_NTRIES <%s> is not "
                                    "valid. Valid values are between 1 and 65535. The default "
                                    "value of 1 is being applied instead"),
                      "getRetryNum", v);
    }
    if (traceComm())
        vq_syslog(7, "QRM_ZOV_API_NTRIES is %d", st.retries);
    return st.retries;
}

// The value stays in force for later requests: while it is nonzero, callZovVarXdrSize_ sets bit 0
// of reserved0 in the request header.
int vq_setgpuoption(int value)
{
    requestnogpu = value;
    return value;
}

int setZovMode(int value)
{
    st.zovMode = value;
    return value;
}

int vq_callZovUdpOptimize(int value)
{
    st.udpOptimize = value;
    return value;
}

int vq_isCallZovUdpOptimize(void)
{
    return st.udpOptimize;
}

int callZovUdpEnforceMulticast_(int value)
{
    st.enforceMulticast = value;
    return value;
}

int isCallZovUdpEnforceMulticast_(void)
{
    return st.enforceMulticast;
}

// Encodes the request once, repeats the exchange over TCP or UDP until it succeeds or the tries
// run out, then checks the reply code and decodes the body. Returns 0 or -1; a daemon's error code
// also gives -1 and reaches the caller through vqerrno.
int callZovVarXdrSize_(int reqCode, void *req, qrm_xdrproc_t reqCodec, int (*sizeFn)(void *),
                       void *reply, qrm_xdrproc_t replyCodec, const char *host, int options,
                       KIVHeader *hdrOut)
{
    static const char *fn = "callZovVarXdrSize_";
    int sendSize = sizeFn != nullptr && req != nullptr ? sizeFn(req) + kSendMargin : kSendBuf;
    // A size function that gives a negative number still leaves the encoder a usable buffer. An
    // estimate of 1000 gives 17384 bytes, and one of -50 is raised from 16334 to 16384.
    if (sendSize < kSendMargin)
        sendSize = kSendMargin;
    char *sbuf = static_cast<char *>(calloc(static_cast<size_t>(sendSize), 1));
    if (sbuf == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), fn, "malloc", "sbuf");
        vqerrno = 23;
        return -1;
    }
    char *rbuf = static_cast<char *>(calloc(kRecvBuf, 1));
    if (rbuf == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), fn, "malloc", "rbuf");
        free(sbuf);
        vqerrno = 23;
        return -1;
    }
    // These are declared ahead of the first goto, because C++ forbids a jump past an initialised
    // local. A null body lets the clean-up free it on paths that received nothing.
    char *body = nullptr;
    int rc = -1;
    KIVHeader hdr{};
    KIVHeader rhdr{};
    XDR xdrs;
    int len = 0;
    bool tcp;

    masterZovDown = 0;
    // The mark is cleared only after the sockets exist, so a failed set-up is tried again by the
    // next request. The timeouts are read once, with 5 and 20 as defaults.
    if (st.firstCall) {
        if (initZovSock_() < 0)
            goto out;
        st.firstCall = false;
        st.connTimeout = timeoutKey(kiv::gp::QRM_API_CONNTIMEOUT, 5);
        st.recvTimeout = timeoutKey(kiv::gp::QRM_API_RECVTIMEOUT, 20);
    }

    initKIVHeader_(&hdr);
    hdr.opcode = static_cast<short>(reqCode);
    hdr.refcode = static_cast<unsigned short>(getRefNum_());
    if (requestnogpu != 0)
        hdr.reserved0 |= 1;
    xdrmem_create(&xdrs, sbuf, static_cast<u_int>(sendSize), XDR_ENCODE);
    if (!xdr_encodeMsg_KIV(&xdrs, req, &hdr, req != nullptr ? reqCodec : nullptr, 0, nullptr)) {
        xdr_destroy(&xdrs);
        vqerrno = 1;
        goto out;
    }
    len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);

    if (tcpForced())
        options |= _USE_TCP;
    tcp = (options & _USE_TCP) != 0;

    if (tcp) {
        // While this is set, a UDP request made during the exchange gives up after its first
        // failed try, so both ways out of the loop must clear it.
        st.inCall = 1;
        for (int tries = 1;; tries++) {
            // A host named by the caller counts over TCP only when the parameter forces TCP; with
            // the option alone it is dropped.
            if (!tcpForced())
                host = nullptr;
            if (callZovTcp_(sbuf, &body, len, &rhdr, options, host) == 0)
                break;
            // With the default of 1 the first failure ends the loop; with 3 there are three tries
            // and two pauses of a second.
            if (tries >= getRetryNum()) {
                st.inCall = 0;
                goto out;
            }
            stillTrying();
            millisleep_(1000);
        }
        st.inCall = 0;
    } else {
        for (int tries = 1;; tries++) {
            int cc = callZovUdp_(sbuf, rbuf, len, kRecvBuf, &hdr, host, options);
            // Falls back to the configured server hosts when the request names no host, is not
            // request 2 and failed with vqerrno 4 or 101. The result replaces cc, so success there
            // ends the loop.
            if (cc < 0 && kiv::genParam(kiv::gp::QRM_SERVER_HOSTS) != nullptr && reqCode != 2
                && host == nullptr && (vqerrno == 4 || vqerrno == 101))
                cc = callZovServerHosts(sbuf, rbuf, len, kRecvBuf, &hdr, options);
            if (cc == 0)
                break;
            if (tries >= getRetryNum() || st.inCall)
                goto out;
            stillTrying();
            millisleep_(1000);
        }
        // Such a request ends here without reading rbuf, so reply and hdrOut keep what they held.
        if (options & _DGRAM_ONLY) {
            rc = 0;
            goto out;
        }
        xdrmem_create(&xdrs, rbuf, kRecvBuf, XDR_DECODE);
        bool ok = xdr_KIVHeader(&xdrs, &rhdr);
        xdr_destroy(&xdrs);
        if (!ok) {
            vqerrno = 1;
            goto out;
        }
    }

    // Recorded before the reply code is checked, so an error reply also tells the daemon's
    // version.
    qrm_zov_version = rhdr.version;
    if (rhdr.opcode != ZOVE_NO_ERR) {
        err_return_(rhdr.opcode);
        goto out;
    }
    if (reply != nullptr && replyCodec != nullptr) {
        bool ok;
        unsigned int hl = static_cast<unsigned int>(getQrmHeaderLen());
        if (tcp && body != nullptr) {
            ok = decodeBody(body, rhdr.length, reply, replyCodec, &rhdr);
        } else if (tcp) {
            // A reply without a body decodes from the zeroed receive buffer.
            ok = decodeBody(rbuf, kRecvBuf, reply, replyCodec, &rhdr);
        } else {
            // A datagram's body follows its header; a peer's length never takes the
            // decode past the buffer, and a header-only reply reads zeros.
            unsigned int blen = rhdr.length;
            if (blen == 0 || blen > kRecvBuf - hl) {
                // Tries share rbuf, so bytes of an earlier datagram may lie behind a header-only
                // reply and would be decoded as its body.
                if (blen == 0)
                    memset(rbuf + hl, 0, kRecvBuf - hl);
                blen = kRecvBuf - hl;
            }
            ok = decodeBody(rbuf + hl, blen, reply, replyCodec, &rhdr);
        }
        if (!ok) {
            vqerrno = 1;
            goto out;
        }
    }
    if (hdrOut != nullptr)
        *hdrOut = rhdr;
    rc = 0;
out:
    free(body);
    free(rbuf);
    free(sbuf);
    return rc;
}

// Without a size function the send buffer is the fixed 262144 bytes; a request that may be larger
// needs callZovVarXdrSize_.
int callZov_(int reqCode, void *req, qrm_xdrproc_t reqCodec, void *reply,
             qrm_xdrproc_t replyCodec, const char *host, int options, KIVHeader *hdrOut)
{
    return callZovVarXdrSize_(reqCode, req, reqCodec, nullptr, reply, replyCodec, host, options,
                              hdrOut);
}

int daemonCallZov_(int reqCode, void *req, qrm_xdrproc_t reqCodec, void *reply,
                   qrm_xdrproc_t replyCodec, const char *host, int options, KIVHeader *hdrOut)
{
    return callZov_(reqCode, req, reqCodec, reply, replyCodec, host, options | _USE_TCP, hdrOut);
}

int pingZov(const char *host)
{
    return callZov_(ZOV_PING, nullptr, nullptr, nullptr, nullptr, host, 0, nullptr);
}

int expSyntax_(const char *expression)
{
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    char empty[] = "";
    char *text = expression != nullptr ? const_cast<char *>(expression) : empty;
    int cc = callZov_(ZOV_RESREQ_SYNTAX, &text, codecOf<char *, xdr_stringLen3>,
                      nullptr, nullptr, nullptr, 0, nullptr);
    return cc < 0 ? -1 : 0;
}

// Frees what the record holds but not the record, and returns it. nPairs keeps its value, so a
// second call finds null arrays, logs the message and frees nothing twice.
qrmLiveConf *freeupQrmLiveConf(qrmLiveConf *conf)
{
    if (conf == nullptr)
        return nullptr;
    free(conf->objectName);
    conf->objectName = nullptr;
    if (conf->nPairs == 0)
        return conf;
    if (conf->names == nullptr || conf->values == nullptr) {
        vq_syslog(3, "%s: %s %s", _i18n_msg_get(vq_catd, 33, 2604, "invalid"),
                  _i18n_msg_get(vq_catd, 33, 4000, "Parameter"), "freeupQrmLiveConf");
        return conf;
    }
    for (int i = 0; i < conf->nPairs; i++) {
        free(conf->names[i]);
        free(conf->values[i]);
    }
    free(conf->names);
    free(conf->values);
    conf->names = nullptr;
    conf->values = nullptr;
    return conf;
}

}  // extern "C"
