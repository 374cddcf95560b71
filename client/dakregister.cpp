// Registration of a handle with its callback table, unregistration, and the
// receiving thread that reads pushed events, dispatches them and keeps an idle
// connection alive.
#include <poll.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "channel/channel.h"
#include "client/copykit.h"
#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakrecover.h"
#include "client/libmem.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "wire/md_alloc.h"
#include "wire/recordkit.h"

namespace {

// Registers a handle with the master and keeps the confirmed record in h->registerreq, whose
// presence marks the handle as registered. When the caller's table asks for events, the recovery
// backup is built first and then a receiving thread starts. That thread reads messages under the
// handle mutex and passes them to dispatchMsg without it, which runs the callback and then updates
// the backup. An idle or broken connection leads the thread into kiv::recover. Unregistration
// drops the stored record after the master's answer, then ends the thread through h->closing.
constexpr int kOpRegister = 4;
constexpr int kOpRegisterExt = 129;
constexpr int kOpRegisterReply = 5;
constexpr int kOpRegisterMd = 313;
constexpr int kOpRegisterMdReply = 314;
constexpr int kOpUnregister = 6;
constexpr int kOpUnregisterReply = 7;
constexpr int kOpKeepAlive = 106;
constexpr int kFlagExtended = 2;
constexpr int kFlagMd = 4;
constexpr int kReplyVersionReclaims = 4;

// Range check of a registration's name and time value: 0 or the error number.
int checkRegistration(const dak_registerreq *reg, bool checkName)
{
    // A null name passes, since the reply can supply one; a name of exactly DAK_REG_MAX_NAME
    // characters still fits.
    if (checkName && reg->name != nullptr && strlen(reg->name) > DAK_REG_MAX_NAME)
        return 221;
    // minutes is checked just with the DAK_REG_TIMEVALUE flag; both 0 and DAK_REG_MAX_MINUTES are
    // accepted.
    if ((reg->flags & DAK_REG_TIMEVALUE) && (reg->minutes < 0 || reg->minutes > DAK_REG_MAX_MINUTES))
        return 39;
    return 0;
}

// Sends a registration as request op and waits for reply.
int sendRegistration(dak_handle_t *h, dak_registerreq *reg, int op, int reply, kiv::Reply *out)
{
    // The reply stays undecoded in out because the classic and the multi-dimensional reply carry
    // different elements.
    kiv::Call call{op, reply};
    return kiv::exchange(h, call, xdrsize_dak_registerreq(reg), &kiv::xdrProc<xdr_dak_registerreq>,
                         reg, out);
}

// The slots a classic registration keeps of the caller's table.
void copyClassicSlots(dak_callbacks_t *to, const dak_callbacks_t *from, int op, int flags)
{
    // The target comes zeroed from dak_doregister, so a slot left out here stays null and deliver
    // skips it. The multi-dimensional slots are left out altogether.
    to->addResource = from->addResource;
    to->reclaimForce = from->reclaimForce;
    to->containerStateChg = from->containerStateChg;
    to->userInfoUpdate = from->userInfoUpdate;
    to->hostStateChg = from->hostStateChg;
    to->connectionLost = from->connectionLost;
    to->reconnected = from->reconnected;
    to->recoveryFailed = from->recoveryFailed;
    to->usageUpdate = from->usageUpdate;
    if (op == kOpRegisterExt)
        to->reclaimForceExt = from->reclaimForceExt;
    // To get client data events the caller must pass DAK_REG_CLIENTDATA as well as the function.
    if (flags & DAK_REG_CLIENTDATA)
        to->clientDataNotify = from->clientDataNotify;
}

void *callbacker(void *arg);

// Runs the callback (when set) on the event record, then the backup update.
template <class T>
void deliver(dak_handle_t *h, int (*fn)(T *), void *content,
             int (*backup)(dak_handle_t *, const T *) = nullptr)
{
    // The callback's parameter type fixes T, so a case in dispatchMsg must pair the message code
    // with the callback for that record type.
    auto *rec = static_cast<T *>(content);
    if (fn != nullptr && rec != nullptr)
        fn(rec);
    // Runs without a callback too, so the reconnection compares against current data. The backup
    // gets the pointer as it is, null included, and sees the record as the callback left it.
    if (backup != nullptr)
        backup(h, rec);
}

// Resets the thread's state and starts it. False when it cannot be started.
bool startCallbacker(dak_handle_t *h)
{
    // Cleared before the thread exists: an earlier stopCallbacker may have left it at 1, and
    // callbacker would then return at its first check.
    h->closing = 0;
    if (dak_thread_create(&h->callbackerTid, callbacker, h) != 0) {
        h->callbackerValid = 0;
        return false;
    }
    h->callbackerValid = 1;
    return true;
}

// Ends and joins the receiving thread, unless the caller is that thread (a
// callback that unregisters: the thread ends itself at its next check).
void stopCallbacker(dak_handle_t *h)
{
    {
        kiv::MutexLock lock(&h->mutex);
        h->closing = 1;
    }
    // Joined with the mutex released: the thread needs it to see closing, so joining under the
    // lock would hang both.
    if (h->callbackerValid && !pthread_equal(h->callbackerTid, pthread_self())) {
        dak_thread_join(h->callbackerTid, nullptr);
        h->callbackerValid = 0;
    }
}

// Returns 1 when the whole header went out, 0 when it could not be encoded and -1 for a short or
// failed write. The receiving thread calls it with the mutex held.
int writeKeepAlive(dak_handle_t *h)
{
    struct header hdr;
    initheader(&hdr);
    hdr.operation = kOpKeepAlive;
    char buf[DAK_HEADER_LEN];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, DAK_HEADER_LEN, XDR_ENCODE);
    bool ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        return 0;
    int n = h->transport == 1 ? sslwriteblock(h->ssl, buf, DAK_HEADER_LEN)
                              : writeblock(h->fd, buf, DAK_HEADER_LEN);
    return n == DAK_HEADER_LEN ? 1 : -1;
}

// The connection is lost: report it, recover, report the outcome. False when the
// thread must end.
bool connectionLost(dak_handle_t *h, const dak_callbacks_t &cb)
{
    char *name;
    {
        kiv::MutexLock lock(&h->mutex);
        h->recovering = 1;
        // Copied under the mutex because the callbacks run without it and an unregistration may
        // free the stored record meanwhile. A missing name or a failed copy reaches the callbacks
        // as null.
        name = h->registerreq != nullptr && h->registerreq->name != nullptr
            ? strdup(h->registerreq->name)
            : nullptr;
    }
    if (cb.connectionLost != nullptr)
        cb.connectionLost(name);
    // Runs on the receiving thread without the mutex, so the loop reads no events until it
    // returns.
    int rc = kiv::recover(h);
    bool closing;
    {
        kiv::MutexLock lock(&h->mutex);
        h->recovering = 0;
        // Sampled in the same locked step that ends recovering, so a stop requested during the
        // recovery takes precedence over its result, success included.
        closing = h->closing != 0;
        if (closing)
            h->closing = 0;
    }
    bool goOn = false;
    if (closing) {
        // dak_close or dak_unregister is waiting for the thread: end without reports.
    } else if (rc != 0) {
        if (cb.recoveryFailed != nullptr)
            cb.recoveryFailed(name, rc);
    } else {
        if (cb.reconnected != nullptr) {
            cb.reconnected(name);
            kiv::MutexLock lock(&h->mutex);
            h->lastIO = kiv::clockNow();
            h->awaitingReply = 0;
        }
        goOn = true;
    }
    free(name);
    return goOn;
}

// Ends when closing is seen or when connectionLost returns false; a message, a quiet second or a
// successful recovery brings it round the loop again.
void *callbacker(void *arg)
{
    auto *h = static_cast<dak_handle_t *>(arg);
    dak_callbacks_t cb{};
    {
        kiv::MutexLock lock(&h->mutex);
        if (h->closing || h->registerreq == nullptr)
            return nullptr;
        // Copied by value, so connectionLost can still call its slots after dak_unregister has
        // freed the stored table.
        if (h->registerreq->callbacks != nullptr)
            cb = *h->registerreq->callbacks;
        h->lastIO = kiv::clockNow();
        h->awaitingReply = 0;
    }
    for (;;) {
        // The wait happens outside the mutex, leaving the handle free for requests, and its one
        // second limits how long a set closing goes unnoticed here.
        struct timeval wait = {1, 0};
        int ready = dak_select(h, &wait);
        // Saved at once, since taking the mutex may overwrite errno before the branch below tests
        // it.
        int waitErr = errno;
        pthread_mutex_lock(&h->mutex);
        if (h->closing) {
            pthread_mutex_unlock(&h->mutex);
            return nullptr;
        }
        bool lost = false;
        if (ready > 0) {
            struct timeval none = {0, 0};
            // Another thread may have taken the data between the wait and the lock. Polling again
            // with no timeout avoids a dak_read that would block while holding the mutex.
            if (dak_select(h, &none) <= 0) {
                pthread_mutex_unlock(&h->mutex);
                continue;
            }
            dak_message_t m{};
            int rc = dak_read(h, &m);
            if (rc == 0) {
                // dispatchMsg takes this mutex itself and runs user callbacks, so it must be
                // released first. The message is cleared right after the dispatch, so a callback
                // must copy what it wants to keep.
                pthread_mutex_unlock(&h->mutex);
                kiv::dispatchMsg(h, m.code, m.content);
                dak_clear_message(&m);
                continue;
            }
            // Result -2 brings nothing to dispatch but does not count as a lost connection; the
            // remaining non-zero results do.
            if (rc == -2) {
                pthread_mutex_unlock(&h->mutex);
                continue;
            }
            lost = true;
        } else if (ready == 0 || waitErr == EINTR) {
            // An interrupted wait is treated as a quiet second, so a signal does not start a
            // recovery. With a timeout of 60 and lastIO at 100, a pass at 159 waits on and one at
            // 160 goes on to the keep-alive.
            int timeout = h->libconf != nullptr ? h->libconf->readTimeout : 60;
            if (kiv::clockNow() - h->lastIO < timeout) {
                pthread_mutex_unlock(&h->mutex);
                continue;
            }
            // The keep-alive has had a full timeout without awaitingReply being cleared: sent at
            // 160 in the example above, it makes the connection count as lost at 220.
            if (h->awaitingReply) {
                lost = true;
            } else {
                int w = writeKeepAlive(h);
                if (w == 1) {
                    h->lastIO = kiv::clockNow();
                    h->awaitingReply = 1;
                }
                // A result of 0 leaves lastIO and awaitingReply alone, so the keep-alive is tried
                // again on the next quiet pass; -1 starts the recovery.
                if (w >= 0) {
                    pthread_mutex_unlock(&h->mutex);
                    continue;
                }
                lost = true;
            }
        } else {
            lost = true;
        }
        // Released before connectionLost, which locks the mutex again itself.
        pthread_mutex_unlock(&h->mutex);
        if (lost && !connectionLost(h, cb))
            return nullptr;
    }
}

// Classic registration shared by the three calls.
int dak_doregister(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                   dak_container_info_reply *containers, void *reclaims, int op)
{
    // reclaims may be null, as from dak_register; the reclaim element is then left undecoded.
    if (h == nullptr || reg == nullptr || allocs == nullptr || containers == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    {
        // One registration at a time: the record must be gone, as after dak_unregister, before a
        // new one is accepted.
        kiv::MutexLock lock(&h->mutex);
        if (h->registerreq != nullptr) {
            kiv::setErr(1);
            return -1;
        }
    }
    if (int err = checkRegistration(reg, true); err != 0) {
        kiv::setErr(err);
        return -1;
    }
    if (op == kOpRegisterExt)
        h->flags |= kFlagExtended;
    kiv::Reply reply;
    if (sendRegistration(h, reg, op, kOpRegisterReply, &reply) != 0)
        return -1;
    // The stored record is decoded from the reply, so it holds the values the master sent back and
    // shares no memory with reg.
    auto *held = static_cast<dak_registerreq *>(calloc(1, sizeof(dak_registerreq)));
    if (held == nullptr) {
        kiv::setErr(2);
        return -1;
    }
    // The elements are read in wire order, and the first that fails stops the rest.
    bool ok = kiv::decodeReply(reply, [&](XDR *x, header *hdr) {
        if (!kiv::xdrElement<xdr_dak_registerreq>(x, held, hdr)
            || !kiv::xdrElement<xdr_dak_allocation_info_reply>(x, allocs, hdr)
            || !kiv::xdrElement<xdr_dak_container_info_reply>(x, containers, hdr))
            return false;
        if (reclaims == nullptr)
            return true;
        // A reply below version 4 is taken as having no reclaim element: version 3 gives a zeroed
        // record, version 4 is decoded. Size and decoder follow op because reclaims arrives
        // untyped.
        if (hdr->version < kReplyVersionReclaims) {
            memset(reclaims, 0, op == kOpRegisterExt ? sizeof(dak_reclaim_ext_info_reply)
                                                     : sizeof(dak_reclaim_info_reply));
            return true;
        }
        return op == kOpRegisterExt
            ? kiv::xdrElement<xdr_dak_reclaim_ext_info_reply>(
                  x, static_cast<dak_reclaim_ext_info_reply *>(reclaims), hdr) != 0
            : kiv::xdrElement<xdr_dak_reclaim_info_reply>(
                  x, static_cast<dak_reclaim_info_reply *>(reclaims), hdr) != 0;
    });
    if (!ok) {
        struct header hdr;
        initheader(&hdr);
        // The decode may have stopped halfway, so what it filled in the held record and in both
        // caller records is released.
        kiv::xdrFree<xdr_dak_registerreq>(held, &hdr);
        free(held);
        dak_clear_allocationInfoReply(allocs);
        dak_clear_containerInfoReply(containers);
        return -1;
    }
    // A null table marks a registration without events; dispatchMsg returns -1 for it.
    held->callbacks = nullptr;
    bool wantsEvents = kiv::callbackRegged(reg->callbacks);
    if (wantsEvents) {
        held->callbacks = static_cast<dak_callbacks_t *>(
            log_calloc(1, sizeof(dak_callbacks_t), "dak_register3"));
        if (held->callbacks == nullptr) {
            dak_free_registerreq(held);
            kiv::setErr(2);
            return -1;
        }
        copyClassicSlots(held->callbacks, reg->callbacks, op, reg->flags);
    }
    // A caller that passed no name learns the one from the reply. The copy belongs to the caller,
    // and stays null when memory runs out.
    if (reg->name == nullptr && held->name != nullptr)
        reg->name = strdup(held->name);
    {
        // Stored before the thread starts, since callbacker returns at once when it finds no
        // registration.
        kiv::MutexLock lock(&h->mutex);
        h->registerreq = held;
    }
    if (!wantsEvents)
        return 0;
    // Built before the thread starts, because that thread changes the backup from then on and
    // building it later would race with delivered events.
    kiv::initRecoverData(h, allocs, containers);
    if (!startCallbacker(h)) {
        kiv::MutexLock lock(&h->mutex);
        dak_free_registerreq(h->registerreq);
        h->registerreq = nullptr;
        kiv::setErr(28);
        return -1;
    }
    return 0;
}

}  // namespace

namespace kiv {

bool isMDAPI(const dak_handle_t *h)
{
    return h != nullptr && (h->flags & kFlagMd) != 0;
}

// Decides whether a registration gets a callback table and a thread; one set slot among those
// tested is enough.
bool callbackRegged(const dak_callbacks_t *cb)
{
    return cb != nullptr
        && (cb->addResource || cb->reclaimForce || cb->containerStateChg || cb->hostStateChg
            || cb->connectionLost || cb->reconnected || cb->recoveryFailed || cb->reclaimForceExt
            || cb->clientDataNotify);
}

bool callbackRegged_md(const dak_callbacks_t *cb)
{
    return cb != nullptr
        && (cb->addResource || cb->reclaimForce || cb->containerStateChg || cb->hostStateChg
            || cb->connectionLost || cb->reconnected || cb->recoveryFailed || cb->allocUnitUpdateMDS
            || cb->addResourceMDS || cb->reclaimForceMDS || cb->recoverMDS);
}

// Routes a message by its code, with the mutex released while callback and backup run. Returns -1
// for a null handle or one without a callback table, otherwise 0, also for an unknown code; the
// results of callback and backup are dropped.
int dispatchMsg(dak_handle_t *h, int code, void *content)
{
    if (h == nullptr)
        return -1;
    dak_callbacks_t cb;
    {
        MutexLock lock(&h->mutex);
        if (h->registerreq == nullptr || h->registerreq->callbacks == nullptr)
            return -1;
        // A snapshot, so a callback may unregister the handle, which frees the stored table, while
        // this dispatch still uses its slots.
        cb = *h->registerreq->callbacks;
    }
    dak_syslog(LOG_DEBUG, "dispatchMsg: received message code= %d", code);
    switch (code) {
    case DAK_MSG_ALLOCREPLY:
        deliver(h, cb.addResource, content, addAllocBackup);
        break;
    // The classic reclaims change no backup here; the separate codes DAK_MSG_RECLAIM_BACKUP and
    // DAK_MSG_RECLAIM_EXT_BACKUP do that.
    case DAK_MSG_RECLAIM:
        deliver(h, cb.reclaimForce, content);
        break;
    case DAK_MSG_CONTAINER_STATE:
        deliver(h, cb.containerStateChg, content, containerStateChgBackup);
        break;
    case DAK_MSG_HOST_STATE:
        deliver(h, cb.hostStateChg, content, hostStateChgBackup);
        break;
    case DAK_MSG_RECLAIM_EXT:
        deliver(h, cb.reclaimForceExt, content);
        break;
    case DAK_MSG_CLIENTDATA:
        deliver(h, cb.clientDataNotify, content);
        break;
    case DAK_MSG_USERINFO:
        if (auto *u = static_cast<containerUserInfoUpdate *>(content); u != nullptr) {
            dak_syslog(LOG_DEBUG, "content of msg is:");
            dak_syslog(LOG_DEBUG,
                       "userInfo->containerId: %s, userInfo->clientName: %s, userInfo->userInfo: %s",
                       logText(u->containerId), logText(u->clientName), logText(u->userInfo));
        }
        deliver(h, cb.userInfoUpdate, content, containerUserInfoChgBackup);
        break;
    case DAK_MSG_ALLOCREPLY_MD:
        deliver(h, cb.addResourceMDS, content, addAllocBackupMD);
        break;
    case DAK_MSG_UNITUPDATE_MD:
        deliver(h, cb.allocUnitUpdateMDS, content, updateAllocBackupMD);
        break;
    case DAK_MSG_RECLAIM_MD:
        deliver(h, cb.reclaimForceMDS, content, reclaimAllocBackupMD);
        break;
    case DAK_MSG_RECOVERY_MD:
        deliver(h, cb.recoverMDS, content);
        break;
    case DAK_MSG_USAGE:
        deliver(h, cb.usageUpdate, content);
        break;
    // No callback runs for the handle's own frees and releases; the backup alone is updated.
    case DAK_MSG_ALLOCFREE_MD:
        doAllocMDFreeBackup(h, static_cast<kiv_allocfreereq_md *>(content));
        break;
    case DAK_MSG_RELEASE_MD:
        doAllocMDReleaseBackup(h, static_cast<kiv_releasereq_md *>(content));
        break;
    case DAK_MSG_RECLAIM_BACKUP:
    case DAK_MSG_RECLAIM_EXT_BACKUP:
        reclaimAllocBackup(h, content);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace kiv

extern "C" {

int dak_register(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                 dak_container_info_reply *containers)
{
    return dak_doregister(h, reg, allocs, containers, nullptr, kOpRegister);
}

int dak_register2(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                  dak_container_info_reply *containers, dak_reclaim_info_reply *reclaims)
{
    return dak_doregister(h, reg, allocs, containers, reclaims, kOpRegister);
}

int dak_register3(dak_handle_t *h, dak_registerreq *reg, dak_allocation_info_reply *allocs,
                  dak_container_info_reply *containers, dak_reclaim_ext_info_reply *reclaims)
{
    return dak_doregister(h, reg, allocs, containers, reclaims, kOpRegisterExt);
}

// On success *result owns the allocations, containers and reclaims of the reply; on failure it is
// left untouched. Unlike the classic calls, this one checks no name length.
int kiv_register_md(dak_handle_t *h, dak_registerreq *reg, kiv_recoveryinfo_md **result)
{
    if (h == nullptr || reg == nullptr || result == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    {
        kiv::MutexLock lock(&h->mutex);
        if (h->registerreq != nullptr) {
            kiv::setErr(1);
            return -1;
        }
    }
    auto *info = static_cast<kiv_recoveryinfo_md *>(calloc(1, sizeof(kiv_recoveryinfo_md)));
    if (info == nullptr) {
        kiv::setErr(2);
        return -1;
    }
    if (int err = checkRegistration(reg, false); err != 0) {
        free(info);
        kiv::setErr(err);
        return -1;
    }
    h->flags |= kFlagMd;
    kiv::Reply reply;
    if (sendRegistration(h, reg, kOpRegisterMd, kOpRegisterMdReply, &reply) != 0) {
        free(info);
        // Error 26 replaces the number of the failed exchange, unless that was 2 or 3 or reply 314
        // did arrive.
        if (dak_errno != 2 && dak_errno != 3 && reply.hdr.operation != kOpRegisterMdReply)
            kiv::setErr(26);
        return -1;
    }
    kiv_registerreq *held = kiv_alloc_registerreq_md();
    if (held == nullptr) {
        free(info);
        return -1;
    }
    // Zeroed so that releaseDecoded can run after a decode that stopped halfway.
    kiv_allocation_md_info_reply allocs{};
    dak_container_info_reply containers{};
    kiv_reclaim_md_info_reply reclaims{};
    bool ok = kiv::decodeReply(reply, [&](XDR *x, header *hdr) {
        return kiv::xdrElement<xdr_kiv_registerreq>(x, held, hdr)
            && kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(x, &allocs, hdr)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &containers, hdr)
            && kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(x, &reclaims, hdr);
    });
    struct header fh;
    initheader(&fh);
    auto releaseDecoded = [&] {
        kiv::xdrFree<xdr_kiv_allocation_md_info_reply>(&allocs, &fh);
        dak_clear_containerInfoReply(&containers);
        kiv::xdrFree<xdr_kiv_reclaim_md_info_reply>(&reclaims, &fh);
    };
    // The stored registration has the classic record's layout.
    auto *stored = static_cast<dak_registerreq *>(calloc(1, sizeof(dak_registerreq)));
    // Both failures share one path; error 2 is set just for the failed calloc, so a decode failure
    // is not reported as lack of memory.
    if (!ok || stored == nullptr) {
        if (ok)
            kiv::setErr(2);
        free(held->name);
        free(held->description);
        kiv_free_registerreq_md(held);
        free(stored);
        releaseDecoded();
        free(info);
        return -1;
    }
    bool wantsEvents = kiv::callbackRegged_md(reg->callbacks);
    if (wantsEvents)
        *held->callbacks = *reg->callbacks;
    *stored = dak_registerreq{held->name, held->description, held->callbacks, held->flags,
                              held->minutes};
    // Frees the shell alone: its strings and callback table now belong to stored.
    free(held);
    if (reg->name == nullptr && stored->name != nullptr)
        reg->name = strdup(stored->name);

    // The allocation and reclaim arrays move into info, so releaseDecoded must not run from here
    // on.
    info->allocationCount = allocs.allocationCount;
    info->allocations = allocs.allocations;
    info->reclaimCount = reclaims.reclaimCount;
    info->reclaims = reclaims.reclaims;
    // info holds an array of pointers, so the containers are copied and the decoded ones cleared.
    // A null array, for no containers or no memory, gets the count 0, which keeps the two
    // consistent.
    info->containers = kiv::dup_dak_container_array(containers.containerCount, containers.containers);
    info->containerCount = info->containers != nullptr ? containers.containerCount : 0;
    dak_clear_containerInfoReply(&containers);
    {
        kiv::MutexLock lock(&h->mutex);
        h->registerreq = stored;
    }
    if (wantsEvents) {
        kiv::initRecoverData_md(h, info);
        if (!startCallbacker(h)) {
            {
                kiv::MutexLock lock(&h->mutex);
                dak_free_registerreq(h->registerreq);
                h->registerreq = nullptr;
            }
            // Frees the arrays moved in from the reply as well.
            kiv_free_recoveryinfo_md(info);
            kiv::setErr(28);
            return -1;
        }
    }
    *result = info;
    return 0;
}

// The local registration is dropped after the master's reply. When the exchange fails, this
// function leaves registration and thread in place, so the call can be repeated.
int dak_unregister(dak_handle_t *h)
{
    if (h == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    char *name = nullptr;
    {
        kiv::MutexLock lock(&h->mutex);
        if (h->registerreq == nullptr) {
            kiv::setErr(19);
            return -1;
        }
        if (!kiv::dupStr(&name, h->registerreq->name)) {
            kiv::setErr(2);
            return -1;
        }
    }
    kiv::Reply reply;
    int rc = kiv::exchangeWith(h, kiv::Call{kOpUnregister, kOpUnregisterReply},
                               kiv::xdrsizeString(name),
                               [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }, &reply);
    free(name);
    if (rc != 0)
        return -1;
    {
        // The registration goes before the thread is stopped, so an event read in between finds no
        // table and dispatchMsg ignores it. Clearing flags lets the handle be registered anew in
        // either style.
        kiv::MutexLock lock(&h->mutex);
        dak_free_registerreq(h->registerreq);
        h->registerreq = nullptr;
        h->flags = 0;
    }
    // Called from within a callback, this just sets closing, and the loop ends once that callback
    // has returned.
    stopCallbacker(h);
    return 0;
}

// Accepts null. The strings and the callback table are freed too, so they must come from the heap;
// a record with literal strings must not be passed.
void dak_free_registerreq(dak_registerreq *reg)
{
    if (reg == nullptr)
        return;
    free(reg->name);
    free(reg->description);
    free(reg->callbacks);
    free(reg);
}

void dak_free_containerId(char *containerId)
{
    free(containerId);
}

}  // extern "C"
