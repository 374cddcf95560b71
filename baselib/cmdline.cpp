/*
 * Takes command lines and short texts apart: options, separated tokens, number pairs, quoted words
 * and the command at the head of a line. my_getopt keeps its place in the C library's optind and
 * optarg, so it is called again and again until it returns null. getValPair splits a token from
 * getNextToken in place, and replace1stCmd_ locates both commands with getCmdPathName_. my_getopt,
 * getNextToken and getLowestDir_ return static buffers that a later call overwrites, so results
 * must be copied to be kept and threads must not share these calls.
 */
#include "baselib/cmdline.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/errlog.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/procutil.h"
#include "foundation/baselogclass.h"

namespace {

// An option name holds at most 15 characters.
constexpr size_t kNameSize = 16;
char optName[kNameSize];
char tokenBuf[512];
char lowestDir[4096];

// A usage message of the option parser, to standard error or into the caller's buffer.
void optMessage(char *msg, int number, const char *dflt, const char *prog, const char *what)
{
    // The caller's buffer must have room for MY_GETOPT_MSG_SIZE bytes.
    const char *fmt = _i18n_msg_get(vq_catd, 23, number, dflt);
    if (msg != nullptr)
        snprintf(msg, MY_GETOPT_MSG_SIZE, fmt, prog != nullptr ? prog : "", what);
    else
        fprintf(stderr, fmt, prog != nullptr ? prog : "", what);
}

}  // namespace

extern "C" {

// In spec, "|" ends the name of a plain option and ":" one with an argument. With "h|m:", both "-m
// hostA" and "-mhostA" return "m" with optarg "hostA"; optind moves by 2 or by 1. Null means that
// the options are over, ":" an error.
char *my_getopt(int argc, char **argv, const char *spec, char *msg)
{
    if (argv == nullptr || optind >= argc || optind < 0 || argv[optind] == nullptr
        || argv[optind][0] != '-')
        return nullptr;
    const char *arg = argv[optind];
    // A lone "-" is looked up under the name "-".
    const char *text = arg[1] != '\0' ? arg + 1 : arg;
    // Any word that begins with "--" ends the options and is itself consumed.
    if (arg[1] == '-') {
        ++optind;
        return nullptr;
    }
    if (spec == nullptr)
        return nullptr;
    optarg = nullptr;
    size_t textLen = strlen(text);
    for (const char *entry = spec;;) {
        if (*entry == '\0') {
            optMessage(msg, 652, "%s: illegal option -- %s\n", argv[0], text);
            return const_cast<char *>(":");
        }
        const char *end = entry;
        while (*end != '\0' && *end != '|' && *end != ':')
            ++end;
        // The last entry needs its "|" or ":" too; without it the search ends in ":" and no
        // message.
        if (*end == '\0')
            return const_cast<char *>(":");
        size_t nameLen = size_t(end - entry);
        bool takesArg = *end == ':';
        size_t kept = nameLen < kNameSize - 1 ? nameLen : kNameSize - 1;
        // Only the length of the entry is compared, so the first entry that begins the word wins.
        // Longer names must stand before their own beginnings: with "h|help|", "-help" stops at h
        // and is refused.
        if (strncmp(text, entry, nameLen) == 0) {
            memcpy(optName, entry, kept);
            optName[kept] = '\0';
            if (textLen == nameLen) {
                if (takesArg) {
                    if (optind + 1 >= argc) {
                        optMessage(msg, 650, "%s: option requires an argument -- %s\n", argv[0],
                                   text);
                        return const_cast<char *>(":");
                    }
                    optarg = argv[optind + 1];
                    optind += 2;
                } else {
                    optind += 1;
                }
                return optName;
            }
            if (takesArg) {
                // The argument is the rest of the same word and points into argv.
                optarg = const_cast<char *>(text + nameLen);
                optind += 1;
                return optName;
            }
            optMessage(msg, 651, "%s: option cannot have an argument -- %s\n", argv[0], optName);
            return const_cast<char *>(":");
        }
        entry = end + 1;
    }
}

void vq_checkOptionV(int argc, char **argv)
{
    if (argv == nullptr || argv[0] == nullptr)
        return;
    const char *slash = hqy_strrchr(argv[0], '/');
    const char *name = slash != nullptr ? slash + 1 : argv[0];
    // The bare command name goes into the environment on each call with a usable argv, before "-V"
    // is looked at.
    putEnv("QRM_INVOKE_CMD", name);
    // Only the first argument counts, and a match ends the process.
    if (argc >= 2 && argv[1] != nullptr && strcmp(argv[1], "-V") == 0) {
        fprintf(stderr, "%s %s\n", name, LOG_VERSION != nullptr ? LOG_VERSION : "");
        exit(0);
    }
}

// Returns the next piece up to ":" or "=" and leaves the cursor on that separator: "a:b=c" gives
// a, b and c.
char *getNextToken(char **cursor)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return nullptr;
    // Just one separator is skipped, so "a::b" yields an empty token between a and b. A blank is
    // skipped here but does not end a token.
    if (**cursor == ':' || **cursor == '=' || **cursor == ' ')
        ++*cursor;
    char *start = *cursor;
    if (*start == '\0')
        return nullptr;
    char *colon = hqy_strchr(start, ':');
    char *equals = hqy_strchr(start, '=');
    char *end = colon == nullptr ? equals : (equals == nullptr || colon < equals ? colon : equals);
    size_t len = end != nullptr ? size_t(end - start) : strlen(start);
    // A token needs room for its terminator, so 511 characters are the limit.
    if (len >= sizeof tokenBuf)
        return nullptr;
    memcpy(tokenBuf, start, len);
    tokenBuf[len] = '\0';
    *cursor = start + len;
    return tokenBuf;
}

// Reads "3,7" or "3/7" into the two numbers. A missing half stays INT_MAX, so ",7" gives INT_MAX
// and 7. With no token at all the result is still 0; a lone separator or a half that is no integer
// gives -1.
int getValPair(char **cursor, int *first, int *second)
{
    *first = INT_MAX;
    *second = INT_MAX;
    char *token = getNextToken(cursor);
    if (token == nullptr || *token == '\0')
        return 0;
    char *sep = hqy_strchr(token, ',');
    char *slash = hqy_strchr(token, '/');
    // Whichever of "," and "/" comes first separates the halves.
    if (sep == nullptr || (slash != nullptr && slash < sep))
        sep = slash;
    const char *one = token;
    const char *two = nullptr;
    if (sep != nullptr) {
        *sep = '\0';
        two = sep + 1;
    }
    bool hasOne = *one != '\0';
    bool hasTwo = two != nullptr && *two != '\0';
    if ((!hasOne && !hasTwo) || (hasOne && !isint_(one)) || (hasTwo && !isint_(two)))
        return -1;
    if (hasOne)
        *first = atoi(one);
    if (hasTwo)
        *second = atoi(two);
    return 0;
}

// Splits text into words, where single quotes keep blanks: "a 'b c'" gives a and "b c". Returns
// their number, -1 for null arguments, or -2 for an unmatched quote, no words or no memory. The
// caller owns the array and the strings.
int parseString2Tokens(const char *text, int extra, char ***tokens, int *count)
{
    static const char fn[] = "parseString2Tokens()";
    if (text == nullptr || tokens == nullptr || count == nullptr)
        return -1;
    bool trace = (logclass & kiv::baselc::LC_TRACE) != 0;
    if (trace) {
        vq_syslog(7, "%s: Entering...", fn);
        vq_syslog(7, "%s: string=%s extra=%d", fn, text, extra);
    }
    std::vector<char *> words;
    auto fail = [&words]() {
        for (char *w : words)
            free(w);
        return -2;
    };
    const char *p = text;
    for (;;) {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        const char *start;
        const char *end;
        if (*p == '\'') {
            start = p + 1;
            end = strchr(start, '\'');
            if (end == nullptr) {
                if (trace)
                    vq_syslog(7, "%s: Unmatched '", fn);
                return fail();
            }
            p = end + 1;
        } else {
            start = p;
            // A quote also ends a plain word, so "ab'c d'" becomes two tokens, ab and "c d".
            end = start + strcspn(start, " '");
            p = end;
        }
        char *word = strndup(start, size_t(end - start));
        if (word == nullptr)
            return fail();
        words.push_back(word);
    }
    if (words.empty())
        return fail();
    // The extra slots stay null from calloc, for entries the caller wants to append or as an end
    // mark.
    size_t slots = words.size() + (extra > 0 ? size_t(extra) : 0);
    auto **array = static_cast<char **>(calloc(slots, sizeof(char *)));
    if (array == nullptr)
        return fail();
    memcpy(array, words.data(), words.size() * sizeof(char *));
    *tokens = array;
    *count = static_cast<int>(words.size());
    return *count;
}

// The result points into cmdLine and is not terminated at the end of the command, so the length is
// needed: "'my prog' -x" gives the address of m and 7. A quote that is not closed takes the rest
// of the line.
char *getCmdPathName_(const char *cmdLine, int *length)
{
    if (cmdLine == nullptr) {
        if (length != nullptr)
            *length = 0;
        return nullptr;
    }
    const char *p = cmdLine;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    const char *end;
    if (*p == '\'' || *p == '"') {
        char quote = *p++;
        end = hqy_strchr(p, quote);
        if (end == nullptr)
            end = p + strlen(p);
    } else {
        end = p + strcspn(p, "; &><|\t\n");
    }
    if (length != nullptr)
        *length = static_cast<int>(end - p);
    return const_cast<char *>(p);
}

int replace1stCmd_(const char *cmdLine, const char *newCmd, char *buffer, int size)
{
    if (cmdLine == nullptr || newCmd == nullptr || buffer == nullptr)
        return -1;
    int oldLen = 0;
    int newLen = 0;
    const char *oldWord = getCmdPathName_(cmdLine, &oldLen);
    const char *newWord = getCmdPathName_(newCmd, &newLen);
    // Replacing the command of "ls -l" by /bin/cat gives 5 + 8 - 2 = 11 characters, so size must
    // be at least 12 with the terminator.
    long total = long(strlen(cmdLine)) + newLen - oldLen;
    if (total >= size)
        return -1;
    // Quotes around the old command lie outside the replaced part and are kept. The line is built
    // apart from buffer, so buffer may be the same memory as cmdLine.
    std::string out(cmdLine, size_t(oldWord - cmdLine));
    out.append(newWord, size_t(newLen));
    out.append(oldWord + oldLen);
    memcpy(buffer, out.c_str(), out.size() + 1);
    return 0;
}

// Returns the path without its last part: "/a/b/c" gives "/a/b". Null comes back if there is no
// separator or the only one is the first character, as in "/a".
char *getLowestDir_(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *slash = hqy_strrchr(path, '/');
    const char *back = hqy_strrchr(path, '\\');
    // Slash and backslash both count, and the later one in the path is taken.
    const char *sep = slash == nullptr ? back : (back == nullptr || slash > back ? slash : back);
    if (sep == nullptr || sep == path)
        return nullptr;
    size_t len = size_t(sep - path);
    // A longer path is cut to fit the buffer with its terminator.
    if (len > sizeof lowestDir - 1)
        len = sizeof lowestDir - 1;
    memcpy(lowestDir, path, len);
    lowestDir[len] = '\0';
    return lowestDir;
}

}
