// The instance environment of a container record and the expansion of
// "${SERVICE_<name>_LOCATION}" and "${SERVICE_<name>_LOCATIONS}" into host names.
//
// A variable is matched by its exact name, the text before an entry's first "=":
// entries that only contain the name (MY_KIVSC_SERVICE_NAME=x, NOTE=see
// KIVSC_INSTANCE_HOST) are the user's own and stay as they are.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

using kiv::model::master;
using kiv::model::nameOf;

namespace {

// Edits the environment list of a container spec: adds and removes the variables describing a
// service instance, lends an instance's own list for fencing, and puts host names in place of
// service location references. The addEnv4 functions end in frontRule or tailRule, the delEnv4
// functions for single variables in removalRule; the list and its strings are on the heap, and
// envNum must match the slots in use. For fencing, addEnv4SiEnv has to run before the other
// additions and delEnv4SiEnv after the removals, because the list is shared with the instance's
// record. substituteServiceLocation4Si goes through the entries, parses a reference, picks the
// service it names and lets HostList build the bounded text.
constexpr const char *kServiceName = "KIVSC_SERVICE_NAME";
constexpr const char *kHost = "KIVSC_INSTANCE_HOST";
constexpr const char *kPid = "KIVSC_INSTANCE_PROCESS_ID";
constexpr const char *kPgid = "KIVSC_INSTANCE_PROCESS_GROUP_ID";
constexpr const char *kSeqno = "KIVSC_INSTANCE_SEQNO";
constexpr const char *kIndex = "KIVSC_INSTANCE_INDEX_PER_HOST";
constexpr const char *kRgroup = "KIVSC_INSTANCE_RESOURCE_GROUP";
constexpr const char *kReason = "KIVSC_INSTANCE_START_REASON";
constexpr const char *kVip = "KIVSC_INSTANCE_VIP";
constexpr const char *kExport = "KIV_EXPORT_OS_USER_ENV";
constexpr const char *kBashrc = "KIV_LOAD_BASHRC_SRC";

using kiv::model::orEmpty;

// Whether the entry's name (before its first "=", which must follow at least one
// character) is exactly name.
bool named(const char *entry, const char *name)
{
    if (entry == nullptr)
        return false;
    const char *eq = strchr(entry, '=');
    size_t n = strlen(name);
    // The length test keeps a longer name with the same beginning from matching: for the name
    // HOST, the entry HOSTNAME=x has its first = at 8 instead of 4. In A=b=c the name is A, since
    // later = signs belong to the value.
    return eq != nullptr && eq != entry && static_cast<size_t>(eq - entry) == n && strncmp(entry, name, n) == 0;
}

// Gives the index of the first match, or -1. A null entry is passed over by named, so a gap in the
// list does no harm.
int find(const dak_container_spec *spec, const char *name)
{
    for (int i = 0; i < spec->envNum && spec->env != nullptr; i++)
        if (named(spec->env[i], name))
            return i;
    return -1;
}

// One more slot at the end of the list; false when memory runs out.
bool grow(dak_container_spec *spec)
{
    // When realloc fails, the old array is still valid and the spec is unchanged. After success
    // the array may have moved, so a pointer to the old one must not be used, and the new slot
    // holds no value until the caller fills it.
    auto *env = static_cast<char **>(std::realloc(spec->env, sizeof(char *) * (spec->envNum + 1)));
    if (env == nullptr)
        return false;
    spec->env = env;
    spec->envNum++;
    return true;
}

// The text comes from strdup, so the list can release it later with free. The caller keeps its own
// name and value.
char *entryText(const char *name, const char *value)
{
    std::string t = std::string(name) + "=" + value;
    return strdup(t.c_str());
}

// The variable goes to entry 0; a held one is replaced and the entries before it
// move up by one.
int frontRule(const char *name, const char *value, dak_container_spec *spec)
{
    if (name == nullptr || value == nullptr || spec == nullptr)
        return -1;
    // The new text is built before the list is touched, so running out of memory here leaves the
    // held entry in place.
    char *text = entryText(name, value);
    if (text == nullptr)
        return -1;
    int at = find(spec, name);
    if (at < 0) {
        if (!grow(spec)) {
            std::free(text);
            return -1;
        }
        at = spec->envNum - 1;
    } else {
        std::free(spec->env[at]);
    }
    // Moves the entries before the free slot up by one and thereby overwrites it. Setting B=9 in
    // A=1, B=2, C=3 gives at = 1, moves one entry and ends as B=9, A=1, C=3; for a new variable at
    // is the last slot and the whole old list moves.
    std::memmove(spec->env + 1, spec->env, sizeof(char *) * at);
    spec->env[0] = text;
    return 0;
}

// A held variable keeps its place; a new one is appended.
int tailRule(const char *name, const char *value, dak_container_spec *spec)
{
    if (name == nullptr || value == nullptr || spec == nullptr)
        return -1;
    char *text = entryText(name, value);
    if (text == nullptr)
        return -1;
    int at = find(spec, name);
    if (at >= 0) {
        std::free(spec->env[at]);
        // The old text is released first and the slot reused, so the order of the list and envNum
        // stay the same.
        spec->env[at] = text;
        return 0;
    }
    if (!grow(spec)) {
        std::free(text);
        return -1;
    }
    spec->env[spec->envNum - 1] = text;
    return 0;
}

// Only a variable standing last is taken off.
dak_container_spec *removalRule(dak_container_spec *spec, const char *name)
{
    // A variable that stands elsewhere is left alone and the spec comes back unchanged. Removals
    // therefore have to run in the reverse order of the appends.
    if (spec == nullptr || spec->envNum < 1 || spec->env == nullptr || !named(spec->env[spec->envNum - 1], name))
        return spec;
    std::free(spec->env[spec->envNum - 1]);
    spec->env[--spec->envNum] = nullptr;
    return spec;
}

// Compares the last start on the instance's host with the service's update time. A last start at
// 100 and an update at 200 give Update; equal times give Restart, and a host without a record
// gives FirstStart. The caller must have checked si->service.
const char *startReason(wub_serviceInstance_t *si)
{
    wub_service_t *s = si->service;
    auto *st = static_cast<wub_hostStat_t *>(s->hostStats != nullptr && si->host != nullptr
                                                 ? hashlookup(s->hostStats, si->host)
                                                 : nullptr);
    if (st == nullptr)
        return "FirstStart";
    return st->lastStartTime < s->updateTime ? "Update" : "Restart";
}

bool wantsReason(const wub_service_t *s)
{
    const wub_service_context *ctx = s->context;
    if (ctx == nullptr || !isZebServiceContext(const_cast<wub_service_context *>(ctx)))
        return false;
    // The start reason is read from a record kept per host, and these are the cases with at most
    // one instance on a host: a limit of 1 per host, or -1 per host with a single instance in
    // total.
    return ctx->MaxInstancesPerHost == 1 || (ctx->MaxInstancesPerHost == -1 && ctx->maxInstances == 1);
}

// The host list of a substitution, bounded so that prefix, list and suffix fit the
// output buffer.
class HostList {
public:
    HostList(size_t fixed) : fixed_(fixed) {}
    bool has(const std::string &h) const { return seen_.count(h) != 0; }
    // False when the host does not fit any more (the list stops there).
    bool add(const std::string &h)
    {
        // A comma is counted from the second host on. The comparison uses >= so that one byte
        // stays free for the terminating null: prefix, list and suffix together reach at most
        // WUB_LOCATION_BUFFER - 1 characters.
        size_t more = (text_.empty() ? 0 : 1) + h.size();
        if (full_ || fixed_ + text_.size() + more >= WUB_LOCATION_BUFFER) {
            if (!full_)
                dak_syslog(4, " host name list is longer than 1024 Byte, stop appending.");
            // Once set, this refuses later hosts too, even a shorter one that would still fit, so
            // the list is the beginning of the host sequence without gaps. It also limits the
            // warning to one per list.
            full_ = true;
            return false;
        }
        text_ += (text_.empty() ? "" : ",") + h;
        seen_.insert(h);
        return true;
    }
    bool empty() const { return text_.empty(); }
    bool full() const { return full_; }
    const std::string &text() const { return text_; }

private:
    size_t fixed_;
    std::string text_;
    // Holds whole names, so h1 is not taken as present because h10 is in the text.
    std::set<std::string> seen_;
    bool full_ = false;
};

void splitBlanks(const char *text, const std::function<void(const std::string &)> &each)
{
    std::string t = orEmpty(text);
    size_t from = 0;
    while (from < t.size()) {
        size_t end = t.find_first_of(" \t", from);
        if (end == std::string::npos)
            end = t.size();
        // Blanks in a row give no empty pieces. For two names h1 and h2 with two blanks between
        // them, the piece from 3 to 3 is skipped and the calls are made for h1 and h2.
        if (end > from)
            each(t.substr(from, end - from));
        from = end + 1;
    }
}

// The members of one host group into the filter; false when the fetch failed.
bool addGroupMembers(const char *fn, const char *group, std::set<std::string> &filter, bool first)
{
    kiv_hostgroupreq_t req{const_cast<char *>(group), 0, nullptr};
    dak_hostgroupinfo *groups = nullptr;
    int n = master.getHostGroupInfo(wub->dakHandle, &req, &groups);
    // An empty reply counts as a failure too. That lets resourceGroupFilter go on and try the name
    // as a resource plan.
    if (n <= 0 || groups == nullptr) {
        dak_free_hostgroupinfo_reply(groups, n > 0 ? n : 0);
        return false;
    }
    if (first) {
        dak_syslog(7, "%s: found %d resource group info<%s>", fn, n, group);
        dak_syslog(7, "%s: members of resource group <%s> are: <%s>", fn, group, orEmpty(groups[0].members));
    }
    // The request names a single group, so the first record of the reply is the one read. The
    // names go into the set as copies and outlive the reply, which is freed right after.
    splitBlanks(groups[0].members, [&](const std::string &h) {
        if (!filter.insert(h).second)
            dak_syslog(7, "%s: host <%s> is already in resource group hashtable, ignoring", fn, h.c_str());
        else
            dak_syslog(7, "%s: added host <%s> to resource group hashtable", fn, h.c_str());
    });
    dak_free_hostgroupinfo_reply(groups, n);
    return true;
}

// The hosts of the resource group, or of the resource plan's groups of that name;
// false when there is no filter.
bool resourceGroupFilter(const char *fn, const dak_allocreq *rq, std::set<std::string> &filter)
{
    const char *group = rq->groupName;
    // A host group of that name wins; the resource plan is asked only when this fetch fails.
    if (addGroupMembers(fn, group, filter, true))
        return true;
    dak_syslog(7, "%s: Failed to get info for host group <%s> ", fn, group);
    dak_syslog(7, "%s: Try <%s> as resource plan name", fn, group);
    kiv_rpi_group_filter_spec spec{1, const_cast<char *>(group)};
    kiv_rpigroupinforeq_md_t req{&spec, rq->consumer};
    kiv_rpi_group **groups = nullptr;
    int n = master.getRpiGroupInfoMd(wub->dakHandle, &req, &groups);
    if (n < 1 || groups == nullptr) {
        dak_syslog(7, "%s: failed to get resource group info from resource plan <%s>  and consumer <%s>", fn, group,
                   orEmpty(rq->consumer));
        kiv_free_rpi_group_array(groups, n > 0 ? n : 0);
        return false;
    }
    dak_syslog(7, "%s: got <%d> groups from resource plan <%s>", fn, n, group);
    dak_hostsummary summary{};
    // The number is just logged, but the result of the function follows this call: if it fails, no
    // plan group is read and the caller works without a filter.
    bool ok = master.getHostSummary(wub->dakHandle, &summary) == 0;
    if (!ok) {
        dak_syslog(7, "%s: failed to get resource summary", fn);
    } else {
        dak_syslog(7, "%s: total resources in the cluster is <%d>", fn, summary.number);
        // The sets of the plan's groups are joined in one filter. A group that cannot be fetched
        // ends the loop, and the hosts gathered up to then remain the filter.
        for (int i = 0; i < n; i++)
            if (groups[i] != nullptr && !addGroupMembers(fn, groups[i]->name, filter, false)) {
                dak_syslog(7, "%s: failed to get host group info", fn);
                break;
            }
    }
    dak_clear_hostsummary(&summary);
    kiv_free_rpi_group_array(groups, n);
    return ok;
}

// The hosts that may run the service: those of its requirement, inside its resource
// group when it names one.
void selfHosts(const char *fn, wub_service_t *s, HostList &list)
{
    // The service must have a context here. A null request is allowed and means no group filter
    // and an empty requirement.
    const dak_allocreq *rq = s->context->AllocationSpecification;
    std::set<std::string> filter;
    bool filtered = rq != nullptr && rq->groupName != nullptr && rq->groupName[0] != '\0'
        && resourceGroupFilter(fn, rq, filter);
    const char *resreq = rq != nullptr && rq->resourceRequirement != nullptr && rq->resourceRequirement[0] != '\0'
        ? rq->resourceRequirement
        : nullptr;
    if (resreq != nullptr)
        dak_syslog(7, "%s: %s is set in service profile as ResourceRequirement", fn, resreq);
    else
        dak_syslog(7, "%s resReq is not set in service profile,use empty string as default to get all the hosts in "
                      "the cluster",
                   fn);
    dak_hostquery q{const_cast<char *>(resreq != nullptr ? resreq : ""), nullptr};
    dak_syslog(7, "%s trying to get host names for resReq <%s>", fn, q.requirement);
    dak_hostinfo *hosts = nullptr;
    char **attrNames = nullptr;
    int n = master.getHostInfo(wub->dakHandle, &q, &hosts, &attrNames);
    // On failure the list stays empty, and the caller then puts an empty text in place of the
    // reference.
    if (n < 0) {
        dak_syslog(7, "%s: can not get host info for resReq <%s>", fn, q.requirement);
        return;
    }
    dak_syslog(7, "%s: found <%d> hosts for resReq <%s>", fn, n, q.requirement);
    for (int i = 0; i < n && !list.full(); i++) {
        std::string h = orEmpty(hosts[i].hostName);
        dak_syslog(7, "%s: No.%d host from resReq is <%s>", fn, i + 1, h.c_str());
        if (list.has(h)) {
            dak_syslog(7, "%s: host name <%s> is in the list already, ignore it", fn, h.c_str());
            continue;
        }
        // Both conditions have to hold: with h1, h2 and h3 from the requirement and a group of h2
        // and h4, only h2 is listed. The order is that of the host reply, not of the group.
        if (filtered && filter.count(h) == 0) {
            dak_syslog(7, "%s: <%s> is not in resource group,ignoring", fn, h.c_str());
            continue;
        }
        if (filtered)
            dak_syslog(7, "%s: found <%s> in resource group too, adding", fn, h.c_str());
        bool first = list.empty();
        if (list.add(h) && first)
            dak_syslog(7, "%s: added the first host name <%s>", fn, h.c_str());
    }
    dak_free_hostinfo(hosts, n, attrNames);
}

// The hosts of the service's instances, each once, in list order.
void instanceHosts(const char *fn, wub_service_t *s, HostList &list)
{
    if (s->siList == nullptr)
        return;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(s->siList) && !list.full(); si = si->forw) {
        std::string h = orEmpty(si->host);
        if (list.empty()) {
            dak_syslog(7, "%s: adding the first host name <%s>, sqeno is <%d>", fn, h.c_str(), si->seqno);
        } else if (list.has(h)) {
            dak_syslog(7, "%s: host name <%s> is in the list already, ignore it, current seqno is <%d>", fn, h.c_str(),
                       si->seqno);
            continue;
        } else {
            dak_syslog(7, "%s: host name <%s> is not in the list, sqeno is <%d>, adding...", fn, h.c_str(),
                       si->seqno);
        }
        // The result is not needed, because a host that no longer fits sets full and the loop
        // condition then ends the walk.
        list.add(h);
    }
}

// Replaces the entry by the substituted text, which must differ from it.
int replaceEntry(dak_container_spec *spec, int i, wub_service_t *s, int plural, int self)
{
    char out[WUB_LOCATION_BUFFER];
    // The entry is read while the result goes to a separate buffer, so it can be freed afterwards.
    // A substitution that was not possible leaves the entry and still counts as success; -1 stands
    // for lack of memory alone.
    if (wub_substituteEnvValueWithSILocation(spec->env[i], s, plural, self, out) != 0)
        return 0;
    char *copy = strdup(out);
    if (copy == nullptr)
        return -1;
    std::free(spec->env[i]);
    spec->env[i] = copy;
    return 0;
}

}  // namespace

extern "C" {

// ---- Adding and removing variables ------------------------------------------------

int addEnv(const char *name, const char *value, dak_container_spec *spec)
{
    // Puts the variable in front, so one added later stands before one added earlier.
    return frontRule(name, value, spec);
}

int addIntEnv(const char *name, int number, dak_container_spec *spec)
{
    return frontRule(name, std::to_string(number).c_str(), spec);
}

int addEnv4ServiceName(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (si == nullptr || si->service == nullptr || si->service->context == nullptr)
        return -1;
    // A service without a name ends in -1, since frontRule refuses a null value. The same holds
    // for a null host, resource group or vip in the functions below.
    return addEnv(kServiceName, si->service->context->ServiceName, spec);
}

int addEnv4SiHost(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    return si != nullptr ? addEnv(kHost, si->host, spec) : -1;
}

int addEnv4SiSeqno(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    return si != nullptr ? addIntEnv(kSeqno, si->seqno, spec) : -1;
}

int addEnv4SiIndexPerHost(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    return si != nullptr ? addIntEnv(kIndex, si->indexPerHost, spec) : -1;
}

int addEnv4SiResourceGroup(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    return si != nullptr ? addEnv(kRgroup, si->rgroup, spec) : -1;
}

int addEnv4VirtualIP(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    return si != nullptr ? addEnv(kVip, si->vip, spec) : -1;
}

int addEnv4InstanceProcess(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (spec == nullptr || si == nullptr || si->service == nullptr || si->container == nullptr
        || si->container->container == nullptr)
        return -1;
    // The process and group numbers are taken from the record as it stands, so addEnv4SiEnv, which
    // fills them in when pid is 0, has to come first.
    const dak_container_t *c = si->container->container;
    // gcalloc ends the daemon rather than return without memory.
    auto text = [](const char *value) {
        auto *t = static_cast<char *>(kiv::server::gcalloc(strlen(value) + 1, 1));
        std::memcpy(t, value, strlen(value));
        return t;
    };
    char *host = text(orEmpty(si->host));
    char *pid = text(std::to_string(c->pid).c_str());
    char *pgid = text(std::to_string(c->value5).c_str());
    // The three are appended in the order host, pid, group id, unless one is already held and
    // keeps its place. The chain stops at the first failure, and variables set before it remain.
    // Each entry is a text of its own, so the three buffers can be freed in either case.
    int rc = tailRule(kHost, host, spec) == 0 && tailRule(kPid, pid, spec) == 0 && tailRule(kPgid, pgid, spec) == 0
        ? 0
        : -1;
    std::free(host);
    std::free(pid);
    std::free(pgid);
    return rc;
}

int addEnv4SiReasonNotification(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (spec == nullptr || si == nullptr || si->service == nullptr)
        return -1;
    // A service that wants no reason is not a failure. With -1 here, addEnv4Si would give up on
    // the whole environment.
    if (!wantsReason(si->service))
        return 0;
    return tailRule(kReason, startReason(si), spec);
}

int addEnv4LoadExeUserEnv(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (si == nullptr)
        return -1;
    // The value follows the global setting: 1 gives APPEND, 2 gives PREPEND and another number
    // gives N. The instance is only checked for null.
    return tailRule(kExport, loadExeUserEnv == 1 ? "APPEND" : loadExeUserEnv == 2 ? "PREPEND" : "N", spec);
}

int addEnv4LoadBashrc(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (si == nullptr)
        return -1;
    return tailRule(kBashrc, loadBashrc ? "Y" : "N", spec);
}

int addEnv4Si(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (spec == nullptr || si == nullptr)
        return -1;
    // On an empty list the first five are each put in front, giving resource group, index, seqno,
    // host, service name; the reason, if wanted, follows at the end. The first failure stops the
    // loop and leaves the earlier variables in the spec.
    for (auto add : {addEnv4ServiceName, addEnv4SiHost, addEnv4SiSeqno, addEnv4SiIndexPerHost,
                     addEnv4SiResourceGroup, addEnv4SiReasonNotification})
        if (add(spec, si) != 0)
            return -1;
    // The virtual IP is optional and is left out when null, while a null resource group above
    // makes the whole call fail.
    if (si->vip != nullptr && addEnv4VirtualIP(spec, si) != 0)
        return -1;
    return addEnv4LoadExeUserEnv(spec, si) == 0 && addEnv4LoadBashrc(spec, si) == 0 ? 0 : -1;
}

dak_container_spec *delEnv4ServiceName(dak_container_spec *spec)
{
    return removalRule(spec, kServiceName);
}

dak_container_spec *delEnv4SiHost(dak_container_spec *spec)
{
    return removalRule(spec, kHost);
}

dak_container_spec *delEnv4InstanceProcess(dak_container_spec *spec)
{
    // The calls work from the inside out: group id, pid, host, the reverse of the order in which
    // addEnv4InstanceProcess appends them. If the host were tried first, the group id would still
    // stand last and the host would stay.
    return removalRule(removalRule(removalRule(spec, kPgid), kPid), kHost);
}

dak_container_spec *delEnv4SiSeqno(dak_container_spec *spec)
{
    return removalRule(spec, kSeqno);
}

dak_container_spec *delEnv4SiIndexPerHost(dak_container_spec *spec)
{
    return removalRule(spec, kIndex);
}

dak_container_spec *delEnv4SiResourceGroup(dak_container_spec *spec)
{
    return removalRule(spec, kRgroup);
}

dak_container_spec *delEnv4SiReasonNotification(dak_container_spec *spec)
{
    return removalRule(spec, kReason);
}

dak_container_spec *delEnv4VirtualIP(dak_container_spec *spec)
{
    return removalRule(spec, kVip);
}

dak_container_spec *delEnv4LoadExeUserEnv(dak_container_spec *spec)
{
    return removalRule(spec, kExport);
}

dak_container_spec *delEnv4LoadBashrc(dak_container_spec *spec)
{
    return removalRule(spec, kBashrc);
}

dak_container_spec *delEnv4Si(dak_container_spec *spec)
{
    for (const char *name : {kVip, kReason, kRgroup, kIndex, kSeqno, kHost, kServiceName, kExport, kBashrc})
        removalRule(spec, name);
    return spec;
}

// ---- Fencing: the failed instance's own environment, lent ---------------------------

int addEnv4SiEnv(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    // Lends the instance's environment to spec without copying: afterwards both point at the same
    // array. The env pointer that spec had before is overwritten and not freed, so spec should
    // come in without a list of its own.
    static const char *const fn = "addEnv4SiEnv()";
    if (spec == nullptr || si == nullptr || si->service == nullptr || si->container == nullptr
        || si->container->container == nullptr || wub == nullptr)
        return -1;
    dak_container_t *mine = si->container->container;
    // A pid of 0 means that the record lacks its process data, so the data is fetched. The reply
    // can list several containers, and the one with this instance's id is searched for.
    if (mine->pid == 0) {
        dak_container_info_reply reply{};
        if (master.containerInfo(wub->dakHandle, &reply) != 0) {
            dak_syslog(3, "%s: fail to get activity info of service instance : %s", fn, dak_strerror(dak_errno));
            dak_clear_containerInfoReply(&reply);
            return -1;
        }
        dak_container_t *found = nullptr;
        for (int i = 0; i < reply.containerCount && found == nullptr; i++)
            if (reply.containers[i].containerId != nullptr && si->container->id != nullptr
                && strcmp(reply.containers[i].containerId, si->container->id) == 0)
                found = &reply.containers[i];
        if (found == nullptr) {
            dak_syslog(3, "%s: fail to get activity info (%s) of service instance : %s", fn,
                       orEmpty(si->container->id), "no such activity");
            dak_clear_containerInfoReply(&reply);
            return -1;
        }
        mine->pid = found->pid;
        mine->value5 = found->value5;
        // The spec is moved, not copied: the old one is freed, the found one is taken over, and
        // the pointer in the reply is set to null. Without that last step, clearing the reply
        // would free the spec that the instance now uses.
        dak_free_containerSpec(mine->spec);
        mine->spec = found->spec;
        found->spec = nullptr;
        dak_clear_containerInfoReply(&reply);
    }
    // An instance without a spec gets an empty one, so delEnv4SiEnv has a place to store the list
    // when it is handed back.
    if (mine->spec == nullptr && (mine->spec = dak_create_containerSpec()) == nullptr)
        return -1;
    spec->envNum = mine->spec->envNum;
    spec->env = mine->spec->env;
    return 0;
}

dak_container_spec *delEnv4SiEnv(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    if (spec == nullptr)
        return spec;
    if (si != nullptr && si->container != nullptr && si->container->container != nullptr
        && si->container->container->spec != nullptr) {
        // The list is written back because additions made meanwhile can have moved the array
        // through realloc. Until this is done, the instance's record may point at memory that is
        // gone and hold an old count.
        si->container->container->spec->envNum = spec->envNum;
        si->container->container->spec->env = spec->env;
    }
    // The spec gives up the array, so that freeing it later does not free the environment that
    // belongs to the instance.
    spec->envNum = 0;
    spec->env = nullptr;
    return spec;
}

int addEnv4Fencing(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    // The lending comes first because it overwrites env and envNum and would drop variables added
    // before it. It also makes sure that si, its service and its container are present for the
    // functions after it.
    for (auto add : {addEnv4SiEnv, addEnv4ServiceName, addEnv4InstanceProcess, addEnv4SiSeqno, addEnv4SiIndexPerHost,
                     addEnv4SiResourceGroup})
        if (add(spec, si) != 0)
            return -1;
    return 0;
}

dak_container_spec *delEnv4Fencing(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    delEnv4InstanceProcess(delEnv4SiSeqno(delEnv4SiIndexPerHost(delEnv4SiResourceGroup(spec))));
    delEnv4ServiceName(spec);
    // The list is handed back last, since this call empties spec and the removals before it need
    // the list there.
    return delEnv4SiEnv(spec, si);
}

// ---- Service locations --------------------------------------------------------------

char *wub_parseSERVICE_Name_LOCATION(const char *text, int *plural)
{
    static const char kOpen[] = "${SERVICE_";
    const char *p = text != nullptr ? strstr(text, kOpen) : nullptr;
    if (p == nullptr)
        return nullptr;
    // The name starts after the opening text, whose length is its size without the terminating
    // null: 10 characters.
    const char *start = p + sizeof kOpen - 1;
    int pl = 1;
    // The two endings differ before the brace, so the singular one cannot match inside the plural
    // one. DB=${SERVICE_db_LOCATION} finds no plural ending and gives the name db with plural 0.
    const char *end = strstr(p, "_LOCATIONS}");
    if (end == nullptr) {
        pl = 0;
        end = strstr(p, "_LOCATION}");
    }
    // In ${SERVICE_LOCATION} the ending is found at 9, one before the start at 10, because both
    // share the underscore. There is no name between them, and the text is not taken as a
    // reference.
    if (end == nullptr || end < start)
        return nullptr;
    // The caller frees the name. The plural flag is written only together with a name, so it keeps
    // its old value when null is returned.
    char *name = strndup(start, static_cast<size_t>(end - start));
    if (name != nullptr && plural != nullptr)
        *plural = pl;
    return name;
}

// Writes the new entry to out, which must hold WUB_LOCATION_BUFFER bytes, and replaces the first
// matching reference. With hosts h1 and h2, DB=${SERVICE_db_LOCATIONS}:80 splits into the prefix
// DB= and the suffix :80 and becomes DB=h1,h2:80. On -1 nothing is written to out.
int wub_substituteEnvValueWithSILocation(const char *entry, wub_service_t *s, int plural, int self, char *out)
{
    static const char *const fn = "wub_substituteEnvValueWithSILocation()";
    if (entry == nullptr || s == nullptr || out == nullptr)
        return -1;
    std::string e = entry;
    std::string token = plural ? "_LOCATIONS}" : "_LOCATION}";
    std::string ref = "${SERVICE_" + std::string(nameOf(s)) + token;
    dak_syslog(7, "%s: substituting %s from %s", fn, ref.c_str(), entry);
    size_t at = e.find(ref);
    // An entry that cannot fit, with at least one host, stays as it is.
    if (at == std::string::npos || e.size() >= WUB_LOCATION_BUFFER) {
        if (e.size() >= WUB_LOCATION_BUFFER)
            dak_syslog(4, " host name list is longer than 1024 Byte, stop appending.");
        return -1;
    }
    std::string prefix = e.substr(0, at);
    std::string suffix = e.substr(e.find(token, at) + token.size());
    // The text around the reference is counted in from the start, so the limit applies to the
    // finished entry and not to the host names alone.
    HostList list(prefix.size() + suffix.size());
    if (!plural) {
        // The singular form takes the host of the first instance in list order. Without an
        // instance the list stays empty, and the reference is replaced by nothing.
        auto *first = s->siList != nullptr && s->siList->count > 0 ? reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw)
                                                                  : nullptr;
        if (first != nullptr) {
            dak_syslog(7, "%s: substituting host name <%s>, seqno is <%d>", fn, orEmpty(first->host), first->seqno);
            list.add(orEmpty(first->host));
        }
    } else if (self) {
        selfHosts(fn, s, list);
    } else {
        instanceHosts(fn, s, list);
    }
    // Empty and full together mean that not even the first host fitted, so the entry is left as it
    // is. Empty alone means that there was no host to name, and the substitution goes on.
    if (list.empty() && list.full())
        return -1;
    std::string result = prefix + list.text() + suffix;
    // The result fits with its null: the entry itself was shorter than the buffer, and HostList
    // adds hosts only while one byte stays free.
    std::memcpy(out, result.c_str(), result.size() + 1);
    dak_syslog(7, "%s: returning new environment variable=value as %s", fn, out);
    return 0;
}

// Goes through the entries and handles one reference in each. A failure returns -1 at once, and
// entries replaced before it keep their new text.
int substituteServiceLocation4Si(dak_container_spec *spec, wub_serviceInstance_t *si)
{
    static const char *const fn = "substituteServiceLocation4Si()";
    if (spec == nullptr || si == nullptr || si->service == nullptr)
        return -1;
    wub_service_t *s = si->service;
    const wub_service_dependency *dep = s->policy != nullptr ? s->policy->dependency : nullptr;
    for (int i = 0; i < spec->envNum && spec->env != nullptr; i++) {
        dak_syslog(7, "%s: Environment variable to check is %s", fn, orEmpty(spec->env[i]));
        int plural = 0;
        // The name is a separate copy, so it stays valid when replaceEntry frees the entry it came
        // from. An entry without a reference costs nothing more than this call.
        char *name = wub_parseSERVICE_Name_LOCATION(spec->env[i], &plural);
        if (name == nullptr)
            continue;
        dak_syslog(7, "%s: Parsed service name <%s> ", fn, name);
        int rc = 0;
        if (strcmp(name, nameOf(s)) == 0) {
            // For its own name the service accepts just the plural form, which lists the hosts it
            // may run on instead of those of its present instances.
            if (!plural) {
                dak_syslog(4,
                           "%s: service name itself <%s> is parsed from environment variable <%s>, but key word "
                           "LOCATION is used. Only LOCATIONS is supported for this case. Ignoring this environment "
                           "variable... ",
                           fn, name, spec->env[i]);
            } else {
                dak_syslog(7, "%s:parsed name equals to service name <%s>", fn, name);
                rc = replaceEntry(spec, i, s, 1, 1);
            }
        } else {
            bool matched = false;
            // Every antecedent must exist and have an instance.
            auto antecedent = [&](const char *dn) {
                wub_service_t *o = getService(dn);
                if (o == nullptr) {
                    dak_syslog(3, "%s: service <%s> does not exist, but service <%s> depends on it", fn, dn, nameOf(s));
                    return false;
                }
                if (o->siList == nullptr || o->siList->count == 0)
                    return false;
                // A service can stand in both dependency lists, so matched limits the entry to one
                // substitution. The result is kept in rc and tested after the loops, because the
                // return value only says whether the antecedent is usable.
                if (!matched && strcmp(nameOf(o), name) == 0) {
                    dak_syslog(7, "%s: Antecedent name <%s> equals to parsed service name", fn, dn);
                    matched = true;
                    rc = replaceEntry(spec, i, o, plural, 0);
                }
                return true;
            };
            bool ok = true;
            dak_syslog(7, "%s: checking antecedent service with conditional type", fn);
            // The loops do not stop at the match: an antecedent later in the lists that is unknown
            // or has no instance still makes the call fail. Entries for service groups are left
            // out, so a location cannot be taken from a group's member.
            for (int k = 0; ok && dep != nullptr && k < dep->conditionalCount; k++)
                if (!dep->conditional[k].isServiceGroup && dep->conditional[k].name != nullptr)
                    ok = antecedent(dep->conditional[k].name);
            dak_syslog(7, "%s: checking antecedent service with OnStart type", fn);
            for (int k = 0; ok && dep != nullptr && k < dep->onStartCount; k++)
                if (dep->onStart[k] != nullptr)
                    ok = antecedent(dep->onStart[k]);
            if (!ok) {
                std::free(name);
                return -1;
            }
            // A name that belongs to no antecedent is only reported. The entry keeps its reference
            // text, and the loop goes on.
            if (!matched)
                dak_syslog(4,
                           "%s: Parsed service name <%s> from <%s>, but it is neither an antecedent service of "
                           "service <%s> nor <%s> itself, check your service definition!",
                           fn, name, spec->env[i], nameOf(s), nameOf(s));
        }
        std::free(name);
        if (rc != 0)
            return -1;
    }
    return 0;
}

}  // extern "C"
