// Size units: indices 0 (bytes or none) to 7, each a factor of 1024 over the one
// before; the unit configured for limits (QRM_UNIT_FOR_LIMITS); reading unit texts
// such as "10G" or "1.5TB"; conversions between units; scaling for display.
#pragma once

#include <cstdint>

extern "C" {

// " KMGTPEZ" indexed by unit; not terminated.
extern const char QRM_UNIT_C[8];
// The unit for limits: -1 undecided, 0 none, 1..7 a unit.
extern int unifiedUnit;

// Decides unifiedUnit once from the text ("K", "KB", "mb", ...): 0, or -1 with
// vqerrno 25 for a bad text (then none).
int getUnifiedUnit(const char *text);

// A unit text is a number of at least 0, an upper-case unit letter and an optional "B".
int convCustomized2UnifiedUnit(const char *text, int unit, double *value);
// The value in the unit (below 1: the configured one, else K) rounded up; -1 for a
// text that is not a unit text or a value too large (2147483646 for is32, else 2^63).
int64_t _convCustomizedUnit4Limit(const char *text, int unit, int is32);
int convCustomizedUnit4Limit(const char *text, int unit);
int64_t convCustomizedUnit4Limit64(const char *text, int unit);
// Unrounded, the default unit M; -1.0 for a text that is not a unit text.
double convCustomizedUnit4Resreq(const char *text, int unit);

int64_t convUnifiedUnit(int64_t value, int steps);
uint64_t convBase2UnifiedUnit(uint64_t value, int from, int to);
double convDouble2UnifiedUnit(double value, int from, int to);
float convFloat2UnifiedUnit(float value, int from, int to);
// Up by steps units, the cap standing for unlimited: a value that would pass it is the cap.
uint64_t convUnifiedUnit2Bytes(uint64_t value, int steps, uint64_t cap);
float convertLongInt2FloatByUnit(int64_t value, int from, int to);

int adjScaledIntValue(int value, int unit, int *out, int *outUnit);
int adjScaledLongIntValue(int64_t value, int unit, int64_t *out, int *outUnit);
int adjScaledInt2Float(int value, int unit, float *out, int *outUnit);
int adjScaledLongInt2Float(int64_t value, int unit, float *out, int *outUnit);
int adjScaledFloat2Float(float value, int unit, float *out, int *outUnit);
int adjScaledFloatValue(float value, int unit, float *out, int *outUnit);
// "1.5 MB", "512 B" (static buffer, overwritten by the next call).
char *dataSize2String(int64_t value, int unit);

}
