// The base library's log writer: the main log (vq_syslog), the performance log and the
// query log, each written to a log file "<dir>/<identity>.log.<host>" (".perflog.",
// ".querylog."), to standard error (main log only) or to the system log. "%M" in a
// format stands for the text of vqerrno, "%m" and "%k" for the system error text of
// the caller's errno. Nothing is written until an opener or vq_setlogmask sets a mask.
#pragma once

#include <sys/types.h>

extern "C" {

// Levels 0 to 10: 3 error, 4 warning, 5 notice, 6 information, 7 debug, 8 to 10 finer.
void vq_syslog(int level, const char *format, ...);
void vq_perflog(int level, const char *format, ...);
// The level only selects by mask; the line carries no level.
void vq_querylog(int level, const char *format, ...);

// Opens a log for the program (its last path component is the identity) in the
// directory, falling back to the temporary directory and then the system log. A set
// to-stderr flag sends the main log to standard error. The mask name picks the levels.
void _vq_openlog(const char *programName, const char *logDir, int toStderr, const char *maskName);
void _vq_openperflog(const char *programName, const char *logDir, int toStderr, const char *maskName);
void _vq_openquerylog(const char *programName, const char *logDir, int toStderr, const char *maskName);
void vq_closelog(void);
// Later main-log messages go to the system log.
void vq_closelog_ext(void);
void vq_setlogmask(int mask);
// Rotation by size (megabytes) keeping that many old files; both must be above 0.
void vq_setlogRotation(int sizeLimitMB, int backups);
int vq_rotatelog(void);
// Renames F.(k-1) to F.k and F to F.1 when F is larger than the limit; the directory
// and identity are not used. 0, or -1 when the file cannot be examined.
int vq_rotatelog_r(const char *path, int sizeLimitMB, int backups, const char *dir,
                   const char *ident, time_t *lastCheck);
int _vq_getSysLogInfo(char *file, char *ident, char *dir, int *sizeLimitMB, int *backups);
char *getLogFile(void);
void setLogFile(const char *path);
// The pointer is kept, not a copy of the text.
void setLogVersion(const char *version);
int getCurLogClass(void);
int getCurLogMask(void);
void setEstimatorLogMode(int on);
// 1 when every level up to this one is in the mask.
int checkLogMask(int level);
// 0 system log, 1 file, 2 standard error.
void setLog_dest(int dest);
int getLog_dest(void);
void vq_changeVopLog(int flag);
// The owner given to new log files: KIV_/QRM_LOGFILE_OWNER, else the owner of kiv.conf
// in $KIV_CONFDIR or qrm.conf in $QRM_ENVDIR (each else in /etc, always in /etc in a
// set-id process). 0, or -1.
int getAdminID_r(uid_t *uid, gid_t *gid);
// The first count strings joined by blanks, at most 127 characters (static buffer).
char *argvmsg_(int count, char **argv);
int localCopyFile(const char *source, const char *target);
int createFile(void);
int vq_CC_openAudit(void);
int vq_CC_doAudit(void);
int vq_CC_logEvent(void);
int vq_CC_bkConfig(void);

}

namespace kiv {

// The system-log calls of the writer, replaceable as one set (tests record them).
struct SysLogCalls {
    void (*open)(const char *ident, int option, int facility);
    void (*send)(int priority, const char *text);
    void (*close)();
    void (*setMask)(int mask);
};
// Installs a set; null restores the system's own.
void setSysLogCalls(const SysLogCalls *calls);
// Forgets every setting of the writer (tests only): closed, mask 0, no files.
void resetBaseLog();

}  // namespace kiv
