// Log mask names, debug class words and timing levels.
#include "baselib/logmask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/params.h"
#include "foundation/baselogclass.h"

namespace {

struct ClassState {
    int savedKiv = kivEnabled;
    ~ClassState()
    {
        kivEnabled = savedKiv;
        getLogClass_(nullptr, nullptr);
    }
};

std::string flagsSet()
{
    std::string out;
    for (int i = 0; i < 1024; i++) {
        if (logclassArray[i] == '1')
            out += std::to_string(i) + " ";
        else
            EXPECT_EQ(logclassArray[i], 0) << i;
    }
    return out;
}

}  // namespace

TEST(LogMask, LevelNames)
{
    int level = -5;
    EXPECT_EQ(parseLogLevel("LOG_DEBUG2", &level), 0);
    EXPECT_EQ(level, 9);
    EXPECT_EQ(parseLogLevel("LOG_TRACE", &level), -1);
    EXPECT_EQ(parseLogLevel(nullptr, &level), -1);
    EXPECT_STREQ(convertInt2StrLogMask(0), "LOG_EMERG");
    EXPECT_STREQ(convertInt2StrLogMask(10), "LOG_DEBUG3");
    EXPECT_EQ(convertInt2StrLogMask(11), nullptr);
    EXPECT_EQ(isLogMaskValid("LOG_ERR"), 1);
    EXPECT_EQ(isLogMaskValid("log_err"), 0);

    struct {
        const char *name;
        int mask;
    } cases[] = {{"LOG_EMERG", 1},   {"LOG_ALERT", 3},   {"LOG_CRIT", 7},
                 {"LOG_ERR", 15},    {"LOG_WARNING", 31}, {"LOG_NOTICE", 63},
                 {"LOG_INFO", 127},  {"LOG_DEBUG", 255}, {"LOG_DEBUG1", 511},
                 {"LOG_DEBUG2", 1023}, {"LOG_DEBUG3", 2047}, {nullptr, 31}};
    for (auto &c : cases) {
        char *msg = reinterpret_cast<char *>(1);
        EXPECT_EQ(getLogMask(&msg, c.name), c.mask);
        EXPECT_EQ(msg, nullptr);
    }
}

TEST(LogMask, WarningsForNamesOutsideTheTable)
{
    ClassState s;
    char *msg = nullptr;
    EXPECT_EQ(getLogMask(&msg, "LOG_TRACE"), 255);
    EXPECT_STREQ(msg, "Zov not supported the log mask setting of LOG_TRACE. The log mask has now "
                      "been automatically set to LOG_DEBUG.");
    kivEnabled = 1;
    EXPECT_EQ(getLogMask(&msg, "log_info"), 31);
    EXPECT_STREQ(msg, "Invalid log mask log_info defined in the kiv.conf file, system will "
                      "default to LOG_WARNING. To change the log mask, modify the "
                      "KIV_LOG_MASK setting in the kiv.conf file.");
    kivEnabled = 0;
    EXPECT_EQ(getLogMask(&msg, "x"), 31);
    EXPECT_STREQ(msg, "Invalid log mask x defined in the qrm.conf file, system will default to "
                      "LOG_WARNING. To change the log mask, modify the QRM_LOG_MASK setting "
                      "in the qrm.conf file.");
    std::string huge(600, 'h');
    EXPECT_EQ(getLogMask(&msg, huge.c_str()), 31);
    EXPECT_EQ(strlen(msg), 511u);
}

TEST(LogMask, ClassWords)
{
    ClassState s;
    EXPECT_EQ(getLogClass_("LC_TRACE LC2_COMM LC2_GPU bogus", "3"), 0);
    EXPECT_EQ(logclass, 12);
    EXPECT_EQ(flagsSet(), "3 4 77 ");
    EXPECT_EQ(timinglevel, 3);

    // Each call replaces all three settings.
    getLogClass_("LC_RESOURCE LC2_DOCKER LC2_CONTAINER lc_trace", "x");
    EXPECT_EQ(logclass, kiv::baselc::LC_LOADINDX);
    EXPECT_EQ(flagsSet(), "25 74 ");
    EXPECT_EQ(timinglevel, 0);

    getLogClass_("LC_XDRVERSION LC_SYS\tLC_AUTH", nullptr);
    EXPECT_EQ(logclass, static_cast<int>(0x80008200u));
    EXPECT_EQ(flagsSet(), "11 18 35 ");
}

TEST(LogMask, WordsWrittenBack)
{
    char *text = strdup("old");
    putLogClass(0x10000004, &text);
    EXPECT_STREQ(text, "LC_TRACE LC_DLOG LC_ADVRSV ");
    putLogClass(kiv::baselc::LC_XDRVERSION | 4, &text);  // negative: unchanged
    EXPECT_STREQ(text, "LC_TRACE LC_DLOG LC_ADVRSV ");
    putLogClass(kiv::baselc::LC_EZOV, &text);
    EXPECT_STREQ(text, "");
    putLogClass(0x7fffffff, &text);
    EXPECT_EQ(std::string(text).substr(0, 26), "LC_SCHED LC_EXEC LC_TRACE ");
    EXPECT_EQ(std::string(text).find("LC_EZOV"), std::string::npos);
    EXPECT_EQ(std::string(text).find("LC_RESOURCE"), std::string::npos);

    // The written words read back to the same mask.
    getLogClass_(text, nullptr);
    EXPECT_EQ(logclass, 0x7fffffff & ~kiv::baselc::LC_EZOV & ~0x40 & ~0x100000 & ~0x40000000);
    getLogClass_(nullptr, nullptr);

    _putMaskLevel(2, &text);
    EXPECT_STREQ(text, "LOG_DEBUG2");
    _putMaskLevel(4, &text);
    EXPECT_STREQ(text, "LOG_DEBUG2");
    putTimeLevel(5, &text);
    EXPECT_STREQ(text, "5");
    putTimeLevel(6, &text);
    putTimeLevel(0, &text);
    EXPECT_STREQ(text, "5");
    free(text);
}
