// The client's TCP transport: the stream slot, the master search over TCP, and the
// one-shot exchange with a named host.
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/hosts/addrtext.h"
#include "baselib/mastercand.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/refnum.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovinfo.h"
#include "baselib/zov/zovstate.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostcache.h"
#include "nameservice/lookup.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_COMM;
using kiv::baselc::LC_TRACE;

namespace {

using namespace kiv::zov;

constexpr int kRecvBuf = 524288;
constexpr u_int kMasterWindow = 16384;

bool tcpY()
{
    return isYes(kiv::genParam(kiv::gp::QRM_CALL_ZOV_WITH_TCP));
}

// Marks the master as not located: special address code 2 in the stream slot is the mark that
// masterUnknown tests, so the next call without a usable address has to look the master up again.
// A channel open in the slot is not closed here.
void forgetMaster()
{
    sockaddr_setaddrspecial(slot(ZOV_TCP), 2);
    sockaddr_setport(slot(ZOV_TCP), 0);
}

bool masterUnknown()
{
    return sockaddr_isaddrspecial(slot(ZOV_TCP), 2) == 1;
}

// Records a refused connection as vqerrno 5. The master daemon is also flagged as down, except
// when this host is itself a master candidate.
void refused()
{
    vqerrno = 5;
    if (!getIsMasterCandidate_())
        masterZovDown = 1;
}

// Opens the stream slot when closed and connects it to the slot's address; the
// connect's errno in *err on failure.
int connectTcp(int *err)
{
    *err = 0;
    // An open slot counts as connected and is reused as it is, so whoever changes the slot's
    // address must close the channel first, or the request goes to the earlier peer.
    if (st.chans[ZOV_TCP] < 0) {
        int chan = chanClientSocketExt_(st.family, SOCK_STREAM, 0, 0);
        if (chan < 0) {
            *err = errno;
            return -1;
        }
        // Stored before the connect, so after a failure the slot still holds an unconnected
        // channel. Callers must run closeSlot before they try again, otherwise the test above
        // would report success.
        st.chans[ZOV_TCP] = chan;
        if (chanConnectExt_(chan, slot(ZOV_TCP), st.connTimeout * 1000, 0) < 0) {
            *err = errno;
            return -1;
        }
    }
    return 0;
}

// One request and its reply on a stream channel under the receive time-out.
int rpc(int chan, char *msg, int len, baseChanBuffer *reply, KIVHeader *hdr)
{
    baseChanBuffer req{};
    req.data = msg;
    req.len = static_cast<uint32_t>(len);
    *reply = baseChanBuffer{};
    // The time-outs in st are in seconds and the channel calls take milliseconds: the default of
    // 20 becomes 20000.
    return chanRpc_(chan, &req, reply, hdr, st.recvTimeout * 1000);
}

// Decodes a message body into the shared masterRec, overwriting the previous master. The header
// must already be decoded, because its version decides which fields are read.
bool decodeMaster(char *buf, u_int len, KIVHeader *hdr)
{
    XDR xdrs;
    xdrmem_create(&xdrs, buf, len, XDR_DECODE);
    bool ok = xdr_masterInfo(&xdrs, &masterRec, hdr);
    xdr_destroy(&xdrs);
    return ok;
}

// Replaces an owned text. The old text is freed before the new one is copied, so text must not
// point into *slotText; a null text just clears it.
void keepText(char **slotText, const char *text)
{
    free(*slotText);
    *slotText = text != nullptr ? putstr_(text) : nullptr;
}

// Splits at spaces only. Runs of spaces and leading or trailing ones give no empty words: " a  b "
// yields "a" and "b", and an empty text yields an empty list.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t b = text.find_first_not_of(' ', pos);
        if (b == std::string::npos)
            return out;
        size_t e = text.find(' ', b);
        out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos)
            return out;
        pos = e;
    }
}

// The hosts to ask for the master: the named host alone, else this host followed by
// the server hosts, else this host, the master list after its first word and then its
// first word.
std::vector<std::string> candidateHosts(const char *host)
{
    if (host != nullptr)
        return {host};
    const char *me = vq_getmyhostname2();
    std::string own = me != nullptr ? me : "";
    kiv::mirrorPair(kiv::gp::QRM_MASTER_LIST, kiv::gp::KIV_MASTER_LIST);
    const char *servers = kiv::genParam(kiv::gp::QRM_SERVER_HOSTS);
    const char *ml = kiv::genParam(kiv::gp::KIV_MASTER_LIST);
    std::string text;
    if (servers != nullptr) {
        // An unknown own name leaves a leading space here, which words() drops.
        text = own + " " + servers;
    } else if (ml != nullptr) {
        // With own name h and the list "m1 m2 m3" the order becomes h, m2, m3, m1. Duplicates are
        // kept, so a host that is also in the list is asked twice.
        std::vector<std::string> w = words(ml);
        text = own;
        for (size_t i = 1; i < w.size(); i++)
            text += " " + w[i];
        if (!w.empty())
            text += " " + w[0];
    }
    return words(text);
}

// Finds the master over TCP: asks each candidate for the master information and
// points the stream slot at the master's stream port. With a named host the host
// itself is the target. 0, or -1 with vqerrno.
int searchMaster(const char *host)
{
    static const char *fn = "callZovTcp_";
    char *sbuf = static_cast<char *>(calloc(KIV_HEADER_LEN_STRICT, 1));
    if (sbuf == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), "callZov_", "malloc",
                  "sbuf");
        vqerrno = 23;
        return -1;
    }
    char *rbuf = static_cast<char *>(calloc(kRecvBuf, 1));
    if (rbuf == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), "callZov_", "malloc",
                  "rbuf");
        free(sbuf);
        vqerrno = 23;
        return -1;
    }
    int rc = -1;
    KIVHeader hdr{};
    initKIVHeader_(&hdr);
    hdr.opcode = ZOV_MASTER_INFO;
    hdr.refcode = static_cast<unsigned short>(getRefNum_());
    XDR xdrs;
    xdrmem_create(&xdrs, sbuf, KIV_HEADER_LEN_STRICT, XDR_ENCODE);
    bool encoded = xdr_encodeMsg_KIV(&xdrs, nullptr, &hdr, nullptr, 0, nullptr);
    // The encoded length must be read before the stream is destroyed; the same header-only message
    // is then sent to each candidate in turn.
    int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    // Declared ahead of the first goto, since C++ does not allow a jump to out past the
    // initialization of a variable still in scope there.
    std::vector<std::string> candidates;
    if (!encoded) {
        vqerrno = 1;
        goto out;
    }
    try {
        candidates = candidateHosts(host);
    } catch (const std::bad_alloc &) {
        vqerrno = 23;
        goto out;
    }
    // Nothing to ask: the master cannot be located.
    if (candidates.empty())
        vqerrno = 4;
    for (const std::string &cand : candidates) {
        if (traceComm())
            vq_syslog(9, "%s: Trying host (%s) use tcp", fn, cand.c_str());
        bool connected = false;
        int err = 0;
        // Each candidate gets two connection attempts. The second one bypasses the address cache,
        // but only if hostNeedRefresh asks for it; otherwise it repeats the cached lookup.
        for (int attempt = 0; attempt < 2 && !connected; attempt++) {
            bool fresh = attempt > 0 && hostNeedRefresh(cand.c_str()) == 1;
            struct addrinfo *ai =
                fresh ? ns_getAddrinfoByNameEx_(cand.c_str(), 1) : ns_getAddrinfoByName_(cand.c_str());
            if (ai == nullptr) {
                vqerrno = 46;
                // A name that does not resolve ends the whole search, unlike a failed connection,
                // which moves on to the next candidate.
                goto out;
            }
            // A host without a port of its own (-1) is tried on the port of the primary slot.
            int port = Getportbyhost_(cand.c_str(), 0);
            setSlotAddr(ZOV_TCP, ai->ai_addr,
                        port != -1 ? port : sockaddr_getport(slot(ZOV_PRIMARY)));
            ns_freeaddrinfo(ai);
            if (connectTcp(&err) == 0) {
                connected = true;
                break;
            }
            if (traceComm())
                vq_syslog(7, "%s: == failed in connecting to zovChans_[TCP]=<%d> <%s>", fn,
                          st.chans[ZOV_TCP], getIpAddrString(slot(ZOV_TCP)));
            closeSlot(ZOV_TCP);
        }
        if (!connected) {
            if (err == ECONNREFUSED)
                refused();
            // Refused and unreachable leave the candidate's address in the slot; any other connect
            // error also marks the master unknown.
            if (err != ECONNREFUSED && err != ENETUNREACH)
                forgetMaster();
            continue;
        }
        // A named host is not asked who the master is. Its address and port are already in the
        // stream slot, and a successful connect is all that is checked.
        if (host != nullptr) {
            keepText(&st.hostName, cand.c_str());
            rc = 0;
            goto out;
        }
        baseChanBuffer reply;
        KIVHeader rh{};
        if (rpc(st.chans[ZOV_TCP], sbuf, len, &reply, &rh) < 0) {
            closeSlot(ZOV_TCP);
            continue;
        }
        // The opcode is tested first, so a master-unknown reply is never decoded into masterRec.
        bool ok = rh.opcode != ZOVE_MASTER_UNKNOWN
            && (reply.data != nullptr ? decodeMaster(reply.data, reply.len, &rh)
                                      : decodeMaster(rbuf, kRecvBuf, &rh));
        // Freed before the outcome is examined, so that every branch below is covered; masterRec
        // holds its fields in its own arrays and does not point into the body.
        free(reply.data);
        if (rh.opcode == ZOVE_MASTER_UNKNOWN) {
            vqerrno = 4;
            closeSlot(ZOV_TCP);
            continue;
        }
        if (!ok) {
            vqerrno = 1;
            closeSlot(ZOV_TCP);
            continue;
        }
        struct addrinfo *ai = ns_getAddrinfoByName_(masterRec.hostName);
        if (ai == nullptr) {
            vqerrno = 4;
            closeSlot(ZOV_TCP);
            continue;
        }
        // The master slot keeps its own port, while the stream slot takes the port the daemon
        // announced, converted from network byte order.
        setSlotAddr(ZOV_MASTER, ai->ai_addr);
        setSlotAddr(ZOV_TCP, ai->ai_addr, ntohs(masterRec.portno));
        ns_freeaddrinfo(ai);
        st.masterKnown = 1;
        keepText(&st.hostName, cand.c_str());
        keepText(&st.masterName, masterRec.hostName);
        rc = 0;
        break;
    }
// Every exit taken once both buffers exist passes through here. Closing the slot drops the channel
// but not the address, which is the result the caller needs.
out:
    // The request itself connects again to the master found.
    closeSlot(ZOV_TCP);
    free(rbuf);
    free(sbuf);
    return rc;
}

}  // namespace

extern "C" {

// Sends one request to the master, or to the named host, and returns 0 with the header in replyHdr
// and the body in *replyBody, which the caller must free and which may be null. On -1 *replyBody
// is null. Opcodes other than wrong master and master unknown are left for the caller to check.
int callZovTcp_(char *sbuf, char **replyBody, int len, KIVHeader *replyHdr, int options,
                const char *host)
{
    static const char *fn = "callZovTcp_";
    if (traceComm())
        vq_syslog(9, "%s: Entering...req_size=%d host %s", fn, len, host != nullptr ? host : "NULL");
    *replyBody = nullptr;
    // The stored address survives only while the last host reached and the last master agree, and
    // a named host must equal both. After a call to host a while the master is m, a call without a
    // host therefore searches again instead of reaching a.
    if ((host != nullptr && (st.hostName == nullptr || strcmp(host, st.hostName) != 0))
        || (host != nullptr && (st.masterName == nullptr || strcmp(host, st.masterName) != 0))
        || (st.hostName != nullptr && st.masterName != nullptr
            && strcmp(st.hostName, st.masterName) != 0))
        forgetMaster();
    if (masterUnknown()) {
        if (tcpY()) {
            if (searchMaster(host) < 0)
                return -1;
        } else if (vq_getmastername() == nullptr) {
            return -1;
        }
    }
    // The family starts at -1 and is needed to open a stream channel, so the call cannot go on
    // while it is unset.
    if (st.family < 0)
        return -1;
    // One retry is shared by both causes below. If a failed connect has used it, a wrong-master
    // reply on the second pass ends the call with vqerrno 5, though the slots already hold the new
    // master for the next call.
    bool retried = false;
    for (;;) {
        int err = 0;
        if (connectTcp(&err) < 0) {
            if (traceComm())
                vq_syslog(7, "%s: 000 failed in connecting to zovChans_[TCP]=<%d> <%s> errno <%d>",
                          fn, st.chans[ZOV_TCP], getIpAddrString(slot(ZOV_TCP)), err);
            closeSlot(ZOV_TCP);
            if (err == ECONNREFUSED)
                refused();
            // With TCP calls enabled, a refused or unreachable master is not retried; with them
            // disabled, any connect error leads to one new lookup.
            if (!retried && ((err != ECONNREFUSED && err != ENETUNREACH) || !tcpY())) {
                retried = true;
                // The lookup can change both values, so they are put back when it fails and the
                // caller sees the connect failure instead.
                int saved = vqerrno;
                int savedDown = masterZovDown;
                const char *m = vq_getmastername();
                if (m != nullptr) {
                    std::string name = m;
                    resolveInto(name.c_str(), ZOV_TCP, hostNeedRefresh(name.c_str()) == 1);
                    continue;
                }
                vqerrno = saved;
                masterZovDown = savedDown;
            }
            forgetMaster();
            return -1;
        }
        baseChanBuffer reply;
        // A failed exchange is not repeated, and the address stays in the slot, so the next call
        // can connect to the same daemon.
        if (rpc(st.chans[ZOV_TCP], sbuf, len, &reply, replyHdr) < 0) {
            closeSlot(ZOV_TCP);
            return -1;
        }
        if (replyHdr->opcode == ZOVE_WRONG_MASTER) {
            // At most 16384 bytes are decoded: a body of 20000 is cut to that, one of 300 is used
            // whole. A missing body counts as a failed decode.
            bool ok = reply.data != nullptr
                && decodeMaster(reply.data, reply.len < kMasterWindow ? reply.len : kMasterWindow,
                                replyHdr);
            free(reply.data);
            if (!ok) {
                vqerrno = 1;
                closeSlot(ZOV_TCP);
                return -1;
            }
            struct addrinfo *ai = ns_getAddrinfoByName_(masterRec.hostName);
            if (ai == nullptr) {
                vqerrno = 4;
                closeSlot(ZOV_TCP);
                return -1;
            }
            // The daemon names the master already on record, so following it would lead nowhere
            // new. This must be compared before the master slot is overwritten below, or the two
            // addresses would always match.
            if (sockaddr_cmpaddr2(ai->ai_addr, slot(ZOV_MASTER)) == 0) {
                ns_freeaddrinfo(ai);
                vqerrno = 12;
                closeSlot(ZOV_TCP);
                return -1;
            }
            st.masterKnown = 1;
            setSlotAddr(ZOV_MASTER, ai->ai_addr);
            setSlotAddr(ZOV_TCP, ai->ai_addr, ntohs(masterRec.portno));
            ns_freeaddrinfo(ai);
            // Both channels still lead to the previous daemon, and connectTcp would reuse an open
            // one despite the new address.
            closeSlot(ZOV_TCP);
            closeSlot(ZOV_MASTER);
            if (!retried) {
                retried = true;
                continue;
            }
            vqerrno = 5;
            if (!getIsMasterCandidate_())
                masterZovDown = 1;
            return -1;
        }
        if (replyHdr->opcode == ZOVE_MASTER_UNKNOWN) {
            free(reply.data);
            vqerrno = 4;
            closeSlot(ZOV_TCP);
            return -1;
        }
        // With _KEEP_CONNECT the channel stays in the slot, and the next call's connectTcp picks
        // it up without connecting again.
        if (!(options & _KEEP_CONNECT))
            closeSlot(ZOV_TCP);
        *replyBody = reply.data;
        return 0;
    }
}

// Returns 65535 instead of a port on failure, which cmdCallZOV_ tests for. The environment is read
// only when the port parameter is still unset after the mirroring.
int get_zov_port(void)
{
    kiv::mirrorPair(kiv::gp::QRM_ZOV_PORT, kiv::gp::KIV_ZOV_PORT);
    kiv::mirrorPair(kiv::gp::QRM_ZOV_DEBUG, kiv::gp::KIV_ZOV_DEBUG);
    if (kiv::genParam(kiv::gp::QRM_ZOV_PORT) == nullptr && initenv_(nullptr, nullptr) < 0)
        return 65535;
    int port = zovPort("tcp");
    return port < 0 ? 65535 : port;
}

// One exchange on a private channel: the slots and the known master are neither used nor changed,
// only the time-outs are shared. Returns the length from the reply header, which may be 0, or -1.
// The caller owns *replyBody. The opcode is not examined, so a wrong-master reply comes back like
// any other.
int cmdCallZOV_(const char *host, char *req, int len, char **replyBody, KIVHeader *replyHdr)
{
    static const char *fn = "cmdCallZOV_";
    if (logclass & LC_COMM)
        vq_syslog(7, "%s: Entering this routine ... host=<%s>", fn, host != nullptr ? host : "");
    *replyBody = nullptr;
    vqerrno = 0;
    int port = get_zov_port();
    if (logclass & LC_COMM)
        vq_syslog(7, "%s: zov_port = %d", fn, port);
    if (port == 65535)
        return -1;
    struct addrinfo *ai = host != nullptr ? ns_getAddrinfoByName_(host) : nullptr;
    if (ai == nullptr) {
        vqerrno = 46;
        if (logclass & LC_TRACE)
            vq_syslog(7, "cmdCallZOV: ns_getAddrinfoByName_(%s) failed:%m", host != nullptr ? host : "");
        return -1;
    }
    // The copy outlives the lookup result and lets the port be set without touching it;
    // sockaddr_storage has room for any address family.
    struct sockaddr_storage peer{};
    memcpy(&peer, ai->ai_addr, static_cast<size_t>(sockaddr_size(ai->ai_addr)));
    ns_freeaddrinfo(ai);
    auto *sa = reinterpret_cast<struct sockaddr *>(&peer);
    sockaddr_setport(sa, port);
    if (logclass & LC_TRACE) {
        char text[64];
        vq_syslog(8, "serv_connect: Server host address is <%s>, port number is <%d>",
                  sockaddr_ntop_address(sa, text, sizeof(text), 0) != nullptr ? text : "<unknown>",
                  port);
    }
    int chan = chanClientSocketExt_(sa->sa_family, SOCK_STREAM, 0, 0);
    if (chan < 0)
        return -1;
    if (chanConnectExt_(chan, sa, st.connTimeout * 1000, 0) < 0) {
        // errno has to be read before chanClose_, which may overwrite it.
        if (errno == ECONNREFUSED)
            vqerrno = 5;
        chanClose_(chan);
        return -1;
    }
    baseChanBuffer reply;
    int rc = rpc(chan, req, len, &reply, replyHdr);
    // Closed before the result is tested, so success and failure both release the channel.
    chanClose_(chan);
    if (rc < 0)
        return -1;
    *replyBody = reply.data;
    return static_cast<int>(replyHdr->length);
}

}  // extern "C"
