// Captured log output rewritten line by line: each line (without its newline) goes
// through the given function, and its results are joined with newlines.
#pragma once

#include <string>

namespace kivtest {

template <class PerLine>
std::string mapLines(const std::string &captured, PerLine &&perLine)
{
    std::string out;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos)
            end = captured.size();
        out += perLine(captured.substr(pos, end - pos)) + "\n";
        pos = end + 1;
    }
    return out;
}

}  // namespace kivtest
