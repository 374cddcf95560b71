// Including this header in any file of a test binary runs every case of that binary
// with the daemon log open on standard error at debug level, so a case reads the log
// lines it provokes through kivtest::StderrCapture. Each line then carries the log's
// prefix: "<date> <time> <zone> <LEVEL> [<pid>:<tid>] <text>".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/libsyslog.h"
#include "tests/support/loglines.h"

namespace kivtest {

class DaemonLogOnStderr : public testing::Environment {
public:
    void SetUp() override { dak_openlog("wub", nullptr, 1, "LOG_DEBUG"); }
    void TearDown() override { dak_closelog(); }
};

inline const testing::Environment *const kDaemonLogOnStderr =
    testing::AddGlobalTestEnvironment(new DaemonLogOnStderr);

// The texts of captured log lines without their prefixes, one per line.
inline std::string logTexts(const std::string &captured)
{
    return mapLines(captured, [](const std::string &line) {
        size_t mark = line.find("] ");
        return mark == std::string::npos ? line : line.substr(mark + 2);
    });
}

}  // namespace kivtest
