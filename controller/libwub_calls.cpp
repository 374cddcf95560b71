// The client library's request calls: each checks its arguments, logs on (or not,
// for the plain queries), sends one request, decodes the reply into the caller's
// record and closes the connection. All of them are one of two shapes over the
// connection layer: loggedOn and plain.
#include <cstring>
#include <functional>

#include "controller/libwub.h"
#include "controller/libwub_internal.h"
#include "controller/wubname.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::wubc::BodyFn;
using kiv::wubc::decodeBody;
using kiv::wubc::Request;

// What wuberrno holds after a call that succeeded.
enum class OnSuccess {
    Clear,  // 0
    Keep,   // the value it had before the call
};

// Handles the reply: 0, or -1 with wuberrno set.
using ReplyFn = std::function<int(const header &, char *body)>;

// Runs after the logon and before the request is built: 0, or -1 with wuberrno set.
using PrepareFn = std::function<int()>;

struct Call {
    int op;
    int reply;
    int bound = 0;         // the body's size bound
    BodyFn encode;         // none for a header-only request
    ReplyFn onReply;       // none: the status word alone decides
    OnSuccess mode = OnSuccess::Clear;
    PrepareFn prepare;     // none: nothing to check after the logon
};

bool missing(std::initializer_list<const void *> required)
{
    for (const void *p : required)
        if (p == nullptr) {
            wuberrno = 1;
            return true;
        }
    return false;
}

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// A reply whose status is its outcome.
int statusOnly(const header &hdr)
{
    if (hdr.status != 0) {
        wuberrno = hdr.status;
        return -1;
    }
    return 0;
}

// A reply decoded into the caller's record by Codec when its status is 0.
template <auto Codec>
ReplyFn into(kiv::XdrRecordOf<Codec> *rec)
{
    return [rec](const header &hdr, char *body) {
        if (statusOnly(hdr) != 0)
            return -1;
        if (!decodeBody(hdr, body, [&](XDR *x, header *h) { return kiv::xdrCall<Codec>(x, rec, h) != 0; })) {
            wuberrno = 3;
            return -1;
        }
        return 0;
    };
}

// Sends the call's request on a connection and handles its reply.
int exchangeOn(wub_handle_t *h, const Call &call)
{
    Request rq;
    if (!rq.build(call.op, call.bound, call.encode))
        return -1;
    header reply;
    char *body = nullptr;
    if (callwub_helper(h, rq.data(), rq.length(), &reply, &body, call.reply) != 0)
        return -1;
    int rc = call.onReply ? call.onReply(reply, body) : statusOnly(reply);
    std::free(body);
    return rc;
}

// A call on a logged-on connection, logged off and closed whatever happens. A failing
// logoff replaces the error of a failed call with its own.
int loggedOn(wub_logon_info *logon, const Call &call)
{
    int before = wuberrno;
    wub_handle_t *h = wub_logon(logon->user, logon->password, &logon->credential);
    if (h == nullptr)
        return -1;
    int rc = call.prepare ? call.prepare() : 0;
    if (rc == 0)
        rc = exchangeOn(h, call);
    wub_logoff(h);
    closeHandle(h);
    if (rc == 0)
        wuberrno = call.mode == OnSuccess::Clear ? 0 : before;
    return rc;
}

// A call without logon, on a connection of its own.
int plain(const Call &call)
{
    Request rq;
    if (!rq.build(call.op, call.bound, call.encode))
        return -1;
    header reply;
    char *body = nullptr;
    if (callwub(rq.data(), rq.length(), &reply, &body, call.reply, nullptr) != 0)
        return -1;
    int rc = call.onReply ? call.onReply(reply, body) : statusOnly(reply);
    std::free(body);
    if (rc == 0)
        wuberrno = 0;
    return rc;
}

// A body of one string; a null text travels as "".
Call stringCall(int op, const char *text)
{
    Call c{op, op + 1};
    c.bound = kiv::xdrsizeString(text);
    c.encode = [text](XDR *x, header *) {
        char *s = const_cast<char *>(text);
        return xdr_string2(x, &s) != 0;
    };
    return c;
}

// A body of one record coded by Codec.
template <auto Codec>
Call recordCall(int op, kiv::XdrRecordOf<Codec> *rec, int bound)
{
    Call c{op, op + 1};
    c.bound = bound;
    c.encode = [rec](XDR *x, header *h) { return kiv::xdrCall<Codec>(x, rec, h) != 0; };
    return c;
}

// The five service requests whose body is the name and whose reply is the status.
int unicommand(const char *name, wub_logon_info *logon, int op)
{
    if (missing({name, logon}))
        return -1;
    return loggedOn(logon, stringCall(op, name));
}

int consumerServiceCommand(const char *consumer, wub_logon_info *logon, int op,
                           wub_service_group_exec_info *result)
{
    if (missing({consumer, logon}))
        return -1;
    Call c = stringCall(op, consumer);
    // Without a result record the per-service results are not wanted: the request's
    // success stands.
    if (result != nullptr)
        c.onReply = into<xdr_wub_service_group_exec_info>(result);
    return loggedOn(logon, c);
}

// A refusal that may carry the names at fault: the status is the error; a body is
// decoded into failure when the caller gave one (a body that does not decode gives 3
// and leaves failure cleared).
ReplyFn withFailureNames(wub_service_group_info *failure)
{
    return [failure](const header &hdr, char *body) {
        if (hdr.status == 0)
            return 0;
        wuberrno = hdr.status;
        if (failure != nullptr && hdr.length > 0
            && !decodeBody(hdr, body, [&](XDR *x, header *h) { return xdr_wub_service_group_info(x, failure, h) != 0; })) {
            wub_clear_srvgrp_info(failure);
            wuberrno = 3;
        }
        return -1;
    };
}

int wub_unicommand4srvgrp(wub_service_group_info *group, wub_service_group_info *failure,
                          wub_logon_info *logon, int op)
{
    if (missing({group, failure, logon}))
        return -1;
    if (empty(group->name)) {
        wuberrno = 116;
        return -1;
    }
    if (op == 40 && !isLegalServiceName(group->name)) {
        wuberrno = 117;
        return -1;
    }
    Call c = recordCall<xdr_wub_service_group_info>(op, group, xdrsize_wub_srvgrp_info_reply(group));
    c.onReply = withFailureNames(failure);
    c.mode = OnSuccess::Keep;
    return loggedOn(logon, c);
}

int wub_controlservicebygroup(const char *group, wub_logon_info *logon, wub_srv_info_reply *names,
                              int op)
{
    if (missing({group, logon, names}))
        return -1;
    Call c = stringCall(op, group);
    c.onReply = [names](const header &hdr, char *body) {
        wuberrno = hdr.status;
        if (hdr.status == 0)
            return 0;
        if (hdr.length > 0
            && !decodeBody(hdr, body, [&](XDR *x, header *) { return xdr_wub_srv_info_reply(x, names) != 0; })) {
            wub_clear_srv_info_reply(names);
            wuberrno = 3;
        }
        return -1;
    };
    return loggedOn(logon, c);
}

// 1 when a filter contradicts itself: an instance index with a host or a state mask,
// or a group name with a service name.
int checkFilterForQueryService(const wub_service_filter *filter)
{
    if (filter == nullptr)
        return 0;
    if (!empty(filter->instanceIndex) && (!empty(filter->hostName) || filter->stateMask != 0))
        return 1;
    if (!empty(filter->groupName) && !empty(filter->serviceName))
        return 1;
    return 0;
}

// The filtered query: the filter, then the most instances per service.
Call filterCall(wub_service_filter *filter, int limit, wub_service_info2_reply *reply)
{
    Call c{26, 27};
    c.bound = xdrsize_wub_service_filter(filter) + 4;
    c.encode = [filter, limit](XDR *x, header *h) {
        int l = limit;
        return xdr_wub_service_filter(x, filter, h) != 0 && xdr_int(x, &l) != 0;
    };
    c.onReply = into<xdr_wub_service_info2_reply>(reply);
    return c;
}

// The service query of operation 8 (or 50 by group) into reply.
Call queryCall(int op, const char *name, wub_service_info_reply *reply)
{
    Call c = stringCall(op, name);
    c.onReply = into<xdr_wub_service_info_reply>(reply);
    return c;
}

// Kind of an instance-control target (operation 18), or -1 when it names nothing.
int locationKind(const wub_service_instance_location *loc)
{
    bool host = !empty(loc->hostName);
    bool service = !empty(loc->serviceName);
    bool index = !empty(loc->instanceIndex);
    if (host && !service)
        return 0;
    if (host && service && (loc->flags & WUB_LOCATION_UNBLOCK) != 0)
        return 4;
    if (host && service && !index)
        return 1;
    if (service && index)
        return 3;
    if (service)
        return 2;
    return -1;
}

}  // namespace

extern "C" {

int wub_createservice(const char *definition, wub_logon_info *logon)
{
    return unicommand(definition, logon, 0);
}

int wub_updateservice(const char *definition, wub_logon_info *logon)
{
    return unicommand(definition, logon, 22);
}

int wub_enableservice(const char *serviceName, wub_logon_info *logon)
{
    return unicommand(serviceName, logon, 2);
}

int wub_disableservice(const char *serviceName, wub_logon_info *logon)
{
    return unicommand(serviceName, logon, 4);
}

int wub_removeservice(const char *serviceName, wub_logon_info *logon)
{
    return unicommand(serviceName, logon, 6);
}

int wub_removeservice2(const char *serviceName, wub_cleanup_activity_info *cleanup,
                       wub_logon_info *logon)
{
    if (missing({serviceName, cleanup, logon}))
        return -1;
    Call c = stringCall(6, serviceName);
    // The removal stands even when its cleanup list does not decode (the codec then
    // leaves the list cleared).
    c.onReply = [cleanup](const header &hdr, char *body) {
        if (statusOnly(hdr) != 0)
            return -1;
        if (hdr.length > 0)
            decodeBody(hdr, body, [&](XDR *x, header *) { return xdr_wub_cleanup_activity_info(x, cleanup) != 0; });
        return 0;
    };
    return loggedOn(logon, c);
}

int wub_freezeservice(const char *serviceName, wub_logon_info *logon)
{
    return unicommand(serviceName, logon, 28);
}

int wub_unfreezeservice(const char *serviceName, wub_logon_info *logon)
{
    return unicommand(serviceName, logon, 30);
}

int wub_controlinstance(wub_service_instance_location *location, wub_logon_info *logon)
{
    if (missing({location, logon}))
        return -1;
    int f = location->flags;
    auto both = [f](int a, int b) { return (f & a) != 0 && (f & b) != 0; };
    if (both(WUB_LOCATION_MIGRATE, WUB_LOCATION_UNBLOCK) || both(WUB_LOCATION_UNBLOCK, WUB_LOCATION_STOP)
        || both(WUB_LOCATION_MIGRATE, WUB_LOCATION_STOP)) {
        wuberrno = 28;
        return -1;
    }
    int kind = locationKind(location);
    Call c{18, 19};
    c.prepare = [location, kind]() {
        if (kind < 0) {
            dak_syslog(4, "%s: not supported yet", "wub_controlinstance");
            wuberrno = 1;
            return -1;
        }
        if ((location->flags & WUB_LOCATION_STOP) != 0 && kind != 3) {
            wuberrno = 1;
            return -1;
        }
        return 0;
    };
    c.bound = kind >= 0 ? 4 + xdrsize_wub_service_instance_location(location, kind) : 0;
    c.encode = [location, kind](XDR *x, header *h) {
        int k = kind;
        return xdr_wub_service_instance_location(x, location, &k, h) != 0;
    };
    return loggedOn(logon, c);
}

int wub_controlinstance2(wub_service_instance_control_req *request, wub_logon_info *logon)
{
    if (missing({request, logon}))
        return -1;
    if (request->count <= 0) {
        wuberrno = 1;
        return -1;
    }
    return loggedOn(logon, recordCall<xdr_wub_service_instance_control_req>(
                               24, request, xdrsize_wub_service_instance_control_req(request)));
}

int wub_configService(wub_config_service_req *request, wub_logon_info *logon)
{
    if (missing({request, logon}))
        return -1;
    return loggedOn(logon, recordCall<xdr_wub_config_service_req>(32, request,
                                                                  xdrsize_wub_config_service_req(request)));
}

int wub_queryservice(const char *serviceName, wub_service_info_reply *reply)
{
    if (missing({reply}))
        return -1;
    return plain(queryCall(8, serviceName, reply));
}

int wub_queryservice2(wub_service_filter *filter, int limit, wub_service_info2_reply *reply)
{
    if (missing({reply}))
        return -1;
    if (checkFilterForQueryService(filter) == 1) {
        wuberrno = 1;
        return -1;
    }
    return plain(filterCall(filter, limit, reply));
}

int wub_sec_queryservice(const char *serviceName, wub_service_info_reply *reply,
                         wub_logon_info *logon)
{
    if (logon == nullptr)
        return wub_queryservice(serviceName, reply);
    if (missing({reply}))
        return -1;
    return loggedOn(logon, queryCall(8, serviceName, reply));
}

int wub_sec_queryservice_filter(wub_service_filter *filter, int limit,
                                wub_service_info2_reply *reply, wub_logon_info *logon)
{
    if (missing({reply}))
        return -1;
    if (logon == nullptr) {
        if (filter != nullptr && !empty(filter->groupName)) {
            wuberrno = 1;
            return -1;
        }
        return wub_queryservice2(filter, limit, reply);
    }
    Call c = filterCall(filter, limit, reply);
    c.prepare = [filter]() {
        if (checkFilterForQueryService(filter) == 1) {
            wuberrno = 1;
            return -1;
        }
        return 0;
    };
    return loggedOn(logon, c);
}

int wub_enableConsumerService(const char *consumer, wub_logon_info *logon,
                              wub_service_group_exec_info *result)
{
    return consumerServiceCommand(consumer, logon, 34, result);
}

int wub_disableConsumerService(const char *consumer, wub_logon_info *logon,
                               wub_service_group_exec_info *result)
{
    return consumerServiceCommand(consumer, logon, 36, result);
}

int wub_addservicegroup(wub_service_group_info *group, wub_service_group_info *failure,
                        wub_logon_info *logon)
{
    return wub_unicommand4srvgrp(group, failure, logon, 40);
}

int wub_modifyservicegroup(wub_service_group_info *group, wub_service_group_info *failure,
                           wub_logon_info *logon)
{
    return wub_unicommand4srvgrp(group, failure, logon, 42);
}

int wub_addservice2group(wub_service_group_info *group, wub_service_group_info *failure,
                         wub_logon_info *logon)
{
    return wub_unicommand4srvgrp(group, failure, logon, 46);
}

int wub_removeserviceingroup(wub_service_group_info *group, wub_service_group_info *failure,
                             wub_logon_info *logon)
{
    return wub_unicommand4srvgrp(group, failure, logon, 48);
}

int wub_deleteservicegroup(const char *groupName, wub_service_group_info *failure,
                           wub_logon_info *logon)
{
    if (missing({groupName, logon}))
        return -1;
    Call c = stringCall(44, groupName);
    c.onReply = withFailureNames(failure);
    c.mode = OnSuccess::Keep;
    return loggedOn(logon, c);
}

int wub_queryservicegroups(const char *groupName, wub_service_group_info_reply *reply,
                           wub_logon_info *logon)
{
    if (missing({reply, logon}))
        return -1;
    Call c = stringCall(38, groupName);
    c.onReply = [reply](const header &hdr, char *body) {
        if (statusOnly(hdr) != 0)
            return -1;
        if (!decodeBody(hdr, body, [&](XDR *x, header *h) { return xdr_wub_service_group_info_reply(x, reply, h) != 0; })) {
            wub_clear_srvgrp_info_reply(reply);
            wuberrno = 3;
            return -1;
        }
        return 0;
    };
    c.mode = OnSuccess::Keep;
    return loggedOn(logon, c);
}

int wub_enableservicebygroup(const char *groupName, wub_logon_info *logon,
                             wub_srv_info_reply *names)
{
    return wub_controlservicebygroup(groupName, logon, names, 52);
}

int wub_disableservicebygroup(const char *groupName, wub_logon_info *logon,
                              wub_srv_info_reply *names)
{
    return wub_controlservicebygroup(groupName, logon, names, 54);
}

int wub_sec_queryservicebygroup(const char *groupName, wub_service_info_reply *reply,
                                wub_logon_info *logon)
{
    if (missing({groupName, reply, logon}))
        return -1;
    return loggedOn(logon, queryCall(50, groupName, reply));
}

}  // extern "C"
