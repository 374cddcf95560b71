// Splitting a text at one separator character, dropping the empty pieces that
// doubled, leading or trailing separators leave.
#pragma once

#include <string>
#include <vector>

namespace kiv {

inline std::vector<std::string> splitNonEmpty(const char *text, char sep)
{
    std::vector<std::string> pieces;
    std::string cur;
    for (const char *p = text;; p++) {
        if (*p == sep || *p == '\0') {
            if (!cur.empty())
                pieces.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    return pieces;
}

}  // namespace kiv
