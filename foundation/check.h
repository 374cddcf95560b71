// Always-on checks: a guard on memory or an invariant that stays in every build
// (NDEBUG never removes it). A failure writes the guarded expression's text and aborts.
// Conditions a peer can trip are never checked this way: they are error returns.
#pragma once

namespace kiv {
[[noreturn]] void checkFailed(const char *expr, const char *file, int line, const char *func);
}

#define KIV_CHECK(expr) \
    ((expr) ? static_cast<void>(0) : ::kiv::checkFailed(#expr, __FILE__, __LINE__, __func__))
