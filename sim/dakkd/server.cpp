// The stand-in's protocol side: connections, logon, registration, allocations,
// containers and the pushed events, all coded by the project's own record codecs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>

#include "channel/channel.h"
#include "channel/secplugin.h"
#include "client/libdak.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "foundation/sigmap.h"
#include "nameservice/lookup.h"
#include "sim/dakkd/sim.h"
#include "wire/admin.h"
#include "wire/allocreply.h"
#include "wire/allocreq.h"
#include "wire/container.h"
#include "wire/containerreq.h"
#include "wire/acl.h"
#include "wire/events.h"
#include "wire/user.h"
#include "wire/hostgroup.h"
#include "wire/md_alloc.h"
#include "wire/releasereq.h"
#include "wire/register.h"

namespace sim {

namespace {

// The message codec takes a plain function and an untyped argument; the BodyFn travels as that
// argument and is called back here.
bool_t bodyTrampoline(XDR *xdrs, void *fn, header *hdr)
{
    return (*static_cast<BodyFn *>(fn))(xdrs, hdr) ? 1 : 0;
}

// The wire records want char pointers even where encoding only reads. The result is borrowed: it
// holds while the string lives unchanged, and a record filled this way must not be given to the
// freeing functions.
char *cs(const std::string &s)
{
    return const_cast<char *>(s.c_str());
}

// Gives 0 for a connection that has no entry, so it can be used in log lines at any moment.
int connId(Server &s, chanRecord *ch)
{
    auto it = s.conns.find(ch);
    return it == s.conns.end() ? 0 : it->second.id;
}



// The TLS listener: its parameters name the certificate and key; the context and
// protocol rules are the channel layer's.
int openTlsListener(Server &s, int port)
{
    int fd = chanSSLServerSocket(port, s.conf.tlsParams.c_str(), s.ownHost.c_str());
    s.tlsListenFd = fd;
    // Only the descriptor is known at this point; serverAfterPoll finds the matching channel
    // record later.
    s.tlsListener = nullptr;
    return fd;
}

// Raw bytes, already framed, to one connection.
void sendRaw(chanRecord *ch, const std::string &bytes)
{
    if (bytes.empty())
        return;
    // The channel's queue wants a heap buffer and takes it over on success; after a failure it is
    // still ours and is freed.
    char *buf = static_cast<char *>(malloc(bytes.size()));
    if (buf == nullptr)
        return;
    memcpy(buf, bytes.data(), bytes.size());
    if (_chanEnque_(ch, buf, static_cast<int>(bytes.size())) != 0)
        free(buf);
}

// Host records of a set of (host, slots), with the host's attributes as tag-13 strings.
struct HostArrays {
    // hosts, store and, after finish, attrs run in parallel: entry i of each belongs to the same
    // host.
    std::vector<dak_host> hosts;
    std::vector<dak_hostattr> attrs;
    std::vector<std::vector<dak_attribute>> store;
    std::vector<char *> blocked;  // names of the allocation's blocked hosts
    // Copies no strings. The records point into hc, which therefore has to outlive them.
    void add(const HostConf &hc, int slots)
    {
        dak_host h{};
        h.hostName = cs(hc.name);
        h.slots = slots;
        hosts.push_back(h);
        std::vector<dak_attribute> a;
        auto put = [&](const std::string &k, const std::string &v) {
            // k and v are references, so the pointers lead to the caller's strings and not to
            // copies that would end with this call.
            dak_attribute at{};
            at.name = const_cast<char *>(k.c_str());
            at.value.type = DAK_VALUE_STRING;
            at.value.value.str = const_cast<char *>(v.c_str());
            a.push_back(at);
        };
        put(kType, hc.type);
        put(kRgroup, hc.rgroup);
        for (const auto &kv : hc.attrs)
            put(kv.first, kv.second);
        store.push_back(std::move(a));
    }
    // Must follow the last add, and must run before attrs is read. It starts from an empty list,
    // so running it again does no harm.
    void finish()
    {
        attrs.clear();
        for (auto &a : store)
            attrs.push_back(dak_hostattr{static_cast<int>(a.size()), a.data()});
    }
    // Static, because the attribute records keep pointers to these two names after add has
    // returned.
    static inline const std::string kType = "type";
    static inline const std::string kRgroup = "rgroup";
};

// The pointer leads into c.allocations and is void after anything is added to or erased from that
// list.
Allocation *findAlloc(Client &c, const std::string &id)
{
    for (auto &a : c.allocations)
        if (a.id == id)
            return &a;
    return nullptr;
}

// As with findAlloc, the pointer is only good until c.containers grows or shrinks.
Container *findContainer(Client &c, const std::string &id)
{
    for (auto &k : c.containers)
        if (k.id == id)
            return &k;
    return nullptr;
}



// Borrows the strings of k and clientName, so the record must be encoded before either changes.
// The memset leaves the fields not set here at zero.
void fillContainer(dak_container_t &r, Container &k, const std::string &clientName)
{
    memset(&r, 0, sizeof(r));
    r.containerId = cs(k.id);
    r.state = k.state;
    r.tag = cs(k.tag);
    r.allocId = cs(k.allocId);
    r.startTime = k.startTime;
    r.hostName = cs(k.host);
    r.pid = static_cast<int>(k.pid);
    r.value5 = static_cast<int>(k.pgid);
    r.clientName = const_cast<char *>(clientName.c_str());
    r.clientData = k.clientData;
    r.decisionId = cs(k.decisionId);
}

// ---- logon ---------------------------------------------------------------------

bool secInit(Server &s)
{
    // The plug-in is loaded at the first logon and then kept until serverShutdown. A failed load
    // is not remembered, so the next logon tries again.
    if (s.secReady)
        return true;
    std::string name = s.conf.secPlugin.empty() ? "sec_kiv_default" : s.conf.secPlugin;
    std::string file = name + ".so";
    const char *param = s.conf.secConf.empty() ? nullptr : s.conf.secConf.c_str();
    // Only the configured library directory is searched: a bare name would let the
    // loader's search path pick whatever library of that name it finds first.
    int rc = 1;
    if (!s.conf.libdir.empty())
        rc = sec_initialize((s.conf.libdir + "/" + file).c_str(), param);
    if (rc != 0) {
        simLog(LOG_ERR, "security plug-in %s cannot be loaded (code %d)", name.c_str(), rc);
        return false;
    }
    s.secReady = true;
    return true;
}

// Takes one token of a logon exchange and answers with the plug-in's token. The exchange lives in
// cn.ctx over several requests, and cn.user is filled when it has succeeded.
void onToken(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b, header &h)
{
    dak_lendata in{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_lendata(x, &in, &h); })) {
        reply(s, ch, 110, 3);
        return;
    }
    // Wipes the token before freeing it, so that logon data does not linger in freed memory. Each
    // path after the decode has to call it once.
    auto freeIn = [&] {
        if (in.data != nullptr)
            memset(in.data, 0, static_cast<size_t>(in.length));
        free(in.data);
    };
    if (!secInit(s)) {
        freeIn();
        reply(s, ch, h.operation + 1, 49);
        return;
    }
    // A new exchange begins unless the previous one on this connection is still open.
    int rc;
    char *out = nullptr;
    int outLen = 0;
    // A filled user marks a finished exchange, so another token on that connection starts a fresh
    // logon, and the old name is gone even if the new one fails.
    if (cn.ctx == nullptr || !cn.user.empty()) {
        if (cn.ctx != nullptr)
            sec_server_finalize(&cn.ctx);
        cn.user.clear();
        if (sec_server_initialize(&cn.ctx, nullptr) != 0) {
            cn.ctx = nullptr;
            freeIn();
            reply(s, ch, h.operation + 1, 49);
            return;
        }
        rc = sec_server_start(cn.ctx, in.data, in.length, &out, &outLen);
    } else {
        rc = sec_server_step(cn.ctx, in.data, in.length, &out, &outLen);
    }
    // Not earlier, since the plug-in reads the token in the calls above.
    freeIn();
    if (rc == SEC_AUTH_OK) {
        char *user = nullptr;
        if (sec_remote_username(cn.ctx, &user) == 0 && user != nullptr)
            cn.user = user;
    }
    // SEC_CONTINUE and SEC_OK leave the exchange open for another token. Anything else but
    // SEC_AUTH_OK ends it: the client must begin anew.
    if (rc != SEC_AUTH_OK && rc != SEC_CONTINUE && rc != SEC_OK) {
        int reason = 0;
        int status = 43;
        // The reason has to be fetched before the context is finalized below. Reason 2 and
        // SEC_CRED_EXPIRED are both answered with 66, other failures with 43.
        if (sec_failreason(cn.ctx, &reason) == 0 && reason == 2)
            status = 66;
        if (rc == SEC_CRED_EXPIRED)
            status = 66;
        sec_server_finalize(&cn.ctx);
        cn.ctx = nullptr;
        cn.user.clear();
        if (out != nullptr)
            sec_free(&out);
        reply(s, ch, h.operation + 1, status);
        return;
    }
    // Refers to out without copying it. The reply has encoded it by the time it returns, so wiping
    // and freeing it afterwards is in order.
    dak_lendata tok{outLen, out};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_lendata(x, &tok, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
    if (out != nullptr) {
        memset(out, 0, static_cast<size_t>(outLen));
        sec_free(&out);
    }
    if (rc == SEC_AUTH_OK)
        simLog(LOG_INFO, "conn=%d logged on as %s", cn.id, cn.user.c_str());
}

// Logs a connection on by a credential alone: the configuration maps it to a user name, which is
// also the answer. An unknown credential leaves the connection's present logon as it was.
void onImpersonate(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b, header &h)
{
    char *cred = nullptr;
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_string2(x, &cred); })) {
        reply(s, ch, 110, 3);
        return;
    }
    std::string key = cred != nullptr ? cred : "";
    // Both the decoded string and the copy used as the key are wiped once they have served.
    if (cred != nullptr)
        memset(cred, 0, strlen(cred));
    free(cred);
    auto it = s.conf.impersonation.find(key);
    std::fill(key.begin(), key.end(), '\0');
    if (it == s.conf.impersonation.end()) {
        reply(s, ch, h.operation + 1, 43);
        return;
    }
    // An exchange still open must not go on and change the user later, so its context is dropped.
    if (cn.ctx != nullptr)
        sec_server_finalize(&cn.ctx);
    cn.ctx = nullptr;
    cn.user = it->second;
    char *u = cs(cn.user);
    BodyFn body = [&](XDR *x, header *) { return xdr_string2(x, &u) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

// ---- registration --------------------------------------------------------------

void fillAllocation(dak_allocation &a, dak_allocreq &rq, HostArrays &ha, Server &s,
                    Allocation &al, const Client &c)
{
    // Fills a, rq and ha, which point at each other and into al. None of them may move or be freed
    // until the reply is encoded.
    memset(&rq, 0, sizeof(rq));
    rq.name = cs(al.name);
    rq.consumer = cs(al.consumer);
    rq.groupName = cs(al.group);
    rq.maxslots = al.maxslots;
    rq.flags = al.flags;
    // A held host that is no longer in the configuration is left out, so hostCount is taken from
    // the records made and not from al.held.
    for (auto &h : al.held)
        if (const HostConf *hc = findHost(s, h.first))
            ha.add(*hc, h.second);
    ha.finish();
    memset(&a, 0, sizeof(a));
    a.allocId = cs(al.id);
    a.request = &rq;
    a.hostCount = static_cast<int>(ha.hosts.size());
    a.hosts = ha.hosts.data();
    a.hostAttrs = ha.attrs.data();
    // A client that comes back must learn which hosts it had blocked.
    for (const auto &bh : al.blocked)
        ha.blocked.push_back(cs(bh));
    a.blockedHostCount = static_cast<int>(ha.blocked.size());
    a.blockedHosts = ha.blocked.data();
    a.text1 = cs(al.consumer);
    a.text2 = const_cast<char *>(c.name.c_str());
}

// Wire records of reclaims in both forms; they point into the allocations.
struct ReclaimRecords {
    // Entry i holds the hosts of plain[i].
    std::vector<std::vector<dak_host>> hosts;
    std::vector<reclaim> plain;
    std::vector<reclaim_ext> ext;
    std::vector<reclaim_ext *> extPtrs;
    // Leaves the record without hosts; finish adds them. The strings are borrowed from the
    // allocation and the reclaim.
    void add(Allocation &a, Reclaim &r)
    {
        std::vector<dak_host> hs;
        for (auto &p : r.hosts) {
            dak_host dh{};
            dh.hostName = cs(p.first);
            dh.slots = p.second;
            hs.push_back(dh);
        }
        hosts.push_back(std::move(hs));
        reclaim rc{};
        rc.allocId = cs(a.id);
        rc.text1 = cs(a.consumer);
        rc.reclaimScope = r.scope;
        plain.push_back(rc);
    }
    // Points the records at their host arrays once every one is added.
    void finish()
    {
        for (size_t i = 0; i < plain.size(); i++) {
            plain[i].hostCount = static_cast<int>(hosts[i].size());
            plain[i].hosts = hosts[i].data();
            ext.push_back(reclaim_ext{plain[i].allocId, plain[i].text1, plain[i].hostCount,
                                      plain[i].hosts, plain[i].reclaimScope, 0, nullptr});
        }
        // Pointers into ext are taken in a separate loop, because ext may move while it still
        // grows.
        for (auto &e : ext)
            extPtrs.push_back(&e);
    }
};

}  // namespace

// Ties a client name to this connection, creating the client if it is new. On refusal it has
// already replied and returns null, so the caller must not reply again.
Client *bindRegistration(Server &s, chanRecord *ch, Conn &cn, const dak_registerreq &rq,
                         int replyOp)
{
    std::string name = rq.name != nullptr ? rq.name : "";
    if (name.empty()) {
        reply(s, ch, replyOp, 1);
        return nullptr;
    }
    Client *c = findClient(s, name);
    // One client has one connection at a time: a second one is refused with 24 while the first is
    // open. Registering again on the same connection is allowed.
    if (c != nullptr && c->conn != nullptr && c->conn != ch) {
        reply(s, ch, replyOp, 24);
        return nullptr;
    }
    // A client belongs to the user who first registered it; another user gets 175. A client
    // recorded without a user is open to anyone.
    if (c != nullptr && !c->user.empty() && c->user != cn.user) {
        reply(s, ch, replyOp, 175);
        return nullptr;
    }
    // A connection speaks for one client. Under a new name the earlier client only loses its
    // connection; its allocations and containers stay.
    if (!cn.client.empty() && cn.client != name)
        if (Client *old = findClient(s, cn.client))
            old->conn = nullptr;
    if (c == nullptr) {
        s.clients.push_back(Client{});
        c = &s.clients.back();
        c->name = name;
        c->user = cn.user;
    }
    // These come from the latest registration and replace what was kept, for a returning client
    // too.
    c->description = rq.description != nullptr ? rq.description : "";
    c->flags = rq.flags;
    c->minutes = rq.minutes;
    c->conn = ch;
    cn.client = name;
    return c;
}

// Has to run after the reply, which still lists the finished containers that are dropped here.
// Their ids go to c.finished, so that a later signal is answered with 16 and not with 6.
void registrationDone(Server &s, Conn &cn, Client &c)
{
    // A finish the client missed is told once, in the registration reply.
    for (const auto &k : c.containers)
        if (k.state == DAK_CONTAINER_FINISH)
            c.finished.insert(k.id);
    c.containers.erase(std::remove_if(c.containers.begin(), c.containers.end(),
                                      [](const Container &k) {
                                          return k.state == DAK_CONTAINER_FINISH;
                                      }),
                       c.containers.end());
    simLog(LOG_INFO, "conn=%d registered %s", cn.id, c.name.c_str());
    saveState(s);
}

// The records borrow strings from the client's containers, so the list should be encoded before
// the containers change.
ContainerList::ContainerList(Client &c) : recs(c.containers.size())
{
    for (size_t i = 0; i < c.containers.size(); i++)
        fillContainer(recs[i], c.containers[i], c.name);
}

bool ContainerList::encode(XDR *x, header *h)
{
    dak_container_info_reply cr{static_cast<int>(recs.size()), recs.data()};
    return kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h) != 0;
}

namespace {

// Answers requests 4 and 129 with message 5 and 313 with 314. The reply carries the whole state
// held for the client, so one that reconnects can pick up where it was.
void onRegister(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b, header &h)
{
    dak_registerreq rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_registerreq(x, &rq, &h); })) {
        kiv::xdrFree<xdr_dak_registerreq>(&rq, &h);
        reply(s, ch, 110, 3);
        return;
    }
    Client *c = bindRegistration(s, ch, cn, rq, h.operation + 1);
    // bindRegistration has copied what it keeps, so the request can go before its result is looked
    // at.
    kiv::xdrFree<xdr_dak_registerreq>(&rq, &h);
    if (c == nullptr)
        return;
    bool ext = h.operation == 129;
    // The form of the last 4 or 129 decides how injectReclaim later pushes reclaims to this
    // client; 313 leaves it alone.
    if (h.operation != 313)
        c->extended = ext;
    int op = h.operation == 313 ? 314 : 5;
    // The classic allocations go only into the classic reply.
    size_t nAllocs = op == 314 ? 0 : c->allocations.size();
    // Sized once, because the records point at each other and must not move.
    std::vector<dak_allocation> allocs(nAllocs);
    std::vector<dak_allocreq> reqs(nAllocs);
    std::vector<HostArrays> has(nAllocs);
    for (size_t i = 0; i < nAllocs; i++)
        fillAllocation(allocs[i], reqs[i], has[i], s, c->allocations[i], *c);
    ContainerList cl(*c);

    dak_registerreq held{};
    held.name = cs(c->name);
    held.description = cs(c->description);
    held.flags = c->flags;
    held.minutes = c->minutes;
    dak_allocation_info_reply ar{static_cast<int>(allocs.size()), allocs.data()};
    // Outstanding reclaims are listed with value 0.
    ReclaimRecords rec;
    for (auto &a : c->allocations)
        for (auto &r : a.reclaims)
            rec.add(a, r);
    rec.finish();
    // One value for each reclaim record, shared by both reply forms since only one of them is
    // sent.
    std::vector<int> values(rec.plain.size(), 0);
    dak_reclaim_info_reply rr{static_cast<int>(rec.plain.size()), rec.plain.data(), values.data()};
    dak_reclaim_ext_info_reply rx{static_cast<int>(rec.extPtrs.size()), rec.extPtrs.data(),
                                  values.data()};
    // A multi-dimensional handle reads its own allocation and reclaim lists.
    BodyFn mdBody = [&](XDR *x, header *hh) {
        kiv_registerreq mheld{held.name, held.description, nullptr, held.flags, held.minutes};
        return kiv::xdrElement<xdr_kiv_registerreq>(x, &mheld, hh)
            && encodeMdAllocations(s, *c, x, hh) && cl.encode(x, hh)
            && encodeMdReclaims(s, *c, x, hh);
    };
    // The order of the parts is the wire format: registration, allocations, containers, reclaims.
    BodyFn body = [&](XDR *x, header *hh) {
        bool ok = kiv::xdrElement<xdr_dak_registerreq>(x, &held, hh)
            && kiv::xdrElement<xdr_dak_allocation_info_reply>(x, &ar, hh) && cl.encode(x, hh);
        // Peers before version 4 know no reclaim list.
        if (!ok || hh->version < 4)
            return ok;
        return ext ? kiv::xdrElement<xdr_dak_reclaim_ext_info_reply>(x, &rx, hh) != 0
                   : kiv::xdrElement<xdr_dak_reclaim_info_reply>(x, &rr, hh) != 0;
    };
    // Both bodies refer to locals of this function, which works because reply encodes before it
    // returns.
    reply(s, ch, op, 0, op == 314 ? &mdBody : &body);
    // Comes after the reply, so the pushes are queued behind the 314.
    if (op == 314)
        pushMdRecovery(s, *c);
    registrationDone(s, cn, *c);
}

// ---- allocations ---------------------------------------------------------------

void onAlloc(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    // Creates the allocation with no slots and confirms its id; the slots follow in pushed grants.
    dak_allocreq rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_allocreq_ext(x, &rq, &h); })) {
        kiv::releaseAllocreq(&rq);
        reply(s, ch, 110, 3);
        return;
    }
    // The fields are copied because the request is released before the group is checked.
    Allocation a;
    a.name = rq.name != nullptr ? rq.name : "";
    a.consumer = rq.consumer != nullptr ? rq.consumer : "";
    a.group = rq.groupName != nullptr ? rq.groupName : "";
    a.maxslots = rq.maxslots;
    a.flags = rq.flags;
    kiv::releaseAllocreq(&rq);
    if (s.conf.groups.find(a.group) == s.conf.groups.end()) {
        reply(s, ch, h.operation + 1, 29);
        return;
    }
    a.id = "A" + std::to_string(s.nextAlloc++);
    c.allocations.push_back(a);
    allocreply r{};
    // Taken from the stored allocation and not from the local a.
    r.allocId = cs(c.allocations.back().id);
    r.text1 = cs(c.allocations.back().consumer);
    r.text2 = cs(c.name);
    BodyFn body = [&](XDR *x, header *hh) { return xdr_allocreply(x, &r, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
    saveState(s);
    // Comes after the reply, so that the client knows the id before the first grant (27) names it.
    grantPass(s);
}

// Ends an allocation together with its containers. Its slots are free as soon as it is erased, and
// the grant pass at the end can give them to others.
void onRelease(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    char *id = nullptr;
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_string2(x, &id); })) {
        reply(s, ch, 110, 3);
        return;
    }
    std::string aid = id != nullptr ? id : "";
    free(id);
    Allocation *a = findAlloc(c, aid);
    if (a == nullptr) {
        reply(s, ch, h.operation + 1, 4);
        return;
    }
    // Only signalled: the container records stay, and their ends are pushed when the processes are
    // reaped.
    for (auto &k : c.containers)
        if (k.allocId == aid && k.state != DAK_CONTAINER_FINISH && k.pgid > 0)
            kill(-k.pgid, SIGKILL);
    c.allocations.erase(c.allocations.begin() + (a - c.allocations.data()));
    reply(s, ch, h.operation + 1, 0);
    saveState(s);
    grantPass(s);
}

// ---- containers ----------------------------------------------------------------

void onStart(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    // The answer goes out first, then the START event, then what containerStart pushes, so the
    // client knows the id before any event names it.
    dak_container_start_req *rq = nullptr;
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_container_start_req(x, &rq, &h); })) {
        dak_free_containerStartReq(rq);
        reply(s, ch, 110, 3);
        return;
    }
    std::string aid = rq->allocId != nullptr ? rq->allocId : "";
    std::string host = rq->hostName != nullptr ? rq->hostName : "";
    Allocation *a = findAlloc(c, aid);
    // Looked for only when there is no classic allocation of that id.
    MdAllocation *ma = a == nullptr ? findMdAlloc(c, aid) : nullptr;
    const HostConf *hc = findHost(s, host);
    std::string did = rq->decisionId != nullptr ? rq->decisionId : "";
    // The checks form a chain and the first failure decides. A classic allocation may start only
    // on hosts where it holds slots (else 20), unless flag 0x10 is set; with that flag grantPass
    // gives it no slots either.
    int status = 0;
    if (ma != nullptr) {
        // A start on a multi-dimensional allocation runs on one of its decisions.
        auto d = std::find_if(ma->decisions.begin(), ma->decisions.end(),
                              [&](const Decision &x) { return x.id == did; });
        // Without a decision id the answer is 182, with an unknown one 183. The branches follow
        // each other so that d is read only when it was found; it supplies the host if the request
        // names none.
        if (did.empty())
            status = 182;
        else if (d == ma->decisions.end())
            status = 183;
        else if (host.empty())
            host = d->host;
        // Looked up again, because the host may just have come from the decision.
        hc = findHost(s, host);
        if (status == 0 && hc == nullptr)
            status = 18;
        else if (status == 0 && hc->state != kHostOk)
            status = hc->state == kHostUnavail ? 21 : 36;
    } else if (a == nullptr)
        status = 4;
    else if (hc == nullptr)
        status = 18;
    else if (hc->state != kHostOk)
        status = hc->state == kHostUnavail ? 21 : 36;
    else if (!(a->flags & 0x10)
             && std::none_of(a->held.begin(), a->held.end(),
                             [&](const auto &p) { return p.first == host; }))
        status = 20;
    // A request that passes every check but has no spec is answered with 1.
    if (status != 0 || rq->spec == nullptr) {
        dak_free_containerStartReq(rq);
        reply(s, ch, h.operation + 1, status != 0 ? status : 1);
        return;
    }
    Container k;
    k.id = std::to_string(s.nextContainer++);
    k.allocId = aid;
    k.host = host;
    k.tag = rq->tag != nullptr ? rq->tag : "";
    k.decisionId = rq->decisionId != nullptr ? rq->decisionId : "";
    k.clientData = rq->clientData;
    k.controlWait = rq->spec->controlWaitPeriod;
    k.flags = rq->flags;
    // Only these two settings are kept with the container. 19 and 21 are the lengths of the names
    // with their '=', so a longer name that begins alike does not match.
    for (int i = 0; i < rq->spec->envNum && rq->spec->env != nullptr; i++) {
        const char *e = rq->spec->env[i];
        if (e != nullptr
            && (strncmp(e, "KIVSC_SERVICE_NAME=", 19) == 0
                || strncmp(e, "KIVSC_INSTANCE_SEQNO=", 21) == 0))
            k.usageEnv.emplace_back(e);
    }
    c.containers.push_back(k);
    // A reference into the list: nothing from here to the end of the function may add or erase
    // containers.
    Container &kk = c.containers.back();
    dak_container_start_reply sr{};
    sr.containerId = cs(kk.id);
    dak_container_start_reply *srp = &sr;
    BodyFn body = [&](XDR *x, header *hh) {
        return xdr_dak_container_start_reply(x, &srp, hh) != 0;
    };
    reply(s, ch, h.operation + 1, 0, &body);
    kk.state = DAK_CONTAINER_START;
    pushContainerEvent(s, c, kk);
    containerStart(s, c, kk, rq->spec);
    // Not before containerStart, which reads the spec that this frees.
    dak_free_containerStartReq(rq);
    saveState(s);
}

// Sends a signal to the container's whole process group, so the children of its shell get it too.
void onSignal(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    dak_container_signal_req *rq = nullptr;
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_container_signal_req(x, &rq, &h); })) {
        dak_free_containerSignalReq(rq);
        reply(s, ch, 110, 3);
        return;
    }
    std::string id = rq->containerId != nullptr ? rq->containerId : "";
    // Turns the number on the wire into a local signal; a result of 0 is refused with 1.
    int sig = dak_decodesig(rq->signalNumber);
    int flags = rq->flags;
    dak_free_containerSignalReq(rq);
    // For a container not in the list, c.finished tells an ended one (16) from one this client
    // never had (6).
    Container *k = findContainer(c, id);
    int status = 0;
    if (sig == 0)
        status = 1;
    else if (k == nullptr)
        status = c.finished.count(id) != 0 ? 16 : 6;
    else if (k->state == DAK_CONTAINER_FINISH || k->pgid <= 0)
        status = 16;
    if (status != 0) {
        reply(s, ch, h.operation + 1, status);
        return;
    }
    // Kept for finishContainer, which passes the upper half on with the exit reason.
    k->signalFlags = flags;
    if (sig == SIGKILL) {
        k->killSent = true;
        // Flag 0x1 asks for a gentle end if the container has a control wait: SIGTERM now, SIGKILL
        // by containerTimers when the wait is over. A wait of 5 sets killAtMs to 5000 ms from now.
        // Since killSent is already set, the end is reported as killed even if SIGTERM was enough.
        if ((flags & 0x1) && k->controlWait > 0) {
            kill(-k->pgid, SIGTERM);
            k->killAtMs = nowMs() + static_cast<int64_t>(k->controlWait) * 1000;
        } else {
            kill(-k->pgid, SIGKILL);
        }
    } else {
        kill(-k->pgid, sig);
    }
    dak_container_signal_reply sr{cs(k->id)};
    dak_container_signal_reply *srp = &sr;
    BodyFn body = [&](XDR *x, header *) { return xdr_dak_container_signal_reply(x, &srp) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

// Only notes the new settings in the container's record; the running processes are not touched
// here.
void onModify(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    dak_container_modify_req *rq = nullptr;
    bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_dak_container_modify_req(x, &rq, &h); });
    // rq is read only after a good decode. k does not depend on the request, so it stays usable
    // after the request is freed.
    Container *k = ok && rq->container_id != nullptr ? findContainer(c, rq->container_id) : nullptr;
    if (k != nullptr) {
        k->modified = true;
        k->modType = rq->containerType != nullptr ? rq->containerType : "";
        k->cgroupPath = rq->cgroup != nullptr && rq->cgroup->path != nullptr ? rq->cgroup->path : "";
        k->cpuLimit = rq->cgroup != nullptr ? rq->cgroup->CPULimit : 0;
        k->cpuQuota = rq->cgroup != nullptr ? rq->cgroup->cpuQutaUs : 0;
        k->memoryLimit = rq->cgroup != nullptr ? rq->cgroup->memoryLimit : 0;
        // The count is taken only when docker settings came along, otherwise it is 0.
        k->dockerContainers = rq->docker != nullptr ? rq->dockerContainerNum : 0;
        k->networkType = rq->docker != nullptr && rq->docker->networkType != nullptr
            ? rq->docker->networkType
            : "";
    }
    // A decoded request owns its docker settings, and this pass releases them too.
    kiv::xdrFree<xdr_dak_container_modify_req>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    if (k == nullptr) {
        reply(s, ch, h.operation + 1, 6);
        return;
    }
    dak_container_modify_reply mr{cs(k->id)};
    dak_container_modify_reply *mrp = &mr;
    BodyFn body = [&](XDR *x, header *) { return xdr_dak_container_modify_reply(x, &mrp) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
    saveState(s);
}

// A batch (206): items are complete messages, each answered as if alone inside one
// 207 whose body holds every item's reply in order.
void onBatch(Server &s, chanRecord *ch, Conn &cn, Client *c, chanBuffer *b, header &h)
{
    // One message of the batch: where it starts in the buffer, its length with the header, and the
    // header decoded.
    struct Item {
        int off;
        int len;
        header hdr;
    };
    std::vector<Item> items;
    int off = DAK_HEADER_LEN;
    // The whole batch is cut up before any item runs, so one with broken framing gets the 110
    // error and has no effect.
    while (off < b->length) {
        header ih{};
        XDR x;
        xdrmem_create(&x, b->data + off, static_cast<u_int>(b->length - off), XDR_DECODE);
        bool ok = b->length - off >= DAK_HEADER_LEN && xdr_header(&x, &ih);
        xdr_destroy(&x);
        // The body length is compared with what is left after the header; comparing this way round
        // avoids a sum that could overflow. An item whose header says 40 takes DAK_HEADER_LEN + 40
        // bytes.
        if (!ok || ih.length < 0 || ih.length > b->length - off - DAK_HEADER_LEN) {
            reply(s, ch, 110, 3);
            return;
        }
        items.push_back(Item{off, DAK_HEADER_LEN + ih.length, ih});
        off += DAK_HEADER_LEN + ih.length;
    }
    std::string replies;
    std::string after;  // pushes that follow the 207
    for (size_t i = 0; i < items.size(); i++) {
        Item &it = items[i];
        s.msgSeq++;
        simLog(LOG_INFO, "msg#%llu item conn=%d op=%d status=%d len=%d",
               static_cast<unsigned long long>(s.msgSeq), cn.id, it.hdr.operation, it.hdr.status,
               it.hdr.length);
        std::string pushes;
        // While this is set, sendMsg collects what goes to ch instead of queueing it: the item's
        // reply in replies, its pushes in pushes. Messages for other connections go out as usual.
        s.capture = Capture{ch, false, &replies, &pushes};
        // A view of the item inside the batch's buffer, laid out like a message of its own so that
        // the normal handlers can decode it. It owns nothing and is not freed.
        chanBuffer ib{};
        ib.data = b->data + it.off;
        ib.length = it.len;
        int op = it.hdr.operation;
        // Injected errors count for each item by its own operation. Only 14, 16 and 360 may stand
        // in a batch (else 5), and without a registered client each item gets 19.
        if (int st = takeError(s, op); st != 0)
            reply(s, ch, op + 1, st);
        else if (op != 14 && op != 16 && op != 360)
            reply(s, ch, op + 1, 5);
        else if (c == nullptr)
            reply(s, ch, op + 1, 19);
        else if (op == 14)
            onStart(s, ch, *c, &ib, it.hdr);
        else if (op == 16)
            onSignal(s, ch, *c, &ib, it.hdr);
        else
            onModify(s, ch, *c, &ib, it.hdr);
        // Must be cleared before the 207 is sent, or that would be collected as well.
        s.capture = Capture{};
        // A walk that ends on a push fails, so the last item's pushes never go inside.
        (s.interleave && i + 1 < items.size() ? replies : after) += pushes;
    }
    BodyFn body = [&](XDR *x, header *) {
        return xdr_opaque(x, replies.data(), static_cast<u_int>(replies.size())) != 0;
    };
    reply(s, ch, h.operation + 1, 0, &body);
    // These bytes were framed, numbered and logged when they were captured, so they go straight to
    // the queue.
    sendRaw(ch, after);
}

// ---- metadata ------------------------------------------------------------------

void onMetadata(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    // Serves two requests with one layout: 211 stores the values and 213 reads them back by key.
    dak_metadata_req rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_metadata_req(x, &rq, &h); })) {
        dak_clear_metadata_req(&rq);
        reply(s, ch, 110, 3);
        return;
    }
    if (h.operation == 211) {
        // An item without a key is skipped, and one without a value is stored as an empty string.
        for (int i = 0; i < rq.itemCount; i++)
            if (rq.items[i].key != nullptr)
                c.metadata[rq.items[i].key] = rq.items[i].value != nullptr ? rq.items[i].value : "";
        dak_clear_metadata_req(&rq);
        reply(s, ch, 212, 0);
        saveState(s);
        return;
    }
    std::vector<dak_metadata_info> items;
    // Keys the client never stored are left out, so the answer can be shorter than the request.
    for (int i = 0; i < rq.itemCount; i++) {
        if (rq.items[i].key == nullptr)
            continue;
        auto it = c.metadata.find(rq.items[i].key);
        if (it == c.metadata.end())
            continue;
        // Points into the client's stored metadata and not into the request, which is freed before
        // the reply.
        items.push_back(dak_metadata_info{cs(it->first), cs(it->second)});
    }
    dak_clear_metadata_req(&rq);
    dak_metadata_reply r{static_cast<int>(items.size()), items.data()};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_metadata_reply(x, &r, hh) != 0; };
    reply(s, ch, 214, 0, &body);
}


// ---- more allocation and query requests ----------------------------------------

void onUnregister(Server &s, chanRecord *ch, Conn &cn, Client &c, chanBuffer *b, header &h)
{
    // The processes are only signalled. Their records go with the client, so no end event follows
    // when reapChildren collects them.
    killClientContainers(s, c);
    // Copied because c is part of the entry being erased; c must not be used after the loop.
    std::string name = c.name;
    for (auto it = s.clients.begin(); it != s.clients.end(); ++it)
        if (it->name == name) {
            s.clients.erase(it);
            break;
        }
    // From now on requests that need a client are answered with 19 on this connection.
    cn.client.clear();
    reply(s, ch, h.operation + 1, 0);
    saveState(s);
}

void onContainerInfo(Server &s, chanRecord *ch, Client &c, header &h)
{
    ContainerList cl(c);
    dak_container_info_reply cr{static_cast<int>(cl.recs.size()), cl.recs.data()};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_container_info_reply(x, &cr, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

void onRealloc(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    dak_reallocreq rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_reallocreq(x, &rq, &h); })) {
        kiv::xdrFree<xdr_dak_reallocreq>(&rq, &h);
        reply(s, ch, 110, 3);
        return;
    }
    Allocation *a = findAlloc(c, rq.allocId != nullptr ? rq.allocId : "");
    // Taken out before the request is freed.
    int maxslots = rq.maxslots;
    kiv::xdrFree<xdr_dak_reallocreq>(&rq, &h);
    if (a == nullptr) {
        reply(s, ch, h.operation + 1, 4);
        return;
    }
    // Only the limit changes. If it falls below what is held, nothing is taken back: grantPass
    // just adds no more.
    a->maxslots = maxslots;
    reply(s, ch, h.operation + 1, 0);
    saveState(s);
    grantPass(s);
}

// Slots given back on a host pay off what reclaims still owe there; a reclaim of the
// whole allocation is settled once it holds nothing.
void settleReclaims(Allocation &a, const std::string &host, int released)
{
    // Pays the reclaims in the order they were made. If 5 slots are released and two reclaims want
    // 3 and 4 there, the first falls to 0 and the second to 2.
    for (auto &r : a.reclaims)
        for (auto &p : r.hosts)
            if (p.first == host && released > 0) {
                int n = std::min(released, p.second);
                p.second -= n;
                released -= n;
            }
    // Scope 1 means the whole allocation, which is settled only when nothing is held. Otherwise a
    // reclaim goes once none of its hosts is owed anything.
    a.reclaims.erase(std::remove_if(a.reclaims.begin(), a.reclaims.end(),
                                    [&](const Reclaim &r) {
                                        if (r.scope == 1)
                                            return a.held.empty();
                                        return std::all_of(r.hosts.begin(), r.hosts.end(),
                                                           [](const auto &p) {
                                                               return p.second <= 0;
                                                           });
                                    }),
                     a.reclaims.end());
}

// Gives back slots host by host and, if asked, blocks those hosts for the allocation.
void onReleaseHosts(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    dak_releasereq rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_releasereq(x, &rq, &h); })) {
        kiv::xdrFree<xdr_dak_releasereq>(&rq, &h);
        reply(s, ch, 110, 3);
        return;
    }
    Allocation *a = findAlloc(c, rq.allocId != nullptr ? rq.allocId : "");
    if (a == nullptr) {
        kiv::xdrFree<xdr_dak_releasereq>(&rq, &h);
        reply(s, ch, h.operation + 1, 4);
        return;
    }
    bool unknown = false;
    for (int i = 0; i < rq.hostCount && rq.hosts != nullptr; i++) {
        std::string hn = rq.hosts[i].hostName != nullptr ? rq.hosts[i].hostName : "";
        if (findHost(s, hn) == nullptr) {
            unknown = true;
            continue;
        }
        auto it = std::find_if(a->held.begin(), a->held.end(),
                               [&](const auto &p) { return p.first == hn; });
        if (it != a->held.end()) {
            int n = rq.hosts[i].slots;
            // A count of 0 or less, or one as large as the holding, means all of it. With 4 held,
            // a request for 0 releases 4 and a request for 3 leaves 1.
            int released = n <= 0 || n >= it->second ? it->second : n;
            if (released == it->second)
                a->held.erase(it);
            else
                it->second -= n;
            // After the change to a->held, because a reclaim of the whole allocation tests whether
            // that is empty.
            settleReclaims(*a, hn, released);
        }
        // A blocked host is passed over by grantPass until it is unblocked, so the slots do not
        // come straight back. This applies even when no slots were held there.
        if (rq.flags & 0x2)
            a->blocked.insert(hn);
    }
    kiv::xdrFree<xdr_dak_releasereq>(&rq, &h);
    // The known hosts are released even when the request also names an unknown one.
    reply(s, ch, h.operation + 1, unknown ? 18 : 0);
    saveState(s);
    grantPass(s);
}

// Lifts blocks set by onReleaseHosts, then lets a grant pass use the hosts again.
void onUnblock(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    char *id = nullptr;
    int n = 0;
    std::vector<std::string> names;
    bool ok = decodeBody(b, h, [&](XDR *x) {
        // The count comes from the client and is checked against the message before the loop runs;
        // 4 bytes is the least an XDR string takes, namely its length word.
        if (!xdr_string2(x, &id) || !xdr_int(x, &n) || n < 0 || !kiv::xdrFits(x, n, 4))
            return false;
        for (int i = 0; i < n; i++) {
            char *nm = nullptr;
            if (!xdr_string2(x, &nm))
                return false;
            names.emplace_back(nm != nullptr ? nm : "");
            free(nm);
        }
        return true;
    });
    std::string aid = id != nullptr ? id : "";
    free(id);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    Allocation *a = findAlloc(c, aid);
    if (a == nullptr) {
        reply(s, ch, h.operation + 1, 4);
        return;
    }
    int status = 0;
    // Every name is tried: one that was not blocked sets the status to 82, but the others are
    // unblocked all the same.
    for (const auto &nm : names)
        if (a->blocked.erase(nm) == 0)
            status = 82;
    reply(s, ch, h.operation + 1, status);
    saveState(s);
    grantPass(s);
}

// Lists the clients that are connected now; those kept without a connection are left out. An empty
// name asks for all of them.
void onClientInfo(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    char *name = nullptr;
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_string2(x, &name); })) {
        reply(s, ch, 110, 3);
        return;
    }
    std::string want = name != nullptr ? name : "";
    free(name);
    std::vector<dak_clientinfo> infos;
    for (auto &c : s.clients)
        if (c.conn != nullptr && (want.empty() || want == c.name))
            infos.push_back(dak_clientinfo{cs(c.name), cs(c.description), cs(c.user)});
    dak_client_info_reply r{static_cast<int>(infos.size()), infos.data()};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_client_info_reply(x, &r, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

// Answers with a table: a list of attribute names, then for each host one value per name in the
// same order. If host A has gpu and host B has zone, the names are type, rgroup, gpu and zone.
void onHostInfo(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    dak_hostinforeq rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_hostinforeq(x, &rq, &h); })) {
        kiv::xdrFree<xdr_dak_hostinforeq>(&rq, &h);
        reply(s, ch, 110, 3);
        return;
    }
    // An empty set means that no hosts were named, and then all are listed.
    std::set<std::string> only;
    for (int i = 0; i < rq.hostCount && rq.hosts != nullptr; i++)
        if (rq.hosts[i] != nullptr)
            only.insert(rq.hosts[i]);
    kiv::xdrFree<xdr_dak_hostinforeq>(&rq, &h);
    // type and rgroup must stay first, because the value loop below knows them by positions 0 and
    // 1. Other attributes follow in the order they are first met.
    std::vector<std::string> names = {"type", "rgroup"};
    for (const auto &hc : s.conf.hosts)
        for (const auto &kv : hc.attrs)
            if (std::find(names.begin(), names.end(), kv.first) == names.end())
                names.push_back(kv.first);
    std::vector<char *> nameps;
    for (auto &n : names)
        nameps.push_back(cs(n));
    std::vector<dak_hostinfo> hosts;
    std::vector<std::vector<dak_value>> values;
    // Gives an attribute that a host lacks something to point at, so every row has a value for
    // each name. It has to live until the reply.
    std::vector<std::string> empty(1);
    for (auto &hc : s.conf.hosts) {
        if (!only.empty() && only.count(hc.name) == 0)
            continue;
        std::vector<dak_value> v(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            v[i].type = DAK_VALUE_STRING;
            const std::string *val = &empty[0];
            if (i == 0)
                val = &hc.type;
            else if (i == 1)
                val = &hc.rgroup;
            else
                for (const auto &kv : hc.attrs)
                    if (kv.first == names[i])
                        val = &kv.second;
            v[i].value.str = cs(*val);
        }
        values.push_back(std::move(v));
        hosts.push_back(dak_hostinfo{cs(hc.name), hc.state, nullptr});
    }
    // The rows are linked once both lists are complete; entry i of one belongs to entry i of the
    // other.
    for (size_t i = 0; i < hosts.size(); i++)
        hosts[i].values = values[i].data();
    dak_hostinfo_reply r{static_cast<int>(names.size()), nameps.data(),
                         static_cast<int>(hosts.size()), hosts.data()};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_hostinfo_reply(x, &r, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

void onHostSummary(Server &s, chanRecord *ch, header &h)
{
    dak_hostsummary r{};
    // Counts the configured hosts, whatever their state.
    r.number = static_cast<int>(s.conf.hosts.size());
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_hostsummary(x, &r, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

// Describes one group by name. An unknown group is no error: the reply then holds an empty list.
void onHostGroups(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    kiv_hostgroupreq_t rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_hostgroupreq(x, &rq, &h); })) {
        kiv::xdrFree<xdr_dak_hostgroupreq>(&rq, &h);
        reply(s, ch, 110, 3);
        return;
    }
    std::string want = rq.groupName != nullptr ? rq.groupName : "";
    kiv::xdrFree<xdr_dak_hostgroupreq>(&rq, &h);
    std::vector<dak_hostgroupinfo> out;
    std::string members;
    std::string name;
    std::string none;
    dak_hostgroupconf conf{};
    auto g = s.conf.groups.find(want);
    if (g != s.conf.groups.end()) {
        int total = 0;
        int used = 0;
        // Member names are joined with spaces. A member that is not a configured host is still
        // named but adds no slots. Two hosts of 4 slots with 3 in use give 5 free and 3 used.
        for (const auto &m : g->second) {
            members += (members.empty() ? "" : " ") + m;
            if (const HostConf *hc = findHost(s, m)) {
                total += hc->slots;
                used += usedSlots(s, m);
            }
        }
        name = g->first;
        conf.groupName = cs(name);
        conf.text1 = cs(none);
        conf.text2 = cs(none);
        conf.text3 = cs(none);
        // Points at the locals above, which therefore have to live until the reply.
        out.push_back(dak_hostgroupinfo{cs(name), cs(members), total - used, used, &conf});
    }
    int count = static_cast<int>(out.size());
    dak_hostgroupinfo *arr = out.data();
    BodyFn body = [&](XDR *x, header *hh) {
        return xdr_dak_hostgroupinfo_reply(x, &arr, &count, hh) != 0;
    };
    reply(s, ch, h.operation + 1, 0, &body);
}


// ---- users and permissions -----------------------------------------------------

void onUserList(Server &s, chanRecord *ch, header &h)
{
    // The users come from the access entries: each name once, and without the "*" entries, which
    // stand for everyone.
    std::vector<std::string> names;
    for (const auto &e : s.conf.access)
        if (e.user != "*" && std::find(names.begin(), names.end(), e.user) == names.end())
            names.push_back(e.user);
    std::vector<dak_user> users(names.size());
    for (size_t i = 0; i < names.size(); i++)
        users[i].userName = cs(names[i]);
    dak_userinfo_reply r{static_cast<int>(users.size()), users.data()};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_dak_userinfo_reply(x, &r, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

// True if a single entry fits the user, the permission and the consumer together. "*" matches any
// user or permission, but a consumer must be listed by name. No user is never allowed, not even by
// an entry for "*".
bool allowed(Server &s, const std::string &user, const std::string &perm, const std::string &obj)
{
    if (user.empty())
        return false;
    for (const auto &e : s.conf.access) {
        if (e.user != "*" && e.user != user)
            continue;
        if (e.permission != "*" && e.permission != perm)
            continue;
        for (const auto &c : e.consumers)
            if (c == obj)
                return true;
    }
    return false;
}

void onIsAllowed(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    dak_rbacreq rq{};
    int n = 0;
    char *perm = nullptr;
    std::vector<std::string> objs;
    bool ok = decodeBody(b, h, [&](XDR *x) {
        // On the wire the count comes before the permission. Checking the count against the
        // message first means that a huge one fails at once.
        if (!xdr_dak_rbacreq(x, &rq, &h) || !xdr_int(x, &n) || n < 0 || !kiv::xdrFits(x, n, 8)
            || !xdr_string2(x, &perm))
            return false;
        for (int i = 0; i < n; i++) {
            char *o = nullptr;
            if (!kiv::xdrElement<xdr_string2>(x, &o, &h))
                return false;
            objs.emplace_back(o != nullptr ? o : "");
            free(o);
        }
        return true;
    });
    // The fields are null if the decode failed early, so they are tested here, and the request is
    // freed on both paths.
    std::string user = rq.userName != nullptr ? rq.userName : "";
    std::string p = perm != nullptr ? perm : "";
    kiv::xdrFree<xdr_dak_rbacreq>(&rq, &h);
    free(perm);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    std::vector<int> answers;
    // One answer per object, in the order asked.
    for (const auto &o : objs)
        answers.push_back(allowed(s, user, p, o) ? 1 : 0);
    // No count is written before the answers; the reader has to expect as many as it asked for.
    BodyFn body = [&](XDR *x, header *hh) {
        for (int &a : answers)
            if (!kiv::xdrElement<xdr_int>(x, &a, hh))
                return false;
        return true;
    };
    reply(s, ch, h.operation + 1, 0, &body);
}

// Lists the entries made out to this very user. What it may do through a "*" entry is not
// included, although allowed grants it.
void onPermissions(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    kiv_rbac_user rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_kiv_rbac_user(x, &rq, &h); })) {
        kiv::xdrFree<xdr_kiv_rbac_user>(&rq, &h);
        reply(s, ch, 110, 3);
        return;
    }
    std::string user = rq.userName != nullptr ? rq.userName : "";
    kiv::xdrFree<xdr_kiv_rbac_user>(&rq, &h);
    std::vector<kiv_rbac_assignedpermission> perms;
    std::vector<std::string> consumers;
    std::string none;
    // The joined lists are all built before any pointer to them is taken, because a growing vector
    // moves its strings. The second loop uses the same test, so k stays in step.
    for (const auto &e : s.conf.access)
        if (!user.empty() && e.user == user) {
            std::string c;
            for (const auto &x : e.consumers)
                c += (c.empty() ? "" : " ") + x;
            consumers.push_back(c);
        }
    size_t k = 0;
    for (const auto &e : s.conf.access)
        if (!user.empty() && e.user == user)
            perms.push_back(kiv_rbac_assignedpermission{cs(e.permission), cs(consumers[k++]),
                                                        cs(none)});
    std::vector<kiv_rbac_assignedpermission *> ptrs;
    for (auto &p : perms)
        ptrs.push_back(&p);
    kiv_rbac_assignedpermissions r{static_cast<int>(ptrs.size()), ptrs.data()};
    BodyFn body = [&](XDR *x, header *hh) {
        return xdr_kiv_rbac_assignedpermissions(x, &r, hh) != 0;
    };
    reply(s, ch, h.operation + 1, 0, &body);
}

void onRoleAssignments(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    kiv_rbac_user rq{};
    bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_kiv_rbac_user(x, &rq, &h); });
    kiv::xdrFree<xdr_kiv_rbac_user>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    // No roles are kept here, so every user has none.
    kiv_rbac_role_assignments r{0, nullptr};
    BodyFn body = [&](XDR *x, header *hh) {
        return xdr_kiv_rbac_role_assignments(x, &r, hh) != 0;
    };
    // Both requests that lead here, 292 and 306, are answered with 293.
    reply(s, ch, 293, 0, &body);
}

}  // namespace

// Encodes one message and sends, captures, delays or drops it. A body that does not fit is encoded
// again in a buffer four times as large (4096, 16384, 65536 and so on up to CHAN_MAX_BODY), so
// body may run several times and must not use up its data.
void sendMsg(Server &s, chanRecord *ch, int op, int status, const BodyFn *body)
{
    for (size_t cap = 4096; cap <= CHAN_MAX_BODY; cap *= 4) {
        char *buf = static_cast<char *>(malloc(cap));
        if (buf == nullptr)
            break;
        XDR x;
        xdrmem_create(&x, buf, static_cast<u_int>(cap), XDR_ENCODE);
        header h;
        initheader(&h);
        h.operation = op;
        h.status = status;
        bool ok;
        // Version 0 means no older version was asked for, and the codec does the framing.
        if (s.version == 0) {
            ok = xdr_encodemsg(&x, body != nullptr ? const_cast<BodyFn *>(body) : nullptr, &h,
                               body != nullptr ? bodyTrampoline : nullptr);
        } else {
            // The message codec always writes the newest version, so an older peer's
            // header and body are framed here.
            h.version = s.version;
            // The body goes first, behind a gap for the header, because the header carries the
            // body's length. With the end at DAK_HEADER_LEN + 100 the length is 100. The last
            // xdr_setpos returns to the end, since the total is read from the position below.
            ok = xdr_setpos(&x, DAK_HEADER_LEN) && (body == nullptr || (*body)(&x, &h));
            u_int end = xdr_getpos(&x);
            h.length = static_cast<int>(end - DAK_HEADER_LEN);
            ok = ok && xdr_setpos(&x, 0) && xdr_header(&x, &h) && xdr_setpos(&x, end);
        }
        int len = static_cast<int>(xdr_getpos(&x));
        xdr_destroy(&x);
        // A message to a silenced connection is dropped for good and not kept for later.
        if (ok && silenced(s, ch)) {
            simLog(LOG_INFO, "silenced: op=%d for conn=%d not sent", op, connId(s, ch));
            free(buf);
            return;
        }
        if (ok) {
            s.msgSeq++;
            simLog(LOG_INFO, "msg#%llu send conn=%d op=%d status=%d len=%d",
                   static_cast<unsigned long long>(s.msgSeq), connId(s, ch), op, status,
                   h.length);
            // Set by onBatch. The flag that reply raises tells answers from pushes, so each kind
            // lands in its own string.
            if (s.capture.ch == ch && s.capture.replies != nullptr) {
                (s.capture.replying ? s.capture.replies : s.capture.pushes)->append(buf, len);
                free(buf);
                return;
            }
            // Only replies are delayed, never pushes. The status of a delay entry holds
            // milliseconds. The connection is noted by number and not by pointer, since it may be
            // closed by the time the reply is due.
            if (s.capture.replying && s.currentOp >= 0) {
                auto d = s.delays.find(s.currentOp);
                if (d != s.delays.end()) {
                    s.delayed.push_back(Server::Held{nowMs() + d->second.status, connId(s, ch),
                                                     std::string(buf, static_cast<size_t>(len))});
                    free(buf);
                    return;
                }
            }
            // The queue owns the buffer from here unless it refuses it.
            if (_chanEnque_(ch, buf, len) != 0)
                free(buf);
            return;
        }
        // Too small a buffer and a body that cannot be encoded look the same here, so the next
        // size is tried either way; the log line below follows when no size worked.
        free(buf);
    }
    simLog(LOG_ERR, "cannot encode op=%d for conn=%d", op, connId(s, ch));
}

// Slots of a host held by every allocation.
int usedSlots(Server &s, const std::string &host)
{
    // Classic allocations count the slots they hold on the host, multi-dimensional ones a slot for
    // each decision on it. Clients without a connection are counted as well.
    int n = 0;
    for (auto &c : s.clients)
        for (auto &a : c.allocations)
            for (auto &h : a.held)
                if (h.first == host)
                    n += h.second;
    for (auto &c : s.clients)
        for (auto &a : c.mdAllocations)
            for (auto &d : a.decisions)
                if (d.host == host)
                    n++;
    return n;
}

// Runs fn on the bytes behind the header and passes on its result. What fn had allocated before a
// failure is left to the caller to free.
bool decodeBody(chanBuffer *b, header &h, const std::function<bool(XDR *)> &fn)
{
    XDR x;
    xdrmem_create(&x, b->data, static_cast<u_int>(b->length), XDR_DECODE);
    bool ok = xdr_setpos(&x, DAK_HEADER_LEN) && fn(&x);
    xdr_destroy(&x);
    return ok;
}

// Returns the status set for op, or 0 for none, and uses up one count. A count of 2 serves two
// requests and is then erased; a count that starts at 0 never runs out.
int takeFault(std::map<int, Fault> &faults, int op)
{
    auto it = faults.find(op);
    if (it == faults.end())
        return 0;
    // Read before the erase, which ends the entry.
    int st = it->second.status;
    if (it->second.count > 0 && --it->second.count == 0)
        faults.erase(it);
    return st;
}

int takeError(Server &s, int op)
{
    return takeFault(s.errors, op);
}

// Sends the answer to a request and applies the faults set for its operation. replying is up
// during the call, so that sendMsg can tell the answer from a push.
void reply(Server &s, chanRecord *ch, int op, int status, const BodyFn *body)
{
    // Put back at the end, so a reply inside another leaves the outer one's flag alone.
    bool was = s.capture.replying;
    s.capture.replying = true;
    // True only for the first reply to the request being served, not for the items of a batch,
    // whose replies are captured. The faults below therefore act once, on the 207.
    bool top = s.capture.replies == nullptr && s.currentOp >= 0;
    if (top) {
        // Sends the set number of 210 pushes ahead of the reply. The flag is lowered for them
        // because they are not replies and must not be delayed.
        auto pp = s.prepush.find(s.currentOp);
        for (int i = 0; pp != s.prepush.end() && i < pp->second; i++) {
            datachgnotify n{0};
            BodyFn nb = [&](XDR *x, header *hh) { return xdr_datachgnotify(x, &n, hh) != 0; };
            s.capture.replying = false;
            sendMsg(s, ch, 210, 0, &nb);
            s.capture.replying = true;
        }
    }
    sendMsg(s, ch, op, status, body);
    // The copy goes out before the delay is used up, so both copies are held alike.
    if (top && s.duplicates.count(s.currentOp) != 0)
        sendMsg(s, ch, op, status, body);
    if (top) {
        // A delay with a count is used up by the reply it held.
        takeFault(s.delays, s.currentOp);
        // Marks the request as answered: a further reply to it would get no faults.
        s.currentOp = -1;
    }
    s.capture.replying = was;
}

// Sends the held replies whose time has come. If the connection has closed meanwhile, no entry has
// its number and the bytes are dropped.
void flushDelayed(Server &s)
{
    int64_t now = nowMs();
    for (auto it = s.delayed.begin(); it != s.delayed.end();) {
        if (it->dueMs > now) {
            ++it;
            continue;
        }
        for (auto &kv : s.conns)
            if (kv.second.id == it->conn) {
                simLog(LOG_INFO, "conn=%d: a held reply goes out", it->conn);
                char *buf = static_cast<char *>(malloc(it->bytes.size()));
                if (buf != nullptr) {
                    memcpy(buf, it->bytes.data(), it->bytes.size());
                    if (_chanEnque_(kv.first, buf, static_cast<int>(it->bytes.size())) != 0)
                        free(buf);
                }
            }
        it = s.delayed.erase(it);
    }
}

namespace {

// A listener's address, read while it is open.
struct ListenAddr {
    // Everything holdPort needs to bind the same address again after the listener is gone.
    sockaddr_storage addr {};
    socklen_t len = 0;
    int v6only = 0;
};

// Returns false if there is no open socket. An IPv6 address also needs the setting that says
// whether it takes IPv4 connections.
bool listenAddrOf(int fd, ListenAddr &out)
{
    out.len = sizeof(out.addr);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&out.addr), &out.len) != 0)
        return false;
    socklen_t n = sizeof(out.v6only);
    if (out.addr.ss_family == AF_INET6)
        getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &out.v6only, &n);
    return true;
}

// A socket bound to a closed listener's address that never listens. Connections to
// the port are refused as before, and no outgoing connection of another program can
// be given the port as its local one while the stand-in refuses (a listener on an
// ephemeral port could otherwise not be reopened).
int holdPort(const ListenAddr &a)
{
    int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // With this option the listener can be bound again beside the held socket, which works because
    // the held one never listens.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Set before the bind and equal to the old listener's, so that the same addresses are held.
    if (a.addr.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &a.v6only, sizeof(a.v6only));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves -1 behind, so a second call does nothing.
void releaseHeld(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

// Closes or reopens both listeners and returns false if reopening failed. The flag changes only on
// success, so a failed call can be repeated.
bool setRefusing(Server &s, bool refuse)
{
    if (refuse == s.refusing)
        return true;
    if (refuse) {
        ListenAddr plain, tls;
        // The addresses can be read only while the sockets are open, hence before the closes.
        bool havePlain = listenAddrOf(s.listenFd, plain);
        bool haveTls = listenAddrOf(s.tlsListenFd, tls);
        _chanClose_(s.listener);
        s.listener = nullptr;
        s.listenFd = -1;
        if (s.tlsListener != nullptr)
            _chanClose_(s.tlsListener);
        s.tlsListener = nullptr;
        s.tlsListenFd = -1;
        if (havePlain)
            s.heldFd = holdPort(plain);
        if (haveTls)
            s.heldTlsFd = holdPort(tls);
    } else {
        // The held sockets do not listen, so the listeners bind beside them; they
        // go once both listeners are back.
        int fd = _chanServerSocket2(s.port, s.port, &s.listener);
        // Nothing has been given up at this point: the held sockets still keep both ports.
        if (fd < 0)
            return false;
        s.listenFd = fd;
        if (s.tlsPort > 0 && openTlsListener(s, s.tlsPort) < 0) {
            // Still refusing: the plain listener must not stay open without its twin.
            _chanClose_(s.listener);
            s.listener = nullptr;
            s.listenFd = -1;
            s.tlsListenFd = -1;
            return false;
        }
        releaseHeld(s.heldFd);
        releaseHeld(s.heldTlsFd);
    }
    s.refusing = refuse;
    simLog(LOG_INFO, "ctl: %s connections", refuse ? "refusing" : "accepting");
    return true;
}

// A connection is silenced by name through its registered client. One that has not registered can
// only be silenced together with all others.
bool silenced(Server &s, chanRecord *ch)
{
    auto it = s.conns.find(ch);
    if (it == s.conns.end())
        return s.silenceAll;
    return s.silenceAll || (!it->second.client.empty() && s.silenced.count(it->second.client) != 0);
}

// Ends all injected faults and opens the listeners again. Replies already held in s.delayed are
// not touched and still go out at their time.
void resetFaults(Server &s)
{
    s.silenced.clear();
    s.silenceAll = false;
    s.errors.clear();
    s.errors110.clear();
    s.delays.clear();
    s.duplicates.clear();
    s.prepush.clear();
    s.version = 0;
    setRefusing(s, false);
}

MdAllocation *findMdAlloc(Client &c, const std::string &id)
{
    for (auto &a : c.mdAllocations)
        if (a.id == id)
            return &a;
    return nullptr;
}

// Sends SIGKILL to the group of each container of the allocation that is still running; the
// records are left to the caller.
void killAllocContainers(Client &c, const std::string &allocId)
{
    for (auto &k : c.containers)
        if (k.allocId == allocId && k.state != DAK_CONTAINER_FINISH && k.pgid > 0)
            kill(-k.pgid, SIGKILL);
}

// Carries out a control command and returns an empty string or an error text. "notify" pushes a
// change code to every connected client, "lose" drops a container, and any other word sets a
// container's user info. The caller must pass at least two arguments, and three for the user info.
std::string injectEvent(Server &s, const std::vector<std::string> &args)
{
    if (args[0] == "notify") {
        char *end = nullptr;
        // The number must fill the whole argument: strtol has to stop at its end, so "12x" is
        // refused.
        long code = strtol(args[1].c_str(), &end, 10);
        if (args[1].empty() || *end != '\0' || code < INT32_MIN || code > INT32_MAX)
            return "the change code must be a number";
        datachgnotify n{static_cast<int>(code)};
        BodyFn body = [&](XDR *x, header *hh) { return xdr_datachgnotify(x, &n, hh) != 0; };
        for (auto &c : s.clients)
            if (c.conn != nullptr)
                sendMsg(s, c.conn, 210, 0, &body);
        return "";
    }
    for (auto &c : s.clients) {
        Container *k = findContainer(c, args[1]);
        if (k == nullptr)
            continue;
        if (args[0] == "lose") {
            // Gone without a word: the client learns nothing of it.
            if (k->state != DAK_CONTAINER_FINISH && k->pgid > 0)
                kill(-k->pgid, SIGKILL);
            // With the record gone, reapChildren finds no container for the pid and pushes no
            // event.
            c.containers.erase(c.containers.begin() + (k - c.containers.data()));
            saveState(s);
            return "";
        }
        // Kept even when the client is away; the push (275) goes only to a connected one.
        k->userInfo = args[2];
        if (c.conn != nullptr) {
            containerUserInfoUpdate u{cs(k->id), cs(c.name), cs(k->userInfo)};
            BodyFn body = [&](XDR *x, header *hh) {
                return xdr_containerUserInfoUpdate(x, &u, hh) != 0;
            };
            sendMsg(s, c.conn, 275, 0, &body);
        }
        saveState(s);
        return "";
    }
    return "no such container";
}

// Changes an allocation behind the client's back: no message is sent here. "forget" removes it
// with its containers; any other command sets the slots it holds on a host.
std::string changeAllocation(Server &s, const std::vector<std::string> &args)
{
    for (auto &c : s.clients) {
        if (args[0] == "forget") {
            auto a = std::find_if(c.allocations.begin(), c.allocations.end(),
                                  [&](const Allocation &x) { return x.id == args[1]; });
            auto m = std::find_if(c.mdAllocations.begin(), c.mdAllocations.end(),
                                  [&](const MdAllocation &x) { return x.id == args[1]; });
            if (a == c.allocations.end() && m == c.mdAllocations.end())
                continue;
            // Before the records are erased, since they hold the process groups.
            killAllocContainers(c, args[1]);
            c.containers.erase(std::remove_if(c.containers.begin(), c.containers.end(),
                                              [&](const Container &k) { return k.allocId == args[1]; }),
                               c.containers.end());
            // One of the two was found, so if it is not the classic one, m is valid.
            if (a != c.allocations.end())
                c.allocations.erase(a);
            else
                c.mdAllocations.erase(m);
            simLog(LOG_INFO, "ctl: allocation %s forgotten", args[1].c_str());
            saveState(s);
            return "";
        }
        Allocation *a = findAlloc(c, args[1]);
        if (a == nullptr)
            continue;
        if (findHost(s, args[2]) == nullptr)
            return "no such host";
        char *end = nullptr;
        long n = strtol(args[3].c_str(), &end, 10);
        if (args[3].empty() || *end != '\0' || n < 0 || n > INT32_MAX)
            return "the slot count must be a number of 0 or more";
        auto it = std::find_if(a->held.begin(), a->held.end(), [&](const auto &p) { return p.first == args[2]; });
        // The count replaces what is held and is not added to it: 0 removes the host, a new host
        // is appended, a known one is overwritten. 0 for a host that is not held changes nothing.
        if (n == 0 && it != a->held.end())
            a->held.erase(it);
        else if (n > 0 && it == a->held.end())
            a->held.emplace_back(args[2], static_cast<int>(n));
        else if (n > 0)
            it->second = static_cast<int>(n);
        simLog(LOG_INFO, "ctl: allocation %s holds %ld slots on %s", args[1].c_str(), n, args[2].c_str());
        saveState(s);
        return "";
    }
    return "no such allocation";
}

std::string injectReclaim(Server &s, const std::vector<std::string> &args)
{
    // reclaim ALLOC HOST N | reclaim ALLOC all
    Client *owner = nullptr;
    Allocation *a = nullptr;
    for (auto &c : s.clients)
        if (Allocation *x = findAlloc(c, args[1])) {
            owner = &c;
            a = x;
        }
    if (a == nullptr)
        return "no such allocation";
    Reclaim r;
    // A reclaim of everything copies the present holdings. Later grants are not added to it, but
    // it is still settled only when nothing is held.
    if (args.size() == 3 && args[2] == "all") {
        r.scope = 1;
        for (auto &p : a->held)
            r.hosts.push_back(p);
    } else if (args.size() == 4) {
        if (findHost(s, args[2]) == nullptr)
            return "no such host";
        char *end = nullptr;
        long n = strtol(args[3].c_str(), &end, 10);
        if (args[3].empty() || *end != '\0' || n <= 0 || n > 1000000)
            return "the slot count must be a positive number";
        r.hosts.emplace_back(args[2], static_cast<int>(n));
    } else {
        return "usage: reclaim ALLOC HOST N | reclaim ALLOC all";
    }
    // Stays until settleReclaims finds it paid.
    a->reclaims.push_back(r);
    // A client that is away gets no push, but finds the reclaim in the reply to its next
    // registration.
    if (owner->conn != nullptr) {
        ReclaimRecords rec;
        rec.add(*a, a->reclaims.back());
        rec.finish();
        BodyFn body;
        // Both forms are built and one is sent, the one that fits how the client registered.
        dak_allocreclaim pl{1, rec.plain.data(), cs(owner->name), 0};
        dak_allocreclaim_ext ex{1, rec.extPtrs.data(), cs(owner->name), 0};
        if (owner->extended)
            body = [&](XDR *x, header *hh) { return xdr_dak_allocreclaim_ext(x, &ex, hh) != 0; };
        else
            body = [&](XDR *x, header *hh) { return xdr_dak_allocreclaim(x, &pl, hh) != 0; };
        sendMsg(s, owner->conn, 26, 0, &body);
    }
    saveState(s);
    return "";
}

// Text beyond the buffer is cut off. The result is passed as an argument and not as the format, so
// a percent sign in a name is printed as it stands.
void simLog(int level, const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    dak_syslog(level, "%s", buf);
}

// Returns a pointer into the configuration, or null if no host has exactly this name.
HostConf *findHost(Server &s, const std::string &name)
{
    for (auto &h : s.conf.hosts)
        if (h.name == name)
            return &h;
    return nullptr;
}

Client *findClient(Server &s, const std::string &name)
{
    for (auto &c : s.clients)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Sets up the channel layer and opens the listeners. On failure err says why.
bool serverStart(Server &s, std::string &err)
{
    chanParams p{};
    if (_chanInit_(&p) != 0) {
        err = "cannot set up the channel layer";
        return false;
    }
    int fd = _chanServerSocket2(s.conf.port, 0, &s.listener);
    if (fd < 0) {
        err = "cannot listen on port " + std::to_string(s.conf.port);
        return false;
    }
    s.listenFd = fd;
    // Read back from the socket, because a configured port of 0 lets the system choose.
    // setRefusing needs the real number to reopen the same port.
    s.port = sockfd_getport(fd);
    char host[256] = {};
    // The array starts zeroed and its last byte is not offered to gethostname, so the name is
    // terminated even when it is cut.
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        strcpy(host, "localhost");
    s.ownHost = host;
    // A negative port means no TLS; 0 is allowed and is resolved like the plain one.
    if (s.conf.tlsPort >= 0) {
        int tfd = openTlsListener(s, s.conf.tlsPort);
        if (tfd < 0) {
            err = "cannot listen for TLS on port " + std::to_string(s.conf.tlsPort) + " (error "
                + std::to_string(dak_errno) + ")";
            return false;
        }
        s.tlsPort = sockfd_getport(tfd);
    }
    return true;
}

// Finds the channel record of the TLS listener through the channel layer's table, which is indexed
// by descriptor. setRefusing needs the record to close the listener. Once it is found, further
// calls do nothing.
void serverAfterPoll(Server &s)
{
    if (s.tlsListener == nullptr && s.tlsListenFd >= 0 && map[s.tlsListenFd] != nullptr
        && map[s.tlsListenFd]->sock == s.tlsListenFd)
        s.tlsListener = map[s.tlsListenFd];
}

// Forgets a connection but keeps its client: allocations and containers live on, and the client
// can register again. The entry is erased last, as cn refers to it.
void serverOnClose(Server &s, chanRecord *ch)
{
    auto it = s.conns.find(ch);
    if (it == s.conns.end())
        return;
    Conn &cn = it->second;
    if (cn.ctx != nullptr)
        sec_server_finalize(&cn.ctx);
    // The client may be tied to another connection by now, and that tie must not be cut.
    if (Client *c = findClient(s, cn.client))
        if (c->conn == ch)
            c->conn = nullptr;
    simLog(LOG_INFO, "conn=%d closed", cn.id);
    // Requests held while the connection was silenced belong to it and are freed here.
    for (chanBuffer *b : cn.held)
        _chanFreeBuf_(b);
    s.conns.erase(it);
    saveState(s);
}

// The contexts are finalized before the plug-in that made them.
void serverShutdown(Server &s)
{
    for (auto &kv : s.conns) {
        if (kv.second.ctx != nullptr)
            sec_server_finalize(&kv.second.ctx);
        for (chanBuffer *b : kv.second.held)
            _chanFreeBuf_(b);
    }
    s.conns.clear();
    if (s.secReady)
        sec_finalize();
    s.secReady = false;
}

void dropClientConn(Server &s, const std::string &name)
{
    Client *c = findClient(s, name);
    if (c == nullptr || c->conn == nullptr)
        return;
    // Copied because serverOnClose clears the client's pointer. The bookkeeping goes first, while
    // ch is still valid as the key.
    chanRecord *ch = c->conn;
    serverOnClose(s, ch);
    _chanClose_(ch);
}

namespace {

// Takes the state as an argument, so that hostStateChanged can report a container as unknown
// without changing its record. Nothing is kept for a client that is away; it sees the containers
// when it registers.
void pushContainerState(Server &s, Client &c, Container &k, int state)
{
    if (c.conn == nullptr)
        return;
    containerstatechg e{};
    e.containerId = cs(k.id);
    e.state = state;
    e.allocId = cs(k.allocId);
    e.exitStatus = k.exitStatus;
    e.exitReason = k.exitReason;
    e.pid = static_cast<int>(k.pid);
    e.startTime = k.startTime;
    BodyFn body = [&](XDR *x, header *hh) { return xdr_containerstatechg(x, &e, hh) != 0; };
    sendMsg(s, c.conn, 51, 0, &body);
}

// Tells a client about a host on which one of its allocations holds slots, with one message (52)
// per allocation.
void pushHostState(Server &s, Client &c, const std::string &host, int state,
                   const std::string &allocId, const std::string &consumer, int slots)
{
    if (c.conn == nullptr)
        return;
    hoststatechange e{};
    e.hostName = cs(host);
    e.state = state;
    e.allocId = cs(allocId);
    e.text1 = cs(c.name);
    e.text2 = cs(consumer);
    e.number = slots;
    BodyFn body = [&](XDR *x, header *hh) { return xdr_hoststatechange(x, &e, hh) != 0; };
    sendMsg(s, c.conn, 52, 0, &body);
}

}  // namespace

void pushContainerEvent(Server &s, Client &c, Container &k)
{
    pushContainerState(s, c, k, k.state);
}

// Brings containers, clients and grants in line with the state already set in hc.
void hostStateChanged(Server &s, HostConf &hc)
{
    for (auto &c : s.clients) {
        if (hc.state == kHostUnavail) {
            for (auto &k : c.containers)
                if (k.host == hc.name && k.state != DAK_CONTAINER_FINISH && !k.hidden) {
                    k.hidden = true;
                    pushContainerState(s, c, k, DAK_CONTAINER_UNKNOWN);
                }
        } else if (hc.state == kHostOk) {
            // The ids are collected first, because forgetFinished erases from the list that this
            // loop walks.
            std::vector<std::string> ended;
            for (auto &k : c.containers)
                if (k.host == hc.name && k.hidden) {
                    k.hidden = false;
                    // Pushes the real state, which may be an end that came while the host was
                    // away.
                    pushContainerEvent(s, c, k);
                    if (k.state == DAK_CONTAINER_FINISH)
                        ended.push_back(k.id);
                }
            for (const auto &id : ended)
                forgetFinished(c, id);
        }
        // A usable host is always sent as 0, other states with their own number.
        int state = hc.state == kHostOk ? 0 : hc.state;
        for (auto &a : c.allocations)
            for (auto &p : a.held)
                if (p.first == hc.name)
                    pushHostState(s, c, hc.name, state, a.id, a.consumer, p.second);
        for (auto &a : c.mdAllocations) {
            // Each decision on the host counts as one slot, as in usedSlots.
            int n = static_cast<int>(std::count_if(a.decisions.begin(), a.decisions.end(),
                                                   [&](const Decision &d) {
                                                       return d.host == hc.name;
                                                   }));
            if (n > 0)
                pushHostState(s, c, hc.name, state, a.id, a.consumer, n);
        }
    }
    // The host's free slots can be handed out again.
    if (hc.state == kHostOk)
        grantPass(s);
}

// Hands free slots to the allocations that are below their limit. Clients, allocations and hosts
// are taken in list order, so earlier ones are served first. Allocations with flag 0x10 and
// clients without a connection get none.
void grantPass(Server &s)
{
    for (auto &c : s.clients) {
        for (auto &a : c.allocations) {
            if (a.flags & 0x10)
                continue;
            if (a.heldSlots() >= a.maxslots)
                continue;
            auto g = s.conf.groups.find(a.group);
            if (g == s.conf.groups.end())
                continue;
            if (c.conn == nullptr)
                continue;
            std::vector<std::pair<std::string, int>> granted;
            for (const auto &hn : g->second) {
                const HostConf *hc = findHost(s, hn);
                if (hc == nullptr || hc->state != kHostOk || a.blocked.count(hn) != 0)
                    continue;
                // With 8 slots, 5 of them used, and an allocation holding 6 of 10, free is 3 and
                // want is 4, so 3 are granted and the next host is asked for 1. A host with more
                // used than it has gives a negative number and is skipped.
                int freeSlots = hc->slots - usedSlots(s, hn);
                int want = a.maxslots - a.heldSlots();
                int n = std::min(freeSlots, want);
                if (n <= 0)
                    continue;
                auto it = std::find_if(a.held.begin(), a.held.end(),
                                       [&](const auto &p) { return p.first == hn; });
                if (it == a.held.end())
                    a.held.emplace_back(hn, n);
                else
                    it->second += n;
                // The message names only the slots added in this pass, not the totals in a.held.
                granted.emplace_back(hn, n);
            }
            if (granted.empty())
                continue;
            HostArrays ha;
            for (auto &gh : granted)
                ha.add(*findHost(s, gh.first), gh.second);
            ha.finish();
            allocreply r{};
            r.allocId = cs(a.id);
            r.text1 = cs(a.consumer);
            r.hostCount = static_cast<int>(ha.hosts.size());
            r.hosts = ha.hosts.data();
            r.hostAttrs = ha.attrs.data();
            r.text2 = cs(c.name);
            BodyFn body = [&](XDR *x, header *hh) { return xdr_allocreply(x, &r, hh) != 0; };
            sendMsg(s, c.conn, 27, 0, &body);
            saveState(s);
        }
        // Inside the client loop, so one client's multi-dimensional allocations are served before
        // the next client's classic ones.
        mdGrantPass(s, c);
    }
    // Every pass, whatever caused it, moves the next timed one a full interval ahead.
    s.nextGrantMs = nowMs() + s.conf.grantIntervalMs;
}

namespace {

void serveRequest(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b);

}  // namespace

void serverOnMessage(Server &s, chanRecord *ch)
{
    auto cit = s.conns.find(ch);
    // A connection gets its entry and number with its first message.
    if (cit == s.conns.end())
        cit = s.conns.emplace(ch, Conn{s.nextConn++}).first;
    Conn &cn = cit->second;
    // The buffer is ours from here: it is either put into cn.held or handed to serveRequest, which
    // frees it.
    chanBuffer *b = _chanDequeue_(ch);
    if (b == nullptr)
        return;
    if (silenced(s, ch)) {
        // Read in the pass that silenced the connection, before it left the poll
        // set: kept for the resume.
        simLog(LOG_INFO, "silenced: a request of conn=%d held", cn.id);
        cn.held.push_back(b);
        return;
    }
    serveRequest(s, ch, cn, b);
}

// Moves silenced connections out of the channel's poll list into s.parked, and back when the
// silence ends. While parked they are not read, so the peer's requests wait in the socket.
void silenceStep(Server &s, list_t *active)
{
    if (active == nullptr)
        return;
    std::vector<chanRecord *> back;
    for (auto it = s.parked.begin(); it != s.parked.end();) {
        chanRecord *ch = *it;
        // A record that has gone dormant goes back to the list even if it is still silenced.
        if (ch->state != CHAN_DORMANT && silenced(s, ch)) {
            ++it;
            continue;
        }
        // A stale result of the pass that parked it must not be taken for a new one.
        ch->pollFlags = 0;
        listenque(active, ch);
        back.push_back(ch);
        it = s.parked.erase(it);
    }
    for (chanRecord *ch : back) {
        if (ch->state == CHAN_DORMANT)
            continue;
        auto cit = s.conns.find(ch);
        if (cit == s.conns.end())
            continue;
        simLog(LOG_INFO, "resumed: conn=%d with %zu held request(s)", cit->second.id,
               cit->second.held.size());
        std::vector<chanBuffer *> held;
        // Takes the buffers out of the connection, so that serverOnClose cannot free the same ones
        // if a request closes it.
        held.swap(cit->second.held);
        // Served in the order in which they arrived.
        for (size_t i = 0; i < held.size(); i++) {
            // A request served may close the connection; the rest go with it.
            cit = s.conns.find(ch);
            if (cit == s.conns.end() || ch->state == CHAN_DORMANT) {
                for (size_t j = i; j < held.size(); j++)
                    _chanFreeBuf_(held[j]);
                break;
            }
            serveRequest(s, ch, cit->second, held[i]);
        }
    }
    // Collected first, because taking a record out changes the links this walk follows. The list
    // is a ring, so the walk ends on reaching its head again.
    std::vector<chanRecord *> mute;
    for (auto *ch = reinterpret_cast<chanRecord *>(active->forw);
         ch != reinterpret_cast<chanRecord *>(active); ch = ch->forw) {
        // Only established connections are parked; the listeners stay polled.
        if (ch->connected && ch->state != CHAN_DORMANT && silenced(s, ch))
            mute.push_back(ch);
    }
    for (chanRecord *ch : mute) {
        listrm(active, ch);
        s.parked.push_back(ch);
        auto cit = s.conns.find(ch);
        simLog(LOG_INFO, "silenced: conn=%d no longer polled",
               cit != s.conns.end() ? cit->second.id : -1);
    }
}

namespace {

// Decodes the header, applies injected errors, and passes the request to its handler. It owns b
// and frees it on every path, so a handler must not keep pointers into it.
void serveRequest(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b)
{
    header h{};
    {
        XDR x;
        xdrmem_create(&x, b->data, static_cast<u_int>(b->length), XDR_DECODE);
        xdr_header(&x, &h);
        xdr_destroy(&x);
    }
    s.msgSeq++;
    simLog(LOG_INFO, "msg#%llu recv conn=%d op=%d status=%d len=%d",
           static_cast<unsigned long long>(s.msgSeq), cn.id, h.operation, h.status, h.length);

    Client *c = cn.client.empty() ? nullptr : findClient(s, cn.client);
    // A client counts only on its own present connection; otherwise the request is treated as
    // coming from an unregistered one.
    if (c != nullptr && c->conn != ch)
        c = nullptr;
    // Sends the refusal (19) itself, so the cases below only have to skip the handler.
    auto needClient = [&]() {
        if (c == nullptr)
            reply(s, ch, h.operation + 1, 19);
        return c != nullptr;
    };
    // Lets reply find the faults set for this operation, so it must be set before anything can
    // reply.
    s.currentOp = h.operation;
    // An injected error keeps the handler from running, so the request has no effect. This kind
    // answers with the normal reply number and wins if both kinds are set for the operation.
    if (int st = takeError(s, h.operation); st != 0) {
        reply(s, ch, h.operation + 1, st);
        _chanFreeBuf_(b);
        return;
    }
    // The other kind answers with the general error message 110.
    if (int st = takeFault(s.errors110, h.operation); st != 0) {
        reply(s, ch, 110, st);
        _chanFreeBuf_(b);
        return;
    }
    switch (h.operation) {
    case 0: {
        dakname n{};
        n.clusterName = cs(s.conf.cluster);
        n.text1 = cs(s.ownHost);
        n.number = 12;
        n.shortNumber = 0;
        // Written field by field: two strings, a float and an unsigned short, in this order.
        BodyFn body = [&](XDR *x, header *) {
            return xdr_string2(x, &n.clusterName) && xdr_string2(x, &n.text1)
                && xdr_float(x, &n.number) && xdr_u_short(x, &n.shortNumber);
        };
        reply(s, ch, 1, 0, &body);
        break;
    }
    case 106:
        reply(s, ch, 107, 0);
        break;
    case 92:
    case 108:
    case 237:
        // The three logon requests share one handler, which answers each with its own number plus
        // one.
        onToken(s, ch, cn, b, h);
        break;
    case 94:
        // Ends the logon only; the client stays registered on the connection.
        if (cn.ctx != nullptr)
            sec_server_finalize(&cn.ctx);
        cn.ctx = nullptr;
        cn.user.clear();
        reply(s, ch, 95, 0);
        break;
    case 366:
        onImpersonate(s, ch, cn, b, h);
        break;
    case 4:
    case 129:
    case 313:
        onRegister(s, ch, cn, b, h);
        break;
    case 332:
        onMdReRegister(s, ch, cn, b, h);
        break;
    case 343:
        onResourcePlan(s, ch, b, h);
        break;
    case 67:
        onConsumerTree(s, ch, b, h);
        break;
    case 337:
        onPlanGroups(s, ch, b, h);
        break;
    case 8:
        if (needClient())
            onAlloc(s, ch, *c, b, h);
        break;
    case 10:
        if (needClient())
            onRelease(s, ch, *c, b, h);
        break;
    case 14:
        if (needClient())
            onStart(s, ch, *c, b, h);
        break;
    case 16:
        if (needClient())
            onSignal(s, ch, *c, b, h);
        break;
    case 360:
        if (needClient())
            onModify(s, ch, *c, b, h);
        break;
    case 206:
        // c may be null here: the batch is still taken apart, and each of its items is refused
        // with 19.
        onBatch(s, ch, cn, c, b, h);
        break;
    case 211:
    case 213:
        if (needClient())
            onMetadata(s, ch, *c, b, h);
        break;
    case 6:
        if (needClient())
            onUnregister(s, ch, cn, *c, b, h);
        break;
    case 18:
        if (needClient())
            onContainerInfo(s, ch, *c, h);
        break;
    case 45:
        if (needClient())
            onRealloc(s, ch, *c, b, h);
        break;
    case 47:
        if (needClient())
            onReleaseHosts(s, ch, *c, b, h);
        break;
    case 59:
        if (needClient())
            onUnblock(s, ch, *c, b, h);
        break;
    case 61: {
        // No requirement language here: any requirement that decodes is accepted.
        char *req = nullptr;
        bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_string2(x, &req); });
        free(req);
        reply(s, ch, ok ? 62 : 110, ok ? 0 : 3);
        break;
    }
    case 310:
        if (needClient())
            onMdAlloc(s, ch, *c, b, h);
        break;
    case 319:
        if (needClient())
            onMdFree(s, ch, *c, b, h);
        break;
    case 321:
        if (needClient())
            onMdRealloc(s, ch, *c, b, h);
        break;
    case 323:
        if (needClient())
            onMdUpdateUnit(s, ch, *c, b, h);
        break;
    case 326:
        if (needClient())
            onMdRelease(s, ch, *c, b, h);
        break;
    case 317:
        onMdInfo(s, ch, b, h);
        break;
    case 35:
        onHostInfo(s, ch, b, h);
        break;
    case 41:
        onHostSummary(s, ch, h);
        break;
    case 49:
        onClientInfo(s, ch, b, h);
        break;
    case 74:
        onHostGroups(s, ch, b, h);
        break;
    case 292:
    case 306:
        onRoleAssignments(s, ch, b, h);
        break;
    case 82:
        onUserList(s, ch, h);
        break;
    case 231:
        onIsAllowed(s, ch, b, h);
        break;
    case 278:
        onPermissions(s, ch, b, h);
        break;
    default:
        // An operation not listed above gets the general error message with status 5.
        reply(s, ch, 110, 5);
        break;
    }
    // Needed for handlers that did not reply, so that a later message is not taken for the answer
    // to this request.
    s.currentOp = -1;
    _chanFreeBuf_(b);
}

}  // namespace

}  // namespace sim
