/*
 * Converts sizes between eight units that lie a factor of 1024 apart, reads sizes written with a
 * unit letter and scales values for display. Unit texts pass through parseUnitText and then
 * convDouble2UnifiedUnit, and the limit and Resreq readers first let configuredOr choose the
 * target unit. That choice depends on the shared unifiedUnit, which getUnifiedUnit decides once,
 * so it has to run before a conversion that relies on the configured unit. The adjScaled functions
 * climb units until the value is below 1024 or the top unit is reached, and differ in how they
 * round.
 */
#include "baselib/sizeunits.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/numtext.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

extern "C" {
const char QRM_UNIT_C[8] = {' ', 'K', 'M', 'G', 'T', 'P', 'E', 'Z'};
int unifiedUnit = -1;
}

namespace {

constexpr int kTopUnit = 7;

int unitOfLetter(char c)
{
    // The search starts behind the blank of unit 0, so a blank is no unit letter. The array has no
    // terminator, hence memchr with a fixed length.
    const char *p = static_cast<const char *>(memchr(QRM_UNIT_C + 1, c, 7));
    return p != nullptr ? static_cast<int>(p - QRM_UNIT_C) : -1;
}

// The number and unit of a unit text, or false.
bool parseUnitText(const char *text, double *number, int *unit)
{
    if (text == nullptr)
        return false;
    size_t n = strlen(text);
    if (n <= 1)
        return false;
    if (text[n - 1] == 'B')
        n--;
    // Checked again because the "B" may have gone: "KB" is now one letter without a number.
    // "1.5TB" goes on as "1.5T", giving 1.5 and unit 4.
    if (n <= 1)
        return false;
    int u = unitOfLetter(text[n - 1]);
    if (u < 1)
        return false;
    std::string digits(text, n - 1);
    if (!isanumber_(digits.c_str()))
        return false;
    double v = strtod(digits.c_str(), nullptr);
    // Written as a negation so that NaN is refused along with negative numbers.
    if (!(v >= 0))
        return false;
    *number = v;
    *unit = u;
    return true;
}

int configuredOr(int unit, int fallback)
{
    // An explicit unit wins. An undecided (-1) or absent (0) configured unit leads to the
    // fallback.
    if (unit >= 1)
        return unit;
    return unifiedUnit >= 1 && unifiedUnit <= kTopUnit ? unifiedUnit : fallback;
}

// Divides by 1024 while the value is at least 1024 and the unit can grow.
double scaleDown(double value, int unit, int *outUnit)
{
    int steps = 0;
    while (value >= 1024.0 && unit + steps < kTopUnit) {
        value /= 1024.0;
        steps++;
    }
    *outUnit = unit + steps;
    return value;
}

// Integer scaling rounds to nearest below 1048576 and truncates from there on, as half a unit
// matters little in large values. 1536 K gives (1536 + 512) / 1024 = 2 M, while 1535 K gives 1 M.
// Zero and negative values keep their unit.
template <typename T>
int scaleInteger(T value, int unit, T *out, int *outUnit)
{
    int steps = 0;
    while (value >= 1024 && unit + steps < kTopUnit) {
        if (value < 1048576)
            value += 512;
        value /= 1024;
        steps++;
    }
    if (out != nullptr)
        *out = value;
    if (outUnit != nullptr)
        *outUnit = unit + steps;
    return 0;
}

// Cuts to one decimal instead of rounding: 1587 K is 1.549 M and comes out as 1.5. Negative values
// pass through with their unit unchanged.
int scaleToFloat(double value, int unit, float *out, int *outUnit)
{
    if (value < 0) {
        if (out != nullptr)
            *out = static_cast<float>(value);
        if (outUnit != nullptr)
            *outUnit = unit;
        return 0;
    }
    int newUnit;
    value = scaleDown(value, unit, &newUnit);
    if (out != nullptr)
        *out = static_cast<float>(static_cast<double>(static_cast<int64_t>(value * 10)) / 10.0);
    if (outUnit != nullptr)
        *outUnit = newUnit;
    return 0;
}

// Moves a value from one unit to another, each step computed in double and stored in
// the value's type; a value that reaches 0 or below on the way down is 0.
template <typename T>
T stepUnits(T value, int from, int to)
{
    if (value == 0 || from == to)
        return value;
    for (int i = from; i < to; i++) {
        value = static_cast<T>(static_cast<double>(value) / 1024.0);
        if (value <= 0)
            return 0;
    }
    // At most one of the two loops runs. On this way up a negative value keeps its sign.
    for (int i = to; i < from; i++)
        value = static_cast<T>(static_cast<double>(value) * 1024.0);
    return value;
}

}  // namespace

extern "C" {

int getUnifiedUnit(const char *text)
{
    // The first decision stands, even one made for a bad text: later calls return 0 without
    // looking at their text.
    if (unifiedUnit != -1)
        return 0;
    if (text == nullptr || *text == '\0') {
        unifiedUnit = 0;
        return 0;
    }
    size_t n = strlen(text);
    int u = unitOfLetter(static_cast<char>(toupper(static_cast<unsigned char>(text[0]))));
    if (u < 1 || n > 2 || (n == 2 && text[1] != 'B' && text[1] != 'b')) {
        vqerrno = 25;
        unifiedUnit = 0;
        return -1;
    }
    unifiedUnit = u;
    return 0;
}

int convCustomized2UnifiedUnit(const char *text, int unit, double *value)
{
    double number;
    int from;
    if (!parseUnitText(text, &number, &from))
        return -1;
    if (value != nullptr)
        *value = convDouble2UnifiedUnit(number, from, unit);
    return 0;
}

// Rounds up so that a limit never becomes smaller than written: "1500K" in unit 2 is 1.46 and
// becomes 2. Since parsed numbers are at least 0, -1 can only mean failure.
int64_t _convCustomizedUnit4Limit(const char *text, int unit, int is32)
{
    double value;
    if (convCustomized2UnifiedUnit(text, configuredOr(unit, 1), &value) != 0)
        return -1;
    // Tested before the cast, because converting a double beyond the range of int64_t is
    // undefined.
    if (is32 ? value > 2147483646.0 : value >= 9223372036854775808.0)
        return -1;
    return static_cast<int64_t>(std::ceil(value));
}

int convCustomizedUnit4Limit(const char *text, int unit)
{
    return static_cast<int>(_convCustomizedUnit4Limit(text, unit, 1));
}

int64_t convCustomizedUnit4Limit64(const char *text, int unit)
{
    return _convCustomizedUnit4Limit(text, unit, 0);
}

double convCustomizedUnit4Resreq(const char *text, int unit)
{
    double value;
    if (convCustomized2UnifiedUnit(text, configuredOr(unit, 2), &value) != 0)
        return -1.0;
    return value;
}

// Goes down by the given number of units, rounding at each step while the value is below 1048576:
// 512 becomes 1, 511 becomes 0. Negative step counts leave the value as it is.
int64_t convUnifiedUnit(int64_t value, int steps)
{
    if (value <= 0 || steps == 0 || steps == -1)
        return value;
    for (int i = 0; i < steps && value != 0; i++) {
        if (value < 1048576)
            value += 512;
        value /= 1024;
    }
    return value;
}

uint64_t convBase2UnifiedUnit(uint64_t value, int from, int to)
{
    if (value == 0 || from == to)
        return value;
    if (to > from) {
        for (int i = from; i < to && value != 0; i++) {
            if (value < 1048576)
                value += 512;
            value >>= 10;
        }
        return value;
    }
    for (int i = to; i < from; i++) {
        // From 2^54 on, a shift by 10 would push bits out of the 64, so the conversion stops with
        // INT64_MAX.
        if (value > (UINT64_C(1) << 54) - 1)
            return INT64_MAX;
        value <<= 10;
    }
    return value;
}

double convDouble2UnifiedUnit(double value, int from, int to)
{
    return stepUnits<double>(value, from, to);
}

float convFloat2UnifiedUnit(float value, int from, int to)
{
    return stepUnits<float>(value, from, to);
}

uint64_t convUnifiedUnit2Bytes(uint64_t value, int steps, uint64_t cap)
{
    if (value == 0)
        return 0;
    if (value == cap)
        return cap;
    if (steps == 0 || steps == -1)
        return value;
    for (int i = 0; i < steps; i++) {
        // Comparing with the cap divided by 1024 keeps the shift itself from overflowing. With a
        // cap of 1048575 the bound is 1023: 1023 becomes 1047552, 1024 becomes the cap.
        if (value > (cap >> 10)) {
            if (logclass & kiv::baselc::LC_TRACE)
                vq_syslog(7, "%s: actual value becomes too big, INFINITY will be used instead",
                          "convUnifiedUnit2Bytes");
            return cap;
        }
        value <<= 10;
    }
    return value;
}

float convertLongInt2FloatByUnit(int64_t value, int from, int to)
{
    // A source unit of 0 or -1 counts as K here; the target unit is taken as given.
    if (from == 0 || from == -1)
        from = 1;
    if (value < 1 || to == from)
        return static_cast<float>(value);
    double v = static_cast<double>(value);
    for (int i = from; i < to; i++)
        v /= 1024.0;
    for (int i = to; i < from; i++)
        v *= 1024.0;
    // Rounds to two decimals: 1587 K in M is 1.5498 and becomes 1.55.
    return static_cast<float>(static_cast<double>(static_cast<int64_t>(v * 100 + 0.5)) / 100.0);
}

int adjScaledIntValue(int value, int unit, int *out, int *outUnit)
{
    return scaleInteger<int>(value, unit, out, outUnit);
}

int adjScaledLongIntValue(int64_t value, int unit, int64_t *out, int *outUnit)
{
    return scaleInteger<int64_t>(value, unit, out, outUnit);
}

int adjScaledInt2Float(int value, int unit, float *out, int *outUnit)
{
    return scaleToFloat(value, unit, out, outUnit);
}

int adjScaledLongInt2Float(int64_t value, int unit, float *out, int *outUnit)
{
    return scaleToFloat(static_cast<double>(value), unit, out, outUnit);
}

int adjScaledFloat2Float(float value, int unit, float *out, int *outUnit)
{
    return scaleToFloat(value, unit, out, outUnit);
}

// Unlike adjScaledFloat2Float, keeps all decimals the float can hold.
int adjScaledFloatValue(float value, int unit, float *out, int *outUnit)
{
    int newUnit;
    double v = scaleDown(value, unit, &newUnit);
    if (out != nullptr)
        *out = static_cast<float>(v);
    if (outUnit != nullptr)
        *outUnit = newUnit;
    return 0;
}

char *dataSize2String(int64_t value, int unit)
{
    static char text[64];
    float scaled = 0;
    int newUnit = unit;
    adjScaledLongInt2Float(value, unit, &scaled, &newUnit);
    // Unit 0 has a blank as its letter and takes the plain "B" form; 1536 in unit 0 is shown as
    // "1.5 KB".
    char letter = newUnit >= 0 && newUnit <= kTopUnit ? QRM_UNIT_C[newUnit] : ' ';
    if (letter == ' ')
        snprintf(text, sizeof(text), "%-g B", static_cast<double>(scaled));
    else
        snprintf(text, sizeof(text), "%-g %cB", static_cast<double>(scaled), letter);
    return text;
}

}
