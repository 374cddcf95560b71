// The parameter tables, the settings beside them, reference numbers, header
// preparation and the interim log writer.
#include "baselib/params.h"

#include <gtest/gtest.h>

#include "tests/baselib/baselib_support.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/refnum.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/support/support.h"

TEST(Params, TablesKeepTheirPositions)
{
    EXPECT_STREQ(genParams_[0].name, "QRM_CONFDIR");
    EXPECT_STREQ(genParams_[kiv::gp::QRM_STRICT_CHECKING].name, "QRM_STRICT_CHECKING");
    EXPECT_EQ(kiv::gp::QRM_STRICT_CHECKING, 45);
    EXPECT_STREQ(genParams_[56].name, "KIV_CONFDIR");
    EXPECT_STREQ(genParams_[130].name, "QRM_GETPWNAM_RETRY");
    EXPECT_STREQ(genParams_[154].name, "QRB_KRB_IMPERSONATE");
    EXPECT_EQ(genParams_[GEN_PARAMS_COUNT].name, nullptr);
    EXPECT_STREQ(sudoParams_[kiv::sp::QRM_PLUVO_USER].name, "QRM_PLUVO_USER");
    EXPECT_STREQ(sudoParams_[4].name, "QRM_KELPA_USER");
    EXPECT_STREQ(sudoParams_[15].name, "QRB_IMPERSONATION_USERS");
    EXPECT_EQ(sudoParams_[SUDO_PARAMS_COUNT].name, nullptr);
    for (int i = 0; i < GEN_PARAMS_COUNT; i++) {
        EXPECT_EQ(genParams_[i].value, nullptr) << genParams_[i].name;
        for (int j = 0; j < i; j++)
            EXPECT_STRNE(genParams_[i].name, genParams_[j].name);
    }

    EXPECT_EQ(kivEnabled, 1);
    EXPECT_EQ(clockticks, -1);
    EXPECT_EQ(stripDomains_, nullptr);
    EXPECT_EQ(kivPreferredIPMaskList, nullptr);
    EXPECT_EQ(qrmHostNetFilter.count, 0);
    EXPECT_EQ(qrmHostNetFilter.entries, nullptr);
    EXPECT_EQ(qrmHostNetFilter.badCount, 0);
    EXPECT_EQ(vqerrno, 0);
    EXPECT_EQ(timinglevel, 0);
    EXPECT_EQ(initenv_(nullptr, nullptr), 0);
}

TEST(Params, MirroringTwoValues)
{
    char *first = putstr_("qrm");
    char *second = putstr_("kiv");
    ASSERT_EQ(replaceQrmByKiv(&first, &second), 0);
    EXPECT_STREQ(first, "kiv");
    EXPECT_NE(first, second);
    std::free(second);
    second = nullptr;
    ASSERT_EQ(replaceQrmByKiv(&first, &second), 0);
    EXPECT_STREQ(second, "kiv");
    std::free(first);
    std::free(second);
    first = second = nullptr;
    EXPECT_EQ(replaceQrmByKiv(&first, &second), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(replaceQrmByKiv(nullptr, &second), -1);
    EXPECT_EQ(replaceQrmByKiv(&first, nullptr), -1);

    char *empty = putstr_(nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(Params, ReferenceNumbersStartFromTheProcessId)
{
    // In a child, so that the counter is fresh: the first number is the seed plus 1.
    pid_t pid = fork();
    if (pid == 0) {
        int seed = static_cast<int>(getpid() % 1638) * 20;
        int a = getRefNum_();
        int b = getRefNum_();
        _exit(a == seed + 1 && b == seed + 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The numbers stay within 1 .. 32759 and wrap from 32759 to 1.
    int last = getRefNum_();
    bool wrapped = false;
    for (int i = 0; i < 32800; i++) {
        int n = getRefNum_();
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 32759);
        if (n == 1) {
            EXPECT_EQ(last, 32759);
            wrapped = true;
        }
        last = n;
    }
    EXPECT_TRUE(wrapped);
}

TEST(Params, HeaderPreparationKeepsTheOperation)
{
    KIVHeader h;
    std::memset(&h, 0xAB, sizeof(h));
    h.opcode = 19;
    initKIVHeader_(&h);
    EXPECT_EQ(h.opcode, 19);
    EXPECT_EQ(h.refcode, 0);
    EXPECT_EQ(h.version, 34);
    EXPECT_EQ(h.pktnum, 0);
    EXPECT_EQ(h.reserved0, 0);
    EXPECT_EQ(h.length, 0u);
    EXPECT_EQ(h.reserved1, 0);
    EXPECT_EQ(h.reserved2, 0xABABABABu);
    EXPECT_EQ(h.checkSum, 0xABABABABu);
}

TEST(Params, BaseLogLinesExpandErrorPlaceholders)
{
    kivtest::StderrCapture err;
    errno = ENOENT;
    vq_syslog(3, "%s: open() failed, %m.", "reader");
    errno = EACCES;
    vq_syslog(4, "%k 100%% %d", 5);
    vqerrno = 23;
    vq_syslog(6, "code %M");
    vqerrno = 0;
    errno = ENOENT;
    vq_syslog(7, "%m");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()), "3 reader: open() failed, No such file or directory.\n"
                          "4 Permission denied 100% 5\n"
                          "6 code Memory allocation failed\n"
                          "7 No such file or directory\n");
}
