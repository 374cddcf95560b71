// Processor-binding and GPU information: the binding lists published as environment
// variables, the records' wire forms and size estimates, the host GPU reply and its
// expansion into the library's array, hostile input for every decoder, and the three
// calls against a zov-sim daemon (zova carries the GPU keys).
#include "baselib/zov/gpuinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/infocalls.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/fixtures/trees.h"
#include "tests/sim/zovfixture.h"
#include "tests/support/support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::kivHeader;
using kivtest::ZovSim;

namespace {

// A binding list over the test's own storage.
struct BindList {
    // Record i of infos describes cpus[i]. The list points into these vectors, so a copied
    // BindList would still refer to the storage of the one it was copied from.
    std::vector<std::vector<int>> cpus;
    std::vector<cpuBindInfo> infos;
    cpuBindInfoList list{};
    void add(int daemon, int tag, std::vector<int> c)
    {
        cpus.push_back(std::move(c));
        infos.push_back({daemon, tag, 0, nullptr});
        // Growing infos can move its buffer, which would leave list.infos dangling, so counts and
        // pointers are set up afresh on every add. An empty processor list becomes count 0 with a
        // null pointer.
        for (size_t i = 0; i < infos.size(); i++) {
            infos[i].nCpus = static_cast<int>(cpus[i].size());
            infos[i].cpus = cpus[i].empty() ? nullptr : cpus[i].data();
        }
        list = {static_cast<int>(infos.size()), infos.data()};
    }
};

// The tests clear these names before publishing a list, since a value inherited from the
// environment that started the test would spoil the checks for "(unset)".
const char *const kBindVariables[] = {
    "HOLMARD_MAIN", "HOLMARD_ESTDRV", "HOLMARD_CONN", "HOLMARD_LOG", "HOLMARD_OTHER",
    "HOLPIRD_MAIN", "HOLPIRD_ESTIMATOR", "HOLPIRD_OTHER", "ZOV_MAIN", "ZOV_UDP", "ZOV_OTHER",
    "QRM_INTELLIGENT_CPU_BIND_ENABLED"};

// Keeps a variable that is set but empty apart from one that is not set; the case with an empty
// processor list depends on that difference.
std::string envOf(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "(unset)";
}

// One host's GPU record over the test's own storage: nGpus GPUs (the first with two
// NVLink masks), optionally a tree and a key-value pair.
struct GpuHost {
    // info points into these vectors and into key, value and kv of the same object, so a GpuHost
    // must stay where it was built while info is in use. The tree is only borrowed: there is no
    // destructor, and the tests destroy it themselves.
    std::vector<gpuAttr> attrs;
    std::vector<gpuLoad> loads;
    std::vector<int> masks{0x11, 0x22};
    char key[4] = "abc";
    char value[4] = "xyz";
    keyVal kv{key, value};
    hostGpuInfo info{};
    GpuHost(const char *name, int nGpus, xtree *tree = nullptr, bool withKv = false)
    {
        std::strcpy(info.hostName, name);
        std::strcpy(info.hText, "node");
        attrs.resize(static_cast<size_t>(nGpus));
        loads.resize(static_cast<size_t>(nGpus));
        for (int i = 0; i < nGpus; i++) {
            gpuAttr &a = attrs[static_cast<size_t>(i)];
            a.aNum = i;
            snprintf(a.aText1, sizeof a.aText1, "GPU-%d", i);
            a.aValue = 16.0f;
            gpuLoad &l = loads[static_cast<size_t>(i)];
            l.lNum = i;
            l.lState = 2;
            snprintf(l.lText, sizeof l.lText, "load %d", i);
            l.lValue4 = 1.5f * static_cast<float>(i);
        }
        if (nGpus > 0) {
            // Only GPU 0 gets masks, so a record with two GPUs covers both a filled and an empty
            // NVLink list.
            attrs[0].nNvlink = 2;
            attrs[0].nvlinkMask = masks.data();
        }
        info.nGpus = nGpus;
        info.hValue2 = 3.5f;
        info.gpuAttrs = attrs.empty() ? nullptr : attrs.data();
        info.gpuLoads = loads.empty() ? nullptr : loads.data();
        info.topology = tree;
        if (withKv) {
            info.nKvs = 1;
            info.gKvs = &kv;
        }
    }
};

// Builds a host node with two PCI devices below it, in the order 3b, af. The caller owns the tree
// and has to release it with xtree_destroy or hand it to something that does.
xtree *twoGpuTree()
{
    xtree *host = kivtest::treeNode(nullptr, XOBJ_HOST);
    kivtest::pciDevice(host, "0000:3b:00.0", 1);
    kivtest::pciDevice(host, "0000:af:00.0", 1);
    return host;
}

// The key-value list codec in record form, releasing its pairs in the free direction.
struct Kvs {
    int n;
    keyVal *kvs;
};
bool_t kvsRecord(XDR *xdrs, Kvs *r, KIVHeader *hdr)
{
    // The strings of each pair have to go before the array that holds their pointers. A null array
    // is skipped whatever the count says, and the record is cleared so that a second release finds
    // nothing.
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; r->kvs != nullptr && i < r->n; i++)
            xdr_keyVal(xdrs, &r->kvs[i], hdr);
        free(r->kvs);
        *r = Kvs{};
        return 1;
    }
    return xdr_kvs(xdrs, &r->n, &r->kvs, hdr);
}

// Releases what decoding allocated by running the reply's own codec in the free direction; hosts
// is null afterwards.
void releaseReply(hostGpuInfoReply *r)
{
    KIVHeader h = kivHeader();
    xdr_qrmfree(&kiv::xdrProc<xdr_hostGpuInfoReply>, r, &h);
}

}  // namespace

TEST(CpuBind, EnvironmentVariables)
{
    kivtest::EnvGuard env;
    for (const char *name : kBindVariables)
        env.unset(name);
    // The records mix good and refused entries: daemon 1 tag 0 sets HOLMARD_MAIN, daemon 3 tag 5
    // sets ZOV_UDP and daemon 1 tag 3 sets HOLMARD_LOG. A refused record must not stop the ones
    // after it, which is why good ones follow the bad.
    BindList b;
    b.add(1, 0, {0, 1, 2});
    b.add(3, 5, {4});
    b.add(2, 1, {7});   // the scheduler has no tag 1
    b.add(4, 0, {9});   // no such daemon
    b.add(2, 0, {});    // no processors
    std::vector<int> exact(64, 1000000);  // 64 × 7 digits and 63 blanks: 511 characters
    b.add(1, 3, exact);
    // One number more than the list above: 65 × 7 digits and 64 blanks make 519 characters, beyond
    // the 511 that still fit.
    std::vector<int> over(65, 1000000);
    b.add(3, 6, over);
    // The capture has to be in place before the call, because the messages checked below go to
    // standard error.
    kivtest::StderrCapture err;
    cpuBindInfo2Env(&b.list);
    std::string lines = kivtest::baseLogTexts(err.take());

    EXPECT_EQ(envOf("HOLMARD_MAIN"), "0 1 2");
    EXPECT_EQ(envOf("ZOV_UDP"), "4");
    // A known thread with no processors is published as an empty value rather than being left
    // unset.
    EXPECT_EQ(envOf("HOLPIRD_MAIN"), "");
    EXPECT_EQ(envOf("HOLMARD_LOG").size(), 511u);
    EXPECT_EQ(envOf("HOLMARD_ESTDRV"), "(unset)");
    EXPECT_EQ(envOf("HOLPIRD_ESTIMATOR"), "(unset)");
    EXPECT_EQ(envOf("ZOV_MAIN"), "(unset)");
    // A list too long for a value is not cut short: nothing is set for it.
    EXPECT_EQ(envOf("ZOV_OTHER"), "(unset)");
    // The switch is set to Y even though some of the records were refused.
    EXPECT_EQ(envOf("QRM_INTELLIGENT_CPU_BIND_ENABLED"), "Y");
    EXPECT_NE(lines.find("3 cpuBindInfo2Env: Unknown thread/process tag <1>\n"), std::string::npos) << lines;
    // Daemon 4 was given with tag 0, so this shows that an unknown daemon does not produce the
    // unknown-tag message.
    EXPECT_EQ(lines.find("<0>"), std::string::npos) << lines;
    EXPECT_NE(lines.find("ZOV_OTHER"), std::string::npos) << lines;
}

TEST(GpuRecords, WireForms)
{
    BindList b;
    b.add(1, 0, {0, 1, 2});
    b.add(3, 5, {4});
    // The words are the record count 2, then for each record daemon, tag, processor count and the
    // processors: 1, 0, 3 and 0 1 2, followed by 3, 5, 1 and 4.
    EXPECT_EQ(kivtest::encodeBody<xdr_cpuBindInfoList>(&b.list),
              hex("00000002 00000001 00000000 00000003 00000000 00000001 00000002"
                  " 00000003 00000005 00000001 00000004"));

    // Each NVLink mask is an element of 8 bytes: the length word and the int.
    GpuHost h("h", 1);
    gpuAttr a{};
    a.aNum = 7;
    a.aValue = 1.0f;
    a.nNvlink = 2;
    a.nvlinkMask = h.masks.data();
    // The empty texts each travel as a length word of 0, three before the float and one after it.
    // 3F800000 is 1.0f, and the 2 behind the last text is the mask count.
    EXPECT_EQ(kivtest::encodeBody<xdr_gpuAttr>(&a),
              hex("00000007 00000000 00000000 00000000 3F800000 00000000 00000002"
                  " 00000008 00000011 00000008 00000022"));

    // A host without GPUs travels as its two texts and the count 0 only.
    GpuHost bare("hostB", 0, twoGpuTree(), true);
    // "hostB" has 5 bytes and is padded with zeros to 8, as XDR requires. The tree, the key-value
    // pair and hValue2 are set in the record but do not appear in the bytes.
    EXPECT_EQ(kivtest::encodeBody<xdr_hostGpuInfo>(&bare.info), hex("00000005 686F7374 42000000 00000004 6E6F6465 00000000"));
    xtree_destroy(bare.info.topology);

    Kvs kvs{1, &h.kv};
    // The word 0x14 is the pair's length of 20 bytes and counts itself: 4 for the word, then 8 for
    // each text, made up of its length and three characters padded to four.
    EXPECT_EQ(kivtest::encodeBody<kvsRecord>(&kvs), hex("00000001 00000014 00000003 61626300 00000003 78797A00"));

    // The estimate may exceed the real size: the same pair takes 24 bytes above including its
    // count, while 28 is expected here. An empty or null list is estimated at 0, and a pair of
    // null texts still costs 16.
    EXPECT_EQ(xdrsize_kvs(&h.kv, 1), 28);
    EXPECT_EQ(xdrsize_kvs(&h.kv, 0), 0);
    EXPECT_EQ(xdrsize_kvs(nullptr, 1), 0);
    keyVal nulls{nullptr, nullptr};
    EXPECT_EQ(xdrsize_keyValue(&nulls), 16);
    EXPECT_EQ(xdrsize_encodeHost_4HINFO(nullptr, nullptr, 0, 0), 338);
    EXPECT_EQ(xdrsize_encodeHost_4HINFO("abc", "abcdefg", 2, 1), 322 + 8 + 8 + 12 + 16);
    EXPECT_EQ(xdrsize_encodeHost_4LINFO(0), 288);
    // Against the call with 0, an argument of 3 adds 312 − 288 = 24 bytes, which is 8 for each.
    EXPECT_EQ(xdrsize_encodeHost_4LINFO(3), 312);
}

TEST(GpuRecords, ReplyRoundTripAndExpansion)
{
    GpuHost full("gpuhost", 2, twoGpuTree(), true);
    GpuHost bare("bare", 0);
    hostGpuInfo *hosts[] = {&full.info, &bare.info};
    hostGpuInfoReply r{2, 99, hosts};
    Bytes wire = kivtest::encodeBody<xdr_hostGpuInfoReply>(&r);
    // Destroying the source tree before decoding makes sure that the decoded reply cannot depend
    // on it.
    xtree_destroy(full.info.topology);

    // The zeroed record matters: XDR decoders take a null pointer as the request to allocate, and
    // a stray one as storage to fill.
    hostGpuInfoReply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_hostGpuInfoReply>(wire, &d));
    ASSERT_EQ(d.nHosts, 2);
    EXPECT_EQ(d.reserved, 99);
    hostGpuInfo &g = *d.hosts[0];
    EXPECT_STREQ(g.hostName, "gpuhost");
    EXPECT_STREQ(g.hText, "node");
    EXPECT_EQ(g.hValue2, 3.5f);
    ASSERT_EQ(g.nGpus, 2);
    EXPECT_STREQ(g.gpuAttrs[1].aText1, "GPU-1");
    ASSERT_EQ(g.gpuAttrs[0].nNvlink, 2);
    EXPECT_EQ(g.gpuAttrs[0].nvlinkMask[1], 0x22);
    EXPECT_EQ(g.gpuAttrs[1].nNvlink, 0);
    EXPECT_STREQ(g.gpuLoads[1].lText, "load 1");
    EXPECT_EQ(g.gpuLoads[1].lState, 2);
    EXPECT_EQ(g.gpuLoads[1].lValue4, 1.5f);
    ASSERT_NE(g.topology, nullptr);
    EXPECT_EQ(xtree_getNodeAmt(g.topology, XOBJ_PCIDEV), 2);
    ASSERT_EQ(g.nKvs, 1);
    EXPECT_STREQ(g.gKvs[0].value, "xyz");
    EXPECT_EQ(d.hosts[1]->nGpus, 0);

    // The expansion copies the masks but takes the tree's contents over from the reply, so a reply
    // can be expanded for its topology only once. The checks on g have to come before
    // releaseReply, since g lies inside the reply.
    hostGpuInfo *out = expandHostGpuInfo(&d);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0].hostName, "gpuhost");
    ASSERT_EQ(out[0].nGpus, 2);
    // The masks must be separate storage, otherwise releasing the reply would leave the expanded
    // array with dangling pointers.
    EXPECT_NE(out[0].gpuAttrs[0].nvlinkMask, g.gpuAttrs[0].nvlinkMask);
    EXPECT_EQ(out[0].gpuAttrs[0].nvlinkMask[0], 0x11);
    EXPECT_STREQ(out[0].gpuLoads[0].lText, "load 0");
    ASSERT_NE(out[0].topology, nullptr);
    EXPECT_EQ(xtree_getNodeAmt(out[0].topology, XOBJ_PCIDEV), 2);
    // The pairs stay behind, and the reply's tree has been emptied.
    EXPECT_EQ(out[0].nKvs, 0);
    EXPECT_EQ(out[0].gKvs, nullptr);
    EXPECT_EQ(g.topology->children.count, 0);
    // A host without GPUs expands to its name alone.
    hostGpuInfo onlyName{};
    std::strcpy(onlyName.hostName, "bare");
    // Comparing every byte also proves that the text "node", which did travel in the reply, is not
    // carried over for a host without GPUs.
    EXPECT_EQ(std::memcmp(&out[1], &onlyName, sizeof onlyName), 0);

    releaseReply(&d);
    EXPECT_EQ(d.hosts, nullptr);
    EXPECT_EQ(expandHostGpuInfo(nullptr), nullptr);
    EXPECT_EQ(vqerrno, 3);
    kiv::zov::releaseGpuInfo();

    // The record and its parts come from calloc because vq_freeHostGpuInfo gives them back to the
    // heap; the vector storage of a GpuHost could not be passed to it. gpuLoads stays null
    // although nGpus is 1, which the release has to cope with.
    hostGpuInfo *heap = static_cast<hostGpuInfo *>(calloc(1, sizeof(hostGpuInfo)));
    heap->topology = twoGpuTree();
    heap->nGpus = 1;
    heap->gpuAttrs = static_cast<gpuAttr *>(calloc(1, sizeof(gpuAttr)));
    heap->gpuAttrs[0].nNvlink = 1;
    heap->gpuAttrs[0].nvlinkMask = static_cast<int *>(calloc(1, sizeof(int)));
    // Takes the address of the pointer so that it can null the caller's copy.
    vq_freeHostGpuInfo(&heap);
    EXPECT_EQ(heap, nullptr);
    vq_freeHostGpuInfo(nullptr);
    EXPECT_EQ(vq_freeHostGpuInfoFields(nullptr), nullptr);
    EXPECT_EQ(freeHostGpuAttrFields(nullptr), nullptr);
}

TEST(GpuRecords, HostileDecodes)
{
    BindList b;
    b.add(1, 0, {0, 1});
    b.add(3, 5, {4});
    // The positions are byte offsets of the words to be corrupted. The list count is at 0, the
    // first record's processor count at 12 after its daemon and tag, and its two processors push
    // the second record's count to 32.
    kivtest::checkHostileDecodes<xdr_cpuBindInfoList>(kivtest::encodeBody<xdr_cpuBindInfoList>(&b.list),
                                                      {.countWords = {0, 12, 32}});
    GpuHost h("h", 1);
    gpuAttr a{};
    a.nNvlink = 2;
    a.nvlinkMask = h.masks.data();
    // Texts start at 4, 8, 12 and 20, with the float at 16 in between. The mask count is at 24,
    // and each mask brings a length word of its own, at 28 and 36.
    kivtest::checkHostileDecodes<xdr_gpuAttr>(kivtest::encodeBody<xdr_gpuAttr>(&a),
                                              {.lengthWords = {4, 8, 12, 20, 28, 36}, .countWords = {24}});
    kivtest::checkHostileDecodes<xdr_gpuLoad>(kivtest::encodeBody<xdr_gpuLoad>(&h.loads[0]),
                                              {.lengthWords = {12}});
    Kvs kvs{1, &h.kv};
    // Offset 0 holds the pair count, 4 the length of the whole pair, 8 that of the key and 16 that
    // of the value.
    kivtest::checkHostileDecodes<kvsRecord>(kivtest::encodeBody<kvsRecord>(&kvs),
                                            {.lengthWords = {4, 8, 16}, .countWords = {0}});

    GpuHost full("gpuhost", 2, twoGpuTree(), true);
    GpuHost bare("bare", 0);
    // "gpuhost" fills 8 bytes after its length word, so the second text's length is at 12 and the
    // GPU count at 20.
    kivtest::checkHostileDecodes<xdr_hostGpuInfo>(kivtest::encodeBody<xdr_hostGpuInfo>(&full.info),
                                                  {.lengthWords = {0, 12}, .countWords = {20}});
    hostGpuInfo *hosts[] = {&full.info, &bare.info};
    hostGpuInfoReply r{2, 0, hosts};
    // The host count is at 0 and the reserved word at 4, so the first host's name length comes at
    // 8.
    kivtest::checkHostileDecodes<xdr_hostGpuInfoReply>(kivtest::encodeBody<xdr_hostGpuInfoReply>(&r),
                                                       {.lengthWords = {8}, .countWords = {0}});
    // Both encodings above read this tree, so it can go only after the second one.
    xtree_destroy(full.info.topology);
}

// A pair count the bytes cannot hold (more pairs than follow, far more, or below
// zero) is refused before any allocation, with the message an allocation failure
// logs, and leaves the list empty.
TEST(GpuRecords, KvsCountBeyondTheBytesIsLogged)
{
    const std::string pair = "00000014 00000003 61626300 00000003 78797A00";
    // One pair follows while two are announced; then 2147483647 pairs with no bytes behind the
    // count; then ffffffff, which is -1 as an int.
    const std::string bodies[] = {"00000002 " + pair, "7fffffff", "ffffffff " + pair};
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        Kvs back{};
        kivtest::StderrCapture cap;
        // A line of its own first: the log folds a line repeated word for word.
        vq_syslog(7, "case %s", body.c_str());
        EXPECT_FALSE(kivtest::decodeBody<kvsRecord>(hex(body), &back));
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
                  "7 case " + body + "\n3 xdr_kvs: calloc() failed, kvs.\n");
        EXPECT_EQ(back.n, 0);
        EXPECT_EQ(back.kvs, nullptr);
    }
    // The same pair bytes decode with the count 1, which shows that the refusals above were caused
    // by the count and not by the pair.
    Kvs one{};
    ASSERT_TRUE(kivtest::decodeBody<kvsRecord>(hex("00000001 " + pair), &one));
    EXPECT_STREQ(one.kvs[0].key, "abc");
    KIVHeader h = kivHeader();
    xdr_qrmfree(&kiv::xdrProc<kvsRecord>, &one, &h);
}

namespace {

struct GpuCalls : ::testing::Test {
    kivtest::ZovCluster cluster{{{"hostB", "127.0.0.5"}}};
    kivtest::ParamGuard params;

    // The configuration file must exist before the cluster starts, because its path goes into the
    // settings of both daemons. Only the first daemon gets the GPU keys, which makes hostB the
    // host without GPUs in the cases below.
    void SetUp() override
    {
        std::string conf = cluster.file("kiv.conf.src", "KIV_MASTER_LIST=\"zova\"\nKIV_LOGDIR=/tmp\n");
        kivtest::zovSimLookup(params);
        std::string files = ", \"files\": {\"kiv.conf\": \"" + conf + "\"}";
        ASSERT_TRUE(cluster.start(2, {files + kivtest::kZovGpuConf, files})) << cluster.error();
    }
    // The library holds on to the GPU array it returned, so it is released here to keep one case
    // from leaving it to the next.
    void TearDown() override { kiv::zov::releaseGpuInfo(); }

    ZovSim &zova() { return cluster.sim(0); }

    // Picks the first daemon's journal lines with this operation number. Nothing clears the
    // journal within a case, so the counts add up over successive calls and the newest request is
    // the last entry.
    std::vector<std::string> requests(int op)
    {
        std::vector<std::string> out;
        for (const auto &l : zova().journal())
            if (ZovSim::field(l, "op") == std::to_string(op))
                out.push_back(l);
        return out;
    }
};

}  // namespace

TEST_F(GpuCalls, TopologyOfThisHost)
{
    xtree *t = nullptr;
    ASSERT_EQ(vq_getGpuTopo(&t), 0) << vqerrno;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, XOBJ_HOST);
    EXPECT_EQ(xtree_getNodeAmt(t, XOBJ_PCIDEV), 2);
    // Children are counted from 0, so child 1 is the second device, af:00.0.
    xattr *bus = xtree_get_attr(xtree_nth_child(t, 1), XKEY_GPU_BUSID);
    ASSERT_NE(bus, nullptr);
    EXPECT_STREQ(bus->data.value.s, "0000:af:00.0");
    xattr *count = xtree_get_attr(xtree_nth_child(t, 0), XKEY_AVAIL_GPUS);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->data.value.i, 1);
    // The topology returned by vq_getGpuTopo belongs to the caller, unlike the array from
    // vq_gethostgpuinfo.
    xtree_destroy(t);
    auto lines = requests(41);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ZovSim::field(lines[0], "proto"), "udp");

    // No topology on the host: 0, the caller's pointer as it was.
    xtree mine{};
    xtree *kept = &mine;
    zova().ctl({"reply", "48", "41"});
    EXPECT_EQ(vq_getGpuTopo(&kept), 0);
    EXPECT_EQ(kept, &mine);
    // A protocol error is a failure.
    zova().ctl({"reply", "7", "41"});
    vqerrno = 0;
    EXPECT_EQ(vq_getGpuTopo(&kept), -1);
    EXPECT_EQ(vqerrno, 6);
    EXPECT_EQ(kept, &mine);
    EXPECT_EQ(vq_getGpuTopo(nullptr), -1);
}

TEST_F(GpuCalls, BindingListsOfThisHost)
{
    // The list comes from the heap because destroyCpuBindInfoList releases the list itself along
    // with its records. The list on the stack further down must not be passed to it.
    auto *list = static_cast<cpuBindInfoList *>(calloc(1, sizeof(cpuBindInfoList)));
    // The result is the number of records, not a plain 0 for success, and the 7 has to reach the
    // daemon unchanged as the selector.
    ASSERT_EQ(vq_bindinfo(7, list), 2) << vqerrno;
    ASSERT_EQ(list->nInfos, 2);
    EXPECT_EQ(list->infos[0].daemon, 1);
    ASSERT_EQ(list->infos[0].nCpus, 3);
    EXPECT_EQ(list->infos[0].cpus[2], 2);
    EXPECT_EQ(list->infos[1].tag, 5);
    auto lines = requests(42);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ZovSim::field(lines[0], "selector"), "7");
    {
        // The guard's own block ends the changes to the environment before the rest of the case
        // runs.
        kivtest::EnvGuard env;
        for (const char *name : kBindVariables)
            env.unset(name);
        cpuBindInfo2Env(list);
        EXPECT_EQ(envOf("HOLMARD_MAIN"), "0 1 2");
        EXPECT_EQ(envOf("ZOV_UDP"), "4");
    }
    destroyCpuBindInfoList(list);
    destroyCpuBindInfoList(nullptr);

    cpuBindInfoList none{};
    zova().ctl({"reply", "50", "42"});
    EXPECT_EQ(vq_bindinfo(1, &none), -1);
    EXPECT_EQ(vqerrno, 151);
    EXPECT_EQ(vq_bindinfo(1, nullptr), -1);
}

TEST_F(GpuCalls, HostGpuInformation)
{
    // The call takes an array of char pointers without const, to which string literals do not
    // convert, so the names are kept in writable arrays.
    char zova[] = "zova";
    char hostB[] = "hostB";
    char *own[] = {zova};
    int n = 0;
    hostGpuInfo *g = vq_gethostgpuinfo(nullptr, &n, own, 1, VQ_LOCAL_HOST_ONLY);
    ASSERT_NE(g, nullptr) << vqerrno;
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(g[0].hostName, "zova");
    ASSERT_EQ(g[0].nGpus, 2);
    EXPECT_STREQ(g[0].gpuAttrs[0].aText1, "GPU-0");
    EXPECT_STREQ(g[0].gpuAttrs[0].aText4, "0000:3b:00.0");
    EXPECT_EQ(g[0].gpuAttrs[0].aValue, 16.0f);
    ASSERT_EQ(g[0].gpuAttrs[0].nNvlink, 2);
    EXPECT_EQ(g[0].gpuAttrs[0].nvlinkMask[1], 2);
    EXPECT_STREQ(g[0].gpuLoads[0].lText, "ok");
    EXPECT_EQ(g[0].gpuLoads[0].lInt2, 4);
    EXPECT_EQ(g[0].gpuLoads[0].lValue4, 70.0f);
    ASSERT_NE(g[0].topology, nullptr);
    EXPECT_EQ(xtree_getNodeAmt(g[0].topology, XOBJ_PCIDEV), 2);
    EXPECT_EQ(g[0].nKvs, 0);
    // To this host's own daemon over UDP, without the local-only bit.
    auto lines = requests(210);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ZovSim::field(lines[0], "proto"), "udp");
    EXPECT_EQ(ZovSim::field(lines[0], "options"), "0");
    EXPECT_EQ(ZovSim::field(lines[0], "prefHosts"), "zova,zova");

    char *other[] = {hostB};
    // Another host contradicts the local-only flag. The call refuses it by itself: the journal
    // still holds the one request from before.
    EXPECT_EQ(vq_gethostgpuinfo(nullptr, &n, other, 1, VQ_LOCAL_HOST_ONLY), nullptr);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(requests(210).size(), 1u);

    // The master answers for every host; one without GPUs holds only its name.
    g = vq_gethostgpuinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(g, nullptr) << vqerrno;
    ASSERT_EQ(n, 2);
    EXPECT_EQ(g[0].nGpus, 2);
    EXPECT_STREQ(g[1].hostName, "hostB");
    EXPECT_EQ(g[1].nGpus, 0);
    EXPECT_EQ(g[1].topology, nullptr);
    EXPECT_EQ(g[1].gpuAttrs, nullptr);
    // The journal still has the earlier UDP request, so the one sent to the master is entry 1.
    lines = requests(210);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ZovSim::field(lines[1], "proto"), "tcp");
    EXPECT_EQ(ZovSim::field(lines[1], "scope"), "0");

    char nosuch[] = "nosuch";
    char *bad[] = {nosuch};
    // A host name nobody knows gives 46, whereas a null list with the count 1 is a bad argument
    // and gives 3.
    EXPECT_EQ(vq_gethostgpuinfo(nullptr, &n, bad, 1, 0), nullptr);
    EXPECT_EQ(vqerrno, 46);
    EXPECT_EQ(vq_gethostgpuinfo(nullptr, &n, nullptr, 1, 0), nullptr);
    EXPECT_EQ(vqerrno, 3);
}
