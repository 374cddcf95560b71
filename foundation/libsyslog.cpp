// Interim log: until the daemon log proper exists, each message is one line on
// standard error.
#include "foundation/libsyslog.h"

#include <cstdarg>
#include <cstdio>

extern "C" void dak_syslog(int level, const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
