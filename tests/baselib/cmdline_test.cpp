// The option parser, tokens and value pairs, the argument splitter and the command
// word and directory helpers.
#include "baselib/cmdline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

// An argument vector of its own texts, as main receives one.
struct Argv {
    // The characters live in texts and ptrs only points into them, so texts must not change after
    // construction, and a copied Argv would still point at the original's strings.
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> t) : texts(std::move(t))
    {
        // Pointers are taken only now that texts has its final size, since growing the vector
        // would move the strings.
        for (auto &s : texts)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
    char **argv() { return ptrs.data(); }
};

// Building a std::string from a null pointer is undefined, so null gets a text of its own that a
// failed comparison can print.
std::string shown(const char *s) { return s != nullptr ? s : "(null)"; }

}  // namespace

TEST(GetOpt, SeparateAndAttachedArgumentsThenTheEnd)
{
    Argv a({"prog", "-d", "/tmp", "-V", "rest"});
    // optind is global and keeps its value between calls, so each new scan has to put it back to
    // 1, just past the program name.
    optind = 1;
    // In the option list a colon ends a name that takes an argument and a bar ends one that takes
    // none. "-d" uses up two elements here, moving optind from 1 to 3, while "-V" moves it by one.
    EXPECT_EQ(shown(my_getopt(a.argc(), a.argv(), "d:V|", nullptr)), "d");
    EXPECT_EQ(shown(optarg), "/tmp");
    EXPECT_EQ(optind, 3);
    EXPECT_EQ(shown(my_getopt(a.argc(), a.argv(), "d:V|", nullptr)), "V");
    EXPECT_EQ(optarg, nullptr);
    EXPECT_EQ(optind, 4);
    EXPECT_EQ(my_getopt(a.argc(), a.argv(), "d:V|", nullptr), nullptr);  // "rest" is no option
    EXPECT_EQ(optind, 4);

    Argv b({"prog", "-d/tmp", "--", "-V"});
    optind = 1;
    EXPECT_EQ(shown(my_getopt(b.argc(), b.argv(), "d:V|", nullptr)), "d");
    EXPECT_EQ(shown(optarg), "/tmp");
    // The attached form is a single element, so optind goes from 1 to 2 only.
    EXPECT_EQ(optind, 2);
    EXPECT_EQ(my_getopt(b.argc(), b.argv(), "d:V|", nullptr), nullptr);
    EXPECT_EQ(optind, 3);  // "--" passed over

    // An earlier name that begins the option text wins over the exact later one.
    Argv c({"prog", "-debug"});
    optind = 1;
    EXPECT_EQ(shown(my_getopt(c.argc(), c.argv(), "d:debug|", nullptr)), "d");
    EXPECT_EQ(shown(optarg), "ebug");
    optind = 1;
    EXPECT_EQ(shown(my_getopt(c.argc(), c.argv(), "debug|d:", nullptr)), "debug");
    EXPECT_EQ(optind, 2);
}

TEST(GetOpt, UsageErrorsGiveAColonAndTheirMessage)
{
    struct {
        std::vector<std::string> args;
        const char *spec;
        const char *message;
    } cases[] = {
        {{"prog", "-V1"}, "V|", "prog: option cannot have an argument -- V\n"},
        {{"prog", "-d"}, "V|d:", "prog: option requires an argument -- d\n"},
        {{"prog", "-x"}, "V|d:", "prog: illegal option -- x\n"},
        {{"prog", "-x"}, "V|d", ""},  // the last entry lacks its terminator
    };
    for (auto &c : cases) {
        Argv a(c.args);
        // The buffer starts empty, so the last case also passes when no message is written.
        char msg[MY_GETOPT_MSG_SIZE] = "";
        optind = 1;
        EXPECT_EQ(shown(my_getopt(a.argc(), a.argv(), c.spec, msg)), ":") << c.args[1];
        EXPECT_EQ(std::string(msg), c.message);
        EXPECT_EQ(optind, 1);
    }

    // Without a buffer the message goes to standard error.
    Argv a({"prog", "-x"});
    optind = 1;
    kivtest::StderrCapture err;
    EXPECT_EQ(shown(my_getopt(a.argc(), a.argv(), "V|", nullptr)), ":");
    EXPECT_EQ(err.take(), "prog: illegal option -- x\n");

    optind = 1;
    // A null option list ends the scan at once, as does an optind of 2, which equals argc here.
    EXPECT_EQ(my_getopt(a.argc(), a.argv(), nullptr, nullptr), nullptr);
    optind = 2;
    EXPECT_EQ(my_getopt(a.argc(), a.argv(), "V|", nullptr), nullptr);
}

TEST(GetOpt, VersionOptionNamesTheCommandAndExits)
{
    kivtest::EnvGuard env;
    // With the variable removed first, the "qtool" read back below can only have been set by the
    // call.
    env.unset("QRM_INVOKE_CMD");
    Argv a({"/usr/local/bin/qtool", "-x"});
    vq_checkOptionV(a.argc(), a.argv());
    EXPECT_EQ(shown(getenv("QRM_INVOKE_CMD")), "qtool");
    vq_checkOptionV(0, nullptr);

    // Text still buffered at the fork would be copied into the child and could turn up in its
    // output.
    fflush(stderr);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The version option ends the process, so it runs in a child whose standard error is the pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipefd[1], 2);
        Argv v({"./bin/qtool", "-V"});
        vq_checkOptionV(v.argc(), v.argv());
        // Reached only if the call returns; status 3 then fails the check for 0, and _exit keeps
        // the child from running on into the other tests.
        _exit(3);
    }
    // While the parent holds a write end open, read never reports the end and the loop below would
    // hang.
    close(pipefd[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    // The pipe is drained before the wait, so the child cannot block on a full pipe while the
    // parent waits for it.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // rfind from position 0 can match only at the very start, so the directory part "./bin/" must
    // be gone.
    EXPECT_EQ(out.rfind("qtool ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Tokens, NameValueTextsAndValuePairs)
{
    std::string text = "name=value:name2=value2";
    char *cursor = text.data();
    std::vector<std::string> got;
    while (char *t = getNextToken(&cursor))
        got.emplace_back(t);
    EXPECT_EQ(got, (std::vector<std::string>{"name", "value", "name2", "value2"}));

    // Two separators stand before "abc", yet only one empty token comes out.
    std::string odd = ":=abc";
    cursor = odd.data();
    EXPECT_EQ(shown(getNextToken(&cursor)), "");
    EXPECT_EQ(shown(getNextToken(&cursor)), "abc");
    EXPECT_EQ(getNextToken(&cursor), nullptr);

    // A token of 512 characters is refused with null, but the cursor has already moved past the
    // leading colon.
    std::string longText = ":" + std::string(512, 'x');
    cursor = longText.data();
    EXPECT_EQ(getNextToken(&cursor), nullptr);
    EXPECT_EQ(cursor, longText.data() + 1);
    cursor = nullptr;
    EXPECT_EQ(getNextToken(&cursor), nullptr);

    // A side that is left out reads as INT_MAX. On failure both sides do, even for "4,x", where
    // the 4 could be read.
    struct {
        const char *text;
        int result, first, second;
    } pairs[] = {
        {"4,8", 0, 4, 8},         {"4", 0, 4, INT_MAX},       {",8", 0, INT_MAX, 8},
        {"/8", 0, INT_MAX, 8},    {",", -1, INT_MAX, INT_MAX}, {"4,x", -1, INT_MAX, INT_MAX},
        {"", 0, INT_MAX, INT_MAX}, {"4/", 0, 4, INT_MAX},
    };
    for (auto &p : pairs) {
        std::string t = p.text;
        char *c = t.data();
        // Starting from 0 shows that INT_MAX is really stored, also when the call fails.
        int one = 0, two = 0;
        EXPECT_EQ(getValPair(&c, &one, &two), p.result) << p.text;
        EXPECT_EQ(one, p.first) << p.text;
        EXPECT_EQ(two, p.second) << p.text;
    }
}

TEST(Tokens, ArgumentSplittingWithQuotes)
{
    char **tokens = nullptr;
    int n = 0;
    // The 2 asks for two slots beyond the three tokens, which are indexes 3 and 4.
    ASSERT_EQ(parseString2Tokens("a 'b c'\td", 2, &tokens, &n), 3);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(tokens[0], "a");
    EXPECT_STREQ(tokens[1], "b c");
    EXPECT_STREQ(tokens[2], "d");
    EXPECT_EQ(tokens[3], nullptr);  // the extra slots are null
    EXPECT_EQ(tokens[4], nullptr);
    // Each token is an allocation of its own, freed before the array; n does not count the extra
    // slots.
    for (int i = 0; i < n; i++)
        free(tokens[i]);
    free(tokens);

    // A tab inside an unquoted word is part of it; a quote ends the word.
    ASSERT_EQ(parseString2Tokens("x\ty'z'", 0, &tokens, &n), 2);
    EXPECT_STREQ(tokens[0], "x\ty");
    EXPECT_STREQ(tokens[1], "z");
    for (int i = 0; i < n; i++)
        free(tokens[i]);
    free(tokens);

    // The pointer still holds the freed array; clearing it gives the null check after the failed
    // call a meaning.
    tokens = nullptr;
    logclass = kiv::baselc::LC_TRACE;
    kivtest::StderrCapture err;
    EXPECT_EQ(parseString2Tokens("a 'b", 0, &tokens, &n), -2);
    std::string lines = kivtest::baseLogTexts(err.take());
    // logclass is global, so tracing is switched off again before the remaining calls.
    logclass = 0;
    EXPECT_NE(lines.find("7 parseString2Tokens(): Unmatched '"), std::string::npos) << lines;
    EXPECT_EQ(tokens, nullptr);
    // Blanks alone give the same -2 as an unmatched quote, while a null text or a null result
    // pointer gives -1.
    EXPECT_EQ(parseString2Tokens("   ", 0, &tokens, &n), -2);
    EXPECT_EQ(parseString2Tokens(nullptr, 0, &tokens, &n), -1);
    EXPECT_EQ(parseString2Tokens("a", 0, nullptr, &n), -1);
}

TEST(CommandWords, FirstWordReplacementAndDirectories)
{
    int len = -1;
    const char *line = "  \"/bin/my prog\" -x";
    char *w = getCmdPathName_(line, &len);
    EXPECT_EQ(std::string(w, size_t(len)), "/bin/my prog");
    // A bar ends the word even without a blank before it.
    w = getCmdPathName_("cat|wc", &len);
    EXPECT_EQ(std::string(w, size_t(len)), "cat");
    w = getCmdPathName_("\t\nls -l", &len);
    EXPECT_EQ(std::string(w, size_t(len)), "ls");

    char buf[64];
    // Only the first word of the replacement is used, without its quotes and "-q"; the line keeps
    // its own leading blanks, double quotes and "-x".
    ASSERT_EQ(replace1stCmd_("  \"/bin/my prog\" -x", "'/opt/new' -q", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "  \"/opt/new\" -x");
    ASSERT_EQ(replace1stCmd_("cat f|wc", "/bin/cat", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/bin/cat f|wc");
    // "/bin/cat f|wc" is 13 characters: a buffer of 13 is too small, 14 fits.
    std::string keep = "unchanged";
    char small[14];
    // The buffer gets a known text so that the refused call can be seen to leave it untouched.
    strcpy(small, keep.c_str());
    EXPECT_EQ(replace1stCmd_("cat f|wc", "/bin/cat", small, 13), -1);
    EXPECT_EQ(std::string(small), keep);
    EXPECT_EQ(replace1stCmd_("cat f|wc", "/bin/cat", small, 14), 0);
    EXPECT_STREQ(small, "/bin/cat f|wc");

    // The path is cut at its last separator; with no separator, or only one at the very start, the
    // result is null.
    EXPECT_EQ(shown(getLowestDir_("/usr/bin/cat")), "/usr/bin");
    EXPECT_EQ(getLowestDir_("cat"), nullptr);
    EXPECT_EQ(getLowestDir_("/cat"), nullptr);
    EXPECT_EQ(shown(getLowestDir_("C:\\dir\\f")), "C:\\dir");
    // Both kinds of slash count, and the later one decides: the cut falls at "/", so the backslash
    // stays.
    EXPECT_EQ(shown(getLowestDir_("a\\b/c")), "a\\b");
    EXPECT_EQ(getLowestDir_(nullptr), nullptr);
}
