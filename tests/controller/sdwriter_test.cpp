// The definition writer (round trips, forms, the credential, the temporary file) and
// the Container and Docker blocks of an activity.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libxml/parser.h>

#include "controller/definitions/sdcontainer.h"
#include "controller/wubproto.h"
#include "tests/wire/wire_test_support.h"
#include "tests/controller/sd_support.h"
#include "tests/support/daemon_log.h"

namespace {

using sdtest::baseDef;
using sdtest::edit;
using sdtest::inActivity;
using sdtest::Read;

// The base definition declares sc only; the blocks below use kiv as the writer does.
std::string kivNs(const std::string &text)
{
    // The kiv prefix has to be bound on the root element, since the blocks put in later use kiv:
    // names without declaring them. The edit finds the sc declaration by its exact text and writes
    // it back with the kiv one behind it.
    return edit(text, "xmlns:sc=\"urn:kiv:schema:sc\"", "xmlns:sc=\"urn:kiv:schema:sc\" xmlns:kiv=\"urn:kiv:schema:base\"");
}

std::string writerFixture(const std::string &name)
{
    return sdtest::fixture("definitions/writer/" + name);
}

// The wire form of a record: every field a peer receives.
template <class T>
kivtest::Bytes wire(bool_t (*codec)(XDR *, T *, header *), T *rec)
{
    // XDR memory streams do not grow, so 1 << 16 = 65536 bytes is the upper limit for one record.
    // A larger one makes the codec fail, which the expectation below reports.
    kivtest::Bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    header hdr = kivtest::peerHeader();
    EXPECT_TRUE(codec(&x, rec, &hdr));
    // Cutting the buffer to the encoder's position leaves only the bytes really written. Two
    // results then differ in length as well when one record encodes longer than the other.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

kivtest::Bytes specBytes(dak_container_spec *spec)
{
    // This codec takes the address of a pointer to the record, so T is deduced as
    // dak_container_spec * and the address of the local parameter is passed.
    return wire(xdr_dak_container_spec, &spec);
}

// Copies the strings of a list in list order, so comparing two results also compares the order of
// the entries. An empty list gives an empty vector.
std::vector<std::string> targets(link_t *q)
{
    std::vector<std::string> out;
    link_t *cursor = nullptr;
    traverseInit(q, &cursor);
    while (void *p = traverseLink(&cursor))
        out.emplace_back(static_cast<const char *>(p));
    return out;
}

// Two readings of one definition hold the same records.
void sameService(wub_service_t *a, wub_service_t *b)
{
    // Encoding both contexts compares every field the codec covers in one step. The counts and
    // lists checked separately below add to that, so a field that the codec leaves out needs a
    // line of its own here.
    EXPECT_EQ(wire(xdr_wub_service_context, a->context), wire(xdr_wub_service_context, b->context));
    EXPECT_EQ(a->context->minInstances, b->context->minInstances);
    EXPECT_EQ(a->context->maxInstances, b->context->maxInstances);
    EXPECT_EQ(a->isMD, b->isMD);
    // The count must agree before the loop indexes both arrays. A failed ASSERT leaves only this
    // helper, and the calling test goes on with its next line.
    ASSERT_EQ(a->context->instanceDefCount, b->context->instanceDefCount);
    for (int i = 0; i < a->context->instanceDefCount; i++)
        EXPECT_EQ(specBytes(a->context->instanceDefs[i]->activity), specBytes(b->context->instanceDefs[i]->activity))
            << "activity " << i;
    // Compares the presence of the policy first. One side null and the other set stops here,
    // before anything is dereferenced, while both null passes and skips the block.
    ASSERT_EQ(a->policy == nullptr, b->policy == nullptr);
    if (a->policy != nullptr) {
        EXPECT_EQ(wire(xdr_wub_service_policy, a->policy), wire(xdr_wub_service_policy, b->policy));
        // The same guard as for the activities: the fencing loop runs to the first policy's count
        // and reads both arrays.
        ASSERT_EQ(a->policy->fencingCount, b->policy->fencingCount);
        for (int i = 0; i < a->policy->fencingCount; i++) {
            EXPECT_STREQ(a->policy->ServiceFailoverFencing[i]->hostType, b->policy->ServiceFailoverFencing[i]->hostType);
            EXPECT_EQ(specBytes(a->policy->ServiceFailoverFencing[i]->activity),
                      specBytes(b->policy->ServiceFailoverFencing[i]->activity));
        }
        EXPECT_EQ(a->policy->ServiceFailoverFencingrWaitPeriod, b->policy->ServiceFailoverFencingrWaitPeriod);
    }
    ASSERT_EQ(a->networkPolicy == nullptr, b->networkPolicy == nullptr);
    if (a->networkPolicy != nullptr) {
        EXPECT_EQ(wire(xdr_wub_service_network_policy, a->networkPolicy),
                  wire(xdr_wub_service_network_policy, b->networkPolicy));
    }
    // The four affinity lists are compared one by one, so a target that moves from a hard to a
    // soft list shows up as a difference.
    EXPECT_EQ(targets(a->affinityHard), targets(b->affinityHard));
    EXPECT_EQ(targets(a->affinitySoft), targets(b->affinitySoft));
    EXPECT_EQ(targets(a->antiAffinityHard), targets(b->antiAffinityHard));
    EXPECT_EQ(targets(a->antiAffinitySoft), targets(b->antiAffinitySoft));
}

class Writer : public sdtest::Context {
protected:
    // The definition read from a file, with its kept text in the writer's form.
    void rewritten(const std::string &text, Read *r)
    {
        // The definition is read leniently and its kept text is then replaced by what the writer
        // makes from the records. A failed ASSERT returns from this helper only, so r->svc can
        // still be null when the caller continues.
        lenient(text, r);
        ASSERT_NE(r->svc, nullptr) << "code " << r->code;
        ASSERT_EQ(kiv::sd::rewriteXmlDefStr(r->svc), 0);
    }
    // Returns a copy, which stays valid when a later rewrite gives the service a new text. A
    // service without text gives an empty string, but r.svc itself must not be null.
    static std::string kept(const Read &r) { return r.svc->xmlText != nullptr ? r.svc->xmlText : ""; }
};

TEST_F(Writer, EveryFixtureRoundTrips)
{
    for (const char *name : {"v10.xml", "cgroups.xml", "jobobject.xml", "docker.xml", "fencing.xml", "vip.xml",
                             "affinity.xml"}) {
        SCOPED_TRACE(name);
        Read first;
        rewritten(writerFixture(name), &first);
        // The failure is already recorded inside rewritten. Skipping to the next fixture avoids a
        // null dereference and still lets the remaining files be tried.
        if (first.svc == nullptr)
            continue;
        // The chain is fixture, records, text, records, text. The records of both readings must
        // agree, and so must the two texts; the fixture's own text is not compared, since the
        // writer may lay it out differently.
        std::string once = kept(first);
        Read second;
        rewritten(once, &second);
        if (second.svc == nullptr)
            continue;
        sameService(first.svc, second.svc);
        EXPECT_EQ(kept(second), once) << "a second write is the same document";
    }
}

TEST_F(Writer, VersionOneComesBackAsOneTwo)
{
    Read r;
    rewritten(writerFixture("v10.xml"), &r);
    std::string text = kept(r);
    // Each part is searched for by itself, so the test fixes the exact spelling of the elements,
    // their attributes and their attribute order, but not the order of the parts among themselves.
    for (const char *part : {
             "<sc:ServiceDefinition xmlns:sc=\"urn:kiv:schema:sc\" xmlns:kiv=\"urn:kiv:schema:base\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
             "xsi:schemaLocation=\"urn:kiv:schema:sc ../sc.xsd urn:kiv:schema:base ../kiv.xsd\" ServiceName=\"old\">",
             "<sc:Version>1.2</sc:Version>",
             "<sc:ActivityDescription>",
             "<kiv:ActivitySpecification>",
             "<sc:Description>a &amp; b &lt; c</sc:Description>",
             "<sc:StartType>MANUAL</sc:StartType>",
             "<sc:HostFailoverInterval>PT1M30S</sc:HostFailoverInterval>",
             "<kiv:PreCommand timeout=\"30\" stdOutFile=\"/tmp/pre.out\">/bin/true</kiv:PreCommand>",
             "<kiv:Command stdErrFile=\"/tmp/cmd.err\">/bin/sleep 100</kiv:Command>",
             "<kiv:EnvironmentVariable name=\"B\"/>",
             "<kiv:Umask>0022</kiv:Umask>",
             "<kiv:Rlimit name=\"NOFILE\" type=\"soft\">1024</kiv:Rlimit>",
             "<kiv:Rlimit name=\"MEMLOCK\" type=\"soft\">1024</kiv:Rlimit>",
             "<kiv:Rlimit name=\"MEMLOCK\" type=\"hard\">2048</kiv:Rlimit>",
             "<kiv:CleanupCommand>/bin/cleanup</kiv:CleanupCommand>",
             "<kiv:InactivityPeriod>PT10M0S</kiv:InactivityPeriod>",
             "<kiv:CleanupFinishWaitPeriod>PT1M0S</kiv:CleanupFinishWaitPeriod>",
             "<!--The ResourceType specifies a \"compute element\" identified by the URI used below-->",
             "<sc:ResourceSpecification ResourceType=\"urn:kiv:schema:compute-element\">",
         })
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    // These names must not occur anywhere in the text, whether as element, attribute or value. The
    // activity is expected under ActivityDescription and ActivitySpecification instead.
    for (const char *absent : {"ContainerDescription", "ContainerSpecification", "MEMLOCK_ENV"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(WriterForms, Durations)
{
    // Zero hours and minutes are left out, but seconds are written even when zero: 3600 gives
    // PT1H0S without minutes, and 7260 = 2 * 3600 + 60 gives PT2H1M0S. 3661 = 3600 + 60 + 1 uses
    // all three units. The negative input -5 comes out as PT-1S.
    const struct {
        int seconds;
        const char *text;
    } cases[] = {{0, "PT0S"}, {90, "PT1M30S"}, {3600, "PT1H0S"}, {3661, "PT1H1M1S"}, {7260, "PT2H1M0S"}, {-5, "PT-1S"}};
    for (const auto &c : cases)
        EXPECT_STREQ(putXMLDur(c.seconds), c.text) << c.seconds;
}

TEST_F(Writer, InstanceCountsFollowTheirFlags)
{
    // The definition is read once, and the loop then changes the context in place. Each rewrite
    // therefore has to work from the records and not from the text kept earlier.
    Read r;
    rewritten(baseDef(), &r);
    wub_service_context *ctx = r.ctx();
    // The flags choose the number to write. A percentage of 50 with an effective count of 4 is
    // written as 50.00%, but with 0x10 added it becomes plain 4. With 0x10 alone, 9 as written and
    // 2 in effect give 2.
    const struct {
        int flags;
        float asWritten;
        int effective;
        const char *expect;  // null: no MinInstances
    } cases[] = {
        {0, 3, 3, "<sc:MinInstances>3</sc:MinInstances>"},
        {WUB_INSTANCES_PERCENT, 50, 4, "<sc:MinInstances>50.00%</sc:MinInstances>"},
        // Set by the limit swap: the effective count keeps the file readable.
        {WUB_INSTANCES_PERCENT | 0x10, 50, 4, "<sc:MinInstances>4</sc:MinInstances>"},
        {0x10, 9, 2, "<sc:MinInstances>2</sc:MinInstances>"},
        {WUB_INSTANCES_BAD_SUFFIX, 3, 3, nullptr},
    };
    // All three fields are set in every pass, so no row depends on what the one before it left
    // behind.
    for (const auto &c : cases) {
        ctx->MinInstancesFlags = c.flags;
        ctx->MinInstances = c.asWritten;
        ctx->minInstances = c.effective;
        ASSERT_EQ(kiv::sd::rewriteXmlDefStr(r.svc), 0);
        std::string text = kept(r);
        // For a bad suffix the whole element must be missing, so the search is for the bare name
        // and not for one particular value.
        if (c.expect != nullptr)
            EXPECT_NE(text.find(c.expect), std::string::npos) << c.expect;
        else
            EXPECT_EQ(text.find("MinInstances"), std::string::npos);
    }
}

// Limits beyond 32 bits must survive reading and writing. 4294967296 is 2 to the 32nd and
// 8589934592 twice that; cut to 32 bits, both would become 0.
TEST_F(Writer, SixtyFourBitLimits)
{
    Read r;
    rewritten(writerFixture("cgroups.xml"), &r);
    dak_cgroups *cg = r.activity()->cgroup;
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(cg->memoryLimit, 4294967296LL);
    EXPECT_EQ(cg->memorySwapLimit, 8589934592LL);
    EXPECT_EQ(cg->CPULimit, 50);
    // The checks that follow index entry 1, so the number of disk limits has to be settled first.
    // The three disk arrays run in parallel, one index standing for one limit.
    ASSERT_EQ(cg->diskLimitNumber, 2);
    EXPECT_STREQ(cg->diskLimitDevIDs[1], "8:16");
    EXPECT_STREQ(cg->diskLimitOperation[1], "write");
    EXPECT_EQ(cg->diskLimitBps[1], 2097152);
    // The number must also come back in full as text, since a correct record could still be cut
    // when it is formatted.
    std::string text = kept(r);
    EXPECT_NE(text.find("<kiv:MemoryLimit>4294967296</kiv:MemoryLimit>"), std::string::npos) << text;
    EXPECT_NE(text.find("<kiv:DiskIOLimit operation=\"read\" device=\"8:0\">1048576</kiv:DiskIOLimit>"),
              std::string::npos);

    // Docker containers keep a memory limit of their own, apart from the cgroups block, so the
    // same large value is sent through that path as well.
    Read docker;
    rewritten(writerFixture("docker.xml"), &docker);
    ASSERT_EQ(docker.activity()->dockerContainerNum, 2);
    EXPECT_EQ(docker.activity()->docker->dockerContainers[0].memoryLimit, 4294967296LL);
    EXPECT_NE(kept(docker).find("<kiv:MemoryLimit>4294967296</kiv:MemoryLimit>"), std::string::npos);
}

TEST_F(Writer, DockerSettingsAsRead)
{
    Read r;
    rewritten(writerFixture("docker.xml"), &r);
    dak_docker *d = r.activity()->docker;
    EXPECT_EQ(d->startupTimeout, 200);
    EXPECT_EQ(d->stopTimeout, 30) << "below the default of 100: kept, with a warning";
    EXPECT_STREQ(d->networkType, "bridge");
    ASSERT_EQ(d->volumeNum, 1);
    // Permission 1 is read-only: the volume with the host path /data is expected below with
    // permission="ro".
    EXPECT_EQ(d->volumes[0].permission, 1);
    EXPECT_STREQ(d->volumes[0].hostpath, "/data");
    // The containers are taken by position, so the order of db and web in the fixture matters to
    // all checks below.
    dak_dockerContainer *db = &d->dockerContainers[0];
    dak_dockerContainer *web = &d->dockerContainers[1];
    EXPECT_EQ(db->gracefulStop, 1) << "true in any case";
    EXPECT_EQ(db->volumes[0].permission, -1);
    // The port count is asserted before entries 0 and 1 are read, and the dependency count below
    // guards its entry in the same way.
    ASSERT_EQ(web->portNum, 2);
    EXPECT_STREQ(web->publishedPorts[0].protocol, "tcp") << "the default protocol";
    EXPECT_STREQ(web->publishedPorts[1].ip, "::1");
    ASSERT_EQ(web->dependencyNum, 1);
    EXPECT_STREQ(web->antecedentContainers[0], "db");
    // The parts below show that defaults become explicit in the written text, such as
    // protocol="tcp" on the published port.
    std::string text = kept(r);
    for (const char *part : {"<kiv:ContainerVolume permission=\"ro\" hostpath=\"/data\" envname=\"DATA\">/mnt/data<",
                             "<kiv:ContainerVolume permission=\"rw\" envname=\"LOG\">/var/log/db<",
                             "<sc:Dependency type=\"OnStart\">db</sc:Dependency>",
                             "<kiv:PublishedPort hostPort=\"8080\" ip=\"127.0.0.1\" protocol=\"tcp\">80<",
                             "<kiv:GracefulStop>TRUE</kiv:GracefulStop>"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
}

TEST_F(Writer, AnActivityWithoutDockerTimeoutsGetsTheDefault)
{
    // Three containers with only a name and an image, and a shared part that sets no timeout,
    // leave both timeouts to the default.
    std::string three;
    for (const char *n : {"a", "b", "c"})
        three += std::string("<kiv:DockerContainer><kiv:Name>") + n + "</kiv:Name><kiv:Image>i</kiv:Image>"
               + "</kiv:DockerContainer>";
    Read r;
    // The Docker block takes the place of the activity's plain command. Host networking is named
    // explicitly, because a block without a network type is refused with code 159.
    strict(kivNs(edit(baseDef(), "<sc:Command>/bin/sleep 100</sc:Command>",
                      "<kiv:Docker><kiv:SharedProperties><kiv:DockerNetwork><kiv:NetworkType>host</kiv:NetworkType>"
                      "</kiv:DockerNetwork></kiv:SharedProperties>"
                          + three + "</kiv:Docker>")),
           &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    // With these three containers both defaults are 120, whereas the log line checked in
    // TheCycleIsNamedInTheLog gives 100 for a definition with two.
    EXPECT_EQ(r.activity()->docker->stopTimeout, 120);
    EXPECT_EQ(r.activity()->docker->startupTimeout, 120);
}

// ---- refusals ---------------------------------------------------------------------------

struct Refusal {
    // Appears in the failure message, so that a failing row can be found in the long table.
    const char *what;
    std::string xml;
    // The code that the strict reading has to report for this definition.
    int code;
};

std::string container(const char *type, const std::string &body)
{
    // The body goes in unchecked, so a caller can pass elements that are wrong for the type, or
    // none at all. The namespace is added last, over the whole definition.
    return kivNs(inActivity(std::string("<kiv:Container type=\"") + type + "\">" + body + "</kiv:Container>"));
}

// An activity running docker containers: the shared part, then the containers.
std::string docker(const std::string &shared, const std::string &containers)
{
    // Replaces the base definition's command, so the activity runs docker containers in its stead.
    // Either argument may be empty, which some rows use to test the shared part alone.
    return kivNs(edit(baseDef(), "<sc:Command>/bin/sleep 100</sc:Command>",
                      "<kiv:Docker><kiv:SharedProperties>" + shared + "</kiv:SharedProperties>" + containers
                          + "</kiv:Docker>"));
}

// The shortest shared part that names a network type. Rows about containers use it so that the
// missing type, code 159, does not hide the fault they are after.
const std::string kBridge = "<kiv:DockerNetwork><kiv:NetworkType>bridge</kiv:NetworkType></kiv:DockerNetwork>";

std::string one(const std::string &inside)
{
    // The container already has a name and an image when inside is added. A row that passes an
    // empty Name therefore tests a second Name element after a good one, and a dependency on web
    // is one on the container itself.
    return docker(kBridge, "<kiv:DockerContainer><kiv:Name>web</kiv:Name><kiv:Image>i</kiv:Image>" + inside
                               + "</kiv:DockerContainer>");
}

TEST_F(Writer, EachBrokenBlockGivesItsCode)
{
    // Each row breaks one rule, and related faults keep separate codes. For dependencies, an empty
    // name gives 165, a name that is not in the block 166, and a cycle 167, which includes a
    // container depending on itself. Other faults share a code: both CPULimit and NetworkClassID
    // in a jobObject give 77, and MemoryLimit gives 74 for 0 as well as for 1.5.
    const std::vector<Refusal> cases = {
        {"container type lxc", container("lxc", ""), 66},
        {"jobObject with CPULimit", container("jobObject", "<kiv:CPULimit>10</kiv:CPULimit>"), 77},
        {"jobObject with NetworkClassID", container("jobObject", "<kiv:NetworkClassID>0x1</kiv:NetworkClassID>"), 77},
        {"cgroups with PriorityClass", container("cgroups", "<kiv:PriorityClass>1</kiv:PriorityClass>"), 78},
        {"PriorityClass 6", container("jobObject", "<kiv:PriorityClass>6</kiv:PriorityClass>"), 76},
        {"a comment in Container", container("cgroups", "<!-- no -->"), 83},
        {"an unknown element in Container", container("cgroups", "<kiv:Shares>1</kiv:Shares>"), 83},
        {"CPULimit 1.5", container("cgroups", "<kiv:CPULimit>1.5</kiv:CPULimit>"), 73},
        {"CPULimit 0", container("cgroups", "<kiv:CPULimit>0</kiv:CPULimit>"), 73},
        {"MemoryLimit 0", container("cgroups", "<kiv:MemoryLimit>0</kiv:MemoryLimit>"), 74},
        {"MemoryLimit 1.5", container("cgroups", "<kiv:MemoryLimit>1.5</kiv:MemoryLimit>"), 74},
        {"swap without memory", container("cgroups", "<kiv:MemorySwapLimit>100</kiv:MemorySwapLimit>"), 72},
        {"operation Read",
         container("cgroups", "<kiv:DiskIOLimit operation=\"Read\" device=\"8:0\">1</kiv:DiskIOLimit>"), 67},
        {"device 8", container("cgroups", "<kiv:DiskIOLimit operation=\"read\" device=\"8\">1</kiv:DiskIOLimit>"), 68},
        {"disk limit 0", container("cgroups", "<kiv:DiskIOLimit operation=\"read\" device=\"8:0\">0</kiv:DiskIOLimit>"),
         71},
        {"NetworkClassID 10x1", container("cgroups", "<kiv:NetworkClassID>10x1</kiv:NetworkClassID>"), 69},
        {"NetworkClassID 0x0", container("cgroups", "<kiv:NetworkClassID>0x0</kiv:NetworkClassID>"), 69},
        {"two containers named web",
         docker(kBridge, "<kiv:DockerContainer><kiv:Name>web</kiv:Name><kiv:Image>i</kiv:Image></kiv:DockerContainer>"
                         "<kiv:DockerContainer><kiv:Name>web</kiv:Name><kiv:Image>j</kiv:Image></kiv:DockerContainer>"),
         161},
        {"A depending on B and B on A",
         docker(kBridge, "<kiv:DockerContainer><kiv:Name>A</kiv:Name><kiv:Image>i</kiv:Image>"
                         "<sc:Dependency>B</sc:Dependency></kiv:DockerContainer>"
                         "<kiv:DockerContainer><kiv:Name>B</kiv:Name><kiv:Image>i</kiv:Image>"
                         "<sc:Dependency>A</sc:Dependency></kiv:DockerContainer>"),
         167},
        {"depending on itself", one("<sc:Dependency>web</sc:Dependency>"), 167},
        {"an antecedent of another activity", one("<sc:Dependency>db</sc:Dependency>"), 166},
        {"an empty antecedent", one("<sc:Dependency></sc:Dependency>"), 165},
        {"PublishedPort ip 300.1.1.1", one("<kiv:PublishedPort ip=\"300.1.1.1\">80</kiv:PublishedPort>"), 200},
        {"an empty Name", one("<kiv:Name></kiv:Name>"), 157},
        {"no Image", docker(kBridge, "<kiv:DockerContainer><kiv:Name>web</kiv:Name></kiv:DockerContainer>"), 158},
        {"no network type", docker("", "<kiv:DockerContainer><kiv:Name>w</kiv:Name><kiv:Image>i</kiv:Image>"
                                       "</kiv:DockerContainer>"),
         159},
        {"StartupTimeout 0", docker("<kiv:StartupTimeout>0</kiv:StartupTimeout>" + kBridge, ""), 163},
        {"StopTimeout -1", docker("<kiv:StopTimeout>-1</kiv:StopTimeout>" + kBridge, ""), 164},
        {"two volumes with one envname",
         one("<kiv:ContainerVolume envname=\"V\">/a</kiv:ContainerVolume>"
             "<kiv:ContainerVolume envname=\"V\">/b</kiv:ContainerVolume>"),
         162},
        {"volume permission rx", one("<kiv:ContainerVolume permission=\"rx\">/a</kiv:ContainerVolume>"), 171},
        {"GracefulStop yes", one("<kiv:GracefulStop>yes</kiv:GracefulStop>"), 169},
        {"Privileged 1", one("<kiv:Privileged>1</kiv:Privileged>"), 174},
        {"ShortRunning no", one("<kiv:ShortRunning>no</kiv:ShortRunning>"), 194},
        {"RequiredContainerPort 0",
         one("<kiv:ReadyConditions><kiv:RequiredContainerPort>0</kiv:RequiredContainerPort></kiv:ReadyConditions>"),
         170},
        {"docker MemoryLimit 0", one("<kiv:MemoryLimit>0</kiv:MemoryLimit>"), 173},
        {"docker MemoryLimit 1.5", one("<kiv:MemoryLimit>1.5</kiv:MemoryLimit>"), 173},
        {"docker command with an output file", one("<kiv:Command stdOutFile=\"/o\">run</kiv:Command>"), 184},
        {"conditional docker dependency", one("<sc:Dependency type=\"conditional\">x</sc:Dependency>"), 185},
        {"docker dependency with keep", one("<sc:Dependency keep=\"STARTED\">x</sc:Dependency>"), 186},
        {"ImpersonateMode replace", one("<kiv:ImpersonateMode>replace</kiv:ImpersonateMode>"), 193},
        {"an empty ImpersonateUserName", one("<kiv:ImpersonateUserName/>"), 195},
        {"an empty SDNName",
         docker("<kiv:DockerNetwork><kiv:NetworkType>sdn</kiv:NetworkType><kiv:SDNName/></kiv:DockerNetwork>", ""), 196},
        {"an empty PodName",
         docker("<kiv:DockerNetwork><kiv:NetworkType>sdn</kiv:NetworkType><kiv:PodName/></kiv:DockerNetwork>", ""), 197},
    };
    // Both halves are checked for every row: no service may come back, and the code must be the
    // expected one. The expectations do not stop the loop, so one run shows all failing rows.
    for (const auto &c : cases) {
        Read r;
        strict(c.xml, &r);
        EXPECT_EQ(r.svc, nullptr) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
    }
}

TEST_F(Writer, TheCycleIsNamedInTheLog)
{
    // Created before the read so that the lines logged while reading are collected.
    kivtest::DaemonLog log;
    Read r;
    // A names B and B names A. The path in the message starts at A, the first container, and ends
    // where it closes: A->B->A.
    strict(docker(kBridge, "<kiv:DockerContainer><kiv:Name>A</kiv:Name><kiv:Image>i</kiv:Image>"
                           "<sc:Dependency>B</sc:Dependency></kiv:DockerContainer>"
                           "<kiv:DockerContainer><kiv:Name>B</kiv:Name><kiv:Image>i</kiv:Image>"
                           "<sc:Dependency>A</sc:Dependency></kiv:DockerContainer>"),
           &r);
    ASSERT_EQ(r.code, 167);
    // Joining the lines lets the searches match part of a line, and a failure then prints the
    // whole log.
    std::string all;
    for (const auto &l : log.lines())
        all += l.second + "\n";
    EXPECT_NE(all.find("Docker container circular dependency is configured: A->B->A. Check dependency"),
              std::string::npos)
        << all;
    // The definition sets no StopTimeout, and the default is reported although the definition is
    // refused for its cycle.
    EXPECT_NE(all.find("StopTimeout is not valid or not set, default value 100 is set"), std::string::npos) << all;
}

TEST_F(Writer, AcceptedBlocks)
{
    // These are neighbours of the refused rows. PriorityClass 0 is allowed where 6 is not, and
    // 2147483648, one more than a signed 32-bit number holds, is allowed for both limits, so swap
    // may equal memory. In the last row A reaches D through B and through C; a search that took
    // any container seen twice for a cycle would refuse it.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"disk limit 8:0", container("cgroups", "<kiv:DiskIOLimit operation=\"read\" device=\"8:0\">1048576"
                                                "</kiv:DiskIOLimit>")},
        {"a comment outside Container", inActivity("<!-- fine -->")},
        {"jobObject PriorityClass 0", container("jobObject", "<kiv:PriorityClass>0</kiv:PriorityClass>")},
        {"two limits of 2 GiB", container("cgroups", "<kiv:MemoryLimit>2147483648</kiv:MemoryLimit>"
                                                     "<kiv:MemorySwapLimit>2147483648</kiv:MemorySwapLimit>")},
        {"no cycle through a shared antecedent",
         docker(kBridge, "<kiv:DockerContainer><kiv:Name>A</kiv:Name><kiv:Image>i</kiv:Image>"
                         "<sc:Dependency>B</sc:Dependency><sc:Dependency>C</sc:Dependency></kiv:DockerContainer>"
                         "<kiv:DockerContainer><kiv:Name>B</kiv:Name><kiv:Image>i</kiv:Image>"
                         "<sc:Dependency>D</sc:Dependency></kiv:DockerContainer>"
                         "<kiv:DockerContainer><kiv:Name>C</kiv:Name><kiv:Image>i</kiv:Image>"
                         "<sc:Dependency>D</sc:Dependency></kiv:DockerContainer>"
                         "<kiv:DockerContainer><kiv:Name>D</kiv:Name><kiv:Image>i</kiv:Image></kiv:DockerContainer>")},
    };
    for (const auto &c : cases) {
        Read r;
        strict(c.second, &r);
        EXPECT_NE(r.svc, nullptr) << c.first << " code " << r.code;
    }
}

TEST_F(Writer, ExternalNetworkNeedsThePlugin)
{
    const std::string def = docker("<kiv:DockerNetwork><kiv:NetworkType>external</kiv:NetworkType></kiv:DockerNetwork>",
                                   "<kiv:DockerContainer><kiv:Name>w</kiv:Name><kiv:Image>i</kiv:Image>"
                                   "</kiv:DockerContainer>");
    // Any path held from before is dropped, so that the read has to look at the environment
    // variable.
    std::free(wub->dockerNetworkPlugin);
    wub->dockerNetworkPlugin = nullptr;
    {
        // The block ends this guard's life before the second one is created, so the two settings
        // do not overlap.
        kivtest::EnvGuard env;
        env.set("KIV_DOCKER_NETWORK_PLUGIN", "");
        Read r;
        strict(def, &r);
        // An empty variable counts as no plugin, and an external network is then refused.
        EXPECT_EQ(r.code, 84);
    }
    kivtest::EnvGuard env;
    env.set("KIV_DOCKER_NETWORK_PLUGIN", "/opt/net.sh");
    Read r;
    // The same definition is now accepted, so only the variable's value makes the difference.
    strict(def, &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    EXPECT_STREQ(r.activity()->docker->networkPlugin, "/opt/net.sh");
    EXPECT_STREQ(wub->dockerNetworkPlugin, "/opt/net.sh") << "kept for the daemon's life";
}

TEST(DockerCycles, TheCycleIsDescribedFromItsStart)
{
    // The dependencies run A to B to C and back to A. A also names X, which no container has, so
    // the lookup below can show a name without a match.
    const char *block = "<Docker>"
                        "<DockerContainer><Name>A</Name><Dependency>B</Dependency><Dependency>X</Dependency>"
                        "</DockerContainer>"
                        "<DockerContainer><Name>B</Name><Dependency>C</Dependency></DockerContainer>"
                        "<DockerContainer><Name>C</Name><Dependency>A</Dependency></DockerContainer>"
                        "</Docker>";
    xmlDocPtr doc = xmlReadMemory(block, static_cast<int>(std::strlen(block)), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    dak_container_spec *spec = dak_create_containerSpec();
    int code = 0;
    // The parser accepts this block in spite of the cycle and the unknown X, so finding them is
    // left to a separate step over the finished records.
    spec->docker = xmlParseActivityDocker(doc, xmlDocGetRootElement(doc), &code, &spec->dockerContainerNum);
    // The tree is freed before the records are used, so they must hold their own strings and not
    // point into the document.
    xmlFreeDoc(doc);
    ASSERT_NE(spec->docker, nullptr);
    ASSERT_EQ(spec->dockerContainerNum, 3);
    // The lookup returns the address of the array element itself and not a copy.
    EXPECT_EQ(getDockerContainerByName("C", spec), &spec->docker->dockerContainers[2]);
    EXPECT_EQ(getDockerContainerByName("X", spec), nullptr);
    // One table serves both searches, so whatever the first leaves in it would disturb the second.
    hash_t *visited = hashmake(101);
    // The search begins at the container A and receives its name as the start of the path. The B
    // dependency leads round to A again.
    char *cycle = ckeckCircularDependency4Docker(&spec->docker->dockerContainers[0], visited, "A", spec);
    ASSERT_NE(cycle, nullptr);
    EXPECT_STREQ(cycle, "A->B->C->A");
    // The description belongs to the caller, who frees it.
    std::free(cycle);
    // The same cycle entered at B reads B->C->A->B, which shows that the text follows the starting
    // container and not the order in the block.
    cycle = ckeckCircularDependency4Docker(&spec->docker->dockerContainers[1], visited, "B", spec);
    ASSERT_NE(cycle, nullptr) << "the search path is empty again after each search";
    EXPECT_STREQ(cycle, "B->C->A->B");
    std::free(cycle);
    hashreffree(visited);
    dak_free_containerSpec(spec);
}

TEST(ContainerIds, DeviceAndClassIds)
{
    // The results tell the faults apart: 1 for null or empty, 2 for no colon, 3 for nothing on one
    // side of it, 4 for a bad right side and 5 for a bad left side. The left side may have letters
    // after its digits, as 8abc:1 gives 0.
    const std::pair<const char *, int> disks[] = {
        {"8:0", 0}, {"0:0", 0}, {"8abc:1", 0}, {nullptr, 1}, {"", 1}, {"8", 2}, {":8", 3}, {"8:", 3}, {"8:x", 4},
        {"x:1", 5},
    };
    for (const auto &d : disks)
        EXPECT_EQ(validateDiskID(d.first), d.second) << (d.first != nullptr ? d.first : "null");
    // Here 1 is null or empty, 2 a text without an x, 3 an x that does not follow a single leading
    // 0, as in 10x1, and 4 a value that is zero or not hexadecimal.
    const std::pair<const char *, int> classes[] = {
        {"0x00100001", 0}, {nullptr, 1}, {"", 1}, {"100001", 2}, {"10x1", 3}, {"0x0", 4}, {"0xzz", 4},
    };
    for (const auto &c : classes)
        EXPECT_EQ(validateNetworkClassID(c.first), c.second) << (c.first != nullptr ? c.first : "null");
}

// ---- the credential and the file ----------------------------------------------------------

TEST_F(Writer, TheHeldCredentialIsNeverWritten)
{
    // LAST is the entry to watch: it is an ordinary variable that must stay in the text both
    // before and after the credential is set.
    const std::string def = edit(inActivity("<sc:EnvironmentVariable name=\"LAST\">1</sc:EnvironmentVariable>"),
                                 "<sc:Priority>10</sc:Priority>",
                                 "<sc:Priority>10</sc:Priority><sc:NeedCredential>TRUE</sc:NeedCredential>");
    Read r;
    rewritten(def, &r);
    // The service owns its path as a malloc string, so the old one is freed and a strdup copy put
    // in its place.
    std::free(r.svc->defFile);
    r.svc->defFile = strdup(conf_.write("svc1.xml", "old").c_str());

    // Without a held credential the activity's last entry is an ordinary one.
    ASSERT_EQ(xmlSetSDFILE(r.svc, 1), 0);
    EXPECT_NE(kept(r).find("<kiv:EnvironmentVariable name=\"LAST\">1</kiv:EnvironmentVariable>"), std::string::npos);

    wub->serviceCredential = strdup("s3cret");
    // The credential is set in the service's records here, so the following save starts from
    // records that hold it.
    ASSERT_EQ(updatecred(r.svc, "s3cret"), 0);
    // Counted after the credential is in place. The save must leave the same number behind, so
    // hiding the entry from the text may not shorten the list in memory.
    int before = r.activity()->envNum;
    ASSERT_EQ(xmlSetSDFILE(r.svc, 1), 0);
    EXPECT_EQ(r.activity()->envNum, before);
    std::string file = kivtest::readFile(r.svc->defFile);
    // File and kept text are both searched. Finding LAST in each shows that the entry left out is
    // the credential's and not simply the last ordinary one.
    for (const std::string &text : {file, kept(r)}) {
        EXPECT_EQ(text.find("KIV_SERVICE_CREDENTIAL"), std::string::npos);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_NE(text.find("name=\"LAST\""), std::string::npos);
    }
    EXPECT_EQ(file, kept(r));
}

TEST_F(Writer, TheFileIsReplacedWhole)
{
    Read r;
    rewritten(baseDef(), &r);
    std::string path = conf_.write("svc1.xml", "old");
    // Mode 0600 is set on purpose, so that a new file created with other permissions would be
    // noticed after the save.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::free(r.svc->defFile);
    r.svc->defFile = strdup(path.c_str());
    // A plain file already lying at the temporary name must not stop the save.
    std::string stale = conf_.write("svc1.xml.tmp", "left by a crash");

    ASSERT_EQ(xmlSetSDFILE(r.svc, 0), 0);
    EXPECT_EQ(kivtest::readFile(path), kept(r)) << "the same document as the kept text";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the old file's permissions";
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "the temporary file is gone";

    // A link planted at the temporary name stops the write; nothing moves.
    std::string target = conf_.write("target", "untouched");
    // The name is free again after the successful save; symlink would fail if anything still lay
    // there.
    ASSERT_EQ(symlink(target.c_str(), stale.c_str()), 0);
    std::string before = kivtest::readFile(path);
    // The save must report failure, and the three checks after it show that the definition, the
    // link's target and the link itself are as they were.
    EXPECT_EQ(xmlSetSDFILE(r.svc, 1), -1);
    EXPECT_EQ(kivtest::readFile(path), before);
    EXPECT_EQ(kivtest::readFile(target), "untouched");
    struct stat lst;
    // lstat looks at the link itself, whereas stat would follow it and report the regular file
    // behind it.
    ASSERT_EQ(lstat(stale.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link stays";
}

TEST_F(Writer, AFailedSaveLeavesTheOldFile)
{
    Read r;
    rewritten(baseDef(), &r);
    std::free(r.svc->defFile);
    // The directory in this path does not exist, so the save cannot create a file there.
    r.svc->defFile = strdup((conf_.path() + "/missing-dir/svc1.xml").c_str());
    EXPECT_EQ(xmlSetSDFILE(r.svc, 1), -1);
    // The failed save must not have made the directory either.
    EXPECT_NE(access((conf_.path() + "/missing-dir").c_str(), F_OK), 0);
}

TEST_F(Writer, StartUpLoadingKeepsTheWrittenForm)
{
    kivtest::TempDir dir;
    // The definition lies in the services directory below the path given to loadServices.
    dir.write("services/old.xml", writerFixture("v10.xml"));
    ASSERT_EQ(loadServices(dir.path().c_str()), 0);
    // The service is looked up by the name old, which is the ServiceName that the same fixture
    // shows in VersionOneComesBackAsOneTwo.
    wub_service_t *svc = getService("old");
    ASSERT_NE(svc, nullptr);
    // After loading, the kept text has the schema location and the ActivityDescription element
    // that the writer produces, without any call to rewriteXmlDefStr here.
    std::string text = svc->xmlText;
    EXPECT_NE(text.find("xsi:schemaLocation"), std::string::npos);
    EXPECT_NE(text.find("<sc:ActivityDescription>"), std::string::npos);
}

}  // namespace
