// Creating, updating and removing services over real loopback connections that log
// on through the sample plug-in: the definition files written, the refusals with
// their statuses, what a running service accepts with the limits pushed to its
// containers, and the cleanup containers a removal reports. The master daemon's
// answers come from recording doubles.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/server/wubcreate.h"
#include "controller/definitions/wubsd.h"
#include "tests/client/peer.h"
#include "controller/wubgroup.h"
#include "tests/controller/grant_support.h"
#include "tests/controller/group_support.h"
#include "tests/controller/hostgroup_reply.h"
#include "tests/controller/request_support.h"
#include "tests/controller/sd_support.h"

namespace {

using reqtest::kAlicePw;
using reqtest::Right;
using sdtest::edit;

// One call of the modifyContainer double. cpu holds the CPU limit of the request's cgroup, or -2
// when the request carried no cgroup at all, so a push without limits can be told from one with a
// limit of 0.
struct Modify {
    std::string id, type;
    int cpu = 0;
    int flags = 0;
};

// What the changeCalls doubles saw. verified gets one entry per question about a resource
// requirement, with an empty text for a null one, so its size also tells how often the master was
// asked. Setting refuseResreq makes the next questions fail with -1.
struct Calls {
    std::vector<std::string> verified;
    std::vector<Modify> modified;
    bool refuseResreq = false;
};

// The doubles are lambdas without captures, so they cannot hold the fixture and reach the record
// through this function's static instead. It outlives a test, which is why SetUp assigns a fresh
// Calls to it.
Calls &calls()
{
    static Calls c;
    return c;
}

// Base of the create, update, limit and removal tests. SetUp puts recording doubles where the
// server would call the master daemon, and the tests then drive the server through client
// connections and compare the reply status, the service record, the definition file and the
// recorded calls.
class ServiceChange : public reqtest::Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        granttest::installMaster();
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
        // Both handles are just distinct non-null addresses: the first is the member array itself,
        // the second the address right behind it. The doubles set here ignore their handle
        // argument, so nothing is read through them. A test that needs real answers replaces
        // dakHandle with a session.
        wub->dakHandle = reinterpret_cast<dak_handle_t *>(&handles_);
        wub->dakHandleMD = reinterpret_cast<dak_handle_t *>(&handles_ + 1);
        calls() = Calls{};
        kiv::server::changeCalls.verifyResreq = [](dak_handle_t *, const char *r) {
            calls().verified.push_back(r != nullptr ? r : "");
            return calls().refuseResreq ? -1 : 0;
        };
        kiv::server::changeCalls.modifyContainer = [](dak_handle_t *, dak_container_modify_req *r) {
            calls().modified.push_back({granttest::str(r->container_id), granttest::str(r->containerType),
                                        r->cgroup != nullptr ? r->cgroup->CPULimit : -2, r->flags});
            return 0;
        };
        // An empty group named G has to exist for two tests: a create that uses its name for a
        // service is refused with 176, and the removal test makes svc1 a member of it.
        grouptest::addGroup("G", {});
        kiv::model::master.setMetadata = [](dak_handle_t *, dak_metadata_req *) { return 0; };
        std::filesystem::create_directories(dir_.file("services"));
        // The order matters: the credential right stands last, so a test takes away just that one
        // with rights.pop_back() and leaves the configure right that the requests still need.
        reqtest::master().rights = {{"alice", "KIV_SERVICE_CONFIGURE", "/ClusterServices"},
                                    {"alice", "KIV_CLUSTER_CREDENTIAL", "/ClusterServices"}};
    }
    void TearDown() override
    {
        // Holders and allocations go while the doubles are still installed, and the real calls
        // come back after that. The handles point into this fixture, so they are cleared before it
        // is destroyed.
        granttest::dropHoldersAndAllocations();
        kiv::server::changeCalls = {};
        granttest::restoreMaster();
        Requests::TearDown();
        wub->dakHandle = nullptr;
        wub->dakHandleMD = nullptr;
        wub->supervisorAllocId = nullptr;
    }

    kivtest::SimConn &alice() { return loggedOn("alice", kAlicePw); }

    // A request whose body is one text; the reply's status, -1 when none came.
    int send(kivtest::SimConn &c, int op, const std::string &text)
    {
        // The XDR filter takes a char ** because the same function also decodes. Here it encodes
        // and only reads the text, so casting the const away changes nothing.
        char *t = const_cast<char *>(text.c_str());
        if (!c.send(op, [&](XDR *x, header *) { return xdr_string2(x, &t) != 0; }))
            return -1;
        // A reply carries the request's code plus one: a create (0) is answered by 1, a removal
        // (6) by 7 and an update (22) by 23. The operation is checked here, so callers compare the
        // status alone.
        kivtest::SimMsg m = serve(c);
        EXPECT_EQ(m.hdr.operation, op + 1);
        return m.ok ? m.hdr.status : -1;
    }
    std::string path(const std::string &file) const { return dir_.file("services/" + file); }

    // svc1 created from the base definition through the handler.
    wub_service_t *created(kivtest::SimConn &c, const std::string &text = sdtest::baseDef())
    {
        EXPECT_EQ(send(c, 0, text), 0);
        return getService("svc1");
    }

    // The service running on h1 with one instance per slot (or the slots given),
    // each in a container.
    void run(wub_service_t *s, int instances, int slots = -1)
    {
        // The running state is built by hand instead of being scheduled: the state is written
        // first, then an allocation is taken, a host is granted and the instances are hung on it.
        // No start request goes to the master for them.
        s->state = SERVICE_STARTED;
        EXPECT_EQ(acquireAllocation(s), 0);
        if (slots < 0)
            slots = instances;
        // Slots and instances may differ. run(s, 4, 2) puts four instances on two slots of h1, as
        // a service with two instances per slot would have them, while run(s, 5) grants five slots
        // for five.
        dak_host g = granttest::grantOf("h1", slots);
        wub_allocatedHost_t *h = newAllocatedHost(&g, &x86_.rec);
        // The host is bound to the first activity definition. The tests with reordered activities
        // depend on this start value, since they expect an update to move it to 1.
        h->siDef = 0;
        hashinstall(s->allocation->hosts, h->name, h);
        // The slots held and the maximum asked for are set to the same number, so the allocation
        // looks fully granted. A later request for fewer instances therefore has to lower maxslots
        // and give slots back.
        s->allocation->allocatedSlots = slots;
        s->context->AllocationSpecification->maxslots = slots;
        for (int i = 0; i < instances; i++) {
            // Each instance is entered twice: with the service by addInstance and in the instance
            // list of the host that runs it. Its container is named after its sequence number, so
            // instance 3 runs in c3 and no two containers share an id.
            wub_serviceInstance_t *si = modeltest::addInstance(s, INSTANCE_RUN, "h1");
            pushLink(h->instances, si);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            createKIVContainerHolder(si, ("c" + std::to_string(si->seqno)).c_str(), nullptr);
#pragma GCC diagnostic pop
        }
        // The instances were added directly in the running state, so the service is checked again
        // after the loop. five() does the same after it has written INSTANCE_FINISH into some of
        // them.
        checkServiceInstances(s, nullptr, -1);
    }

    // Operation 32; the reply's status.
    int configure(kivtest::SimConn &c, int max, int min, std::vector<std::string> indexes = {}, float maxFloat = 0,
                  int maxFlags = 0)
    {
        // The request holds plain char pointers into the strings of indexes. That vector is a
        // by-value parameter and stays alive until the request has been encoded and sent.
        std::vector<char *> idx;
        for (std::string &i : indexes)
            idx.push_back(i.data());
        wub_config_service_req req{};
        req.serviceName = const_cast<char *>("svc1");
        req.maxInstances = max;
        req.stopIndexCount = static_cast<int>(idx.size());
        req.stopIndexes = idx.empty() ? nullptr : idx.data();
        // The request carries each limit as an integer and as a float. The float follows max
        // unless maxFloat is given: configure(c, 3, 0) sends 3 and 3.0, while a percentage such as
        // 60.0f goes with an integer maximum of 0.
        req.MaxInstances = maxFloat != 0 ? maxFloat : static_cast<float>(max);
        req.MaxInstancesFlags = maxFlags;
        req.minInstances = min;
        req.MinInstances = static_cast<float>(min);
        if (!c.send(32, [&](XDR *x, header *h) { return xdr_wub_config_service_req(x, &req, h) != 0; }))
            return -1;
        kivtest::SimMsg m = serve(c);
        EXPECT_EQ(m.hdr.operation, 33);
        return m.ok ? m.hdr.status : -1;
    }
    // The sequence numbers of the service's instances, sorted, so that a test can compare them
    // with a list whatever order the service keeps them in.
    std::vector<int> indexes(wub_service_t *s)
    {
        std::vector<int> v;
        for (wub_serviceInstance_t *si : granttest::instancesOf(s))
            v.push_back(si->seqno);
        std::sort(v.begin(), v.end());
        return v;
    }
    // The sequence numbers of the instances marked toStop. After a refused limit change this must
    // be empty, because a mark left behind would single out an instance for a stop that was
    // refused.
    std::vector<int> marked(wub_service_t *s)
    {
        std::vector<int> v;
        for (wub_serviceInstance_t *si : granttest::instancesOf(s))
            if (si->toStop)
                v.push_back(si->seqno);
        std::sort(v.begin(), v.end());
        return v;
    }
    // svc1 with maximum 5 running five instances, those listed in FINISH.
    wub_service_t *five(kivtest::SimConn &c, std::vector<int> finished)
    {
        // The base definition allows two instances, so the maximum is raised to 5 before the
        // create. The five instances then match the limit, and each test below starts with no
        // surplus.
        wub_service_t *s = created(c, edit(sdtest::baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>5<"));
        if (s == nullptr)
            return nullptr;
        run(s, 5);
        for (wub_serviceInstance_t *si : granttest::instancesOf(s))
            if (std::find(finished.begin(), finished.end(), si->seqno) != finished.end())
                si->state = INSTANCE_FINISH;
        checkServiceInstances(s, nullptr, -1);
        return s;
    }
    // The maximum as the definition file spells it, or an empty text when the element is absent.
    // It stays a string because a percentage is written as one, for example 60.00%.
    std::string maxInFile() const
    {
        std::string f = kivtest::readFile(path("svc1.xml"));
        size_t at = f.find("<sc:MaxInstances>");
        // The opening tag is 17 characters long, so the value starts at at + 17 and ends before
        // the next angle bracket. For <sc:MaxInstances>3</sc:MaxInstances> that gives 3.
        return at == std::string::npos ? "" : f.substr(at + 17, f.find('<', at + 17) - at - 17);
    }

    // svc1 running two instances on h1 (X86_64) is updated from one definition to
    // the other: the CPU limits pushed to its containers.
    std::vector<int> pushedOnUpdate(const std::string &before, const std::string &after)
    {
        kivtest::SimConn &c = alice();
        wub_service_t *s = created(c, before);
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return {-1};
        run(s, 2);  // on h1, which runs the first activity
        EXPECT_EQ(send(c, 22, after), 0);
        // h1 follows its activity to its new place, second in both updates.
        EXPECT_EQ(granttest::heldHost(s, "h1")->siDef, 1);
        // The limits are returned in the order of the calls, one per modified container. Two
        // containers that both get 80 give {80, 80}, and an update that pushes nothing gives an
        // empty list. The {-1} of a failed create matches neither.
        std::vector<int> pushed;
        for (const Modify &m : calls().modified)
            pushed.push_back(m.cpu);
        return pushed;
    }

    // The attributes of h1 as a host record. Its type X86_64 is what the reordering tests match
    // against the hostType of an activity.
    granttest::Attrs x86_{{"type", "X86_64"}, {"rgroup", "rg1"}};
    grouptest::Groups groups_;

private:
    int handles_[2] = {};
};

// ---- Create ---------------------------------------------------------------------

TEST_F(ServiceChange, CreateWritesTheFileAndRegistersADefinedService)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    EXPECT_STREQ(s->defFile, path("svc1.xml").c_str());
    // The writer's form, and the text the service keeps, are the same document.
    std::string file = kivtest::readFile(path("svc1.xml"));
    EXPECT_NE(file.find("ServiceName=\"svc1\""), std::string::npos);
    EXPECT_NE(file.find("<sc:Version>1.2</sc:Version>"), std::string::npos) << file;
    // The requirement is put to the master exactly once for a create, while the two checks below
    // show that a service which is merely DEFINED starts no container and frees no allocation.
    EXPECT_EQ(calls().verified, std::vector<std::string>{"select(type==any)"});
    EXPECT_TRUE(granttest::master().starts.empty());
    EXPECT_TRUE(granttest::master().frees.empty());
    // A second create of the same name is refused.
    EXPECT_EQ(send(c, 0, sdtest::baseDef()), 5);
}

TEST_F(ServiceChange, CreateRefusals)
{
    const std::string base = sdtest::baseDef();
    const std::string credential = sdtest::atRoot("<sc:NeedCredential>TRUE</sc:NeedCredential>");
    struct Case {
        const char *what;
        std::string text;
        int status;
    };
    // Each case must be refused with its own status and leave no trace: no registered service
    // after the reply, and no definition file when the loop is done. A file left by a refused
    // create would be found again at the next start.
    const Case cases[] = {
        {"a negative priority", edit(base, "<sc:Priority>10<", "<sc:Priority>-1<"), 47},
        {"not XML", "<sc:ServiceDefinition", 22},
        {"a group's name", edit(base, "ServiceName=\"svc1\"", "ServiceName=\"G\""), 176},
        {"an unregistered antecedent",
         sdtest::inPolicy("<sc:Dependency type=\"conditional\" satisfy=\"STARTED\">nobody</sc:Dependency>"), 81},
        {"credential with impersonation", edit(credential, "<sc:Priority>", "<sc:Impersonate>bob</sc:Impersonate><sc:Priority>"),
         199},
        {"another consumer", edit(base, "/ClusterServices", "/Other"), 129},
    };
    kivtest::SimConn &c = alice();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(send(c, 0, k.text), k.status);
        EXPECT_EQ(wub->services->count, 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("services")));

    // The credential right and the master's look at the requirement.
    reqtest::master().rights.pop_back();
    EXPECT_EQ(send(c, 0, credential), 151);
    // The base text asks for no credential, so the right removed above does not stand in its way.
    // The status 70 comes from the refused requirement alone.
    calls().refuseResreq = true;
    EXPECT_EQ(send(c, 0, base), 70);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("services")));
}

// What a client's definition may hold reads back whole from the file the create
// wrote, as the next start reads it: the same definition in the writer's form.
// What the file could not give back whole is refused at the create.
TEST_F(ServiceChange, AcceptedDefinitionsReadBackWholeFromTheirFile)
{
    const std::string base = sdtest::baseDef();
    // Declares an entity e of the given size in front of the root element. Each reference to it
    // adds the whole size to the parsed value, so a small text can stand for a large one: 16
    // references to 64 KiB make a description of 1 MiB.
    auto withEntity = [](const std::string &text, size_t size) {
        return edit(text, "?>\n", "?>\n<!DOCTYPE sc:ServiceDefinition [<!ENTITY e '" + std::string(size, 'e') + "'>]>\n");
    };
    auto refs = [](int n) {
        std::string r;
        for (int i = 0; i < n; i++)
            r += "&e;";
        return r;
    };
    // An extended regular expression of 300 host names.
    std::string pattern = "(h0";
    for (int i = 1; i < 300; i++)
        pattern += "|h" + std::to_string(i);
    pattern += ")";
    std::string manyVariables;
    // Adds variables until the list and the base text together reach 1,000,000 characters. It
    // passes that mark by less than one entry, which leaves the whole text below the 1 MiB checked
    // in the loop.
    for (int i = 0; manyVariables.size() < 1000 * 1000 - base.size(); i++)
        manyVariables += "<sc:EnvironmentVariable name=\"VARIABLE_" + std::to_string(i) + "\">value of variable "
            + std::to_string(i) + " with some text</sc:EnvironmentVariable>";
    struct Case {
        const char *what;
        std::string text;
        int status;
    } cases[] = {
        {"a description of 1 MiB", withEntity(edit(base, "a test service", refs(16)), 64 * 1024), 0},
        {"a variable name of 900 KiB",
         withEntity(sdtest::inActivity("<sc:EnvironmentVariable name=\"" + refs(9) + "\">v</sc:EnvironmentVariable>"),
                    100 * 1024),
         0},
        {"thousands of variables", sdtest::inActivity(manyVariables), 0},
        {"a pattern of 300 names in the description and the command after an entity declared",
         withEntity(edit(edit(base, "a test service", pattern), "/bin/sleep 100", "/bin/grep -E '" + pattern + "' hosts"), 1),
         0},
        {"a description of 12 MiB", withEntity(edit(base, "a test service", refs(12)), 1000 * 1000), 22},
        {"a variable name of 12 MiB",
         withEntity(sdtest::inActivity("<sc:EnvironmentVariable name=\"" + refs(12) + "\">v</sc:EnvironmentVariable>"),
                    1000 * 1000),
         22},
    };
    kivtest::SimConn &c = alice();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The texts sent stay within 1 MiB, including those whose entities expand to 12 million
        // characters. The refusals with 22 are therefore about the expanded content and not about
        // the size of the message.
        ASSERT_LE(k.text.size(), 1u << 20);
        EXPECT_EQ(send(c, 0, k.text), k.status);
        wub_service_t *s = getService("svc1");
        if (k.status != 0) {
            EXPECT_EQ(s, nullptr);
            EXPECT_TRUE(std::filesystem::is_empty(dir_.file("services")));
            continue;
        }
        ASSERT_NE(s, nullptr);
        int code = 0;
        // Loads the file the way a start would and brings the result into the writer's form.
        // Comparing that with the text kept by the registered service shows that writing and
        // reading lost nothing.
        wub_service_t *again = loadServiceDefinition(path("svc1.xml").c_str(), 0, &code);
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(kiv::sd::rewriteXmlDefStr(again), 0);
        // Compared inside EXPECT_TRUE, so a mismatch prints the message below and not two texts of
        // up to a megabyte.
        EXPECT_TRUE(std::string(again->xmlText) == s->xmlText) << "the definition reads back as it was written";
        wub_free_service(again);
        // The next case creates svc1 again, so both the name and its file have to be free by then.
        EXPECT_EQ(send(c, 6, "svc1"), 0);
        EXPECT_TRUE(std::filesystem::is_empty(dir_.file("services")));
    }
}

TEST_F(ServiceChange, ATakenFileNameGetsACounterBeforeTheSuffix)
{
    // The names are tried as svc1.xml, svc10.xml, svc11.xml and so on, the counter starting at 0.
    // The first is a file and the second a link to nowhere, so the create ends at svc11.xml. A
    // test that follows links would wrongly find svc10.xml free.
    dir_.write("services/svc1.xml", "someone else's");
    ASSERT_EQ(symlink("/nonexistent/target", path("svc10.xml").c_str()), 0);
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    // A dangling link counts as taken, like the file.
    EXPECT_STREQ(s->defFile, path("svc11.xml").c_str());
    EXPECT_EQ(kivtest::readFile(path("svc1.xml")), "someone else's");
    // svc2 asks for the file name svc1 and walks the same row. By now svc11.xml belongs to the
    // first service, so it gets svc12.xml.
    std::string other = edit(sdtest::baseDef(), "ServiceName=\"svc1\"", "ServiceName=\"svc2\" ServiceFileName=\"svc1\"");
    EXPECT_EQ(send(c, 0, other), 0);
    ASSERT_NE(getService("svc2"), nullptr);
    EXPECT_STREQ(getService("svc2")->defFile, path("svc12.xml").c_str());
}

TEST_F(ServiceChange, APathBeyond1024CharactersIsRefusedNotCut)
{
    // The last component alone has 1030 characters, so the path is over the limit however short
    // the temporary directory's own path is.
    std::string longDir = dir_.path() + "/" + std::string(1030, 'd');
    char *saved = wub->confDir;
    wub->confDir = longDir.data();
    kivtest::SimConn &c = alice();
    EXPECT_EQ(send(c, 0, sdtest::baseDef()), 23);
    // confDir points into the local string longDir and has to be put back before the test returns.
    // The check above is an EXPECT and not an ASSERT, so a failure there still reaches this line.
    wub->confDir = saved;
    EXPECT_EQ(getService("svc1"), nullptr);
}

TEST_F(ServiceChange, WithoutLogOnNothingIsReadOrAsked)
{
    // This connection never logs on. The status 15 has to come before anything else happens, which
    // is why the test also checks that neither the requirement nor the client's rights were asked
    // about.
    kivtest::SimConn c(port_);
    EXPECT_EQ(send(c, 0, sdtest::baseDef()), 15);
    EXPECT_EQ(send(c, 22, sdtest::baseDef()), 15);
    EXPECT_TRUE(calls().verified.empty());
    EXPECT_TRUE(reqtest::master().asked.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("services")));
}

// ---- Update ---------------------------------------------------------------------

TEST_F(ServiceChange, UpdateOfADefinedServiceReplacesItsDefinition)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    std::string text = edit(edit(sdtest::baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>5<"), "<sc:Priority>10<",
                            "<sc:Priority>20<");
    EXPECT_EQ(send(c, 22, text), 0);
    // Other records may point at the service, so an update has to change the existing one in
    // place. The pointer taken at the create must still be the registered one.
    EXPECT_EQ(getService("svc1"), s) << "the service keeps its record";
    EXPECT_EQ(s->context->maxInstances, 5);
    EXPECT_EQ(s->context->Priority, 20);
    EXPECT_STREQ(s->defFile, path("svc1.xml").c_str());
    EXPECT_NE(kivtest::readFile(path("svc1.xml")).find("<sc:MaxInstances>5</sc:MaxInstances>"), std::string::npos);
    // An accepted update may leave no backup copy beside the definition file.
    EXPECT_FALSE(std::filesystem::exists(path("svc1.xml.bak")));
    // An unchanged requirement of a DEFINED service is not asked about again.
    EXPECT_EQ(calls().verified.size(), 1u);
    EXPECT_EQ(send(c, 22, edit(text, "select(type==any)", "select(type==X86_64)")), 0);
    EXPECT_EQ(calls().verified.back(), "select(type==X86_64)");

    EXPECT_EQ(send(c, 22, edit(text, "ServiceName=\"svc1\"", "ServiceName=\"none\"")), 6);
    s->flags |= SERVICE_STATUS_REMOVING;
    EXPECT_EQ(send(c, 22, text), 36);
    s->flags &= ~SERVICE_STATUS_REMOVING;
}

TEST_F(ServiceChange, ARunningServiceRefusesAChangedPriorityAndKeepsTheFile)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    run(s, 2);
    std::string before = kivtest::readFile(path("svc1.xml"));
    // A changed priority is refused with 35 before anything is touched: the file, the context and
    // the allocation at the master are all compared with their earlier state.
    EXPECT_EQ(send(c, 22, edit(sdtest::baseDef(), "<sc:Priority>10<", "<sc:Priority>11<")), 35);
    EXPECT_EQ(kivtest::readFile(path("svc1.xml")), before);
    EXPECT_EQ(s->context->Priority, 10);
    EXPECT_TRUE(granttest::master().reallocs.empty());

    // During recovery even the definition the service already has is refused, here with 192, so
    // the answer does not depend on what the update would change.
    s->inRecovery = 1;
    EXPECT_EQ(send(c, 22, sdtest::baseDef()), 192);
    s->inRecovery = 0;
}

TEST_F(ServiceChange, ChangedLimitsReachEveryRunningContainer)
{
    const std::string limits = "<sc:Container type=\"cgroups\"><sc:CPULimit>50</sc:CPULimit></sc:Container>";
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c, sdtest::inActivity(limits));
    ASSERT_NE(s, nullptr);
    run(s, 2);
    // The new limit of 80 has to reach both running containers, one modify request for each. The
    // ids are compared further down, because two requests for the same container would give the
    // same count.
    EXPECT_EQ(send(c, 22, sdtest::inActivity(edit(limits, ">50<", ">80<"))), 0);
    ASSERT_EQ(calls().modified.size(), 2u);
    for (const Modify &m : calls().modified) {
        EXPECT_EQ(m.type, "cgroups");
        EXPECT_EQ(m.cpu, 80);
        EXPECT_EQ(m.flags, 1);
    }
    EXPECT_NE(calls().modified[0].id, calls().modified[1].id);
    // The allocation is restated at the master.
    EXPECT_EQ(granttest::master().reallocs.size(), 1u);
    EXPECT_EQ(s->context->instanceDefs[0]->activity->cgroup->CPULimit, 80);

    // Unchanged limits push nothing.
    EXPECT_EQ(send(c, 22, sdtest::inActivity(edit(limits, ">50<", ">80<"))), 0);
    EXPECT_EQ(calls().modified.size(), 2u);
}

// The base definition with one activity per (host type, CPU limit), in order.
std::string activities(std::vector<std::pair<const char *, int>> list)
{
    // Cuts out the part from the first opening activity tag to the end of the first closing one
    // and puts the generated activities there. Both positions are taken from the unchanged text,
    // before the replacement moves anything.
    std::string base = sdtest::baseDef();
    const std::string close = "</sc:ActivityDescription>";
    size_t from = base.find("<sc:ActivityDescription>");
    size_t to = base.find(close) + close.size();
    std::string xml;
    for (const auto &[type, cpu] : list)
        xml += std::string("<sc:ActivityDescription><sc:Attribute name=\"hostType\" type=\"xsd:string\">") + type
               + "</sc:Attribute><sc:ActivitySpecification><sc:Command>/bin/sleep 100</sc:Command>"
                 "<sc:Container type=\"cgroups\"><sc:CPULimit>"
               + std::to_string(cpu)
               + "</sc:CPULimit></sc:Container></sc:ActivitySpecification></sc:ActivityDescription>";
    return base.replace(from, to - from, xml);
}

TEST_F(ServiceChange, ReorderedActivitiesWithTheSameLimitsPushNothing)
{
    EXPECT_EQ(pushedOnUpdate(activities({{"X86_64", 50}, {"all", 20}}), activities({{"all", 20}, {"X86_64", 50}})),
              std::vector<int>{});
}

TEST_F(ServiceChange, ReorderedActivitiesPushTheLimitsOfTheHostsOwnType)
{
    // By position nothing changed; by host type both did, and h1 runs X86_64's.
    EXPECT_EQ(pushedOnUpdate(activities({{"X86_64", 50}, {"all", 80}}), activities({{"all", 50}, {"X86_64", 80}})),
              (std::vector<int>{80, 80}));
}

TEST_F(ServiceChange, FrozenAndFailedAdjustments)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    run(s, 1);
    const std::string more = edit(sdtest::baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>3<");
    // In the frozen state the definition is replaced, and the maximum becomes 3, but the master is
    // not told.
    s->state = SERVICE_FROZEN;
    EXPECT_EQ(send(c, 22, more), 0);
    EXPECT_EQ(s->context->maxInstances, 3);
    EXPECT_TRUE(granttest::master().reallocs.empty()) << "a frozen allocation is held as it is";

    // A refused change at the master still answers 0, marked for the retry.
    s->state = SERVICE_STARTED;
    kiv::model::master.realloc = [](dak_handle_t *, dak_reallocreq *) { return granttest::fail(5); };
    EXPECT_EQ(send(c, 22, sdtest::baseDef()), 0);
    EXPECT_EQ(s->context->maxInstances, 2);
    EXPECT_TRUE(s->flags & SERVICE_STATUS_RECONFIG);
}

TEST_F(ServiceChange, AnUpdateClosingADependencyCycleIsRefused)
{
    kivtest::SimConn &c = alice();
    ASSERT_NE(created(c), nullptr);
    // Builds a definition called name that depends on the service or group called on. The base
    // text is named svc1, so its name is replaced as the last step.
    auto dependsOn = [](const char *name, const char *on) {
        return edit(sdtest::inPolicy(std::string("<sc:Dependency type=\"conditional\" satisfy=\"STARTED\">") + on
                                     + "</sc:Dependency>"),
                    "ServiceName=\"svc1\"", std::string("ServiceName=\"") + name + "\"");
    };
    // svc2 now depends on svc1, so making svc1 depend on svc2 would close a circle and is refused
    // with 82. The same holds when svc1 names the group G2 that contains svc2. svc3 may depend on
    // G2, since nothing depends on svc3.
    ASSERT_EQ(send(c, 0, dependsOn("svc2", "svc1")), 0);
    const std::string before = kivtest::readFile(path("svc1.xml"));
    EXPECT_EQ(send(c, 22, dependsOn("svc1", "svc2")), 82);
    EXPECT_EQ(kivtest::readFile(path("svc1.xml")), before);
    // Through a group as well.
    grouptest::addGroup("G2", {"svc2"});
    EXPECT_EQ(send(c, 22, dependsOn("svc1", "G2")), 82);
    EXPECT_EQ(send(c, 0, dependsOn("svc3", "G2")), 0);
}

TEST_F(ServiceChange, CredentialIsCheckedOnUpdateOnlyWhenItChanges)
{
    const std::string credential = sdtest::atRoot("<sc:NeedCredential>TRUE</sc:NeedCredential>");
    kivtest::SimConn &c = alice();
    ASSERT_NE(created(c, credential), nullptr);
    reqtest::master().rights.pop_back();
    // Unchanged: the missing right does not matter.
    EXPECT_EQ(send(c, 22, credential), 0);
    // Giving up the credential needs no right, but asking for it again does. The second request
    // counts as a change because this one removed the credential from the definition.
    EXPECT_EQ(send(c, 22, sdtest::baseDef()), 0);
    EXPECT_EQ(send(c, 22, credential), 151);
}

// ---- Run-time instance limits ---------------------------------------------------

TEST_F(ServiceChange, LoweringTheMaximumStopsTheFinishedInstances)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = five(c, {2, 4});
    ASSERT_NE(s, nullptr);
    // Going from five to three leaves a surplus of two, which the finished instances 2 and 4 cover
    // exactly, so nobody has to be named. Instances 1, 3 and 5 stay, and h1 gives back two slots.
    EXPECT_EQ(configure(c, 3, 0), 0);
    EXPECT_EQ(s->context->maxInstances, 3);
    EXPECT_FLOAT_EQ(s->context->MaxInstances, 3.0f);
    EXPECT_EQ(s->context->AllocationSpecification->maxslots, 3);
    EXPECT_EQ(indexes(s), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(granttest::master().reallocs, std::vector<std::string>{"a-svc1 max=3 min=0 flags=0"});
    EXPECT_EQ(granttest::master().releases, std::vector<std::string>{"a-svc1 h1:2 flags=1"});
    EXPECT_EQ(maxInFile(), "3");
    EXPECT_EQ(stopContainerImmediately, 1);
    // The flag is a global that the lowering has set to 1, so the test puts it back itself.
    stopContainerImmediately = 0;
}

TEST_F(ServiceChange, NamedIndexesAreStoppedWhateverTheirState)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = five(c, {2});
    ASSERT_NE(s, nullptr);
    // The two named instances already cover the surplus of two. Instance 2 therefore stays
    // although it has finished and would otherwise have been chosen.
    EXPECT_EQ(configure(c, 3, 0, {"4", "5"}), 0);
    EXPECT_EQ(indexes(s), (std::vector<int>{1, 2, 3}));
}

TEST_F(ServiceChange, RefusedLimitChangesLeaveTheServiceAsItWas)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = five(c, {});
    ASSERT_NE(s, nullptr);
    const std::string file = kivtest::readFile(path("svc1.xml"));
    struct Case {
        const char *what;
        int max, min;
        int status;
    };
    // A limit of 0 means that it is not to change. In the third case the minimum of 6 is therefore
    // measured against the kept maximum of 5, and the last case, with two zeros, asks for nothing
    // and gets 1.
    const Case cases[] = {
        {"five running, none named", 3, 0, 101},
        {"a minimum above the maximum", 3, 4, 38},
        {"a minimum above the kept maximum", 0, 6, 38},
        {"nothing asked", 0, 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(configure(c, k.max, k.min), k.status);
        EXPECT_EQ(s->context->maxInstances, 5);
        EXPECT_EQ(s->context->minInstances, 1);
        EXPECT_FLOAT_EQ(s->context->MaxInstances, 5.0f);
        EXPECT_TRUE(marked(s).empty());
        EXPECT_EQ(granttest::instancesOf(s).size(), 5u);
    }
    EXPECT_EQ(kivtest::readFile(path("svc1.xml")), file);
    EXPECT_TRUE(granttest::master().reallocs.empty());

    // A ratio whose slots cannot be worked out.
    s->context->InstanceToSlotRatio = strdup("2:3");
    EXPECT_EQ(configure(c, 6, 0), 146);
    EXPECT_EQ(s->context->maxInstances, 5);
    EXPECT_EQ(s->context->AllocationSpecification->maxslots, 5);
    EXPECT_EQ(kivtest::readFile(path("svc1.xml")), file);
}

TEST_F(ServiceChange, ARefusedReallocationPutsEverythingBack)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = five(c, {2, 4});
    ASSERT_NE(s, nullptr);
    const std::string file = kivtest::readFile(path("svc1.xml"));
    // With this double the request passes its own checks, since 2 and 4 have finished, and then
    // fails at the master. Every earlier step has to be undone: both limits in both forms,
    // maxslots and the stop marks. No slot may have been released either.
    kiv::model::master.realloc = [](dak_handle_t *, dak_reallocreq *) { return granttest::fail(5); };
    EXPECT_EQ(configure(c, 3, 2), 52);
    EXPECT_EQ(s->context->maxInstances, 5);
    EXPECT_EQ(s->context->minInstances, 1);
    EXPECT_FLOAT_EQ(s->context->MaxInstances, 5.0f);
    EXPECT_FLOAT_EQ(s->context->MinInstances, 1.0f);
    EXPECT_EQ(s->context->AllocationSpecification->maxslots, 5);
    EXPECT_TRUE(marked(s).empty());
    EXPECT_EQ(granttest::instancesOf(s).size(), 5u);
    EXPECT_TRUE(granttest::master().releases.empty());
    EXPECT_EQ(kivtest::readFile(path("svc1.xml")), file);
}

TEST_F(ServiceChange, FrozenOnlyTheMinimumAndPercentages)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = five(c, {2});
    ASSERT_NE(s, nullptr);
    s->state = SERVICE_FROZEN;
    // Five instances exist and the maximum drops to 4, yet a frozen service stops none of them.
    // The new limit reaches the record and the file.
    EXPECT_EQ(configure(c, 4, 0), 0);
    EXPECT_EQ(s->context->maxInstances, 4);
    EXPECT_EQ(maxInFile(), "4");
    EXPECT_TRUE(granttest::master().reallocs.empty()) << "a frozen allocation is held as it is";
    EXPECT_EQ(granttest::instancesOf(s).size(), 5u);

    s->state = SERVICE_STARTED;
    EXPECT_EQ(configure(c, 0, 3), 0);
    EXPECT_EQ(s->context->maxInstances, 4);
    EXPECT_EQ(s->context->minInstances, 3);
    EXPECT_EQ(maxInFile(), "4");
    EXPECT_NE(kivtest::readFile(path("svc1.xml")).find("<sc:MinInstances>3</sc:MinInstances>"), std::string::npos);

    // 60% of ten slots.
    s->context->eslotSize = 10;
    // 60 percent of the ten slots set above gives a maximum of 6, while the file keeps the
    // percentage itself. With the further flag bit 0x100 the same request is refused with 1.
    EXPECT_EQ(configure(c, 0, 0, {}, 60.0f, WUB_INSTANCES_PERCENT), 0);
    EXPECT_EQ(s->context->maxInstances, 6);
    EXPECT_TRUE(s->context->MaxInstancesFlags & WUB_INSTANCES_PERCENT);
    EXPECT_EQ(maxInFile(), "60.00%");
    EXPECT_EQ(configure(c, 0, 0, {}, 60.0f, WUB_INSTANCES_PERCENT | 0x100), 1);

    s->inRecovery = 1;
    // The maximum is 6 at this point, so 7 would raise it and is refused during recovery, while 5
    // lowers it and is accepted.
    EXPECT_EQ(configure(c, 7, 0), 192);
    EXPECT_EQ(configure(c, 5, 0), 0) << "lowering is allowed during recovery";
    s->inRecovery = 0;
}

TEST_F(ServiceChange, TwoInstancesASlotMustFreeAWholeSlot)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c, edit(sdtest::baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>4<"));
    ASSERT_NE(s, nullptr);
    s->context->MaxInstancesPerSlot = 2;
    run(s, 4, 2);
    // Three instances at two per slot still need two slots, so stopping only instance 4 would free
    // none and is refused with 102. Two instances fit into one slot, so stopping 3 and 4 gives one
    // slot of h1 back.
    EXPECT_EQ(configure(c, 3, 0, {"4"}), 102);
    EXPECT_TRUE(marked(s).empty());
    // Both of a slot can go.
    EXPECT_EQ(configure(c, 2, 0, {"3", "4"}), 0);
    EXPECT_EQ(granttest::instancesOf(s).size(), 2u);
    EXPECT_EQ(granttest::master().releases, std::vector<std::string>{"a-svc1 h1:1 flags=1"});
}

// The largest int32 maximum: its float is 2^31, one above the int range. The count
// stays at the top of the range and every difference with the instance counts is
// taken without overflow, in the request and again at the unfreeze.
TEST_F(ServiceChange, TheLargestMaximumStaysAtTheTopOfTheIntRange)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    run(s, 1);
    // configure() also sends the maximum as a float, and INT_MAX becomes 2147483648.0 there.
    // Turning that back into an int without a clamp would be undefined.
    EXPECT_EQ(configure(c, INT_MAX, 0), 0);
    EXPECT_EQ(s->context->maxInstances, INT_MAX);
    EXPECT_EQ(getExpectedServiceMaxInstance(s), 1) << "as many as the one slot held";
    EXPECT_EQ(s->context->AllocationSpecification->maxslots, INT_MAX);
    EXPECT_EQ(maxInFile(), "2147483647");
    EXPECT_EQ(granttest::instancesOf(s).size(), 1u);

    // Unfreezing works out the instance counts once more from the stored limits, so the same
    // extreme value goes through that path too. The one instance must neither be stopped nor get
    // company.
    s->state = SERVICE_FROZEN;
    EXPECT_EQ(unfreezeService(s), 0);
    EXPECT_EQ(s->context->maxInstances, INT_MAX);
    EXPECT_EQ(granttest::instancesOf(s).size(), 1u);
    stopContainerImmediately = 0;
}

TEST(InstanceLimits, CountsOutsideTheIntRangeAreClamped)
{
    // Values outside the int range end at its nearest bound and a value that is no number becomes
    // 0. The last case is the float nearest to the lower bound that still lies above it, at a
    // distance of 128, and must come through unchanged.
    struct Case {
        float value;
        int flags;
        int eslots;
        int expect;
    } cases[] = {
        {2147483648.0f, 0, 0, INT_MAX},
        {1e30f, 0, 0, INT_MAX},
        {-1e30f, 0, 0, INT_MIN},
        {std::nanf(""), 0, 0, 0},
        {100.0f, WUB_INSTANCES_PERCENT, INT_MAX, INT_MAX},
        {-2147483520.0f, 0, 0, -2147483520},
    };
    for (const Case &k : cases) {
        wub_service_context ctx{};
        ctx.MaxInstances = k.value;
        ctx.MaxInstancesFlags = k.flags;
        ctx.MaxInstancesPerSlot = 4;
        ctx.eslotSize = k.eslots;
        EXPECT_EQ(wub_get_maxinstance(&ctx), k.expect) << k.value;
    }
}

// ---- A slot-size question that waits ----------------------------------------------

long long fakeNowMs = 0;
// Counts the calls of the retry wait that would hold the calling thread. It has to stay 0 when the
// server parks the request instead. It stands outside the fixture because the double has no
// captures.
int blockingWaits = 0;

// A percentage of a resource group the master does not know: the create or update
// asks it six times, 3000 ms apart, and every other client is served meanwhile.
class SlotSizeWait : public ServiceChange {
protected:
    void SetUp() override
    {
        ServiceChange::SetUp();
        fakeNowMs = 0;
        blockingWaits = 0;
        // The current functions are kept so that TearDown can put them back. With the fake clock,
        // time passes only when a test adds to fakeNowMs, so waits of 3000 ms take no real time.
        clock_ = kiv::server::waitClockMs;
        retryWait_ = kiv::sd::hostGroupRetryWait;
        kiv::server::waitClockMs = [] { return fakeNowMs; };
        kiv::sd::hostGroupRetryWait = [](int) { blockingWaits++; };
        resetHostGroupInfoCache();
    }
    void TearDown() override
    {
        // The callback of the session writes to asked_ through the fixture, so the session is
        // finished before anything else is taken down.
        session_.finish();
        kiv::server::waitClockMs = clock_;
        kiv::sd::hostGroupRetryWait = retryWait_;
        ServiceChange::TearDown();
    }
    // The master answers `questions` host-group requests with no group.
    void master(int questions) { answers(std::vector<int>(questions, 0)); }
    // ... or one request after the other with these counts of groups (rg of 10 slots).
    void answers(std::vector<int> groups)
    {
        // The questions about a group go out through dakHandle, so the placeholder address set by
        // the base fixture is replaced by a real session here. The list is captured by value
        // because the callback runs on after this function has returned.
        wub->dakHandle = session_.open([this, groups](clienttest::Conn &c) {
            for (int g : groups) {
                c.expect(74);
                // Counted before the reply is sent, so the count is already up when the controller
                // receives its answer and a test can compare it right after runWaitingRequests().
                asked_++;
                c.send(75, 0, sdtest::groupReply(g, 6, 4));
            }
        });
    }
    std::string percentage() const
    {
        return edit(sdtest::baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>50%<");
    }
    // Sends the request without serving its reply. send() would wait for an answer that cannot
    // come before the fake clock has been moved.
    bool sendDefinition(kivtest::SimConn &c, int op, const std::string &text)
    {
        char *t = const_cast<char *>(text.c_str());
        return c.send(op, [&](XDR *x, header *) { return xdr_string2(x, &t) != 0; });
    }
    // Passes until the master was asked n times.
    bool askedAfterPasses(int n)
    {
        // Each pass is short and the loop is bounded, so a missing question ends in false and not
        // in a hang. One question too many gives false as well, because the counts must be equal.
        for (int i = 0; i < 400 && asked_ < n; i++)
            pass();
        return asked_ == n;
    }

    std::atomic<int> asked_{0};
    clienttest::Session session_;
    long long (*clock_)() = nullptr;
    void (*retryWait_)(int) = nullptr;
};

TEST_F(SlotSizeWait, OtherClientsAreServedWhileACreateOrUpdateWaits)
{
    // Twelve answers are enough for both rounds, six questions for the create and six for the
    // update. The update names a service that the failed create never registered, and it still
    // ends with 38 from the slot question and not with 6.
    master(12);
    kivtest::SimConn &a = alice();
    kivtest::SimConn other(port_);
    int questions = 0;
    for (int op : {0, 22}) {
        SCOPED_TRACE(op);
        ASSERT_TRUE(sendDefinition(a, op, percentage()));
        ASSERT_TRUE(askedAfterPasses(++questions));
        EXPECT_EQ(kiv::server::waitingRequests(), 1);
        // The wait has 3000 ms left, so the idle time-out of 2000 is the shorter one and is kept.
        // After 1000 ms, 2000 ms are left: an idle time-out of 2000 stays, but one of 5000 is cut
        // to 2000.
        EXPECT_EQ(kiv::server::waitingPollTimeout(2000), 2000);
        fakeNowMs += 1000;
        EXPECT_EQ(kiv::server::waitingPollTimeout(2000), 2000);
        EXPECT_EQ(kiv::server::waitingPollTimeout(5000), 2000) << "the pass ends when the wait is over";

        // Another client's query is answered while the request waits.
        char *name = const_cast<char *>("svc1");
        ASSERT_TRUE(other.send(8, [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }));
        kivtest::SimMsg q = serve(other);
        EXPECT_EQ(q.hdr.operation, 9);
        EXPECT_FALSE(a.read(5).ok) << "no answer before the check ends";

        // Each later try once its 3000 ms are over, on the retries left.
        fakeNowMs += 1999;
        kiv::server::runWaitingRequests();
        EXPECT_EQ(asked_, questions) << "not due yet";
        for (int i = 0; i < 5; i++) {
            fakeNowMs += 1;
            kiv::server::runWaitingRequests();
            EXPECT_EQ(asked_, ++questions);
            fakeNowMs += 2999;
        }
        kivtest::SimMsg m = serve(a);
        EXPECT_EQ(m.hdr.operation, op + 1);
        EXPECT_EQ(m.hdr.status, 38);
        EXPECT_EQ(kiv::server::waitingRequests(), 0);
    }
    EXPECT_EQ(blockingWaits, 0) << "no wait held the main thread";
    EXPECT_EQ(getService("svc1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path("svc1.xml")));
}

TEST_F(SlotSizeWait, AWaitingRequestGoesWithItsConnectionAndHoldsItsNextRequest)
{
    // One question for the connection that goes away and six for the one that stays. If the
    // dropped request went on asking, the final count of 7 would not come out.
    master(7);
    {
        kivtest::SimConn &gone = loggedOn("alice", kAlicePw);
        ASSERT_TRUE(sendDefinition(gone, 0, percentage()));
        ASSERT_TRUE(askedAfterPasses(1));
        EXPECT_EQ(kiv::server::waitingRequests(), 1);
        // The server notices the closed connection in a later pass and must drop the waiting
        // request with it. Otherwise its answer would be written to a connection that no longer
        // exists, or to a new one with the same socket number.
        gone.closeNow();
        for (int i = 0; i < 400 && kiv::server::waitingRequests() > 0; i++)
            pass();
        EXPECT_EQ(kiv::server::waitingRequests(), 0);
    }
    // The client's next request (a log-off) is read only once the create is answered.
    kivtest::SimConn &c = alice();
    ASSERT_TRUE(sendDefinition(c, 0, percentage()));
    ASSERT_TRUE(askedAfterPasses(2));
    // The log-off would be answered at once on an idle connection. Here it has to wait, so that
    // the client gets its replies in the order of its requests.
    ASSERT_TRUE(c.send(14));
    for (int i = 0; i < 20; i++)
        pass();
    EXPECT_FALSE(c.read(5).ok) << "nothing is answered while the create waits";
    for (int i = 0; i < 5; i++) {
        fakeNowMs += 3000;
        kiv::server::runWaitingRequests();
    }
    EXPECT_EQ(asked_, 7);
    kivtest::SimMsg m = serve(c);
    EXPECT_EQ(m.hdr.operation, 1);
    EXPECT_EQ(m.hdr.status, 38);
    EXPECT_EQ(serve(c).hdr.operation, 15) << "the log-off, read after the create's answer";
}

TEST_F(SlotSizeWait, ARequestSentTogetherWithTheWaitingOneIsHeldToo)
{
    master(6);
    // The create and a log-off in one segment: the controller reads them at once.
    kivtest::SimConn &c = alice();
    int on = 1;
    // A corked socket holds back partial segments, so the create and the log-off collect in the
    // kernel. Taking the cork off below sends them out together.
    ASSERT_EQ(setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    ASSERT_TRUE(sendDefinition(c, 0, percentage()));
    ASSERT_TRUE(c.send(14));
    int off = 0;
    ASSERT_EQ(setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
    ASSERT_TRUE(askedAfterPasses(1));

    // Other clients' traffic goes on meanwhile; the log-off still waits.
    kivtest::SimConn other(port_);
    char *name = const_cast<char *>("svc1");
    // Each query makes the server run through its connections again, which gives a log-off that
    // was already read a chance to slip through before the create is answered. The create's
    // connection must stay silent every time.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(other.send(8, [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }));
        EXPECT_EQ(serve(other).hdr.operation, 9);
        EXPECT_FALSE(c.read(5).ok) << "nothing is answered while the create waits";
    }
    for (int i = 0; i < 5; i++) {
        fakeNowMs += 3000;
        kiv::server::runWaitingRequests();
    }
    kivtest::SimMsg m = serve(c);
    EXPECT_EQ(m.hdr.operation, 1);
    EXPECT_EQ(m.hdr.status, 38);
    EXPECT_EQ(serve(c).hdr.operation, 15) << "the log-off, read after the create's answer";
}

TEST_F(SlotSizeWait, TheTextIsReadOnceMoreOnlyWhenItsQuestionEnds)
{
    kivtest::DaemonLog log;
    // Counts how often a definition text was parsed, by the log line each parse begins with. The
    // comparison yields 1 for a line that starts with that text and 0 for any other.
    auto reads = [&log] {
        int n = 0;
        for (const auto &l : log.lines())
            n += l.second.find("loadServiceDefinition():begin to parse service definition string") == 0;
        return n;
    };
    // First no answer at all, then one at the third request.
    answers({0, 0, 0, 0, 0, 0, 0, 0, 1});
    kivtest::SimConn &a = alice();
    struct Round {
        int requests;
        int status;
    } rounds[] = {{6, 38}, {3, 0}};
    int questions = 0;
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.requests);
        int before = reads();
        ASSERT_TRUE(sendDefinition(a, 0, percentage()));
        ASSERT_TRUE(askedAfterPasses(++questions));
        // Starts at 1 because the first question has already gone out during the passes above.
        for (int i = 1; i < r.requests; i++) {
            fakeNowMs += 3000;
            kiv::server::runWaitingRequests();
            EXPECT_EQ(asked_, ++questions);
        }
        kivtest::SimMsg m = serve(a);
        EXPECT_EQ(m.hdr.operation, 1);
        EXPECT_EQ(m.hdr.status, r.status);
        EXPECT_EQ(reads() - before, 2) << "read when it came, and once more when its question ended";
    }
    wub_service_t *s = getService("svc1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context->maxInstances, 5) << "50% of the 10 slots the answer gave";
}

// ---- Remove ---------------------------------------------------------------------

TEST_F(ServiceChange, RemoveRefusesMembersAndAntecedents)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    // Membership in a group blocks a removal with 126. It is taken back straight away, so that the
    // next refusal, 110, is due to the dependent service alone.
    addSgInfotoSrv(s, "G");
    EXPECT_EQ(send(c, 6, "svc1"), 126);
    rmSgInfofromSrv(s, "G");

    std::string dependent = edit(sdtest::inPolicy("<sc:Dependency type=\"conditional\" satisfy=\"STARTED\">svc1"
                                                  "</sc:Dependency>"),
                                 "ServiceName=\"svc1\"", "ServiceName=\"svc2\"");
    ASSERT_EQ(send(c, 0, dependent), 0);
    EXPECT_EQ(send(c, 6, "svc1"), 110);
    EXPECT_EQ(send(c, 6, "nobody"), 6);
    EXPECT_TRUE(std::filesystem::exists(path("svc1.xml")));

    // The dependent service goes first and takes its file with it.
    EXPECT_EQ(send(c, 6, "svc2"), 0);
    EXPECT_FALSE(std::filesystem::exists(path("svc2.xml")));
    EXPECT_EQ(getService("svc2"), nullptr) << "a DEFINED service goes at once";
}

TEST_F(ServiceChange, RemoveReportsOnlyItsOwnCleanupContainers)
{
    kivtest::SimConn &c = alice();
    wub_service_t *s = created(c);
    ASSERT_NE(s, nullptr);
    static char supervisor[] = "SUP";
    wub->supervisorAllocId = supervisor;
    // Records that the service has been on the given host. With entries for h1 and h2 only, a
    // cleanup container for h3 cannot belong to this service.
    auto stat = [](wub_service_t *svc, const char *host) {
        auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
        st->host = strdup(host);
        hashinstall(svc->hostStats, host, st);
    };
    stat(s, "h1");
    stat(s, "h2");
    modeltest::Def other;
    // This name is a prefix of svc1. A tag joins service and host with nothing between them, so a
    // loose comparison could mix up the containers of the two services.
    other.name = "svc";
    modeltest::addNew(other);
    // Registers a container of the supervisor's allocation under its id. The tag is cleanup-
    // followed by the service name and the host name, so cleanup-svc1h1 is the one for svc1 on h1.
    auto cleanup = [](const char *id, const char *tag, int state) {
        auto *h = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
        h->id = strdup(id);
        h->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
        h->container->containerId = strdup(id);
        h->container->tag = strdup(tag);
        h->container->allocId = strdup("SUP");
        h->container->state = state;
        hashinstall(wub->containers, id, h);
    };
    cleanup("k1", "cleanup-svc1h1", DAK_CONTAINER_START);
    cleanup("k2", "cleanup-svc1h2", DAK_CONTAINER_START);
    cleanup("k3", "cleanup-svc1h3", DAK_CONTAINER_START);   // not one of its hosts
    cleanup("k4", "cleanup-svch1", DAK_CONTAINER_START);    // the other service's
    // The tag begins with that of svc1 on h1 but goes on after it, so it must be compared as a
    // whole. The container after it has a fitting tag but has already finished, and is left out
    // for that reason.
    cleanup("k5", "cleanup-svc1h1x", DAK_CONTAINER_START);
    cleanup("k6", "cleanup-svc1h2", DAK_CONTAINER_FINISH);

    char *name = const_cast<char *>("svc1");
    // Sent by hand and not through send(), because the body of the reply is needed here as well as
    // its status.
    ASSERT_TRUE(c.send(6, [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }));
    kivtest::SimMsg m = serve(c);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hdr.operation, 7);
    EXPECT_EQ(m.hdr.status, 0);
    wub_cleanup_activity_info info{};
    ASSERT_TRUE(m.decode([&](XDR *x, header *) { return xdr_wub_cleanup_activity_info(x, &info) != 0; }));
    // The ids come in no promised order, so they are copied into strings and sorted before the
    // comparison. The copies also stay valid when the decoded record is cleared at the end.
    std::vector<std::string> ids(info.containerIds, info.containerIds + info.count);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k2"}));
    wub_clear_cleanup_activity_info(&info);
}

}  // namespace
