// NAME=value lines, the environment override, table stores and the temporary
// directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/conflines.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

struct KivEnabledGuard {
    int saved = kivEnabled;
    ~KivEnabledGuard()
    {
        kivEnabled = saved;
        free4words();
    }
};

// A small table of the caller's own.
struct Table {
    confParam p[4] = {{"QRM_A", nullptr}, {"KIV_B", nullptr}, {"QRM_UNIT_FOR_LIMITS", nullptr},
                      {nullptr, nullptr}};
    ~Table()
    {
        for (auto &e : p)
            free(e.value);
    }
};

}  // namespace

TEST(ParseLine, GoodAndMalformedLines)
{
    KivEnabledGuard g;
    struct {
        const char *line;
        int result;
        int err;
        const char *name;
        const char *value;
    } cases[] = {
        {"A=", 0, 0, "A", ""},
        {"B=\"x y\"", 0, 0, "B", "x y"},
        {"C=v", 0, 0, "C", "v"},
        {"  D=w  ", 0, 0, "D", "w"},
        {"E=a=b", 0, 0, "E", "a=b"},
        {"F=\"\"", 0, 0, "F", ""},
        {"A= b", -1, 68, nullptr, nullptr},
        {"A=\tb", -1, 68, nullptr, nullptr},
        {"A=b c", -1, 68, nullptr, nullptr},
        {"AB", -1, 68, nullptr, nullptr},
        {"A B=c", -1, 68, nullptr, nullptr},
        {"A=\"open", -1, 68, nullptr, nullptr},
        {"A=\"x\"y", -1, 68, nullptr, nullptr},
        {"A=\"x\" y", -1, 68, nullptr, nullptr},
    };
    for (auto &c : cases) {
        char *name = nullptr;
        char *value = nullptr;
        vqerrno = 0;
        EXPECT_EQ(parseLine(c.line, &name, &value), c.result) << c.line;
        EXPECT_EQ(vqerrno, c.err) << c.line;
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.line;
            EXPECT_STREQ(value, c.value) << c.line;
        }
    }
    char *name = nullptr;
    char *value = nullptr;
    std::string longLine = "A=" + std::string(4093, 'v');  // 4095 characters
    EXPECT_EQ(parseLine(longLine.c_str(), &name, &value), -1);
    EXPECT_EQ(vqerrno, 25);
    longLine.pop_back();
    EXPECT_EQ(parseLine(longLine.c_str(), &name, &value), 0);
    EXPECT_EQ(strlen(value), 4092u);
}

TEST(ParseLine, EnvironmentOverride)
{
    KivEnabledGuard g;
    kivtest::EnvGuard env;
    Table t;
    t.p[0].value = putstr_("file");
    env.set("QRM_A", "");
    env.set("KIV_B", "kiv");
    env.set("QRM_UNIT_FOR_LIMITS", "MB");
    EXPECT_EQ(doEnvParams_(t.p), 0);
    EXPECT_STREQ(t.p[0].value, "");  // the empty text overrides too
    EXPECT_STREQ(t.p[1].value, "kiv");
    EXPECT_EQ(t.p[2].value, nullptr);  // never taken from the environment

    free(t.p[1].value);
    t.p[1].value = nullptr;
    kivEnabled = 0;
    EXPECT_EQ(doEnvParams_(t.p), 0);
    EXPECT_EQ(t.p[1].value, nullptr);
    EXPECT_EQ(doEnvParams_(nullptr), 0);

    confParam pack[] = {{"QRB_MAX_PACK_JOBS", nullptr}, {nullptr, nullptr}};
    env.set("QRB_MAX_PACK_JOBS", "4");
    env.set("QRB_INTERNAL_DISABLE_PACK_ENV", "y");
    EXPECT_EQ(doEnvParams_(pack), 0);
    EXPECT_EQ(pack[0].value, nullptr);
    env.set("QRB_INTERNAL_DISABLE_PACK_ENV", "");
    EXPECT_EQ(doEnvParams_(pack), 0);
    EXPECT_STREQ(pack[0].value, "4");
    free(pack[0].value);
}

TEST(ParseLine, TableStores)
{
    Table t;
    EXPECT_EQ(matchEnv("KIV_B", t.p), 1);
    EXPECT_EQ(matchEnv("KIV_C", t.p), 0);
    EXPECT_EQ(matchEnv(nullptr, t.p), 0);
    EXPECT_EQ(matchEnv("KIV_B", nullptr), 0);

    EXPECT_EQ(setConfEnv("QRM_A", "1", t.p), 1);
    EXPECT_EQ(setConfEnvOv("QRM_A", "2", t.p, 0), 1);
    EXPECT_STREQ(t.p[0].value, "1");
    EXPECT_EQ(setConfEnvOv("QRM_A", nullptr, t.p, 1), 1);
    EXPECT_STREQ(t.p[0].value, "");
    EXPECT_EQ(setConfEnv("NOT_THERE", "x", t.p), 1);
    EXPECT_EQ(setConfEnv(nullptr, "x", t.p), 1);

    kivtest::ParamGuard pg;
    pg.set(kiv::gp::QRM_TMPDIR, nullptr);
    EXPECT_EQ(setConfEnv2("QRM_TMPDIR", "/x", nullptr), 1);
    EXPECT_STREQ(genParams_[kiv::gp::QRM_TMPDIR].value, "/x");

    EXPECT_EQ(matchKIVInQRMPara("KIV_WORKDIR"), 1);
    EXPECT_EQ(matchKIVInQRMPara("KIV_ZOV_PG_SMOOTH_FACTOR"), 1);
    EXPECT_EQ(matchKIVInQRMPara("KIV_CONFDIR"), 0);
    EXPECT_EQ(matchKIVInQRMPara(nullptr), 0);
    EXPECT_EQ(errLineNum_, 0);
}

TEST(ParseLine, TempDirFromTheSettingThenTheEnvironment)
{
    kivtest::TempDir dir;
    std::string plain = dir.write("plain", "x");
    struct {
        const char *setting;
        const char *env;
        std::string result;
    } cases[] = {
        {dir.path().c_str(), "/", dir.path()},
        {plain.c_str(), nullptr, "/tmp"},
        {plain.c_str(), dir.path().c_str(), dir.path()},
        {nullptr, "/no/such/dir", "/tmp"},
    };
    // The directory is decided once per process, so each case runs in a child.
    for (auto &c : cases) {
        std::string got = kivtest::inChild([&] {
            kivtest::EnvGuard env;
            if (c.env != nullptr)
                env.set("TMPDIR", c.env);
            else
                env.unset("TMPDIR");
            // Set directly: a ParamGuard would initialise the library, which decides
            // the directory.
            char *&setting = genParams_[kiv::gp::QRM_TMPDIR].value;
            setting = c.setting != nullptr ? putstr_(c.setting) : nullptr;
            std::string first = getTempDir_();
            free(setting);
            setting = putstr_("/");
            std::string second = getTempDir_();
            free(setting);
            setting = nullptr;
            return first == second ? first : "changed";
        });
        EXPECT_EQ(got, c.result) << (c.setting ? c.setting : "null");
    }
}
