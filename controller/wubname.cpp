/*
 * Checks service and group names against a fixed ASCII rule, independent of the locale.
 */
#include "controller/wubname.h"

namespace {

constexpr int kMaxServiceName = 200;

// The C locale's classes, whatever locale the process runs in.
bool asciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool asciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

int isLegalServiceName(const char *name)
{
    if (name == nullptr || !asciiLetter(name[0]))
        return 0;
    int n = 1;
    // n is the number of characters accepted so far, so a name of 200 passes and a 201st character
    // fails.
    for (const char *p = name + 1; *p != '\0'; p++, n++) {
        if (n >= kMaxServiceName || !(asciiLetter(*p) || asciiDigit(*p) || *p == '-'))
            return 0;
    }
    return 1;
}
