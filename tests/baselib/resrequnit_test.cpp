// Unit values inside requirement texts, with no unit configured (MB) and with G.
#include "baselib/resrequnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/params.h"
#include "baselib/sizeunits.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace gp = kiv::gp;

namespace {

std::string converted(const char *text)
{
    // The text must be on the heap and passed by address, because the converter may put another
    // buffer in its place. The result is therefore read, and released, through heap after the
    // call.
    char *heap = strdup(text);
    char **same = convertCusValInResreq(&heap);
    EXPECT_EQ(same, &heap);
    std::string out = heap;
    free(heap);
    return out;
}

// The configured unit for a scope.
struct UnitGuard {
    // Initialised before the constructor's body runs, so it holds the old unit and not the new
    // one.
    int saved = unifiedUnit;
    explicit UnitGuard(int unit) { unifiedUnit = unit; }
    ~UnitGuard() { unifiedUnit = saved; }
};

}  // namespace

TEST(ResreqUnit, AmountsBecomeNumbersInMB)
{
    kivtest::ParamGuard params;
    params.set(gp::QRM_ENABLE_TMP_UNIT, nullptr);
    UnitGuard unit(0);
    // Unit 0 means MB: 10G gives 10 * 1024 = 10240.00, 1T gives 1048576.00 and 1024K gives 1.00.
    // The mem, swp and tmp amounts get two decimals, gmem and gmodel six. Numbers without a
    // suffix, a lower-case g and names that merely begin like a known one, such as memory, stay as
    // written.
    struct {
        const char *text;
        const char *result;
    } cases[] = {
        {"rusage[mem=10G:swp=2G]", "rusage[mem=10240.00:swp=2048.00]"},
        {"select[mem>1G && swp>512M]", "select[mem>1024.00 && swp>512.00]"},
        {"rusage[mem=(1G 2G)]", "rusage[mem=(1024.00 2048.00)]"},
        {"rusage[gmem=2G]", "rusage[gmem=2048.000000]"},
        {"select[gmodel=gpuA-12G]", "select[gmodel=gpuA-12288.000000]"},
        {"select[gmodel=gpuA]", "select[gmodel=gpuA]"},
        {"rusage[mem=1024]", "rusage[mem=1024]"},
        {"rusage[mem=1.5]", "rusage[mem=1.5]"},
        {"rusage[mem=10g]", "rusage[mem=10g]"},
        {"select[memory>1G]", "select[memory>1G]"},
        {"order[maxmem] rusage[maxswp=1T, swap=1024K]", "order[maxmem] rusage[maxswp=1048576.00, swap=1.00]"},
        {"rusage[tmp=2048M]", "rusage[tmp=2048.00]"},
        {"mem", "mem"},
        {"", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(converted(c.text), c.result) << c.text;

    // Null is accepted at both levels, and the argument itself comes back.
    EXPECT_EQ(convertCusValInResreq(nullptr), nullptr);
    char *null = nullptr;
    EXPECT_EQ(convertCusValInResreq(&null), &null);
}

TEST(ResreqUnit, TemporarySpaceFollowsTheUnitOnlyWhenEnabled)
{
    kivtest::ParamGuard params;
    // Unit 3 is G, so 2048M becomes 2.00. mem follows it at once; tmp stays in MB, 2048.00, until
    // QRM_ENABLE_TMP_UNIT is y.
    UnitGuard unit(3);
    params.set(gp::QRM_ENABLE_TMP_UNIT, nullptr);
    EXPECT_EQ(converted("rusage[tmp=2048M]"), "rusage[tmp=2048.00]");
    EXPECT_EQ(converted("rusage[mem=2048M]"), "rusage[mem=2.00]");
    params.set(gp::QRM_ENABLE_TMP_UNIT, "y");
    EXPECT_EQ(converted("rusage[tmp=2048M]"), "rusage[tmp=2.00]");
}

TEST(ResreqUnit, ValueTextsAndTheTrace)
{
    kivtest::ParamGuard params;
    UnitGuard unit(0);
    // Leading blanks and the words without a unit, 7 and x, are kept. The result is a new string
    // that the caller releases.
    char *v = convCustomizedUnitString4Resreq("  1G\t2G 7 x", 0, 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "  1024.002048.00 7 x");  // a tab between words is not copied
    free(v);
    // With the third argument 1 the number is written with six decimals instead of two.
    v = convCustomizedUnitString4Resreq("1G", 0, 1, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1024.000000");
    free(v);
    EXPECT_EQ(convCustomizedUnitString4Resreq(nullptr, 0, 0, 0), nullptr);

    // A value run too long for the converter is left as it stands.
    std::string longValue = "mem=" + std::string(600, '1') + "G";
    EXPECT_EQ(converted(longValue.c_str()), longValue);

    // The trace appears only while its log class is switched on. It is switched off again before
    // the comparison, so later conversions stay quiet.
    logclass = kiv::baselc::LC_RESREQ;
    kivtest::StderrCapture err;
    EXPECT_EQ(converted("mem=1G"), "mem=1024.00");
    std::string lines = kivtest::baseLogTexts(err.take());
    logclass = 0;
    EXPECT_EQ(lines,
              "9 convertCusValInResreq: original RES_REQ:mem=1G\n"
              "9 convertCusValInResreq: converted RES_REQ:mem=1024.00\n");
}
