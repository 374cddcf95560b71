/*
 * Cuts configuration text into words, quoted strings and values enclosed by an opening and a
 * closing character, and offers small helpers for quoting, brackets and newlines. The word and
 * value readers move the caller's cursor as they consume text, so repeated calls walk along a
 * line. Most enclosed-value readers take words from a word reader, let firstValueWord tell a plain
 * value from an enclosed one, and join the rest in a growing heap buffer. Apart from the _r
 * readers, which fill the caller's buffer, results sit in static storage that the next call of the
 * same function overwrites or releases. Where null needs a reason, vqerrno carries it.
 */
#include "baselib/confwords.h"

#include <cstdlib>
#include <cstring>

#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "nameservice/hostrange.h"

namespace {

using kiv::isConfSpace;

// The enclosed-value buffers that free4words releases.
char *buff = nullptr;
// Both belong to getNextValueQ_: buff receives the word being read and value the words joined so
// far, so a plain result points into buff and an enclosed one into value.
char *value = nullptr;

void skipSpace(char **cursor)
{
    while (isConfSpace(static_cast<unsigned char>(**cursor)))
        (*cursor)++;
}

// Copies from the cursor until stop() or size - 1 characters; null when nothing was
// copied.
template <typename Stop>
char *takeWord(char **cursor, char *buf, size_t size, Stop stop)
{
    size_t n = 0;
    // One byte is kept for the terminator. A longer word is cut and its rest stays at the cursor
    // for the next read: with size 4, "abcdef" gives "abc" and then "def".
    while (**cursor != '\0' && n + 1 < size && !stop(static_cast<unsigned char>(**cursor))) {
        buf[n++] = **cursor;
        (*cursor)++;
    }
    buf[n] = '\0';
    return n > 0 ? buf : nullptr;
}

char *plainWord(char **cursor, char *buf, size_t size)
{
    skipSpace(cursor);
    return takeWord(cursor, buf, size, [](int c) { return isConfSpace(c); });
}

// White space inside brackets is dropped and ends no word; the brackets stay.
char *bracketWord(char **cursor, char *buf, size_t size)
{
    // For example "a[1, 2] b" gives "a[1,2]" and leaves the cursor on the blank before "b".
    skipSpace(cursor);
    size_t n = 0;
    bool inside = false;
    for (; **cursor != '\0' && n + 1 < size; (*cursor)++) {
        char c = **cursor;
        if (isConfSpace(static_cast<unsigned char>(c))) {
            if (!inside)
                break;
            continue;
        }
        // This is a flag, not a depth: the first closing bracket ends the inside state, so "[a [b]
        // c]" gives "[a[b]" and the next blank ends the word.
        if (c == '[')
            inside = true;
        else if (c == ']')
            inside = false;
        buf[n++] = c;
    }
    buf[n] = '\0';
    return n > 0 ? buf : nullptr;
}

// A heap buffer of a value reader: 512 bytes, or twice the first word's length for a
// word of 512 characters or more.
char *newValue(char *&held, const char *first, size_t &capacity)
{
    // The earlier value goes before the copy is made, so first must not point into held; the
    // callers pass text from a word reader's own buffer.
    free(held);
    size_t len = strlen(first);
    // A word of 511 characters just fits 512 bytes with its terminator; one of 512 gets 1024.
    capacity = len >= 512 ? 2 * len : 512;
    held = static_cast<char *>(calloc(capacity, 1));
    if (held == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    memcpy(held, first, len + 1);
    return held;
}

// Makes room for a blank and the word; false (vqerrno 23) when the value cannot grow,
// which ends it with what was gathered.
bool roomFor(char *&held, size_t &capacity, const char *word)
{
    // The 2 stands for the joining blank and the terminator. With 300 characters held in 512 bytes
    // and a word of 250, need is 552, so the buffer grows to 512 + 250 + 512 = 1274.
    size_t need = strlen(held) + strlen(word) + 2;
    if (need <= capacity - 1)
        return true;
    size_t bigger = capacity + strlen(word) + 512;
    char *grown = static_cast<char *>(realloc(held, bigger));
    // A failed realloc leaves the old block intact, so held is still valid and the callers can
    // return it.
    if (grown == nullptr) {
        vqerrno = 23;
        return false;
    }
    held = grown;
    capacity = bigger;
    return true;
}

// Gives up an enclosed value that did not end properly. The pointer must become null because the
// next newValue call frees it again.
void dropValue(char *&held)
{
    free(held);
    held = nullptr;
    vqerrno = 68;
}

// The first word of an enclosed value. A word that does not start with the opening
// character is the value itself (plain); otherwise the opening character is dropped,
// or, standing alone, the value starts with the next word. Null when no word is left,
// with vqerrno 68 when nothing follows a lone opening character.
template <typename Read>
char *firstValueWord(Read read, char open, bool &plain)
{
    plain = false;
    char *word = read();
    // vqerrno is left alone here; the callers set it to 0 beforehand, so null with 0 means there
    // was no value at all.
    if (word == nullptr)
        return nullptr;
    if (word[0] != open) {
        plain = true;
        return word;
    }
    // "(abc" gives "abc" from the same word, while "( abc" needs the second read below.
    if (word[1] != '\0')
        return word + 1;
    if ((word = read()) == nullptr)
        vqerrno = 68;
    return word;
}

// The first closing character that is not matched by an opening one, or null.
char *unmatchedClose(char *text, char open, char close)
{
    // The value's own opening character was dropped earlier, so its end is the closing one met at
    // depth 0: in "a (b) c)" the first only undoes "(b", and the last is returned. The two
    // characters must differ, since an equal pair would only ever count as opening.
    int depth = 0;
    for (char *p = text; *p != '\0'; p++) {
        if (*p == open) {
            depth++;
        } else if (*p == close) {
            if (depth == 0)
                return p;
            depth--;
        }
    }
    return nullptr;
}

}  // namespace

namespace kiv {
// Ends the life of whatever getNextValueQ_ returned last. The nulls let a later call free the
// pointers again; buffers private to the other readers are not touched.
void freeValueBuffers()
{
    free(buff);
    buff = nullptr;
    free(value);
    value = nullptr;
}
}  // namespace kiv

extern "C" {

// getNextValueQEx_ and getNextValueQLong_ read through this buffer too, so a word kept from here
// is lost when either is called, and their plain values point into it.
char *getNextWord_(char **cursor)
{
    static char word[4096];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    return plainWord(cursor, word, sizeof(word));
}

char *getNextWord_r(char **cursor, char *buffer, unsigned int size)
{
    // Size 0 is refused because the terminator is written even when no character is copied.
    if (cursor == nullptr || *cursor == nullptr || buffer == nullptr || size == 0)
        return nullptr;
    return plainWord(cursor, buffer, size);
}

// The comma or bracket that ends a word is not consumed. On "a,b" the first call gives "a" and the
// next ones null until the caller steps over the comma.
char *getNextWord1_(char **cursor)
{
    static char word[4608];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    skipSpace(cursor);
    auto stop = [](int c) { return isConfSpace(c) || c == ',' || c == '[' || c == ']'; };
    return takeWord(cursor, word, sizeof(word), stop);
}

char *getNextWord2_(char **cursor)
{
    static char word[4096];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    return bracketWord(cursor, word, sizeof(word));
}

char *getNextWord2_r(char **cursor, char *buffer, unsigned int size)
{
    if (cursor == nullptr || *cursor == nullptr || buffer == nullptr || size == 0)
        return nullptr;
    return bracketWord(cursor, buffer, size);
}

// White space before the word is kept as part of it: "  ab cd" gives "  ab" and then " cd".
// Trailing white space comes back as a word of its own, so callers must test for a blank result as
// well as for null.
char *getNextWordNoStrip_(char **cursor)
{
    static char word[4096];
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return nullptr;
    size_t n = 0;
    bool seen = false;
    for (; **cursor != '\0' && n + 1 < sizeof(word); (*cursor)++) {
        bool space = isConfSpace(static_cast<unsigned char>(**cursor));
        if (space && seen)
            break;
        seen = seen || !space;
        word[n++] = **cursor;
    }
    word[n] = '\0';
    return word;
}

char *getNextWordSet(char **cursor, const char *set)
{
    static char word[40960];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    // Leading separators are skipped, so "a,,b" with the set "," gives "a" and "b" with no empty
    // word between.
    while (**cursor != '\0' && charInSet(**cursor, set))
        (*cursor)++;
    return takeWord(cursor, word, sizeof(word),
                    [set](int c) { return charInSet(static_cast<char>(c), set) != 0; });
}

// Like getNextWordSet, but the buffer grows instead of cutting a long word. The result is owned
// here and released by the next call.
char *getNextWordSet2(char **cursor, const char *set)
{
    static char *word = nullptr;
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    free(word);
    size_t capacity = 4608;
    word = static_cast<char *>(calloc(capacity, 1));
    if (word == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    while (**cursor != '\0' && charInSet(**cursor, set))
        (*cursor)++;
    size_t n = 0;
    for (; **cursor != '\0' && !charInSet(**cursor, set); (*cursor)++) {
        // Growing while one byte is still free keeps room for the terminator: at n = 4607 the
        // capacity goes from 4608 to 5120.
        if (n + 1 >= capacity) {
            char *grown = static_cast<char *>(realloc(word, capacity + 512));
            if (grown == nullptr) {
                free(word);
                word = nullptr;
                vqerrno = 23;
                return nullptr;
            }
            memset(grown + capacity, 0, 512);
            word = grown;
            capacity += 512;
        }
        word[n++] = **cursor;
    }
    word[n] = '\0';
    return n > 0 ? word : nullptr;
}

char *getNextStr_(char **cursor, const char *quotes)
{
    static char str[2048];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    // Only the blank separates here; a tab is an ordinary character of the string.
    while (**cursor == ' ')
        (*cursor)++;
    if (**cursor == '\0')
        return nullptr;
    size_t n = 0;
    if (quotes != nullptr && charInSet(**cursor, quotes)) {
        (*cursor)++;
        const char *closing = nullptr;
        for (const char *q = quotes; *q != '\0' && closing == nullptr; q++)
            closing = hqy_strchr(*cursor, *q);
        // An unclosed or empty quoted string fails with the cursor already past the opening quote.
        if (closing == nullptr || closing == *cursor) {
            vqerrno = 126;
            return nullptr;
        }
        while (*cursor < closing && n + 1 < sizeof(str))
            str[n++] = *(*cursor)++;
        // Text over 2047 characters is cut with the cursor still inside the quotes, so the closing
        // quote is stepped over only when everything before it was copied.
        if (*cursor == closing)
            (*cursor)++;
    } else {
        while (**cursor != '\0' && **cursor != ' ' &&
               !(quotes != nullptr && charInSet(**cursor, quotes)) && n + 1 < sizeof(str))
            str[n++] = *(*cursor)++;
    }
    str[n] = '\0';
    if (n == 0)
        return nullptr;
    // Only a quoted string can get here holding nothing but blanks, as an unquoted one stops at
    // the first blank.
    if (strspn(str, " ") == n) {
        vqerrno = 126;
        return nullptr;
    }
    return str;
}

// Reads a value without counting nested pairs; getNextValueQEx_ does count them. Words are joined
// by one blank, so "(a   b )" gives "a b".
char *getNextValueQ_(char **cursor, char open, char close)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    vqerrno = 0;
    free(buff);
    // Sized from the remaining text, so no word can be cut.
    size_t size = strlen(*cursor) + 512;
    buff = static_cast<char *>(calloc(size, 1));
    if (buff == nullptr) {
        vqerrno = 98;
        return nullptr;
    }
    auto read = [&] { return getNextWord_r(cursor, buff, static_cast<unsigned int>(size)); };
    bool plain = false;
    char *word = firstValueWord(read, open, plain);
    if (word == nullptr || plain)
        return word;
    size_t capacity = 0;
    if (newValue(value, word, capacity) == nullptr)
        return nullptr;
    char *end = hqy_strchr(value, close);
    if (end != nullptr) {
        // "(abc)" gives "abc", but "(abc)d" is refused because text follows the closing character
        // within the same word.
        if (end[1] != '\0') {
            dropValue(value);
            return nullptr;
        }
        *end = '\0';
        return value;
    }
    for (;;) {
        word = read();
        if (word == nullptr) {
            dropValue(value);
            return nullptr;
        }
        if (word[0] == close && word[1] == '\0')
            return value;
        if (!roomFor(value, capacity, word))
            return value;
        strcat(value, " ");
        strcat(value, word);
        // Earlier words held no closing character, or the loop would have ended, so one found now
        // lies in the word just added.
        end = hqy_strrchr(value, close);
        if (end != nullptr) {
            if (end[1] != '\0' && !isConfSpace(static_cast<unsigned char>(end[1]))) {
                dropValue(value);
                return nullptr;
            }
            *end = '\0';
            return value;
        }
    }
}

char *getNextValueQEx_(char **cursor, char open, char close)
{
    static char *held = nullptr;
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    vqerrno = 0;
    bool plain = false;
    char *word = firstValueWord([&] { return getNextWord_(cursor); }, open, plain);
    if (word == nullptr || plain)
        return word;
    size_t capacity = 0;
    if (newValue(held, word, capacity) == nullptr)
        return nullptr;
    // After every word the whole value is scanned again from its start. A closing
    // character that came as a word of its own takes its joining blank with it.
    for (;;) {
        char *end = unmatchedClose(held, open, close);
        if (end != nullptr) {
            // For "(a b )" the held text is "a b )"; stepping back one place cuts at the blank and
            // gives "a b".
            if (end > held && end[-1] == ' ' && end[1] == '\0')
                end--;
            *end = '\0';
            return held;
        }
        word = getNextWord_(cursor);
        if (word == nullptr) {
            dropValue(held);
            return nullptr;
        }
        if (!roomFor(held, capacity, word))
            return held;
        strcat(held, " ");
        strcat(held, word);
    }
}

// Keeps the spacing between words as written: "(a   b)" gives "a   b" and "(a )" gives "a " with
// its blank. Only white space before the first word is lost.
char *getNextValueQLong_(char **cursor, char open, char close)
{
    static char *held = nullptr;
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    vqerrno = 0;
    bool plain = false;
    char *word = firstValueWord([&] { return getNextWord_(cursor); }, open, plain);
    if (word == nullptr || plain)
        return word;
    size_t capacity = 0;
    if (newValue(held, word, capacity) == nullptr)
        return nullptr;
    char *end = hqy_strchr(held, close);
    if (end != nullptr) {
        *end = '\0';
        return held;
    }
    for (;;) {
        // Later words bring the white space that stood before them.
        word = getNextWordNoStrip_(cursor);
        // A word of white space alone means the text ran out before a closing character.
        if (word == nullptr || word[strspn(word, " \t\n\v\f\r")] == '\0') {
            dropValue(held);
            return nullptr;
        }
        if (word[0] == close && word[1] == '\0')
            return held;
        if (!roomFor(held, capacity, word))
            return held;
        strcat(held, word);
        end = hqy_strrchr(held, close);
        if (end != nullptr) {
            *end = '\0';
            return held;
        }
    }
}

// Scans the text itself through a local pointer and moves the cursor only on success, so after a
// failure the caller's position is unchanged. White space inside an enclosed value is dropped: "(
// a b )" gives "ab", and "()" gives an empty text, not null.
char *getNextValueQ2_(char **cursor, char open, char close)
{
    static char *held = nullptr;
    vqerrno = 0;
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return nullptr;
    char *p = *cursor;
    while (isConfSpace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return nullptr;
    free(held);
    size_t capacity = 512;
    held = static_cast<char *>(calloc(capacity, 1));
    if (held == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= capacity) {
            char *grown = static_cast<char *>(realloc(held, capacity + 512));
            if (grown == nullptr)
                return false;
            memset(grown + capacity, 0, 512);
            held = grown;
            capacity += 512;
        }
        held[n++] = c;
        return true;
    };
    bool enclosed = *p == open;
    if (enclosed) {
        for (p++; *p != close; p++) {
            if (*p == '\0' || (!isConfSpace(static_cast<unsigned char>(*p)) && !put(*p))) {
                // The loop stops here for two reasons: at the terminator the closing character is
                // missing (68), at any other character put ran out of memory (23).
                bool memory = *p != '\0';
                free(held);
                held = nullptr;
                vqerrno = memory ? 23 : 68;
                return nullptr;
            }
        }
        p++;
    } else {
        // A plain value is returned with vqerrno 126 set, which lets the caller tell it from an
        // enclosed one, where vqerrno stays 0.
        vqerrno = 126;
        for (; *p != '\0' && !isConfSpace(static_cast<unsigned char>(*p)); p++) {
            if (!put(*p)) {
                free(held);
                held = nullptr;
                vqerrno = 23;
                return nullptr;
            }
        }
    }
    held[n] = '\0';
    *cursor = p;
    return held;
}

int setInStr(const char *text, const char *set)
{
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        if (hqy_strchr(set, *p) != nullptr)
            return 1;
    }
    return 0;
}

// Copies the first quoted string, turning each doubled quote into one, and returns the offset just
// past the closing quote so the caller can go on from there. For x "a""b" y the output is a"b and
// the result 8. Output needs up to strlen(text) bytes; without a closing quote it holds what was
// gathered and the result is -1.
int stripQStr(const char *text, char *output)
{
    if (text == nullptr || output == nullptr)
        return -1;
    const char *p = strchr(text, '"');
    if (p == nullptr)
        return -1;
    size_t n = 0;
    for (p++; *p != '\0'; p++) {
        if (*p == '"') {
            if (p[1] != '"') {
                output[n] = '\0';
                return static_cast<int>(p - text + 1);
            }
            p++;
        }
        output[n++] = *p;
    }
    output[n] = '\0';
    return -1;
}

// Writes the form stripQStr reads back: a blank, then the text in quotes with each inner quote
// doubled. After -1 part of it may already be in the file.
int addQStr(FILE *file, const char *text)
{
    if (file == nullptr || text == nullptr)
        return -1;
    if (fputc(' ', file) == EOF || fputc('"', file) == EOF)
        return -1;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '"' && fputc('"', file) == EOF)
            return -1;
        if (fputc(*p, file) == EOF)
            return -1;
    }
    return fputc('"', file) == EOF ? -1 : 0;
}

char *stripBlanksBetweenBrackets(const char *text)
{
    static char *pRet = nullptr;
    // The previous result is released before text is looked at, so that result must not be passed
    // in again.
    free(pRet);
    pRet = nullptr;
    if (text == nullptr)
        return nullptr;
    if (hqy_strchr(text, '[') == nullptr)
        return putstr_(text);
    // Characters are only ever dropped, so the length of the text is enough.
    pRet = static_cast<char *>(malloc(strlen(text) + 1));
    if (pRet == nullptr)
        return nullptr;
    size_t n = 0;
    bool inside = false;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '[')
            inside = true;
        else if (*p == ']')
            inside = false;
        else if (*p == ' ' && inside)
            continue;
        pRet[n++] = *p;
    }
    pRet[n] = '\0';
    return pRet;
}

// Works in place and removes every newline, not just a trailing one; out never gets ahead of p, so
// no unread character is overwritten.
char *subNewLine_(char *text)
{
    if (text == nullptr)
        return nullptr;
    char *out = text;
    for (char *p = text; *p != '\0'; p++) {
        if (*p != '\n')
            *out++ = *p;
    }
    *out = '\0';
    return text;
}

char *reverse_strstr(const char *text, const char *pattern)
{
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    // An empty pattern matches at the terminator too, and the loop below would then search from
    // beyond the end of the text.
    if (*pattern == '\0')
        return const_cast<char *>(text + strlen(text));
    const char *last = nullptr;
    // Going on from p + 1 also finds overlapping matches: "aa" in "aaa" is last found at offset 1.
    for (const char *p = strstr(text, pattern); p != nullptr; p = strstr(p + 1, pattern))
        last = p;
    return const_cast<char *>(last);
}

}
