#include "foundation/check.h"

#include <cstdio>
#include <cstdlib>

namespace kiv {

void checkFailed(const char *expr, const char *file, int line, const char *func)
{
    std::fprintf(stderr, "%s:%d: %s: check failed: %s\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kiv
