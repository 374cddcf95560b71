// Readers of the base configuration files: qrm.conf, kiv.conf and the sudoers files
// "/etc/kiv.sudoers" and "/etc/qrm.sudoers", into parameter tables, with the search
// for the files and the environment-override switch QRM_ENV_OVERRIDE of
// "/etc/qrm.conf". Every line is NAME=value (parseLine); names in neither table are
// ignored; a malformed line is skipped and the read then fails with the first one's
// error, its number in errLineNum_.
#pragma once

#include "baselib/params.h"

extern "C" {

// System error number of the last failed open of qrm.conf (0 after a good kiv.conf).
extern int errOfOpenQrmConf;
// Path of the configuration file that failed to open (vqerrno 24 or 113).
extern char confFullPath[256];

// Fills the tables (each may be null; every value must be null on entry, else
// vqerrno 3) from qrm.conf and kiv.conf, path naming their directory (null: the
// search), or from the sudoers files when path is one of their two fixed paths; then
// from the master zov when so configured. 0, or -1 with vqerrno. A sudoers read
// returns 0 whatever it found, leaving the read's vqerrno.
int readconfenv_(confParam *table1, confParam *table2, const char *path);
// Reads qrm.conf and kiv.conf into the caller's table, falling back to "/etc".
int vq_readconfenv(confParam *table, const char *dir);
// Reads one file into the tables, skipping names that begin with prefix (or null).
int readfileconfenv(confParam *table1, confParam *table2, const char *path, const char *prefix);
// The kept path of qrm.conf / kiv.conf, searched on the first call; 0 or -1 (23).
int getQrmConfPath_(const char *dir, char **path);
int getKivConfPath_(const char *dir, char **path);
// 1 when environment variables may override genParams_ (decided once).
int getAllowOverride(void);

}

#include <functional>

namespace kiv::base {
// Walks the NAME=value lines that next() hands out (null at the end; it counts lines
// into *lineNum). A malformed line is skipped: the first one's number goes into
// errLineNum_ and its error into the result. Each good line goes to onSetting; a
// false from it ends the walk with -1. Otherwise the result is the first error or 0.
int walkSettingLines(const std::function<char *(int *lineNum)> &next,
                     const std::function<bool(const char *name, const char *value)> &onSetting);
// initenv_ marks the read that follows as its own.
void setInitenvMode(int on);
// Releases the kept qrm.conf and kiv.conf paths, so the next read searches again.
void forgetConfPaths();
// Forgets allowOverride, the kept paths and the call-mode flags (tests).
void resetConfFiles();
}  // namespace kiv::base
