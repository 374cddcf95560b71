// The instance environment: the front, tail and removal rules on exact names, the
// start variables, and the service-location substitution with its 1024-byte bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/grant_support.h"

using namespace granttest;
using modeltest::Def;

namespace {

// Owns a container specification whose environment starts as the given list. The calls under test
// change spec in place, and env() reads back what it holds at that moment.
struct Spec {
    dak_container_spec *spec = dak_create_containerSpec();
    explicit Spec(std::vector<std::string> env)
    {
        spec->envNum = static_cast<int>(env.size());
        // The extra zeroed slot ends the list and also makes an empty list a real allocation.
        spec->env = static_cast<char **>(std::calloc(env.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < env.size(); i++)
            spec->env[i] = strdup(env[i].c_str());
    }
    ~Spec() { dak_free_containerSpec(spec); }
    std::vector<std::string> env() const { return envOf(spec); }
};

TEST(EnvRules, FrontTailAndRemovalMatchTheExactName)
{
    // The value expected depends on the rule: the front rows pass "v" themselves, while the tail
    // rows get the "N" that the bashrc adder writes. A name counts when it fills the entry from
    // its start to the first "=", so a longer name, or a value that mentions it, is a different
    // entry.
    struct Row {
        const char *what;
        std::vector<std::string> before;
        int rule;  // 0 front, 1 tail, 2 removal
        const char *name;
        std::vector<std::string> after;
    } rows[] = {
        {"front replaces and moves to entry 0",
         {"A=1", "B=2", "KIVSC_SERVICE_NAME=old", "C=3"}, 0, "KIVSC_SERVICE_NAME",
         {"KIVSC_SERVICE_NAME=v", "A=1", "B=2", "C=3"}},
        {"front leaves a longer name alone", {"MY_KIVSC_SERVICE_NAME=x"}, 0, "KIVSC_SERVICE_NAME",
         {"KIVSC_SERVICE_NAME=v", "MY_KIVSC_SERVICE_NAME=x"}},
        {"front leaves a value naming it alone", {"NOTE=see KIVSC_SERVICE_NAME"}, 0, "KIVSC_SERVICE_NAME",
         {"KIVSC_SERVICE_NAME=v", "NOTE=see KIVSC_SERVICE_NAME"}},
        {"front on an empty list", {}, 0, "X", {"X=v"}},
        {"front skips an entry without a name", {"=KIVSC_SERVICE_NAME"}, 0, "KIVSC_SERVICE_NAME",
         {"KIVSC_SERVICE_NAME=v", "=KIVSC_SERVICE_NAME"}},
        {"tail keeps the place", {"A=1", "KIV_LOAD_BASHRC_SRC=Y", "B=2"}, 1, "KIV_LOAD_BASHRC_SRC",
         {"A=1", "KIV_LOAD_BASHRC_SRC=N", "B=2"}},
        {"tail appends past a value naming it", {"NOTE=see KIV_LOAD_BASHRC_SRC"}, 1, "KIV_LOAD_BASHRC_SRC",
         {"NOTE=see KIV_LOAD_BASHRC_SRC", "KIV_LOAD_BASHRC_SRC=N"}},
        {"removal takes the last", {"A=1", "KIV_LOAD_BASHRC_SRC=N"}, 2, "KIV_LOAD_BASHRC_SRC", {"A=1"}},
        {"removal leaves an earlier one", {"KIV_LOAD_BASHRC_SRC=N", "A=1"}, 2, "KIV_LOAD_BASHRC_SRC",
         {"KIV_LOAD_BASHRC_SRC=N", "A=1"}},
        {"removal leaves a longer name", {"A=1", "XKIV_LOAD_BASHRC_SRC=N"}, 2, "KIV_LOAD_BASHRC_SRC",
         {"A=1", "XKIV_LOAD_BASHRC_SRC=N"}},
    };
    // The tail and removal rules are reached through the bashrc variable's own
    // adder and remover.
    wub_serviceInstance_t si{};
    // The adder reads this global setting, and 0 makes it write "N" as the tail rows expect.
    loadBashrc = 0;
    for (const Row &r : rows) {
        Spec sp(r.before);
        if (r.rule == 0)
            ASSERT_EQ(addEnv(r.name, "v", sp.spec), 0) << r.what;
        else if (r.rule == 1)
            ASSERT_EQ(addEnv4LoadBashrc(sp.spec, &si), 0) << r.what;
        else
            delEnv4LoadBashrc(sp.spec);
        EXPECT_EQ(sp.env(), r.after) << r.what;
    }
    EXPECT_EQ(addEnv(nullptr, "v", nullptr), -1);
    Spec sp({});
    // A null value is refused before anything is added, which is why the number added next is the
    // sole entry of the list.
    EXPECT_EQ(addEnv("A", nullptr, sp.spec), -1);
    EXPECT_EQ(addIntEnv("N", -42, sp.spec), 0);
    EXPECT_EQ(sp.env(), std::vector<std::string>{"N=-42"});
}

TEST(EnvRules, TheFencingVariablesAreAppendedAndTakenOffAgain)
{
    wub_service_t *s = modeltest::makeService(Def{.name = "web"});
    wub_serviceInstance_t si{};
    si.service = s;
    // The host is a literal and the instance lives on the stack, so neither may be handed to a
    // function that frees instances.
    si.host = const_cast<char *>("h1");
    wub_container_t holder{};
    dak_container_t rec{};
    rec.pid = 4242;
    // value5 is what comes out as KIVSC_INSTANCE_PROCESS_GROUP_ID.
    rec.value5 = 4240;
    holder.container = &rec;
    si.container = &holder;
    // The process id already stands in the middle and is overwritten there, 1 becoming 4242. The
    // other two variables are missing, since the first entry merely mentions one in its value, and
    // go to the end.
    Spec sp({"NOTE=see KIVSC_INSTANCE_HOST", "KIVSC_INSTANCE_PROCESS_ID=1", "A=1"});
    ASSERT_EQ(addEnv4InstanceProcess(sp.spec, &si), 0);
    EXPECT_EQ(sp.env(), (std::vector<std::string>{"NOTE=see KIVSC_INSTANCE_HOST", "KIVSC_INSTANCE_PROCESS_ID=4242",
                                                  "A=1", "KIVSC_INSTANCE_HOST=h1",
                                                  "KIVSC_INSTANCE_PROCESS_GROUP_ID=4240"}));
    // An entry is taken off only while it stands last. The group id goes first, which uncovers the
    // host, and then the host goes. A=1 is last after that, so the process id in front of it
    // stays.
    delEnv4InstanceProcess(sp.spec);
    EXPECT_EQ(sp.env(), (std::vector<std::string>{"NOTE=see KIVSC_INSTANCE_HOST", "KIVSC_INSTANCE_PROCESS_ID=4242",
                                                  "A=1"}));
    // Process ids come from the container's record, so an instance without a container cannot get
    // them.
    si.container = nullptr;
    EXPECT_EQ(addEnv4InstanceProcess(sp.spec, &si), -1);
    wub_free_service(s);
}

TEST_F(Grants, TheStartVariablesAndTheirSettings)
{
    // The two settings are independent of each other. exportEnv knows three values, 0 for N, 1 for
    // APPEND and 2 for PREPEND, and bashrc is plain yes or no.
    struct Row {
        int exportEnv;
        int bashrc;
        const char *exportText;
        const char *bashrcText;
    } rows[] = {{0, 0, "N", "N"}, {1, 1, "APPEND", "Y"}, {2, 0, "PREPEND", "N"}};
    wub_service_t *s = modeltest::addNew(Def{.name = "web"});
    wub_serviceInstance_t *si = modeltest::addInstance(s, INSTANCE_NULL, "h1");
    si->rgroup = strdup("rg1");
    si->indexPerHost = 2;
    for (const Row &r : rows) {
        loadExeUserEnv = r.exportEnv;
        loadBashrc = r.bashrc;
        Spec sp({"KIVSC_SERVICE_NAME=old", "OWN=1"});
        ASSERT_EQ(addEnv4Si(sp.spec, si), 0);
        // Each front variable is put at entry 0, so the list shows them in reverse order of
        // adding: the service name went in first, the resource group last. The old service name is
        // replaced and not doubled. The two settings follow the tail rule and come after OWN=1.
        EXPECT_EQ(sp.env(), (std::vector<std::string>{"KIVSC_INSTANCE_RESOURCE_GROUP=rg1",
                                                      "KIVSC_INSTANCE_INDEX_PER_HOST=2", "KIVSC_INSTANCE_SEQNO=1",
                                                      "KIVSC_INSTANCE_HOST=h1", "KIVSC_SERVICE_NAME=web", "OWN=1",
                                                      std::string("KIV_EXPORT_OS_USER_ENV=") + r.exportText,
                                                      std::string("KIV_LOAD_BASHRC_SRC=") + r.bashrcText}));
        // Only a variable standing last when its turn comes goes again: the
        // export setting is checked before the bashrc one that follows it.
        delEnv4Si(sp.spec);
        // Of the eight entries just the last one goes.
        EXPECT_EQ(sp.env().size(), 7u);
        EXPECT_EQ(sp.env().back(), std::string("KIV_EXPORT_OS_USER_ENV=") + r.exportText);
    }
    // A missing value stops the adding.
    std::free(si->rgroup);
    si->rgroup = nullptr;
    Spec sp({});
    EXPECT_EQ(addEnv4Si(sp.spec, si), -1);
}

TEST_F(Grants, TheStartReasonIsGivenToSingleInstanceZebServices)
{
    wub_service_t *s = modeltest::addNew(Def{.name = "z", .max = 1});
    s->context->Type = strdup("ZEB");
    // With one instance in all and no limit per host, the service counts as single-instance
    // through maxInstances alone.
    s->context->MaxInstancesPerHost = -1;
    wub_serviceInstance_t *si = modeltest::addInstance(s, INSTANCE_NULL, "h1");
    // Each call starts from an empty environment, so the answer depends on nothing but the present
    // state of the service and its host record.
    auto reason = [&] {
        Spec sp({});
        EXPECT_EQ(addEnv4SiReasonNotification(sp.spec, si), 0);
        return envValue(sp.env(), "KIVSC_INSTANCE_START_REASON");
    };
    // The service has no record of a start on h1 yet.
    EXPECT_EQ(reason(), "FirstStart");
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    st->host = strdup("h1");
    st->lastStartTime = 100;
    hashinstall(s->hostStats, "h1", st);
    // The last start on the host is 100. An update at 200 came after it, so this start is due to
    // the update; with 50 the update was already in effect at that start, and it is a plain
    // restart.
    s->updateTime = 200;
    EXPECT_EQ(reason(), "Update");
    s->updateTime = 50;
    EXPECT_EQ(reason(), "Restart");
    // Two instances and no limit per host leave it open which earlier start this one follows, so a
    // dash is given. A limit of one per host makes the record of the host meaningful again.
    s->context->maxInstances = 2;
    EXPECT_EQ(reason(), "-");
    s->context->MaxInstancesPerHost = 1;
    EXPECT_EQ(reason(), "Restart");
}

TEST(EnvLocations, ReferencesAreParsedPluralFirst)
{
    // The plural ending is looked for in the whole text before the singular one. In the third row
    // the name therefore runs from the first "${SERVICE_" to the plural ending of the second
    // reference and takes in everything between.
    struct Row {
        const char *text;
        const char *name;
        int plural;
    } rows[] = {
        {"X=${SERVICE_A_LOCATION}", "A", 0},
        {"X=a ${SERVICE_web_LOCATIONS} b", "web", 1},
        {"X=${SERVICE_A_LOCATION} ${SERVICE_B_LOCATIONS}", "A_LOCATION} ${SERVICE_B", 1},
        {"X=${SERVICE_A}", nullptr, -1},
        {"X=plain", nullptr, -1},
    };
    for (const Row &r : rows) {
        // Without a reference the call leaves plural untouched, so the -1 set here is still there
        // afterwards.
        int plural = -1;
        char *name = wub_parseSERVICE_Name_LOCATION(r.text, &plural);
        EXPECT_EQ(name != nullptr ? std::string(name) : "(null)", r.name != nullptr ? r.name : "(null)") << r.text;
        EXPECT_EQ(plural, r.plural) << r.text;
        std::free(name);
    }
}

// Service B depends on A (OnStart); A's instances run on the given hosts.
class Locations : public Grants {
protected:
    wub_service_t *a = nullptr;
    wub_service_t *b = nullptr;
    wub_serviceInstance_t *bi = nullptr;
    // One running instance of A is made for each entry, so a host given twice carries two
    // instances. B's own instance is on h9, a host the tests do not give to A, and cannot be
    // mistaken for an antecedent's.
    void make(std::vector<std::string> hosts)
    {
        a = modeltest::addNew(Def{.name = "A", .max = static_cast<int>(hosts.size())});
        for (const std::string &h : hosts)
            modeltest::addInstance(a, INSTANCE_RUN, h.c_str());
        b = modeltest::addNew(Def{.name = "B"});
        b->policy->dependency = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
        b->policy->dependency->onStartCount = 1;
        b->policy->dependency->onStart = static_cast<char **>(std::calloc(1, sizeof(char *)));
        b->policy->dependency->onStart[0] = strdup("A");
        bi = modeltest::addInstance(b, INSTANCE_NULL, "h9");
    }
};

TEST_F(Locations, AnAntecedentsHostsReplaceTheReference)
{
    make({"h1", "h2", "h1"});
    // The plural form lists each host once in the order of the instances, h1,h2 from h1, h2, h1,
    // and the singular form takes the first. C is no antecedent of B, and B's own reference is
    // served in the plural form alone, so both stay as written and the call still succeeds.
    Spec sp({"ALL=${SERVICE_A_LOCATIONS}", "ONE=at ${SERVICE_A_LOCATION}!", "SELF=${SERVICE_B_LOCATION}",
             "OTHER=${SERVICE_C_LOCATIONS}", "PLAIN=x"});
    ASSERT_EQ(substituteServiceLocation4Si(sp.spec, bi), 0);
    EXPECT_EQ(sp.env(), (std::vector<std::string>{"ALL=h1,h2", "ONE=at h1!", "SELF=${SERVICE_B_LOCATION}",
                                                  "OTHER=${SERVICE_C_LOCATIONS}", "PLAIN=x"}));
}

TEST_F(Locations, AMissingOrEmptyAntecedentFailsTheSubstitution)
{
    make({"h1"});
    std::free(b->policy->dependency->onStart[0]);
    b->policy->dependency->onStart[0] = strdup("Gone");
    Spec sp({"ALL=${SERVICE_A_LOCATIONS}"});
    // A does exist and is the one referred to, but the dependency now names Gone, and an
    // antecedent that cannot be found fails the whole call. The reference survives the failure, so
    // the same specification serves for the second case.
    EXPECT_EQ(substituteServiceLocation4Si(sp.spec, bi), -1);
    std::free(b->policy->dependency->onStart[0]);
    b->policy->dependency->onStart[0] = strdup("A");
    // This removes the one instance of A. The service is still defined but has no host to offer,
    // which fails as well.
    cleanupSI(reinterpret_cast<wub_serviceInstance_t *>(a->siList->forw));
    EXPECT_EQ(substituteServiceLocation4Si(sp.spec, bi), -1);
    // Without any reference nothing is looked up.
    Spec plain({"X=1"});
    EXPECT_EQ(substituteServiceLocation4Si(plain.spec, bi), 0);
}

TEST_F(Locations, TheHostListStopsBeforeTheBufferIsFull)
{
    std::vector<std::string> hosts;
    // Names of 17 to 19 characters, 120 of them, make a list of more than 2000, well past the
    // bound.
    for (int i = 0; i < 120; i++)
        hosts.push_back("host-" + std::string(10, 'a' + i % 26) + "-" + std::to_string(i));
    make(hosts);
    Spec sp({"ALL=[${SERVICE_A_LOCATIONS}]", "LONG=" + std::string(1100, 'x') + "${SERVICE_A_LOCATIONS}"});
    ASSERT_EQ(substituteServiceLocation4Si(sp.spec, bi), 0);
    std::string all = sp.env()[0];
    EXPECT_LT(all.size(), 1024u);
    // The list must not stop early either: it ends when the next name no longer fits, so at most
    // about one name's length is left unused. The text behind the reference has its room reserved,
    // which is why the closing bracket is still there, with no comma before it.
    EXPECT_GT(all.size(), 1000u - hosts[0].size());
    EXPECT_EQ(all.rfind("ALL=[" + hosts[0] + "," + hosts[1] + ",", 0), 0u);
    EXPECT_EQ(all.back(), ']');
    EXPECT_EQ(all.find(",]"), std::string::npos);
    // An entry that cannot fit stays as it is.
    EXPECT_EQ(sp.env()[1], "LONG=" + std::string(1100, 'x') + "${SERVICE_A_LOCATIONS}");
}

TEST_F(Locations, TheServicesOwnPluralReferenceListsTheHostsItMayRunOn)
{
    make({"h1"});
    b->context->AllocationSpecification->resourceRequirement = strdup("select(linux)");
    kiv::model::master.getHostInfo = [](dak_handle_t *, dak_hostquery *q, dak_hostinfo **hosts, char ***names) {
        EXPECT_STREQ(q->requirement, "select(linux)");
        const char *list[] = {"h3", "h1", "h3", "h2"};
        *hosts = static_cast<dak_hostinfo *>(std::calloc(4, sizeof(dak_hostinfo)));
        for (int i = 0; i < 4; i++)
            (*hosts)[i].hostName = strdup(list[i]);
        *names = nullptr;
        return 4;
    };
    Spec sp({"SELF=${SERVICE_B_LOCATIONS}"});
    ASSERT_EQ(substituteServiceLocation4Si(sp.spec, bi), 0);
    // h3 is answered twice but listed once, at its first place.
    EXPECT_EQ(sp.env()[0], "SELF=h3,h1,h2");

    // Inside a resource group only its members count, the first member leading.
    b->context->AllocationSpecification->groupName = strdup("rg1");
    kiv::model::master.getHostGroupInfo = [](dak_handle_t *, kiv_hostgroupreq_t *r, dak_hostgroupinfo **g) {
        EXPECT_STREQ(r->groupName, "rg1");
        *g = static_cast<dak_hostgroupinfo *>(std::calloc(1, sizeof(dak_hostgroupinfo)));
        (*g)->groupName = strdup("rg1");
        (*g)->members = strdup("h2 h1");
        return 1;
    };
    // A fresh specification is needed each time, because a successful substitution has used up the
    // reference.
    Spec sp2({"SELF=${SERVICE_B_LOCATIONS}"});
    ASSERT_EQ(substituteServiceLocation4Si(sp2.spec, bi), 0);
    // h3 meets the requirement but is no member of rg1 and drops out. h1 and h2 come in the order
    // in which the host query names them.
    EXPECT_EQ(sp2.env()[0], "SELF=h1,h2");

    // A failed host query only narrows the list.
    kiv::model::master.getHostInfo = [](dak_handle_t *, dak_hostquery *, dak_hostinfo **, char ***) { return fail(10); };
    // The marks around the reference tell an empty list from an untouched entry: "<>" means it was
    // replaced by nothing. The group query still answers here, so the members of the group do not
    // stand in for the hosts that could not be asked for.
    Spec sp3({"SELF=<${SERVICE_B_LOCATIONS}>"});
    ASSERT_EQ(substituteServiceLocation4Si(sp3.spec, bi), 0);
    EXPECT_EQ(sp3.env()[0], "SELF=<>");
}

}  // namespace
