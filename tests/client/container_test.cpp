// Container requests and their batching: against the stand-in for the main road
// (checks, direct starts and signals, the limits of a modify request, batches with
// their fault modes), against the
// scripted master for what the stand-in cannot show (the body as it travels, the
// sorted list of given ids, the modify request's cgroup copy, host control, combined
// replies that end on a pushed message or do not decode).
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client/dakalloc.h"
#include "client/dakcontainer.h"
#include "tests/client/peer.h"
#include "tests/client/simsession.h"
#include "tests/support/daemon_log_env.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::Message;
using clienttest::frame;


// Exercises start, signal, modify, list and host control calls, alone and in batches. SimSession
// tests mostly get their handle from standInClient, which also obtains allocation A1, and then
// check the results against the simulator's counters and dump. Session tests pass open a lambda
// that plays the master through expect and send, and they call finish before reading what that
// lambda captured. In a batch, dak_usetls and dak_startchunk come first, each queued call returns
// -1 with dak_errno 118, and dak_endchunk sends one message 206 and hands back a result per call.
std::string startReply(const char *id)
{
    return Body().s(id).i(0).i(0).i(0).i(0).i(0);
}

// The start request a test sends: allocation A1 on h1, a command, no limits.
struct StartReq {
    // The command is on the heap because it is freed together with the spec, and tests that want
    // another command free this one first. The strings in req are literals and are not freed. Use
    // a StartReq by reference, since a copy would free the same spec twice.
    StartReq()
    {
        spec = dak_create_containerSpec();
        spec->command = strdup("run.sh");
        req.allocId = const_cast<char *>("A1");
        req.hostName = const_cast<char *>("h1");
        req.tag = const_cast<char *>("web.1");
        req.spec = spec;
    }
    // Frees through spec and not req.spec, because one of the refused cases sets req.spec to null
    // and the spec would then be lost.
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
    // EXPECT and not ASSERT, since a fatal gtest assertion can't be used in a function that
    // returns a value.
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
    // Catches a body that does not divide evenly. If the last header claimed 10 bytes with 4 left,
    // substr would return those 4, at would end 6 past the end, and this check would fail.
    // Leftover bytes too few for a header leave at short of the end.
    EXPECT_EQ(at, body.size());
    return out;
}

// The stand-in's containers by tag, from its dump.
std::map<std::string, std::string> containerIdsByTag(const clienttest::SimSession &s)
{
    // Kept in a named variable because the regex iterators below point into this string and need
    // it to outlive the loop.
    std::string dump = s.sim.ctl({"dump"});
    std::map<std::string, std::string> out;
    // Relies on the dump listing id, allocId, host and tag next to each other in that order. Group
    // 1 is the id and group 2 the tag. The raw string has its own delimiter because the pattern
    // itself contains a parenthesis followed by a quote. If a tag occurs twice, the later
    // container wins.
    std::regex re(R"re("id":\s*"([^"]*)",\s*"allocId":\s*"[^"]*",\s*"host":\s*"[^"]*",\s*"tag":\s*"([^"]*)")re");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), re); it != std::sregex_iterator(); ++it)
        out[(*it)[2]] = (*it)[1];
    return out;
}

// A registered client with the supervisor allocation A1, which may start anywhere.
dak_handle_t *standInClient(clienttest::SimSession &s)
{
    if (!s.start())
        return nullptr;
    dak_handle_t *h = s.openRegistered("svc");
    if (h == nullptr)
        return nullptr;
    dak_allocreq a{};
    a.consumer = const_cast<char *>("/c");
    a.groupName = const_cast<char *>("rg");
    a.maxslots = 1;
    a.flags = DAK_ALLOC_SUPERVISOR;
    char *id = nullptr;
    EXPECT_EQ(dak_alloc(h, &a, &id), 0) << dak_errno;
    // StartReq names allocation A1 outright, so the id handed out here has to be exactly that.
    EXPECT_STREQ(id, "A1");
    free(id);
    // The request was zeroed and name not set, so anything it holds now was put there by dak_alloc
    // and is released here.
    free(a.name);
    return h;
}

TEST(StartContainer, ChecksDirectStartAndSignalAgainstTheStandIn)
{
    clienttest::SimSession s;
    dak_handle_t *h = standInClient(s);
    ASSERT_NE(h, nullptr) << s.sim.errText();

    // Refused before anything is sent.
    struct Case {
        const char *name;
        void (*spoil)(StartReq &);
    } refused[] = {
        {"soft limit -2", [](StartReq &r) { r.spec->rlimits[0].soft = -2; }},
        {"last soft limit -5", [](StartReq &r) { r.spec->rlimits[DAK_RLIMIT_NUM - 1].soft = -5; }},
        {"no host", [](StartReq &r) { r.req.hostName = nullptr; }},
        {"no allocation", [](StartReq &r) { r.req.allocId = nullptr; }},
        {"no container spec", [](StartReq &r) { r.req.spec = nullptr; }},
        {"empty command", [](StartReq &r) { r.spec->command[0] = '\0'; }},
    };
    for (const Case &k : refused) {
        // A fresh request per row keeps one row's damage from causing the next row's failure.
        StartReq r;
        k.spoil(r);
        char *id = nullptr;
        dak_errno = 0;
        EXPECT_EQ(dak_startcontainer(h, &r.req, &id), -1) << k.name;
        EXPECT_EQ(dak_errno, 1) << k.name;
        EXPECT_EQ(id, nullptr) << k.name;
    }
    // Operation 14 is the start request. A count of zero proves that the rows above failed in the
    // client and not in the simulator.
    EXPECT_EQ(s.countOps("recv", 14), 0);

    // Graceful shutdown with no wait period: 120, kept in the caller's record.
    StartReq grace;
    free(grace.spec->command);
    grace.spec->command = strdup("sleep 30");
    grace.req.flags = 0x1;
    char *id = nullptr;
    ASSERT_EQ(dak_startcontainer(h, &grace.req, &id), 0) << dak_errno;
    EXPECT_EQ(grace.spec->controlWaitPeriod, 120);
    // If the tag were missing from the dump, the map would yield an empty string and the
    // comparison would fail, so this also checks that the container exists.
    EXPECT_EQ(containerIdsByTag(s)["web.1"], id);
    EXPECT_EQ(s.countOps("recv", 14), 1);

    // A signal outside a batch goes straight out and waits for its reply.
    dak_container_signal_req unknown{const_cast<char *>("999"), SIGTERM, 0};
    EXPECT_EQ(dak_signalcontainer(h, &unknown), -1);
    EXPECT_EQ(dak_errno, 6);
    dak_container_signal_req kill{id, SIGKILL, 0};
    EXPECT_EQ(dak_signalcontainer(h, &kill), 0) << dak_errno;
    EXPECT_EQ(s.countOps("recv", 16), 2);
    // Freed only now because the kill request borrowed this pointer as its container id.
    free(id);
}

// What the stand-in does not show: the start body as it travels.
TEST(StartContainer, BodyAsTheMasterReceivesIt)
{
    clienttest::Session s;
    std::vector<dak_container_start_req *> seen;
    // The lambda is the master's side: it takes two starts, keeps them decoded, and answers with
    // the ids 7 and 8. It then waits for the client to close, so the test must close the handle
    // before it calls finish.
    dak_handle_t *h = s.open([&](Conn &c) {
        for (int i = 0; i < 2; i++) {
            Message m = c.expect(14);
            seen.push_back(decodeStart(m));
            c.send(15, 0, startReply(i == 0 ? "7" : "8"));
        }
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);

    // The body carries no impersonation user without 0x200, and no reserved int.
    StartReq grace;
    // Only the graceful flag is set, so the user name and the 9 given here must not travel. The
    // decoded request below has a null optionText and a reservedInt of 0.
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
    // With this flag the optionText does travel. The graceful flag is absent, so the wait period
    // stays 0 instead of becoming 120.
    docker.req.flags = DAK_START_OPTION_TEXT;
    docker.req.optionText = const_cast<char *>("carol");
    ASSERT_EQ(dak_startcontainer(h, &docker.req, &id), 0) << dak_errno;
    free(id);
    EXPECT_STREQ(docker.spec->command, "run.sh");
    EXPECT_EQ(docker.spec->controlWaitPeriod, 0);
    dak_close(h);
    // The handle is already closed, so the session must not keep a pointer to it.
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

// Calls the check directly, without a session. With a container count of 1 the given "run.sh" is
// replaced, whereas a count of 0 in the test above left it alone. The variable in the new command
// stays unexpanded.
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
    // The count promised one container, but none was ever allocated. Count and pointer are both
    // taken back before the destructor frees the spec.
    r.spec->dockerContainerNum = 0;
    free(r.spec->docker);
    r.spec->docker = nullptr;
}

// The ids are sent as 10, 9, 100 and an empty one, and must come back as empty, 9, 10, 100. Plain
// text order would put 9 last, so this shows that length is compared before the characters.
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
    // A missing id may arrive as null, and std::string can't be built from null, so it is turned
    // into an empty string first.
    for (int i = 0; i < 4; i++)
        got.push_back(reply.containers[i].containerId ? reply.containers[i].containerId : "");
    EXPECT_EQ(got, (std::vector<std::string>{"", "9", "10", "100"}));
    // Releases the decoded containers before the same reply record is used for the next call.
    dak_clear_containerInfoReply(&reply);
    EXPECT_EQ(dak_containerinfo(h, &reply), -1);
    EXPECT_EQ(dak_errno, 4);
    EXPECT_EQ(dak_containerinfo(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
}

// Two calls fail locally and two reach the script, which answers the first with success and the
// second with status 36. The decoded copy of the first is then compared with the limits the caller
// gave.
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
    // The argument is the number of disk entries, so only index 0 of the disk arrays may be
    // filled. Strings placed in the record are duplicated because the record's own free function
    // releases them.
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
    // Capturing starts before the first call, since the log texts checked below come from both the
    // refused calls and the sent ones.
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
    // The script writes sent from its side of the connection, so it has to be finished before the
    // pointer is read.
    s.finish();
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(sent->cgroup, nullptr);
    EXPECT_STREQ(sent->cgroup->path, "/kiv/c1");
    EXPECT_EQ(sent->cgroup->memoryLimit, 1 << 20);
    EXPECT_EQ(sent->cgroup->diskLimitBps[0], 4096);
    EXPECT_STREQ(sent->cgroup->diskLimitDevIDs[0], "8:0");
    EXPECT_EQ(sent->cgroup->cpuQutaUs, 50000);
    EXPECT_EQ(cg->cpuQutaUs, 50000);  // the caller's record is untouched
    // xdr_free calls its function with two arguments, but this codec takes three. The lambda
    // bridges the gap and passes a null header. What is freed is the pointer itself, hence the
    // address of sent.
    xdr_free(reinterpret_cast<xdrproc_t>(+[](XDR *x, dak_container_modify_req **r) {
                 return xdr_dak_container_modify_req(x, r, nullptr);
             }),
             reinterpret_cast<char *>(&sent));
    // The calls did not take over the limits, so the test still owns them and frees them here.
    dak_free_ActivitySpecContainerCG(cg);
}

TEST(DupCgroups, SameDiskCountOnlyAndEveryFieldCopied)
{
    dak_cgroups *src = dak_create_cgropus(3);
    dak_cgroups *two = dak_create_cgropus(2);
    src->CPULimit = 2;
    src->NetworkClassID = strdup("0x10001");
    src->cpuQutaUs = 777;
    // Three disk entries do not fit a target made for two, so the copy is refused. The next checks
    // show it was refused before anything was written: the target keeps the -1, 0 and null it was
    // created with, although the source has other values.
    EXPECT_EQ(dup_cgroups(two, src), -1);
    EXPECT_EQ(two->CPULimit, -1);
    EXPECT_EQ(two->cpuQutaUs, 0);
    EXPECT_EQ(two->NetworkClassID, nullptr);
    dak_cgroups *three = dak_create_cgropus(3);
    src->path = strdup("/kiv/c3");
    src->memoryLimit = 1 << 20;
    src->memorySwapLimit = 1 << 21;
    src->priorityClass = 4;
    // Gives each entry its own values, for example "8:1", "write" and 2000 at index 1, so that a
    // copy mixing up the indexes would show.
    for (int i = 0; i < 3; i++) {
        src->diskLimitDevIDs[i] = strdup(("8:" + std::to_string(i)).c_str());
        src->diskLimitOperation[i] = strdup(i % 2 ? "write" : "read");
        src->diskLimitBps[i] = 1000 * (i + 1);
    }
    ASSERT_EQ(dup_cgroups(three, src), 0);
    EXPECT_EQ(three->cpuQutaUs, 777);
    EXPECT_EQ(three->CPULimit, 2);
    EXPECT_STREQ(three->path, "/kiv/c3");
    // The text is equal but the pointer is not, so the string was duplicated. Both records are
    // freed at the end, and a shared pointer would be freed twice.
    EXPECT_NE(three->path, src->path);
    EXPECT_EQ(three->memoryLimit, 1 << 20);
    EXPECT_EQ(three->memorySwapLimit, 1 << 21);
    EXPECT_EQ(three->priorityClass, 4);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(three->diskLimitDevIDs[i], src->diskLimitDevIDs[i]);
        EXPECT_STREQ(three->diskLimitOperation[i], src->diskLimitOperation[i]);
        EXPECT_EQ(three->diskLimitBps[i], src->diskLimitBps[i]);
    }
    EXPECT_STREQ(three->NetworkClassID, "0x10001");
    EXPECT_EQ(dup_cgroups(nullptr, src), -1);
    EXPECT_EQ(dup_cgroups(three, nullptr), -1);
    for (auto *c : {src, two, three})
        dak_free_ActivitySpecContainerCG(c);
}

// The limits a modify request carries reach the master as the caller gave them.
TEST(ModifyContainer, TheQuotaGivenReachesTheStandIn)
{
    clienttest::SimSession s;
    dak_handle_t *h = standInClient(s);
    ASSERT_NE(h, nullptr) << s.sim.errText();
    StartReq r;
    free(r.spec->command);
    r.spec->command = strdup("sleep 30");
    char *id = nullptr;
    ASSERT_EQ(dak_startcontainer(h, &r.req, &id), 0) << dak_errno;
    // Copied so that the id can be freed right away. The modify request then points into this
    // string, which has to stay alive until the call is done.
    std::string containerId = id;
    free(id);
    // No disk entries are needed here, only the path and the two CPU values that are looked up in
    // the dump.
    dak_cgroups *cg = dak_create_cgropus(0);
    cg->path = strdup("/kiv/web.1");
    cg->CPULimit = 2;
    cg->cpuQutaUs = 50000;
    dak_container_modify_req req{};
    req.container_id = const_cast<char *>(containerId.c_str());
    req.containerType = const_cast<char *>("cgroups");
    req.flags = DAK_MODIFY_CGROUP;
    req.cgroup = cg;
    EXPECT_EQ(dak_modifyContainer(h, &req), 0) << dak_errno;
    dak_free_ActivitySpecContainerCG(cg);
    std::string dump = s.sim.ctl({"dump"});
    std::smatch m;
    // The pattern stops at the first closing brace, so it works as long as the modify object has
    // no object nested inside it.
    ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"re("modify":\s*\{[^}]*\})re"))) << dump;
    std::string modify = m[0];
    EXPECT_NE(modify.find("\"cgroupPath\":\"/kiv/web.1\""), std::string::npos) << modify;
    EXPECT_NE(modify.find("\"CPULimit\":2"), std::string::npos) << modify;
    EXPECT_NE(modify.find("\"cpuQutaUs\":50000"), std::string::npos) << modify;
}

// A batch of three starts, and what the scripted master answers to op 206.
// Three starts batched against the stand-in, the second on an allocation it does not
// know: one message 206 with the three starts inside and no start of their own,
// three results in queue order; under "interleave" the pushed state changes come
// inside the combined reply and are queued, under "error 206 5" every result has 5.
TEST(Batch, ThreeStartsInOneMessageAgainstTheStandIn)
{
    clienttest::SimSession s;
    dak_handle_t *h = standInClient(s);
    ASSERT_NE(h, nullptr) << s.sim.errText();
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    // Two errors tell the states apart: 117 means batching has not been switched on with
    // dak_usetls, and 119 means it is on but no batch is open.
    EXPECT_EQ(dak_startchunk(h), -1);  // batching is not on yet
    EXPECT_EQ(dak_errno, 117);
    ASSERT_EQ(dak_usetls(h), 0);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 119);

    struct Case {
        const char *name;
        std::vector<std::string> ctl;
        std::vector<int> statuses;
    };
    // Status 4 in the middle belongs to the start on the unknown allocation, and its neighbours
    // still succeed. In the last row the whole message is refused, so the one status 5 is given to
    // each of the three results.
    const Case cases[] = {
        {"plain", {}, {0, 4, 0}},
        {"interleaved events", {"interleave", "on"}, {0, 4, 0}},
        {"combined status 5", {"error", "206", "5", "1"}, {5, 5, 5}},
    };
    int batch = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!k.ctl.empty())
            s.ctl(k.ctl);
        size_t queuedBefore = clienttest::queuedCodes(h).size();
        ASSERT_EQ(dak_startchunk(h), 0);
        StartReq reqs[3];
        std::string tags[3];
        for (int i = 0; i < 3; i++) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            // The batch number is part of the tag, giving b0.0 to b2.2, because containers are
            // looked up by tag and the same tag in a later batch would hide the earlier container.
            tags[i] = "b" + std::to_string(batch) + "." + std::to_string(i);
#pragma GCC diagnostic pop
            reqs[i].req.tag = tags[i].data();
            free(reqs[i].spec->command);
            reqs[i].spec->command = strdup("sleep 30");
        }
        reqs[1].req.allocId = const_cast<char *>("A99");
        // Inside a batch -1 with 118 means queued, not failed. The id pointer stays null because
        // the id only becomes known with the combined reply.
        for (auto &r : reqs) {
            char *id = nullptr;
            dak_errno = 0;
            EXPECT_EQ(dak_startcontainer(h, &r.req, &id), -1);
            EXPECT_EQ(dak_errno, 118);
            EXPECT_EQ(id, nullptr);
        }
        // Returns 0 even when single starts failed or the combined status was 5. Success here
        // means that results were delivered, and each one has its own status.
        ASSERT_EQ(dak_endchunk(h, &rets, &n), 0) << dak_errno;
        batch++;
        EXPECT_EQ(s.countOps("recv", 206), batch);
        EXPECT_EQ(s.countOps("recv", 14), 0);
        ASSERT_EQ(n, 3);
        std::vector<int> statuses;
        for (int i = 0; i < n; i++) {
            statuses.push_back(rets[i]->status);
            // A result is tagged with the address of the function that queued it, which is how a
            // caller can tell what kind of data it holds.
            EXPECT_EQ(rets[i]->apiTag, reinterpret_cast<void *>(&dak_startcontainer));
        }
        EXPECT_EQ(statuses, k.statuses);
        std::map<std::string, std::string> ids = containerIdsByTag(s);
        // Index 1 is left out because it fails in each case. For a start that worked, data is the
        // container id as a string, and it must match the id the simulator lists under that tag.
        for (int i : {0, 2}) {
            if (k.statuses[i] == 0) {
                ASSERT_NE(rets[i]->data, nullptr);
                EXPECT_EQ(ids[tags[i]], rets[i]->data);
            } else {
                EXPECT_EQ(rets[i]->data, nullptr);
            }
        }
        EXPECT_EQ(rets[1]->data, nullptr);
        dak_freechunkrets(rets, n);
        // Only the interleave row has a two-word command, so its size identifies it. The pushed
        // events must have landed in the client's queue, and the mode is switched off again so
        // that it does not affect the next batch.
        if (k.ctl.size() == 2) {
            EXPECT_GT(clienttest::queuedCodes(h).size(), queuedBefore);
            s.ctl({"interleave", "off"});
        }
        // The batch is closed whatever its outcome.
        EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
        EXPECT_EQ(dak_errno, 119);
    }
    // The first two batches bring 3 + 3 items, counting the starts on the unknown allocation, and
    // the third adds none.
    EXPECT_EQ(s.countOps("item", 14), 6);  // the refused batch never reached its items
}

// The one outcome the stand-in never gives: a combined reply that ends on a pushed
// message fails the walk with 13 rather than an old error number.
TEST(Batch, CombinedReplyEndingOnAPushFails)
{
    std::vector<Message> inside;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        Message m = c.expect(206);
        inside = split(m.body);
        c.send(207, 0, frame(15, 0, startReply("21")) + frame(51, 0, clienttest::containerStateBody("99")));
    });
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dak_usetls(h), 0);
    ASSERT_EQ(dak_startchunk(h), 0);
    StartReq reqs[2];
    for (auto &r : reqs)
        EXPECT_EQ(dak_startcontainer(h, &r.req, nullptr), -1);
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    // 118 is what the queued calls leave behind. Setting it explicitly makes clear that the 13
    // below must come from dak_endchunk.
    dak_errno = 118;
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 13);
    s.finish();
    EXPECT_EQ(inside.size(), 2u);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 119);
}

// Takes a handle through the batch states in order (not switched on, switched on, open, closed)
// and queues three different kinds of call in one batch.
TEST(Batch, MixedCallsAndBatchState)
{
    std::vector<Message> inside;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        Message m = c.expect(206);
        inside = split(m.body);
        // The replies follow the order in which the calls are queued: signal, modify, start. The
        // last body is too short to be a start reply, so only that result should fail.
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
    // A second start is refused with 119, but the batch already open survives, as the three calls
    // queued after it show.
    EXPECT_EQ(dak_startchunk(h), -1);
    EXPECT_EQ(dak_errno, 119);

    dak_container_signal_req sig{const_cast<char *>("21"), SIGTERM, 0};
    EXPECT_EQ(dak_signalcontainer(h, &sig), -1);
    EXPECT_EQ(dak_errno, 118);
    // With flags at 0 neither limits nor a container type are asked for. The call is queued with
    // 118 instead of being refused with 1.
    dak_container_modify_req mod{};
    mod.container_id = const_cast<char *>("21");
    EXPECT_EQ(dak_modifyContainer(h, &mod), -1);
    EXPECT_EQ(dak_errno, 118);
    StartReq start;
    EXPECT_EQ(dak_startcontainer(h, &start.req, nullptr), -1);
    EXPECT_EQ(dak_errno, 118);
    // A result that can't be decoded does not fail the batch: the call still returns 0 and the
    // error 3 appears only in that result's status.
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
    // With nothing queued the call fails, yet it still closes the batch, so the repeat on the next
    // line gets 119.
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_endchunk(h, &rets, &n), -1);
    EXPECT_EQ(dak_errno, 119);
}

// Host control has no stand-in counterpart: the request as it travels, the status
// word as the error number, the checks before sending.
TEST(ControlHost, RequestStatusAndChecks)
{
    std::vector<Message> got;
    clienttest::Session s;
    // The script expects three requests, two made outside a batch and one while a batch is open.
    // The refused calls must not send anything, or a later expect would see the wrong request.
    dak_handle_t *h = s.open([&](Conn &c) {
        got.push_back(c.expect(43));
        c.send(44, 0, "");
        got.push_back(c.expect(43));
        c.send(44, 18, "");
        got.push_back(c.expect(43));
        c.send(44, 0, "");
    });
    ASSERT_NE(h, nullptr);
    dak_controlhostreq req{const_cast<char *>("h1"), 2, const_cast<char *>("why")};
    EXPECT_EQ(dak_controlhost(h, &req), 0) << dak_errno;
    EXPECT_EQ(dak_controlhost(h, &req), -1);
    EXPECT_EQ(dak_errno, 18);
    dak_controlhostreq noHost{nullptr, 2, nullptr};
    EXPECT_EQ(dak_controlhost(h, &noHost), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_controlhost(nullptr, &req), -1);
    EXPECT_EQ(dak_errno, 1);
    // Host control is never batched.
    ASSERT_EQ(dak_usetls(h), 0);
    ASSERT_EQ(dak_startchunk(h), 0);
    // Although a batch is open, the call returns 0 and not -1 with 118, and its request arrives as
    // a message of its own.
    EXPECT_EQ(dak_controlhost(h, &req), 0) << dak_errno;
    s.finish();
    ASSERT_EQ(got.size(), 3u);
    dak_controlhostreq sent{};
    // Only the first request is decoded. Its strings are allocated by the decoder and released
    // after the checks.
    clienttest::decodeSent<xdr_dak_controlhostreq>(got[0], &sent);
    EXPECT_STREQ(sent.hostName, "h1");
    EXPECT_EQ(sent.operation, 2);
    EXPECT_STREQ(sent.text1, "why");
    clienttest::freeSent<xdr_dak_controlhostreq>(&sent);
}

}  // namespace
