// The daemon log: every part of the program writes its diagnostic lines through
// dak_syslog(level, format, ...). Levels are syslog levels (0 emergency ... 3 error,
// 4 warning, 5 notice, 6 info, 7 debug, 8 trace); a message is written when its level
// is at or under the threshold set at opening. "%M" in a format expands to the text
// of the library error number, else "%m" to the system error text (one expansion per
// message).
//
// One process-wide logger with one appender writes each message as one line
//   <stamp> <LEVEL> [<pid>:<tid>] <text>
// to a log file <dir>/<name>.log.<host> (the log directory, else the temporary
// directory, else the system log), to standard error, or to the system log. An
// identical message within 600 seconds is counted instead of written and reported as
// "Last message repeated N time(s)." before the next different one. The file is
// rotated by size. Any thread may log; writing is serialised by one mutex, a leaf
// lock: nothing done under it logs through this module. While the log is closed,
// messages are dropped.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "foundation/link.h"

// Flags of the daemon-log appender.
constexpr int LOGF_SYSLOG = 0x01;    // write through the system log
constexpr int LOGF_FILE = 0x02;      // write to the log file
constexpr int LOGF_STDERR = 0x04;    // write to standard error
constexpr int LOGF_KEEPOPEN = 0x08;  // keep the log file open between messages
constexpr int LOGF_REPEAT = 0x10;    // repetition control

extern "C" {

// One message handed to every appender; text is borrowed for the call.
typedef struct log_event_t {
    time_t time;
    int level;
    const char *text;
} log_event_t;

typedef struct log_appender_t {
    char *name;
    int (*append)(struct log_appender_t *appender, log_event_t *event);  // 0, or -1
    void *state;
} log_appender_t;

// A list of appender pointers (newest first); the logger does not own its appenders.
typedef struct log_logger_t {
    link_t *appenders;
} log_logger_t;

// State of the daemon-log appender.
typedef struct syslog_state_t {
    int flags;
    char *logDir;      // null when none was given
    char *tmpDir;      // chosen once when the appender is made
    int dirInUse;      // 0 the log directory, 1 the temporary directory, -1 neither
    char *name;        // the daemon name
    FILE *fp;          // the open log file, or null
    int repeatCount;   // repetitions of lastText not yet written
    time_t lastTime;   // time of lastText's latest occurrence
    char lastText[16384];
    int rotateSize;    // megabytes; 0: no rotation
    int rotateCount;   // old files kept; 0: no rotation
} syslog_state_t;

// The threshold: messages with a level above it are dropped (initially 4).
extern int dakthreshold;

// Opens the log under name: on standard error when toStderr is set, else in files
// (kept open between messages when maskName is "LOG_DEBUG"). maskName sets the
// threshold ("LOG_EMERG" ... "LOG_TRACE"; a missing or unknown name is "LOG_WARNING").
// Close the log before opening it again. Returns name.
const char *dak_openlog(const char *name, const char *logDir, int toStderr, const char *maskName);
// Opens the log on the system log only. Returns name.
const char *dak_openlog_syslog(const char *name, const char *maskName);
const char *dak_openlog2(const char *name, const char *logDir, int flags, const char *maskName);
void dak_closelog(void);

// Rotation once the live file passes sizeMB megabytes, keeping count old files;
// taken only when both are above 0 and the log is open. Returns sizeMB.
int dak_setRotationParams(int sizeMB, int count);
int dak_getlogmask(void);

// Each returns level.
int dak_syslog(int level, const char *fmt, ...);
int dak_syslogv(int level, const char *fmt, va_list ap);
// As dak_syslog, with an object tag that the debug-object filter must accept
// (object class 0 always passes).
int dak_vloggerlog(int level, int objectClass, const char *objectName, const char *fmt, va_list ap);

// vsnprintf with the "%M" / "%m" expansion; the buffer is always terminated.
int my_vsnprintf(char *buf, int size, const char *fmt, va_list ap);

// Logs the formatted message followed by its reason: ", <library error text>", or
// for library error 31 " due to system error, <system error text>".
int dak_logerr(int level, int libraryError, const char *fmt, ...);

// The name service's log function: text is written unchanged (never as a format).
void dnscache_syslog(int level, const char *text);

// The local host name for the log file's name: the virtual host name when vCluster
// is set, else gethostname's result made canonical by the installed host-name
// look-up (kiv::setLogHostNameLookup; "localhost" when it finds none), lowered.
// Without a look-up the plain gethostname result is taken. Computed once and
// cached. 0, or -1 with an empty buffer when there is no name.
int getFQHostName(char *buf, int size);

log_logger_t *log_logger_new(void);
void log_logger_destroy(log_logger_t *logger);
int log_logger_addappender(log_logger_t *logger, log_appender_t *appender);
int log_logger_delappender(log_logger_t *logger, log_appender_t *appender);
// One event with the current time, handed to every appender in list order.
void log_logger_log(log_logger_t *logger, int level, const char *text);

// The appender named "SYSLOG" writing to a file, standard error or the system log.
log_appender_t *dak_newSyslogAppender(const char *name, const char *logDir, int flags);
void dak_destroySyslogAppender(log_appender_t *appender);
int syslog_append(log_appender_t *appender, log_event_t *event);

}  // extern "C"

namespace kiv {

// The level word printed in a line ("UNKNOWN" outside 0 to 8).
const char *strlevel(int level);
// The level of a mask name; 4 for a missing or unknown one.
int getLogThreshold(const char *maskName);
// "%Y-%m-%d %H:%M:%S.000 %Z" of t in local time; empty when t cannot be converted.
char *my_ctime(time_t t, char *buf, size_t size);

// Held around every use of the logger and of the debug-object table. Taken only once
// the log mutex exists.
void logLock();
void logUnlock();
// True while the calling thread holds the log mutex: a failing check there must not
// log through the module again.
bool logHeldByMe();
// Writes the text of a failed always-on check at level 3, when that is safe.
void logCheckFailure(const char *text);

// Finds the canonical name of the local host name `local` for getFQHostName: true
// with the name in out (size bytes), false when the host does not resolve.
using LogHostNameLookup = bool (*)(const char *local, char *out, size_t size);
// Installed by the layer that owns a resolver, before the log is opened; null
// restores the plain gethostname behaviour. A name already computed stays cached.
void setLogHostNameLookup(LogHostNameLookup lookup);

}  // namespace kiv
