/*
 * Turns configuration text into logical lines, words and parenthesised values, and maps the rows
 * of a section onto a keymap table. _getBeginLine_ finds a section, _keyMatch_ records the column
 * of each key from the header row, and _mapValues_ then stores a value row by those columns, so
 * the key match has to come first on the same table. The word and value readers move the caller's
 * cursor and leave the line unchanged. Results of the readers without an _r suffix live in buffers
 * shared by the whole process, which a later call overwrites or frees, so they must be copied to
 * be kept and do not suit concurrent threads.
 */
#include "foundation/conf.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"

namespace {

constexpr int kLineStep = 1024;
constexpr size_t kWordBufSize = 40960;
constexpr size_t kTokenBufSize = 4096;
constexpr size_t kValueBufMin = 1024;

// The space class of the POSIX locale, whatever locale the process runs in.
inline bool isWhite(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline char asStored(int c)
{
    return isWhite(c) ? ' ' : static_cast<char>(c);
}

inline const char *orEmpty(const char *s)
{
    return s ? s : "";
}

// Copies the next word at *line into word, at most cap - 1 characters (a longer word
// is cut, never written past), and moves the cursor past the whole word. False, with
// word untouched and the cursor on the terminator, when only white space is left.
bool copyNextWord(char **line, char *word, size_t cap)
{
    if (line == nullptr || *line == nullptr || word == nullptr || cap == 0)
        return false;
    char *p = *line;
    while (*p != '\0' && isWhite(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0') {
        *line = p;
        return false;
    }
    size_t n = 0;
    while (*p != '\0' && !isWhite(static_cast<unsigned char>(*p))) {
        // Characters past the limit are dropped, not handed out as a second word: with cap 4,
        // "abcdef" gives "abc" and the cursor stands after the f.
        if (n + 1 < cap)
            word[n++] = *p;
        p++;
    }
    word[n] = '\0';
    *line = p;
    return true;
}

// Reads past the newline that ends a comment, counting it; true when the file ends
// first.
bool skipComment(FILE *fp, int *lineNum)
{
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
    }
    if (c == EOF)
        return true;
    if (lineNum)
        ++*lineNum;
    return false;
}

// Terminates the len characters of a logical line in buf without their trailing
// blanks (white space is stored as blanks); true when anything is left.
bool endLine(char *buf, int len)
{
    while (len > 0 && buf[len - 1] == ' ')
        len--;
    buf[len] = '\0';
    return len > 0;
}

char *gLineBuf = nullptr;   // _getNextLineC_
char gWordBuf[kWordBufSize];  // _getNextWord_
char gTokenBuf[kTokenBufSize];  // gettoken
char gPhysLine[1024];       // nextline_
char *gValueBuf = nullptr;  // _getNextValueQ_

}  // namespace

extern "C" {

int _extendBuffer_(char **buf, int *size, int add)
{
    if (buf == nullptr || size == nullptr || add < 0 || *size < 0) {
        dak_errno = 1;
        return -1;
    }
    if (add > INT_MAX - *size) {
        dak_errno = 2;
        return -1;
    }
    int want = *size + add;
    if (want == 0)
        return 0;
    char *p = static_cast<char *>(realloc(*buf, static_cast<size_t>(want)));
    // realloc leaves the old block alone on failure, so the caller's buffer and size still hold.
    if (p == nullptr) {
        dak_errno = 2;
        return -1;
    }
    *buf = p;
    *size = want;
    return 0;
}

char *_getNextLineC_r(FILE *fp, int *lineNum, int confFormat, char **buf, int *size)
{
    // Null means end of file or a failure, and only a failure sets dak_errno. The buffer stays the
    // caller's in either case; it must be null or come from malloc, as it may be reallocated.
    if (fp == nullptr || buf == nullptr || size == nullptr) {
        dak_errno = 1;
        return nullptr;
    }
    if ((*buf == nullptr || *size < 1) && _extendBuffer_(buf, size, kLineStep) != 0)
        return nullptr;

    for (;;) {
        int i = 0;
        bool eof = false;
        // Room is made before every store, so the terminator always fits.
        auto put = [&](int c) {
            if (i >= *size - 1 && _extendBuffer_(buf, size, kLineStep) != 0) {
                dak_errno = 2;
                return false;
            }
            (*buf)[i++] = asStored(c);
            return true;
        };
        for (;;) {
            int c = getc(fp);
            if (c == EOF) {
                eof = true;
                break;
            }
            if (c == '\n') {
                if (lineNum)
                    ++*lineNum;
                break;
            }
            if (confFormat && c == '#') {
                // A comment ends the logical line: text before the # is returned, and a line with
                // nothing but a comment is skipped.
                eof = skipComment(fp, lineNum);
                break;
            }
            if (confFormat && c == '\\') {
                int next = getc(fp);
                if (next == EOF) {
                    eof = true;
                    break;
                }
                if (next == '\n') {
                    if (lineNum)
                        ++*lineNum;
                    // The join leaves nothing between the parts: "ab\" followed by "cd" reads as
                    // "abcd", whereas _getNextLineC_ puts a blank there.
                    continue;
                }
                // The backslash is kept, so \# stays two characters and does not start a comment.
                if (!put('\\') || !put(next))
                    return nullptr;
                continue;
            }
            if (!put(c))
                return nullptr;
        }
        // Text is tested before the end of file, so a last line without a newline is still
        // returned.
        if (endLine(*buf, i))
            return *buf;
        if (eof)
            return nullptr;
    }
}

char *_getNextLineC_(FILE *fp, int *lineNum, int confFormat)
{
    // The line returned by the previous call is gone from here on, even when this call returns
    // null.
    free(gLineBuf);
    gLineBuf = nullptr;
    if (fp == nullptr)
        return nullptr;
    int size = kLineStep;
    gLineBuf = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
    if (gLineBuf == nullptr)
        return nullptr;
    int ownCount = 0;
    if (lineNum == nullptr)
        lineNum = &ownCount;

    for (;;) {
        int i = 0;
        bool eof = false;
        // When the buffer cannot grow the line ends here; the rest of the physical
        // line is left for the next call.
        auto put = [&](int c) {
            if (i >= size - 1) {
                char *p = static_cast<char *>(realloc(gLineBuf, static_cast<size_t>(size) + kLineStep));
                if (p == nullptr)
                    return false;
                gLineBuf = p;
                size += kLineStep;
            }
            gLineBuf[i++] = asStored(c);
            return true;
        };
        for (;;) {
            int c = getc(fp);
            if (c == EOF) {
                eof = true;
                break;
            }
            if (c == '\n') {
                ++*lineNum;
                break;
            }
            if (confFormat && c == '#') {
                eof = skipComment(fp, lineNum);
                break;
            }
            if (confFormat && c == '\\') {
                int next = getc(fp);
                if (next == EOF) {
                    eof = true;
                    break;
                }
                if (next == '\n') {
                    ++*lineNum;
                    if (!put(' '))
                        break;
                    continue;
                }
                c = next;
            }
            if (!put(c)) {
                ungetc(c, fp);
                break;
            }
        }
        if (endLine(gLineBuf, i))
            return gLineBuf;
        if (eof)
            return nullptr;
    }
}

char *_getNextLine2_(FILE *fp, int confFormat)
{
    int lineNum = 0;
    return _getNextLineC_(fp, &lineNum, confFormat);
}

char *nextline_(FILE *fp)
{
    if (fp == nullptr)
        return nullptr;
    // The result points into this buffer and keeps its newline; a line over 1023 characters comes
    // back in pieces.
    while (fgets(gPhysLine, sizeof(gPhysLine), fp) != nullptr) {
        char *p = gPhysLine;
        while (*p != '\0' && isWhite(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        return p;
    }
    return nullptr;
}

char *_getNextWord_(char **line)
{
    return copyNextWord(line, gWordBuf, sizeof(gWordBuf)) ? gWordBuf : nullptr;
}

char *_getNextWord_r(char **line, char *word)
{
    // No limit applies: word must have room for the longest word of the line and a terminator, for
    // which strlen(*line) + 1 bytes suffice.
    return copyNextWord(line, word, SIZE_MAX) ? word : nullptr;
}

char *gettoken(char **line)
{
    // A buffer of its own keeps the last _getNextWord_ result intact; words are cut at 4095
    // characters.
    return copyNextWord(line, gTokenBuf, sizeof(gTokenBuf)) ? gTokenBuf : nullptr;
}

char *_stripSpaces_(char *s)
{
    if (s == nullptr)
        return nullptr;
    char *p = s;
    while (*p != '\0' && isWhite(static_cast<unsigned char>(*p)))
        p++;
    size_t len = strlen(p);
    while (len > 0 && isWhite(static_cast<unsigned char>(p[len - 1])))
        len--;
    // The ranges can overlap, so memmove is needed; "  a b  " becomes "a b".
    memmove(s, p, len);
    s[len] = '\0';
    return s;
}

char *_getBeginLine_(FILE *fp, int *lineNum)
{
    char *line;
    while ((line = _getNextLineC_(fp, lineNum, 1)) != nullptr) {
        char *cursor = line;
        char *word = _getNextWord_(&cursor);
        // For "Begin Host" the result is " Host", a pointer into the line buffer that lasts until
        // _getNextLineC_ runs again.
        if (word != nullptr && strcasecmp(word, "begin") == 0)
            return cursor;
    }
    return nullptr;
}

int _isSectionEnd_(char *line, const char *fileName, int *lineNum, const char *sectionName)
{
    if (line == nullptr)
        return 0;
    char *cursor = line;
    char *word = _getNextWord_(&cursor);
    if (word == nullptr || strcasecmp(word, "end") != 0)
        return 0;
    int at = lineNum ? *lineNum : 0;
    word = _getNextWord_(&cursor);
    // A missing or wrong name is only logged; the section still counts as ended.
    if (word == nullptr)
        dak_syslog(3, "%s(%d): section %s ended without section name, ignored", orEmpty(fileName), at,
                   orEmpty(sectionName));
    else if (sectionName == nullptr || strcasecmp(word, sectionName) != 0)
        dak_syslog(3, "%s(%d): section %s ended with wrong section name %s,ignored", orEmpty(fileName), at,
                   orEmpty(sectionName), word);
    return 1;
}

int _keyMatch_(struct keymap *keys, char *line, int exact)
{
    if (keys == nullptr || line == nullptr)
        return 0;
    // Columns are cleared first, since -1 marks a key not yet seen and lets the loop below refuse
    // repeated words.
    for (int i = 0; keys[i].name != nullptr; i++)
        keys[i].column = -1;
    char *cursor = line;
    char *word;
    int position = 0;
    while ((word = _getNextWord_(&cursor)) != nullptr) {
        int i = 0;
        while (keys[i].name != nullptr && strcasecmp(keys[i].name, word) != 0)
            i++;
        if (keys[i].name == nullptr || keys[i].column != -1)
            return 0;
        // For the header "NAME TYPE", NAME gets column 0 and TYPE column 1, whatever their order
        // in keys.
        keys[i].column = position++;
    }
    if (!exact)
        return 1;
    for (int i = 0; keys[i].name != nullptr; i++) {
        if (keys[i].column == -1)
            return 0;
    }
    return 1;
}

int _mapValues_(struct keymap *keys, char *line)
{
    if (keys == nullptr)
        return -1;
    auto freeAll = [keys] {
        for (int i = 0; keys[i].name != nullptr; i++) {
            free(keys[i].value);
            keys[i].value = nullptr;
        }
    };
    // Old values are freed before anything else, so each must be null or malloc memory on entry.
    // Every failure after this point leaves them all null.
    freeAll();
    int wanted = 0;
    for (int i = 0; keys[i].name != nullptr; i++) {
        if (keys[i].column != -1)
            wanted++;
    }
    if (line == nullptr)
        return -1;

    char *cursor = line;
    char *value;
    int position = 0;
    bool ok = true;
    while ((value = _getNextValue_(&cursor)) != nullptr) {
        int i = 0;
        while (keys[i].name != nullptr && keys[i].column != position)
            i++;
        if (keys[i].name == nullptr) {
            ok = false;
            break;
        }
        // The copy is needed because the next value call reuses the parser's buffers. A lone -
        // stands for an empty value.
        char *copy = strdup(strcmp(value, "-") == 0 ? "" : value);
        if (copy == nullptr) {
            ok = false;
            break;
        }
        free(keys[i].value);
        keys[i].value = copy;
        position++;
    }
    // Too few values fail as well: with two columns, "h1 -" stores "h1" and "", while "h1" alone
    // returns -1.
    if (ok && position == wanted)
        return 0;
    freeAll();
    return -1;
}

char *_getNextValueQ_(char **line, char open, char close)
{
    free(gValueBuf);
    gValueBuf = nullptr;

    char *word = _getNextWord_(line);
    if (word == nullptr)
        return nullptr;
    // An ungrouped word comes straight from the word buffer, so the next _getNextWord_ call
    // overwrites it.
    if (word[0] != open)
        return word;
    // The open mark may stand alone or touch the first word: "( a b )" and "(a b)" both give "a
    // b".
    if (word[1] == '\0') {
        word = _getNextWord_(line);
        if (word == nullptr)
            return nullptr;
    } else {
        word++;
    }

    size_t len = strlen(word);
    size_t cap = std::max(len + 1, kValueBufMin);
    // The group is collected outside the word buffer, which each further _getNextWord_ call
    // reuses.
    gValueBuf = static_cast<char *>(malloc(cap));
    if (gValueBuf == nullptr)
        return nullptr;
    memcpy(gValueBuf, word, len + 1);
    // Text after the close mark in the same word is dropped; "()" gives an empty string, not null.
    if (char *end = strchr(gValueBuf, close)) {
        *end = '\0';
        return gValueBuf;
    }

    for (;;) {
        word = _getNextWord_(line);
        if (word == nullptr) {
            // The group is not closed.
            free(gValueBuf);
            gValueBuf = nullptr;
            return nullptr;
        }
        if (word[0] == close && word[1] == '\0')
            return gValueBuf;
        size_t used = strlen(gValueBuf);
        size_t wlen = strlen(word);
        // The needed size counts the joining blank and the terminator.
        if (used + 1 + wlen + 1 > cap) {
            size_t ncap = std::max(cap * 2, used + wlen + 2);
            char *p = static_cast<char *>(realloc(gValueBuf, ncap));
            if (p == nullptr)
                return gValueBuf;
            gValueBuf = p;
            cap = ncap;
        }
        // Words are joined by one blank, however much white space separated them.
        gValueBuf[used] = ' ';
        memcpy(gValueBuf + used + 1, word, wlen + 1);
        if (char *end = strchr(gValueBuf + used + 1, close)) {
            *end = '\0';
            return gValueBuf;
        }
    }
}

char *_getNextValue_(char **line)
{
    return _getNextValueQ_(line, '(', ')');
}

}  // extern "C"
