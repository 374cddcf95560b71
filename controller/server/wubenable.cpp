// The requests that switch one service on or off or hold it as it is: enable (2),
// disable (4), freeze (28) and unfreeze (30). Each checks that the logged-on user
// may control the service, asks the state machine for the change, writes one audit
// record and answers with a header-only reply carrying the status. The state
// machine pushes its notifications during the change, before the reply is queued.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "controller/wuberr.h"
#include "foundation/auditlog.h"
#include "foundation/libsyslog.h"

namespace {

constexpr int kXdr = 3;
constexpr int kNoService = 6;
constexpr int kDeallocating = 7;
constexpr int kUpdateFailed = 55;
constexpr int kNoAntecedentControl = 109;
constexpr int kNoPrivilege = 129;
constexpr int kAutoStartFailed = 175;
constexpr int kRecovering = 192;

// One request kind: its log name, audit actions, whether a success detail names the
// service's maximum, and the reply's name in the encoding failure line.
struct Kind {
    const char *fn;
    int okAction;
    int failAction;
    bool maxDetail;
    const char *replyName;
};

constexpr Kind kEnable{"do_enableService()", 27, 28, true, "WUB_SERVICE_ENABLE_REPLY"};
constexpr Kind kDisable{"do_disableService()", 29, 30, true, "WUB_SERVICE_DISABLE_REPLY"};
constexpr Kind kFreeze{"do_freezeService()", 49, 50, false, "WUB_SERVICE_FREEZE_REPLY"};
constexpr Kind kUnfreeze{"do_unfreezeService()", 51, 52, false, "WUB_SERVICE_UNFREEZE_REPLY"};

void audit(const Kind &k, chanRecord *chan, const char *name, wub_service_t *s, int status)
{
    if (!wub->WUB_AUDIT_LOG)
        return;
    char detail[256] = "";
    if (status != 0)
        std::snprintf(detail, sizeof(detail), "DETAIL: %s", wub_strerror(status));
    else if (k.maxDetail && s != nullptr)
        std::snprintf(detail, sizeof(detail), "USAGE INFORMATION: the max instances for this service is <%d> ",
                      s->context->maxInstances);
    log_audit(3, getuser(chan), 4, name != nullptr ? name : "", status == 0 ? k.okAction : k.failAction, detail);
}

int enableSteps(const Kind &k, chanRecord *chan, wub_service_t *s)
{
    const char *name = kiv::model::nameOf(s);
    int allowed = 0;
    int status = checkPermissionInDependencyTree(chan, s, &allowed);
    // The walk answers a refusal with 109 itself; every refusal is logged here.
    if (status == kNoPrivilege || status == kNoAntecedentControl || (status == 0 && !allowed)) {
        dak_syslog(4, "%s: client<%s> does not have permission to control one or more services that service <%s> "
                      "depends on",
                   k.fn, chan->who, name);
        return kNoAntecedentControl;
    }
    if (status != 0)
        return status;
    dak_syslog(6, "%s: Client <%s> is attempting to enable the service <%s>.", k.fn, chan->who, name);
    if (autoStartInDependencyTree(s) != 0) {
        dak_syslog(4, "%s: client<%s> can not automatically start one or more services that service <%s> depends on",
                   k.fn, chan->who, name);
        return kAutoStartFailed;
    }
    if (enableService(s) != 0) {
        dak_syslog(3, "%s: service <%s> has the state <%s>, cannot enable it", k.fn, name,
                   servicestate2str(s->state));
        return kDeallocating;
    }
    return 0;
}

int disableSteps(const Kind &k, chanRecord *chan, wub_service_t *s)
{
    dak_syslog(6, "%s: Client <%s> is attempting to disable the service <%s>.", k.fn, chan->who,
               kiv::model::nameOf(s));
    std::string name = kiv::model::nameOf(s);
    disableService(s);
    // Their ends are stops then, not failures to restart from. The service is
    // looked up again in case the disable finished it.
    if ((s = getService(name.c_str())) == nullptr)
        return 0;
    list_t *l = s->siList;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(l); si = si->forw)
        si->flags |= SI_FLAG_STOPPED;
    return 0;
}

// The change, then the metadata at the master; a failed store undoes the change.
int holdSteps(wub_service_t *s, int (*change)(wub_service_t *), int (*undo)(wub_service_t *))
{
    int status = change(s);
    if (status != 0)
        return status;
    if (updateMetadata(s) != 0) {
        undo(s);
        return kUpdateFailed;
    }
    return 0;
}

int freezeSteps(const Kind &, chanRecord *, wub_service_t *s)
{
    return holdSteps(s, freezeService, unfreezeService);
}

int unfreezeSteps(const Kind &, chanRecord *, wub_service_t *s)
{
    return holdSteps(s, unfreezeService, freezeService);
}

using Steps = int (*)(const Kind &, chanRecord *, wub_service_t *);

// The frame every one of the four shares: decode, look up, (unfreeze: the recovery
// test), the control check, the request's own steps, audit and reply.
void serve(const Kind &k, Steps steps, XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    char *name = nullptr;
    wub_service_t *s = nullptr;
    int status = 0;
    if (!xdr_string2(xdrs, &name)) {
        dak_syslog(3, "%s: xdr_string2() failed", k.fn);
        status = kXdr;
    } else if ((s = getService(name)) == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", k.fn, name);
        status = kNoService;
    } else if (&k == &kUnfreeze && s->inRecovery) {
        dak_syslog(4, "%s: it's not allowed to unfreeze service <%s> during recovery", k.fn, name);
        status = kRecovering;
    } else {
        int allowed = 0;
        status = checkRbacPermission(chan, &s, 1, "KIV_SERVICE_CONTROL", &allowed);
        if (status == 0 && !allowed) {
            dak_syslog(4, "%s: client<%s> does not have permission to control service<%s>", k.fn, chan->who, name);
            status = kNoPrivilege;
        }
        if (status == 0)
            status = steps(k, chan, s);
    }
    // Looked up again: the steps may have finished the service.
    audit(k, chan, name, name != nullptr ? getService(name) : nullptr, status);
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode %s", k.fn, k.replyName);
    std::free(name);
}

}  // namespace

extern "C" {

void do_enableService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    serve(kEnable, enableSteps, xdrs, chan, hdr);
}

void do_disableService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    serve(kDisable, disableSteps, xdrs, chan, hdr);
}

void do_freezeService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    serve(kFreeze, freezeSteps, xdrs, chan, hdr);
}

void do_unfreezeService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    serve(kUnfreeze, unfreezeSteps, xdrs, chan, hdr);
}

}  // extern "C"
