// The audit log: one line per administrative action (who did what to which object),
// appended to <directory>/<stem>.log. The file is opened and closed for every record
// and kept at mode 0600; it is rotated by size. The module's own problems go to the
// daemon log; a record that cannot be written is dropped. No lock is taken: records
// are written from one thread.
#pragma once

#include <cstdio>

extern "C" {

// Sets the audit log up; 0, or -1 when auditing stays off (no directory given, or it
// cannot be created).
int audit_init(const char *stem, const char *directory, int inheritPermission);
// The same, then sets the threshold from a level name (get_audit_log_threshold).
int audit_init2(const char *stem, const char *directory, int inheritPermission,
                const char *thresholdName);
// "LOG_ERR" 0, "LOG_WARNING" 1, "LOG_NOTICE" 2, "LOG_INFO" 3, "LOG_DEBUG" 4; else 3.
int get_audit_log_threshold(const char *name);
// Stores both values when both are 0 or above (below 1 means no rotation); returns sizeMB.
int set_audit_rotation_params(int sizeMB, int count);

// Writes one record at level INFO (3); nothing when auditing is off or the threshold
// is below 3. type, object and action are indices into the word tables.
void log_audit(int type, const char *user, int object, const char *objectName, int action,
               const char *detail);
// Writes one record at level; nothing when auditing is off or level is above the threshold.
void log_audit2(int level, int type, const char *user, int object, const char *objectName,
                int action, const char *detail);

// Opens an existing audit file for appending after setting its mode to 0600; null
// otherwise (silently when the file does not exist). Never follows a symbolic link.
FILE *CreatsecureFile(const char *path, int inheritPermission);

// Rotates the live file when it is over the rotation size; 0, or -1 when the file
// cannot be examined or auditing is off.
int rotate_audit_log(void);

}

namespace kiv {

// The audit state, reachable for tests.
struct audit_state_t {
    int initialized;        // 1 after a successful set-up
    int enabled;            // 1 after a successful set-up
    char *path;             // <directory>/<stem>.log, at most 511 characters
    int reserved;
    int flushFailed;        // a flush failure has been reported
    int inheritPermission;  // the caller's setting, kept with the state
    int rotateSize;         // megabytes; below 1 means no rotation
    int rotateCount;        // old files kept; below 1 means no rotation
};

extern audit_state_t g_audit;
extern int auditthreshold;

// Word tables: levels 0-4, types 0-4, objects 0-6, actions 0-68.
extern const char *const audit_level_str[5];
extern const char *const audit_type_str[6];
extern const char *const audit_obj_str[8];
extern const char *const audit_action_str[70];

}  // namespace kiv
