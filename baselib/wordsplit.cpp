/*
 * Splits text in place into a word array the caller brings, keeps two GPU settings behind plain
 * getters and setters, and judges a port range read by parseTuvoPortRange.
 */
#include "baselib/wordsplit.h"

#include <cctype>

#include "baselib/numtext.h"

extern "C" {

int gpu_autoconfig_inlib = -1;
int gpuNewSyntax = 0;

int _split(char *text, int *count, char **words, int max)
{
    static char empty[] = "";
    *count = 0;
    if (*text == '\0') {
        words[0] = empty;
        *count = 1;
        return 1;
    }
    char *p = text;
    for (;;) {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        words[(*count)++] = p;
        while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        *p++ = '\0';
        // Tested only after the word is closed, so the rest stays uncut: "a b c" with max 2 gives
        // "a" and "b".
        if (max > 0 && *count >= max)
            break;
    }
    return *count;
}

int getGpuAutoConfigInLib(void) { return gpu_autoconfig_inlib; }

int setGpuAutoConfigInLib(int value) { return gpu_autoconfig_inlib = value; }

int getQrbGpuNewSyntax(void) { return gpuNewSyntax; }

int setQrbGpuNewSyntax(int value) { return gpuNewSyntax = value; }

int checkQRMUDPPortRangeParam(const char *text)
{
    if (text == nullptr)
        return 1;
    // Zeros fail the test below, so a text for which the parser stores nothing is refused.
    unsigned short low = 0;
    unsigned short high = 0;
    parseTuvoPortRange(text, &low, &high);
    return low >= 1024 && high != 0 && high >= low ? 1 : 0;
}

}
