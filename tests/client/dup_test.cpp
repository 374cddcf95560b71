// Deep copies of event records: every copy outlives its source (ASan catches a shared
// pointer once the source is freed first) and is released by its record's release
// function; what a copy leaves out and how it ends when a part cannot be copied.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/dakdup.h"
#include "client/libmem.h"
#include "tests/support/daemon_log_env.h"
#include "tests/wire/md_support.h"
#include "wire/containerspec.h"
#include "wire/docker.h"

namespace {

using kivtest::dup;

// Restores the release word a case changes.
struct ReleaseWord {
    unsigned saved = dak_header_version;
    ~ReleaseWord() { dak_header_version = saved; }
};

dak_container_spec *specWithParts()
{
    dak_container_spec *s = dak_create_containerSpec();
    s->command = dup("/bin/svc");
    s->containerType = dup("cgroups");
    s->cgroup = dak_create_cgropus(1);
    s->cgroup->path = dup("/kiv/a1");
    s->cgroup->CPULimit = 2;
    s->cgroup->diskLimitDevIDs[0] = dup("8:0");
    s->cgroup->diskLimitOperation[0] = dup("read");
    s->cgroup->diskLimitBps[0] = 4096;
    s->docker = dak_create_docker();
    s->docker->networkType = dup("bridge");
    s->docker->dockerContainers = static_cast<dak_dockerContainer *>(calloc(1, sizeof(dak_dockerContainer)));
    dak_dockerContainer *c = dak_init_dockerContainer(&s->docker->dockerContainers[0]);
    c->name = dup("web");
    c->evntNum = 2;
    c->EnvVariables = kivtest::dupArray({"X=1", ""});
    s->dockerContainerNum = 1;
    return s;
}

dak_linger *linger(const char *text, bool withSpec)
{
    auto *l = static_cast<dak_linger *>(calloc(1, sizeof(dak_linger)));
    l->number1 = 7;
    l->text1 = dup(text);
    l->text3 = dup("left out");
    l->tagCount = 1;
    l->tags = static_cast<dak_lingertag **>(calloc(1, sizeof(dak_lingertag *)));
    l->tags[0] = static_cast<dak_lingertag *>(calloc(1, sizeof(dak_lingertag)));
    l->tags[0]->tag1 = dup("t1");
    l->tags[0]->tag2 = dup("t2");
    l->nameCount = 1;
    l->names = kivtest::dupArray({"n1"});
    l->spec = withSpec ? specWithParts() : nullptr;
    return l;
}

// A grant of h1 (a string and a double attribute) and h2 with the given lingers.
allocreply *grant(std::initializer_list<dak_linger *> lingers)
{
    auto *g = static_cast<allocreply *>(calloc(1, sizeof(allocreply)));
    g->allocId = dup("A1");
    g->text1 = dup("/c");
    g->hostCount = 2;
    g->hosts = static_cast<dak_host *>(calloc(2, sizeof(dak_host)));
    g->hosts[0] = {dup("h1"), 2, dup("extra"), nullptr, nullptr, nullptr};
    g->hosts[1] = {dup("h2"), 1, nullptr, nullptr, nullptr, nullptr};
    g->hostAttrs = static_cast<dak_hostattr *>(calloc(2, sizeof(dak_hostattr)));
    g->hostAttrs[0].count = 2;
    g->hostAttrs[0].attrs = static_cast<dak_attribute *>(calloc(2, sizeof(dak_attribute)));
    g->hostAttrs[0].attrs[0].name = dup("arch");
    g->hostAttrs[0].attrs[0].value.type = DAK_VALUE_STRING;
    g->hostAttrs[0].attrs[0].value.value.str = dup("x86_64");
    g->hostAttrs[0].attrs[1].name = dup("load");
    g->hostAttrs[0].attrs[1].value.type = DAK_VALUE_DOUBLE;
    g->hostAttrs[0].attrs[1].value.value.d = 0.25;
    g->text2 = dup("tail");
    g->lingerCount = static_cast<int>(lingers.size());
    g->lingers = static_cast<dak_linger **>(calloc(lingers.size() + 1, sizeof(dak_linger *)));
    int i = 0;
    for (dak_linger *l : lingers)
        g->lingers[i++] = l;
    return g;
}

TEST(Copies, GrantCopyOwnsHostsAttributesAndLingers)
{
    ReleaseWord keep;
    allocreply *src = grant({linger("g1", true), linger("g2", true)});
    allocreply *copy = dak_dup_allocreply(src);
    dak_free_allocreply(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->allocId, "A1");
    EXPECT_STREQ(copy->text2, "tail");
    ASSERT_EQ(copy->hostCount, 2);
    EXPECT_STREQ(copy->hosts[1].hostName, "h2");
    EXPECT_EQ(copy->hosts[0].slots, 2);
    EXPECT_EQ(copy->hosts[0].extra1, nullptr);  // the later host strings are left out
    ASSERT_EQ(copy->hostAttrs[0].count, 2);
    EXPECT_STREQ(copy->hostAttrs[0].attrs[0].value.value.str, "x86_64");
    EXPECT_EQ(copy->hostAttrs[0].attrs[1].value.value.d, 0.25);
    EXPECT_EQ(copy->hostAttrs[1].count, 0);
    ASSERT_EQ(copy->lingerCount, 2);
    const dak_linger *l = copy->lingers[1];
    EXPECT_STREQ(l->text1, "g2");
    EXPECT_EQ(l->number1, 7);
    EXPECT_EQ(l->text3, nullptr);
    EXPECT_STREQ(l->tags[0]->tag2, "t2");
    EXPECT_STREQ(l->names[0], "n1");
    // The specification is copied by its own rules: the cgroup part goes with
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
    struct Case {
        const char *name;
        unsigned release;
        bool secondHasSpec;
        int lingers;
    };
    for (const Case &c : {Case{"old release", 0x10205, true, 0}, Case{"load value", 0x30200, true, 3},
                          Case{"no specification", 0x30200, false, 1}}) {
        SCOPED_TRACE(c.name);
        dak_header_version = c.release;
        allocreply *src = grant({linger("g1", true), linger("g2", c.secondHasSpec), linger("g3", true)});
        allocreply *copy = dak_dup_allocreply(src);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->lingerCount, c.lingers);
        EXPECT_EQ(copy->hostCount, 2);
        dak_free_allocreply(src);
        dak_free_allocreply(copy);
    }
    // A group without specification frees the destination it was given.
    dak_linger *src = linger("g", false);
    auto *dst = static_cast<dak_linger *>(calloc(1, sizeof(dak_linger)));
    EXPECT_EQ(dup_dak_linger(dst, src), -1);
    EXPECT_EQ(dup_dak_linger(nullptr, src), -1);
    dak_free_linger(src);
    dak_free_linger(nullptr);
}

TEST(Copies, ReclaimCopyLeavesTheClientNameOut)
{
    auto *src = static_cast<dak_allocreclaim *>(calloc(1, sizeof(dak_allocreclaim)));
    src->reclaimCount = 2;
    src->reclaims = static_cast<reclaim *>(calloc(2, sizeof(reclaim)));
    src->reclaims[0] = {dup("A1"), dup("t"), 1, static_cast<dak_host *>(calloc(1, sizeof(dak_host))), 0};
    src->reclaims[0].hosts[0].hostName = dup("h1");
    src->reclaims[0].hosts[0].slots = 3;
    src->reclaims[1] = {dup("A2"), nullptr, 0, nullptr, 1};
    src->clientName = dup("svc");
    src->reclaimType = 4;
    dak_allocreclaim *copy = dak_dup_allocreclaim(src);
    dak_free_allocreclaim(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->clientName, nullptr);
    EXPECT_EQ(copy->reclaimType, 4);
    ASSERT_EQ(copy->reclaimCount, 2);
    EXPECT_STREQ(copy->reclaims[0].hosts[0].hostName, "h1");
    EXPECT_EQ(copy->reclaims[0].hosts[0].slots, 3);
    EXPECT_EQ(copy->reclaims[1].text1, nullptr);
    EXPECT_EQ(copy->reclaims[1].reclaimScope, 1);
    dak_free_allocreclaim(copy);
}

TEST(Copies, StateChangesAndUserInfo)
{
    hoststatechange hs{dup("h1"), 2, dup("A1"), nullptr, dup("t2"), 9};
    hoststatechange *h = dak_dup_hoststatechange(&hs);
    dak_clear_hoststatechange(&hs);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->hostName, "h1");
    EXPECT_EQ(h->text1, nullptr);
    EXPECT_STREQ(h->text2, "t2");
    EXPECT_EQ(h->number, 9);
    dak_free_hoststatechange(h);

    containerstatechg cs{dup("c1"), 5, dup("A1"), dup("t"), 1, 2, 3, 4, 5, 6, 4242, 1700000000};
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
    kivtest::StderrCapture cap;
    containerUserInfoUpdate *u = dak_dup_containerUserInfoUpdate(&ui);
    std::string log = kivtest::logTexts(cap.take());
    dak_clear_containerinfoUpdate(&ui);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->userInfo, "owner=alice");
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
    EXPECT_EQ(dup_dak_host(&host, nullptr), &host);
    EXPECT_EQ(dup_dak_reclaim(nullptr, nullptr), nullptr);
    void *block = dak_malloc(16);
    EXPECT_NE(block, nullptr);
    free(block);
}

TEST(Copies, MultiDimensionalGrantReclaimAndRecovery)
{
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

    kiv_recoveryreply_md rr{1, &g};
    kiv_recoveryreply_md *rcopy = kiv_dup_recoveryreply_md(&rr);
    kiv_allocreclaim_md rc{g->decisionCount, g->decisions, const_cast<char *>("kivsc"), 3};
    kiv_allocreclaim_md *ccopy = kiv_dup_allocreclaim_md(&rc);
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

// A container record with a specification: its copy survives the source, and a
// linger information record holding a linger is released whole.
TEST(Copies, ContainerCopyAndLingerInformationRelease)
{
    auto *src = static_cast<dak_container_t *>(calloc(1, sizeof(dak_container_t)));
    src->containerId = dup("c1");
    src->spec = specWithParts();
    dak_container_t *copy = dak_dup_container(src);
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
    info->linger = linger("g", true);
    dak_free_lingerinfo(info);
    dak_free_lingerinfo(nullptr);
}

}  // namespace
