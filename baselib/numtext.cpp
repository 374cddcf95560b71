/*
 * Checks and converts numbers held as text, and copies, joins, compares and searches C strings and
 * arrays of them. The bounded conversions first pass the text to a checker such as isint_ or
 * isanumber_, and convert it only when that accepts it. Range errors travel through errno, which
 * is cleared before a conversion whose errno is read. The bounded writers report a text that does
 * not fit with -1, but they differ in whether they empty the buffer or keep the cut text.
 */
#include "baselib/numtext.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

size_t textLen(const char *s)
{
    return s != nullptr ? std::strlen(s) : 0;
}

// Only a range error of the conversion that follows counts, so one left over from an
// earlier call is cleared first.
void clearRangeError()
{
    if (errno == ERANGE)
        errno = 0;
}

}  // namespace

extern "C" {

int isanumber_(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    clearRangeError();
    char *end = nullptr;
    double v = strtod(text, &end);
    // The whole text must be used up, so "12x" fails, and 1e400 fails by range. A value like 1e39
    // passes here, as it fits a double, but is refused by the float limit below, and so is "inf".
    if (end == text || *end != '\0' || errno == ERANGE)
        return 0;
    // The comparisons also refuse NaN.
    return v > -static_cast<double>(FLT_MAX) && v <= static_cast<double>(FLT_MAX) ? 1 : 0;
}

int isdigitstr_(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    for (const char *p = text; *p != '\0'; p++) {
        // The cast matters: isdigit is undefined for a negative char, which bytes above 127 can
        // be.
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    }
    return 1;
}

int islongint_(const char *text)
{
    if (!isdigitstr_(text))
        return 0;
    clearRangeError();
    // Only errno is of interest. The digits have been checked already, so overflow is the one way
    // left to fail: 9223372036854775807 passes and 9223372036854775808 does not.
    strtoll(text, nullptr, 10);
    return errno == ERANGE ? 0 : 1;
}

// A sign or an exponent is refused, and a lone "." passes, so success does not promise that there
// is a number to convert.
int isfloatstr_(const char *text)
{
    int points = 0;
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        if (*p == '.') {
            if (++points > 1)
                return 0;
        } else if (!isdigit(static_cast<unsigned char>(*p))) {
            return 0;
        }
    }
    return 1;
}

int isint_(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    clearRangeError();
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return 0;
    // The lower limit is two above the smallest 32-bit integer: -2147483647 and -2147483648 are
    // refused.
    return v >= -2147483646L && v <= 2147483647L ? 1 : 0;
}

int64_t atoi64_(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    clearRangeError();
    long long v = 0;
    // sscanf stops at the first character that does not fit, so "12ab" gives 12 here although
    // islongint_ refuses it.
    if (sscanf(text, "%lld", &v) != 1 || errno == ERANGE)
        return 0;
    return v < -9223372036854775806LL ? 0 : v;
}

// The upper bound comes before the lower one, and both are exclusive: with 50 and 0 the text "49"
// gives 49 and "50" gives INT_MAX.
int my_atoi(const char *text, int upper, int lower)
{
    if (!isint_(text))
        return INT_MAX;
    long v = strtol(text, nullptr, 10);
    return v > lower && v < upper ? static_cast<int>(v) : INT_MAX;
}

int64_t my_atoll(const char *text, int64_t upper, int64_t lower)
{
    if (!islongint_(text))
        return INT64_MAX;
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE)
        return INT64_MAX;
    return v > lower && v < upper ? v : INT64_MAX;
}

float my_atof(const char *text, float upper, float lower)
{
    // Both sentinels are powers of two and exact as float, so callers can compare with ==. An
    // upper bound of 100 selects 2147483648.
    const float sentinel = upper >= 9223372036854775808.0f ? 9223372036854775808.0f
                                                            : 2147483648.0f;
    if (!isanumber_(text))
        return sentinel;
    float v = static_cast<float>(strtod(text, nullptr));
    return v > lower && v < upper ? v : sentinel;
}

// A result of 0 can mean the number zero, a negative number or no number at all.
float my_strtopf(const char *text)
{
    if (!isanumber_(text))
        return 0.0f;
    float v = static_cast<float>(strtod(text, nullptr));
    return v >= 0.0f ? v : 0.0f;
}

double my_strtodf(const char *text)
{
    if (!isanumber_(text))
        return 0.0;
    double v = strtod(text, nullptr);
    return v >= 0.0 ? v : 0.0;
}

void parseTuvoPortRange(const char *text, unsigned short *low, unsigned short *high)
{
    // Below 512 characters either half fits its buffer, so neither copy can be cut.
    if (text == nullptr || textLen(text) >= 512)
        return;
    const char *dash = strchr(text, '-');
    if (dash == nullptr)
        return;
    char lowText[512];
    char highText[512];
    snprintf(lowText, sizeof(lowText), "%.*s", static_cast<int>(dash - text), text);
    snprintf(highText, sizeof(highText), "%s", dash + 1);
    // Both halves are checked before either output is written. The split is at the first dash, so
    // "-5-10" has an empty low half and is refused.
    if (!isint_(lowText) || !isint_(highText))
        return;
    long lo = strtol(lowText, nullptr, 10);
    long hi = strtol(highText, nullptr, 10);
    *low = static_cast<unsigned short>(lo);
    *high = hi > 65535 ? 0 : static_cast<unsigned short>(hi);
}

int getTicksPerSec(void)
{
    static int ticks = -1;
    // sysconf answers -1 on failure, which equals the start value, so a failed query is repeated
    // at the next call.
    if (ticks == -1)
        ticks = static_cast<int>(sysconf(_SC_CLK_TCK));
    return ticks;
}

char *strToLower_(char *text)
{
    for (char *p = text; p != nullptr && *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

// The destination needs room for the source's length plus one. It may be the source itself, since
// each byte is read before it is written.
void upperStr(const char *source, char *destination)
{
    size_t i = 0;
    for (; source[i] != '\0'; i++)
        destination[i] = static_cast<char>(toupper(static_cast<unsigned char>(source[i])));
    destination[i] = '\0';
}

char *mystrncpy(char *destination, const char *source, size_t n)
{
    strncpy(destination, source, n);
    // strncpy adds no terminator when the source fills n bytes, so the last byte is given up:
    // "abcdef" with n 4 becomes "abc". With n 0 nothing is written.
    if (n > 0)
        destination[n - 1] = '\0';
    return destination;
}

int sstrncpy(char *destination, const char *source, size_t n)
{
    if (destination == nullptr || source == nullptr || n == 0)
        return -1;
    strncpy(destination, source, n);
    // strncpy has terminated the copy only if the source is shorter than n: with n 4, "abc" is
    // kept and "abcd" empties the destination.
    if (strlen(source) < n)
        return 0;
    destination[0] = '\0';
    return -1;
}

int ssnprintf(char *buffer, int n, const char *format, ...)
{
    if (buffer == nullptr || n <= 0)
        return -1;
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buffer, static_cast<size_t>(n), format, ap);
    va_end(ap);
    // vsnprintf returns the length it needed without the terminator, so a length equal to n
    // already means a cut text.
    if (len >= 0 && len < n)
        return 0;
    buffer[0] = '\0';
    return -1;
}

int sstrnlen(const char *text, int n)
{
    if (text == nullptr)
        return -1;
    size_t len = strlen(text);
    // An empty text gives 0 for any n, even 0 or below.
    if (len == 0)
        return 0;
    return n > 0 && len < static_cast<size_t>(n) ? static_cast<int>(len) : -1;
}

int snprintfcat(char *buffer, int n, const char *format, ...)
{
    int p = sstrnlen(buffer, n);
    // The second test catches an empty buffer with n 0, for which sstrnlen answers 0 rather than
    // -1.
    if (p < 0 || n - p <= 0)
        return -1;
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buffer + p, static_cast<size_t>(n - p), format, ap);
    va_end(ap);
    // Unlike ssnprintf, a cut text stays in the buffer.
    return len >= 0 && len < n - p ? 0 : -1;
}

int vq_strcat(char *buffer, size_t n, const char *text)
{
    if (text == nullptr || buffer == nullptr || n == 0)
        return -1;
    size_t have = strlen(buffer);
    if (have > n)
        return -1;
    size_t add = strlen(text);
    // With n 8, "abcde" plus "xyz" needs 9 bytes, so only 2 characters are copied below and the
    // buffer ends as "abcdexy".
    if (have + add < n) {
        memcpy(buffer + have, text, add + 1);
        return 0;
    }
    // Cut: whatever fits in front of byte n-1, which becomes the terminator.
    if (have < n - 1)
        memcpy(buffer + have, text, n - 1 - have);
    buffer[n - 1] = '\0';
    return -1;
}

char *vq_appendstring(char *heapText, const char *text)
{
    if (text == nullptr)
        return heapText;
    if (heapText == nullptr)
        return strdup(text);
    size_t have = strlen(heapText);
    size_t add = strlen(text);
    // A failed realloc leaves the old block valid, which is why it is handed back. On success the
    // block may have moved, so the caller must go on with the returned pointer.
    char *grown = static_cast<char *>(realloc(heapText, have + add + 2));
    if (grown == nullptr)
        return heapText;
    memcpy(grown + have, text, add + 1);
    return grown;
}

int endswith(const char *text, const char *suffix)
{
    if (text == nullptr || suffix == nullptr)
        return -1;
    size_t lt = strlen(text);
    size_t ls = strlen(suffix);
    // The lengths are compared first, so the pointer cannot land before the start of the text. An
    // empty suffix matches.
    return lt >= ls && strcmp(text + lt - ls, suffix) == 0 ? 1 : 0;
}

int startswith(const char *text, const char *prefix)
{
    if (text == nullptr || prefix == nullptr)
        return -1;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

void *myrealloc(void *pointer, size_t size)
{
    return pointer == nullptr ? malloc(size) : realloc(pointer, size);
}

void *safe_calloc(size_t count, size_t size)
{
    return count == 0 ? nullptr : calloc(count, size);
}

void setZero(int start, int end, char *buffer)
{
    if (buffer == nullptr || end < start)
        return;
    memset(buffer + start, 0, static_cast<size_t>(end - start) + 1);
}

int indexof(char **array, int n, const char *text)
{
    if (array == nullptr || n == 0 || text == nullptr)
        return -1;
    for (int i = 0; i < n; i++) {
        if (array[i] != nullptr && strcmp(array[i], text) == 0)
            return i;
    }
    return -1;
}

int in_array(const char *text, char **array, int n)
{
    if (array == nullptr || n == 0 || text == nullptr)
        return 0;
    return indexof(array, n, text) >= 0 ? 1 : 0;
}

int repeatedName(const char *text, char **array, int n)
{
    if (array == nullptr || text == nullptr)
        return 0;
    // A null entry ends the list here, while indexof steps over it and looks further.
    for (int i = 0; i < n && array[i] != nullptr; i++) {
        if (strcmp(array[i], text) == 0)
            return 1;
    }
    return 0;
}

void free_strArray(char ***array, int *count)
{
    if (array == nullptr)
        return;
    // Without a count the number of entries is unknown, and only the array itself is freed.
    int n = count != nullptr ? *count : 0;
    if (*array != nullptr) {
        for (int i = 0; i < n; i++)
            free((*array)[i]);
        free(*array);
    }
    *array = nullptr;
    if (count != nullptr)
        *count = 0;
}

int freeObjectArray(int n, void **array, size_t size, void (*release)(void *))
{
    if (array == nullptr || release == nullptr || *array == nullptr)
        return 0;
    // The records lie side by side in one block, size bytes apart, so the release function may
    // free what a record holds but never the record itself.
    char *base = static_cast<char *>(*array);
    for (int i = 0; i < n; i++)
        release(base + static_cast<size_t>(i) * size);
    free(*array);
    *array = nullptr;
    return n < 0 ? 0 : n;
}

}
