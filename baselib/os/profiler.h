// A small profiler for instrumented call sites. A site asks funcProfile_trackTime
// whether its level is wanted, calls funcProfile_enterFunc before the operation and
// funcProfile_leaveFunc after it with the measured times; statistics are kept per
// distinct stack of sites and written as "PROFILE" lines by funcProfile_dump.
// Profiling is on only in the process that enabled it and cannot be switched off.
#pragma once

#include <ctime>

extern "C" {

// Flags of the settings record.
#define FUNC_PROFILE_ON 0x1
#define FUNC_PROFILE_TIME_LEVEL 0x2
#define FUNC_PROFILE_INTERVAL 0x4
#define FUNC_PROFILE_THRESHOLD 0x8
#define FUNC_PROFILE_LOG_LEVEL 0x10
#define FUNC_PROFILE_LOG_FUNC 0x20

typedef void (*funcProfileLogFn)(int level, const char *format, ...);

typedef struct funcProfileParams {
    int flags;
    int timeLevel;
    int interval;     // seconds
    float threshold;  // 0.0 <= threshold < 1.0
    int logLevel;
    funcProfileLogFn logFunc;
} funcProfileParams;

// Reads "y", "n" or "[KEY value] ..." pairs (TIME_LEVEL, INTERVAL, THRESHOLD,
// LOG_LEVEL) into *params: 0, or -1 with *error pointing at a static message (not
// set for null arguments) and *params cleared.
int funcProfile_parseConfig(const char *text, funcProfileParams *params, const char **error);
int funcProfile_init(const funcProfileParams *params);
int funcProfile_enabled(void);
int funcProfile_trackTime(int level);
void funcProfile_enterFunc(int *site);
// Times in microseconds. The site's name is registered on its first leave.
void funcProfile_leaveFunc(int *site, const char *name, long rtime, long utime, long stime);
int funcProfile_dump(void);
int funcProfile_clear(void);
// Dumps every interval, for ever.
void *perodicProfileDump(void *arg);

// Process-wide settings and state.
extern int funcProfileEnabled;
extern int funcProfileTimeLevel;
extern int funcProfileInterval;
extern float funcProfileThreshold;
extern int funcProfileLogLevel;
extern funcProfileLogFn funcProfileLogFunc;
extern time_t funcProfileStartTime;

}
