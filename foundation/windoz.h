// Time windows: when a policy applies, either every day between two clock times or
// every week from one weekday and time to another. A window is open when the current
// local time lies in the half-open interval from its start to its end, going forward
// around the day or the week; a window whose start equals its end is always open.
#pragma once

extern "C" {

// A definition as read from configuration: every member an owned string, null when
// absent. Days are 0 (Sunday) to 6; an absent day means every day.
typedef struct windozdef_t {
    char *startDay;
    char *startHour;
    char *startMinute;
    char *endDay;
    char *endHour;
    char *endMinute;
} windozdef_t;

// A window: the same six members as numbers. A day of -1 makes a daily window. A plain
// record: free() releases it and it may be copied byte for byte.
typedef struct windoz_t {
    int startDay;
    int startHour;
    int startMinute;
    int endDay;
    int endHour;
    int endMinute;
} windoz_t;

// A new window from a valid definition (the caller frees it with shutwindoz_), or null
// when the definition is invalid. A definition without any clock time gives a daily
// window with every member -1, which is always open.
windoz_t *mkwindoz_(const windozdef_t *def);
void shutwindoz_(windoz_t *w);
// Frees the definition's strings and the definition.
void shutwindozdef(windozdef_t *def);

// 1 when the current local time lies inside w (a null window is always open), else 0.
int iswindozopen(const windoz_t *w);

// Logs the window at debug level; nothing for a null window. Returns 0.
int printwindoz(const char *label, const windoz_t *w);

// 0 when both windows are absent or all six members are equal, else 1.
int windowcmp(const windoz_t *a, const windoz_t *b);
// Copies the six members of src into dst; returns dst.
windoz_t *windowcp(windoz_t *dst, const windoz_t *src);

}

namespace kiv {
// Validation steps of mkwindoz_, reachable for tests.
int windok(const windozdef_t *def);                      // 0 valid, -1 not
int validateTimeWindow(int sh, int sm, int eh, int em);  // 1 valid, 0 not
}  // namespace kiv
