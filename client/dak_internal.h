// Inside the master-daemon client library: the handle record, the recovery record,
// the one-message read step, the queueing of pushed messages, the owed-reply mark
// and the shape every request wrapper is built from.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "channel/secplugin.h"
#include "foundation/liberr.h"
#include "client/libdak.h"
#include "foundation/hash.h"
#include "foundation/link.h"
#include "wire/libxdr.h"
#include "wire/register.h"

extern "C" {

// Backups a registered handle keeps of what its client was told, with the logon
// strings the reconnection replays. Built empty with the handle.
typedef struct dak_recovery {
    hash_t *allocBackups;
    hash_t *containerBackups;
    hash_t *hostIndex;
    hash_t *mdAllocBackups;
    hash_t *pendingUnitUpdates;
    char *logonUser;
    char *logonSecret;  // a secret: wiped before it is freed
    char *sysLogonUser;
    char *sysLogonPrincipal;
} dak_recovery_t;

// Most replies a handle remembers as owed at once; an older mark gives way.
#define DAK_MAX_OWED 8

struct dak_handle {
    int fd;                          // -1 when there is no connection
    struct sockaddr *masterAddr;     // 256-byte buffer: the master in use
    dak_libconf_t *libconf;          // owned
    dak_openopts_t *openOptions;     // owned; set by dak_open only
    dak_registerreq *registerreq;    // owned; null until the client registers
    link_t *eventQueue;              // FIFO of dak_message_t
    pthread_mutex_t mutex;           // serialises every exchange on the connection
    int mutexValid;
    pthread_t callbackerTid;         // the receiving thread when callbackerValid
    int callbackerValid;
    int closing;
    sec_ctx *secCtx;                 // owned; null when not logged on
    dak_recovery_t *recovery;        // owned
    int recovering;                  // 1 while the receiving thread reconnects
    int64_t lastIO;                  // seconds of the last request written or header read
    int awaitingReply;               // 1 after a write, 0 after a header was read
    int transport;                   // 1: TLS
    SSL_CTX *sslCtx;
    SSL *ssl;
    char *tlsParams;                 // owned
    int credTTL;
    int flags;                       // 2: extended registration, 4: multi-dimensional
    pthread_key_t chunkKey;
    int chunkKeyValid;
    int logonFlags;                  // 2: logged on by impersonation
    // Replies whose request timed out before any of them was read, oldest first:
    // the reply operation each request waited for.
    int owedCount;
    int owed[DAK_MAX_OWED];
    // What the receiving thread's wait looks at without the mutex, so that it never
    // walks the queue or asks the TLS layer while another thread's request changes
    // them: the number of events on eventQueue, and 1 while the TLS layer holds
    // decrypted bytes that the socket does not show. Each is written right after
    // what it describes changed, by whoever holds the connection (the mutex, or the
    // receiving thread while it recovers), and only through the atomic helpers below.
    int queuedEvents;
    int tlsBuffered;
};

}  // extern "C"

namespace kiv {

// Size of the socket-address buffer a handle keeps (and gethostaddrex fills).
constexpr size_t kSockaddrBuf = 256;

// Seconds of a setting as the milliseconds of a time-out, clamped to the int range.
inline int secondsToMs(int seconds)
{
    long long ms = static_cast<long long>(seconds) * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Holds a mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexLock() { pthread_mutex_unlock(m_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// ---- Handle life -----------------------------------------------------------------

// Frees the handle with everything it owns (connection, queue, recovery record,
// security context); null is ignored.
void dak_free_handle(dak_handle_t *h);

// Marker of a master host that last refused a connection: "/tmp/KIVCONN_<first
// label in lower case>_<port>_<uid>", cut at 1024 bytes. buf holds 1024 bytes.
char *getConnPath(char *buf, const char *host, int port);
// After a connect: success removes the marker, failure creates it (empty, never
// through a link, never truncating or writing an existing file).
void setHostConnStatus(int port, const char *host, int success);
// Whether a marker exists for the host (a link counts, it is not followed).
bool hostMarked(int port, const char *host);

// The address a master-list word is reached at: the proxy host and port the proxy
// file maps it to, else the word itself at port (*reachPort receives the port).
// Null when the name does not resolve; free it with kivns_freeaddrinfo.
struct addrinfo *masterAddrinfo(const char *word, int port, int *reachPort);

// Drops every cached master (what dak_finalize releases).
void freeMasterCache();

// Wipes a secret string and frees it; null is ignored.
inline void freeWiped(char *s)
{
    if (s != nullptr) {
        explicit_bzero(s, std::strlen(s));
        std::free(s);
    }
}

// ---- Error number ----------------------------------------------------------------

inline void setErr(int err)
{
    dak_errno = err;
}

// ---- Event queue and pending input -------------------------------------------------

// Exactly n bytes from the handle's connection (blocking), over TLS when it uses it;
// what readblock gives. After a TLS read the mark of bytes held back is published.
int readBytes(dak_handle_t *h, char *buf, int n);

// Appends an event to the handle's queue. 0, or -1 when no queue node can be had (the
// event stays the caller's). Every change of the queue ends with noteQueued.
int queueMessage(dak_handle_t *h, dak_message_t *m);

// Publishes the length of the event queue after it changed. A reader without the
// mutex may see a count that is already old: it asks again under the mutex.
inline void noteQueued(dak_handle_t *h)
{
    __atomic_store_n(&h->queuedEvents, h->eventQueue != nullptr ? h->eventQueue->count : 0,
                     __ATOMIC_RELAXED);
}

inline int queuedEvents(const dak_handle_t *h)
{
    return __atomic_load_n(&h->queuedEvents, __ATOMIC_RELAXED);
}

// After a read on a TLS connection: whether the TLS layer kept bytes back; 0 for a
// fresh connection.
inline void noteTlsBuffered(dak_handle_t *h)
{
    int buffered = h->transport == 1 && h->ssl != nullptr && SSL_pending(h->ssl) > 0;
    __atomic_store_n(&h->tlsBuffered, buffered, __ATOMIC_RELAXED);
}

inline void clearTlsBuffered(dak_handle_t *h)
{
    __atomic_store_n(&h->tlsBuffered, 0, __ATOMIC_RELAXED);
}

inline bool tlsBuffered(const dak_handle_t *h)
{
    return __atomic_load_n(&h->tlsBuffered, __ATOMIC_RELAXED) != 0;
}

// ---- Primitive ---------------------------------------------------------------------

// Writes the request when one is given, then reads exactly one message into *hdr
// and *body (null when it has none). The body length, or -1 with the error number
// set. Takes no lock and does not look at `recovering`.
int calldakkd_helper(dak_handle_t *h, char *request, int length, struct header *hdr,
                     char **body);

// Decodes a pushed message that is an event (by its operation) and queues it on the
// handle's event queue. 0, or -1 when the message is no event, does not decode or
// memory runs out (the message is then dropped). The body stays the caller's.
int pushMessage(dak_handle_t *h, const struct header *hdr, const char *body);

// After the expected reply of a registered handle: queues the backup event of a
// freed (reply 11) or released (reply 48) slot allocation, or of a freed (reply
// 320) or released (reply 327) multi-dimensional allocation.
void postcalldakkd(dak_handle_t *h, const char *request, int length, const struct header *reply);

// The event code a pushed operation carries on this handle, or 0 for no event.
int eventCodeOf(const dak_handle_t *h, int operation);

// The owed-reply mark. noteOwedReply records that the reply of operation
// `expected` will arrive late. dropOwedReply decides for every message a reader of
// the handle reads (`expected` is the reply the reader waits for, -1 for none):
// true when the message is a late reply that must be dropped. The master answers
// in order, so the first reply (an owed operation or an error reply 110) after a
// timed-out request belongs to it, and a reply to the current request means no
// older reply will come.
void noteOwedReply(dak_handle_t *h, int expected);
bool dropOwedReply(dak_handle_t *h, int operation, int expected);

// The exchange of the recovery: dak_getHostInfo without the handle mutex and
// without refusing a recovering handle; interleaved messages are queued.
int getHostInfo(dak_handle_t *h, dak_hostquery *query, dak_hostinfo **hosts, char ***attrNames);

// ---- Request wrappers ------------------------------------------------------------

// Departures of a wrapper from the common shape.
enum CallFlags : unsigned {
    kCallDefault = 0,
    kCallNoStatus = 1,        // the reply's status word is not the caller's failure
    kCallExchangeErr25 = 2,   // a failed exchange reports 25 instead of its own number
};

// One request: its operation, the reply it waits for and its departures.
struct Call {
    int op;
    int reply;
    unsigned flags = kCallDefault;
};

// The reply of an exchange; the body is freed with the record unless taken.
struct Reply {
    struct header hdr{};
    char *body = nullptr;
    int length = 0;
    Reply() = default;
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply() { std::free(body); }
    // Hands the body over to the caller.
    char *take()
    {
        char *b = body;
        body = nullptr;
        return b;
    }
};

// Codes a request body into a stream (a record codec of the wire layer); 1 when it
// encoded.
using BodyFn = dak_xdrproc_t;

// Steps 2 to 7 of every wrapper: a buffer of 28 + bodyBound bytes, the header with
// call.op, the body through fn (none when fn is null), the exchange waiting for
// call.reply, the status word. 0 with *reply filled, or -1 with the error number set
// (2 no buffer, 3 no encode, the exchange's number, the status word). The handle
// must not be null.
int exchange(dak_handle_t *h, const Call &call, int bodyBound, BodyFn fn, void *ctx, Reply *reply);

template <class F>
bool_t bodyTrampoline(XDR *xdrs, void *ctx, struct header *hdr)
{
    return (*static_cast<F *>(ctx))(xdrs, hdr) ? 1 : 0;
}

// exchange with the body coded by a callable (XDR *, header *) -> bool.
template <class F>
int exchangeWith(dak_handle_t *h, const Call &call, int bodyBound, F &&encode, Reply *reply)
{
    using Fn = std::remove_cvref_t<F>;
    void *ctx = const_cast<Fn *>(&encode);
    return exchange(h, call, bodyBound, &bodyTrampoline<Fn>, ctx, reply);
}

// A whole request message (header with op and the body coded by a callable
// (XDR *, header *) -> bool) in a new buffer of 28 + bodyBound bytes; its length in
// *length. Null with error 2 (no buffer) or 3 (no encode).
template <class F>
char *encodeRequest(int op, int bodyBound, F &&encode, int *length)
{
    long long size = DAK_HEADER_LEN + static_cast<long long>(bodyBound > 0 ? bodyBound : 0);
    char *buf = size <= 0x7fffffff ? static_cast<char *>(std::calloc(1, static_cast<size_t>(size))) : nullptr;
    if (buf == nullptr) {
        setErr(2);
        return nullptr;
    }
    struct header hdr;
    initheader(&hdr);
    hdr.operation = op;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    using Fn = std::remove_cvref_t<F>;
    bool ok = xdr_encodemsg(&xdrs, const_cast<Fn *>(&encode), &hdr, &bodyTrampoline<Fn>) != 0;
    *length = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        std::free(buf);
        setErr(3);
        return nullptr;
    }
    return buf;
}

// A header-only request.
inline int exchangeEmpty(dak_handle_t *h, const Call &call, Reply *reply)
{
    return exchange(h, call, 0, nullptr, nullptr, reply);
}

// Step 8: decodes the reply body with a callable (XDR *, header *) -> bool over a
// decode stream of the body's length, the reply header passed on. False with error
// 3 when it does not decode.
template <class F>
bool decodeReply(Reply &reply, F &&decode)
{
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body, static_cast<u_int>(reply.length), XDR_DECODE);
    bool ok = decode(&xdrs, &reply.hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        setErr(3);
    return ok;
}

// A request whose body is one record coded by Codec (of either form), the reply in
// *reply as exchange leaves it.
template <auto Codec>
int exchangeRecord(dak_handle_t *h, const Call &call, XdrRecordOf<Codec> *rec, int bound, Reply *reply)
{
    return exchangeWith(h, call, bound, [&](XDR *x, header *hdr) { return xdrCall<Codec>(x, rec, hdr) != 0; },
                        reply);
}

// The same for a reply that carries nothing the caller gets.
template <auto Codec>
int exchangeRecord(dak_handle_t *h, const Call &call, XdrRecordOf<Codec> *rec, int bound)
{
    Reply reply;
    return exchangeRecord<Codec>(h, call, rec, bound, &reply);
}

// Decodes the reply body into the caller's record with Codec; false with error 3.
template <auto Codec>
bool decodeReplyInto(Reply &reply, XdrRecordOf<Codec> *out)
{
    return decodeReply(reply, [&](XDR *x, header *hdr) { return xdrCall<Codec>(x, out, hdr) != 0; });
}

// Decodes a reply that is one string into *out (the caller's); false with error 3
// and *out untouched when it does not decode.
inline bool decodeStringReply(Reply &reply, char **out)
{
    char *text = nullptr;
    if (!decodeReply(reply, [&](XDR *x, header *) { return xdr_string2(x, &text) != 0; })) {
        std::free(text);
        return false;
    }
    *out = text;
    return true;
}

// A required argument is missing: error 1.
inline bool missing(std::initializer_list<const void *> required)
{
    for (const void *p : required)
        if (p == nullptr) {
            setErr(1);
            return true;
        }
    return false;
}

// A request whose body is the given strings (a null one travels as the empty
// string); the reply in *reply as exchange leaves it.
int stringsRequest(dak_handle_t *h, const Call &call, std::initializer_list<const char *> texts, Reply *reply);
// The same for a reply that carries nothing the caller gets.
int stringsRequest(dak_handle_t *h, const Call &call, std::initializer_list<const char *> texts);

// Size bound of a list of strings as they travel one after another.
int sizeStrings(char *const *names, int count);
// Number of names before the terminating null (0 for a null array).
int countNames(char *const *names);
// Codes count strings one after another; a null entry travels as the empty string.
bool encodeStrings(XDR *xdrs, char *const *names, int count);

}  // namespace kiv
