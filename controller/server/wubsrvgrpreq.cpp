// The six service-group requests: query (38), create (40), modify (42), delete (44),
// add services (46) and remove services (48). Each checks the user's group
// permission, decodes and checks the body, changes the groups, rewrites
// ServiceGroups.xml after every successful change and answers exactly once. A
// failed rewrite is logged by the writer; the change stays live and the next
// rewrite brings the file up to date. No audit records, no notifications.
#include <cstdlib>
#include <cstring>

#include "channel/chanlimits.h"
#include "controller/server/wubserver.h"
#include "controller/server/wubsrvgrp.h"
#include "controller/wubname.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::server::groupPermission;

// Each handler takes an XDR stream, a channel and the message header, settles on a status code and
// ends in a reply built by replyWithBody. Create, modify, add and remove run through
// withGroupRecord, which owns both the decoded request and the optional refusal record and
// releases them after the reply; their lambdas just return a status and may set the refusal. Query
// and delete carry a bare name and spell out the same steps themselves. Service validity and the
// user's control of the services are settled before a group is touched, and the file rewrite comes
// after the change.
constexpr int kXdr = 3;
constexpr int kNoControl = 107;
// controlOf takes this code and 145 from checkRbacPermission as an ordinary denial and goes on to
// the allowed flag; other non-zero codes become its own result.
constexpr int kNoPrivilege = 129;
constexpr int kNoPrivilegeHere = 145;
constexpr int kNoGroupView = 111;
constexpr int kNoModify = 112;
constexpr int kDuplicate = 113;
constexpr int kNoGroup = 114;
constexpr int kNoName = 116;
constexpr int kIllegalName = 117;
// Answered by modify and add when the model call that changes the members fails, whatever status
// that call has stored; a refusal record it has set still goes out with the reply.
constexpr int kRing = 124;
constexpr int kNoDelete = 152;
// Serves two requests: a user without the management permission gets it for create as well as for
// add services.
constexpr int kNoAdd = 153;
constexpr int kNoRemove = 154;
constexpr const char *kView = "KIV_SERVICEGROUP_VIEW";
constexpr const char *kManage = "KIV_SERVICEGROUP_MANAGEMENT";

// An absent string and a zero-length one count the same, so a decoded name can be passed without a
// null test first.
bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// The size is measured just when there is a body, and a null body becomes a status-only reply in
// replyWithBody. A handler can therefore pass its refusal pointer as it stands, set or not.
void replyInfo(const char *fn, chanRecord *chan, const struct header *hdr, int status, wub_service_group_info *body,
               const char *what)
{
    auto codec = [](XDR *x, void *r, struct header *h) {
        return xdr_wub_service_group_info(x, static_cast<wub_service_group_info *>(r), h);
    };
    kiv::server::replyWithBody(fn, chan, hdr, status, body, codec,
                               body != nullptr ? xdrsize_wub_srvgrp_info_reply(body) : 0, what);
}

// Control of one service: 0, 107, or the code of a check that could not be made.
int controlOf(const char *fn, chanRecord *chan, const char *name)
{
    // An unregistered name passes with 0, because there is no service to ask a permission for.
    // Reporting such a name is left to the callers.
    wub_service_t *s = getService(name);
    if (s == nullptr)
        return 0;
    // Starts as refused, so a check that returns without writing the flag does not grant control.
    int allowed = 0;
    int rc = checkRbacPermission(chan, &s, 1, "KIV_SERVICE_CONTROL", &allowed);
    // With 129 or 145 the flag below decides and the denial is logged and answered as 107. Another
    // code, say 3, goes back unchanged, since the check itself did not complete.
    if (rc != 0 && rc != kNoPrivilege && rc != kNoPrivilegeHere)
        return rc;
    if (!allowed) {
        dak_syslog(4, "%s: client <%s> does not have permission to control service <%s>.", fn, chan->who, name);
        return kNoControl;
    }
    return 0;
}

// Stops at the first service that is refused, so the status belongs to the earliest such name in
// the request. A missing array or a count of zero gives 0, and null entries are stepped over.
int controlOfNames(const char *fn, chanRecord *chan, const wub_service_group_info *r)
{
    for (int i = 0; r->members != nullptr && i < r->memberCount; i++)
        if (r->members[i] != nullptr)
            if (int rc = controlOf(fn, chan, r->members[i]))
                return rc;
    return 0;
}

// Walks the group's present members instead of the request's names. The list is circular and its
// head, cast to the node type, marks the end, so an empty list gives 0 at once.
int controlOfMembers(const char *fn, chanRecord *chan, wub_srvgrp_t *g)
{
    list_t *l = g->ServiceList;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw)
        if (int rc = controlOf(fn, chan, e->name))
            return rc;
    return 0;
}

// Writes the status just when the group is missing, so a caller's 0 survives a successful lookup.
wub_srvgrp_t *registered(const char *fn, const char *name, int *status)
{
    wub_srvgrp_t *g = getServiceGroup(name);
    if (g == nullptr) {
        dak_syslog(3, "%s: an unregistered service group <%s> was specified", fn, name);
        *status = kNoGroup;
    }
    return g;
}

// One request whose body is a group record: shared steps 1 to 3, then run(request,
// &refusal) for the status; the reply carries the refusal record when there is one.
template <class Run>
void withGroupRecord(const char *fn, XDR *xdrs, chanRecord *chan, struct header *hdr, int noPermission,
                     const char *replyName, Run run)
{
    // Without a channel there is nowhere to send an answer, so the request ends before anything is
    // decoded or allocated.
    if (chan == nullptr) {
        dak_syslog(3, "%s: channel is NULL", fn);
        return;
    }
    dak_syslog(7, "%s: entering ...", fn);
    // Zeroed because the clear at the end also runs when the permission was refused and nothing
    // was decoded into it.
    wub_service_group_info request{};
    wub_service_group_info *refusal = nullptr;
    // Comes before decoding, so a user without permission gets the refusal code even when the body
    // is malformed.
    int status = groupPermission(fn, chan, kManage, noPermission);
    if (status == 0) {
        if (!xdr_wub_service_group_info(xdrs, &request, hdr)) {
            dak_syslog(3, "%s: xdr_wub_service_group_info() failed", fn);
            status = kXdr;
        } else if (empty(request.name)) {
            dak_syslog(3, "%s: service group name was not specified", fn);
            status = kNoName;
        } else {
            // The refusal goes in by address: run, or a model call beneath it, may set a record
            // there, which then travels in the reply next to the status.
            status = run(&request, &refusal);
        }
    }
    // The reply is encoded into its own buffer here, so the refusal and the request can be
    // released right after it.
    replyInfo(fn, chan, hdr, status, refusal, replyName);
    wub_free_srvgrp_info(refusal);
    wub_clear_srvgrp_info(&request);
}

// run(request, group, &refusal) for a request that names a registered group; 114
// for any other.
template <class Run>
auto onGroup(const char *fn, Run run)
{
    // The returned lambda outlives this call, so fn and run are copied into it. What run itself
    // refers to are locals of the handler, which live until withGroupRecord has returned.
    return [fn, run](wub_service_group_info *r, wub_service_group_info **refusal) {
        int status = 0;
        wub_srvgrp_t *g = registered(fn, r->name, &status);
        return g != nullptr ? run(r, g, refusal) : status;
    };
}

}  // namespace

namespace kiv::server {

// Keeps two outcomes apart: a check that fails returns its own code, while a check that works but
// denies returns the caller's refusal code. A denied delete, for example, is answered with 152.
int groupPermission(const char *fn, chanRecord *chan, const char *permission, int refusal)
{
    int allowed = 0;
    int rc = checkSrvgrpPermission(chan, permission, &allowed);
    if (rc != 0) {
        dak_syslog(3, "%s: failed to check user permission", fn);
        return rc;
    }
    if (!allowed) {
        dak_syslog(3, "%s: user has no <%s> permission", fn, permission);
        return refusal;
    }
    return 0;
}

// Encodes header and body into one heap buffer and hands it to the channel. bodySize must cover
// what the codec writes, since a memory stream does not grow and the encoding would fail. The
// caller keeps the body.
void replyWithBody(const char *fn, chanRecord *chan, const struct header *hdr, int status, void *body,
                   dak_xdrproc_t codec, int bodySize, const char *what)
{
    if (body == nullptr) {
        replyStatus(chan, hdr, status);
        return;
    }
    // An upper bound for the buffer: a body of 200 bytes gets 200 + DAK_HEADER_LEN + 1. What is
    // sent is the position reached after encoding, not this size.
    int size = bodySize + DAK_HEADER_LEN + 1;
    char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr)
        return;
    struct header h;
    initheader(&h);
    // A reply carries the request's operation plus one, so a create request with 40 is answered as
    // 41.
    h.operation = hdr->operation + 1;
    h.status = status;
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(size), XDR_ENCODE);
    if (!xdr_encodemsg(&x, body, &h, codec)) {
        dak_syslog(3, "%s: failed to encode %s", fn, what);
        std::free(buf);
    } else if (_chanEnque_(chan, buf, static_cast<int>(xdr_getpos(&x))) < 0) {
        // A failed enqueue leaves the buffer with this function. After a successful one it belongs
        // to the channel and must not be freed here.
        std::free(buf);
    }
    // Destroying a memory stream leaves its buffer alone, so this may follow the free or the
    // hand-over above.
    xdr_destroy(&x);
}

}  // namespace kiv::server

extern "C" {

// An empty name lets fillSrvgrpReply build the reply, a given name yields one group. The body is
// passed even when the status is an error, so a refusal arrives with a reply of zero groups and
// not as a bare status.
void do_queryServiceGroups(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_queryServiceGroups()";
    if (chan == nullptr) {
        dak_syslog(3, "%s: channel is NULL", fn);
        return;
    }
    dak_syslog(7, "%s: entering ...", fn);
    wub_service_group_info_reply body{};
    char *name = nullptr;
    int status = groupPermission(fn, chan, kView, kNoGroupView);
    if (status == 0 && !xdr_string2(xdrs, &name)) {
        dak_syslog(3, "%s: xdr_string2() failed", fn);
        status = kXdr;
    }
    if (status == 0) {
        if (empty(name)) {
            fillSrvgrpReply(&body);
        } else if (wub_srvgrp_t *g = getServiceGroup(name)) {
            // A single heap record stands in for the array, so one group has the same shape in the
            // reply as several.
            body.groups = static_cast<wub_service_group_info *>(kiv::server::gcalloc(1, sizeof(wub_service_group_info)));
            fillSrvgrpInfo(&body.groups[0], g);
            body.count = 1;
        } else {
            dak_syslog(4, "%s: an unregistered service group <%s> was specified", fn, name);
            status = kNoGroup;
        }
    }
    auto codec = [](XDR *x, void *r, struct header *h) {
        return xdr_wub_service_group_info_reply(x, static_cast<wub_service_group_info_reply *>(r), h);
    };
    // Measured after the body has been filled, because the same figure serves the reservation and
    // the reply buffer.
    int size = xdrsize_wub_srvgrps_info_reply(&body);
    // A large reply waits, unread, until the budget of queued bytes has room.
    if (kiv::chanReserve(chan, static_cast<long long>(size) + DAK_HEADER_LEN))
        kiv::server::replyWithBody(fn, chan, hdr, status, &body, codec, size, "WUB_SERVICE_GROUP_QUERY_REPLY");
    // Reached whether or not the channel had room, so the body and the decoded name are released
    // on both paths.
    wub_clear_srvgrp_info_reply(&body);
    std::free(name);
}

// The group is built in full before addServiceGroup registers it, and then each member service is
// told about it. All refusals return before newServiceGroup, so a rejected request leaves no
// half-built group behind.
void do_addServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_addServiceGroup()";
    withGroupRecord(fn, xdrs, chan, hdr, kNoAdd, "WUB_SERVICE_GROUP_CREATE_REPLY",
                    [&](wub_service_group_info *r, wub_service_group_info **refusal) {
                        // The file reader drops a group whose name breaks the rule.
                        if (!isLegalServiceName(r->name)) {
                            dak_syslog(3, "%s: service group name <%s> is not valid", fn, r->name);
                            return kIllegalName;
                        }
                        // Groups and services share one set of names: with a service web
                        // registered, creating a group web is refused with 113.
                        if (getServiceGroup(r->name) != nullptr || getService(r->name) != nullptr) {
                            dak_syslog(3, "%s: duplicate service group name <%s> specified", fn, r->name);
                            return kDuplicate;
                        }
                        // What goes into the file must read back at the next start.
                        int status = kiv::server::descriptionRefusal(fn, r);
                        if (status != 0)
                            return status;
                        if (!servicesIsValid(0, r, refusal, &status)) {
                            dak_syslog(3,
                                       "%s: services specified to be modifed in service group <%s> are not valid. "
                                       "Unregistered services specified",
                                       fn, r->name);
                            return status;
                        }
                        // Has to follow the validity check, because controlOf lets an unregistered
                        // name pass.
                        if ((status = controlOfNames(fn, chan, r)) != 0)
                            return status;
                        wub_srvgrp_t *g = kiv::server::newServiceGroup(r->name, r->description != nullptr
                                                                                    ? r->description
                                                                                    : "");
                        for (int i = 0; r->members != nullptr && i < r->memberCount; i++)
                            kiv::server::appendMember(g, r->members[i]);
                        addServiceGroup(g);
                        // Goes over the list of the finished group and not over the request, so
                        // the services are updated from what appendMember has stored.
                        list_t *l = g->ServiceList;
                        for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw);
                             e != reinterpret_cast<wub_service_name_t *>(l); e = e->forw)
                            updateSrvgrp4Srv(0, e->name, g->name);
                        fillNewDependentSrv2Srvgrp(g);
                        updSrvGrpsConfFile();
                        // A group made without members is answered with an empty record.
                        if (r->memberCount <= 0)
                            *refusal = static_cast<wub_service_group_info *>(
                                kiv::server::gcalloc(1, sizeof(wub_service_group_info)));
                        // Success even when the refusal pointer was set just above: there it is
                        // merely the body of the reply, and withGroupRecord frees it the same way.
                        return 0;
                    });
}

// Members are replaced just when the request names some; a count of 0 leaves them alone. The
// description is replaced each time, so a request without one removes the stored text.
void do_modifyServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_modifyServiceGroup()";
    withGroupRecord(fn, xdrs, chan, hdr, kNoModify, "WUB_SERVICE_GROUP_MODIFY_REPLY",
                    onGroup(fn, [&](wub_service_group_info *r, wub_srvgrp_t *g, wub_service_group_info **refusal) {
                        // Refused before anything changes: the members are replaced first.
                        int status = kiv::server::descriptionRefusal(fn, r);
                        if (status != 0)
                            return status;
                        if (r->memberCount > 0) {
                            if (!servicesIsValid(0, r, refusal, &status)) {
                                dak_syslog(3,
                                           "%s: services specified to be modifed in service group <%s> are not "
                                           "valid. Unregistered services specified",
                                           fn, r->name);
                                return status;
                            }
                            // Both sides of the replacement need control, the members that may
                            // drop out and those that may come in. Replacing a, b by b, c asks for
                            // a, b and c.
                            if ((status = controlOfMembers(fn, chan, g)) != 0
                                || (status = controlOfNames(fn, chan, r)) != 0)
                                return status;
                            if (!canUpdateServiceGroup(g, refusal, &status))
                                return status;
                            if (updateServiceInGroup(r, refusal, &status) != 0) {
                                dak_syslog(3, "%s: failed to update services in service group <%s>", fn, r->name);
                                return kRing;
                            }
                        }
                        // Freed after the last step that can refuse, so the old text survives a
                        // rejected request. An empty description is stored as null.
                        std::free(g->Description);
                        g->Description = empty(r->description) ? nullptr : kiv::server::gstrdup(r->description);
                        updSrvGrpsConfFile();
                        return 0;
                    }));
}

// The chain runs one step after another as long as the status is 0, and the reply and the frees at
// the bottom serve all outcomes. The present members are checked for control, because deleting the
// group affects them.
void do_deleteServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_deleteServiceGroup()";
    if (chan == nullptr) {
        dak_syslog(3, "%s: channel is NULL", fn);
        return;
    }
    dak_syslog(7, "%s: entering ...", fn);
    char *name = nullptr;
    wub_service_group_info *refusal = nullptr;
    int status = groupPermission(fn, chan, kManage, kNoDelete);
    wub_srvgrp_t *g = nullptr;
    if (status == 0 && !xdr_string2(xdrs, &name)) {
        dak_syslog(3, "%s: xdr_string2() failed", fn);
        status = kXdr;
    } else if (status == 0 && empty(name)) {
        dak_syslog(3, "%s: service group name was not specified", fn);
        status = kNoName;
    } else if (status == 0 && (g = registered(fn, name, &status)) != nullptr
               && (status = controlOfMembers(fn, chan, g)) == 0) {
        // Reached with a registered group whose members the user may control; the status is still
        // 0 here, and a refusal replaces it.
        if (!canDeleteServiceGroup(g, &refusal, &status)) {
            dak_syslog(3, "%s: service group <%s> can not be deleted", fn, name);
        } else {
            // Works by name, and g is not read after this line, since it points to the group being
            // deleted.
            deleteServiceGroup(name);
            updSrvGrpsConfFile();
        }
    }
    replyInfo(fn, chan, hdr, status, refusal, "WUB_SERVICE_GROUP_DELETE_REPLY");
    wub_free_srvgrp_info(refusal);
    std::free(name);
}

void do_addServiceToServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_addServiceToServiceGroup()";
    withGroupRecord(fn, xdrs, chan, hdr, kNoAdd, "WUB_SERVICE_GROUP_ADDSERVICE_REPLY",
                    onGroup(fn, [&](wub_service_group_info *r, wub_srvgrp_t *g, wub_service_group_info **refusal) {
                        int status = 0;
                        if (!servicesIsValid(0, r, refusal, &status)) {
                            dak_syslog(3,
                                       "%s: services specified to be added into service group <%s> are not "
                                       "valid.Unregistered services specified",
                                       fn, r->name);
                            return status;
                        }
                        // Asks for control of the services being added, not of those already in
                        // the group, unlike modify.
                        if ((status = controlOfNames(fn, chan, r)) != 0)
                            return status;
                        if (!canUpdateServiceGroup(g, refusal, &status))
                            return status;
                        if (addServiceToServiceGroup(r, refusal, &status) != 0) {
                            dak_syslog(3, "%s: failed to add services into service group <%s>", fn, r->name);
                            return kRing;
                        }
                        updSrvGrpsConfFile();
                        return 0;
                    }));
}

void do_removeServiceInServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    static const char fn[] = "do_removeServiceInServiceGroup()";
    withGroupRecord(fn, xdrs, chan, hdr, kNoRemove, "WUB_SERVICE_GROUP_REMOVESERVICE_REPLY",
                    onGroup(fn, [&](wub_service_group_info *r, wub_srvgrp_t *g, wub_service_group_info **refusal) {
                        int status = 0;
                        if (!servicesIsValid(1, r, refusal, &status)) {
                            dak_syslog(3, "%s:services specified to be removed from service group <%s> are not valid",
                                       fn, r->name);
                            return status;
                        }
                        // A request that names no members is judged by the group's whole list.
                        // With members a and b, a request for a needs control of a; one with count
                        // 0 needs both.
                        status = r->memberCount > 0 ? controlOfNames(fn, chan, r) : controlOfMembers(fn, chan, g);
                        if (status != 0)
                            return status;
                        if (!canUpdateServiceGroup(g, refusal, &status))
                            return status;
                        removeServicesFromServiceGroup(r);
                        updSrvGrpsConfFile();
                        return 0;
                    }));
}

}  // extern "C"
