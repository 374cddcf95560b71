// Sections of the sectioned configuration files: Begin and End lines, key lines and
// rows, horizontal sections, skipping, the closing check and administrator lists.
#include "baselib/confsect.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "baselib/conflines.h"
#include "baselib/confwords.h"
#include "baselib/os/identity.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/conf_support.h"
#include "tests/support/support.h"

namespace {

// Exercises the code that reads Begin/End sections: finding Begin lines, matching a key line
// against a table, storing rows or "key = value" lines in it, recognising End lines, skipping
// sections, and building administrator lists. For rows, keyMatch must come first, since it records
// the column of each key that mapValues then uses. A line counter travels by address through the
// readers so that messages name the line reached. The checks compare results, table contents and
// the captured log, and in some cases QRM_CONF_WARNING, which the library sets in the environment.
// Line buffers last until free4words.
struct TextFile {
    kivtest::TempDir dir;
    std::string path;
    FILE *f;
    explicit TextFile(const std::string &text) : path(dir.write("f", text))
    {
        f = fopen(path.c_str(), "r");
    }
    ~TextFile()
    {
        fclose(f);
        free4words();
    }
};

// Keys NAME, TYPE and MODEL, values released on destruction.
struct Keys {
    // Each entry holds a key, its value and its column in the key line, -1 when the key is not
    // there. The entry with a null key ends the table.
    sectionKey k[4] = {{"NAME", nullptr, -1}, {"TYPE", nullptr, -1}, {"MODEL", nullptr, -1},
                       {nullptr, nullptr, -1}};
    ~Keys()
    {
        // Releasing null is harmless, so the terminating entry and unset values need no check; a
        // value put here must come from malloc or strdup.
        for (auto &e : k)
            free(e.value);
    }
    std::vector<std::string> values() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < 3; i++)
            out.push_back(kivtest::shown(k[i].value));
        return out;
    }
    std::vector<int> positions() const { return {k[0].position, k[1].position, k[2].position}; }
};

// The library sets this variable as a side effect of logging a configuration problem, so cases
// unset it beforehand to see a change.
std::string warning()
{
    return kivtest::shown(getenv("QRM_CONF_WARNING"));
}

std::string firstWord(char *text)
{
    // getNextWord_ moves the cursor it is given, so it works on a local copy.
    char *cursor = text;
    const char *w = getNextWord_(&cursor);
    return w != nullptr ? w : "(none)";
}

}  // namespace

// A position is the index of the word in the line: "NAME model Type" gives 0 for NAME, 2 for TYPE
// and 1 for MODEL, in table order and ignoring case. A failed match still leaves the positions
// found so far, so a caller must go by the result.
TEST(ConfSect, KeyLines)
{
    struct {
        const char *line;
        int exact;
        int result;
        std::vector<int> positions;
    } cases[] = {
        {"NAME model Type", 1, 1, {0, 2, 1}},
        {"model", 0, 1, {-1, -1, 0}},
        {"model", 1, 0, {-1, -1, 0}},        // exact: every key must be there
        {"NAME OTHER", 0, 0, {0, -1, -1}},   // a word that is no key
        {"NAME TYPE name", 0, 0, {0, 1, -1}},  // one key twice, in another case
    };
    for (auto &c : cases) {
        Keys keys;
        // A stale position must not survive, or a key missing from the line would take the value
        // of a wrong column.
        keys.k[1].position = 5;  // reset by every call
        EXPECT_EQ(keyMatch(keys.k, c.line, c.exact), c.result) << c.line;
        EXPECT_EQ(keys.positions(), c.positions) << c.line;
    }
    Keys keys;
    // Returns the index in the table, ignoring case, or -1; "MODELS" shows that a key must match
    // as a whole word.
    EXPECT_EQ(LiC_checkKeywords(keys.k, "model"), 2);
    EXPECT_EQ(LiC_checkKeywords(keys.k, "MODELS"), -1);
}

// A group in parentheses is one value, with its inner blanks reduced to one, and "-" stands for an
// empty value. A row must have as many values as the key line has keys; otherwise nothing of it is
// stored.
TEST(ConfSect, ValueRows)
{
    struct {
        const char *line;
        int result;
        std::vector<std::string> values;
    } cases[] = {
        {"hostA (a b c) -", 0, {"hostA", "a b c", ""}},
        {"hostA ( a  b ) x", 0, {"hostA", "a b", "x"}},
        {"hostA b", -1, {"(null)", "(null)", "(null)"}},        // one value too few
        {"hostA b c d", -1, {"(null)", "(null)", "(null)"}},    // one too many
        {"hostA (a b c", -1, {"(null)", "(null)", "(null)"}},   // group left open
        {"hostA (a)b c", -1, {"(null)", "(null)", "(null)"}},   // text after the group
    };
    for (auto &c : cases) {
        Keys keys;
        ASSERT_EQ(keyMatch(keys.k, "NAME TYPE MODEL", 1), 1);
        // It has to be a heap copy because mapValues frees it, also for the rows that fail and end
        // with null values.
        keys.k[0].value = strdup("held");  // released by the next row
        EXPECT_EQ(mapValues(keys.k, c.line), c.result) << c.line;
        EXPECT_EQ(keys.values(), c.values) << c.line;
    }

    // A key absent from the key line keeps a null value.
    Keys keys;
    // The columns follow the key line, not the table: MODEL is 0 and NAME is 1, so "m1 n1" puts n1
    // in the first entry and m1 in the third. Without the exact flag TYPE may be absent.
    ASSERT_EQ(keyMatch(keys.k, "MODEL NAME", 0), 1);
    EXPECT_EQ(mapValues(keys.k, "m1 n1"), 0);
    EXPECT_EQ(keys.values(), (std::vector<std::string>{"n1", "(null)", "m1"}));

    // The no-strip form keeps the blanks of a group and does not release what the table
    // held, which the caller took.
    char *taken = keys.k[0].value;
    char *takenModel = keys.k[2].value;
    EXPECT_EQ(mapValuesNoStrip(keys.k, "(a   b) n2"), 0);
    EXPECT_EQ(keys.values(), (std::vector<std::string>{"n2", "(null)", "a   b"}));
    EXPECT_STREQ(taken, "n1");
    free(taken);
    free(takenModel);

    char line[] = "w (x y) (z";
    char *cursor = line;
    EXPECT_STREQ(getNextValue(&cursor), "w");
    EXPECT_STREQ(getNextValue(&cursor), "x y");
    // A group that is never closed gives null, the same answer as the end of the line.
    EXPECT_EQ(getNextValue(&cursor), nullptr);
}

// The End-line check takes the caller's line counter by address, as the line and
// section readers do.
static_assert(std::is_same_v<decltype(&isSectionEnd),
                             int (*)(char *, const char *, int *, const char *)>);

// A line whose first word is End closes the section even when the name is missing or wrong; that
// costs a warning, not the section. Names match in any case, and "Ending" is not End.
TEST(ConfSect, EndLines)
{
    struct {
        const char *line;
        int result;
        const char *message;
    } cases[] = {
        {"End", 1,
         "3 f(7): section Host ended without section name. Section should end with 'End "
         "Host'. Missing section name ignored, creating Host\n"},
        {"END Cluster", 1,
         "3 f(7): section Host ended with wrong section name, Cluster. Section should end "
         "with 'End Host'. Incorrect section name ignored, creating Host.\n"},
        {"end host", 1, ""},
        {"Ending Host", 0, ""},
        {"Begin Host", 0, ""},
    };
    for (auto &c : cases) {
        kivtest::EnvGuard env;
        // The variable must be cleared on each pass, or a warning from one row would show up in
        // the next that expects none.
        env.unset("QRM_CONF_WARNING");
        kivtest::StderrCapture cap;
        char line[64];
        snprintf(line, sizeof(line), "%s", c.line);
        int lineNum = 7;
        EXPECT_EQ(isSectionEnd(line, "f", &lineNum, "Host"), c.result) << c.line;
        // The check reads the counter for its message but does not move it; counting is left to
        // the line readers.
        EXPECT_EQ(lineNum, 7) << c.line;
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()), c.message) << c.line;
        EXPECT_EQ(warning(), c.message[0] != '\0' ? "y" : "(null)") << c.line;
    }
}

TEST(ConfSect, EndLineMessagesNameTheLineTheReaderReached)
{
    kivtest::EnvGuard env;
    TextFile t("Begin Host\n# a comment\nHOSTNAME\n\nhostA\nEnd\n");
    int lineNum = 0;
    ASSERT_NE(getBeginLine(t.f, &lineNum), nullptr);
    kivtest::StderrCapture cap;
    int ends = 0;
    // Each line is offered to the check, so the sum also shows that HOSTNAME and hostA are not
    // taken for End lines.
    for (char *line; (line = getNextLineC_(t.f, &lineNum, 1)) != nullptr;)
        ends += isSectionEnd(line, t.path.c_str(), &lineNum, "Host");
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 " + t.path + "(6): section Host ended without section name. Section should "
              "end with 'End Host'. Missing section name ignored, creating Host\n");
    // No counter at all: the message names line 0.
    kivtest::StderrCapture none;
    char end[] = "End";
    EXPECT_EQ(isSectionEnd(end, "f", nullptr, "Host"), 1);
    EXPECT_NE(kivtest::baseLogTexts(none.take()).find("3 f(0): section Host ended"),
              std::string::npos);
}

// Reads sections written as "key = value" lines. The caller has already read the first line, so it
// is passed in as text and the counter starts at 1.
TEST(ConfSect, HorizontalSections)
{
    kivtest::EnvGuard env;
    env.unset("QRM_CONF_WARNING");
    sectionKey keys[] = {{"A", nullptr, -1}, {"B", nullptr, -1}, {"C", nullptr, -1},
                         {"D", nullptr, -1}, {"E", nullptr, -1}, {nullptr, nullptr, -1}};
    auto values = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < 5; i++)
            out.push_back(kivtest::shown(keys[i].value));
        return out;
    };
    // The table is shared by the blocks below, so values are freed and set to null before the next
    // block fills it again.
    auto release = [&] {
        for (auto &k : keys) {
            free(k.value);
            k.value = nullptr;
        }
    };
    {
        TextFile t("B = (x y\nc = -\nD =\nE value\nF = 1\nA=later\nEnd Params\n");
        int n = 1;
        char first[] = "A=(x y) z";
        kivtest::StderrCapture cap;
        // Bad lines are reported and passed over, and the result is still 0. A second value for A
        // replaces the first, an unclosed group still yields its text, and "-" gives an empty
        // value.
        EXPECT_EQ(readHvalues(keys, first, t.f, "f", &n, 0, "Params"), 0);
        EXPECT_EQ(values(), (std::vector<std::string>{"later", "x y", "", "(null)", "(null)"}));
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
                  "3 readHvalues: f(4): null value after keyword D, section Params ignoring the "
                  "line\n"
                  "3 readHvalues: f(5): missing '=' after keyword E, section Params ignoring "
                  "the line\n"
                  "3 readHvalues: f(6): bad keyword F in section Params, ignoring the line\n");
        // The first line plus the seven in the file, the End line included.
        EXPECT_EQ(n, 8);
        EXPECT_EQ(warning(), "y");
        release();
    }
    {
        // With the exact flag, every key missing is named and nothing is kept.
        TextFile t("C=3\nD=4\nEnd\n");
        int n = 1;
        char first[] = "A = 1";
        kivtest::StderrCapture cap;
        // B and E are missing, so the section fails and the values already read for A, C and D are
        // released too; no release() is needed here.
        EXPECT_EQ(readHvalues(keys, first, t.f, "f", &n, 1, "Params"), -1);
        EXPECT_EQ(values(), std::vector<std::string>(5, "(null)"));
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
                  "3 f(4): section Params ended without section name. Section should end with "
                  "'End Params'. Missing section name ignored, creating Params\n"
                  "3 readHvalues: f(4): required keyword B is missing in section Params, "
                  "ignoring the section\n"
                  "3 readHvalues: f(4): required keyword E is missing in section Params, "
                  "ignoring the section\n");
    }
    {
        TextFile t("B = 2\n");
        int n = 1;
        char first[] = "A = 1";
        kivtest::StderrCapture cap;
        // A file that ends before the End line also gives -1, but this failure keeps the values,
        // so the caller still has to release them.
        EXPECT_EQ(readHvalues(keys, first, t.f, "f", &n, 0, "Params"), -1);
        EXPECT_EQ(values()[1], "2");  // what was read stays
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
                  "3 readHvalues: f(2): Premature EOF in section Params\n");
        release();
    }
    // The key matches in any case and "-" is stored as an empty string; an unknown key gives -1.
    EXPECT_EQ(putValue(keys, "a", "-"), 0);
    EXPECT_STREQ(keys[0].value, "");
    EXPECT_EQ(putValue(keys, "Z", "1"), -1);
    release();
}

TEST(ConfSect, BeginLines)
{
    {
        TextFile t("x y\n# note\nBEGIN HostType # c\nEnd\n");
        int n = 0;
        kivtest::StderrCapture cap;
        // What comes back is the text after the Begin word, with the comment already cut. The
        // stray line "x y" is reported and skipped; the comment line is skipped silently.
        char *rest = getBeginLineWarning(t.f, &n, "f");
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(firstWord(rest), "HostType");
        // getBeginLine passes the remaining End line without a message and returns null at the
        // end, with all four lines counted.
        EXPECT_EQ(getBeginLine(t.f, &n), nullptr);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
                  "4 getBeginLineWarning: line 1 at file f: section begin expected, ignore "
                  "line.\n");
    }
    // "#include" comes back only before the first Begin line of a file not included.
    TextFile t("#include \"/a\"\n# Begin X\nBegin S\nEnd S\n#INCLUDE \"/b\"\nBegin \\\nT\n");
    int n = 0;
    int seen = 0;
    int err = 0;
    kivtest::StderrCapture cap;
    // An accepted #include line is returned whole, so the caller has to tell it from the text
    // after a Begin word. It does not set seen; the first Begin line does.
    EXPECT_STREQ(getBeginLineFilterInclude(t.f, &n, &seen, "f", 0, &err), "#include \"/a\"");
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(firstWord(getBeginLineFilterInclude(t.f, &n, &seen, "f", 0, &err)), "S");
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(err, 0);
    // The late "#INCLUDE" is skipped with an error and the search goes on to the next Begin line,
    // which here takes its name from a continuation line.
    EXPECT_EQ(firstWord(getBeginLineFilterInclude(t.f, &n, &seen, "f", 0, &err)), "T");
    EXPECT_EQ(err, 1);
    EXPECT_EQ(getBeginLineFilterInclude(t.f, &n, &seen, "f", 0, &err), nullptr);
    // The same file is replayed as an included one, where even the #include on the first line is
    // refused. The counter and both flags have to be cleared, since they would carry over from the
    // first pass.
    rewind(t.f);
    n = seen = err = 0;
    EXPECT_EQ(firstWord(getBeginLineFilterInclude(t.f, &n, &seen, "g", 1, &err)), "S");
    EXPECT_EQ(err, 1);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 getBeginLineFilterInclude(): f around line 5: All configuration #include lines "
              "must come before any sections in the configuration file. #include line "
              "ignored.\n"
              "3 getBeginLineFilterInclude(): g around line 1: Cannot use #include syntax in a "
              "file that is already included in configuration. #include line ignored.\n");
}

TEST(ConfSect, SkippingSections)
{
    {
        // A Begin line inside is not recognised: the first End line ends the skip.
        TextFile t("a\nBegin inner\nEnd inner\nafter\nEnd\nx\nEnd\n");
        int n = 0;
        kivtest::StderrCapture cap;
        doSkipSection(t.f, &n, "f", "outer");
        EXPECT_STREQ(getNextLineC_(t.f, &n, 1), "after");
        doSkipSection(t.f, &n, "f", "outer");
        doSkipSection(t.f, &n, "f", "outer");
        doSkipSection(t.f, &n, "f", "outer");
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
                  "3 f(3): Section outer ended with wrong section name: inner, ignored\n"
                  "3 f(5): Section ended without section name, ignored\n"
                  "3 f(7): Section ended without section name, ignored\n"
                  "3 doSkipSection: f(7): Premature EOF in section outer\n");
    }
    // Through a conditional-reader handle.
    kivtest::TempDir dir;
    std::string path = dir.write("c", "junk  line\n#if X\nBegin Hidden\n#endif\nBegin A\nx\n"
                                      "End\nBegin B\nEnd C\nBegin D\nEND d\n");
    condConf *h = vq_getconf(path.c_str());
    ASSERT_NE(h, nullptr);
    int n = 0;
    // Starts at -1 so that the checks show the reader writes it on each call, back to 0 when no
    // line was refused.
    int refused = -1;
    kivtest::StderrCapture cap;
    char *rest = getBeginLine_conf(h, &n, &refused);
    ASSERT_NE(rest, nullptr);
    // "Begin Hidden" lies in an #if block whose condition does not hold, so the reader never
    // offers it, and A comes first. Line numbers in messages still count the hidden lines.
    EXPECT_EQ(firstWord(rest), "A");
    EXPECT_EQ(refused, 1);
    doSkipSection_conf(h, &n, "cf", "A");
    EXPECT_EQ(firstWord(getBeginLine_conf(h, &n, &refused)), "B");
    EXPECT_EQ(refused, 0);
    doSkipSection_conf(h, &n, "cf", "B");
    EXPECT_EQ(firstWord(getBeginLine_conf(h, &n, &refused)), "D");
    // "END d" closes D without a message, as names are compared ignoring case.
    doSkipSection_conf(h, &n, "cf", "D");
    doSkipSection_conf(h, &n, "cf", "E");
    EXPECT_EQ(getBeginLine_conf(h, &n, &refused), nullptr);
    EXPECT_EQ(getBeginLine_conf(nullptr, &n, &refused), nullptr);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 Line 1 file " + path + " <junk  line> is incorrect, expect 'Begin' keyword, "
              "ignored.\n"
              "3 cf(7): Section ended without section name, ignored\n"
              "3 cf(9): Section B ended with wrong section name: C, ignored\n"
              "3 doSkipSection_conf: cf(11): Premature EOF in section E\n");
    vq_freeconf(h);
    // There is no TextFile for this part, so the line buffers are released by hand.
    free4words();
}

// Sections must not nest, and each must be closed under its own name in any case; a Begin and End
// pair without names is accepted. On failure the name handed back is that of the open section, or
// of the End line when no section is open.
TEST(ConfSect, SectionIntegrity)
{
    struct {
        const char *text;
        int result;
        const char *broken;
    } cases[] = {
        {"Begin A\nBegin B\nEnd B\nEnd A\n", 0, "A"},
        {"End A\n", 0, "A"},
        {"Begin A\nEnd a\n", 1, nullptr},
        {"Begin\nEnd\nBegin A\nx\nEnd A\nBegin B\nEnd B\n", 1, nullptr},
        {"Begin A\nEnd B\n", 0, "A"},
        {"Begin A\nBegin\n", 0, "A"},
        {"Begin A\n", 0, "A"},
    };
    for (auto &c : cases) {
        TextFile t(c.text);
        int n = 0;
        // Stays null when the file is sound; otherwise it receives a string that the caller frees.
        char *broken = nullptr;
        EXPECT_EQ(checkSectionIntegrity(t.f, &n, &broken), c.result) << c.text;
        EXPECT_EQ(kivtest::shown(broken), kivtest::shown(c.broken)) << c.text;
        free(broken);
    }
    // Without a file there is nothing broken to report, so the answer is 1, and the null outputs
    // are not touched.
    EXPECT_EQ(checkSectionIntegrity(nullptr, nullptr, nullptr), 1);
}

// Follows one list through five insertions. A duplicate is reported and ignored, with result 0. A
// name unknown to the host is kept, with -1 for both ids, so a caller cannot take a result of 0 to
// mean that the user exists.
TEST(ConfSect, AdministratorLists)
{
    kivtest::ParamGuard params;
    params.set(kiv::gp::QRM_SERVERDIR, nullptr);
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
    // before putInLists makes its own lookups.
    int nobodyUid = static_cast<int>(nobody->pw_uid);
    int nobodyGid = static_cast<int>(nobody->pw_gid);

    // The capacity is kept outside the list and passed by address, because putInLists enlarges the
    // three arrays and updates it. They are allocated on the heap so that they can be replaced.
    int capacity = 2;
    adminList list{0, static_cast<int *>(calloc(2, sizeof(int))),
                   static_cast<int *>(calloc(2, sizeof(int))),
                   static_cast<char **>(calloc(2, sizeof(char *)))};
    getpwqrmuser_("root");  // the identity set-up logs nothing into the capture below
    // The messages about invalid users are logged at level 7, for which the trace class is
    // switched on here; it is put back to 0 once the log is taken.
    logclass = kiv::baselc::LC_TRACE;
    kivtest::StderrCapture cap;
    EXPECT_EQ(putInLists("root", &list, &capacity, "in ClusterAdmins"), 0);
    EXPECT_EQ(putInLists("root", &list, &capacity, "in ClusterAdmins"), 0);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(capacity, 2);
    // The name that fills the capacity doubles it.
    EXPECT_EQ(putInLists("no_such_user_r6", &list, &capacity, "in ClusterAdmins"), 0);
    // The growth comes when the list becomes full, not when it overflows: the second name fills 2
    // and gives 4, the fourth fills 4 and gives 8. One slot is therefore free after each
    // insertion.
    EXPECT_EQ(capacity, 4);
    EXPECT_EQ(putInLists("nobody", &list, &capacity, "in ClusterAdmins"), 0);
    EXPECT_EQ(putInLists("Root", &list, &capacity, "in ClusterAdmins"), 0);  // case counts
    std::string log = kivtest::baseLogTexts(cap.take());
    logclass = 0;
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(capacity, 8);
    EXPECT_EQ(std::vector<std::string>(list.names, list.names + 4),
              (std::vector<std::string>{"root", "no_such_user_r6", "nobody", "Root"}));
    EXPECT_EQ(std::vector<int>(list.uids, list.uids + 3),
              (std::vector<int>{0, -1, nobodyUid}));
    EXPECT_EQ(std::vector<int>(list.gids, list.gids + 3),
              (std::vector<int>{0, -1, nobodyGid}));
    EXPECT_EQ(log,
              "4 putInLists: Duplicate user name <root> in ClusterAdmins; ignored\n"
              "7 putInLists: <no_such_user_r6> is not a valid user on this host\n"
              "7 putInLists: <Root> is not a valid user on this host\n");
    EXPECT_EQ(isInlist(list.names, "nobody", 3), 1);
    EXPECT_EQ(isInlist(list.names, "Root", 3), 0);  // only the first three searched
    // A null list is answered with 0 before the count is used.
    EXPECT_EQ(isInlist(nullptr, "root", 3), 0);
    // Each name is an allocation of its own and has to be freed before the array that holds the
    // pointers.
    for (int i = 0; i < list.count; i++)
        free(list.names[i]);
    free(list.names);
    free(list.uids);
    free(list.gids);
}
