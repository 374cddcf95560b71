// The processor-binding and GPU calls of the load-information client.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/hosts/hostnscache.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/procutil.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/gpuinfo.h"
#include "baselib/zov/hostquery.h"
#include "baselib/zov/infocalls.h"
#include "baselib/zov/zovclient.h"
#include "foundation/baselogclass.h"
#include "nameservice/lookup.h"

using kiv::baselc::LC_TRACE;
using kiv::zov::codecOf;
using kiv::zov::plainCodecOf;

namespace {

// The value the allocation failures below put in vqerrno.
constexpr int kNoMemory = 23;
constexpr int kNoGpuTopology = 150;
constexpr size_t kEnvValueLen = 512;

// Filled by vq_gethostgpuinfo and read by expandHostGpuInfo. A decode resets this record without
// freeing what it held, so releaseReply has to run before the next request or the old hosts would
// leak.
hostGpuInfoReply gpuInfoReply;
hostGpuInfo *gpuInfoPtr = nullptr;
// The number of records in gpuInfoPtr. releaseArray needs it to free their fields, so the two
// change together.
int nGpuHost = 0;

// The variable of a binding entry, null for a tag its daemon does not have.
const char *bindVariable(int daemon, int tag)
{
    // Rows are matched on the pair, since a tag belongs to some daemons and not to others:
    // CPUBIND_TAG_ESTDRV finds a row with CPUBIND_HOLMARD, while the same tag with CPUBIND_HOLPIRD
    // falls through to null.
    static const struct {
        int daemon, tag;
        const char *name;
    } table[] = {
        {CPUBIND_HOLMARD, CPUBIND_TAG_MAIN, "HOLMARD_MAIN"},
        {CPUBIND_HOLMARD, CPUBIND_TAG_ESTDRV, "HOLMARD_ESTDRV"},
        {CPUBIND_HOLMARD, CPUBIND_TAG_CONN, "HOLMARD_CONN"},
        {CPUBIND_HOLMARD, CPUBIND_TAG_LOG, "HOLMARD_LOG"},
        {CPUBIND_HOLMARD, CPUBIND_TAG_OTHER, "HOLMARD_OTHER"},
        {CPUBIND_HOLPIRD, CPUBIND_TAG_MAIN, "HOLPIRD_MAIN"},
        {CPUBIND_HOLPIRD, CPUBIND_TAG_ESTIMATOR, "HOLPIRD_ESTIMATOR"},
        {CPUBIND_HOLPIRD, CPUBIND_TAG_OTHER, "HOLPIRD_OTHER"},
        {CPUBIND_ZOV, CPUBIND_TAG_MAIN, "ZOV_MAIN"},
        {CPUBIND_ZOV, CPUBIND_TAG_UDP, "ZOV_UDP"},
        {CPUBIND_ZOV, CPUBIND_TAG_OTHER, "ZOV_OTHER"},
    };
    for (const auto &e : table)
        if (e.daemon == daemon && e.tag == tag)
            return e.name;
    return nullptr;
}

// The entry's processors as decimal numbers separated by single blanks; false when
// they do not fit the 511 characters a value may have.
bool cpuList(const cpuBindInfo &e, char (&buf)[kEnvValueLen])
{
    size_t used = 0;
    buf[0] = '\0';
    // An entry without processors leaves the empty text and still counts as success.
    for (int i = 0; e.cpus != nullptr && i < e.nCpus; i++) {
        // Appending 0, 1 and 2 moves used to 1, 3 and 5. snprintf returns the length it wanted
        // without the terminator, so a result equal to the room left already means a cut: with 4
        // bytes left " 12" fits and " 123" does not.
        int n = snprintf(buf + used, sizeof buf - used, i == 0 ? "%d" : " %d", e.cpus[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf - used)
            return false;
        used += static_cast<size_t>(n);
    }
    return true;
}

bool_t treeCodec(XDR *xdrs, void *tree, KIVHeader *)
{
    return xtree_xdr(xdrs, static_cast<xtree *>(tree));
}

void releaseReply()
{
    // The free direction of this codec reads no stream, so a zeroed XDR with its operation set is
    // enough. It leaves the reply without hosts, and a second call finds nothing to free.
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_hostGpuInfoReply(&x, &gpuInfoReply, nullptr);
}

void releaseArray(hostGpuInfo *array, int n)
{
    if (array == nullptr)
        return;
    // The records are elements of one block, so their fields go one record at a time and the block
    // goes once.
    for (int i = 0; i < n; i++)
        vq_freeHostGpuInfoFields(&array[i]);
    free(array);
}

// A copy of the GPU part of one host into a zeroed record; false when memory ran out
// (what was copied stays for the caller to release).
bool copyGpus(hostGpuInfo &dst, const hostGpuInfo &src)
{
    memcpy(dst.hText, src.hText, sizeof dst.hText);
    dst.hValue1 = src.hValue1;
    dst.hValue2 = src.hValue2;
    dst.hValue3 = src.hValue3;
    size_t n = static_cast<size_t>(src.nGpus);
    // expandHostGpuInfo passes hosts with at least one GPU. For n of 0 calloc may return null,
    // which would be taken for lack of memory here.
    dst.gpuAttrs = static_cast<gpuAttr *>(calloc(n, sizeof(gpuAttr)));
    dst.gpuLoads = static_cast<gpuLoad *>(calloc(n, sizeof(gpuLoad)));
    if (dst.gpuAttrs == nullptr || dst.gpuLoads == nullptr) {
        free(dst.gpuAttrs);
        free(dst.gpuLoads);
        dst.gpuAttrs = nullptr;
        dst.gpuLoads = nullptr;
        return false;
    }
    // Set once both arrays exist, because vq_freeHostGpuInfoFields walks nGpus attributes when a
    // later step fails. Entries not reached by then are zeroed and have no mask to free.
    dst.nGpus = src.nGpus;
    for (size_t k = 0; k < n; k++) {
        gpuAttr &a = dst.gpuAttrs[k];
        // The structure copy also takes the source's mask pointer. It is cleared at once, so a
        // failure below cannot leave two records that would both free the same mask.
        a = src.gpuAttrs[k];
        a.nvlinkMask = nullptr;
        a.nNvlink = 0;
        int links = src.gpuAttrs[k].nNvlink;
        if (links > 0 && src.gpuAttrs[k].nvlinkMask != nullptr) {
            a.nvlinkMask = static_cast<int *>(malloc(static_cast<size_t>(links) * sizeof(int)));
            if (a.nvlinkMask == nullptr)
                return false;
            memcpy(a.nvlinkMask, src.gpuAttrs[k].nvlinkMask, static_cast<size_t>(links) * sizeof(int));
            a.nNvlink = links;
        }
        dst.gpuLoads[k] = src.gpuLoads[k];
    }
    // xdr_hostGpuInfoReply prepares a tree for each decoded host even when none follows on the
    // wire. A tree of type 0 is therefore not copied, and the result's topology stays null.
    if (src.topology != nullptr && src.topology->type != 0) {
        dst.topology = xtree_duplicate(src.topology);
        if (dst.topology == nullptr)
            return false;
    }
    return true;
}

}  // namespace

void kiv::zov::releaseGpuInfo()
{
    releaseReply();
    releaseArray(gpuInfoPtr, nGpuHost);
    gpuInfoPtr = nullptr;
    nGpuHost = 0;
}

extern "C" {

int vq_getGpuTopo(xtree **tree)
{
    if (initenv_(nullptr, nullptr) < 0 || tree == nullptr)
        return -1;
    // The answer is decoded into a tree of our own, and the caller's pointer changes after the
    // call has succeeded.
    auto *root = static_cast<xtree *>(calloc(1, sizeof(xtree)));
    if (root == nullptr) {
        vqerrno = kNoMemory;
        return -1;
    }
    xtree_init(root);
    const char *me = vq_getmyhostname2();
    if (me != nullptr
        && callZov_(ZOV_GPU_TOPOLOGY, nullptr, nullptr, root, treeCodec, me, _LOCAL, nullptr) == 0) {
        *tree = root;
        return 0;
    }
    // The tree was not handed out, so it is freed here. The host name is tested again below
    // because without it no request was made and vqerrno says nothing about a topology.
    xtree_destroy(root);
    // Only the daemon's own answer that the host has no topology is not a failure.
    return me != nullptr && vqerrno == kNoGpuTopology ? 0 : -1;
}

int vq_bindinfo(int selector, cpuBindInfoList *list)
{
    if (list == nullptr)
        return -1;
    const char *me = vq_getmyhostname();
    if (me == nullptr)
        return -1;
    KIVHeader replyHdr{};
    int sel = selector;
    // The decode drops list->infos without freeing it, so a list reused from an earlier call has
    // to be released first.
    if (callZov_(ZOV_CPU_BIND_INFO, &sel, plainCodecOf<int, xdr_int>, list,
                 codecOf<cpuBindInfoList, xdr_cpuBindInfoList>, me, 0, &replyHdr)
        < 0)
        return -1;
    return list->nInfos;
}

void cpuBindInfo2Env(cpuBindInfoList *list)
{
    if (list == nullptr)
        return;
    for (int i = 0; list->infos != nullptr && i < list->nInfos; i++) {
        const cpuBindInfo &e = list->infos[i];
        // A daemon outside the known range is passed over silently, while a known daemon with a
        // tag it lacks is logged below.
        if (e.daemon < CPUBIND_HOLMARD || e.daemon > CPUBIND_ZOV)
            continue;
        const char *name = bindVariable(e.daemon, e.tag);
        if (name == nullptr) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 27, 5013, "%s: Unknown thread/process tag <%d>"),
                      "cpuBindInfo2Env", e.tag);
            continue;
        }
        char value[kEnvValueLen];
        // A list that does not fit is not cut: a shorter one would bind elsewhere.
        if (!cpuList(e, value)) {
            vq_syslog(3, "%s: processor list of %s longer than %d characters; not set",
                      "cpuBindInfo2Env", name, static_cast<int>(kEnvValueLen - 1));
            continue;
        }
        putEnv(name, value);
    }
    // Set even when the list is empty or its entries were skipped; a null list leaves the
    // environment as it was.
    putEnv("QRM_INTELLIGENT_CPU_BIND_ENABLED", "Y");
}

hostGpuInfo *vq_gethostgpuinfo(const char *resReq, int *count, char **hosts, int nHosts, int options)
{
    releaseReply();
    if (logclass & LC_TRACE)
        vq_syslog(10, "%s: Entering this routine...", "vq_gethostgpuinfo");
    // The names and the requirement text that q.req points to belong to q, so it has to outlive
    // the call.
    kiv::zov::HostQuery q;
    if (!q.build(resReq, hosts, nHosts, options))
        return nullptr;
    if (callZovVarXdrSize_(ZOV_HOST_GPU_INFO, &q.req, codecOf<decisionReq, xdr_decisionReq>,
                           kiv::zov::sizeOfDecisionReq, &gpuInfoReply,
                           codecOf<hostGpuInfoReply, xdr_hostGpuInfoReply>, q.host, q.callOptions,
                           nullptr)
        < 0)
        return nullptr;
    if (count != nullptr)
        *count = gpuInfoReply.nHosts;
    return expandHostGpuInfo(&gpuInfoReply);
}

hostGpuInfo *expandHostGpuInfo(hostGpuInfoReply *reply)
{
    if (reply == nullptr || (reply->nHosts > 0 && reply->hosts == nullptr) || reply->nHosts < 0) {
        vqerrno = 3;
        return nullptr;
    }
    int n = reply->nHosts;
    // One record is allocated even for no hosts, so that an empty answer gives a non-null array
    // and null means failure.
    auto *array = static_cast<hostGpuInfo *>(calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(hostGpuInfo)));
    if (array == nullptr) {
        vqerrno = kNoMemory;
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        hostGpuInfo *src = reply->hosts[i];
        // A missing host keeps its zeroed record, so the array stays in step with the reply's
        // indexes.
        if (src == nullptr)
            continue;
        memcpy(array[i].hostName, src->hostName, sizeof array[i].hostName);
        if (src->nGpus <= 0)
            continue;
        if (!copyGpus(array[i], *src)) {
            // The count i + 1 takes in the record whose copy broke off, which may already own
            // arrays and masks.
            releaseArray(array, i + 1);
            vqerrno = kNoMemory;
            return nullptr;
        }
        if (src->topology != nullptr)
            xtree_fini(src->topology);
    }
    // The old array goes after the new one is complete; freeing it earlier would leave gpuInfoPtr
    // dangling when a copy fails.
    releaseArray(gpuInfoPtr, nGpuHost);
    gpuInfoPtr = array;
    nGpuHost = n;
    return array;
}

}  // extern "C"
