// Helpers shared by the foundation death tests.
#pragma once

#include <cstring>
#include <string>

namespace foundation_test {

// Escapes a literal (a checked expression's text) for a death-test regular expression.
inline std::string literal(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace foundation_test
