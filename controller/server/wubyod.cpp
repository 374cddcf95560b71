// The service-director client: the main thread turns instance starts and stops into
// location updates and queues them; one update thread hands them to the plug-ins in
// order and retries a refused one until it is taken. Every plug-in call holds
// yodPluginMutex, the queue has yodQueueMutex, and the two are never held together.
#include <netdb.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "controller/server/wub.h"
#include "controller/server/wubstat.h"
#include "controller/server/wubyod.h"
#include "foundation/hash.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "nameservice/hostcache.h"
#include "nameservice/lookup.h"
#include "nameservice/sockaddr.h"

namespace {

// Both callers size their address buffers with this constant, and addressOf passes the same value
// on as the buffer size, so the two must stay equal.
constexpr int kAddressSize = 46;
// Upper limit of one idle wait: the update thread looks at the stop flag and the queue again after
// this time even if no signal reached it.
constexpr int kPollMs = 1000;
// The pause before a refused request is offered to the plug-ins again.
constexpr int kRetrySeconds = 5;
// How long the daemon's exit waits for the update thread to end.
constexpr int kExitWaitMs = 1000;

// Wakes the update thread's idle wait when a request is queued or the director
// stops; used with yodQueueMutex. Made with the monotonic clock by yod_init.
pthread_cond_t yodWake;

// The absolute time ms milliseconds from now on clock.
struct timespec after(clockid_t clock, int ms)
{
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, because both parts are below a second. With ms 1500 and 700000000 ns on
    // the clock, the sum is 1200000000 ns, which becomes one more second and 200000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

using kiv::model::orEmpty;

bool publishing()
{
    // State 1 is set by dns_startupSDDNSServer. Changes made before that are dropped with result
    // 0, and the startup then queues every service in the list, so they are caught up there.
    return wub != nullptr && wub->yodEnabled && wub->yodDnsState == 1;
}

// The first address of host as text without port; false (logged with the caller's
// texts) when it does not resolve or format.
bool addressOf(const char *fn, const char *host, char *out, const char *ntopFailure)
{
    struct addrinfo *ai = ns_getAddrinfoByName_(host);
    if (ai == nullptr) {
        dak_syslog(3, "%s: call to get IP address of host (%s), ns_getAddrinfoByName_() failed", fn, host);
        return false;
    }
    bool ok = sockaddr_ntop_address(ai->ai_addr, out, kAddressSize, 0) != nullptr;
    // The list is released before the result is tested, so success and failure both free it.
    ns_freeaddrinfo(ai);
    if (!ok)
        dak_syslog(3, ntopFailure, fn, host);
    return ok;
}

yod_update_request *newRequest(const char *service, const std::vector<std::string> &addresses, int operation)
{
    // The zeroed block lets freeUpdateRequest take a half-built request: the pointers are null and
    // the count is 0 until they are filled.
    auto *r = static_cast<yod_update_request *>(std::calloc(1, sizeof(yod_update_request)));
    if (r == nullptr)
        return nullptr;
    r->serviceName = strdup(orEmpty(service));
    r->operation = operation;
    bool ok = r->serviceName != nullptr;
    if (ok && !addresses.empty()) {
        r->addresses = static_cast<char **>(std::calloc(addresses.size(), sizeof(char *)));
        ok = r->addresses != nullptr;
        for (size_t i = 0; ok && i < addresses.size(); i++) {
            r->addresses[i] = strdup(addresses[i].c_str());
            ok = r->addresses[i] != nullptr;
            // The count includes the entry whose copy just failed. If the second of three copies
            // fails, the count is 2, and freeUpdateRequest frees one string and one null, then the
            // array.
            r->addressCount = static_cast<int>(i + 1);
        }
    }
    if (!ok) {
        freeUpdateRequest(r);
        return nullptr;
    }
    return r;
}

// Builds and queues one request; the texts are the caller's failure messages.
int queueRequest(const char *fn, const char *service, const std::vector<std::string> &addresses, int operation,
                 const char *queueFailure)
{
    yod_update_request *r = newRequest(service, addresses, operation);
    if (r == nullptr) {
        dak_syslog(3, "%s: failed to allocate memory", fn);
        return -1;
    }
    // Once this succeeds the update thread owns the request and may already have freed it, so it
    // must not be touched here again. After a failure it is still ours to free.
    if (addUpdateRequest(r) != 0) {
        dak_syslog(3, queueFailure, fn);
        freeUpdateRequest(r);
        return -1;
    }
    return 0;
}

bool stopping()
{
    // Atomic, because the update thread also reads the flag without the queue mutex when it holds
    // a request to retry.
    return __atomic_load_n(&wub->yodStop, __ATOMIC_ACQUIRE) != 0;
}

// Tells the update thread to end at its next turn and wakes it if it waits idle.
void signalStop()
{
    // The flag changes under the mutex that the thread holds from its stop test until it waits.
    // Without it the broadcast could fall between the two, and the thread would sleep out its full
    // idle wait.
    pthread_mutex_lock(&wub->yodQueueMutex);
    __atomic_store_n(&wub->yodStop, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&yodWake);
    pthread_mutex_unlock(&wub->yodQueueMutex);
}

}  // namespace

namespace kiv::server {

void stopDirector()
{
    // Without a running client only the host is finalized, which does nothing when no plug-ins
    // were loaded.
    if (wub == nullptr || !wub->yodEnabled) {
        yod_finalize();
        return;
    }
    signalStop();
    // The join comes first because everything released below is used by the thread. It lasts as
    // long as a plug-in call or retry pause that is under way.
    pthread_join(wub->yodThread, nullptr);
    // Requests still waiting are discarded, not delivered.
    while (void *r = dequeueLink(wub->yodQueue))
        freeUpdateRequest(static_cast<yod_update_request *>(r));
    freeLink(wub->yodQueue, nullptr);
    wub->yodQueue = nullptr;
    pthread_mutex_destroy(&wub->yodQueueMutex);
    pthread_mutex_destroy(&wub->yodPluginMutex);
    pthread_cond_destroy(&yodWake);
    std::free(wub->yodLibDir);
    std::free(wub->yodConfFile);
    wub->yodLibDir = wub->yodConfFile = nullptr;
    wub->yodEnabled = 0;
    // With the flag and the state back at 0, a later yod_init can start a fresh thread.
    __atomic_store_n(&wub->yodStop, 0, __ATOMIC_RELEASE);
    wub->yodDnsState = 0;
    // Last, since unloading a library while the thread is still in its code would crash.
    yod_finalize();
}

void leaveDirector()
{
    if (wub == nullptr || !wub->yodEnabled)
        return;
    signalStop();
    // A thread busy in a plug-in call or a retry pause is not waited for: it is let
    // go, and the exit ends it.
    struct timespec until = after(CLOCK_REALTIME, kExitWaitMs);
    // pthread_timedjoin_np measures its limit on the realtime clock, unlike the idle wait, which
    // uses the monotonic one. The queue, mutexes and plug-ins are left in place because a detached
    // thread may still use them.
    if (pthread_timedjoin_np(wub->yodThread, nullptr, &until) != 0)
        pthread_detach(wub->yodThread);
    wub->yodEnabled = 0;
}

}  // namespace kiv::server

extern "C" {

void freeUpdateRequest(yod_update_request *r)
{
    // Null is allowed, as the update thread passes its current request here at its end even when
    // it has none.
    if (r == nullptr)
        return;
    for (int i = 0; i < r->addressCount; i++)
        std::free(r->addresses[i]);
    std::free(r->addresses);
    std::free(r->serviceName);
    std::free(r);
}

int addUpdateRequest(yod_update_request *r)
{
    if (r == nullptr)
        return 0;
    // The queue and its mutex exist only while the director is enabled, so callers check that
    // first.
    if (pthread_mutex_lock(&wub->yodQueueMutex) != 0)
        return -1;
    int rc = pushLink(wub->yodQueue, r);
    // Sent even if the push failed: the thread then finds nothing new and waits again.
    pthread_cond_signal(&yodWake);
    pthread_mutex_unlock(&wub->yodQueueMutex);
    return rc == 0 ? 0 : -1;
}

int yod_init(const char *pluginDir, const char *configFile)
{
    static const char *fn = "yod_init";
    if (wub->yodEnabled) {
        dak_syslog(4, "%s: already initialize service director", fn);
        return 0;
    }
    // Result 12 means that no plug-in is configured and is logged as information; other failures
    // are logged as warnings. In each case the daemon goes on with publishing off.
    int rc = yod_initialize(pluginDir, configFile);
    if (rc == 0) {
        wub->yodEnabled = 1;
        dak_syslog(6, "%s: initialize service director module successfully, libpath <%s>, conffile <%s>", fn,
                   orEmpty(pluginDir), orEmpty(configFile));
    } else if (rc == 12) {
        wub->yodEnabled = 0;
        dak_syslog(6, "%s: service director is disabled, libpath <%s>, conffile <%s>. Working without service director features",
                   fn, orEmpty(pluginDir), orEmpty(configFile));
    } else {
        wub->yodEnabled = 0;
        dak_syslog(4, "%s: failed to initialize service director module(%d), libpath <%s>, conffile <%s>, (%s). Working without service director features",
                   fn, rc, orEmpty(pluginDir), orEmpty(configFile), yod_strerror(rc));
    }
    if (!wub->yodEnabled)
        return 0;
    // The mutexes, the condition and the queue must be ready before the thread is created, because
    // it locks and waits at once.
    dak_mutex_create(&wub->yodQueueMutex);
    dak_mutex_create(&wub->yodPluginMutex);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // A change of the system time then neither stretches nor cuts the idle wait. The clock must
    // match the one updateServiceThread passes to after().
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&yodWake, &attr);
    pthread_condattr_destroy(&attr);
    // A flag left at 1 would end the new thread on its first turn.
    __atomic_store_n(&wub->yodStop, 0, __ATOMIC_RELEASE);
    wub->yodQueue = initLink();
    if (wub->yodQueue == nullptr) {
        dak_syslog(3, "%s: when initialize service director update request queue, initLink() failed", fn);
    } else if (int trc = dak_thread_create(&wub->yodThread, updateServiceThread, wub->yodQueue); trc != 0) {
        dak_syslog(3, "%s: failed to create thread to update service instance location information, return(%d), errno(%d)",
                   fn, trc, errno);
        // No thread was started, so nobody else holds the queue.
        freeLink(wub->yodQueue, nullptr);
        wub->yodQueue = nullptr;
    } else {
        wub->yodLibDir = pluginDir != nullptr ? strdup(pluginDir) : nullptr;
        wub->yodConfFile = configFile != nullptr ? strdup(configFile) : nullptr;
        return 0;
    }
    // Both failures, of the queue and of the thread, arrive here and undo the setup, so that
    // yodEnabled is 1 only with a running thread.
    wub->yodEnabled = 0;
    pthread_mutex_destroy(&wub->yodQueueMutex);
    pthread_mutex_destroy(&wub->yodPluginMutex);
    pthread_cond_destroy(&yodWake);
    yod_finalize();
    return 0;
}

// Queues one host address for an instance that starts or stops, unless another instance already
// keeps that host published. With instances 1 and 2 on one host, stopping 2 queues nothing because
// 1 still runs; stopping 1 afterwards queues the withdrawal.
int dns_upServiceInstance(wub_serviceInstance_t *si, int operation)
{
    static const char *fn = "dns_upServiceInstance";
    if (si == nullptr || si->service == nullptr || !publishing())
        return 0;
    wub_allocation_t *a = si->service->allocation;
    auto *host = (a != nullptr && a->hosts != nullptr && si->host != nullptr)
                     ? static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, si->host))
                     : nullptr;
    // An instance without a host, or on a host outside the service's allocation, has nothing to
    // publish, which is not an error.
    if (host == nullptr)
        return 0;
    // The host stays published while any instance runs there.
    link_t *cursor = nullptr;
    traverseInit(host->instances, &cursor);
    // The sequence number is compared as well as the pointer, so a second record of the same
    // instance does not count as another one.
    while (auto *other = static_cast<wub_serviceInstance_t *>(traverseLink(&cursor)))
        if (other != si && other->seqno != si->seqno && other->state == INSTANCE_RUN)
            return 0;
    char address[kAddressSize];
    if (!addressOf(fn, si->host, address, "%s: cannot determine IP address of host (%s), sockaddr_ntop() failed"))
        return -1;
    return queueRequest(fn, si->service->context->ServiceName, {address}, operation,
                        "%s: failed to add sd update request");
}

// Replaces the published locations of a service: first a request that withdraws all of them, then,
// if operation is not 0, one request with the address of each host that runs an instance. The
// queue keeps their order, so the withdrawal cannot wipe out the new addresses.
int dns_upService(wub_service_t *s, int operation)
{
    static const char *fn = "dns_upService";
    if (s == nullptr || !publishing())
        return 0;
    const char *name = s->context != nullptr ? s->context->ServiceName : nullptr;
    if (queueRequest(fn, name, {}, 0, "%s: failed to add sd delete request.") != 0)
        return -1;
    if (operation == 0)
        return 0;
    // Used as a set, so that each host is resolved once: running instances on h1, h1 and h2 give
    // two addresses.
    hash_t *hosts = hashmake(7);
    list_t *l = s->siList;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw); si != reinterpret_cast<wub_serviceInstance_t *>(l);
         si = si->forw)
        if (si->state == INSTANCE_RUN && si->host != nullptr && hashlookup(hosts, si->host) == nullptr)
            hashinstall(hosts, si->host, si->host);
    std::vector<std::string> addresses;
    hash_walk_t w;
    hashwalkstart(hosts, &w);
    // A failed lookup leaves the loop through this flag instead of returning, so that the walk is
    // ended and the table freed below.
    bool ok = true;
    while (auto *host = static_cast<const char *>(hashwalk(&w))) {
        char address[kAddressSize];
        if (!addressOf(fn, host, address, "%s: cannot get IP address of host (%s), sockaddr_ntop() failed")) {
            ok = false;
            break;
        }
        addresses.emplace_back(address);
    }
    hashwalkend(&w);
    // The stored values are the instances' own host strings, so the table is given a destructor
    // that frees nothing.
    hashfree(hosts, [](void *) {});
    if (!ok)
        return -1;
    // With no running instance the withdrawal queued above is the whole update.
    if (addresses.empty())
        return 0;
    return queueRequest(fn, name, addresses, operation, "%s: failed to add sd update request.");
}

int dns_startupSDDNSServer(const char *host)
{
    static const char *fn = "dns_startupSDDNSServer";
    if (wub == nullptr || !wub->yodEnabled)
        return 0;
    // Only tried, so the main thread does not wait behind a slow plug-in call of the update
    // thread. If the mutex is taken, the state stays as it was and the result is 0.
    if (int rc = pthread_mutex_trylock(&wub->yodPluginMutex); rc != 0) {
        dak_syslog(6, "%s: call to try to acquire a mutex, wub_mutex_trylock failed, return(%d), errno(%d)", fn, rc,
                   errno);
        return 0;
    }
    int rc = yod_startup(host);
    pthread_mutex_unlock(&wub->yodPluginMutex);
    if (rc != 0 && rc != 13) {
        dak_syslog(4, "%s: failed to add service director dns server location information (%s). host: <%s>", fn,
                   yod_strerror(rc), orEmpty(host));
        return -1;
    }
    if (rc == 13)
        dak_syslog(4, "%s: Corporation DNS Server is disabled, work without Corporation DNS Server. SD DNS Server is running on host <%s>",
                   fn, orEmpty(host));
    // This must come before the loop, because dns_upService does nothing unless the state is 1.
    wub->yodDnsState = 1;
    list_t *l = wub->serviceList;
    // The list head is itself the end mark, so an empty list runs no turn. A service that fails is
    // logged and the rest still get their turn.
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l); s = s->forw)
        if (dns_upService(s, 1) != 0)
            dak_syslog(4, "%s: failed to add service <%s> location information", fn,
                       s->context != nullptr ? orEmpty(s->context->ServiceName) : "");
    return 0;
}

int dns_shutdownSDDNSServer(const char *host)
{
    static const char *fn = "dns_shutdownSDDNSServer";
    if (wub == nullptr || !wub->yodEnabled || wub->yodDnsState == 0)
        return 0;
    // State -1 is only put back to 0: the queue is left alone and no plug-in is called.
    if (wub->yodDnsState == -1) {
        wub->yodDnsState = 0;
        return 0;
    }
    pthread_mutex_lock(&wub->yodQueueMutex);
    // Updates that are still queued are dropped, so they do not follow the shutdown.
    while (void *r = popLink(wub->yodQueue))
        freeUpdateRequest(static_cast<yod_update_request *>(r));
    pthread_mutex_unlock(&wub->yodQueueMutex);
    // Cleared before the plug-ins are called, so publishing is off even if their shutdown fails.
    wub->yodDnsState = 0;
    // Unlike the startup, this waits until a plug-in call in progress has ended.
    pthread_mutex_lock(&wub->yodPluginMutex);
    int rc = yod_shutdown(host);
    pthread_mutex_unlock(&wub->yodPluginMutex);
    if (rc != 0) {
        dak_syslog(4, "%s: failed to delete service director dns server location information (%s). host: <%s>", fn,
                   yod_strerror(rc), orEmpty(host));
        return -1;
    }
    return 0;
}

// Each turn works on one request. A refused one stays in current and is offered again before the
// queue is looked at, so newer requests wait behind it and the plug-ins see the changes in the
// order they were made.
void *updateServiceThread(void *arg)
{
    static const char *fn = "updateServiceThread";
    auto *queue = static_cast<link_t *>(arg);
    yod_update_request *current = nullptr;
    for (;;) {
        if (current != nullptr) {
            // With a request in hand the queue is not needed, so only the flag is read.
            if (stopping())
                break;
        } else {
            if (int rc = pthread_mutex_lock(&wub->yodQueueMutex); rc != 0) {
                dak_syslog(3, "%s: call to acquire a mutex, dak_mutex_lock failed, return(%d), errno(%d)", fn, rc,
                           errno);
                continue;
            }
            // Tested under the queue mutex, which signalStop also takes, so a stop cannot slip in
            // unseen before the wait below.
            if (stopping()) {
                pthread_mutex_unlock(&wub->yodQueueMutex);
                break;
            }
            // New requests are pushed at the front: the oldest is at the back.
            current = static_cast<yod_update_request *>(dequeueLink(queue));
            if (current == nullptr) {
                // Idle: a new request or the stop wakes the wait early.
                struct timespec until = after(CLOCK_MONOTONIC, kPollMs);
                pthread_cond_timedwait(&yodWake, &wub->yodQueueMutex, &until);
                // The wait returns with the mutex held again. A signal, a timeout and a spurious
                // wakeup are treated alike: the loop starts over and looks at the queue.
                pthread_mutex_unlock(&wub->yodQueueMutex);
                continue;
            }
            // Released before the plug-in call, so the main thread can go on queueing while a
            // plug-in is slow.
            pthread_mutex_unlock(&wub->yodQueueMutex);
        }
        if (int rc = pthread_mutex_lock(&wub->yodPluginMutex); rc != 0) {
            dak_syslog(3, "%s: call to acquire a mutex, dak_mutex_lock failed, return(%d), errno(%d)", fn, rc, errno);
            freeUpdateRequest(current);
            current = nullptr;
            continue;
        }
        int rc = yod_update_service(current);
        // Released before the retry pause too, so that a startup or shutdown can get in between
        // two attempts.
        pthread_mutex_unlock(&wub->yodPluginMutex);
        if (rc != 0) {
            dak_syslog(4, "%s: failed to update service (%s) location information (%s). Retry in %d seconds.", fn,
                       current->serviceName, yod_strerror(rc), kRetrySeconds);
            // The stop flag is read again only after this pause of 5000 ms.
            kiv::server::statSleep(kRetrySeconds * 1000);
            continue;
        }
        dak_syslog(6, "%s: update service (%s) location information successfullly", fn, current->serviceName);
        freeUpdateRequest(current);
        current = nullptr;
    }
    // A stop during retries leaves an undelivered request here; after an idle stop it is null.
    freeUpdateRequest(current);
    return nullptr;
}

}  // extern "C"
