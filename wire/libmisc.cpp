/*
 * Matches host names and wildcard patterns, recognises slash-delimited patterns and reads ports
 * from host texts. The functions are independent, keep no state and only read the caller's
 * strings. Null text yields 0, or -1 for a port.
 */
#include "wire/libmisc.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

extern "C" {

int equalhost(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0')
        return 0;
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    size_t n = la < lb ? la : lb;
    if (strncasecmp(a, b, n) != 0)
        return 0;
    // The shorter name ends at n, so the longer one decides: n1 against n1.lab finds a dot at
    // index 2 and matches.
    return (a[n] == '\0' || a[n] == '.') && (b[n] == '\0' || b[n] == '.');
}

int fuzzyCmp(int caseSensitive, const char *s, const char *p)
{
    if (s == nullptr || p == nullptr)
        return 0;
    auto same = [caseSensitive](char x, char y) {
        if (caseSensitive)
            return x == y;
        return std::toupper(static_cast<unsigned char>(x))
            == std::toupper(static_cast<unsigned char>(y));
    };

    // If text remains after this loop, p is at a star, so both marks are set before any mismatch
    // uses them.
    while (*s != '\0' && *p != '*') {
        if (*p != '?' && !same(*p, *s))
            return 0;
        p++;
        s++;
    }

    // Backtracking matcher: on a mismatch the last "*" takes one more character.
    const char *patternMark = nullptr;
    const char *stringMark = nullptr;
    while (*s != '\0') {
        if (*p == '*') {
            if (*++p == '\0')
                return 1;
            patternMark = p;
            stringMark = s + 1;
        } else if (*p == '?' || same(*p, *s)) {
            p++;
            s++;
        } else {
            // For *ab against aab, the mismatch at index 1 restarts the pattern's a there, and the
            // rest matches.
            p = patternMark;
            s = stringMark++;
        }
    }
    while (*p == '*')
        p++;
    return *p == '\0';
}

int ispattern(const char *s)
{
    if (s == nullptr)
        return 0;
    size_t n = std::strlen(s);
    // The length test rejects a lone slash, which is both first and last character.
    return n > 2 && s[0] == '/' && s[n - 1] == '/';
}

int getPortByVHost(const char *text, int kind, int defaultPort)
{
    if (text == nullptr)
        return -1;
    long port = defaultPort;
    const char *colon = std::strchr(text, ':');
    if (colon != nullptr) {
        // As atoi reads it (leading digits, 0 for none), but clamped instead of
        // overflowing.
        port = std::strtol(colon + 1, nullptr, 10);
        if (port > INT_MAX)
            port = INT_MAX;
        if (port < INT_MIN)
            port = INT_MIN;
    }
    switch (kind) {
    case 0:
        return static_cast<int>(port);
    case 1:
        // Comparing before adding prevents overflow; port 70 gives 73.
        return port > INT_MAX - 3 ? INT_MAX : static_cast<int>(port + 3);
    default:
        return -1;
    }
}

}  // extern "C"
