// The service queries: one service or all of them (operation 8), every service of a
// service group (50) and the filtered query with its instance selection (26). Each
// visible service's definition and run-time state is copied into reply records
// that share their strings with the service model; services the user may not view
// are left out. Nothing in the model is changed by a query: the service credential
// is kept out of a reply by giving it a copy of each environment without the
// credential entry.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/chanlimits.h"
#include "client/dakmeta.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "controller/wuberr.h"
#include "foundation/auditlog.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::nameOf;

constexpr int kNoMemory = 2;
constexpr int kXdr = 3;
constexpr int kNoService = 6;
constexpr int kNoGroupView = 111;
constexpr int kNoGroup = 114;
constexpr int kNoPrivilege = 129;
constexpr const char *kView = "KIV_SERVICE_VIEW";
constexpr const char *kGroupView = "KIV_SERVICEGROUP_VIEW";
constexpr const char *kCredential = "KIV_SERVICE_CREDENTIAL";

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

template <class T>
T *zeroed(size_t n)
{
    return static_cast<T *>(kiv::server::gcalloc(n > 0 ? n : 1, sizeof(T)));
}

template <class T, class Fn>
void eachOf(list_t *l, Fn fn)
{
    if (l == nullptr)
        return;
    for (auto *e = reinterpret_cast<T *>(l->forw); e != reinterpret_cast<T *>(l); e = e->forw)
        fn(e);
}

// ---- Keeping the credential out ----------------------------------------------

bool isCredential(const char *entry)
{
    size_t n = std::strlen(kCredential);
    return entry != nullptr && std::strncmp(entry, kCredential, n) == 0 && (entry[n] == '=' || entry[n] == '\0');
}

// The blocks a reply made besides its records: context copies whose activities
// carry no credential entry. Freed with the reply; what they point to stays the
// service's.
class Copies {
public:
    Copies() = default;
    Copies(const Copies &) = delete;
    Copies &operator=(const Copies &) = delete;
    ~Copies()
    {
        for (void *p : blocks_)
            std::free(p);
    }
    // Points ctx (a copy of a service's context) at copies of its activities from
    // which every credential entry is left out.
    void hide(wub_service_context *ctx)
    {
        if (!ctx->NeedCredential || ctx->instanceDefs == nullptr || ctx->instanceDefCount <= 0)
            return;
        auto **defs = keep(zeroed<wub_service_instance_def *>(static_cast<size_t>(ctx->instanceDefCount) + 1));
        for (int i = 0; i < ctx->instanceDefCount; i++) {
            const wub_service_instance_def *from = ctx->instanceDefs[i];
            if (from == nullptr)
                continue;
            auto *def = keep(zeroed<wub_service_instance_def>(1));
            *def = *from;
            if (from->activity != nullptr) {
                auto *act = keep(zeroed<dak_container_spec>(1));
                *act = *from->activity;
                act->env = keep(zeroed<char *>(static_cast<size_t>(std::max(act->envNum, 0)) + 1));
                act->envNum = 0;
                for (int k = 0; k < from->activity->envNum; k++)
                    if (!isCredential(from->activity->env[k]))
                        act->env[act->envNum++] = from->activity->env[k];
                def->activity = act;
            }
            defs[i] = def;
        }
        ctx->instanceDefs = defs;
    }
    // A context to send in place of the service's own: the service's when it holds
    // no credential, else a hidden copy.
    wub_service_context *contextFor(wub_service_context *own)
    {
        if (own == nullptr || !own->NeedCredential)
            return own;
        auto *c = keep(zeroed<wub_service_context>(1));
        *c = *own;
        hide(c);
        return c;
    }

private:
    template <class T>
    T *keep(T *p)
    {
        blocks_.push_back(p);
        return p;
    }
    std::vector<void *> blocks_;
};

// ---- Reading ahead ------------------------------------------------------------------

void prefetchBytes(const void *p, size_t bytes)
{
    if (p == nullptr)
        return;
    for (size_t at = 0; at < bytes; at += 64)
        __builtin_prefetch(static_cast<const char *>(p) + at);
}

// Starts loading, some services ahead of the one being encoded, what the fill and
// the codecs of a service read: the definitions of thousands of services lie far
// apart in memory, and waiting for each of their blocks in turn would be most of a
// large query's time. Each step reads only what an earlier step asked for, so the
// steps run at different distances: the record, then its definition blocks, then
// what those point to. A prefetch never faults, whatever it is given.
void readAhead(const std::vector<wub_service_t *> &services, size_t i)
{
    size_t n = services.size();
    if (i + 8 < n)
        prefetchBytes(services[i + 8], sizeof(wub_service_t));
    if (i + 6 < n) {
        const wub_service_t *s = services[i + 6];
        prefetchBytes(s->context, sizeof(wub_service_context));
        prefetchBytes(s->policy, sizeof(wub_service_policy));
        prefetchBytes(s->siList, sizeof(list_t));
        prefetchBytes(s->groupNames, sizeof(list_t));
        prefetchBytes(s->networkPolicy, 64);
    }
    if (i + 4 < n) {
        const wub_service_t *s = services[i + 4];
        // A definition's text is some kilobytes; past its end is harmless.
        prefetchBytes(s->xmlText, 2048);
        if (const wub_service_context *c = s->context) {
            prefetchBytes(c->ServiceName, 64);
            prefetchBytes(c->Description, 64);
            prefetchBytes(c->InstanceToSlotRatio, 64);
            prefetchBytes(c->Type, 64);
            prefetchBytes(c->AllocationSpecification, sizeof(dak_allocreq));
            prefetchBytes(c->instanceDefs, 64);
            prefetchBytes(c->allocationRequestMd, 128);
        }
    }
    auto defs = [&](size_t at, auto &&each) {
        const wub_service_context *c = services[at]->context;
        if (c == nullptr || c->instanceDefs == nullptr)
            return;
        for (int k = 0; k < c->instanceDefCount && k < 2; k++)
            if (c->instanceDefs[k] != nullptr)
                each(c->instanceDefs[k]);
    };
    if (i + 3 < n)
        defs(i + 3, [](const wub_service_instance_def *d) { prefetchBytes(d, sizeof(*d)); });
    if (i + 2 < n)
        defs(i + 2, [](const wub_service_instance_def *d) { prefetchBytes(d->activity, sizeof(dak_container_spec)); });
    if (i + 1 < n)
        defs(i + 1, [](const wub_service_instance_def *d) {
            const dak_container_spec *a = d->activity;
            if (a == nullptr)
                return;
            for (const char *t : {a->command, a->execUser, a->workingDir, a->jobController, a->jobMonitor,
                                  a->commandExtra, a->stdOutFile, a->stdErrFile, a->preCommand, a->postCommand,
                                  a->cleanupCommand, a->containerType})
                prefetchBytes(t, 64);
            prefetchBytes(a->env, 64);
            prefetchBytes(d->hostType, 64);
        });
}

// ---- Releasing reply records (only what the fill functions allocated) ------------

void releaseAllocInfo(wub_service_alloc_info *a)
{
    std::free(a->hosts);
    for (int i = 0; i < a->blockedHostCount; i++)
        std::free(a->blockedHosts[i]);
    std::free(a->blockedHosts);
    *a = wub_service_alloc_info{};
}

void releaseInfo(wub_service_info *info)
{
    std::free(info->instances);
    std::free(info->groups);
    releaseAllocInfo(&info->allocInfo);
}

void releaseInfo2(wub_service_info2 *info)
{
    for (int i = 0; i < info->instanceCount; i++)
        std::free(info->instances[i]);
    std::free(info->instances);
    std::free(info->stateCounts);
    if (info->allocInfo != nullptr) {
        releaseAllocInfo(info->allocInfo);
        std::free(info->allocInfo);
    }
    std::free(info);
}

// ---- Reply ----------------------------------------------------------------------

// The header and the count that come before a reply's elements.
constexpr size_t kReplyHead = DAK_HEADER_LEN + 4;

// An element's bytes at most: its length word, then its record of `bound` bytes at
// most (its size routine).
size_t elementBound(int bound)
{
    return 4 + static_cast<size_t>(bound > 0 ? bound : 0);
}

// Room in the budget of queued bytes for a whole reply of `bytes` bytes at most,
// asked once, before anything is built (a reply under the small size has it at
// once). Without it nothing is built: the request is handed back to the channel,
// waits unread and runs again once the room is given. A request that runs again
// asks for the size its reply has then, which the room given covers unless its
// services grew meanwhile.
bool roomForReply(const char *fn, const char *what, chanRecord *chan, size_t bytes)
{
    const long long want = static_cast<long long>(std::min<size_t>(bytes, LLONG_MAX));
    if (kiv::chanReserve(chan, want))
        return true;
    dak_syslog(7, "%s: %s of %lld bytes waits for %s", fn, what, want,
               kiv::chanWaitsForRoom(chan) ? "room" : "its turn among the large replies");
    return false;
}

// The bytes of a reply of these services at most; the bound of each service's
// record (its size routine's, -1: the service is left out) in *sizes. What the
// definitions add is kept with the services, so that this reads the run-time state
// only, not the definitions of thousands of services once more.
template <class Size>
size_t replySize(const std::vector<wub_service_t *> &services, Size &&size, std::vector<int> *sizes)
{
    sizes->assign(services.size(), -1);
    size_t whole = kReplyHead;
    const size_t n = services.size();
    for (size_t i = 0; i < n; i++) {
        if (i + 8 < n)
            prefetchBytes(services[i + 8], sizeof(wub_service_t));
        if (i + 4 < n) {
            prefetchBytes(services[i + 4]->siList, sizeof(list_t));
            prefetchBytes(services[i + 4]->groupNames, sizeof(list_t));
        }
        int bound = size(services[i]);
        (*sizes)[i] = bound;
        if (bound >= 0)
            whole += elementBound(bound);
    }
    return whole;
}

// A reply whose body is a count and then one element per record, encoded record by
// record. Its bytes are those of the whole reply sized and encoded at once; but each
// record is filled, encoded and released while its service's definition is still
// in the cache, where the whole reply would read every definition of thousands of
// services once more after filling them all. The bytes go into pieces of the
// heap's ordinary size, which the channel sends one after the other, where one
// buffer of tens of megabytes would be fresh memory from the system (a page fault
// every 4 KiB) for every reply; a channel whose messages are wrapped one by one gets
// them joined into one buffer. Its room in the budget was asked before it was begun.
class ElementReply {
public:
    ElementReply(int operation, int status, chanRecord *chan) : chan_(chan)
    {
        initheader(&hdr_);
        hdr_.operation = operation;
        hdr_.status = status;
        // What the codecs see: the newest form, as for any encoded message.
        hdr_.version = DAK_PROTOCOL_VERSION;
    }
    ElementReply(const ElementReply &) = delete;
    ElementReply &operator=(const ElementReply &) = delete;
    ~ElementReply()
    {
        for (Piece &p : pieces_)
            std::free(p.data);
    }

    // Appends one record of `size` bytes at most (its size routine); false once
    // memory ran out or the codec failed, after which nothing is sent.
    template <auto Codec, class R>
    bool add(R *rec, int size)
    {
        if (failed_)
            return false;
        size_t need = elementBound(size);
        if (total_ + need > static_cast<size_t>(INT_MAX)) {
            noMemory_ = failed_ = true;
            return false;
        }
        if (!room(std::min(need, kPiece))) {
            noMemory_ = failed_ = true;
            return false;
        }
        // An element larger than what is left of the piece is encoded aside first.
        Piece &cur = pieces_.back();
        bool inPlace = need <= kPiece - cur.length;
        if (!inPlace)
            scratch_.resize(need);
        char *at = inPlace ? cur.data + cur.length : scratch_.data();
        // Zeroed like the whole reply's buffer, in case a codec leaves a byte unwritten.
        std::memset(at, 0, need);
        XDR x;
        xdrmem_create(&x, at, static_cast<u_int>(need), XDR_ENCODE);
        bool ok = kiv::xdrElement<Codec>(&x, rec, &hdr_) != 0;
        size_t used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (!ok) {
            failed_ = true;
            return false;
        }
        if (inPlace)
            cur.length += used;
        else if (!append(at, used)) {
            noMemory_ = failed_ = true;
            return false;
        }
        total_ += used;
        count_++;
        return true;
    }

    // Writes header and count, and queues the reply on the channel, which takes the
    // pieces over; nothing is sent when a record could not be added.
    void send(const char *fn, const char *what)
    {
        if (!failed_ && !room(0))
            noMemory_ = failed_ = true;
        if (noMemory_) {
            dak_syslog(3, "%s: failed to allocate %d bytes for the reply (status %d)", fn,
                       static_cast<int>(std::min<size_t>(total_, INT_MAX)), kNoMemory);
            return;
        }
        if (failed_) {
            dak_syslog(3, "%s: failed to encode %s", fn, what);
            return;
        }
        hdr_.length = static_cast<int>(total_ - DAK_HEADER_LEN);
        XDR x;
        xdrmem_create(&x, pieces_.front().data, kReplyHead, XDR_ENCODE);
        bool ok = xdr_header(&x, &hdr_) && xdr_int(&x, &count_);
        xdr_destroy(&x);
        if (!ok) {
            dak_syslog(3, "%s: failed to encode %s", fn, what);
            return;
        }
        if ((chan_->flags & CHAN_FLAG_AUTH) && pieces_.size() > 1 && !join()) {
            dak_syslog(3, "%s: failed to allocate %d bytes for the reply (status %d)", fn, static_cast<int>(total_),
                       kNoMemory);
            return;
        }
        // The pieces go out as one stream of full segments: each one written at once
        // would otherwise end in a small segment that holds the next back until the
        // peer acknowledges it.
        bool cork = pieces_.size() > 1 && chan_->secType == 0 && chan_->sock >= 0;
        int on = 1;
        if (cork)
            setsockopt(chan_->sock, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
        for (Piece &p : pieces_) {
            if (p.length == 0)
                continue;
            if (_chanEnque_(chan_, p.data, static_cast<int>(p.length)) < 0)
                break;
            p.data = nullptr;
        }
        int off = 0;
        if (cork)
            setsockopt(chan_->sock, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    }

private:
    // Below the size from which the heap maps fresh memory for each allocation.
    static constexpr size_t kPiece = 64 * 1024;

    struct Piece {
        char *data;
        size_t length;
    };

    // A current piece with at least `want` bytes left (the first one starts with the
    // room of the header and the count).
    bool room(size_t want)
    {
        if (!pieces_.empty() && kPiece - pieces_.back().length >= want)
            return true;
        auto *data = static_cast<char *>(std::malloc(kPiece));
        if (data == nullptr)
            return false;
        pieces_.push_back(Piece{data, pieces_.empty() ? kReplyHead : 0});
        return true;
    }

    bool append(const char *data, size_t n)
    {
        while (n > 0) {
            if (!room(1))
                return false;
            Piece &cur = pieces_.back();
            size_t take = std::min(n, kPiece - cur.length);
            std::memcpy(cur.data + cur.length, data, take);
            cur.length += take;
            data += take;
            n -= take;
        }
        return true;
    }

    // The pieces as one buffer.
    bool join()
    {
        auto *all = static_cast<char *>(std::malloc(total_));
        if (all == nullptr)
            return false;
        size_t at = 0;
        for (Piece &p : pieces_) {
            std::memcpy(all + at, p.data, p.length);
            at += p.length;
            std::free(p.data);
        }
        pieces_.assign(1, Piece{all, total_});
        return true;
    }

    chanRecord *chan_;
    struct header hdr_;
    std::vector<Piece> pieces_;
    std::vector<char> scratch_;
    size_t total_ = kReplyHead;  // the header and the count come first
    int count_ = 0;
    bool failed_ = false;
    bool noMemory_ = false;
};

void auditQuery(chanRecord *chan, const char *name, int status)
{
    if (!wub->WUB_AUDIT_LOG)
        return;
    const char *object = empty(name) ? "ALL" : name;
    if (status == 0) {
        log_audit(4, getuser(chan), 4, object, 61, nullptr);
        return;
    }
    char detail[256];
    std::snprintf(detail, sizeof(detail), "DETAIL: %s", wub_strerror(status));
    log_audit(4, getuser(chan), 4, object, 62, detail);
}

// Whether the user may view the one service: 0 with allowed set, or the check's code.
int viewOne(chanRecord *chan, wub_service_t *s, int *allowed)
{
    *allowed = 0;
    return checkRbacPermission(chan, &s, 1, kView, allowed);
}

// The group check of the group queries: 0, the check's code or 111.
int groupViewStatus(const char *fn, chanRecord *chan)
{
    int allowed = 0;
    int rc = checkSrvgrpPermission(chan, kGroupView, &allowed);
    if (rc != 0) {
        dak_syslog(3, "%s: fail to check user permission", fn);
        return rc;
    }
    if (!allowed) {
        dak_syslog(3, "%s: user has no <%s> permission", fn, kGroupView);
        return kNoGroupView;
    }
    return 0;
}

// The members of a group that exist and may be viewed, in member order; a refusal
// only leaves the member out. Null with the status when the group is unknown.
bool viewableMembers(const char *fn, chanRecord *chan, const char *groupName, const char *noMemberText,
                     std::vector<wub_service_t *> *out, int *status)
{
    wub_srvgrp_t *g = getServiceGroup(groupName);
    if (g == nullptr) {
        dak_syslog(4, "%s: specified an unregistered service group <%s>", fn, groupName);
        *status = kNoGroup;
        return false;
    }
    if (g->ServiceList == nullptr || g->ServiceList->count == 0) {
        dak_syslog(6, noMemberText, fn, groupName);
        return true;
    }
    eachOf<wub_service_name_t>(g->ServiceList, [&](wub_service_name_t *m) {
        if (m->name == nullptr)
            return;
        wub_service_t *s = getService(m->name);
        if (s == nullptr) {
            dak_syslog(4, "%s: service <%s> in service group <%s> does not exist", fn, m->name, groupName);
            return;
        }
        int allowed = 0;
        int rc = viewOne(chan, s, &allowed);
        if (rc == 0 && !allowed)
            dak_syslog(4, "%s: client <%s> does not have permission to view service <%s> in service group <%s>", fn,
                       chan->who, m->name, groupName);
        if (rc == 0 && allowed)
            out->push_back(s);
    });
    *status = 0;
    return true;
}

// One named service that the user may view; null with the status otherwise.
wub_service_t *viewableService(const char *fn, chanRecord *chan, const char *name, int unknownLevel, int *status)
{
    wub_service_t *s = getService(name);
    if (s == nullptr) {
        dak_syslog(unknownLevel, "%s: service <%s> does not exist", fn, name);
        *status = kNoService;
        return nullptr;
    }
    int allowed = 0;
    int rc = viewOne(chan, s, &allowed);
    if (rc != 0) {
        *status = rc;
        return nullptr;
    }
    if (!allowed) {
        dak_syslog(4, "%s: client<%s> does not have permission to view service<%s>", fn, chan->who, name);
        *status = kNoPrivilege;
        return nullptr;
    }
    return s;
}

// Every service the user may view, in list order; false with the status when the
// check fails or allows none.
bool viewableAll(chanRecord *chan, std::vector<wub_service_t *> *out, int *status)
{
    int n = wub->serviceList->count;
    std::vector<int> allowed(static_cast<size_t>(n > 0 ? n : 1), 0);
    int rc = checkRbacPermission(chan, nullptr, 0, kView, allowed.data());
    if (rc != 0) {
        *status = rc;
        return false;
    }
    const std::vector<wub_service_t *> &all = kiv::model::servicesInOrder();
    for (size_t i = 0; i < all.size() && i < static_cast<size_t>(n); i++)
        if (allowed[i] == 1)
            out->push_back(all[i]);
    return true;
}

wub_serviceInstance_t *instanceOfIndex(wub_service_t *s, const char *text)
{
    char *end = nullptr;
    long index = std::strtol(text, &end, 10);
    if (end == text || *end != '\0')
        return nullptr;
    wub_serviceInstance_t *found = nullptr;
    eachOf<wub_serviceInstance_t>(s->siList, [&](wub_serviceInstance_t *si) {
        if (found == nullptr && si->seqno == index)
            found = si;
    });
    return found;
}

bool instanceMatches(const wub_serviceInstance_t *si, const wub_service_filter *f)
{
    if (!empty(f->hostName) && (si->host == nullptr || !equalhostfuzzycmp(0, si->host, f->hostName)))
        return false;
    if (f->stateMask != 0 && !matchServiceInstanceState(f->stateMask, si->state))
        return false;
    if (!empty(f->resourceGroup) && (si->rgroup == nullptr || std::strcmp(si->rgroup, f->resourceGroup) != 0))
        return false;
    return true;
}

bool usageSummed(int state)
{
    return state == SERVICE_ALLOCATING || state == SERVICE_STARTED || state == SERVICE_FROZEN
        || state == SERVICE_TENTATIVE;
}

template <class T>
void addKnown(T &total, T value)
{
    if (value < 0)
        return;
    if (total < 0)
        total = 0;
    total += value;
}

// The services an operation-8 query reports, in reply order; false with the status
// when the name is unknown or the check fails or refuses.
bool viewableForQuery(const char *serviceName, chanRecord *chan, std::vector<wub_service_t *> *services,
                      int *status)
{
    static const char fn[] = "checkPermission_fillServiceInfoReply";
    *status = 0;
    if (!empty(serviceName)) {
        wub_service_t *s = viewableService(fn, chan, serviceName, 4, status);
        if (s == nullptr)
            return false;
        services->push_back(s);
        return true;
    }
    return viewableAll(chan, services, status);
}

// The same for an operation-26 query and its filter.
bool viewableForQuery2(wub_service_filter *filter, chanRecord *chan, std::vector<wub_service_t *> *services,
                       int *status)
{
    static const char fn[] = "checkPermission_fillServiceInfo2Reply";
    *status = 0;
    if (!empty(filter->serviceName)) {
        wub_service_t *s = viewableService(fn, chan, filter->serviceName, 7, status);
        if (s == nullptr)
            return false;
        services->push_back(s);
        return true;
    }
    if (!empty(filter->groupName)) {
        // The same group permission as the group query asks for.
        if ((*status = groupViewStatus(fn, chan)) != 0)
            return false;
        return viewableMembers(fn, chan, filter->groupName, "%s: there is no service in service group <%s>",
                               services, status);
    }
    return viewableAll(chan, services, status);
}

// The run-time half of a service's record in a query reply: its state, allocation,
// instances, groups and usage.
void fillServiceRun(wub_service_t *service, wub_service_info *info)
{
    info->state = service->state;
    if (service->allocation != nullptr)
        fillAllocInfo4Service(service->allocation, &info->allocInfo);
    int n = service->siList != nullptr ? service->siList->count : 0;
    info->instances = zeroed<wub_service_instance_info>(static_cast<size_t>(n));
    info->instanceCount = 0;
    static char none[] = "";
    eachOf<wub_serviceInstance_t>(service->siList, [&](wub_serviceInstance_t *si) {
        if (info->instanceCount >= n)
            return;
        wub_service_instance_info &e = info->instances[info->instanceCount++];
        e.state = si->state;
        e.containerId = si->container != nullptr && si->container->id != nullptr ? si->container->id : none;
        e.hostName = si->host;
        e.index = si->seqno;
        e.indexPerHost = si->indexPerHost;
        e.userInfo = si->userInfo;
        e.virtualIP = si->vip;
        e.rusage = si->rusage.usage;
    });
    fillServiceGroupInfo(service, info);
    wub_clear_rusage(&info->rusage);
    if (n > 0)
        updateUsageFromSrv(&info->rusage, service);
}

// The same in a filtered query's reply: the instances the filter selects.
void fillServiceRun2(wub_service_t *service, wub_service_info2 *info, wub_service_filter *filter, int limit)
{
    info->state = service->state;
    info->allocInfo = zeroed<wub_service_alloc_info>(1);
    if (service->allocation != nullptr)
        fillAllocInfo4Service(service->allocation, info->allocInfo);
    int n = service->siList != nullptr ? service->siList->count : 0;
    info->instances = zeroed<wub_service_instance_info2 *>(static_cast<size_t>(n));
    info->instanceCount = 0;
    if (filter != nullptr && !empty(filter->instanceIndex)) {
        // The index names one instance; no other part of the filter counts then.
        if (wub_serviceInstance_t *si = instanceOfIndex(service, filter->instanceIndex))
            info->instances[info->instanceCount++] = createServiceInstanceInfo2(si);
    } else {
        eachOf<wub_serviceInstance_t>(service->siList, [&](wub_serviceInstance_t *si) {
            if (info->instanceCount >= n || (limit > 0 && info->instanceCount >= limit))
                return;
            if (filter == nullptr || instanceMatches(si, filter))
                info->instances[info->instanceCount++] = createServiceInstanceInfo2(si);
        });
    }
    info->totalInstances = n;
    info->stateCountCount = INSTANCE_MAX_STATE;
    info->stateCounts = zeroed<int>(INSTANCE_MAX_STATE);
    std::memcpy(info->stateCounts, service->sistatecount, sizeof(service->sistatecount));
    wub_clear_rusage(&info->rusage);
    if (n > 0)
        updateUsageFromSrv(&info->rusage, service);
}

// Which reply a service's definition is sized for: the query's or the filtered query's.
enum ReplyKind { kQueryReply = 0, kFilteredReply = 1 };

// The bytes of an empty record of each reply.
int emptyInfoSize()
{
    static const int n = [] {
        const wub_service_info empty{};
        return xdrsize_wub_service_info(&empty, nullptr);
    }();
    return n;
}

int emptyInfo2Size()
{
    static const int n = [] {
        const wub_service_info2 empty{};
        return xdrsize_wub_service_info2(&empty, nullptr);
    }();
    return n;
}

// What a service's definition (its context, policies and text) adds to its record
// in a reply of this kind: a record's size routine adds up its fields, so the
// record with the definition alone, less the empty record, is that part. Kept with
// the service until the definition changes (definitionChanged).
int definitionBytes(wub_service_t *s, ReplyKind kind)
{
    int &kept = s->definitionReplyBytes[kind];
    if (kept > 0)
        return kept;
    if (kind == kQueryReply) {
        wub_service_info def{};
        def.context = *s->context;
        if (s->policy != nullptr)
            def.policy = *s->policy;
        if (s->networkPolicy != nullptr)
            def.networkPolicy = *s->networkPolicy;
        def.definitionText = s->xmlText;
        kept = xdrsize_wub_service_info(&def, nullptr) - emptyInfoSize();
    } else {
        wub_service_info2 def{};
        def.context = s->context;
        def.policy = s->policy;
        def.networkPolicy = s->networkPolicy;
        def.definitionText = s->xmlText;
        kept = xdrsize_wub_service_info2(&def, nullptr) - emptyInfo2Size();
    }
    return kept;
}

// A service's record in a query reply at most, sized as the service holds it: what
// the reply leaves out (credential entries, the groups from a user who may not view
// them) only makes it smaller. -1 when the service is left out of the reply.
int serviceInfoSize(wub_service_t *s)
{
    if (s->context == nullptr)
        return -1;
    // A service without instances, allocation or groups (one defined and not
    // enabled, as most of thousands are) has the empty record's run-time half.
    int run = emptyInfoSize();
    if ((s->siList != nullptr && s->siList->count > 0) || s->allocation != nullptr
        || (s->groupNames != nullptr && s->groupNames->count > 0)) {
        wub_service_info filled{};
        fillServiceRun(s, &filled);
        run = xdrsize_wub_service_info(&filled, nullptr);
        releaseInfo(&filled);
    }
    return run + definitionBytes(s, kQueryReply);
}

// The run-time half of a service's record in a filtered query's reply.
int serviceRun2Size(wub_service_t *s, wub_service_filter *filter, int limit)
{
    auto *run = zeroed<wub_service_info2>(1);
    fillServiceRun2(s, run, filter, limit);
    int size = xdrsize_wub_service_info2(run, nullptr);
    releaseInfo2(run);
    return size;
}

int serviceInfo2Size(wub_service_t *s, wub_service_filter *filter, int limit)
{
    // A service without instances or allocation has the run-time half of one that
    // runs nothing, whatever the filter: it is not filled only to be sized.
    static const int idle = [] {
        wub_service_t none{};
        return serviceRun2Size(&none, nullptr, 0);
    }();
    const bool runs = (s->siList != nullptr && s->siList->count > 0) || s->allocation != nullptr;
    return (runs ? serviceRun2Size(s, filter, limit) : idle) + definitionBytes(s, kFilteredReply);
}

// The size of a record about to be encoded, which its reply's room was asked for: a
// record larger than the bound it was sized at means its definition changed
// unannounced, which is logged, and its definition is sized again next time.
int boundedSize(const char *fn, wub_service_t *s, int size, int bound)
{
    if (size <= bound)
        return size;
    dak_syslog(3, "%s: the record of service <%s> takes %d bytes, more than the %d its reply was sized at", fn,
               nameOf(s), size, bound);
    kiv::model::definitionChanged(s);
    return size;
}

}  // namespace

extern "C" {

int matchServiceInstanceState(int mask, int state)
{
    if (state < 0 || state >= INSTANCE_MAX_STATE)
        return 0;
    return (mask & (1 << state)) != 0 ? 1 : 0;
}

wub_rusage *updateUsageFromSrv(wub_rusage *usage, wub_service_t *service)
{
    if (usage == nullptr || service == nullptr || !usageSummed(service->state))
        return usage;
    eachOf<wub_serviceInstance_t>(service->siList, [&](wub_serviceInstance_t *si) {
        const wub_rusage &u = si->rusage.usage;
        addKnown(usage->usageGauge1, u.usageGauge1);
        addKnown(usage->usageLevel, u.usageLevel);
        addKnown(usage->usageGauge2, u.usageGauge2);
        addKnown(usage->usageGauge3, u.usageGauge3);
    });
    return usage;
}

int fillAllocInfo4Service(wub_allocation_t *allocation, wub_service_alloc_info *info)
{
    if (allocation == nullptr || info == nullptr)
        return -1;
    info->allocationId = allocation->allocId;
    int hosts = allocation->hosts != nullptr ? allocation->hosts->count : 0;
    info->hosts = zeroed<wub_service_host_info>(static_cast<size_t>(hosts));
    info->hostCount = 0;
    hash_walk_t w;
    if (allocation->hosts != nullptr) {
        hashwalkstart(allocation->hosts, &w);
        while (auto *h = static_cast<wub_allocatedHost_t *>(hashwalk(&w))) {
            if (info->hostCount >= hosts)
                break;
            wub_service_host_info &e = info->hosts[info->hostCount++];
            e.hostName = h->name;
            e.hostType = h->type;
            e.slots = h->slots;
            e.decisionCount = h->decisionCount;
        }
        hashwalkend(&w);
    }
    int blocked = allocation->blockedHosts != nullptr ? allocation->blockedHosts->count : 0;
    info->blockedHosts = zeroed<char *>(static_cast<size_t>(blocked));
    info->blockedHostCount = 0;
    if (allocation->blockedHosts != nullptr) {
        hashwalkstart(allocation->blockedHosts, &w);
        char key[1024];
        while (info->blockedHostCount < blocked && hashwalk2(&w, key, sizeof(key)) != nullptr) {
            char *copy = strdup(key);
            if (copy == nullptr)
                break;
            info->blockedHosts[info->blockedHostCount++] = copy;
        }
        hashwalkend(&w);
    }
    return 0;
}

int fillServiceGroupInfo(wub_service_t *service, wub_service_info *info)
{
    if (service == nullptr || info == nullptr)
        return -1;
    int n = service->groupNames != nullptr ? service->groupNames->count : 0;
    info->groups = zeroed<char *>(static_cast<size_t>(n));
    info->groupCount = 0;
    eachOf<wub_service_name_t>(service->groupNames, [&](wub_service_name_t *g) {
        if (info->groupCount < n && g->name != nullptr)
            info->groups[info->groupCount++] = g->name;
    });
    return 0;
}

int fillServiceInfo(wub_service_t *service, wub_service_info *info)
{
    if (service == nullptr || info == nullptr || service->context == nullptr)
        return -1;
    info->context = *service->context;
    if (service->policy != nullptr)
        info->policy = *service->policy;
    if (service->networkPolicy != nullptr)
        info->networkPolicy = *service->networkPolicy;
    info->definitionText = service->xmlText;
    fillServiceRun(service, info);
    return 0;
}

wub_service_instance_info2 *createServiceInstanceInfo2(wub_serviceInstance_t *si)
{
    static char none[] = "";
    auto *e = zeroed<wub_service_instance_info2>(1);
    e->state = si->state;
    e->containerId = si->container != nullptr && si->container->id != nullptr ? si->container->id : none;
    e->hostName = si->host;
    e->index = si->seqno;
    e->resourceGroup = si->rgroup;
    e->indexPerHost = si->indexPerHost;
    e->userInfo = si->userInfo;
    e->logPath = si->logPath;
    e->virtualIP = si->vip;
    e->rusage = si->rusage.usage;
    e->pid = si->containerPid;
    e->pidStartTime = si->containerStartTime;
    return e;
}

int fillServiceInfo2(wub_service_t *service, wub_service_info2 *info, wub_service_filter *filter, int limit)
{
    if (service == nullptr || info == nullptr)
        return -1;
    info->context = service->context;
    info->policy = service->policy;
    info->networkPolicy = service->networkPolicy;
    info->definitionText = service->xmlText;
    fillServiceRun2(service, info, filter, limit);
    return 0;
}

int checkPermission_fillServiceInfoReply(wub_service_info_reply *reply, const char *serviceName, chanRecord *chan,
                                         int *status)
{
    std::vector<wub_service_t *> services;
    if (!viewableForQuery(serviceName, chan, &services, status))
        return -1;
    reply->infos = zeroed<wub_service_info>(services.size());
    for (wub_service_t *s : services)
        if (fillServiceInfo(s, &reply->infos[reply->count]) == 0)
            reply->count++;
    return 0;
}

int checkPermission_fillServiceInfo2Reply(wub_service_info2_reply *reply, wub_service_filter *filter,
                                          chanRecord *chan, int limit, int *status)
{
    std::vector<wub_service_t *> services;
    if (!viewableForQuery2(filter, chan, &services, status))
        return -1;
    reply->infos = zeroed<wub_service_info2 *>(services.size());
    for (wub_service_t *s : services) {
        auto *info = zeroed<wub_service_info2>(1);
        if (fillServiceInfo2(s, info, filter, limit) != 0) {
            releaseInfo2(info);
            continue;
        }
        reply->infos[reply->count++] = info;
    }
    return 0;
}

void do_queryService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_queryService()";
    if (chan == nullptr)
        return;
    bool byGroup = hdr->operation == 50;
    char *name = nullptr;
    std::vector<wub_service_t *> services;
    bool groups = true;
    bool audited = false;
    int status = 0;
    if (!xdr_string2(xdrs, &name)) {
        dak_syslog(3, "%s: xdr_string2() failed", fn);
        status = kXdr;
    } else if (byGroup) {
        if ((status = groupViewStatus(fn, chan)) != 0
            || !viewableMembers(fn, chan, name != nullptr ? name : "",
                                "%s: there is no service in  service group <%s>", &services, &status))
            services.clear();
    } else {
        int groupView = 0;
        groups = checkSrvgrpPermission(chan, kGroupView, &groupView) == 0 && groupView;
        if (!viewableForQuery(name, chan, &services, &status)) {
            dak_syslog(7, "%s: checkPermisiion_fillServiceInfoReply2() failed", fn);
            services.clear();
        }
        audited = true;
    }
    std::vector<int> sizes;
    if (!roomForReply(fn, "WUB_SERVICE_QUERY_REPLY", chan, replySize(services, serviceInfoSize, &sizes))) {
        std::free(name);
        return;
    }
    ElementReply out(hdr->operation + 1, status, chan);
    for (size_t i = 0; i < services.size(); i++) {
        wub_service_t *s = services[i];
        readAhead(services, i);
        wub_service_info info{};
        if (sizes[i] < 0 || fillServiceInfo(s, &info) != 0) {
            releaseInfo(&info);
            continue;
        }
        Copies copies;
        copies.hide(&info.context);
        if (!groups)
            info.groupCount = 0;
        int size = boundedSize(fn, s, xdrsize_wub_service_info(&info, nullptr), sizes[i]);
        bool added = out.add<xdr_wub_service_info>(&info, size);
        releaseInfo(&info);
        if (!added)
            break;
    }
    // One audit record per query, as its reply is queued.
    if (audited)
        auditQuery(chan, name, status);
    out.send(fn, "WUB_SERVICE_QUERY_REPLY");
    std::free(name);
}

void do_queryService2(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_queryService2()";
    if (chan == nullptr)
        return;
    wub_service_filter filter{};
    int limit = 0;
    std::vector<wub_service_t *> services;
    int status = 0;
    bool decoded = false;
    if (!xdr_wub_service_filter(xdrs, &filter, hdr)) {
        dak_syslog(3, "%s: xdr_wub_service_filter() failed", fn);
        status = kXdr;
    } else if (!xdr_int(xdrs, &limit)) {
        dak_syslog(3, "%s: xdr_int() failed", fn);
        status = kXdr;
    } else {
        decoded = true;
        if (!viewableForQuery2(&filter, chan, &services, &status)) {
            dak_syslog(7, "%s: checkPermisiion_fillServiceInfo2Reply() failed", fn);
            services.clear();
        }
    }
    std::vector<int> sizes;
    auto sizeOf = [&](wub_service_t *s) { return serviceInfo2Size(s, &filter, limit); };
    if (!roomForReply(fn, "WUB_SERVICE_QUERY2_REPLY", chan, replySize(services, sizeOf, &sizes))) {
        wub_clear_filterForServiceInfo(&filter);
        return;
    }
    ElementReply out(hdr->operation + 1, status, chan);
    for (size_t i = 0; i < services.size(); i++) {
        wub_service_t *s = services[i];
        readAhead(services, i);
        auto *info = zeroed<wub_service_info2>(1);
        if (sizes[i] < 0 || fillServiceInfo2(s, info, &filter, limit) != 0) {
            releaseInfo2(info);
            continue;
        }
        Copies copies;
        info->context = copies.contextFor(info->context);
        int size = boundedSize(fn, s, xdrsize_wub_service_info2(info, nullptr), sizes[i]);
        bool added = out.add<xdr_wub_service_info2>(info, size);
        releaseInfo2(info);
        if (!added)
            break;
    }
    if (decoded && empty(filter.groupName))
        auditQuery(chan, filter.serviceName, status);
    out.send(fn, "WUB_SERVICE_QUERY2_REPLY");
    wub_clear_filterForServiceInfo(&filter);
}

}  // extern "C"
