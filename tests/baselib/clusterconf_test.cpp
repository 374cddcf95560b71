// The cluster configuration file: administrators, parameters, the Host and
// ResourceMap sections, the negative host notation, and the search for the cluster
// that lists the local host.
#include "baselib/clusterconf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "baselib/conflines.h"
#include "baselib/params.h"
#include "baselib/restable.h"
#include "baselib/sharedconf.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/conf_support.h"
#include "tests/support/fakeresolver.h"
#include "tests/support/support.h"

namespace {

namespace cl = kiv::cluster;
using kiv::sharedInfo;

using kivtest::at;
using kivtest::fixtureText;

// Only the lines of the log that contain the text.
std::string linesWith(const std::string &log, const std::string &text)
{
    // Each kept line gets its newline back, which getline strips, so expected texts must end in
    // one.
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos)
            out += line + "\n";
    }
    return out;
}

// A two-member group "staff"; every other name is no group.
struct group *fakeGroup(const char *name)
{
    // Static, because the caller uses the returned record after this function has ended. The names
    // are arrays since the fields of struct group point to non-const char.
    static char gname[] = "staff";
    static char m1[] = "u1", m2[] = "u2";
    static char *members[] = {m1, m2, nullptr};
    static struct group g{};
    if (strcmp(name, "staff") != 0)
        return nullptr;
    g.gr_name = gname;
    g.gr_mem = members;
    return &g;
}

// The fixture's hosts file in KIV_CONFDIR, where the name service reads it once per
// process when the library starts.
struct HostsFile {
    HostsFile()
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the next member is constructed.
        std::ofstream(kivtest::baseConfDir() + "/hosts") << fixtureText("cluster.hosts");
    }
};

// The hosts of the fixture's hosts file, every other name unknown; the shared
// configuration of the fixture read.
struct Cluster : testing::Test {
    // Members are constructed in this order, so the hosts file exists before anything below it is
    // set up.
    HostsFile hostsFile;
    kivtest::FakeResolver resolver;
    kivtest::ParamGuard params;
    kivtest::TempDir dir;
    kivtest::EnvGuard env;
    // The lookup is a global function pointer. It is remembered here and put back in TearDown, so
    // that fakeGroup does not reach tests of other fixtures.
    struct group *(*savedGroups)(const char *) = cl::groupByName;

    void SetUp() override
    {
        cl::groupByName = fakeGroup;
        readShared(fixtureText("cluster.shared"));
    }
    void TearDown() override
    {
        cl::groupByName = savedGroups;
        free4words();
    }
    // Also called in the middle of a test to bring the resource table back to the fixture's state.
    // It returns void because ASSERT_NE needs that, and a failure here does not by itself stop the
    // caller.
    void readShared(const std::string &text)
    {
        std::string path = dir.write("qrm.shared", text);
        kivtest::StderrCapture quiet;
        ASSERT_NE(vq_readshared(path.c_str()), nullptr);
    }

    // What one read left behind: the file's path for the expected messages, the record or null,
    // the error number and the log texts.
    struct Read {
        std::string path;
        clusterConf *conf = nullptr;
        int err = 0;
        std::string log;
    };
    // Writes the text to a file and reads it with stderr captured. Calls that keep the default
    // name overwrite the same file, so a test that needs distinct messages passes names of its
    // own.
    Read read(const std::string &text, int adminFlag = 1, const std::string &name = "cluster")
    {
        Read r;
        r.path = dir.write(name, text);
        kivtest::StderrCapture cap;
        r.conf = vq_readcluster_ex(r.path.c_str(), &sharedInfo, adminFlag);
        // Taken right after the read, before fetching the log can change it.
        r.err = vqerrno;
        r.log = kivtest::baseLogTexts(cap.take());
        return r;
    }
    // Keeps the fixture's own name for the file, so messages show it as the last part of the path.
    Read readFixture(const char *name) { return read(fixtureText(name), 1, name); }
};

// A file with the administrator sections and the body given.
std::string withAdmins(const std::string &body)
{
    return "Begin ClusterManager\nMANAGER = c\nEnd ClusterManager\n" + body;
}

// Each row must bring its own newline, because "End Host" is appended straight after the rows.
std::string hostSection(const std::string &keyLine, const std::string &rows)
{
    return "Begin Host\n" + keyLine + "\n" + rows + "End Host\n";
}

// Reads the global record that the last read filled, not a particular result, so call it before
// reading another file. An entry looks like "root/0", and an id of -1 marks a name without one.
std::vector<std::string> admins()
{
    std::vector<std::string> out;
    for (int i = 0; i < cl::clinfo.nAdmins; i++)
        out.push_back(std::string(cl::clinfo.admins[i]) + "/" + std::to_string(cl::clinfo.adminIds[i]));
    return out;
}

// Keeps the order of the array, which is the order in which hosts were first defined.
std::vector<std::string> hostNames(const clusterConf *conf)
{
    std::vector<std::string> out;
    for (int i = 0; i < conf->numHosts; i++)
        out.emplace_back(conf->hosts[i].hostName);
    return out;
}

// The comparison is exact, and the record holds short names in lower case: a row for hostA is
// found as "hosta". The result points into the record's array and is null for an unknown name.
const hostInfo *host(const clusterConf *conf, const char *name)
{
    for (int i = 0; i < conf->numHosts; i++) {
        if (strcmp(conf->hosts[i].hostName, name) == 0)
            return &conf->hosts[i];
    }
    return nullptr;
}

std::vector<std::string> resources(const hostInfo *h)
{
    return std::vector<std::string>(h->resources, h->resources + h->nRes);
}

// Each shared resource as "name: value@[host host] ...", an empty value shown as "".
std::vector<std::string> shared(const clusterConf *conf)
{
    // One string per entry, not per resource, so a name can occur several times. An entry with 10
    // on hostA and 5 on hostB and hostC reads "licA: 10@[hostA] 5@[hostB hostC]".
    std::vector<std::string> out;
    for (int i = 0; i < conf->numShareRes; i++) {
        const sharedResource &r = conf->shareRes[i];
        std::string s = std::string(r.resourceName) + ":";
        for (int j = 0; j < r.nInstances; j++) {
            s += std::string(" ") + r.instances[j].value + "@[";
            for (int k = 0; k < r.instances[j].nHosts; k++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
                s += (k > 0 ? " " : "") + std::string(r.instances[j].hostList[k]);
#pragma GCC diagnostic pop
            s += "]";
        }
        out.push_back(s);
    }
    return out;
}

// Gives -1 for an undefined resource. That value has all bits set, so rule it out before masking
// the result.
int flagsOf(const char *resource)
{
    int i = resNameDefined(resource);
    return i >= 0 ? sharedInfo.resTable[i].flags : -1;
}

// A float cannot hold 2147483647 and rounds it to 2147483648, so this is the value a threshold set
// to the largest int compares equal to. The two minima are powers of two and exact.
constexpr float kIntMax = 2147483648.0f;
constexpr float kIntMin = -2147483648.0f;
constexpr float kLongMin = -9223372036854775808.0f;

}  // namespace

TEST_F(Cluster, FullFileOfTheFirstCluster)
{
    // The zone is fixed so that the result does not depend on the machine's setting, and tzset
    // makes the C library take up the new value.
    env.set("TZ", "UTC");
    tzset();
    Read r = readFixture("kiv.cluster.c1");
    ASSERT_NE(r.conf, nullptr) << r.log;
    EXPECT_EQ(r.conf->clinfo, &cl::clinfo);
    EXPECT_EQ(admins(), (std::vector<std::string>{"c/-1", "a/-1", "b/-1"}));
    // hostD's only window is bad: that row alone is refused. The range appends the two
    // hosts not defined yet; vn1 is a virtual node and resolves nowhere.
    EXPECT_EQ(hostNames(r.conf), (std::vector<std::string>{"hosta", "hostb", "hostc", "node2",
                                                           "node1", "node3", "vn1"}));
    // The expected messages hold {F} where the path goes, as the file lies in a temporary
    // directory. The calls to at() fill it in.
    std::string F = r.path;
    EXPECT_EQ(r.log,
              at("6 do_Hosts: {F}(24): value for threshold ut <85.00> is greater than 1, "
                 "assumming < 85.0%>\n"
                 "3 do_Hosts: {F}(25): Resource <linux> multiply specified for host hostB in "
                 "section host. Ignored.\n"
                 "3 Bad time expression in Host\n"
                 "3 File {F} section Host at line 26: Bad time expression <25-26>; ignored.\n"
                 "3 do_Hosts: validWindow() failed. Bad syntax in qrm.conf.\n"
                 "3 do_Hosts: {F}(27): boolean resource <fs> cannot have value <1>; ignoring "
                 "the value\n"
                 "4 addHost: {F}(29): host <node2> redefined, using previous definition\n",
                 F));

    const hostInfo *a = host(r.conf, "hosta");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->hostModel, "m1");
    EXPECT_STREQ(a->hostType, "X86_64");
    EXPECT_EQ(a->nDisks, 4);
    EXPECT_EQ(a->rexPriority, 3);
    EXPECT_EQ(a->isServer, 1);
    EXPECT_STREQ(a->windows, "13-22");
    // Only resources without a value appear here. The licA of this host has the value 3 and is
    // found in the shared list below instead.
    EXPECT_EQ(resources(a), (std::vector<std::string>{"fs", "linux"}));
    // r15s r1m r15m ut pg io ls it tmp swp mem, then the dynamic scratch (decreasing).
    ASSERT_EQ(a->numIndx, 12);
    // Columns not given hold the extreme that the load cannot pass: the maximum for indices that
    // grow with load, a minimum for those that shrink. The 0.85 at index 3 is the 85.00 of the
    // file, taken as a percentage and logged above.
    std::vector<float> expected = {kIntMax, 3.5f, kIntMax, 0.85f, kIntMax, kIntMax, kIntMax,
                                   kIntMax, kLongMin, kLongMin, kLongMin, 10.0f};
    EXPECT_EQ(std::vector<float>(a->busyThreshold, a->busyThreshold + 12), expected);

    const hostInfo *b = host(r.conf, "hostb");
    EXPECT_EQ(b->nDisks, 0);
    EXPECT_EQ(b->isServer, 0);
    // A host without windows has a null pointer, not an empty string.
    EXPECT_EQ(b->windows, nullptr);
    EXPECT_EQ(b->busyThreshold[3], 0.5f);
    EXPECT_EQ(b->busyThreshold[8], 5.0f);
    // An unset threshold of the external scratch index is the int minimum, while the built-in tmp,
    // swp and mem use the long minimum.
    EXPECT_EQ(b->busyThreshold[11], kIntMin);
    EXPECT_EQ(resources(b), (std::vector<std::string>{"linux", "fs"}));

    // node2 keeps its own row; node1 and node3 get the range's, each with its own copies.
    const hostInfo *n1 = host(r.conf, "node1");
    const hostInfo *n2 = host(r.conf, "node2");
    const hostInfo *n3 = host(r.conf, "node3");
    EXPECT_STREQ(n2->hostModel, "m1");
    EXPECT_EQ(n2->nDisks, 1);
    for (const hostInfo *n : {n1, n3}) {
        EXPECT_STREQ(n->hostModel, "m2");
        EXPECT_STREQ(n->hostType, "SPARC");
        EXPECT_EQ(n->nDisks, 8);
        EXPECT_EQ(n->busyThreshold[1], 2.0f);
        EXPECT_STREQ(n->windows, "1:8:00-5:17:00");
    }
    // These compare addresses, not text. Hosts made from one range row must not share strings or
    // arrays, or changing or freeing those of one host would damage the other.
    EXPECT_NE(n1->hostModel, n3->hostModel);
    EXPECT_NE(n1->busyThreshold, n3->busyThreshold);
    EXPECT_NE(n1->windows, n3->windows);

    const hostInfo *v = host(r.conf, "vn1");
    // An empty ND or SERVER value reads as 0.
    EXPECT_EQ(v->nDisks, 0);
    EXPECT_EQ(v->isServer, 0);
    EXPECT_EQ(resources(v), std::vector<std::string>{"vnode"});
    EXPECT_EQ(host(r.conf, "hostc")->busyThreshold[11], kIntMin);

    // Host resources with values, then the ResourceMap rows.
    EXPECT_EQ(shared(r.conf), (std::vector<std::string>{
                                  "licA: 3@[hosta]",
                                  "scratch: @[hostc]",
                                  "licA: 5@[node1]",
                                  "licA: 5@[node3]",
                                  "licA: 10@[hostA] 5@[hostB hostC]",
                                  "scratch: @[hostA hostB] @[hostC]",
                              }));
    EXPECT_EQ(flagsOf("licA") & (kiv::shared::kResGlobal | kiv::shared::kResShared),
              kiv::shared::kResShared);
}

TEST_F(Cluster, AdministratorSectionsInEitherOrder)
{
    // Administrator c stands in both sections. Whichever comes first, the manager heads the list
    // and c is not listed twice, so both orders give c, a, b without any message.
    const std::string admins1 = "Begin ClusterAdmins\nADMINISTRATORS\n(a b c)\nEnd ClusterAdmins\n";
    const std::string manager = "Begin ClusterManager\nMANAGER = c\nEnd ClusterManager\n";
    const std::string hosts = hostSection("HOSTNAME MODEL TYPE RESOURCES", "hostA m1 X86_64 -\n");
    for (const std::string &text : {admins1 + manager + hosts, manager + admins1 + hosts}) {
        Read r = read(text);
        ASSERT_NE(r.conf, nullptr) << r.log;
        EXPECT_EQ(admins(), (std::vector<std::string>{"c/-1", "a/-1", "b/-1"}));
        EXPECT_EQ(r.log, "");
    }
    // The other cluster's file has the sections the other way round and vertical.
    Read c2 = readFixture("qrm.cluster.c2");
    ASSERT_NE(c2.conf, nullptr) << c2.log;
    EXPECT_EQ(admins(), (std::vector<std::string>{"c/-1", "a/-1", "b/-1"}));
}

TEST_F(Cluster, AdministratorWords)
{
    const std::string hosts = hostSection("HOSTNAME MODEL TYPE RESOURCES", "hostA m1 X86_64 -\n");
    // With the flag a group stands for its members; a word that is neither user nor
    // group is kept without an id.
    Read r = read("Begin ClusterAdmins\nADMINISTRATORS = (root staff ghost u2)\nEnd ClusterAdmins\n" +
                  hosts);
    ASSERT_NE(r.conf, nullptr) << r.log;
    // The group is replaced by its members at its own place in the list, so u1 and u2 come before
    // ghost. The u2 written out at the end is then a duplicate and is dropped with a message.
    EXPECT_EQ(admins(), (std::vector<std::string>{"root/0", "u1/-1", "u2/-1", "ghost/-1"}));
    EXPECT_EQ(linesWith(r.log, "Duplicate"),
              "4 putInLists: Duplicate user name <u2> for QRM administrator; ignored\n");
    // With the flag at 0 the group is not looked up, and its name is kept as a plain word without
    // an id.
    Read plain = read("Begin ClusterAdmins\nADMINISTRATORS = (staff)\nEnd ClusterAdmins\n" + hosts, 0);
    ASSERT_NE(plain.conf, nullptr);
    EXPECT_EQ(admins(), std::vector<std::string>{"staff/-1"});

    // In these files the one administrator section is refused, so there is no record even though
    // the host section is good. The number in each message is the line where reading gave up.
    struct Case {
        const char *text;
        const char *log;
    } refused[] = {
        {"Begin ClusterAdmins\nADMINISTRATORS\na b\nEnd ClusterAdmins\n",
         "3 do_Manager: {F}(3): values do not match keys for section clusteradmins, ignoring "
         "section\n"},
        {"Begin ClusterAdmins\nADMINS\n(a)\nEnd ClusterAdmins\n",
         "3 do_Manager: {F}(2): keyword line format error for section clusteradmins, ignoring "
         "section\n"},
        {"Begin ClusterManager\nMANAGER\n()\nEnd ClusterManager\n",
         "3 getClusAdmins: {F}(3): No valid user for section clustermanager: \n"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.text);
        Read bad = read(std::string(c.text) + hosts);
        EXPECT_EQ(bad.conf, nullptr);
        EXPECT_EQ(bad.log, at(c.log, bad.path));
    }
    // A failing second section does not spoil a good first one, and a second section
    // of a kind is skipped.
    Read second = read("Begin ClusterManager\nMANAGER = m\nEnd ClusterManager\n"
                       "Begin ClusterAdmins\nADMINISTRATORS\na b\nEnd ClusterAdmins\n"
                       "Begin ClusterManager\nMANAGER = x\nEnd ClusterManager\n" + hosts);
    ASSERT_NE(second.conf, nullptr) << second.log;
    EXPECT_EQ(admins(), std::vector<std::string>{"m/-1"});
    EXPECT_EQ(linesWith(second.log, "More than one"),
              at("3 vq_readcluster: {F}(8): More than one ClusterManager section defined; "
                 "ignored.\n",
                 second.path));
}

TEST_F(Cluster, WhatMakesAFileGood)
{
    const std::string hosts = hostSection("HOSTNAME MODEL TYPE RESOURCES", "hostA m1 X86_64 -\n");
    // The key and its value stand on separate lines here, where this section requires "KEY =
    // value". That is enough to spoil the whole file.
    const std::string vertical = "Begin Parameters\nEXINTERVAL\n15\nEnd Parameters\n";
    // The field record tells whether the read returns a record and hosts how many hosts were
    // parsed. They are separate because a refused file can still have had its hosts read. A null
    // log leaves the text to a check after the loop.
    struct Case {
        std::string text;
        int flag;
        bool record;
        int hosts;
        const char *log;  // lines of the log with a message number of the reader
    } cases[] = {
        {hosts, 1, false, 1, "3 vq_readcluster: {F}(4): ClusterAdmins section missing or not valid\n"},
        {hosts, 0, true, 1, ""},
        {withAdmins(""), 1, true, 0, "3 vq_readcluster: {F}(3): No hosts configured.\n"},
        {withAdmins(vertical + hosts), 1, false, 1,
         "3 do_Clparams: {F}(5): vertical section not supported, ignoring section\n"},
        // A bad file gives null even without hosts; 5104 is still logged.
        {withAdmins(vertical), 1, false, 0,
         "3 do_Clparams: {F}(5): vertical section not supported, ignoring section\n"
         "3 vq_readcluster: {F}(7): No hosts configured.\n"},
        {withAdmins("Begin Parameters\nEXINTERVAL = 15\nMYSTERY = 1\nEnd Parameters\n" + hosts), 1,
         true, 1, nullptr},
        {withAdmins("Begin RemoteClusters\nanything\nEnd RemoteClusters\nBegin Foo\nx\nEnd Foo\n"
                    "Begin\nEnd\n" + hosts),
         1, true, 1,
         "3 vq_readcluster {F}(7): Invalid section name Foo, ignoring section\n"
         "3 vq_readcluster: {F}(10): Keyword expected after Begin. Ignoring section\n"
         "3 {F}(11): Section ended without section name, ignored\n"},
        {withAdmins("Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA m1 X86_64 -\n"), 1, true, 1,
         "3 do_Hosts: {F}(6): Premature EOF in section host\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A file of its own, so that no line repeats the case before.
        Read r = read(c.text, c.flag, "cluster" + std::to_string(n++));
        EXPECT_EQ(r.conf != nullptr, c.record);
        // The global record is inspected instead of r.conf, because it is there even when the read
        // returned null.
        ASSERT_NE(cl::cConf, nullptr);
        EXPECT_EQ(cl::cConf->numHosts, c.hosts);
        if (c.log != nullptr) {
            EXPECT_EQ(r.log, at(c.log, r.path));
        }
    }
    // Index 5 is the case with the MYSTERY parameter, so inserting a case before it means changing
    // the number. The file is named "cluster" here and "cluster5" in the loop, so its message is
    // not a repeat.
    Read unknownKey = read(cases[5].text);
    EXPECT_NE(linesWith(unknownKey.log, "MYSTERY"), "");

    vqerrno = 0;
    EXPECT_EQ(vq_readcluster(dir.file("none").c_str(), &sharedInfo), nullptr);
    EXPECT_EQ(vqerrno, 80);
    // The capture starts after the read of the absent file, so the text compared below covers just
    // the two null arguments.
    kivtest::StderrCapture cap;
    EXPECT_EQ(vq_readcluster(nullptr, &sharedInfo), nullptr);
    EXPECT_EQ(vqerrno, 80);
    EXPECT_EQ(vq_readcluster(dir.file("none").c_str(), nullptr), nullptr);
    EXPECT_EQ(vqerrno, 80);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 vq_readcluster: filename is NULL\n3 vq_readcluster: QRM information is NULL\n");
}

TEST_F(Cluster, HostKeyLines)
{
    struct Case {
        std::string keyLine;
        const char *log;
    } cases[] = {
        {"HOSTNAME MODEL RESOURCES",
         "3 do_Hosts: {F}(5): keyword line: key TYPE is missing in section host, ignoring "
         "section\n"},
        {"HOSTNAME MODEL TYPE RESOURCES COLOUR",
         "3 do_Hosts: {F}(5): keyword line format error for section host, ignoring section\n"},
        {"HOSTNAME = hostA",
         "3 do_Hosts: File {F} at line 5: Horizontal host section not implemented yet; use "
         "vertical format; section ignored\n"},
        {"End Host", "3 do_Hosts: {F}(5): empty host section\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyLine);
        Read r = read(withAdmins(hostSection(c.keyLine, "hostA m1 X86_64 -\n")));
        EXPECT_EQ(r.conf, nullptr);
        EXPECT_EQ(cl::cConf->numHosts, 0);
        // Filtered, because a file left without hosts also logs messages from the reader itself.
        EXPECT_EQ(linesWith(r.log, "do_Hosts"), at(c.log, r.path));
    }
    // The columns contradict each other on purpose. hostA has R 0 and SERVER 1 and must come out
    // as a server; hostB has R 1 and an empty SERVER and must not.
    Read both = read(withAdmins(hostSection("HOSTNAME MODEL TYPE RESOURCES R SERVER",
                                            "hostA m1 X86_64 - 0 1\nhostB m1 X86_64 - 1 -\n"
                                            "hostC m1 X86_64 - 0 -\n")));
    ASSERT_NE(both.conf, nullptr);
    EXPECT_EQ(both.log, at("4 do_Hosts: {F}(5): keyword line: conflicting keyword definition: "
                           "you cannot define both 'R' and 'SERVER'. 'R' ignored\n",
                           both.path));
    EXPECT_EQ(host(both.conf, "hosta")->isServer, 1);
    EXPECT_EQ(host(both.conf, "hostb")->isServer, 0);
    // On its own the R column does count: its 0 makes hostA no server, where a section with
    // neither column would give 1.
    Read older = read(withAdmins(hostSection("HOSTNAME MODEL TYPE RESOURCES R", "hostA m1 X86_64 - 0\n")));
    EXPECT_EQ(host(older.conf, "hosta")->isServer, 0);
}

TEST_F(Cluster, RefusedHostRowsLeaveTheSectionGoing)
{
    std::string longName(256, 'h');
    Read r = read(withAdmins(hostSection(
        "HOSTNAME MODEL TYPE RESOURCES",
        "nosuch m1 X86_64 -\n" + longName + " m1 X86_64 -\nhostC m1\nnode[3-1] m1 X86_64 -\n"
        "node[1-4] m1 X86_64 -\nhostA m1 X86_64 -\nHOSTA m2 SPARC -\n"
        "hostB m1 X86_64 (x=a@b !fs)\n")));
    ASSERT_NE(r.conf, nullptr) << r.log;
    // The host hostC is absent because its row has two values for four keys. HOSTA is the same
    // host as hostA regardless of case, so its second row changes nothing.
    EXPECT_EQ(hostNames(r.conf),
              (std::vector<std::string>{"node1", "node2", "node3", "hosta", "hostb"}));
    EXPECT_EQ(r.log,
              at("3 do_Hosts: {F}(6): Invalid hostname nosuch in section host. Ignoring host\n"
                 "3 do_Hosts: {F}(7): too long host name, ignored.\n"
                 "3 do_Hosts: {F}(8): values do not match keys for section host, ignoring line\n"
                 "3 do_Hosts: {F}(9): Invalid hostname node[3-1] in section host. Ignoring host\n"
                 "3 do_Hosts: {F}(10): Invalid hostname node4 in section host. Ignoring host\n"
                 "4 addHost: {F}(12): host <hosta> redefined, using previous definition\n"
                 "3 do_Hosts: {F}(13): character \"@\", \"[\", and \"]\" are not allowed in <a@b> "
                 "of resource <x>; ignoring the resource\n",
                 r.path));
    // The resource x is refused for the @ in its value, but the rest of the list is still read.
    EXPECT_EQ(resources(host(r.conf, "hostb")), std::vector<std::string>{"!fs"});
}

TEST_F(Cluster, HostArrayGrowsPastItsFirstCapacity)
{
    // The rows carry the resource vnode, so the 70 made-up names are accepted although the
    // resolver does not know them.
    std::string rows;
    for (int i = 0; i < 70; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        rows += "v" + std::to_string(i) + " m1 X86_64 (vnode)\n";
#pragma GCC diagnostic pop
    Read r = read(withAdmins(hostSection("HOSTNAME MODEL TYPE RESOURCES", rows)));
    ASSERT_NE(r.conf, nullptr) << r.log;
    ASSERT_EQ(r.conf->numHosts, 70);
    // One entry from the middle and the last one show that names survive when the array is
    // enlarged.
    EXPECT_STREQ(r.conf->hosts[32].hostName, "v32");
    EXPECT_STREQ(r.conf->hosts[69].hostName, "v69");
    // Without ND and SERVER columns.
    EXPECT_EQ(r.conf->hosts[0].nDisks, 2147483647);
    // Without the column a host counts as a server, unlike an empty value in an existing SERVER
    // column, which reads as 0.
    EXPECT_EQ(r.conf->hosts[0].isServer, 1);
    // The next read starts from an empty record.
    Read again = read(withAdmins(hostSection("HOSTNAME MODEL TYPE RESOURCES", "hostC m1 X86_64 -\n")));
    EXPECT_EQ(hostNames(again.conf), std::vector<std::string>{"hostc"});
    // None of the 70 hosts and no shared resource of the previous read may remain.
    EXPECT_EQ(again.conf->numShareRes, 0);
}

TEST_F(Cluster, ResourceMapRows)
{
    const std::string hosts = hostSection("HOSTNAME MODEL TYPE RESOURCES",
                                          "hostA m1 X86_64 -\nhostB m1 X86_64 -\nhostC m1 X86_64 -\n");
    // Two rules explain most rows. The static licA needs a value before the @, while the dynamic
    // scratch drops one with a message. Hosts listed by name stay as written, but "all" is
    // expanded from the host records, so "[all ~hostB]" becomes "[hosta hostc]" in lower case.
    struct Case {
        const char *name;
        const char *location;
        std::vector<std::string> entries;
        int sharedFlag;  // the resource's global and shared flags afterwards
        const char *log;  // "{L}" the row's line
    } cases[] = {
        {"scratch", "([hostA hostB] [hostC])", {"scratch: @[hostA hostB] @[hostC]"}, 8, ""},
        {"licA", "(10@[hostA] 5@[hostB hostC])", {"licA: 10@[hostA] 5@[hostB hostC]"}, 8, ""},
        // No instance at all: the resource stays global.
        {"licA", "([hostA])", {}, 4,
         "3 addResourceMap: {F}({L}): Value must be defined for static resource; ignoring "
         "resource <licA>, instance <[hostA]>\n"
         "3 checkAndAddResourceMap(): {F}({L}): addResourceMap() failed for resource <licA>; "
         "ignoring line\n"},
        {"licA", "([all ~hostB])", {}, 4,
         "3 addResourceMap: {F}({L}): Value must be defined for static resource; ignoring "
         "resource <licA>, instance <[hosta hostc]>\n"
         "3 checkAndAddResourceMap(): {F}({L}): addResourceMap() failed for resource <licA>; "
         "ignoring line\n"},
        {"scratch", "([all ~hostB])", {"scratch: @[hosta hostc]"}, 8, ""},
        {"licA", "(7@[all ~HOSTA ~hostc])", {"licA: 7@[hostb]"}, 8, ""},
        {"scratch", "3@[hostA]", {"scratch: @[hostA]"}, 8,
         "3 addResourceMap: {F}({L}): Value <3> ignored for dynamic resource <scratch>, instance "
         "<3@[hostA]>\n"},
        {"licA", "!", {"licA: @[!]"}, 8, ""},
        {"licA", "(2 [hostA])", {}, 4,
         "3 addResourceMap: {F}({L}): Bad character <h> in instance; ignoring\n"
         "3 addResourceMap: {F}({L}): No <[>  for instance in <2 [hostA]>; ignoring\n"
         "3 checkAndAddResourceMap(): {F}({L}): addResourceMap() failed for resource <licA>; "
         "ignoring line\n"},
        {"licA", "([[hostA])", {}, 4,
         "3 addResourceMap: {F}({L}): number of '[' is not match that of ']' in <[[hostA]> for "
         "resource <licA>; ignoring\n"
         "3 checkAndAddResourceMap(): {F}({L}): addResourceMap() failed for resource <licA>; "
         "ignoring line\n"},
        {"scratch", "([all ~hostA ~hostB ~hostC])", {}, 4,
         "4 checkAndAddResourceMap(): {F}({L}): convertNegNotation_: all the hosts are to be "
         "excluded [] !\n"
         "3 addResourceMap: {F}({L}): parseHostList() failed; ignoring the instance <[]>\n"
         "3 checkAndAddResourceMap(): {F}({L}): addResourceMap() failed for resource <scratch>; "
         "ignoring line\n"},
        // Parsed as written.
        {"scratch", "([all ~-x])", {"scratch: @[all ~-x]"}, 8,
         "4 checkAndAddResourceMap(): {F}({L}): convertNegNotation_: Wrong syntax '[all ~-x]'\n"},
        {"mem", "([hostA])", {}, 4,
         "3 checkAndAddResourceMap(): {F}({L}): Built-in resource mem can't be redefined as shared "
         "resource here. Ignoring line\n"},
        {"nosuch", "([hostA])", {}, -1,
         "3 checkAndAddResourceMap(): {F}({L}): Resource name <nosuch> is not defined; ignoring "
         "line\n"},
        {"licA", "-", {}, 4,
         "3 checkAndAddResourceMap(): {F}({L}): No LOCATION specified for resource <licA>; "
         "ignoring the line\n"},
        {"nprocs", "([hostA])", {}, 4,
         "4 checkAndAddResourceMap(): {F}({L}): Resource <nprocs> is already specified as a "
         "predefined external resource in qrm.conf or kiv.conf with the parameter "
         "KIV_PREDEFINED_RESOURCES; ignoring resource <nprocs> as a shared resource\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.location);
        // A mapped resource changes its flag from global to shared in the common table. Reading
        // the shared file again undoes that, so each case starts with a global resource.
        readShared(fixtureText("cluster.shared"));
        std::string text = withAdmins(hosts + "Begin ResourceMap\nRESOURCENAME LOCATION\n" + c.name +
                                      " " + c.location + "\nEnd ResourceMap\n");
        Read r = read(text);
        // A refused row does not make the file bad: the record comes back even when no entry was
        // added.
        ASSERT_NE(r.conf, nullptr) << r.log;
        EXPECT_EQ(shared(r.conf), c.entries);
        std::string log = at(c.log, r.path);
        // Replaces each {L} with the row's line, 12. The loop ends because the replacement does
        // not contain the pattern.
        for (size_t p; (p = log.find("{L}")) != std::string::npos;)
            log.replace(p, 3, "12");
        EXPECT_EQ(r.log, log);
        // The case with -1 names an undefined resource, which has no flags to look at.
        if (c.sharedFlag >= 0) {
            EXPECT_EQ(flagsOf(c.name) & (kiv::shared::kResGlobal | kiv::shared::kResShared),
                      c.sharedFlag);
        }
    }
}

TEST_F(Cluster, ResourceMapSections)
{
    struct Case {
        std::string section;
        bool record;
        const char *log;
    } cases[] = {
        {"Begin ResourceMap\nEnd ResourceMap\n", false,
         "4 doResourceMap: {F}(9): Empty resourceMap, no keywords or resources defined.\n"},
        {"Begin ResourceMap\nRESOURCENAME LOCATION VALUE\nEnd ResourceMap\n", false,
         "3 doResourceMap: {F}(9): keyword line format error for section resource, ignoring "
         "section\n"},
        {"Begin ResourceMap\nRESOURCENAME = licA\nEnd ResourceMap\n", false,
         "3 doResourceMap: File {F} at line 9: Horizontal resource section not implemented yet; use "
         "vertical format; section ignored\n"},
        {"Begin ResourceMap\nLOCATION RESOURCENAME\n([hostA]) scratch extra\n([hostB]) scratch\n"
         "End ResourceMap\n",
         true,
         "3 doResourceMap: {F}(10): values do not match keys for resourceMap section, ignoring "
         "line\n"},
        // Cut short by the end of the file: the rows read stay.
        {"Begin ResourceMap\nRESOURCENAME LOCATION\nscratch ([hostB])\n", true,
         "3 doResourceMap: {F}(10): Premature EOF in section resourceMap\n"},
    };
    const std::string hosts = hostSection("HOSTNAME MODEL TYPE RESOURCES", "hostB m1 X86_64 -\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        Read r = read(withAdmins(hosts + c.section));
        EXPECT_EQ(r.conf != nullptr, c.record);
        EXPECT_EQ(linesWith(r.log, "doResourceMap"), at(c.log, r.path));
        if (c.record) {
            // Both good cases end with this one entry. In the first, the columns are swapped and
            // the values follow the key line's order, while the row with the extra word is
            // skipped.
            EXPECT_EQ(shared(r.conf), std::vector<std::string>{"scratch: @[hostB]"});
        }
    }
}

TEST_F(Cluster, NegativeNotation)
{
    // Just the first host has a domain, so the cases show a short name matching a long one.
    char a[] = "hostA.example.com", b[] = "hostB", c[] = "hostC";
    // The field left is the number of hosts that remain, or -1 for wrong syntax. From three hosts
    // "[all ~hostA ~nosuch]" leaves 2, as nosuch matches none but is still listed as excluded.
    // Only a bracket with "all" in it is rewritten: xx disappears there, and "3@[hostA]" stays as
    // it is.
    struct Case {
        const char *location;
        int left;
        const char *rewritten;
        std::vector<std::string> excluded;
    } cases[] = {
        // A short excluded name drops the host's long name.
        {"[all ~hostA ~nosuch]", 2, "[hostB hostC]", {"hostA", "nosuch"}},
        {"5@[xx all ~hostB] 3@[hostA]", 2, "5@[hostA.example.com hostC] 3@[hostA]", {"hostB"}},
        {"[all ~hostA ~hostB ~hostC]", 0, "[]", {"hostA", "hostB", "hostC"}},
        {"[everything ~hostA]", -1, nullptr, {}},
        {"[all ~.x]", -1, nullptr, {}},
        {"[all ~hostA", -1, nullptr, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.location);
        char *hosts[] = {strdup(a), strdup(b), strdup(c)};
        // The call takes the address of this pointer and may put another string in its place, so
        // the text must be on the heap. The test frees whatever the pointer holds afterwards.
        char *location = strdup(k.location);
        char **excluded = nullptr;
        int nExcluded = 0;
        EXPECT_EQ(convertNegNotation_(&location, 3, hosts, &excluded, &nExcluded), k.left);
        // On wrong syntax the location must come back unchanged, with nothing in the excluded
        // list.
        EXPECT_STREQ(location, k.rewritten != nullptr ? k.rewritten : k.location);
        EXPECT_EQ(std::vector<std::string>(excluded, excluded + nExcluded), k.excluded);
        // The excluded list belongs to the caller. After a refusal this is called with the count
        // still at 0.
        freeSA_(excluded, nExcluded);
        for (char *h : hosts)
            free(h);
        free(location);
    }
    // With no hosts at all "all" expands to nothing, giving 0 and an empty bracket and not the -1
    // of an error. The output pointers may be null when the excluded names are not wanted.
    char *location = strdup("[all ~x]");
    EXPECT_EQ(convertNegNotation_(&location, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(location, "[]");
    free(location);
}

// tlu predefined before the library first looks at KIV_PREDEFINED_RESOURCES.
struct PredefinedCluster : Cluster {
    // Set in the constructor, because SetUp already reads the shared configuration and would be
    // too late. The base class is complete by then, so params can be used.
    PredefinedCluster() { params.set(kiv::gp::KIV_PREDEFINED_RESOURCES, "tlu"); }
};

TEST_F(PredefinedCluster, MappedAfterAGoodRead)
{
    const std::string hosts = hostSection("HOSTNAME MODEL TYPE RESOURCES", "hostA m1 X86_64 -\n");
    // The mapping is timed when the timing level asks for it.
    int savedTiming = timinglevel;
    timinglevel = 2;
    Read r = read(withAdmins(hosts + "Begin ResourceMap\nRESOURCENAME LOCATION\ntlu ([hostA])\n"
                                     "End ResourceMap\n"));
    ASSERT_NE(r.conf, nullptr) << r.log;
    timinglevel = savedTiming;
    // The location is "default", not the [hostA] of the file: the row is ignored, and the resource
    // is mapped on its own once the file has proved good.
    EXPECT_EQ(shared(r.conf), std::vector<std::string>{"tlu: @[default]"});
    // The measured times differ from run to run, so only the fixed words around them are checked.
    std::string timing = linesWith(r.log, "6 L1 addResourceMap rtime ");
    EXPECT_NE(timing.find(" ms, utime "), std::string::npos) << r.log;
    // The timing line comes last in the log. Cutting off its length leaves the part that can be
    // compared exactly.
    EXPECT_EQ(r.log.substr(0, r.log.size() - timing.size()), at("4 checkAndAddResourceMap(): {F}(10): Resource <tlu> is already specified "
                        "as a predefined external resource in qrm.conf or kiv.conf with the "
                        "parameter KIV_PREDEFINED_RESOURCES; ignoring resource <tlu> as a shared "
                        "resource\n",
                        r.path));
    EXPECT_EQ(flagsOf("tlu") & (kiv::shared::kResGlobal | kiv::shared::kResShared),
              kiv::shared::kResShared);
    // Not after a bad read.
    Read bad = read(withAdmins("Begin Parameters\nEXINTERVAL\nEnd Parameters\n" + hosts));
    EXPECT_EQ(bad.conf, nullptr);
    EXPECT_EQ(cl::cConf->numShareRes, 0);
}

TEST_F(Cluster, LocalClusterSearch)
{
    kivtest::TempDir qrmDir;
    params.set(kiv::gp::QRM_CONFDIR, qrmDir.path().c_str());
    qrmDir.write("qrm.cluster.c2", fixtureText("qrm.cluster.c2"));
    // The search takes this as the name of the local host, so the outcome does not depend on the
    // machine running the test.
    env.set("VIRTUAL_HOSTNAME", "h1.example.com");
    // Arrays and not literals, because the function takes non-const pointers.
    char c1[] = "c1", c2[] = "c2";
    char *clusters[] = {c1, c2};
    std::string log;
    char *found;
    {
        kivtest::StderrCapture cap;
        found = getmyclustername(clusters, 2, &sharedInfo);
        log = kivtest::baseLogTexts(cap.take());
    }
    // Compares addresses: the result is the caller's own entry of the array, not a copy of the
    // name.
    EXPECT_EQ(found, c2);
    // The second Host section lists the local host again.
    std::string c2Path = qrmDir.file("qrm.cluster.c2");
    EXPECT_EQ(log, "3 getmyclustername: Can't open file <" + qrmDir.file("qrm.cluster.c1") +
                       ">, ignored.\n"
                       "3 getmyclustername: " + c2Path + "(21): local host h1.example.com defined "
                       "in more than one cluster file. Previous definition was in qrm.cluster.c2, "
                       "ignoring current definition\n");

    // A kiv file of the cluster goes before the qrm one.
    const std::string &kivDir = kivtest::baseConfDir();
    std::string kivC1 = kivDir + "/kiv.cluster.c1";
    {
        std::ofstream(kivC1) << "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nnode[1-2] m1 X86_64 -\n"
                                "h1 m1 X86_64 -\nEnd Host\n";
    }
    {
        kivtest::StderrCapture cap;
        found = getmyclustername(clusters, 2, &sharedInfo);
        log = kivtest::baseLogTexts(cap.take());
    }
    EXPECT_EQ(found, c1);
    // The file of c2 lists this host as well, yet no message mentions it: the match in c1 settles
    // the search.
    EXPECT_EQ(log, "3 getmyclustername: " + kivC1 +
                       "(3): Invalid hostname node[1-2] in section host, host ignored\n");
    // The file lies in the common configuration directory, not in a directory of this test. Left
    // there, it would be found by later searches for c1.
    std::remove(kivC1.c_str());

    env.set("VIRTUAL_HOSTNAME", "hostC");
    {
        kivtest::StderrCapture cap;
        // Starts at the second entry, so c2 alone is searched, and hostC is not in its file.
        found = getmyclustername(clusters + 1, 1, &sharedInfo);
        log = kivtest::baseLogTexts(cap.take());
    }
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(log, "3 getmyclustername: unable to find the cluster file containing local host "
                   "hostC\n");
}

TEST_F(Cluster, ClusterNamesThatCouldLeaveTheDirectoryAreRefused)
{
    // QRM_CONFDIR is top/conf; a cluster file listing the local host stands beside it,
    // reached from there only through "..".
    kivtest::TempDir top;
    // The file is written for the sake of its directory, qrm.cluster.x. The first name below makes
    // the path conf/qrm.cluster.x/../../outside/qrm.cluster.c2, which resolves only if that
    // directory exists. Otherwise the open would fail by itself and the refusal would not be
    // tested.
    std::string conf = top.write("conf/qrm.cluster.x/keep", "");
    conf = top.file("conf");
    top.write("outside/qrm.cluster.c2", fixtureText("qrm.cluster.c2"));
    params.set(kiv::gp::QRM_CONFDIR, conf.c_str());
    env.set("VIRTUAL_HOSTNAME", "h1.example.com");
    // Besides the path that really leads outside, these cover the empty name, dots alone, dots at
    // the end, a plain slash and a null entry.
    const char *names[] = {"x/../../outside/qrm.cluster.c2", "", "..", "c2..", "sub/c2", nullptr};
    for (const char *name : names) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        // A null name is reported like an empty one, as <>, so both share one expected text.
        std::string text = name != nullptr ? name : "";
        char *clusters[] = {name != nullptr ? text.data() : nullptr};
        std::string log;
        vqerrno = 0;
        {
            kivtest::StderrCapture cap;
            EXPECT_EQ(getmyclustername(clusters, 1, &sharedInfo), nullptr);
            log = kivtest::baseLogTexts(cap.take());
        }
        // The number is that of the refused name. The later message that no file was found must
        // not replace it.
        EXPECT_EQ(vqerrno, 51);
        EXPECT_EQ(log, "3 getmyclustername: Invalid cluster name <" + text + ">, ignored.\n"
                       "3 getmyclustername: unable to find the cluster file containing local "
                       "host h1.example.com\n");
    }
    // A refused name does not stop the search: the next good one is still found.
    top.write("conf/qrm.cluster.c2", fixtureText("qrm.cluster.c2"));
    char bad[] = "../conf/qrm.cluster.c2", good[] = "c2";
    char *clusters[] = {bad, good};
    kivtest::StderrCapture cap;
    // Again a comparison of addresses: the second entry itself must come back.
    EXPECT_EQ(getmyclustername(clusters, 2, &sharedInfo), good);
    EXPECT_EQ(linesWith(kivtest::baseLogTexts(cap.take()), "Invalid cluster name"),
              "3 getmyclustername: Invalid cluster name <../conf/qrm.cluster.c2>, ignored.\n");
}

TEST_F(Cluster, FindMyQrmCluster)
{
    std::string path = dir.write("qrm.cluster.c2", fixtureText("qrm.cluster.c2"));
    vqInfo *info = &sharedInfo;
    env.set("VIRTUAL_HOSTNAME", "h1.example.com");
    kivtest::StderrCapture cap;
    clusterConf *conf = findMyQrmCluster(path.c_str(), &info);
    ASSERT_NE(conf, nullptr);
    // The record holds the hosts of the whole file, not just the local one that made it match.
    EXPECT_EQ(hostNames(conf), (std::vector<std::string>{"hostb", "h1.example.com"}));
    // The same file is read again with a local host it does not list, so a good file alone is not
    // enough for a result.
    env.set("VIRTUAL_HOSTNAME", "hostA");
    EXPECT_EQ(findMyQrmCluster(path.c_str(), &info), nullptr);
    vqerrno = 0;
    EXPECT_EQ(findMyQrmCluster(dir.file("none").c_str(), &info), nullptr);
    EXPECT_EQ(vqerrno, 80);
    vqerrno = 0;
    // This file does list the local host, still hostA from above, but has no administrator
    // section. The null therefore comes from the bad file and not from the search for the host,
    // and vqerrno is 25.
    std::string bad = dir.write("bad", "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA m1 X86_64 -\nEnd Host\n");
    EXPECT_EQ(findMyQrmCluster(bad.c_str(), &info), nullptr);
    EXPECT_EQ(vqerrno, 25);
}
