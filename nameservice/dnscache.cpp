/*
 * Carries names learnt from the resolver between the in-memory name cache and a text file, and
 * holds upkeep operations on that cache. Loading and flushing take the path from one helper and
 * depend on the flags in the Instance. A flush groups cache entries into a table of lines, each
 * with an optional alias table, and writes that table out. The periodic check compares the last
 * flush time with an interval, and the rebuild empties both caches before refilling them. The C
 * functions at the end apply these operations to the core instance.
 */
#include "nameservice/dnscache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "nameservice/hostfile.h"
#include "nameservice/nsengine.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;

namespace kiv::ns {

namespace {

constexpr const char *kFileName = ".hosts.dnscache";
constexpr int kLinesSize = 5120;
constexpr int kAliasSize = 30;
// Longer keys are cut to this length before insertion, so two texts that differ only beyond it
// share one line.
constexpr size_t kLineKeyMax = 2049;

bool isSet(const char *s) { return s != nullptr && *s != '\0'; }

// No directory, or a path cut short by the buffer, gives no path at all: the file is
// never read or written somewhere else than where it belongs.
char *dnsCachePath(const Instance &I, char *buf, int size)
{
    // With no room even for a terminator the buffer is left untouched, so callers that look at the
    // first character must pass a real buffer.
    if (buf == nullptr || size < 1)
        return buf;
    // The appends below need an empty string to start from, and the same empty string is the
    // answer when no directory is set.
    buf[0] = '\0';
    const char *dir = I.nonShared ? I.tmpDir : I.configDir;
    if (!isSet(dir))
        return buf;
    if (my_vq_strcat(buf, size, dir) != 0 || my_vq_strcat(buf, size, "/") != 0 ||
        my_vq_strcat(buf, size, kFileName) != 0)
        buf[0] = '\0';
    return buf;
}

// The data of a line is null or an alias table of its own. freeAliasNameTbl accepts null, so lines
// without aliases need no special case. The outer record belongs to the caller and is not freed
// here.
void freeLines(h_tab_t *lines)
{
    h_freeTab_(lines, [](void *d) { freeAliasNameTbl(static_cast<h_tab_t *>(d)); });
}

// Only resolver entries whose attributes allow it, and only nodes with a canonical
// name (the first of each list), make lines; the loopback address never does.
void collectLines(Instance &I, h_tab_t *lines)
{
    forEachNameCacheEntry(I, [lines](hostCacheEntry *e) {
        // The value -1 is tested first because it has every bit set and the mask would reject it.
        // Otherwise either bit of 0x30 keeps the entry out: 0x10 is skipped, 0x08 is written.
        if (e->ai == nullptr || e->source != NS_SOURCE_RESOLVER ||
            (e->attribFlags != -1 && (e->attribFlags & 0x30) != 0))
            return;
        for (const struct addrinfo *n = e->ai; n != nullptr; n = n->ai_next) {
            char text[1025];
            if (n->ai_canonname == nullptr || sockaddr_ntop_address(n->ai_addr, text, sizeof(text), 0) == nullptr ||
                strcmp(text, "127.0.0.1") == 0)
                continue;
            // The key is already the beginning of the file line, address, tab, official name, so
            // cache entries that agree on both meet in one line.
            std::string key = std::string(text) + "\t" + n->ai_canonname;
            if (key.size() > kLineKeyMax)
                key.resize(kLineKeyMax);
            int isNew = 0;
            h_ent_t *line = h_addEnt_(lines, key.c_str(), &isNew);
            // An entry stored under the official name itself adds no alias, but its line stays in
            // the table.
            if (line == nullptr || strcmp(e->name, n->ai_canonname) == 0)
                continue;
            // The alias table is made only for the first alias. If that allocation fails the alias
            // is lost and the line is still written.
            if (line->data == nullptr) {
                auto *aliases = static_cast<h_tab_t *>(calloc(1, sizeof(h_tab_t)));
                if (aliases == nullptr)
                    continue;
                h_initTab_(aliases, kAliasSize);
                line->data = aliases;
            }
            h_addEnt_(static_cast<h_tab_t *>(line->data), e->name, &isNew);
        }
    });
}

}  // namespace

char *getDNSCachingFilePath(Instance &I, char *buf, int size) { return dnsCachePath(I, buf, size); }

int cacheMasterNameFlag(Instance &I) { return I.cacheMasterName; }

void loadQRMDnsCacheFile(Instance &I)
{
    const char *fn = "loadQRMDnsCacheFile";
    logc(I, LC_TRACE, 9, "%s: Entering...", fn);
    // The loaded flag is set only after a successful read, so a file that could not be read is
    // tried again on the next call.
    if (I.disableDnsCacheFile || I.dnsCacheFileLoaded || !I.daemonMode || !isSet(I.configDir))
        return;
    // The caches must be ready before names go in; putAiInNameCache, for one, stores nothing while
    // initFlag is 0.
    if (I.initFlag == 0)
        initializeHostCache(I);
    char path[1024];
    if (dnsCachePath(I, path, sizeof(path))[0] == '\0')
        return;
    if (makeNameCacheFromFile(I, path, NS_SOURCE_RESOLVER) != 0)
        return;
    log(I, 10, "%s: DNS Caching Loading file content successfully.", fn);
    I.dnsCacheFileLoaded = 1;
}

void delDnsCacheFile(Instance &I)
{
    // Outside daemon mode the file is left alone, so callers may come here for either reason
    // without testing which one applies.
    if (!I.daemonMode || !I.disableDnsCacheFile)
        return;
    char path[4096];
    if (dnsCachePath(I, path, sizeof(path))[0] != '\0')
        unlink(path);
}

// The new file is written beside the old one under a name of this process's own and
// renamed over it, so a reader sees the old file or the new one, never a part; the
// swap file is created afresh (never through a link) and removed when anything fails.
int flushHostDNSNameCacheToFile(Instance &I)
{
    const char *fn = "flushHostDNSNameCacheToFile";
    // Three reasons not to write share this exit. delDnsCacheFile tests again, so only a daemon
    // with the file disabled loses it; a cache that is not yet initialised leaves it in place.
    if (I.disableDnsCacheFile || I.initFlag == 0 || !I.daemonMode) {
        delDnsCacheFile(I);
        return 0;
    }
    char path[4096];
    if (dnsCachePath(I, path, sizeof(path))[0] == '\0')
        return -1;
    // An empty cache leaves the previous file as it is instead of replacing it with an empty one.
    if (I.nameCache.count == 0) {
        log(I, 10, "%s: name cache has no entry.", fn);
        return 0;
    }
    h_tab_t lines{};
    h_initTab_(&lines, kLinesSize);
    // The lines are collected before anything is opened, so a cache without a suitable entry
    // creates no swap file.
    collectLines(I, &lines);
    if (lines.count == 0) {
        freeLines(&lines);
        return 0;
    }
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%d", static_cast<int>(getpid()));
    // Process 123, for example, writes to the final path followed by ".swap.123", in the same
    // directory, which lets rename replace the target in one step.
    std::string swap = std::string(path) + ".swap" + suffix;
    int fd = open(swap.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        // A failed fdopen does not close the descriptor, so that is done here. When open itself
        // failed, this call created nothing and must not remove what may already have that name.
        if (fd >= 0) {
            close(fd);
            unlink(swap.c_str());
        }
        log(I, 10, "%s: can not create temporary name cache file %s", fn, swap.c_str());
        freeLines(&lines);
        return -1;
    }
    h_cursor_t c;
    for (h_ent_t *line = h_firstEnt_(&lines, &c); line != nullptr; line = h_nextEnt_(&c)) {
        // A finished line reads address, official name and then the aliases, with a tab between
        // each.
        fputs(line->key, f);
        if (auto *aliases = static_cast<h_tab_t *>(line->data)) {
            h_cursor_t ac;
            for (h_ent_t *a = h_firstEnt_(aliases, &ac); a != nullptr; a = h_nextEnt_(&ac))
                fprintf(f, "\t%s", a->key);
        }
        fputc('\n', f);
    }
    freeLines(&lines);
    // The results of the single writes are not tested. fflush pushes out what is still buffered
    // and ferror remembers an earlier failure, so together they cover the whole text.
    bool failed = fflush(f) != 0 || ferror(f) != 0;
    // This must come before fclose, which closes fd. It sets the mode whatever the umask took away
    // at open.
    fchmod(fd, 0644);
    if (fclose(f) != 0)
        failed = true;
    if (failed) {
        unlink(swap.c_str());
        return -1;
    }
    if (rename(swap.c_str(), path) != 0) {
        // errno is saved first because unlink may overwrite it before the message is made.
        int err = errno;
        unlink(swap.c_str());
        logc(I, LC_TRACE, 7, "%s: Fail to rename <%s> as <%s> and error is <%s>", fn, swap.c_str(), path,
             strerror(err));
        return -1;
    }
    return 0;
}

void checkDNSCacheFlush(Instance &I, const char *interval)
{
    if (I.disableDnsCacheFile || !I.daemonMode) {
        delDnsCacheFile(I);
        return;
    }
    long v = 86400;
    if (interval != nullptr) {
        // Text that is no number gives 0, and 0 or a negative value turns the periodic flush off.
        // The upper limit keeps the cast to int in the log message exact.
        v = strtol(interval, nullptr, 10);
        if (v > INT_MAX)
            v = INT_MAX;
    }
    if (v <= 0)
        return;
    time_t now = kiv::clockNow();
    // The interval must be exceeded, not just reached: with 60 seconds and a last flush at 1000,
    // nothing happens at 1060 and the flush runs at 1061.
    if (now - I.dnsCacheFlushTime <= v)
        return;
    flushHostDNSNameCacheToFile(I);
    // The time is recorded whatever the flush returned, so the next attempt waits a full interval
    // in either case.
    I.dnsCacheFlushTime = now;
    logc(I, LC_TRACE, 7, "%s: DNS Caching file is flushed with interval %d", "checkDNSCacheFlush",
         static_cast<int>(v));
}

void rebuildHostCache(Instance &I)
{
    if (I.disableDnsCacheFile || I.initFlag == 0 || !I.dnsCacheFileLoaded || !I.daemonMode)
        return;
    // A value in the name cache owns an array, entries and address lists, so it needs
    // freeCacheData to release all levels.
    h_freeTab_(&I.nameCache, [](void *d) { freeCacheData(static_cast<hostCacheData *>(d)); });
    h_delTab_(&I.addrCache);
    I.initFlag = 0;
    if (I.hostFileLoaded) {
        // The flag is cleared first so that the hosts file counts as not yet loaded when it is
        // asked for again.
        I.hostFileLoaded = 0;
        makeNameCacheFromHostFile(I);
    }
    // Covers the case where no hosts file was loaded before, or where loading it left initFlag at
    // 0.
    if (I.initFlag == 0)
        initializeHostCache(I);
    // Keeping this at 1 stops loadQRMDnsCacheFile from bringing the forgotten names back from the
    // file.
    I.dnsCacheFileLoaded = 1;
}

void addHostCacheEntrys(Instance &I, char **names, int count)
{
    for (int i = 0; names != nullptr && i < count; i++) {
        if (names[i] == nullptr)
            continue;
        // The lookup is wanted for its effect on the cache; the returned list belongs to this
        // caller and is released at once.
        struct addrinfo *list = refreshEntryByName(I, names[i]);
        if (list == nullptr)
            continue;
        logc(I, LC_TRACE, 7, "%s: refresh host %s from DNS successfully.", "ns_addHostCacheEntrys", names[i]);
        ns_freeaddrinfo(list);
    }
}

// Ports are not compared; the stored copy carries port 0. The entry keeps its time
// stamps and source.
int updateAddrInfoByName(Instance &I, const char *name, const struct sockaddr *sa)
{
    const char *fn = "ns_updAddrInfoByName";
    if (name == nullptr || sa == nullptr || sockaddr_size(sa) < 0)
        return -1;
    // Several full names can share one short key, for example "a.x" and "a.y" under "a", so the
    // loop below picks the entry by its full name.
    h_ent_t *ent = h_getEnt_(&I.nameCache, shortKey(name).c_str());
    if (ent == nullptr || ent->data == nullptr)
        return -1;
    auto *d = static_cast<hostCacheData *>(ent->data);
    hostCacheEntry *e = nullptr;
    for (int i = 0; i < d->count && e == nullptr; i++) {
        hostCacheEntry *x = d->array[i];
        if (x != nullptr && equalHost_(x->name, name) && x->ai != nullptr && x->ai->ai_addr != nullptr)
            e = x;
    }
    if (e == nullptr)
        return -1;
    if (sockaddr_cmpaddr2(e->ai->ai_addr, sa) == 0)
        return 0;
    // The official name is detached before the list is freed and moves to the new node. The whole
    // old list gives way to a single address. Because sa is copied only after that, it must not
    // point into the cached list.
    char *canon = e->ai->ai_canonname;
    e->ai->ai_canonname = nullptr;
    ns_freeaddrinfo(e->ai);
    e->ai = nullptr;
    int size = sockaddr_size(sa);
    // The logged number tells which allocation failed: 2 for the node, 1 for the address.
    int location = 2;
    auto *node = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
    auto *addr = node ? static_cast<struct sockaddr *>(calloc(1, static_cast<size_t>(size))) : nullptr;
    if (node != nullptr && addr == nullptr)
        location = 1;
    if (addr == nullptr) {
        free(canon);
        free(node);
        logc(I, LC_TRACE, 7, "%s: Fail to allocate memory and the location is %d", fn, location);
        return -1;
    }
    memcpy(addr, sa, static_cast<size_t>(size));
    sockaddr_setport(addr, 0);
    node->ai_family = sa->sa_family;
    node->ai_addrlen = static_cast<socklen_t>(size);
    node->ai_addr = addr;
    node->ai_canonname = canon;
    e->ai = node;
    return 1;
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

char *getDNSCachingFilePath(char *buf, int size) { return kiv::ns::getDNSCachingFilePath(core(), buf, size); }

void loadQRMDnsCacheFile(void) { kiv::ns::loadQRMDnsCacheFile(core()); }

int flushHostDNSNameCacheToFile(void) { return kiv::ns::flushHostDNSNameCacheToFile(core()); }

const char *checkDNSCacheFlush(const char *interval)
{
    kiv::ns::checkDNSCacheFlush(core(), interval);
    return interval;
}

// Setting the current time puts the next periodic flush off by a full interval.
void setDNSCacheFlushTime(time_t t) { core().dnsCacheFlushTime = t; }

time_t getDNSCacheFlushTime(void) { return core().dnsCacheFlushTime; }

void delDnsCacheFile(void) { kiv::ns::delDnsCacheFile(core()); }

// The returned pointer is dead once the table was freed and serves only as a null or non-null
// value. Aliases carry no data, so only their keys need releasing, and that must happen before the
// record goes.
h_tab_t *freeAliasNameTbl(h_tab_t *tbl)
{
    if (tbl != nullptr) {
        h_freeTab_(tbl, nullptr);
        free(tbl);
    }
    return tbl;
}

void *ns_rebuildHostCache(void *arg)
{
    kiv::ns::rebuildHostCache(core());
    return arg;
}

char **ns_addHostCacheEntrys(char **names, int count)
{
    kiv::ns::addHostCacheEntrys(core(), names, count);
    return names;
}

int ns_updateAddrInfoByName(const char *name, const struct sockaddr *sa)
{
    return kiv::ns::updateAddrInfoByName(core(), name, sa);
}

// The flag gates loading, flushing, removal and rebuilding; with 0 each of them returns without
// touching the file or the caches.
int setDaemonMode(int on)
{
    core().daemonMode = on;
    return on;
}

int getDaemonMode(void) { return core().daemonMode; }

int setCacheMasterNameFlag(int on)
{
    core().cacheMasterName = on;
    return on;
}

int getCacheMasterNameFlag(void) { return core().cacheMasterName; }

}
