/*
 * Checks how kiv.conf is parsed, read into a table, overridden by the environment and rewritten in
 * place. The reading tests build a Table of names, let the library fill it, and compare the values
 * by row. IsolatedConf steers the lookup of default files to empty directories first, so a test
 * sees a default only if it wrote one there. Many rewriting tests go through rewrite(), which
 * makes a file, changes one key and hands back the resulting text. Where dak_errno is checked, it
 * is cleared before the call so that an older number cannot pass for the expected one.
 */
#include "foundation/kivconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/liberr.h"
#include "tests/support/support.h"

namespace {

// A key table over the given names, freed with its values on destruction.
class Table {
public:
    // The rows hold pointers into the strings of names_, so names_ must not change once the rows
    // are built.
    explicit Table(std::vector<std::string> names) : names_(std::move(names))
    {
        // Loops over the member, not the parameter: the parameter has been moved from and dies
        // with the constructor.
        for (auto &n : names_)
            rows_.push_back({n.c_str(), nullptr});
        // The library gets no row count; the row with a null name marks the end of the table.
        rows_.push_back({nullptr, nullptr});
    }
    // The values were allocated by the library while filling the table, so they are handed back to
    // its own function.
    ~Table() { _freeValues_(rows_.data()); }
    kivconf_param *get() { return rows_.data(); }
    const char *value(size_t i) const { return rows_[i].value; }

private:
    std::vector<std::string> names_;
    std::vector<kivconf_param> rows_;
};

// Points KIV_ENVDIR and KIV_CONFDIR at empty directories, so no default file is found
// unless a test writes one.
struct IsolatedConf {
    kivtest::TempDir envDir;
    kivtest::TempDir confDir;
    // Members are destroyed in reverse order, so env goes before the two directories its variables
    // name.
    kivtest::EnvGuard env;
    IsolatedConf()
    {
        env.set("KIV_ENVDIR", envDir.path());
        env.set("KIV_CONFDIR", confDir.path());
    }
};

}  // namespace

TEST(KivConf, ReadsTheSyntaxFixture)
{
    IsolatedConf iso;
    Table t({"A", "B", "C", "D", "E", "F"});
    std::string path = std::string(KIV_TEST_FIXTURES) + "/kiv.conf.syntax";
    ASSERT_EQ(readkivconf(path.c_str(), t.get()), 0);
    EXPECT_STREQ(t.value(0), "2");
    EXPECT_STREQ(t.value(1), "x y");
    // Null means that the name got no value, while F below is set to an empty string. EXPECT_STREQ
    // tells the two apart.
    EXPECT_EQ(t.value(2), nullptr);
    EXPECT_EQ(t.value(3), nullptr);
    EXPECT_STREQ(t.value(4), "abc");
    ASSERT_NE(t.value(5), nullptr);
    EXPECT_STREQ(t.value(5), "");
}

TEST(KivConf, ParseKeyValueCases)
{
    // A value may be bare or quoted. Quotes keep blanks, as in "a b", and a missing closing quote
    // is accepted, but text after a closing quote is an error. Only the first '=' separates, so
    // KEY=a=b gives "a=b". Blanks are allowed before the key and not around the '='.
    struct {
        const char *line;
        int rc;
        const char *key;
        const char *value;
    } cases[] = {
        {"KEY=value", 0, "KEY", "value"},
        {"  KEY=value", 0, "KEY", "value"},
        {"KEY=\"a b\"", 0, "KEY", "a b"},
        {"KEY=\"a\"   ", 0, "KEY", "a"},
        {"KEY=\"abc", 0, "KEY", "abc"},
        {"KEY=", 0, "KEY", ""},
        {"KEY=\"\"", 0, "KEY", ""},
        {"KEY=a\"b", 0, "KEY", "a\"b"},
        {"KEY=a=b", 0, "KEY", "a=b"},
        {"KEY=a b", -1, nullptr, nullptr},
        {"KEY = value", -1, nullptr, nullptr},
        {"KEY= value", -1, nullptr, nullptr},
        {"KEY=\"a\"b", -1, nullptr, nullptr},
        {"=value", -1, nullptr, nullptr},
        {"KEY", -1, nullptr, nullptr},
        {"   ", -1, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Neither result can be longer than the line, so a buffer of its length plus the
        // terminator is enough. The filler is not zero, so a result left without its terminator
        // would show up in the comparison.
        std::vector<char> key(strlen(c.line) + 1, 'k');
        std::vector<char> value(strlen(c.line) + 1, 'v');
        dak_errno = 0;
        EXPECT_EQ(_parseKeyValue_(c.line, key.data(), value.data()), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(key.data(), c.key);
            EXPECT_STREQ(value.data(), c.value);
        } else {
            // 41 is the number whose text is "Bad syntax in kiv.conf".
            EXPECT_EQ(dak_errno, 41);
        }
    }
    char k[4], v[4];
    dak_errno = 0;
    // A null line is a bad argument, number 1, and not a syntax error.
    EXPECT_EQ(_parseKeyValue_(nullptr, k, v), -1);
    EXPECT_EQ(dak_errno, 1);
}

TEST(KivConf, ContinuationAndDuplicateNames)
{
    IsolatedConf iso;
    kivtest::TempDir d;
    // The backslash at the end of the second line joins it with the third, so LIST is read as "a
    // b". X is set twice and the later line wins.
    std::string path = d.write("kiv.conf", "# head\nLIST=\"a \\\nb\"\nX=1\nX=2\n");
    // X is listed twice on purpose, to show that filling does not stop at the first matching row.
    Table t({"LIST", "X", "X"});
    ASSERT_EQ(readkivconf(path.c_str(), t.get()), 0);
    EXPECT_STREQ(t.value(0), "a b");
    EXPECT_STREQ(t.value(1), "2");
    EXPECT_STREQ(t.value(2), "2");  // every entry of the name gets the value
}

TEST(KivConf, TableMustBeEmptyAndGiven)
{
    IsolatedConf iso;
    kivtest::TempDir d;
    std::string path = d.write("kiv.conf", "A=1\n");
    Table t({"A"});
    ASSERT_EQ(readkivconf(path.c_str(), t.get()), 0);
    dak_errno = 0;
    // The table still holds the value of the first read, and a table with values is refused with
    // number 1. Free the values before using a table again.
    EXPECT_EQ(readkivconf(path.c_str(), t.get()), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_STREQ(t.value(0), "1");  // the values read before are kept
    dak_errno = 0;
    EXPECT_EQ(readkivconf(path.c_str(), nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
}

TEST(KivConf, UnopenablePathFallsBackToTheDefault)
{
    IsolatedConf iso;
    // envDir is where KIV_ENVDIR points, so this file is the default one.
    iso.envDir.write("kiv.conf", "A=fromdefault\n");
    Table t({"A"});
    ASSERT_EQ(readkivconf("/nonexistent/kiv.conf", t.get()), 0);
    EXPECT_STREQ(t.value(0), "fromdefault");

    // A fresh table is needed because t already holds a value and would be refused. A null path
    // goes to the default just as an unopenable one does.
    Table u({"A"});
    ASSERT_EQ(readkivconf(nullptr, u.get()), 0);
    EXPECT_STREQ(u.value(0), "fromdefault");
}

TEST(KivConf, ReadFailureIsNotTheEndOfTheFile)
{
    // A directory opens as a stream but every read fails: that is no success.
    IsolatedConf iso;
    kivtest::TempDir d;
    Table t({"A"});
    dak_errno = 0;
    EXPECT_EQ(readkivconf(d.path().c_str(), t.get()), -1);
    EXPECT_EQ(dak_errno, 2);
    // The failed read leaves the row without a value.
    EXPECT_EQ(t.value(0), nullptr);
}

TEST(KivConf, NoFileAnywhereIsSystemError)
{
    struct stat st;
    // /etc/kiv.conf is the last place looked at and no variable moves it, so the test only makes
    // sense on a machine without it.
    if (stat("/etc/kiv.conf", &st) == 0)
        GTEST_SKIP() << "/etc/kiv.conf exists on this machine";
    IsolatedConf iso;
    Table t({"A"});
    dak_errno = 0;
    EXPECT_EQ(readkivconf("/nonexistent/kiv.conf", t.get()), -1);
    EXPECT_EQ(dak_errno, 31);
    EXPECT_EQ(t.value(0), nullptr);
}

TEST(KivConf, DefaultPathOrder)
{
    kivtest::TempDir envDir, confDir;
    kivtest::EnvGuard env;
    env.set("KIV_ENVDIR", envDir.path());
    env.set("KIV_CONFDIR", confDir.path());
    // The returned path belongs to the caller and must be freed, so it is copied into a string
    // first.
    auto path = [] {
        char *p = _getKivConfFilePath();
        std::string s = p ? p : "(null)";
        free(p);
        return s;
    };
    // Both directories are still empty. The path in /etc is the answer even when no such file
    // exists.
    EXPECT_EQ(path(), "/etc/kiv.conf");
    confDir.write("kiv.conf", "");
    EXPECT_EQ(path(), confDir.file("kiv.conf"));
    envDir.write("kiv.conf", "");
    // Both directories now hold a file, and the one from KIV_ENVDIR comes first.
    EXPECT_EQ(path(), envDir.file("kiv.conf"));
    env.unset("KIV_ENVDIR");
    EXPECT_EQ(path(), confDir.file("kiv.conf"));
    // A directory whose path does not fit is not cut into another name.
    env.set("KIV_CONFDIR", std::string(300, 'd'));
    EXPECT_EQ(path(), "/etc/kiv.conf");
}

TEST(KivConf, EnvironmentOverridesTheFile)
{
    IsolatedConf iso;
    kivtest::TempDir d;
    std::string path = d.write("kiv.conf", "A=file\nB=file\nC=file\n");
    // A variable set to the empty string still counts as set and replaces the value from the file.
    iso.env.set("A", "");
    iso.env.set("B", "env");
    // C is unset explicitly, so that a C in the environment of the test run cannot hide the value
    // from the file.
    iso.env.unset("C");
    iso.env.set("D", "envonly");
    Table t({"A", "B", "C", "D"});
    EXPECT_EQ(initkivenv(path.c_str(), t.get()), 0);
    ASSERT_NE(t.value(0), nullptr);
    EXPECT_STREQ(t.value(0), "");
    EXPECT_STREQ(t.value(1), "env");
    EXPECT_STREQ(t.value(2), "file");
    EXPECT_STREQ(t.value(3), "envonly");

    // Without any file the environment alone fills the table.
    Table u({"B", "C"});
    // Having no file is no failure here, whereas readkivconf returns -1 in the same situation.
    EXPECT_EQ(initkivenv("/nonexistent/kiv.conf", u.get()), 0);
    EXPECT_STREQ(u.value(0), "env");
    EXPECT_EQ(u.value(1), nullptr);
    // A null table is accepted here, which also differs from readkivconf.
    EXPECT_EQ(initkivenv(nullptr, nullptr), 0);
}

TEST(KivConf, SetKeyValueAndFreeValues)
{
    Table t({"K", "L"});
    ASSERT_EQ(_setKeyValue_(t.get(), "K", "one"), 0);
    // Setting a name again replaces its value: "one" is gone and "two" remains.
    ASSERT_EQ(_setKeyValue_(t.get(), "K", "two"), 0);
    // A name that is not in the table is ignored and still counts as success, so a file may hold
    // keys the caller did not ask for.
    ASSERT_EQ(_setKeyValue_(t.get(), "unknown", "x"), 0);
    EXPECT_STREQ(t.value(0), "two");
    EXPECT_EQ(t.value(1), nullptr);
    dak_errno = 0;
    EXPECT_EQ(_setKeyValue_(nullptr, "K", "x"), -1);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 0;
    EXPECT_EQ(_setKeyValue_(t.get(), nullptr, "x"), -1);
    EXPECT_EQ(dak_errno, 1);
    // Returns the table it was given and sets the values back to null. The destructor of Table
    // therefore finds nothing left to free when it calls the function again.
    EXPECT_EQ(_freeValues_(t.get()), t.get());
    EXPECT_EQ(t.value(0), nullptr);
    EXPECT_EQ(_freeValues_(nullptr), nullptr);
}

namespace {

// Writes text to a fresh kiv.conf, sets key in it and returns what the file holds afterwards; the
// return code goes to *rc. The directory lives only as long as this call, so the file is read
// before returning. An empty values list is passed as a null array.
std::string rewrite(const std::string &text, const char *key, std::vector<const char *> values, int count,
                    int *rc, mode_t mode = 0644)
{
    kivtest::TempDir d;
    std::string path = d.write("kiv.conf", text);
    chmod(path.c_str(), mode);
    *rc = setkivconfparam(path.c_str(), key, count, values.empty() ? nullptr : const_cast<char **>(values.data()));
    // The new content is prepared in a file with ".tmp" added to the name. It must be gone after
    // success and failure alike.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    return kivtest::readFile(path);
}

}  // namespace

TEST(SetKivConfParam, RewritesAppendsAndRemoves)
{
    // Each value is written with a blank after it, so {"a", "b"} becomes KEY="a b ". A count of 0
    // or a null array removes the key's lines. If no line starts with exactly KEY=, a new one is
    // appended, after a newline if the last line lacks one.
    struct {
        const char *what;
        std::string text;
        const char *key;
        std::vector<const char *> values;
        int count;
        std::string expect;
    } cases[] = {
        {"replace", "A=1\nKEY=x\nB=2\n", "KEY", {"a", "b"}, 2, "A=1\nKEY=\"a b \"\nB=2\n"},
        {"every key line", "KEY=1\nKEY=2\n", "KEY", {"v"}, 1, "KEY=\"v \"\nKEY=\"v \"\n"},
        {"remove with count 0", "KEY=1\nA=1\nKEY=2\n", "KEY", {"v"}, 0, "A=1\n"},
        {"remove without values", "KEY=1\nA=1\n", "KEY", {}, 3, "A=1\n"},
        {"comment and spaced key are not key lines", "#KEY=x\nKEY = x\n", "KEY", {"v"}, 1,
         "#KEY=x\nKEY = x\nKEY=\"v \"\n"},
        {"prefix of the key is another key", "KEYS=1\n", "KEY", {"v"}, 1, "KEYS=1\nKEY=\"v \"\n"},
        {"append after a last line without newline", "A=1", "KEY", {"v"}, 1, "A=1\nKEY=\"v \"\n"},
        {"empty file", "", "KEY", {"v"}, 1, "KEY=\"v \"\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The call is not expected to return -2, so the 0 checked below has to come from it.
        int rc = -2;
        EXPECT_EQ(rewrite(c.text, c.key, c.values, c.count, &rc), c.expect);
        EXPECT_EQ(rc, 0);
    }
}

TEST(SetKivConfParam, RewrittenValueReadsBackWithItsTrailingBlank)
{
    IsolatedConf iso;
    kivtest::TempDir d;
    std::string path = d.write("kiv.conf", "KEY=x\n");
    // A mode other than the 0644 used by rewrite() shows that the file's mode is carried over.
    chmod(path.c_str(), 0640);
    const char *vals[] = {"a", "b"};
    ASSERT_EQ(setkivconfparam(path.c_str(), "KEY", 2, const_cast<char **>(vals)), 0);
    Table t({"KEY"});
    ASSERT_EQ(readkivconf(path.c_str(), t.get()), 0);
    EXPECT_STREQ(t.value(0), "a b ");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SetKivConfParam, LongLinesAreCopiedWhole)
{
    // "KEY=" inside a long line is not the start of a physical line.
    std::string longLine = "X=" + std::string(1100, 'a') + "KEY=zzz\n";
    int rc = -2;
    EXPECT_EQ(rewrite(longLine + "B=1\n", "KEY", {"v"}, 1, &rc), longLine + "B=1\nKEY=\"v \"\n");
    EXPECT_EQ(rc, 0);
    // The old line has 1505 bytes, and all of them must go: no rest of the b's may stay behind the
    // new line.
    std::string longKeyLine = "KEY=" + std::string(1500, 'b') + "\n";
    EXPECT_EQ(rewrite(longKeyLine + "B=1\n", "KEY", {"v"}, 1, &rc), "KEY=\"v \"\nB=1\n");
    EXPECT_EQ(rc, 0);
}

TEST(SetKivConfParam, RefusesWhatCannotBeReadBack)
{
    const std::string text = "A=1\nKEY=x\n";
    // Lines already in the file may be longer, but a line written for new values may not exceed
    // 1024 bytes.
    std::string big(1100, 'v');
    // A newline in a value or key would start a line of its own, and a quote, backslash or hash
    // would change how the value is read. Such input is refused as a whole and the file keeps its
    // text byte for byte.
    struct {
        const char *what;
        const char *key;
        std::vector<const char *> values;
    } cases[] = {
        {"double quote", "KEY", {"a\"b"}},
        {"backslash", "KEY", {"a\\b"}},
        {"newline", "KEY", {"a\nINJECTED=1"}},
        {"hash", "KEY", {"a#b"}},
        {"null value", "KEY", {"a", nullptr}},
        {"line over 1024 bytes", "KEY", {big.c_str()}},
        {"empty key", "", {"v"}},
        {"key with equals", "K=Y", {"v"}},
        {"key with newline", "K\nY", {"v"}},
        {"key with blank", "K Y", {"v"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        // The count is the size of the list, so a null entry counts as one of the values.
        EXPECT_EQ(rewrite(text, c.key, c.values, static_cast<int>(c.values.size()), &rc), text);
        EXPECT_EQ(rc, -1);
    }
    const char *v[] = {"v"};
    EXPECT_EQ(setkivconfparam(nullptr, "KEY", 1, const_cast<char **>(v)), -1);
    kivtest::TempDir d;
    std::string path = d.write("kiv.conf", text);
    EXPECT_EQ(setkivconfparam(path.c_str(), nullptr, 1, const_cast<char **>(v)), -1);
    // A file that does not exist is not created, and no temporary file is left for it either.
    EXPECT_EQ(setkivconfparam(d.file("missing").c_str(), "KEY", 1, const_cast<char **>(v)), -1);
    EXPECT_FALSE(std::filesystem::exists(d.file("missing.tmp")));
    EXPECT_FALSE(std::filesystem::exists(d.file("missing")));
}

TEST(SetKivConfParam, TemporaryNameHoldingALinkFailsAndAStaleFileIsReplaced)
{
    kivtest::TempDir d;
    std::string path = d.write("kiv.conf", "KEY=x\n");
    std::string tmp = path + ".tmp";
    std::string victim = d.write("victim", "precious\n");
    // The temporary name is now a link to another file. The rewrite has to fail without writing
    // through the link and without removing it.
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    const char *v[] = {"new"};
    EXPECT_EQ(setkivconfparam(path.c_str(), "KEY", 1, const_cast<char **>(v)), -1);
    EXPECT_EQ(kivtest::readFile(path), "KEY=x\n");
    EXPECT_EQ(kivtest::readFile(victim), "precious\n");
    ASSERT_TRUE(std::filesystem::is_symlink(tmp));
    EXPECT_EQ(std::filesystem::read_symlink(tmp), victim);

    // What a crash left behind goes, and the rewrite goes through.
    ASSERT_EQ(unlink(tmp.c_str()), 0);
    d.write("kiv.conf.tmp", "half written\n");
    EXPECT_EQ(setkivconfparam(path.c_str(), "KEY", 1, const_cast<char **>(v)), 0);
    EXPECT_EQ(kivtest::readFile(path), "KEY=\"new \"\n");
    EXPECT_FALSE(std::filesystem::exists(tmp));
}
