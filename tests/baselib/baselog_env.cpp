// Every case of the base-library tests runs with the base log open on standard error at
// the finest level, so a case reads the lines it provokes through StderrCapture and
// baseLogTexts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "baselib/baselog.h"
#include "tests/baselib/baselib_support.h"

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
    std::string out;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos)
            end = captured.size();
        std::string line = captured.substr(pos, end - pos);
        std::smatch m;
        if (std::regex_match(line, m, withLevel))
            out += m[1].str() + " " + m[2].str() + "\n";
        else if (std::regex_match(line, m, withoutLevel))
            out += m[1].str() + "\n";
        else
            out += line + "\n";
        pos = end + 1;
    }
    return out;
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
