// The subscription to the controller's pushed state changes and its listener thread.
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "channel/ssl.h"
#include "controller/libwub.h"
#include "controller/libwub_internal.h"
#include "foundation/libthread.h"

namespace {

constexpr int kOpSubscribe = 16;
constexpr int kOpServiceChange = 20;
constexpr int kOpInstanceChange = 21;
constexpr int kListenerWaitMs = 1000;  // how soon a stop request is seen

bool tlsPending(wub_handle_t *h)
{
    return h->useTLS && h->tlsConnection != nullptr && SSL_pending(h->tlsConnection) > 0;
}

// Whether a message can be read: data decrypted already, or the socket readable or
// failed. -1 on a poll error.
int readable(wub_handle_t *h, int timeoutMs)
{
    if (tlsPending(h))
        return 1;
    for (;;) {
        struct pollfd p = {h->sock, POLLIN | POLLPRI, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// Decodes a pushed record and hands it to the callback; false when it does not
// decode, so that no callback ever sees a partly decoded record.
template <auto Codec, class Record, class Clear>
bool deliver(const header &hdr, char *body, void (*callback)(Record *), Clear clear)
{
    Record rec{};
    if (!kiv::wubc::decodeBody(hdr, body, [&](XDR *x, header *) { return Codec(x, &rec) != 0; }))
        return false;
    if (callback != nullptr)
        callback(&rec);
    clear(&rec);
    return true;
}

// Reads one message under the mutex, the header and then the body, so that a stop
// request is never taken in the middle of one. A message whose bytes stop coming for
// the read time-out gives the connection up, as a lost one: the mutex is never held
// that long without a byte arriving. False when the listener must end.
bool listenOnce(wub_handle_t *h)
{
    using kiv::wubc::ReadResult;
    int r = readable(h, kListenerWaitMs);
    if (r < 0)
        return false;
    char head[DAK_HEADER_LEN];
    kiv::wubc::MessageClock clock{};
    {
        kiv::MutexLock lock(&h->listenerMutex);
        if (h->stopListening)
            return false;
        if (readable(h, 0) <= 0)
            return true;
        clock = kiv::wubc::messageClock();
        if (kiv::wubc::readMessagePart(h, head, DAK_HEADER_LEN, clock) != ReadResult::Done)
            return false;
    }
    header hdr;
    XDR x;
    xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_DECODE);
    bool ok = xdr_header(&x, &hdr);
    xdr_destroy(&x);
    if (!ok || hdr.length > CHAN_MAX_BODY)
        return false;
    if (hdr.length < 1)
        return true;
    char *body = static_cast<char *>(std::malloc(static_cast<size_t>(hdr.length)));
    if (body == nullptr)
        return false;
    {
        kiv::MutexLock lock(&h->listenerMutex);
        ok = kiv::wubc::readMessagePart(h, body, hdr.length, clock) == ReadResult::Done;
    }
    if (ok && hdr.operation == kOpServiceChange)
        ok = deliver<xdr_wub_service_statechange>(hdr, body, h->callbacks->serviceStateChange,
                                                  wub_clear_service_statchange);
    else if (ok && hdr.operation == kOpInstanceChange)
        ok = deliver<xdr_wub_service_instance_statechange>(
            hdr, body, h->callbacks->instanceStateChange, wub_clear_service_instance_statechange);
    std::free(body);
    return ok;
}

void *listenNotification(void *arg)
{
    auto *h = static_cast<wub_handle_t *>(arg);
    while (listenOnce(h)) {
    }
    kiv::MutexLock lock(&h->listenerMutex);
    h->listenerDone = 1;
    return nullptr;
}

}  // namespace

extern "C" {

wub_handle_t *wub_subscribe(wub_notify_callbacks *callbacks)
{
    if (callbacks == nullptr) {
        wuberrno = 1;
        return nullptr;
    }
    kiv::wubc::Request rq;
    if (!rq.build(kOpSubscribe, 0, nullptr))
        return nullptr;
    header reply;
    wub_handle_t *h = nullptr;
    if (callwub(rq.data(), rq.length(), &reply, nullptr, kOpSubscribe + 1, &h) != 0)
        return nullptr;
    if (reply.status != 0) {
        wuberrno = reply.status;
        closeHandle(h);
        return nullptr;
    }
    h->listenerValid = 0;
    h->stopListening = 0;
    h->listenerDone = 0;
    h->callbacks = static_cast<wub_notify_callbacks *>(std::malloc(sizeof(wub_notify_callbacks)));
    if (h->callbacks == nullptr) {
        wuberrno = 2;
        closeHandle(h);
        return nullptr;
    }
    *h->callbacks = *callbacks;
    dak_mutex_create(&h->listenerMutex);
    h->listenerMutexValid = 1;
    if (dak_thread_create(&h->listener, listenNotification, h) != 0) {
        wuberrno = 26;
        dak_mutex_destroy(&h->listenerMutex);
        h->listenerMutexValid = 0;
        closeHandle(h);
        return nullptr;
    }
    h->listenerValid = 1;
    wuberrno = 0;
    return h;
}

void wub_unsubscribe(wub_handle_t *h)
{
    if (h == nullptr)
        return;
    if (h->listenerMutexValid) {
        {
            kiv::MutexLock lock(&h->listenerMutex);
            h->stopListening = 1;
        }
        if (h->listenerValid)
            dak_thread_join(h->listener, nullptr);
        dak_mutex_destroy(&h->listenerMutex);
    }
    closeHandle(h);
}

int wub_checknotification(wub_handle_t *h)
{
    if (h == nullptr || !h->listenerMutexValid)
        return 0;
    kiv::MutexLock lock(&h->listenerMutex);
    return h->listenerDone ? -1 : 0;
}

}  // extern "C"
