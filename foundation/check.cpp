#include "foundation/check.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/libsyslog.h"

namespace kiv {

// The line goes to standard error first, so it is seen even when the daemon log
// cannot take it (a check failing inside the log itself is not logged again).
void checkFailed(const char *expr, const char *file, int line, const char *func)
{
    std::fprintf(stderr, "%s:%d: %s: check failed: %s\n", file, line, func, expr);
    std::fflush(stderr);
    char text[1024];
    std::snprintf(text, sizeof(text), "%s: check failed: %s (%s:%d)", func, expr, file, line);
    logCheckFailure(text);
    std::abort();
}

}  // namespace kiv
