// Every case of the base-library tests runs with the base log open on standard error at
// the finest level, so a case reads the lines it provokes through StderrCapture and
// baseLogTexts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "baselib/baselog.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/loglines.h"

namespace kivtest {

void openBaseLogOnStderr()
{
    _vq_openlog("test", nullptr, 1, "LOG_DEBUG3");
}

std::string baseLogTexts(const std::string &captured)
{
    // "<Mon> <day> <hh:mm:ss> <year> <pid> <level> <version> <text>"; a line without
    // a level (a repeat report) keeps its text alone.
    static const std::regex withLevel(R"(^\w{3} +\d+ \d\d:\d\d:\d\d \d{4} \d+ (\d+) \S+ (.*)$)");
    static const std::regex withoutLevel(R"(^\w{3} +\d+ \d\d:\d\d:\d\d \d{4} \d+ (.*)$)");
    return mapLines(captured, [](const std::string &line) {
        std::smatch m;
        if (std::regex_match(line, m, withLevel))
            return m[1].str() + " " + m[2].str();
        if (std::regex_match(line, m, withoutLevel))
            return m[1].str();
        return line;
    });
}

namespace {

class BaseLogOnStderr : public testing::Environment {
public:
    void SetUp() override { openBaseLogOnStderr(); }
};

const testing::Environment *const kBaseLogOnStderr =
    testing::AddGlobalTestEnvironment(new BaseLogOnStderr);

}  // namespace

}  // namespace kivtest
