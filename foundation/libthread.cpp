/*
 * Forwards thread, semaphore and thread-local calls to POSIX, and adds behaviour where the bare
 * call is not enough: allocations report failure through dak_syslog, put_env owns the strings the
 * environment points at, and saferename replaces a file durably. A rename runs in a fixed order:
 * sync the source's data, rename with retries, then sync the target's directory through
 * syncTargetDirectory. Two pieces of state are shared process-wide, the table of environment
 * strings and the replaceable directory-sync function.
 */
#include "foundation/libthread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/libsyslog.h"
#include "foundation/libstate.h"

extern "C" {

int dak_mutex_create(pthread_mutex_t *m) { return pthread_mutex_init(m, nullptr); }
int dak_mutex_lock(pthread_mutex_t *m) { return pthread_mutex_lock(m); }
int dak_mutex_unlock(pthread_mutex_t *m) { return pthread_mutex_unlock(m); }
int dak_mutex_destroy(pthread_mutex_t *m) { return pthread_mutex_destroy(m); }

int dak_thread_create(pthread_t *tid, void *(*start)(void *), void *arg)
{
    // Default attributes make the thread joinable, so its resources are held until dak_thread_join
    // is called or it is detached.
    return pthread_create(tid, nullptr, start, arg);
}

int dak_thread_join(pthread_t tid, void **result) { return pthread_join(tid, result); }
void dak_thread_exit(void *result) { pthread_exit(result); }

int dak_cond_create(pthread_cond_t *c) { return pthread_cond_init(c, nullptr); }
int dak_cond_signal(pthread_cond_t *c) { return pthread_cond_signal(c); }

// No destructor is registered, so a value still set when a thread exits is not released by the
// key.
int dak_tls_init(pthread_key_t *key) { return pthread_key_create(key, nullptr); }
int dak_tls_destroy(pthread_key_t key) { return pthread_key_delete(key); }

int dak_tls_get(pthread_key_t key, void **value)
{
    *value = pthread_getspecific(key);
    // pthread_getspecific reports no errors, so the result is 0 even when this thread has set
    // nothing and *value is null.
    return 0;
}

int dak_tls_set(pthread_key_t key, const void *value) { return pthread_setspecific(key, value); }

// The count starts at 0, so the first wait blocks until a trigger; the semaphore is shared between
// threads of this process only.
int dak_event_create(sem_t *ev) { return sem_init(ev, 0, 0) == 0 ? 0 : -1; }

// A wait cut short by a signal is repeated, so a return always means the event fired.
int dak_event_wait(sem_t *ev)
{
    while (sem_wait(ev) != 0 && errno == EINTR) {
    }
    return 0;
}

// Takes a pending signal first, so triggers coalesce into at most one.
int dak_event_trigger(sem_t *ev)
{
    // Fails at once when nothing is pending, which is fine: a count of 1 goes to 0 and back to 1,
    // and a count of 0 just goes to 1.
    sem_trywait(ev);
    return sem_post(ev);
}

int dak_event_destroy(sem_t *ev) { return sem_destroy(ev); }

void *log_malloc(int size, const char *caller)
{
    // A negative size is taken as 0; cast directly to size_t it would become an enormous request.
    void *p = malloc(size > 0 ? static_cast<size_t>(size) : 0);
    if (p == nullptr)
        dak_syslog(3, "%s:malloc() failed for size %d", caller, size);
    return p;
}

void *log_realloc(void *mem, int size, const char *caller)
{
    // When a positive size cannot be met, mem stays allocated and still belongs to the caller, who
    // must not overwrite the only pointer to it with the null result.
    void *p = realloc(mem, size > 0 ? static_cast<size_t>(size) : 0);
    if (p == nullptr)
        dak_syslog(3, "%s:realloc() failed for size %d", caller, size);
    return p;
}

void *log_calloc(int count, int size, const char *caller)
{
    void *p = calloc(count > 0 ? static_cast<size_t>(count) : 0, size > 0 ? static_cast<size_t>(size) : 0);
    if (p == nullptr)
        dak_syslog(3, "%s:calloc() failed for count %d size %d", caller, count, size);
    return p;
}

namespace {
constexpr int kEnvSlots = 1024;
// Allocated zeroed by the first put_env. Slots fill from the front and are not emptied again, so
// the first null one ends the used part.
char **gEnvSlots = nullptr;
}  // namespace

// The strings handed to putenv stay in the environment, so each is kept in a slot
// and freed only when the same variable is set again.
int put_env(const char *name, const char *value)
{
    if (gEnvSlots == nullptr) {
        gEnvSlots = static_cast<char **>(calloc(kEnvSlots, sizeof(char *)));
        if (gEnvSlots == nullptr)
            return -1;
    }
    size_t nlen = kiv::nstrlen(name);
    size_t size = nlen + kiv::nstrlen(value) + 4;
    char *s = static_cast<char *>(malloc(size));
    if (s == nullptr)
        return -1;
    snprintf(s, size, "%s=%s", name ? name : "", value ? value : "");
    // The environment now points at s itself, so s must outlive this call; the older string may be
    // freed only after this has replaced it.
    int rc = putenv(s);
    if (rc != 0)
        return rc;
    for (int i = 0; i < kEnvSlots; i++) {
        if (gEnvSlots[i] == nullptr) {
            gEnvSlots[i] = s;
            break;
        }
        // Comparing nlen + 1 characters includes the '=', so setting "AB" does not match a stored
        // "ABC=1".
        if (strncmp(gEnvSlots[i], s, nlen + 1) == 0) {
            free(gEnvSlots[i]);
            gEnvSlots[i] = s;
            break;
        }
    }
    return 0;
}

}  // extern "C"

namespace {

std::atomic<kiv::DirSyncFn> gDirSync{nullptr};

// Makes the rename of target durable: the entry lives in its directory, which is
// synced. A failure is only logged; the file itself was synced before the rename.
void syncTargetDirectory(const char *target)
{
    const char *slash = strrchr(target, '/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    std::string dir = slash == nullptr ? "." : slash == target ? "/" : std::string(target, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    kiv::DirSyncFn sync = gDirSync.load();
    int rc = fd < 0 ? -1 : (sync != nullptr ? sync : fsync)(fd);
    // Saved before close and the logging can change errno; it covers a failed open as well as a
    // failed sync.
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (rc != 0)
        dak_syslog(4, "%s: failed to sync directory %s (%s)", "saferename", dir.c_str(),
                   strerror(err));
}

}  // namespace

namespace kiv {
void setDirSync(DirSyncFn fn)
{
    gDirSync.store(fn);
}
}  // namespace kiv

extern "C" {

int saferename(const char *source, const char *target)
{
    int fd = open(source, O_RDWR);
    if (fd < 0)
        return -1;
    // Data must reach the disk before the rename, or a power cut could leave the target name on
    // incomplete contents.
    int synced = fsync(fd);
    close(fd);
    if (synced != 0)
        return -1;

    constexpr int kAttempts = 50;
    int failed = 0;
    int lastErr = 0;
    while (failed < kAttempts) {
        if (rename(source, target) == 0)
            break;
        // Kept for the messages below, since the stat that follows can overwrite errno.
        lastErr = errno;
        struct stat st;
        // A source that no longer exists leaves nothing to retry; the loop ends without counting
        // this failure, so the call goes on to the directory sync and returns 0.
        if (stat(source, &st) != 0 && errno == ENOENT)
            break;
        failed++;
        dak_syslog(3, "%s: failed to rename file %s to %s (%s)", "saferename", source, target,
                   strerror(lastErr));
        // No pause follows the last failure, so 50 failed attempts wait 49 times.
        if (failed < kAttempts)
            _millisleep_(100);
    }
    if (failed >= kAttempts) {
        dak_syslog(3, "%s: rename() failed after %d attempts (%s)", "saferename", kAttempts,
                   strerror(lastErr));
        return -1;
    }
    if (failed > 0)
        dak_syslog(4, "%s: rename() succeeded after %d attempts", "saferename", failed);
    syncTargetDirectory(target);
    return 0;
}

char *strlwr(char *s)
{
    if (s == nullptr)
        return nullptr;
    // Lowers in place; the unsigned char cast is needed because tolower is undefined for negative
    // values other than EOF.
    for (char *p = s; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return s;
}

}  // extern "C"
