// The client's socket slots and its UDP transport.
#include <netdb.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/chan/fixio.h"
#include "baselib/hosts/addrtext.h"
#include "baselib/hosts/hostnscache.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovstate.h"
#include "foundation/baselogclass.h"
#include "foundation/kivconf.h"
#include "nameservice/hostcache.h"
#include "nameservice/lookup.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_COMM;
using kiv::baselc::LC_XDR;

namespace kiv::zov {

// Sends a request datagram to a zov daemon and waits for the reply that belongs to it. Addresses
// and channels live in the slots of the shared st, and initZovSock_ has to fill in the family,
// addresses and ports before any request. udpRequest chooses a slot, openSlot opens its channel on
// demand, and a reply counts only if its sender is in the call's Destinations and its refcode
// equals the request's. When no host is named and the master cannot be used directly, the words of
// a server list are probed one after another. callZovServerHosts makes a similar walk over
// QRM_SERVER_HOSTS alone.
void Destinations::add(const struct sockaddr *sa)
{
    struct sockaddr_storage ss{};
    int n = sockaddr_size(sa);
    if (n <= 0)
        return;
    memcpy(&ss, sa, static_cast<size_t>(n));
    addrs.push_back(ss);
}

bool Destinations::has(const struct sockaddr *sa) const
{
    for (const auto &d : addrs) {
        const auto *da = reinterpret_cast<const struct sockaddr *>(&d);
        // Address and port must both match, so another process on an addressed host does not count
        // as the daemon.
        if (sockaddr_cmpaddr2(da, sa) == 0 && sockaddr_getport(da) == sockaddr_getport(sa))
            return true;
    }
    return false;
}

void closeSlot(int i)
{
    if (st.chans[i] >= 0)
        chanClose_(st.chans[i]);
    // The -1 marks the slot as closed, which makes the next openSlot create a new channel; the
    // address in st.ids stays.
    st.chans[i] = -1;
}

// Replaces a slot's address. A port of 0 or more is stored with it, while a negative one keeps the
// port the slot already has. An address without a usable size leaves the slot unchanged.
void setSlotAddr(int slotIndex, const struct sockaddr *sa, int port)
{
    // Read before the memset below, which would wipe the old port.
    int keep = port >= 0 ? port : sockaddr_getport(slot(slotIndex));
    int n = sockaddr_size(sa);
    if (n <= 0)
        return;
    memset(&st.ids[slotIndex], 0, sizeof(st.ids[slotIndex]));
    memcpy(&st.ids[slotIndex], sa, static_cast<size_t>(n));
    sockaddr_setport(slot(slotIndex), keep < 0 ? 0 : keep);
}

// On failure the slot keeps its former address, so a caller may ignore the result and send there
// again.
bool resolveInto(const char *name, int slotIndex, bool fresh)
{
    struct addrinfo *ai = fresh ? ns_getAddrinfoByNameEx_(name, 1) : ns_getAddrinfoByName_(name);
    if (ai == nullptr)
        return false;
    setSlotAddr(slotIndex, ai->ai_addr);
    ns_freeaddrinfo(ai);
    return true;
}

// Returns the port in host byte order, or -1 with vqerrno 26. A QRM_ZOV_PORT setting decides
// alone: a malformed one is an error and does not fall through to the debug port or the services
// database.
int zovPort(const char *proto)
{
    const char *key = kiv::genParam(kiv::gp::QRM_ZOV_PORT);
    if (key != nullptr) {
        // A whole number from 1 to 65535; anything else is not a port.
        bool digits = *key != '\0' && strlen(key) <= 5;
        // Checking each character rejects what strtol would accept, such as "+80" or "80x". The
        // limit of five characters keeps the value at 99999 or less, so the conversion cannot
        // overflow.
        for (const char *p = key; digits && *p != '\0'; p++)
            digits = *p >= '0' && *p <= '9';
        long n = digits ? strtol(key, nullptr, 10) : 0;
        if (n < 1 || n > 65535) {
            vqerrno = 26;
            return -1;
        }
        return static_cast<int>(n);
    }
    if (kiv::genParam(kiv::gp::QRM_ZOV_DEBUG) != nullptr)
        return 36000;
    struct servent *se = getservbyname("zov", proto);
    if (se == nullptr) {
        vqerrno = 26;
        return -1;
    }
    // getservbyname gives the port in network byte order.
    return ntohs(static_cast<uint16_t>(se->s_port));
}

}  // namespace kiv::zov

namespace {

using namespace kiv::zov;

// Entries are never removed, so a name gets this second chance once in the life of the process.
std::set<std::string> refreshed;      // names re-resolved after a failed send
std::set<std::string> refreshTable;   // names hostNeedRefresh has seen
char addrText[256];

// A member of a virtual cluster names hosts as "host:port": either a user of
// the library said so, or the environment names the virtual host (never in a
// set-id process, which takes no setting from the environment, kiv::confEnv).
bool virtualMember()
{
    if (virtualCluster)
        return true;
    const char *v = kiv::confEnv("VIRTUAL_HOSTNAME");
    return v != nullptr && *v != '\0';
}

int recvTimeoutMs()
{
    return st.recvTimeout * 1000;
}

// Returns the slot's channel, opening it only if the slot has none. A process with effective user
// id 0 also passes CHAN_OP_PPORT.
int openSlot(int i)
{
    if (st.chans[i] >= 0)
        return st.chans[i];
    int chan = chanClientSocketExt_(st.family, SOCK_DGRAM, 0, geteuid() == 0 ? CHAN_OP_PPORT : 0);
    if (chan < 0)
        return -1;
    st.chans[i] = chan;
    if (i == ZOV_MASTER && traceComm())
        vq_syslog(8, "%s: zovchans_[MASTER] created", "callZovUdp_()");
    return chan;
}

// Receives one datagram, its sender in from; the buffer is cleared first so that
// nothing of an earlier datagram is read as part of this one.
int receive(int chan, char *buf, int size, struct sockaddr_storage *from)
{
    memset(buf, 0, static_cast<size_t>(size));
    memset(from, 0, sizeof(*from));
    return chanRcvDgramExt_(chan, buf, size, reinterpret_cast<struct sockaddr *>(from),
                            recvTimeoutMs());
}

bool decodeHeader(char *buf, int size, KIVHeader *hdr)
{
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_DECODE);
    bool ok = xdr_KIVHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    return ok;
}

// Whether a datagram is on the UNBOUND channel within the microseconds.
int waitUnbound(long usec)
{
    // The whole wait goes into the microseconds field, so usec has to stay below 1000000.
    struct timeval tv{0, usec};
    return rd_select_(chanSock_(st.chans[ZOV_UNBOUND]), &tv);
}

// The arguments of one request. The buffers, header and destinations belong to the caller and must
// outlive the call; copying the struct copies only the pointers.
struct UdpCall {
    char *sbuf;
    char *rbuf;
    int len;
    int rsize;
    KIVHeader *reqHdr;
    const char *host;
    int options;
    Destinations *dests;
};

// Declared ahead because probe and udpRequest call each other. The nesting stops at one level: a
// probe names a host, and only a request without one can multicast.
int udpRequest(UdpCall &c);

// Sends as a named host with the datagram-only bit: a multicast or server-hosts probe.
int probe(UdpCall &c, const char *host)
{
    // The copy changes host and options for the probe alone, but still points to the same
    // Destinations, so the caller recognises a reply from the probed host.
    UdpCall p = c;
    p.host = host;
    p.options = c.options | _DGRAM_ONLY;
    return udpRequest(p);
}

// Returns 0 with the reply in rbuf, or right after sending when _DGRAM_ONLY is set, and -1 on
// failure. The labels form a state machine: send, receive and multicastWait jump to each other,
// and the flags declared before them limit how often each recovery is tried.
int udpRequest(UdpCall &c)
{
    static const char *fn = "callZovUdp_()";
    free(st.keptHost);
    st.keptHost = nullptr;
    kiv::mirrorPair(kiv::gp::QRM_MASTER_LIST, kiv::gp::KIV_MASTER_LIST);
    const char *mlKey = kiv::genParam(kiv::gp::KIV_MASTER_LIST);
    // Built once and kept until cleanupMasterList frees it, so later changes to the parameter have
    // no effect before then. The first host moves to the end: "a b c" becomes "b c a", and a
    // single "a" stays as it is.
    if (st.masterList == nullptr && mlKey != nullptr) {
        std::string key = mlKey;
        size_t b = key.find_first_not_of(' ');
        size_t e = b == std::string::npos ? std::string::npos : key.find(' ', b);
        std::string first = b == std::string::npos ? "" : key.substr(b, e - b);
        std::string rest = e == std::string::npos ? "" : key.substr(e);
        size_t r = rest.find_first_not_of(' ');
        rest = r == std::string::npos ? "" : rest.substr(r);
        std::string list = rest.empty() ? first : rest + " " + first;
        st.masterList = putstr_(list.c_str());
        if (st.masterList == nullptr)
            st.masterList = putstr_(mlKey);
    }
    const char *serverList = kiv::genParam(kiv::gp::QRM_SERVER_HOSTS);
    if (serverList == nullptr)
        serverList = st.masterList;

    int reqCode = c.reqHdr->opcode;
    int use;
    bool multicast = false;
    std::string nameForRefresh;
    if ((c.options & _LOCAL) && serverList == nullptr) {
        use = ZOV_PRIMARY;
        if (logclass & LC_COMM)
            vq_syslog(8, "%s: Calling zov using PRIMARY socket, reqCode <%d>", fn, reqCode);
        if (virtualMember() && c.host != nullptr) {
            int port = Getportbyhost_(c.host, 0);
            if (port != -1)
                sockaddr_setport(slot(ZOV_PRIMARY), port);
        }
    } else if (c.host != nullptr) {
        std::string name = c.host;
        if (virtualMember()) {
            // "node1:7001" is cut to "node1" for the address lookup, while the uncut c.host still
            // goes to Getportbyhost_ below.
            size_t colon = name.find(':');
            if (colon != std::string::npos)
                name.resize(colon);
            if (name.size() > 255) {
                vqerrno = 46;
                return -1;
            }
        }
        struct addrinfo *ai = ns_getAddrinfoByName_(name.c_str());
        if (ai == nullptr) {
            vqerrno = 46;
            return -1;
        }
        st.keptHost = putstr_(name.c_str());
        nameForRefresh = name;
        if (c.options & _USE_PRIMARY) {
            use = ZOV_PRIMARY;
            if (logclass & LC_XDR)
                vq_syslog(8, " %s: Calling zov on host <%s> using PRIMARY socket, reqCode <%d>",
                          fn, c.host, reqCode);
            // A channel opened for another address is not reused; the send step opens a new one.
            if (sockaddr_cmpaddr2(ai->ai_addr, slot(ZOV_PRIMARY)) != 0)
                closeSlot(ZOV_PRIMARY);
        } else {
            use = ZOV_UNBOUND;
            if (logclass & LC_COMM)
                vq_syslog(8, "%s: Calling zov on host <%s> using UNBOUND socket, reqCode <%d>",
                          fn, c.host, reqCode);
        }
        setSlotAddr(use, ai->ai_addr);
        ns_freeaddrinfo(ai);
        int port = Getportbyhost_(c.host, 0);
        if (port != -1)
            sockaddr_setport(slot(use), port);
    } else if ((st.chans[ZOV_MASTER] >= 0 && !st.enforceMulticast) || serverList == nullptr) {
        use = ZOV_MASTER;
        if (logclass & LC_COMM)
            vq_syslog(8, "%s: Calling master zov, reqCode <%d>", fn, reqCode);
    } else {
        use = ZOV_UNBOUND;
        multicast = true;
    }

    // Words of the server list still to probe during a multicast.
    std::string pending = serverList != nullptr ? serverList : "";
    size_t cursor = 0;
    // Takes the next word and moves the cursor past it; runs of spaces are skipped. For " a  b" it
    // yields "a" with the cursor at 2, then "b" with the cursor at 5, then false.
    auto nextWord = [&](std::string &word) {
        size_t b = pending.find_first_not_of(' ', cursor);
        if (b == std::string::npos)
            return false;
        size_t e = pending.find(' ', b);
        word = pending.substr(b, e == std::string::npos ? std::string::npos : e - b);
        cursor = e == std::string::npos ? pending.size() : e;
        return true;
    };

    bool fellBack = false;
    bool reresolved = false;
    bool reresolvePending = false;
    bool resent = false;
    bool followedMaster = false;
    // Whether the failure may be mended by re-resolving the name once.
    auto mayReresolve = [&] {
        return !fellBack && !reresolved && !nameForRefresh.empty()
            && refreshed.count(nameForRefresh) == 0;
    };
    struct sockaddr_storage from;

    if (multicast) {
        if (logclass & LC_COMM)
            vq_syslog(8, "%s: Multicasting, calling zov on localhost, reqCode <%d>", fn, reqCode);
        const char *me = vq_getmyhostname2();
        if (me == nullptr || *me == '\0')
            return -1;
        std::string own = me;
        // The local host is asked first. This nested call returns after sending, and the reply is
        // picked up at multicastWait.
        if (probe(c, own.c_str()) < 0)
            return -1;
        goto multicastWait;
    }

send:
    if (reresolvePending) {
        reresolvePending = false;
        reresolved = true;
        const char *name = st.keptHost != nullptr ? st.keptHost : c.host;
        if (name != nullptr) {
            // Copied so that the name does not depend on keptHost, which is freed just below.
            std::string n = name;
            // hostNeedRefresh answers 1 the first time it sees a name, so the fresh lookup is
            // asked for only then. If the lookup fails, the request goes to the old address again.
            resolveInto(n.c_str(), use, hostNeedRefresh(n.c_str()) == 1);
        }
        free(st.keptHost);
        st.keptHost = nullptr;
    }
    if (openSlot(use) < 0)
        return -1;
    if (chanSendDgramExt_(st.chans[use], c.sbuf, c.len, slot(use)) < 0) {
        if (mayReresolve()) {
            reresolvePending = true;
            closeSlot(use);
            refreshed.insert(nameForRefresh);
            goto send;
        }
        // For this error the channel is replaced and the same datagram sent once more; resent
        // prevents an endless loop.
        if (vqerrno == 2 && !resent) {
            closeSlot(use);
            resent = true;
            goto send;
        }
        return -1;
    }
    // Recorded before any receive, since a reply from an address not in the set is dropped.
    // Earlier destinations stay, so a late answer from one of them still counts.
    c.dests->add(slot(use));
    if (c.options & _DGRAM_ONLY)
        return 0;

receive:
    if (receive(st.chans[use], c.rbuf, c.rsize, &from) < 0) {
        if (mayReresolve()) {
            reresolvePending = true;
            closeSlot(use);
            refreshed.insert(nameForRefresh);
            goto send;
        }
        // Only error 12 on a request without a named host leads to the PRIMARY slot. A named host
        // is never replaced by another daemon.
        if (vqerrno != 12 || c.host != nullptr)
            return -1;
        // PRIMARY is the last resort: a second failure there, after the fallback, ends the request
        // with vqerrno 5.
        if (use == ZOV_PRIMARY && fellBack) {
            vqerrno = 5;
            return -1;
        }
        use = ZOV_PRIMARY;
        fellBack = true;
        multicast = false;
        goto send;
    }
    {
        // The enclosing block is needed: C++ forbids the earlier goto multicastWait to jump over
        // an initialised variable that is still in scope at the label.
        KIVHeader rh{};
        if (!c.dests->has(reinterpret_cast<struct sockaddr *>(&from))) {
            if (logclass & LC_COMM)
                vq_syslog(7, "%s: dropped a datagram from <%s>, not an addressed daemon", fn,
                          getIpAddrString(reinterpret_cast<struct sockaddr *>(&from)));
            // During a multicast a stray datagram must not lead to a full-length receive, because
            // the remaining hosts would then wait for their probes.
            if (multicast)
                goto multicastWait;
            goto receive;
        }
        if (!decodeHeader(c.rbuf, c.rsize, &rh)) {
            vqerrno = 1;
            return -1;
        }
        // An answer to an earlier request can still arrive on a reused channel; its refcode
        // differs, so waiting goes on.
        if (rh.refcode != c.reqHdr->refcode) {
            if (multicast)
                goto multicastWait;
            goto receive;
        }
        switch (rh.opcode) {
        case ZOVE_WRONG_MASTER: {
            // One redirect per request: two daemons naming each other must not loop.
            if (followedMaster) {
                vqerrno = 5;
                return -1;
            }
            XDR xdrs;
            int hl = getQrmHeaderLen();
            // The master's record follows the header, so decoding starts hl bytes in and the size
            // shrinks by the same amount.
            xdrmem_create(&xdrs, c.rbuf + hl, static_cast<u_int>(c.rsize - hl), XDR_DECODE);
            bool ok = xdr_masterInfo(&xdrs, &masterRec, &rh);
            xdr_destroy(&xdrs);
            if (!ok) {
                vqerrno = 1;
                return -1;
            }
            struct addrinfo *ai = ns_getAddrinfoByName_(masterRec.hostName);
            if (ai == nullptr) {
                vqerrno = 4;
                return -1;
            }
            // A redirect to the address the open master channel already serves would gain nothing,
            // so it fails instead of sending again.
            if (sockaddr_cmpaddr2(ai->ai_addr, slot(ZOV_MASTER)) == 0 && st.chans[ZOV_MASTER] >= 0) {
                ns_freeaddrinfo(ai);
                vqerrno = 12;
                return -1;
            }
            if (traceComm())
                vq_syslog(7, "%s: got reply ZOVE_WRONG_MASTER and tried to contact to new master <%s>",
                          fn, masterRec.hostName);
            setSlotAddr(ZOV_MASTER, ai->ai_addr);
            // The TCP slot takes its port from the record, converted to host order, while the
            // master slot above is given only a new address.
            setSlotAddr(ZOV_TCP, ai->ai_addr, ntohs(masterRec.portno));
            ns_freeaddrinfo(ai);
            // Both channels were opened for the old master. Closing them makes the next use open
            // new ones for the new address.
            closeSlot(ZOV_MASTER);
            closeSlot(ZOV_TCP);
            followedMaster = true;
            use = ZOV_MASTER;
            multicast = false;
            goto send;
        }
        case ZOVE_MASTER_UNKNOWN:
            vqerrno = 4;
            return -1;
        case ZOVE_CONF_NOTREADY:
            vqerrno = 101;
            return -1;
        // Any other opcode counts as an answer, including ones that report an error; the caller
        // reads it from rbuf.
        default:
            return 0;
        }
    }

multicastWait:
    for (;;) {
        // Each probe gets 5 ms before the next host is tried. With two words in the list, the
        // local host, the first and the second are each followed by such a wait, and then comes
        // one receive with the full time-out.
        if (waitUnbound(5000) > 0) {
            use = ZOV_UNBOUND;
            goto receive;
        }
        flagFloatClient = 1;
        std::string word;
        if (!nextWord(word)) {
            use = ZOV_UNBOUND;
            // With the list used up, stray datagrams lead back to a plain receive, and a time-out
            // there can fall back to PRIMARY.
            multicast = false;
            goto receive;
        }
        if (logclass & LC_COMM)
            vq_syslog(8, "%s: Multicasting, calling zov on host <%s>, reqCode <%d>", fn,
                      word.c_str(), reqCode);
        if (probe(c, word.c_str()) < 0 && (logclass & LC_COMM))
            vq_syslog(7, "%s: callZovUdp_(%s) failed, %M", fn, word.c_str());
    }
}

}  // namespace

extern "C" {

// With both families enabled IPv4 wins unless QRM_DUALSTACK_PREFER_IPV6 says yes; with neither the
// result is -1.
int getMyAddressFamily(void)
{
    kiv::mirrorPair(kiv::gp::QRM_DUALSTACK_PREFER_IPV6, kiv::gp::KIV_DUALSTACK_PREFER_IPV6);
    bool v4 = ipv4enabled() == 1;
    bool v6 = ipv6enabled() == 1;
    if (v4 && v6)
        return isYes(kiv::genParam(kiv::gp::QRM_DUALSTACK_PREFER_IPV6)) ? AF_INET6 : AF_INET;
    if (v4)
        return AF_INET;
    if (v6)
        return AF_INET6;
    return -1;
}

int initZovSock_(void)
{
    kiv::mirrorPair(kiv::gp::QRM_ZOV_PORT, kiv::gp::KIV_ZOV_PORT);
    kiv::mirrorPair(kiv::gp::QRM_ZOV_DEBUG, kiv::gp::KIV_ZOV_DEBUG);
    // The environment is loaded only if the port is not known yet, and this has to happen before
    // zovPort reads it.
    if (kiv::genParam(kiv::gp::QRM_ZOV_PORT) == nullptr && initenv_(nullptr, nullptr) < 0)
        return -1;
    int port = zovPort("udp");
    if (port < 0)
        return -1;
    st.family = getMyAddressFamily();
    if (st.family < 0)
        return -1;
    for (int i = 0; i < 4; i++) {
        memset(&st.ids[i], 0, sizeof(st.ids[i]));
        st.ids[i].ss_family = static_cast<sa_family_t>(st.family);
        // Channels are only marked closed here; openSlot creates them at first use.
        st.chans[i] = -1;
        if (i == ZOV_TCP) {
            sockaddr_setaddrspecial(slot(i), 2);
            // The TCP slot gets no port here; the UDP port belongs to the other slots.
            continue;
        }
        sockaddr_setaddrspecial(slot(i), 1);
        sockaddr_setport(slot(i), port);
    }
    return 0;
}

// Makes a channel outside the slots, connected to peer if one is given. The caller owns the result
// and has to close it or store it in a slot.
int createZovSock_(struct sockaddr *peer)
{
    if (st.family < 0)
        return -1;
    int chan = chanClientSocketExt_(st.family, SOCK_DGRAM, 0, geteuid() == 0 ? CHAN_OP_PPORT : 0);
    if (chan < 0)
        return chan;
    if (peer != nullptr && chanConnectExt_(chan, peer, -1, 0) < 0) {
        chanClose_(chan);
        return -1;
    }
    return chan;
}

int rcvreply_(int chan, char *buf, int size, int)
{
    struct sockaddr_storage from;
    return chanRcvDgramExt_(chan, buf, size, reinterpret_cast<struct sockaddr *>(&from),
                            recvTimeoutMs());
}

int callZovUdp_(char *sbuf, char *rbuf, int len, int rsize, KIVHeader *reqHdr, const char *host,
                int options)
{
    // A new set for each call, so senders addressed by earlier requests are not accepted for this
    // one.
    Destinations dests;
    UdpCall c{sbuf, rbuf, len, rsize, reqHdr, host, options, &dests};
    return udpRequest(c);
}

// Asks the hosts in QRM_SERVER_HOSTS in turn and returns 0 at the first usable reply, which is
// left in rbuf.
int callZovServerHosts(char *sbuf, char *rbuf, int len, int rsize, KIVHeader *reqHdr, int options)
{
    static const char *fn = "callZovServerHosts";
    if (traceComm())
        vq_syslog(7, "%s: Entering ...", fn);
    const char *key = kiv::genParam(kiv::gp::QRM_SERVER_HOSTS);
    if (key == nullptr)
        return -1;
    // waitUnbound reads this slot's channel, so it is opened up front; openSlot then finds and
    // reuses it.
    if (st.chans[ZOV_UNBOUND] < 0) {
        int chan = createZovSock_(nullptr);
        if (chan < 0)
            return -1;
        st.chans[ZOV_UNBOUND] = chan;
    }
    std::string list = key;
    Destinations dests;
    UdpCall c{sbuf, rbuf, len, rsize, reqHdr, nullptr, options, &dests};
    size_t pos = 0;
    for (;;) {
        size_t b = list.find_first_not_of(' ', pos);
        if (b == std::string::npos)
            break;
        size_t e = list.find(' ', b);
        std::string host = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
        pos = e == std::string::npos ? list.size() : e;
        if (probe(c, host.c_str()) < 0) {
            if (logclass & LC_COMM)
                vq_syslog(7, "%s: callZovUdp_(%s) failed, %M", fn, host.c_str());
            continue;
        }
        for (;;) {
            // A host has 20 ms to answer, counted anew after each ignored datagram. A slower host
            // may still answer during a later host's turn, because dests keeps all hosts probed so
            // far.
            int ready = waitUnbound(20000);
            if (ready <= 0) {
                if (ready == 0 && traceComm())
                    vq_syslog(7, "%s: timeout ...", fn);
                break;
            }
            struct sockaddr_storage from;
            if (receive(st.chans[ZOV_UNBOUND], rbuf, rsize, &from) < 0)
                return -1;
            KIVHeader rh{};
            if (!dests.has(reinterpret_cast<struct sockaddr *>(&from)))
                continue;
            if (!decodeHeader(rbuf, rsize, &rh)) {
                vqerrno = 1;
                return -1;
            }
            if (rh.refcode != reqHdr->refcode)
                continue;
            if (rh.opcode == ZOVE_WRONG_MASTER) {
                // This reply ends the whole search, while the two below only move on to the next
                // host.
                vqerrno = 4;
                return -1;
            }
            if (rh.opcode == ZOVE_MASTER_UNKNOWN) {
                vqerrno = 4;
                break;
            }
            if (rh.opcode == ZOVE_CONF_NOTREADY) {
                vqerrno = 101;
                break;
            }
            return 0;
        }
    }
    if (traceComm())
        vq_syslog(7, "%s: Communication with all servers defined in QRM_SERVER_HOSTS (%s) timed out",
                  fn, key);
    return -1;
}

// Asking also records the name: the first call for a host returns 1, later ones 0. Null is not
// recorded and gives 1 each time.
int hostNeedRefresh(const char *host)
{
    if (host == nullptr)
        return 1;
    return refreshTable.insert(host).second ? 1 : 0;
}

// Returns a static buffer that the next call overwrites, so two results cannot be used in one log
// line. Failure gives an empty string, not null.
char *getIpAddrString(const struct sockaddr *sa)
{
    addrText[0] = '\0';
    if (sa == nullptr)
        return addrText;
    char buf[64];
    if (sockaddr_ntop_address(sa, buf, sizeof(buf), 1) == nullptr)
        return addrText;
    snprintf(addrText, sizeof(addrText), "%s", buf);
    return addrText;
}

int cleanupMasterList(void)
{
    free(st.masterList);
    // Null makes the next udpRequest rebuild the list from its parameter, and makes a repeated
    // cleanup harmless.
    st.masterList = nullptr;
    free(st.hostName);
    st.hostName = nullptr;
    free(st.masterName);
    st.masterName = nullptr;
    free(st.keptHost);
    st.keptHost = nullptr;
    return 0;
}

// Forgets the channels without closing them, unlike closeSlot. Addresses stay, so the next
// openSlot creates a new channel for the same peer.
void resetZovChans_(void)
{
    for (int &c : st.chans)
        c = -1;
}

}  // extern "C"
