// The information requests of zov-sim: host, model, configuration, cluster and
// shared-resource information, answered from the cluster tables of CONF.
#include <rpc/xdr.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "baselib/xdr/basexdr.h"
#include "baselib/zov/gpuinfo.h"
#include "baselib/zov/placement.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovclus.h"
#include "baselib/zov/zovhost.h"
#include "baselib/zov/zovrec.h"
#include "baselib/zov/zovres.h"
#include "nameservice/sockaddr.h"
#include "sim/zov/zovsim.h"

namespace zovsim {

namespace {

// A handler refuses a request by putting one of these in InfoAnswer::code; the server then sends
// that code as the reply code and leaves the body out.
constexpr int kUnknownHost = 11;
constexpr int kUnknownModel = 12;
constexpr int kUnknownResource = 24;
constexpr int kBadRequest = 7;
constexpr int kTooFewHosts = 4;
constexpr int kNoHostFits = 5;

// Decodes a request body and frees it after use.
template <class T, class Codec>
bool decode(const std::string &body, const KIVHeader &h, T &rec, Codec codec)
{
    // xdrmem_create wants a writable char pointer, so the codec reads from a copy; the header is
    // copied too, because codecs take it by non-const pointer.
    std::string copy = body;
    KIVHeader peer = h;
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    // What the codec allocates stays attached to rec after a successful decode, so a caller whose
    // record holds pointers must hand it to release() with the same codec.
    bool ok = codec(&x, &rec, &peer) != 0;
    xdr_destroy(&x);
    return ok;
}

// Runs the codec that decoded rec in XDR_FREE mode, which frees what the record points to. The
// strings in rec must not be read afterwards, so callers first build their note and pick their
// entries.
template <class T, class Codec>
void release(const KIVHeader &h, T &rec, Codec codec)
{
    // Freeing moves no bytes; the small buffer is there because xdrmem_create needs some address.
    char none[4];
    KIVHeader peer = h;
    XDR x;
    xdrmem_create(&x, none, sizeof none, XDR_FREE);
    codec(&x, &rec, &peer);
    xdr_destroy(&x);
}

// A null array or a null entry counts as empty text, so {"a", null, "b"} gives "a,,b"; with n of 0
// or less the result is empty.
std::string joined(char **names, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        out += (i > 0 ? "," : "") + std::string(names != nullptr && names[i] != nullptr ? names[i] : "");
#pragma GCC diagnostic pop
    return out;
}

// Falls back to the single configured cluster, so the list has at least one entry; clusterAnswer
// relies on that.
std::vector<std::string> clustersOf(const Conf &c)
{
    return c.clusters.empty() ? std::vector<std::string>{c.cluster} : c.clusters;
}

// The short tables of CONF; the names point into the configuration.
struct Tables {
    // info.resNames points into this vector. A copied Tables would still point at the vector of
    // its source, so each encoder builds its own and keeps it until encoding is over.
    std::vector<char *> res;
    shortVqInfo info{};
    explicit Tables(const Conf &c)
    {
        for (const auto &r : c.resources)
            res.push_back(const_cast<char *>(r.name.c_str()));
        info.nRes = static_cast<int>(res.size());
        info.resNames = res.empty() ? nullptr : res.data();
        // The record has fixed arrays for types and models, so entries past ZOV_MAX_TYPES and
        // ZOV_MAX_MODELS are left out rather than written past the end.
        info.nTypes = static_cast<int>(std::min<size_t>(c.types.size(), ZOV_MAX_TYPES));
        for (int i = 0; i < info.nTypes; i++)
            info.hostTypes[i] = const_cast<char *>(c.types[static_cast<size_t>(i)].c_str());
        info.nModels = static_cast<int>(std::min<size_t>(c.models.size(), ZOV_MAX_MODELS));
        for (int i = 0; i < info.nModels; i++) {
            info.hostModels[i] = const_cast<char *>(c.models[static_cast<size_t>(i)].first.c_str());
            info.cpuFactor[i] = c.models[static_cast<size_t>(i)].second;
        }
    }
};

// The CONF hosts a decision request names, in CONF order: all with scope 0, else
// those named after the requesting host (a cluster for its hosts, host@cluster for
// the host). False when a name is unknown.
bool selectHosts(const Conf &c, const decisionReq &req, std::vector<const SimHost *> &out)
{
    // With scope 1 nothing is chosen at first and the loop switches hosts on; with another scope
    // all hosts are on and the names are not looked at.
    std::vector<bool> chosen(c.hosts.size(), req.scope != 1);
    if (req.scope == 1) {
        auto clusters = clustersOf(c);
        // Entry 0 is the requesting host itself, so the names start at 1. A request with no more
        // than that entry succeeds with no hosts chosen.
        for (int i = 1; i < req.nPrefHosts; i++) {
            std::string name = req.prefHosts[i] != nullptr ? req.prefHosts[i] : "";
            if (name == c.cluster) {
                // The loop goes on after choosing everything, so an unknown name later in the list
                // still fails the request.
                chosen.assign(c.hosts.size(), true);
                continue;
            }
            if (std::find(clusters.begin(), clusters.end(), name) != clusters.end())
                continue;  // another cluster: no hosts of this daemon
            // Cuts at the '@', so "h1@east" is looked up as "h1". Without an '@' find() gives npos
            // and the whole name is kept.
            name = name.substr(0, name.find('@'));
            bool found = false;
            // Host names compare without case: the client sends official names.
            for (size_t k = 0; k < c.hosts.size(); k++)
                if (strcasecmp(c.hosts[k].name.c_str(), name.c_str()) == 0)
                    chosen[k] = found = true;
            if (!found)
                return false;
        }
    }
    // Working through flags keeps CONF order and lists a host once even if it was named twice.
    // Nothing is added to out before this point, so a failed selection leaves it as it was.
    for (size_t k = 0; k < c.hosts.size(); k++)
        if (chosen[k])
            out.push_back(&c.hosts[k]);
    return true;
}

// Reads the strings inside req, so it has to run before the request is released.
std::string decisionNote(const decisionReq &req)
{
    return "scope=" + std::to_string(req.scope) + " options=" + std::to_string(req.options)
        + " wanted=" + std::to_string(req.wanted) + " nPrefHosts=" + std::to_string(req.nPrefHosts)
        + " prefHosts=" + joined(req.prefHosts, req.nPrefHosts);
}

// Gives the position of the first exact match, or the caller's own marker for a missing name.
int indexOf(const std::vector<std::string> &names, const std::string &name, int unknown)
{
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? unknown : static_cast<int>(it - names.begin());
}

// Selects the hosts now and encodes them later, when the server calls a.body. The closure keeps a
// reference to c and pointers into c.hosts, so the configuration must stay unchanged until the
// reply is encoded.
void hostInfoAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    std::vector<const SimHost *> hosts;
    int wanted, options;
    if (!decisionHosts(c, h, body, a, hosts, wanted, options))
        return;
    std::vector<std::string> models;
    for (const auto &m : c.models)
        models.push_back(m.first);
    std::vector<std::string> resNames;
    for (const auto &r : c.resources)
        resNames.push_back(r.name);
    // The encoding buffer must hold the whole reply: 2048 bytes a host on top of a fixed 64 KiB,
    // so 10 hosts give 86016.
    a.room = 65536 + hosts.size() * 2048;
    a.body = [&c, hosts, models, resNames](XDR *x, KIVHeader *hh) {
        Tables t(c);
        static char dash[] = "-";
        // One bit for each resource in 32-bit words, with at least one word: 31 resources take 1
        // word, 32 or 40 take 2. The extra word keeps maps[i][0] valid when CONF has no resources.
        size_t words = resNames.size() / 32 + 1;
        // The entries point into these vectors, which get their full size here and are not resized
        // later, so the pointers hold until the encoder has run. maps2 stays all zero.
        std::vector<std::vector<unsigned int>> maps(hosts.size(), std::vector<unsigned int>(words, 0));
        std::vector<std::vector<unsigned int>> maps2(hosts.size(), std::vector<unsigned int>(words, 0));
        std::vector<shortHInfo> entries(hosts.size());
        for (size_t i = 0; i < hosts.size(); i++) {
            shortHInfo &e = entries[i];
            const SimHost &sh = *hosts[i];
            snprintf(e.hostName, sizeof e.hostName, "%s", sh.name.c_str());
            e.typeIndex = indexOf(c.types, sh.type, HINFO_UNKNOWN_TYPE);
            e.modelIndex = indexOf(models, sh.model, HINFO_UNKNOWN_MODEL);
            e.capacity1 = sh.slots;
            e.extText = dash;
            e.flags = HINFO_CAP64;
            for (const auto &r : sh.resources) {
                // Resource 37 sets bit 5 of word 1. A host resource that is missing from CONF's
                // resource table has no bit and is skipped.
                int k = indexOf(resNames, r, -1);
                if (k >= 0)
                    maps[i][static_cast<size_t>(k / 32)] |= 1u << (k % 32);
            }
            e.nBitWords = static_cast<int>(words);
            e.resBitmap = maps[i].data();
            e.resBitmap2 = maps2[i].data();
            // The mask repeats the first bitmap word and so covers the first 32 resources only.
            e.resMask = static_cast<int>(maps[i][0]);
            if (!sh.address.empty())
                sockaddr_pton(&e.addr, sh.address.c_str());
        }
        hostInfoReply r{};
        r.nHosts = static_cast<int>(entries.size());
        r.nIndx = 0;
        r.shortVqInfo = &t.info;
        // data() of an empty vector need not be null, so the empty case is spelled out.
        r.hosts = entries.empty() ? nullptr : entries.data();
        return xdr_hostInfoReply(x, &r, hh) != 0;
    };
}

// wanted tasks over the chosen hosts in CONF order, each up to its slots.
void placementAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    std::vector<const SimHost *> hosts;
    int wanted, options;
    if (!decisionHosts(c, h, body, a, hosts, wanted, options))
        return;
    std::vector<std::pair<std::string, int>> placed;
    int left = wanted;
    for (const SimHost *sh : hosts) {
        // With 5 wanted and two hosts of 4 slots this places 4 and then 1. Once nothing is left, n
        // is 0 and the remaining hosts are not listed.
        int n = std::min(left, sh->slots);
        if (n > 0)
            placed.emplace_back(sh->name, n);
        left -= n;
    }
    // Also reached when wanted is 0 or less, since no host then gets a task.
    if (placed.empty()) {
        a.code = kNoHostFits;
        return;
    }
    // Bit 1 of options makes a partial placement an error. With 10 wanted and 8 slots, the request
    // fails if the bit is set and is otherwise answered with the 8 tasks that fit.
    if (left > 0 && (options & 1)) {
        a.code = kTooFewHosts;
        return;
    }
    a.room = 65536 + placed.size() * 300;
    // The placement is captured by value, so this closure does not depend on the host pointers.
    a.body = [placed](XDR *x, KIVHeader *hh) {
        std::vector<placeInfo> infos(placed.size());
        for (size_t i = 0; i < placed.size(); i++) {
            snprintf(infos[i].hostName, sizeof infos[i].hostName, "%s", placed[i].first.c_str());
            infos[i].numTask = placed[i].second;
        }
        placeReply r{static_cast<int>(infos.size()), infos.data()};
        return xdr_placeReply(x, &r, hh) != 0;
    };
}

void modelAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    // Room for the 40 characters given in the stringLen plus the terminating NUL. The text is
    // decoded into this local buffer, so there is nothing to release.
    char name[41] = "";
    stringLen s{name, 40};
    // The lambda gives xdr_stringLen the three-argument form that decode() calls.
    if (!decode(body, h, s, [](XDR *x, stringLen *sl, KIVHeader *) { return xdr_stringLen(x, sl); })) {
        a.code = kBadRequest;
        return;
    }
    a.note = "model=" + std::string(name);
    auto it = std::find_if(c.models.begin(), c.models.end(), [&](const auto &m) { return m.first == name; });
    if (it == c.models.end()) {
        a.code = kUnknownModel;
        return;
    }
    float f = it->second;
    a.body = [f](XDR *x, KIVHeader *) {
        // Captures are const inside the lambda while xdr_float takes a writable pointer, hence the
        // local copy.
        float v = f;
        return xdr_float(x, &v) != 0;
    };
}

// Takes no request body and has no refusal of its own. The record has inline name tables, so its
// size is added to the room for encoding.
void vqInfoAnswer(const Conf &c, InfoAnswer &a)
{
    a.room = sizeof(vqInfo) + 65536;
    a.body = [&c](XDR *x, KIVHeader *hh) {
        auto info = std::make_unique<vqInfo>();
        std::vector<resItem> items(c.resources.size());
        for (size_t i = 0; i < items.size(); i++) {
            const SimResource &r = c.resources[i];
            snprintf(items[i].name, sizeof items[i].name, "%s", r.name.c_str());
            snprintf(items[i].description, sizeof items[i].description, "%s", r.description.c_str());
            items[i].flags = r.flags;
            items[i].interval = r.interval;
            // Both bits must be set for a resource to count: flags of 6 or 7 count, 2 or 4 alone
            // do not.
            if ((r.flags & 6) == 6)
                info->nIndices++;
        }
        info->nRes = static_cast<int>(items.size());
        info->resTable = items.empty() ? nullptr : items.data();
        info->nTypes = static_cast<int>(std::min<size_t>(c.types.size(), ZOV_MAX_TYPES));
        for (int i = 0; i < info->nTypes; i++)
            snprintf(info->hostTypes[i], ZOV_NAME_LEN, "%s", c.types[static_cast<size_t>(i)].c_str());
        info->nModels = static_cast<int>(std::min<size_t>(c.models.size(), ZOV_MAX_MODELS));
        for (int i = 0; i < info->nModels; i++) {
            snprintf(info->hostModels[i], ZOV_NAME_LEN, "%s", c.models[static_cast<size_t>(i)].first.c_str());
            info->cpuFactor[i] = c.models[static_cast<size_t>(i)].second;
        }
        return xdr_vqInfo(x, info.get(), hh) != 0;
    };
}

// The request is decoded to check it and to note it for the journal; the names in it do not filter
// the answer, which lists every configured cluster.
void clusterAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    clusterInfoReq req{};
    if (!decode(body, h, req, xdr_clusterInfoReq)) {
        a.code = kBadRequest;
        return;
    }
    a.note = "nClus=" + std::to_string(req.nClus) + " clusters=" + joined(req.clusters, req.nClus)
        + " options=" + std::to_string(req.options);
    release(h, req, xdr_clusterInfoReq);
    a.body = [&c](XDR *x, KIVHeader *hh) {
        Tables t(c);
        auto names = clustersOf(c);
        std::string master = c.masterName.empty() ? c.name : c.masterName;
        std::vector<char *> admins;
        std::vector<int> ids;
        for (const auto &n : c.admins) {
            admins.push_back(const_cast<char *>(n.c_str()));
            // An admin's id is its position in the list: 0, 1, 2 and so on.
            ids.push_back(static_cast<int>(ids.size()));
        }
        std::vector<shortCInfo> entries(names.size());
        // The entries differ only in their cluster name; master, manager, host count, masks and
        // admins are the same for each.
        for (size_t i = 0; i < names.size(); i++) {
            shortCInfo &e = entries[i];
            snprintf(e.clusterName, sizeof e.clusterName, "%s", names[i].c_str());
            snprintf(e.masterName, sizeof e.masterName, "%s", master.c_str());
            snprintf(e.adminName, sizeof e.adminName, "%s", c.manager.c_str());
            e.valueF = static_cast<int>(c.hosts.size());
            // Sets one low bit for each table entry: 3 resources give 7, none give 0. From 32 on
            // all bits are set by -1, because shifting a 32-bit value by 32 is undefined.
            e.resMask = t.info.nRes >= 32 ? -1 : static_cast<int>((1u << t.info.nRes) - 1);
            e.typeMask = t.info.nTypes >= 32 ? -1 : static_cast<int>((1u << t.info.nTypes) - 1);
            e.modelMask = t.info.nModels >= 32 ? -1 : static_cast<int>((1u << t.info.nModels) - 1);
            e.nAdmins = static_cast<int>(admins.size());
            e.admins = admins.empty() ? nullptr : admins.data();
            e.adminIds = ids.empty() ? nullptr : ids.data();
        }
        clusterInfoReply r{};
        r.nClus = static_cast<int>(entries.size());
        r.shortVqInfo = &t.info;
        r.clusterEntries = entries.data();
        return xdr_clusterInfoReply(x, &r, hh) != 0;
    };
}

void sharedAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    resourceInfoReq req{};
    if (!decode(body, h, req, xdr_resourceInfoReq)) {
        a.code = kBadRequest;
        return;
    }
    a.note = "nResources=" + std::to_string(req.nResources) + " resources="
        + joined(req.resourceNames, req.nResources) + " host=" + (req.hostName != nullptr ? req.hostName : "")
        + " options=" + std::to_string(req.options);
    std::vector<const SimShared *> chosen;
    // A single empty name asks for all shared resources. With no names at all, nothing is chosen
    // and the answer is an empty list.
    bool all = req.nResources == 1 && req.resourceNames[0] != nullptr && req.resourceNames[0][0] == '\0';
    bool ok = true;
    // Stops at the first unknown name, which refuses the whole request. A name given twice is
    // listed twice.
    for (int i = 0; !all && ok && i < req.nResources; i++) {
        auto it = std::find_if(c.shared.begin(), c.shared.end(),
                               [&](const SimShared &s) { return s.name == req.resourceNames[i]; });
        ok = it != c.shared.end();
        if (ok)
            chosen.push_back(&*it);
    }
    if (all)
        for (const auto &s : c.shared)
            chosen.push_back(&s);
    // By now the note is built and chosen points into the configuration, not into req, so the
    // request can go on both the success and the failure path.
    release(h, req, xdr_resourceInfoReq);
    if (!ok) {
        a.code = kUnknownResource;
        return;
    }
    a.body = [chosen](XDR *x, KIVHeader *hh) {
        std::vector<vqResourceInfo> infos(chosen.size());
        std::vector<std::vector<vqResourceInstance>> insts(chosen.size());
        // hosts[i][k] backs the host list of instance k of resource i. Each level is filled before
        // its data() is taken, so later growth cannot move an array the reply already points to.
        std::vector<std::vector<std::vector<char *>>> hosts(chosen.size());
        for (size_t i = 0; i < chosen.size(); i++) {
            hosts[i].resize(chosen[i]->instances.size());
            for (size_t k = 0; k < chosen[i]->instances.size(); k++) {
                const auto &in = chosen[i]->instances[k];
                for (const auto &hn : in.second)
                    hosts[i][k].push_back(const_cast<char *>(hn.c_str()));
                insts[i].push_back({const_cast<char *>(in.first.c_str()), static_cast<int>(in.second.size()),
                                    hosts[i][k].empty() ? nullptr : hosts[i][k].data()});
            }
            infos[i] = {const_cast<char *>(chosen[i]->name.c_str()), static_cast<int>(insts[i].size()),
                        insts[i].empty() ? nullptr : insts[i].data()};
        }
        resourceInfoReply r{static_cast<int>(infos.size()), infos.empty() ? nullptr : infos.data(), 0};
        return xdr_resourceInfoReply(x, &r, hh) != 0;
    };
}

}  // namespace

// The shared first half of requests that name hosts. When it returns false, a.code is already set
// and the caller just returns; the note is set even for an unknown host, so the journal shows what
// was asked. wanted and options are filled only if the body decodes.
bool decisionHosts(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a,
                   std::vector<const SimHost *> &hosts, int &wanted, int &options)
{
    decisionReq req{};
    if (!decode(body, h, req, xdr_decisionReq)) {
        a.code = kBadRequest;
        return false;
    }
    a.note = decisionNote(req);
    bool ok = selectHosts(c, req, hosts);
    wanted = req.wanted;
    options = req.options;
    // The selected hosts point into c.hosts and the two numbers are copies, so nothing handed back
    // depends on the released request.
    release(h, req, xdr_decisionReq);
    if (!ok)
        a.code = kUnknownHost;
    return ok;
}

// True means the opcode is handled here, even when a.code holds an error. False leaves the refusal
// to the server, which replies with code 7.
bool answerInfo(const Server &s, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    const Conf &c = s.conf;
    switch (h.opcode) {
    case ZOV_PLACEMENT:
        placementAnswer(c, h, body, a);
        return true;
    case ZOV_HOST_INFO:
        hostInfoAnswer(c, h, body, a);
        return true;
    case ZOV_MODEL_FACTOR:
        modelAnswer(c, h, body, a);
        return true;
    case ZOV_INFO:
        vqInfoAnswer(c, a);
        return true;
    case ZOV_CLUSTER_INFO:
        clusterAnswer(c, h, body, a);
        return true;
    case ZOV_SHARED_RESOURCE:
        sharedAnswer(c, h, body, a);
        return true;
    case ZOV_GPU_TOPOLOGY:
        gpuTopologyAnswer(c, a);
        return true;
    case ZOV_CPU_BIND_INFO:
        cpuBindAnswer(c, h, body, a);
        return true;
    case ZOV_HOST_GPU_INFO:
        hostGpuAnswer(c, h, body, a);
        return true;
    default:
        return false;
    }
}

}  // namespace zovsim
