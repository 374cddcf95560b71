/*
 * Compares host names with patterns in two ways: matchName walks the prefix and the name together
 * and does not look at the numbers in brackets, while matchNameEx is a full wildcard match, which
 * matchNameExWrap applies to the parts before the brackets.
 */
#include "baselib/hosts/hostmatch.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {

int matchName(const char *pattern, const char *name)
{
    if (pattern == nullptr || name == nullptr)
        return 0;
    size_t len = strlen(pattern);
    size_t i = 0;
    for (; i < len && pattern[i] != '['; i++) {
        if (pattern[i] == '*')
            return 1;
        if (name[i] == '\0' || name[i] == '[')
            return 0;
        if (pattern[i] != name[i])
            return 0;
    }
    // For node[1-3] the name node[5] matches and node7 does not, because 7 follows the compared
    // part.
    return name[i] == '\0' || name[i] == '[' || name[i] == '/' ? 1 : 0;
}

// Each run of "*" tries the rest of the pattern at every later position of the text;
// the recursion is as deep as the pattern has runs of "*".
int matchNameEx(const char *pattern, const char *text)
{
    while (*text != '\0' && *pattern != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*')
                pattern++;
            if (*pattern == '\0')
                return 1;
            for (; *text != '\0'; text++) {
                if (matchNameEx(pattern, text))
                    return 1;
            }
            // The rest begins with a character other than "*", so it cannot match at the end of
            // the text.
            return 0;
        }
        if (*pattern != *text)
            return 0;
        pattern++;
        text++;
    }
    if (*text != '\0')
        return 0;
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0' ? 1 : 0;
}

int matchNameExWrap(const char *pattern, const char *name)
{
    if (pattern == nullptr || name == nullptr)
        return 0;
    std::string p(pattern, strcspn(pattern, "["));
    std::string n(name, strcspn(name, "["));
    if (p.empty() || n.empty())
        return 0;
    return matchNameEx(p.c_str(), n.c_str());
}

}
