// Stand-ins until the modules that own them land: the log writer and the
// initialisation (each message is one line on standard error, its level, a blank and
// the text).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/os/osshim.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"

extern "C" {

void vq_syslog(int level, const char *format, ...)
{
    int savedErrno = errno;
    if (format == nullptr)
        return;
    // Placeholders are expanded before formatting; a '%' in their texts is doubled so
    // that the formatter leaves it alone.
    auto literal = [](const char *s) {
        std::string out;
        for (; *s != '\0'; s++)
            out += *s == '%' ? std::string("%%") : std::string(1, *s);
        return out;
    };
    std::string fmt;
    for (const char *p = format; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == '%') {
            fmt += "%%";
            p++;
        } else if (p[0] == '%' && (p[1] == 'm' || p[1] == 'k')) {
            fmt += literal(strerror(savedErrno));
            p++;
        } else if (p[0] == '%' && p[1] == 'M') {
            fmt += std::to_string(vqerrno);
            p++;
        } else {
            fmt += *p;
        }
    }
    char text[16384];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), fmt.c_str(), ap);
    va_end(ap);
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    fprintf(stderr, "%d %s\n", level, text);
    fflush(stderr);
    errno = savedErrno;
}

int initenv_(confParam *table, const char *confDir)
{
    return 0;
}

// Address ranges: each blank-separated word is an exact dotted address, or a prefix
// ended by "*" that covers every address beginning with it.
int withinAddrRange(const char *rangeList, const char *addr)
{
    if (rangeList == nullptr || addr == nullptr || *addr == '\0')
        return 0;
    std::string list(rangeList);
    for (size_t at = list.find_first_not_of(" \t"); at != std::string::npos;) {
        size_t end = list.find_first_of(" \t", at);
        std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty() && word.back() == '*') {
            word.pop_back();
            if (strncmp(addr, word.c_str(), word.size()) == 0)
                return 1;
        } else if (word == addr) {
            return 1;
        }
        at = end == std::string::npos ? end : list.find_first_not_of(" \t", end);
    }
    return 0;
}

}
