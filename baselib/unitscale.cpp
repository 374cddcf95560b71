/*
 * Shortens a memory value for display by repeated division: 1536 in unit 1 becomes 1.5 in unit 2.
 */
#include "baselib/unitscale.h"

extern "C" int adjScaledFloat2Float(float value, int unit, float *out, int *outUnit)
{
    if (value < 0) {
        *out = value;
        *outUnit = unit;
        return 0;
    }
    double v = value;
    int u = unit;
    while (v >= 1024.0 && u < 7) {
        v /= 1024.0;
        u++;
    }
    *out = static_cast<float>(static_cast<long long>(v * 10) / 10.0);
    *outUnit = u;
    return 0;
}
