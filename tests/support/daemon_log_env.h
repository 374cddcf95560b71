// Including this header in any file of a test binary runs every case of that binary
// with the daemon log open on standard error at debug level, so a case reads the log
// lines it provokes through kivtest::StderrCapture. Each line then carries the log's
// prefix: "<date> <time> <zone> <LEVEL> [<pid>:<tid>] <text>".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/libsyslog.h"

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
    std::string out;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos)
            end = captured.size();
        std::string line = captured.substr(pos, end - pos);
        size_t mark = line.find("] ");
        out += (mark == std::string::npos ? line : line.substr(mark + 2)) + "\n";
        pos = end + 1;
    }
    return out;
}

}  // namespace kivtest
