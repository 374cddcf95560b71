// Handles: building one, choosing a master of the master list, closing and freeing.
//
// A master is chosen by walking candidates: the master the last open with the same
// master list and port reached (the last-good-master cache), then the list's hosts
// without a connection marker, then those with one. Markers are empty files in /tmp
// shared by every process of the user; a host gets one when it refuses a connection
// and loses it when a later open reaches it as a marked host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakrecover.h"
#include "client/libdak_ns.h"
#include "nameservice/proxy.h"
#include "foundation/clock.h"
#include "foundation/conf.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "nameservice/sockaddr.h"

namespace {

constexpr int kRecoveryBuckets = 17;
constexpr int kCacheBuckets = 11;
// Buffers handed to getConnPath must hold this many bytes. The same number caps the host label, so
// a very long name cannot grow the string without bound before snprintf cuts the path.
constexpr size_t kConnPathMax = 1024;

// The last-good-master cache: "<master list>:<port>" to the host last reached.
hash_t *masterhostCache = nullptr;
// Guards masterhostCache. The cache is read and changed inside withCache only, so new code that
// touches it has to go through there too.
pthread_mutex_t dakopen_mutex;
int dakopen_mutex_made = 0;

// Runs fn with the cache locked (when the library is thread-safe).
template <class F>
auto withCache(F &&fn)
{
    // The answer is kept in a local so that the unlock below is done exactly when the lock was
    // taken.
    bool locked = dak_threadsafe(&dakopen_mutex_made, &dakopen_mutex) != 0;
    if (locked)
        pthread_mutex_lock(&dakopen_mutex);
    // The result is stored before the unlock, so fn has to return a value; callers with nothing to
    // report return 0.
    auto r = fn();
    if (locked)
        pthread_mutex_unlock(&dakopen_mutex);
    return r;
}


// Gives either a record with all five tables or null, so code that finds a recovery record on a
// handle need not check single tables.
dak_recovery_t *newRecovery()
{
    auto *r = static_cast<dak_recovery_t *>(calloc(1, sizeof(dak_recovery_t)));
    if (r == nullptr)
        return nullptr;
    hash_t **tables[] = {&r->allocBackups, &r->containerBackups, &r->hostIndex,
                         &r->mdAllocBackups, &r->pendingUnitUpdates};
    for (hash_t **t : tables) {
        *t = hashmake(kRecoveryBuckets);
        if (*t == nullptr) {
            // calloc left the tables not yet made as null. If the third table fails, the first two
            // are real and the other three pointers are null, and all five go through the same
            // loop. No element destructor is passed because the tables are still empty.
            for (hash_t **u : tables)
                hashfree(*u, nullptr);
            free(r);
            return nullptr;
        }
    }
    return r;
}

// Frees the backups with their own destructors; the receiving thread has been
// joined.
void freeRecovery(dak_recovery_t *r)
{
    // dak_free_handle also runs for handles whose open failed before newRecovery, for example when
    // no master could be reached, and those have no record.
    if (r == nullptr)
        return;
    hashfree(r->allocBackups, kiv::freeAllocationRecover);
    hashfree(r->containerBackups, kiv::freeContainerRecover);
    hashfree(r->hostIndex, kiv::freeHostRecover);
    hashfree(r->mdAllocBackups, kiv::freeAllocatinRecoverMD);
    hashfree(r->pendingUnitUpdates, kiv::freeUnitUpdateReqRecover);
    free(r->logonUser);
    kiv::freeWiped(r->logonSecret);
    free(r->sysLogonUser);
    free(r->sysLogonPrincipal);
    free(r);
}

// The queue holds strdup copies made by getNextHost, so plain free is the right destructor for its
// entries.
void freeDeferred(link_t *q)
{
    freeLink(q, free);
}

// The next candidate of the list walk: the next master-list word without a
// marker; marked words go to the deferred queue; when the list is exhausted, the
// deferred queue's head, flagged as marked. Null when nothing is left.
char *getNextHost(int port, char **cursor, char *word, link_t *deferred, int *marked)
{
    *marked = 0;
    // With the words a, b and c and a marker on b, successive calls give a, then c, then b with
    // *marked 1. The marker is looked up when the word is read, so one set earlier in the same
    // open already counts. The returned string belongs to the caller.
    while (_getNextWord_r(cursor, word) != nullptr) {
        if (!kiv::hostMarked(port, word))
            return strdup(word);
        // The word buffer is overwritten by the next read, so the queue needs its own copy. If it
        // cannot be queued, the copy is freed and the host is left out of this open.
        char *copy = strdup(word);
        if (copy != nullptr && enqueueLink(deferred, copy) != 0)
            free(copy);
    }
    char *next = static_cast<char *>(popLink(deferred));
    if (next != nullptr)
        *marked = 1;
    return next;
}

// The error is set after the handle is freed, so nothing called during the teardown can replace
// it. A caller that wants to pass on dak_errno has to save it before calling this.
void setErrnoAndFree(dak_handle_t *h, int err)
{
    kiv::dak_free_handle(h);
    kiv::setErr(err);
}

}  // namespace

namespace kiv {

// Builds the marker's path from the host's first label in lower case, the port and the user id.
// Host "Node1.example.com" with port 7000 and uid 501 gives "/tmp/KIVCONN_node1_7000_501", and so
// does plain "node1": the short and the full name of a host share one marker.
char *getConnPath(char *buf, const char *host, int port)
{
    std::string label;
    for (const char *p = host; p != nullptr && *p != '\0' && *p != '.' && label.size() < kConnPathMax;
         p++)
        label += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    snprintf(buf, kConnPathMax, "%s/KIVCONN_%s_%d_%d", "/tmp", label.c_str(), port,
             static_cast<int>(getuid()));
    return buf;
}

// lstat does not follow links, so a link under the name counts as a marker even when its target
// does not exist. This matches setHostConnStatus, which leaves such a link in place. If lstat
// fails for whatever reason, the host counts as unmarked.
bool hostMarked(int port, const char *host)
{
    char path[kConnPathMax];
    struct stat st;
    return lstat(getConnPath(path, host, port), &st) == 0;
}

// Reports no failure to the caller. A marker only changes the order in which hosts are tried, so
// one that cannot be made or removed does not stop an open.
void setHostConnStatus(int port, const char *host, int success)
{
    char path[kConnPathMax];
    getConnPath(path, host, port);
    if (success) {
        // The result is ignored because another process of the same user may have removed the
        // marker already, which is the state wanted here.
        unlink(path);
        return;
    }
    // Whatever already stands under the name, file or link, counts as the marker and
    // is left as it is.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

// Resolves where a master-list word is to be reached: at its proxy when the name service gives
// one, else at the host itself. *reachPort is the matching port and has to be put into the address
// by the caller, as dak_open2 does with sockaddr_setport. The result is released with
// kivns_freeaddrinfo.
struct addrinfo *masterAddrinfo(const char *word, int port, int *reachPort)
{
    char *proxyHost = nullptr;
    int proxyPort = 0;
    char *errText = nullptr;
    const char *host = word;
    *reachPort = port;
    if (kivns_getProxy_(word, port, &proxyHost, &proxyPort, &errText) != 0) {
        // A failed proxy lookup does not rule the host out: host and *reachPort still hold the
        // word and the master port, so it is tried directly.
        free(errText);
    } else if (proxyHost != nullptr) {
        host = proxyHost;
        *reachPort = proxyPort;
    }
    struct addrinfo *ai = dak_getAddrinfoByName(host);
    // The length check keeps the caller's memcpy within masterAddr, which is allocated with
    // kSockaddrBuf bytes.
    if (ai == nullptr || ai->ai_addr == nullptr || ai->ai_addrlen > kSockaddrBuf) {
        kivns_freeaddrinfo(ai);
        return nullptr;
    }
    return ai;
}

void freeMasterCache()
{
    withCache([] {
        hashfree(masterhostCache, free);
        // Null makes the next dak_open2 build a new table instead of using the freed one.
        masterhostCache = nullptr;
        return 0;
    });
}

// Takes a handle at whatever stage its open reached: pointers are null, fd is -1 and the valid
// flags are 0 until the part exists. The receiving thread must have ended before this runs, which
// dak_close ensures by joining it.
void dak_free_handle(dak_handle_t *h)
{
    if (h == nullptr)
        return;
    if (h->fd >= 0) {
        // The TLS session is released while its socket is still open, and before the context it
        // was created from.
        if (h->transport == 1) {
            chan_SSL_free(h->ssl);
            h->ssl = nullptr;
        }
        close(h->fd);
        h->fd = -1;
    }
    // The context and the parameter copy exist from the start of a TLS open, also
    // when the connection was never made.
    chan_SSL_CTX_free(h->sslCtx);
    free(h->tlsParams);
    free(h->masterAddr);
    if (h->openOptions != nullptr) {
        free(h->openOptions->confPath);
        free(h->openOptions);
    }
    dak_free_registerreq(h->registerreq);
    h->registerreq = nullptr;
    dak_free_libconf(h->libconf);
    if (h->eventQueue != nullptr) {
        // Events the caller has not fetched are still in the queue and are freed one by one before
        // the queue itself goes.
        while (auto *m = static_cast<dak_message_t *>(popLink(h->eventQueue)))
            dak_free_message(m);
        finLink(h->eventQueue);
    }
    freeRecovery(h->recovery);
    // A thread key and a mutex have no value that means "not made", so a flag beside each tells
    // whether there is something to destroy.
    if (h->chunkKeyValid)
        dak_tls_destroy(h->chunkKey);
    if (h->mutexValid)
        dak_mutex_destroy(&h->mutex);
    if (h->secCtx != nullptr)
        sec_client_finalize(&h->secCtx);
    free(h);
}

}  // namespace kiv

extern "C" {

// Owns conf from the moment of the call, on success and on failure: it is freed here at first, and
// by dak_free_handle once the handle holds it. Callers must not touch conf after a null result.
// The handle returned is connected, with the TLS handshake done when transport is 1.
dak_handle_t *dak_open2(dak_libconf_t *conf)
{
    if (conf == nullptr || conf->masterList == nullptr || conf->port <= 0) {
        dak_free_libconf(conf);
        kiv::setErr(1);
        return nullptr;
    }
    auto *h = static_cast<dak_handle_t *>(calloc(1, sizeof(dak_handle_t)));
    if (h == nullptr) {
        dak_free_libconf(conf);
        kiv::setErr(2);
        return nullptr;
    }
    // Has to come before the first failure path: calloc left 0 here, which is a valid descriptor,
    // and dak_free_handle would close it.
    h->fd = -1;
    h->libconf = conf;
    h->transport = conf->tls;
    h->masterAddr = static_cast<struct sockaddr *>(calloc(1, kiv::kSockaddrBuf));
    if (h->masterAddr == nullptr) {
        setErrnoAndFree(h, 2);
        return nullptr;
    }
    if (h->transport == 1) {
        if (conf->tlsParams != nullptr && (h->tlsParams = strdup(conf->tlsParams)) == nullptr) {
            setErrnoAndFree(h, 2);
            return nullptr;
        }
        h->sslCtx = chanSSLinit(conf->tlsParams, 0);
        if (h->sslCtx == nullptr) {
            // Saved first, because freeing the handle may change dak_errno.
            int err = dak_errno;
            setErrnoAndFree(h, err);
            return nullptr;
        }
    }

    // The list is taken as it is written: "m1" with port 7000 gives "m1:7000". The same hosts in
    // another order make a different key and so a separate entry.
    std::string key = std::string(conf->masterList) + ":" + std::to_string(conf->port);
    char *cached = nullptr;
    // The cached name is copied while the lock is held, because another thread may replace the
    // entry and free its string right afterwards. If the copy fails, cached stays null and the
    // open simply starts with the list.
    bool cacheOk = withCache([&] {
        if (masterhostCache == nullptr && (masterhostCache = hashmake(kCacheBuckets)) == nullptr)
            return false;
        auto *hit = static_cast<const char *>(hashlookup(masterhostCache, key.c_str()));
        if (hit != nullptr)
            cached = strdup(hit);
        return true;
    });
    if (!cacheOk) {
        setErrnoAndFree(h, 2);
        return nullptr;
    }

    const int port = conf->port;
    char *cursor = conf->masterList;
    // As long as the whole list plus its terminator, so even a list of one single word fits.
    std::string word(strlen(conf->masterList) + 1, '\0');
    link_t *deferred = initLink();
    if (deferred == nullptr) {
        free(cached);
        setErrnoAndFree(h, 2);
        return nullptr;
    }
    std::string reached;     // the master-list name of the host connected to
    bool viaCache = false;
    // Reported when the candidates run out. It becomes 26 when no socket could be made.
    int failure = 25;
    for (;;) {
        int marked = 0;
        // The cached host is tried once, in the first pass, as cached is cleared right after it is
        // taken. If it refuses, it gets a marker, so when the list walk meets the same word it
        // goes to the deferred queue and is tried again only after the unmarked hosts.
        bool fromCache = cached != nullptr;
        char *candidate = fromCache ? cached : getNextHost(port, &cursor, word.data(), deferred, &marked);
        cached = nullptr;
        if (candidate == nullptr)
            break;

        int hostPort = port;
        struct addrinfo *ai = kiv::masterAddrinfo(candidate, port, &hostPort);
        // A name that does not resolve is skipped without a marker, since no connection was tried.
        if (ai == nullptr) {
            free(candidate);
            continue;
        }
        h->fd = _chanClientSocket_(ai->ai_family, 0);
        // Failing to make a socket is a local problem and not the host's, so the walk ends here
        // and the host gets no marker.
        if (h->fd < 0) {
            h->fd = -1;
            kivns_freeaddrinfo(ai);
            free(candidate);
            failure = 26;
            break;
        }
        // The buffer is reused for each candidate. Clearing it keeps bytes of a longer address
        // from an earlier pass from staying behind a shorter one.
        memset(h->masterAddr, 0, kiv::kSockaddrBuf);
        memcpy(h->masterAddr, ai->ai_addr, ai->ai_addrlen);
        kivns_freeaddrinfo(ai);
        sockaddr_setport(h->masterAddr, hostPort);
        if (_chanConnect_(h->fd, h->masterAddr, kiv::secondsToMs(conf->connectTimeout)) >= 0) {
            if (marked)
                kiv::setHostConnStatus(port, candidate, 1);
            reached = candidate;
            viaCache = fromCache;
            free(candidate);
            break;
        }
        // Each candidate gets a new socket because the next address may be of another family. The
        // -1 also tells the check after the loop that nothing is connected.
        close(h->fd);
        h->fd = -1;
        kiv::setHostConnStatus(port, candidate, 0);
        free(candidate);
    }
    freeDeferred(deferred);
    if (h->fd < 0) {
        setErrnoAndFree(h, failure);
        return nullptr;
    }

    // The cache keeps the master's own name, not a proxy it was reached through: the
    // next open asks for the proxy again, and a proxy host tried on the master port
    // would be the wrong host.
    if (!viaCache) {
        char *copy = strdup(reached.c_str());
        withCache([&] {
            // freeMasterCache may have run in another thread since the lookup. The entry is then
            // dropped, and the next open builds the table.
            if (masterhostCache == nullptr || copy == nullptr)
                return 0;
            // The replaced string is freed first. After the install the table holds the new one,
            // and clearing copy keeps the free below from releasing it.
            free(hashrm(masterhostCache, key.c_str()));
            hashinstall(masterhostCache, key.c_str(), copy);
            copy = nullptr;
            return 0;
        });
        free(copy);
    }

    h->eventQueue = initLink();
    if (h->eventQueue == nullptr) {
        setErrnoAndFree(h, 2);
        return nullptr;
    }
    sockNoDelay(h->fd);

    if (h->transport == 1) {
        // A failed handshake ends the open. The walk is over by now, so no further host of the
        // list is tried.
        if (chanSSLConnect(h->sslCtx, &h->ssl, h->tlsParams, "dakkd", conf->masterList, h->fd,
                           kiv::secondsToMs(conf->readTimeout))
            < 0) {
            int err = dak_errno;
            setErrnoAndFree(h, err);
            return nullptr;
        }
    }

    if (dak_mutex_create(&h->mutex) != 0) {
        setErrnoAndFree(h, 28);
        return nullptr;
    }
    h->mutexValid = 1;
    h->callbackerValid = 0;
    h->closing = 0;
    h->recovery = newRecovery();
    if (h->recovery == nullptr) {
        setErrnoAndFree(h, 2);
        return nullptr;
    }
    return h;
}

dak_handle_t *dak_open(const dak_openopts_t *options)
{
    dak_libconf_t *conf = dak_libconf(options != nullptr ? options->confPath : nullptr);
    if (conf == nullptr)
        return nullptr;
    // Comes before dak_open2, which looks up the addresses of the masters.
    controlSupport4IPv6(conf->ipv6);
    dak_handle_t *h = dak_open2(conf);
    if (h == nullptr)
        return nullptr;
    // The handle keeps its own copy of the options, so the caller may release its record after the
    // open. If the copy fails, the connected handle is given up with error 2.
    h->openOptions = static_cast<dak_openopts_t *>(calloc(1, sizeof(dak_openopts_t)));
    bool ok = h->openOptions != nullptr;
    if (ok && options != nullptr) {
        h->openOptions->flags = options->flags;
        if (options->confPath != nullptr)
            ok = (h->openOptions->confPath = strdup(options->confPath)) != nullptr;
    }
    if (!ok) {
        setErrnoAndFree(h, 2);
        return nullptr;
    }
    return h;
}

// Tries the entries in order and returns the first handle that opens. An entry without a list or
// with a port below 1 ends the search with error 1, even when later entries are usable. When every
// open fails, the error is that of the last one. The caller keeps masters: each entry is copied,
// since dak_open2 takes over the record it gets.
dak_handle_t *dak_openbyname(int count, const dak_libconf_t *masters)
{
    if (count < 1 || masters == nullptr) {
        kiv::setErr(1);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        const dak_libconf_t &m = masters[i];
        if (m.masterList == nullptr || m.port < 1) {
            kiv::setErr(1);
            return nullptr;
        }
        auto *conf = static_cast<dak_libconf_t *>(calloc(1, sizeof(dak_libconf_t)));
        if (conf == nullptr || (conf->masterList = strdup(m.masterList)) == nullptr) {
            dak_free_libconf(conf);
            kiv::setErr(2);
            return nullptr;
        }
        conf->port = m.port;
        // Both timeouts are in seconds. A value of 0 or below selects the default, so a zeroed
        // record waits 5 for the connection and 60 for reading.
        conf->connectTimeout = m.connectTimeout > 0 ? m.connectTimeout : 5;
        conf->readTimeout = m.readTimeout > 0 ? m.readTimeout : 60;
        // At 0x101ff or below, tls and tlsParams of the entry are not read. They stay zero from
        // calloc and the connection is made without TLS.
        if (dak_header_version > 0x101ff) {
            conf->tls = m.tls;
            if (m.tlsParams != nullptr && (conf->tlsParams = strdup(m.tlsParams)) == nullptr) {
                dak_free_libconf(conf);
                kiv::setErr(2);
                return nullptr;
            }
        }
        dak_handle_t *h = dak_open2(conf);
        if (h != nullptr)
            return h;
    }
    return nullptr;
}

// The order matters: the logoff needs the connection, the thread has to be told to end before it
// is joined, and the handle may be freed only once the thread is gone.
void dak_close(dak_handle_t *h)
{
    if (h == nullptr)
        return;
    dak_logoff(h);
    {
        // The lock ends with this block, before the join. Joining with the mutex held would hang
        // if the thread were waiting for it.
        kiv::MutexLock lock(&h->mutex);
        h->closing = 1;
    }
    if (h->callbackerValid) {
        dak_thread_join(h->callbackerTid, nullptr);
        h->callbackerValid = 0;
    }
    kiv::dak_free_handle(h);
}

// May be called repeatedly: once the key exists, further calls return 0 and change nothing. The
// key lives until dak_free_handle destroys it.
int dak_usetls(dak_handle_t *h)
{
    if (h == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    if (h->chunkKeyValid)
        return 0;
    if (dak_tls_init(&h->chunkKey) != 0) {
        kiv::setErr(117);
        return -1;
    }
    h->chunkKeyValid = 1;
    return 0;
}

}  // extern "C"
