// Status directory, status files and their records, the snapshots that rewrite the
// files from a writer thread, and the read-back at start-up.
//
// The status directory and its object directories hold the lock and every record, so
// an existing one is used only when it belongs to the daemon's effective user and
// nobody else may write into it. A status file is always rewritten whole: a fresh
// "status.tmp" (never through a link or anything but a regular file) is written,
// synced and renamed over "status".
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/model/wubservice.h"
#include "controller/server/wub.h"
#include "controller/server/wubstat.h"
#include "foundation/clock.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"

namespace {

// Three kinds of records (host, service, instance) are copied out of the live services, written to
// one file per kind and read back at start-up. The snapshot functions build a list of records on
// the calling thread, handOver parks it in gsnapshot under snapshotLock, and snapshotWorker takes
// the whole set and writes it through writeKind. Because the records own copies of their strings,
// the writer does not touch the services. The recover functions run the other way, from file lines
// to service fields, by way of recoverKind. stat_init sets the order: directories, lock, recovery,
// writer thread, first snapshots.
constexpr int kStatusVersion = 4;
// Size of the path buffer in stat_init with the terminating zero included, so the longest accepted
// path has 1023 characters.
constexpr int kPathMax = 1024;

// Heap string, null until stat_init has accepted the directory and again after resetStatus.
// getstatusdir hands out this very pointer, so it must not be kept across either call.
char *statusdir = nullptr;

// One record kind: its directory and file names (all null when the kind is off).
struct Kind {
    char *dir = nullptr;
    char *file = nullptr;
    char *tmp = nullptr;
};
// The writer thread reads these paths without a lock. stat_init fills them before it starts the
// writer, and resetStatus joins the writer before it frees them.
Kind hostKind, serviceKind, instanceKind;

// One pending list per kind, null where nothing new was handed over. The set owns its lists and
// they own their records; whoever takes it out of gsnapshot must free it or give the lists back.
struct Snapshot {
    link_t *host;
    link_t *service;
    link_t *instance;
};

// Guards the pending set. The worker releases it before it writes a file, so a hand-over does not
// wait for the disk.
pthread_mutex_t snapshotLock = PTHREAD_MUTEX_INITIALIZER;
Snapshot *gsnapshot = nullptr;
// Set here to 0 when there is no writer, 1 while one runs and 3 to ask it to stop after one more
// round.
int snapshotState = 0;
sem_t snapshotEvent;
pthread_t snapshotThread;

using kiv::model::copyOf;

// The directory may hold the daemon's records: a real directory (not a link) of the
// effective user that group and others cannot write into.
bool ownedDir(const char *path)
{
    // With lstat a symbolic link fails the directory test instead of being followed to its target.
    // A mode of 0755 passes, 0775 fails on the group's write bit.
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
           && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True means the path must not be used, the reverse of ownedDir. A path that cannot be examined at
// all is refused as well.
bool refuseForeignDir(const char *path)
{
    if (ownedDir(path))
        return false;
    dak_syslog(3, "%s: %s must be a directory of this user, not writable by others", "stat_init", path);
    return true;
}

// Leaves the kind in its off state, which takeSnapshot and recoverKind recognise by the null dir.
// The null pointers also let a second call pass without effect.
void freeKind(Kind &k)
{
    std::free(k.dir);
    std::free(k.file);
    std::free(k.tmp);
    k = Kind{};
}

// The two extra bytes are for the slash and the terminating zero: /a and status need 2 + 6 + 2 =
// 10. The caller frees the result, and null means there was no memory.
char *joined(const char *dir, const char *name)
{
    size_t size = std::strlen(dir) + std::strlen(name) + 2;
    auto *p = static_cast<char *>(std::malloc(size));
    if (p != nullptr)
        std::snprintf(p, size, "%s/%s", dir, name);
    return p;
}

// Makes one kind's directory and names. A kind that cannot be had is only left off;
// false when a link or a directory of someone else stands there (start-up fails).
bool makeKind(Kind &k, const char *name)
{
    freeKind(k);
    std::string path = std::string(statusdir) + "/" + name;
    struct stat st;
    // A link is caught before stat_mkobjdir, which would merely report it as not being a
    // directory, and the kind would be left off. Here it makes the start-up fail.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return !refuseForeignDir(path.c_str());
    k.dir = stat_mkobjdir(name);
    if (k.dir == nullptr)
        return true;
    // stat_mkobjdir also accepts a directory that was there before, so owner and mode still have
    // to be tested.
    if (refuseForeignDir(k.dir)) {
        freeKind(k);
        return false;
    }
    k.file = joined(k.dir, "status");
    k.tmp = joined(k.dir, "status.tmp");
    // Both names or none: the writer needs the temporary name and the final one together, so a
    // kind with just one of them is switched off.
    if (k.file == nullptr || k.tmp == nullptr)
        freeKind(k);
    return true;
}

// ---- Record lines ---------------------------------------------------------------------

// The next record line (comment lines skipped) or null with the library error set.
char *nextRecordLine(DLogHandle *h)
{
    for (;;) {
        char *line = dak_readlogline(h);
        if (line == nullptr || line[0] != '#')
            return line;
    }
}

// Reads the quoted field at *cursor into *out: 0, or 33 / 2.
int quoted(char **cursor, char *buffer, char **out)
{
    *out = dak_extractQStr(cursor, buffer);
    if (*out != nullptr)
        return 0;
    // recoverKind skips a line that gives 33 but stops at other read errors, so code 2 must not be
    // folded into the format error.
    return dak_errno == 2 ? 2 : 33;
}

int endLine(DLogHandle *h)
{
    return std::fputc('\n', h->fp) == EOF ? 31 : 0;
}

// Joins the writer's result and the reason in dak_errno into one code, so that the record writers
// can chain their fields and stop at the first failure.
int qstr(DLogHandle *h, const char *s)
{
    return dak_writeQStr(h, s) == 0 ? 0 : dak_errno;
}

// Reads one record with parse(cursor, buffer) into a zeroed record; the shared frame of
// the three readers: end of file, comment lines, the scratch buffer, emptying on
// failure.
template <class Rec, class Parse, class Clear>
int readRecord(DLogHandle *h, Rec *r, Parse parse, Clear clear)
{
    if (h == nullptr || r == nullptr)
        return 1;
    // Zeroed before the first field is read, so that clearing after a failed parse meets null in
    // the strings that were not reached.
    std::memset(r, 0, sizeof *r);
    char *line = nextRecordLine(h);
    // No line and no library error means the end of the file, reported as 34, which recoverKind
    // takes as the normal end of its loop.
    if (line == nullptr)
        return dak_errno != 0 ? dak_errno : 34;
    // Scratch space for the quoted fields, as large as the line with its terminator, since a field
    // cannot be longer than the line it stands in.
    std::string buffer(std::strlen(line) + 1, '\0');
    char *cursor = line;
    int rc = parse(&cursor, buffer.data());
    if (rc != 0)
        clear(r);
    return rc;
}

// ---- Snapshots ------------------------------------------------------------------------

template <class F>
void forEachService(F f)
{
    // Without wub nothing is visited, and takeSnapshot is then left with an empty list. In the
    // walk below f must not unlink or free the service it is given, because its forw pointer is
    // read after the call.
    if (wub == nullptr)
        return;
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
         s = s->forw)
        f(s);
}

// Borrowed from the service's context, and null when there is none. The records store a copy,
// because they may be written after the service has changed or gone.
const char *serviceName(wub_service_t *s)
{
    return s->context != nullptr ? s->context->ServiceName : nullptr;
}

// Clears the strings and then frees the record itself, as the lists need. The clear functions
// alone leave the record in place, which lets recoverKind use them on a record on the stack.
void freeHostRec(void *r)
{
    clearHostStatRecord(static_cast<HostStatRecord *>(r));
    std::free(r);
}
void freeServiceRec(void *r)
{
    clearServiceUpdateRecord(static_cast<ServiceUpdateRecord *>(r));
    std::free(r);
}
void freeInstanceRec(void *r)
{
    clearServiceInstanceUsageRecord(static_cast<ServiceInstanceUsageRecord *>(r));
    std::free(r);
}

// Frees the lists still in the set, so a list that was given away must be set to null in it
// beforehand, as the worker does.
void freeSnapshot(Snapshot *s)
{
    if (s == nullptr)
        return;
    freeLink(s->host, freeHostRec);
    freeLink(s->service, freeServiceRec);
    freeLink(s->instance, freeInstanceRec);
    std::free(s);
}

// Hands a new list over: it replaces an unwritten list of its kind.
void handOver(link_t *Snapshot::*kind, link_t *records, void (*freeRec)(void *))
{
    // Ownership of the records passes to this function in every outcome: they end up in the
    // pending set or are freed.
    pthread_mutex_lock(&snapshotLock);
    if (gsnapshot == nullptr)
        gsnapshot = static_cast<Snapshot *>(std::calloc(1, sizeof(Snapshot)));
    if (gsnapshot == nullptr) {
        pthread_mutex_unlock(&snapshotLock);
        freeLink(records, freeRec);
        return;
    }
    // The older list is still in the set, so the worker has not taken it and it can be freed here.
    // The worker detaches the set under this same lock.
    freeLink(gsnapshot->*kind, freeRec);
    gsnapshot->*kind = records;
    pthread_mutex_unlock(&snapshotLock);
    // Signalled after the unlock, so that the woken worker does not run straight into a lock that
    // is still held.
    notifySnapshot();
}

// Puts a list the writer could not write back as pending, unless a newer one of its
// kind arrived meanwhile; it is retried at the next hand-over.
void keepPending(link_t *Snapshot::*kind, link_t *records, void (*freeRec)(void *))
{
    pthread_mutex_lock(&snapshotLock);
    if (gsnapshot == nullptr)
        gsnapshot = static_cast<Snapshot *>(std::calloc(1, sizeof(Snapshot)));
    // Say list A could not be written while list B of the same kind was handed over: B stays
    // pending and A is freed below. If nothing arrived, A goes back into the set and records
    // becomes null, so the free does not take it away again.
    if (gsnapshot != nullptr && gsnapshot->*kind == nullptr) {
        gsnapshot->*kind = records;
        records = nullptr;
    }
    pthread_mutex_unlock(&snapshotLock);
    freeLink(records, freeRec);
}

// Builds one kind's list through fill(service, queue) and hands it over.
template <class Fill>
void takeSnapshot(const Kind &k, link_t *Snapshot::*kind, void (*freeRec)(void *), const char *fn, Fill fill)
{
    if (k.dir == nullptr)
        return;
    link_t *q = initLink();
    bool ok = q != nullptr;
    // The walk cannot be broken off from inside, so after a failure the flag makes it pass over
    // the remaining services.
    forEachService([&](wub_service_t *s) {
        if (ok)
            ok = fill(s, q);
    });
    // A partly filled list is thrown away. Written out, it would replace the status file with one
    // that lacks services.
    if (!ok) {
        dak_syslog(3, "%s: failed to allocate memory, %m", fn);
        freeLink(q, freeRec);
        return;
    }
    handOver(kind, q, freeRec);
}

// Writes one kind: a new temporary file, one line per record, flushed, synced and
// renamed over the status file. Texts are the kind's failure messages.
struct WriteTexts {
    const char *fn;
    const char *create;
    const char *record;
    const char *sync;
    const char *close;
    // Takes four strings: function, temporary path, target path and error text. The other formats
    // take the function and the temporary path.
    const char *rename;
};

// The target path is not written to directly, so a failure before the rename leaves the old status
// file as it was and returns -1. The records are read but not freed, which lets the worker put
// them back as pending.
template <class Rec, class Write>
int writeKind(link_t *records, const char *tmpPath, const char *path, const WriteTexts &t, Write write)
{
    dak_syslog(7, "%s: entering ...", t.fn);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // Holds SIGCHLD back in this thread, so that its handler does not run here in the middle of
    // the file work. The former mask is put back at the end, after failures too.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    DLogHandle *h = nullptr;
    int rc = mkstatusfile(tmpPath, &h, nullptr);
    // Tells whether the temporary file is this call's to remove. When mkstatusfile fails it has
    // done its own clean-up, and something that is not a regular file may stand under the name and
    // has to stay.
    bool made = rc == 0;
    int result = -1;
    if (rc != 0) {
        dak_logerr(3, rc, t.create, t.fn, tmpPath);
    } else {
        link_t *cursor = nullptr;
        traverseInit(records, &cursor);
        bool ok = true;
        while (void *r = traverseLink(&cursor)) {
            if ((rc = write(h, static_cast<Rec *>(r))) != 0) {
                dak_logerr(3, rc, t.record, t.fn, tmpPath);
                ok = false;
                break;
            }
        }
        // fflush passes the buffered lines to the system and fsync sends them to the disk. This
        // has to come before the rename, or a crash could leave the new file without its contents
        // after the old one is gone.
        if (ok && (std::fflush(h->fp) != 0 || fsync(fileno(h->fp)) != 0)) {
            dak_syslog(3, t.sync, t.fn, tmpPath);
            ok = false;
        }
        // The file is closed even after an error, but the result is reported just when all went
        // well before, so the log shows the first failure. A late write error can still surface
        // here and stops the rename.
        int closed = dak_closedlog(h);
        h = nullptr;
        if (ok && closed != 0) {
            dak_syslog(3, t.close, t.fn, tmpPath);
            ok = false;
        }
        if (ok) {
            struct stat st;
            // A reported failure still counts as success when the temporary file no longer exists,
            // which is taken as a sign that the rename went through.
            if (saferename(tmpPath, path) == 0 || (lstat(tmpPath, &st) != 0 && errno == ENOENT)) {
                result = 0;
                // The temporary name is gone, so the clean-up at the end has nothing to unlink.
                made = false;
            } else {
                dak_syslog(3, t.rename, t.fn, tmpPath, path, std::strerror(errno));
            }
        }
    }
    if (h != nullptr)
        dak_closedlog(h);
    if (result != 0 && made)
        unlink(tmpPath);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// Runs until it sees state 3. Writing happens outside the lock on a set that belongs to this
// thread alone, so new lists can be handed over at the same time.
void *snapshotWorker(void *)
{
    for (;;) {
        dak_event_wait(&snapshotEvent);
        pthread_mutex_lock(&snapshotLock);
        // The set and the state are taken under one lock. Lists handed over before the stop was
        // asked for are therefore written in the same round that ends the thread.
        Snapshot *s = gsnapshot;
        gsnapshot = nullptr;
        int state = snapshotState;
        pthread_mutex_unlock(&snapshotLock);
        if (s != nullptr) {
            // The kinds are judged one by one: a host list that cannot be written goes back as
            // pending, while the other two still get their turn.
            if (s->host != nullptr && write_hoststat_snapshot(s->host, hostKind.tmp, hostKind.file) != 0) {
                keepPending(&Snapshot::host, s->host, freeHostRec);
                // keepPending owns the list now. Without the null, freeSnapshot would free it
                // again, possibly while it is pending.
                s->host = nullptr;
            }
            if (s->service != nullptr
                && write_serviceupdate_snapshot(s->service, serviceKind.tmp, serviceKind.file) != 0) {
                keepPending(&Snapshot::service, s->service, freeServiceRec);
                s->service = nullptr;
            }
            if (s->instance != nullptr
                && write_serviceInstanceUsage_snapshot(s->instance, instanceKind.tmp, instanceKind.file) != 0) {
                keepPending(&Snapshot::instance, s->instance, freeInstanceRec);
                s->instance = nullptr;
            }
            freeSnapshot(s);
        }
        // Tested after the writing, with the state read together with the set. A list put back in
        // this last round stays in gsnapshot, where resetStatus frees it or a later writer finds
        // it.
        if (state == 3)
            return nullptr;
    }
}

// Reads back one kind: open, then every record through recover.
struct RecoverTexts {
    const char *fn;
    const char *missing;
    const char *open;
    // Takes function, line number, file and error text. The failed and unrestored formats take the
    // first three, missing and open just the function and the file.
    const char *bad;
    const char *failed;
    const char *unrestored;
};

// Errors are handled by their reach: a malformed line costs one record, another read error ends
// the loop and keeps what was restored, and both still give 0. The result is -1 when the file
// exists but cannot be opened or has a bad header.
template <class Rec, class Read, class Restore, class Clear>
int recoverKind(const Kind &k, const RecoverTexts &t, Read read, Restore restore, Clear clear)
{
    if (k.dir == nullptr)
        return 0;
    DLogHandle *h = nullptr;
    int when = 0;
    int rc = openstatusfile(k.file, &h, &when, nullptr);
    if (rc != 0) {
        // The ordinary case of a first start, when no status file has been written yet: nothing to
        // restore and no error.
        if (rc == 31 && errno == ENOENT) {
            dak_syslog(7, t.missing, t.fn, k.file);
            return 0;
        }
        dak_logerr(3, rc, t.open, t.fn, k.file);
        return -1;
    }
    for (;;) {
        Rec r{};
        rc = read(h, &r);
        if (rc == 34)
            break;
        // readRecord has already emptied a record it could not parse, so the next round can begin
        // without a clear.
        if (rc == 33) {
            dak_syslog(4, t.bad, t.fn, h->lineNum, k.file, dak_strerror(33));
            continue;
        }
        // Other errors do not belong to a single line and could come back on each further read, so
        // the loop ends instead of trying the next record.
        if (rc != 0) {
            dak_logerr(3, rc, t.failed, t.fn, h->lineNum, k.file);
            break;
        }
        if (restore(&r) != 0)
            dak_syslog(4, t.unrestored, t.fn, h->lineNum, k.file);
        // The restore functions copy the strings they keep, so the record is cleared whether it
        // was accepted or not.
        clear(&r);
    }
    dak_closedlog(h);
    return 0;
}

// Ties a record to a service that exists now. If the service has gone since the file was written,
// null makes the restore function return -1 and the record is not taken over.
wub_service_t *recoveredService(const char *fn, const char *name)
{
    wub_service_t *s = name != nullptr ? getService(name) : nullptr;
    if (s == nullptr)
        dak_syslog(4, "%s: the service %s has been removed", fn, name != nullptr ? name : "");
    return s;
}

}  // namespace

namespace kiv::server {

// The order matters: the writer is joined first, because it uses the paths and the pending set
// that are freed next. The lock is released while statusdir is still set.
void resetStatus()
{
    snapshot_finalize();
    freeSnapshot(gsnapshot);
    gsnapshot = nullptr;
    releaselock();
    resetLock();
    std::free(statusdir);
    statusdir = nullptr;
    freeKind(hostKind);
    freeKind(serviceKind);
    freeKind(instanceKind);
}

}  // namespace kiv::server

extern "C" {

const char *getstatusdir(void)
{
    return statusdir;
}

// Returns the path as a heap string for the caller to free, for a new directory as well as for an
// existing one. Owner and mode are not tested here; makeKind does that afterwards.
char *stat_mkobjdir(const char *name)
{
    static const char *fn = "mkobjdir";
    if (statusdir == nullptr || name == nullptr)
        return nullptr;
    char *path = joined(statusdir, name);
    if (path == nullptr) {
        dak_syslog(3, "%s: calloc() failed (%m)", fn);
        return nullptr;
    }
    struct stat st;
    if (mkdir(path, 0755) == 0) {
        chmod(path, 0755);  // whatever the umask
    } else {
        // EEXIST is the normal case on each start after the first. lstat then tells what stands
        // there, and a link does not count as a directory.
        if (errno != EEXIST || lstat(path, &st) != 0) {
            dak_syslog(3, "        %s: failed to create directory %s for persistence object %s (%m)", fn, path, name);
            std::free(path);
            return nullptr;
        }
        if (!S_ISDIR(st.st_mode)) {
            dak_syslog(3, "%s: %s exists, but is not a directory", fn, path);
            std::free(path);
            return nullptr;
        }
    }
    return path;
}

// Without a configured work directory it returns 0 and sets nothing up. Otherwise the old files
// have to be recovered before the first snapshots, which would replace them with the state of a
// fresh start.
int stat_init(void)
{
    static const char *fn = "stat_init";
    if (wub == nullptr || wub->WUB_WORKDIR == nullptr || wub->WUB_WORKDIR[0] == '\0')
        return 0;
    const char *work = wub->WUB_WORKDIR;
    struct stat st;
    if (mkdir(work, 0755) != 0) {
        if (errno != EEXIST) {
            dak_syslog(3, "        %s: Failed to create WUB work directory %s (%m). Fatal error.         Change the WUB_WORKDIR setting in the kivsc_conf.xml file, or check that         the directory is accessible.",
                       fn, work);
            return -1;
        }
        // stat follows links, so the work directory may be a link to a directory. The kivsc
        // directory below it is examined with lstat and may not.
        if (stat(work, &st) != 0) {
            dak_syslog(3, "            %s: Failed to create WUB work directory %s (%m). Fatal error.             Change the WUB_WORKDIR setting in the kivsc_conf.xml file, or check that             the directory is accessible.",
                       fn, work);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            dak_syslog(3, "                %s: %s exists, but is not a directory", fn, work);
            return -1;
        }
    }
    // The 2 covers the slash and the terminating zero. With the 5 characters of kivsc, a work
    // directory of 1017 characters just fits: 1017 + 5 + 2 = 1024.
    if (std::strlen(work) + std::strlen("kivsc") + 2 > static_cast<size_t>(kPathMax)) {
        dak_syslog(3, "%s: length of working directory path is too long, must be within %d characters", fn,
                   kPathMax - 1);
        return -1;
    }
    char path[kPathMax];
    std::snprintf(path, sizeof path, "%s/%s", work, "kivsc");
    if (lstat(path, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            dak_syslog(3, "%s: %s exists, but is not a directory", fn, path);
            return -1;
        }
    } else if (mkdir(path, 0755) != 0) {
        dak_syslog(3, "%s: Failed to create WUB work directory %s (%m). Fatal error. Change the WUB_WORKDIR setting in kivsc_conf.xml file or check that the directory is accessible.",
                   fn, path);
        return -1;
    } else {
        chmod(path, 0755);  // whatever the umask
    }
    // Tested for a new directory and an existing one alike, before anything below it is created or
    // read.
    if (refuseForeignDir(path))
        return -1;
    std::free(statusdir);
    statusdir = strdup(path);
    if (statusdir == nullptr) {
        dak_syslog(3, "%s: strdup() failed (%m)", fn);
        return -1;
    }
    if (!makeKind(hostKind, "host") || !makeKind(serviceKind, "service")
        || !makeKind(instanceKind, "serviceinstance"))
        return -1;
    // Status files are neither read nor rewritten until the lock is held.
    if (getlock() != 0)
        return -1;
    // The three results are not tested: a status file that cannot be recovered does not stop the
    // start, and the services keep the state they have.
    hoststat_recover();
    serviceupdate_recover();
    serviceInstanceUsage_recover();
    // Started after the recovery, so that the writer cannot replace a file that is still being
    // read back.
    if (startSnapshotThread() != 0)
        return -1;
    // Writes host and service files anew from the recovered state. The instance file has no part
    // in this first round.
    host_stat_snapshot();
    service_stat_snapshot();
    return 0;
}

// Creates the file, writes the header line and returns an open handle for the records. On failure
// the handle is null, and a file this call created is removed again.
int mkstatusfile(const char *path, DLogHandle **handle, const char *text)
{
    if (path == nullptr || handle == nullptr)
        return 1;
    *handle = nullptr;
    // A regular file left by a crash is replaced; anything else stays as it is and the
    // write fails.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            // lstat has succeeded, so errno is set by hand to give code 31 a matching system
            // error.
            errno = EEXIST;
            return 31;
        }
        unlink(path);
    }
    // O_EXCL makes the open fail if something has appeared under the name since the unlink, and
    // O_NOFOLLOW refuses a link there, so the descriptor belongs to a file made by this call.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return 31;
    // Gives the file mode 0644 even when the umask has taken bits away at creation.
    fchmod(fd, 0644);
    close(fd);
    DLogHandle *h = dak_opendlog(path, "w", 0);
    if (h == nullptr) {
        // Removing the file can overwrite errno, so the cause is kept and put back for the
        // caller's message.
        int e = errno;
        unlink(path);
        errno = e;
        return dak_errno;
    }
    int when = static_cast<int>(kiv::clockNow());
    // The header holds the version and the time, as in #4 1700000000. parseStatusFile reads both
    // back and returns an added text, with its leading blank, through rest.
    bool ok = std::fprintf(h->fp, "#%d %d", kStatusVersion, when) >= 0;
    if (ok && text != nullptr)
        ok = std::fprintf(h->fp, " %s", text) >= 0;
    ok = ok && std::fputc('\n', h->fp) != EOF;
    if (!ok) {
        int e = errno;
        dak_closedlog(h);
        unlink(path);
        errno = e;
        return 31;
    }
    *handle = h;
    return 0;
}

// Closes the handle itself when the header is bad, so a caller must not use or close it after such
// a failure. On success it stays open behind the header.
int parseStatusFile(DLogHandle *h, int *time, char **rest)
{
    static const char *fn = "parseStatusFile";
    if (h == nullptr)
        return 1;
    char *line = dak_readlogline(h);
    if (line == nullptr || line[0] == '\0') {
        dak_syslog(3, "%s: header of status file %s is empty", fn, h->name);
        dak_closedlog(h);
        return 33;
    }
    int version = 0, when = 0, used = 0;
    // The %n is not counted in the result, so 2 means that both numbers were read. For #4
    // 1700000000 abc the scan starts at the 4 and used becomes 12, which puts rest on the blank
    // before abc.
    if (line[0] != '#' || std::sscanf(line + 1, "%d%d%n", &version, &when, &used) != 2) {
        dak_syslog(3, "%s: incorrect status file header in status file %s", fn, h->name);
        dak_closedlog(h);
        return 33;
    }
    // The version is recorded in the handle and not compared, so no version is refused here.
    h->version = version;
    if (time != nullptr)
        *time = when;
    // Points into the line just read and is not a copy, so it lasts no longer than that line.
    if (rest != nullptr)
        *rest = line + 1 + used;
    return 0;
}

int openstatusfile(const char *path, DLogHandle **handle, int *time, char **rest)
{
    if (path == nullptr || handle == nullptr)
        return 1;
    *handle = nullptr;
    DLogHandle *h = dak_opendlog(path, "r", 0);
    // errno is left as the open set it, because recoverKind looks at it to tell a missing file
    // from other failures.
    if (h == nullptr)
        return dak_errno;
    int rc = parseStatusFile(h, time, rest);
    if (rc == 0)
        *handle = h;
    return rc;
}

// The order of the fields is the file format and must match readHostStatRecord: three quoted
// strings, five numbers, one quoted string, all on one line.
int writeHostStatRecord(DLogHandle *h, HostStatRecord *r)
{
    if (h == nullptr || r == nullptr)
        return 1;
    int rc;
    if ((rc = qstr(h, r->serviceName)) != 0 || (rc = qstr(h, r->hostName)) != 0 || (rc = qstr(h, r->hostType)) != 0)
        return rc;
    if (std::fprintf(h->fp, " %d %d %d %d %d", r->updateTime, r->cleanupState, r->cleanupRequestTime,
                     r->secondTime, r->blockedInSupervisor) < 0)
        return 31;
    if ((rc = qstr(h, r->cleanupContainerId)) != 0)
        return rc;
    return endLine(h);
}

int writeServiceUpdateRecord(DLogHandle *h, ServiceUpdateRecord *r)
{
    if (h == nullptr || r == nullptr)
        return 1;
    if (int rc = qstr(h, r->serviceName); rc != 0)
        return rc;
    if (std::fprintf(h->fp, " %d", r->lastUpdateTime) < 0)
        return 31;
    return endLine(h);
}

// Must match readServiceInstanceUsageRecord: quoted name, index with three totals, quoted
// container id, three last values. The quoted id in the middle is why the numbers are written in
// two parts.
int writeServiceInstanceUsageRecord(DLogHandle *h, ServiceInstanceUsageRecord *r)
{
    if (h == nullptr || r == nullptr)
        return 1;
    if (int rc = qstr(h, r->serviceName); rc != 0)
        return rc;
    if (std::fprintf(h->fp, " %d %ld %ld %ld", r->index, r->usageTimeTotal, r->usageCounter1Total,
                     r->usageCounter2Total) < 0)
        return 31;
    if (int rc = qstr(h, r->lastContainerId); rc != 0)
        return rc;
    if (std::fprintf(h->fp, " %ld %ld %ld", r->usageTimeLast, r->usageCounter1Last, r->usageCounter2Last) < 0)
        return 31;
    return endLine(h);
}

int readHostStatRecord(DLogHandle *h, HostStatRecord *r)
{
    return readRecord(h, r, [r](char **c, char *buf) {
        int rc, n = 0;
        if ((rc = quoted(c, buf, &r->serviceName)) != 0 || (rc = quoted(c, buf, &r->hostName)) != 0
            || (rc = quoted(c, buf, &r->hostType)) != 0)
            return rc;
        // The %n gives the length of the text taken by the five numbers, and the cursor moves on
        // by it to the last quoted field. Fewer than five numbers reject the line with 33.
        if (std::sscanf(*c, "%d%d%d%d%d%n", &r->updateTime, &r->cleanupState, &r->cleanupRequestTime,
                        &r->secondTime, &r->blockedInSupervisor, &n) != 5)
            return 33;
        *c += n;
        // If this last field fails, readRecord frees the three strings read before it.
        return quoted(c, buf, &r->cleanupContainerId);
    }, clearHostStatRecord);
}

int readServiceUpdateRecord(DLogHandle *h, ServiceUpdateRecord *r)
{
    return readRecord(h, r, [r](char **c, char *buf) {
        int n = 0;
        if (int rc = quoted(c, buf, &r->serviceName); rc != 0)
            return rc;
        // One number is enough; text after it on the line is ignored.
        return std::sscanf(*c, "%d%n", &r->lastUpdateTime, &n) == 1 ? 0 : 33;
    }, clearServiceUpdateRecord);
}

int readServiceInstanceUsageRecord(DLogHandle *h, ServiceInstanceUsageRecord *r)
{
    return readRecord(h, r, [r](char **c, char *buf) {
        int n = 0;
        if (int rc = quoted(c, buf, &r->serviceName); rc != 0)
            return rc;
        // The container id follows the fourth number, so the length from %n is needed to step the
        // cursor over this block. The three last values need no such step, as nothing is read
        // after them.
        if (std::sscanf(*c, "%d%ld%ld%ld%n", &r->index, &r->usageTimeTotal, &r->usageCounter1Total,
                        &r->usageCounter2Total, &n) != 4)
            return 33;
        *c += n;
        if (int rc = quoted(c, buf, &r->lastContainerId); rc != 0)
            return rc;
        return std::sscanf(*c, "%ld%ld%ld%n", &r->usageTimeLast, &r->usageCounter1Last, &r->usageCounter2Last,
                           &n) == 3
                   ? 0
                   : 33;
    }, clearServiceInstanceUsageRecord);
}

// Frees the strings and sets them to null but keeps the record and its numbers, so it may be
// called twice on the same record.
void clearHostStatRecord(HostStatRecord *r)
{
    if (r == nullptr)
        return;
    for (char **p : {&r->serviceName, &r->hostName, &r->hostType, &r->cleanupContainerId}) {
        std::free(*p);
        *p = nullptr;
    }
}

void clearServiceUpdateRecord(ServiceUpdateRecord *r)
{
    if (r == nullptr)
        return;
    std::free(r->serviceName);
    r->serviceName = nullptr;
}

void clearServiceInstanceUsageRecord(ServiceInstanceUsageRecord *r)
{
    if (r == nullptr)
        return;
    std::free(r->serviceName);
    std::free(r->lastContainerId);
    r->serviceName = r->lastContainerId = nullptr;
}

// ---- Snapshots ------------------------------------------------------------------------

void host_stat_snapshot(void)
{
    takeSnapshot(hostKind, &Snapshot::host, freeHostRec, "host_stat_snapshot", [](wub_service_t *s, link_t *q) {
        // True means there is nothing to add. Returning false would discard the whole snapshot,
        // with the records of the other services.
        if (s->hostStats == nullptr)
            return true;
        hash_walk_t w;
        hashwalkstart(s->hostStats, &w);
        bool ok = true;
        while (auto *st = static_cast<wub_hostStat_t *>(hashwalk(&w))) {
            auto *r = static_cast<HostStatRecord *>(std::calloc(1, sizeof(HostStatRecord)));
            if (r == nullptr) {
                ok = false;
                // Leaves the loop instead of returning, so that hashwalkend still closes the walk.
                break;
            }
            r->serviceName = copyOf(serviceName(s));
            r->hostName = copyOf(st->host);
            r->hostType = copyOf(st->type);
            // The times are narrowed to int, the type the record and its %d format use.
            r->updateTime = static_cast<int>(st->lastStartTime);
            r->cleanupState = st->cleanupState;
            r->cleanupRequestTime = static_cast<int>(st->cleanupTime);
            r->secondTime = static_cast<int>(st->idleSince);
            // A missing container id becomes an empty string in the record, where the other
            // strings go through copyOf.
            r->cleanupContainerId = strdup(st->cleanupContainerId != nullptr ? st->cleanupContainerId : "");
            r->blockedInSupervisor = st->blocked;
            // The record is not in the list when pushLink fails, so it has to be freed here.
            if (pushLink(q, r) != 0) {
                freeHostRec(r);
                ok = false;
                break;
            }
        }
        hashwalkend(&w);
        return ok;
    });
}

void service_stat_snapshot(void)
{
    takeSnapshot(serviceKind, &Snapshot::service, freeServiceRec, "service_stat_snapshot",
                 [](wub_service_t *s, link_t *q) {
                     // One record for each service with no exceptions, so a written file has as
                     // many record lines as there were services.
                     auto *r = static_cast<ServiceUpdateRecord *>(std::calloc(1, sizeof(ServiceUpdateRecord)));
                     if (r == nullptr)
                         return false;
                     r->serviceName = copyOf(serviceName(s));
                     r->lastUpdateTime = static_cast<int>(s->updateTime);
                     if (pushLink(q, r) != 0) {
                         freeServiceRec(r);
                         return false;
                     }
                     return true;
                 });
}

void serviceInstance_stat_snapshot(void)
{
    takeSnapshot(instanceKind, &Snapshot::instance, freeInstanceRec, "serviceInstance_stat_snapshot",
                 [](wub_service_t *s, link_t *q) {
                     list_t *l = s->siList;
                     // A service without an instance list adds no lines, which is not a failure.
                     if (l == nullptr)
                         return true;
                     for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw);
                          si != reinterpret_cast<wub_serviceInstance_t *>(l); si = si->forw) {
                         auto *r = static_cast<ServiceInstanceUsageRecord *>(
                             std::calloc(1, sizeof(ServiceInstanceUsageRecord)));
                         if (r == nullptr)
                             return false;
                         const wub_instance_rusage &u = si->rusage;
                         r->serviceName = copyOf(serviceName(s));
                         // This number is the key by which recoverServiceInstanceUsage finds the
                         // instance again.
                         r->index = si->seqno;
                         r->usageTimeTotal = static_cast<long>(u.usage.usageTimeTotal);
                         r->usageCounter1Total = static_cast<long>(u.usage.usageCounter1Total);
                         r->usageCounter2Total = static_cast<long>(u.usage.usageCounter2Total);
                         r->lastContainerId = copyOf(u.detail);
                         // The names are shifted by one on the two sides: counter1 is the last
                         // time, counter2 goes to usageCounter1Last and counter3 to
                         // usageCounter2Last. The recovery uses the same mapping in reverse, so
                         // the two must change together.
                         r->usageTimeLast = static_cast<long>(u.counter1);
                         r->usageCounter1Last = static_cast<long>(u.counter2);
                         r->usageCounter2Last = static_cast<long>(u.counter3);
                         if (pushLink(q, r) != 0) {
                             freeInstanceRec(r);
                             return false;
                         }
                     }
                     return true;
                 });
}

// Takes the lock because the worker reads the state in the same locked step as the pending set.
void setSnapshotState(int state)
{
    pthread_mutex_lock(&snapshotLock);
    snapshotState = state;
    pthread_mutex_unlock(&snapshotLock);
}

// Carries no data, so a list must be in the pending set before this is called. In state 0 the
// event may not exist, hence the test.
void notifySnapshot(void)
{
    // Without a writer the list only waits; the next writer takes it.
    if (snapshotState != 0)
        dak_event_trigger(&snapshotEvent);
}

// A writer that has been asked to stop (3) reports 0, just like one that is absent.
int checkSnapshot(void)
{
    return snapshotState == 1 ? 1 : 0;
}

int startSnapshotThread(void)
{
    // The worker waits on the event as its first step, so the event must exist before the thread
    // does.
    dak_event_create(&snapshotEvent);
    setSnapshotState(1);
    if (dak_thread_create(&snapshotThread, snapshotWorker, nullptr) != 0) {
        dak_event_destroy(&snapshotEvent);
        setSnapshotState(0);
        return -1;
    }
    // Lists handed over before the writer existed are written at once.
    pthread_mutex_lock(&snapshotLock);
    bool pending = gsnapshot != nullptr;
    pthread_mutex_unlock(&snapshotLock);
    if (pending)
        notifySnapshot();
    return 0;
}

// State 3 and a wake-up let the worker write what is pending and return. The join waits for that,
// so the event can be destroyed after it. Back at 0, a second call does nothing and a new writer
// can be started. The worker itself must not call this, as it would wait for its own end.
void snapshot_finalize(void)
{
    if (snapshotState == 0)
        return;
    setSnapshotState(3);
    notifySnapshot();
    dak_thread_join(snapshotThread, nullptr);
    dak_event_destroy(&snapshotEvent);
    setSnapshotState(0);
}

int write_hoststat_snapshot(link_t *records, const char *tmpPath, const char *path)
{
    static const WriteTexts t{
        "write_hoststat_snapshot",
        "%s: failed to create host status temporary file %s",
        "    %s: failed to write host stat record to status file %s",
        "%s: failed to copy in-core parts of host stat tmp status file %s to disk (%m)",
        "%s: failed to close host stat tmp status file %s, %m",
        "%s: failed to rename host tmp status file %s to status file %s (%s)"};
    // The list holds untyped pointers, and the template argument fixes the type they are cast to.
    // It must match the kind of the list, since nothing checks it at run time.
    return writeKind<HostStatRecord>(records, tmpPath, path, t, writeHostStatRecord);
}

int write_serviceupdate_snapshot(link_t *records, const char *tmpPath, const char *path)
{
    static const WriteTexts t{
        "write_serviceupdate_snapshot",
        "%s: failed to create service status temporary file %s",
        "    %s: failed to write service update record to status file %s",
        "%s: failed to copy in-core parts of service update tmp status file %s to disk (%m)",
        "%s: failed to close service update tmp status file %s, %m",
        "%s: failed to rename service update tmp status file %s to status file %s (%s)"};
    return writeKind<ServiceUpdateRecord>(records, tmpPath, path, t, writeServiceUpdateRecord);
}

int write_serviceInstanceUsage_snapshot(link_t *records, const char *tmpPath, const char *path)
{
    static const WriteTexts t{
        "write_serviceInstanceUsage_snapshot",
        "%s: failed to create service instance status temporary file %s",
        "    %s: failed to write service instance usage record to status file %s",
        "%s: failed to copy in-core parts of service instance tmp status file %s to disk (%m)",
        "%s: failed to close service instance tmp status file %s, %m",
        "%s: failed to rename service instance tmp status file %s to status file %s (%s)"};
    return writeKind<ServiceInstanceUsageRecord>(records, tmpPath, path, t, writeServiceInstanceUsageRecord);
}

// ---- Recovery -------------------------------------------------------------------------

int hoststat_recover(void)
{
    static const RecoverTexts t{"host_recover",
                                "%s: host status file %s doesn't exist",
                                "%s: failed to open host status file %s",
                                "%s: failed to read host record at line %d of file %s, %s, ignore it",
                                "%s: failed to read host record at line %d of file %s",
                                "%s: failed to recover host record at line %d of file %s, ignore it"};
    // Records are matched to services by name, so the services must be loaded before this runs.
    return recoverKind<HostStatRecord>(hostKind, t, readHostStatRecord, recoverHostStat, clearHostStatRecord);
}

int serviceupdate_recover(void)
{
    static const RecoverTexts t{"service_recover",
                                "%s: service status file %s doesn't exist",
                                "%s: failed to open service status file %s",
                                "%s: failed to read service update record at line %d of file %s, %s, ignore it",
                                "%s: failed to read service update record at line %d of file %s",
                                "%s: failed to recover service update record at line %d of file %s, ignore it"};
    return recoverKind<ServiceUpdateRecord>(serviceKind, t, readServiceUpdateRecord, recoverServiceUpdate,
                                            clearServiceUpdateRecord);
}

int serviceInstanceUsage_recover(void)
{
    static const RecoverTexts t{
        "serviceInstanceUsage_recover",
        "%s: service instance status file %s doesn't exist",
        "%s: failed to open service instance status file %s",
        "%s: failed to read service instance usage record at line %d of file %s, %s, ignore it",
        "%s: failed to read service instance usage record at line %d of file %s",
        "%s: failed to recover service instance usage record at line %d of file %s, ignore it"};
    return recoverKind<ServiceInstanceUsageRecord>(instanceKind, t, readServiceInstanceUsageRecord,
                                                   recoverServiceInstanceUsage, clearServiceInstanceUsageRecord);
}

int recoverHostStat(HostStatRecord *r)
{
    wub_service_t *s = recoveredService("recoverHostStat", r->serviceName);
    // The host name is the key in the table, so a record without one cannot be restored.
    if (s == nullptr || r->hostName == nullptr)
        return -1;
    if (s->hostStats == nullptr)
        s->hostStats = hashmake(101);
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    if (st == nullptr)
        return -1;
    st->host = strdup(r->hostName);
    st->type = copyOf(r->hostType);
    // The reverse of host_stat_snapshot: updateTime goes to lastStartTime, cleanupRequestTime to
    // cleanupTime and secondTime to idleSince.
    st->lastStartTime = r->updateTime;
    st->cleanupState = r->cleanupState;
    st->cleanupTime = r->cleanupRequestTime;
    st->idleSince = r->secondTime;
    st->cleanupContainerId = copyOf(r->cleanupContainerId);
    st->blocked = r->blockedInSupervisor;
    // The recovered entry replaces what the start-up noted for the host, so a host
    // is kept (and written) once.
    while (void *old = hashrm(s->hostStats, r->hostName))
        wub_free_hostStat(static_cast<wub_hostStat_t *>(old));
    hashinstall(s->hostStats, r->hostName, st);
    // Hosts in cleanup state 1, 2 or 4 also go back on the service's cleanup list. With another
    // state, such as 0 or 3, the host is just in the table.
    if (r->cleanupState == 1 || r->cleanupState == 2 || r->cleanupState == 4) {
        if (s->cleanupHosts == nullptr)
            s->cleanupHosts = initLink();
        // The list gets its own copy of the name, because recoverKind clears the record after the
        // restore.
        pushLink(s->cleanupHosts, strdup(r->hostName));
    }
    return 0;
}

int recoverServiceUpdate(ServiceUpdateRecord *r)
{
    wub_service_t *s = recoveredService("recoverServiceUpdate", r->serviceName);
    if (s == nullptr)
        return -1;
    s->updateTime = r->lastUpdateTime;
    return 0;
}

int recoverServiceInstanceUsage(ServiceInstanceUsageRecord *r)
{
    wub_service_t *s = recoveredService("recoverServiceInstanceUsage", r->serviceName);
    if (s == nullptr || s->siList == nullptr)
        return -1;
    list_t *l = s->siList;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw); si != reinterpret_cast<wub_serviceInstance_t *>(l);
         si = si->forw) {
        // The first instance with the recorded number takes the values. If a record has index 5
        // and the service now has instances 1 to 3, the walk runs out and -1 has the record logged
        // as not restored.
        if (si->seqno != r->index)
            continue;
        wub_instance_rusage &u = si->rusage;
        u.usage.usageTimeTotal = r->usageTimeTotal;
        u.usage.usageCounter1Total = r->usageCounter1Total;
        u.usage.usageCounter2Total = r->usageCounter2Total;
        // The instance owns its detail string, so the old one is freed before a copy of the
        // recorded id replaces it.
        std::free(u.detail);
        u.detail = copyOf(r->lastContainerId);
        u.counter1 = r->usageTimeLast;
        u.counter2 = r->usageCounter1Last;
        u.counter3 = r->usageCounter2Last;
        wub_clear_rusage_realtime_info(&u.usage);
        return 0;
    }
    return -1;
}

}  // extern "C"
