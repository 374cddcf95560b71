// Deep copies of event records: every copy holds every member of its source (it codes
// to the same bytes), outlives its source (ASan catches a shared pointer once the
// source is freed first) and is released by its record's release function; what a
// copy follows of the peer's release word and how it ends when a part cannot be
// copied.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "client/dakdup.h"
#include "client/libmem.h"
#include "tests/support/daemon_log_env.h"
#include "tests/wire/md_support.h"
#include "wire/containerspec.h"
#include "wire/docker.h"
#include "wire/md_events.h"
#include "wire/md_linger.h"

namespace {

using kivtest::dup;

// Restores the release word a case changes.
struct ReleaseWord {
    // Read when the guard is constructed, so the guard has to be declared before the case writes
    // the word. The destructor also runs when an ASSERT leaves the case early.
    unsigned saved = dak_header_version;
    ~ReleaseWord() { dak_header_version = saved; }
};

// A container spec with every member filled, its cgroup part and a docker
// part of one container included.
dak_container_spec *specWithParts()
{
    dak_container_spec *s = dak_create_containerSpec();
    s->command = dup("/bin/svc");
    s->execUser = dup("svc");
    s->umask = 022;
    s->workingDir = dup("/srv");
    // Counts are set by hand beside their arrays here and below, and must change together with
    // them.
    s->envNum = 2;
    s->env = kivtest::dupArray({"A=1", "B"});
    s->rlimits[DAK_RLIMIT_NOFILE] = {1024, 4096};
    s->jobController = dup("jc");
    s->controlWaitPeriod = 30;
    s->jobMonitor = dup("jm");
    s->jobMonitorMaxUpdateInterval = 60;
    s->commandExtra = dup("extra");
    s->stdOutFile = dup("out");
    s->stdErrFile = dup("err");
    s->defaultURL = dup("http://x");
    s->preCommand = dup("pre");
    s->postCommand = dup("post");
    s->preCommandTimeout = 5;
    s->preStdOutFile = dup("pre.out");
    s->preStdErrFile = dup("pre.err");
    s->postCommandTimeout = 6;
    s->postStdOutFile = dup("post.out");
    s->postStdErrFile = dup("post.err");
    s->vip = dup("10.0.0.1");
    s->netmask = dup("255.0.0.0");
    s->cleanupCommand = dup("clean");
    s->inactivityPeriod = 7;
    s->cleanupFinishWaitPeriod = 8;
    // The cgroup part is copied along for this type, so the cgroup checks in the cases below
    // depend on this word.
    s->containerType = dup("cgroups");
    // Made with room for one disk limit, which is why only index 0 is filled.
    s->cgroup = dak_create_cgropus(1);
    s->cgroup->path = dup("/kiv/a1");
    s->cgroup->cpuQutaUs = 50000;
    s->cgroup->CPULimit = 2;
    s->cgroup->memoryLimit = 1 << 30;
    // This is 2147483648, one more than a signed 32-bit integer holds, so a copy that narrows the
    // member would change the coded bytes.
    s->cgroup->memorySwapLimit = 1LL << 31;
    s->cgroup->NetworkClassID = dup("0x10001");
    s->cgroup->priorityClass = 3;
    s->cgroup->diskLimitDevIDs[0] = dup("8:0");
    s->cgroup->diskLimitOperation[0] = dup("read");
    s->cgroup->diskLimitBps[0] = 4096;

    dak_docker *d = dak_create_docker();
    d->startupTimeout = 30;
    d->stopTimeout = 10;
    d->networkType = dup("bridge");
    d->podName = dup("pod");
    d->networkPlugin = dup("plug");
    d->networkParam = dup("param");
    d->scriptVarNum = 1;
    // Taken from calloc because the record's release function gives the block back later; the
    // strings in it are separate allocations for the same reason.
    d->scriptVars = static_cast<dak_dockerScriptVar *>(calloc(1, sizeof(dak_dockerScriptVar)));
    d->scriptVars[0] = {dup("k"), dup("v")};
    d->dnsServerNum = 1;
    d->dnsServers = kivtest::dupArray({"8.8.8.8"});
    d->sdnNameNum = 1;
    d->sdnNames = kivtest::dupArray({"sdn"});
    d->dnsSearchDomainNum = 1;
    d->dnsSearchDomains = kivtest::dupArray({"example.test"});
    d->volumeNum = 1;
    d->volumes = static_cast<dak_dockerVolume *>(calloc(1, sizeof(dak_dockerVolume)));
    d->volumes[0] = {dup("/h"), 1, dup("VOL"), dup("/p")};
    d->evntNum = 1;
    d->EnvVariables = kivtest::dupArray({"SHARED=1"});
    d->dockerContainers = static_cast<dak_dockerContainer *>(calloc(1, sizeof(dak_dockerContainer)));
    // Initialised before its members are set, so that nothing filled in below is overwritten.
    dak_dockerContainer *c = dak_init_dockerContainer(&d->dockerContainers[0]);
    c->name = dup("web");
    c->image = dup("front:1");
    c->entryPoint = dup("/entry");
    c->command = dup("run");
    c->portNum = 1;
    c->publishedPorts = static_cast<dak_dockerPort *>(calloc(1, sizeof(dak_dockerPort)));
    c->publishedPorts[0] = {dup("80"), dup("8080"), dup("0.0.0.0"), dup("tcp")};
    c->volumeNum = 1;
    c->volumes = static_cast<dak_dockerVolume *>(calloc(1, sizeof(dak_dockerVolume)));
    c->volumes[0] = {dup("/data"), -1, dup("DATA"), dup("/srv")};
    c->evntNum = 2;
    // The empty second string comes back as null in a copy, and the byte comparison still expects
    // both to code alike. The count stays 2, so a reader of a copy has to expect a null entry.
    c->EnvVariables = kivtest::dupArray({"X=1", ""});
    c->imageRegistryURL = dup("registry.test");
    // This is 8589934592, beyond 32 bits, unlike the cgroup memory limit above, which still fits.
    c->memoryLimit = 1LL << 33;
    c->cpuShares = 512;
    c->cpuSet = dup("0-1");
    c->executionUser = dup("app");
    c->dependencyNum = 1;
    c->antecedentContainers = kivtest::dupArray({"db"});
    c->readyCheckScript = dup("check.sh");
    c->requiredPortsNum = 2;
    c->requiredPorts = static_cast<int *>(calloc(2, sizeof(int)));
    c->requiredPorts[0] = 80;
    c->requiredPorts[1] = 443;
    c->requiredProcessNum = 1;
    c->requiredProcessNames = kivtest::dupArray({"front"});
    c->gracefulStop = 1;
    c->privileged = 1;
    c->shortRunning = 1;
    c->extraParameter = dup("--x");
    c->impersonateMode = dup("merge");
    c->impersonateUserNum = 1;
    c->impersonateUsernames = kivtest::dupArray({"u1"});
    s->docker = d;
    // The number of containers is kept in the spec and not in the docker part, so it has to follow
    // the size of dockerContainers.
    s->dockerContainerNum = 1;
    return s;
}

// Builds a heap-allocated group whose strings, tags, names and spec belong to it. text1 tells
// groups apart in a grant. Without a spec the group cannot be copied, which the failure cases use.
dak_linger *linger(const char *text, bool withSpec)
{
    auto *l = static_cast<dak_linger *>(calloc(1, sizeof(dak_linger)));
    l->number1 = 7;
    l->text1 = dup(text);
    l->text2 = dup("second");
    l->number2 = 8;
    l->text3 = dup("trailing");
    l->tagCount = 1;
    // An array of pointers to separately allocated tags, so a copy has to duplicate three levels:
    // the array, each tag and the strings in it.
    l->tags = static_cast<dak_lingertag **>(calloc(1, sizeof(dak_lingertag *)));
    l->tags[0] = static_cast<dak_lingertag *>(calloc(1, sizeof(dak_lingertag)));
    l->tags[0]->tag1 = dup("t1");
    l->tags[0]->tag2 = dup("t2");
    l->nameCount = 1;
    l->names = kivtest::dupArray({"n1"});
    l->spec = withSpec ? specWithParts() : nullptr;
    return l;
}

// A grant of h1 (every host string, a string and a double attribute) and h2 with
// the given lingers.
allocreply *grant(std::initializer_list<dak_linger *> lingers)
{
    auto *g = static_cast<allocreply *>(calloc(1, sizeof(allocreply)));
    g->allocId = dup("A1");
    g->text1 = dup("/c");
    g->hostCount = 2;
    g->hosts = static_cast<dak_host *>(calloc(2, sizeof(dak_host)));
    g->hosts[0] = {dup("h1"), 2, dup("extra"), dup("e2"), dup("e3"), dup("e4")};
    g->hosts[1] = {dup("h2"), 1, nullptr, nullptr, nullptr, nullptr};
    // Runs parallel to hosts, one entry per host. The entry of h2 stays zeroed, with count 0 and
    // no array, to cover a host without attributes.
    g->hostAttrs = static_cast<dak_hostattr *>(calloc(2, sizeof(dak_hostattr)));
    g->hostAttrs[0].count = 2;
    g->hostAttrs[0].attrs = static_cast<dak_attribute *>(calloc(2, sizeof(dak_attribute)));
    g->hostAttrs[0].attrs[0].name = dup("arch");
    g->hostAttrs[0].attrs[0].value.type = DAK_VALUE_STRING;
    g->hostAttrs[0].attrs[0].value.value.str = dup("x86_64");
    g->hostAttrs[0].attrs[1].name = dup("load");
    // The type decides which member of the value holds data and whether there is a string to
    // release; a copy must not treat this double as a pointer. 0.25 is exact in binary, so it can
    // be compared for equality.
    g->hostAttrs[0].attrs[1].value.type = DAK_VALUE_DOUBLE;
    g->hostAttrs[0].attrs[1].value.value.d = 0.25;
    g->text2 = dup("tail");
    g->lingerCount = static_cast<int>(lingers.size());
    // The extra slot keeps the allocation non-empty for a grant without groups, since calloc of
    // zero elements may return null, and leaves a null after the last group.
    g->lingers = static_cast<dak_linger **>(calloc(lingers.size() + 1, sizeof(dak_linger *)));
    int i = 0;
    // The grant takes the groups over; releasing it releases them, so a caller must not free them
    // itself.
    for (dak_linger *l : lingers)
        g->lingers[i++] = l;
    return g;
}

TEST(Copies, GrantCopyOwnsHostsAttributesAndLingers)
{
    ReleaseWord keep;
    // The release word is left as it stands, so finding two groups in the copy relies on its
    // starting value being one that carries groups.
    allocreply *src = grant({linger("g1", true), linger("g2", true)});
    allocreply *copy = dak_dup_allocreply(src);
    dak_free_allocreply(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->allocId, "A1");
    EXPECT_STREQ(copy->text2, "tail");
    ASSERT_EQ(copy->hostCount, 2);
    EXPECT_STREQ(copy->hosts[1].hostName, "h2");
    EXPECT_EQ(copy->hosts[0].slots, 2);
    EXPECT_STREQ(copy->hosts[0].extra1, "extra");
    EXPECT_STREQ(copy->hosts[0].extra4, "e4");
    ASSERT_EQ(copy->hostAttrs[0].count, 2);
    EXPECT_STREQ(copy->hostAttrs[0].attrs[0].value.value.str, "x86_64");
    EXPECT_EQ(copy->hostAttrs[0].attrs[1].value.value.d, 0.25);
    // The empty entry of h2 is copied as an entry with count 0, so hostAttrs can still be indexed
    // by host.
    EXPECT_EQ(copy->hostAttrs[1].count, 0);
    ASSERT_EQ(copy->lingerCount, 2);
    const dak_linger *l = copy->lingers[1];
    EXPECT_STREQ(l->text1, "g2");
    EXPECT_EQ(l->number1, 7);
    EXPECT_STREQ(l->text3, "trailing");
    EXPECT_STREQ(l->tags[0]->tag2, "t2");
    EXPECT_STREQ(l->names[0], "n1");
    // The container spec is copied by its own rules: the cgroup part goes with
    // "cgroups", an empty docker environment string becomes null.
    ASSERT_NE(l->spec, nullptr);
    EXPECT_STREQ(l->spec->command, "/bin/svc");
    ASSERT_NE(l->spec->cgroup, nullptr);
    EXPECT_STREQ(l->spec->cgroup->diskLimitOperation[0], "read");
    ASSERT_NE(l->spec->docker, nullptr);
    EXPECT_STREQ(l->spec->docker->dockerContainers[0].EnvVariables[0], "X=1");
    EXPECT_EQ(l->spec->docker->dockerContainers[0].EnvVariables[1], nullptr);
    dak_free_allocreply(copy);
}

TEST(Copies, GrantLingersFollowTheReleaseWordAndStopAtOneWithoutSpecification)
{
    ReleaseWord keep;
    // The word in force while copying, whether the second of three groups has a spec, and how many
    // groups the copy should hold.
    struct Case {
        const char *name;
        unsigned release;
        bool secondHasSpec;
        int lingers;
    };
    // At 0x10205 no group is copied; at 0x30200 all three are. Without a spec on g2 the copy keeps
    // g1 and stops, so g3 is left out although it could be copied, and the count is 1.
    for (const Case &c : {Case{"old release", 0x10205, true, 0}, Case{"load value", 0x30200, true, 3},
                          Case{"no container spec", 0x30200, false, 1}}) {
        SCOPED_TRACE(c.name);
        dak_header_version = c.release;
        allocreply *src = grant({linger("g1", true), linger("g2", c.secondHasSpec), linger("g3", true)});
        allocreply *copy = dak_dup_allocreply(src);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->lingerCount, c.lingers);
        // Losing groups is not a failure: the copy is returned with its hosts complete.
        EXPECT_EQ(copy->hostCount, 2);
        dak_free_allocreply(src);
        dak_free_allocreply(copy);
    }
    // A group without a container spec frees the destination it was given.
    dak_linger *src = linger("g", false);
    auto *dst = static_cast<dak_linger *>(calloc(1, sizeof(dak_linger)));
    EXPECT_EQ(dup_dak_linger(dst, src), -1);
    // A null destination fails in the same way. The source stays with the caller in both calls and
    // is released below, whereas dst must not be touched after the first.
    EXPECT_EQ(dup_dak_linger(nullptr, src), -1);
    dak_free_linger(src);
    dak_free_linger(nullptr);
}

TEST(Copies, ReclaimCopyKeepsTheClientNameAndEveryHostString)
{
    auto *src = static_cast<dak_allocreclaim *>(calloc(1, sizeof(dak_allocreclaim)));
    src->reclaimCount = 2;
    src->reclaims = static_cast<reclaim *>(calloc(2, sizeof(reclaim)));
    // Positional: two texts, the host count, the hosts and the scope. The count of 1 must match
    // the single host allocated here.
    src->reclaims[0] = {dup("A1"), dup("t"), 1, static_cast<dak_host *>(calloc(1, sizeof(dak_host))), 0};
    src->reclaims[0].hosts[0].hostName = dup("h1");
    src->reclaims[0].hosts[0].slots = 3;
    // A reclaim's hosts carry only name and slots on the wire; a copy keeps the rest.
    src->reclaims[0].hosts[0].extra1 = dup("e1");
    // extra2 and extra3 stay null between two filled members, so a copy that mixes up neighbouring
    // members or turns null into an empty string is noticed.
    src->reclaims[0].hosts[0].extra4 = dup("e4");
    // A reclaim with no hosts, a null text and scope 1, the counterpart to the first one's host
    // list and scope 0.
    src->reclaims[1] = {dup("A2"), nullptr, 0, nullptr, 1};
    src->clientName = dup("svc");
    src->reclaimType = 4;
    dak_allocreclaim *copy = dak_dup_allocreclaim(src);
    dak_free_allocreclaim(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->clientName, "svc");
    EXPECT_EQ(copy->reclaimType, 4);
    ASSERT_EQ(copy->reclaimCount, 2);
    EXPECT_STREQ(copy->reclaims[0].hosts[0].hostName, "h1");
    EXPECT_EQ(copy->reclaims[0].hosts[0].slots, 3);
    EXPECT_STREQ(copy->reclaims[0].hosts[0].extra1, "e1");
    EXPECT_EQ(copy->reclaims[0].hosts[0].extra2, nullptr);
    EXPECT_STREQ(copy->reclaims[0].hosts[0].extra4, "e4");
    EXPECT_EQ(copy->reclaims[1].text1, nullptr);
    EXPECT_EQ(copy->reclaims[1].reclaimScope, 1);
    dak_free_allocreclaim(copy);
}

TEST(Copies, StateChangesAndUserInfo)
{
    // The record lives on the stack, so its members are released with the clear function; the free
    // function used on the copy also gives back the record itself.
    hoststatechange hs{dup("h1"), 2, dup("A1"), nullptr, dup("t2"), 9};
    hoststatechange *h = dak_dup_hoststatechange(&hs);
    dak_clear_hoststatechange(&hs);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->hostName, "h1");
    // A null string is copied as null and not as an empty string.
    EXPECT_EQ(h->text1, nullptr);
    EXPECT_STREQ(h->text2, "t2");
    EXPECT_EQ(h->number, 9);
    dak_free_hoststatechange(h);

    containerstatechg cs{dup("c1"), 5, dup("A1"), dup("t"), 1, 2, 3, 4, 5, 6, 4242, 1700000000};
    // The six numbers in a row differ from each other, so two swapped members would show; info4 is
    // the last of them and must be 6.
    containerstatechg *c = dak_dup_containerstatechg(&cs);
    dak_clear_containerstatechg(&cs);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->containerId, "c1");
    EXPECT_STREQ(c->text1, "t");
    EXPECT_EQ(c->info4, 6);
    EXPECT_EQ(c->pid, 4242);
    EXPECT_EQ(c->startTime, 1700000000);
    dak_free_containerstatechg(c);

    containerUserInfoUpdate ui{dup("c1"), dup("svc"), dup("owner=alice")};
    // The capture spans only the copy, since this copy function logs the members it has set. The
    // text is taken before anything else can write to stderr.
    kivtest::StderrCapture cap;
    containerUserInfoUpdate *u = dak_dup_containerUserInfoUpdate(&ui);
    std::string log = kivtest::logTexts(cap.take());
    dak_clear_containerinfoUpdate(&ui);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->userInfo, "owner=alice");
    // The three lines are matched as one string, so they must appear in member order with nothing
    // between them.
    EXPECT_NE(log.find("dak_dup_containerUserInfoUpdate: t->containerId is now :c1\n"
                       "dak_dup_containerUserInfoUpdate: t->clientName is now :svc\n"
                       "dak_dup_containerUserInfoUpdate: t->userInfo is now :owner=alice\n"),
              std::string::npos)
        << log;
    dak_free_containerinfoUpdate(u);

    EXPECT_EQ(dak_dup_hoststatechange(nullptr), nullptr);
    EXPECT_EQ(dak_dup_containerstatechg(nullptr), nullptr);
    EXPECT_EQ(dak_dup_containerUserInfoUpdate(nullptr), nullptr);
    EXPECT_EQ(dak_dup_allocreply(nullptr), nullptr);
    EXPECT_EQ(dak_dup_allocreclaim(nullptr), nullptr);
    dak_host host{};
    // With a null source the caller's destination comes back; with both null, as in the next line,
    // the result is null.
    EXPECT_EQ(dup_dak_host(&host, nullptr), &host);
    EXPECT_EQ(dup_dak_reclaim(nullptr, nullptr), nullptr);
    // A block from dak_malloc can be given back with plain free.
    void *block = dak_malloc(16);
    EXPECT_NE(block, nullptr);
    free(block);
}

TEST(Copies, MultiDimensionalGrantReclaimAndRecovery)
{
    // The second decision has no unit, so the copy functions meet a null member inside a decision
    // as well.
    kiv_allocreply_md *g = mdtest::allocReply("X", {mdtest::decision("d1", "X", "h1", mdtest::unitOf({2.0})),
                                                    mdtest::decision("d2", "X", "h2", nullptr)});
    g->text1 = dup("/c");
    g->hostAttrCount = 2;
    g->hostAttrs = mdtest::slots<kiv_hostattr_md>(
        {mdtest::hostAttrs({mdtest::attribute("arch", mdtest::stringValue("x86_64")),
                            mdtest::attribute("ncpus", mdtest::intValue(8))}),
         mdtest::hostAttrs({})});
    g->textCount = 1;
    g->texts = kivtest::dupArray({"note"});
    kiv_allocreply_md *copy = kiv_dup_allocreply_md(g);
    ASSERT_NE(copy, nullptr);

    // rr and rc are stack shells that borrow g and its decisions, and rc names its client with a
    // literal. They must not go to their release functions; freeing g once releases what they
    // point at.
    kiv_recoveryreply_md rr{1, &g};
    kiv_recoveryreply_md *rcopy = kiv_dup_recoveryreply_md(&rr);
    kiv_allocreclaim_md rc{g->decisionCount, g->decisions, const_cast<char *>("kivsc"), 3};
    kiv_allocreclaim_md *ccopy = kiv_dup_allocreclaim_md(&rc);
    // Released only after the three copies are taken, and before the checks, so the copies must
    // not lean on g, rr or rc.
    kiv_free_allocreply_md(g);

    EXPECT_STREQ(copy->clientName, "kivsc");
    ASSERT_EQ(copy->decisionCount, 2);
    EXPECT_STREQ(copy->decisions[1]->hostName, "h2");
    EXPECT_EQ(copy->decisions[0]->unit->values[0]->value.d, 2.0);
    ASSERT_EQ(copy->hostAttrCount, 2);
    ASSERT_EQ(copy->hostAttrs[0]->attributeCount, 2);
    EXPECT_STREQ(copy->hostAttrs[0]->attributes[0]->value.value.str, "x86_64");
    EXPECT_EQ(copy->hostAttrs[0]->attributes[1]->value.value.i, 8);
    EXPECT_EQ(copy->hostAttrs[1]->attributeCount, 0);
    EXPECT_STREQ(copy->texts[0], "note");
    kiv_free_allocreply_md(copy);

    ASSERT_NE(rcopy, nullptr);
    ASSERT_EQ(rcopy->allocationCount, 1);
    EXPECT_STREQ(rcopy->allocations[0]->decisions[0]->decisionId, "d1");
    kiv_free_recoveryreply_md(rcopy);
    ASSERT_NE(ccopy, nullptr);
    EXPECT_STREQ(ccopy->clientName, "kivsc");
    EXPECT_EQ(ccopy->reclaimType, 3);
    ASSERT_EQ(ccopy->decisionCount, 2);
    EXPECT_STREQ(ccopy->decisions[1]->decisionId, "d2");
    kiv_free_allocreclaim_md(ccopy);

    EXPECT_EQ(kiv_dup_allocreply_md(nullptr), nullptr);
    EXPECT_EQ(kiv_dup_allocreclaim_md(nullptr), nullptr);
    EXPECT_EQ(kiv_dup_recoveryreply_md(nullptr), nullptr);
    EXPECT_EQ(dup_kiv_hostattr(nullptr, nullptr), nullptr);
}

// The bytes a record codes to for the newest peer, record and pointer form alike.
template <auto Codec, class T>
std::string codedBytes(T *rec)
{
    // Some codecs work on the record and others on a pointer to it. For the second kind a local
    // pointer is passed by address, so the caller's own pointer is not exposed to the codec.
    if constexpr (std::is_same_v<kiv::XdrRecordOf<Codec>, T *>) {
        T *p = rec;
        return kivtest::hexOf(kivtest::encodeBody<Codec>(&p));
    } else {
        return kivtest::hexOf(kivtest::encodeBody<Codec>(rec));
    }
}

// The source is coded and released first, so that a member its copy shared with it
// is read after its release; then the copy must code to the same bytes.
template <auto Codec, class T, class Release>
void expectCodesAsItsSource(T *src, T *copy, Release release)
{
    const std::string want = codedBytes<Codec>(src);
    // The same release serves source and copy and gives back the record itself, so both have to be
    // heap blocks and not stack records.
    release(src);
    if (copy == nullptr) {
        // The source is already released at this point, so returning leaks nothing, while coding
        // or releasing a null copy is avoided.
        ADD_FAILURE() << "no copy";
        return;
    }
    EXPECT_EQ(codedBytes<Codec>(copy), want);
    release(copy);
}

template <class T>
T *blank()
{
    // Zeroed memory makes unset counts 0 and unset pointers null, which the copy and release
    // functions rely on for members a row leaves out. calloc matches the plain free in the rows
    // below.
    return static_cast<T *>(calloc(1, sizeof(T)));
}

dak_allocreclaim *reclaimEvent()
{
    auto *r = blank<dak_allocreclaim>();
    r->reclaimCount = 2;
    r->reclaims = static_cast<reclaim *>(calloc(2, sizeof(reclaim)));
    r->reclaims[0] = {dup("A1"), dup("why"), 2, static_cast<dak_host *>(calloc(2, sizeof(dak_host))), 0};
    // The extra strings stay null because comparing coded bytes could not tell whether they were
    // copied; the reclaim case above checks them by value.
    r->reclaims[0].hosts[0] = {dup("h1"), 3, nullptr, nullptr, nullptr, nullptr};
    r->reclaims[0].hosts[1] = {dup("h2"), 1, nullptr, nullptr, nullptr, nullptr};
    r->reclaims[1] = {dup("A2"), dup("all"), 0, nullptr, 1};
    r->clientName = dup("svc");
    r->reclaimType = 4;
    return r;
}

// A multi-dimensional decision with every member, its lingering group whole.
kiv_decision_md *fullDecisionMd(const char *id, const char *host)
{
    kiv_decision_md *d = mdtest::fullDecision(id, host);
    kiv_linger_md *g = d->linger;
    // These assignments release nothing, so they count on fullDecision leaving the members null.
    g->text2 = dup("g2");
    g->text3 = dup("g3");
    g->spec = specWithParts();
    g->nameCount = 2;
    g->names = kivtest::dupArray({"n1", "n2"});
    return d;
}

// Unlike the grant in the case above, both decisions are complete and both hosts have attributes,
// so the byte comparison covers string, integer and double values.
kiv_allocreply_md *grantMd(const char *allocId)
{
    kiv_allocreply_md *g = mdtest::allocReply(allocId, {fullDecisionMd("d1", "h1"), fullDecisionMd("d2", "h2")});
    g->text1 = dup("/c");
    g->hostAttrCount = 2;
    g->hostAttrs = mdtest::slots<kiv_hostattr_md>(
        {mdtest::hostAttrs({mdtest::attribute("arch", mdtest::stringValue("x86_64")),
                            mdtest::attribute("ncpus", mdtest::intValue(8))}),
         mdtest::hostAttrs({mdtest::attribute("load", mdtest::doubleValue(0.5))})});
    g->textCount = 2;
    g->texts = kivtest::dupArray({"note", "more"});
    return g;
}

void freeHostAttrMd(kiv_hostattr_md *h)
{
    // The release function takes an array of records, so the single record is placed in a one-slot
    // array first.
    auto **one = mdtest::slots<kiv_hostattr_md>({h});
    kiv_free_hostattr_array(one, 1, 1);
}

// Every copy function, each with a source whose every member is filled: the copy
// codes to the very bytes of its source.
TEST(Copies, EveryCopyCodesToItsSourcesBytes)
{
    // Some rows set the release word and do not put it back themselves; this restores it once the
    // last row is done.
    ReleaseWord keep;
    // Holds back what the copy functions log, such as the member lines of the user information
    // copy.
    kivtest::StderrCapture quiet;
    struct Row {
        const char *copy;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"dak_dup_hoststatechange",
         [] {
             auto *src = blank<hoststatechange>();
             *src = {dup("h1"), 2, dup("A1"), dup("t1"), dup("t2"), 9};
             // The copy is made while the arguments are evaluated, so it exists before
             // expectCodesAsItsSource releases the source. The rows below rely on the same order.
             expectCodesAsItsSource<xdr_hoststatechange>(src, dak_dup_hoststatechange(src),
                                                         dak_free_hoststatechange);
         }},
        {"dak_dup_containerstatechg",
         [] {
             auto *src = blank<containerstatechg>();
             *src = {dup("c1"), 5, dup("A1"), dup("t"), 1, 2, 3, 4, 5, 6, 4242, 1700000000};
             expectCodesAsItsSource<xdr_containerstatechg>(src, dak_dup_containerstatechg(src),
                                                           dak_free_containerstatechg);
         }},
        {"dak_dup_containerUserInfoUpdate",
         [] {
             auto *src = blank<containerUserInfoUpdate>();
             *src = {dup("c1"), dup("svc"), dup("owner=alice")};
             expectCodesAsItsSource<xdr_containerUserInfoUpdate>(src, dak_dup_containerUserInfoUpdate(src),
                                                                 dak_free_containerinfoUpdate);
         }},
        {"dak_dup_allocreclaim",
         [] {
             dak_allocreclaim *src = reclaimEvent();
             expectCodesAsItsSource<xdr_dak_allocreclaim>(src, dak_dup_allocreclaim(src), dak_free_allocreclaim);
         }},
        {"dup_dak_reclaim",
         [] {
             dak_allocreclaim *event = reclaimEvent();
             auto *src = blank<reclaim>();
             // Moves the first reclaim out of the event, and the blank one into its place. The
             // event still counts two reclaims, so its release finds an empty record there and
             // leaves the moved strings alone.
             std::swap(*src, event->reclaims[0]);
             dak_free_allocreclaim(event);
             auto *dst = blank<reclaim>();
             // This function fills a record the caller provides and returns that same pointer,
             // unlike the dak_dup_ functions, which allocate the copy.
             EXPECT_EQ(dup_dak_reclaim(dst, src), dst);
             // The clear function releases the members and returns the record, so the block itself
             // still has to be freed.
             expectCodesAsItsSource<xdr_reclaim>(src, dst, [](reclaim *r) { free(dak_clear_reclaim(r)); });
         }},
        {"dak_dup_allocreply",
         [] {
             // Set explicitly because this release carries lingering groups; with an older one the
             // copy would hold none and the row would compare less.
             dak_header_version = 0x30200;
             allocreply *src = grant({linger("g1", true), linger("g2", true)});
             expectCodesAsItsSource<xdr_allocreply>(src, dak_dup_allocreply(src), dak_free_allocreply);
         }},
        // An older peer carries no lingering groups; the copy leaves them out and
        // still codes to its source's bytes for that release.
        {"dak_dup_allocreply at release 0x10205",
         [] {
             dak_header_version = 0x10205;
             allocreply *src = grant({linger("g1", true)});
             allocreply *copy = dak_dup_allocreply(src);
             // Inside the lambda a failed ASSERT ends only this row, and the loop goes on to the
             // next.
             ASSERT_NE(copy, nullptr);
             EXPECT_EQ(copy->lingerCount, 0);
             expectCodesAsItsSource<xdr_allocreply>(src, copy, dak_free_allocreply);
         }},
        {"dup_dak_host",
         [] {
             auto *src = blank<dak_host>();
             *src = {dup("h1"), 2, dup("e1"), dup("e2"), dup("e3"), dup("e4")};
             auto *dst = blank<dak_host>();
             EXPECT_EQ(dup_dak_host(dst, src), dst);
             expectCodesAsItsSource<xdr_dak_host>(src, dst, [](dak_host *h) { free(dak_clear_host(h)); });
         }},
        {"dup_dak_hostattr",
         [] {
             allocreply *g = grant({});
             auto *src = blank<dak_hostattr>();
             // The same exchange as for the reclaim: the two attributes of h1 move to src, and the
             // grant is released with a blank entry in their place.
             std::swap(*src, g->hostAttrs[0]);
             dak_free_allocreply(g);
             auto *dst = blank<dak_hostattr>();
             EXPECT_EQ(dup_dak_hostattr(dst, src), dst);
             expectCodesAsItsSource<xdr_dak_hostattr>(src, dst,
                                                      [](dak_hostattr *a) { free(dak_clear_hostattr(a)); });
         }},
        {"copyDakAttr",
         [] {
             // One pass with a string, which the copy must duplicate, and one with a plain number.
             // 1LL << 40 is 1099511627776, so a copy cut to 32 bits would come out as 0.
             for (bool text : {true, false}) {
                 auto *src = blank<dak_value>();
                 src->type = text ? DAK_VALUE_STRING : DAK_VALUE_INT64;
                 if (text)
                     src->value.str = dup("x86_64");
                 else
                     src->value.ll = 1LL << 40;
                 auto *dst = blank<dak_value>();
                 EXPECT_EQ(copyDakAttr(dst, src), dst);
                 expectCodesAsItsSource<xdr_dak_value>(src, dst, [](dak_value *v) {
                     // The string is freed only when the type says there is one; for the integer
                     // the same storage is not a pointer.
                     if (v->type == DAK_VALUE_STRING)
                         free(v->value.str);
                     free(v);
                 });
             }
         }},
        {"dup_dak_linger",
         [] {
             dak_linger *src = linger("g1", true);
             auto *dst = blank<dak_linger>();
             if (dup_dak_linger(dst, src) != 0) {  // dst is released then
                 ADD_FAILURE() << "no copy";
                 dak_free_linger(src);
                 return;
             }
             expectCodesAsItsSource<xdr_dak_linger>(src, dst, dak_free_linger);
         }},
        {"kiv_dup_allocreply_md",
         [] {
             kiv_allocreply_md *src = grantMd("X");
             expectCodesAsItsSource<xdr_kiv_allocreply_md>(src, kiv_dup_allocreply_md(src), kiv_free_allocreply_md);
         }},
        {"dup_kiv_hostattr",
         [] {
             kiv_hostattr_md *src = mdtest::hostAttrs({mdtest::attribute("arch", mdtest::stringValue("x86_64")),
                                                       mdtest::attribute("load", mdtest::doubleValue(0.5))});
             auto *dst = blank<kiv_hostattr_md>();
             EXPECT_EQ(dup_kiv_hostattr(dst, src), dst);
             expectCodesAsItsSource<xdr_kiv_hostattr_md>(src, dst, freeHostAttrMd);
         }},
        {"kiv_dup_allocreclaim_md",
         [] {
             auto *src = blank<kiv_allocreclaim_md>();
             src->decisionCount = 2;
             src->decisions = mdtest::slots({fullDecisionMd("d1", "h1"), fullDecisionMd("d2", "h2")});
             // Duplicated here, unlike the literal in the borrowed reclaim of the earlier case,
             // because this record goes to its release function.
             src->clientName = dup("kivsc");
             src->reclaimType = 3;
             expectCodesAsItsSource<xdr_kiv_allocreclaim_md>(src, kiv_dup_allocreclaim_md(src),
                                                             kiv_free_allocreclaim_md);
         }},
        {"kiv_dup_recoveryreply_md",
         [] {
             auto *src = blank<kiv_recoveryreply_md>();
             src->allocationCount = 2;
             // Two whole grants with different ids, so that mixing them up or copying the first
             // one twice changes the bytes.
             src->allocations = mdtest::slots({grantMd("X"), grantMd("Y")});
             expectCodesAsItsSource<xdr_kiv_recoveryreply_md>(src, kiv_dup_recoveryreply_md(src),
                                                              kiv_free_recoveryreply_md);
         }},
    };
    for (const Row &row : rows) {
        // Names the copy function in the message of a failed check, since the rows share the same
        // comparison.
        SCOPED_TRACE(row.copy);
        row.check();
    }
}

// A lingering group its holder marked to keep is copied without the mark: the copy
// releases its own group with its decision.
TEST(Copies, AKeptLingeringGroupIsCopiedWithoutTheMark)
{
    kiv_allocreply_md *src = grantMd("X");
    kiv_linger_md *g = src->decisions[0]->linger;
    // The mark is a bit inside number1 itself, next to the group's own value 3. The copy has to
    // clear that bit and keep the rest, which is why exactly 3 is expected below.
    g->number1 = static_cast<int>(static_cast<unsigned>(g->number1) | KIV_LINGER_KEEP);
    kiv_allocreply_md *copy = kiv_dup_allocreply_md(src);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->decisions[0]->linger, nullptr);
    EXPECT_NE(copy->decisions[0]->linger, g);
    EXPECT_EQ(copy->decisions[0]->linger->number1, 3);
    // Released while the source still stands; the copy's group is its own, so g is untouched and
    // can be used afterwards.
    kiv_free_allocreply_md(copy);
    // The source's holder releases its kept group itself.
    src->decisions[0]->linger = nullptr;
    g->number1 = 3;
    free_kiv_linger_md(&g);
    kiv_free_allocreply_md(src);
}

// A container record with a container spec: its copy survives the source, and a
// linger information record holding a linger is released whole.
TEST(Copies, ContainerCopyAndLingerInformationRelease)
{
    auto *src = static_cast<dak_container_t *>(calloc(1, sizeof(dak_container_t)));
    src->containerId = dup("c1");
    src->spec = specWithParts();
    dak_container_t *copy = dak_dup_container(src);
    // The spec, with its cgroup and docker parts, is gone from the source before the copy is read,
    // so a part shared between them would be caught here.
    dak_free_container(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->containerId, "c1");
    ASSERT_NE(copy->spec, nullptr);
    EXPECT_STREQ(copy->spec->cgroup->path, "/kiv/a1");
    EXPECT_STREQ(copy->spec->docker->dockerContainers[0].name, "web");
    dak_free_container(copy);

    auto *info = static_cast<dak_lingerinfo *>(calloc(1, sizeof(dak_lingerinfo)));
    info->text = dup("idle");
    info->nameCount = 1;
    info->names = kivtest::dupArray({"n"});
    // The record takes the group over, spec included. Nothing is checked afterwards; the case
    // relies on ASan to report a part released twice or left behind.
    info->linger = linger("g", true);
    dak_free_lingerinfo(info);
    // Releasing a null record is allowed and does nothing.
    dak_free_lingerinfo(nullptr);
}

}  // namespace
