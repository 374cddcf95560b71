/*
 * Asks the load-information daemons about clusters, hosts, models and shared resources, and hands
 * back results kept in the library. Host queries go through HostQuery, which turns the caller's
 * names into a request and picks the daemon; the calls for a host's type, model and factor are
 * built on vq_gethostinfo. Names are checked against a cluster list that is fetched once and kept
 * until releaseClusterNames. Replies, tables and small results live in static variables shared by
 * all callers, so a later call can replace what an earlier one returned, and callers in several
 * threads would need their own locking.
 */
#include "baselib/zov/infocalls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/hostlist.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/hostquery.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovclus.h"
#include "baselib/zov/zovhost.h"
#include "foundation/baselogclass.h"
#include "nameservice/lookup.h"

using kiv::baselc::LC_TRACE;
using kiv::zov::codecOf;
using kiv::zov::plainCodecOf;

namespace {

constexpr int kOfficialLen = 1025;
constexpr int kModelLen = 40;
constexpr int kMaxResourceName = 38;

char hostType[40];
char hostModel[40];
float cpufactor;
float cpuf;
vqInfo vqInfoRec;
char **indicies = nullptr;
clusterList clNameList{};
bool clNameListFetched = false;
shortVqInfo hostTables;
shortVqInfo clusterTables;
hostInfoReply hostReply;
clusterInfoReply clusterReply;
resourceInfoReq resReq;
resourceInfoReply resReply;
KIVHeader resHdr;
bool resFirst = true;

void entering(int level, const char *fn)
{
    if (logclass & LC_TRACE)
        vq_syslog(level, "%s: Entering this routine...", fn);
}

void freeNames(std::vector<char *> &names)
{
    // Clearing the vector afterwards keeps the freed pointers from being used or freed again.
    for (char *n : names)
        free(n);
    names.clear();
}

void freeList(char **list, int n)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
}

// The official name of a host into buf, or null.
const char *official(const char *name, char *buf)
{
    return ns_getHostNameByName_(name, buf, kOfficialLen);
}

// Resolves one host-list entry to the name the request carries; 1 kept, 0 skipped,
// -1 stop (vqerrno set).
int keepHost(const char *name, int options, std::vector<char *> &kept)
{
    if (name == nullptr) {
        vqerrno = 3;
        return -1;
    }
    // Clusters are tried first, so a name that is both a cluster and a host is sent as the
    // cluster.
    int isCluster = vq_isclustername(name);
    if (isCluster < 0)
        return -1;
    std::string text;
    if (isCluster > 0) {
        text = name;
    } else {
        std::string host = name;
        std::string cluster;
        // "hostA@east" splits into "hostA" and "east". The host part is resolved on its own, and
        // the official name is joined to the cluster again below.
        size_t at = host.find('@');
        if (at != std::string::npos) {
            cluster = host.substr(at + 1);
            host.resize(at);
        }
        char buf[kOfficialLen];
        const char *off = official(host.c_str(), buf);
        if (off == nullptr) {
            // A skipped name is reported on stderr and leaves vqerrno alone. This comes before the
            // check of the cluster part, so an unknown host with an unknown cluster is skipped
            // too.
            if (options & VQ_SKIP_UNKNOWN_HOSTS) {
                fprintf(stderr, "%s: %s.\n", name,
                        _i18n_msg_get(vq_catd, 27, 1627, "unknown host name"));
                return 0;
            }
            vqerrno = 46;
            return -1;
        }
        if (at != std::string::npos) {
            int c = vq_isclustername(cluster.c_str());
            if (c <= 0) {
                // Zero means the list was fetched and lacks the name, which gets its own error. A
                // negative result means the list could not be fetched, and vqerrno is left as that
                // call set it.
                if (c == 0)
                    vqerrno = 51;
                return -1;
            }
            text = std::string(off) + "@" + cluster;
        } else {
            text = off;
        }
    }
    // The request holds plain char pointers that outlive this function, so the text is copied to
    // the heap; whoever holds kept frees it.
    char *copy = putstr_(text.c_str());
    if (copy == nullptr) {
        vqerrno = 23;
        return -1;
    }
    kept.push_back(copy);
    return 1;
}

bool_t hostReplyCodec(XDR *x, void *r, KIVHeader *h)
{
    return xdr_hostInfoReply(x, static_cast<hostInfoReply *>(r), h);
}

// Copies the first host record's value of the name given (null: this host).
hostInfo *oneHost(const char *host, int *count)
{
    if (host == nullptr && (host = vq_getmyhostname2()) == nullptr)
        return nullptr;
    char *names[1] = {const_cast<char *>(host)};
    // The record returned belongs to the library and is replaced by the next host query.
    return vq_gethostinfo("-", count, names, 1, 0);
}

// A copy of one text of the host's record into the caller's 40-byte buffer.
char *oneHostText(const char *host, char *hostInfo::*member, char (&buf)[40])
{
    // The text is copied out of the library's record, so a later host query does not disturb it.
    // It is cut to 39 characters, and a missing text becomes an empty one.
    hostInfo *h = oneHost(host, nullptr);
    if (h == nullptr)
        return nullptr;
    snprintf(buf, sizeof buf, "%s", h->*member != nullptr ? h->*member : "");
    return buf;
}

}  // namespace

void kiv::zov::releaseClusterNames()
{
    if (!clNameListFetched)
        return;
    char none[4];
    XDR x;
    // Freeing reads and writes no stream bytes; the small buffer is there because a memory stream
    // needs one.
    xdrmem_create(&x, none, sizeof none, XDR_FREE);
    xdr_clusterList(&x, &clNameList, nullptr);
    xdr_destroy(&x);
    clNameList = clusterList{};
    // A later check fetches the list again.
    clNameListFetched = false;
}

int kiv::zov::sizeOfDecisionReq(void *req)
{
    return xdrsize_decisionReq(static_cast<decisionReq *>(req));
}

kiv::zov::HostQuery::~HostQuery()
{
    // pref_ owns the name copies. req.prefHosts merely points into it and must not be freed
    // separately.
    freeNames(pref_);
    free(req.resReq);
    freeList(expanded_, nExpanded_);
}

// Meant to run once per object: a second call would append to pref_ and overwrite expanded_ and
// req.resReq without freeing them.
bool kiv::zov::HostQuery::build(const char *resReqText, char **hosts, int nHosts, int options)
{
    const char *me = vq_getmyhostname2();
    if (me == nullptr)
        return false;
    std::vector<char *> kept;
    if (nHosts != 0) {
        if (hosts == nullptr) {
            vqerrno = 3;
            return false;
        }
        int failIdx = 0, rc = 0;
        // The expanded list is kept in the object, so the destructor frees it on each way out. A
        // negative count is reset to 0 because freeList and the loop below use it.
        nExpanded_ = expandHostlist(hosts, nHosts, &expanded_, &failIdx, &rc);
        if (nExpanded_ < 0) {
            nExpanded_ = 0;
            if (vqerrno >= 139 && vqerrno <= 148)
                vq_perror(hosts[failIdx]);
            return false;
        }
        bool stopped = false;
        for (int i = 0; i < nExpanded_ && !stopped; i++)
            stopped = keepHost(expanded_[i], options, kept) < 0;
        if (stopped || kept.empty()) {
            freeNames(kept);
            // When keepHost stopped the loop it has set vqerrno already. Otherwise no name was
            // kept: 46 if there were names and all were skipped, 3 if the expansion gave none.
            if (!stopped)
                vqerrno = nExpanded_ > 0 ? 46 : 3;
            return false;
        }
        req.scope = 1;
    }
    pref_.push_back(putstr_(me));
    // From here the copies in kept belong to pref_, so kept must not be freed on the later
    // failures.
    pref_.insert(pref_.end(), kept.begin(), kept.end());
    req.options = options;
    strcpy(req.hostType, " ");
    req.wanted = 0;
    req.nPrefHosts = static_cast<int>(pref_.size());
    // Points at the vector's own storage, so nothing may be added to pref_ after this line.
    req.prefHosts = pref_.data();
    req.resReq = putstr_(resReqText != nullptr ? resReqText : " ");
    // Both copies are checked together; whichever succeeded is freed by the destructor.
    if (pref_[0] == nullptr || req.resReq == nullptr) {
        vqerrno = 23;
        return false;
    }
    if (options & VQ_LOCAL_HOST_ONLY) {
        // The two entries must be this host, put first above, and the one name given, which has to
        // resolve to the same text. A call without names has no scope of 1 and is refused.
        if (req.scope != 1 || req.nPrefHosts != 2 || strcmp(pref_[1], me) != 0) {
            vqerrno = 3;
            return false;
        }
        // The bit chooses where the request goes and is taken out of what the daemon receives.
        req.options &= ~VQ_LOCAL_HOST_ONLY;
        host = me;
        callOptions = _LOCAL;
    }
    return true;
}

extern "C" {

int vq_isclustername(const char *name)
{
    if (name == nullptr)
        return 0;
    if (!clNameListFetched) {
        // Decoded into a local list first, so a failed request leaves the cache unset and the next
        // check tries again.
        clusterList list{};
        if (callZov_(ZOV_CLUSTER_LIST, nullptr, nullptr, &list,
                     codecOf<clusterList, xdr_clusterList>, nullptr, 0, nullptr)
            < 0)
            return -1;
        // The structure copy hands the names over to clNameList; releaseClusterNames frees them
        // later.
        clNameList = list;
        clNameListFetched = true;
    }
    for (int i = 0; i < clNameList.nClus; i++)
        if (clNameList.clusters[i] != nullptr && strcmp(clNameList.clusters[i], name) == 0)
            return 1;
    return 0;
}

clusterInfo *vq_clusterinfo(const char *resReqText, int *count, char **clusters, int nClusters,
                            int options)
{
    if (nClusters != 0 && clusters == nullptr) {
        vqerrno = 3;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // All names are checked before the request is sent, so one unknown cluster fails the whole
    // call.
    for (int i = 0; i < nClusters; i++) {
        int c = vq_isclustername(clusters[i]);
        if (c < 0)
            return nullptr;
        if (c == 0) {
            vqerrno = 51;
            return nullptr;
        }
    }
    clusterInfoReq req{};
    // The request borrows the caller's strings and array for the length of the call, so nothing in
    // it is freed here.
    req.resReq = const_cast<char *>(resReqText != nullptr ? resReqText : "");
    req.nClus = nClusters;
    req.clusters = clusters;
    req.options = options;
    clusterReply = clusterInfoReply{};
    clusterReply.shortVqInfo = &clusterTables;
    if (callZov_(ZOV_CLUSTER_INFO, &req, codecOf<clusterInfoReq, xdr_clusterInfoReq>, &clusterReply,
                 codecOf<clusterInfoReply, xdr_clusterInfoReply>, nullptr, _USE_TCP, nullptr)
        < 0)
        return nullptr;
    if (count != nullptr)
        *count = clusterReply.nClus;
    return expandSCinfo(&clusterReply);
}

hostInfo *vq_gethostinfo(const char *resReqText, int *count, char **hosts, int nHosts, int options)
{
    entering(8, "vq_gethostinfo");
    kiv::zov::HostQuery q;
    if (!q.build(resReqText, hosts, nHosts, options))
        return nullptr;
    hostReply = hostInfoReply{};
    // The reply takes its shared tables from static storage, set after the reset, which would
    // otherwise clear the pointer.
    hostReply.shortVqInfo = &hostTables;
    int cc = callZovVarXdrSize_(ZOV_HOST_INFO, &q.req, codecOf<decisionReq, xdr_decisionReq>,
                                kiv::zov::sizeOfDecisionReq, &hostReply, hostReplyCodec, q.host,
                                q.callOptions, nullptr);
    if (cc < 0)
        return nullptr;
    if (count != nullptr)
        *count = hostReply.nHosts;
    return expandSHinfo(&hostReply);
}

// Type and model have separate buffers, so asking for one does not overwrite the other.
char *vq_gethosttype(const char *host) { return oneHostText(host, &hostInfo::hostType, hostType); }

char *vq_gethostmodel(const char *host) { return oneHostText(host, &hostInfo::hostModel, hostModel); }

float *vq_gethostfactor(const char *host)
{
    hostInfo *h = oneHost(host, nullptr);
    if (h == nullptr)
        return nullptr;
    // A copy, so the value survives later host queries, though not the next call of this function.
    cpufactor = h->cpuFactor;
    return &cpufactor;
}

int vq_gethostfactor4Marovane(const char *host, float *factor)
{
    // Zeroed first, so the caller's variable is defined on both failure returns.
    if (factor != nullptr)
        *factor = 0.0f;
    int n = 0;
    hostInfo *h = oneHost(host, &n);
    if (h == nullptr)
        return -1;
    // Several records for one name leave no single factor to give, so the call fails with -2
    // instead of taking the first.
    if (n > 1)
        return -2;
    if (factor != nullptr)
        *factor = h->cpuFactor;
    return 0;
}

float *vq_getmodelfactor(const char *model)
{
    if (model == nullptr)
        return vq_gethostfactor(nullptr);
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    char name[kModelLen + 1];
    // A model name longer than 40 characters is cut here without an error; the extra byte holds
    // the terminator.
    snprintf(name, sizeof name, "%s", model);
    stringLen s{name, kModelLen};
    if (callZov_(ZOV_MODEL_FACTOR, &s, plainCodecOf<stringLen, xdr_stringLen>, &cpuf,
                 plainCodecOf<float, xdr_float>, nullptr, 0, nullptr)
        < 0)
        return nullptr;
    return &cpuf;
}

vqInfo *vq_info(void)
{
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // The table of the previous call is freed first, so anything still pointing into it is lost,
    // even when this request then fails.
    free(vqInfoRec.resTable);
    vqInfoRec.resTable = nullptr;
    vqInfoRec.nRes = 0;
    if (callZov_(ZOV_INFO, nullptr, nullptr, &vqInfoRec, codecOf<vqInfo, xdr_vqInfo>, nullptr,
                 _USE_TCP, nullptr)
        < 0)
        return nullptr;
    return &vqInfoRec;
}

char **vq_indexnames(vqInfo *info)
{
    free(indicies);
    indicies = nullptr;
    if (info == nullptr && (info = vq_info()) == nullptr)
        return nullptr;
    int n = 0;
    // Both bits of the mask must be set: flags of 6 or 7 count, 2 or 4 alone do not. The second
    // pass uses the same test, so it fills exactly n places.
    for (int i = 0; i < info->nRes; i++)
        if ((info->resTable[i].flags & 6) == 6)
            n++;
    // The extra zeroed place ends the array with a null pointer, which is how callers find its
    // length.
    indicies = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (indicies == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    n = 0;
    for (int i = 0; i < info->nRes; i++)
        if ((info->resTable[i].flags & 6) == 6)
            indicies[n++] = info->resTable[i].name;
    return indicies;
}

vqResourceInfo *vq_sharedresourceinfo(char **resources, int *count, const char *host, int options)
{
    entering(8, "vq_sharedresourceinfo");
    if (resFirst) {
        resReq = resourceInfoReq{};
        resReply = resourceInfoReply{};
        resFirst = false;
    }
    // The previous reply is freed before the arguments are checked, so even a refused call ends
    // the life of the array returned earlier.
    if (resReply.nResources > 0)
        xdr_qrmfree(codecOf<resourceInfoReply, xdr_resourceInfoReply>, &resReply, &resHdr);
    resReply = resourceInfoReply{};
    auto releaseReq = [] {
        // Frees the array of names but not the names, which belong to the caller or to static
        // storage.
        free(resReq.resourceNames);
        free(resReq.hostName);
        resReq = resourceInfoReq{};
    };
    releaseReq();
    if (count == nullptr || *count < 0 || (resources == nullptr && *count > 0)) {
        vqerrno = 3;
        return nullptr;
    }
    static char emptyName[] = "";
    // A count of 0 with no array sends one entry, the static one below; a count of 0 with an array
    // sends none.
    int n = (*count != 0 || resources != nullptr) ? *count : 1;
    resReq.resourceNames = static_cast<char **>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(char *)));
    if (resReq.resourceNames == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    resReq.nResources = n;
    if (*count != 0 || resources != nullptr) {
        for (int i = 0; i < n; i++) {
            // On a missing name or one above 38 characters, *count becomes its index: if the third
            // name is bad, the caller finds 2 there.
            if (resources[i] == nullptr || strlen(resources[i]) > kMaxResourceName) {
                releaseReq();
                vqerrno = 90;
                *count = i;
                return nullptr;
            }
            resReq.resourceNames[i] = resources[i];
        }
    } else {
        resReq.resourceNames[0] = emptyName;
    }
    char buf[kOfficialLen];
    const char *name = " ";
    if (host != nullptr) {
        // The length is tested before the lookup, and both failures give the same error.
        if (strlen(host) > 255 || (name = official(host, buf)) == nullptr) {
            releaseReq();
            vqerrno = 46;
            return nullptr;
        }
    }
    if ((resReq.hostName = putstr_(name)) == nullptr) {
        releaseReq();
        vqerrno = 23;
        return nullptr;
    }
    resReq.options = options;
    int cc = callZov_(ZOV_SHARED_RESOURCE, &resReq, codecOf<resourceInfoReq, xdr_resourceInfoReq>,
                      &resReply, codecOf<resourceInfoReply, xdr_resourceInfoReply>, nullptr,
                      _USE_TCP, &resHdr);
    // The reply does not use the request, so it can go at once, whether or not the call succeeded.
    releaseReq();
    if (cc < 0) {
        // Clears what a failed call may have left, so that the next call does not try to free it.
        resReply = resourceInfoReply{};
        return nullptr;
    }
    *count = resReply.nResources;
    return resReply.resources;
}
}
