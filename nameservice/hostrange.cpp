/*
 * Checks, matches and expands host-name range expressions by turning the bracketed list into pairs
 * of low and high values. checkRangeSyntax is the gate: matching and expansion both call it before
 * they measure the prefix or parse the items, because those helpers do not check the form
 * themselves. Numbers and letters share one integer form, and isNumeric decides how a value is
 * written back. Expansion keeps no state of its own: the name in the caller's buffer is the
 * position, so a caller passes the same buffer and expression again until it gets null.
 */
#include "nameservice/hostrange.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <vector>

#include "foundation/baselogclass.h"
#include "nameservice/nsengine.h"

using kiv::baselc::LC_TRACE;

namespace {

constexpr size_t kWordBuf = 2048;
constexpr size_t kNameBuf = 1025;

// Both bounds are inclusive. A letter is held as its character code, so a-d is stored as 97 to
// 100.
struct Item {
    long long low;
    long long high;  // equal to low for a single value or a range whose high is below it
};

// The items of an accepted expression, in the order written. White space between
// the values carries no value.
std::vector<Item> parseItems(const char *expr)
{
    // The list in node[1-3,7] becomes {1,3} and {7,7}. A value waits in low until the text after
    // it shows whether it opens a range or stands alone.
    std::vector<Item> items;
    const char *p = strchr(expr, '[');
    const char *end = strrchr(expr, ']');
    if (p == nullptr || end == nullptr || end < p)
        return items;
    bool haveLow = false, dash = false;
    long long low = 0;
    auto value = [&](long long v) {
        if (dash && haveLow) {
            // A descending range shrinks to its first value: 9-4 is stored as {9,9}, so low never
            // exceeds high.
            items.push_back({low, v >= low ? v : low});
            haveLow = false;
        } else {
            if (haveLow)
                items.push_back({low, low});
            low = v;
            haveLow = true;
        }
        dash = false;
    };
    for (p++; p < end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ',' || c == '[' || c == ']') {
            if (c == ',' && haveLow) {
                items.push_back({low, low});
                haveLow = false;
            }
            dash = false;
        } else if (c == '-') {
            dash = true;
        } else if (isspace(c)) {
            continue;
        } else if (isdigit(c)) {
            long long v = 0;
            while (p < end && isdigit(static_cast<unsigned char>(*p))) {
                // Growth stops once v reaches INT_MAX, so a long run of digits cannot overflow
                // long long; the value is then cut to INT_MAX.
                if (v < INT_MAX)
                    v = v * 10 + (*p - '0');
                p++;
            }
            // The digit loop ends one past the number and the outer loop steps again. Without this
            // step back, the "-" in 1-3 would be skipped and the range lost.
            p--;
            value(v > INT_MAX ? INT_MAX : v);
        } else {
            value(c);
        }
    }
    // The last value has no comma after it, so it is still waiting here.
    if (haveLow)
        items.push_back({low, low});
    return items;
}

// An accepted expression holds values of one kind only, so its first character after
// the "[" that is neither a separator nor white space tells which.
bool isNumeric(const char *expr)
{
    for (const char *p = strchr(expr, '['); p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '[' || c == ',' || c == '-' || isspace(c))
            continue;
        return isdigit(c) != 0;
    }
    return true;
}

// The value of a name's index after the prefix: the leading digits, or one character.
long long indexValue(const char *s)
{
    // A letter yields its character code, the same form parseItems stores, so the two can be
    // compared directly.
    if (!isdigit(static_cast<unsigned char>(*s)))
        return static_cast<unsigned char>(*s);
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++)
        if (v < INT_MAX)
            v = v * 10 + (*s - '0');
    return v;
}

// Needs a "[" in expr, which an accepted checkRangeSyntax guarantees.
size_t prefixLength(const char *expr) { return static_cast<size_t>(strchr(expr, '[') - expr); }

// The first value v at or above from that item i holds and no earlier item holds;
// -1 when there is none.
long long nextFresh(const std::vector<Item> &items, size_t i, long long from)
{
    // For items {1,5} and {3,8} with i = 1 and from = 3, item 0 covers 3, so v jumps to 6, which
    // is returned. After each jump the earlier items are scanned again from the start, since the
    // new v may lie in another of them. Every jump raises v, so the loop ends.
    long long v = from < items[i].low ? items[i].low : from;
    while (v <= items[i].high) {
        bool covered = false;
        for (size_t j = 0; j < i; j++) {
            if (v >= items[j].low && v <= items[j].high) {
                v = items[j].high + 1;  // skip what item j already gave
                covered = true;
                break;
            }
        }
        if (!covered)
            return v;
    }
    return -1;
}

}  // namespace

namespace kiv::ns {

int chkRangeField(Instance &I, char *bound)
{
    const char *fn = "chkRangeField";
    if (bound == nullptr)
        return -1;
    // Leading blanks are stepped over and trailing ones overwritten, so bound must be writable.
    char *b = bound;
    while (isspace(static_cast<unsigned char>(*b)))
        b++;
    size_t len = strlen(b);
    while (len > 0 && isspace(static_cast<unsigned char>(b[len - 1])))
        b[--len] = '\0';
    if (len == 0) {
        logc(I, LC_TRACE, 3, "%s: range min/max Field cannot be NULL", fn);
        return -1;
    }
    bool digits = false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (isdigit(c)) {
            digits = true;
        } else if (isalpha(c)) {
            // 12 is numeric and a single b is a letter; 1a fails here, while ab and a1 fail below
            // for being longer than one letter.
            if (digits) {
                logc(I, LC_TRACE, 3, "%s: %s Cannot mix digital and alphabetical indices", fn, b);
                return -1;
            }
            if (i == len - 1)
                return 1;
            logc(I, LC_TRACE, 3, "%s: Alphabetical field can only be one letter", fn);
            return -1;
        } else {
            if (i == len - 1)
                return 0;
            logc(I, LC_TRACE, 3, "%s: %s contains illegal range specification, no white spaces between values is allowed",
                 fn, b);
            return -1;
        }
    }
    return 0;
}

// Returns 1 for an accepted range. A plain name, a malformed expression and a failed allocation
// all give 0, so callers cannot tell these apart by the result.
int checkRangeSyntax(Instance &I, const char *expr)
{
    const char *fn = "checkRangeSyntax";
    if (expr == nullptr || *expr == '\0')
        return 0;
    std::unique_ptr<char, decltype(&free)> copy(strdup(expr), free);
    if (!copy) {
        logc(I, LC_TRACE, 3, "%s: %s() failed", fn, "strdup");
        return 0;
    }
    char *s = copy.get();
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    char *open = strchr(s, '[');
    if (open == nullptr) {
        logc(I, LC_TRACE, 7, "%s: %s does not contain [, skip the syntax check.", fn, expr);
        return 0;
    }
    if (open == s) {
        logc(I, LC_TRACE, 3, "%s: %s does not contain a name", fn, expr);
        return 0;
    }
    char *close = strchr(s, ']');
    if (close != nullptr && close < open) {
        logc(I, LC_TRACE, 3, "%s: [] do not match in %s", fn, expr);
        return 0;
    }
    size_t len = strlen(s);
    while (len > 0 && isspace(static_cast<unsigned char>(s[len - 1])))
        len--;
    if (s[len - 1] != ']') {
        logc(I, LC_TRACE, 3, "%s: [] do not match in %s", fn, expr);
        return 0;
    }
    // Cutting off the closing bracket leaves just the list for the word splitter. This is done in
    // the copy, so the caller's expr stays intact.
    s[len - 1] = '\0';
    char *cursor = open + 1;
    bool numeric = false, alpha = false;
    for (char *item = my_getNextWordSet(&cursor, ","); item != nullptr; item = my_getNextWordSet(&cursor, ",")) {
        int kinds[2] = {-1, -1};
        int nk = 0;
        if (strchr(item, '-') != nullptr) {
            // item points into the thread's word buffer, which the inner my_getNextWordSet calls
            // overwrite, so the range is split from its own copy.
            std::unique_ptr<char, decltype(&free)> itemCopy(strdup(item), free);
            if (!itemCopy) {
                logc(I, LC_TRACE, 3, "%s: %s() failed, %s.", fn, "strdup", strerror(errno));
                return 0;
            }
            char *bc = itemCopy.get();
            int nb = 0;
            for (char *bound = my_getNextWordSet(&bc, "-"); bound != nullptr; bound = my_getNextWordSet(&bc, "-")) {
                int k = chkRangeField(I, bound);
                if (k < 0)
                    return 0;
                if (nb < 2)
                    kinds[nb] = k;
                nb++;
            }
            // Both 1- (one bound) and 1-2-3 (three bounds) are refused.
            if (nb != 2)
                return 0;
            nk = 2;
        } else {
            int k = chkRangeField(I, item);
            if (k < 0)
                return 0;
            kinds[0] = k;
            nk = 1;
        }
        // The two flags live across all items, so [1-3,a] is refused just as [1-a] is.
        for (int i = 0; i < nk; i++) {
            if (kinds[i] == 0)
                numeric = true;
            else
                alpha = true;
        }
        if (numeric && alpha) {
            logc(I, LC_TRACE, 3, "%s: %s Cannot mix digital and alphabetical indices", fn, expr);
            return 0;
        }
    }
    // An empty list such as node[] also gets here; it parses to no items, so it matches no name
    // and expands to nothing.
    return 1;
}

int nodeInAlphaNumericRange(Instance &I, const char *name, const char *expr)
{
    if (name == nullptr || *name == '\0' || expr == nullptr || *expr == '\0' || !checkRangeSyntax(I, expr))
        return 0;
    while (isspace(static_cast<unsigned char>(*name)))
        name++;
    size_t n = prefixLength(expr);
    // The name needs at least one character after the prefix. For node12 against node[1-20] the
    // prefix has 4 characters and the index is 12, which lies in {1,20}.
    if (strlen(name) <= n || strncmp(name, expr, n) != 0)
        return 0;
    long long idx = indexValue(name + n);
    for (const Item &it : parseItems(expr))
        if (idx >= it.low && idx <= it.high)
            return 1;
    return 0;
}

// Values already given by an earlier item are skipped, so every expansion ends, also
// for items that repeat or overlap.
char *nextAlphaNumericRange(Instance &I, char *buf, const char *expr)
{
    if (buf == nullptr || expr == nullptr || *expr == '\0')
        return nullptr;
    if (!checkRangeSyntax(I, expr)) {
        // An expression that is not an accepted range is handed out once, unchanged. On the next
        // call buf is no longer empty, which ends the expansion.
        if (buf[0] != '\0' || strlen(expr) >= kNameBuf)
            return nullptr;
        memcpy(buf, expr, strlen(expr) + 1);
        return buf;
    }
    size_t n = prefixLength(expr);
    std::vector<Item> items = parseItems(expr);
    long long next = -1;
    if (buf[0] == '\0') {
        if (!items.empty())
            next = items[0].low;
    } else {
        if (strlen(buf) <= n || strncmp(buf, expr, n) != 0)
            return nullptr;
        long long cur = indexValue(buf + n);
        size_t i = 0;
        // nextFresh skips values held by earlier items, so the first item that holds cur is also
        // the one that produced it.
        while (i < items.size() && !(cur >= items[i].low && cur <= items[i].high))
            i++;
        if (i < items.size()) {
            // For node[1-3,2-5] after node3, item 0 has nothing from 4 on. Item 1 starts at 2,
            // skips to 4 past item 0, and node4 follows.
            next = nextFresh(items, i, cur + 1);
            for (size_t k = i + 1; next < 0 && k < items.size(); k++)
                next = nextFresh(items, k, items[k].low);
        }
    }
    if (next < 0)
        return nullptr;
    char value[32];
    // Numbers are written without padding: node[08-10] gives node8, node9 and node10.
    if (isNumeric(expr))
        snprintf(value, sizeof(value), "%lld", next);
    else
        snprintf(value, sizeof(value), "%c", static_cast<char>(next));
    if (n + strlen(value) >= kNameBuf)
        return nullptr;
    memmove(buf, expr, n);
    memcpy(buf + n, value, strlen(value) + 1);
    return buf;
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

int checkRangeSyntax(const char *expr) { return kiv::ns::checkRangeSyntax(core(), expr); }

int chkRangeField(char *bound) { return kiv::ns::chkRangeField(core(), bound); }

int nodeInAlphaNumericRange(const char *name, const char *expr)
{
    return kiv::ns::nodeInAlphaNumericRange(core(), name, expr);
}

char *nextAlphaNumericRange(char *buf, const char *expr) { return kiv::ns::nextAlphaNumericRange(core(), buf, expr); }

// The word buffer belongs to the calling thread, so expansions running in different
// name-service instances on different threads never overwrite each other's words.
char *my_getNextWordSet(char **cursor, const char *set)
{
    // A returned word holds only until the next call on the same thread.
    static thread_local char word[kWordBuf];
    if (cursor == nullptr || *cursor == nullptr || set == nullptr)
        return nullptr;
    char *p = *cursor;
    while (*p != '\0' && charInSet(*p, set))
        p++;
    size_t n = 0;
    while (*p != '\0' && !charInSet(*p, set)) {
        // A longer word is cut to 2047 characters, but the cursor still moves past all of it.
        if (n < kWordBuf - 1)
            word[n++] = *p;
        p++;
    }
    *cursor = p;
    if (n == 0)
        return nullptr;
    word[n] = '\0';
    return word;
}

int charInSet(char c, const char *set)
{
    // strchr would find the terminator of set, so the end of the text must be ruled out first.
    if (c == '\0' || set == nullptr)
        return 0;
    return strchr(set, c) != nullptr ? 1 : 0;
}

}
