// The client library's connection layer: the controller's address, the time-outs,
// plain and TLS connections, one request and its reply, logon and logoff.
#include "controller/libwub.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "channel/channel.h"
#include "channel/secplugin.h"
#include "channel/ssl.h"
#include "client/libdak.h"
#include "client/libdak_ns.h"
#include "controller/libwub_internal.h"
#include "controller/wuberr.h"
#include "foundation/kivconf.h"
#include "foundation/liberr.h"
#include "nameservice/proxy.h"
#include "nameservice/sockaddr.h"

namespace kiv::wubc {

bool Request::build(int op, int bodyBound, const BodyFn &encode)
{
    release();
    size_ = static_cast<size_t>(DAK_HEADER_LEN) + static_cast<size_t>(bodyBound > 0 ? bodyBound : 0);
    buf_ = static_cast<char *>(std::calloc(1, size_));
    if (buf_ == nullptr) {
        wuberrno = 2;
        return false;
    }
    header hdr;
    initheader(&hdr);
    hdr.operation = op;
    XDR x;
    xdrmem_create(&x, buf_, static_cast<u_int>(size_), XDR_ENCODE);
    bool ok = xdr_setpos(&x, DAK_HEADER_LEN) && (!encode || encode(&x, &hdr));
    u_int end = xdr_getpos(&x);
    hdr.length = static_cast<int>(end) - DAK_HEADER_LEN;
    ok = ok && xdr_setpos(&x, 0) && xdr_header(&x, &hdr);
    xdr_destroy(&x);
    if (!ok) {
        release();
        wuberrno = 3;
        return false;
    }
    length_ = static_cast<int>(end);
    return true;
}

void Request::release()
{
    if (buf_ != nullptr) {
        OPENSSL_cleanse(buf_, size_);
        std::free(buf_);
    }
    buf_ = nullptr;
    size_ = 0;
    length_ = 0;
}

bool decodeBody(const header &hdr, char *body, const std::function<bool(XDR *, header *)> &fn)
{
    header h = hdr;
    XDR x;
    xdrmem_create(&x, body, static_cast<u_int>(body != nullptr && hdr.length > 0 ? hdr.length : 0),
                  XDR_DECODE);
    bool ok = fn(&x, &h);
    xdr_destroy(&x);
    return ok;
}

void wipeFree(void *buf, long n)
{
    if (buf == nullptr)
        return;
    OPENSSL_cleanse(buf, n >= 0 ? static_cast<size_t>(n) : std::strlen(static_cast<char *>(buf)));
    std::free(buf);
}

}  // namespace kiv::wubc

namespace {

long long monotonicNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for events on fd until the clock's idle time since its last byte has passed:
// Done, TimedOut, or Failed on a poll error.
kiv::wubc::ReadResult waitIdle(int fd, short events, const kiv::wubc::MessageClock &clock)
{
    using kiv::wubc::ReadResult;
    for (;;) {
        long long left = clock.lastByteMs + clock.idleMs - monotonicNowMs();
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
        if (r > 0)
            return ReadResult::Done;
        if (r == 0)
            return ReadResult::TimedOut;
        if (errno != EINTR)
            return ReadResult::Failed;
    }
}

using kiv::wubc::Request;
using kiv::wubc::wipeFree;

constexpr const char *kControllerClient = "KIV_SERVICE_CONTROLLER";
constexpr const char *kDefaultPlugin = "sec_kiv_default";
constexpr const char *kCredLifetime = "480";  // minutes

constexpr int kOpLogon = 12;
constexpr int kOpLogoff = 14;

// Seconds of the last getTimeoutConf. Process-wide like wuberrno: threads opening
// connections at once share them.
std::atomic<int> connTimeout{5};
std::atomic<int> readTimeout{60};

// The security plug-in is loaded once per process.
std::mutex secMutex;
bool secInit = false;

// The controller address last located in the master daemon's registry, in place of
// environment entries: a listener thread may be running while a later connection
// looks the controller up, and the environment cannot be changed safely under it.
std::mutex addrMutex;
std::string locatedHost;
int locatedPort = 0;

int toMs(int seconds)
{
    long long ms = static_cast<long long>(seconds) * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// A time-out setting: absent or negative gives the default, 0 stays 0.
int timeoutValue(const char *text, int dflt)
{
    if (text == nullptr)
        return dflt;
    int v = std::atoi(text);
    return v < 0 ? dflt : v;
}

bool handOut(const std::string &host, int port, char **hostOut, int *portOut)
{
    *hostOut = strdup(host.c_str());
    if (*hostOut == nullptr) {
        wuberrno = 2;
        return false;
    }
    *portOut = port;
    return true;
}

// The host and port of a registration description "url=<host>:<port>": the text after
// the first "=" up to the first ":" after it, and the number after that colon.
bool parseDescription(const char *desc, std::string *host, int *port)
{
    const char *eq = desc != nullptr ? std::strchr(desc, '=') : nullptr;
    if (eq == nullptr)
        return false;
    const char *colon = std::strchr(eq + 1, ':');
    if (colon == nullptr)
        return false;
    host->assign(eq + 1, static_cast<size_t>(colon - eq - 1));
    *port = std::atoi(colon + 1);
    return !host->empty() && *port > 0;
}

// Asks the master daemon's registry for the controller. 0, or the controller error
// code (12 no master daemon, 8 no usable entry).
int locateController(std::string *host, int *port)
{
    dak_handle_t *dh = dak_open(nullptr);
    if (dh == nullptr)
        return 12;
    dak_clientinfo *infos = nullptr;
    int n = dak_locate(dh, kControllerClient, &infos);
    dak_close(dh);
    bool ok = n > 0 && parseDescription(infos[0].text2, host, port);
    dak_client_info_reply all{n > 0 ? n : 0, infos};
    dak_clear_clientInfoReply(&all);
    return ok ? 0 : 8;
}

// The error of a failed TLS step: the library error number through the table of the
// step, anything else 34.
int tlsError(std::initializer_list<std::pair<int, int>> table)
{
    int e = dak_errno;
    for (const auto &[from, to] : table)
        if (e == from)
            return to;
    return 34;
}

enum class Connect { Ok, Refused, Failed };

// Proxy, address and socket for host:port, then the connect. A refused or timed-out
// connect gives Refused (the socket closed); Failed has wuberrno set.
Connect connectTo(wub_handle_t *h, const char *host, int port)
{
    char *proxyHost = nullptr;
    int proxyPort = 0;
    char *proxyErr = nullptr;
    const char *target = host;
    int targetPort = port;
    // A bad proxy file is not the caller's failure: connect directly.
    if (kivns_getProxy_(host, port, &proxyHost, &proxyPort, &proxyErr) == 0 && proxyHost != nullptr) {
        target = proxyHost;
        targetPort = proxyPort;
    }
    std::free(proxyErr);
    // The client library's look-up sets the name service up on first use, so a host
    // known only from the cluster hosts file resolves too.
    struct sockaddr_storage sa {};
    struct addrinfo *ai = dak_getAddrinfoByName(target);
    bool resolved = ai != nullptr && ai->ai_addr != nullptr && ai->ai_addrlen <= sizeof(sa);
    if (resolved)
        std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    kivns_freeaddrinfo(ai);
    if (!resolved) {
        wuberrno = 8;
        return Connect::Failed;
    }
    auto *addr = reinterpret_cast<struct sockaddr *>(&sa);
    sockaddr_setport(addr, targetPort);
    h->sock = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h->sock < 0) {
        wuberrno = 10;
        return Connect::Failed;
    }
    if (_chanConnect_(h->sock, addr, toMs(connTimeout)) < 0) {
        close(h->sock);
        h->sock = -1;
        return Connect::Refused;
    }
    // A request written in two parts (or two requests in a row) goes out at once.
    sockNoDelay(h->sock);
    return Connect::Ok;
}

// The TLS context of a connection when KIV_TRANSPORT_SECURITY is "SSL". False with
// wuberrno set.
bool prepareTls(wub_handle_t *h)
{
    char *security = dak_getconfparam("KIV_TRANSPORT_SECURITY", nullptr);
    bool tls = security != nullptr && strcasecmp(security, "SSL") == 0;
    std::free(security);
    if (!tls)
        return true;
    h->useTLS = 1;
    dak_errno = 0;
    h->tlsParams = dak_getconfparam("KIV_CLIENT_TS_PARAMS", nullptr);
    if (h->tlsParams == nullptr && dak_errno == 2) {
        wuberrno = 2;
        return false;
    }
    h->tlsContext = chanSSLinit(h->tlsParams, 0);
    if (h->tlsContext == nullptr) {
        wuberrno = tlsError({{2, 2}, {85, 33}});
        return false;
    }
    return true;
}

// Loads the security plug-in once per process: "<KIV_LIBDIR>/<name>.so", the name
// from KIV_SEC_PLUGIN (never one holding "/") or the default plug-in. 0 loaded, 1 the
// default plug-in is not there (the connection goes on without logon), -1 a
// configured plug-in cannot be loaded.
int loadSecPlugin()
{
    std::lock_guard<std::mutex> lock(secMutex);
    if (secInit)
        return 0;
    char *configured = dak_getconfparam("KIV_SEC_PLUGIN", nullptr);
    bool named = configured != nullptr && configured[0] != '\0';
    std::string name = named ? configured : kDefaultPlugin;
    std::free(configured);
    if (name.find('/') != std::string::npos)
        return -1;
    char *dir = dak_getconfparam("KIV_LIBDIR", nullptr);
    int code = SEC_GENERIC;
    bool tried = false;
    if (dir != nullptr && dir[0] != '\0') {
        char *param = dak_getconfparam("KIV_SEC_CONF", nullptr);
        std::string path = std::string(dir) + "/" + name + ".so";
        code = sec_initialize(path.c_str(), param);
        tried = true;
        std::free(param);
    }
    std::free(dir);
    if (code == SEC_OK) {
        secInit = true;
        return 0;
    }
    char text[1024] = "";
    if (tried && sec_get_errmsg(code, text) == 0 && text[0] != '\0')
        std::fprintf(stderr, "%s", text);
    return named ? -1 : 1;
}

// A failed authentication: 13, or the code of the plug-in's failure reason.
int authError(sec_ctx *ctx)
{
    int reason = 0;
    return sec_failreason(ctx, &reason) == 0 ? secreason2wube(reason) : 13;
}

bool present(const char *s)
{
    return s != nullptr && s[0] != '\0';
}

// One round of the logon: sends the token (operation 12) and returns the server's
// token in *in (the caller wipes it). False with wuberrno set.
bool logonRound(wub_handle_t *h, char *token, int tokenLen, dak_lendata *in)
{
    dak_lendata out{tokenLen, token};
    Request rq;
    if (!rq.build(kOpLogon, xdrsize_dak_lendata(&out),
                  [&](XDR *x, header *hd) { return xdr_dak_lendata(x, &out, hd) != 0; }))
        return false;
    header reply;
    char *body = nullptr;
    if (callwub_helper(h, rq.data(), rq.length(), &reply, &body, kOpLogon + 1) != 0) {
        wuberrno = 8;
        return false;
    }
    bool ok = false;
    if (reply.status != 0)
        wuberrno = reply.status;
    else if (body == nullptr || reply.length <= 0)
        wuberrno = 18;
    else if (!kiv::wubc::decodeBody(reply, body, [&](XDR *x, header *hd) {
                 return xdr_dak_lendata(x, in, hd) != 0;
             }))
        wuberrno = 3;
    else
        ok = true;
    wipeFree(body, reply.length > 0 ? reply.length : 0);
    return ok;
}

// The exchange of a logon on a connection. False with wuberrno set.
bool logonExchange(wub_handle_t *h, const char *user, const char *password, char **credential)
{
    bool haveCred = credential != nullptr && present(*credential);
    // Nobody named: the plug-in is offered empty texts rather than nothing.
    bool anonymous = !present(user) && !present(password) && !haveCred;
    sec_callback cbs[] = {
        {1, getstaticinput, const_cast<char *>(anonymous ? "" : user)},
        {3, getstaticinput, const_cast<char *>(anonymous ? "" : password)},
        {4, getstaticinput, const_cast<char *>(kCredLifetime)},
        {0, nullptr, nullptr},
    };
    int rc = sec_client_initialize(&h->secCtx, cbs);
    if (rc != SEC_OK) {
        h->secCtx = nullptr;
        wuberrno = rc == SEC_NOMEM ? 2 : rc == SEC_BAD_ARGS ? 1 : 16;
        return false;
    }
    if (haveCred) {
        rc = sec_set_cred(h->secCtx, *credential, static_cast<int>(std::strlen(*credential)));
        if (rc == SEC_CRED_EXPIRED && (!present(user) || !present(password))) {
            wuberrno = 17;
            return false;
        }
    }
    char *token = nullptr;
    int tokenLen = 0;
    rc = sec_client_start(h->secCtx, &token, &tokenLen);
    if (rc == SEC_CLIENT_ABORT)
        rc = SEC_AUTH_FAILED;
    // Every result but success and failure asks for another round.
    while (rc != SEC_AUTH_OK && rc != SEC_AUTH_FAILED) {
        dak_lendata in{};
        bool ok = logonRound(h, token, tokenLen, &in);
        wipeFree(token, tokenLen > 0 ? tokenLen : 0);
        token = nullptr;
        tokenLen = 0;
        if (!ok)
            return false;
        rc = sec_client_step(h->secCtx, in.data, in.length, &token, &tokenLen);
        wipeFree(in.data, in.length > 0 ? in.length : 0);
    }
    wipeFree(token, tokenLen > 0 ? tokenLen : 0);
    if (rc != SEC_AUTH_OK) {
        wuberrno = authError(h->secCtx);
        return false;
    }
    if (credential != nullptr) {
        wipeFree(*credential);
        *credential = nullptr;
        char *fresh = nullptr;
        int freshLen = 0;
        if (sec_get_cred(h->secCtx, &fresh, &freshLen) == SEC_OK)
            *credential = fresh;
    }
    return true;
}

}  // namespace

namespace kiv::wubc {

MessageClock messageClock()
{
    return MessageClock{toMs(readTimeout), monotonicNowMs()};
}

ReadResult readMessagePart(wub_handle_t *h, char *buf, int n, MessageClock &clock)
{
    int done = 0;
    if (h->useTLS) {
        // Non-blocking, so that a TLS record that never completes cannot hold SSL_read.
        SSL *ssl = h->tlsConnection;
        if (ssl == nullptr || sslchanunblock(ssl) < 0)
            return ReadResult::Failed;
        while (done < n) {
            ERR_clear_error();
            int k = SSL_read(ssl, buf + done, n - done);
            if (k > 0) {
                done += k;
                clock.lastByteMs = monotonicNowMs();
                continue;
            }
            int e = SSL_get_error(ssl, k);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return ReadResult::Failed;
            ReadResult w = waitIdle(h->sock, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, clock);
            if (w != ReadResult::Done)
                return w;
            // Bytes of a record that is not complete yet arrived: the link is alive.
            if (e == SSL_ERROR_WANT_READ)
                clock.lastByteMs = monotonicNowMs();
        }
        return ReadResult::Done;
    }
    while (done < n) {
        ssize_t r = recv(h->sock, buf + done, static_cast<size_t>(n - done), MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<int>(r);
            clock.lastByteMs = monotonicNowMs();
            continue;
        }
        if (r == 0)
            return ReadResult::Failed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ReadResult::Failed;
        ReadResult w = waitIdle(h->sock, POLLIN, clock);
        if (w != ReadResult::Done)
            return w;
    }
    return ReadResult::Done;
}

}  // namespace kiv::wubc

extern "C" {

int getWUBAddr(char **host, int *port, int force)
{
    if (host == nullptr || port == nullptr) {
        wuberrno = 9;
        return -1;
    }
    *host = nullptr;
    *port = 0;
    if (force != 1) {
        const char *envHost = kiv::confEnv("KIV_SC_HOST");
        const char *envPort = kiv::confEnv("KIV_SC_PORT");
        int p = envPort != nullptr ? std::atoi(envPort) : 0;
        if (envHost != nullptr && envPort != nullptr && p > 0)
            return handOut(envHost, p, host, port) ? 0 : -1;
        std::lock_guard<std::mutex> lock(addrMutex);
        if (locatedPort > 0)
            return handOut(locatedHost, locatedPort, host, port) ? 0 : -1;
    }
    std::string found;
    int foundPort = 0;
    int err = locateController(&found, &foundPort);
    if (err != 0) {
        wuberrno = err;
        return -1;
    }
    std::lock_guard<std::mutex> lock(addrMutex);
    locatedHost = found;
    locatedPort = foundPort;
    return handOut(found, foundPort, host, port) ? 0 : -1;
}

int getTimeoutConf(void)
{
    const char *dir = kiv::dirEnv("KIV_ENVDIR");
    if (dir == nullptr)
        dir = kiv::dirEnv("KIV_CONFDIR");
    std::string path = std::string(dir != nullptr ? dir : "/etc") + "/kiv.conf";
    kivconf_param keys[] = {{"KIV_CONNECT_TIMEOUT", nullptr}, {"KIV_READ_TIMEOUT", nullptr},
                            {nullptr, nullptr}};
    if (initkivenv(path.c_str(), keys) < 0) {
        _freeValues_(keys);
        return -1;
    }
    connTimeout = timeoutValue(keys[0].value, 5);
    readTimeout = timeoutValue(keys[1].value, 60);
    _freeValues_(keys);
    return 0;
}

wub_handle_t *openwub(void)
{
    if (getTimeoutConf() < 0)
        return nullptr;
    auto *h = static_cast<wub_handle_t *>(std::calloc(1, sizeof(wub_handle_t)));
    if (h == nullptr) {
        wuberrno = 2;
        return nullptr;
    }
    h->sock = -1;
    char *host = nullptr;
    int port = 0;
    Connect c = Connect::Failed;
    if (getWUBAddr(&host, &port, 0) < 0 || !prepareTls(h))
        goto fail;
    c = connectTo(h, host, port);
    if (c == Connect::Refused) {
        // The address may be stale: ask the registry once more.
        std::free(host);
        host = nullptr;
        if (getWUBAddr(&host, &port, 1) < 0) {
            wuberrno = 8;
            goto fail;
        }
        c = connectTo(h, host, port);
        if (c == Connect::Refused)
            wuberrno = 8;
    }
    if (c != Connect::Ok)
        goto fail;
    if (h->useTLS
        && chanSSLConnect(h->tlsContext, &h->tlsConnection, h->tlsParams, "kivsc", host, h->sock,
                          toMs(readTimeout))
               < 0) {
        h->tlsConnection = nullptr;
        wuberrno = tlsError({{27, 11}, {84, 32}, {85, 33}});
        goto fail;
    }
    std::free(host);
    return h;

fail:
    std::free(host);
    closeHandle(h);
    return nullptr;
}

int callwub_helper(wub_handle_t *h, char *request, int length, struct header *hdr, char **body,
                   int expected)
{
    if (h == nullptr || hdr == nullptr) {
        wuberrno = 1;
        return -1;
    }
    if (body != nullptr)
        *body = nullptr;
    if (request != nullptr && length > 0) {
        int n = h->useTLS ? sslwriteblock(h->tlsConnection, request, length)
                          : writeblock(h->sock, request, length);
        if (n != length) {
            wuberrno = 10;
            return -1;
        }
    }
    // A reply already decrypted inside the TLS layer leaves nothing on the socket.
    bool pending = h->useTLS && h->tlsConnection != nullptr && SSL_pending(h->tlsConnection) > 0;
    if (!pending && socktimer(h->sock, toMs(readTimeout)) <= 0) {
        wuberrno = 11;
        return -1;
    }
    using kiv::wubc::ReadResult;
    kiv::wubc::MessageClock clock = kiv::wubc::messageClock();
    char head[DAK_HEADER_LEN];
    ReadResult got = kiv::wubc::readMessagePart(h, head, DAK_HEADER_LEN, clock);
    if (got != ReadResult::Done) {
        wuberrno = got == ReadResult::TimedOut ? 11 : 10;
        return -1;
    }
    XDR x;
    xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_DECODE);
    bool ok = xdr_header(&x, hdr);
    xdr_destroy(&x);
    if (!ok) {
        wuberrno = 3;
        return -1;
    }
    // A body that cannot be a reply is refused before anything is allocated for it.
    if (hdr->length < 0 || hdr->length > CHAN_MAX_BODY) {
        wuberrno = 10;
        return -1;
    }
    char *buf = nullptr;
    if (hdr->length > 0) {
        buf = static_cast<char *>(std::malloc(static_cast<size_t>(hdr->length)));
        if (buf == nullptr) {
            wuberrno = 2;
            return -1;
        }
        got = kiv::wubc::readMessagePart(h, buf, hdr->length, clock);
        if (got != ReadResult::Done) {
            std::free(buf);
            wuberrno = got == ReadResult::TimedOut ? 11 : 10;
            return -1;
        }
    }
    if (hdr->operation != expected) {
        std::free(buf);
        wuberrno = 10;
        return -1;
    }
    if (body != nullptr)
        *body = buf;
    else
        std::free(buf);
    return 0;
}

int callwub(char *request, int length, struct header *hdr, char **body, int expected,
            wub_handle_t **handle)
{
    wub_handle_t *h = openwub();
    if (h == nullptr)
        return -1;
    if (callwub_helper(h, request, length, hdr, body, expected) != 0) {
        closeHandle(h);
        return -1;
    }
    if (handle != nullptr)
        *handle = h;
    else
        closeHandle(h);
    return 0;
}

wub_handle_t *wub_logon(const char *user, const char *password, char **credential)
{
    wub_handle_t *h = openwub();
    if (h == nullptr)
        return nullptr;
    int loaded = loadSecPlugin();
    if (loaded == 1)
        return h;
    if (loaded < 0) {
        wuberrno = 16;
        closeHandle(h);
        return nullptr;
    }
    if (!logonExchange(h, user, password, credential)) {
        closeHandle(h);
        return nullptr;
    }
    return h;
}

int wub_logoff(wub_handle_t *h)
{
    if (h == nullptr || h->secCtx == nullptr)
        return 0;
    Request rq;
    if (!rq.build(kOpLogoff, 0, nullptr))
        return -1;
    header reply;
    if (callwub_helper(h, rq.data(), rq.length(), &reply, nullptr, kOpLogoff + 1) != 0) {
        wuberrno = 8;
        return -1;
    }
    if (reply.status != 0) {
        wuberrno = reply.status;
        return -1;
    }
    if (sec_client_finalize(&h->secCtx) != SEC_OK) {
        wuberrno = 13;
        return -1;
    }
    h->secCtx = nullptr;
    return 0;
}

void closeHandle(wub_handle_t *h)
{
    if (h == nullptr)
        return;
    chan_SSL_free(h->tlsConnection);
    chan_SSL_CTX_free(h->tlsContext);
    std::free(h->tlsParams);
    if (h->secCtx != nullptr)
        sec_client_finalize(&h->secCtx);
    std::free(h->callbacks);
    if (h->sock >= 0)
        close(h->sock);
    std::free(h);
}

int secreason2wube(int reason)
{
    switch (reason) {
    case 2:
        return 17;
    case 3:
        return 20;
    case 5:
        return 21;
    default:
        return 13;
    }
}

int getstaticinput(int id, void *data, void *text, void *len)
{
    if (text == nullptr || len == nullptr)
        return 1;
    char **out = static_cast<char **>(text);
    int *outLen = static_cast<int *>(len);
    *out = nullptr;
    *outLen = 0;
    if (data == nullptr)
        return 1;
    *out = strdup(static_cast<const char *>(data));
    if (*out == nullptr)
        return 1;
    *outLen = static_cast<int>(std::strlen(*out));
    return 0;
}

}  // extern "C"
