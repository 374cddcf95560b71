// Reading qrm.conf, kiv.conf and the sudoers files; where the files are found; the
// environment-override switch.
#include "baselib/conffiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "baselib/etcpath.h"
#include "baselib/params.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/conf_support.h"

using namespace kivtest;
namespace gp = kiv::gp;
namespace sp = kiv::sp;

namespace {

// Exercises the configuration readers and path finders of the library against files written for
// each case. The fixture's ConfState puts the library into its first-call state; a case then
// writes its files, calls a reader or finder, and checks the result, vqerrno and the values left
// in genParams_, sudoParams_ or a table of its own. The switches, kept paths and built-in tables
// are global, so state from one read carries into the next. Where a case needs a fresh start
// between reads it calls resetConfiguration() first, and only then sets switches, values or
// environment for the next read.
struct ConfFiles : testing::Test {
    ConfState state;

    // A directory of the case holding the given qrm.conf and kiv.conf (null: none).
    std::string confDir(const char *qrm, const char *kiv, const std::string &name = "c")
    {
        std::string d = state.dir().file(name);
        // The file is written for its side effect: state.file makes the sub-directory, so the
        // directory exists even when both texts are null, as for a search directory that must hold
        // no file.
        state.file(name + "/.keep", "");
        if (qrm != nullptr)
            state.file(name + "/qrm.conf", qrm);
        if (kiv != nullptr)
            state.file(name + "/kiv.conf", kiv);
        return d;
    }
    static std::string sudo(int position) { return shown(sudoParams_[position].value); }
};

}  // namespace

// A malformed line does not stop the read: QRM_LOG_MASK on the fourth line of the text is stored
// although the third is bad. errLineNum_ stays at 3, the first bad line, although the fifth has an
// unquoted blank in its value.
TEST_F(ConfFiles, AMalformedLineFailsTheReadAfterTheGoodLinesAreStored)
{
    const char *lines = "QRM_LOGDIR=\"/var/log/q x\"\nQRM_TMPDIR=\nBAD LINE\nQRM_LOG_MASK=LOG_DEBUG\n"
                        "ALSO=bad value\n";
    std::string d = confDir(lines, nullptr);
    EXPECT_EQ(readconfenv_(genParams_, nullptr, d.c_str()), -1);
    EXPECT_EQ(vqerrno, 68);
    EXPECT_EQ(errLineNum_, 3);
    EXPECT_EQ(genShown(gp::QRM_LOGDIR), "/var/log/q x");
    // A setting with nothing after "=" is stored as an empty string, which differs from "(null)",
    // a setting that was not stored.
    EXPECT_EQ(genShown(gp::QRM_TMPDIR), "");
    EXPECT_EQ(genShown(gp::QRM_LOG_MASK), "LOG_DEBUG");
}

TEST_F(ConfFiles, KivConfErrorsHaveTheirOwnCodes)
{
    struct Case {
        const char *kivText;
        int err;
        int line;
    } cases[] = {
        {"KIV_LOGDIR=/l\nKIV_TMPDIR=\nBAD LINE\nKIV_LOG_MASK=LOG_DEBUG\n", 115, 3},
        {nullptr, 113, 0},
    };
    for (const Case &c : cases) {
        resetConfiguration();
        // The rows use different directory names because the case's directory outlives a pass:
        // with one shared name the second row would still find the first row's kiv.conf.
        std::string d = confDir("QRM_CONFDIR=/c\n", c.kivText, c.kivText ? "bad" : "none");
        EXPECT_EQ(readconfenv_(genParams_, nullptr, d.c_str()), -1);
        EXPECT_EQ(vqerrno, c.err);
        EXPECT_EQ(errLineNum_, c.line);
        if (c.err == 115) {
            EXPECT_EQ(genShown(gp::KIV_LOGDIR), "/l");
            EXPECT_EQ(genShown(gp::KIV_LOG_MASK), "LOG_DEBUG");
        } else {
            // The directory given holds no kiv.conf, so the search went on to its last place, and
            // confFullPath names that one.
            EXPECT_EQ(std::string(confFullPath), kiv::etcPath("/etc/kiv.conf"));
        }
    }
}

// Shows which file may set what. A repeated name takes its last value (/a, then /b). KIV_LOGDIR is
// ignored in qrm.conf, while KIV_WORKDIR is accepted there and then replaced by kiv.conf (/w, then
// /w2). QRM_CONFDIR is ignored in kiv.conf. QRB_SHAREDIR is taken from both files, and kiv.conf,
// read second, wins.
TEST_F(ConfFiles, WhatEachFileMayStore)
{
    std::string d = confDir("QRM_LOGDIR=/a\nQRM_LOGDIR=/b\nNOT_A_SETTING=x\nKIV_LOGDIR=/k\n"
                            "KIV_WORKDIR=/w\nKIV_PREDEFINED_RESOURCES=r # a comment\nQRB_SHAREDIR=/s1\n",
                            "QRM_CONFDIR=/nope\nKIV_WORKDIR=/w2\nQRB_SHAREDIR=/s2\nKIV_TMPDIR=/t\n");
    // A table ends at the entry with a null name. It is filled in the same read as genParams_, and
    // can ask for a name such as NOT_A_SETTING that is looked for only because the table lists it.
    confParam own[] = {{"NOT_A_SETTING", nullptr}, {"QRB_SHAREDIR", nullptr}, {nullptr, nullptr}};
    ASSERT_EQ(readconfenv_(genParams_, own, d.c_str()), 0) << vqerrno;
    EXPECT_EQ(genShown(gp::QRM_LOGDIR), "/b");
    EXPECT_EQ(genShown(gp::KIV_LOGDIR), "(null)");
    EXPECT_EQ(genShown(gp::KIV_WORKDIR), "/w2");
    EXPECT_EQ(genShown(gp::KIV_PREDEFINED_RESOURCES), "r");
    EXPECT_EQ(genShown(gp::QRB_SHAREDIR), "/s2");
    EXPECT_EQ(genShown(gp::QRM_CONFDIR), "(null)");
    EXPECT_EQ(genShown(gp::KIV_TMPDIR), "/t");
    EXPECT_EQ(shown(own[0].value), "x");
    EXPECT_EQ(shown(own[1].value), "/s2");
    EXPECT_EQ(errOfOpenQrmConf, 0);
    // The values stored in a caller's table belong to the caller, who releases them with free.
    for (confParam &p : own)
        std::free(p.value);
}

// The directory does not exist, so an attempt to open qrm.conf would end in a file error. Getting
// 3 instead shows that the table is checked first, and the value it held is left alone.
TEST_F(ConfFiles, ATableWithAValueIsRefusedBeforeAnyFileIsOpened)
{
    confParam own[] = {{"QRM_LOGDIR", putstr_("/x")}, {nullptr, nullptr}};
    EXPECT_EQ(readconfenv_(nullptr, own, state.dir().file("missing").c_str()), -1);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(shown(own[0].value), "/x");
    std::free(own[0].value);
}

// The broken line in kiv.conf is the probe: had the file been read, the result would be -1 with
// 115. QRM_ENABLE_KIV=n in qrm.conf is seen in time to prevent that, for the built-in table and
// for a caller's table alike.
TEST_F(ConfFiles, KivSwitchedOffInQrmConfLeavesKivConfUnread)
{
    std::string d = confDir("QRM_ENABLE_KIV=n\nQRM_CONFDIR=/c\n", "KIV_WORKDIR=/w\nBROKEN LINE\n");
    ASSERT_EQ(readconfenv_(genParams_, nullptr, d.c_str()), 0);
    EXPECT_EQ(kivEnabled, 0);
    EXPECT_EQ(genShown(gp::KIV_WORKDIR), "(null)");
    confParam own[] = {{"KIV_WORKDIR", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(readconfenv_(nullptr, own, d.c_str()), 0);
    EXPECT_EQ(own[0].value, nullptr);
}

// The failed open leaves its errno in errOfOpenQrmConf, and confFullPath names the file in the
// directory given, not the one under etc.
TEST_F(ConfFiles, AMissingQrmConf)
{
    std::string d = confDir(nullptr, "KIV_WORKDIR=/w\n");
    EXPECT_EQ(readconfenv_(genParams_, nullptr, d.c_str()), -1);
    EXPECT_EQ(vqerrno, 24);
    EXPECT_EQ(errOfOpenQrmConf, ENOENT);
    EXPECT_EQ(std::string(confFullPath), d + "/qrm.conf");

    // In kiv mode only kiv.conf is needed, and it is read from the directory given.
    resetConfiguration();
    // This has to follow the reset, which puts the switches back to their start state. The same
    // directory that failed above now reads without error.
    setKivMode();
    ASSERT_EQ(readconfenv_(genParams_, nullptr, d.c_str()), 0) << vqerrno;
    EXPECT_EQ(genShown(gp::KIV_WORKDIR), "/w");
    EXPECT_EQ(errOfOpenQrmConf, 0);
}

// The reader returns 0 in each row, even when the file is refused, so a caller learns of the
// refusal only from vqerrno and the unset values. A read bit for group or others, or another
// owner, gives 94; a missing file gives 93. KIV_STARTUP_USERS is not taken from qrm.sudoers even
// when the file is accepted.
TEST_F(ConfFiles, SudoersFilesMustBeTheOwnersAlone)
{
    struct Case {
        int mode;
        bool otherOwner;
        int err;
        const char *users;
    } cases[] = {
        {0600, false, 0, "alice"},
        {0400, false, 0, "alice"},
        {0640, false, 94, "(null)"},
        {0604, false, 94, "(null)"},
        {0600, true, 94, "(null)"},
        {-1, false, 93, "(null)"},
    };
    for (const Case &c : cases) {
        resetConfiguration();
        // The file of the previous pass must go: the row with mode -1 needs it absent, and an
        // ordinary user could not reopen a 0400 file for writing.
        unlink(state.dir().file("etc/qrm.sudoers").c_str());
        if (c.mode >= 0)
            state.etcFile("qrm.sudoers", "QRM_STARTUP_USERS=alice\nKIV_STARTUP_USERS=bob\n", c.mode);
        // Giving a file to another user needs privileges, so the expected owner is moved instead:
        // with getuid() + 1 expected, this user's own file counts as a stranger's.
        kiv::setEtcPrefix(state.dir().path().c_str(), c.otherOwner ? getuid() + 1 : getuid());
        EXPECT_EQ(readconfenv_(nullptr, sudoParams_, "/etc/qrm.sudoers"), 0);
        EXPECT_EQ(vqerrno, c.err) << c.mode;
        EXPECT_EQ(sudo(sp::QRM_STARTUP_USERS), c.users);
        EXPECT_EQ(sudo(sp::KIV_STARTUP_USERS), "(null)");
    }
}

// One call naming kiv.sudoers reads both files. KIV_ settings are taken from kiv.sudoers and QRM_
// settings from qrm.sudoers; QRB_PRE_POST_EXEC_USER is taken from both, so u1 is replaced by u2
// from the file read second.
TEST_F(ConfFiles, KivSudoersIsReadBeforeQrmSudoers)
{
    state.etcFile("kiv.sudoers", "KIV_STARTUP_USERS=k\nQRM_AUDIT_DIR=/x\nQRB_PRE_POST_EXEC_USER=u1\n",
                  0600);
    state.etcFile("qrm.sudoers", "QRB_PRE_POST_EXEC_USER=u2\nQRM_KIV_ADMIN_PASSWD=pw\nKIV_STARTUP_PATH=/p\n",
                  0600);
    EXPECT_EQ(readconfenv_(nullptr, sudoParams_, "/etc/kiv.sudoers"), 0);
    EXPECT_EQ(sudo(sp::KIV_STARTUP_USERS), "k");
    EXPECT_EQ(sudo(sp::QRM_AUDIT_DIR), "(null)");
    EXPECT_EQ(sudo(sp::QRB_PRE_POST_EXEC_USER), "u2");
    EXPECT_EQ(sudo(sp::QRM_KIV_ADMIN_PASSWD), "pw");
    EXPECT_EQ(sudo(sp::KIV_STARTUP_PATH), "(null)");

    // With kiv off only qrm.sudoers is read.
    resetConfiguration();
    kivEnabled = 0;
    EXPECT_EQ(readconfenv_(nullptr, sudoParams_, "/etc/kiv.sudoers"), 0);
    EXPECT_EQ(sudo(sp::KIV_STARTUP_USERS), "(null)");
    EXPECT_EQ(sudo(sp::QRB_PRE_POST_EXEC_USER), "u2");
}

// The search order is QRM_ENVDIR, the directory argument, then the etc path. A directory without
// the file is passed over, as in the last row, where both name the same empty directory.
TEST_F(ConfFiles, WhereQrmConfIsFound)
{
    std::string env = confDir(nullptr, nullptr, "env");
    std::string own = confDir("A=1\n", nullptr, "own");
    std::string etc = kiv::etcPath("/etc/qrm.conf");
    struct Case {
        bool envHasFile;
        const char *dir;
        std::string expect;
    } cases[] = {
        {true, own.c_str(), env + "/qrm.conf"},
        {false, own.c_str(), own + "/qrm.conf"},
        {false, nullptr, etc},
        {false, env.c_str(), etc},
    };
    state.env().set("QRM_ENVDIR", env);
    for (const Case &c : cases) {
        resetConfiguration();
        // The first row leaves a qrm.conf in the QRM_ENVDIR directory; unless it is removed, the
        // later rows would all stop there.
        unlink((env + "/qrm.conf").c_str());
        if (c.envHasFile)
            state.file("env/qrm.conf", "B=2\n");
        char *path = nullptr;
        ASSERT_EQ(getQrmConfPath_(c.dir, &path), 0);
        EXPECT_EQ(std::string(path), c.expect);
        // Kept until forgotten.
        char *again = nullptr;
        getQrmConfPath_(nullptr, &again);
        // This compares the pointers, not the text. The second call passes no directory and still
        // gets the same buffer, so the path is the library's and a caller must not free it.
        EXPECT_EQ(again, path);
    }
}

// With QRM_ENV_OVERRIDE=n in the etc file, QRM_ENVDIR and the directory argument are both passed
// over, although both name a directory with a usable qrm.conf. With y, QRM_ENVDIR wins again.
TEST_F(ConfFiles, TheOverrideSwitchOfEtcQrmConf)
{
    std::string env = confDir("A=1\n", nullptr, "env");
    state.env().set("QRM_ENVDIR", env);
    state.etcFile("qrm.conf", "QRM_ENV_OVERRIDE=n\n");
    EXPECT_EQ(getAllowOverride(), 0);
    char *path = nullptr;
    ASSERT_EQ(getQrmConfPath_(env.c_str(), &path), 0);
    EXPECT_EQ(std::string(path), kiv::etcPath("/etc/qrm.conf"));

    resetConfiguration();
    state.etcFile("qrm.conf", "QRM_ENV_OVERRIDE=y\n");
    EXPECT_EQ(getAllowOverride(), 1);
    ASSERT_EQ(getQrmConfPath_(nullptr, &path), 0);
    EXPECT_EQ(std::string(path), env + "/qrm.conf");
    EXPECT_EQ(kivEnabled, 1);
}

// The search order is KIV_ENVDIR, KIV_CONFDIR, the QRM_KIV_ENVDIR setting, the directory argument,
// then etc. Each row takes away one more of the earlier places, by a null or by the directory
// without a kiv.conf, so the next place must win.
TEST_F(ConfFiles, WhereKivConfIsFound)
{
    std::string a = confDir(nullptr, "A=1\n", "a");
    std::string b = confDir(nullptr, "A=1\n", "b");
    std::string c = confDir(nullptr, "A=1\n", "c");
    std::string own = confDir(nullptr, "A=1\n", "own");
    std::string empty = confDir(nullptr, nullptr, "empty");
    struct Case {
        const char *envdir;
        const char *confdir;
        const char *param;
        std::string expect;
    } cases[] = {
        {a.c_str(), b.c_str(), c.c_str(), a},
        {empty.c_str(), b.c_str(), c.c_str(), b},
        {nullptr, empty.c_str(), c.c_str(), c},
        {nullptr, nullptr, empty.c_str(), own},
    };
    for (const Case &k : cases) {
        resetConfiguration();
        // Variables set in one pass would stay for the next, so a null has to unset them
        // explicitly.
        if (k.envdir != nullptr)
            state.env().set("KIV_ENVDIR", k.envdir);
        else
            state.env().unset("KIV_ENVDIR");
        if (k.confdir != nullptr)
            state.env().set("KIV_CONFDIR", k.confdir);
        else
            state.env().unset("KIV_CONFDIR");
        // The value is a putstr_ copy because the next reset releases what the table holds; it is
        // set after the reset for the same reason.
        genParams_[gp::QRM_KIV_ENVDIR].value = putstr_(k.param);
        char *path = nullptr;
        ASSERT_EQ(getKivConfPath_(own.c_str(), &path), 0);
        EXPECT_EQ(std::string(path), k.expect + "/kiv.conf");
    }
    // The last row left both variables unset, and the reset clears QRM_KIV_ENVDIR and the kept
    // path, so without a directory only etc remains.
    resetConfiguration();
    char *path = nullptr;
    ASSERT_EQ(getKivConfPath_(nullptr, &path), 0);
    EXPECT_EQ(std::string(path), kiv::etcPath("/etc/kiv.conf"));
}

TEST_F(ConfFiles, PublicReaderFallsBackToEtc)
{
    // The first read stores a value and fails; the read from "/etc" then refuses the
    // table, which keeps the value.
    std::string d = confDir("QRM_LOGDIR=/x\nBAD LINE\n", nullptr);
    confParam own[] = {{"QRM_LOGDIR", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(vq_readconfenv(own, d.c_str()), -1);
    EXPECT_EQ(vqerrno, 3);
    EXPECT_EQ(shown(own[0].value), "/x");
    std::free(own[0].value);
    // Without this the next call would refuse the table because it holds a value.
    own[0].value = nullptr;

    // A good file in the directory: done; its QRM_ENABLE_KIV=N switches kiv off.
    std::string good = confDir("QRM_ENABLE_KIV=N\nQRM_LOGDIR=/y\n", nullptr, "good");
    // The directory has no kiv.conf, which would be an error with kiv on; QRM_ENABLE_KIV=N makes
    // the read succeed.
    EXPECT_EQ(vq_readconfenv(own, good.c_str()), 0);
    EXPECT_EQ(shown(own[0].value), "/y");
    EXPECT_EQ(kivEnabled, 0);
    std::free(own[0].value);
}

// With kiv on, KIV_GET_CONF decides when it is set and QRM_GET_CONF otherwise: "zov" with "no"
// gives 0. With kiv off KIV_GET_CONF is ignored, so the same pair gives 1. A limit of 0 forbids
// the fetch whatever is configured.
TEST(ConfSwitches, FetchFromZovIsConfiguredAndCanBeForbidden)
{
    ConfState state;
    struct Case {
        int kiv;
        const char *qrmGet;
        const char *kivGet;
        int calllim;
        int expect;
    } cases[] = {
        {1, nullptr, "zov", 1, 1}, {1, nullptr, "ZOV", 0, 0}, {1, "zov", nullptr, 1, 1},
        {1, "zov", "no", 1, 0},    {0, "zov", "no", 1, 1},    {0, nullptr, nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        resetConfiguration();
        kivEnabled = c.kiv;
        genParams_[gp::QRM_GET_CONF].value = c.qrmGet ? putstr_(c.qrmGet) : nullptr;
        genParams_[gp::KIV_GET_CONF].value = c.kivGet ? putstr_(c.kivGet) : nullptr;
        EXPECT_EQ(setCalllim(c.calllim), c.calllim);
        EXPECT_EQ(getConfFromZov(), c.expect) << c.kiv << " " << shown(c.qrmGet) << " " << shown(c.kivGet);
    }
}
