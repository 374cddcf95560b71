// What a running service accepts of a new definition: pairs of definitions read
// strictly, one row per kind of change, and the small comparisons on their own.
#include <gtest/gtest.h>

#include <string>

#include "controller/server/wubcreate.h"
#include "tests/controller/sd_support.h"

using sdtest::edit;

namespace {

std::string withActivity(const std::string &xml)
{
    return sdtest::inActivity(xml);
}

// Two activity descriptions, told apart by host type.
std::string twoHostTypes(bool swapped)
{
    std::string linux = "<sc:ActivityDescription><sc:Attribute name=\"hostType\" type=\"xsd:string\">X86_64"
                        "</sc:Attribute><sc:ActivitySpecification><sc:Command>/bin/a</sc:Command>"
                        "</sc:ActivitySpecification></sc:ActivityDescription>";
    std::string other = "<sc:ActivityDescription><sc:Attribute name=\"hostType\" type=\"xsd:string\">NTX64"
                        "</sc:Attribute><sc:ActivitySpecification><sc:Command>/bin/b</sc:Command>"
                        "</sc:ActivitySpecification></sc:ActivityDescription>";
    std::string base = sdtest::baseDef();
    // The one description of the base text, from its opening tag to the end of its closing tag,
    // gives way to the pair. Only their order depends on swapped.
    size_t from = base.find("<sc:ActivityDescription>");
    size_t to = base.find("</sc:ActivityDescription>") + std::string("</sc:ActivityDescription>").size();
    return base.replace(from, to - from, swapped ? other + linux : linux + other);
}

std::string affinity(const std::string &names)
{
    return sdtest::inResource("<sc:AffinityRequirements>" + names + "</sc:AffinityRequirements>");
}

// limits is the inner XML of the container, so a row can change a limit, its kind or the container
// type separately.
std::string container(const std::string &type, const std::string &limits)
{
    return withActivity("<sc:Container type=\"" + type + "\">" + limits + "</sc:Container>");
}

// Common starting point of the rows that add a variable, remove one or change a value.
const std::string kEnvAB = "<sc:EnvironmentVariable name=\"A\">1</sc:EnvironmentVariable>"
                           "<sc:EnvironmentVariable name=\"B\">2</sc:EnvironmentVariable>";

// One pair of definitions: result 0 means the change is accepted and 35 that it is refused. bits
// tells which parts have to be taken over, and is compared for accepted rows only.
struct Row {
    const char *what;
    std::string before, after;
    int result;
    int bits;
};

class DynamicReconfig : public sdtest::Context {};

// Each row changes one thing, so a wrong answer points to the comparison at fault. Both texts go
// through the strict reader first, which means that a row must be a valid definition on both
// sides.
TEST_F(DynamicReconfig, EachKindOfChangeIsAcceptedOrRefused)
{
    const std::string base = sdtest::baseDef();
    // Some accepted changes set no bit, such as MaxInstances or cgroups limits. Order does not
    // matter for descriptions, which are matched by host type, nor for affinity names. cgroups may
    // be added or altered while jobObject must stay as it is, and removing a container is refused.
    const Row rows[] = {
        {"nothing changed", base, base, 0, 0},
        {"MaxInstances", base, edit(base, "<sc:MaxInstances>2<", "<sc:MaxInstances>5<"), 0, 0},
        {"Description", base, edit(base, "a test service", "another text"), 0, 0},
        {"ResourceRequirement", base, edit(base, "select(type==any)", "select(type==X86_64)"), 0, WUB_RECONF_RESREQ},
        {"an added variable", withActivity(kEnvAB),
         withActivity(kEnvAB + "<sc:EnvironmentVariable name=\"C\">3</sc:EnvironmentVariable>"), 0, WUB_RECONF_ENV},
        {"a removed variable", withActivity(kEnvAB),
         withActivity("<sc:EnvironmentVariable name=\"A\">1</sc:EnvironmentVariable>"), 0, WUB_RECONF_ENV},
        {"a changed value", withActivity(kEnvAB),
         withActivity("<sc:EnvironmentVariable name=\"A\">1</sc:EnvironmentVariable>"
                      "<sc:EnvironmentVariable name=\"B\">9</sc:EnvironmentVariable>"),
         0, WUB_RECONF_ENV},
        {"reordered activity descriptions", twoHostTypes(false), twoHostTypes(true), 0, 0},
        {"reordered affinity names",
         affinity("<sc:Affinity type=\"hard\">A</sc:Affinity><sc:Affinity type=\"hard\">B</sc:Affinity>"),
         affinity("<sc:Affinity type=\"hard\">B</sc:Affinity><sc:Affinity type=\"hard\">A</sc:Affinity>"), 0, 0},
        {"an added affinity name", affinity("<sc:Affinity type=\"hard\">A</sc:Affinity>"),
         affinity("<sc:Affinity type=\"hard\">A</sc:Affinity><sc:Affinity type=\"hard\">B</sc:Affinity>"), 35, 0},
        {"a soft anti-affinity moved to hard", affinity("<sc:AntiAffinity type=\"soft\">A</sc:AntiAffinity>"),
         affinity("<sc:AntiAffinity type=\"hard\">A</sc:AntiAffinity>"), 35, 0},
        {"Priority", base, edit(base, "<sc:Priority>10<", "<sc:Priority>11<"), 35, 0},
        {"Command", base, edit(base, "/bin/sleep 100", "/bin/sleep 200"), 35, 0},
        {"Umask", withActivity("<sc:Umask>022</sc:Umask>"), withActivity("<sc:Umask>077</sc:Umask>"), 35, 0},
        {"Rlimit", withActivity("<sc:Rlimit name=\"NOFILE\" type=\"soft\">1024</sc:Rlimit>"),
         withActivity("<sc:Rlimit name=\"NOFILE\" type=\"soft\">2048</sc:Rlimit>"), 35, 0},
        {"MaxRestarts", base, edit(base, "<sc:MaxRestarts>3<", "<sc:MaxRestarts>4<"), 35, 0},
        {"one activity description less", twoHostTypes(false), base, 35, 0},
        {"a host type gone", twoHostTypes(false), edit(twoHostTypes(false), "NTX64", "SPARC"), 35, 0},
        {"cgroups limits", container("cgroups", "<sc:CPULimit>50</sc:CPULimit>"),
         container("cgroups", "<sc:CPULimit>80</sc:CPULimit>"), 0, 0},
        {"a removed memory limit", container("cgroups", "<sc:MemoryLimit>1048576</sc:MemoryLimit>"),
         container("cgroups", "<sc:CPULimit>80</sc:CPULimit>"), 0, 0},
        {"added cgroups", base, container("cgroups", "<sc:CPULimit>50</sc:CPULimit>"), 0, 0},
        {"added jobObject", base, container("jobObject", "<sc:PriorityClass>3</sc:PriorityClass>"), 35, 0},
        {"jobObject limits", container("jobObject", "<sc:PriorityClass>3</sc:PriorityClass>"),
         container("jobObject", "<sc:PriorityClass>4</sc:PriorityClass>"), 35, 0},
        {"jobObject unchanged", container("jobObject", "<sc:PriorityClass>3</sc:PriorityClass>"),
         container("jobObject", "<sc:PriorityClass>3</sc:PriorityClass>"), 0, 0},
        {"cgroups to jobObject", container("cgroups", "<sc:CPULimit>50</sc:CPULimit>"),
         container("jobObject", "<sc:PriorityClass>3</sc:PriorityClass>"), 35, 0},
        {"container removed", container("cgroups", "<sc:CPULimit>50</sc:CPULimit>"), base, 35, 0},
    };
    for (const Row &row : rows) {
        // Puts the name of the row into each failure message, since all rows share the same
        // checks.
        SCOPED_TRACE(row.what);
        sdtest::Read before, after;
        strict(row.before, &before);
        strict(row.after, &after);
        // A definition that does not load ends the whole test here, with the load code in the
        // message; the remaining rows are not run.
        ASSERT_NE(before.svc, nullptr) << before.code;
        ASSERT_NE(after.svc, nullptr) << after.code;
        // Starts at a value that no row expects, so an accepted change must write the result even
        // when there is nothing to report.
        int bits = -1;
        EXPECT_EQ(checkDynamicReconfig(before.svc, after.svc, &bits), row.result);
        if (row.result == 0) {
            EXPECT_EQ(bits, row.bits);
        }
    }
}

// A missing record gives 1, which keeps it apart from the 35 of a refused change.
TEST_F(DynamicReconfig, MissingRecordsAndNullTexts)
{
    sdtest::Read r;
    strict(sdtest::baseDef(), &r);
    ASSERT_NE(r.svc, nullptr);
    // A nonzero start value shows that the bits are cleared even when the comparison cannot take
    // place.
    int bits = 7;
    EXPECT_EQ(checkDynamicReconfig(nullptr, r.svc, &bits), 1);
    EXPECT_EQ(bits, 0);
    // The pointer for the bits may be null as well, for callers that need just the answer.
    EXPECT_EQ(checkDynamicReconfig(r.svc, nullptr, nullptr), 1);

    // Null equals only null and sorts before any text, the empty one included: ("", null) gives 1
    // and (null, "a") gives -1. Two real texts compare by sign as with strcmp.
    EXPECT_EQ(wubstrcmp_(nullptr, nullptr), 0);
    EXPECT_NE(wubstrcmp_(nullptr, ""), 0);
    EXPECT_EQ(wubstrcmp_("", nullptr), 1);
    EXPECT_EQ(wubstrcmp_(nullptr, "a"), -1);
    EXPECT_LT(wubstrcmp_("a", "b"), 0);

    // An absent and an empty ratio differ.
    sdtest::Read other;
    strict(sdtest::baseDef(), &other);
    ASSERT_NE(other.svc, nullptr);
    // Set directly in the loaded record, as a heap copy, so the two records differ in this field
    // alone.
    other.ctx()->InstanceToSlotRatio = strdup("");
    EXPECT_EQ(checkDynamicReconfig(r.svc, other.svc, nullptr), 35);
}

// Starts from two equal records and changes one field of b at a time. A changed value is put back
// before the next check, so that each answer of 1 has a single cause.
TEST(Comparisons, ControlGroupLimitsCompareEveryFieldAndDisksByIndex)
{
    auto make = [](int disks) { return dak_create_cgropus(disks); };
    dak_cgroups *a = make(1);
    dak_cgroups *b = make(1);
    // Fills disk entry 0: device, operation and rate stand in three parallel arrays and belong
    // together by index. The texts are heap copies because the record owns them.
    auto setDisk = [](dak_cgroups *c, const char *dev, const char *op, int64_t bps) {
        c->diskLimitDevIDs[0] = strdup(dev);
        c->diskLimitOperation[0] = strdup(op);
        c->diskLimitBps[0] = bps;
    };
    setDisk(a, "8:0", "read", 100);
    setDisk(b, "8:0", "read", 100);
    // Two absent records count as unchanged, while one present and one absent count as a change.
    EXPECT_EQ(cgroupChanged(nullptr, nullptr), 0);
    EXPECT_EQ(cgroupChanged(a, nullptr), 1);
    EXPECT_EQ(cgroupChanged(a, b), 0);
    // Device and operation still agree, so the rate alone, 200 against 100, has to be noticed.
    b->diskLimitBps[0] = 200;
    EXPECT_EQ(cgroupChanged(a, b), 1);
    b->diskLimitBps[0] = 100;
    b->NetworkClassID = strdup("0x1");
    EXPECT_EQ(cgroupChanged(a, b), 1) << "a null and a set class id differ";
    std::free(b->NetworkClassID);
    // The pointer is cleared after the free because b is compared again and finally released as a
    // whole.
    b->NetworkClassID = nullptr;
    // The last difference may stay, since b is released next.
    b->memorySwapLimit = 5;
    EXPECT_EQ(cgroupChanged(a, b), 1);
    dak_free_ActivitySpecContainerCG(a);
    dak_free_ActivitySpecContainerCG(b);
}

// The records live on the stack and point to literals, which the comparison only reads, so nothing
// has to be freed here.
TEST(Comparisons, SchedulingPropertiesMatchMetricsInAnyOrder)
{
    resource_metric cpu{const_cast<char *>("cpu"), 1.0};
    resource_metric mem{const_cast<char *>("mem"), 2.0};
    resource_metric mem3{const_cast<char *>("mem"), 3.0};
    // ab and ba hold the same two metrics in opposite order. changed has the order of ba but 3.0
    // for mem in place of 2.0, so a comparison by name alone would miss it.
    resource_metric *ab[] = {&cpu, &mem};
    resource_metric *ba[] = {&mem, &cpu};
    resource_metric *changed[] = {&mem3, &cpu};
    mds_properties x{const_cast<char *>("plan"), 2, ab};
    mds_properties y{const_cast<char *>("plan"), 2, ba};
    mds_properties z{const_cast<char *>("plan"), 2, changed};
    // The same metrics as x under another name, so the name by itself has to make a difference.
    mds_properties other{const_cast<char *>("plan2"), 2, ab};
    EXPECT_EQ(mdsPropertiesChanged(nullptr, nullptr), 0);
    EXPECT_EQ(mdsPropertiesChanged(&x, nullptr), 1);
    EXPECT_EQ(mdsPropertiesChanged(&x, &y), 0);
    EXPECT_EQ(mdsPropertiesChanged(&x, &z), 1);
    EXPECT_EQ(mdsPropertiesChanged(&x, &other), 1);

    char a[] = "A", b[] = "B", c[] = "C";
    // l2 is l1 reversed, and l3 shares one name with l1 and has the same length, so comparing the
    // counts is not enough to tell them apart.
    char *l1[] = {a, b};
    char *l2[] = {b, a};
    char *l3[] = {a, c};
    EXPECT_EQ(affinityChanged(2, l1, 2, l2), 0);
    EXPECT_EQ(affinityChanged(2, l1, 2, l3), 1);
    // The same array with a length of 1 stands for the list holding just A. Its one name occurs in
    // the longer list, so the difference lies in the count.
    EXPECT_EQ(affinityChanged(2, l1, 1, l1), 1);
}

}  // namespace
