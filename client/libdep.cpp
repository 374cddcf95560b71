// The public client interface: conversions between the public records and the wire
// records around the library calls.
#include "client/libdep.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/dak_internal.h"
#include "client/dakadmin.h"
#include "client/dakalloc.h"
#include "client/dakcontainer.h"
#include "client/dakcsmhosts.h"
#include "client/daklogon.h"
#include "foundation/check.h"
#include "foundation/liberr.h"
#include "wire/allocreply.h"
#include "wire/container.h"
#include "wire/hostgroup.h"

namespace {

using kiv::setErr;

// gcalloc gives zeroed memory or ends the process, so the result needs no null test, and every
// member a conversion does not set stays null or 0. It comes from calloc, so std::free is its
// counterpart, not delete.
template <class T>
T *newOne()
{
    return static_cast<T *>(gcalloc(1, sizeof(T)));
}

// n must be above 0: gcalloc aborts on a zero count, so callers test the count first. The array
// starts with all entries null, so a partly filled one shows which entries were made.
template <class T>
T **newPointers(int n)
{
    return static_cast<T **>(gcalloc(static_cast<size_t>(n), sizeof(T *)));
}

// A copy of the text, null for null or when it cannot be made.
char *safe_strdup(const char *s)
{
    // strdup itself must not be given null, hence the test.
    return s != nullptr ? strdup(s) : nullptr;
}

// Copies for one conversion, noting whether any failed. need: the conversion needs
// the string, so a null source fails it too; maybe: a null source stays null.
struct Copies {
    // Goes from true to false and never back. A conversion runs on after a failed copy and tests
    // this once at the end, so the record has a single release path.
    bool ok = true;
    char *need(const char *s)
    {
        char *c = safe_strdup(s);
        // A null source and a failed strdup look the same here; both fail the conversion.
        if (c == nullptr)
            ok = false;
        return c;
    }
    // Only a source that is present reaches need(), so a null result fails the conversion here
    // only when the copy itself could not be made.
    char *maybe(const char *s) { return s != nullptr ? need(s) : nullptr; }
    // A counted list of needed strings; none for an empty one.
    void needList(int count, char *const *from, int *toCount, char ***to)
    {
        // The target's count and pointer are left untouched, which in a record from newOne means 0
        // and null.
        if (count <= 0 || from == nullptr)
            return;
        *toCount = count;
        *to = static_cast<char **>(gcalloc(static_cast<size_t>(count), sizeof(char *)));
        // One null entry fails the whole conversion: with three strings of which the second is
        // null, the other two are still copied and ok ends up false, so the caller releases the
        // record with its list.
        for (int i = 0; i < count; i++)
            (*to)[i] = need(from[i]);
    }
};

// A new array of count public records converted from count library records held in
// place; null when there is nothing to convert or a conversion gives null (what was
// converted is released).
template <class P, class S>
P **from_array_of_struct(const S *elements, int count, P *(*convert)(const S *), P *(*release)(P *))
{
    // Null stands both for "nothing to convert" and for a failure, so a caller that must tell them
    // apart has to look at the count first, as kiv_register and kiv_getcontainerinfo do.
    if (elements == nullptr || count <= 0)
        return nullptr;
    P **out = newPointers<P>(count);
    for (int i = 0; i < count; i++) {
        // The source is one block of records, the result an array of pointers to separately
        // allocated ones. If the third of five fails (i = 2), out[0] and out[1] are released, then
        // the array; the source stays with the caller.
        if ((out[i] = convert(&elements[i])) == nullptr) {
            for (int k = 0; k < i; k++)
                release(out[k]);
            std::free(out);
            return nullptr;
        }
    }
    return out;
}

// ---- Library to public (deep) ------------------------------------------------------

// The host strings after the name travel only from newer peers: a null one stays
// null.
kiv_host *convertHost(const dak_host &in, Copies &c, bool needName)
{
    // Gives a record even when a copy failed: the failure is noted in c only, and the caller
    // attaches the host to its parent so that both are released together.
    auto *h = newOne<kiv_host>();
    // Only an allocation reply insists on the host name. Allocations and reclaims pass false, so a
    // host without a name does not fail them.
    h->hostName = needName ? c.need(in.hostName) : c.maybe(in.hostName);
    h->slots = in.slots;
    h->extra1 = c.maybe(in.extra1);
    h->extra2 = c.maybe(in.extra2);
    h->extra3 = c.maybe(in.extra3);
    h->extra4 = c.maybe(in.extra4);
    return h;
}

// A host without attributes still gets a record, with count 0 and a null array, so users of the
// result can read the count without testing the record for null.
kiv_hostattr_t *convertHostattr(const dak_hostattr &in, Copies &c)
{
    auto *a = newOne<kiv_hostattr_t>();
    if (in.count <= 0 || in.attrs == nullptr)
        return a;
    a->attributeCount = in.count;
    a->attributes = newPointers<kiv_attribute_t>(in.count);
    for (int i = 0; i < in.count; i++) {
        kiv_attribute_t *at = a->attributes[i] = newOne<kiv_attribute_t>();
        at->name = c.need(in.attrs[i].name);
        // The attribute value is copied by its own routine, which reports failure by a non-zero
        // result instead of a null pointer, so it has to be carried over into c by hand.
        if (copyKivAttr(&at->value, &in.attrs[i].value) != 0)
            c.ok = false;
    }
    return a;
}

// The hosts of a grant or an allocation with their attribute lists.
void convertGrantedHosts(int count, const dak_host *hosts, const dak_hostattr *attrs, int *toCount,
                         kiv_host ***toHosts, kiv_hostattr_t ***toAttrs, Copies &c, bool needName)
{
    // One count covers both arrays: hosts[i] and attrs[i] belong together. Without hosts the
    // targets stay 0 and null, even if attributes are present.
    if (count <= 0 || hosts == nullptr)
        return;
    *toCount = count;
    *toHosts = newPointers<kiv_host>(count);
    *toAttrs = newPointers<kiv_hostattr_t>(count);
    // With attrs null, each host is paired with an empty attribute record, so toAttrs has as many
    // entries as toHosts and none of them is null.
    for (int i = 0; i < count; i++) {
        (*toHosts)[i] = convertHost(hosts[i], c, needName);
        (*toAttrs)[i] = attrs != nullptr ? convertHostattr(attrs[i], c) : newOne<kiv_hostattr_t>();
    }
}

// The four leading strings and the first version-7 string, the ints; not the second
// version-7 string, the demands nor what follows them.
kiv_allocreq_t *convertAllocreq(const dak_allocreq *in, Copies &c)
{
    // The members not copied keep the zeros from newOne, so a request read back this way shows a
    // null text2 and no demands even if the library record has them.
    auto *r = newOne<kiv_allocreq_t>();
    r->name = c.need(in->name);
    r->consumer = c.need(in->consumer);
    r->groupName = c.need(in->groupName);
    r->resourceRequirement = c.need(in->resourceRequirement);
    r->text1 = c.need(in->text1);
    r->minslots = in->minslots;
    r->maxslots = in->maxslots;
    r->flags = in->flags;
    r->number = in->number;
    return r;
}

// Everything made is attached to the new record before c.ok is tested, so one kiv_free_allocation
// releases a half-converted record. This conversion sets the error number itself; the reclaim,
// reply and state-change conversions leave that to their callers.
kiv_allocation_t *convert_allocation_ext_to_dep(const dak_allocation *in)
{
    Copies c;
    auto *a = newOne<kiv_allocation_t>();
    a->allocId = c.need(in->allocId);
    // An allocation without its request is valid: the member stays null and the conversion goes
    // on. A request that is present must have all its five strings.
    if (in->request != nullptr)
        a->request = convertAllocreq(in->request, c);
    convertGrantedHosts(in->hostCount, in->hosts, in->hostAttrs, &a->hostCount, &a->hosts, &a->hostAttrs, c, false);
    // The public record holds the blocked hosts under the plain names textCount and texts.
    c.needList(in->blockedHostCount, in->blockedHosts, &a->textCount, &a->texts);
    a->text1 = c.need(in->text1);
    a->text2 = c.need(in->text2);
    if (!c.ok) {
        kiv_free_allocation(a);
        setErr(2);
        return nullptr;
    }
    return a;
}

// A reclaim as a record of its own: both strings needed, host strings may be null.
kiv_reclaim_t *convertReclaim(const reclaim *in)
{
    // Sets no error number: kiv_read and kiv_register set 2 when they see the null. Used both for
    // the reclaims nested in an event and for those of a registration reply.
    Copies c;
    auto *r = newOne<kiv_reclaim_t>();
    r->allocId = c.need(in->allocId);
    r->text1 = c.need(in->text1);
    r->flags = in->reclaimScope;
    if (in->hostCount > 0 && in->hosts != nullptr) {
        r->hostCount = in->hostCount;
        r->hosts = newPointers<kiv_host>(in->hostCount);
        for (int i = 0; i < in->hostCount; i++)
            r->hosts[i] = convertHost(in->hosts[i], c, false);
    }
    // The value handed on is that of the release call, and the callers take null as the sign of
    // failure.
    if (!c.ok)
        return kiv_free_reclaim(r, 1);
    return r;
}

kiv_reclaim_t *convert_reclaim_ext_to_dep(const reclaim *in)
{
    return convertReclaim(in);
}

// from_array_of_struct calls its release function with the record alone; this supplies the second
// argument kiv_free_reclaim takes.
kiv_reclaim_t *releaseReclaim(kiv_reclaim_t *r)
{
    return kiv_free_reclaim(r, 1);
}

// Several public members have neutral names: text1 is the user, number the umask, text2 the
// working directory, text3 the extra command text, text4 and text5 the output and error files.
// kiv_startcontainer maps them the other way, so a change here needs the same change there.
kiv_containerspec_t *convertSpec(const dak_container_spec *in, Copies &c)
{
    auto *s = newOne<kiv_containerspec_t>();
    s->command = c.need(in->command);
    s->text1 = c.need(in->execUser);
    s->number = in->umask;
    s->text2 = c.need(in->workingDir);
    c.needList(in->envNum, in->env, &s->envCount, &s->env);
    // The public form is an array of KIV_RLIMIT_PAIRS pointers, each to its own pair of numbers:
    // index 0 is the soft limit, index 1 the hard one. A limit of soft 1024 and hard 4096 in place
    // 2 is read as (*rlimits[2])[0] == 1024 and (*rlimits[2])[1] == 4096.
    s->rlimits = static_cast<int64_t(**)[2]>(gcalloc(KIV_RLIMIT_PAIRS, sizeof(int64_t(*)[2])));
    for (int i = 0; i < KIV_RLIMIT_PAIRS; i++) {
        s->rlimits[i] = static_cast<int64_t(*)[2]>(gcalloc(1, sizeof(int64_t[2])));
        (*s->rlimits[i])[0] = in->rlimits[i].soft;
        (*s->rlimits[i])[1] = in->rlimits[i].hard;
    }
    s->jobController = c.need(in->jobController);
    s->gracefulWaitPeriod = in->controlWaitPeriod;
    // These three may be absent, so a null one stays null; the strings above them are required.
    s->text3 = c.maybe(in->commandExtra);
    s->text4 = c.maybe(in->stdOutFile);
    s->text5 = c.maybe(in->stdErrFile);
    return s;
}

// Takes no Copies because it holds only numbers: the one thing that could go wrong is running out
// of memory, and gcalloc ends the process then.
kiv_container_rusage_t *convertUsage(const dak_container_rusage &in)
{
    auto *u = newOne<kiv_container_rusage_t>();
    u->value1 = in.value1;
    u->value2 = in.value2;
    u->value3 = in.value3;
    u->value4 = in.value4;
    // The count is set only together with its array, so a positive processCount means processes
    // can be read. The list of numbers below follows the same rule.
    if (in.processCount > 0 && in.processes != nullptr) {
        u->processCount = in.processCount;
        u->processes = static_cast<kiv_pidinfo_t *>(gcalloc(static_cast<size_t>(in.processCount), sizeof(kiv_pidinfo_t)));
        for (int i = 0; i < in.processCount; i++)
            u->processes[i] = {in.processes[i].value1, in.processes[i].value2, in.processes[i].value3,
                               in.processes[i].value4};
    }
    if (in.numberCount > 0 && in.numbers != nullptr) {
        u->numberCount = in.numberCount;
        u->numbers = static_cast<int *>(gcalloc(static_cast<size_t>(in.numberCount), sizeof(int)));
        std::memcpy(u->numbers, in.numbers, static_cast<size_t>(in.numberCount) * sizeof(int));
    }
    u->value5 = in.value5;
    return u;
}

kiv_container_t *convert_container_ext_to_dep(const dak_container_t *in)
{
    Copies c;
    auto *k = newOne<kiv_container_t>();
    k->containerId = c.need(in->containerId);
    k->state = in->state;
    k->tag = c.need(in->tag);
    k->allocId = c.need(in->allocId);
    k->text1 = c.need(in->text1);
    k->startTime = in->startTime;
    k->limitTime = in->limitTime;
    k->hostName = c.need(in->hostName);
    // A container without a specification is valid and keeps a null spec.
    if (in->spec != nullptr)
        k->spec = convertSpec(in->spec, c);
    k->value1 = in->value1;
    k->value2 = in->value2;
    k->text2 = c.need(in->text2);
    k->value3 = in->value3;
    k->value4 = in->value4;
    k->value6 = in->value6;
    k->flags = in->flags;
    k->usage = convertUsage(in->containerUsage);
    // The library record holds the resource usage in place, the public one by pointer, so it needs
    // a block of its own that the assignment below fills.
    k->rusage = newOne<dak_rusage>();
    *k->rusage = in->rusage;
    k->clientName = c.need(in->clientName);
    if (!c.ok) {
        kiv_free_container(k);
        setErr(2);
        return nullptr;
    }
    return k;
}

// The deep copy shares nothing with the library reply, which is why kiv_read can clear its message
// right after the conversion.
kiv_allocreply_t *convert_allocreply_ext_to_dep(const allocreply *in)
{
    Copies c;
    auto *r = newOne<kiv_allocreply_t>();
    r->allocId = c.need(in->allocId);
    r->text1 = c.need(in->text1);
    convertGrantedHosts(in->hostCount, in->hosts, in->hostAttrs, &r->hostCount, &r->hosts, &r->hostAttrs, c, true);
    r->text2 = c.need(in->text2);
    if (!c.ok)
        return kiv_free_allocreply(r);
    return r;
}

kiv_allocreclaim_t *convert_allocreclaim_ext_to_dep(const dak_allocreclaim *in)
{
    Copies c;
    auto *r = newOne<kiv_allocreclaim_t>();
    if (in->reclaimCount > 0 && in->reclaims != nullptr) {
        r->reclaimCount = in->reclaimCount;
        r->reclaims = newPointers<kiv_reclaim_t>(in->reclaimCount);
        // A reclaim that fails leaves a null entry and marks the whole event as failed. The loop
        // still runs to the end, and the release below takes the reclaims that did convert.
        for (int i = 0; i < in->reclaimCount; i++)
            if ((r->reclaims[i] = convertReclaim(&in->reclaims[i])) == nullptr)
                c.ok = false;
    }
    r->text1 = c.need(in->clientName);
    r->number = in->reclaimType;
    if (!c.ok)
        return kiv_free_allocreclaim(r);
    return r;
}

// The text members are shifted against the library's: public text1 is the allocation id and public
// text2 is the library's text1.
kiv_containerstatechange_t *convert_containerstatechg_ext_to_dep(const containerstatechg *in)
{
    Copies c;
    auto *k = newOne<kiv_containerstatechange_t>();
    k->containerId = c.need(in->containerId);
    k->state = in->state;
    k->text1 = c.need(in->allocId);
    k->text2 = c.need(in->text1);
    k->number1 = in->exitStatus;
    k->number2 = in->exitReason;
    if (!c.ok)
        return kiv_free_containerstatechange(k);
    return k;
}

// The same shift as for containers: the allocation id becomes text1, the library's text1 becomes
// text2 and its text2 becomes text3.
kiv_hoststatechange_t *convert_hoststatechange_ext_to_dep(const hoststatechange *in)
{
    Copies c;
    auto *k = newOne<kiv_hoststatechange_t>();
    k->hostName = c.need(in->hostName);
    k->state = in->state;
    k->text1 = c.need(in->allocId);
    k->text2 = c.need(in->text1);
    k->text3 = c.need(in->text2);
    k->number = in->number;
    if (!c.ok)
        return kiv_free_hoststatechange(k);
    return k;
}

// The group, its two leading strings, the fifth-member string and the hosts; the
// string after the host count only when the library has it. Not the string list
// nor the last string.
kiv_hostgroupinfo_t *convertGroup(const dak_hostgroupinfo *src)
{
    Copies c;
    auto *g = newOne<kiv_hostgroupinfo_t>();
    g->groupName = c.need(src->groupName);
    g->text1 = c.need(src->members);
    g->number1 = src->value1;
    g->number2 = src->value2;
    if (const dak_hostgroupconf *conf = src->conf) {
        // A negative count or a missing array is taken as no hosts, so the allocation and the loop
        // below work with the same checked number.
        int hosts = conf->hostCount > 0 && conf->hosts != nullptr ? conf->hostCount : 0;
        // Unlike newOne this can give null, which counts as a failed conversion. It also supplies
        // the host records, so the loop below only fills them in.
        kiv_hostgroupconf_t *k = g->conf = kiv_alloc_hostgroupconf(hosts);
        if (k == nullptr) {
            c.ok = false;
        } else {
            // Names shift here too: groupName becomes text1, text1 becomes text2, text2 becomes
            // text3 and text3 becomes text5. kiv_addhostgroup applies the reverse mapping.
            k->text1 = c.need(conf->groupName);
            k->text2 = c.need(conf->text1);
            k->number1 = conf->value1;
            k->number2 = conf->flags;
            k->text3 = c.need(conf->text2);
            k->text5 = c.maybe(conf->text3);
            for (int i = 0; i < hosts; i++) {
                k->hosts[i]->hostName = c.need(conf->hosts[i].hostName);
                k->hosts[i]->enabled = conf->hosts[i].value;
            }
        }
    }
    if (!c.ok) {
        // The parts are released one by one, the record itself last because its members are still
        // read through it. No error number is set here; kiv_gethostgroupinfo does that.
        kiv_free_hostgroupconf_internal(g->conf, 1);
        std::free(g->groupName);
        std::free(g->text1);
        std::free(g);
        return nullptr;
    }
    return g;
}

// ---- Public to library (borrowing) -------------------------------------------------

// The public slots feed library slots 0 to 6 and 9 to 13; 7, 8 and 14 stay empty.
// The library calls them with its own records: no conversion stands between.
dak_callbacks_t *convertCallbacks(const kiv_callbacks_t *k)
{
    // A public slot that is null gives a null library slot. The table is a new block that
    // kiv_register frees once the registration call is over.
    auto *t = newOne<dak_callbacks_t>();
    using AddResource = decltype(t->addResource);
    using Reclaim = decltype(t->reclaimForce);
    using ContainerState = decltype(t->containerStateChg);
    using HostState = decltype(t->hostStateChg);
    // These four are cast to whatever type the library slot has, so the compiler will not report a
    // mismatch if a signature changes. The eight below are assigned without a cast and stay
    // checked.
    t->addResource = reinterpret_cast<AddResource>(k->allocReply);
    t->reclaimForce = reinterpret_cast<Reclaim>(k->reclaim);
    t->containerStateChg = reinterpret_cast<ContainerState>(k->containerStateChange);
    t->hostStateChg = reinterpret_cast<HostState>(k->hostStateChange);
    t->connectionLost = k->connectionLost;
    t->reconnected = k->reconnected;
    t->recoveryFailed = k->recoveryFailed;
    t->allocUnitUpdateMDS = k->unitUpdateMD;
    t->addResourceMDS = k->allocReplyMD;
    t->reclaimForceMDS = k->reclaimMD;
    t->recoverMDS = k->recoveryReplyMD;
    t->userInfoUpdate = k->userInfoUpdate;
    return t;
}

}  // namespace

extern "C" {

void *gcalloc(size_t n, size_t L)
{
    // calloc may answer null for a zero size, which the test below would mistake for exhausted
    // memory; ruling zero out keeps null unambiguous.
    KIV_CHECK(n > 0 && L > 0);
    void *p = std::calloc(n, L);
    if (p == nullptr) {
        std::fprintf(stderr,
                     "gcalloc: calloc failed! The number of members to be allocated from memory is %u. "
                     "The size of each member is %u byte(s).\n",
                     static_cast<unsigned>(n), static_cast<unsigned>(L));
        std::exit(-1);
    }
    return p;
}

dak_handle_t *kiv_open(kiv_openopts_t *options)
{
    // No options is a valid call and is passed on as null.
    if (options == nullptr)
        return dak_open(nullptr);
    auto *o = newOne<dak_openopts_t>();
    o->confPath = options->confPath;
    o->flags = options->flags;
    dak_handle_t *h = dak_open(o);
    // Only the record is freed; confPath still belongs to the caller. The record lives just for
    // the duration of dak_open.
    std::free(o);
    return h;
}

void kiv_close(dak_handle_t **h)
{
    // A null pointer or an empty handle is quietly accepted.
    if (h != nullptr && *h != nullptr)
        dak_close(*h);
}

int kiv_logon(dak_handle_t *h, const char *user, const char *password, char **credential)
{
    return dak_logon(h, user, password, credential);
}

int kiv_logoff(dak_handle_t *h)
{
    return dak_logoff(h);
}

int kiv_read(dak_handle_t *h, kiv_message_t **msg)
{
    if (kiv::missing({h, msg}))
        return -1;
    dak_message_t m{};
    int rc = dak_read(h, &m);
    // On a failed read *msg is left as it was, so the caller must not look at it.
    if (rc < 0)
        return rc;
    auto *k = newOne<kiv_message_t>();
    k->type = m.code;
    bool converted = true;
    // Five event types are deep-copied into public records, and the library's content is then
    // cleared. Anything else passes through with its original content.
    switch (m.code) {
    case DAK_MSG_ALLOCREPLY:
        k->data = convert_allocreply_ext_to_dep(static_cast<allocreply *>(m.content));
        break;
    case DAK_MSG_RECLAIM:
    case DAK_MSG_RECLAIM_BACKUP:
        k->data = convert_allocreclaim_ext_to_dep(static_cast<dak_allocreclaim *>(m.content));
        break;
    case DAK_MSG_CONTAINER_STATE:
        k->data = convert_containerstatechg_ext_to_dep(static_cast<containerstatechg *>(m.content));
        break;
    case DAK_MSG_HOST_STATE:
        k->data = convert_hoststatechange_ext_to_dep(static_cast<hoststatechange *>(m.content));
        break;
    default:
        converted = false;
        // Ownership moves to the public message: the library message gives up its pointer and is
        // not cleared on this path, so the content has one owner.
        k->data = m.content;
        m.content = nullptr;
        break;
    }
    if (converted) {
        // Must come after the conversion, which reads m.content. The error number is set after it,
        // so nothing done while clearing can replace the 2.
        dak_clear_message(&m);
        if (k->data == nullptr) {
            setErr(2);
            rc = -1;
        }
    }
    *msg = k;
    return rc;
}

int kiv_select(dak_handle_t *h, struct timeval *timeout)
{
    return dak_select(h, timeout);
}

dakname *kiv_uname(dak_handle_t *h)
{
    return dak_uname(h);
}

void kiv_free_uname(dakname *name)
{
    dak_free_uname(name);
}

int kiv_addhostgroup(dak_handle_t *h, kiv_hostgroupconf_t *conf)
{
    if (kiv::missing({h, conf}))
        return -1;
    // A library record on loan: strings and lists are the caller's, and the text names shift as in
    // convertGroup, only in reverse (public text1 is the group name, public text5 the library's
    // text3).
    auto *lib = newOne<dak_hostgroupconf>();
    lib->groupName = conf->text1;
    lib->text1 = conf->text2;
    lib->value1 = conf->number1;
    lib->flags = conf->number2;
    lib->text2 = conf->text3;
    if (conf->hostCount > 0 && conf->hosts != nullptr) {
        lib->hostCount = conf->hostCount;
        // The library wants the hosts as one block, the public record has an array of pointers. A
        // null entry leaves its place zeroed, so the positions and the count still agree.
        lib->hosts = static_cast<dak_hostconf *>(gcalloc(static_cast<size_t>(conf->hostCount), sizeof(dak_hostconf)));
        for (int i = 0; i < conf->hostCount; i++)
            if (conf->hosts[i] != nullptr)
                lib->hosts[i] = {conf->hosts[i]->hostName, conf->hosts[i]->enabled};
    }
    lib->text3 = conf->text5;
    lib->listCount = conf->textCount;
    lib->list = conf->texts;
    lib->text4 = conf->text4;
    int rc = dak_addhostgroup(h, lib);
    // Only the host block and the record were made here. Without hosts the pointer is null, which
    // std::free accepts.
    std::free(lib->hosts);
    std::free(lib);
    return rc;
}

int kiv_delhostgroup(dak_handle_t *h, const char *groupName)
{
    return dak_delhostgroup(h, groupName);
}

int kiv_gethostgroupinfo(dak_handle_t *h, kiv_hostgroupreq_t *req, kiv_hostgroupinfo_t ***info)
{
    if (kiv::missing({h, req, info}))
        return -1;
    dak_hostgroupinfo *groups = nullptr;
    int n = dak_gethostgroupinfo(h, req, &groups);
    if (n < 0 || groups == nullptr)
        return n;
    // Kept apart from n: when a conversion fails rc becomes -1, but releasing the library's array
    // still needs the real number of groups.
    int rc = n;
    kiv_hostgroupinfo_t **out = nullptr;
    if (n > 0) {
        out = newPointers<kiv_hostgroupinfo_t>(n);
        for (int i = 0; i < n; i++) {
            // If group i fails, the entries from i on are still null and those before it are
            // complete; the array is released with its full length n.
            if ((out[i] = convertGroup(&groups[i])) == nullptr) {
                kiv_free_hostgroupinfo_array(out, n);
                out = nullptr;
                setErr(2);
                rc = -1;
                break;
            }
        }
    }
    *info = out;
    // It hands back its freed argument: nothing to keep.
    dak_free_hostgroupinfo_reply(groups, n);
    return rc;
}

int kiv_alloc(dak_handle_t *h, kiv_allocreq_t *req, char **allocId)
{
    if (kiv::missing({h, req}))
        return -1;
    auto *lib = newOne<dak_allocreq>();
    lib->name = req->name;
    lib->consumer = req->consumer;
    lib->groupName = req->groupName;
    lib->resourceRequirement = req->resourceRequirement;
    lib->minslots = req->minslots;
    lib->maxslots = req->maxslots;
    lib->flags = req->flags;
    lib->number = req->number;
    lib->text1 = req->text1;
    lib->text2 = req->text2;
    lib->demandCount = req->demandCount;
    lib->demands = req->demands;
    // The public members number2 and extra carry the number of policies and the policy list. extra
    // is untyped, so the caller must have put an array of kiv_inter_sub_demand_policy pointers
    // there.
    lib->policyCount = req->number2;
    lib->policies = static_cast<kiv_inter_sub_demand_policy **>(req->extra);
    int rc = dak_alloc(h, lib, allocId);
    std::free(lib);
    return rc;
}

int kiv_allocfree(dak_handle_t *h, kiv_allocfreereq_t *req)
{
    if (kiv::missing({h, req}))
        return -1;
    auto *lib = newOne<kiv_allocfreereq_t>();
    // The library call takes the address of the id pointer. Giving it a private copy keeps the
    // caller's request unchanged whatever happens to that pointer.
    lib->allocId = safe_strdup(req->allocId);
    int rc = dak_allocfree(h, &lib->allocId);
    std::free(lib->allocId);
    std::free(lib);
    return rc;
}

int kiv_release(dak_handle_t *h, dak_releasereq *req)
{
    if (kiv::missing({h, req}))
        return -1;
    // The public interface uses the library's own request type here, so nothing is converted.
    return dak_release(h, req);
}

int kiv_realloc(dak_handle_t *h, kiv_reallocreq_t *req)
{
    if (kiv::missing({h, req}))
        return -1;
    dak_reallocreq lib{};
    lib.allocId = req->allocId;
    lib.minslots = req->number1;
    lib.maxslots = req->number2;
    lib.flags = req->flags;
    lib.demandCount = req->demandCount;
    lib.demands = req->demands;
    lib.resourceRequirement = req->text1;
    // The two texts cross over: public text2 goes to the library's text3 and public text3 to its
    // text2. Public text1 is the resource requirement.
    lib.text3 = req->text2;
    lib.text2 = req->text3;
    return dak_realloc(h, &lib);
}

int prepare_register_req_from_kiv_to_dak(dak_registerreq *lib, const kiv_registerreq_t *req)
{
    lib->name = req->name;
    lib->description = req->description;
    // Or-ed, not assigned, so bits already in the record survive: 2 there and 5 in the request
    // give 7. The record must therefore be initialised before the call.
    lib->flags |= req->flags;
    lib->minutes = req->minutes;
    if (req->callbacks != nullptr)
        lib->callbacks = convertCallbacks(req->callbacks);
    return 0;
}

int kiv_register(dak_handle_t *h, kiv_registerreq_t *req, kiv_recoveryinfo_t **info)
{
    if (kiv::missing({h, req, info}))
        return -1;
    *info = nullptr;
    // Starting from zeros matters: the flags are or-ed in, and without a callback table
    // lib.callbacks stays null, which the std::free below accepts.
    dak_registerreq lib{};
    prepare_register_req_from_kiv_to_dak(&lib, req);
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    dak_reclaim_info_reply reclaims{};
    int rc = dak_register2(h, &lib, &allocs, &containers, &reclaims);
    // The library keeps its own copy of the table.
    std::free(lib.callbacks);
    kiv_recoveryinfo_t *ri = nullptr;
    if (rc >= 0) {
        ri = newOne<kiv_recoveryinfo_t>();
        // Any non-negative library result becomes 0. The three parts are then converted in order,
        // and the first failure skips the rest, leaving their counts 0 and arrays null.
        rc = 0;
        // copy_alloc_to_info, copy_container_to_info, copy_reclaim_to_info
        if ((ri->allocationCount = allocs.allocationCount) > 0
            && (ri->allocations = from_array_of_struct(allocs.allocations, allocs.allocationCount,
                                                       convert_allocation_ext_to_dep, kiv_free_allocation))
                == nullptr)
            rc = -1;
        if (rc == 0 && (ri->containerCount = containers.containerCount) > 0
            && (ri->containers = from_array_of_struct(containers.containers, containers.containerCount,
                                                      convert_container_ext_to_dep, kiv_free_container))
                == nullptr)
            rc = -1;
        if (rc == 0 && (ri->reclaimCount = reclaims.reclaimCount) > 0) {
            ri->reclaims = from_array_of_struct(reclaims.reclaims, reclaims.reclaimCount,
                                                convert_reclaim_ext_to_dep, releaseReclaim);
            // The count was tested above, so null here can only mean a failed conversion. The
            // reclaim numbers run parallel to the reclaims and are optional: without them
            // reclaimNumbers stays null.
            if (ri->reclaims == nullptr) {
                rc = -1;
            } else if (reclaims.reclaimValues != nullptr) {
                ri->reclaimNumbers = static_cast<int *>(gcalloc(static_cast<size_t>(reclaims.reclaimCount), sizeof(int)));
                std::memcpy(ri->reclaimNumbers, reclaims.reclaimValues,
                            static_cast<size_t>(reclaims.reclaimCount) * sizeof(int));
            }
        }
        // Counts are stored before their arrays are converted. If three allocations convert but
        // one of two containers fails, allocationCount stays 3 with its array, while
        // containerCount goes from 2 back to 0 before the release.
        if (rc < 0) {
            // A part that could not be converted: its count must not outlive it.
            if (ri->allocations == nullptr)
                ri->allocationCount = 0;
            if (ri->containers == nullptr)
                ri->containerCount = 0;
            if (ri->reclaims == nullptr)
                ri->reclaimCount = 0;
            ri = kiv_free_recoveryinfo(ri);
            setErr(2);
        }
    } else {
        rc = -1;
    }
    // The replies are cleared whether the registration worked or not. The recovery information
    // holds only copies, so it outlives them.
    dak_clear_allocationInfoReply(&allocs);
    dak_clear_containerInfoReply(&containers);
    dak_clear_reclaimInfoReply(&reclaims);
    *info = ri;
    return rc;
}

int kiv_unregister(dak_handle_t *h)
{
    return dak_unregister(h);
}

int kiv_getconsumerallocinfo(dak_handle_t *h, kiv_allocinforeq_t *req, kiv_allocation_t ***allocations)
{
    if (kiv::missing({h, req, allocations}))
        return -1;
    dak_allocation *lib = nullptr;
    int n = dak_getconsumerallocinfo(h, &req->consumer, &lib);
    // No allocations and a failure share this path: *allocations becomes null and the result, 0 or
    // negative, goes back unchanged.
    if (n <= 0) {
        *allocations = nullptr;
        dak_free_allocation_array(&lib, n);
        return n;
    }
    kiv_allocation_t **out = from_array_of_struct(lib, n, convert_allocation_ext_to_dep, kiv_free_allocation);
    // Released before the result is tested, so both outcomes are covered; out holds deep copies
    // and does not depend on it.
    dak_free_allocation_array(&lib, n);
    if (out == nullptr) {
        *allocations = nullptr;
        setErr(2);
        return -1;
    }
    *allocations = out;
    return n;
}

int kiv_startcontainer(dak_handle_t *h, kiv_containerstartreq_t *req, char **containerId)
{
    if (kiv::missing({h, req, containerId}))
        return -1;
    dak_container_start_req lib{};
    lib.allocId = req->allocId;
    lib.hostName = req->hostName;
    lib.tag = req->tag;
    lib.flags = req->flags;
    dak_container_spec *spec = nullptr;
    if (const kiv_containerspec_t *k = req->spec) {
        // Nothing else has been allocated yet, so returning at once leaves nothing to release.
        if ((spec = dak_create_containerSpec()) == nullptr)
            return -1;
        spec->command = k->command;
        spec->execUser = k->text1;
        spec->umask = k->number;
        spec->workingDir = k->text2;
        spec->envNum = k->envCount;
        spec->env = k->env;
        // Both the pointer array and each pair in it may be null; a missing pair keeps the value
        // dak_create_containerSpec gave that limit.
        for (int i = 0; k->rlimits != nullptr && i < KIV_RLIMIT_PAIRS; i++)
            if (k->rlimits[i] != nullptr)
                spec->rlimits[i] = {(*k->rlimits[i])[0], (*k->rlimits[i])[1]};
        spec->jobController = k->jobController;
        spec->controlWaitPeriod = k->gracefulWaitPeriod;
        spec->commandExtra = k->text3;
        spec->stdOutFile = k->text4;
        spec->stdErrFile = k->text5;
        lib.spec = spec;
    }
    int rc = dak_startcontainer(h, &lib, containerId);
    // Only the shell is ours: every member is the caller's.
    std::free(spec);
    return rc;
}

int kiv_getcontainerinfo(dak_handle_t *h, kiv_container_t ***containers)
{
    if (kiv::missing({h, containers}))
        return -1;
    dak_container_info_reply lib{};
    // The library call answers 0 and counts the containers in its reply.
    int rc = dak_containerinfo(h, &lib);
    if (rc < 0) {
        // The reply is cleared on failure as well, and *containers is left as it was.
        dak_clear_containerInfoReply(&lib);
        return rc;
    }
    // A positive count without an array is treated as no containers, so the call answers 0 rather
    // than a conversion error.
    int n = lib.containers != nullptr && lib.containerCount > 0 ? lib.containerCount : 0;
    *containers = nullptr;
    rc = n;
    // The test of n comes first because from_array_of_struct also gives null for an empty list,
    // which would otherwise be reported as error 2.
    if (n > 0
        && (*containers = from_array_of_struct(lib.containers, n, convert_container_ext_to_dep, kiv_free_container))
            == nullptr) {
        setErr(2);
        rc = -1;
    }
    dak_clear_containerInfoReply(&lib);
    return rc;
}

const char *kiv_perror(const char *prefix)
{
    dak_perror(prefix);
    // Hands back the caller's own pointer, not the text that was printed.
    return prefix;
}

const char *kiv_strerror(int err)
{
    return dak_strerror(err);
}

}  // extern "C"
