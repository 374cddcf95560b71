// Container requests and their batching, against the scripted master: the start
// request's checks and defaults, the sorted container list, the modify request's
// cgroup copy, and batches with interleaved events and failing combined replies.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "client/dakcontainer.h"
#include "tests/client/peer.h"
#include "tests/support/daemon_log_env.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::Message;
using clienttest::frame;


std::string startReply(const char *id)
{
    return Body().s(id).i(0).i(0).i(0).i(0).i(0);
}

// The start request a test sends: allocation A1 on h1, a command, no limits.
struct StartReq {
    StartReq()
    {
        spec = dak_create_containerSpec();
        spec->command = strdup("run.sh");
        req.allocId = const_cast<char *>("A1");
        req.hostName = const_cast<char *>("h1");
        req.tag = const_cast<char *>("web.1");
        req.spec = spec;
    }
    ~StartReq() { dak_free_containerSpec(spec); }
    dak_container_start_req req{};
    dak_container_spec *spec;
};

// Decodes a start request the way the master does.
dak_container_start_req *decodeStart(const Message &m)
{
    dak_container_start_req *r = nullptr;
    XDR x;
    xdrmem_create(&x, const_cast<char *>(m.body.data()), static_cast<u_int>(m.body.size()), XDR_DECODE);
    struct header h = m.hdr;
    EXPECT_TRUE(xdr_dak_container_start_req(&x, &r, &h));
    xdr_destroy(&x);
    return r;
}

// The messages inside a combined request body.
std::vector<Message> split(const std::string &body)
{
    std::vector<Message> out;
    size_t at = 0;
    while (at + DAK_HEADER_LEN <= body.size()) {
        Message m;
        XDR x;
        xdrmem_create(&x, const_cast<char *>(body.data() + at), DAK_HEADER_LEN, XDR_DECODE);
        EXPECT_TRUE(xdr_header(&x, &m.hdr));
        xdr_destroy(&x);
        at += DAK_HEADER_LEN;
        m.body = body.substr(at, static_cast<size_t>(m.hdr.length));
        at += static_cast<size_t>(m.hdr.length);
        out.push_back(m);
    }
    EXPECT_EQ(at, body.size());
    return out;
}

TEST(StartContainer, ChecksDefaultsAndDirectReply)
{
    clienttest::Session s;
    std::vector<dak_container_start_req *> seen;
    dak_handle_t *h = s.open([&](Conn &c) {
        for (int i = 0; i < 2; i++) {
            Message m = c.expect(14);
            seen.push_back(decodeStart(m));
            c.send(15, 0, startReply(i == 0 ? "7" : "8"));
        }
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);

    // Refused before anything is sent.
    struct Case {
        const char *name;
        void (*spoil)(StartReq &);
    } refused[] = {
        {"soft limit -2", [](StartReq &r) { r.spec->rlimits[0].soft = -2; }},
        {"last soft limit -5", [](StartReq &r) { r.spec->rlimits[DAK_RLIMIT_NUM - 1].soft = -5; }},
        {"no host", [](StartReq &r) { r.req.hostName = nullptr; }},
        {"no allocation", [](StartReq &r) { r.req.allocId = nullptr; }},
        {"no specification", [](StartReq &r) { r.req.spec = nullptr; }},
        {"empty command", [](StartReq &r) { r.spec->command[0] = '\0'; }},
    };
    for (const Case &k : refused) {
        StartReq r;
        k.spoil(r);
        char *id = nullptr;
        dak_errno = 0;
        EXPECT_EQ(dak_startcontainer(h, &r.req, &id), -1) << k.name;
        EXPECT_EQ(dak_errno, 1) << k.name;
        EXPECT_EQ(id, nullptr) << k.name;
    }

    // Graceful shutdown with no wait period: 120, kept in the caller's record;
    // the body carries no impersonation user without 0x200.
    StartReq grace;
    grace.req.flags = 0x1;
    grace.req.optionText = const_cast<char *>("carol");
    grace.req.reservedInt = 9;
    char *id = nullptr;
    ASSERT_EQ(dak_startcontainer(h, &grace.req, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "7");
    free(id);
    EXPECT_EQ(grace.spec->controlWaitPeriod, 120);

    // Docker containers: the docker controller runs, whatever command was given.
    StartReq docker;
    docker.spec->docker = static_cast<dak_docker *>(calloc(1, sizeof(dak_docker)));
    docker.spec->dockerContainerNum = 0;  // no container: the command stays
    docker.req.flags = DAK_START_OPTION_TEXT;
    docker.req.optionText = const_cast<char *>("carol");
    ASSERT_EQ(dak_startcontainer(h, &docker.req, &id), 0) << dak_errno;
    free(id);
    EXPECT_STREQ(docker.spec->command, "run.sh");
    EXPECT_EQ(docker.spec->controlWaitPeriod, 0);
    dak_close(h);
    s.h = nullptr;
    s.finish();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]->spec->controlWaitPeriod, 120);
    EXPECT_STREQ(seen[0]->tag, "web.1");
    EXPECT_EQ(seen[0]->optionText, nullptr);
    EXPECT_EQ(seen[0]->reservedInt, 0);
    EXPECT_STREQ(seen[1]->optionText, "carol");
    for (auto *r : seen)
        dak_free_containerStartReq(r);
}

TEST(StartContainer, DockerContainersGetTheControllerCommand)
{
    StartReq r;
    r.spec->docker = static_cast<dak_docker *>(calloc(1, sizeof(dak_docker)));
    r.spec->dockerContainerNum = 1;
    kivtest::StderrCapture cap;
    EXPECT_TRUE(kiv::checkStartReq(&r.req));
    std::string log = kivtest::logTexts(cap.take());
    EXPECT_STREQ(r.spec->command, "python $KIV_SERVERDIR/kivdocker/dockercontroller.py");
    EXPECT_NE(log.find("checkStartReq(): set activity command for activity with Docker container defined"),
              std::string::npos)
        << log;
    r.spec->dockerContainerNum = 0;
    free(r.spec->docker);
    r.spec->docker = nullptr;
}

TEST(ContainerInfo, SortedEmptyIdFirstThenByLength)
{
    const char *ids[] = {"10", "9", "100", ""};
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(18);
        c.send(19, 0, Body().with([&](XDR *x) {
            dak_container_t cs[4]{};
            for (int i = 0; i < 4; i++)
                cs[i].containerId = const_cast<char *>(ids[i]);
            dak_container_info_reply r{4, cs};
            struct header hh;
            initheader(&hh);
            return xdr_dak_container_info_reply(x, &r, &hh) != 0;
        }));
        c.expect(18);
        c.send(19, 4, "");
    });
    ASSERT_NE(h, nullptr);
    dak_container_info_reply reply{};
    ASSERT_EQ(dak_containerinfo(h, &reply), 0) << dak_errno;
    ASSERT_EQ(reply.containerCount, 4);
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++)
        got.push_back(reply.containers[i].containerId ? reply.containers[i].containerId : "");
    EXPECT_EQ(got, (std::vector<std::string>{"", "9", "10", "100"}));
    dak_clear_containerInfoReply(&reply);
    EXPECT_EQ(dak_containerinfo(h, &reply), -1);
    EXPECT_EQ(dak_errno, 4);
    EXPECT_EQ(dak_containerinfo(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
}

TEST(ModifyContainer, CgroupCopyAndChecks)
{
    dak_container_modify_req *sent = nullptr;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        Message m = c.expect(360);
        XDR x;
        xdrmem_create(&x, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
        EXPECT_TRUE(xdr_dak_container_modify_req(&x, &sent, &m.hdr));
        xdr_destroy(&x);
        c.send(361, 0, Body().s(""));
        c.expect(360);
        c.send(361, 36, "");
    });
    ASSERT_NE(h, nullptr);
    dak_cgroups *cg = dak_create_cgropus(1);
    cg->path = strdup("/kiv/c1");
    cg->cpuQutaUs = 50000;
    cg->memoryLimit = 1 << 20;
    cg->diskLimitBps[0] = 4096;
    cg->diskLimitDevIDs[0] = strdup("8:0");
    cg->diskLimitOperation[0] = strdup("read");
    dak_container_modify_req req{};
    req.flags = DAK_MODIFY_CGROUP;
    req.containerType = const_cast<char *>("cgroups");
    kivtest::StderrCapture cap;
    EXPECT_EQ(dak_modifyContainer(h, &req), -1);  // no id
    EXPECT_EQ(dak_errno, 1);
    req.container_id = const_cast<char *>("7");
    EXPECT_EQ(dak_modifyContainer(h, &req), -1);  // flag 1 without limits
    EXPECT_EQ(dak_errno, 1);
    req.cgroup = cg;
    EXPECT_EQ(dak_modifyContainer(h, &req), 0) << dak_errno;
    EXPECT_EQ(dak_modifyContainer(h, &req), -1);
    EXPECT_EQ(dak_errno, 36);
    std::string log = kivtest::logTexts(cap.take());
    EXPECT_NE(log.find("dak_modifyContainer(): Entering \n"), std::string::npos) << log;
    EXPECT_NE(log.find("dak_modifyContainer(): mmodifyReq's container_id, containerType or cgroup is NULL"),
              std::string::npos);
    EXPECT_NE(log.find("dak_modifyContainer(): dakerrno:  36  "), std::string::npos) << log;
    s.finish();
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(sent->cgroup, nullptr);
    EXPECT_STREQ(sent->cgroup->path, "/kiv/c1");
    EXPECT_EQ(sent->cgroup->memoryLimit, 1 << 20);
    EXPECT_EQ(sent->cgroup->diskLimitBps[0], 4096);
    EXPECT_STREQ(sent->cgroup->diskLimitDevIDs[0], "8:0");
    EXPECT_EQ(sent->cgroup->cpuQutaUs, 0);  // the copy keeps its own quota
    EXPECT_EQ(cg->cpuQutaUs, 50000);        // the caller's record is untouched
    xdr_free(reinterpret_cast<xdrproc_t>(+[](XDR *x, dak_container_modify_req **r) {
                 return xdr_dak_container_modify_req(x, r, nullptr);
             }),
             reinterpret_cast<char *>(&sent));
    dak_free_ActivitySpecContainerCG(cg);
}

TEST(DupCgroups, SameDiskCountOnlyAndQuotaKept)
{
    dak_cgroups *src = dak_create_cgropus(3);
    dak_cgroups *two = dak_create_cgropus(2);
    src->CPULimit = 2;
    src->NetworkClassID = strdup("0x10001");
    EXPECT_EQ(dup_cgroups(two, src), -1);
    EXPECT_EQ(two->CPULimit, -1);
    EXPECT_EQ(two->NetworkClassID, nullptr);
    dak_cgroups *three = dak_create_cgropus(3);
    int64_t quota = three->cpuQutaUs;
    src->cpuQutaUs = 777;
    ASSERT_EQ(dup_cgroups(three, src), 0);
    EXPECT_EQ(three->cpuQutaUs, quota);
    EXPECT_EQ(three->CPULimit, 2);
    EXPECT_STREQ(three->NetworkClassID, "0x10001");
    EXPECT_EQ(dup_cgroups(nullptr, src), -1);
    EXPECT_EQ(dup_cgroups(three, nullptr), -1);
    for (auto *c : {src, two, three})
        dak_free_ActivitySpecContainerCG(c);
}

// A batch of three starts, and what the scripted master answers to op 206.
struct BatchCase {
    const char *name;
    int combinedStatus;
    bool interleave;     // a pushed state change between the second and third reply
    bool endOnPushed;    // the combined reply ends on a pushed message
    int rc;
    int err;
    std::vector<int> statuses;  // the second start is refused with 20
};

TEST(Batch, ThreeStartsInOneMessage)
{
    const BatchCase cases[] = {
        {"plain", 0, false, false, 0, 0, {0, 20, 0}},
        {"interleaved event", 0, true, false, 0, 0, {0, 20, 0}},
        {"combined status 5", 5, false, false, 0, 0, {5, 5, 5}},
        {"reply ends on a pushed message", 0, false, true, -1, 13, {}},
    };
    for (const BatchCase &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Message> inside;
        clienttest::Session s;
        dak_handle_t *h = s.open([&](Conn &c) {
            Message m = c.expect(206);
            inside = split(m.body);
            std::string body;
            const char *ids[] = {"21", "22", "23"};
            for (int i = 0; i < 3 && k.combinedStatus == 0; i++) {
                if (i == 2 && k.interleave)
                    body += frame(51, 0, clienttest::containerStateBody("99"));
                if (i == 2 && k.endOnPushed) {
                    body += frame(51, 0, clienttest::containerStateBody("99"));
                    break;
                }
                body += frame(15, i == 1 ? 20 : 0, i == 1 ? std::string() : startReply(ids[i]));
            }
            c.send(207, k.combinedStatus, body);
        });
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(dak_usetls(h), 0);
        ASSERT_EQ(dak_startchunk(h), 0);
        StartReq reqs[3];
        for (auto &r : reqs) {
            char *id = nullptr;
            dak_errno = 0;
            EXPECT_EQ(dak_startcontainer(h, &r.req, &id), -1);
            EXPECT_EQ(dak_errno, 118);
            EXPECT_EQ(id, nullptr);
        }
        dak_chunkret_t **rets = nullptr;
        int n = 0;
        dak_errno = 0;
        EXPECT_EQ(dak_endchunk(h, &rets, &n), k.rc);
        s.finish();
        ASSERT_EQ(inside.size(), 3u);
        for (auto &m : inside)
            EXPECT_EQ(m.hdr.operation, 14);
        if (k.rc != 0) {
            EXPECT_EQ(dak_errno, k.err);
        } else {
            ASSERT_EQ(n, 3);
            std::vector<int> statuses;
            for (int i = 0; i < n; i++) {
                statuses.push_back(rets[i]->status);
                EXPECT_EQ(rets[i]->apiTag, reinterpret_cast<void *>(&dak_startcontainer));
            }
            EXPECT_EQ(statuses, k.statuses);
            if (k.combinedStatus == 0) {
                EXPECT_STREQ(rets[0]->data, "21");
                EXPECT_EQ(rets[1]->data, nullptr);
                EXPECT_STREQ(rets[2]->data, "23");
            }
            dak_freechunkrets(rets, n);
        }
        EXPECT_EQ(clienttest::queuedCodes(h).size(), k.interleave ? 1u : 0u);
        // The batch is closed whatever its outcome.
        EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
        EXPECT_EQ(dak_errno, 119);
    }
}

TEST(Batch, MixedCallsAndBatchState)
{
    std::vector<Message> inside;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        Message m = c.expect(206);
        inside = split(m.body);
        c.send(207, 0, frame(17, 0, Body().s("")) + frame(361, 0, Body().s("")) + frame(15, 0, "junk"));
    });
    ASSERT_NE(h, nullptr);
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    EXPECT_EQ(dak_startchunk(h), -1);
    EXPECT_EQ(dak_errno, 117);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 117);
    ASSERT_EQ(dak_usetls(h), 0);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 119);
    EXPECT_EQ(addChunkItem(h, nullptr, 0, nullptr, 118, nullptr, 15), -1);
    EXPECT_EQ(dak_errno, 119);
    ASSERT_EQ(dak_startchunk(h), 0);
    EXPECT_EQ(dak_startchunk(h), -1);
    EXPECT_EQ(dak_errno, 119);

    dak_container_signal_req sig{const_cast<char *>("21"), SIGTERM, 0};
    EXPECT_EQ(dak_signalcontainer(h, &sig), -1);
    EXPECT_EQ(dak_errno, 118);
    dak_container_modify_req mod{};
    mod.container_id = const_cast<char *>("21");
    EXPECT_EQ(dak_modifyContainer(h, &mod), -1);
    EXPECT_EQ(dak_errno, 118);
    StartReq start;
    EXPECT_EQ(dak_startcontainer(h, &start.req, nullptr), -1);
    EXPECT_EQ(dak_errno, 118);
    ASSERT_EQ(dak_endchunk(h, &rets, &n), 0) << dak_errno;
    s.finish();
    ASSERT_EQ(inside.size(), 3u);
    EXPECT_EQ(inside[0].hdr.operation, 16);
    EXPECT_EQ(inside[1].hdr.operation, 360);
    EXPECT_EQ(inside[2].hdr.operation, 14);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(rets[0]->apiTag, reinterpret_cast<void *>(&dak_signalcontainer));
    EXPECT_EQ(rets[1]->apiTag, reinterpret_cast<void *>(&dak_modifyContainer));
    EXPECT_EQ(rets[0]->status, 0);
    EXPECT_EQ(rets[0]->data, nullptr);
    EXPECT_EQ(rets[2]->status, 3);  // its reply body does not decode
    dak_freechunkrets(rets, n);
    // An empty batch is closed and fails.
    ASSERT_EQ(dak_startchunk(h), 0);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 119);
}

}  // namespace
