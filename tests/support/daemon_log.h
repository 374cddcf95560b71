// The daemon log opened at debug level into a temporary directory for a scope, with
// the host name pinned to hosta; lines() reads back each line's level and text,
// text() the file as written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/libstate.h"
#include "foundation/libsyslog.h"
#include "tests/support/support.h"

namespace kivtest {

class DaemonLog {
public:
    DaemonLog()
    {
        static char host[] = "hosta";
        vCluster = 1;
        vHostname = host;
        dak_openlog("t", dir_.path().c_str(), 0, "LOG_DEBUG");
    }
    ~DaemonLog() { dak_closelog(); }
    DaemonLog(const DaemonLog &) = delete;
    DaemonLog &operator=(const DaemonLog &) = delete;

    std::vector<std::pair<int, std::string>> lines() const
    {
        std::vector<std::pair<int, std::string>> out;
        for (const std::string &l : kivtest::readLines(dir_.file("t.log.hosta"))) {
            size_t open = l.find(" [");
            size_t close = l.find("] ", open);
            if (open == std::string::npos || close == std::string::npos)
                continue;
            std::string word = l.substr(l.rfind(' ', open - 1) + 1, open - l.rfind(' ', open - 1) - 1);
            int level = -1;
            for (int i = 0; i <= 8; ++i)
                if (word == kiv::strlevel(i))
                    level = i;
            out.emplace_back(level, l.substr(close + 2));
        }
        return out;
    }

    // The whole file, continuation lines of a message included.
    std::string text() const { return kivtest::readFile(dir_.file("t.log.hosta")); }

private:
    kivtest::TempDir dir_;
};

}  // namespace kivtest
