// The ICU binding: ICU loaded from the directory the environment names, its absence,
// a library that lacks an entry point, and the rules a root process loads by. The
// binding's state is process-wide and final once decided: every case relies on
// running in a fresh process, as CTest runs them.
#include "reqlang/icubind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "baselib/switches.h"
#include "reqlang/resreq.h"
#include "tests/support/support.h"

namespace {

const std::string kMajor = std::to_string(KIV_ICU_MAJOR);
const char *kFailure = "Failed to load ICU library shared objects.\n";

std::string lib(const std::string &dir, const std::string &base)
{
    return dir + "/" + base + ".so." + kMajor;
}

// A directory of links to the installed libraries, with i18n taken from elsewhere.
void linkLibraries(const kivtest::TempDir &dir, const std::string &i18n)
{
    for (const char *base : {"libicudata", "libicuuc", "libicuio"})
        ASSERT_EQ(symlink(lib(KIV_ICU_LIBDIR, base).c_str(), lib(dir.path(), base).c_str()), 0);
    ASSERT_EQ(symlink(i18n.c_str(), lib(dir.path(), "libicui18n").c_str()), 0);
}

std::vector<uint8_t> sortKey(UCollator *coll, const char *text)
{
    std::vector<UChar> u(strlen(text) + 1);
    EXPECT_NE(u_uastrcpy_55(u.data(), text), nullptr);
    int32_t n = ucol_getSortKey_55(coll, u.data(), -1, nullptr, 0);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> key(static_cast<size_t>(n));
    EXPECT_EQ(ucol_getSortKey_55(coll, u.data(), -1, key.data(), n), n);
    return key;
}

// The first use finds no usable ICU: null, and the failure said once.
void expectFirstUseFails()
{
    kivtest::StderrCapture err;
    UErrorCode status = 0;
    EXPECT_EQ(ucol_open_55("en_US", &status), nullptr);
    EXPECT_EQ(err.take(), kFailure);
}

class Icu : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.unset("QRM_LIBDIR");
        env.unset("KIV_LIBDIR");
    }
    kivtest::EnvGuard env;
};

}  // namespace

TEST_F(Icu, InstalledLibrariesCollateAndMatch)
{
    env.set("KIV_LIBDIR", KIV_ICU_LIBDIR);
    kivtest::StderrCapture err;
    UErrorCode status = 0;
    UCollator *coll = ucol_open_55("en_US", &status);
    ASSERT_NE(coll, nullptr);
    EXPECT_LE(status, 0);
    std::vector<uint8_t> a = sortKey(coll, "a"), A = sortKey(coll, "A"), b = sortKey(coll, "b");
    EXPECT_LT(a, A);
    EXPECT_LT(A, b);
    ucol_close_55(coll);

    // Entry points of the common library resolve too.
    EXPECT_STREQ(u_errorName_55(0), "U_ZERO_ERROR");
    UChar wide[8];
    char back[8];
    ASSERT_NE(u_uastrcpy_55(wide, "kiv"), nullptr);
    EXPECT_EQ(u_strlen_55(wide), 3);
    EXPECT_STREQ(u_austrcpy_55(back, wide), "kiv");

    struct Case {
        const char *text, *pattern;
        int ignoreCase, want;
    } cases[] = {
        {"xabc", "ab.*", 0, 0},  // the whole text must match
        {"abc", "ab.*", 0, 1},
        {"ABC", "ab.*", 0, 0},
        {"ABC", "ab.*", 1, 1},
        {"abc", "(", 0, 0},  // does not compile
        {nullptr, "a", 0, 0},
        {"a", nullptr, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(do_regex_match(c.text, c.pattern, c.ignoreCase), c.want)
            << (c.text ? c.text : "null") << " ~ " << (c.pattern ? c.pattern : "null");
    EXPECT_EQ(err.take(), "");
}

TEST_F(Icu, QrmDirectoryComesFirst)
{
    kivtest::TempDir empty;
    env.set("QRM_LIBDIR", KIV_ICU_LIBDIR);
    env.set("KIV_LIBDIR", empty.path());
    UErrorCode status = 0;
    UCollator *coll = ucol_open_55("en_US", &status);
    EXPECT_NE(coll, nullptr);
    ucol_close_55(coll);
}

TEST_F(Icu, KivDirectoryUnusedWhenQrmNamesAnEmptyOne)
{
    kivtest::TempDir empty;
    env.set("QRM_LIBDIR", empty.path());
    env.set("KIV_LIBDIR", KIV_ICU_LIBDIR);
    expectFirstUseFails();
}

TEST_F(Icu, WithoutDirectoryEveryWrapperFallsBackAndSaysSoOnce)
{
    kivtest::StderrCapture err;
    UErrorCode status = 0;
    EXPECT_EQ(ucol_open_55("en_US", &status), nullptr);
    EXPECT_EQ(status, 0);  // left as it was
    std::string first = err.take();
    EXPECT_EQ(first, kFailure);

    kivtest::StderrCapture again;
    env.set("KIV_LIBDIR", KIV_ICU_LIBDIR);  // too late: the failure is final
    EXPECT_EQ(ucol_open_55("en_US", &status), nullptr);
    UChar u[4] = {'a', 0};
    EXPECT_EQ(u_uastrcpy_55(u, "b"), nullptr);
    EXPECT_EQ(u[0], u'a');  // untouched
    EXPECT_EQ(ucol_getSortKey_55(nullptr, u, -1, nullptr, 0), 0);
    EXPECT_EQ(udat_parse_55(nullptr, u, -1, nullptr, &status), 0.0);
    EXPECT_EQ(uregex_matches_55(nullptr, 0, &status), 0);
    EXPECT_EQ(u_formatMessage_55("en_US", u, 1, u, 4, &status, 1), 0);
    EXPECT_EQ(do_regex_match("abc", "ab.*", 0), 0);
    EXPECT_EQ(again.take(), "");
}

TEST_F(Icu, RelativeDirectoryFails)
{
    env.set("KIV_LIBDIR", "relative/lib");
    expectFirstUseFails();
}

TEST_F(Icu, MissingEntryPointFailsQuietlyAndIsTriedAgain)
{
    kivtest::TempDir dir;
    linkLibraries(dir, KIV_ICU_STUB);
    env.set("QRM_LIBDIR", dir.path());
    kivtest::StderrCapture err;
    UErrorCode status = 0;
    EXPECT_EQ(ucol_open_55("en_US", &status), nullptr);
    EXPECT_EQ(ucol_open_55("en_US", &status), nullptr);
    EXPECT_EQ(err.take(), "");

    // Not final: once the directory names a complete ICU the next use loads it.
    env.set("QRM_LIBDIR", KIV_ICU_LIBDIR);
    UCollator *coll = ucol_open_55("en_US", &status);
    EXPECT_NE(coll, nullptr);
    ucol_close_55(coll);
}

TEST_F(Icu, FirstUsesOnTwoThreadsLoadOnce)
{
    kivtest::StderrCapture err;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([] {
            UErrorCode status = 0;
            EXPECT_EQ(ucol_open_55("en_US", &status), nullptr);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(err.take(), kFailure);
}

// Root loads only what only root can change: a directory others may write, or a
// library its group may write, fails for good.
TEST_F(Icu, RootRefusesWritableDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    kivtest::TempDir dir;
    linkLibraries(dir, lib(KIV_ICU_LIBDIR, "libicui18n"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    env.set("KIV_LIBDIR", dir.path());
    expectFirstUseFails();
}

TEST_F(Icu, RootRefusesGroupWritableLibrary)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    kivtest::TempDir dir;
    std::string copy = dir.file("i18n-copy");
    ASSERT_EQ(system(("cp " + std::string(KIV_ICU_STUB) + " " + copy).c_str()), 0);
    ASSERT_EQ(chmod(copy.c_str(), 0664), 0);
    linkLibraries(dir, copy);
    env.set("KIV_LIBDIR", dir.path());
    expectFirstUseFails();
}

TEST_F(Icu, RootLoadsFromItsOwnDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    kivtest::TempDir dir;
    linkLibraries(dir, lib(KIV_ICU_LIBDIR, "libicui18n"));
    env.set("KIV_LIBDIR", dir.path());
    UErrorCode status = 0;
    UCollator *coll = ucol_open_55("en_US", &status);
    EXPECT_NE(coll, nullptr);
    ucol_close_55(coll);
}

// The directories come from the site configuration as well, the environment winning,
// and the zov fetch is off for that read only.
class IcuConfigured : public Icu {
protected:
    void SetUp() override
    {
        Icu::SetUp();
        env.set("QRM_ENVDIR", conf.path());
        env.set("KIV_ENVDIR", conf.path());
        conf.write("qrm.conf", "");
    }
    kivtest::TempDir conf;
};

TEST_F(IcuConfigured, DirectoryFromKivConf)
{
    conf.write("kiv.conf", std::string("KIV_LIBDIR=") + KIV_ICU_LIBDIR + "\n");
    UErrorCode status = 0;
    UCollator *coll = ucol_open_55("en_US", &status);
    EXPECT_NE(coll, nullptr);
    ucol_close_55(coll);
    EXPECT_EQ(getCalllim(), 1);
}

TEST_F(IcuConfigured, EnvironmentOverridesTheFile)
{
    kivtest::TempDir empty;
    conf.write("kiv.conf", "KIV_LIBDIR=" + empty.path() + "\n");
    env.set("KIV_LIBDIR", KIV_ICU_LIBDIR);
    setCalllim(0);
    UErrorCode status = 0;
    UCollator *coll = ucol_open_55("en_US", &status);
    EXPECT_NE(coll, nullptr);
    ucol_close_55(coll);
    EXPECT_EQ(getCalllim(), 0);  // put back as it was
}

TEST_F(IcuConfigured, FileDirectoryWithoutLibraries)
{
    kivtest::TempDir empty;
    conf.write("kiv.conf", "KIV_LIBDIR=" + empty.path() + "\n");
    expectFirstUseFails();
}
