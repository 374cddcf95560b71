// Creating (0), updating (22) and removing (6) services. A created or updated
// definition is read strictly, checked against the caller's rights and the other
// services, written to the services directory and only then made live; a running
// service takes only the changes it can follow, and accepted control-group changes
// are pushed to its containers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "controller/definitions/sdcontainer.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "channel/chanlimits.h"
#include "controller/server/wub.h"
#include "controller/server/wubcreate.h"
#include "controller/server/wubserver.h"
#include "controller/server/wubstat.h"
#include "controller/wubgroup.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"

namespace kiv::server {

// A create, update or remove request runs as a chain of steps that return 0 or a status, and the
// first nonzero status ends the chain and becomes the reply. Create and update can leave the chain
// early: they are parked in the waiting list with their text, and runWaitingRequests later calls
// the same function again. The steps that can refuse come before the definition becomes live, so a
// refused request leaves the registered services as they were. An update never replaces the
// registered record; the new definition is moved into it member by member. Resreq checks and
// container changes go out through the call table declared here.
ChangeCalls changeCalls;

// Writes the new definition beside the old file and renames it over that file, so the target is
// not rewritten in place. For "a.xml" the text goes to "a.xml.bak" first. A missing or overlong
// path or a failed write answers 23, a failed rename 9.
int replaceDefinitionFile(wub_service_t *s, wub_service_t *n, const char *fn)
{
    std::string tmp = std::string(kiv::model::orEmpty(s->defFile)) + ".bak";
    // The limit applies to the temporary name, so with the four characters of ".bak" the
    // definition path itself may have at most 1020.
    if (s->defFile == nullptr || tmp.size() > 1024) {
        dak_syslog(3, "%s: fail updating service<%s> definition file<%s>", fn, kiv::model::nameOf(s), tmp.c_str());
        return 23;
    }
    std::string target = s->defFile;
    char *kept = n->defFile;
    // xmlSetSDFILE gets its output path from the record, so the temporary name is lent to n for
    // this one call. The old pointer must go back before returning, or n would keep a pointer into
    // a dead string.
    n->defFile = tmp.data();
    int rc = xmlSetSDFILE(n, 1);
    n->defFile = kept;
    if (rc < 0) {
        dak_syslog(3, "%s: fail updating service<%s> definition file<%s>", fn, kiv::model::nameOf(s), tmp.c_str());
        return 23;
    }
    if (saferename(tmp.c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may set errno anew; the log line must give the rename's
        // error.
        int err = errno;
        // A file that is gone already was moved after all.
        if (unlink(tmp.c_str()) == 0 || errno != ENOENT) {
            dak_syslog(3, "%s: failed to rename service definition tmp file %s to %s, %s", fn, tmp.c_str(),
                       target.c_str(), std::strerror(err));
            return 9;
        }
    }
    return 0;
}

}  // namespace kiv::server

namespace {

using kiv::model::nameOf;
using kiv::model::orEmpty;
using kiv::server::changeCalls;

// These values go to the client in the reply header, so changing one changes what clients see.
constexpr int kNoMemory = 2;
constexpr int kXdr = 3;
constexpr int kExists = 5;
constexpr int kNoService = 6;
constexpr int kSystem = 9;
constexpr int kNotLoggedOn = 15;
constexpr int kBadXml = 22;
constexpr int kProfile = 23;
constexpr int kRemoving = 36;
constexpr int kBadResreq = 70;
constexpr int kNoAntecedent = 81;
constexpr int kCircular = 82;
constexpr int kDepended = 110;
constexpr int kInGroup = 126;
constexpr int kNoPrivilege = 129;
constexpr int kNoCredentialRight = 151;
constexpr int kGroupName = 176;
constexpr int kRecovering = 192;
constexpr int kImpersonateWithCredential = 199;
// Counted in characters without the closing null; it is no status like the constants above it.
constexpr size_t kMaxPath = 1024;

const char kCreate[] = "do_createService()";
const char kUpdate[] = "do_updateService()";
const char kRemove[] = "do_removeService()";

// Null when the context, its AllocationSpecification or the requirement itself is absent, so
// callers need no checks of their own on the way there.
const char *resreqOf(const wub_service_t *s)
{
    const dak_allocreq *r = s->context != nullptr ? s->context->AllocationSpecification : nullptr;
    return r != nullptr ? r->resourceRequirement : nullptr;
}

// The client's definition text; false with the status set.
bool decodeDefinition(XDR *xdrs, const char *fn, std::string *text, int *status)
{
    // Starts as null so that the free below is valid even when decoding fails before a string was
    // allocated. The caller gets its own copy, and the decoded buffer is freed on both outcomes.
    char *t = nullptr;
    bool ok = xdr_string2(xdrs, &t) != 0;
    if (ok)
        *text = orEmpty(t);
    else
        dak_syslog(3, "%s: xdr_string2() failed", fn);
    std::free(t);
    if (!ok)
        *status = kXdr;
    return ok;
}

// The definition read strictly from the client's text; null with the status set,
// or null with retry->due set when its slot-size question waits for the next try.
wub_service_t *readDefinition(const std::string &text, const char *fn, int *status, kiv::sd::HostGroupRetry *retry)
{
    int code = 0;
    // Cleared first, so that what the callers test afterwards comes from this read and not from an
    // earlier try.
    retry->due = false;
    // The reader finds the retry record only through this global pointer. It is reset right after
    // the load, because the record belongs to a caller's stack frame and must not be seen by later
    // reads.
    kiv::sd::hostGroupRetry = retry;
    wub_service_t *s = loadServiceDefinition(text.c_str(), 1, &code);
    kiv::sd::hostGroupRetry = nullptr;
    if (s == nullptr && !retry->due) {
        // A code left by the reader is passed on; if it left 0, the status becomes 22, so a
        // definition that failed to load is never answered as a success.
        dak_syslog(3, "%s: loadServiceDefinition() failed", fn);
        *status = code != 0 ? code : kBadXml;
    }
    // Callers test due before they look at the record. If it stayed set beside a loaded
    // definition, they would park the request and lose the record.
    if (s != nullptr)
        retry->due = false;
    return s;
}

// Creates and updates whose slot-size question waits between two tries. The main
// loop goes on serving every other client meanwhile; when its wait is over only the
// question is asked again, and the text is read once more when the answer came or
// no try is left, then answered. One whose connection went away is dropped.
using DefinitionRequest = void (*)(chanRecord *chan, const struct header *hdr, const std::string &text,
                                   kiv::sd::HostGroupRetry retry);
// A kept definition text may carry credentials: it is wiped when it goes.
struct KeptText {
    std::string text;
    explicit KeptText(const std::string &t) : text(t) {}
    // Declaring the moves takes away the copy operations, so passing an entry between lists cannot
    // leave a second copy of the text behind.
    KeptText(KeptText &&) = default;
    KeptText &operator=(KeptText &&) = default;
    ~KeptText()
    {
        // Unlike a plain memset just before the memory is released, explicit_bzero is not dropped
        // by the compiler as a useless store.
        if (!text.empty())
            explicit_bzero(text.data(), text.size());
    }
};
// All that is needed to resume a request after the call that received it has returned. The header
// and text are copies for that reason, while chan is only borrowed. The function in run also tells
// creates from updates when a log line is chosen.
struct Waiting {
    DefinitionRequest run;
    chanRecord *chan;
    // The socket at the time of parking. It tells a channel record that now serves another
    // connection from the one that sent the request.
    int sock;
    struct header hdr;
    KeptText text;
    kiv::sd::HostGroupRetry retry;
    // A point in time on the waitClockMs scale, not a duration.
    long long dueMs;
};
// Entries are appended by keepWaiting and leave when they fall due, when their connection is gone
// or when their socket is dropped. The channel of an entry has its reads held.
std::vector<Waiting> waiting;

// The monotonic clock is not moved by changes to the system time, so a wait is neither cut short
// nor stretched by them. As an example, 3 s and 250000000 ns give 3250.
long long monotonicMs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies the text because the caller's string is about to go: it belongs either to the request
// handler or to the entry being run right now. The retry record is copied too, so the count of
// tries goes on from where it was.
void keepWaiting(DefinitionRequest run, chanRecord *chan, const struct header *hdr, const std::string &text,
                 const kiv::sd::HostGroupRetry &retry)
{
    waiting.push_back(Waiting{run, chan, chan->sock, *hdr, KeptText(text), retry,
                              kiv::server::waitClockMs() + kiv::sd::kHostGroupRetryWaitMs});
    // Nothing more is read from the client until this request is answered.
    kiv::chanHoldReads(chan, true);
}

bool stillConnected(const Waiting &w)
{
    return w.chan->state != CHAN_DORMANT && w.chan->connected && w.chan->sock == w.sock;
}

// NeedCredential asks a right of its own, and excludes impersonation.
int credentialStep(chanRecord *chan, wub_service_t *s, const char *fn)
{
    // Refused whatever rights the caller has, so this answer comes before the permission is asked.
    if (s->context->Impersonate != nullptr)
        return kImpersonateWithCredential;
    int allowed = 0;
    // A refusal can come back as status 129 or as status 0 with allowed still 0. Both become 151,
    // while other errors are passed on unchanged.
    int status = checkRbacPermission(chan, &s, 1, "KIV_CLUSTER_CREDENTIAL", &allowed);
    // A check of one service answers a refusal as 129.
    if (status == kNoPrivilege || (status == 0 && !allowed)) {
        dak_syslog(4, "%s: client<%s> does not have permission to set NeedCredential of service<%s>", fn, chan->who,
                   nameOf(s));
        status = kNoCredentialRight;
    }
    return status;
}

// Whatever error the call reports, the client is told 70.
int verifyResreq(const char *requirement)
{
    return changeCalls.verifyResreq(wub->dakHandle, requirement) != 0 ? kBadResreq : 0;
}

// All or nothing: one service without the right refuses the whole request. The result array has
// room for two, so count must not exceed 2; an update passes the registered record and the new one
// together.
int configureStep(chanRecord *chan, wub_service_t **services, int count, const char *fn)
{
    int allowed[2] = {0, 0};
    int status = checkRbacPermission(chan, services, count, "KIV_SERVICE_CONFIGURE", allowed);
    if (status != 0)
        return status;
    for (int i = 0; i < count; i++)
        if (!allowed[i]) {
            dak_syslog(4, "%s: client<%s> does not have permission to control service<%s>", fn, chan->who,
                       nameOf(services[i]));
            return kNoPrivilege;
        }
    return 0;
}

// Antecedents of conditional dependencies are registered, and no cycle comes with
// the definition.
int dependencyStep(wub_service_t *s, const char *cycleLine)
{
    const wub_service_dependency *dep = s->policy != nullptr ? s->policy->dependency : nullptr;
    // Without conditional dependencies the cycle check is skipped as well.
    if (dep == nullptr || dep->conditionalCount <= 0)
        return 0;
    for (int i = 0; i < dep->conditionalCount; i++) {
        // An antecedent may be a service or a service group, since both share one set of names.
        const char *name = dep->conditional[i].name;
        if (name == nullptr || (getService(name) == nullptr && getServiceGroup(name) == nullptr))
            return kNoAntecedent;
    }
    // Only the result 1 refuses; any other value lets the definition through.
    if (isCircularDependIntroducedBy(s) == 1) {
        // cycleLine is used as the format itself, so it must hold exactly one %s, for the service
        // name.
        dak_syslog(3, cycleLine, nameOf(s));
        return kCircular;
    }
    return 0;
}

// The first free definition path for a new service: <conf>/services/<file>.xml,
// then <file>0.xml, <file>1.xml and so on. Anything lstat finds (a dangling link
// too), or cannot test, is taken. Empty when the path would exceed 1024 characters.
std::string freeDefinitionPath(const char *file)
{
    // With "web" as the file name, and web.xml and web0.xml present, the result is web1.xml.
    std::string base = std::string(orEmpty(wub->confDir)) + "/services/" + file;
    std::string path = base + ".xml";
    struct stat st;
    for (int n = 0; path.size() <= kMaxPath; n++) {
        if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            return path;
        // Bounds the search. The last name tried ends in 999999; after that the result is empty,
        // just as for a path that is too long.
        if (n == 1000000)
            break;
        path = base + std::to_string(n) + ".xml";
    }
    return "";
}

// Returns nonzero only while s is still unregistered, because the caller frees the record on any
// nonzero status. A step that can fail must therefore not be added after addService.
int createSteps(chanRecord *chan, wub_service_t *s)
{
    wub_service_context *ctx = s->context;
    const char *name = nameOf(s);
    int status = 0;
    if (ctx->NeedCredential && (status = credentialStep(chan, s, kCreate)) != 0)
        return status;
    if (resreqOf(s) != nullptr && (status = verifyResreq(resreqOf(s))) != 0)
        return status;
    // Services and groups are looked up by name in the same way, so the new name must be free
    // among both; the two cases differ only in the status returned.
    if (getService(name) != nullptr) {
        dak_syslog(3, "%s: service <name=%s> has already existed", kCreate, name);
        return kExists;
    }
    if (getServiceGroup(name) != nullptr) {
        dak_syslog(3,
                   "%s: A service group with the name <%s> already exists. The service name must be unique among "
                   "other service names and service group names",
                   kCreate, name);
        return kGroupName;
    }
    if ((status = checkImpersonate(chan, s)) != 0) {
        dak_syslog(3, "%s: The impersonate of service <%s> is invalid.", kCreate, name);
        return status;
    }
    if ((status = configureStep(chan, &s, 1, kCreate)) != 0)
        return status;
    if ((status = dependencyStep(s, "Adding service <%s> will introduce circular dependency,correct Dependency "
                                    "settings then try again"))
        != 0)
        return status;
    // The reader left the file name (ServiceFileName or the service name) here.
    std::string path = freeDefinitionPath(orEmpty(s->defFile));
    // Null for an empty path and for lack of memory alike; both end in status 23 below.
    char *copy = path.empty() ? nullptr : strdup(path.c_str());
    // The old name is released only once the copy exists, so the record holds a valid pointer for
    // its later release even on failure. The full path must be in place before xmlSetSDFILE, which
    // writes to it.
    if (copy != nullptr) {
        std::free(s->defFile);
        s->defFile = copy;
    }
    if (copy == nullptr || xmlSetSDFILE(s, 1) < 0) {
        dak_syslog(3, "%s: fail creating service<name=%s> definition file<%s>", kCreate, name,
                   path.empty() ? orEmpty(s->defFile) : path.c_str());
        return kProfile;
    }
    // The file is written by now, so a service becomes visible to others only after its definition
    // has been stored. From here on the registry owns the record.
    addService(s);
    // The argument 0 is used once a definition is in place; update and removal first call with 1
    // while the old definition can still be read.
    handleDependencyOnGroup(s, 0);
    return 0;
}

void snapshotServices()
{
    kiv::model::timedSnapshot(service_stat_snapshot, "service_stat_snapshot()");
}

// Change bit 1 when an activity's control-group limits changed, or an activity
// without container type gains "cgroups". Each old activity is compared with the
// new one of its host type, as the running service pairs them.
int cgroupChangeFlags(const wub_service_context *o, const wub_service_context *n)
{
    int flags = 0;
    for (int i = 0; o->instanceDefs != nullptr && i < o->instanceDefCount; i++) {
        const wub_service_instance_def *od = o->instanceDefs[i];
        const wub_service_instance_def *nd = kiv::server::pairedInstanceDef(od, n);
        const dak_container_spec *oa = od != nullptr ? od->activity : nullptr;
        const dak_container_spec *na = nd != nullptr ? nd->activity : nullptr;
        // An activity with no counterpart in the new definition is passed over and raises no flag.
        if (oa == nullptr || na == nullptr)
            continue;
        // The comparison applies only where the old activity has a named type. An old type that is
        // null and becomes "cgroups" sets the flag below, but an old type that is an empty string
        // matches neither branch.
        if (oa->containerType != nullptr && oa->containerType[0] != '\0') {
            if (cgroupChanged(oa->cgroup, na->cgroup)) {
                dak_syslog(7, "%s: %s with type <%s> is changed", kUpdate, "Container", oa->containerType);
                flags |= 1;
            }
        } else if (oa->containerType == nullptr && na->containerType != nullptr
                   && std::strcmp(na->containerType, "cgroups") == 0) {
            dak_syslog(7, "%s: %s with type <%s> is being added", kUpdate, "Container", na->containerType);
            flags |= 1;
        }
    }
    return flags;
}

// Holds what updateSteps may leave behind, so that it can return at any step and updateFromText
// releases the rest.
struct UpdateState {
    wub_service_t *fresh = nullptr;  // the new record until it is moved in
    // A copy of the old request, needed after the context that held it has been freed.
    kiv_allocreq_md *oldMd = nullptr;
};

// Works on two records: s stays registered and keeps its runtime state, while n only delivers the
// new definition and is freed after the move. Up to the file replacement, a nonzero return leaves
// s unchanged apart from what the called checks do.
int updateSteps(chanRecord *chan, UpdateState *u)
{
    wub_service_t *n = u->fresh;
    const bool md = n->isMD == 1;
    const char *name = nameOf(n);
    wub_service_t *s = getService(name);
    if (s == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", kUpdate, name);
        return kNoService;
    }
    if (s->flags & SERVICE_STATUS_REMOVING) {
        dak_syslog(3, "%s: service <%s> is being removed", kUpdate, name);
        return kRemoving;
    }
    int status = 0;
    // The extra right is asked for only when NeedCredential goes from off to on. Keeping it on or
    // switching it off needs no more than the configure right checked later.
    if (s->context->NeedCredential != n->context->NeedCredential && n->context->NeedCredential
        && (status = credentialStep(chan, n, kUpdate)) != 0)
        return status;
    int bits = 0;
    // Only a service past the defined state with an allocation id has something running that must
    // follow the change, so the recovery test and the reconfiguration check are confined to it.
    if (s->state != SERVICE_DEFINED && s->allocation != nullptr && s->allocation->allocId != nullptr) {
        if (s->inRecovery) {
            dak_syslog(4, "%s: it's not allowed to update service <%s> during recovery", kUpdate, name);
            return kRecovering;
        }
        if ((status = checkDynamicReconfig(s, n, &bits)) != 0) {
            dak_syslog(4,
                       "%s: refuse to update service <%s> configuration, failed to check dynamic reconfiguration "
                       "condition",
                       kUpdate, name);
            return status;
        }
    }
    // A defined service skips the check above, which would otherwise report the changed
    // requirement in bits, so the comparison is made here.
    if (s->state == SERVICE_DEFINED && wubstrcmp_(resreqOf(s), resreqOf(n)) != 0)
        bits |= WUB_RECONF_DEFINED_RESREQ;
    // An unchanged requirement is not verified again, so an update of other settings does not
    // depend on this call.
    if ((bits & (WUB_RECONF_RESREQ | WUB_RECONF_DEFINED_RESREQ)) && (status = verifyResreq(resreqOf(n))) != 0)
        return status;
    // Taken before the move, which frees the old context. If only one of the two definitions is
    // MD, no copy is made and oldMd stays null.
    if (md && s->isMD == 1 && s->context->allocationRequestMd != nullptr) {
        u->oldMd = kiv_dup_allocreq_md(s->context->allocationRequestMd);
        if (u->oldMd == nullptr)
            return kNoMemory;
    }
    // An unchanged Impersonate is accepted without another check.
    if (wubstrcmp_(s->context->Impersonate, n->context->Impersonate) != 0 && (status = checkImpersonate(chan, n)) != 0) {
        dak_syslog(3, "%s: The impersonate of service <%s> is invalid.", kUpdate, name);
        return status;
    }
    wub_service_t *both[2] = {s, n};
    if ((status = configureStep(chan, both, 2, kUpdate)) != 0)
        return status;
    if ((status = dependencyStep(n, "Updating service <%s> will introduce circular dependency, correct Dependency "
                                    "settings then try again."))
        != 0)
        return status;
    // The last step that may refuse. It goes before the changes in memory, so a failed write
    // leaves the running definition as it was.
    if ((status = kiv::server::replaceDefinitionFile(s, n, kUpdate)) != 0)
        return status;

    // The new definition is on disk: from here on the update stands.
    handleDependencyOnGroup(s, 1);
    // Must run before the move, since that frees the old context being compared.
    int changed = cgroupChangeFlags(s->context, n->context);
    moveServiceConfiguration(s, n);
    // By now n has given up the members that were moved, so this frees only what is left of it.
    // Clearing fresh afterwards keeps updateFromText from freeing it a second time.
    wub_free_service(n);
    u->fresh = nullptr;
    handleDependencyOnGroup(s, 0);
    s->updateTime = kiv::clockNow();
    snapshotServices();
    // A frozen or merely defined service ends here: nothing is adjusted and no container is
    // changed.
    if (s->state == SERVICE_FROZEN || s->state == SERVICE_DEFINED)
        return 0;
    if (s->allocation != nullptr && s->allocation->allocId != nullptr) {
        // What the running allocation was based on: for MD the copy made earlier, otherwise
        // activeAllocReq, where the move has just put the old AllocationSpecification.
        const void *previous = md ? static_cast<const void *>(u->oldMd) : static_cast<const void *>(s->activeAllocReq);
        // An MD update without an old copy has nothing to compare with and skips the adjustment. A
        // failure no longer changes the reply, which stays 0; it only marks the service with
        // SERVICE_STATUS_RECONFIG.
        if ((!md || previous != nullptr) && adjustDynamicReconfig(s, previous, 0) != 0) {
            dak_syslog(4,
                       "%s: refuse to update service <%s> configuration, failed to adjust dynamic reconfiguration "
                       "parameters",
                       kUpdate, name);
            s->flags |= SERVICE_STATUS_RECONFIG;
        }
        updateMetadata(s);
    }
    if (changed & 1) {
        dak_syslog(7, "%s:flagForWhatChanged is %x ", kUpdate, changed);
        // The result is not passed on, so a container that did not take its limits shows only in
        // the log.
        modifyServiceInstances(s, changed);
    }
    return 0;
}

// The cleanup containers this removal reports: running supervisor containers named
// "cleanup-" + the service + one of its hosts.
std::vector<std::string> cleanupNames(wub_service_t *s)
{
    // The parts are joined without a separator: service "web" on host "n1" gives "cleanup-webn1".
    // Without host statistics the list is empty.
    std::vector<std::string> names;
    if (s->hostStats == nullptr)
        return names;
    hash_walk_t w;
    hashwalkstart(s->hostStats, &w);
    while (auto *st = static_cast<wub_hostStat_t *>(hashwalk(&w)))
        if (st->host != nullptr)
            names.push_back(std::string("cleanup-") + nameOf(s) + st->host);
    hashwalkend(&w);
    return names;
}

// Works on strings alone because it runs after the removal, when the service record may be gone.
std::vector<std::string> cleanupContainers(const std::string &service, const std::vector<std::string> &names)
{
    std::vector<std::string> ids;
    if (wub->containers == nullptr || wub->supervisorAllocId == nullptr)
        return ids;
    // As a set, the names can be tested quickly for every container in the table.
    std::set<std::string> wanted(names.begin(), names.end());
    hash_walk_t w;
    hashwalkstart(wub->containers, &w);
    while (auto *h = static_cast<wub_container_t *>(hashwalk(&w))) {
        // A container counts only if it belongs to the supervisor's allocation, is in state
        // DAK_CONTAINER_START and carries one of the wanted tags. The null tests come first
        // because strcmp and the set lookup need real strings.
        const dak_container_t *c = h->container;
        if (c == nullptr || c->allocId == nullptr || c->tag == nullptr || h->id == nullptr
            || std::strcmp(c->allocId, wub->supervisorAllocId) != 0 || c->state != DAK_CONTAINER_START
            || wanted.count(c->tag) == 0)
            continue;
        dak_syslog(7, "%s: service<%s> has been deleted, its cleanup container id is <%s>", kRemove,
                   ("cleanup-" + service).c_str(), h->id);
        ids.emplace_back(h->id);
    }
    hashwalkend(&w);
    return ids;
}

// The removal's reply with the cleanup containers it found.
void replyCleanup(chanRecord *chan, const struct header *request, int status, wub_cleanup_activity_info *info)
{
    // The buffer must hold the message header as well as the encoded payload.
    int size = xdrsize_cleanup_activity_info(info) + DAK_HEADER_LEN;
    char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        dak_syslog(3, "%s: failed to encode cleanup activity info", kRemove);
        return;
    }
    struct header h;
    initheader(&h);
    // A reply carries the request's operation number plus one.
    h.operation = request->operation + 1;
    h.status = status;
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(size), XDR_ENCODE);
    // xdr_encodemsg hands the codec a header argument that the plain encoder lacks. A lambda
    // without captures converts to the function pointer needed and drops that argument.
    auto codec = [](XDR *xs, void *r, struct header *) -> bool_t {
        return xdr_wub_cleanup_activity_info(xs, static_cast<wub_cleanup_activity_info *>(r));
    };
    if (!xdr_encodemsg(&x, info, &h, codec)) {
        dak_syslog(3, "%s: failed to encode cleanup activity info", kRemove);
        std::free(buf);
    } else if (_chanEnque_(chan, buf, static_cast<int>(xdr_getpos(&x))) < 0) {
        // Once queued, the buffer belongs to the channel; it is freed here only when it could not
        // be queued.
        std::free(buf);
    }
    // This closes only the stream. A memory stream does not own its buffer, so a queued reply
    // stays valid.
    xdr_destroy(&x);
}

// Existence, group membership and dependents are tested before the caller's right, so their
// statuses win when several reasons apply.
int removeSteps(chanRecord *chan, const char *name, std::vector<std::string> *ids)
{
    wub_service_t *s = getService(name);
    if (s == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", kRemove, name);
        return kNoService;
    }
    // A member of a group cannot be removed on its own; it has to leave its groups first.
    if (s->groupNames != nullptr && s->groupNames->count > 0)
        return kInGroup;
    wub_service_t *dependent = nullptr;
    if (isDepended(s, &dependent)) {
        dak_syslog(3, "%s: Can not remove service <%s> because service <%s> depends on it", kRemove, name,
                   dependent != nullptr ? nameOf(dependent) : "");
        return kDepended;
    }
    int status = configureStep(chan, &s, 1, kRemove);
    if (status != 0)
        return status;
    // Taken first: the removal may free the service.
    std::string service = name;
    // The names come from the service's own host statistics, so they must be collected before
    // removeService.
    std::vector<std::string> names = cleanupNames(s);
    handleDependencyOnGroup(s, 1);
    removeService(s);
    *ids = cleanupContainers(service, names);
    return 0;
}

// Create from the decoded text: read (or wait for the slot-size question's next
// try), the steps, the reply. A request back from its wait (retry.due) first asks
// the question alone.
void createFromText(chanRecord *chan, const struct header *hdr, const std::string &text,
                    kiv::sd::HostGroupRetry retry)
{
    // A new request arrives with due unset and goes straight to the read. A resumed one asks only
    // the open question, and while that stays unanswered it is parked again without reading the
    // text anew.
    if (retry.due && !kiv::sd::askHostGroupAgain(&retry)) {
        keepWaiting(createFromText, chan, hdr, text, retry);
        return;
    }
    int status = 0;
    wub_service_t *s = readDefinition(text, kCreate, &status, &retry);
    if (retry.due) {
        keepWaiting(createFromText, chan, hdr, text, retry);
        return;
    }
    if (s != nullptr)
        status = createSteps(chan, s);
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_CREATE_REPLY", kCreate);
    // With status 0 the record has been registered and must live on. With any other status it
    // never reached the registry and is released here.
    if (status != 0)
        wub_free_service(s);
}

void updateFromText(chanRecord *chan, const struct header *hdr, const std::string &text,
                    kiv::sd::HostGroupRetry retry)
{
    if (retry.due && !kiv::sd::askHostGroupAgain(&retry)) {
        keepWaiting(updateFromText, chan, hdr, text, retry);
        return;
    }
    int status = 0;
    UpdateState u;
    u.fresh = readDefinition(text, kUpdate, &status, &retry);
    if (retry.due) {
        keepWaiting(updateFromText, chan, hdr, text, retry);
        return;
    }
    if (u.fresh != nullptr)
        status = updateSteps(chan, &u);
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_UPDATE_REPLY", kUpdate);
    // After a completed update fresh is null, so only a record that was not used is released here.
    // The old MD copy is released on both outcomes.
    wub_free_service(u.fresh);
    kiv_free_allocreq_md(u.oldMd, 1);
}

}  // namespace

namespace kiv::server {

// Due times and the current time must come from the same clock, so the function should not be
// exchanged while requests are waiting.
long long (*waitClockMs)() = monotonicMs;

// Sorts the list in one pass: lost connections are erased, due entries move to a list of their own
// and the others stay. The due ones run only afterwards, because running one may append to the
// waiting list and would invalidate the iterator.
void runWaitingRequests()
{
    long long now = waitClockMs();
    // Taken off the list first: a request read again may wait once more.
    std::vector<Waiting> due;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (!stillConnected(*it)) {
            it = waiting.erase(it);
        } else if (it->dueMs <= now) {
            due.push_back(std::move(*it));
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (Waiting &w : due) {
        // The reply is queued while the reading is still held, so that it holds the
        // client's next request like the reply of any request.
        const size_t before = waiting.size();
        // The client may have logged off meanwhile.
        if (getuser(w.chan) == nullptr) {
            if (replyStatus(w.chan, &w.hdr, kNotLoggedOn) < 0)
                dak_syslog(3, "%s: failed to encode %s", w.run == createFromText ? kCreate : kUpdate,
                           w.run == createFromText ? "WUB_SERVICE_CREATE_REPLY" : "WUB_SERVICE_UPDATE_REPLY");
        } else {
            // A request that must wait again appends itself, so the list grows, say from 2 to 3,
            // and the reads stay held. An unchanged size means it was answered and reading may go
            // on.
            w.run(w.chan, &w.hdr, w.text.text, w.retry);
        }
        // Unless it waits for another try.
        if (waiting.size() == before)
            kiv::chanHoldReads(w.chan, false);
    }
}

// Shortens the main loop's sleep to the nearest due time. With a limit of 1000 ms and entries due
// in 700 and 300 ms the result is 300.
int waitingPollTimeout(int timeoutMs)
{
    if (waiting.empty())
        return timeoutMs;
    long long now = waitClockMs();
    long long next = waiting.front().dueMs;
    for (const Waiting &w : waiting)
        next = std::min(next, w.dueMs);
    // An overdue entry gives 0, so the poll returns at once; a negative value would mean waiting
    // without end.
    long long left = std::max(0LL, next - now);
    return left < timeoutMs ? static_cast<int>(left) : timeoutMs;
}

int waitingRequests()
{
    return static_cast<int>(waiting.size());
}

// Entries are matched by socket number. They have to go when the socket does, because the system
// may give the same number to the next connection, which would then pass for the old one.
void dropWaitingRequests(int sock)
{
    std::erase_if(waiting, [sock](const Waiting &w) { return w.sock == sock; });
}

}  // namespace kiv::server

extern "C" {

// Hands the definition from n to s by ownership: the old member is freed, the pointer is taken
// over and then cleared in n, so freeing n later cannot touch it. The definition path is not
// moved, as s keeps the file that was replaced on disk.
void moveServiceConfiguration(wub_service_t *s, wub_service_t *n)
{
    if (s == nullptr || n == nullptr)
        return;
    // Frees the request of the change before this one; its place is taken by the one now being
    // replaced.
    dak_free_allocreq(s->activeAllocReq);
    s->activeAllocReq = nullptr;
    if (s->context != nullptr) {
        // Detached from the old context before that is freed, because the old request is still
        // needed to adjust a running allocation.
        s->activeAllocReq = s->context->AllocationSpecification;
        s->context->AllocationSpecification = nullptr;
    }
    wub_free_serviceContext(s->context);
    s->context = n->context;
    n->context = nullptr;
    wub_free_servicePolicy(s->policy);
    s->policy = n->policy;
    n->policy = nullptr;
    // Dependencies are part of the policy, so this notice is given once the new policy is in
    // place.
    kiv::model::dependentsChanged();
    wub_free_serviceNetworkPolicy(s->networkPolicy);
    s->networkPolicy = n->networkPolicy;
    n->networkPolicy = nullptr;
    // The text is released with libxml2's own function, which must match the allocator it came
    // from.
    xmlFree(s->xmlText);
    s->xmlText = n->xmlText;
    n->xmlText = nullptr;
    kiv::model::definitionChanged(s);
    // The two arrays must list the four links in the same order, since the loop pairs them by
    // index.
    link_t **mine[] = {&s->affinityHard, &s->affinitySoft, &s->antiAffinityHard, &s->antiAffinitySoft};
    link_t **theirs[] = {&n->affinityHard, &n->affinitySoft, &n->antiAffinityHard, &n->antiAffinitySoft};
    for (size_t i = 0; i < 4; i++) {
        freeLink(*mine[i], nullptr);
        *mine[i] = *theirs[i];
        *theirs[i] = nullptr;
    }
    s->isMD = n->isMD;
    // The hosts' activities are positions in the definition: they follow the new
    // order, each host keeping the activity of its host type.
    if (s->allocation != nullptr)
        for (wub_allocatedHost_t *h : kiv::model::hostsOf(s->allocation))
            h->siDef = getSiDef(s, h->type);
}

// Sends the current limits to the service's containers one by one. A container that fails does not
// stop the rest, and the result is the error of the last failure, or 0. A host that is no longer
// allocated ends the walk with -2, after earlier containers may already have been changed.
int modifyServiceInstances(wub_service_t *s, int changedFlags)
{
    static const char fn[] = "modifyServiceInstances()";
    if (s == nullptr || s->context == nullptr || s->allocation == nullptr || s->siList == nullptr)
        return 0;
    dak_handle_t *handle = getDAKHandleFromSrv(s);
    int result = 0;
    list_t *l = s->siList;
    // The list is a ring whose head marks the end. The casts rely on the link members standing at
    // the start of the instance structure.
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw); si != reinterpret_cast<wub_serviceInstance_t *>(l);
         si = si->forw) {
        // An instance without a container id has nothing that could be changed.
        if (si->container == nullptr || si->container->id == nullptr)
            continue;
        auto *h = si->host != nullptr ? static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, si->host))
                                      : nullptr;
        if (h == nullptr) {
            dak_syslog(6, "%s: host <%s> has already been removed from dakkd and invalid for service <%s>", fn,
                       orEmpty(si->host), nameOf(s));
            return -2;
        }
        dak_container_modify_req req{};
        req.container_id = si->container->id;
        dak_cgroups *limits = nullptr;
        const wub_service_context *ctx = s->context;
        // The host's position is checked against the definition before use, as it may lie outside
        // the current activities. Then act stays null and the request carries only the container
        // id.
        const dak_container_spec *act = h->siDef >= 0 && h->siDef < ctx->instanceDefCount
                && ctx->instanceDefs[h->siDef] != nullptr
            ? ctx->instanceDefs[h->siDef]->activity
            : nullptr;
        if ((changedFlags & 1) && act != nullptr) {
            req.containerType = act->containerType;
            if (act->cgroup != nullptr) {
                // The copy gets room for as many disk limits as the source has; a negative number
                // counts as 0.
                limits = dak_create_cgropus(act->cgroup->diskLimitNumber > 0 ? act->cgroup->diskLimitNumber : 0);
                if (limits != nullptr && dup_cgroups(limits, act->cgroup) != 0) {
                    dak_free_ActivitySpecContainerCG(limits);
                    limits = nullptr;
                }
            }
            req.cgroup = limits;
            req.flags |= 1;
        }
        if (changeCalls.modifyContainer(handle, &req) != 0) {
            // Read at once, before another call can overwrite it; a later failure replaces the
            // value kept here.
            result = dak_errno;
            dak_syslog(4, "%s:Failed to change cgroups limits for service <%s> on host <%s>, check logs for more details",
                       fn, nameOf(s), orEmpty(si->host));
            dak_syslog(7, "%s: dakerrno is %d for dak_modifyContainer()", fn, result);
        } else {
            dak_syslog(7, "%s: changed cgroups limits of container <%s> of service <%s>", fn, si->container->id,
                       nameOf(s));
        }
        // The copy serves a single request and is released in every round, after the call that
        // used it.
        dak_free_ActivitySpecContainerCG(limits);
    }
    return result;
}

void do_createService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr) {
        dak_syslog(3, "%s: channel is NULL", kCreate);
        return;
    }
    int status = 0;
    std::string text;
    // Reading a definition asks the master: only a logged-on client may make it.
    if (getuser(chan) == nullptr)
        status = kNotLoggedOn;
    else if (decodeDefinition(xdrs, kCreate, &text, &status)) {
        // The empty retry record marks a first try. From here createFromText sends the reply or
        // parks the request, so this function must not answer as well.
        createFromText(chan, hdr, text, {});
        return;
    }
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_CREATE_REPLY", kCreate);
}

void do_updateService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr) {
        dak_syslog(3, "%s: channel is NULL", kUpdate);
        return;
    }
    int status = 0;
    std::string text;
    if (getuser(chan) == nullptr)
        status = kNotLoggedOn;
    else if (decodeDefinition(xdrs, kUpdate, &text, &status)) {
        // As with creating, the reply now lies with updateFromText, at once or after a wait.
        updateFromText(chan, hdr, text, {});
        return;
    }
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_UPDATE_REPLY", kUpdate);
}

void do_removeService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    char *name = nullptr;
    int status = 0;
    std::vector<std::string> ids;
    if (!xdr_string2(xdrs, &name)) {
        dak_syslog(3, "%s: xdr_string2() failed", kRemove);
        status = kXdr;
    } else {
        status = removeSteps(chan, orEmpty(name), &ids);
    }
    // removeSteps works on this buffer and copies the name it still needs, so it can be released
    // only after that call.
    std::free(name);
    // Failures end here too, because ids is filled only by a completed removal.
    if (ids.empty()) {
        if (kiv::server::replyStatus(chan, hdr, status) < 0)
            dak_syslog(3, "%s: failed to encode WUB_SERVICE_REMOVE_REPLY", kRemove);
        return;
    }
    // The pointers lead into the strings of ids, so that list must stay unchanged until the reply
    // has been encoded.
    std::vector<char *> idp;
    for (std::string &id : ids)
        idp.push_back(id.data());
    wub_cleanup_activity_info info{static_cast<int>(idp.size()), idp.data()};
    replyCleanup(chan, hdr, status, &info);
}

}  // extern "C"
