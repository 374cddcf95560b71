// Remote and local task lists: which commands a remote-execution front end may send
// elsewhere (each with an optional resource requirement) and which must stay on the
// local host. The lists are read lazily from the task files (QRM_CONFDIR/qrm.task,
// QRM_CONFDIR/qrm.task.<cluster>, $HOME/.qrmtask, in that order), can be changed in
// memory, listed and written back in the same format.
//
// A task text is a name, optionally followed by the separator (the first character of
// QRM_TRS, else "/") and a requirement. All state is process-wide and unlocked.
#pragma once

#include "foundation/baselibtable.h"

extern "C" {

// Reads the task files anew (cluster: the per-cluster file's name, or null for the
// local cluster's). 0 when at least one file was read, now or before; -1 with vqerrno
// 9 (none readable), 69 (a path of 1024 characters or more) or initenv_'s code.
int inittasklists_(const char *cluster);
// Reads one task file into the tables. With recordRemovals set, a removal of a task
// that is not in the table goes into the section's removal table (both must then be
// given). 0, or -1 with vqerrno 69 (cannot open), 9 (line outside a section, end of
// file inside one) or 21 (wrong End line, sign without task); what a bad file added
// before its bad line stays.
int readtaskfile_(const char *path, h_tab_t *localRemoved, h_tab_t *remoteRemoved,
                  h_tab_t *local, h_tab_t *remote, int recordRemovals);
// Writes the tables in the task-file format, each section sorted. 0, or -1 with
// vqerrno 69.
int writetaskfile_(const char *path, h_tab_t *localRemoved, h_tab_t *remoteRemoved,
                   h_tab_t *local, h_tab_t *remote);

// Changes to the loaded lists: 0, or -1 (lists not loadable, vqerrno 3 for a deletion
// of an absent task, a remote requirement that zov refuses, or vqerrno 23).
int vq_insertrtask(const char *task);
int vq_insertltask(const char *task);
int vq_deletertask(const char *task);
int vq_deleteltask(const char *task);
// The tasks as texts in a null-ended list that the library owns until the next list
// call; the count, 0 when there are none (the pointer then untouched), -1 when the
// lists cannot be loaded.
int vq_listrtask(char ***list, int sorted);
int vq_listltask(char ***list, int sorted);

// 1 when the command may run remotely, else 0. Mode 2: any command that is not in the
// local list; other modes: commands in the remote list. Without QRM_TRS only the part
// after the command's last "/" counts. A given requirement buffer (*resreq not null)
// is only emptied; through a null *resreq the command's requirement is handed out as a
// heap text the caller frees.
int vq_eligible_wrap(const char *command, char **resreq, const char *cluster, int mode);
int vq_eligible(const char *command, char **resreq, int mode);
// The command's requirement as a heap text, or null.
char *vq_resreq(const char *command);

// Releases both tables and clears the loaded flag, so the next call reads the files
// again. 0.
int cleanupTaskTabs(void);

// Adds the task (or replaces its requirement): 0, or -1 with vqerrno 23. A table that
// has no buckets yet is made first.
int inserttask_(const char *task, h_tab_t *table);
// 0, or -1 with vqerrno 3 when the task's name is not in the table.
int deletetask_(const char *task, h_tab_t *table);
// Lists the table into the library's list (see vq_listrtask): the entry count, or 0.
int listtask_(char ***list, h_tab_t *table, int sorted);
// Appends text at *pos of the growable *buf (of *size bytes), keeping it
// zero-terminated: the text's length, 0 for null, -1 when the buffer cannot grow (it
// is then released and *buf null).
int safeCopyStr(char **buf, int *size, int *pos, const char *text);
// qsort order of two list entries (char * each) by strcmp.
int tcomp_(const void *a, const void *b);
}
