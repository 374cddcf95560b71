#include "baselib/numtext.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

extern "C" {

// Only a range error of this conversion counts, so one left over from an earlier
// call is cleared first.
int isint_(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    if (errno == ERANGE)
        errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return 0;
    return v >= -2147483646L && v <= 2147483647L ? 1 : 0;
}

int my_atoi(const char *text, int upper, int lower)
{
    if (!isint_(text))
        return INT_MAX;
    long v = strtol(text, nullptr, 10);
    return v > lower && v < upper ? static_cast<int>(v) : INT_MAX;
}

}
