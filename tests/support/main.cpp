// Test entry point: every test binary runs with TZ=UTC and with the sanitizer
// settings the suite relies on (leaks fail a case; an impossible allocation returns
// null so the code's own failure path runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

extern "C" const char *__asan_default_options()
{
    return "detect_leaks=1:allocator_may_return_null=1";
}

// The same answer to an impossible allocation in a ThreadSanitizer build (its other
// settings come from tests/tsan-run.sh).
extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char **argv)
{
    setenv("TZ", "UTC", 1);
    tzset();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
