// Debug dump of the runtime model into the daemon log: every service with its counts,
// instances and allocation, then the containers waiting to be terminated. Nothing in
// the daemon calls it; it is for a developer at a debugger or a test. It shows names
// and states only, never environments or credentials.
#include "controller/server/wubdump.h"

#include "controller/model/wubservice.h"
#include "controller/wubproto.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::orEmpty;

// Accepts a service that is null or has no context and gives "" for both, so the dump routines can
// pass the result straight to a %s without testing the links on the way to the name.
const char *nameOf(wub_service_t *s)
{
    return s != nullptr && s->context != nullptr ? orEmpty(s->context->ServiceName) : "";
}

}  // namespace

extern "C" {

// Starts the dump from the global wub. That pointer may still be null, because dump_wub tests it
// and logs one line instead.
void handleDebug(void)
{
    dump_wub(wub);
}

// Fixes the log level at 3 and hands it down, so the lines of services, instances, allocations and
// containers all come out at the same level. With a non-null ctx, both list heads must already
// exist.
void dump_wub(wub_t *ctx)
{
    static const char *fn = "dump_wub()";
    constexpr int level = 3;
    if (ctx == nullptr) {
        dak_syslog(level, "%s: wub is NULL", fn);
        return;
    }
    dak_syslog(level, "%s: begin to dump sbList of wub", fn);
    list_t *l = ctx->serviceList;
    // The list is a ring that includes its head. The walk starts at the element after the head and
    // ends on reaching the head again, so a head whose forw points to itself gives no output. The
    // head is only compared here, never dumped as a service.
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l); s = s->forw)
        dump_service(level, s);
    dak_syslog(level, "%s: begin to dump delcbList of wub", fn);
    list_t *d = ctx->delcontainer;
    for (auto *c = reinterpret_cast<wub_container_t *>(d->forw); c != reinterpret_cast<wub_container_t *>(d);
         c = c->forw)
        dump_container(level, c);
}

// Logs the service's own fields first, then its instances, then its allocation. The nested lines
// therefore follow the service they belong to.
void dump_service(int level, wub_service_t *s)
{
    static const char *fn = "dump_service()";
    if (s == nullptr)
        return;
    const char *name = nameOf(s);
    dak_syslog(level, "%s: the definition file name of service <%s> is <%s>", fn, name, orEmpty(s->defFile));
    dak_syslog(level, "%s: the state of service <%s> is <%s>", fn, name, servicestate2str(s->state));
    // The index is the instance state, in the order of the labels in the format: n[0] is printed
    // under NULL, n[2] under RUN and n[7] under ERROR. Labels and arguments must be changed
    // together.
    const int *n = s->sistatecount;
    dak_syslog(level,
               "%s: the state count of instances of service <%s> are NULL: <%d>; START: <%d>; RUN: <%d>; SUSPEND: <%d>; FINISH: <%d>; UNKNOWN: <%d>; HANG: <%d>; ERROR: <%d>",
               fn, name, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    dak_syslog(level, "%s: begin to dump siList of service <%s>", fn, name);
    // A service without an instance list is accepted here: the walk is skipped and the dump goes
    // on with the terminate time.
    list_t *l = s->siList;
    if (l != nullptr)
        for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw);
             si != reinterpret_cast<wub_serviceInstance_t *>(l); si = si->forw)
            dump_instance(level, si);
    dak_syslog(level, "%s: the last terminate time of service <%s> is <%d>", fn, name,
               static_cast<int>(s->lastTerminateTime));
    if (s->allocation != nullptr) {
        dak_syslog(level, "%s: begin to dump alloc of service <%s>", fn, name);
        dump_alloc(level, s->allocation);
    } else {
        dak_syslog(level, "%s: service <%s> has no allocation", fn, name);
    }
}

// The service name comes from the instance's own back link, not from the caller, so the line shows
// which service the instance itself points to. Its container is given as an address only and is
// not followed.
void dump_instance(int level, wub_serviceInstance_t *si)
{
    static const char *fn = "dump_instance()";
    if (si == nullptr)
        return;
    dak_syslog(level, "%s: begin to dump instance of service <%s>", fn, nameOf(si->service));
    dak_syslog(level, "%s: the info of instance are, state: <%s>; host: <%s>; container: <%p>; beginUnknownTime: <%d>",
               fn, sinstancestate2str(si->state), orEmpty(si->host), static_cast<void *>(si->container),
               static_cast<int>(si->beginUnknownTime));
}

void dump_container(int level, wub_container_t *c)
{
    static const char *fn = "dump_container()";
    if (c == nullptr)
        return;
    const char *id = orEmpty(c->id);
    dak_syslog(level, "%s: begin to dump container <%s>", fn, id);
    // The state is logged as a bare number, unlike the service and instance states, which are
    // turned into text. Without the inner record only its absence is logged, and the instance
    // address still follows.
    if (const dak_container_t *k = c->container)
        dak_syslog(level, "%s: the info of container <%s> are state: <%d>; name: <%s>; host: <%s>; allocID: <%s>", fn,
                   id, k->state, orEmpty(k->tag), orEmpty(k->hostName), orEmpty(k->allocId));
    else
        dak_syslog(level, "%s: the container <%s> do not have dak_container_t", fn, id);
    dak_syslog(level, "%s: the address of instance container <%s> belongs to is <%p>", fn, id,
               static_cast<void *>(c->instance));
}

void dump_alloc(int level, wub_allocation_t *a)
{
    static const char *fn = "dump_alloc()";
    if (a == nullptr)
        return;
    dak_syslog(level, "%s: begin to dump wub_allocation_t <%s> of service <%s>", fn, orEmpty(a->allocId),
               nameOf(a->service));
    // Leaves before the walk is started, so hashwalkstart gets a real table and no hashwalkend is
    // owed on this path.
    if (a->hosts == nullptr) {
        dak_syslog(level, "%s: the allocation <%s> do not have host", fn, orEmpty(a->allocId));
        return;
    }
    hash_walk_t w;
    hashwalkstart(a->hosts, &w);
    // The walk ends at the first null from hashwalk. The loop has no other exit, so hashwalkend is
    // reached each time a walk was started; a return added inside the loop would skip it.
    while (auto *h = static_cast<wub_allocatedHost_t *>(hashwalk(&w)))
        // An allocated host keeps no flag word of its own: it is shown as 0.
        dak_syslog(level, "%s: the info of host <%s> are, type: <%s>; slots: <%d>; flag: <%d>; siDef: <%d>", fn,
                   orEmpty(h->name), orEmpty(h->type), h->slots, 0, h->siDef);
    hashwalkend(&w);
}

}  // extern "C"
