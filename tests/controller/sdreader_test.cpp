// The service-definition reader and its checks: one defect per definition and the
// code it gives, strict against lenient reading, the records the reader builds and
// the limits it derives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <libxml/encoding.h>
#include <libxml/parser.h>

#include "tests/controller/sd_support.h"
#include "tests/support/daemon_log.h"

namespace {

using sdtest::atRoot;
using sdtest::baseDef;
using sdtest::edit;
using sdtest::inActivity;
using sdtest::inPolicy;
using sdtest::inResource;
using sdtest::Read;

// Feeds edited copies of one base definition to the strict and the lenient reader and compares the
// record, the refusal code and the log with what is expected. A test builds a text with edit() or
// an insertion helper and passes it to strict() or lenient(), which fill a Read: its svc is null
// after a refusal, and its destructor frees the record. The tests share one controller context,
// from which the fixture removes services and credential after each test. A DaemonLog has to exist
// before the reading it is to observe. The later tests hold a client's text to bounds on size,
// expansion and markup, mostly through expectRefused() and expectAccepted().
class Reader : public sdtest::Context {
protected:
    // Both helpers are members because strict() is a protected member of the fixture. They are
    // defined further down, after logged(), which they call.
    void expectRefused(const std::string &text, const std::string &line);
    void expectAccepted(const std::string &text, Read *r);
};

// The instance element names of version 1.0.
std::string version10(std::string text)
{
    // edit() replaces the first match only, and the search text leaves out the "<", so it fits
    // start and end tags alike. The first pass renames the start tags, the second the end tags. A
    // text with two instance definitions would keep the old names in the second.
    for (int i = 0; i < 2; i++) {
        text = edit(text, "sc:ActivityDescription>", "sc:ContainerDescription>");
        text = edit(text, "sc:ActivitySpecification>", "sc:ContainerSpecification>");
    }
    return text;
}

// A whole definition with what it should give. The label is printed on failure, because the text
// itself would be too long to recognise.
struct Defect {
    const char *what;
    std::string text;
    int code;
};

TEST_F(Reader, BaseDefinitionIsAccepted)
{
    Read r;
    strict(baseDef(), &r);
    // Stops the test here, since ctx() and activity() read through svc without a check.
    ASSERT_NE(r.svc, nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_STREQ(r.ctx()->ServiceName, "svc1");
    EXPECT_STREQ(r.ctx()->Version, "1.2");
    EXPECT_EQ(r.ctx()->Priority, 10);
    EXPECT_EQ(r.ctx()->minInstances, 1);
    EXPECT_EQ(r.ctx()->maxInstances, 2);
    EXPECT_EQ(r.ctx()->CollectUsage, -1);
    EXPECT_EQ(r.ctx()->MaxInstancesPerHost, -1) << "0 means no per-host limit";
    ASSERT_NE(r.ctx()->AllocationSpecification, nullptr);
    EXPECT_STREQ(r.ctx()->AllocationSpecification->name, "svc1");
    EXPECT_STREQ(r.ctx()->AllocationSpecification->consumer, "/ClusterServices");
    EXPECT_STREQ(r.ctx()->AllocationSpecification->groupName, "rg");
    // At most two instances, one to a slot, need two slots. SlotLimitsOfAClassicService covers the
    // other proportions.
    EXPECT_EQ(r.ctx()->AllocationSpecification->maxslots, 2);
    ASSERT_NE(r.ctx()->allocationRequestMd, nullptr);
    EXPECT_STREQ(r.ctx()->allocationRequestMd->subDemands[0]->resourceRequirement, "select(type==any)");
    ASSERT_EQ(r.ctx()->instanceDefCount, 1);
    EXPECT_EQ(r.ctx()->instanceDefs[1], nullptr) << "a null slot follows the last definition";
    EXPECT_STREQ(r.ctx()->instanceDefs[0]->hostType, "all");
    EXPECT_STREQ(r.activity()->command, "/bin/sleep 100");
    // Octal 077 is 63, the number ActivityFields compares with.
    EXPECT_EQ(r.activity()->umask, 077);
    EXPECT_STREQ(r.activity()->workingDir, "");
    ASSERT_NE(r.svc->policy, nullptr);
    EXPECT_EQ(r.svc->policy->MaxRestarts, 3);
    EXPECT_EQ(r.svc->networkPolicy, nullptr);
    EXPECT_EQ(r.svc->state, 0);
    EXPECT_NE(r.svc->xmlText, nullptr);
    EXPECT_STREQ(r.svc->defFile, "svc1") << "a client's definition without ServiceFileName is named after the service";
    EXPECT_EQ(r.svc->isMD, 0);
}

// The reader gives back a single code, so each text may hold one defect only; a second one could
// be met first and hide the one under test.
TEST_F(Reader, OneDefectGivesItsCode)
{
    // Put next to the base definition's resource group, which is itself refused with 177 when
    // MdsProperties stands beside it. That the case gives 182 shows the metric value, with its
    // three decimals, is judged before that combination.
    const std::string mds = "<sc:MdsProperties><sc:ResourcePlanName>p</sc:ResourcePlanName><sc:ResourceMetric>"
                            "<sc:MetricName>cpu</sc:MetricName><sc:MetricValue>1.234</sc:MetricValue>"
                            "</sc:ResourceMetric></sc:MdsProperties>";
    const std::vector<Defect> cases = {
        {"Priority -1", edit(baseDef(), "<sc:Priority>10<", "<sc:Priority>-1<"), 47},
        {"ratio 2:2", atRoot("<sc:InstanceToSlotRatio>2:2</sc:InstanceToSlotRatio>"), 146},
        {"ratio 0:1", atRoot("<sc:InstanceToSlotRatio>0:1</sc:InstanceToSlotRatio>"), 146},
        // The reader takes a malformed side as 1, the slot sizing as 0: 1:1x passes
        // the reading and is refused when the slots are sized.
        {"ratio 1:1x", atRoot("<sc:InstanceToSlotRatio>1:1x</sc:InstanceToSlotRatio>"), 146},
        {"CollectUsage yes", atRoot("<sc:CollectUsage>yes</sc:CollectUsage>"), 156},
        {"Version 2.0", edit(baseDef(), ">1.2<", ">2.0<"), 50},
        {"Rlimit type max", inActivity("<sc:Rlimit name=\"CPU\" type=\"max\">10</sc:Rlimit>"), 43},
        {"Rlimit long name", inActivity("<sc:Rlimit name=\"DAK_RLIMIT_CPU\" type=\"soft\">1</sc:Rlimit>"), 44},
        {"Rlimit not a number", inActivity("<sc:Rlimit name=\"CPU\" type=\"soft\">lots</sc:Rlimit>"), 42},
        {"Dependency type after", inPolicy("<sc:Dependency type=\"after\">a</sc:Dependency>"), 45},
        {"OnStart then conditional",
         inPolicy("<sc:Dependency type=\"OnStart\">a</sc:Dependency><sc:Dependency type=\"conditional\">b</sc:Dependency>"),
         64},
        {"same conditional twice",
         inPolicy("<sc:Dependency type=\"conditional\">a</sc:Dependency><sc:Dependency type=\"conditional\">a</sc:Dependency>"),
         65},
        {"satisfy with a blank", inPolicy("<sc:Dependency type=\"conditional\" satisfy=\"STARTED, HANG\">a</sc:Dependency>"),
         79},
        {"keep unknown", inPolicy("<sc:Dependency type=\"conditional\" keep=\"RUNNING\">a</sc:Dependency>"), 80},
        {"autoStart maybe", inPolicy("<sc:Dependency type=\"conditional\" autoStart=\"maybe\">a</sc:Dependency>"), 63},
        {"exit value 0", inPolicy("<sc:BlockHostExitValues><sc:ExitValue>0</sc:ExitValue></sc:BlockHostExitValues>"), 51},
        {"wrong ResourceType", edit(baseDef(), "urn:kiv:schema:compute-element", "urn:kiv:schema:other"), 41},
        {"Affinity type preferred",
         inResource("<sc:AffinityRequirements><sc:Affinity type=\"preferred\">a</sc:Affinity></sc:AffinityRequirements>"),
         140},
        {"MetricValue 1.234", inResource(mds), 182},
        {"InactivityPeriod PT1.5S", inActivity("<sc:InactivityPeriod>PT1.5S</sc:InactivityPeriod>"), 149},
        {"InactivityPeriod 13", inActivity("<sc:InactivityPeriod>13</sc:InactivityPeriod>"), 149},
        {"InactivityPeriod an hour",
         inActivity("<sc:CleanupCommand>/bin/true</sc:CleanupCommand><sc:InactivityPeriod>PT3600S</sc:InactivityPeriod>"),
         141},
        {"blank CleanupCommand", inActivity("<sc:CleanupCommand>   </sc:CleanupCommand>"), 143},
        {"CleanupCommand with several instances per host",
         inActivity("<sc:CleanupCommand>/bin/true</sc:CleanupCommand><sc:InactivityPeriod>PT13S</sc:InactivityPeriod>"),
         148},
        {"ActivityName", inActivity("<sc:ActivityName>mine</sc:ActivityName>"), 48},
        {"ControlWaitPeriod without JobController", inActivity("<sc:ControlWaitPeriod>PT10S</sc:ControlWaitPeriod>"), 37},
        {"duplicate environment",
         inActivity("<sc:EnvironmentVariable name=\"A\">1</sc:EnvironmentVariable>"
                    "<sc:EnvironmentVariable name=\"A\">2</sc:EnvironmentVariable>"),
         75},
        {"Container stand-in", inActivity("<sc:Container type=\"lxc\"/>"), 66},
        {"MinInstances 5x", edit(baseDef(), "<sc:MinInstances>1<", "<sc:MinInstances>5x<"), 38},
        {"MaxInstances 0", edit(baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>0<"), 38},
        {"Max below Min", edit(baseDef(), "<sc:MinInstances>1<", "<sc:MinInstances>3<"), 38},
        {"percentage without resource group",
         edit(edit(baseDef(), "<sc:ResourceGroupName>rg</sc:ResourceGroupName>", ""), "<sc:MaxInstances>2<",
              "<sc:MaxInstances>50%<"),
         138},
        {"percentage above 100", edit(baseDef(), "<sc:MaxInstances>2<", "<sc:MaxInstances>150%<"), 139},
        {"MdsProperties and ResourceGroupName",
         inResource("<sc:MdsProperties><sc:ResourcePlanName>p</sc:ResourcePlanName></sc:MdsProperties>"), 177},
        {"Type Other", atRoot("<sc:Type>Other</sc:Type>"), 137},
        {"BaseVirtualIP 10.0.0.0",
         atRoot("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>10.0.0.0</sc:BaseVirtualIP>"
                "</sc:VirtualIPSettings></sc:NetworkPolicy>"),
         132},
        {"netmask with a hole",
         atRoot("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>10.0.0.1</sc:BaseVirtualIP>"
                "<sc:Netmask>255.0.255.0</sc:Netmask></sc:VirtualIPSettings></sc:NetworkPolicy>"),
         131},
        {"class B address with a class A mask",
         atRoot("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>172.16.0.1</sc:BaseVirtualIP>"
                "<sc:Netmask>255.0.0.0</sc:Netmask></sc:VirtualIPSettings></sc:NetworkPolicy>"),
         132},
        {"range past the subnet",
         edit(atRoot("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>192.168.1.254</sc:BaseVirtualIP>"
                     "</sc:VirtualIPSettings></sc:NetworkPolicy>"),
              "<sc:MaxInstances>2<", "<sc:MaxInstances>3<"),
         133},
        {"attribute name", edit(baseDef(), "name=\"hostType\"", "name=\"type\""), 39},
        {"attribute type", edit(baseDef(), "type=\"xsd:string\"", "type=\"xsd:int\""), 40},
        {"empty host type", edit(baseDef(), "xsd:string\">all<", "xsd:string\"><"), 49},
        {"no Command", edit(baseDef(), "<sc:Command>/bin/sleep 100</sc:Command>", ""), 188},
    };
    for (const Defect &c : cases) {
        // A new holder for each case starts with code 0 and frees a record that was accepted by
        // mistake.
        Read r;
        strict(c.text, &r);
        // Expectations instead of assertions, so one wrong code does not hide the results of the
        // cases after it.
        EXPECT_EQ(r.svc, nullptr) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
    }
}

// These refusals show in the null record alone. A caller that looked at the code would take them
// for a success, so svc is what has to be tested.
TEST_F(Reader, RefusalsWithoutCodeLeaveItUntouched)
{
    // The control policy is removed by renaming both of its tags. The text stays well-formed that
    // way, and the refusal comes from the missing element and not from the XML.
    const std::vector<Defect> cases = {
        {"no ServiceName", edit(baseDef(), " ServiceName=\"svc1\"", ""), 0},
        {"illegal name", edit(baseDef(), "ServiceName=\"svc1\"", "ServiceName=\"1svc\""), 0},
        {"no ConsumerID", edit(baseDef(), "<sc:ConsumerID>/ClusterServices</sc:ConsumerID>", ""), 0},
        {"no ControlPolicy",
         edit(edit(baseDef(), "<sc:ControlPolicy>", "<sc:X>"), "</sc:ControlPolicy>", "</sc:X>"), 0},
        {"StartType unknown", edit(baseDef(), ">AUTOMATIC<", ">SOMETIMES<"), 0},
        {"empty Version", edit(baseDef(), ">1.2<", "><"), 0},
        {"not XML", "<sc:ServiceDefinition", 0},
        {"other root", "<Other/>", 0},
    };
    for (const Defect &c : cases) {
        Read r;
        // The value the check below expects to find again after the refusal.
        r.code = 0;
        strict(c.text, &r);
        EXPECT_EQ(r.svc, nullptr) << c.what;
        EXPECT_EQ(r.code, 0) << c.what;
    }
}

TEST_F(Reader, LenientReadingToleratesWhatStrictRefuses)
{
    // The checks after the loop pick cases 1, 2 and 4 by index, so a new case belongs at the end.
    // The one with an empty Version also gets the element names of version 1.0, because the
    // lenient reader falls back to that version and would not find the instance under the newer
    // names.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"per-host -1", atRoot("<sc:MaxInstancesPerHost>-1</sc:MaxInstancesPerHost>")},
        {"exit values", inPolicy("<sc:BlockHostExitValues><sc:ExitValue>0</sc:ExitValue><sc:ExitValue>abc</sc:ExitValue>"
                                 "<sc:ExitValue>3</sc:ExitValue><sc:ExitValue>3</sc:ExitValue>"
                                 "<sc:ExitValue>0x10</sc:ExitValue></sc:BlockHostExitValues>")},
        {"long limit name", inActivity("<sc:Rlimit name=\"DAK_RLIMIT_CPU\" type=\"soft\">7</sc:Rlimit>")},
        {"empty host type", edit(baseDef(), "xsd:string\">all<", "xsd:string\"><")},
        {"empty Version", version10(edit(baseDef(), ">1.2<", "><"))},
    };
    for (const Case &c : cases) {
        // The strict reading comes first to prove that the text really holds something strict
        // reading refuses; otherwise the lenient result would show nothing.
        Read s;
        strict(c.text, &s);
        EXPECT_EQ(s.svc, nullptr) << c.what;
        Read l;
        lenient(c.text, &l);
        ASSERT_NE(l.svc, nullptr) << c.what;
    }
    // Of the values 0, abc, 3, 3 and 0x10, the lenient reader drops the zero, the word and the
    // repeated 3, and reads the last as hexadecimal 16. That leaves 3 and 16.
    Read exits;
    lenient(cases[1].text, &exits);
    ASSERT_EQ(exits.svc->policy->blockHostExitValueCount, 2);
    EXPECT_EQ(exits.svc->policy->BlockHostExitValues[0], 3);
    EXPECT_EQ(exits.svc->policy->BlockHostExitValues[1], 16);
    Read limit;
    lenient(cases[2].text, &limit);
    // The long name, refused with 44 in strict reading, ends in the same table of limits, at index
    // 0.
    EXPECT_EQ(limit.activity()->rlimits[0].soft, 7);
    Read version;
    lenient(cases[4].text, &version);
    // The fallback is written into the record, so a reader of the context sees a version even
    // where the file gave none.
    EXPECT_STREQ(version.ctx()->Version, "1.0");
}

TEST_F(Reader, VersionChoosesTheInstanceElement)
{
    // Changes the number alone, so the instance still stands under the names of the later version.
    // The same text passes below once version10() has renamed the elements.
    std::string v10 = edit(baseDef(), ">1.2<", ">1.0<");
    Read wrongName;
    strict(v10, &wrongName);
    EXPECT_EQ(wrongName.svc, nullptr) << "version 1.0 reads ContainerDescription only";
    Read ok;
    strict(version10(v10), &ok);
    ASSERT_NE(ok.svc, nullptr);
    EXPECT_STREQ(ok.activity()->command, "/bin/sleep 100");
}

TEST_F(Reader, ServiceFileNameMustBeAPlainName)
{
    std::string base = baseDef();
    Read escaping;
    // defFile is taken from this attribute when a client sends the text, so a value with path
    // parts must not get through. The refusal leaves the code at 0.
    strict(edit(base, "ServiceName=\"svc1\"", "ServiceName=\"svc1\" ServiceFileName=\"../../tmp/x\""), &escaping);
    EXPECT_EQ(escaping.svc, nullptr);
    EXPECT_EQ(escaping.code, 0) << "answered as an invalid definition";
    Read slash;
    strict(edit(base, "ServiceName=\"svc1\"", "ServiceName=\"svc1\" ServiceFileName=\"/etc/passwd\""), &slash);
    EXPECT_EQ(slash.svc, nullptr);
    Read plain;
    // The accepted counterpart, which shows that the two refusals above come from the value and
    // not from the presence of the attribute.
    strict(edit(base, "ServiceName=\"svc1\"", "ServiceName=\"svc1\" ServiceFileName=\"svc1\""), &plain);
    ASSERT_NE(plain.svc, nullptr);
    EXPECT_STREQ(plain.svc->defFile, "svc1");
    Read file;
    // The base text has no ServiceFileName. The strict reader would name it svc1, after the
    // service; the lenient one keeps the path it was given to read.
    lenient(base, &file);
    ASSERT_NE(file.svc, nullptr);
    EXPECT_EQ(std::string(file.svc->defFile), conf_.file("def.xml")) << "a file keeps its own path";
}

TEST_F(Reader, MemlockSoftAndHardShareOneEntry)
{
    Read r;
    // This limit does not go into the table of limits but into the environment, as one variable
    // with the soft value before the hard one. Two elements must therefore end in one entry, here
    // 10,20.
    strict(inActivity("<sc:Rlimit name=\"MEMLOCK\" type=\"soft\">10</sc:Rlimit>"
                      "<sc:Rlimit name=\"MEMLOCK\" type=\"hard\">20</sc:Rlimit>"),
           &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    ASSERT_EQ(r.activity()->envNum, 1);
    EXPECT_STREQ(r.activity()->env[0], "MEMLOCK_ENV=10,20");

    Read softOnly;
    strict(inActivity("<sc:Rlimit name=\"MEMLOCK\" type=\"soft\">10</sc:Rlimit>"), &softOnly);
    ASSERT_NE(softOnly.svc, nullptr);
    // The side that is not given is filled with -1, so the variable has two numbers either way.
    EXPECT_STREQ(softOnly.activity()->env[0], "MEMLOCK_ENV=10,-1");

    Read bad;
    // A negative number gets the code of a limit that is not a number, 42.
    strict(inActivity("<sc:Rlimit name=\"MEMLOCK\" type=\"soft\">-5</sc:Rlimit>"), &bad);
    EXPECT_EQ(bad.svc, nullptr);
    EXPECT_EQ(bad.code, 42);
}

TEST_F(Reader, SlotLimitsOfAClassicService)
{
    // With 10 instances at most: three to a slot need 10/3 rounded up, 4 slots; 1:2 needs 20 and
    // 2:1 needs 5. A limit of 4 per host makes 10/4 rounded up, 3 hosts. At 1:2 a host takes 8
    // slots, 24 in all; at three to a slot it takes 4/3 rounded up, 2 slots, 6 in all.
    struct Case {
        const char *extra;
        int maxslots;
        int perHost;
    } cases[] = {
        {"<sc:MaxInstancesPerSlot>3</sc:MaxInstancesPerSlot>", 4, 0},
        {"<sc:InstanceToSlotRatio>1:2</sc:InstanceToSlotRatio>", 20, 0},
        {"<sc:InstanceToSlotRatio>2:1</sc:InstanceToSlotRatio>", 5, 0},
        {"<sc:MaxInstancesPerHost>4</sc:MaxInstancesPerHost><sc:InstanceToSlotRatio>1:2</sc:InstanceToSlotRatio>", 24, 8},
        {"<sc:MaxInstancesPerHost>4</sc:MaxInstancesPerHost><sc:MaxInstancesPerSlot>3</sc:MaxInstancesPerSlot>", 6, 2},
    };
    for (const Case &c : cases) {
        Read r;
        // The base maximum of 2 is too small to show the rounding, so each case runs with 10.
        strict(edit(atRoot(c.extra), "<sc:MaxInstances>2<", "<sc:MaxInstances>10<"), &r);
        ASSERT_NE(r.svc, nullptr) << c.extra << " code " << r.code;
        EXPECT_EQ(r.ctx()->AllocationSpecification->maxslots, c.maxslots) << c.extra;
        // number holds the slots per host, not the instances, and stays 0 where the definition
        // sets no per-host limit.
        EXPECT_EQ(r.ctx()->AllocationSpecification->number, c.perHost) << c.extra;
    }
    Read overflow;
    // A thousand million instances at three slots each make 3000000000, more than an int holds.
    // The product has to be refused with a code of its own, not stored wrapped round.
    strict(edit(atRoot("<sc:InstanceToSlotRatio>1:3</sc:InstanceToSlotRatio>"), "<sc:MaxInstances>2<",
                "<sc:MaxInstances>1000000000<"),
           &overflow);
    EXPECT_EQ(overflow.svc, nullptr);
    EXPECT_EQ(overflow.code, 147);
}

TEST_F(Reader, RepairsAndDefaults)
{
    Read r;
    // Three values at once that are mended, not refused: no room in a slot, priority 0 and a
    // missing description. The mending of the priority ends at 0, since -1 gives code 47 in
    // OneDefectGivesItsCode.
    strict(edit(edit(atRoot("<sc:MaxInstancesPerSlot>0</sc:MaxInstancesPerSlot><sc:NeedCredential>yes</sc:NeedCredential>"),
                     "<sc:Priority>10<", "<sc:Priority>0<"),
                "<sc:Description>a test service</sc:Description>", ""),
           &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    EXPECT_EQ(r.ctx()->Priority, 1);
    EXPECT_EQ(r.ctx()->MaxInstancesPerSlot, 1);
    EXPECT_STREQ(r.ctx()->Description, "NO DESCRIPTION");
    EXPECT_EQ(r.ctx()->NeedCredential, 1) << "anything but FALSE asks for the credential";

    // The name ServiceDirector alone decides here: the text asks for up to 3 instances, and the
    // record still gets exactly one.
    Read director;
    strict(edit(edit(baseDef(), "ServiceName=\"svc1\"", "ServiceName=\"ServiceDirector\""), "<sc:MaxInstances>2<",
                "<sc:MaxInstances>3<"),
           &director);
    ASSERT_NE(director.svc, nullptr);
    EXPECT_EQ(director.ctx()->minInstances, 1);
    EXPECT_EQ(director.ctx()->maxInstances, 1);

    Read policy;
    // The text to replace includes the line break and the blanks of the base file, so a change of
    // its layout makes edit() fail the case. Removing StartType and MaxRestarts shows what they
    // default to.
    strict(edit(baseDef(), "<sc:StartType>AUTOMATIC</sc:StartType>\n    <sc:MaxRestarts>3</sc:MaxRestarts>",
                "<sc:HeartbeatInterval>5</sc:HeartbeatInterval><sc:HostFailoverInterval>PT5M</sc:HostFailoverInterval>"
                "<sc:ServiceFailoverFencingrWaitPeriod>PT1S</sc:ServiceFailoverFencingrWaitPeriod>"),
           &policy);
    ASSERT_NE(policy.svc, nullptr);
    EXPECT_EQ(policy.svc->policy->StartType, 0);
    EXPECT_EQ(policy.svc->policy->MaxRestarts, -1);
    // A bare 5 is not in the duration form and falls back to -1 without a refusal, unlike
    // InactivityPeriod, where 13 gives code 149.
    EXPECT_EQ(policy.svc->policy->HeartbeatInterval, -1);
    // PT5M is five minutes, kept in seconds.
    EXPECT_EQ(policy.svc->policy->HostFailoverInterval, 300);
    EXPECT_EQ(policy.svc->policy->ServiceFailoverFencingrWaitPeriod, -1) << "no fencing definition to wait for";
}

TEST_F(Reader, ActivityFields)
{
    Read r;
    // Gives many elements twice or in an odd order on purpose, because what counts in this part of
    // the definition depends on the order. The checks below say which of the repeated values is
    // kept.
    strict(inActivity("<sc:Umask>0</sc:Umask><sc:Umask>077</sc:Umask><sc:Umask>022</sc:Umask>"
                      "<sc:JobMonitorMaxUpdateInterval>9</sc:JobMonitorMaxUpdateInterval>"
                      "<sc:JobMonitor>mon</sc:JobMonitor>"
                      "<sc:JobMonitorMaxUpdateInterval>30</sc:JobMonitorMaxUpdateInterval>"
                      "<sc:EnvironmentVariable name=\"A\"/><sc:EnvironmentVariable name=\"B\">1</sc:EnvironmentVariable>"
                      "<sc:EnvironmentVariable>nameless</sc:EnvironmentVariable>"
                      "<sc:Rlimit name=\"nofile\" type=\"soft\">1024</sc:Rlimit>"
                      "<sc:PreCommand stdOutFile=\"o\" timeout=\"12s\">pre</sc:PreCommand>"
                      "<sc:PreCommand timeout=\"30\">later</sc:PreCommand>"
                      "<sc:RunAsOSUser>bob</sc:RunAsOSUser><sc:ExecutionUser>alice</sc:ExecutionUser>"),
           &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    dak_container_spec *a = r.activity();
    // Octal 077, in decimal. Neither the 0 before it nor the 022 after it is what the record ends
    // up with.
    EXPECT_EQ(a->umask, 63);
    EXPECT_STREQ(a->jobMonitor, "mon");
    EXPECT_EQ(a->jobMonitorMaxUpdateInterval, 30) << "only a value after JobMonitor counts";
    // Three variables are given, but the one without a name attribute is left out without a
    // refusal.
    ASSERT_EQ(a->envNum, 2);
    // A variable without text is stored as its bare name, with no "=". The duplicate check depends
    // on this form.
    EXPECT_STREQ(a->env[0], "A");
    EXPECT_STREQ(a->env[1], "B=1");
    // The limit is written in lower case in the text and still found. The hard side, which is not
    // given, reads -1.
    EXPECT_EQ(a->rlimits[DAK_RLIMIT_NOFILE].soft, 1024);
    EXPECT_EQ(a->rlimits[DAK_RLIMIT_NOFILE].hard, -1);
    // The second PreCommand changes neither the command nor its output file, although its timeout
    // is taken.
    EXPECT_STREQ(a->preCommand, "pre");
    EXPECT_STREQ(a->preStdOutFile, "o");
    EXPECT_EQ(a->preCommandTimeout, 30) << "every timeout overwrites";
    // ExecutionUser comes after RunAsOSUser and does not replace the user already set.
    EXPECT_STREQ(a->execUser, "bob");
}

TEST_F(Reader, LogPathLimit)
{
    Read r;
    // A path of this length is dropped and the definition is still accepted, so the shorter
    // element after it finds the place free.
    std::string longPath(1025, 'p');
    strict(edit(baseDef(), "</sc:ActivitySpecification>",
                "</sc:ActivitySpecification><sc:LogPath>" + longPath + "</sc:LogPath><sc:LogPath>/var/log/s</sc:LogPath>"),
           &r);
    ASSERT_NE(r.svc, nullptr);
    EXPECT_STREQ(r.ctx()->instanceDefs[0]->logPath, "/var/log/s") << "a later LogPath may still be kept";
}

TEST_F(Reader, AffinityTargetsKeepDefinitionOrder)
{
    Read r;
    // A target without a type counts as hard, which makes A and B the two hard ones and D the hard
    // opposite. The blanks around B are cut off, and the line break before the first element must
    // not be taken for a target.
    strict(inResource("<sc:AffinityRequirements>\n<sc:Affinity>A</sc:Affinity><sc:Affinity type=\"hard\"> B </sc:Affinity>"
                      "<sc:Affinity type=\"soft\">C</sc:Affinity><sc:AntiAffinity>D</sc:AntiAffinity>"
                      "<sc:AntiAffinity type=\"soft\">   </sc:AntiAffinity></sc:AffinityRequirements>"),
           &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    ASSERT_EQ(r.ctx()->affinityHardCount, 2);
    EXPECT_STREQ(r.ctx()->affinityHard[0], "A");
    EXPECT_STREQ(r.ctx()->affinityHard[1], "B");
    ASSERT_EQ(r.ctx()->affinitySoftCount, 1);
    EXPECT_STREQ(r.ctx()->affinitySoft[0], "C");
    ASSERT_EQ(r.ctx()->antiAffinityHardCount, 1);
    EXPECT_EQ(r.ctx()->antiAffinitySoftCount, 0) << "a blank target is ignored";
    // The service carries the hard targets in a record of its own besides the arrays of the
    // context, and the two have to agree in number.
    ASSERT_NE(r.svc->affinityHard, nullptr);
    EXPECT_EQ(r.svc->affinityHard->count, 2);
}

TEST_F(Reader, DependencyLists)
{
    Read r;
    // The first dependency gives no attributes and so shows the defaults; the second sets all
    // three. Its states are in lower case and joined by a comma without a blank, since a blank
    // after the comma is refused with 79.
    strict(inPolicy("<sc:Dependency type=\"conditional\">a</sc:Dependency>"
                    "<sc:Dependency type=\"conditional\" satisfy=\"started,tentative\" keep=\"hang\" autoStart=\"false\">b"
                    "</sc:Dependency>"),
           &r);
    ASSERT_NE(r.svc, nullptr) << r.code;
    wub_service_dependency *dep = r.svc->policy->dependency;
    ASSERT_EQ(dep->conditionalCount, 2);
    // With nothing said, one state satisfies the dependency, two keep it, and the service is
    // started automatically.
    const wub_service_depCondSrc &a = dep->conditional[0];
    EXPECT_EQ(a.satisfyCount, 1);
    EXPECT_EQ(a.satisfy[0], 3);
    ASSERT_EQ(a.keepCount, 2);
    EXPECT_EQ(a.keep[0], 8);
    EXPECT_EQ(a.keep[1], 3);
    EXPECT_EQ(a.autoStart, 1);
    const wub_service_depCondSrc &b = dep->conditional[1];
    ASSERT_EQ(b.satisfyCount, 2);
    // The second name in the list, tentative, is state 8, the one that also stands first in the
    // default keep list above.
    EXPECT_EQ(b.satisfy[1], 8);
    EXPECT_EQ(b.keep[0], 6);
    EXPECT_EQ(b.autoStart, 0);

    Read twice;
    // The same OnStart dependency may stand twice and is kept twice, while a repeated conditional
    // one is refused with 65.
    strict(inPolicy("<sc:Dependency type=\"OnStart\">a</sc:Dependency><sc:Dependency type=\"OnStart\">a</sc:Dependency>"),
           &twice);
    ASSERT_NE(twice.svc, nullptr);
    EXPECT_EQ(twice.svc->policy->dependency->onStartCount, 2);
}

TEST_F(Reader, AllocationSpecificationFields)
{
    // Puts a second ConsumerID and a second KeepBlockHostList behind the first. The second list
    // element says TRUE whatever the first says, so a reader that let the last one win would set
    // the flag in each case below.
    auto keep = [](const char *text) {
        return edit(baseDef(), "<sc:ConsumerID>/ClusterServices</sc:ConsumerID>",
                    std::string("<sc:ConsumerID>/ClusterServices</sc:ConsumerID><sc:ConsumerID>/Other</sc:ConsumerID>"
                                "<sc:KeepBlockHostList>")
                        + text + "</sc:KeepBlockHostList><sc:KeepBlockHostList>TRUE</sc:KeepBlockHostList>");
    };
    Read on;
    strict(keep("TRUE"), &on);
    ASSERT_NE(on.svc, nullptr);
    EXPECT_STREQ(on.ctx()->AllocationSpecification->consumer, "/ClusterServices") << "the first ConsumerID wins";
    EXPECT_TRUE(on.ctx()->AllocationSpecification->flags & DAK_ALLOC_KEEP_BLOCKED);
    // The definition is turned into two requests, each with its own flag constant, so the setting
    // has to arrive in both.
    EXPECT_TRUE(on.ctx()->allocationRequestMd->flags & KIV_ALLOC_KEEP_BLOCKED_HOSTS);
    EXPECT_STREQ(on.ctx()->allocationRequestMd->consumer, "/ClusterServices");
    // Lower case is not TRUE, and an empty element still counts as the first one.
    for (const char *off : {"true", ""}) {
        Read r;
        strict(keep(off), &r);
        ASSERT_NE(r.svc, nullptr) << off;
        EXPECT_FALSE(r.ctx()->AllocationSpecification->flags & DAK_ALLOC_KEEP_BLOCKED) << "the first element decides";
    }
    Read second;
    // The inserted text closes the first specification and opens a second, which the base file's
    // own end tag then closes. Its ResourceType would be refused with 41 if it were read.
    strict(inResource("</sc:ResourceSpecification><sc:ResourceSpecification ResourceType=\"x\">"
                      "<sc:ResourceGroupName>other</sc:ResourceGroupName>"),
           &second);
    ASSERT_NE(second.svc, nullptr) << "a second ResourceSpecification is skipped unread";
    EXPECT_STREQ(second.ctx()->AllocationSpecification->groupName, "rg");
    Read noReq;
    // Without a requirement both requests hold an empty string, not a null pointer, so code that
    // reads them needs no test for null.
    strict(edit(baseDef(), "<sc:ResourceRequirement>select(type==any)</sc:ResourceRequirement>", ""), &noReq);
    ASSERT_NE(noReq.svc, nullptr);
    EXPECT_STREQ(noReq.ctx()->AllocationSpecification->resourceRequirement, "");
    EXPECT_STREQ(noReq.ctx()->allocationRequestMd->subDemands[0]->resourceRequirement, "");
}

TEST_F(Reader, ManyExitValuesAreKept)
{
    std::string values;
    // Starts at 1 because strict reading refuses an exit value of 0. Value i therefore ends at
    // index i - 1, and 70 at index 69.
    for (int i = 1; i <= 70; i++)
        values += "<sc:ExitValue>" + std::to_string(i) + "</sc:ExitValue>";
    Read r;
    strict(inPolicy("<sc:BlockHostExitValues>" + values + "</sc:BlockHostExitValues>"), &r);
    ASSERT_NE(r.svc, nullptr);
    ASSERT_EQ(r.svc->policy->blockHostExitValueCount, 70);
    EXPECT_EQ(r.svc->policy->BlockHostExitValues[69], 70);
}

TEST_F(Reader, VirtualIpRangesOfOtherServices)
{
    auto vip = [](const char *name, const char *ip, int count) {
        return edit(edit(atRoot(std::string("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>") + ip
                                + "</sc:BaseVirtualIP></sc:VirtualIPSettings></sc:NetworkPolicy>"),
                         "ServiceName=\"svc1\"", std::string("ServiceName=\"") + name + "\""),
                    "<sc:MaxInstances>2<", "<sc:MaxInstances>" + std::to_string(count) + "<");
    };
    Read other;
    strict(vip("other", "10.0.0.7", 2), &other);
    ASSERT_NE(other.svc, nullptr) << other.code;
    // Only registered services are compared with, so the range has to be entered before the next
    // definition is read.
    ASSERT_EQ(addService(other.svc), 0);
    Read clash;
    // Five addresses from .3 reach .7, the first one of the other service.
    strict(vip("mine", "10.0.0.3", 5), &clash);
    EXPECT_EQ(clash.svc, nullptr);
    EXPECT_EQ(clash.code, 134);
    Read apart;
    // Five addresses from .1 end at .5 and leave .7 and .8 alone.
    strict(vip("mine", "10.0.0.1", 5), &apart);
    EXPECT_NE(apart.svc, nullptr);
    Read update;
    // The addresses .6 and .7 overlap the registered .7 and .8, but under the same name this is a
    // new definition of that service.
    strict(vip("other", "10.0.0.6", 2), &update);
    EXPECT_NE(update.svc, nullptr) << "the service's own earlier range does not count";
    // The fixture frees the registered services after the test, and the destructor of the holder
    // would free this one a second time.
    other.svc = nullptr;  // owned by the context now
}

// A service's virtual IPs, from its base address on, all lie inside the subnet;
// a range large enough to run past the end of the address space is refused too.
TEST_F(Reader, VirtualIpRangeMustFitItsSubnet)
{
    struct Case {
        const char *ip, *netmask;  // no netmask: the class mask, named in the refusal
        // Kept as text because it goes unchanged into the definition and into the expected log
        // line.
        const char *maxInstances;
        bool fits;
        // Takes the given netmask by default, so only the cases without one have to name the class
        // mask that the log shows. It has to stand after netmask, since members are initialised in
        // order.
        const char *mask = netmask;
    };
    const Case cases[] = {
        {"200.0.0.1", "255.255.255.0", "2", true},
        {"200.0.0.1", "255.255.255.0", "255", true},  // up to 200.0.0.255
        {"200.0.0.1", "255.255.255.0", "256", false},
        {"200.0.0.1", "255.255.255.0", "300", false},
        {"200.0.0.1", "255.255.255.0", "940000000", false},
        {"200.0.0.1", "255.255.255.0", "1000000000", false},
        {"200.0.0.1", "255.255.255.0", "2147483647", false},
        {"10.0.0.1", nullptr, "16777215", true, "255.0.0.0"},  // up to 10.255.255.255
        {"10.0.0.1", nullptr, "16777216", false, "255.0.0.0"},
        {"223.255.255.1", nullptr, "2147483647", false, "255.255.255.0"},
    };
    for (const Case &c : cases) {
        std::string range = std::string(c.ip) + "/" + (c.netmask != nullptr ? c.netmask : "-") + " " + c.maxInstances;
        SCOPED_TRACE(range);
        std::string settings = std::string("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>") + c.ip
                             + "</sc:BaseVirtualIP>"
                             + (c.netmask != nullptr ? std::string("<sc:Netmask>") + c.netmask + "</sc:Netmask>" : "")
                             + "</sc:VirtualIPSettings></sc:NetworkPolicy>";
        // Made anew for each case before the reading, so a line from another range cannot satisfy
        // this one.
        kivtest::DaemonLog log;
        Read r;
        strict(edit(atRoot(settings), "<sc:MaxInstances>2<", std::string("<sc:MaxInstances>") + c.maxInstances + "<"),
               &r);
        EXPECT_EQ(r.svc != nullptr, c.fits) << r.code;
        if (c.fits)
            continue;
        EXPECT_EQ(r.code, 133);
        // The whole line, with address, count and mask, so a refusal for the right reason with a
        // wrong number in it fails too.
        std::string want = std::string("validServiceDefinition(): the range of the virtual IP ") + c.ip + " (range:"
                         + c.maxInstances + ") in service svc1 is out of bound of the subnet with netmask " + c.mask;
        bool logged = false;
        // Both halves of a logged pair must match in the same line; the right text with another
        // first value does not count.
        for (const auto &l : log.lines())
            logged = logged || (l.first == 3 && l.second == want);
        EXPECT_TRUE(logged) << want;
    }
}

TEST_F(Reader, CredentialGoesIntoEveryActivity)
{
    // Adds a second instance definition with three variables: an unrelated one, an old credential,
    // and one whose name merely ends like the credential's. The first definition has no variables,
    // so both an addition and a replacement can be seen.
    std::string two = edit(atRoot("<sc:NeedCredential>TRUE</sc:NeedCredential>"), "</sc:ActivityDescription>",
                           "</sc:ActivityDescription><sc:ActivityDescription>"
                           "<sc:Attribute name=\"hostType\" type=\"xsd:string\">X86_64</sc:Attribute>"
                           "<sc:ActivitySpecification><sc:Command>b</sc:Command>"
                           "<sc:EnvironmentVariable name=\"X\">1</sc:EnvironmentVariable>"
                           "<sc:EnvironmentVariable name=\"KIV_SERVICE_CREDENTIAL\">old</sc:EnvironmentVariable>"
                           "<sc:EnvironmentVariable name=\"MY_KIV_SERVICE_CREDENTIAL\">keep</sc:EnvironmentVariable>"
                           "</sc:ActivitySpecification></sc:ActivityDescription>");
    Read none;
    // No credential is held at this point, because the fixture clears it after each test.
    strict(two, &none);
    ASSERT_NE(none.svc, nullptr) << "no credential held: accepted without one";
    EXPECT_EQ(none.activity(0)->envNum, 0);

    Read stillChecked;
    // A Type that is refused with 137 shows that the missing credential does not end the checks
    // early.
    strict(edit(two, "<sc:Priority>10</sc:Priority>", "<sc:Priority>10</sc:Priority><sc:Type>Odd</sc:Type>"),
           &stillChecked);
    EXPECT_EQ(stillChecked.svc, nullptr) << "the later checks run without a credential too";
    EXPECT_EQ(stillChecked.code, 137);

    // Allocated with strdup because the fixture releases it with std::free.
    wub->serviceCredential = strdup("secret");
    Read r;
    strict(two, &r);
    ASSERT_NE(r.svc, nullptr);
    ASSERT_EQ(r.activity(0)->envNum, 1);
    EXPECT_STREQ(r.activity(0)->env[0], "KIV_SERVICE_CREDENTIAL=secret");
    dak_container_spec *b = r.activity(1);
    // The count stays at three: the old entry is taken out and the new one is put at the end,
    // behind MY_KIV_SERVICE_CREDENTIAL, which moves up to index 1.
    ASSERT_EQ(b->envNum, 3);
    EXPECT_STREQ(b->env[0], "X=1");
    EXPECT_STREQ(b->env[1], "MY_KIV_SERVICE_CREDENTIAL=keep") << "only the entry of that exact name is replaced";
    EXPECT_STREQ(b->env[2], "KIV_SERVICE_CREDENTIAL=secret");

    // The renewal works on the record already read. It must find the entry by its name and replace
    // it, or the count would grow to four with each renewal.
    ASSERT_EQ(updatecred(r.svc, "renewed"), 0);
    EXPECT_EQ(b->envNum, 3);
    EXPECT_STREQ(b->env[2], "KIV_SERVICE_CREDENTIAL=renewed");
}

TEST_F(Reader, FailuresAreLogged)
{
    kivtest::DaemonLog log;
    Read r;
    // The secret sits in a variable that is in order, and the defect is in the priority, so the
    // refusal comes after a text with something to hide has been passed in.
    std::string text = edit(inActivity("<sc:EnvironmentVariable name=\"PASSWORD\">topsecret</sc:EnvironmentVariable>"),
                            "<sc:Priority>10<", "<sc:Priority>-1<");
    strict(text, &r);
    ASSERT_EQ(r.svc, nullptr);
    std::string all;
    for (const auto &l : log.lines())
        all += l.second + "\n";
    EXPECT_NE(all.find("loadServiceDefinition(): parse section ServiceDefinition failed"), std::string::npos) << all;
    // The log gives the size of the text in place of the text itself, which is what lets the last
    // check hold.
    EXPECT_NE(all.find("loadServiceDefinition():parse service definition string (" + std::to_string(text.size())
                       + " bytes) failed"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("topsecret"), std::string::npos) << "a client's text is never logged";
}

// A later entry that begins with an entry's name part (up to and including its "=",
// or the whole entry without one) is a duplicate; the first entry in order that
// has one is named.
TEST_F(Reader, DuplicateEnvironmentEntriesByTheirNamePart)
{
    // Turns entries as the record holds them back into XML: with an "=" the part after it becomes
    // the element's text, without one the element is empty and is read as a bare name.
    auto variables = [](const std::vector<std::string> &entries) {
        std::string xml;
        for (const std::string &e : entries) {
            size_t eq = e.find('=');
            xml += eq == std::string::npos
                ? "<sc:EnvironmentVariable name=\"" + e + "\"/>"
                : "<sc:EnvironmentVariable name=\"" + e.substr(0, eq) + "\">" + e.substr(eq + 1) + "</sc:EnvironmentVariable>";
        }
        return inActivity(xml);
    };
    std::vector<std::string> many;
    // The names begin alike but their name parts differ: "V1=" does not begin "V10=10". None of
    // the 3000 may be taken for a duplicate.
    for (int i = 0; i < 3000; i++) {
        const std::string n = std::to_string(i);
        many.push_back(std::string("V").append(n).append("=").append(n));
    }
    std::vector<std::string> manyAndOneAgain = many;
    // Repeats the very first entry at the very end, so the pair is as far apart as the list
    // allows.
    manyAndOneAgain.push_back("V0=again");
    // A bare name also matches longer names: "A" begins "AB=1" and is a duplicate, while in the
    // other order "AB=" does not begin "A" and both stay. In B, A=1, A=2, B=3 the pair of A is
    // complete first, but B stands earlier in the list and is the one named.
    struct Case {
        std::vector<std::string> entries;
        const char *duplicate;  // null: accepted
    } cases[] = {
        {{"A=1", "B=2", "A=3"}, "A="},
        {{"A", "AB=1"}, "A"},
        {{"AB=1", "A"}, nullptr},
        {{"A=1", "AB=2"}, nullptr},
        {{"A", "A"}, "A"},
        {{"X=1", "Y", "Y=2"}, "Y"},
        {{"B", "A=1", "A=2", "B=3"}, "B"},
        {many, nullptr},
        {manyAndOneAgain, "V0="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries.size() > 10 ? "many" : c.entries[0] + "...");
        kivtest::DaemonLog log;
        Read r;
        strict(variables(c.entries), &r);
        std::string all;
        for (const auto &l : log.lines())
            all += l.second + "\n";
        if (c.duplicate == nullptr) {
            ASSERT_NE(r.svc, nullptr) << all;
            // Each entry is kept as a separate one; none is merged or lost on the way.
            EXPECT_EQ(r.activity()->envNum, static_cast<int>(c.entries.size()));
            continue;
        }
        EXPECT_EQ(r.svc, nullptr);
        EXPECT_EQ(r.code, 75);
        // The name part is logged with its "=" where it has one, so "A=" and a bare "A" stay
        // distinct in the message.
        EXPECT_NE(all.find(std::string("Duplicated environment variable <") + c.duplicate + "> defined"), std::string::npos)
            << all;
    }
}

// ---- A client's text within bounds -----------------------------------------------

// The base definition (or text) with a document type declaring decls.
std::string withDtd(const std::string &decls, const std::string &text = baseDef())
{
    // Relies on the base file starting with an XML declaration and a line break, since the first
    // "?>" is where the document type goes. If text was edited already, that place must still be
    // there.
    return edit(text, "?>\n", "?>\n<!DOCTYPE sc:ServiceDefinition [" + decls + "]>\n");
}
// An entity e of n bytes, and n references to it.
std::string entityOf(size_t n)
{
    return "<!ENTITY e '" + std::string(n, 'x') + "'>";
}
// Makes a large value out of a small text: with an entity of 64 KiB, 17 references are 51 bytes in
// the text and 1114112 bytes once expanded.
std::string refs(int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += "&e;";
    return r;
}
// One start tag <x .../> with n attributes.
std::string tagWith(int n)
{
    // Each attribute gets a number, because XML forbids the same name twice on one tag and the
    // text would then be refused for that.
    std::string t = "<x";
    for (int i = 0; i < n; i++)
        t += " a" + std::to_string(i) + "=\"\"";
    return t + "/>";
}
// Joins the lines into one text that can be searched and that can be printed as it is when a check
// fails.
std::string logged(const kivtest::DaemonLog &log)
{
    std::string all;
    for (const auto &l : log.lines())
        all += l.second + "\n";
    return all;
}
// The strict reader refuses text with status 22 and logs line.
void Reader::expectRefused(const std::string &text, const std::string &line)
{
    // Has to come before the reading, or the refusal would be logged with nothing there to catch
    // it.
    kivtest::DaemonLog log;
    Read r;
    strict(text, &r);
    EXPECT_EQ(r.svc, nullptr);
    // This code sets the bounds apart from a text that is simply not XML, which leaves the code at
    // 0.
    EXPECT_EQ(r.code, 22);
    EXPECT_NE(logged(log).find(line), std::string::npos) << logged(log);
}
// The strict reader accepts text, into *r; what it logged shows if not.
void Reader::expectAccepted(const std::string &text, Read *r)
{
    kivtest::DaemonLog log;
    strict(text, r);
    // Does not stop the caller, so a caller that goes on to read the record must test svc itself.
    EXPECT_NE(r->svc, nullptr) << logged(log);
}

// Both the size of a whole text and the length of a single value end at this number of bytes,
// 1048576.
constexpr size_t kMiB = 1 << 20;

TEST_F(Reader, ExpansionsBeyondTheValueLimitsAreRefused)
{
    // Twelve references to 64 KiB make 768 KiB, below the limit for a single value. Three such
    // variables make 2359296 bytes, so only the limit on their sum, 2097152, can refuse them.
    const std::string env = "<sc:EnvironmentVariable name=\"V\">" + refs(12) + "</sc:EnvironmentVariable>";
    // The first three cases expand 17 references, 1114112 bytes, in an element's text and in two
    // attributes, because a bound on element text alone would miss the attributes. The line names
    // the element or attribute concerned.
    struct Case {
        const char *what;
        std::string text;
        const char *line;
    } cases[] = {
        {"a description", withDtd(entityOf(64 * 1024), edit(baseDef(), "a test service", refs(17))),
         "the value of <Description> in service definition string"},
        {"the service name", withDtd(entityOf(64 * 1024), edit(baseDef(), "ServiceName=\"svc1\"", "ServiceName=\"" + refs(17) + "\"")),
         "the value of <ServiceName> in service definition string"},
        {"an environment variable's name",
         withDtd(entityOf(64 * 1024),
                 inActivity("<sc:EnvironmentVariable name=\"" + refs(17) + "\">v</sc:EnvironmentVariable>")),
         "the value of <name> in service definition string"},
        {"three values of 768 KiB", withDtd(entityOf(64 * 1024), inActivity(env + env + env)),
         "are longer than 2097152 bytes in all, refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.text, c.line);
    }

    // Up to the limit the value is read whole.
    Read r;
    // Sixteen references of 64 KiB are exactly 1 MiB, the longest value accepted.
    strict(withDtd(entityOf(64 * 1024), edit(baseDef(), "a test service", refs(16))), &r);
    ASSERT_NE(r.svc, nullptr);
    EXPECT_EQ(std::strlen(r.ctx()->Description), kMiB);
}

TEST_F(Reader, ATextBeyondTheSizeLimitIsRefusedBeforeItIsParsed)
{
    std::string text = baseDef();
    // The comment marks take seven bytes, four to open and three to close, so the finished text is
    // exactly 1 MiB long.
    const std::string padding = "<!--" + std::string(kMiB - text.size() - 7, 'p') + "-->";
    text = edit(text, "?>\n", "?>\n" + padding);
    // Stops here if the padding is off, since both checks below depend on the exact size.
    ASSERT_EQ(text.size(), kMiB);
    Read whole;
    strict(text, &whole);
    EXPECT_NE(whole.svc, nullptr) << "1 MiB is taken";

    // One blank more inside the padding, the first comment in the text, makes 1048577 bytes.
    expectRefused(edit(text, "<!--", "<!-- "),
                  "service definition string of 1048577 bytes is longer than 1048576 bytes, refused");
}

TEST_F(Reader, AnElementCarriesOrIsDeclaredWithAFewAttributesOnly)
{
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // Declares n attributes for Description without default values, so the parser adds none to the
    // element and the declarations alone are what is counted.
    auto declared = [](int n) {
        std::string d = "<!ATTLIST sc:Description";
        for (int i = 0; i < n; i++)
            d += " a" + std::to_string(i) + " CDATA #IMPLIED";
        return d + ">";
    };
    // The markup of one tag hidden from a look at the bytes: in an entity, behind
    // character references, or in the encoding the text declares.
    auto hidden = [](int n) {
        // "&#60;" becomes "<" when the entity's value is read, so the tag first appears when the
        // parser reads the replacement text. The literal "<" of the tag is dropped for it.
        std::string t = tagWith(n);
        return "<!ENTITY e '&#60;" + t.substr(1) + "'>";
    };
    auto utf7 = [&](int n) {
        // "+ADw-" stands for "<" in UTF-7, so the bytes of the text show no start tag there.
        std::string t = tagWith(n);
        return edit(edit(baseDef(), "encoding=\"UTF-8\"", "encoding=\"UTF-7\""), "a test service",
                    "+ADw-" + t.substr(1));
    };
    // The parser reads a text labelled UTF-16 in 8-bit bytes as UTF-8 to its end.
    auto utf16 = [&](int n) {
        return edit(edit(baseDef(), "encoding=\"UTF-8\"", "encoding=\"UTF-16\""), "a test service", tagWith(n));
    };
    // Each way of giving attributes comes with 32 accepted and 33 refused, so a count that is one
    // off, or that misses the hidden form, fails a case.
    struct Case {
        const char *what;
        std::string text;
        bool accepted;
        // Most cases share this line; the one about a namespace declared by default replaces it.
        const char *line = "more than 32 attributes";
    } cases[] = {
        {"32 on a tag", inDescription(tagWith(32)), true},
        {"33 on a tag", inDescription(tagWith(33)), false},
        {"33 on a tag in an entity", withDtd(hidden(33), inDescription("&e;")), false},
        {"32 on a tag in an entity", withDtd(hidden(32), inDescription("&e;")), true},
        {"33 declared for one element", withDtd(declared(33)), false},
        {"32 declared for one element", withDtd(declared(32)), true},
        {"33 on a tag in UTF-7", utf7(33), false},
        {"32 on a tag in UTF-7", utf7(32), true},
        {"33 on a tag labelled UTF-16", utf16(33), false},
        // The parser would add it to each of the elements.
        {"a namespace declared by default", withDtd("<!ATTLIST x xmlns:p CDATA 'urn:p'>", inDescription("<x/><x/>")),
         false, "declares a namespace by default, refused"},
        {"a namespace declared without default", withDtd("<!ATTLIST x xmlns:p CDATA #IMPLIED>", inDescription("<x/>")),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::DaemonLog log;
        Read r;
        strict(c.text, &r);
        EXPECT_EQ(r.svc != nullptr, c.accepted) << logged(log);
        if (!c.accepted) {
            EXPECT_EQ(r.code, 22);
            // The log is looked at for refusals only: an accepted text has no line to find.
            EXPECT_NE(logged(log).find(c.line), std::string::npos) << logged(log);
        }
    }
}

// text (ASCII) in the named encoding, by the library's own converter.
std::string inEncoding(const std::string &text, const char *name)
{
    std::string out;
    // libxml2 gives null for an encoding it cannot convert. That fails the test through the
    // message below and yields an empty text.
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name);
    xmlBufferPtr in = xmlBufferCreate();
    xmlBufferPtr converted = xmlBufferCreate();
    if (handler == nullptr || in == nullptr || converted == nullptr) {
        ADD_FAILURE() << "no converter for " << name;
    } else {
        xmlBufferAdd(in, reinterpret_cast<const xmlChar *>(text.data()), static_cast<int>(text.size()));
        xmlCharEncOutFunc(handler, converted, in);
        // Takes the length from the buffer, since text in another encoding may contain zero bytes
        // that would cut a C string short.
        out.assign(reinterpret_cast<const char *>(xmlBufferContent(converted)),
                   static_cast<size_t>(xmlBufferLength(converted)));
    }
    xmlBufferFree(in);
    xmlBufferFree(converted);
    // A handler built over iconv holds a conversion descriptor until it is closed.
    if (handler != nullptr)
        xmlCharEncCloseFunc(handler);
    return out;
}

// Every form here lets the parser read a start tag of 33 attributes that a look at
// the bytes which misreads what stands before it would pass over.
TEST_F(Reader, NoMarkupBeforeAStartTagHidesItFromTheAttributeCount)
{
    // One attribute over the limit, so the refusal hangs on this tag being found.
    const std::string tag = tagWith(33);
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // Changes the label alone; the bytes stay as they are, and a text in another encoding has to
    // be written to fit it.
    auto declaring = [](const std::string &encoding, const std::string &text) {
        return edit(text, "encoding=\"UTF-8\"", "encoding=\"" + encoding + "\"");
    };
    // Places the markup between the XML declaration and the root element, where a document type
    // may stand.
    auto beforeRoot = [](const std::string &xml) { return edit(baseDef(), "?>\n", "?>\n" + xml + "\n"); };
    // In UTF-7 "+ADw-" is "<".
    const std::string utf7 = declaring("UTF-7", inDescription("+ADw-" + tag.substr(1)));
    // In the first bytes of a text found in EBCDIC, read in the library's EBCDIC,
    // IBM500's "!" is not one: the parser reads "<|-- " and the tag after it.
    const std::string ebcdicComment = "<r><!-- " + tag + " --></r>";
    // Each text misleads a simple scan in its own way. Where a comment is opened in an entity's
    // value, a scan that takes that "<!--" as real would skip to the "-->" after the tag and miss
    // it, while the parser sees a plain literal and then the tag. Where a quote is opened inside a
    // comment, the scan would take the tag for part of an attribute value.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"a quote opened in a comment", inDescription("<!-- <q z=\" -->" + tag)},
        {"a quote opened in a CDATA section", inDescription("<![CDATA[<q z=\"]]>" + tag)},
        {"a quote opened in a processing instruction", inDescription("<?pi <q z=\" ?>" + tag)},
        {"a quote opened in an attribute value", inDescription("<y z=\"" + tag)},
        {"a byte-order mark before a text declared UTF-7", "\xEF\xBB\xBF" + utf7},
        // Pairing the hyphens of "--->", the parser reads on and ends the comment at
        // the "--" of "<!-->".
        {"a comment the parser ends sooner", inDescription("<!-- x ---> <!--> " + tag + " -->")},
        {"a control character in a comment", inDescription("<!-- \x01 " + tag + " -->")},
        {"a control character in a CDATA section", inDescription("<![CDATA[ \x01 " + tag + " ]]>")},
        {"a control character in a processing instruction", inDescription("<?pi \x01 " + tag + " ?>")},
        {"a processing instruction whose target is too long for a name",
         inDescription("<?" + std::string(50001, 'p') + " " + tag + " ?>")},
        {"a processing instruction without a target", inDescription("<? " + tag + " ?>")},
        {"an XML declaration ended by its first >", edit(baseDef(), "encoding=\"UTF-8\"?>", "encoding=\"UTF-8\" >" + tag + "?>")},
        // The parser converts what follows an encoding in pieces and ends a broken
        // declaration where its first piece ends (here: with 119 Thai letters).
        {"an XML declaration broken off where the first converted piece ends",
         edit(baseDef(), "encoding=\"UTF-8\"?>", "encoding=\"TIS-620\" x " + std::string(119, '\xA1') + " " + tag + " ?>")},
        {"a comment opened in an entity's value", withDtd("<!ENTITY e \"<!--\">", inDescription(tag + " -->"))},
        // The parser stops at a "<" where the rest of a declaration stands and reads
        // an element from there, with the CDATA section that follows.
        {"markup in an attribute's default",
         beforeRoot("<!DOCTYPE sc:ServiceDefinition [<!ATTLIST x a CDATA \"<q><![CDATA[\">]><!-- ]]>" + tag + " -->")},
        {"markup in a declaration",
         beforeRoot("<!DOCTYPE sc:ServiceDefinition [<!ELEMENT x <q> <!ENTITY e \"<![CDATA[\"> ]><!-- ]]>" + tag + " -->")},
        {"a document type declaration in content", inDescription("<!DOCTYPE x [<!ENTITY e \"<!--\">]> <!--> " + tag + " -->")},
        {"an encoding after a version without a value", edit(utf7, "version=\"1.0\"", "version=")},
        // The parser does not get to the encoding and reads on in UTF-8, past a byte
        // UTF-7 does not have.
        {"an encoding after a version the parser stops at",
         edit(inDescription("\x80" + tag), "version=\"1.0\" encoding=\"UTF-8\"", "version=\"1x\" encoding=\"UTF-7\"")},
        {"a text in EBCDIC", inEncoding("<?xml version=\"1.0\" encoding=\"IBM500\"?>" + ebcdicComment, "IBM500")},
        // With the closing quote of its encoding the last of the first bytes, the
        // parser reads on and converts the whole text in the library's EBCDIC
        // before it switches.
        {"a text in EBCDIC whose declaration fills its first bytes",
         inEncoding("<?xml version=\"1.0\"         encoding=\"IBM500\"?>" + ebcdicComment, "IBM500")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The line matters as much as the refusal: a number of these texts are not well-formed and
        // would be refused anyway, but only after the parser had read the tag.
        expectRefused(c.text, "carries more than 32 attributes");
    }
}

// Markup a description quotes where the parser reads no tags is not counted.
TEST_F(Reader, TagsQuotedInCommentsCdataAndInstructionsAreNotCounted)
{
    // Forty attributes are past the limit, so counting the quoted tag even once would refuse the
    // text.
    const std::string quoted = tagWith(40);
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    struct Case {
        const char *what;
        std::string text;
        // Null stands for the quoted tag itself, which a CDATA section passes on as text. The
        // comment in the first case leaves the blanks on both sides of it, hence two in a row.
        const char *description;
    } cases[] = {
        {"in a comment", inDescription("a <!-- " + quoted + " --> service"), "a  service"},
        {"in a CDATA section", inDescription("<![CDATA[" + quoted + "]]>"), nullptr},
        {"in a processing instruction", inDescription("a <?note " + quoted + " ?>service"), "a service"},
        {"in a comment before the root", edit(baseDef(), "?>\n", "?>\n<!-- " + quoted + " -->\n"), "a test service"},
        {"after a document type with markup in an entity",
         withDtd("<!ENTITY e \"service<!-- <b/> -->\">", inDescription("a <!-- " + quoted + " -->&e;")), "a service"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Read r;
        expectAccepted(c.text, &r);
        // expectAccepted() has already reported a refusal, and reading on through a null record
        // would end the whole run.
        if (r.svc != nullptr) {
            EXPECT_STREQ(r.ctx()->Description, c.description != nullptr ? c.description : quoted.c_str());
        }
    }
}

// n names n0, n1, ... separated as given.
std::string names(int n, const std::string &separator = "|")
{
    std::string out;
    for (int i = 0; i < n; i++)
        out.append(i > 0 ? separator : "").append("n").append(std::to_string(i));
    return out;
}
// Elements nested in one another that declare n namespaces in all, 32 at most on one.
std::string nestedNamespaces(int n)
{
    std::string open;
    std::string close;
    // n counts down across the levels: 256 makes eight elements of 32, 255 makes seven of 32 and a
    // last one of 31.
    for (int level = 0; n > 0; level++) {
        const std::string name = std::string("n").append(std::to_string(level));
        open.append("<").append(name);
        // Level and index both go into the prefix, so an inner element adds declarations and does
        // not replace outer ones. More than 32 on an element would be refused by the attribute
        // limit before the namespaces were counted.
        for (int i = 0; i < 32 && n > 0; i++, n--)
            open.append(" xmlns:p").append(std::to_string(level)).append("_").append(std::to_string(i)).append("=\"urn:p\"");
        open.append(">");
        // Put in front of the earlier end tags, because the innermost element has to be closed
        // first.
        close.insert(0, std::string("</").append(name).append(">"));
    }
    return open + close;
}

// Each form here costs the parser far more than its size (with many names, tokens,
// references or declarations: seconds within the size limit). One of each is
// enough: the text is refused before the parser pays, with a line of its own.
TEST_F(Reader, FormsTheParserPaysForAreRefusedBeforeItReadsThem)
{
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // The attribute goes on an element that is there in the base text, so an entity in its value
    // is reached without further markup.
    auto descriptionAttribute = [](const std::string &value, const std::string &text = baseDef()) {
        return edit(text, "<sc:Description>", "<sc:Description a=\"" + value + "\">");
    };
    // One line for each kind of refusal. Comparing them shows that a text was stopped by the bound
    // it was made for and not by another one.
    const char *hyphens = "holds \"--\" inside a comment, refused";
    const char *parameterEntity = "declares a parameter entity, refused";
    const char *enumeration = "lists more than 256 names for one attribute type, refused";
    const char *namespaces = "has more than 256 namespace declarations in scope at one element, refused";
    const char *markup = "refers to an entity holding markup in an attribute value, refused";
    // Each kind is tried in the plain text and where it is harder to see: in the document type, in
    // an entity, or in another encoding. A comment ended by "--->" counts because "--" stands in
    // it ahead of the end. In the case with entity m, the markup is found only by following e to
    // what it refers to, and the default value is checked although no element x occurs.
    struct Case {
        const char *what;
        std::string text;
        const char *line;
    } cases[] = {
        {"a comment with -- inside", inDescription("<!-- a -- b -->"), hyphens},
        {"a comment ended by --->", inDescription("<!-- a --->"), hyphens},
        {"comments opened inside a comment", inDescription("<!--<!--<!-- a -->"), hyphens},
        {"a comment before the root", edit(baseDef(), "?>\n", "?>\n<!-- a -- b -->\n"), hyphens},
        {"a comment in the document type", withDtd("<!-- a -- b -->"), hyphens},
        {"a comment in a text declared UTF-7",
         edit(inDescription("+ADw-!-- a -- b --+AD4-"), "encoding=\"UTF-8\"", "encoding=\"UTF-7\""), hyphens},
        {"a comment made of character references in an entity",
         withDtd("<!ENTITY e '&#60;!-- a -- b --&#62;'>", inDescription("&e;")), hyphens},
        {"a parameter entity", withDtd("<!ENTITY % p 'x'>"), parameterEntity},
        {"an external parameter entity", withDtd("<!ENTITY % p SYSTEM 'p.dtd'>"), parameterEntity},
        {"an enumeration of 257 names", withDtd("<!ATTLIST x a (" + names(257) + ") #IMPLIED>"), enumeration},
        {"an enumeration of 257 names with blanks", withDtd("<!ATTLIST x a ( " + names(257, " | ") + " ) #IMPLIED>"),
         enumeration},
        {"a notation type of 257 names", withDtd("<!ATTLIST x a NOTATION (" + names(257) + ") #IMPLIED>"),
         enumeration},
        // The root declares one more.
        {"257 namespaces in scope", inDescription(nestedNamespaces(256)), namespaces},
        {"257 namespaces in scope through an entity",
         withDtd("<!ENTITY e '" + nestedNamespaces(256) + "'>", inDescription("&e;")), namespaces},
        {"an entity holding markup in an attribute value", withDtd("<!ENTITY e 'a<b/>'>", descriptionAttribute("&e;")),
         markup},
        {"an entity referring to one holding markup",
         withDtd("<!ENTITY m '<b/>'><!ENTITY e 'a&m;'>", descriptionAttribute("x&e;")), markup},
        {"an entity holding markup in an attribute's default", withDtd("<!ENTITY e 'a<b/>'><!ATTLIST x a CDATA '&e;'>"),
         markup},
        {"an entity holding markup in an attribute value of an entity",
         withDtd("<!ENTITY e 'a<b/>'><!ENTITY t \"<x a='&e;'/>\">", inDescription("&t;")), markup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.text, c.line);
    }
}

// What a definition may hold of the same kinds: quoted markup, well-formed comments,
// an enumeration of 256 names, 256 namespaces in scope, many more declared one after
// another, and entities with markup used in content.
TEST_F(Reader, FormsWithinTheParsersMeansAreAccepted)
{
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // Twenty groups of 32 make 640 declarations, but each group ends before the next begins. With
    // the one of the root, 33 are in scope at a time.
    std::string siblings;
    for (int i = 0; i < 20; i++)
        siblings += nestedNamespaces(32);
    // The limits themselves are met here: 256 names in a list, and 255 nested namespaces plus the
    // one of the root. The other cases hold the same characters where they mean something else,
    // such as 300 names in parentheses within the description.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"single hyphens in a comment", inDescription("<!-- a - b -->")},
        {"a comment with -- quoted in a CDATA section", inDescription("<![CDATA[<!-- a -- b -->]]>")},
        {"a comment with -- quoted in a processing instruction", inDescription("<?note <!-- a -- b --> ?>")},
        {"an opening of a comment quoted before a comment", inDescription("<![CDATA[<!--]]><!-- a -->")},
        {"an enumeration of 256 names", withDtd("<!ATTLIST x a (" + names(256) + ") #IMPLIED>")},
        {"a notation type of 256 names", withDtd("<!ATTLIST x a NOTATION (" + names(256) + ") #IMPLIED>")},
        {"a description listing names in parentheses", inDescription("(" + names(300) + ")")},
        {"256 namespaces in scope", inDescription(nestedNamespaces(255))},
        {"640 namespaces declared on siblings", inDescription(siblings)},
        {"an entity holding markup in content and a plain one in an attribute value",
         withDtd("<!ENTITY e 'a<b/>'><!ENTITY v 'plain'>",
                 edit(inDescription("&e;"), "<sc:Description>", "<sc:Description a=\"&v;\">"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Read r;
        expectAccepted(c.text, &r);
    }
}

// The bounds on a document type are read in the document type alone, to the end of
// its internal subset: the content after it, and the comments, processing
// instructions and literals inside it, neither hide a declaration from them nor add
// one. Only attribute types count against the names of one list, not content
// models. What the content holds is counted by the content's bounds; where the end
// of the subset is in doubt, every list from a "<!ATTLIST" to the next "<" counts.
TEST_F(Reader, TheBoundsOfADocumentTypeReadTheDocumentTypeOnly)
{
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // An extended regular expression of 300 host names, say.
    const std::string pattern = "(" + names(300) + ")";
    const std::string quoted = tagWith(40);
    // The form that must be refused wherever it truly is a declaration; most of the refused cases
    // put something misleading in front of it.
    const std::string longType = "<!ATTLIST x a (" + names(300) + ") #IMPLIED>";
    const std::string longNotation = "<!ATTLIST x a NOTATION (" + names(300) + ") #IMPLIED>";
    // As long as the list above, but a content model, which the limit does not cover.
    const std::string longChoice = "<!ELEMENT x (" + names(300) + ")>";
    // Declares an entity whose name is an accented letter written as two UTF-8 bytes. XML allows
    // it in a name, so the text itself is in order.
    const std::string doubt = "<!ENTITY \xC3\xA9 'x'>";
    const char *enumeration = "lists more than 256 names for one attribute type, refused";
    const char *attributes = "carries more than 32 attributes";
    // The cases come in opposite pairs: a long list in a comment, an instruction or a literal is
    // accepted, and a long attribute type behind such a thing is refused. In the doubtful subset,
    // the 256 names of the attribute type end at the "<" of the next declaration, so the 300 of
    // the content model are not added to them.
    struct Case {
        const char *what;
        std::string text;
        const char *line;         // refused with it, else accepted
        std::string description;  // as read when accepted
    } cases[] = {
        {"a pattern in the description after an entity declared", withDtd("<!ENTITY e 'x'>", inDescription(pattern)),
         nullptr, pattern},
        {"a pattern in the description after an empty subset", withDtd("", inDescription(pattern)), nullptr, pattern},
        {"a pattern in an entity used in the description", withDtd("<!ENTITY e '" + pattern + "'>", inDescription("&e;")),
         nullptr, pattern},
        {"a pattern in a comment of the subset", withDtd("<!-- " + pattern + " -->"), nullptr, "a test service"},
        {"a pattern in a processing instruction of the subset", withDtd("<?note " + pattern + " ?>"), nullptr,
         "a test service"},
        {"a pattern as an attribute's default", withDtd("<!ATTLIST x a CDATA '" + pattern + "'>"), nullptr,
         "a test service"},
        {"a tag of 40 attributes quoted in a comment of the subset", withDtd("<!-- " + quoted + " -->"), nullptr,
         "a test service"},
        {"a tag of 40 attributes quoted in a processing instruction of the subset", withDtd("<?note " + quoted + " ?>"),
         nullptr, "a test service"},
        {"a content model choosing among 300 names", withDtd(longChoice), nullptr, "a test service"},
        {"a mixed content model of 300 names", withDtd("<!ELEMENT x (#PCDATA|" + names(300) + ")*>"), nullptr,
         "a test service"},
        {"a choice of 300 names in a sequence", withDtd("<!ELEMENT x (a,(" + names(300) + "))>"), nullptr,
         "a test service"},
        {"an attribute type of 300 names", withDtd(longType), enumeration, ""},
        {"a notation type of 300 names", withDtd(longNotation), enumeration, ""},
        {"an attribute type of 300 names after a content model of 300", withDtd(longChoice + longType), enumeration,
         ""},
        {"an attribute type of 300 names after a comment quoting the subset's end", withDtd("<!-- ]> -->" + longType),
         enumeration, ""},
        {"an attribute type of 300 names after an instruction quoting the subset's end", withDtd("<?note ]> ?>" + longType),
         enumeration, ""},
        {"an attribute type of 300 names after an entity holding the subset's end", withDtd("<!ENTITY e ']>'>" + longType),
         enumeration, ""},
        {"an attribute type of 300 names after a literal", withDtd("<!ATTLIST y b CDATA 'x'>" + longType), enumeration,
         ""},
        {"an attribute type of 300 names after a comment quoting a tag of 40 attributes",
         withDtd("<!-- " + quoted + " -->" + longType), enumeration, ""},
        {"a tag of 40 attributes in an entity's value", withDtd("<!ENTITY e '" + quoted + "'>"), attributes, ""},
        {"a tag of 40 attributes in the content after the subset", withDtd("<!-- " + quoted + " -->", inDescription(quoted)),
         attributes, ""},
        // The parser reads the name; the look at the subset does not follow it.
        {"a subset whose end is in doubt", withDtd(doubt), nullptr, "a test service"},
        {"a pattern in the description after a subset whose end is in doubt", withDtd(doubt, inDescription(pattern)),
         nullptr, pattern},
        {"a content model of 300 names after an attribute type of 256 in a subset whose end is in doubt",
         withDtd(doubt + "<!ATTLIST x a (" + names(256) + ") #IMPLIED>" + longChoice), nullptr, "a test service"},
        {"an attribute type of 300 names in a subset whose end is in doubt", withDtd(doubt + longType), enumeration,
         ""},
        {"a notation type of 300 names in a subset whose end is in doubt", withDtd(doubt + longNotation), enumeration,
         ""},
        {"an attribute type of 300 names after a default value in a subset whose end is in doubt",
         withDtd(doubt + "<!ATTLIST x b CDATA 'v' a (" + names(300) + ") #IMPLIED>"), enumeration, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.line != nullptr) {
            expectRefused(c.text, c.line);
            // A refused text has no record, so the description of such a case is left empty and
            // not compared.
            continue;
        }
        Read r;
        expectAccepted(c.text, &r);
        if (r.svc != nullptr) {
            // Comparing the text as well shows that the pattern arrived whole and that nothing of
            // the subset slipped into the content.
            EXPECT_EQ(r.ctx()->Description, c.description);
        }
    }
}

// The parser pays for every message it gives, and some forms raise two for each
// byte: a text that is not well-formed is read no further than its first 1000
// messages (the daemon keeps no more than some fifty of them), and the parser
// then says once that the document ends there. A text that is well-formed is read
// to its end, however many warnings it brings.
TEST_F(Reader, ATextNotWellFormedIsReadNoFurtherThanItsFirstThousandMessages)
{
    // Static because the handler has to be a plain function pointer, and a lambda can be passed as
    // one only if it captures nothing.
    static int messages = 0;
    // Replaces the library's own error handler, which stays in force until it is reset at the end.
    // The checks in between do not stop the test, so the reset is reached.
    xmlSetStructuredErrorFunc(nullptr, [](void *, xmlErrorPtr) { messages++; });
    auto repeated = [](const std::string &what, int n) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += what;
        return out;
    };
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // 3000 nameless tags would bring 12000 messages and 3000 control characters at least one each;
    // both stop at 1000, plus the one that says the document ends. The undeclared prefix is only a
    // warning, so there the reading goes on and each of the 3000 elements brings its message.
    struct Case {
        const char *what;
        std::string text;
        bool accepted;
        int messages;
    } cases[] = {
        {"tags without a name (four messages each)", inDescription(repeated("<:", 3000)), false, 1001},
        {"control characters", inDescription(std::string(3000, '\x01')), false, 1001},
        {"a namespace prefix nowhere declared, on 3000 elements", inDescription(repeated("<p:x/>", 3000)), true, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The handler adds to one counter for the whole test, so each case starts again from zero.
        messages = 0;
        Read r;
        strict(c.text, &r);
        EXPECT_EQ(r.svc != nullptr, c.accepted);
        EXPECT_EQ(messages, c.messages);
    }
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// The forms that reach outside the text or blow it up are refused or change
// nothing: none of them brings a file's content into the definition.
TEST_F(Reader, HostileFormsAreRefusedOrHarmless)
{
    // Holds the files the texts try to reach. Each carries a marker, and the check after the
    // reading looks for what both markers have in common.
    kivtest::TempDir dir;
    const std::string secret = dir.write("secret.txt", "MARKER-of-the-file");
    const std::string dtd = dir.write("secret.dtd", "<!ENTITY leak 'MARKER-of-the-dtd'>");
    std::string laughs = "<!ENTITY l0 'lol'>";
    // Each entity refers ten times to the one before it. From three characters in l0, l9 would
    // grow to 3000000000, out of a text of less than a kilobyte.
    for (int i = 1; i < 10; i++)
        laughs += "<!ENTITY l" + std::to_string(i) + " '" + [&] {
            std::string r;
            for (int j = 0; j < 10; j++)
                r += "&l" + std::to_string(i - 1) + ";";
            return r;
        }() + "'>";
    // Three hundred elements inside one another, to see that depth alone does no harm.
    std::string deep;
    for (int i = 0; i < 300; i++)
        deep += "<d>";
    for (int i = 0; i < 300; i++)
        deep += "</d>";
    auto inDescription = [](const std::string &xml) { return edit(baseDef(), "a test service", xml); };
    // No result is given, since a refusal and a harmless reading are both accepted.
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"an external entity", withDtd("<!ENTITY x SYSTEM 'file://" + secret + "'>", inDescription("&x;"))},
        {"an external parameter entity", withDtd("<!ENTITY % p SYSTEM 'file://" + dtd + "'>%p;", inDescription("&leak;"))},
        {"an external subset",
         edit(inDescription("&leak;"), "?>\n", "?>\n<!DOCTYPE sc:ServiceDefinition SYSTEM 'file://" + dtd + "'>")},
        {"an inclusion", inDescription("<xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='file://" + secret
                                       + "' parse='text'/>")},
        {"nested entities", withDtd(laughs, inDescription("&l9;"))},
        {"deep nesting", inDescription(deep)},
        {"invalid UTF-8", inDescription("a\xC3\x28" "b")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Read r;
        strict(c.text, &r);
        // Nothing is left to look at after a refusal, and this counts as passed.
        if (r.svc == nullptr)
            continue;
        EXPECT_EQ(std::string(r.ctx()->Description).find("MARKER"), std::string::npos) << r.ctx()->Description;
        // The text kept with the service is looked at as well, because content drawn into the
        // document could be stored there without showing in the description.
        EXPECT_EQ(std::string(r.svc->xmlText).find("MARKER"), std::string::npos);
        // An expansion let through would be far longer than this, while what is left of a harmless
        // form stays short.
        EXPECT_LT(std::strlen(r.ctx()->Description), 1000u);
    }
}

TEST_F(Reader, AFileReadWithTheRecoverOptionIsLoggedWithItsPath)
{
    kivtest::DaemonLog log;
    Read broken;
    // A bare ampersand is not well-formed XML. It is a likely slip in a file written by hand, and
    // the lenient reader has to keep taking such files.
    lenient(edit(baseDef(), "a test service", "a test & service"), &broken);
    ASSERT_NE(broken.svc, nullptr) << "the file is still read as it always was";
    // The blanks on both sides of the lost ampersand remain, hence two in a row.
    EXPECT_STREQ(broken.ctx()->Description, "a test  service") << "recovery leaves out what it cannot read";
    const std::string line = "loadServiceDefinition(): service definition file <" + conf_.file("def.xml")
        + "> is not well-formed; it was read with the recover option";
    EXPECT_NE(logged(log).find(line), std::string::npos) << logged(log);

    // Collects the second reading apart from the first, whose line would otherwise be found here
    // too.
    kivtest::DaemonLog quiet;
    Read whole;
    lenient(baseDef(), &whole);
    ASSERT_NE(whole.svc, nullptr);
    EXPECT_EQ(logged(quiet).find("not well-formed"), std::string::npos);
}

TEST_F(Reader, ParserMessagesGiveLineAndColumnButNoInputText)
{
    // Puts the daemon's own handlers in place, whose wording is under test. They remain set for
    // the process until the two resets at the end.
    kiv::server::captureXmlErrors();
    // The rest begins inside the start tag, so a case can either close the tag with ">" or add
    // another attribute to it.
    auto variable = [](const std::string &rest) {
        return inActivity("<sc:EnvironmentVariable name=\"PASSWORD\"" + rest + "</sc:EnvironmentVariable>");
    };
    // The library's words of each message, its names, values, entities and
    // characters of the input left out. A client's text with "--" in a comment is
    // refused before it is parsed: the file reader still gives that message.
    struct Case {
        const char *what;
        std::string text;
        const char *message;
        // Set for the cases with a double hyphen in a comment, which are read as a file for the
        // reason given above.
        bool file = false;
    } cases[] = {
        {"a wrong end tag",
         inActivity("<sc:EnvironmentVariable name=\"PASSWORD\">topsecret</sc:EnvironmentVariabl>"),
         "line 22, column 119: Opening and ending tag mismatch: line 22 and\n"},
        {"invalid UTF-8", variable(">top\xC3\x28secret"), "line 22, column 89: Input is not proper UTF-8, indicate encoding !\n"},
        {"an entity's name", variable(">t0p&secretX;y"), "line 22, column 98: Entity not defined\n"},
        {"an element's name", inActivity("<secretElement>"), "line 23, column 32: Opening and ending tag mismatch: line 22 and\n"},
        {"a tag mismatch", inActivity("<sc:secretOpen>v</sc:secretClose>"), "Opening and ending tag mismatch: line 22 and\n"},
        {"an attribute's name", variable(" secretAttribute>v"), "Specification mandates value for attribute\n"},
        {"an attribute's value", inActivity("<sc:Rlimit xml:space=\"secret\">1</sc:Rlimi>"), "line 22, column 75: Invalid value for xml:space : or expected\n"},
        {"a namespace's value", inActivity("<sc:Rlimit xmlns:p=\"secret value\">1</sc:Rlimi>"), "is not a valid URI\n"},
        {"a control character", variable(">top\x01secret"), "PCDATA invalid Char value\n"},
        {"a character reference", variable(">top&#1;secret"), "xmlParseCharRef: invalid xmlChar value\n"},
        {"a comment", inActivity("<!-- secret -- more -->"), "Double hyphen within comment: <!--\n", true},
        {"a comment cut short", inActivity("<!-- secret" + std::string(60, 'z') + " -- more -->"),
         "Double hyphen within comment: <!--\n", true},
        {"an encoding", edit(baseDef(), "UTF-8", "secret-code"), "line 1, column 43: Unsupported encoding\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::DaemonLog log;
        Read r;
        // The file reader may still accept the text with the recover option, so a null record is
        // expected of the strict reader only.
        if (c.file) {
            lenient(c.text, &r);
        } else {
            strict(c.text, &r);
            EXPECT_EQ(r.svc, nullptr);
        }
        std::string all = log.text();
        // The two readers announce the failure in different words, and the parser's message has to
        // appear together with that line.
        const char *line = c.file ? "is not well-formed; it was read with the recover option"
                                  : "LIBXML2 fail to parse service definition string";
        EXPECT_NE(all.find(line), std::string::npos) << all;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        // Each text has this word in the spot its message is about, be it a name, a value or a
        // comment, so one search serves them all.
        EXPECT_EQ(all.find("secret"), std::string::npos) << all;
        // For invalid UTF-8 the library's own message lists the bytes it stumbled on. They are
        // input as well and must be left out.
        EXPECT_EQ(all.find("0xC3"), std::string::npos) << all;
    }
    // Both the structured and the generic handler go back to the library's defaults, so a later
    // test does not run with the ones installed here.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

}  // namespace
