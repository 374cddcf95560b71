// Service groups: the file read at start-up and rewritten after changes, and the
// membership changes with the checks that refuse them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/controller/group_support.h"
#include "tests/controller/model_support.h"

namespace {

using grouptest::definition;
using grouptest::groupNames;
using grouptest::groupsOf;
using grouptest::logged;
using grouptest::membersOf;
using Names = std::vector<std::string>;

// Wraps group elements in the root element, with the same default namespace as the rewritten file.
// The argument goes in as it stands, so a caller must already have escaped characters that XML
// reserves.
std::string document(const std::string &groups)
{
    return "<?xml version=\"1.0\"?><ServiceGroupConfiguration xmlns=\"urn:kiv:schema:base\">" + groups +
           "</ServiceGroupConfiguration>";
}

// The extra text lands ahead of the member list, unescaped. With no members the ServiceList
// element is left out altogether, which is how the tests describe an empty group.
std::string group(const std::string &name, const std::vector<std::string> &members, const std::string &extra = "")
{
    std::string t = "<ServiceGroup name=\"" + name + "\">" + extra;
    if (!members.empty()) {
        t += "<ServiceList>";
        for (const std::string &m : members)
            t += "<ServiceEntry ServiceID=\"" + m + "\"/>";
        t += "</ServiceList>";
    }
    return t + "</ServiceGroup>";
}

// A request record over names it holds itself.
struct Request : wub_service_group_info {
    // Storage behind the base record's members pointer. Growing or replacing this vector after
    // construction could leave that pointer dangling.
    std::vector<const char *> names;
    // The base is value-initialised, so fields not set below are zero. Only pointers are held: the
    // strings must outlive the record, as literals and a living group's name do.
    Request(const char *group, std::vector<const char *> list) : wub_service_group_info{}, names(std::move(list))
    {
        name = const_cast<char *>(group);
        memberCount = static_cast<int>(names.size());
        // For an empty list data() may or may not be null, so memberCount, then 0, has to be what
        // a reader goes by.
        members = const_cast<char **>(names.data());
    }
    // A copy would hold its own vector while members still pointed into the source's. Deleting the
    // copy constructor also keeps an implicit move from being generated.
    Request(const Request &) = delete;
};



// Copies the names out and then frees the record, so the caller's pointer is dead afterwards and
// must be set by another call before it is read again. A null record gives an empty list.
Names refusedNames(wub_service_group_info *info)
{
    Names out;
    for (int i = 0; info != nullptr && i < info->memberCount; i++)
        out.emplace_back(info->members[i]);
    wub_free_srvgrp_info(info);
    return out;
}

// Registers services A to D without dependencies and points the global confDir at a temporary
// directory, so that updSrvGrpsConfFile, which takes no path, writes there.
class Groups : public grouptest::Context {
protected:
    void SetUp() override
    {
        Context::SetUp();
        for (const char *n : {"A", "B", "C", "D"})
            add(definition(n, 10, {}));
        // wub->confDir will point into confPath_, which dies with the fixture, hence the old
        // pointer is kept and put back in TearDown.
        savedConfDir_ = wub->confDir;
        wub->confDir = confPath_.data();
    }
    void TearDown() override
    {
        wub->confDir = savedConfDir_;
        Context::TearDown();
    }
    // Loads groups from memory instead of a file. The detail code is dropped; a test that needs it
    // calls the loader itself.
    int loadText(const std::string &text)
    {
        int code = 0;
        return loadServiceGroupsDefinition(text.c_str(), 1, &code);
    }
    std::string file() const { return conf_.file("ServiceGroups.xml"); }

    // A writable copy, because confDir is a plain char pointer. conf_ belongs to the base class
    // and is therefore constructed before this initialiser reads it. The string must not be
    // reassigned while wub points at it.
    std::string confPath_ = conf_.path();
    char *savedConfDir_ = nullptr;
};

// A missing file counts as success and leaves only a level 7 line. An unknown element between two
// groups costs a level 4 line, and the group behind it still loads.
TEST_F(Groups, TheFileLoadsInFileOrderAndAMissingFileIsNoError)
{
    EXPECT_EQ(loadServiceGroups(conf_.path().c_str()), 0);
    EXPECT_TRUE(groupNames().empty());
    EXPECT_TRUE(logged(log_, 7, "ServiceGroups.xml does not exist"));

    // zeta stands before alpha and B before A, so a loader that sorted groups or members would
    // fail here.
    conf_.write("ServiceGroups.xml", document(group("zeta", {"B", "A"}, "<Description>last &amp; first</Description>") +
                                              "<!-- a comment --><Other/>" + group("alpha", {})));
    EXPECT_EQ(loadServiceGroups(conf_.path().c_str()), 0);
    EXPECT_EQ(groupNames(), (Names{"zeta", "alpha"}));
    wub_srvgrp_t *z = getServiceGroup("zeta");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(membersOf(z), (Names{"B", "A"}));
    EXPECT_STREQ(z->Description, "last & first");
    // Membership is kept on both sides: the group lists its services and each service lists its
    // groups. Tests check both, since a change must keep them in step.
    EXPECT_EQ(groupsOf("A"), Names{"zeta"});
    EXPECT_TRUE(logged(log_, 4, "ServiceGroup section is expected in file " + file() +
                                    ", while current section is Other, it will be ignored"));
}

// Each text holds a faulty group and usually a good one named ok. The load still returns 0,
// because a fault costs its own group and not the document. Services and groups share one set of
// names, so a group called A is refused while service A exists.
TEST_F(Groups, ABadGroupIsDroppedAndTheOthersLoad)
{
    // One g and 199 x make 200 characters, the longest name accepted; the case that appends y has
    // 201.
    const std::string name200 = "g" + std::string(199, 'x');
    struct Case {
        const char *what;
        std::string groups;
        Names loaded;
        std::string message;
    } cases[] = {
        {"unregistered member", group("bad", {"A", "svcX"}) + group("ok", {"A"}), {"ok"},
         "defined unregistered service <svcX> in service group <bad>"},
        {"blank in the name", group("a b", {"A"}) + group("ok", {}), {"ok"},
         "service group name <a b> in string"},
        {"201 characters", group(name200 + "y", {}) + group("ok", {}), {"ok"}, "exceeds the limit"},
        {"200 characters", group(name200, {}) + group("ok", {}), {name200, "ok"}, ""},
        {"name of a service", group("A", {}) + group("ok", {}), {"ok"},
         "duplicate service group name <A> defined, it will be ignored"},
        {"second of a name", group("ok", {"A"}) + group("ok", {"B"}), {"ok"},
         "duplicate service group name <ok> defined"},
        {"no name", "<ServiceGroup/>" + group("ok", {}), {"ok"}, "bad ServiceGroup entry without property name"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(loadText(document(c.groups)), 0) << c.what;
        EXPECT_EQ(groupNames(), c.loaded) << c.what;
        // An empty message marks a case in which nothing is dropped.
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(log_, 3, c.message)) << c.what;
        }
        // The expected back references are worked out from the groups that did load. In the first
        // case A comes ahead of the unregistered svcX, so a link made from A to bad before the
        // fault was met has to be gone again: A may list ok alone.
        for (const char *s : {"A", "B"}) {
            Names expected;
            for (const std::string &g : c.loaded)
                for (const std::string &m : membersOf(getServiceGroup(g.c_str())))
                    if (m == s)
                        expected.push_back(g);
            EXPECT_EQ(groupsOf(s), expected) << c.what << ": no trace of a dropped group on " << s;
        }
        // Empties the list for the next case. The names are fetched anew on each turn because
        // every deletion changes them.
        while (!groupNames().empty())
            deleteServiceGroup(groupNames().front().c_str());
    }
    EXPECT_TRUE(logged(log_, 4, "bad service group definition in string"));
}

// Faults inside one group do not drop it. The first Description wins, a second ServiceList adds to
// the first, and repeated, unknown or nameless entries are skipped with a level 4 line each. The
// entries A, A, Bogus, one without ID, then B leave A and B.
TEST_F(Groups, RepeatedPartsOfOneGroup)
{
    std::string g = "<ServiceGroup name=\"g\"><Description>one</Description><Description>two</Description>"
                    "<ServiceList><ServiceEntry ServiceID=\"A\"/><ServiceEntry ServiceID=\"A\"/><Bogus/>"
                    "<ServiceEntry/></ServiceList><ServiceList><ServiceEntry ServiceID=\"B\"/></ServiceList>"
                    "<Extra/></ServiceGroup>";
    ASSERT_EQ(loadText(document(g)), 0);
    wub_srvgrp_t *grp = getServiceGroup("g");
    ASSERT_NE(grp, nullptr);
    EXPECT_STREQ(grp->Description, "one");
    EXPECT_EQ(membersOf(grp), (Names{"A", "B"}));
    // The hash must agree with the member list: the second A may not be counted.
    EXPECT_EQ(grp->serviceHash->count, 2);
    EXPECT_EQ(groupsOf("A"), Names{"g"});
    for (const char *m : {"Description has already been defined as <one>", "defined duplicate service <A> in service "
                          "group <g>", "entry Bogus defined in ServiceList section is not valid",
                          "no ServiceID property defined in ServiceEntry section", "invalid section Extra defined"})
        EXPECT_TRUE(logged(log_, 4, m)) << m;
}

// Unlike a single bad group, text that does not parse or lacks the expected root element fails the
// whole load with -1 and leaves no group behind.
TEST_F(Groups, ADocumentThatCannotBeUsedFails)
{
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"<ServiceGroupConfiguration><ServiceGroup", "LIBXML2 failed to parse service group definition string"},
        {"<?xml version=\"1.0\"?><Groups/>", "no ServiceGroupConfiguration section in string"},
    };
    for (const Case &c : cases) {
        int code = -1;
        EXPECT_EQ(loadServiceGroupsDefinition(c.text.c_str(), 1, &code), -1) << c.text;
        EXPECT_NE(code, 2);
        EXPECT_TRUE(logged(log_, 3, c.message)) << c.text;
    }
    EXPECT_TRUE(groupNames().empty());
}

// Compares the whole file text, so indentation, escaping and order all count. A group with neither
// description nor members becomes a self-closing element, and members keep their list order, B
// before A.
TEST_F(Groups, TheRewrittenFileHoldsEveryGroupInListOrder)
{
    ASSERT_EQ(loadText(document(group("g1", {"B", "A"}, "<Description>a &lt;b&gt; &amp; c</Description>") +
                                group("g2", {}))),
              0);
    ASSERT_EQ(updSrvGrpsConfFile(), 0);
    EXPECT_EQ(kivtest::readFile(file()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ServiceGroupConfiguration xmlns=\"urn:kiv:schema:base\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xsi:schemaLocation=\"urn:kiv:schema:base ../kiv.xsd\">\n"
              "  <ServiceGroup name=\"g1\">\n"
              "    <Description>a &lt;b&gt; &amp; c</Description>\n"
              "    <ServiceList>\n"
              "      <ServiceEntry ServiceID=\"B\"/>\n"
              "      <ServiceEntry ServiceID=\"A\"/>\n"
              "    </ServiceList>\n"
              "  </ServiceGroup>\n"
              "  <ServiceGroup name=\"g2\"/>\n"
              "</ServiceGroupConfiguration>\n");
    struct stat st{};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    // The mask strips the file type bits. Others may read the file, but only its owner may write
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // What was written reads back the same.
    grouptest::dropGroups();
    // Groups were dropped from memory first; otherwise the names would be refused as duplicates,
    // and the checks would see the old groups instead of the file's.
    ASSERT_EQ(loadServiceGroups(conf_.path().c_str()), 0);
    EXPECT_EQ(groupNames(), (Names{"g1", "g2"}));
    EXPECT_EQ(membersOf(getServiceGroup("g1")), (Names{"B", "A"}));
    EXPECT_STREQ(getServiceGroup("g1")->Description, "a <b> & c");
}

// The new content goes through a .tmp file beside the real one. A stale regular file there is
// replaced, while a symbolic link makes the rewrite fail with 9 and leaves the current file, the
// link and its target as they were.
TEST_F(Groups, TheTemporaryFileIsNeverFollowed)
{
    ASSERT_EQ(loadText(document(group("g1", {"A"}))), 0);
    std::string tmp = file() + ".tmp";
    conf_.write("ServiceGroups.xml.tmp", "left by a crash");
    ASSERT_EQ(updSrvGrpsConfFile(), 0) << "a stale regular file is replaced";
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    std::string old = kivtest::readFile(file());

    kivtest::TempDir elsewhere;
    std::string target = elsewhere.write("target", "keep me");
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    // Deleting g1 makes the groups in memory differ from the file, so a rewrite that went through
    // by mistake would show in the comparison with the old text.
    deleteServiceGroup("g1");
    EXPECT_EQ(updSrvGrpsConfFile(), 9);
    EXPECT_TRUE(logged(log_, 3, "failed to dump service group information to file " + tmp));
    EXPECT_EQ(kivtest::readFile(file()), old);
    EXPECT_EQ(kivtest::readFile(target), "keep me");
    struct stat st{};
    // lstat looks at the link itself; stat would follow it and report the target.
    EXPECT_EQ(lstat(tmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left alone";
}

// Without dependents new members are appended; with dependents each goes to the front in turn. For
// the request A, B, A, C, plain goes from C to C, A, B, while used becomes A, C and then B, A, C.
// The second A and the existing C are skipped without an error.
TEST_F(Groups, NewMembersOfAGroupWithDependentsComeFirst)
{
    wub_srvgrp_t *plain = grouptest::addGroup("plain", {"C"});
    wub_srvgrp_t *used = grouptest::addGroup("used", {"C"});
    add(definition("user", 5, {"used"}));
    // Fills the groups' dependent lists, which decide where new members go, so it has to run after
    // user is defined and before the adds.
    fillDependentSrv2Srvgrp();
    ASSERT_EQ(used->dependentList->count, 1);
    EXPECT_EQ(plain->dependentList->count, 0);

    for (wub_srvgrp_t *g : {plain, used}) {
        Request r(g->name, {"A", "B", "A", "C"});
        wub_service_group_info *info = nullptr;
        int status = 0;
        EXPECT_EQ(addServiceToServiceGroup(&r, &info, &status), 0);
        EXPECT_EQ(info, nullptr);
    }
    EXPECT_EQ(membersOf(plain), (Names{"C", "A", "B"}));
    EXPECT_EQ(membersOf(used), (Names{"B", "A", "C"}));
    EXPECT_EQ(groupsOf("A"), (Names{"plain", "used"}));
    EXPECT_NE(hashlookup(used->serviceHash, "B"), nullptr);
}

// A request is taken whole or not at all: A stands ahead of the refused loop and is valid, yet it
// is not added either.
TEST_F(Groups, AMemberThatWouldCloseARingIsRefusedAndNothingChanges)
{
    // user depends on the group; "loop" depends on user, so as a member it closes a ring.
    wub_srvgrp_t *g = grouptest::addGroup("g", {"C", "D"});
    // Exists only so that a move of g to the end of the group list can be seen.
    grouptest::addGroup("later", {});
    add(definition("user", 5, {"g"}));
    add(definition("loop", 5, {"user"}));
    fillDependentSrv2Srvgrp();

    Request r("g", {"A", "loop", "B"});
    wub_service_group_info *info = nullptr;
    int status = 0;
    EXPECT_EQ(addServiceToServiceGroup(&r, &info, &status), -1);
    EXPECT_EQ(status, 124);
    EXPECT_EQ(refusedNames(info), Names{"loop"});
    EXPECT_EQ(membersOf(g), (Names{"C", "D"}));
    EXPECT_EQ(g->serviceHash->count, 2);
    EXPECT_TRUE(groupsOf("A").empty());
    EXPECT_TRUE(logged(log_, 3, "service <loop> will lead to ring dependency <loop->user->loop(g)> after being added "
                                "to service group <g>"));

    // A refused replacement leaves the members too, and the group moves to the end.
    status = 0;
    EXPECT_EQ(updateServiceInGroup(&r, &info, &status), -1);
    EXPECT_EQ(refusedNames(info), Names{"loop"});
    EXPECT_EQ(membersOf(g), (Names{"C", "D"}));
    EXPECT_EQ(groupNames(), (Names{"later", "g"}));

    // An accepted replacement swaps the whole list. B, A, B becomes B, A, and C and D lose their
    // membership along with the back reference.
    Request ok("g", {"B", "A", "B"});
    EXPECT_EQ(updateServiceInGroup(&ok, &info, &status), 0);
    EXPECT_EQ(membersOf(g), (Names{"B", "A"}));
    EXPECT_TRUE(groupsOf("C").empty());
    EXPECT_EQ(groupsOf("B"), Names{"g"});
}

// The checks return 1 to let a request pass and 0 to refuse it, then with a status code and a
// record of the names at fault, which the caller has to free.
TEST_F(Groups, ChecksNameWhatIsAtFault)
{
    wub_srvgrp_t *g = grouptest::addGroup("g", {"A", "B"});
    wub_service_t *user = add(definition("user", 6, {"g"}));
    add(definition("idle", 5, {"g"}));
    fillDependentSrv2Srvgrp();
    wub_service_group_info *info = nullptr;
    int status = 0;

    // With 0 as first argument only unregistered names are at fault, svcX and svcY. With 1 a name
    // must also be a member of g, so the registered C is refused too.
    Request unknown("g", {"A", "svcX", "C", "svcY"});
    EXPECT_EQ(servicesIsValid(0, &unknown, &info, &status), 0);
    EXPECT_EQ(status, 115);
    EXPECT_EQ(refusedNames(info), (Names{"svcX", "svcY"}));
    EXPECT_EQ(servicesIsValid(1, &unknown, &info, &status), 0);
    EXPECT_EQ(status, 122);
    EXPECT_EQ(refusedNames(info), (Names{"svcX", "C", "svcY"}));
    Request none("g", {});
    EXPECT_EQ(servicesIsValid(1, &none, &info, &status), 1);
    // A passing check sets the record pointer to null; until then it still held the address freed
    // just above.
    EXPECT_EQ(info, nullptr);

    EXPECT_EQ(canUpdateServiceGroup(g, &info, &status), 1);
    // A started dependent blocks an update, and only that one is named. Deletion is blocked by
    // dependents in whatever state, so idle is named as well.
    user->state = SERVICE_STARTED;
    EXPECT_EQ(canUpdateServiceGroup(g, &info, &status), 0);
    EXPECT_EQ(status, 123);
    EXPECT_EQ(refusedNames(info), Names{"user"});
    EXPECT_EQ(canDeleteServiceGroup(g, &info, &status), 0);
    EXPECT_EQ(status, 121);
    EXPECT_EQ(refusedNames(info), (Names{"user", "idle"}));

    // Removing with no names empties the group.
    removeServicesFromServiceGroup(&none);
    EXPECT_TRUE(membersOf(g).empty());
    EXPECT_TRUE(groupsOf("A").empty());
}

// Two instances of A give 1.5 + 2.0 = 3.5 and 2 + 2 = 4. A negative value means unknown, and a
// total with no known part stays negative.
TEST_F(Groups, TheQueryRecordSumsTheMembersUsage)
{
    wub_srvgrp_t *g = grouptest::addGroup("g", {"A", "B"});
    grouptest::addGroup("empty", {});
    wub_service_t *a = getService("A");
    a->state = SERVICE_STARTED;
    for (float gauge : {1.5f, 2.0f}) {
        wub_serviceInstance_t *si = modeltest::addInstance(a, INSTANCE_RUN);
        si->rusage.usage.usageGauge1 = gauge;
        si->rusage.usage.usageLevel = 2;
        si->rusage.usage.usageGauge2 = -1.0f;
    }
    wub_service_group_info info{};
    fillSrvgrpInfo(&info, g);
    EXPECT_STREQ(info.name, "g");
    EXPECT_EQ(Names(info.members, info.members + info.memberCount), (Names{"A", "B"}));
    EXPECT_FLOAT_EQ(info.rusage.usageGauge1, 3.5f);
    EXPECT_EQ(info.rusage.usageLevel, 4);
    EXPECT_LT(info.rusage.usageGauge2, 0.0f) << "unknown values add nothing";
    wub_clear_srvgrp_info(&info);

    // The usage of docker containers is not known as a process's.
    getService("B")->context->instanceDefs[0]->activity->dockerContainerNum = 1;
    // One docker container on B is enough to make the process figures of the whole group unknown,
    // though the numbers of A have not changed. usageLevel is still summed.
    fillSrvgrpInfo(&info, g);
    EXPECT_LT(info.rusage.usageGauge1, 0.0f);
    EXPECT_EQ(info.rusage.usageCounter1Total, -1);
    EXPECT_EQ(info.rusage.usageLevel, 4);
    wub_clear_srvgrp_info(&info);
    getService("B")->context->instanceDefs[0]->activity->dockerContainerNum = 0;

    // The reply holds the groups in list order, so index 1 is the empty one. The count is asserted
    // first because the checks after it index the array.
    wub_service_group_info_reply reply{};
    EXPECT_EQ(fillSrvgrpReply(&reply), 0);
    ASSERT_EQ(reply.count, 2);
    EXPECT_STREQ(reply.groups[1].name, "empty");
    EXPECT_EQ(reply.groups[1].memberCount, 0);
    wub_clear_srvgrp_info_reply(&reply);
}

}  // namespace
