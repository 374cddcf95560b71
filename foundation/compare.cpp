/*
 * Searches a sorted string array by halving the range, and compares doubles within a tolerance.
 */
#include "foundation/compare.h"

#include <cmath>
#include <cstring>

extern "C" {

int binsearch(int n, const char *const *array, const char *key)
{
    if (array == nullptr || key == nullptr)
        return -1;
    int low = 0;
    // With n 0 this is -1 and the loop is skipped.
    int high = n - 1;
    while (high >= low) {
        int middle = low + (high - low) / 2;
        const char *s = array[middle];
        // Differing first bytes settle the order without strcmp; as signed bytes, 0xE9 (-23) sorts
        // before 'a' (97).
        int c = static_cast<signed char>(key[0]) - static_cast<signed char>(s[0]);
        if (c == 0)
            c = strcmp(key, s);
        if (c == 0)
            return middle;
        if (c < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return -1;
}

int doublecmpr(double a, double b, double tolerance)
{
    if (std::fabs(a - b) <= tolerance)
        return 0;
    return a > b ? 1 : -1;
}

}  // extern "C"
