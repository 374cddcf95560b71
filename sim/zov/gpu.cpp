// The processor and GPU requests of zov-sim, answered from the gpu_topology, cpu_bind
// and gpus keys of CONF (the daemon's own and its hosts entries').
#include <rpc/xdr.h>

#include <cstring>
#include <memory>

#include "baselib/xdr/basexdr.h"
#include "baselib/xtree.h"
#include "baselib/zov/gpuinfo.h"
#include "sim/zov/zovsim.h"

namespace zovsim {

namespace {

constexpr int kNoTopology = 48;
constexpr int kNoBinding = 50;
constexpr int kBadRequest = 7;

// Copies one configuration node and, by recursion, its subtree into n, which the caller has
// already created.
void fillNode(xtree *n, const SimNode &s)
{
    n->type = s.type;
    n->index = s.index;
    for (const SimAttr &a : s.attrs) {
        // The tag decides which member of SimAttr is read and in which C type it is handed over,
        // so the casts must match the tags. The default branch takes the plain int.
        switch (a.type) {
        case XDATA_STRING:
            xtree_new_attr(n, a.key, a.type, a.s.c_str());
            break;
        case XDATA_FLOAT:
            xtree_new_attr(n, a.key, a.type, a.f);
            break;
        case XDATA_LONG64:
            xtree_new_attr(n, a.key, a.type, a.i);
            break;
        case XDATA_UINT:
            xtree_new_attr(n, a.key, a.type, static_cast<unsigned int>(a.i));
            break;
        default:
            xtree_new_attr(n, a.key, a.type, static_cast<int>(a.i));
            break;
        }
    }
    for (const SimNode &c : s.children) {
        xtree *child = nullptr;
        // A child that cannot be created is left out with its whole subtree, and the others still
        // follow.
        if (xtree_new_child(n, &child) == 0 && child != nullptr)
            fillNode(child, c);
    }
}

struct TreeDeleter {
    void operator()(xtree *t) const { xtree_destroy(t); }
};
using Tree = std::unique_ptr<xtree, TreeDeleter>;

// The result is null when no root could be made, so a caller that needs a tree must test it.
Tree buildTree(const SimNode &s)
{
    xtree *root = nullptr;
    xtree_new(&root);
    if (root != nullptr)
        fillNode(root, s);
    return Tree(root);
}

// The GPU record of one CONF host; its storage is held by the caller's vectors.
struct HostGpu {
    // Holds plain pointers into the vectors and the tree below, so those must not be resized or
    // replaced once fillHost has set it.
    hostGpuInfo info{};
    std::vector<gpuAttr> attrs;
    std::vector<gpuLoad> loads;
    std::vector<std::vector<int>> links;
    Tree tree;
};

// Text too long for the field is cut to n - 1 characters and still ends with a zero byte.
void copyText(char *dst, size_t n, const std::string &s)
{
    snprintf(dst, n, "%s", s.c_str());
}

void fillHost(HostGpu &h, const SimHost &sh)
{
    copyText(h.info.hostName, sizeof h.info.hostName, sh.name);
    const auto &gpus = sh.gpu.gpus;
    // All three vectors get their final size before any pointer into them is taken; growing them
    // later would leave info pointing at freed memory.
    h.attrs.resize(gpus.size());
    h.loads.resize(gpus.size());
    h.links.resize(gpus.size());
    for (size_t k = 0; k < gpus.size(); k++) {
        const SimGpu &g = gpus[k];
        gpuAttr &a = h.attrs[k];
        a.aNum = g.aNum;
        copyText(a.aText1, sizeof a.aText1, g.aText1);
        copyText(a.aText2, sizeof a.aText2, g.aText2);
        copyText(a.aText3, sizeof a.aText3, g.aText3);
        copyText(a.aText4, sizeof a.aText4, g.aText4);
        a.aValue = static_cast<float>(g.aValue);
        // The masks are copied first, since nvlinkMask must point at this record's own copy. No
        // masks give a count of 0 and a null pointer.
        h.links[k] = g.nvlink;
        a.nNvlink = static_cast<int>(g.nvlink.size());
        a.nvlinkMask = h.links[k].empty() ? nullptr : h.links[k].data();
        gpuLoad &l = h.loads[k];
        l.lNum = g.lNum;
        l.lValue1 = static_cast<float>(g.lValue1);
        l.lState = g.lState;
        copyText(l.lText, sizeof l.lText, g.lText);
        l.lInt1 = g.lInt1;
        l.lInt2 = g.lInt2;
        l.lValue2 = static_cast<float>(g.lValue2);
        l.lValue3 = static_cast<float>(g.lValue3);
        l.lValue4 = static_cast<float>(g.lValue4);
    }
    h.info.nGpus = static_cast<int>(gpus.size());
    h.info.gpuAttrs = h.attrs.empty() ? nullptr : h.attrs.data();
    h.info.gpuLoads = h.loads.empty() ? nullptr : h.loads.data();
    if (sh.gpu.hasTopology)
        h.tree = buildTree(sh.gpu.topology);
    // The tree stays owned by h; without a topology this is null.
    h.info.topology = h.tree.get();
}

}  // namespace

void gpuTopologyAnswer(const Conf &c, InfoAnswer &a)
{
    if (!c.gpu.hasTopology) {
        a.code = kNoTopology;
        return;
    }
    // The tree is built when the body runs, not here. The body holds c by reference, so the
    // configuration must outlive the answer.
    a.body = [&c](XDR *x, KIVHeader *) {
        Tree t = buildTree(c.gpu.topology);
        return t != nullptr && xtree_xdr(x, t.get()) != 0;
    };
}

void cpuBindAnswer(const Conf &c, const KIVHeader &, const std::string &body, InfoAnswer &a)
{
    // xdrmem_create takes a writable pointer, so the constant body is copied. Fewer than four
    // bytes cannot hold the selector and give kBadRequest.
    std::string copy = body;
    XDR x;
    int selector = 0;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    bool ok = xdr_int(&x, &selector) != 0;
    xdr_destroy(&x);
    if (!ok) {
        a.code = kBadRequest;
        return;
    }
    // The selector goes into the note and does not filter: the answer carries all the bindings.
    a.note = "selector=" + std::to_string(selector);
    if (c.gpu.cpuBind.empty()) {
        a.code = kNoBinding;
        return;
    }
    a.body = [&c](XDR *xs, KIVHeader *hh) {
        std::vector<cpuBindInfo> infos;
        // The entries point at the cpus in the configuration itself; the cast is there because the
        // field is not const.
        for (const SimBind &b : c.gpu.cpuBind)
            infos.push_back({b.daemon, b.tag, static_cast<int>(b.cpus.size()),
                             b.cpus.empty() ? nullptr : const_cast<int *>(b.cpus.data())});
        cpuBindInfoList list{static_cast<int>(infos.size()), infos.data()};
        return xdr_cpuBindInfoList(xs, &list, hh) != 0;
    };
}

void hostGpuAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a)
{
    std::vector<const SimHost *> hosts;
    int wanted, options;
    // On false the answer is left as decisionHosts made it.
    if (!decisionHosts(c, h, body, a, hosts, wanted, options))
        return;
    a.room = 65536;
    // Room grows with the data: two hosts with four GPUs each give 65536 + 2 * (2048 + 4 * 1400) =
    // 80832.
    for (const SimHost *sh : hosts)
        a.room += 2048 + sh->gpu.gpus.size() * 1400;
    // The list of hosts is captured by copy because it is a local, but its pointers still need the
    // SimHost entries to be alive when the body runs.
    a.body = [hosts](XDR *x, KIVHeader *hh) {
        // Sized once, because ptrs keeps addresses of its elements.
        std::vector<HostGpu> recs(hosts.size());
        std::vector<hostGpuInfo *> ptrs;
        for (size_t i = 0; i < hosts.size(); i++) {
            fillHost(recs[i], *hosts[i]);
            ptrs.push_back(&recs[i].info);
        }
        hostGpuInfoReply r{static_cast<int>(ptrs.size()), 0, ptrs.empty() ? nullptr : ptrs.data()};
        return xdr_hostGpuInfoReply(x, &r, hh) != 0;
    };
}

}  // namespace zovsim
