/*
 * Keeps two process-wide tables of task names, remote and local, and answers from them whether a
 * command is eligible and with which requirement. The tables are filled on first use from up to
 * three task files, read one after the other into the same tables, so a later file can add to or
 * take from an earlier one. Edits and listings go through inserttask_, deletetask_ and listtask_,
 * which also serve tables supplied by a caller. Edits stay in memory unless writetaskfile_ is
 * called for them. The last listing is shared state as well and is freed by a later one.
 */
#include "baselib/auth/tasklist.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "baselib/conflines.h"
#include "baselib/confwords.h"
#include "baselib/os/i18n.h"
#include "baselib/os/osshim.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovinfo.h"

namespace {

// Both tables map a task name to its requirement, a heap text or null.
h_tab_t remoteTab{};
h_tab_t localTab{};
bool listsLoaded = false;
bool firstLoad = true;
// Owned here: callers must use or copy the texts before they list again.
char **taskList = nullptr;  // the last listing, null-ended

constexpr size_t kPathSize = 1024;

// With the default "/", "sort/mem>10" is the task sort with the requirement mem>10; with QRM_TRS
// set to "@" it is written "sort@mem>10".
char separator()
{
    const char *trs = getenv("QRM_TRS");
    return trs != nullptr && trs[0] != '\0' ? trs[0] : '/';
}

// The fields are reset because inserttask_ and listtask_ recognise an empty table by its null
// buckets.
void releaseTable(h_tab_t *t)
{
    h_freeTab_(t, nullptr);
    t->buckets = nullptr;
    t->count = 0;
    t->size = 0;
}

void releaseList()
{
    if (taskList == nullptr)
        return;
    for (char **p = taskList; *p != nullptr; p++)
        free(*p);
    free(taskList);
    taskList = nullptr;
}

// A task text cut at its first separator: the name, and the requirement (null when
// there is none or it is empty).
struct TaskText {
    // name and resreq point into this copy, so they are valid only as long as the object lives.
    std::unique_ptr<char, decltype(&free)> copy{nullptr, free};
    const char *name = nullptr;
    const char *resreq = nullptr;

    bool split(const char *task)
    {
        copy.reset(putstr_(task));
        if (copy == nullptr) {
            vqerrno = 23;
            return false;
        }
        name = copy.get();
        char *sep = strchr(copy.get(), separator());
        if (sep != nullptr) {
            *sep = '\0';
            // "sort/" leaves the requirement null. Only the first separator cuts: "a/b/c" gives a
            // and b/c.
            if (sep[1] != '\0')
                resreq = sep + 1;
        }
        return true;
    }
};

// Reads one task file into the process-wide tables when it is readable; a path that
// does not fit is refused.
void readIfThere(const std::string &path, bool &tooLong)
{
    if (path.size() >= kPathSize) {
        tooLong = true;
        return;
    }
    if (access(path.c_str(), R_OK) != 0)
        return;
    if (readtaskfile_(path.c_str(), nullptr, nullptr, &localTab, &remoteTab, 0) == 0)
        listsLoaded = true;
}

// Loads the lists when no file has been read yet.
bool ensureLoaded(const char *cluster)
{
    return listsLoaded || inittasklists_(cluster) == 0;
}

enum class Section { None, Remote, Local };

}  // namespace

extern "C" {

// Empties both tables before reading, so edits made through the vq_ functions are lost. The user's
// file comes last: a "- sort" in .qrmtask takes out a sort that qrm.task added.
int inittasklists_(const char *cluster)
{
    if (firstLoad) {
        firstLoad = false;
    } else {
        releaseTable(&remoteTab);
        releaseTable(&localTab);
    }
    h_initTab_(&remoteTab, 0);
    h_initTab_(&localTab, 0);
    if (initenv_(nullptr, nullptr) != 0)
        return -1;

    bool tooLong = false;
    const char *confDir = genParams_[kiv::gp::QRM_CONFDIR].value;
    if (confDir != nullptr) {
        readIfThere(std::string(confDir) + "/qrm.task", tooLong);
        const char *name = cluster != nullptr ? cluster : vq_getclustername();
        if (name != nullptr)
            readIfThere(std::string(confDir) + "/qrm.task." + name, tooLong);
    }
    const char *home = osHomeEnvVar_();
    if (home != nullptr)
        readIfThere(std::string(home) + "/.qrmtask", tooLong);

    if (listsLoaded)
        return 0;
    // 69 tells that a path was too long; 9 that the files were absent, unreadable or malformed.
    vqerrno = tooLong ? 69 : 9;
    return -1;
}

// Applies each entry as soon as its line is read, so a later line overrides an earlier one. There
// is no undo: after -1, the entries before the bad line remain in the tables.
int readtaskfile_(const char *path, h_tab_t *localRemoved, h_tab_t *remoteRemoved,
                  h_tab_t *local, h_tab_t *remote, int recordRemovals)
{
    if (path == nullptr || local == nullptr || remote == nullptr
        || (recordRemovals && (localRemoved == nullptr || remoteRemoved == nullptr))) {
        vqerrno = 3;
        return -1;
    }
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path, "r"), fclose);
    if (f == nullptr) {
        vqerrno = 69;
        return -1;
    }
    Section section = Section::None;
    for (char *line; (line = getNextLine_(f.get(), 1)) != nullptr;) {
        char *cursor = line;
        if (section == Section::None) {
            const char *word = getNextWord_(&cursor);
            if (word == nullptr || strcasecmp(word, "begin") != 0) {
                vqerrno = 9;
                return -1;
            }
            word = getNextWord_(&cursor);
            if (word != nullptr && strcasecmp(word, "remotetasks") == 0) {
                section = Section::Remote;
            } else if (word != nullptr && strcasecmp(word, "localtasks") == 0) {
                section = Section::Local;
            } else {
                vqerrno = 9;
                return -1;
            }
            continue;
        }
        bool isRemote = section == Section::Remote;
        // Remote values may be quoted, so that a requirement can hold blanks.
        auto next = [&]() -> char * {
            return isRemote ? getNextValueQ_(&cursor, '"', '"') : getNextWord_(&cursor);
        };
        // The first value decides what the line means. "sort", "+sort" and "+ sort" add the task;
        // "-sort" and "- sort" remove it.
        char *value = next();
        if (value == nullptr)
            continue;
        // Tested on the first value only, so a task named end can still be given as "+ end".
        if (strcasecmp(value, "end") == 0) {
            const char *name = getNextWord_(&cursor);
            if (name == nullptr || strcasecmp(name, isRemote ? "remotetasks" : "localtasks") != 0) {
                vqerrno = 21;
                return -1;
            }
            section = Section::None;
            continue;
        }
        bool remove = false;
        const char *task = value;
        if ((value[0] == '+' || value[0] == '-') && value[1] == '\0') {
            remove = value[0] == '-';
            task = next();
            if (task == nullptr) {
                vqerrno = 21;
                return -1;
            }
        } else if (value[0] == '+' || value[0] == '-') {
            remove = value[0] == '-';
            task = value + 1;
        }
        h_tab_t *table = isRemote ? remote : local;
        if (remove) {
            // A delete normally fails because the table has no such name. Recording the name then
            // lets writetaskfile_ put it out again as a "- " line; without recordRemovals it is
            // passed over with no error.
            if (deletetask_(task, table) != 0 && recordRemovals
                && inserttask_(task, isRemote ? remoteRemoved : localRemoved) != 0)
                return -1;
        } else if (inserttask_(task, table) != 0) {
            return -1;
        }
    }
    if (section != Section::None) {
        vqerrno = 9;
        return -1;
    }
    return 0;
}

int writetaskfile_(const char *path, h_tab_t *localRemoved, h_tab_t *remoteRemoved,
                   h_tab_t *local, h_tab_t *remote)
{
    if (path == nullptr) {
        vqerrno = 69;
        return -1;
    }
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        vqerrno = 69;
        return -1;
    }
    // Each table is printed before the next one is listed, because listtask_ frees the previous
    // listing.
    auto section = [f](h_tab_t *table, const char *format) {
        char **list = nullptr;
        int n = table != nullptr ? listtask_(&list, table, 1) : 0;
        for (int i = 0; i < n && list[i] != nullptr; i++)
            fprintf(f, format, list[i]);
    };
    fputs("Begin LocalTasks\n", f);
    section(local, "+ %s\n");
    section(localRemoved, "- %s\n");
    fputs("End LocalTasks\n\n", f);
    fputs("Begin RemoteTasks\n", f);
    // Quoted so that a requirement with blanks is read back as one value.
    section(remote, "+ \"%s\"\n");
    section(remoteRemoved, "- %s\n");
    fputs("End RemoteTasks\n\n", f);
    // A full disk shows only at the flush: the write failed then, not succeeded.
    bool failed = ferror(f) != 0;
    // fclose stands first in the test so that the file is closed even after an earlier write
    // error.
    if (fclose(f) != 0 || failed) {
        vqerrno = 69;
        return -1;
    }
    return 0;
}

int vq_insertrtask(const char *task)
{
    if (!ensureLoaded(nullptr))
        return -1;
    if (task == nullptr) {
        vqerrno = 3;
        return -1;
    }
    // The requirement is checked before the table is touched, so a refused one leaves an existing
    // entry as it was. Local tasks get no such check.
    const char *sep = strchr(task, separator());
    if (sep != nullptr && expSyntax_(sep + 1) != 0)
        return -1;
    return inserttask_(task, &remoteTab);
}

int vq_insertltask(const char *task)
{
    if (!ensureLoaded(nullptr))
        return -1;
    return inserttask_(task, &localTab);
}

int vq_deletertask(const char *task)
{
    if (!ensureLoaded(nullptr))
        return -1;
    return deletetask_(task, &remoteTab);
}

int vq_deleteltask(const char *task)
{
    if (!ensureLoaded(nullptr))
        return -1;
    return deletetask_(task, &localTab);
}

int vq_listrtask(char ***list, int sorted)
{
    if (!ensureLoaded(nullptr))
        return -1;
    return listtask_(list, &remoteTab, sorted);
}

int vq_listltask(char ***list, int sorted)
{
    if (!ensureLoaded(nullptr))
        return -1;
    return listtask_(list, &localTab, sorted);
}

// Mode 2 accepts every command that is not in the local table; other modes need an entry in the
// remote table. For a sort found in neither, mode 2 gives 1 and mode 1 gives 0.
int vq_eligible_wrap(const char *command, char **resreq, const char *cluster, int mode)
{
    // A text passed in is emptied and kept. Only a null *resreq receives a heap copy of the
    // requirement, which the caller frees.
    if (resreq != nullptr && *resreq != nullptr)
        (*resreq)[0] = '\0';
    if (!ensureLoaded(cluster))
        return 0;
    // Cleared after the load, so that a 0 returned from here on can be told from a failed load.
    vqerrno = 0;
    if (command == nullptr)
        return 0;
    // With the default separator a stored name cannot hold a slash, so /usr/bin/sort is looked up
    // as sort. With QRM_TRS set, the command is looked up as given.
    if (getenv("QRM_TRS") == nullptr) {
        const char *slash = hqy_strrchr(command, '/');
        if (slash != nullptr)
            command = slash + 1;
    }
    if (mode == 2 && h_getEnt_(&localTab, command) != nullptr)
        return 0;
    h_ent_t *e = h_getEnt_(&remoteTab, command);
    if (e != nullptr && e->data != nullptr && resreq != nullptr && *resreq == nullptr)
        *resreq = putstr_(static_cast<const char *>(e->data));
    if (mode == 2)
        return 1;
    return e != nullptr ? 1 : 0;
}

int vq_eligible(const char *command, char **resreq, int mode)
{
    return vq_eligible_wrap(command, resreq, nullptr, mode);
}

// Null also for an eligible command that has no requirement. A returned text belongs to the
// caller.
char *vq_resreq(const char *command)
{
    char *resreq = nullptr;
    if (vq_eligible(command, &resreq, 1) == 1)
        return resreq;
    free(resreq);
    return nullptr;
}

int cleanupTaskTabs(void)
{
    releaseTable(&remoteTab);
    releaseTable(&localTab);
    releaseList();
    // Makes the next vq_ call read the files again.
    listsLoaded = false;
    return 0;
}

int inserttask_(const char *task, h_tab_t *table)
{
    if (task == nullptr || table == nullptr) {
        vqerrno = 3;
        return -1;
    }
    TaskText t;
    if (!t.split(task))
        return -1;
    if (table->buckets == nullptr)
        h_initTab_(table, 0);
    char *resreq = nullptr;
    // Copied before the entry is added, so that a memory failure here leaves the table's entries
    // unchanged.
    if (t.resreq != nullptr && (resreq = putstr_(t.resreq)) == nullptr) {
        vqerrno = 23;
        return -1;
    }
    h_ent_t *e = h_addEnt_(table, t.name, nullptr);
    if (e == nullptr) {
        free(resreq);
        vqerrno = 23;
        return -1;
    }
    // Replaces the requirement of a task already present: inserting plain "sort" after
    // "sort/mem>10" leaves sort with none.
    free(e->data);
    e->data = resreq;
    return 0;
}

int deletetask_(const char *task, h_tab_t *table)
{
    TaskText t;
    if (task == nullptr || table == nullptr) {
        vqerrno = 3;
        return -1;
    }
    if (!t.split(task))
        return -1;
    // Only the name counts: "sort/mem>10" deletes sort whatever requirement is stored.
    h_ent_t *e = h_getEnt_(table, t.name);
    if (e == nullptr) {
        vqerrno = 3;
        return -1;
    }
    h_delEnt_(table, e);
    return 0;
}

int listtask_(char ***list, h_tab_t *table, int sorted)
{
    // Returns before the release, so for an empty table the earlier listing survives and *list is
    // not set; callers must go by the count.
    if (list == nullptr || table == nullptr || table->buckets == nullptr || table->count == 0)
        return 0;
    releaseList();
    int count = table->count;
    // The extra zeroed element ends the list, and the zeroed rest lets releaseList stop correctly
    // after a partial fill.
    taskList = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    int size = 8192;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (taskList == nullptr || buf == nullptr) {
        free(buf);
        releaseList();
        *list = nullptr;
        return 0;
    }
    const char sep[2] = {separator(), '\0'};
    int made = 0;
    h_cursor_t cursor;
    for (h_ent_t *e = h_firstEnt_(table, &cursor); e != nullptr && made < count;
         e = h_nextEnt_(&cursor)) {
        int pos = 0;
        buf[0] = '\0';
        bool ok = safeCopyStr(&buf, &size, &pos, e->key) >= 0;
        if (ok && e->data != nullptr)
            ok = safeCopyStr(&buf, &size, &pos, sep) >= 0
                && safeCopyStr(&buf, &size, &pos, static_cast<const char *>(e->data)) >= 0;
        char *text = ok ? putstr_(buf) : nullptr;
        if (text == nullptr) {
            free(buf);
            *list = taskList;
            return 0;
        }
        taskList[made++] = text;
    }
    free(buf);
    if (sorted)
        qsort(taskList, static_cast<size_t>(made), sizeof(char *), tcomp_);
    *list = taskList;
    return count;
}

// Appends at *pos and returns the length added, 0 for a null text. When growing fails, the buffer
// is freed and *buf becomes null, so the caller's own free does nothing.
int safeCopyStr(char **buf, int *size, int *pos, const char *text)
{
    if (text == nullptr)
        return 0;
    if (buf == nullptr || size == nullptr || pos == nullptr || *buf == nullptr)
        return -1;
    int len = static_cast<int>(strlen(text));
    // The 1 is for the closing zero. With size 8192, position 8000 and a text of 500, 8501 bytes
    // are needed and the buffer grows to 500 + 16384 = 16884.
    if (*pos + len + 1 > *size) {
        int grown = len + 2 * *size;
        char *bigger = static_cast<char *>(realloc(*buf, static_cast<size_t>(grown)));
        if (bigger == nullptr) {
            free(*buf);
            *buf = nullptr;
            return -1;
        }
        *buf = bigger;
        *size = grown;
    }
    memcpy(*buf + *pos, text, static_cast<size_t>(len) + 1);
    *pos += len;
    return len;
}

// qsort passes pointers to the elements, which are themselves pointers, hence the double step. The
// order is by byte value.
int tcomp_(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

}  // extern "C"
