// The stand-in master daemon as a real child process, driven over loopback by a bare
// protocol client and through its control socket.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "channel/secplugin.h"
#include "client/libdak.h"
#include "foundation/liberr.h"
#include "foundation/sigmap.h"
#include "tests/client/peer.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"
#include "wire/admin.h"
#include "wire/allocreply.h"
#include "wire/allocreq.h"
#include "wire/container.h"
#include "wire/containerreq.h"
#include "wire/containerspec.h"
#include "wire/events.h"
#include "wire/hostgroup.h"
#include "wire/md_alloc.h"
#include "wire/register.h"
#include "wire/releasereq.h"
#include "wire/usage.h"
#include "wire/user.h"
#include "wire/acl.h"

using kivtest::SimConn;
using kivtest::SimDaemon;
using kivtest::SimMsg;
using kivtest::Json;
using kivtest::findByName;
using kivtest::get;
using kivtest::cs;
using kivtest::waitAbsent;
using kivtest::waitFor;

namespace {

// Encodes one fixed registration body and sends it under op; the reply is left for the caller to
// read. Op 4 and 129 are answered by 5, op 313 by 314. The flags 2 and the 5256000 minutes are
// compared again in the dump and in the echoed registration, so a change here has to be made in
// those tests too.
bool sendRegister(SimConn &c, const char *name, int op = 4)
{
    dak_registerreq r{};
    r.name = cs(name);
    r.description = cs("url=localhost:1");
    r.flags = 2;
    r.minutes = 5256000;
    return c.send(op, [&](XDR *x, header *h) { return xdr_dak_registerreq(x, &r, h); });
}

// A decoded registration reply. allocIds, allocHosts and allocBlocked run in parallel: entry i of
// each describes the same allocation. A status of -1 means that no reply came, and reclaims stays
// -1 unless a successful reply was read, so a test comparing it with 0 cannot pass on a refusal.
struct RegReply {
    int status = -1;
    std::vector<std::string> allocIds;
    std::vector<std::vector<std::pair<std::string, int>>> allocHosts;
    std::vector<std::vector<std::string>> allocBlocked;
    std::vector<std::pair<std::string, int>> containers;  // id, state
    int reclaims = -1;
    bool ok = false;
};

RegReply registerAs(SimConn &c, const char *name)
{
    RegReply out;
    if (!sendRegister(c, name))
        return out;
    SimMsg m = c.expect(5);
    // Without a reply the status stays -1, which makes the callers' comparison with 0 fail instead
    // of passing on a default.
    if (!m.ok)
        return out;
    out.status = m.hdr.status;
    // A refusal counts as a well-formed answer: ok is set without decoding a body, so a test can
    // tell status 24 or 175 from a reply that was lost or unreadable.
    if (m.hdr.status != 0) {
        out.ok = true;
        return out;
    }
    dak_registerreq rq{};
    dak_allocation_info_reply ar{};
    dak_container_info_reply cr{};
    dak_reclaim_info_reply rr{};
    out.ok = m.decode([&](XDR *x, header *h) {
        return kiv::xdrElement<xdr_dak_registerreq>(x, &rq, h)
            && kiv::xdrElement<xdr_dak_allocation_info_reply>(x, &ar, h)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h)
            && kiv::xdrElement<xdr_dak_reclaim_info_reply>(x, &rr, h);
    });
    for (int i = 0; i < ar.allocationCount; i++) {
        out.allocIds.emplace_back(ar.allocations[i].allocId);
        std::vector<std::pair<std::string, int>> hs;
        for (int j = 0; j < ar.allocations[i].hostCount; j++)
            hs.emplace_back(ar.allocations[i].hosts[j].hostName, ar.allocations[i].hosts[j].slots);
        out.allocHosts.push_back(hs);
        const dak_allocation &a = ar.allocations[i];
        // Builds the list from a pointer range; with a count of 0 the range is empty and so is the
        // list. An entry is added even then, to keep the three lists aligned by index.
        out.allocBlocked.emplace_back(a.blockedHosts, a.blockedHosts + a.blockedHostCount);
    }
    for (int i = 0; i < cr.containerCount; i++)
        out.containers.emplace_back(cr.containers[i].containerId, cr.containers[i].state);
    out.reclaims = rr.reclaimCount;
    // The free functions walk the structures through the same XDR routines and therefore need a
    // header too. Its version is 12, the version of the replies decoded here, so that the same
    // fields are visited as in decoding.
    header h{};
    h.version = 12;
    kiv::xdrFree<xdr_dak_registerreq>(&rq, &h);
    kiv::xdrFree<xdr_dak_allocation_info_reply>(&ar, &h);
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &h);
    kiv::xdrFree<xdr_dak_reclaim_info_reply>(&rr, &h);
    return out;
}

// A grant message in plain values. attrs[i] holds the name and value pairs of hosts[i], so the two
// lists have the same length.
struct Grant {
    bool ok = false;
    std::string allocId, consumer, client;
    std::vector<std::pair<std::string, int>> hosts;
    std::vector<std::vector<std::pair<std::string, std::string>>> attrs;
};

// Decodes a grant push 27, and also reply 9, which has the same layout. A message that did not
// arrive or does not decode gives a Grant with ok false and empty lists, so comparing its hosts
// with an expected list fails cleanly.
Grant readGrant(SimMsg m)
{
    Grant g;
    if (!m.ok)
        return g;
    allocreply r{};
    g.ok = m.decode([&](XDR *x, header *h) { return xdr_allocreply(x, &r, h); });
    if (!g.ok)
        return g;
    g.allocId = r.allocId;
    g.consumer = r.text1 != nullptr ? r.text1 : "";
    g.client = r.text2 != nullptr ? r.text2 : "";
    for (int i = 0; i < r.hostCount; i++) {
        g.hosts.emplace_back(r.hosts[i].hostName, r.hosts[i].slots);
        std::vector<std::pair<std::string, std::string>> a;
        for (int j = 0; j < r.hostAttrs[i].count; j++) {
            const dak_attribute &at = r.hostAttrs[i].attrs[j];
            // A value that is not a string is recorded as "?", because the union member str is
            // valid for DAK_VALUE_STRING alone; the attribute's name stays visible to the test.
            a.emplace_back(at.name, at.value.type == DAK_VALUE_STRING ? at.value.value.str : "?");
        }
        g.attrs.push_back(a);
    }
    header h{};
    h.version = 12;
    kiv::xdrFree<xdr_allocreply>(&r, &h);
    return g;
}

// Request 8 for consumer "/C" on group "rg"; the allocation id or "" with the status.
std::string allocate(SimConn &c, int maxslots, int *status, const char *group = "rg",
                     int flags = 0)
{
    // The request is fixed apart from slots, group and flags. Reply 9 brings just the allocation's
    // id; the hosts come in a separate push 27, which the caller must read or expect not to come.
    // The consumer "/C" is compared again in the grant, reclaim and host pushes.
    dak_allocreq rq{};
    rq.name = cs("svc");
    rq.consumer = cs("/C");
    rq.groupName = cs(group);
    rq.resourceRequirement = cs("");
    rq.maxslots = maxslots;
    rq.flags = flags;
    if (!c.send(8, [&](XDR *x, header *h) { return xdr_dak_allocreq_ext(x, &rq, h); }))
        return "";
    SimMsg m = c.expect(9);
    *status = m.ok ? m.hdr.status : -1;
    // A refusal leaves the reason in status and returns "". A caller that checks the id alone
    // learns that the request failed but not why.
    if (!m.ok || m.hdr.status != 0)
        return "";
    Grant g = readGrant(m);
    return g.allocId;
}

// Registers name, allocates one slot of group "rg" as "A1" and reads its grant.
void registerWithOneSlot(SimConn &c, const char *name)
{
    ASSERT_EQ(registerAs(c, name).status, 0);
    int status = -1;
    ASSERT_EQ(allocate(c, 1, &status), "A1");
    ASSERT_TRUE(c.expect(27).ok);
}

// Request 14; the container id, or "" with the status.
std::string startContainer(SimConn &c, const char *alloc, const char *host, const char *cmd,
                           const char *wd, std::vector<std::string> env, const std::string &out,
                           int *status,
                           const std::function<void(dak_container_spec *)> &adjust = {},
                           int startFlags = 0)
{
    // The spec owns its strings, which is why they are heap copies made with strdup and calloc:
    // dak_free_containerSpec below releases them together with the spec, including what adjust
    // puts in.
    dak_container_spec *spec = dak_create_containerSpec();
    spec->command = strdup(cmd);
    if (wd != nullptr)
        spec->workingDir = strdup(wd);
    spec->envNum = static_cast<int>(env.size());
    // One slot more than the number of variables leaves a null pointer at the end and also keeps
    // the request from being of size zero when env is empty.
    spec->env = static_cast<char **>(calloc(env.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < env.size(); i++)
        spec->env[i] = strdup(env[i].c_str());
    if (!out.empty())
        spec->stdOutFile = strdup(out.c_str());
    // One second between the SIGTERM and the SIGKILL of a graceful kill. The supervisor test
    // depends on this value: a longer period would make it wait that much longer for its FINISH.
    spec->controlWaitPeriod = 1;
    // Runs after the defaults are set, so a test can overwrite any of them. An empty std::function
    // converts to false and is skipped, which is the case for most callers.
    if (adjust)
        adjust(spec);
    // The tag "tag1", client data 7 and decision id "dec1" are read back in
    // ContainerRecordsKeepWhatTheStartNamed, so they must change together with it.
    dak_container_start_req rq{};
    rq.allocId = cs(alloc);
    rq.hostName = cs(host);
    rq.tag = cs("tag1");
    rq.spec = spec;
    rq.clientData = 7;
    rq.flags = startFlags;
    rq.decisionId = cs("dec1");
    // The XDR routine takes the address of a pointer to the request, hence the extra variable; it
    // points at the local rq, so nothing has to be freed for the request itself.
    dak_container_start_req *p = &rq;
    bool sent =
        c.send(14, [&](XDR *x, header *h) { return xdr_dak_container_start_req(x, &p, h); });
    // The request has been encoded once send returns, so the spec can go before the reply is read.
    // Freeing it ahead of the check also covers the path where sending failed.
    dak_free_containerSpec(spec);
    if (!sent)
        return "";
    SimMsg m = c.expect(15);
    *status = m.ok ? m.hdr.status : -1;
    if (!m.ok || m.hdr.status != 0)
        return "";
    dak_container_start_reply *r = nullptr;
    std::string id;
    if (m.decode([&](XDR *x, header *h) { return xdr_dak_container_start_reply(x, &r, h); })
        && r != nullptr)
        id = r->containerId;
    dak_free_containerStartReply(r);
    return id;
}

// One container state push. exitStatus is a wait status as waitpid gives it, to be read with
// WIFSIGNALED and WTERMSIG: an exit code of 3 appears as 3 * 256 = 768. exitReason is a separate
// number that names why the container ended.
struct StateChange {
    bool ok = false;
    std::string id;
    int state = 0, exitStatus = 0, exitReason = 0, pid = 0;
};

// Takes the next push 51 and copies it out. When none comes within timeoutMs, or it does not
// decode, ok is false and state is 0, so loops over state changes must test ok or they would not
// end.
StateChange nextStateChange(SimConn &c, int timeoutMs = 10000)
{
    StateChange s;
    SimMsg m = c.expect(51, timeoutMs);
    if (!m.ok)
        return s;
    containerstatechg e{};
    s.ok = m.decode([&](XDR *x, header *h) { return xdr_containerstatechg(x, &e, h); });
    if (!s.ok)
        return s;
    s.id = e.containerId;
    s.state = e.state;
    s.exitStatus = e.exitStatus;
    s.exitReason = e.exitReason;
    s.pid = e.pid;
    header h{};
    h.version = 12;
    kiv::xdrFree<xdr_containerstatechg>(&e, &h);
    return s;
}

// Starts cmd on A1/h1 and reads its START and RUN changes.
void startRunning(SimConn &c, const char *cmd, std::string *id = nullptr,
                  StateChange *run = nullptr)
{
    // Checks the exact order START, then RUN, and that RUN carries a real pid. Afterwards no start
    // push is left unread, so the next state change a test reads is one it caused itself. id and
    // run may be null when the test does not need them.
    int status = -1;
    std::string got = startContainer(c, "A1", "h1", cmd, nullptr, {}, "", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(nextStateChange(c).state, DAK_CONTAINER_START);
    StateChange r = nextStateChange(c);
    ASSERT_EQ(r.state, DAK_CONTAINER_RUN);
    ASSERT_GT(r.pid, 0);
    if (id != nullptr)
        *id = got;
    if (run != nullptr)
        *run = r;
}

// Reads state changes up to the next FINISH (ok false when none comes).
StateChange nextFinish(SimConn &c)
{
    // Unlike startRunning this does not check what comes before FINISH, so it also serves
    // containers whose set-up fails and that go from START straight to FINISH. The ok test ends
    // the loop when nothing arrives; each read waits up to 10 seconds.
    StateChange e;
    do
        e = nextStateChange(c);
    while (e.ok && e.state != DAK_CONTAINER_FINISH);
    return e;
}

// Releases one host of an allocation (all its slots) with the given flags; the
// reply's status.
int releaseHost(SimConn &c, const char *allocId, const char *host, int flags, int slots = 0)
{
    // A slot count of 0 in the host entry releases whatever the allocation holds there, and a
    // positive count that many slots. Flag 0x2 also blocks the host for the allocation. The result
    // is the status of reply 48, or -1 when the request could not be sent.
    dak_host hs{cs(host), slots};
    dak_releasereq rq{};
    rq.allocId = cs(allocId);
    rq.hostCount = 1;
    rq.hosts = &hs;
    rq.flags = flags;
    if (!c.send(47, [&](XDR *x, header *h) { return xdr_dak_releasereq(x, &rq, h); }))
        return -1;
    return c.expect(48).hdr.status;
}

// Registers "cli" and takes allocation A1 with h1's two slots, then releases h1
// and blocks it: the grant that follows comes from h2.
void allocateThenBlockH1(SimConn &c)
{
    // Worked through: the allocation asks for 2 slots and h1 has 2, so h1 alone satisfies it. With
    // h1 released and blocked, h2 is the remaining host and has 1 slot, so the second grant is one
    // slot of h2. The allocation is left one slot short of its maximum, which the blocking tests
    // build on.
    ASSERT_EQ(registerAs(c, "cli").status, 0);
    int status = -1;
    ASSERT_EQ(allocate(c, 2, &status), "A1");
    ASSERT_EQ(readGrant(c.expect(27)).hosts[0], (std::pair<std::string, int>("h1", 2)));
    ASSERT_EQ(releaseHost(c, "A1", "h1", 0x2), 0);
    ASSERT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h2", 1}}));
}

// Signal 0 delivers nothing and just reports whether the process can be signalled. The pid > 0
// test matters because kill with 0 addresses the caller's own process group and would succeed. A
// process that has exited still counts as alive until it is reaped, so callers poll with waitFor
// instead of checking once.
bool alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

class SimTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.start()) << sim.errText(); }
    // An orderly stop exits 0, which under the sanitizers also means nothing leaked.
    void TearDown() override
    {
        if (sim.pid() <= 0)
            return;
        int st = sim.stop();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
    }
    SimDaemon sim;
};

}  // namespace

TEST_F(SimTest, DumpListsClusterAndHostsAndNameAnswersCluster)
{
    int rc = -1;
    Json d(sim.ctl({"dump"}, &rc));
    ASSERT_EQ(rc, 0);
    ASSERT_NE(d.root, nullptr);
    EXPECT_STREQ(get(d.root, "cluster")->valuestring, "sim1");
    EXPECT_EQ(get(d.root, "port")->valueint, sim.port());
    cJSON *h1 = findByName(get(d.root, "hosts"), "name", "h1");
    cJSON *h2 = findByName(get(d.root, "hosts"), "name", "h2");
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(get(h1, "slots")->valueint, 2);
    EXPECT_EQ(get(h2, "slots")->valueint, 1);
    EXPECT_STREQ(get(h1, "type")->valuestring, "X86_64");

    SimConn c(sim.port());
    ASSERT_TRUE(c.send(0));
    SimMsg m = c.expect(1);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hdr.version, 12);
    EXPECT_EQ(m.hdr.status, 0);
    dakname *n = nullptr;
    // This decoder allocates its result and returns it, with null for failure, unlike the others
    // that fill a structure given to them. The lambda therefore stores the pointer and turns it
    // into a success flag; dak_free_uname releases it.
    ASSERT_TRUE(m.decode([&](XDR *x, header *h) { return (n = xdr_dakname_a(x, h)) != nullptr; }));
    EXPECT_STREQ(n->clusterName, "sim1");
    EXPECT_EQ(n->number, 12.0f);
    EXPECT_EQ(n->shortNumber, 0);
    dak_free_uname(n);

    // The state file holds the same dump; the control socket is private.
    Json st(kivtest::readFile(sim.dir().file("state.json")));
    ASSERT_NE(st.root, nullptr);
    EXPECT_STREQ(get(st.root, "cluster")->valuestring, "sim1");
    struct stat sb;
    // lstat looks at the path itself, without following a link that might stand in its place. The
    // mask 0777 drops the file type bits, leaving the permissions to compare.
    ASSERT_EQ(lstat(sim.socket().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(SimTest, OperationsWithoutStateAnswerAsTheMasterDoes)
{
    // Each body is the raw XDR bytes, with the length given to std::string so that embedded zeros
    // are kept. Strings start with a four-byte big-endian length: 00 00 01 00 announces 256 bytes
    // with none following, and 00 00 00 09 announces 9 where 4 follow, so both are answered by 110
    // with status 3. "mem" has length 3 and one zero of padding.
    struct Case {
        int op;
        std::string body;  // raw body bytes
        int replyOp;
        int status;
        int replyLen;  // -1: any
    } cases[] = {
        {9999, "", 110, 5, 0},
        {106, "", 107, 0, 0},
        {4, std::string("\x00\x00\x01\x00", 4), 110, 3, 0},  // a string longer than the body
        {8, "", 9, 19, 0},                                   // not registered
        {14, "", 15, 19, 0},
        {94, "", 95, 0, 0},
        {366, std::string("\x00\x00\x00\x03" "abc\0", 8), 367, 43, 0},  // unknown credential
        {61, std::string("\x00\x00\x00\x03" "mem\0", 8), 62, 0, 0},  // any requirement
        {61, std::string("\x00\x00\x00\x09" "mem\0", 8), 110, 3, 0},
        {292, std::string(8, '\0'), 293, 0, 4},  // no role assignments
        {306, std::string(8, '\0'), 293, 0, 4},
        {292, std::string(4, '\0'), 110, 3, 0},  // the user record cut short
    };
    SimConn c(sim.port());
    for (const auto &k : cases) {
        SCOPED_TRACE(k.op);
        std::string body = k.body;
        // An empty function sends a header alone. xdr_opaque writes the bytes without a length
        // word of its own and pads to a multiple of four; the bodies in the table are 4 or 8
        // bytes, so they arrive exactly as written.
        ASSERT_TRUE(c.send(k.op, body.empty() ? std::function<bool(XDR *, header *)>{}
                                              : [&](XDR *x, header *) {
                                                    return xdr_opaque(x, body.data(),
                                                                      static_cast<u_int>(body.size()))
                                                        != 0;
                                                }));
        // read takes whichever message comes next, so the operation itself is part of what is
        // compared: some rows expect the general answer 110 in place of the request's own reply.
        SimMsg m = c.read();
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.hdr.operation, k.replyOp);
        EXPECT_EQ(m.hdr.status, k.status);
        if (k.replyLen >= 0) {
            EXPECT_EQ(m.hdr.length, k.replyLen);
        }
    }
    // 41: the cluster's host count, which is what its caller reads.
    ASSERT_TRUE(c.send(41));
    // Reads the summary for its number field, 2 for the configured h1 and h2. It is an extra
    // exchange on the same connection, so the log counts below include it.
    SimMsg sm = c.expect(42);
    dak_hostsummary hs{};
    ASSERT_TRUE(sm.decode([&](XDR *x, header *h) { return xdr_dak_hostsummary(x, &hs, h); }));
    EXPECT_EQ(hs.number, 2);
    dak_clear_hostsummary(&hs);
    // Every message in and out has its own log line.
    sim.stop();
    std::string log = sim.logText();
    size_t recv = 0, send = 0;
    for (size_t p = 0; (p = log.find(" recv conn=", p)) != std::string::npos; p++)
        recv++;
    for (size_t p = 0; (p = log.find(" send conn=", p)) != std::string::npos; p++)
        send++;
    // Twelve table rows and request 41 make 13 messages each way on this connection. The count
    // holds because nothing here registers, so no push is sent; a request added to this test
    // outside the table changes the + 1.
    EXPECT_EQ(recv, std::size(cases) + 1);
    EXPECT_EQ(send, std::size(cases) + 1);
    EXPECT_NE(log.find("recv conn=1 op=9999 status=0 len=0"), std::string::npos) << log;
    EXPECT_NE(log.find("send conn=1 op=110 status=5 len=0"), std::string::npos) << log;
}

TEST_F(SimTest, RegistrationIsHeldAndGuardedByName)
{
    SimConn a(sim.port());
    RegReply r = registerAs(a, "KIV_SERVICE_CONTROLLER");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.allocIds.empty());
    EXPECT_TRUE(r.containers.empty());
    EXPECT_EQ(r.reclaims, 0);

    Json d(sim.ctl({"dump"}));
    cJSON *cl = findByName(get(d.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(get(cl, "flags")->valueint, 2);
    EXPECT_EQ(get(cl, "minutes")->valueint, 5256000);
    EXPECT_TRUE(cJSON_IsTrue(get(cl, "connected")));

    // A second connection asks for a name whose holder is still connected and gets status 24. The
    // refused connection stays usable: the same b registers successfully further down.
    SimConn b(sim.port());
    RegReply r2 = registerAs(b, "KIV_SERVICE_CONTROLLER");
    ASSERT_TRUE(r2.ok);
    EXPECT_EQ(r2.status, 24);

    // Once the first connection is gone the name is free again.
    a.closeNow();
    ASSERT_TRUE(waitFor([&] {
        Json dd(sim.ctl({"dump"}));
        cJSON *c = findByName(get(dd.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        return c != nullptr && cJSON_IsFalse(get(c, "connected"));
    }));
    RegReply r3 = registerAs(b, "KIV_SERVICE_CONTROLLER");
    EXPECT_EQ(r3.status, 0);
}

TEST_F(SimTest, AllocationIsGrantedFromTheGroupAndUnknownGroupsRefused)
{
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "KIV_SERVICE_CONTROLLER").status, 0);
    int status = -1;
    // The refused request uses up no allocation id: the next one, on a known group, is still A1.
    EXPECT_EQ(allocate(c, 2, &status, "nosuch"), "");
    EXPECT_EQ(status, 29);
    EXPECT_EQ(allocate(c, 2, &status), "A1");
    EXPECT_EQ(status, 0);
    Grant g = readGrant(c.expect(27));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.allocId, "A1");
    EXPECT_EQ(g.consumer, "/C");
    EXPECT_EQ(g.client, "KIV_SERVICE_CONTROLLER");
    ASSERT_EQ(g.hosts.size(), 1u);
    // Two slots were asked for and h1 has two, so the grant names h1 alone although h2 also
    // belongs to the group.
    EXPECT_EQ(g.hosts[0], (std::pair<std::string, int>("h1", 2)));
    ASSERT_EQ(g.attrs.size(), 1u);
    EXPECT_NE(std::find(g.attrs[0].begin(), g.attrs[0].end(),
                        std::pair<std::string, std::string>("type", "X86_64")),
              g.attrs[0].end());
    EXPECT_NE(std::find(g.attrs[0].begin(), g.attrs[0].end(),
                        std::pair<std::string, std::string>("rgroup", "rg")),
              g.attrs[0].end());
    // Full: no further grant in later passes.
    EXPECT_FALSE(c.expect(27, 700).ok);
}

TEST_F(SimTest, ContainerRunsWithItsDirectoryAndOnlyItsEnvironment)
{
    kivtest::TempDir wd;
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "KIV_SERVICE_CONTROLLER").status, 0);
    int status = -1;
    ASSERT_EQ(allocate(c, 2, &status), "A1");
    ASSERT_TRUE(c.expect(27).ok);
    std::string out = wd.file("out.txt");
    std::string id = startContainer(c, "A1", "h1", "pwd; env; exit 3", wd.path().c_str(),
                                    {"FOO=bar"}, out, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(id, "1");
    StateChange s1 = nextStateChange(c);
    StateChange s2 = nextStateChange(c);
    StateChange s4 = nextStateChange(c);
    EXPECT_EQ(s1.state, DAK_CONTAINER_START);
    EXPECT_EQ(s2.state, DAK_CONTAINER_RUN);
    EXPECT_GT(s2.pid, 0);
    EXPECT_EQ(s4.state, DAK_CONTAINER_FINISH);
    // The wait status of "exit 3": the exit code sits in the second byte, 3 * 256 = 768. The
    // reason is 0 because the command ended by itself.
    EXPECT_EQ(s4.exitStatus, 768);
    EXPECT_EQ(s4.exitReason, 0);
    std::string text = kivtest::readFile(out);
    char real[4096];
    // Compares with the resolved path, since the temporary directory may itself be reached through
    // a symbolic link while pwd prints the real location.
    ASSERT_NE(realpath(wd.path().c_str(), real), nullptr);
    EXPECT_NE(text.find(std::string(real) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FOO=bar\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("KIV_"), std::string::npos) << text;
    EXPECT_NE(text.find("PATH="), std::string::npos) << text;

    // No environment value reaches the dump or the log.
    EXPECT_EQ(sim.ctl({"dump"}).find("bar"), std::string::npos);
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
    EXPECT_EQ(sim.logText().find("FOO"), std::string::npos);
}

TEST_F(SimTest, ContainerGetsItsMaskLimitsAndOutputFiles)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    int status = -1;
    std::string out = sim.dir().file("out"), err = sim.dir().file("err");
    // Output is appended to, never truncated.
    sim.dir().write("out", "before\n");
    // The expected text follows from the adjusted spec: the mask 077 is printed as 0077 and the
    // soft limit as 64, behind the line that was in the file before. The third command writes to
    // standard error, which goes to its own file.
    startContainer(c, "A1", "h1", "umask; ulimit -n; echo oops >&2", nullptr, {}, out, &status,
                   [&](dak_container_spec *s) {
                       s->umask = 077;
                       s->rlimits[DAK_RLIMIT_NOFILE].soft = 64;
                       s->stdErrFile = strdup(err.c_str());
                   });
    ASSERT_EQ(status, 0);
    StateChange e = nextFinish(c);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.exitStatus, 0);
    EXPECT_EQ(kivtest::readFile(out), "before\n0077\n64\n");
    EXPECT_EQ(kivtest::readFile(err), "oops\n");
    // A link in place of an output file is not followed.
    std::string target = sim.dir().file("target");
    std::string link = sim.dir().file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    startContainer(c, "A1", "h1", "echo through", nullptr, {}, link, &status);
    ASSERT_EQ(status, 0);
    e = nextFinish(c);
    EXPECT_EQ(e.exitReason, 25);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(SimTest, ContainerRecordsKeepWhatTheStartNamed)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    std::string id;
    StateChange run;
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", &id, &run));
    // Request 18 has no body and lists the containers of the registered client. The list is where
    // the tag, client data and decision id can be read back, as the state pushes read here do not
    // show them.
    ASSERT_TRUE(c.send(18));
    SimMsg m = c.expect(19);
    ASSERT_EQ(m.hdr.status, 0);
    dak_container_info_reply cr{};
    ASSERT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_dak_container_info_reply(x, &cr, h); }));
    ASSERT_EQ(cr.containerCount, 1);
    const dak_container_t &k = cr.containers[0];
    EXPECT_STREQ(k.containerId, id.c_str());
    EXPECT_EQ(k.state, DAK_CONTAINER_RUN);
    EXPECT_STREQ(k.tag, "tag1");
    EXPECT_STREQ(k.allocId, "A1");
    EXPECT_STREQ(k.hostName, "h1");
    EXPECT_STREQ(k.clientName, "cli");
    EXPECT_EQ(k.clientData, 7);
    EXPECT_STREQ(k.decisionId, "dec1");
    EXPECT_EQ(k.pid, run.pid);
    EXPECT_EQ(k.value5, getpgid(run.pid));  // its own process group
    // Together with the line above this shows that the container's first process leads its own
    // process group: its group id equals its pid, which is true of a group leader alone.
    EXPECT_EQ(k.value5, run.pid);
    header h{};
    h.version = 12;
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &h);
}

TEST_F(SimTest, ContainersEndWithAStandInKilledOutright)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    StateChange run;
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", nullptr, &run));
    sim.stop(SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !alive(run.pid); }));
}

TEST_F(SimTest, AllocationsOnAConfiguredResourceGroup)
{
    // A group named in the configuration replaces the groups made from rgroup.
    sim.stop();
    // The second argument is spliced into the default JSON, so it has to begin with a comma. The
    // restart uses the fixture's own directory, and TearDown then checks this second process.
    std::string conf = SimDaemon::defaultConf(sim.dir(), ", \"resource_groups\": {\"g2\": [\"h2\"]}");
    ASSERT_TRUE(sim.start(conf)) << sim.errText();
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "cli").status, 0);
    int status = -1;
    EXPECT_EQ(allocate(c, 2, &status, "rg"), "");
    EXPECT_EQ(status, 29);
    // Two slots are asked for, but the group's one host h2 has a single slot. The request is
    // accepted all the same and the grant holds what there is, {h2, 1}.
    ASSERT_EQ(allocate(c, 2, &status, "g2"), "A1");
    EXPECT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h2", 1}}));
}

TEST_F(SimTest, StartRefusalsFollowAllocationHostAndHostState)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    int status = -1;
    // h1State is applied before each start, so rows do not inherit a state from the row above. The
    // last two rows differ from an accepted start in the host's state alone, which separates 21
    // for unavailable from 36 for closed.
    struct Case {
        const char *alloc, *host, *h1State;
        int status;
    } refusals[] = {
        {"A9", "h1", "ok", 4},        // not this client's allocation
        {"A1", "hx", "ok", 18},       // unknown host
        {"A1", "h2", "ok", 20},       // not granted to the allocation
        {"A1", "h1", "unavail", 21},  // granted, but the host is down
        {"A1", "h1", "closed", 36},   // granted, but the host is closed
    };
    for (const auto &k : refusals) {
        SCOPED_TRACE(std::string(k.host) + " " + k.h1State);
        int rc = -1;
        sim.ctl({"host", "h1", k.h1State}, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(startContainer(c, k.alloc, k.host, "true", nullptr, {}, "", &status), "");
        EXPECT_EQ(status, k.status);
    }
    // The host query reports the state as its number; bad control words are refused.
    dak_hostinforeq hq{cs(""), 0, nullptr};
    ASSERT_TRUE(c.send(35, [&](XDR *x, header *h) { return xdr_dak_hostinforeq(x, &hq, h); }));
    dak_hostinfo_reply hr{};
    ASSERT_TRUE(c.expect(36).decode(
        [&](XDR *x, header *h) { return xdr_dak_hostinfo_reply(x, &hr, h); }));
    ASSERT_EQ(hr.hostCount, 2);
    EXPECT_EQ(hr.hosts[0].number, 2);
    EXPECT_EQ(hr.hosts[1].number, 0);
    dak_free_hostinfo(hr.hosts, hr.hostCount, hr.indexNames);
    // Three kinds of refusal: an unknown host, a word that is not a state, and a missing argument.
    // Each must exit with 1 and still print a JSON object with ok false, so that scripts can read
    // the outcome either way.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"host", "hx", "ok"}, {"host", "h1", "open"}, {"host", "h1"}}) {
        int rc = -1;
        Json a(sim.ctl(bad, &rc));
        EXPECT_EQ(rc, 1) << bad[1];
        ASSERT_NE(a.root, nullptr);
        EXPECT_TRUE(cJSON_IsFalse(get(a.root, "ok")));
    }
    // Back to ok, the host starts containers again.
    sim.ctl({"host", "h1", "ok"});
    EXPECT_NE(startContainer(c, "A1", "h1", "true", nullptr, {}, "", &status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(SimTest, ClosedHostsGetNoGrantsUntilTheyReopen)
{
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "cli").status, 0);
    sim.ctl({"host", "h1", "closed"});
    int status = -1;
    // Three slots are the whole cluster: h1 has 2 and h2 has 1. With h1 closed the first grant is
    // h2's one slot; the missing 2 stay wanted and are granted when h1 reopens, without a new
    // request from the client.
    ASSERT_EQ(allocate(c, 3, &status), "A1");
    EXPECT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h2", 1}}));
    EXPECT_FALSE(c.expect(27, 600).ok);  // more passes, still nothing from h1
    int rc = -1;
    sim.ctl({"host", "h1", "ok"}, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h1", 2}}));
}

TEST_F(SimTest, SetupFailuresFinishWithoutRunningAndNameTheirReason)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    int status = -1;
    std::string fifo = sim.dir().file("nobody-reads");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string marker = sim.dir().file("ran");
    // Every failing case runs this command. If any of them got as far as the shell the file would
    // exist, which one check after the loop finds out for the whole table.
    std::string cmd = "touch '" + marker + "'";
    using Adjust = std::function<void(dak_container_spec *)>;
    struct Case {
        const char *what;
        const char *wd;
        std::string out;
        Adjust adjust;
        int reason;
    } cases[] = {
        {"missing directory", "/nonexistent/dir", "", {}, 7},
        {"limit above what the system allows", nullptr, "",
         [](dak_container_spec *s) {
             // 2 to the power of 40 open files is beyond what the kernel accepts, even from root,
             // so setting the limit fails. The int64_t is needed because shifting a plain int by
             // 40 is undefined.
             s->rlimits[DAK_RLIMIT_NOFILE].soft = int64_t{1} << 40;
             s->rlimits[DAK_RLIMIT_NOFILE].hard = int64_t{1} << 40;
         },
         5},
        {"output in a missing directory", nullptr, "/nonexistent/dir/out", {}, 25},
        {"output to a FIFO nobody reads", nullptr, fifo, {}, 25},
        {"unknown user", nullptr, "",
         [](dak_container_spec *s) { s->execUser = strdup("kiv-no-such-user"); }, 6},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.reason == 6 && geteuid() != 0)
            continue;  // the user is switched to only when running as root
        std::string id = startContainer(c, "A1", "h1", cmd.c_str(), k.wd, {}, k.out, &status,
                                        k.adjust);
        ASSERT_EQ(status, 0);
        ASSERT_FALSE(id.empty());
        // START is sent even though the set-up then fails: the start was accepted with status 0
        // and an id. The failure shows in the FINISH that follows directly, so a client must not
        // wait for RUN before it treats a container as ended.
        EXPECT_EQ(nextStateChange(c).state, DAK_CONTAINER_START);
        StateChange f = nextStateChange(c);
        EXPECT_EQ(f.id, id);
        EXPECT_EQ(f.state, DAK_CONTAINER_FINISH);  // no RUN in between
        EXPECT_EQ(f.exitReason, k.reason);
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a failed set-up still ran the command";
    // A command the shell cannot find runs, then ends with reason 17.
    startContainer(c, "A1", "h1", "/nonexistent/cmd", nullptr, {}, "", &status);
    ASSERT_EQ(status, 0);
    // Here the set-up succeeds and the shell itself reports the missing command, so a RUN may come
    // first; nextFinish reads past it.
    StateChange e = nextFinish(c);
    EXPECT_EQ(e.exitReason, 17);
}

TEST_F(SimTest, KillSignalCarriesTheHighFlagsIntoTheFinish)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    std::string id;
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", &id));
    // A sig of -12345 marks the row that sends the number 12345 as it is, without dak_encodesig;
    // the other row encodes a real signal for an id that does not exist. An unknown container
    // gives 6 and a number that is no signal gives 1.
    struct Case {
        const char *id;
        int sig;
        int status;
    } bad[] = {{"99", SIGTERM, 6}, {id.c_str(), -12345, 1}};
    for (const auto &k : bad) {
        dak_container_signal_req rq{cs(k.id), k.sig == -12345 ? 12345 : dak_encodesig(k.sig), 0};
        dak_container_signal_req *p = &rq;
        ASSERT_TRUE(
            c.send(16, [&](XDR *x, header *h) { return xdr_dak_container_signal_req(x, &p, h); }));
        EXPECT_EQ(c.expect(17).hdr.status, k.status);
    }
    dak_container_signal_req rq{cs(id.c_str()), dak_encodesig(SIGKILL), 0x200002};
    dak_container_signal_req *p = &rq;
    ASSERT_TRUE(
        c.send(16, [&](XDR *x, header *h) { return xdr_dak_container_signal_req(x, &p, h); }));
    EXPECT_EQ(c.expect(17).hdr.status, 0);
    StateChange f = nextStateChange(c);
    EXPECT_EQ(f.state, DAK_CONTAINER_FINISH);
    // The flags sent were 0x200002. The high part 0x200000 is carried over, the low 2 is not, and
    // the low part of the reason is 8 as for other killed containers: 0x200000 + 8 = 0x200008.
    EXPECT_EQ(f.exitReason, 0x200008);
    EXPECT_TRUE(WIFSIGNALED(f.exitStatus));
    EXPECT_EQ(WTERMSIG(f.exitStatus), SIGKILL);
    // A finished container cannot be signalled.
    ASSERT_TRUE(
        c.send(16, [&](XDR *x, header *h) { return xdr_dak_container_signal_req(x, &p, h); }));
    // p still points at the request sent before, so this is the same signal again. The container's
    // record is still known after its FINISH, hence 16 and not the 6 of an unknown id.
    EXPECT_EQ(c.expect(17).hdr.status, 16);
}

TEST_F(SimTest, StateSurvivesADroppedConnection)
{
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "KIV_SERVICE_CONTROLLER").status, 0);
    int status = -1;
    ASSERT_EQ(allocate(c, 2, &status), "A1");
    ASSERT_TRUE(c.expect(27).ok);
    std::string id = startContainer(c, "A1", "h1", "sleep 60", nullptr, {}, "", &status);
    ASSERT_EQ(status, 0);
    dak_metadata_info item{cs("A1"), cs("svc1")};
    // Stores one pair, key "A1" and value "svc1". It is read back over a different connection
    // below, which shows that it belongs to the client's name and not to the connection.
    dak_metadata_req set{0, 1, &item};
    ASSERT_TRUE(c.send(211, [&](XDR *x, header *h) { return xdr_dak_metadata_req(x, &set, h); }));
    EXPECT_EQ(c.expect(212).hdr.status, 0);

    int rc = -1;
    sim.ctl({"drop", "KIV_SERVICE_CONTROLLER"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(c.closedByPeer());
    // Naming a client that does not exist must fail with exit 1, so that a mistyped name in a test
    // does not pass for a drop.
    sim.ctl({"drop", "nobody"}, &rc);
    EXPECT_EQ(rc, 1);

    // The new connection gets everything back through its registration reply: the allocation with
    // both its slots, and the container still in state RUN with the id it had.
    SimConn d(sim.port());
    RegReply r = registerAs(d, "KIV_SERVICE_CONTROLLER");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.allocIds, std::vector<std::string>{"A1"});
    EXPECT_EQ(r.allocHosts[0], (std::vector<std::pair<std::string, int>>{{"h1", 2}}));
    ASSERT_EQ(r.containers.size(), 1u);
    EXPECT_EQ(r.containers[0].first, id);
    EXPECT_EQ(r.containers[0].second, DAK_CONTAINER_RUN);

    dak_metadata_info key{cs("A1"), nullptr};
    dak_metadata_info missing{cs("nokey"), nullptr};
    dak_metadata_info keys[] = {key, missing};
    // Two keys are asked for, one of which was not stored. The missing one is left out of the
    // reply without an error, so itemCount is 1 with status 0. The variable's name hides the JSON
    // helper get for the rest of this test.
    dak_metadata_req get{0, 2, keys};
    ASSERT_TRUE(d.send(213, [&](XDR *x, header *h) { return xdr_dak_metadata_req(x, &get, h); }));
    SimMsg m = d.expect(214);
    ASSERT_EQ(m.hdr.status, 0);
    dak_metadata_reply mr{};
    ASSERT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_dak_metadata_reply(x, &mr, h); }));
    ASSERT_EQ(mr.itemCount, 1);
    EXPECT_STREQ(mr.items[0].key, "A1");
    EXPECT_STREQ(mr.items[0].value, "svc1");
    dak_clear_metadata_reply(&mr);
}

TEST_F(SimTest, MultiDimensionalRegistrationReadsItsOwnListsAndTheContainers)
{
    std::string id;
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "mdcli"));
        ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", &id));
    }
    ASSERT_TRUE(waitAbsent(sim, "mdcli"));
    SimConn md(sim.port());
    ASSERT_TRUE(sendRegister(md, "mdcli", 313));
    SimMsg m = md.expect(314);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.hdr.status, 0);
    kiv_registerreq rq{};
    kiv_allocation_md_info_reply ar{};
    dak_container_info_reply cr{};
    kiv_reclaim_md_info_reply rr{};
    // Same order of elements as in the classic reply, but the registration, allocations and
    // reclaims use their own kiv_ structures. The container list is the shared type, and that is
    // why the container started through the classic client appears here while its allocation does
    // not.
    ASSERT_TRUE(m.decode([&](XDR *x, header *h) {
        return kiv::xdrElement<xdr_kiv_registerreq>(x, &rq, h)
            && kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(x, &ar, h)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h)
            && kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(x, &rr, h);
    }));
    EXPECT_STREQ(rq.name, "mdcli");
    EXPECT_EQ(rq.flags, 2);
    EXPECT_EQ(rq.minutes, 5256000);
    EXPECT_EQ(ar.allocationCount, 0);  // classic allocations are not of this generation
    ASSERT_EQ(cr.containerCount, 1);
    EXPECT_STREQ(cr.containers[0].containerId, id.c_str());
    EXPECT_EQ(cr.containers[0].state, DAK_CONTAINER_RUN);
    EXPECT_EQ(rr.reclaimCount, 0);
    header h{};
    h.version = 12;
    kiv::xdrFree<xdr_kiv_registerreq>(&rq, &h);
    kiv::xdrFree<xdr_kiv_allocation_md_info_reply>(&ar, &h);
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &h);
    kiv::xdrFree<xdr_kiv_reclaim_md_info_reply>(&rr, &h);
}

TEST_F(SimTest, ReleaseKillsTheContainersAndForgetsTheAllocation)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60"));
    // xdr_string2 takes the address of a char pointer, so the id needs a variable. The same lambda
    // body serves both releases.
    char *aid = cs("A1");
    ASSERT_TRUE(c.send(10, [&](XDR *x, header *) { return xdr_string2(x, &aid); }));
    EXPECT_EQ(c.expect(11).hdr.status, 0);
    // Releasing the allocation ends the sleep well before its 60 seconds, and the client is told
    // by a FINISH after reply 11. The second release answers 4, as for an allocation that does not
    // exist.
    EXPECT_EQ(nextStateChange(c).state, DAK_CONTAINER_FINISH);
    ASSERT_TRUE(c.send(10, [&](XDR *x, header *) { return xdr_string2(x, &aid); }));
    EXPECT_EQ(c.expect(11).hdr.status, 4);
}

// What the master holds changes without a word to the client: the client learns
// of it only when it registers again.
TEST_F(SimTest, SetSlotsAndForgetChangeAnAllocationSilently)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60"));
    struct Case {
        std::vector<std::string> cmd;
        const char *answer;
    };
    // The accepted rows go beyond what a grant could give: h2 was not part of the allocation, and
    // 3 is more than the 2 slots h1 has. The command overwrites the record without checking
    // capacity, but it does check the names and that the count is a number of 0 or more.
    const Case cases[] = {
        {{"set-slots", "A1", "h2", "1"}, "\"ok\":true"},
        {{"set-slots", "A1", "h1", "3"}, "\"ok\":true"},
        {{"set-slots", "A9", "h1", "1"}, "no such allocation"},
        {{"set-slots", "A1", "hX", "1"}, "no such host"},
        {{"set-slots", "A1", "h1", "-1"}, "the slot count must be a number of 0 or more"},
        {{"set-slots", "A1", "h1", "x"}, "the slot count must be a number of 0 or more"},
        {{"forget", "A9"}, "no such allocation"},
    };
    for (const Case &k : cases)
        EXPECT_NE(sim.ctl(k.cmd).find(k.answer), std::string::npos) << k.cmd[0] << " " << k.cmd[1];
    {
        Json d(sim.ctl({"dump"}));
        cJSON *a = cJSON_GetArrayItem(get(findByName(get(d.root, "clients"), "name", "cli"), "allocations"), 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(get(get(a, "hosts"), "h1")->valueint, 3);
        EXPECT_EQ(get(get(a, "hosts"), "h2")->valueint, 1);
    }
    ASSERT_NE(sim.ctl({"set-slots", "A1", "h2", "0"}).find("\"ok\":true"), std::string::npos);
    ASSERT_NE(sim.ctl({"forget", "A1"}).find("\"ok\":true"), std::string::npos);
    Json d(sim.ctl({"dump"}));
    cJSON *cli = findByName(get(d.root, "clients"), "name", "cli");
    EXPECT_EQ(cJSON_GetArraySize(get(cli, "allocations")), 0);
    EXPECT_EQ(cJSON_GetArraySize(get(cli, "containers")), 0);
    // Reads for any message, not for a particular one: no grant, no FINISH of the sleeping
    // container and no reclaim may arrive, although the allocation and its container are gone from
    // the dump.
    EXPECT_FALSE(c.read(300).ok);  // nothing was pushed
}

TEST(SimControl, OnlyPeersOfTheSameUserAreServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Created after the root check, so a skipped run starts no daemon. That is also why this is a
    // plain TEST: the fixture would start one before the body could skip.
    SimDaemon sim;
    ASSERT_TRUE(sim.start()) << sim.errText();
    // The socket and its directory are private; opened up here so that only the peer
    // check stands between.
    ASSERT_EQ(chmod(sim.dir().path().c_str(), 0711), 0);
    // Connecting to a Unix socket needs write permission on it, which 0666 grants; the 0711 above
    // lets other users pass through the directory without listing it.
    ASSERT_EQ(chmod(sim.socket().c_str(), 0666), 0);
    std::string sock = sim.socket();
    // The child leaves through _exit on every path, so the cleanup of the test program and of the
    // daemon guard runs in the parent alone. Its exit codes report which step was reached.
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to be changed first: after setuid the process no longer has the right to
        // call setgid.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure is zeroed and one byte less than the array is copied, so the path stays
        // terminated even when it is cut.
        strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            _exit(4);
        const char req[] = "dump";
        // The stand-in may close before the request is written: no SIGPIPE for that.
        if (send(fd, req, sizeof(req), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req)))
            _exit(0);  // already closed: refused
        shutdown(fd, SHUT_WR);
        char buf[64];
        ssize_t r = read(fd, buf, sizeof(buf));
        _exit(r > 0 ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: answered, 3/4: could not set up the peer";
    EXPECT_NE(sim.logText().find("ctl: refused a peer of uid 65534"), std::string::npos);
    // The owner is still served.
    int rc = -1;
    sim.ctl({"dump"}, &rc);
    EXPECT_EQ(rc, 0);
}

TEST(SimConf, BadConfigurationsStopTheStartWithOneLine)
{
    // Each row breaks one thing. An ordinary extra is spliced into the valid default
    // configuration, so nothing else can be the cause of the failure; the first two rows replace
    // the text completely because the fault lies in the outline itself.
    struct Case {
        const char *name;
        std::string extra;  // replaces the whole text when it starts with "!"
        const char *says;
    } cases[] = {
        {"not json", "!{", "not valid JSON"},
        {"no cluster", "!{\"control\": \"/tmp/x\", \"hosts\": [{\"name\": \"h1\"}]}", "cluster"},
        {"plugin path", ", \"sec_plugin\": \"../evil\"", "sec_plugin"},
        {"access user", ", \"access\": [{\"user\": 5, \"permission\": \"p\"}]", "\"user\""},
        {"child delay", ", \"child\": {\"argv\": [\"x\"], \"restart_delay_ms\": -1}",
         "restart_delay_ms"},
        {"unknown group host", ", \"resource_groups\": {\"g\": [\"hx\"]}", "unknown host hx"},
        {"empty child argv", ", \"child\": {\"argv\": []}", "argv"},
        {"missing plan file", ", \"plans\": {\"p1\": \"/nonexistent/p1.xml\"}",
         "cannot read resource plan p1 from /nonexistent/p1.xml"},
        {"relative consumer", ", \"consumers\": [\"a/b\"]", "consumer path \"a/b\""},
        {"empty consumer name", ", \"consumers\": [\"/a//b\"]", "consumer path \"/a//b\""},
        {"tls port alone", ", \"tls_port\": 0", "tls_port needs tls_params"},
        {"child tls without port", ", \"child\": {\"argv\": [\"x\"], \"tls\": true}",
         "child tls needs tls_port"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        SimDaemon sim;
        std::string conf = k.extra[0] == '!' ? k.extra.substr(1)
                                             : SimDaemon::defaultConf(sim.dir(), k.extra);
        EXPECT_FALSE(sim.start(conf));
        int st = sim.stop();
        // The process must have ended by itself with a non-zero code; death by a signal would mean
        // a crash and not a rejected configuration.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
        std::string err = sim.errText();
        EXPECT_NE(err.find(k.says), std::string::npos) << err;
        // Exactly one newline in the error text: the first fault is reported and the start stops
        // there, with no follow-up messages behind it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(SimConf, ImpersonationFileMustBePrivate)
{
    SimDaemon sim;
    std::string f = sim.dir().write("imp", "12#x#0123abcd-0000-0000-0000-000000000000 alice\n");
    chmod(f.c_str(), 0644);
    EXPECT_FALSE(sim.start(SimDaemon::defaultConf(sim.dir(), ", \"impersonation_file\": \"" + f + "\"")));
    EXPECT_NE(sim.errText().find("owner only"), std::string::npos);

    chmod(f.c_str(), 0600);
    SimDaemon ok;
    std::string g = ok.dir().write("imp", "12#x#0123abcd-0000-0000-0000-000000000000 alice\n");
    chmod(g.c_str(), 0600);
    ASSERT_TRUE(ok.start(SimDaemon::defaultConf(ok.dir(), ", \"impersonation_file\": \"" + g + "\"")));
    SimConn c(ok.port());
    char *cred = cs("12#x#0123abcd-0000-0000-0000-000000000000");
    // The same kind of file with mode 0600 is accepted. Request 366 carries the credential as a
    // string and reply 367 the user's name; an unknown credential gets 43, as the table of
    // stateless operations shows.
    ASSERT_TRUE(c.send(366, [&](XDR *x, header *) { return xdr_string2(x, &cred); }));
    SimMsg m = c.expect(367);
    ASSERT_EQ(m.hdr.status, 0);
    char *user = nullptr;
    ASSERT_TRUE(m.decode([&](XDR *x, header *) { return xdr_string2(x, &user); }));
    EXPECT_STREQ(user, "alice");
    free(user);
    EXPECT_EQ(kivtest::readFile(ok.dir().file("state.json")).find("0123abcd"), std::string::npos);
}

TEST(SimChild, ChildIsSupervisedAndStoppedWithTheStandIn)
{
    kivtest::TempDir work;
    std::string script = SimDaemon::childScript();
    SimDaemon sim;
    // The script receives the work directory as its argument. The test relies on two things it
    // does there: it adds its pid as a line to "pids" at each start, and it writes its environment
    // to "env." followed by that pid.
    std::string child = ", \"child\": {\"argv\": [\"/bin/sh\", \"" + script + "\", \"" + work.path()
        + "\"], \"env\": {\"SECRETISH\": \"s3cr3t\"}, \"restart_delay_ms\": 300}";
    ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), child))) << sim.errText();
    auto pids = [&] { return kivtest::readLines(work.file("pids")); };
    ASSERT_TRUE(waitFor([&] { return pids().size() == 1; }));
    pid_t first = std::stoi(pids()[0]);
    // The pid line can appear before the environment has been written, so the file is polled until
    // it is not empty.
    ASSERT_TRUE(waitFor([&] { return !kivtest::readFile(work.file("env." + pids()[0])).empty(); }));
    std::string env = kivtest::readFile(work.file("env." + pids()[0]));
    EXPECT_NE(env.find("KIV_MASTER_LIST=localhost\n"), std::string::npos) << env;
    EXPECT_NE(env.find("KIV_KD_PORT=" + std::to_string(sim.port()) + "\n"), std::string::npos);
    EXPECT_NE(env.find("SECRETISH=s3cr3t\n"), std::string::npos);

    // A killed child comes back after the delay.
    kill(first, SIGKILL);
    // A second line in "pids" is the evidence of a restart. The delay was set to 300 ms to keep
    // this wait short, and the new pid must differ from the killed one.
    ASSERT_TRUE(waitFor([&] { return pids().size() == 2; }));
    pid_t second = std::stoi(pids()[1]);
    EXPECT_NE(first, second);
    EXPECT_EQ(sim.ctl({"dump"}).find("s3cr3t"), std::string::npos);

    // SIGTERM ends the child and exits 0.
    int st = sim.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(waitFor([&] { return !alive(second); }));
    EXPECT_EQ(sim.logText().find("s3cr3t"), std::string::npos);
}

TEST(SimChild, ConfiguredEnvironmentCannotPointTheChildElsewhere)
{
    kivtest::TempDir work;
    SimDaemon sim;
    std::string child = ", \"child\": {\"argv\": [\"/bin/sh\", \"" + SimDaemon::childScript()
        + "\", \"" + work.path()
        + "\"], \"env\": {\"KIV_MASTER_LIST\": \"wrong\", \"KIV_KD_PORT\": \"1\"}}";
    ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), child))) << sim.errText();
    auto pids = [&] { return kivtest::readLines(work.file("pids")); };
    ASSERT_TRUE(waitFor([&] { return pids().size() == 1; }));
    // The block the child was started with, as exec handed it over: a shell would
    // hide a duplicate that a program's getenv finds first.
    std::string block = kivtest::readFile("/proc/" + pids()[0] + "/environ");
    ASSERT_FALSE(block.empty());
    std::vector<std::string> masters, ports;
    std::istringstream entries(block);
    // The entries of environ are separated by zero bytes, which getline takes as its delimiter.
    // The two vectors collect every match, so a duplicate would show up as a second element.
    for (std::string line; std::getline(entries, line, '\0');) {
        if (line.rfind("KIV_MASTER_LIST=", 0) == 0)
            masters.push_back(line);
        if (line.rfind("KIV_KD_PORT=", 0) == 0)
            ports.push_back(line);
    }
    EXPECT_EQ(masters, std::vector<std::string>{"KIV_MASTER_LIST=localhost"});
    EXPECT_EQ(ports, std::vector<std::string>{"KIV_KD_PORT=" + std::to_string(sim.port())});
    int st = sim.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}

TEST(SimChild, ChildNoticesAStandInKilledOutright)
{
    kivtest::TempDir work;
    std::string script = SimDaemon::childScript();
    SimDaemon sim;
    std::string child = ", \"child\": {\"argv\": [\"/bin/sh\", \"" + script + "\", \"" + work.path()
        + "\", \"hold-term\"]}";
    ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), child))) << sim.errText();
    ASSERT_TRUE(waitFor([&] { return kivtest::readLines(work.file("pids")).size() == 1; }));
    pid_t pid = std::stoi(kivtest::readLines(work.file("pids"))[0]);
    // None of the stand-in's sockets is inherited (the script's own command
    // substitutions open pipes, so only sockets tell).
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fdDir.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        // readlink does not add a terminator. The zeroed array and the length reduced by one make
        // sure that there is one. Entries starting with a dot are not descriptors, and a link that
        // cannot be read is skipped, since a descriptor may be closed while the directory is being
        // listed.
        char target[256] = {};
        if (e->d_name[0] == '.'
            || readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1) < 0)
            continue;
        EXPECT_NE(std::string(target).rfind("socket:", 0), 0u) << e->d_name;
    }
    closedir(d);
    sim.stop(SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }));
}

TEST(SimChild, StopEndsRunningContainers)
{
    SimDaemon sim;
    ASSERT_TRUE(sim.start()) << sim.errText();
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    StateChange run;
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", nullptr, &run));
    int rc = -1;
    sim.ctl({"stop"}, &rc);
    EXPECT_EQ(rc, 0);
    int st = sim.stop(0);
    (void)st;
    EXPECT_TRUE(waitFor([&] { return !alive(run.pid); }));
}

namespace {

// Answers the plug-in's question for a user name or password. data is the string registered with
// the callback, first receives a heap copy that passes to the caller, and second receives its
// length when asked for. The result 1 reports that there is nothing to give or nowhere to put it.
int stringValue(int, void *data, void *first, void *second)
{
    if (data == nullptr || first == nullptr)
        return 1;
    char *copy = strdup(static_cast<const char *>(data));
    *static_cast<char **>(first) = copy;
    if (second != nullptr)
        *static_cast<int *>(second) = static_cast<int>(strlen(copy));
    return 0;
}

// A logon with the default plug-in over request op (92, 108 or 237): the final reply
// status.
int logon(SimConn &c, const char *user, const char *password, int op = 92)
{
    // The plug-in library is initialised once per test process and then shared by all logons. A
    // failed initialisation leaves loaded false, so the next logon tries again.
    static bool loaded = false;
    if (!loaded) {
        std::string so = std::string(KIV_SEC_PLUGIN_DIR) + "/sec_kiv_default.so";
        if (sec_initialize(so.c_str(), nullptr) != SEC_OK)
            return -1;
        loaded = true;
    }
    // Entry 1 supplies the user and entry 3 the password; the entry with id 0 ends the table. The
    // strings are not copied here, so they have to live until the context is finalised below.
    sec_callback cbs[] = {{1, stringValue, const_cast<char *>(user)},
                          {3, stringValue, const_cast<char *>(password)},
                          {0, nullptr, nullptr}};
    sec_ctx *ctx = nullptr;
    if (sec_client_initialize(&ctx, cbs) != SEC_OK)
        return -1;
    char *tok = nullptr;
    int len = 0;
    int rc = sec_client_start(ctx, &tok, &len);
    int status = -1;
    // Each round sends the client's token, reads the reply under op + 1 and feeds its data to the
    // next step. The codes 9, 10 and 11 end the exchange, and 9 is the one treated as success. A
    // non-zero reply status stops it earlier.
    while (rc != 9 && rc != 10 && rc != 11) {
        dak_lendata out{len, tok};
        c.send(op, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &out, h); });
        // Freed and set to null in each round, so that the sec_free after the loop releases a
        // token made by the last step but not one that was already freed.
        sec_free(&tok);
        tok = nullptr;
        SimMsg m = c.expect(op + 1);
        status = m.ok ? m.hdr.status : -1;
        if (status != 0)
            break;
        dak_lendata in{};
        if (!m.decode([&](XDR *x, header *h) { return xdr_dak_lendata(x, &in, h); }))
            break;
        rc = sec_client_step(ctx, in.data, in.length, &tok, &len);
        free(in.data);
    }
    sec_free(&tok);
    sec_client_finalize(&ctx);
    return rc == 9 ? status : (status == 0 ? 43 : status);
}

// The first token of a logon with a stored credential for user that expired at the
// given time, made with the user's password as the plug-in makes its own.
std::string credentialToken(const std::string &user, const std::string &password, long long expiry)
{
    // The signed text is "1.", the expiry, "." and the user name in hex; for bob with expiry 1 it
    // is "1.1." followed by the hex of "bob". HMAC-SHA256 keyed with the password gives 32 bytes,
    // which are appended in hex after another dot. A wrong password therefore changes the
    // signature but not the readable part.
    std::string body = "1." + std::to_string(expiry) + "."
        + kivtest::hexText(user.data(), user.size());
    unsigned char mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char *>(body.data()), body.size(), mac, &len);
    // The token starts with the byte 2 and a four-byte big-endian number: 00 00 01 e0 is 256 + 224
    // = 480. The explicit length 4 keeps the leading zero bytes, which a plain string literal
    // would cut off.
    std::string tok = std::string(1, '\x02') + std::string("\0\0\x01\xe0", 4);  // 480 minutes
    return tok + body + "." + kivtest::hexText(mac, len);
}

// The default configuration with a user file and two access entries. alice is named with
// SVC_CONTROL on /C and /D, and "*" has VIEW on /C. The expected answers in
// AccessQueriesFollowTheConfiguredEntries are derived from exactly these entries.
std::string secConf(const SimDaemon &sim)
{
    return SimDaemon::defaultConf(sim.dir(), ", \"sec_conf\": \"" + SimDaemon::userFile(sim.dir())
                                                 + "\", \"access\": [{\"user\": \"alice\", "
                                                   "\"permission\": \"SVC_CONTROL\", "
                                                   "\"consumers\": [\"/C\", \"/D\"]}, "
                                                   "{\"user\": \"*\", \"permission\": \"VIEW\", "
                                                   "\"consumers\": [\"/C\"]}]");
}

}  // namespace

TEST(SimLogon, TokensBindTheUserToTheConnectionAndItsRegistration)
{
    SimDaemon sim;
    ASSERT_TRUE(sim.start(secConf(sim))) << sim.errText();
    {
        SimConn bad(sim.port());
        EXPECT_EQ(logon(bad, "alice", "wrong"), 43);
    }
    SimConn a(sim.port());
    // The logon belongs to the connection, and the registration that follows takes over its user.
    // That is where the "alice" in the dump comes from, since the registration request itself
    // names no user.
    ASSERT_EQ(logon(a, "alice", "wonderland"), 0);
    ASSERT_EQ(registerAs(a, "svcA").status, 0);
    Json d(sim.ctl({"dump"}));
    cJSON *cl = findByName(get(d.root, "clients"), "name", "svcA");
    ASSERT_NE(cl, nullptr);
    EXPECT_STREQ(get(cl, "user")->valuestring, "alice");
    a.closeNow();
    // Wait until the name is no longer in use; otherwise the refusals below could be 24 for a name
    // still connected instead of 175 for a name bound to another user.
    ASSERT_TRUE(waitAbsent(sim, "svcA"));
    // The name stays bound to alice: anonymous and bob are refused, alice again is not.
    SimConn anon(sim.port());
    EXPECT_EQ(registerAs(anon, "svcA").status, 175);
    SimConn bob(sim.port());
    ASSERT_EQ(logon(bob, "bob", "builder"), 0);
    EXPECT_EQ(registerAs(bob, "svcA").status, 175);
    SimConn again(sim.port());
    ASSERT_EQ(logon(again, "alice", "wonderland"), 0);
    EXPECT_EQ(registerAs(again, "svcA").status, 0);
    // Logoff drops the logon of this connection only.
    ASSERT_TRUE(again.send(94));
    EXPECT_EQ(again.expect(95).hdr.status, 0);
    // No token or password reaches the dump, state file or log.
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
    std::string all = sim.logText() + kivtest::readFile(sim.dir().file("state.json"));
    EXPECT_EQ(all.find("wonderland"), std::string::npos);
    EXPECT_EQ(all.find("builder"), std::string::npos);
}

TEST(SimLogon, EveryLogonRequestAnswersItsOwnReplyAndExpiredCredentialsAre66)
{
    SimDaemon sim;
    ASSERT_TRUE(sim.start(secConf(sim))) << sim.errText();
    // The three logon requests run the same token exchange, with replies 93, 109 and 238. Each
    // registers under a name of its own, so the dump afterwards shows that every one of them bound
    // the user to the connection.
    for (int op : {92, 108, 237}) {
        SCOPED_TRACE(op);
        SimConn c(sim.port());
        ASSERT_EQ(logon(c, "bob", "builder", op), 0);
        ASSERT_EQ(registerAs(c, ("svc" + std::to_string(op)).c_str()).status, 0);
        SimConn wrong(sim.port());
        EXPECT_EQ(logon(wrong, "bob", "wrong", op), 43);
    }
    Json d(sim.ctl({"dump"}));
    for (const char *n : {"svc92", "svc108", "svc237"}) {
        cJSON *cl = findByName(get(d.root, "clients"), "name", n);
        ASSERT_NE(cl, nullptr) << n;
        EXPECT_STREQ(get(cl, "user")->valuestring, "bob");
    }
    // The second row is what fixes the order of the checks: the credential has expired as well,
    // but its signature is wrong, and the answer is 43. Expiry is reported as 66 only to someone
    // who could sign the credential.
    struct Case {
        const char *what, *password;
        long long expiry;
        int status;
    } creds[] = {
        {"expired, made with the right password", "builder", 1, 66},
        {"expired, made with a wrong password", "guess", 1, 43},
        {"still valid", "builder", 4102444800LL, 0},
    };
    for (const auto &k : creds) {
        SCOPED_TRACE(k.what);
        SimConn c(sim.port());
        std::string tok = credentialToken("bob", k.password, k.expiry);
        dak_lendata out{static_cast<int>(tok.size()), tok.data()};
        ASSERT_TRUE(c.send(92, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &out, h); }));
        SimMsg m = c.expect(93);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.hdr.status, k.status);
        // A refused credential leaves the connection anonymous.
        if (k.status != 0) {
            // The name svc92 was bound to bob in the loop above, so an anonymous connection is
            // refused with 175. A connection that had wrongly kept bob as its user would be let
            // in.
            EXPECT_EQ(registerAs(c, "svc92").status, 175);
        }
    }
}

TEST(SimLogon, AccessQueriesFollowTheConfiguredEntries)
{
    SimDaemon sim;
    ASSERT_TRUE(sim.start(secConf(sim))) << sim.errText();
    SimConn c(sim.port());
    // 231: one answer per object.
    struct Case {
        const char *user, *perm;
        std::vector<const char *> objs;
        std::vector<int> want;
    } cases[] = {
        {"alice", "SVC_CONTROL", {"/C", "/D", "/E"}, {1, 1, 0}},
        {"bob", "SVC_CONTROL", {"/C"}, {0}},
        {"bob", "VIEW", {"/C", "/D"}, {1, 0}},
        {"", "VIEW", {"/C"}, {0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.user) + " " + k.perm);
        dak_rbacreq rq{cs(k.user), cs("")};
        int n = static_cast<int>(k.objs.size());
        char *perm = cs(k.perm);
        // The body is the user record, the number of objects, the permission and then the objects
        // one by one. n must equal the number of strings that follow, as the reader takes it as
        // their count.
        ASSERT_TRUE(c.send(231, [&](XDR *x, header *h) {
            if (!xdr_dak_rbacreq(x, &rq, h) || !xdr_int(x, &n) || !xdr_string2(x, &perm))
                return false;
            for (const char *o : k.objs) {
                char *p = cs(o);
                if (!kiv::xdrElement<xdr_string2>(x, &p, h))
                    return false;
            }
            return true;
        }));
        SimMsg m = c.expect(232);
        ASSERT_EQ(m.hdr.status, 0);
        // The reply holds no count of its own that is read here, so the list is sized from the
        // request and one integer is decoded per object.
        std::vector<int> got(k.objs.size());
        ASSERT_TRUE(m.decode([&](XDR *x, header *h) {
            for (int &g : got)
                if (!kiv::xdrElement<xdr_int>(x, &g, h))
                    return false;
            return true;
        }));
        EXPECT_EQ(got, k.want);
    }
    // 278: alice's entries; 82: the named users.
    kiv_rbac_user u{cs("alice"), 0};
    ASSERT_TRUE(c.send(278, [&](XDR *x, header *h) { return xdr_kiv_rbac_user(x, &u, h); }));
    SimMsg m = c.expect(279);
    kiv_rbac_assignedpermissions ap{};
    ASSERT_TRUE(
        m.decode([&](XDR *x, header *h) { return xdr_kiv_rbac_assignedpermissions(x, &ap, h); }));
    // alice's own entry is listed, but not the VIEW she has through "*". Its consumers come as one
    // string joined by a space, in the order of the configuration.
    ASSERT_EQ(ap.count, 1);
    EXPECT_STREQ(ap.permissions[0]->permissionName, "SVC_CONTROL");
    EXPECT_STREQ(ap.permissions[0]->consumers, "/C /D");
    header fh{};
    fh.version = 12;
    kiv::xdrFree<xdr_kiv_rbac_assignedpermissions>(&ap, &fh);
    ASSERT_TRUE(c.send(82));
    SimMsg ul = c.expect(83);
    dak_userinfo_reply ur{};
    ASSERT_TRUE(ul.decode([&](XDR *x, header *h) { return xdr_dak_userinfo_reply(x, &ur, h); }));
    // Neither "*" nor bob is listed: the user list is taken from the names in the access entries,
    // and bob appears in none of them.
    ASSERT_EQ(ur.count, 1);
    EXPECT_STREQ(ur.users[0].userName, "alice");
    kiv::xdrFree<xdr_dak_userinfo_reply>(&ur, &fh);
}

TEST_F(SimTest, ReleasedHostsCanBeBlockedAndUnblocked)
{
    SimConn c(sim.port());
    // Released and blocked: the next grant comes from h2 only.
    ASSERT_NO_FATAL_FAILURE(allocateThenBlockH1(c));
    // An unknown host: status 18, but the known one named with it is released.
    dak_host two[] = {{cs("h2"), 0}, {cs("hx"), 0}};
    // flags stays 0, so the hosts are released without being blocked. The slot counts of 0 give
    // back everything held on a host.
    dak_releasereq rq{};
    rq.allocId = cs("A1");
    rq.hostCount = 2;
    rq.hosts = two;
    ASSERT_TRUE(c.send(47, [&](XDR *x, header *h) { return xdr_dak_releasereq(x, &rq, h); }));
    EXPECT_EQ(c.expect(48).hdr.status, 18);
    // After the partial release the allocation holds nothing and wants 2 slots. h1 is still
    // blocked, so the grant is h2's one slot again, which also proves that h2 was released in
    // spite of status 18.
    EXPECT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h2", 1}}));
    // Unblocking h1 lets it be granted again; a host not blocked answers 82.
    auto unblock = [&](const char *host) {
        char *id = cs("A1");
        int n = 1;
        char *hn = cs(host);
        c.send(59, [&](XDR *x, header *) {
            return xdr_string2(x, &id) && xdr_int(x, &n) && xdr_string2(x, &hn);
        });
        return c.expect(60).hdr.status;
    };
    EXPECT_EQ(unblock("h2"), 82);
    EXPECT_EQ(unblock("h1"), 0);
    // The allocation has one slot on h2 and a maximum of 2, so one slot of h1 is enough, although
    // both of its slots are free.
    EXPECT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h1", 1}}));
    // 45 raises maxslots: one more slot from h1.
    dak_reallocreq ra{};
    ra.allocId = cs("A1");
    // maxslots is the new total and not an increment. With one slot on each host the allocation
    // holds 2, and raising the total to 3 brings one more: the second slot of h1.
    ra.maxslots = 3;
    ASSERT_TRUE(c.send(45, [&](XDR *x, header *h) { return xdr_dak_reallocreq(x, &ra, h); }));
    EXPECT_EQ(c.expect(46).hdr.status, 0);
    EXPECT_EQ(readGrant(c.expect(27)).hosts,
              (std::vector<std::pair<std::string, int>>{{"h1", 1}}));
}

TEST_F(SimTest, BlockedHostsSurviveADroppedConnection)
{
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(allocateThenBlockH1(c));
        int rc = -1;
        sim.ctl({"drop", "cli"}, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(c.closedByPeer());
    }
    SimConn d(sim.port());
    RegReply r = registerAs(d, "cli");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.allocIds, std::vector<std::string>{"A1"});
    // The block is part of the allocation and comes back in the registration reply, so the client
    // can learn which hosts it excluded without having kept a record.
    EXPECT_EQ(r.allocBlocked[0], std::vector<std::string>{"h1"});
    EXPECT_EQ(r.allocHosts[0], (std::vector<std::pair<std::string, int>>{{"h2", 1}}));
    // h2 given back unblocked: the grant that follows takes it again, never the
    // free but blocked h1.
    ASSERT_EQ(releaseHost(d, "A1", "h2", 0), 0);
    Grant g = readGrant(d.expect(27));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.hosts, (std::vector<std::pair<std::string, int>>{{"h2", 1}}));
}

TEST_F(SimTest, HostClientAndGroupQueries)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));

    dak_hostinforeq hq{cs(""), 0, nullptr};
    ASSERT_TRUE(c.send(35, [&](XDR *x, header *h) { return xdr_dak_hostinforeq(x, &hq, h); }));
    SimMsg hm = c.expect(36);
    dak_hostinfo_reply hr{};
    ASSERT_TRUE(hm.decode([&](XDR *x, header *h) { return xdr_dak_hostinfo_reply(x, &hr, h); }));
    ASSERT_EQ(hr.hostCount, 2);
    ASSERT_GE(hr.indexCount, 2);
    EXPECT_STREQ(hr.indexNames[0], "type");
    EXPECT_STREQ(hr.hosts[0].hostName, "h1");
    EXPECT_EQ(hr.hosts[0].number, 0);
    EXPECT_STREQ(hr.hosts[0].values[0].value.str, "X86_64");
    dak_free_hostinfo(hr.hosts, hr.hostCount, hr.indexNames);

    // An empty name asks for all clients and lists the one registered. An unknown name is not an
    // error but gives a count of 0, so callers must look at the count and not at the status alone.
    struct Who {
        const char *name;
        int count;
    } who[] = {{"", 1}, {"cli", 1}, {"other", 0}};
    for (const auto &w : who) {
        char *n = cs(w.name);
        ASSERT_TRUE(c.send(49, [&](XDR *x, header *) { return xdr_string2(x, &n); }));
        SimMsg m = c.expect(50);
        dak_client_info_reply r{};
        ASSERT_TRUE(m.decode([&](XDR *x, header *h) { return xdr_dak_client_info_reply(x, &r, h); }));
        EXPECT_EQ(r.clientCount, w.count) << w.name;
        if (r.clientCount == 1) {
            EXPECT_STREQ(r.clientInfos[0].text1, "cli");
        }
        dak_clear_clientInfoReply(&r);
    }

    struct Group {
        const char *name;
        int count;
    } groups[] = {{"rg", 1}, {"nosuch", 0}};
    for (const auto &g : groups) {
        kiv_hostgroupreq_t rq{cs(g.name), 0, nullptr};
        ASSERT_TRUE(c.send(74, [&](XDR *x, header *h) { return xdr_dak_hostgroupreq(x, &rq, h); }));
        SimMsg m = c.expect(75);
        dak_hostgroupinfo *arr = nullptr;
        int count = -1;
        ASSERT_TRUE(m.decode(
            [&](XDR *x, header *h) { return xdr_dak_hostgroupinfo_reply(x, &arr, &count, h); }));
        ASSERT_EQ(count, g.count) << g.name;
        if (count == 1) {
            EXPECT_STREQ(arr[0].members, "h1 h2");
            // The group has 2 + 1 = 3 slots and registerWithOneSlot took one of them, which leaves
            // 2 free and 1 used. A group that does not exist gives an empty list, as with clients.
            EXPECT_EQ(arr[0].value1, 2);  // free
            EXPECT_EQ(arr[0].value2, 1);  // used
        }
        dak_free_hostgroupinfo_reply(arr, count);
    }

    // 18 lists the containers; 6 forgets the client.
    ASSERT_TRUE(c.send(18));
    SimMsg ci = c.expect(19);
    EXPECT_EQ(ci.hdr.status, 0);
    char *me = cs("cli");
    ASSERT_TRUE(c.send(6, [&](XDR *x, header *) { return xdr_string2(x, &me); }));
    EXPECT_EQ(c.expect(7).hdr.status, 0);
    ASSERT_TRUE(c.send(18));
    // The connection is still open, but its client is gone, so the list request gets 19, the
    // status for a connection that is not registered.
    EXPECT_EQ(c.expect(19).hdr.status, 19);
}

TEST_F(SimTest, SupervisorAllocationsTakeNoSlotsAndGracefulKillsEscalate)
{
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "cli").status, 0);
    int status = -1;
    // Flag 0x10 marks the allocation as a supervisor's. As it holds no host, a container can be
    // started on h2 below, where an ordinary allocation without a grant there would be refused
    // with 20.
    ASSERT_EQ(allocate(c, 1, &status, "rg", 0x10), "A1");
    EXPECT_FALSE(c.expect(27, 700).ok);  // no grant for a supervisor allocation
    // It starts on any host; a SIGKILL with flag 0x1 is a SIGTERM first, then, after
    // the control wait period (1 s), a SIGKILL for a container that ignores SIGTERM.
    std::string id =
        startContainer(c, "A1", "h2", "trap '' TERM; sleep 60 & wait", nullptr, {}, "", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(nextStateChange(c).state, DAK_CONTAINER_START);
    ASSERT_EQ(nextStateChange(c).state, DAK_CONTAINER_RUN);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
    dak_container_signal_req rq{cs(id.c_str()), dak_encodesig(SIGKILL), 0x1};
    dak_container_signal_req *p = &rq;
    ASSERT_TRUE(
        c.send(16, [&](XDR *x, header *h) { return xdr_dak_container_signal_req(x, &p, h); }));
    EXPECT_EQ(c.expect(17).hdr.status, 0);
    StateChange f = nextStateChange(c);
    EXPECT_EQ(f.state, DAK_CONTAINER_FINISH);
    EXPECT_TRUE(WIFSIGNALED(f.exitStatus));
    // The shell ignores SIGTERM, and the sleep it starts inherits that, so the first signal cannot
    // end the container. Ending by SIGKILL is the proof that the second signal was sent. The flag
    // 0x1 does not appear in the reason, which is a plain 8.
    EXPECT_EQ(WTERMSIG(f.exitStatus), SIGKILL);
    EXPECT_EQ(f.exitReason, 8);
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}

TEST_F(SimTest, AFinishMissedWhileAbsentIsListedOnce)
{
    std::string id;
    {
        SimConn c(sim.port());
        ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
        ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 1", &id));
    }
    // The client is gone; the container ends meanwhile.
    ASSERT_TRUE(waitFor([&] {
        Json d(sim.ctl({"dump"}));
        cJSON *cl = findByName(get(d.root, "clients"), "name", "cli");
        cJSON *k = cl != nullptr ? findByName(get(cl, "containers"), "id", id) : nullptr;
        return k != nullptr && get(k, "state")->valueint == DAK_CONTAINER_FINISH;
    }));
    SimConn d(sim.port());
    RegReply r = registerAs(d, "cli");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.containers, (std::vector<std::pair<std::string, int>>{{id, DAK_CONTAINER_FINISH}}));
    d.closeNow();
    ASSERT_TRUE(waitFor([&] {
        Json dd(sim.ctl({"dump"}));
        cJSON *cl = findByName(get(dd.root, "clients"), "name", "cli");
        return cl != nullptr && cJSON_IsFalse(get(cl, "connected"));
    }));
    SimConn e(sim.port());
    RegReply r2 = registerAs(e, "cli");
    ASSERT_EQ(r2.status, 0);
    // The FINISH was delivered in the previous registration reply and its record dropped with
    // that. The allocation, which has not ended, is listed again.
    EXPECT_TRUE(r2.containers.empty());
    EXPECT_EQ(r2.allocIds, std::vector<std::string>{"A1"});
}

namespace {

// Points the client library at a master list in a fresh kiv.conf; the directories
// live as long as the guard.
// The cluster name a fresh handle opened through the configured kiv.conf reads, or ""
// with the library error.
std::string clusterName(int *err = nullptr)
{
    dak_handle_t *h = dak_open(nullptr);
    // The error is read directly after the failed open, before another library call could change
    // it. On success err is not written, so callers set it to 0 beforehand.
    if (h == nullptr) {
        if (err != nullptr)
            *err = dak_errno;
        return "";
    }
    std::string out;
    if (dakname *n = dak_uname(h)) {
        out = n->clusterName;
        dak_free_uname(n);
    }
    dak_close(h);
    return out;
}

}  // namespace

TEST_F(SimTest, ClientLibraryProbeReadsTheClusterName)
{
    // The configuration must stay alive while the library is used, as its directories disappear
    // with it. The expected name is the one the dump test reads over the bare protocol.
    clienttest::Config conf;
    conf.write("m1", sim.port());
    int err = 0;
    EXPECT_EQ(clusterName(&err), "sim1") << err;
}

namespace {

// Two stand-ins behind proxies serve one master list; what went wrong, a line each.
std::string mastersBehindProxies()
{
    // Problems are collected as text because this runs in the child process of a death test: a
    // failed EXPECT there would not be counted in the parent. The text is printed and the exit
    // code tells whether there was any.
    std::string bad;
    auto want = [&](bool ok, const std::string &what) {
        if (!ok)
            bad += what + "\n";
    };
    SimDaemon a, b;
    if (!a.start())
        return "stand-in a does not start: " + a.errText();
    std::string confB = SimDaemon::defaultConf(b.dir());
    confB.replace(confB.find("\"sim1\""), 6, "\"sim2\"");
    if (!b.start(confB))
        return "stand-in b does not start: " + b.errText();
    // The list names m1 and m2 on the master port; the proxy file sends each to its own
    // stand-in (both listen on every address). Nothing listens on the master port itself.
    const int masterPort = 1;
    clienttest::Config conf;
    conf.write("m1 m2", masterPort);
    conf.confDir.write("proxy.conf", "m1:" + std::to_string(a.port()) + " m1:"
                                         + std::to_string(masterPort) + "\nm2:"
                                         + std::to_string(b.port()) + " m2:"
                                         + std::to_string(masterPort) + "\n");
    // Name and error must both match, and the message carries what was found, so one run reports
    // every step that went wrong and not just the first.
    auto expectName = [&](const char *step, const std::string &name, int error) {
        int err = 0;
        std::string got = clusterName(&err);
        want(got == name && err == error, std::string(step) + ": cluster \"" + got + "\", error "
                                              + std::to_string(err));
    };
    expectName("first open", "sim1", 0);
    expectName("the remembered master", "sim1", 0);
    // The first master goes away: the second answers in its place.
    int st = a.stop();
    want(WIFEXITED(st) && WEXITSTATUS(st) == 0, "stand-in a: " + a.errText());
    expectName("after the first stopped", "sim2", 0);
    // Both gone: the cluster does not respond.
    st = b.stop();
    want(WIFEXITED(st) && WEXITSTATUS(st) == 0, "stand-in b: " + b.errText());
    expectName("both stopped", "", 25);
    return bad;
}

}  // namespace

// The library reads the proxy file once per process, on its first open, and sets up
// its name service once too: the scenario runs in a re-executed copy of this binary
// that has not opened a handle before, as it does when each test runs on its own.
TEST(SimMasters, TwoStandInsBehindProxiesServeOneMasterList)
{
    // The threadsafe style starts the test binary anew for the death test instead of running on in
    // a forked copy, which would have inherited the library's state from tests that ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string problems = mastersBehindProxies();
            fputs(problems.c_str(), stderr);
            exit(problems.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

namespace {

// xdr_encodemsg takes a plain function pointer and an untyped argument, so a lambda with captures
// cannot be passed directly. This function receives the address of the std::function as that
// argument and calls it; the object has to outlive the encoding.
bool_t frameTrampoline(XDR *x, void *fn, header *h)
{
    return (*static_cast<std::function<bool(XDR *, header *)> *>(fn))(x, h) ? 1 : 0;
}

// A complete message (header and body) as a batch carries it.
std::string frameMsg(int op, std::function<bool(XDR *, header *)> fn = {})
{
    // The buffer is 64 KiB; a message that does not fit fails to encode and gives an empty string.
    // Without fn the message is a header alone, as used for the list request in the batch test.
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    header h;
    initheader(&h);
    h.operation = op;
    bool ok = xdr_encodemsg(&x, fn ? &fn : nullptr, &h, fn ? frameTrampoline : nullptr);
    // The length must be read before xdr_destroy, after which the stream's position is no longer
    // valid.
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok ? std::string(buf.data(), len) : std::string();
}

// Builds the same request 14 as startContainer, but returns it as bytes to be joined with others
// in the body of one batch. The spec can be freed here because the message has been encoded
// completely.
std::string startItem(const std::string &alloc, const char *host)
{
    dak_container_spec *spec = dak_create_containerSpec();
    spec->command = strdup("sleep 60");
    dak_container_start_req rq{};
    rq.allocId = const_cast<char *>(alloc.c_str());
    rq.hostName = cs(host);
    rq.tag = cs("t");
    rq.spec = spec;
    rq.decisionId = cs("");
    dak_container_start_req *p = &rq;
    std::string m = frameMsg(14, [&](XDR *x, header *h) {
        return xdr_dak_container_start_req(x, &p, h) != 0;
    });
    dak_free_containerSpec(spec);
    return m;
}

struct Walked {
    int op = 0, status = 0;
    std::string containerId;  // of a start reply
};

// The messages of a combined reply body, in order; false when it does not walk.
bool walkBatch(const std::string &body, std::vector<Walked> &out)
{
    // Walks header by header: decode a fixed-length header, check that its announced body fits,
    // then step over both. The next header follows directly behind the body. An empty body is
    // valid and gives no entries, which is what a batch refused as a whole looks like.
    size_t off = 0;
    while (off < body.size()) {
        if (body.size() - off < DAK_HEADER_LEN)
            return false;
        header h{};
        XDR x;
        xdrmem_create(&x, const_cast<char *>(body.data() + off), DAK_HEADER_LEN, XDR_DECODE);
        bool ok = xdr_header(&x, &h);
        xdr_destroy(&x);
        // The sign is checked before the cast, because a negative length would turn into a huge
        // unsigned one. The subtraction cannot wrap, since at least one header's length was found
        // to remain above.
        if (!ok || h.length < 0 || static_cast<size_t>(h.length) > body.size() - off - DAK_HEADER_LEN)
            return false;
        Walked w{h.operation, h.status, ""};
        // Start replies with a failure status are recorded without an id. For the others a message
        // is put together by hand from the header and its slice of the body, so that the usual
        // decoder can read it.
        if (h.operation == 15 && h.status == 0) {
            SimMsg m;
            m.hdr = h;
            m.body = body.substr(off + DAK_HEADER_LEN, static_cast<size_t>(h.length));
            dak_container_start_reply *r = nullptr;
            if (m.decode([&](XDR *xx, header *hh) {
                    return xdr_dak_container_start_reply(xx, &r, hh);
                }) && r != nullptr)
                w.containerId = r->containerId;
            dak_free_containerStartReply(r);
        }
        out.push_back(w);
        off += DAK_HEADER_LEN + static_cast<size_t>(h.length);
    }
    return true;
}

}  // namespace

TEST_F(SimTest, BatchAnswersEveryItemInsideOneReply)
{
    // walk is the expected sequence inside the combined reply, and pushesAfter the number of START
    // pushes that follow it. In the second row one start fails, leaving 2; in the third the whole
    // batch is refused, so nothing starts. In the last the list request inside the batch is
    // answered by 19 with status 5 while the starts go on.
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> ctl;
        bool withInfoItem;
        int combined;
        std::vector<std::pair<int, int>> walk;  // op, status
        int pushesAfter;
    } cases[] = {
        {"plain", {}, false, 0, {{15, 0}, {15, 0}, {15, 0}}, 3},
        {"first item fails", {{"error", "14", "36", "1"}}, false, 0,
         {{15, 36}, {15, 0}, {15, 0}}, 2},
        {"combined status", {{"error", "206", "5"}}, false, 5, {}, 0},
        // Each started item pushes START and RUN; the last item's come after the 207.
        {"interleaved", {{"interleave", "on"}}, false, 0,
         {{15, 0}, {51, 0}, {51, 0}, {15, 0}, {51, 0}, {51, 0}, {15, 0}}, 1},
        {"item not batchable", {}, true, 0, {{15, 0}, {15, 0}, {15, 0}, {19, 5}}, 3},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        for (const auto &cmd : tc.ctl)
            ASSERT_NE(sim.ctl(cmd).find("\"ok\":true"), std::string::npos);
        SimConn c(sim.port());
        std::string name = "batch" + std::to_string(n++);
        ASSERT_EQ(registerAs(c, name.c_str()).status, 0);
        int status = -1;
        std::string aid = allocate(c, 1, &status);
        ASSERT_FALSE(aid.empty());
        ASSERT_TRUE(c.expect(27).ok);
        // Three starts on one slot: the number of slots held does not limit the number of
        // containers that can be started on the host.
        std::string items = startItem(aid, "h1") + startItem(aid, "h1") + startItem(aid, "h1");
        if (tc.withInfoItem)
            items += frameMsg(18);
        ASSERT_TRUE(c.send(206, [&](XDR *x, header *) {
            return xdr_opaque(x, items.data(), static_cast<u_int>(items.size())) != 0;
        }));
        SimMsg r = c.read();
        ASSERT_TRUE(r.ok);
        // read would return a state push if one had been sent first, so this checks the order as
        // well: the pushes of the started containers may not overtake the combined reply.
        ASSERT_EQ(r.hdr.operation, 207);  // nothing comes before the combined reply
        EXPECT_EQ(r.hdr.status, tc.combined);
        std::vector<Walked> walk;
        ASSERT_TRUE(walkBatch(r.body, walk));
        std::vector<std::pair<int, int>> got;
        std::vector<std::string> ids;
        for (const auto &w : walk) {
            got.emplace_back(w.op, w.status);
            if (!w.containerId.empty())
                ids.push_back(w.containerId);
        }
        EXPECT_EQ(got, tc.walk);
        // Ids are handed out in item order.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), [](const auto &a, const auto &b) {
            return std::stoi(a) < std::stoi(b);
        }));
        int starts = 0;
        for (;;) {
            // Reads until 300 ms pass without a message. RUN pushes are read too, but only START
            // is counted, so each started container counts once.
            SimMsg m = c.read(300);
            if (!m.ok)
                break;
            StateChange e;
            containerstatechg ev{};
            if (m.hdr.operation == 51
                && m.decode([&](XDR *x, header *h) { return xdr_containerstatechg(x, &ev, h); })) {
                if (ev.state == DAK_CONTAINER_START)
                    starts++;
                header fh{};
                fh.version = 12;
                kiv::xdrFree<xdr_containerstatechg>(&ev, &fh);
            }
        }
        EXPECT_EQ(starts, tc.pushesAfter);
        // Leaving frees h1 for the next case.
        ASSERT_TRUE(c.send(6));
        EXPECT_EQ(c.expect(7).hdr.status, 0);
        // Clears the injected replies so that they do not reach the next case; interleaving is
        // switched off with a command of its own.
        sim.ctl({"reset"});
        sim.ctl({"interleave", "off"});
    }
    EXPECT_NE(sim.logText().find(" item conn="), std::string::npos);
}

TEST_F(SimTest, ModifyIsRecordedNotApplied)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    std::string id;
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", &id));
    // The unknown container is tried second, so the record checked below must have survived a
    // failed request.
    struct Case {
        std::string container;
        int status;
    } cases[] = {{id, 0}, {"999", 6}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.container);
        dak_cgroups cg{};
        cg.path = cs("/kiv/x");
        cg.CPULimit = 2;
        cg.cpuQutaUs = 25000;
        cg.memoryLimit = 1 << 20;
        dak_container_modify_req rq{};
        rq.container_id = const_cast<char *>(tc.container.c_str());
        rq.containerType = cs("cgroup");
        rq.cgroup = &cg;
        rq.flags = 1;
        dak_container_modify_req *p = &rq;
        ASSERT_TRUE(c.send(360, [&](XDR *x, header *h) {
            return xdr_dak_container_modify_req(x, &p, h);
        }));
        EXPECT_EQ(c.expect(361).hdr.status, tc.status);
    }
    Json d(sim.ctl({"dump"}));
    cJSON *cli = findByName(get(d.root, "clients"), "name", "cli");
    ASSERT_NE(cli, nullptr);
    cJSON *k = findByName(get(cli, "containers"), "id", id);
    ASSERT_NE(k, nullptr);
    // The values sent are found under the container's record in the dump, which is where a test
    // can see what its client asked for. Reply 361 with status 0 therefore says that the request
    // was recorded, not that a limit is in force.
    cJSON *m = get(k, "modify");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(get(m, "containerType")->valuestring, "cgroup");
    EXPECT_STREQ(get(m, "cgroupPath")->valuestring, "/kiv/x");
    EXPECT_EQ(get(m, "CPULimit")->valueint, 2);
    EXPECT_EQ(get(m, "cpuQutaUs")->valueint, 25000);
}

namespace {

// One reclaim push in plain values, the same for the extended and the classic form, so tests can
// compare both in the same way. scope is -1 until a push has been read.
struct PushedReclaim {
    bool ok = false;
    std::string allocId, consumer, client;
    int scope = -1;
    std::vector<std::pair<std::string, int>> hosts;
};

// The two forms of push 26 carry the same operation number, so the caller has to say which one it
// expects. That follows from the registration: op 129 leads to the extended form and op 4 to the
// classic one.
PushedReclaim readReclaim(SimMsg m, bool ext)
{
    PushedReclaim out;
    if (!m.ok)
        return out;
    header fh{};
    fh.version = 12;
    // The fields have the same names in both forms but the structures are different types, so they
    // are passed one by one. The strings are copied, which allows the message to be freed
    // afterwards.
    auto take = [&](const char *id, const char *text1, int scope, int n, dak_host *hs) {
        out.allocId = id;
        out.consumer = text1;
        out.scope = scope;
        for (int i = 0; i < n; i++)
            out.hosts.emplace_back(hs[i].hostName, hs[i].slots);
    };
    if (ext) {
        dak_allocreclaim_ext r{};
        out.ok = m.decode([&](XDR *x, header *h) { return xdr_dak_allocreclaim_ext(x, &r, h); })
            && r.reclaimCount == 1;
        if (out.ok) {
            // The extended form holds an array of pointers to its entries, the classic one below
            // an array of the entries themselves. Exactly one entry is required before it is
            // touched.
            reclaim_ext *e = r.reclaims[0];
            take(e->allocId, e->text1, e->reclaimScope, e->hostCount, e->hosts);
            out.client = r.clientName;
        }
        kiv::xdrFree<xdr_dak_allocreclaim_ext>(&r, &fh);
    } else {
        dak_allocreclaim r{};
        out.ok = m.decode([&](XDR *x, header *h) { return xdr_dak_allocreclaim(x, &r, h); })
            && r.reclaimCount == 1;
        if (out.ok) {
            reclaim *e = &r.reclaims[0];
            take(e->allocId, e->text1, e->reclaimScope, e->hostCount, e->hosts);
            out.client = r.clientName;
        }
        kiv::xdrFree<xdr_dak_allocreclaim>(&r, &fh);
    }
    return out;
}

}  // namespace

TEST_F(SimTest, ReclaimsArePushedAndListedUntilPaidBack)
{
    {
        SimConn c(sim.port());
        ASSERT_TRUE(sendRegister(c, "rc", 129));
        ASSERT_EQ(c.expect(5).hdr.status, 0);
        int status = -1;
        ASSERT_EQ(allocate(c, 2, &status), "A1");
        ASSERT_TRUE(c.expect(27).ok);
        // Asks for one of the two slots back, which is sent with scope 0 and the host named.
        // Reclaiming the whole allocation with "all" is scope 1, as checked at the end.
        ASSERT_NE(sim.ctl({"reclaim", "A1", "h1", "1"}).find("\"ok\":true"), std::string::npos);
        PushedReclaim r = readReclaim(c.expect(26), true);  // extended form after 129
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.allocId, "A1");
        EXPECT_EQ(r.consumer, "/C");
        EXPECT_EQ(r.client, "rc");
        EXPECT_EQ(r.scope, 0);
        EXPECT_EQ(r.hosts, (std::vector<std::pair<std::string, int>>{{"h1", 1}}));
    }
    ASSERT_TRUE(waitAbsent(sim, "rc"));
    SimConn c(sim.port());
    // The reclaim was pushed on the first connection but not paid, so it is listed again on
    // reconnecting. Releasing the one slot on h1 settles it, and the next registration lists none.
    EXPECT_EQ(registerAs(c, "rc").reclaims, 1);
    EXPECT_EQ(releaseHost(c, "A1", "h1", 0, 1), 0);
    sim.ctl({"drop", "rc"});
    ASSERT_TRUE(waitAbsent(sim, "rc"));
    SimConn c2(sim.port());
    EXPECT_EQ(registerAs(c2, "rc").reclaims, 0);

    ASSERT_NE(sim.ctl({"reclaim", "A1", "all"}).find("\"ok\":true"), std::string::npos);
    PushedReclaim all = readReclaim(c2.expect(26), false);  // classic form after 4
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.scope, 1);

    // The refused commands cover an unknown allocation, an unknown host, a count that is no number
    // and a count of 0. Here, unlike for set-slots, 0 is refused.
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"reclaim", "A9", "all"}, {"reclaim", "A1", "h9", "1"}, {"reclaim", "A1", "h1", "x"},
             {"reclaim", "A1", "h1", "0"}}) {
        SCOPED_TRACE(bad[1] + " " + bad[2]);
        int rc = 0;
        EXPECT_NE(sim.ctl(bad, &rc).find("\"ok\":false"), std::string::npos);
    }
}

namespace {

// One host state push. state uses the numbers of the host query: 0 for ok, 1 for unavailable, 2
// for closed.
struct HostPush {
    bool ok = false;
    std::string host, allocId, client, consumer;
    int state = -1, number = -1;
};

HostPush nextHostPush(SimConn &c, int timeoutMs = 10000)
{
    HostPush out;
    SimMsg m = c.expect(52, timeoutMs);
    hoststatechange e{};
    if (!m.ok || !m.decode([&](XDR *x, header *h) { return xdr_hoststatechange(x, &e, h); }))
        return out;
    // In this push text1 is the client and text2 the consumer, the reverse of a grant, where text1
    // is the consumer. The braces fill HostPush in its order of declaration, so the fields there
    // cannot be reordered without changing this line.
    out = HostPush{true, e.hostName, e.allocId, e.text1, e.text2, e.state, e.number};
    header fh{};
    fh.version = 12;
    kiv::xdrFree<xdr_hoststatechange>(&e, &fh);
    return out;
}

}  // namespace

TEST_F(SimTest, HostStatesArePushedToContainersAndAllocations)
{
    struct Case {
        const char *name;
        bool exitsWhileAway;
        int stateWhenBack;
    } cases[] = {{"still running", false, DAK_CONTAINER_RUN},
                 {"ended while away", true, DAK_CONTAINER_FINISH}};
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        SimConn c(sim.port());
        std::string name = "hs" + std::to_string(n++);
        ASSERT_EQ(registerAs(c, name.c_str()).status, 0);
        int status = -1;
        std::string aid = allocate(c, 1, &status);
        ASSERT_TRUE(c.expect(27).ok);
        std::string id = startContainer(c, aid.c_str(), "h1", "sleep 60", nullptr, {}, "", &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(nextStateChange(c).state, DAK_CONTAINER_START);
        StateChange run = nextStateChange(c);
        ASSERT_EQ(run.state, DAK_CONTAINER_RUN);

        // Making the host unavailable has two effects, read in turn: each container on it is
        // reported as UNKNOWN, and the allocation is told by a host push. The process itself is
        // not touched.
        sim.ctl({"host", "h1", "unavail"});
        StateChange u = nextStateChange(c);
        EXPECT_EQ(u.id, id);
        EXPECT_EQ(u.state, DAK_CONTAINER_UNKNOWN);
        HostPush hp = nextHostPush(c);
        ASSERT_TRUE(hp.ok);
        EXPECT_EQ(hp.host, "h1");
        EXPECT_EQ(hp.state, 1);
        EXPECT_EQ(hp.allocId, aid);
        EXPECT_EQ(hp.client, name);
        EXPECT_EQ(hp.consumer, "/C");
        EXPECT_EQ(hp.number, 1);
        EXPECT_TRUE(alive(run.pid));  // told UNKNOWN, still running
        startContainer(c, aid.c_str(), "h1", "true", nullptr, {}, "", &status);
        EXPECT_EQ(status, 21);
        // The process dies while its host counts as unavailable, so the master could not know. The
        // exit is kept back and comes as FINISH when the host returns; in the other case the
        // container is reported as RUN again.
        if (tc.exitsWhileAway) {
            kill(run.pid, SIGKILL);
            EXPECT_FALSE(c.expect(51, 500).ok);  // an exit behind the host is not pushed
        }
        sim.ctl({"host", "h1", "ok"});
        StateChange back = nextStateChange(c);
        EXPECT_EQ(back.id, id);
        EXPECT_EQ(back.state, tc.stateWhenBack);
        HostPush ok = nextHostPush(c);
        EXPECT_EQ(ok.state, 0);
        EXPECT_EQ(ok.number, 1);

        sim.ctl({"host", "h1", "closed"});
        HostPush closed = nextHostPush(c);
        EXPECT_EQ(closed.state, 2);
        EXPECT_FALSE(c.expect(51, 300).ok);  // closing tells the allocations only
        sim.ctl({"host", "h1", "ok"});
        EXPECT_EQ(nextHostPush(c).state, 0);
        // Leaving gives back the slot on h1, which the next case needs for its own allocation; it
        // registers under a different name.
        ASSERT_TRUE(c.send(6));
        EXPECT_EQ(c.expect(7).hdr.status, 0);
    }
}

TEST_F(SimTest, InjectedFaultsShapeTheReplies)
{
    // The middle arguments of the commands start with the operation concerned, here 0. The
    // expected lists show the effect on one request: 110 in place of the reply, the reply twice,
    // two pushes 210 ahead of it, or reply 1 as usual but carrying an injected status.
    struct Case {
        const char *name;
        std::vector<std::string> ctl;
        std::vector<int> ops;  // what answers one op-0 request, in order
    } cases[] = {
        {"error110 once", {"error110", "0", "7", "1"}, {110}},
        {"duplicate", {"duplicate", "0"}, {1, 1}},
        {"prepush", {"prepush", "0", "2"}, {210, 210, 1}},
        {"error once", {"error", "0", "36", "1"}, {1}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_NE(sim.ctl(tc.ctl).find("\"ok\":true"), std::string::npos);
        SimConn c(sim.port());
        ASSERT_TRUE(c.send(0));
        std::vector<int> got;
        for (;;) {
            // Reads until 400 ms are quiet, so surplus messages are caught as well as missing
            // ones. The probe after "reset" then shows that the same connection gets ordinary
            // replies again.
            SimMsg m = c.read(400);
            if (!m.ok)
                break;
            got.push_back(m.hdr.operation);
        }
        EXPECT_EQ(got, tc.ops);
        sim.ctl({"reset"});
        ASSERT_TRUE(c.send(0));
        SimMsg after = c.read();
        EXPECT_EQ(after.hdr.operation, 1);
        EXPECT_EQ(after.hdr.status, 0);
    }
    // Versions 3 and 12 are used by tests; 2 and 13 lie outside the accepted range. A delay has to
    // be a number, and an injected error cannot have the status 0, which would mean success.
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"version", "2"}, {"version", "13"}, {"delay", "0", "x"}, {"error", "0", "0"}}) {
        SCOPED_TRACE(bad[0]);
        EXPECT_NE(sim.ctl(bad).find("\"ok\":false"), std::string::npos);
    }
}

TEST_F(SimTest, DelayedReplyComesLateAndTheNextOneAtOnce)
{
    // Delays the reply to request 0 by 3000 ms, for one request. The second request is answered
    // while the first is still waiting, so replies on one connection can arrive out of order and
    // both carry operation 1.
    ASSERT_NE(sim.ctl({"delay", "0", "3000", "1"}).find("\"ok\":true"), std::string::npos);
    SimConn c(sim.port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(0));
    EXPECT_FALSE(c.read(1000).ok);  // a read time-out of 1 s gives up on it
    ASSERT_TRUE(c.send(0));
    SimMsg fresh = c.read(1000);
    EXPECT_EQ(fresh.hdr.operation, 1);  // the count of one is used up
    SimMsg late = c.read(5000);
    EXPECT_EQ(late.hdr.operation, 1);
    // The clock was started before the request was sent, and 100 ms of the 3000 are allowed for
    // timer differences. Without this check an undelayed reply that merely came second would pass.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
}

TEST_F(SimTest, OlderVersionCodesTheRegistrationReplyInThreeElements)
{
    ASSERT_NE(sim.ctl({"version", "3"}).find("\"ok\":true"), std::string::npos);
    SimConn c(sim.port());
    ASSERT_TRUE(sendRegister(c, "old"));
    SimMsg m = c.expect(5);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hdr.version, 3);
    dak_registerreq rq{};
    dak_allocation_info_reply ar{};
    dak_container_info_reply cr{};
    u_int used = 0;
    ASSERT_TRUE(m.decode([&](XDR *x, header *h) {
        bool ok = kiv::xdrElement<xdr_dak_registerreq>(x, &rq, h)
            && kiv::xdrElement<xdr_dak_allocation_info_reply>(x, &ar, h)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &cr, h);
        // The position after the third element is compared with the size of the body. A fourth
        // element left in the reply would make the body longer than what was read.
        used = xdr_getpos(x);
        return ok;
    }));
    EXPECT_EQ(used, m.body.size());  // nothing after the third element
    EXPECT_STREQ(rq.name, "old");
    // Freed with the header of the message itself, as these structures were decoded under version
    // 3 and not under the 12 that the other helpers use.
    kiv::xdrFree<xdr_dak_registerreq>(&rq, &m.hdr);
    kiv::xdrFree<xdr_dak_allocation_info_reply>(&ar, &m.hdr);
    kiv::xdrFree<xdr_dak_container_info_reply>(&cr, &m.hdr);
}

TEST_F(SimTest, RefuseClosesTheListenerUntilAccept)
{
    // The control socket is separate from the master port and goes on answering, which is why
    // "accept" can still be sent while new connections are refused.
    ASSERT_NE(sim.ctl({"refuse"}).find("\"ok\":true"), std::string::npos);
    {
        SimConn c(sim.port());
        EXPECT_FALSE(c.connected());
    }
    ASSERT_NE(sim.ctl({"accept"}).find("\"ok\":true"), std::string::npos);
    SimConn c(sim.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(0));
    EXPECT_EQ(c.read().hdr.operation, 1);
}

TEST_F(SimTest, SilenceLeavesTheConnectionOpenButMute)
{
    // Silencing by name affects that client's connection, while "all" also covers a connection
    // that has not registered. otherMuted says what to expect of the second, unregistered
    // connection.
    struct Case {
        const char *target;
        bool otherMuted;
    } cases[] = {{"quiet", false}, {"all", true}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.target);
        SimConn c(sim.port());
        ASSERT_EQ(registerAs(c, "quiet").status, 0);
        SimConn other(sim.port());
        ASSERT_NE(sim.ctl({"silence", tc.target}).find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(c.send(0));
        EXPECT_FALSE(c.read(800).ok);
        // A short look of 10 ms at the connection: it must be mute and not closed, because a
        // client treats a closed connection quite differently from a slow one.
        EXPECT_FALSE(c.closedByPeer(10));
        ASSERT_TRUE(other.send(0));
        EXPECT_EQ(other.read(800).ok, !tc.otherMuted);
        sim.ctl({"resume"});
        // The request sent while silenced is answered now, before the next one.
        EXPECT_EQ(c.read().hdr.operation, 1);
        if (tc.otherMuted) {
            EXPECT_EQ(other.read().hdr.operation, 1);
        }
        ASSERT_TRUE(c.send(0));
        EXPECT_EQ(c.read().hdr.operation, 1);
        c.closeNow();
        ASSERT_TRUE(waitAbsent(sim, "quiet"));
    }
    EXPECT_NE(sim.ctl({"silence", "nobody"}).find("\"ok\":false"), std::string::npos);
}

namespace {

// Processor time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid)
{
    // The second field of the stat line is the program name in parentheses and may itself contain
    // spaces or parentheses. Splitting therefore starts behind the last one: at + 2 skips it and
    // the following blank, so that the first word read is field 3. Fields 14 and 15 are the user
    // and system time.
    std::string stat = kivtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

}  // namespace

TEST_F(SimTest, ASilencedConnectionIsNotReadAndIsAnsweredInOrderAfterResume)
{
    SimConn c(sim.port());
    ASSERT_EQ(registerAs(c, "quiet").status, 0);
    ASSERT_NE(sim.ctl({"silence", "quiet"}).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(c.send(0));
    ASSERT_TRUE(c.send(106));
    EXPECT_FALSE(c.read(300).ok);

    // One large request: with nobody reading, the socket fills and stays full, and
    // the daemon does not spin on what waits there.
    std::string big(DAK_HEADER_LEN + (16 << 20), '\0');
    {
        header h{};
        initheader(&h);
        h.operation = 0;
        h.length = static_cast<int>(big.size()) - DAK_HEADER_LEN;
        XDR x;
        xdrmem_create(&x, big.data(), DAK_HEADER_LEN, XDR_ENCODE);
        ASSERT_TRUE(xdr_header(&x, &h));
        xdr_destroy(&x);
    }
    int flags = fcntl(c.fd(), F_GETFL);
    ASSERT_EQ(fcntl(c.fd(), F_SETFL, flags | O_NONBLOCK), 0);
    size_t sent = 0;
    while (sent < big.size()) {
        ssize_t w = ::send(c.fd(), big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        sent += static_cast<size_t>(w);
    }
    ASSERT_LT(sent, big.size()) << "the daemon took all of it in";
    long before = cpuTicks(sim.pid());
    pollfd p{c.fd(), POLLOUT, 0};
    // poll returning 0 means that the socket did not become writable in 800 ms, so nothing was
    // taken out of the buffers in that time.
    EXPECT_EQ(poll(&p, 1, 800), 0) << "the daemon read from a silenced connection";
    long used = cpuTicks(sim.pid()) - before;
    // With the usual 100 ticks a second the limit is 40. A daemon spinning during the 800 ms of
    // the poll would use about 80, and an idle one next to none.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) * 4 / 10) << "ticks used while silenced";

    ASSERT_NE(sim.ctl({"resume"}).find("\"ok\":true"), std::string::npos);
    ASSERT_EQ(fcntl(c.fd(), F_SETFL, flags), 0);
    ASSERT_TRUE(c.sendRaw(big.data() + sent, big.size() - sent));
    ASSERT_TRUE(c.send(0));
    // Every request sent meanwhile is answered, in the order sent.
    std::vector<int> ops;
    for (int i = 0; i < 4; i++)
        ops.push_back(c.read().hdr.operation);
    // Requests 0, 106, the large 0 and the last 0 are answered by 1, 107, 1 and 1. The 107 in
    // second place is what makes the order visible.
    EXPECT_EQ(ops, (std::vector<int>{1, 107, 1, 1}));
}

TEST_F(SimTest, NotifyLoseAndUserInfoInjections)
{
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    std::string id;
    StateChange run;
    ASSERT_NO_FATAL_FAILURE(startRunning(c, "sleep 60", &id, &run));

    // Every registered client gets each change code once, in order; a connection
    // that has not registered gets none.
    SimConn second(sim.port());
    ASSERT_EQ(registerAs(second, "cli2").status, 0);
    SimConn bare(sim.port());
    ASSERT_TRUE(bare.send(0));
    ASSERT_EQ(bare.expect(1).hdr.status, 0);
    ASSERT_NE(sim.ctl({"notify", "4"}).find("\"ok\":true"), std::string::npos);
    ASSERT_NE(sim.ctl({"notify", "-9"}).find("\"ok\":true"), std::string::npos);
    // Both notifications are sent before anything is read, so each client must have received them
    // in order. The negative code shows that the number is passed on with its sign.
    for (SimConn *to : {&c, &second}) {
        std::vector<int> codes;
        for (int i = 0; i < 2; i++) {
            SimMsg n = to->expect(210);
            datachgnotify dn{};
            ASSERT_TRUE(n.decode([&](XDR *x, header *h) { return xdr_datachgnotify(x, &dn, h); }));
            codes.push_back(dn.changeCode);
        }
        EXPECT_EQ(codes, (std::vector<int>{4, -9}));
        EXPECT_FALSE(to->expect(210, 300).ok);
    }
    EXPECT_FALSE(bare.read(300).ok);

    ASSERT_NE(sim.ctl({"userinfo", id, "hello"}).find("\"ok\":true"), std::string::npos);
    SimMsg u = c.expect(275);
    containerUserInfoUpdate ui{};
    ASSERT_TRUE(u.decode([&](XDR *x, header *h) { return xdr_containerUserInfoUpdate(x, &ui, h); }));
    EXPECT_EQ(std::string(ui.containerId), id);
    EXPECT_STREQ(ui.clientName, "cli");
    EXPECT_STREQ(ui.userInfo, "hello");
    kiv::xdrFree<xdr_containerUserInfoUpdate>(&ui, &u.hdr);
    EXPECT_NE(sim.ctl({"dump"}).find("\"userInfo\":\"hello\""), std::string::npos);

    // The container's process is killed and its record dropped, as if the master had forgotten it.
    // The client gets no FINISH and can find out by registering again, here on the connection it
    // already has.
    ASSERT_NE(sim.ctl({"lose", id}).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return !alive(run.pid); }));
    EXPECT_FALSE(c.expect(51, 500).ok);  // no push of any kind
    EXPECT_EQ(registerAs(c, "cli").containers.size(), 0u);
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"lose", id}, {"userinfo", "99", "x"}, {"notify", "x"}}) {
        SCOPED_TRACE(bad[0]);
        EXPECT_NE(sim.ctl(bad).find("\"ok\":false"), std::string::npos);
    }
}

namespace {

// One report of a usage push, reduced to what tests compare. otherFigures counts the figures that
// are not 0 instead of keeping them, so a single comparison with 0 covers them all.
struct UsageReport {
    std::string container;
    std::vector<std::string> env;
    int processes = -1;
    int time = -1;         // the third integer
    int otherFigures = 0;  // how many of the other carried figures are not 0
};

// The reports of the next usage push 353.
std::vector<UsageReport> nextUsage(SimConn &c, std::string *text1, int timeoutMs = 10000)
{
    // Returns an empty list when no push 353 arrives or it does not decode; text1 is then left as
    // it was. Callers check the size before they look at a report.
    std::vector<UsageReport> out;
    SimMsg m = c.expect(353, timeoutMs);
    if (!m.ok)
        return out;
    containerUsageUpdate u{};
    if (!m.decode([&](XDR *x, header *h) { return xdr_containerUsageUpdate(x, &u, h); }))
        return out;
    *text1 = u.text1 != nullptr ? u.text1 : "";
    for (int i = 0; i < u.reports.rptCount; i++) {
        const dak_container_rusage_rpt &r = u.reports.rpts[i];
        UsageReport e;
        e.container = r.containerId;
        for (int j = 0; j < r.envNum; j++)
            e.env.emplace_back(r.envVariables[j]);
        const dak_container_rusage &cu = r.containerUsage;
        e.processes = cu.processCount;
        e.time = cu.value3;
        // Each comparison yields 0 or 1, so the sum is the number of figures that are not 0.
        // value3 is missing from the list because it is the time figure, kept separately, and
        // processCount because it has its own field.
        for (double v : {double(cu.value1), double(cu.value2), double(cu.value4),
                         double(cu.value5), double(cu.gauge1), double(cu.gauge2), double(cu.gauge3),
                         double(cu.counter1), double(cu.counter2), double(cu.numberCount),
                         double(r.dockerUsageNum)})
            e.otherFigures += v != 0;
        for (int j = 0; j < cu.processCount; j++)
            e.otherFigures += cu.processes[j].value2 != 0 || cu.processes[j].value3 != 0
                || cu.processes[j].value4 != 0;
        out.push_back(e);
    }
    kiv::xdrFree<xdr_containerUsageUpdate>(&u, &m.hdr);
    return out;
}

}  // namespace

TEST(SimUsage, ReportsNameTheInstanceAndCountItsProcesses)
{
    SimDaemon sim;
    // The periodic push is set to one second to keep the test short.
    ASSERT_TRUE(sim.start(SimDaemon::defaultConf(sim.dir(), ", \"usage_interval_s\": 1")))
        << sim.errText();
    SimConn c(sim.port());
    ASSERT_NO_FATAL_FAILURE(registerWithOneSlot(c, "cli"));
    const std::vector<std::string> env = {"OTHER=1", "KIVSC_SERVICE_NAME=svc",
                                          "KIVSC_INSTANCE_SEQNO=3"};
    // Three processes in the group: the shell and its two children.
    int status = -1;
    // The flag 0x100 asks for periodic reports. The shell stays as the parent of its two
    // background commands because of the wait, which makes 1 + 2 = 3 processes.
    std::string counted = startContainer(c, "A1", "h1", "sleep 60 & sleep 60 & wait", nullptr,
                                         env, "", &status, {}, 0x100);
    ASSERT_EQ(status, 0);
    // exec replaces the shell with sleep, so this container is a single process. It is started
    // without the flag and must not turn up in the periodic push.
    std::string quiet = startContainer(c, "A1", "h1", "exec sleep 60", nullptr, env, "", &status);
    ASSERT_EQ(status, 0);

    // The periodic push reports only the container started with flag 0x100.
    std::string text1;
    std::vector<UsageReport> r;
    // An early report may catch the shell before both children exist, so pushes are read until one
    // shows 3 processes.
    ASSERT_TRUE(waitFor([&] {
        r = nextUsage(c, &text1, 3000);
        return r.size() == 1 && r[0].processes == 3;
    }));
    EXPECT_EQ(text1, "cli");
    EXPECT_EQ(r[0].container, counted);
    // OTHER was passed to the container too but is not reported: the report names the two
    // variables that identify the service instance, in the order they were given.
    EXPECT_EQ(r[0].env, (std::vector<std::string>{"KIVSC_SERVICE_NAME=svc", "KIVSC_INSTANCE_SEQNO=3"}));
    EXPECT_EQ(r[0].time, 0);
    EXPECT_EQ(r[0].otherFigures, 0);

    // On command any running container is reported, once, with the time figure
    // given (0 without one) as the report's third integer; the rest stay 0.
    for (const auto &[args, time] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"usage", quiet}, 0}, {{"usage", quiet, "42"}, 42}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        ASSERT_NE(sim.ctl(args).find("\"ok\":true"), std::string::npos);
        // The periodic reports of the first container go on arriving in between, so they are
        // skipped until a report for another container comes.
        do
            r = nextUsage(c, &text1);
        while (r.size() == 1 && r[0].container == counted);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].container, quiet);
        EXPECT_EQ(r[0].processes, 1);
        EXPECT_EQ(r[0].time, time);
        EXPECT_EQ(r[0].otherFigures, 0);
    }
    // Unknown container, no container, a time that is not a number, a negative time and one
    // argument too many are each refused.
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"usage", "99"}, {"usage"}, {"usage", quiet, "x"}, {"usage", quiet, "-1"}, {"usage", quiet, "1", "2"}}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_NE(sim.ctl(bad).find("\"ok\":false"), std::string::npos);
    }
    int st = sim.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << sim.errText();
}

TEST(SimLogonPlugin, OnlyTheConfiguredLibraryDirectoryIsSearched)
{
    SimDaemon sim;
    kivtest::TempDir empty;
    std::string conf = SimDaemon::defaultConf(sim.dir());
    std::string from = "\"libdir\": \"" KIV_SEC_PLUGIN_DIR "\"";
    // Replaces the plug-in directory in the default configuration with an empty one. The text
    // searched for must match the default configuration letter for letter, including the blank
    // after the colon.
    conf.replace(conf.find(from), from.size(), "\"libdir\": \"" + empty.path() + "\"");
    ASSERT_TRUE(sim.start(conf)) << sim.errText();
    SimConn c(sim.port());
    char tok[] = "alice";
    // The length 5 counts the letters without the terminator. What the token says does not matter:
    // with no plug-in found the answer is status 49, although the library still exists in the
    // directory the other tests use.
    dak_lendata in{5, tok};
    ASSERT_TRUE(c.send(92, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &in, h); }));
    SimMsg m = c.expect(93);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hdr.status, 49);
}
