// The remote and local task lists read from the three task files (the cluster-wide
// file, the per-cluster file of the cluster zov-sim names "sim1", the user's file),
// changed, listed and written back. Each case runs in its own process (the lists
// are process-wide).
#include "baselib/auth/tasklist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/sim/zovfixture.h"
#include "tests/support/support.h"

using kivtest::ParamGuard;
using kivtest::TempDir;
using kivtest::ZovCluster;
namespace gp = kiv::gp;

namespace {

// The default separator "/" divides the task into the command "cmd" and its requirement "mem>100".
constexpr const char *kRemote = "Begin RemoteTasks\n\"cmd/mem>100\"\nEnd RemoteTasks\n";

// SetUp makes no list call, so each case can write its files first; the lists are loaded from them
// at the first call that needs them.
struct Tasks : ::testing::Test {
    ZovCluster cluster;
    ParamGuard params;
    TempDir conf;
    TempDir home;
    kivtest::EnvGuard env;

    void SetUp() override
    {
        kivtest::zovSimLookup(params);
        params.set(gp::QRM_CONFDIR, conf.path().c_str());
        env.set("HOME", home.path());
        // The variable replaces the "/" separator, so a value inherited from the caller's
        // environment would change how the tasks are divided.
        env.unset("QRM_TRS");
        // The simulated zov refuses the requirement "bad[", which gives the insert case a syntax
        // check that fails.
        ASSERT_TRUE(cluster.start(1, {",\"reject\": [\"bad[\"]"})) << cluster.error();
    }

    // A listing as texts; its count must match the entries before the null end.
    static std::vector<std::string> listed(int (*list)(char ***, int), bool sorted = true)
    {
        char **texts = nullptr;
        int n = list(&texts, sorted ? 1 : 0);
        std::vector<std::string> out;
        // The count is tested before the array is touched, because texts stays null for an empty
        // list. The array is not freed here: it belongs to the library.
        for (int i = 0; n > 0 && texts[i] != nullptr; i++)
            out.emplace_back(texts[i]);
        // A failed listing returns -1 against a size of 0 and so fails here as well.
        EXPECT_EQ(n, static_cast<int>(out.size()));
        return out;
    }
    std::vector<std::string> remote(bool sorted = true) { return listed(vq_listrtask, sorted); }
    std::vector<std::string> local() { return listed(vq_listltask); }
    // Requests of the syntax check that reached zov.
    size_t syntaxChecks()
    {
        // The journal covers the whole case, so the result is a running total and not the number
        // since the last call.
        size_t n = 0;
        for (const auto &l : cluster.sim(0).journal())
            n += kivtest::ZovSim::field(l, "op") == "11";
        return n;
    }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(Tasks, EligibleCommandHandsOutItsRequirement)
{
    conf.write("qrm.task", kRemote);
    char *r = nullptr;
    // The directory is cut off before the lookup, so "/usr/bin/cmd" matches the task "cmd". As r
    // is null on entry, the requirement comes back in a new block that the caller frees.
    EXPECT_EQ(vq_eligible("/usr/bin/cmd", &r, 1), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "mem>100");
    free(r);
    // Mode 1 asks whether the remote list names the command; mode 2 accepts a command unless the
    // local list names it. An unlisted command therefore passes only in mode 2, and a null one not
    // even there.
    EXPECT_EQ(vq_eligible("/usr/bin/other", nullptr, 2), 1);
    EXPECT_EQ(vq_eligible("/usr/bin/other", nullptr, 1), 0);
    EXPECT_EQ(vq_eligible(nullptr, nullptr, 2), 0);

    // A buffer of the caller's is only emptied.
    char own[16] = "stale";
    // A pointer that is not null on entry is taken for the caller's buffer, so a caller who wants
    // the requirement has to start with null.
    char *p = own;
    EXPECT_EQ(vq_eligible("cmd", &p, 1), 1);
    EXPECT_EQ(p, own);
    EXPECT_STREQ(own, "");

    char *req = vq_resreq("cmd");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req, "mem>100");
    free(req);
    EXPECT_EQ(vq_resreq("other"), nullptr);
}

TEST_F(Tasks, OtherSeparatorKeepsTheWholeTextAndTheDirectory)
{
    // With ":" as the separator a "/" has no meaning in the task or in the command. The task stays
    // "cmd/mem>100" as a whole, and the path keeps its directory and no longer matches.
    env.set("QRM_TRS", ":");
    conf.write("qrm.task", kRemote);
    EXPECT_EQ(vq_eligible("/usr/bin/cmd", nullptr, 1), 0);
    EXPECT_EQ(vq_eligible("cmd/mem>100", nullptr, 1), 1);
    EXPECT_EQ(remote(), Strings({"cmd/mem>100"}));
}

TEST_F(Tasks, LaterFilesAddAndRemove)
{
    // Section words are matched without regard to case, a name without a sign is added like one
    // with "+", and removing "gone", which is not in the list, is no error.
    conf.write("qrm.task",
               "Begin LocalTasks\nvi\n+ make\nEnd LocalTasks\n"
               "begin remotetasks\n+ \"cc/mem > 10\"\nld\n-gone\nEND REMOTETASKS\n");
    conf.write("qrm.task.sim1", "Begin RemoteTasks\n+ \"ar/swp>1\"\n- ld\nEnd RemoteTasks\n");
    // This file is applied last. "+cc" replaces the earlier "cc/mem > 10" and so drops its
    // requirement, while "ld" was already removed by the per-cluster file. That leaves ar, cc and
    // make.
    home.write(".qrmtask", "Begin LocalTasks\n-vi\nEnd LocalTasks\n"
                           "Begin RemoteTasks\n+cc\n\"make/x\" # a comment\nEnd RemoteTasks\n");
    EXPECT_EQ(remote(), Strings({"ar/swp>1", "cc", "make/x"}));
    EXPECT_EQ(local(), Strings({"make"}));
    // Mode 2: a local command stays here even when the remote list names it.
    EXPECT_EQ(vq_eligible("make", nullptr, 2), 0);
    EXPECT_EQ(vq_eligible("make", nullptr, 1), 1);
    EXPECT_EQ(vq_eligible("vi", nullptr, 2), 1);
}

TEST_F(Tasks, NoReadableFileFailsEveryCallAndIsTriedAgain)
{
    vqerrno = 0;
    EXPECT_EQ(vq_listrtask(nullptr, 0), -1);
    EXPECT_EQ(vqerrno, 9);
    EXPECT_EQ(vq_eligible("cmd", nullptr, 2), 0);
    EXPECT_EQ(vq_insertrtask("cmd"), -1);
    // A failed load is not remembered, so the next call tries again, and one readable file of the
    // three is enough.
    home.write(".qrmtask", kRemote);
    EXPECT_EQ(vq_eligible("cmd", nullptr, 1), 1);
}

TEST_F(Tasks, ChangesListsAndTheSyntaxCheck)
{
    conf.write("qrm.task", kRemote);
    // A task without a requirement has nothing to check, so no request goes to zov.
    EXPECT_EQ(vq_insertrtask("zz"), 0);
    EXPECT_EQ(syntaxChecks(), 0u);
    EXPECT_EQ(vq_insertrtask("aa/bad["), -1);
    EXPECT_EQ(syntaxChecks(), 1u);
    // The name is already listed, so its requirement is replaced and no second "cmd" appears. The
    // refused "aa" is not in the listing either.
    EXPECT_EQ(vq_insertrtask("cmd/swp>5"), 0);
    EXPECT_EQ(syntaxChecks(), 2u);
    EXPECT_EQ(remote(), Strings({"cmd/swp>5", "zz"}));

    vqerrno = 0;
    EXPECT_EQ(vq_deletertask("nosuch"), -1);
    EXPECT_EQ(vqerrno, 3);
    // Deleting goes by the name alone; what follows the separator need not match the stored
    // "swp>5".
    EXPECT_EQ(vq_deletertask("cmd/anything"), 0);
    EXPECT_EQ(vq_insertltask("ls"), 0);
    EXPECT_EQ(vq_insertltask("cp"), 0);
    EXPECT_EQ(vq_deleteltask("ls"), 0);
    EXPECT_EQ(vq_deleteltask("ls"), -1);

    // The second listing releases the first (the sanitizers see a leak otherwise).
    EXPECT_EQ(remote(false), Strings({"zz"}));
    EXPECT_EQ(local(), Strings({"cp"}));
    EXPECT_EQ(vq_deletertask("zz"), 0);
    char **list = nullptr;
    // An empty list is a success with count 0 and a null array; -1 is kept for failures.
    EXPECT_EQ(vq_listrtask(&list, 1), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Tasks, CleanupMakesTheNextCallReadTheFilesAgain)
{
    conf.write("qrm.task", kRemote);
    EXPECT_EQ(vq_eligible("cmd", nullptr, 1), 1);
    EXPECT_EQ(vq_insertrtask("extra"), 0);
    conf.write("qrm.task", "Begin RemoteTasks\nnew\nEnd RemoteTasks\n");
    // The tables were loaded by the first call, so the rewritten file is not noticed until the
    // cleanup.
    EXPECT_EQ(vq_eligible("new", nullptr, 1), 0);
    EXPECT_EQ(cleanupTaskTabs(), 0);
    // A second cleanup finds nothing to release and still succeeds.
    EXPECT_EQ(cleanupTaskTabs(), 0);
    // "extra" was inserted in memory only, so reading the files again loses it.
    EXPECT_EQ(remote(), Strings({"new"}));
    EXPECT_EQ(vq_eligible("cmd", nullptr, 1), 0);
}

TEST_F(Tasks, BadFilesStopAtTheBadLine)
{
    // A missing or unknown Begin gives 9, and so does a file that ends inside a section. A wrong
    // End or a sign without a name gives 21. The tasks read before the bad line stay in the table
    // and are not rolled back.
    struct Case {
        const char *text;
        int vqerr;
        Strings kept;
    } cases[] = {
        {"cmd\n", 9, {}},
        {"Begin Tasks\n", 9, {}},
        {"Begin RemoteTasks\na\nEnd LocalTasks\nb\n", 21, {"a"}},
        {"Begin RemoteTasks\na\nEnd\n", 21, {"a"}},
        {"Begin RemoteTasks\na\n+\nb\n", 21, {"a"}},
        {"Begin RemoteTasks\na\n\"b/mem>1\"\n", 9, {"a", "b/mem>1"}},
        {"Begin RemoteTasks\na\nEnd RemoteTasks\nb\n", 9, {"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = conf.write("t", c.text);
        // Fresh tables for each row, so that no task of an earlier row can pass for a kept one.
        h_tab_t loc{}, rem{};
        h_initTab_(&loc, 0);
        h_initTab_(&rem, 0);
        vqerrno = 0;
        EXPECT_EQ(readtaskfile_(path.c_str(), nullptr, nullptr, &loc, &rem, 0), -1);
        EXPECT_EQ(vqerrno, c.vqerr);
        char **list = nullptr;
        int n = listtask_(&list, &rem, 1);
        Strings got;
        for (int i = 0; i < n; i++)
            got.emplace_back(list[i]);
        EXPECT_EQ(got, c.kept);
        h_freeTab_(&loc, nullptr);
        h_freeTab_(&rem, nullptr);
    }
    vqerrno = 0;
    h_tab_t loc{}, rem{};
    EXPECT_EQ(readtaskfile_(conf.file("missing").c_str(), nullptr, nullptr, &loc, &rem, 0), -1);
    // A file that cannot be opened gives 69, apart from the 9 and 21 of bad contents.
    EXPECT_EQ(vqerrno, 69);
}

TEST_F(Tasks, WrittenFileReadsBackWithItsRemovals)
{
    std::string in = conf.write(
        "in", "Begin LocalTasks\nvi\n- rm\nEnd LocalTasks\n"
              "Begin RemoteTasks\n\"cc/mem > 10\"\nar\n-ld/x\nEnd RemoteTasks\n");
    h_tab_t lrm{}, rrm{}, loc{}, rem{};
    for (h_tab_t *t : {&lrm, &rrm, &loc, &rem})
        h_initTab_(t, 0);
    // With tables for the removals and 1 as the last argument, "- rm" and "-ld/x" are kept as
    // entries of their own and can be written out again.
    ASSERT_EQ(readtaskfile_(in.c_str(), &lrm, &rrm, &loc, &rem, 1), 0);
    std::string out = conf.file("out");
    ASSERT_EQ(writetaskfile_(out.c_str(), &lrm, &rrm, &loc, &rem), 0);
    // The writer has its own form: each addition gets a "+", remote additions are quoted, and "ar"
    // comes before "cc" although the input has them the other way round. The removal keeps its
    // "/x".
    const std::string expected = "Begin LocalTasks\n+ vi\n- rm\nEnd LocalTasks\n\n"
                                 "Begin RemoteTasks\n+ \"ar\"\n+ \"cc/mem > 10\"\n- ld/x\n"
                                 "End RemoteTasks\n\n";
    EXPECT_EQ(kivtest::readFile(out), expected);

    // Read back into fresh tables and written again: the same text.
    h_tab_t lrm2{}, rrm2{}, loc2{}, rem2{};
    ASSERT_EQ(readtaskfile_(out.c_str(), &lrm2, &rrm2, &loc2, &rem2, 1), 0);
    std::string again = conf.file("again");
    ASSERT_EQ(writetaskfile_(again.c_str(), &lrm2, &rrm2, &loc2, &rem2), 0);
    EXPECT_EQ(kivtest::readFile(again), expected);
    for (h_tab_t *t : {&lrm, &rrm, &loc, &rem, &lrm2, &rrm2, &loc2, &rem2})
        h_freeTab_(t, nullptr);

    vqerrno = 0;
    // The parent directory does not exist, so the file cannot be created.
    EXPECT_EQ(writetaskfile_(conf.file("no/such/dir").c_str(), nullptr, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(vqerrno, 69);
}

TEST_F(Tasks, OverlongPathIsRefused)
{
    std::string longHome = home.path() + "/" + std::string(1100, 'h');
    env.set("HOME", longHome);
    vqerrno = 0;
    EXPECT_EQ(inittasklists_("sim1"), -1);
    // The code 69 tells the refused path from the 9 that a home directory without a task file
    // would give.
    EXPECT_EQ(vqerrno, 69);
}

TEST(TaskText, SafeCopyGrowsTheBuffer)
{
    // Traces the growth: "ab" moves pos to 2, the null text adds nothing, and "cdefgh" needs 2 + 6
    // characters and a terminator, 9 bytes in a buffer of 4, so the size grows to 14. pos does not
    // count the terminator, which the next piece overwrites.
    int size = 4;
    int pos = 0;
    // The buffer has to come from malloc, because growing may replace it; buf is then the only
    // valid pointer to it.
    char *buf = static_cast<char *>(malloc(4));
    EXPECT_EQ(safeCopyStr(&buf, &size, &pos, "ab"), 2);
    EXPECT_EQ(safeCopyStr(&buf, &size, &pos, nullptr), 0);
    EXPECT_EQ(safeCopyStr(&buf, &size, &pos, "cdefgh"), 6);
    EXPECT_EQ(size, 14);
    EXPECT_EQ(pos, 8);
    EXPECT_STREQ(buf, "abcdefgh");
    free(buf);

    // A long requirement goes through the growing of the listing's buffer.
    h_tab_t t{};
    // The table is only zeroed and never passed to h_initTab_, so this also covers an insert into
    // such a table.
    std::string req(20000, 'r');
    ASSERT_EQ(inserttask_(("long/" + req).c_str(), &t), 0);
    char **list = nullptr;
    ASSERT_EQ(listtask_(&list, &t, 0), 1);
    EXPECT_EQ(std::string(list[0]), "long/" + req);
    EXPECT_EQ(list[1], nullptr);
    h_freeTab_(&t, nullptr);
    cleanupTaskTabs();
}
