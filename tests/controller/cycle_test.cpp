// Dependency cycles over services and service groups: the start-up pass that breaks
// them, the check of a new definition, and the path texts of the search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/controller/group_support.h"
#include "tests/controller/sd_support.h"
#include "tests/support/daemon_log.h"

namespace {

using sdtest::edit;

// A definition of name with the conditional (or OnStart) antecedents in order; a
// higher priority puts it earlier in the service list.
std::string definition(const std::string &name, int priority, const std::vector<std::string> &antecedents,
                       const char *type = "conditional")
{
    // The new name and priority are put in by replacing exact pieces of the base text, so these
    // search strings must keep matching what baseDef() holds.
    std::string t = edit(sdtest::baseDef(), "ServiceName=\"svc1\"", "ServiceName=\"" + name + "\"");
    t = edit(t, "<sc:Priority>10</sc:Priority>", "<sc:Priority>" + std::to_string(priority) + "</sc:Priority>");
    std::string deps;
    for (const std::string &a : antecedents)
        deps += std::string("<sc:Dependency type=\"") + type + "\">" + a + "</sc:Dependency>";
    // The dependencies go directly behind MaxRestarts. With an empty antecedent list the piece is
    // replaced by itself, and the service depends on nothing.
    return edit(t, "<sc:MaxRestarts>3</sc:MaxRestarts>", "<sc:MaxRestarts>3</sc:MaxRestarts>" + deps);
}

// True if a line of exactly this level contains text anywhere in it; the same text at another
// level does not count.
bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &[l, t] : log.lines())
        if (l == level && t.find(text) != std::string::npos)
            return true;
    return false;
}

// Names of the registered services in list order, so a comparison checks both who is left and in
// which sequence.
std::vector<std::string> registered()
{
    std::vector<std::string> out;
    list_t *l = wub->serviceList;
    // The list is circular and its header is no service: the walk starts behind the header and
    // ends on coming back to it, which gives an empty result for an empty list.
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l); s = s->forw)
        out.emplace_back(s->context->ServiceName);
    return out;
}

class Cycles : public sdtest::Context {
protected:
    // Reads the definition as a file and registers it.
    wub_service_t *add(const std::string &text)
    {
        // EXPECT_NE does not leave the function, so a definition that fails to load must be kept
        // from addService and comes back as null.
        wub_service_t *s = read(text);
        EXPECT_NE(s, nullptr);
        if (s != nullptr)
            addService(s);
        return s;
    }
    // Loads a definition without registering it. The tests release such a service themselves with
    // wub_free_service. The load code is dropped, so a failure shows as null.
    wub_service_t *read(const std::string &text)
    {
        int code = 0;
        std::string path = conf_.write("def.xml", text);
        return loadServiceDefinition(path.c_str(), 0, &code);
    }
    // Runs one search from s with a visited table of its own and gives the path as text, or ""
    // when no cycle is found. The path is heap memory, so it is copied before it is freed.
    std::string searchFrom(wub_service_t *s, wub_service_t **culprit)
    {
        hash_t *visited = hashmake(101);
        char *path = ckeckCircularDependency(s, visited, culprit, s->context->ServiceName, nullptr);
        hashreffree(visited);
        std::string out = path != nullptr ? path : "";
        std::free(path);
        return out;
    }

    kivtest::DaemonLog log_;
    grouptest::Groups groups_;
};

// The higher priority is searched first and the cycle closes on that service: with A at 20 and B
// at 10 the walk is A->B->A and A goes, with the priorities exchanged B goes.
TEST_F(Cycles, StartUpRemovesTheServiceWhereTheCycleCloses)
{
    struct Case {
        int priorityA, priorityB;
        const char *removed, *kept, *path;
    } cases[] = {{20, 10, "A", "B", "A->B->A"}, {10, 20, "B", "A", "B->A->B"}};
    for (const Case &c : cases) {
        add(definition("A", c.priorityA, {"B"}));
        add(definition("B", c.priorityB, {"A"}));
        add(definition("other", 5, {}));
        // One group holds the service to be removed together with an innocent one, the other holds
        // just the survivor, so the group checks below can tell the two outcomes apart.
        grouptest::addGroup("holdsRemoved", {c.removed, "other"});
        grouptest::addGroup("holdsKept", {c.kept});
        checkServiceCircularDependency();
        EXPECT_EQ(registered(), (std::vector<std::string>{c.kept, "other"})) << c.removed;
        // log_ lives through both rounds, but each expected text names the removed service, so a
        // message of the first round cannot satisfy the second.
        EXPECT_TRUE(logged(log_, 3, std::string("Found circular dependency for service <") + c.removed + ">: " + c.path));
        EXPECT_TRUE(logged(log_, 3, std::string("Removed service <") + c.removed + "> to resolve circular dependency"));
        EXPECT_TRUE(logged(log_, 3, std::string("Service group <holdsRemoved> will be unregistered because its "
                                                "service <") + c.removed + "> has been unregistered."));
        EXPECT_EQ(grouptest::groupNames(), std::vector<std::string>{"holdsKept"});
        EXPECT_EQ(getService("other")->groupNames->count, 0) << "the unregistered group leaves its other members";
        // The next round registers the same names again, so the services and groups of this one
        // have to go first. The framework calls TearDown once more after the body.
        TearDown();
        grouptest::Groups drop;
    }
}

// A depends on group G, whose member B leads over C back to A. A service reached through a group
// carries the group's name in brackets, hence B(G).
TEST_F(Cycles, PathTextsNameTheGroupsPassedThrough)
{
    wub_service_t *a = add(definition("A", 30, {"G"}));
    add(definition("B", 20, {"C"}));
    add(definition("C", 10, {"A"}));
    grouptest::addGroup("G", {"B"});
    wub_service_t *culprit = nullptr;
    EXPECT_EQ(searchFrom(a, &culprit), "A->B(G)->C->A");
    EXPECT_EQ(culprit, a);

    wub_service_t *self = add(definition("self", 5, {"self"}));
    // Reset so that the result of the search before cannot pass for the one of this search.
    culprit = nullptr;
    EXPECT_EQ(searchFrom(self, &culprit), "self->self");
    EXPECT_EQ(culprit, self);

    // The form of the membership checks: no table, the whole way back to the start.
    char *ring = ckeckCircularDependency(getService("B"), nullptr, nullptr, "B", nullptr);
    ASSERT_NE(ring, nullptr);
    // B is reached again through A's dependency on G, so the group stands at the closing name and
    // not at the first one.
    EXPECT_STREQ(ring, "B->C->A->B(G)");
    std::free(ring);
}

// D is reached twice, over B and over C, which is a diamond and no cycle. E and F name each other,
// but with the OnStart type, which the search does not count. All six services must stay.
TEST_F(Cycles, SharedAntecedentsAndOnStartNamesAreNoCycle)
{
    add(definition("A", 40, {"B", "C"}));
    add(definition("B", 30, {"D"}));
    add(definition("C", 30, {"D"}));
    add(definition("D", 20, {}));
    add(definition("E", 10, {"F"}, "OnStart"));
    add(definition("F", 5, {"E"}, "OnStart"));
    checkServiceCircularDependency();
    EXPECT_EQ(registered().size(), 6u);

    // A new service depending on both sides of the diamond is accepted.
    wub_service_t *top = read(definition("top", 50, {"A", "B"}));
    // user depends on top before top is registered, so top has a dependent as well as antecedents
    // when it is checked.
    add(definition("user", 1, {"top"}));
    EXPECT_EQ(isCircularDependIntroducedBy(top), 0);
    wub_free_service(top);
}

// From N the search goes through B to D, then through C, where D is met a second time. If that
// ended the search at C, its next antecedent N would be missed, and with it the cycle.
TEST_F(Cycles, ASharedAntecedentBeforeTheCycleDoesNotHideIt)
{
    // C (from its file) depends on D, then on N, which is not registered yet.
    add(definition("C", 20, {"D", "N"}));
    add(definition("B", 20, {"D"}));
    add(definition("D", 10, {}));
    wub_service_t *n = read(definition("N", 30, {"B", "C"}));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(isCircularDependIntroducedBy(n), 1);
    EXPECT_TRUE(logged(log_, 3, "Found circular dependency for service <N>: N->C->N"));
    wub_free_service(n);

    // Without the cycle through C the same shape is accepted.
    wub_service_t *n2 = read(definition("N", 30, {"B", "D"}));
    EXPECT_EQ(isCircularDependIntroducedBy(n2), 0);
    wub_free_service(n2);
}

// The search itself repairs the group: the unknown member leaves both the member list and the hash
// of G, and the walk continues with B, which closes the cycle.
TEST_F(Cycles, AMissingGroupMemberIsDroppedAndTheSearchGoesOn)
{
    wub_service_t *a = add(definition("A", 20, {"G"}));
    add(definition("B", 10, {"A"}));
    wub_srvgrp_t *g = grouptest::addGroup("G", {"gone", "B"});
    wub_service_t *culprit = nullptr;
    EXPECT_EQ(searchFrom(a, &culprit), "A->B(G)->A");
    EXPECT_TRUE(logged(log_, 4, "service <gone> in service group <G> does not exist"));
    EXPECT_EQ(grouptest::membersOf(g), std::vector<std::string>{"B"});
    EXPECT_EQ(hashlookup(g->serviceHash, "gone"), nullptr);

    // An antecedent that is neither a service nor a group gives a message at level 3, against
    // level 4 for the group member above, and no path.
    add(definition("lost", 5, {"nothing"}));
    culprit = nullptr;
    EXPECT_EQ(searchFrom(getService("lost"), &culprit), "");
    EXPECT_TRUE(logged(log_, 3, "service or service group <nothing> does not exist, but <lost> is defined as its "
                                "dependent service"));
}

}  // namespace
