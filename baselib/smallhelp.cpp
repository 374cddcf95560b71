/*
 * Gathers independent helpers that work on their arguments, the terminal or the environment. The
 * only call between them is matchNBlock2 asking nBlockExist about each entry until one fits.
 * Ownership differs: parseCommandArgs returns a vector whose elements point into the caller's line
 * and program name, so both must outlive it, while trimCharInStr returns a separate text.
 */
#include "baselib/smallhelp.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/procutil.h"
#include "baselib/vqerrno.h"

extern "C" {

int readPassword(char *buf)
{
    int fd = fileno(stdin);
    struct termios kept;
    if (tcgetattr(fd, &kept) != 0)
        return -1;
    struct termios quiet = kept;
    // ECHONL goes too, since it can echo the newline even when ECHO is off.
    quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    if (tcsetattr(fd, TCSANOW, &quiet) != 0)
        return -1;
    // Leading white space is skipped and the word ends at the next one, so a password with a blank
    // is read only up to it.
    if (scanf("%256s", buf) != 1) {
        // The input ended first: the buffer stays as it was.
    }
    return tcsetattr(fd, TCSANOW, &kept) != 0 ? -1 : 0;
}

char **parseCommandArgs(const char *progName, char *line)
{
    size_t cap = 10;
    size_t n = 0;
    auto **argv = static_cast<char **>(calloc(cap, sizeof(char *)));
    if (argv == nullptr)
        return nullptr;
    // Keeps room for the ending null whatever is added.
    auto add = [&](char *arg) {
        // With 10 slots the vector grows when the tenth argument arrives, so the last slot stays
        // free for the null.
        if (n + 1 >= cap) {
            auto **grown = static_cast<char **>(realloc(argv, 2 * cap * sizeof(char *)));
            if (grown == nullptr)
                return false;
            argv = grown;
            cap *= 2;
        }
        argv[n++] = arg;
        return true;
    };
    auto fail = [&]() -> char ** {
        free(argv);
        return nullptr;
    };
    if (progName != nullptr && !add(const_cast<char *>(progName)))
        return fail();
    char *r = line;
    while (r != nullptr && (*r == ' ' || *r == '\t'))
        ++r;
    if (r == nullptr || *r == '\0') {
        argv[n] = nullptr;
        return argv;
    }
    char *w = r;
    if (!add(w))
        return fail();
    char quote = 0;
    while (*r != '\0') {
        char c = *r;
        if ((c == ' ' || c == '\t') && quote == 0) {
            // The terminator may land on the blank itself: step past it first.
            char *end = w;
            while (*r == ' ' || *r == '\t')
                ++r;
            *end = '\0';
            // Blanks at the end of the line start no further argument.
            if (*r != '\0') {
                w = r;
                if (!add(w))
                    return fail();
            }
            continue;
        }
        // Inside one kind of quote the other kind is ordinary text: "it's" keeps its apostrophe.
        if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
            quote = quote == 0 ? c : 0;
            ++r;
            continue;
        }
        // Between single quotes a backslash is kept as text. One that ends the line is dropped.
        if (c == '\\' && quote != '\'') {
            ++r;
            if (*r == '\0')
                break;
            *w++ = *r++;
            continue;
        }
        *w++ = *r++;
    }
    *w = '\0';
    // Written explicitly because realloc does not clear the slots it adds.
    argv[n] = nullptr;
    return argv;
}

int FCLOSEUP(FILE **fp)
{
    if (fp == nullptr || *fp == nullptr) {
        vqerrno = 100;
        return 0;
    }
    // The stream is gone even when fclose fails, so the pointer is nulled either way.
    int cc = fclose(*fp);
    *fp = nullptr;
    if (cc < 0)
        vqerrno = 69;
    return cc;
}

char *getExeFileName(char *name) { return name; }

void cleanDynDbgEnv(void)
{
    static const char *const names[] = {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY",
                                        "DYN_DBG_LOGLEVEL", "DYN_DBG_LOGDIR",
                                        "DYN_DBG_LOGFILENAME"};
    for (const char *name : names)
        if (getenv(name) != nullptr)
            putEnv(name, "");
}

char *trimCharInStr(const char *text, const char *set)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    std::string kept;
    for (const char *p = text; *p != '\0'; ++p)
        if (set == nullptr || strchr(set, *p) == nullptr)
            kept += *p;
    if (kept.empty())
        return nullptr;
    // Room for the whole text and its terminator, as a caller may append to it.
    auto *out = static_cast<char *>(calloc(len + 1, 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, kept.data(), kept.size());
    return out;
}

int nBlockExist(int count, int capacity, int blockSize)
{
    if (count < 0 || capacity < 1 || blockSize < 1)
        return 0;
    if (blockSize == 1)
        return 1;
    // The integer division drops the incomplete block: capacity 10 with blocks of 4 leaves 8, so 8
    // fits and 9 does not.
    return count <= capacity / blockSize * blockSize ? 1 : 0;
}

int matchNBlock2(int count, int capacity, int n, const nBlockEntry *entries)
{
    if (count < 0 || capacity < 1 || n < 1 || entries == nullptr)
        return 0;
    for (int i = 0; i < n; i++)
        if (nBlockExist(count, capacity, entries[i].blockSize))
            return 1;
    return 0;
}

}
