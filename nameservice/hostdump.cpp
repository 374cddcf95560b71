/*
 * Turns the name cache into readable text in two ways. For the log or a file, one line is built
 * per host key from its first usable entry, in a heap line that stringCat grows. For a table, each
 * usable entry of a key becomes a row in one heap buffer, whose pointer, size and length are
 * handed from call to call. The whole-cache variants walk the hash table with a cursor and succeed
 * when every counted key had data and was handled. The extern "C" functions at the end run all of
 * this on the instance from core().
 */
#include "nameservice/hostdump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "nameservice/nsengine.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;

namespace kiv::ns {

namespace {

constexpr const char *kAllHosts = "ALL_HOSTS";
constexpr const char *kHeader = "KEY HOSTNAME OFFICIALNAME IP\n";
// Starting size of a log line; stringCat enlarges it when long host names need more room.
constexpr int kLineBuf = 256;
constexpr int kTextBuf = 1024;
constexpr int kTextStep = 512;
// The longest IPv6 address text with its terminating null.
constexpr int kAddrText = 46;

// The host name up to its first dot, not unified.
char gKey[NS_NAME_MAX + 1];

// The result points into gKey, so it holds until the next call; a caller that needs two keys at
// once must copy the first.
const char *setKey(const char *host)
{
    copyName(gKey, sizeof(gKey), shortKey(host).c_str());
    return gKey;
}

// The first entry whose list has a first node with a canonical name, or null.
const hostCacheEntry *firstUsable(const hostCacheData *d)
{
    for (int i = 0; i < d->count; i++) {
        const hostCacheEntry *e = d->array[i];
        if (e != nullptr && e->ai != nullptr && e->ai->ai_canonname != nullptr)
            return e;
    }
    return nullptr;
}

// Null gives false, so the table code can test an entry without an address in the same step as one
// of another family.
bool isInet(const struct sockaddr *sa)
{
    return sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

// write may take less than it was given: of 100 bytes it may accept 60, and the next pass offers
// the remaining 40. An interrupted call is repeated, while a result of 0 counts as failure so the
// loop cannot spin. An empty string succeeds without a write.
bool writeAll(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// A failure frees buf, so a caller can assign the result straight back to its own pointer and just
// test for null, as logOneHostCache does. After null it must not free the old pointer again.
char *stringCat(Instance &I, char *buf, const char *text, int count, int *size)
{
    const char *fn = "stringCat";
    if (buf == nullptr) {
        log(I, 3, "%s: dest pointer is null.", fn);
        return nullptr;
    }
    if (text == nullptr || size == nullptr || count < 0) {
        log(I, 3, "%s: src pointer is null.", fn);
        free(buf);
        return nullptr;
    }
    size_t len = strlen(buf);
    if (static_cast<size_t>(*size) < len + static_cast<size_t>(count) + 1) {
        // Growth is at least 256 bytes, which keeps reallocations rare for short pieces. With size
        // 256, length 200 and count 100, 301 bytes are needed, grow is 256 and the new size 512.
        // If *size is smaller than the text already held, the growth starts from the real length
        // instead.
        int grow = count + 1 > 256 ? count + 1 : 256;
        int newSize = static_cast<int>(len) + 1 > *size ? static_cast<int>(len) + 1 + grow : *size + grow;
        // The result goes to a second pointer because a failed realloc leaves the old block
        // allocated, and it still has to be freed.
        auto *p = static_cast<char *>(realloc(buf, static_cast<size_t>(newSize)));
        if (p == nullptr) {
            log(I, 3, "%s: realloc memory failed.", fn);
            free(buf);
            return nullptr;
        }
        buf = p;
        *size = newSize;
    }
    // strncat stops at the end of text or after count characters and then adds a null, which is
    // the extra byte in the size test.
    strncat(buf, text, static_cast<size_t>(count));
    return buf;
}

// file must not be null here, since its first character is read directly; the extern "C" entries
// and logHostCache turn null into an empty text. A key without a usable entry returns 0 with
// nothing written.
int logOneHostCache(Instance &I, const hostCacheData *value, const char *key, const char *file, int mode)
{
    const char *fn = "logOneHostCache";
    if (value == nullptr || key == nullptr) {
        log(I, 3, "%s: cacheEnt/key null.", fn);
        return -1;
    }
    int size = kLineBuf;
    auto *line = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (line == nullptr) {
        log(I, 3, "%s: Failed in malloc.", fn);
        return -1;
    }
    const hostCacheEntry *e = firstUsable(value);
    if (e == nullptr) {
        free(line);
        return 0;
    }
    const struct addrinfo *ai = e->ai;
    char addr[kAddrText] = "";
    // A missing address leaves the text empty, a family other than IPv4 or IPv6 gives "Unknown",
    // and a failed conversion is reset to empty so that no partial text is printed.
    if (ai->ai_addr != nullptr) {
        if (!isInet(ai->ai_addr))
            snprintf(addr, sizeof(addr), "%s", "Unknown");
        else if (sockaddr_ntop_address(ai->ai_addr, addr, sizeof(addr), 0) == nullptr)
            addr[0] = '\0';
    }
    char when[64];
    time_t t = e->updateTime;
    struct tm tm;
    // A time that cannot be converted does not stop the dump: the line then carries the raw
    // seconds. The time stamp of the heading further down is stricter and ends the call.
    if (localtime_r(&t, &tm) == nullptr) {
        log(I, 3, "%s: localtime() failed.", fn);
        snprintf(when, sizeof(when), "%ld", static_cast<long>(t));
    } else if (strftime(when, sizeof(when), "%b %d %H:%M:%S %Y", &tm) == 0) {
        log(I, 3, "%s: strftime() returned 0.", fn);
        snprintf(when, sizeof(when), "%s", "0");
    }
    // The pieces are joined without separators, so the blanks inside the labels keep the fields
    // apart, as in "Key:web1 Host name:web1.lab IP:".
    const char *parts[] = {"Key:", key, " Host name:", ai->ai_canonname, " IP:", addr, " Update time:", when};
    for (const char *p : parts) {
        // The address is recognised by its pointer, not its content. Either count is an upper
        // limit, since strncat stops at the null of the piece.
        int count = p == addr ? kAddrText : static_cast<int>(strlen(p)) + 1;
        line = stringCat(I, line, p, count, &size);
        if (line == nullptr)
            return -1;
    }

    // An empty title means no heading, which is the case for mode 0.
    std::string title;
    if (mode == 1 || mode == 2) {
        char heading[NS_NAME_MAX + 64];
        if (mode == 1)
            snprintf(heading, sizeof(heading), "Host cache information for host %s:", key);
        else
            snprintf(heading, sizeof(heading), "%s", "Host cache information for all hosts:");
        // Just the file variant gets a time stamp in its heading; its format starts with a
        // newline, which leaves a blank line before each new dump.
        if (file[0] != '\0') {
            time_t now = kiv::clockNow();
            char stamp[64];
            if (localtime_r(&now, &tm) == nullptr) {
                log(I, 3, "%s: localtime() failed.", fn);
                free(line);
                return -1;
            }
            if (strftime(stamp, sizeof(stamp), "\n%b %d %H:%M:%S %Y ", &tm) == 0) {
                log(I, 3, "%s: strftime() failed.", fn);
                free(line);
                return -1;
            }
            title = stamp;
        }
        title += heading;
    }

    if (file[0] == '\0') {
        if (!title.empty())
            mySyslog(I, 3, title.c_str());
        mySyslog(I, 3, line);
        free(line);
        return 0;
    }
    // Once the line is copied, the heap buffer is freed here, so the failure paths below have
    // nothing but the descriptor to release.
    std::string text = std::string(line) + "\n";
    free(line);
    // The file is opened again for each key, so append mode is what keeps the lines of earlier
    // keys. O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and the
    // mode 0644, reduced by the umask, applies when the file is created.
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        log(I, 3, "%s: fopen(%s) Error!", fn, file);
        return -1;
    }
    if (!title.empty() && !writeAll(fd, title + "\n")) {
        log(I, 3, "%s: fwrite(titleBuff) Error!", fn);
        close(fd);
        return -1;
    }
    if (!writeAll(fd, text)) {
        log(I, 3, "%s: fwrite(hostCacheBuff) Error!", fn);
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Success needs all three counts to agree: with 5 keys of which 4 have data and are logged, the 4
// lines are written but the result is -1.
int logAllHostCache(Instance &I, const char *file)
{
    const char *fn = "logAllHostCache";
    // Before initialisation the count is taken as 0, so the table is not walked.
    int total = I.initFlag ? I.nameCache.count : 0;
    if (total == 0) {
        log(I, 3, "%s: HTAB_NUM_ELEMENTS = 0. There is no entry in host cache.", fn);
        return -1;
    }
    logc(I, LC_TRACE, 7, "%s: Total number of entries in host cache is %d", fn, total);
    int mode = 2, found = 0, logged = 0;
    h_cursor_t c;
    for (h_ent_t *ent = h_firstEnt_(&I.nameCache, &c); ent != nullptr; ent = h_nextEnt_(&c)) {
        if (ent->data == nullptr)
            continue;
        found++;
        // mode stays 2 until a call returns 0, so a key whose dump failed leaves the heading to
        // the next one.
        if (logOneHostCache(I, static_cast<hostCacheData *>(ent->data), ent->key, file, mode) == 0) {
            logged++;
            mode = 0;
        }
    }
    if (found == logged && logged == total) {
        logc(I, LC_TRACE, 7, "%s: All host cache info logged", fn);
        return 0;
    }
    log(I, 3, "%s: Total %d entries, found %d, logged %d.", fn, total, found, logged);
    return -1;
}

int logHostCache(Instance &I, const char *host, const char *file)
{
    const char *fn = "ns_logHostCache";
    if (host == nullptr || *host == '\0') {
        log(I, 3, "%s: Failed due to host name is empty.", fn);
        return -1;
    }
    if (file == nullptr)
        file = "";
    // The comparison respects case, so "all_hosts" is looked up as an ordinary host name.
    if (strcmp(host, kAllHosts) == 0)
        return logAllHostCache(I, file);
    // The cache is keyed by short names, so asking for "web1.lab" finds the data of "web1", which
    // may hold several full names.
    const char *key = setKey(host);
    logc(I, LC_TRACE, 7, "key=%s:", key);
    h_ent_t *ent = h_getEnt_(&I.nameCache, key);
    if (ent != nullptr && ent->data != nullptr)
        return logOneHostCache(I, static_cast<hostCacheData *>(ent->data), key, file, 1);
    log(I, 3, "%s: h_getEnt_() failed. Host %s not found in cache.", fn, key);
    return -1;
}

// Unlike the log line, the table gets a row for each usable entry of the key. *buf, *size and *len
// are updated together, and after a failed realloc the old buffer is still valid and stays with
// the caller. A key without usable entries returns 0 and adds nothing.
int getOneHostCacheStr(Instance &I, const hostCacheData *value, const char *key, char **buf, int *size, int *len)
{
    const char *fn = "getOneHostCacheStr_";
    if (value == nullptr || key == nullptr || buf == nullptr || *buf == nullptr || size == nullptr || len == nullptr) {
        log(I, 3, "%s: input parameters null.", fn);
        return -1;
    }
    for (int i = 0; i < value->count; i++) {
        const hostCacheEntry *e = value->array[i];
        if (e == nullptr) {
            logc(I, LC_TRACE, 7, "%s: nameEnt empty for key <%s>", fn, key);
            continue;
        }
        if (e->ai == nullptr || e->ai->ai_canonname == nullptr) {
            logc(I, LC_TRACE, 7, "%s: nameEnt->ai/nameEnt->ai->ai_canonname empty for key <%s>", fn, key);
            continue;
        }
        std::string line = std::string(key) + " " + e->name + " " + e->ai->ai_canonname;
        char addr[kAddrText];
        if (isInet(e->ai->ai_addr) && sockaddr_ntop_address(e->ai->ai_addr, addr, sizeof(addr), 0) != nullptr) {
            line += std::string(" ") + addr + "\n";
        } else {
            line += " Unknown\n";
            logc(I, LC_TRACE, 7, "%s: The ip cached in nameCache is NULL for key <%s>, set it unknown.", fn, key);
        }
        // need counts the terminating null, *len does not. With *len 1000 and a row of 40, need is
        // 1041, which exceeds 1024, so the buffer grows by one step to 1536.
        int need = *len + static_cast<int>(line.size()) + 1;
        if (need >= *size) {
            int newSize = *size;
            while (need >= newSize)
                newSize += kTextStep;
            auto *p = static_cast<char *>(realloc(*buf, static_cast<size_t>(newSize)));
            if (p == nullptr) {
                log(I, 3, "%s: realloc memory failed.", fn);
                return -1;
            }
            *buf = p;
            *size = newSize;
        }
        // The null is copied too but left out of *len, so the buffer is a complete string after
        // each row and the next row overwrites that null.
        memcpy(*buf + *len, line.c_str(), line.size() + 1);
        *len += static_cast<int>(line.size());
    }
    return 0;
}

// An empty cache is a failure here, so getHostCacheStr then returns no table at all, not even the
// header.
int getAllHostCacheStr(Instance &I, char **buf, int *size, int *len)
{
    const char *fn = "getAllHostCacheStr_";
    if (buf == nullptr || *buf == nullptr || size == nullptr || len == nullptr)
        return -1;
    int total = I.initFlag ? I.nameCache.count : 0;
    if (total == 0) {
        log(I, 3, "%s: HTAB_NUM_ELEMENTS = 0. There is no entry in host cache.", fn);
        return -1;
    }
    logc(I, LC_TRACE, 7, "%s: Total number of entries in host cache is %d", fn, total);
    int found = 0, rendered = 0;
    h_cursor_t c;
    for (h_ent_t *ent = h_firstEnt_(&I.nameCache, &c); ent != nullptr; ent = h_nextEnt_(&c)) {
        if (ent->data == nullptr)
            continue;
        found++;
        if (getOneHostCacheStr(I, static_cast<hostCacheData *>(ent->data), ent->key, buf, size, len) >= 0)
            rendered++;
    }
    if (found == rendered && rendered == total) {
        logc(I, LC_TRACE, 7, "%s: All host cache info logged", fn);
        return 0;
    }
    log(I, 3, "%s: Total %d entries, found %d, logged %d.", fn, total, found, rendered);
    return -1;
}

// The returned length leaves out the null and includes the header of 29 characters, so 29 means
// the host was found but had no usable entry.
int getHostCacheStr(Instance &I, const char *host, char **out)
{
    const char *fn = "ns_getHostCacheStr";
    if (host == nullptr || *host == '\0' || out == nullptr) {
        log(I, 3, "%s: Failed due to host name or buf is empty.", fn);
        return -1;
    }
    *out = static_cast<char *>(calloc(1, kTextBuf));
    if (*out == nullptr) {
        log(I, 3, "%s: malloc memory failed.", fn);
        return -1;
    }
    int size = kTextBuf;
    int len = static_cast<int>(strlen(kHeader));
    memcpy(*out, kHeader, static_cast<size_t>(len) + 1);
    int rc;
    if (strcmp(host, kAllHosts) == 0) {
        rc = getAllHostCacheStr(I, out, &size, &len);
    } else {
        std::string key = shortKey(host);
        h_ent_t *ent = h_getEnt_(&I.nameCache, key.c_str());
        if (ent != nullptr && ent->data != nullptr) {
            rc = getOneHostCacheStr(I, static_cast<hostCacheData *>(ent->data), key.c_str(), out, &size, &len);
        } else {
            log(I, 3, "%s: Cannot find <%s> in hosts cache inside QRM daemons.", fn, key.c_str());
            rc = -1;
        }
    }
    // Rows gathered before the failure are dropped with the buffer; a caller never receives a
    // partial table.
    if (rc == -1) {
        free(*out);
        *out = nullptr;
        return -1;
    }
    return len;
}

// The class is tested first because log, unlike logc, is not given one. preferDualStack is bit 0
// of aiOptions.
void logIPv6Options(Instance &I)
{
    if (!hasClass(I, LC_TRACE))
        return;
    log(I, 7, "%s: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> hostCacheNttl = <%d>",
        "ns_logIPv6Options", I.aiOptions & 1, I.hostCacheDisable, I.dhcpEnv, I.pttl, I.nttl);
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

int ns_logHostCache(const char *host, const char *file) { return kiv::ns::logHostCache(core(), host, file); }

int logAllHostCache(const char *file) { return kiv::ns::logAllHostCache(core(), file ? file : ""); }

int logOneHostCache(hostCacheData *value, const char *key, const char *file, int mode)
{
    return kiv::ns::logOneHostCache(core(), value, key, file ? file : "", mode);
}

char *stringCat(char *buf, const char *text, int count, int *size)
{
    return kiv::ns::stringCat(core(), buf, text, count, size);
}

int ns_getHostCacheStr(const char *host, char **out) { return kiv::ns::getHostCacheStr(core(), host, out); }

int getAllHostCacheStr_(char **buf, int *size, int *len) { return kiv::ns::getAllHostCacheStr(core(), buf, size, len); }

int getOneHostCacheStr_(hostCacheData *value, const char *key, char **buf, int *size, int *len)
{
    return kiv::ns::getOneHostCacheStr(core(), value, key, buf, size, len);
}

// The mask replaces the previous classes instead of adding to them, and the return value is the
// new mask, not the old one.
int ns_setLogClass(int mask)
{
    core().logClass = mask;
    return mask;
}

void ns_logIPv6Options(void) { kiv::ns::logIPv6Options(core()); }

}
