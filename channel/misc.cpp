/*
 * Puts a host name behind the first marker of a principal string or takes the marker out, and
 * hands each result, like the callback's copy, to the caller as malloc memory to be released with
 * free().
 */
#include "channel/misc.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr char kMarker[] = "${host}";
constexpr size_t kMarkerLen = sizeof(kMarker) - 1;

char *copyOf(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p != nullptr)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}
}  // namespace

extern "C" {

char *host_insert(const char *pattern, const char *host)
{
    if (pattern == nullptr)
        return nullptr;
    const char *m = strstr(pattern, kMarker);
    if (m == nullptr || host == nullptr)
        return strdup(pattern);
    // The prefix includes the marker itself: with host n1, a/${host}/b becomes a/${host}n1/b,
    // which host_remove turns into a/n1/b.
    std::string s(pattern, static_cast<size_t>(m - pattern) + kMarkerLen);
    s += host;
    s += m + kMarkerLen;
    return copyOf(s);
}

char *host_remove(const char *principal)
{
    if (principal == nullptr)
        return nullptr;
    const char *m = strstr(principal, kMarker);
    if (m == nullptr)
        return strdup(principal);
    std::string s(principal, static_cast<size_t>(m - principal));
    s += m + kMarkerLen;
    return copyOf(s);
}

int channelcallback(int id, void *data, void *copy, void *len)
{
    if (data == nullptr || copy == nullptr || len == nullptr || (id != 1 && id != 2))
        return 1;
    // Copied before either output is written, so a failed call leaves both untouched.
    char *c = strdup(static_cast<const char *>(data));
    if (c == nullptr)
        return 1;
    *static_cast<char **>(copy) = c;
    *static_cast<int *>(len) = static_cast<int>(strlen(c));
    return 0;
}

}
