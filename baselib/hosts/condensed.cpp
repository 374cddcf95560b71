/*
 * Validates, counts and expands host patterns with a bracketed number list, and chains that work
 * for expressions with several groups. checkHostPattern_ext scans the text with a state table and
 * counts its names; expandOne runs that scan before appendNames, which relies on the grammar being
 * right. parse expands the first group and recurses on each result until one group is left,
 * checking the limit before it builds names. Three entry points keep their list in static storage
 * between calls, with no lock. myerr carries a failure's code out of expandOne, while fail sets
 * the result code and vqerrno.
 */
#include "baselib/hosts/condensed.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

int myerr = 0;

namespace {

constexpr int kReject = -1;
constexpr int kAccept = 99;

// Next state by state (rows) and character class (columns).
constexpr int hsStatus[9][8] = {
    {1, 1, 2, -1, 1, 1, -1, 1},  {1, 1, 2, -1, 1, 1, 99, 1},   {-1, -1, -1, -1, 3, -1, -1, -1},
    {4, 5, -1, 7, 3, -1, -1, 8}, {-1, -1, -1, -1, 3, -1, -1, -1}, {-1, -1, -1, -1, 6, -1, -1, -1},
    {4, -1, -1, 7, 6, -1, -1, -1}, {7, 7, -1, -1, 7, 7, 99, 7}, {-1, -1, -1, -1, 6, -1, -1, -1},
};

// Result code of a rejected character, by the state it was read in.
constexpr int kRejectCode[9] = {344, 344, 341, 349, 343, 342, 349, 344, 342};

constexpr int kNoMemory = 55;
constexpr int kOverLimit = 375;

// Codes 341 to 349 map in order to 139 to 147, so 346 gives 144; the two codes outside that run
// need their own cases.
int vqerrnoOf(int resultCode)
{
    if (resultCode == kNoMemory)
        return 98;
    if (resultCode == kOverLimit)
        return 148;
    return resultCode - 341 + 139;
}

int fail(int *resultCode, int code)
{
    if (resultCode != nullptr)
        *resultCode = code;
    vqerrno = vqerrnoOf(code);
    return -1;
}

// One number of a list element as the validation reads it.
struct Number {
    long long value = 0;
    int zeros = 0;   // leading zeros
    int digits = 0;  // every digit character
    void add(char c)
    {
        ++digits;
        if (digits >= 10)
            return;  // refused later; stop before the value can overflow
        if (c == '0' && value == 0)
            ++zeros;
        else
            value = value * 10 + (c - '0');
    }
    // In a number that is zero the last 0 is the number itself, not padding: "000" has zeros 3 and
    // yields 2, and "007" yields 2 as well.
    int zerosLessOne() const { return value == 0 ? zeros - 1 : zeros; }
};

// Checks the finished element and adds its names to count; 0 or a result code.
int countElement(const Number &a, const Number &b, bool range, long long *count)
{
    if (a.digits >= 10 || (range && b.digits >= 10))
        return 346;
    if (!range) {
        *count += 1;
        return 0;
    }
    if (b.digits < a.digits)
        return 347;
    if (a.value > b.value)
        return 345;
    // The end may not be padded more than the start: 1-001 compares 2 with 0 and is refused. 08-10
    // compares 0 with 1, passes, and adds 10 - 8 + 1 = 3 names.
    if (b.zerosLessOne() > a.zerosLessOne())
        return 348;
    *count += b.value - a.value + 1;
    return 0;
}

void freeList(char **list, int n)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        free(list[i]);
    free(list);
}

// realloc leaves the old block alone on failure, so *list stays valid and can still be released.
// The end of a list is known from its count; no terminator is written into the spare slot.
bool growList(char ***list, int have, int more)
{
    auto *grown = static_cast<char **>(realloc(*list, sizeof(char *) * (size_t(have) + more + 1)));
    if (grown == nullptr)
        return false;
    *list = grown;
    return true;
}

// Reads a number of the bracketed list at *p: value, leading zeros, significant digits.
void readNumber(const char *&p, const char *end, int &value, int &zeros, int &sig)
{
    value = zeros = sig = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (*p == '0' && value == 0 && sig == 0)
            ++zeros;
        else {
            value = value * 10 + (*p - '0');
            ++sig;
        }
    }
    // "000" leaves the loop with zeros 3 and sig 0. Its last 0 becomes the digit, giving zeros 2
    // and sig 1, so a zero still has a width of one.
    if (value == 0 && zeros > 0) {
        --zeros;
        ++sig;
    }
}

// Appends the names of a validated one-group pattern; false when memory runs out.
bool appendNames(const char *pattern, int *count, char ***list, bool numberOnly)
{
    const char *open = hqy_strchr(pattern, '[');
    const char *close = hqy_strchr(pattern, ']');
    // A pattern without brackets is one name and is copied whole, with numberOnly too.
    if (open == nullptr || close == nullptr || *open == '\0' || *close == '\0') {
        if (!growList(list, *count, 1))
            return false;
        char *copy = putstr_(pattern);
        if (copy == nullptr)
            return false;
        (*list)[(*count)++] = copy;
        return true;
    }
    std::string prefix(pattern, size_t(open - pattern));
    const char *suffix = close + 1;
    const char *p = open + 1;
    // Each round consumes one list element and its comma. It moves on because a validated element
    // starts with a digit; text that skipped the validation could leave p in place and append
    // names until memory runs out.
    while (p < close) {
        int start, z1, d1, end, z2, d2;
        readNumber(p, close, start, z1, d1);
        end = start;
        z2 = z1;
        d2 = d1;
        if (p < close && (*p == '-' || *p == ':')) {
            ++p;
            readNumber(p, close, end, z2, d2);
        }
        if (p < close && *p == ',')
            ++p;
        (void)d2;
        if (end < start)
            continue;
        int names = end - start + 1;
        if (!growList(list, *count, names))
            return false;
        // Zeros the end of the range has are written as fixed text, and the width pads the rest.
        // For 001-010, z1 is 2, d1 is 1 and z2 is 1: the text is "0" and the width 1 + 2 - 1 = 2,
        // giving 001 to 010. For 08-10 the text is empty and the width 2 gives 08, 09, 10.
        std::string zeros(size_t(z2 > 0 ? z2 : 0), '0');
        int width = std::clamp(d1 + z1 - z2, 0, 9);  // numbers have at most nine digits (the pattern check)
        for (long long v = start; v <= end; ++v) {
            char num[32];
            snprintf(num, sizeof num, "%0*d", width, int(v));
            std::string name = numberOnly ? zeros + num : prefix + zeros + num + suffix;
            char *copy = putstr_(name.c_str());
            if (copy == nullptr)
                return false;
            (*list)[(*count)++] = copy;
        }
    }
    return true;
}

// Expands one pattern (validated first) into the list; on failure releases it and sets
// myerr.
bool expandOne(const char *pattern, int *count, char ***list, bool numberOnly)
{
    int code = 0;
    if (checkHostPattern_ext(pattern, &code) < 0) {
        myerr = code;
    } else if (appendNames(pattern, count, list, numberOnly)) {
        return true;
    } else {
        myerr = kNoMemory;
        vqerrno = 98;
    }
    // appendNames raises *count with each name it stores, so this frees exactly what the list
    // holds, names from earlier calls included.
    freeList(*list, *count);
    *list = nullptr;
    *count = 0;
    return false;
}

bool debugOn()
{
    using namespace kiv::baselc;
    return (logclass & (LC_EXEC | LC_TRACE)) != 0;
}

int countBrackets(const char *s)
{
    int n = 0;
    for (; *s != '\0'; ++s)
        if (*s == '[' || *s == ']')
            ++n;
    return n;
}

// The parser proper; base is the caller's count, against which (with total) the limit
// holds at every depth.
char **parse(const char *expr, long long base, int limit, int *resultCode, int *total,
             char ***list, int *listCount, bool singleRange)
{
    if (debugOn())
        vq_syslog(LOG_DEBUG, "%s:%d, condensed_str: %s.", "condensed_parser", 573, expr);
    // More than two brackets means more than one group. For a[1-2]b[1-3] the head a[1-2] gives a1
    // and a2; the remaining text is added to each, and a1b[1-3] and a2b[1-3] are parsed in turn
    // for six names.
    if (countBrackets(expr) > 2) {
        const char *close = strchr(expr, ']');
        if (close == nullptr) {
            fail(resultCode, 344);
            return nullptr;
        }
        std::string headText(expr, size_t(close - expr) + 1);
        char *head = mycat(nullptr, headText.c_str());
        if (head == nullptr) {
            fail(resultCode, kNoMemory);
            return nullptr;
        }
        int heads = checkHostPattern_ext(head, resultCode);
        // Each head yields at least one name: a head list past the limit cannot fit.
        if (heads >= 0 && base + *total + heads > limit)
            heads = fail(resultCode, kOverLimit);
        char **headList = nullptr;
        int nHeads = 0;
        if (heads >= 0 && !expandOne(head, &nHeads, &headList, false))
            heads = fail(resultCode, myerr);
        free(head);
        if (heads < 0)
            return nullptr;
        bool ok = true;
        for (int i = 0; ok && i < nHeads; ++i) {
            // mycat may move the string, so its result replaces the list entry at once. When it
            // returns null the old string is still in the list. Either way freeList below releases
            // each name once.
            char *name = mycat(headList[i], close + 1);
            if (name == nullptr) {
                fail(resultCode, kNoMemory);
                ok = false;
                break;
            }
            headList[i] = name;
            ok = parse(name, base, limit, resultCode, total, list, listCount, singleRange) != nullptr;
        }
        freeList(headList, nHeads);
        return ok ? *list : nullptr;
    }
    int n = checkHostPattern_ext(expr, resultCode);
    if (n < 0)
        return nullptr;
    // The limit counts names even with singleRange, where one pattern is stored: a[1-5] uses up
    // five. base is long long, which keeps the sum from wrapping when n is INT_MAX.
    if (base + *total + n > limit) {
        fail(resultCode, kOverLimit);
        return nullptr;
    }
    if (singleRange) {
        char *copy = putstr_(expr);
        if (copy == nullptr || !growList(list, *listCount, 1)) {
            free(copy);
            fail(resultCode, kNoMemory);
            return nullptr;
        }
        (*list)[(*listCount)++] = copy;
    } else {
        char **names = nullptr;
        int nNames = 0;
        if (!expandOne(expr, &nNames, &names, false)) {
            fail(resultCode, myerr);
            return nullptr;
        }
        if (!growList(list, *listCount, nNames)) {
            freeList(names, nNames);
            fail(resultCode, kNoMemory);
            return nullptr;
        }
        // The names move into the list as they are: each is already its own copy.
        for (int i = 0; i < nNames; ++i)
            (*list)[(*listCount)++] = names[i];
        free(names);
    }
    *total += n;
    if (debugOn())
        for (int i = 0; i < *listCount; ++i)
            vq_syslog(LOG_DEBUG, "%s:%d, host: %s.", "condensed_parser", 698, (*list)[i]);
    return *list;
}

// The list an entry point keeps between its calls.
struct KeptList {
    char **list = nullptr;
    int count = 0;
};

// A nonzero *count continues the kept list, whose array may move as it grows, so the caller must
// go on with the returned pointer. A failure also frees the names of earlier calls in the chain,
// and pointers the caller holds to them end there.
char **expandKept(KeptList &kept, const char *expr, int *count, int limit, int *resultCode,
                  bool singleRange)
{
    if (count == nullptr || expr == nullptr) {
        fail(resultCode, 344);
        return nullptr;
    }
    if (*count == 0) {
        kept.list = nullptr;  // the previous list belongs to whoever received it
        kept.count = 0;
    }
    int total = 0;
    if (parse(expr, *count, limit, resultCode, &total, &kept.list, &kept.count, singleRange)
        == nullptr) {
        freeList(kept.list, kept.count);
        kept = KeptList{};
        *count = 0;
        return nullptr;
    }
    *count = kept.count;
    return kept.list;
}

KeptList sum_hostList;
KeptList single_hostList;
KeptList finalHosts;

}  // namespace

extern "C" {

int getIndex(int c)
{
    switch (c) {
    case ',':
        return 0;
    case '-':
        return 1;
    case '[':
        return 2;
    case ']':
        return 3;
    case '\0':
        return 6;
    case ':':
        return 7;
    default:
        return (c >= '0' && c <= '9') ? 4 : 5;
    }
}

// The state entered by one character is acted on in the next round, which is why prev is the digit
// added. An element is counted once its comma or closing bracket has been read: for n[1-3,7] the
// comma adds 3 and the bracket 1, so the result is 4.
int checkHostPattern_ext(const char *pattern, int *resultCode)
{
    if (pattern == nullptr)
        return fail(resultCode, 344);
    int state = 0;
    long long count = 0;
    bool counted7 = false;
    Number first, second;
    bool range = false;
    // No length test is needed: the end-of-text column holds reject or accept in every row, so the
    // loop stops at the terminator.
    for (size_t i = 0;; ++i) {
        char c = pattern[i];
        char prev = i > 0 ? pattern[i - 1] : '\0';
        switch (state) {
        case 3:
            first.add(prev);
            break;
        case 6:
            second.add(prev);
            break;
        case 4:
        case 7:
            // State 7 repeats for every suffix character. Without counted7 each of them would
            // count the emptied element as one more name.
            if (state == 7 && counted7)
                break;
            counted7 = counted7 || state == 7;
            if (int code = countElement(first, second, range, &count); code != 0)
                return fail(resultCode, code);
            first = Number{};
            second = Number{};
            range = false;
            break;
        case 5:
        case 8:
            range = true;
            break;
        default:
            break;
        }
        int next = hsStatus[state][getIndex(static_cast<unsigned char>(c))];
        if (next == kReject)
            return fail(resultCode, kRejectCode[state]);
        // A text without a list leaves count at 0 and stands for one name. A larger total is
        // capped at INT_MAX, which the limit checks of the callers then see.
        if (next == kAccept)
            return count == 0 ? 1 : int(count > INT_MAX ? INT_MAX : count);
        state = next;
    }
}

char **expandCondensedHostName(const char *pattern, int *count, int numberOnly)
{
    if (count == nullptr)
        return nullptr;
    if (*count == 0)
        finalHosts = KeptList{};
    if (!expandOne(pattern, &finalHosts.count, &finalHosts.list, numberOnly != 0)) {
        finalHosts = KeptList{};
        *count = 0;
        return nullptr;
    }
    *count = finalHosts.count;
    return finalHosts.list;
}

// Keeps nothing between calls: *list must be null or a heap array of *count heap strings, since it
// is grown with realloc and freed on failure.
int expandCondensedHostName_r(const char *pattern, int *count, char ***list)
{
    if (count == nullptr || list == nullptr)
        return -1;
    return expandOne(pattern, count, list, false) ? 0 : -1;
}

// text must be null or a heap string, and the old pointer is no longer valid once the call
// succeeds. more must not point into text, since realloc may move the block before the copy.
char *mycat(char *text, const char *more)
{
    size_t have = text != nullptr ? strlen(text) : 0;
    size_t add = more != nullptr ? strlen(more) : 0;
    auto *grown = static_cast<char *>(realloc(text, have + add + 1));
    if (grown == nullptr) {
        myerr = kNoMemory;
        vqerrno = 98;
        return nullptr;
    }
    memcpy(grown + have, more != nullptr ? more : "", add);
    grown[have + add] = '\0';
    return grown;
}

// The limit is measured from *count on entry plus *total, which is added to and not reset here.
// *count is brought up to *listCount only on success.
char **condensed_parser(const char *expr, int *count, int limit, int *resultCode, int *total,
                        char ***list, int *listCount, int singleRange)
{
    if (expr == nullptr || count == nullptr || total == nullptr || list == nullptr
        || listCount == nullptr) {
        fail(resultCode, 344);
        return nullptr;
    }
    if (parse(expr, *count, limit, resultCode, total, list, listCount, singleRange != 0)
        == nullptr)
        return nullptr;
    *count = *listCount;
    return *list;
}

char **expandCondensedHosts_ext(const char *expr, int *count, int limit, int *resultCode)
{
    return expandKept(sum_hostList, expr, count, limit, resultCode, false);
}

char **convert_multi_to_single_range(const char *expr, int *count, int limit, int *resultCode)
{
    return expandKept(single_hostList, expr, count, limit, resultCode, true);
}

int expandCondensedHosts_ext_r(const char *pattern, int *count, int limit, int *resultCode,
                               char ***list)
{
    if (count == nullptr || list == nullptr)
        return fail(resultCode, 344);
    // A refused pattern returns with the caller's list untouched, whereas passing the limit or
    // running out of memory releases it.
    int n = checkHostPattern_ext(pattern, resultCode);
    if (n < 0)
        return -1;
    if (limit < static_cast<long long>(*count) + n) {
        freeList(*list, *count);
        *list = nullptr;
        *count = 0;
        return fail(resultCode, kOverLimit);
    }
    if (expandOne(pattern, count, list, false) && *list != nullptr)
        return 0;
    return fail(resultCode, myerr);
}
}
