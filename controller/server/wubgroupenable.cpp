// Enabling and disabling many services at once: every member of a service group
// (52, 54), checked first and changed only when every check passes, or every service
// under a consumer (34, 36), acted on one by one with a result and an audit record
// per service.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "controller/definitions/sdxml.h"
#include "controller/model/wubsm.h"
#include "controller/server/wubsrvgrp.h"
#include "controller/wuberr.h"
#include "foundation/auditlog.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::nameOf;

// The codes from kXdr to kAutoStartFailed travel to the client as a reply status or a per-service
// result, so their values are part of the protocol. The exception is kNoPrivilegeHere, which is
// only compared against here.
constexpr int kXdr = 3;
constexpr int kDeallocating = 7;
constexpr int kNoAntecedentControl = 109;
constexpr int kNoGroup = 114;
constexpr int kNoName = 116;
constexpr int kEmptyGroup = 125;
constexpr int kNoPrivilege = 129;
constexpr int kNoPrivilegeHere = 145;
constexpr int kNoGroupControl = 155;
constexpr int kAutoStartFailed = 175;
constexpr size_t kPathRoom = 1024;
constexpr const char *kControl = "KIV_SERVICE_CONTROL";

// The consumer path being built by find_consumerpath.
char consumerPath[kPathRoom];

// Separates a refusal from a failed check once allowed has come back as 0. A return of 0 still
// counts as a refusal, because the check itself worked and its verdict was no. Another code, such
// as 3, is an error that the callers hand on unchanged.
bool refused(int rc)
{
    return rc == 0 || rc == kNoPrivilege || rc == kNoPrivilegeHere;
}

struct GroupKind {
    const char *fn;
    bool enable;
    const char *replyName;
};

constexpr GroupKind kEnableGroup{"do_enableServiceInGroup()", true, "WUB_SERVICE_ENABLE_BYGROUP_REPLY"};
constexpr GroupKind kDisableGroup{"do_disableServiceInGroup()", false, "WUB_SERVICE_DISABLE_BYGROUP_REPLY"};

// The first pass over one member: 0 when the change may go ahead.
int checkMember(const GroupKind &k, chanRecord *chan, wub_service_t *s, const char *group)
{
    // Starts at 0 so that a check which returns without setting it counts as no permission.
    int allowed = 0;
    int rc = checkRbacPermission(chan, &s, 1, kControl, &allowed);
    if (!allowed && refused(rc)) {
        dak_syslog(4, "%s: client <%s> does not have permission to control service <%s> in service group <%s>", k.fn,
                   chan->who, nameOf(s), group);
        return kNoGroupControl;
    }
    if (rc != 0)
        return rc;
    // Disabling needs only the permission on the member itself; the remaining checks apply to
    // enabling.
    if (!k.enable)
        return 0;
    allowed = 0;
    // Enabling can start antecedents too, so the client needs rights over the tree as well. Both
    // forms of refusal become 109: a return of 129, or a return of 0 with allowed still 0. Other
    // codes, 145 among them, pass through as they are.
    rc = checkPermissionInDependencyTree(chan, s, &allowed);
    if (rc != 0)
        return rc == kNoPrivilege ? kNoAntecedentControl : rc;
    if (!allowed)
        return kNoAntecedentControl;
    // Tested in the first pass, so that a member being deallocated ends the request with 7 before
    // any member has been changed.
    if (s->state == SERVICE_DEALLOCATING)
        return kDeallocating;
    return 0;
}

// The second pass over one member: 0, or 175 when an antecedent cannot be started.
int changeMember(const GroupKind &k, wub_service_t *s)
{
    if (k.enable) {
        // The antecedents come first, and the service is enabled only when they could be started.
        // On failure the walk stops here, but members earlier in the list keep the change already
        // made to them; nothing is rolled back.
        if (autoStartInDependencyTree(s) != 0) {
            dak_syslog(4, "%s: failed to automatically start the antecedents of service <%s>", k.fn, nameOf(s));
            return kAutoStartFailed;
        }
        enableService(s);
        return 0;
    }
    disableService(s);
    // The list is circular and l is its head, so the walk ends on coming back to l. An empty list
    // must therefore point back at its own head.
    list_t *l = s->siList;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(l); si = si->forw)
        si->flags |= SI_FLAG_STOPPED;
    return 0;
}

// Looks up every name in the group's list again on each walk and hands the service to visit until
// visit returns false. A name with no service behind it is logged and skipped, so it does not fail
// the request. The result is false only when visit stopped the walk.
template <class Fn>
bool eachMember(wub_srvgrp_t *g, const char *fn, Fn visit)
{
    list_t *l = g->ServiceList;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw) {
        wub_service_t *s = getService(e->name);
        if (s == nullptr) {
            dak_syslog(3, "%s: service <%s> in service group <%s> does not exist", fn, e->name, g->name);
            continue;
        }
        if (!visit(s))
            return false;
    }
    return true;
}

// Walks the members twice, checkMember first and changeMember after. With members A, B and C, a
// refusal on B leaves A unchanged and C unchecked, and the reply carries B's status and name.
// Every path sends a reply except the one with a null chan.
void byGroup(const GroupKind &k, XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    char *name = nullptr;
    wub_srv_info_reply list{};
    bool listMade = false;
    // The checks before the members, in order: the first that fails is the status.
    wub_srvgrp_t *g = nullptr;
    auto group = [&]() {
        if (!xdr_string2(xdrs, &name)) {
            dak_syslog(3, "%s: xdr_string2() failed", k.fn);
            return kXdr;
        }
        if (name == nullptr || name[0] == '\0') {
            dak_syslog(3, "%s: service group name was not specified", k.fn);
            return kNoName;
        }
        // Asked before the lookup, so a client without the view permission gets the same answer
        // whether or not the group exists.
        if (int rc = kiv::server::groupPermission(k.fn, chan, "KIV_SERVICEGROUP_VIEW", kNoGroupControl))
            return rc;
        if ((g = getServiceGroup(name)) == nullptr) {
            dak_syslog(3, "%s: an unregistered service group <%s> was specified", k.fn, name);
            return kNoGroup;
        }
        return g->ServiceList->count == 0 ? kEmptyGroup : 0;
    };
    int status = group();
    if (status == 0) {
        // There is room for every member, although the first failed check ends the walk and so at
        // most one name is stored.
        list.names = static_cast<char **>(kiv::server::gcalloc(static_cast<size_t>(g->ServiceList->count),
                                                               sizeof(char *)));
        listMade = true;
        eachMember(g, k.fn, [&](wub_service_t *s) {
            status = checkMember(k, chan, s, g->name);
            if (status != 0)
                list.names[list.count++] = kiv::server::gstrdup(nameOf(s));
            return status == 0;
        });
        if (status == 0)
            eachMember(g, k.fn, [&](wub_service_t *s) { return (status = changeMember(k, s)) == 0; });
    }
    auto codec = [](XDR *x, void *r, struct header *) {
        return xdr_wub_srv_info_reply(x, static_cast<wub_srv_info_reply *>(r));
    };
    // A body goes out only with a failure that came after the list was made; 114 or 125 from
    // group() travel without one. A 175 from the second pass sends a list with count 0, since only
    // failed checks add a name.
    kiv::server::replyWithBody(k.fn, chan, hdr, status, status != 0 && listMade ? &list : nullptr, codec,
                               xdrsize_wub_srv_info_reply(&list), k.replyName);
    wub_clear_srv_info_reply(&list);
    std::free(name);
}

// failAction is the number given to log_audit when the request cannot be decoded. Records for
// single services go through do_audit, which gets 1 or 0 for the direction instead.
struct ConsumerKind {
    const char *fn;
    bool enable;
    int failAction;
};

constexpr ConsumerKind kEnableConsumer{"do_enableConsumerService()", true, 28};
constexpr ConsumerKind kDisableConsumer{"do_disableConsumerService()", false, 30};

// One selected service: its result after the permission check and the change.
int actOn(const ConsumerKind &k, chanRecord *chan, wub_service_t *s)
{
    int allowed = 0;
    int rc = checkRbacPermission(chan, &s, 1, kControl, &allowed);
    if (!allowed && refused(rc)) {
        dak_syslog(4, "%s: client <%s> does not have permission to control service <%s>", k.fn, chan->who,
                   nameOf(s));
        return kNoPrivilege;
    }
    if (rc != 0)
        return rc;
    if (!k.enable) {
        disableService(s);
        return 0;
    }
    // Any nonzero result from enableService is reported as 7, whatever its value, and the log line
    // shows the state the service was in.
    if (enableService(s) != 0) {
        dak_syslog(3, "%s: service <%s> has the state <%s>, cannot enable it", k.fn, nameOf(s),
                   servicestate2str(s->state));
        return kDeallocating;
    }
    return 0;
}

// Gives null when the context, its allocation specification or the consumer is absent; byConsumer
// then passes over the service instead of comparing a null name.
const char *consumerOf(const wub_service_t *s)
{
    const wub_service_context *ctx = s->context;
    return ctx != nullptr && ctx->AllocationSpecification != nullptr ? ctx->AllocationSpecification->consumer
                                                                       : nullptr;
}

// Selects first and acts afterwards, so the walk over wub->serviceList is over before any service
// is changed. A failure on one service goes into its own result and the next one is still tried.
// The overall status stays 0 unless decoding failed, so a client has to read the results.
void byConsumer(const ConsumerKind &k, XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    const char *user = getuser(chan);
    char *name = nullptr;
    int status = 0;
    std::vector<wub_service_t *> selected;
    if (!xdr_string2(xdrs, &name)) {
        dak_syslog(3, "%s: xdr_string2() failed", k.fn);
        status = kXdr;
        if (wub->WUB_AUDIT_LOG) {
            std::string detail = std::string("DETAIL: ") + wub_strerror(kXdr);
            log_audit(3, user, 4, "", k.failAction, detail.c_str());
        }
    } else {
        // A name with a slash is taken as a full path, and a bare one is looked up in the consumer
        // tree. If that finds nothing, path is null, no service is selected and the reply has
        // status 0 with an empty list.
        const char *path = name != nullptr && std::strchr(name, '/') != nullptr ? name : wub_get_consumerpath(name);
        list_t *l = wub->serviceList;
        for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); path != nullptr && s != reinterpret_cast<wub_service_t *>(l);
             s = s->forw) {
            const char *consumer = consumerOf(s);
            if (consumer != nullptr && wub_compare_consumer(path, consumer) == 0)
                selected.push_back(s);
        }
    }
    wub_service_group_exec_info info{};
    // Both arrays are sized by the selection and share info.count as their index, so names[i] and
    // results[i] belong to the same service.
    if (!selected.empty()) {
        info.names = static_cast<char **>(kiv::server::gcalloc(selected.size(), sizeof(char *)));
        info.results = static_cast<int *>(kiv::server::gcalloc(selected.size(), sizeof(int)));
    }
    for (wub_service_t *s : selected) {
        int result = actOn(k, chan, s);
        info.names[info.count] = kiv::server::gstrdup(nameOf(s));
        info.results[info.count++] = result;
        do_audit(user, s, k.enable ? 1 : 0, result);
    }
    auto codec = [](XDR *x, void *r, struct header *) {
        return xdr_wub_service_group_exec_info(x, static_cast<wub_service_group_exec_info *>(r));
    };
    kiv::server::replyWithBody(k.fn, chan, hdr, status, &info, codec, xdrsize_wub_service_group_exec_info(&info),
                               k.enable ? "WUB_CONSUMER_SERVICE_ENABLE_REPLY" : "WUB_CONSUMER_SERVICE_DISABLE_REPLY");
    wub_clear_service_group_exec_info(&info);
    std::free(name);
}

}  // namespace

namespace kiv::server {

// wub_get_consumerpath fetches the tree through this pointer. A replacement must return 0 on
// success and leave in *text a string that free() can release.
int (*consumerTree)(dak_handle_t *h, dak_consumertreereq *req, char **text) = dak_getconsumertree;

}  // namespace kiv::server

extern "C" {

void do_enableServiceInGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    byGroup(kEnableGroup, xdrs, chan, hdr);
}

void do_disableServiceInGroup(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    byGroup(kDisableGroup, xdrs, chan, hdr);
}

void do_enableConsumerService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    byConsumer(kEnableConsumer, xdrs, chan, hdr);
}

void do_disableConsumerService(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    byConsumer(kDisableConsumer, xdrs, chan, hdr);
}

// Searches depth first, adding "/" and the element's name on the way down and cutting them off on
// the way back. Looking for C below A with children B and C builds "/A", "/A/B", "/A" again and
// then "/A/C". Returns 1 with the path left in place, 0 for no match, and -1 for an element
// without ConsumerName, whose children are not searched.
int find_consumerpath(xmlNodePtr element, const char *consumerName)
{
    char *name = kiv::sd::attrText(element, "ConsumerName");
    if (name == nullptr)
        return -1;
    size_t before = std::strlen(consumerPath);
    std::string step = std::string("/") + name;
    // strncat writes its terminator beyond the count, hence the 1 taken off: with 1000 characters
    // already there, 23 more fit.
    std::strncat(consumerPath, step.c_str(), kPathRoom - 1 - before);
    bool found = std::strcmp(name, consumerName) == 0;
    std::free(name);
    if (found)
        return 1;
    for (xmlNodePtr c = element->children; c != nullptr; c = c->next)
        if (kiv::sd::isElement(c, "Consumer") && find_consumerpath(c, consumerName) == 1)
            return 1;
    consumerPath[before] = '\0';
    return 0;
}

// Resolves a bare name to its path; if the name occurs twice, the first in document order wins.
// The result is the shared consumerPath buffer, so the caller must not free it and the next lookup
// overwrites it.
char *wub_get_consumerpath(const char *consumerName)
{
    static const char fn[] = "wub_get_consumerpath()";
    if (consumerName == nullptr || std::strchr(consumerName, '/') != nullptr)
        return nullptr;
    // find_consumerpath only appends, so a path left by an earlier lookup has to be cleared first.
    consumerPath[0] = '\0';
    dak_consumertreereq req{3, 0};
    char *text = nullptr;
    if (kiv::server::consumerTree(wub->dakHandle, &req, &text) != 0 || text == nullptr) {
        dak_syslog(3, "%s: failed to get the consumer tree", fn);
        std::free(text);
        return nullptr;
    }
    xmlDocPtr doc = xmlReadMemory(text, static_cast<int>(std::strlen(text)), nullptr, nullptr,
                                  XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    std::free(text);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    bool found = false;
    if (root != nullptr && kiv::sd::isElement(root, "DistributionPolicyConfiguration")) {
        xmlNodePtr hierarchy = root->children;
        while (hierarchy != nullptr && !kiv::sd::isElement(hierarchy, "ConsumerHierarchy"))
            hierarchy = hierarchy->next;
        for (xmlNodePtr c = hierarchy != nullptr ? hierarchy->children : nullptr; c != nullptr && !found; c = c->next)
            found = kiv::sd::isElement(c, "Consumer") && find_consumerpath(c, consumerName) == 1;
    }
    // The path lives in consumerPath and not in the document, so it outlasts this call. xmlFreeDoc
    // accepts the null left by a failed parse.
    xmlFreeDoc(doc);
    return found ? consumerPath : nullptr;
}

}  // extern "C"
