// Request permissions and audit: the user of a client channel, the permission
// checks asked of the master daemon on every call (nothing is cached), the
// impersonation check of a definition, consumer path comparison and the audit
// record of a service enabled or disabled. Main thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "channel/secplugin.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "controller/wuberr.h"
#include "foundation/auditlog.h"
#include "foundation/libsyslog.h"

namespace kiv::server {

// Every check here starts from the user that the log-on exchange left in sectab under the
// channel's socket number, then puts its question through this shared rbac object with wub's
// master daemon handle. checkRbacPermission is the core: it turns services into consumer names,
// has one allowed slot filled per service and condenses the slots into a status. checkImpersonate
// builds on it, while checkSrvgrpPermission asks the same kind of question without a service.
// Statuses are plain numbers with 0 for success, and wub must be set up before a check runs.
RbacCalls rbac;

}  // namespace kiv::server

namespace {

using kiv::model::nameOf;
using kiv::server::rbac;

constexpr int kNotLoggedOn = 15;
constexpr int kCheckFailed = 105;
constexpr int kNoPrivilege = 129;
// Given for the view permission alone, when the user does hold it on some assignment but none of
// the checked services was allowed.
constexpr int kNoServiceForConsumers = 145;
constexpr const char *kView = "KIV_SERVICE_VIEW";

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// Yields an empty string rather than null, so the array handed to the permission call has a string
// in each slot. The pointer still belongs to the service's request and must not be freed.
const char *consumerOf(const wub_service_t *s)
{
    const dak_allocreq *rq = s->context != nullptr ? s->context->AllocationSpecification : nullptr;
    return rq != nullptr && rq->consumer != nullptr ? rq->consumer : "";
}

// The services of a check: the given ones, or every registered one in list order.
std::vector<wub_service_t *> servicesOf(wub_service_t **services, int count)
{
    std::vector<wub_service_t *> out;
    // A count below 1 selects the whole list even when an array was passed.
    if (services != nullptr && count >= 1) {
        out.assign(services, services + count);
        return out;
    }
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
         s = s->forw)
        out.push_back(s);
    return out;
}

}  // namespace

extern "C" {

int rbacCompatibilityEnabled = 0;

void initRBAC(void)
{
    char *v = dak_getconfparam("KIV_RBAC_COMPATIBILITY", nullptr);
    rbacCompatibilityEnabled = v != nullptr && strcasecmp(v, "Y") == 0 ? 1 : 0;
    dak_free_string(&v);
}

// Returns null for a missing channel, for a socket without a security context and for an exchange
// that has not succeeded, so callers treat null as not logged on. Callers in this code use the
// name without freeing it.
char *getuser(chanRecord *chan)
{
    if (chan == nullptr || sectab == nullptr)
        return nullptr;
    // The key must be the same decimal text that the log-on code installs under. The longest int
    // takes 11 characters and a terminator, so 16 bytes are enough.
    char key[16];
    std::snprintf(key, sizeof(key), "%d", chan->sock);
    auto *ctx = static_cast<sec_ctx *>(hashlookup(sectab, key));
    if (ctx == nullptr)
        return nullptr;
    // The plug-in names the peer only once its exchange has succeeded.
    char *name = nullptr;
    if (sec_remote_username(ctx, &name) != SEC_OK)
        return nullptr;
    return name;
}

// A return of 0 means that at least one service is allowed, not all of them: with answers 0, 1, 0
// for three services the result is 0 and the caller must read each slot. The array needs room for
// count entries, or for the whole service list when no services are given. On the not-logged-on
// return the slots are left untouched.
int checkRbacPermission(chanRecord *chan, wub_service_t **services, int count, const char *permission,
                        int *allowed)
{
    static const char fn[] = "checkRbacPermission";
    if (rbacCompatibilityEnabled && std::strcmp(permission, kView) == 0) {
        // Everyone views everything: no service needs to be looked at.
        int n = services != nullptr && count >= 1 ? count : wub->serviceList->count;
        for (int i = 0; i < n; i++)
            allowed[i] = 1;
        return 0;
    }
    std::vector<wub_service_t *> list = servicesOf(services, count);
    int n = static_cast<int>(list.size());
    const char *who = chan != nullptr ? chan->who : "";
    char *user = getuser(chan);
    if (empty(user)) {
        if (n == 0)
            dak_syslog(4, "%s: client<%s> does not have %s permission for service<%s>. Not logged on.", fn, who,
                       permission, "");
        for (wub_service_t *s : list)
            dak_syslog(4, "%s: client<%s> does not have %s permission for service<%s>. Not logged on.", fn, who,
                       permission, nameOf(s));
        return kNotLoggedOn;
    }
    // Nothing to check: no slot to fill, and nothing refused.
    if (n == 0)
        return 0;
    std::vector<char *> consumers;
    // Consumers keep the order of the list, so slot i of the answer belongs to service i.
    for (wub_service_t *s : list)
        consumers.push_back(const_cast<char *>(consumerOf(s)));
    for (int i = 0; i < n; i++)
        allowed[i] = 0;
    dak_rbacreq auth{user, nullptr};
    if (rbac.isAllowedArray(wub->dakHandle, &auth, n, consumers.data(), permission, allowed) < 0)
        return kCheckFailed;
    for (int i = 0; i < n; i++)
        if (allowed[i] == 1)
            return 0;
    // For other permissions a refusal ends here; a refused view goes on to find out whether the
    // user holds the permission elsewhere, which decides between 145 and 129.
    if (std::strcmp(permission, kView) != 0) {
        dak_syslog(4, "    %s: client<%s> does not have %s permission for service", fn, who, permission);
        return kNoPrivilege;
    }
    char *held = nullptr;
    if (getConsumerList4Permission(user, permission, &held) == 0) {
        dak_syslog(4, "%s: No service found on the specified consumer <%s> for the user <%s>", fn,
                   empty(held) ? "-" : held, user);
        std::free(held);
        return kNoServiceForConsumers;
    }
    dak_syslog(4, "%s: client<%s> does not have %s permission for service", fn, who, permission);
    return kNoPrivilege;
}

// Takes the first assignment whose name matches and hands back a copy that the caller frees. The
// copy is needed because the permissions are cleared before returning. The output is written only
// on a match, and can be null even with a return of 0, so callers should start it at null.
int getConsumerList4Permission(const char *user, const char *permission, char **out)
{
    static const char fn[] = "getConsumerlist4Permission";
    kiv_rbac_user u{const_cast<char *>(user), 0};
    kiv_rbac_assignedpermissions perms{};
    if (rbac.permissions4User(wub->dakHandle, &u, &perms) <= 0 || perms.count <= 0) {
        dak_syslog(4, "%s: getConsumerlist4Permission failed for the user <%s>.", fn, user);
        kiv_clear_rbac_assignedpermissions(&perms);
        return kNoPrivilege;
    }
    int rc = kNoPrivilege;
    for (int i = 0; i < perms.count; i++) {
        const kiv_rbac_assignedpermission *p = perms.permissions[i];
        if (p != nullptr && p->permissionName != nullptr && std::strcmp(p->permissionName, permission) == 0) {
            *out = p->consumers != nullptr ? strdup(p->consumers) : nullptr;
            rc = 0;
            break;
        }
    }
    if (rc != 0)
        dak_syslog(4, "%s: no permission <%s> found for the user <%s>.", fn, permission, user);
    kiv_clear_rbac_assignedpermissions(&perms);
    return rc;
}

// A failed role query counts as not being an administrator.
int isClusterAdmin(const char *user)
{
    kiv_rbac_user u{const_cast<char *>(user), 0};
    kiv_rbac_role_assignments roles{};
    if (rbac.roles4Users(wub->dakHandle, &u, &roles, 0) < 0) {
        dak_syslog(4, "%s: isClusterAdmin check failed for the user <%s>.", "isClusterAdmin", user);
        kiv_clear_rbac_role_assignments(&roles);
        return 0;
    }
    int admin = 0;
    for (int i = 0; i < roles.count && !admin; i++) {
        const kiv_rbac_role_assignment *a = roles.assignments[i];
        admin = a != nullptr && a->roleName != nullptr && std::strcmp(a->roleName, "Cluster Admin") == 0;
    }
    kiv_clear_rbac_role_assignments(&roles);
    return admin;
}

// Gives -1 both for an unknown name and for a failed user query, so checkImpersonate answers 202
// in either case.
int checkUser(const char *name)
{
    dak_user *users = nullptr;
    int n = rbac.userList(wub->dakHandle, &users);
    if (n < 0) {
        dak_syslog(4, "Failed to invoke dak_userlist.");
        return -1;
    }
    int rc = -1;
    for (int i = 0; i < n && rc != 0; i++)
        if (name != nullptr && users[i].userName != nullptr && std::strcmp(users[i].userName, name) == 0)
            rc = 0;
    dak_free_user_array(&users, n);
    return rc;
}

// A definition without an impersonated user passes at once. Otherwise the user must exist (202)
// and the service must not also need a credential (199). KIV_IMPERSONATE_ASSIGN then permits
// naming any existing user, while KIV_IMPERSONATE permits only the client's own name: a client
// logged on as u1 that names u2 gets 198.
int checkImpersonate(chanRecord *chan, wub_service_t *service)
{
    const char *who = service->context != nullptr ? service->context->Impersonate : nullptr;
    if (who == nullptr)
        return 0;
    if (checkUser(who) != 0)
        return 202;
    if (service->context->NeedCredential)
        return 199;
    int allowed = 0;
    if (checkRbacPermission(chan, &service, 1, "KIV_IMPERSONATE_ASSIGN", &allowed) == 0 && allowed)
        return 0;
    allowed = 0;
    int rc = checkRbacPermission(chan, &service, 1, "KIV_IMPERSONATE", &allowed);
    if (rc != 0)
        return rc;
    if (!allowed)
        return 201;
    const char *user = getuser(chan);
    return user != nullptr && std::strcmp(who, user) == 0 ? 0 : 198;
}

int wub_compare_consumer(const char *a, const char *b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (b == nullptr)
        return 1;
    if (a == nullptr)
        return -1;
    // A name without a slash is compared with the last path component alone: "C" matches "/A/C".
    // An empty first argument also ends up here, which is why back() can be called on pa further
    // down.
    if (std::strchr(a, '/') == nullptr) {
        const char *last = std::strrchr(b, '/');
        return last != nullptr ? std::strcmp(a, last + 1) : -1;
    }
    // Both as paths ending in "/", so that /A/B matches /A/B/C but not /A/BC.
    std::string pa = a, pb = b;
    if (pa.back() != '/')
        pa += '/';
    if (pb.empty() || pb.back() != '/')
        pb += '/';
    // Only the length of the first path counts, so the order of arguments matters: "/A/B" against
    // "/A/B/C" gives 0, but swapped it does not.
    return std::strncmp(pa.c_str(), pb.c_str(), pa.size());
}

void do_audit(const char *user, wub_service_t *service, int enable, int status)
{
    if (wub == nullptr || !wub->WUB_AUDIT_LOG || service == nullptr)
        return;
    char detail[256];
    if (status == 0)
        std::snprintf(detail, sizeof(detail), "USAGE INFORMATION: the max instances for this service is <%d> ",
                      service->context != nullptr ? service->context->maxInstances : 0);
    else
        std::snprintf(detail, sizeof(detail), "DETAIL: %s", wub_strerror(status));
    // Enabling logs 27 on success and 28 on failure; disabling logs 29 and 30.
    int action = enable ? (status == 0 ? 27 : 28) : (status == 0 ? 29 : 30);
    log_audit(3, user, 4, nameOf(service), action, detail);
}

// Unlike checkRbacPermission, a return of 0 says only that the question was answered; the verdict
// is in allowed, which the caller must test.
int checkSrvgrpPermission(chanRecord *chan, const char *permission, int *allowed)
{
    static const char fn[] = "checkSrvgrpPermission";
    char *user = getuser(chan);
    if (empty(user)) {
        dak_syslog(4, "%s: client <%s> does not have %s permission. Not logged on.", fn,
                   chan != nullptr ? chan->who : "", permission);
        return kNotLoggedOn;
    }
    *allowed = 0;
    // One object with no name: the permission as such.
    char *objects[1] = {nullptr};
    dak_rbacreq auth{user, nullptr};
    if (rbac.isAllowedArray(wub->dakHandle, &auth, 1, objects, permission, allowed) < 0)
        return kCheckFailed;
    return 0;
}

}  // extern "C"
