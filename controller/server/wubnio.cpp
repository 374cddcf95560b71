// The client port: channel set-up, one pass over the ready channels, the request
// dispatch and the connection-level requests (log-on, log-off, subscription).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/chanlimits.h"
#include "channel/secplugin.h"
#include "controller/server/wub.h"
#include "controller/server/wubcreate.h"
#include "controller/server/wubserver.h"
#include "controller/server/wubsrvgrp.h"
#include "foundation/libsyslog.h"

namespace {

constexpr int kStatusNoMemory = 2;
constexpr int kStatusXdr = 3;
constexpr int kStatusNotImplemented = 4;
constexpr int kStatusSecInit = 16;
constexpr int kStatusSubscribed = 27;

// What a client may make the controller hold, and for how long. Before its log-on
// a client needs no more than a log-on exchange, a query or a subscription.
constexpr int kBodyBeforeLogon = 256 * 1024;
constexpr long long kFrameTimeoutMs = 60000;
constexpr long long kStallTimeoutMs = 60000;
constexpr long long kHeldBudget = 512LL * 1024 * 1024;
// A client has this long from its accept to finish its TLS handshake and send a
// whole request; and this many connections may wait, at most, for their log-on.
constexpr long long kFirstRequestMs = 60000;
constexpr int kMostNotLoggedOn = 4096;

int clientBodyLimit(chanRecord *ch)
{
    return getuser(ch) != nullptr ? CHAN_MAX_BODY : kBodyBeforeLogon;
}

const char *clientUser(chanRecord *ch)
{
    return getuser(ch);
}

long long limitsClockMs()
{
    return kiv::server::waitClockMs();
}

struct SockKey {
    char text[16];
    explicit SockKey(int sock) { std::snprintf(text, sizeof(text), "%d", sock); }
};

using kiv::server::replyStatus;

void dropContext(const char *key)
{
    if (sectab == nullptr)
        return;
    auto *ctx = static_cast<sec_ctx *>(hashrm(sectab, key));
    if (ctx != nullptr)
        sec_server_finalize(&ctx);
}

// Requests whose handlers come with later work: refused with status 4, so that a
// client is never left waiting.
void notYet(XDR *, chanRecord *chan, struct header *hdr)
{
    replyStatus(chan, hdr, kStatusNotImplemented);
}

// Heartbeat requests are accepted and never answered.
void noReply(XDR *, chanRecord *, struct header *) {}

struct Dispatch {
    int operation;
    kiv::server::RequestHandler handler;
};

// The first row of an operation wins: handlers that replace a refusal come first.
constexpr Dispatch kDispatch[] = {
    // Service creation, update and removal, and run-time instance limits.
    {0, do_createService}, {6, do_removeService}, {22, do_updateService}, {32, do_configService},
    {0, notYet},   {2, do_enableService},   {4, do_disableService},   {6, notYet},
    {8, do_queryService},   {10, noReply}, {11, noReply}, {12, do_logon},
    {14, do_logoff}, {16, do_subNotification}, {18, do_controlInstance}, {22, notYet},
    {24, do_controlInstance2},  {26, do_queryService2},  {28, do_freezeService},  {30, do_unfreezeService},
    {32, notYet},  {34, notYet},  {36, notYet},  {38, notYet},
    {40, notYet},  {42, notYet},  {44, notYet},  {46, notYet},
    {48, notYet},  {50, do_queryService},  {52, notYet},  {54, notYet},
};

// Service groups and the requests over many services; looked up before the table
// above.
constexpr Dispatch kGroupDispatch[] = {
    {34, do_enableConsumerService},      {36, do_disableConsumerService},
    {38, do_queryServiceGroups},         {40, do_addServiceGroup},
    {42, do_modifyServiceGroup},         {44, do_deleteServiceGroup},
    {46, do_addServiceToServiceGroup},   {48, do_removeServiceInServiceGroup},
    {52, do_enableServiceInGroup},       {54, do_disableServiceInGroup},
};

void acceptAll(chanRecord *listener)
{
    for (int n = 0; n < wub->WUB_CONNECTIONS_PER_LOOP; n++) {
        chanRecord *ch = _chanAccept_(listener);
        if (ch == nullptr) {
            // Out of descriptors, with a table full of logged-on clients, or while
            // a record is freed for the connection, the layer holds the listener
            // back and says so once.
            if (!kiv::chanAcceptPaused(listener))
                dak_syslog(3, "%s: _chanAccept_() failed", "donio()");
            return;
        }
        // A reply queued behind another must not wait for the client's delayed
        // acknowledgement of the first.
        chanNoDelay(ch);
        if (!hasMoreAccept4Chan(listener))
            return;
    }
}

}  // namespace

namespace kiv::server {

int replyStatus(chanRecord *chan, const struct header *request, int status)
{
    struct header h;
    initheader(&h);
    h.operation = request->operation + 1;
    h.status = status;
    return enqueueheader2(chan, &h);
}

void forgetSocket(int sock)
{
    SockKey key(sock);
    dropContext(key.text);
    if (notifyChanTab != nullptr)
        hashrm(notifyChanTab, key.text);
    dropWaitingRequests(sock);
}

RequestHandler requestHandler(int operation)
{
    for (const Dispatch &d : kGroupDispatch)
        if (d.operation == operation)
            return d.handler;
    for (const Dispatch &d : kDispatch)
        if (d.operation == operation)
            return d.handler;
    return nullptr;
}

}  // namespace kiv::server

extern "C" {

hash_t *sectab = nullptr;

int isValidOpCode(struct header *hdr)
{
    return hdr != nullptr && hdr->operation >= 0 && hdr->operation <= 57 ? 1 : 0;
}

int nioinit(wub_t *ctx)
{
    chanParams p{};
    p.ipv6 = enableIPv6;
    p.opCheck = isValidOpCode;
    (void)ctx;
    if (_chanInit_(&p) != 0) {
        dak_syslog(3, "%s: cannot initialize socket layer", "nioinit()");
        return -1;
    }
    kiv::ChanLimits limits;
    limits.oneRequestAtATime = true;
    limits.bodyLimit = clientBodyLimit;
    limits.frameTimeoutMs = kFrameTimeoutMs;
    limits.stallTimeoutMs = kStallTimeoutMs;
    limits.budget = kHeldBudget;
    limits.actsFor = clientUser;
    limits.clockMs = limitsClockMs;
    limits.firstRequestMs = kFirstRequestMs;
    limits.makeRoomForNewcomers = true;
    limits.maxNotLoggedOn = kMostNotLoggedOn;
    kiv::chanSetLimits(limits);
    return 0;
}

void sockdown_(chanRecord *chan)
{
    chan->state = CHAN_DORMANT;
    dropContext(SockKey(chan->sock).text);
}

void donio(list_t *ready)
{
    if (ready == nullptr)
        return;
    for (auto *ch = reinterpret_cast<chanRecord *>(ready->forw); ch != reinterpret_cast<chanRecord *>(ready);
         ch = ch->forw) {
        if (ch->state == CHAN_DORMANT)
            continue;
        if (ch->pollFlags == CHAN_POLL_FAILED) {
            // The socket number is given to the next connection: nothing of this
            // one's log-on or subscription may stay behind for it.
            sockdown_(ch);
            kiv::server::forgetSocket(ch->sock);
        } else if (ch->pollFlags == CHAN_POLL_READY) {
            // Once the pass has worked its share, the requests not reached yet go
            // first in the next one; accepting goes on, so a new client waits at
            // most one short pass.
            if (!ch->connected)
                acceptAll(ch);
            else if (kiv::chanPassSpent(ch))
                kiv::chanServeNext(ch);
            else
                processCSMsg(ch);
        }
    }
}

int processCSMsg(chanRecord *chan)
{
    static const char fn[] = "processMsg";
    chanBuffer *msg = _chanDequeue_(chan);
    if (msg == nullptr) {
        dak_syslog(3, "%s: chanDequeue_() failed", fn);
        chan->state = CHAN_DORMANT;
        kiv::server::forgetSocket(chan->sock);
        return -1;
    }
    XDR x;
    xdrmem_create(&x, msg->data, static_cast<u_int>(msg->length), XDR_DECODE);
    struct header hdr{};
    if (!xdr_header(&x, &hdr)) {
        dak_syslog(3, "%s: xdr_header() fails", fn);
        xdr_destroy(&x);
        _chanFreeBuf_(msg);
        chan->state = CHAN_DORMANT;
        kiv::server::forgetSocket(chan->sock);
        return -1;
    }
    dak_syslog(7, "%s: received msg <%d>", fn, hdr.operation);
    if (kiv::server::RequestHandler h = kiv::server::requestHandler(hdr.operation))
        h(&x, chan, &hdr);
    else
        dak_syslog(3, "%s: Unknown request type <%d>", fn, hdr.operation);
    xdr_destroy(&x);
    // A request whose reply waits for room goes back to the channel unread.
    if (!kiv::chanEndRequest(chan, msg))
        _chanFreeBuf_(msg);
    return 0;
}

int enqueueheader2(chanRecord *chan, struct header *hdr)
{
    char *buf = static_cast<char *>(std::calloc(1, DAK_HEADER_LEN));
    if (buf == nullptr)
        return -1;
    XDR x;
    xdrmem_create(&x, buf, DAK_HEADER_LEN, XDR_ENCODE);
    if (!xdr_header(&x, hdr)) {
        xdr_destroy(&x);
        std::free(buf);
        return -1;
    }
    int length = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (_chanEnque_(chan, buf, length) < 0) {
        std::free(buf);
        return -1;
    }
    return 0;
}

void do_logon(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    dak_lendata in{};
    if (!xdr_dak_lendata(xdrs, &in, hdr)) {
        std::free(in.data);
        replyStatus(chan, hdr, kStatusXdr);
        return;
    }
    auto freeIn = [&in] {
        if (in.data != nullptr)
            explicit_bzero(in.data, static_cast<size_t>(in.length));
        std::free(in.data);
        in.data = nullptr;
    };
    if (wub->secPluginName == nullptr || sectab == nullptr) {
        freeIn();
        replyStatus(chan, hdr, kStatusNotImplemented);
        return;
    }
    SockKey key(chan->sock);
    char *out = nullptr;
    int outLen = 0;
    if (auto *ctx = static_cast<sec_ctx *>(hashlookup(sectab, key.text)); ctx != nullptr) {
        if (sec_server_step(ctx, in.data, in.length, &out, &outLen) == SEC_AUTH_FAILED)
            dropContext(key.text);
    } else {
        sec_ctx *fresh = nullptr;
        int rc = sec_server_initialize(&fresh, nullptr);
        if (rc != SEC_OK) {
            freeIn();
            replyStatus(chan, hdr, rc == SEC_NOMEM ? kStatusNoMemory : kStatusSecInit);
            return;
        }
        if (sec_server_start(fresh, in.data, in.length, &out, &outLen) == SEC_AUTH_FAILED)
            sec_server_finalize(&fresh);
        else
            hashinstall(sectab, key.text, fresh);
    }
    freeIn();
    // The plug-in's token carries its verdict; the status stays 0.
    dak_lendata tok{outLen, out};
    struct header reply;
    initheader(&reply);
    reply.operation = hdr->operation + 1;
    int size = xdrsize_dak_lendata(&tok) + DAK_HEADER_LEN;
    char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    int status = 0;
    if (buf == nullptr) {
        status = kStatusNoMemory;
    } else {
        XDR x;
        xdrmem_create(&x, buf, static_cast<u_int>(size), XDR_ENCODE);
        auto codec = [](XDR *xs, void *r, struct header *h) -> bool_t {
            return xdr_dak_lendata(xs, static_cast<dak_lendata *>(r), h);
        };
        if (!xdr_encodemsg(&x, &tok, &reply, codec)) {
            status = kStatusXdr;
            std::free(buf);
        } else if (_chanEnque_(chan, buf, static_cast<int>(xdr_getpos(&x))) < 0) {
            std::free(buf);
        }
        xdr_destroy(&x);
    }
    if (out != nullptr) {
        explicit_bzero(out, static_cast<size_t>(outLen));
        sec_free(&out);
    }
    if (status != 0)
        replyStatus(chan, hdr, status);
    // The plug-in names the peer once its exchange has succeeded.
    kiv::chanSetLoggedOn(chan, getuser(chan) != nullptr);
}

void do_logoff(XDR *, chanRecord *chan, struct header *hdr)
{
    if (wub->secPluginName == nullptr) {
        replyStatus(chan, hdr, kStatusNotImplemented);
        return;
    }
    dropContext(SockKey(chan->sock).text);
    kiv::chanSetLoggedOn(chan, false);
    replyStatus(chan, hdr, 0);
}

void do_subNotification(XDR *, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_notification()";
    dak_syslog(7, "%s: Entering ...", fn);
    if (notifyChanTab == nullptr)
        return;
    SockKey key(chan->sock);
    int status = 0;
    if (hashlookup(notifyChanTab, key.text) != nullptr) {
        dak_syslog(4, "%s: channel<%s> has been subscribed already", fn, key.text);
        status = kStatusSubscribed;
    } else {
        hashinstall(notifyChanTab, key.text, chan);
        kiv::chanSetSubscribed(chan, true);
    }
    if (replyStatus(chan, hdr, status) != 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_SUBSCRIBE_REPLY", fn);
}

}  // extern "C"
