// Container state changes: what the end or change of a container means for its
// instance (restart, give up, block the host), user-info updates, the made-up end of
// a container that is already gone, and the list of containers waiting to be killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

using kiv::model::dropHolder;
using kiv::server::hostOf;
using kiv::model::nameOf;

namespace {

constexpr char kChange[] = "do_containerStateChange()";
constexpr char kSource[] = "kiv_sc";
// An instance with one of these marks is being released, so the end of its container is answered
// by handleSignalResp() and the restart logic is not reached.
constexpr int kReleaseMarks = SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

using kiv::model::orEmpty;

const char *cluster()
{
    return wub != nullptr ? orEmpty(wub->clusterName) : "";
}

bool holdSlot()
{
    return wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
}

void noteBlocked(wub_allocation_t *a, const char *host)
{
    // The stored value 1 only has to differ from null, because hashlookup() reports a missing name
    // as null. A name already present is not installed again.
    if (a->blockedHosts != nullptr && hashlookup(a->blockedHosts, host) == nullptr)
        hashinstall(a->blockedHosts, host, reinterpret_cast<void *>(static_cast<intptr_t>(1)));
}

// Takes the host away from the service for good: its instances go (with slots held
// for job controllers, once their containers have ended) and the name enters the
// allocation's block list. The host record may be gone afterwards.
void blockHost(wub_service_t *s, wub_allocatedHost_t *h)
{
    wub_allocation_t *a = s->allocation;
    // The name is copied because the host record may be freed before the name is used for the last
    // time.
    std::string name = h->name;
    if (holdSlot()) {
        delayReleaseHostInstance(s, h, SI_FLAG_RELEASE_BLOCKED, 1);
        noteBlocked(a, name.c_str());
        // The made-up ends above may have dropped the host already.
        h = hostOf(s, name.c_str());
        // A host that still has slots held stays in the table although its name is already on the
        // block list. It is freed here only when no slots are left.
        if (h != nullptr && h->slots <= 0) {
            hashrm(a->hosts, name.c_str());
            wub_free_allocatedHost(h);
        }
        return;
    }
    releaseHostInstance(s, h);
    // Releasing the instances can change the table, so the entry is removed only if it still
    // points to this very record.
    if (hashlookup(a->hosts, name.c_str()) == h)
        hashrm(a->hosts, name.c_str());
    releaseHost(s, h, HOST_RELEASE_BLOCKED);
    noteBlocked(a, name.c_str());
    // The record is freed last, since releaseHost() still works on it.
    wub_free_allocatedHost(h);
}

// The format must take the service name, the sequence number, the host and the cluster in this
// order, as %s, %d, %s, %s. The compiler cannot check this for a format passed as a parameter,
// which is why the warning is switched off around the call.
void raiseInstance(wub_serviceInstance_t *si, int code, const char *name, const char *format)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int rc = event_trigger_msg(kSource, code, format, nameOf(si->service), si->seqno, orEmpty(si->host), cluster());
#pragma GCC diagnostic pop
    if (rc == 0)
        dak_syslog(7, "%s, Successfully triggered event message for %s ", kChange, name);
    else
        dak_syslog(7, "%s, Failed to trigger event message for %s with error number <%d> ", kChange, name, rc);
}

void raiseEndEvents(wub_serviceInstance_t *si, containerstatechg *c)
{
    int reason = c->exitReason & 0xffff;
    if (reason == 24)
        raiseInstance(si, 26, "EVENT_SYS_SVC_INST_KILLED_BY_OOM_KILLER",
                      "Service instance <%s:%d> on host <%s> in cluster <%s> attempted to use more memory than "
                      "allowed, so it has been stopped. You can either increase the value of MemoryLimit and/or "
                      "MemorySwapLimit in the service profile or change the service command to use less memory.");
    else if (reason == 29)
        raiseInstance(si, 46, "EVENT_SYS_SVC_INST_DOCK_DAEMON_DOWN",
                      "Service instance <%s:%d> on host <%s> in cluster <%s> failed because the Docker daemon can "
                      "not be connected. Make sure the Docker daemon is running on the host.");
}

// The state an instance takes when its own container ended.
int endState(wub_serviceInstance_t *si, containerstatechg *c, int old)
{
    // An end during the start phase never reached running. With the retry option it becomes
    // FINISH, which leads the caller into restartDecision(); without it the instance goes to ERROR
    // and is not restarted there.
    if (old == INSTANCE_START) {
        if (wub != nullptr && wub->WUB_SERVICE_START_FAIL_RETRY) {
            dak_syslog(7, "%s: service(%s) terminated with reason(%s), retry", kChange, nameOf(si->service),
                       dak_strexitreason(c->exitReason & 0xffff));
            return INSTANCE_FINISH;
        }
        return INSTANCE_ERROR;
    }
    if (si->flags & SI_FLAG_KILL) {
        // The kill mark is used up by this one end. HOLD makes the caller drop the container and
        // start no new one.
        si->flags &= ~SI_FLAG_KILL;
        return INSTANCE_HOLD;
    }
    return c->info2 != 0 || c->info4 != 0 ? INSTANCE_ERROR : INSTANCE_FINISH;
}

void defaultUserInfo(wub_serviceInstance_t *si)
{
    wub_service_t *s = si->service;
    // An empty text that is not null counts as set, so the default URL does not replace it.
    if (si->userInfo != nullptr && si->userInfo[0] == '\0')
        return;
    wub_allocatedHost_t *h = hostOf(s, si->host);
    wub_service_context *ctx = s->context;
    // siDef indexes the definition array, so it is checked against both bounds before use, and
    // each pointer on the way to the activity is checked as well.
    if (h == nullptr || ctx == nullptr || h->siDef < 0 || h->siDef >= ctx->instanceDefCount
        || ctx->instanceDefs[h->siDef] == nullptr || ctx->instanceDefs[h->siDef]->activity == nullptr)
        return;
    const char *url = ctx->instanceDefs[h->siDef]->activity->defaultURL;
    if (url == nullptr)
        return;
    dak_syslog(7, "%s: instance's user info before submitting is %s", kChange, orEmpty(si->userInfo));
    if (si->userInfo != nullptr) {
        dak_syslog(7, "%s: si->userInfo is already set to <%s> before submitting ", kChange, si->userInfo);
        return;
    }
    dak_syslog(7, "%s: default URL before submitting is %s ", kChange, url);
    // The instance owns the returned copy, and do_containerUserInfoChange() later frees it. The
    // result is null when the URL lacks the placeholder, which leaves the user info unset.
    si->userInfo = wub_sub_HOSTNAME_in_defaultURL(url, orEmpty(si->host));
    dak_syslog(7, "%s: si->userInfo after submitting is %s", kChange, orEmpty(si->userInfo));
}

void reachedMaximum(wub_serviceInstance_t *si)
{
    wub_service_t *s = si->service;
    // Only the instance whose sequence number equals the maximum raises the event: with a maximum
    // of 5, instance 5 does and instances 1 to 4 do not.
    if (s->context == nullptr || si->seqno != s->context->maxInstances)
        return;
    event_trigger_msg(kSource, isZebServiceContext(s->context) ? 38 : 37,
                      "Service <%s> has reached the maximum number of instances. The maximum number of instances "
                      "for this service is <%d>.",
                      nameOf(s), s->context->maxInstances);
}

void reloadEventPlugins(wub_serviceInstance_t *si)
{
    const char *plugins = wub->eventPlugin;
    dak_syslog(7, "%s:before load snmpt plugin for WEBGUI, wub->snmpPlugins is <%s>", kChange, orEmpty(plugins));
    std::string spec = kiv::server::webguiPluginSpec(plugins, orEmpty(si->host), orEmpty(wub->mibsDir), wub->snmpPort);
    // The specification is built before anything is unloaded, so a host name that cannot be used
    // leaves the running plug-ins as they were.
    if (spec.empty()) {
        dak_syslog(4,
                   "%s: the host <%s> of the WEBGUI instance cannot be put into the event plug-in specification; "
                   "the event plug-ins stay as they are",
                   kChange, orEmpty(si->host));
        return;
    }
    // The old plug-ins must be unloaded before eventinit() loads the new set. If that load fails,
    // only a warning is logged and the state change carries on.
    event_fini();
    dak_syslog(7, "%s: unloaded event plugins", kChange);
    dak_syslog(7, "%s: WEBGUI instance is started now, initializing SNMP plugin for this instance's host <%s>",
               kChange, orEmpty(si->host));
    dak_syslog(7, "%s:libdir is <%s>, snmp_plugin is <%s>, eventmask is <%s> ", kChange, orEmpty(wub->secPluginDir),
               spec.c_str(), "LOG_INFO");
    if (eventinit(wub->secPluginDir, spec.c_str(), "LOG_INFO") < 0)
        dak_syslog(4, "%s: eventinit() failed, event notification is not enabled", kChange);
}

void notePid(wub_serviceInstance_t *si, containerstatechg *c)
{
    // States outside these two groups, such as START, leave the process id and start time alone.
    bool up = c->state == DAK_CONTAINER_RUN || c->state == DAK_CONTAINER_TENTATIVE;
    bool down = c->state == DAK_CONTAINER_FINISH || c->state == DAK_CONTAINER_ERROR;
    if (!up && !down)
        return;
    // The instance takes new values only when the container is up and keeps the last ones after it
    // ends. The container record below is reset to 0 at the end instead.
    if (up) {
        si->containerPid = c->pid;
        si->containerStartTime = c->startTime;
    }
    if (si->container == nullptr || si->container->container == nullptr) {
        dak_syslog(7,
                   "%s: lsi->container or lsi->container->container is null,failed to update service instance PID "
                   "and startTime",
                   kChange);
        return;
    }
    dak_container_t *rec = si->container->container;
    dak_syslog(7, "%s: Before updating, current container PID is %d", kChange, rec->pid);
    dak_syslog(7, "%s: Before updating, current container startTime is %ld", kChange, static_cast<long>(rec->startTime));
    rec->pid = up ? c->pid : 0;
    rec->startTime = up ? c->startTime : 0;
    dak_syslog(7, "%s: After updating, container PID is %d", kChange, rec->pid);
    dak_syslog(7, "%s: After updating, container startTime is %ld", kChange, static_cast<long>(rec->startTime));
}

// The exit value as a signed byte: a status with bit 0x80 set counts below 0.
int exitValueOf(int status)
{
    // Exit status 255 has bit 0x80 set and gives 255 - 256 = -1, while 127 stays 127. Block values
    // in the policy are compared with this signed form.
    return (status & 0x80) ? (status & 0xff) - 256 : status;
}

// An ended container of a FINISH instance: restart it in place, count the failed
// start, give up, or take the host away. 0.
int restartDecision(wub_serviceInstance_t *si, wub_container_t *holder, containerstatechg *c, int old, time_t now)
{
    wub_service_t *s = si->service;
    int startTime = wub != nullptr ? wub->WUB_SERVICE_INSTANCE_START_TIME : 0;
    // Without a policy the limit is -1, which switches off the give-up test before the restart.
    int maxRestarts = s->policy != nullptr ? s->policy->MaxRestarts : -1;
    // The window includes its last second: with a start time of 10, an instance started at 100
    // that ends at 110 is still quick, and one that ends at 111 is not.
    bool quick = now - si->startTime <= startTime && !(si->flags & SI_FLAG_STOPPED);
    if (!quick) {
        // An end that is not quick starts the count afresh, so only failures that follow each
        // other closely add up to the limit.
        si->restartCount = 0;
        si->flags &= ~SI_FLAG_STOPPED;
    }
    if (s->state == SERVICE_DEALLOCATING)
        return checkServiceInstances(s, si, old), 0;
    // The exit values that block a host are tested before the restart limit, so such an end moves
    // the instance off the host even when restarts are left.
    if (s->policy != nullptr && s->policy->blockHostExitValueCount > 0) {
        int value = exitValueOf(c->exitStatus);
        if (isExitWithSpecifiedValue(value, s->policy)) {
            // The instance check comes first because siExitWithSpecifiedValue() may release the
            // host together with this instance.
            checkServiceInstances(s, si, old);
            siExitWithSpecifiedValue(s, si, value);
            return 0;
        }
    }
    dak_syslog(7, "%s: service <%s> flag <%d> instance <%d> on host <%s> nRestarts <%d> maxRestarts <%d>", kChange,
               nameOf(s), s->flags, si->seqno, orEmpty(si->host), si->restartCount, maxRestarts);
    // Only the activity of the first instance definition is searched for the two variables. If it
    // is missing, findEnvVar() gets null and answers 0, so no migration starts.
    dak_container_spec *first = s->context != nullptr && s->context->instanceDefCount > 0
            && s->context->instanceDefs[0] != nullptr
        ? s->context->instanceDefs[0]->activity
        : nullptr;
    if (si->restartCount >= maxRestarts && findEnvVar(first, "KIV_APP_TYPE=ZEQ_HA")
        && findEnvVar(first, "KIV_APP_ERROR_MIGRATE=ENABLED")) {
        checkServiceInstances(s, si, old);
        // The migration is started once: a service already marked as migrating is left alone. It
        // also needs a second host to go to, and the -1 that countSelectHost() returns for an
        // unreadable requirement counts as having none.
        if ((s->eventFlags & SERVICE_EVENT_MIGRATING)
            || countSelectHost(s->context != nullptr ? s->context->AllocationSpecification : nullptr) <= 1)
            return 0;
        // The mark is set before the host is taken away, so a further end that arrives during the
        // release does not start a second migration.
        s->eventFlags |= SERVICE_EVENT_MIGRATING;
        dak_syslog(4, "%s: release host <%s> to the block list of service <%s>", kChange, orEmpty(si->host), nameOf(s));
        wub_allocatedHost_t *h = hostOf(s, si->host);
        if (h == nullptr) {
            dak_syslog(4, "%s: host <%s> doesn't belong to service <%s>", kChange, orEmpty(si->host), nameOf(s));
            checkServiceInstances(s, nullptr, -1);
            return 0;
        }
        // The instance may be gone after this call, so the function returns without using it
        // again.
        blockHost(s, h);
        return 0;
    }
    // With a limit of 3, quick ends that find the count at 0, 1 and 2 are restarted, and each
    // successful start raises it by one. The fourth quick end finds 3 and is left as it is.
    if (quick && maxRestarts >= 0 && si->restartCount >= maxRestarts)
        return checkServiceInstances(s, si, old), 0;

    // Instance and holder are separated in both directions before a new container is started. A
    // later message for the old container then finds no instance and cannot disturb the new one.
    si->container = nullptr;
    // A zombie may still exist on its host, so its holder is kept and queued on the kill list,
    // while the holder of a container that really ended is dropped.
    if (c->state == DAK_CONTAINER_ZOMBIE) {
        holder->instance = nullptr;
        addToDelList(holder);
    } else {
        holder->instance = nullptr;
        dropHolder(holder);
    }
    // No container is started here for such an instance. It stays finished, with its old container
    // detached, until the callback named in the log restarts it.
    if (isMDService(s) && si->rgroup == nullptr) {
        dak_syslog(6,
                   "%s: The MDS recovery callback of service instance <%s:%d> with schedId <%s> is not handled yet, "
                   "will restart in callback handle process.",
                   kChange, nameOf(s), si->seqno, orEmpty(si->decisionId));
        return checkServiceInstances(s, si, old), 0;
    }
    dak_syslog(6, "%s: restart service instance <%s:%d> with schedId <%s>.", kChange, nameOf(s), si->seqno,
               orEmpty(si->decisionId));
    int rc = startContainer(si);
    // The value -2 is treated as the host being no longer usable, so its record is taken out of
    // the service with all its instances.
    if (rc == -2) {
        // The host name is copied because it belongs to the instance, which may go away with the
        // host.
        std::string host = orEmpty(si->host);
        wub_allocatedHost_t *h = hostOf(s, host.c_str());
        if (h == nullptr) {
            dak_syslog(6, "%s: host <%s> has already been removed from dakkd and invalid for service <%s>", kChange,
                       host.c_str(), nameOf(s));
        } else {
            hashrm(s->allocation->hosts, host.c_str());
            releaseHostInstance(s, h);
            wub_free_allocatedHost(h);
        }
        // The instance may no longer exist, so the check runs for the service alone, with null and
        // -1 in place of the instance and its old state.
        return checkServiceInstances(s, nullptr, -1), 0;
    }
    // Only a start that worked and followed a quick end counts towards the limit. A failed start
    // leaves the count unchanged.
    if (rc == 0 && quick)
        si->restartCount++;
    return checkServiceInstances(s, si, old), 0;
}

// The holder leaves the kill list and the container table and is freed; the
// instance forgets it.
void dropOwn(wub_serviceInstance_t *si, wub_container_t *holder)
{
    // The instance is changed only if it still points to this holder; it may already have another
    // container.
    if (si != nullptr && si->container == holder)
        si->container = nullptr;
    holder->instance = nullptr;
    dropHolder(holder);
}

}  // namespace

namespace kiv::server {

std::string webguiPluginSpec(const char *eventPlugin, const char *host, const char *mibsDir, int port)
{
    // These characters separate the parts of a plug-in specification, so a host name that contains
    // one would change the meaning of the text. The empty result tells reloadEventPlugins() to
    // keep what is loaded.
    if (host == nullptr || std::strpbrk(host, ",;[]=") != nullptr)
        return "";
    char buf[1024];
    int n;
    if (eventPlugin == nullptr) {
        n = std::snprintf(buf, sizeof buf, "eventplugin_snmp[SINK=%s,MIBDIRS=%s,TRAPPORT=%d,WEBGUI=1]", host,
                          orEmpty(mibsDir), port);
    } else {
        // The configured text is cut at its first closing bracket so that the new parameters land
        // inside the brackets: "p[A=1]" becomes "p[A=1" and then
        // "p[A=1;SINK=h,MIBDIRS=m,TRAPPORT=162,WEBGUI=1]" for host h, directory m and port 162.
        std::string kept = eventPlugin;
        if (size_t close = kept.find(']'); close != std::string::npos)
            kept.erase(close);
        n = std::snprintf(buf, sizeof buf, "%s;SINK=%s,MIBDIRS=%s,TRAPPORT=%d,WEBGUI=1]", kept.c_str(), host,
                          orEmpty(mibsDir), port);
    }
    // A cut specification would load the plug-ins with a wrong parameter.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return "";
    return buf;
}

}  // namespace kiv::server

extern "C" {

wub_container_t *addToDelList(wub_container_t *holder)
{
    // The onKillList flag mirrors membership in the list, so adding a holder twice leaves one
    // entry. Without a list nothing happens and the flag stays unset.
    if (holder != nullptr && !holder->onKillList && wub != nullptr && wub->delcontainer != nullptr) {
        holder->onKillList = 1;
        listpush(wub->delcontainer, holder);
    }
    return holder;
}

wub_container_t *removeFromDelList(wub_container_t *holder)
{
    if (holder != nullptr && holder->onKillList && wub != nullptr && wub->delcontainer != nullptr) {
        // The flag and the list entry change together here as well, so that a removed holder can
        // be queued again later.
        holder->onKillList = 0;
        listrm(wub->delcontainer, holder);
    }
    return holder;
}

// The early returns sort out messages that must not touch the instance state: unknown containers,
// containers without an instance, late START messages and fencing containers. What remains sets
// the new instance state, and the closing switch acts on that state. The holder, and possibly the
// instance, may be freed on the way, so callers must not rely on either afterwards.
int do_containerStateChange(containerstatechg *c, int flag)
{
    time_t now = kiv::clockNow();
    if (c == nullptr || c->containerId == nullptr || c->state == DAK_CONTAINER_NULL)
        return 0;
    dak_syslog(7, "%s: receive container <%s> : state <%s>", kChange, c->containerId, containerstate2str(c->state));
    wub_container_t *holder = getContainer(c->containerId);
    // A container without a holder gives -1. The log line is left out for ended ones, which may
    // simply have been dropped earlier.
    if (holder == nullptr) {
        if (c->state != DAK_CONTAINER_FINISH && c->state != DAK_CONTAINER_ZOMBIE)
            dak_syslog(7, "%s: container <%s> does not belong to service controller, ignoring", kChange,
                       c->containerId);
        return -1;
    }
    wub_serviceInstance_t *si = holder->instance;
    if (si == nullptr) {
        // Containers of the supervisor allocation have no instance, and their changes go to the
        // cleanup handler. It must run before the holder is dropped because it reads the host name
        // from it.
        if (c->allocId != nullptr && wub->supervisorAllocId != nullptr && strcmp(c->allocId, wub->supervisorAllocId) == 0)
            handleCleanupExecutionResult(holder, c);
        if (c->state == DAK_CONTAINER_FINISH)
            dropHolder(holder);
        return 0;
    }
    wub_service_t *s = si->service;
    if (s == nullptr) {
        dak_syslog(3, "%s: cannot find service for container <%s>", kChange, c->containerId);
        dropOwn(si, holder);
        return -1;
    }
    // Messages can arrive out of order. A START that comes after the instance was seen running or
    // finished would set its state back, so it is ignored.
    if ((si->state == INSTANCE_RUN || si->state == INSTANCE_FINISH || si->state == INSTANCE_TENTATIVE)
        && c->state == DAK_CONTAINER_START) {
        dak_syslog(4,
                   "%s, Service instance <%s:%d> appears in the %d state before the START state for processing. "
                   "Ignore the message showing the service instance in the %d state.",
                   kChange, nameOf(s), si->seqno, si->state, si->state);
        return 0;
    }
    // A fencing container belongs to the instance without being its workload, so its end must not
    // change the instance state or trigger a restart.
    if (holder == si->fencingContainer) {
        handleServiceFailoverFencingResult(si, c);
        return 0;
    }
    // Reason 8 marks a container that was stopped on purpose; simulateReleaseInstanceResult()
    // builds its message with the same reason.
    bool killed = c->state == DAK_CONTAINER_FINISH && (c->exitReason & 0xffff) == 8;
    if (killed)
        si->flags |= SI_FLAG_STOPPED;
    // The old state is saved before it is overwritten, because endState() and
    // checkServiceInstances() both depend on it.
    int old = si->state;
    if (c->state == DAK_CONTAINER_FINISH || c->state == DAK_CONTAINER_ZOMBIE) {
        bool zombie = c->state == DAK_CONTAINER_ZOMBIE;
        // An expected end, by a stop, a kill or the removal of the service, is logged at level 7,
        // and an unexpected one at level 4.
        bool quiet = (si->flags & (SI_FLAG_STOPPED | SI_FLAG_KILL)) || s->state == SERVICE_DEALLOCATING;
        dak_syslog(quiet ? 7 : 4,
                   "%s: on host <%s>, the container <%s> belongs to instance <%d> of service <%s> terminated, "
                   "reason <%s>, status <%d>, oldstate <%d>",
                   kChange, orEmpty(si->host), c->containerId, si->seqno, nameOf(s),
                   zombie ? "Container Zombie" : dak_strexitreason(c->exitReason & 0xffff),
                   zombie ? 0 : c->exitStatus, old);
        raiseEndEvents(si, c);
        // After handleSignalResp() the code touches only the holder, not the instance, which the
        // release may have taken away.
        if (si->flags & kReleaseMarks) {
            handleSignalResp(si, flag);
            holder->instance = nullptr;
            dropHolder(holder);
            return 0;
        }
        setServiceInstanceState(si, endState(si, c, old));
    } else {
        // The container state is passed on unchanged as the instance state, so the numbers of both
        // enumerations have to agree for the states that do not end a container.
        setServiceInstanceState(si, c->state);
    }
    if (holder->container != nullptr)
        holder->container->state = c->state;
    if (c->state == DAK_CONTAINER_RUN || c->state == DAK_CONTAINER_TENTATIVE) {
        defaultUserInfo(si);
        reachedMaximum(si);
    }
    if (c->state == DAK_CONTAINER_RUN && strcmp(nameOf(s), "WEBGUI") == 0)
        reloadEventPlugins(si);
    notePid(si, c);
    // The mark set above lasts only for the handling of this message, so it is cleared before the
    // decision on a restart.
    if (killed)
        si->flags &= ~SI_FLAG_STOPPED;
    switch (si->state) {
    case INSTANCE_FINISH:
        // This path returns at once because restartDecision() runs checkServiceInstances() itself
        // and may have freed both the holder and the instance.
        return restartDecision(si, holder, c, old, now);
    case INSTANCE_UNKNOWN:
        si->beginUnknownTime = now;
        break;
    case INSTANCE_HOLD:
        // A held instance keeps no container. In the ERROR state, by contrast, the holder stays
        // attached.
        dropOwn(si, holder);
        break;
    default:
        break;
    }
    checkServiceInstances(s, si, old);
    return 0;
}

int simulateReleaseInstanceResult(wub_serviceInstance_t *si, int exitValue, int flag)
{
    if (si == nullptr || si->service == nullptr || si->service->allocation == nullptr)
        return 0;
    // With no container there is no end to make up, so the release is answered directly.
    if (si->container == nullptr)
        return handleSignalResp(si, flag);
    // The handler frees the holder, and with it the id, while it works.
    std::string id = orEmpty(si->container->id);
    std::string allocId = orEmpty(si->service->allocation->allocId);
    // The braces set the remaining fields to zero, so the made-up message carries exit status 0.
    // The two strings are locals that outlive the call, which keeps the pointers in the message
    // valid.
    containerstatechg c{};
    c.containerId = id.data();
    c.state = DAK_CONTAINER_FINISH;
    c.allocId = allocId.data();
    // The exit value goes above the 16 bits of the reason: for 1 this is 8 | 65536 = 65544, and
    // masking with 0xffff gives 8 again, which the handler treats as a stop.
    c.exitReason = 8 | (exitValue << 16);
    do_containerStateChange(&c, flag);
    return 0;
}

// ---- Small helpers of the change handler ----------------------------------------

int isExitWithSpecifiedValue(int value, wub_service_policy *policy)
{
    if (policy == nullptr || policy->BlockHostExitValues == nullptr)
        return 0;
    for (int i = 0; i < policy->blockHostExitValueCount; i++)
        if (policy->BlockHostExitValues[i] == value)
            return 1;
    return 0;
}

void siExitWithSpecifiedValue(wub_service_t *s, wub_serviceInstance_t *si, int value)
{
    static const char fn[] = "siExitWithSpecifiedValue()";
    if (s == nullptr || si == nullptr)
        return;
    wub_allocatedHost_t *h = hostOf(s, si->host);
    if (h == nullptr) {
        dak_syslog(4, "%s: host <%s> doesn't belong to service <%s>", fn, orEmpty(si->host), nameOf(s));
        return;
    }
    // The host is blocked only when every other instance on it has finished or failed. One that is
    // still active keeps the host with the service, and no event is raised.
    for (wub_serviceInstance_t *o : kiv::model::instancesOf(h))
        if (o != si && o->state != INSTANCE_FINISH && o->state != INSTANCE_ERROR)
            return;
    // Everything the event needs is copied or worked out first, because blockHost() may free the
    // host record and its instances.
    std::string host = h->name;
    std::string service = nameOf(s);
    bool zeb = isZebServiceContext(s->context);
    blockHost(s, h);
    event_trigger_msg(kSource, zeb ? 40 : 39, "Host <%s> was blocked for service <%s> because of exit code <%d>",
                      host.c_str(), service.c_str(), value);
}

int findEnvVar(dak_container_spec *activity, const char *entry)
{
    static const char fn[] = "findEnvVar()";
    if (activity == nullptr) {
        dak_syslog(4, "%s: service spec does not exist", fn);
        return 0;
    }
    // The whole entry must match, name and value together, so the same variable with another value
    // is not found. A null entry or an empty environment gives 0.
    for (int i = 0; entry != nullptr && activity->env != nullptr && i < activity->envNum; i++)
        if (activity->env[i] != nullptr && strcmp(activity->env[i], entry) == 0) {
            dak_syslog(7, "%s: env var <%s> found in spec", fn, entry);
            return 1;
        }
    return 0;
}

// Counts the different host alternatives inside the first "select(...)" of the resource
// requirement. It returns -1 when there is no request, no requirement or no closed select, which
// the caller must tell apart from a count.
int countSelectHost(dak_allocreq *req)
{
    static const char fn[] = "countSelectHost()";
    if (req == nullptr) {
        dak_syslog(3, "%s: service allocReq does not exist", fn);
        return -1;
    }
    if (req->resourceRequirement == nullptr) {
        dak_syslog(3, "%s: service resreq does not exist", fn);
        return -1;
    }
    const char *open = std::strstr(req->resourceRequirement, "select(");
    // The 7 skips the characters of "select(", and the list ends at the first closing bracket
    // after them.
    const char *close = open != nullptr ? std::strchr(open + 7, ')') : nullptr;
    if (close == nullptr) {
        dak_syslog(3, "%s: service resreq is invalid", fn);
        return -1;
    }
    std::string text(open + 7, close);
    int count = 0;
    size_t at = 0;
    // For "h1 || h2 || h1" the first h1 ends at 2, and the search from 6 finds it again at 12, so
    // it is not counted. h2 is not found from 12 on and counts, and the last h1 has no separator
    // after it and counts, which gives 2.
    while (at < text.size()) {
        at = text.find_first_not_of(" |", at);
        if (at == std::string::npos)
            break;
        size_t end = text.find_first_of(" |", at);
        if (end == std::string::npos) {
            count++;
            break;
        }
        std::string token = text.substr(at, end - at);
        // An alternative named again later counts once, at its last place.
        if (end + 4 > text.size() || text.find(token, end + 4) == std::string::npos)
            count++;
        at = end;
    }
    return count;
}

char *wub_sub_HOSTNAME_in_defaultURL(const char *url, const char *host)
{
    static const char fn[] = "wub_sub_HOSTNAME_in_defaultURL()";
    static const char key[] = "${HOSTNAME}";
    if (url == nullptr)
        return nullptr;
    const char *at = std::strstr(url, key);
    // A URL without the placeholder gives null instead of the unchanged text, so it is not used at
    // all.
    if (at == nullptr) {
        dak_syslog(4,
                   "%s defaultURL <%s> is set in service definition, but key word <${HOSTNAME}> is not found, "
                   "ignoring defaultURL...",
                   fn, url);
        return nullptr;
    }
    std::string first(url, at);
    // The size of the key includes its closing zero, so 12 - 1 = 11 characters are skipped. Only
    // the first placeholder is replaced: "x${HOSTNAME}y" with host h1 gives "xh1y".
    std::string last = at + sizeof key - 1;
    dak_syslog(7, "%s: first part is %s, last part is %s", fn, first.c_str(), last.c_str());
    std::string out = first + orEmpty(host) + last;
    dak_syslog(7, "%s: in is now %s", fn, out.c_str());
    dak_syslog(7, "%s: exiting, returning %s", fn, out.c_str());
    // The copy comes from strdup(), so the receiver owns it and must release it with free().
    return strdup(out.c_str());
}

// ---- User information and removal on request --------------------------------------

int do_containerUserInfoChange(containerUserInfoUpdate *u)
{
    static const char fn[] = "do_containerUserInfoChange()";
    dak_syslog(7, "%s: entering...", fn);
    if (u == nullptr)
        return 0;
    dak_syslog(7, "%s: receive userInfo for container %s ", fn, orEmpty(u->containerId));
    dak_syslog(7, "%s: receive userInfo :  %s ", fn, orEmpty(u->userInfo));
    if (u->containerId == nullptr || u->userInfo == nullptr || u->userInfo[0] == '\0')
        return 0;
    wub_container_t *holder = getContainer(u->containerId);
    if (holder == nullptr) {
        dak_syslog(7, "%s: container <%s> does not belong to service controller, ignoring", fn, u->containerId);
        return -1;
    }
    wub_serviceInstance_t *si = holder->instance;
    if (si == nullptr) {
        dak_syslog(7, "%s: can not get service instance from  container <%s>, ignoring", fn, u->containerId);
        return 0;
    }
    // The new text is copied before the old one is freed, so running out of memory leaves the old
    // user info in place.
    char *text = strdup(u->userInfo);
    if (text == nullptr)
        return 0;
    dak_syslog(7, "%s: Before updating, current user info is %s", fn, orEmpty(si->userInfo));
    std::free(si->userInfo);
    si->userInfo = text;
    wub_service_t *s = si->service;
    if (s == nullptr) {
        dak_syslog(3, "  %s: cannot find service for container <%s>", fn, u->containerId);
        // An instance without a service cannot be managed further, so its container is forgotten,
        // as in do_containerStateChange().
        dropOwn(si, holder);
        return -1;
    }
    // Only the first name=value item may be a command to the controller.
    std::string first = text;
    // "KIVSC_CMD=DELETE_SERVICE;a=1" is cut to "KIVSC_CMD=DELETE_SERVICE", then split at the first
    // equals sign. Without a semicolon the whole text is the item, and without an equals sign the
    // value is empty and no command matches.
    first = first.substr(0, first.find(';'));
    size_t eq = first.find('=');
    std::string name = first.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : first.substr(eq + 1);
    dak_syslog(7, "                  %s: user info of service instance with seqno <%d> has been updated to %s", fn,
               si->seqno, text);
    // The commands may free the instance and the service.
    if (name == "KIVSC_CMD" && value == "SHUTDOWN_SERVICE")
        disableService(s);
    else if (name == "KIVSC_CMD" && value == "DELETE_SERVICE")
        deleteServiceFromMonitor(s);
    // The result is 0 even if the service could not be deleted; the refusal shows only in the log.
    return 0;
}

int deleteServiceFromMonitor(wub_service_t *s)
{
    static const char fn[] = "deleteServiceFromMonitor()";
    if (s == nullptr)
        return -1;
    // A service already being deallocated gives 0, not an error, and nothing is started a second
    // time.
    if (s->state == SERVICE_DEALLOCATING) {
        dak_syslog(7, "                   %s: Service <%s> cannot be removed because it is currently in Deallocating "
                      "state.",
                   fn, nameOf(s));
        return 0;
    }
    // Membership in a group and services that depend on this one both refuse the removal with -1,
    // and both are tested before anything is changed.
    if (s->groupNames != nullptr && s->groupNames->count > 0) {
        dak_syslog(3,
                   "%s: Service <%s> cannot be removed as the service is included in a service group. Remove the "
                   "service from the service group and try again.",
                   fn, nameOf(s));
        return -1;
    }
    wub_service_t *dependent = nullptr;
    if (isDepended(s, &dependent)) {
        dak_syslog(3, "            %s: Can not remove service <%s> because service <%s> depends on it", fn, nameOf(s),
                   dependent != nullptr ? nameOf(dependent) : "");
        return -1;
    }
    // The group dependencies are settled while the service still exists; removeService() comes
    // last, and the service is not used after it.
    handleDependencyOnGroup(s, 1);
    removeService(s);
    return 0;
}

}  // extern "C"
