/*
 * Keeps a map from host name to address text, with a tab and a tag after the address where one was
 * given, and moves it to and from a text file. The path built by getRegHostsCacheFilePath goes to
 * setLastModifiedTime4RegHostsCache, which loads the file only when its modification time has
 * moved on. Each usable line then passes through updateRegHostsCacheFileMapItem, the one place
 * that stores items and keeps an address under a single name. The look-ups search the map without
 * touching the file, and dumpRegHostsCacheFile writes it out in the form the loader reads. Map,
 * path and last modification time live in the Instance.
 */
#include "nameservice/reghosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/baselogclass.h"
#include "nameservice/nsengine.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;

namespace kiv::ns {

namespace {

constexpr int kMapSize = 5120;
constexpr int kLineBuf = 1024;
constexpr size_t kPathMax = 4095;
constexpr const char *kFileName = "reghostscache";

// The address part of a map value: the text up to the first tab.
std::string addressOf(const void *value)
{
    const char *v = static_cast<const char *>(value);
    return std::string(v, strcspn(v, "\t"));
}

bool isSet(const char *s) { return s != nullptr && *s != '\0'; }

bool statOk(const char *path)
{
    struct stat st;
    return isSet(path) && stat(path, &st) == 0;
}

}  // namespace

void initRegHostHashTable(Instance &I)
{
    // The loader, the update and existInRegHostsCahe all call this first; the flag keeps those
    // repeated calls from setting up a table that already holds items.
    if (I.regInited)
        return;
    h_initTab_(&I.regMap, kMapSize);
    I.regInited = 1;
}

// A recreated map is read again at the next look-up, not only after the file changes.
void destroyRegHostHashTable(Instance &I)
{
    h_freeTab_(&I.regMap, nullptr);
    I.regInited = 0;
    I.regModifiedTime = 0;
}

// The path is fixed by the first call that finds one. A path longer than the buffer
// holds is not made at all rather than cut to another file's name.
const char *getRegHostsCacheFilePath(Instance &I)
{
    const char *fn = "getRegHostsCacheFilePath()";
    // The switches are tested before the remembered path, so with both off the result is null even
    // after a path has been fixed.
    if (!I.lookupRegHostsCache && !I.lookupRegHostsCacheFloat) {
        logc(I, LC_EXEC | LC_TRACE, 9, "%s: Don't access hostcache file - flag is <%d>", fn,
             I.lookupRegHostsCache | I.lookupRegHostsCacheFloat);
        return nullptr;
    }
    if (I.regPath[0] != '\0')
        return I.regPath;
    std::string path;
    // The floating switch wins when both are on. With shared directory /share and cluster c1 it
    // gives /share/reghostscache, while the other switch gives /share/c1/kiv/reghostscache. When
    // stat fails on the shared directory, or the second case has no cluster name, the file is
    // taken from the parent of the configuration directory.
    if (I.lookupRegHostsCacheFloat && statOk(I.sharedDir))
        path = std::string(I.sharedDir) + "/" + kFileName;
    else if (I.lookupRegHostsCache && isSet(I.clusterName) && statOk(I.sharedDir))
        path = std::string(I.sharedDir) + "/" + I.clusterName + "/kiv/" + kFileName;
    else if (isSet(I.configDir))
        path = std::string(I.configDir) + "/../" + kFileName;
    if (path.empty() || path.size() > kPathMax)
        return nullptr;
    // The extra byte is the terminating null, which kPathMax does not count. Once regPath is
    // filled, later calls return it without looking at the directories again.
    memcpy(I.regPath, path.c_str(), path.size() + 1);
    return I.regPath;
}

int setLastModifiedTime4RegHostsCache(Instance &I, const char *path)
{
    const char *fn = "setLastModifiedTime4RegHostsCache";
    if (path == nullptr)
        return 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        logc(I, LC_EXEC | LC_TRACE, 9, "%s: stat failed on file: %s", fn, path);
        return 0;
    }
    // Only a strictly later time counts: a file put back with an older or equal time is not read.
    // After destroyRegHostHashTable the stored time is 0, so an ordinary file counts as newer
    // again.
    if (st.st_mtime <= I.regModifiedTime)
        return 0;
    // The time kept is the one taken before the file is read, so a change made during the read
    // with a later time stamp is picked up by the next call.
    I.regModifiedTime = st.st_mtime;
    loadRegHostsCacheFile(I, path);
    if (hasClass(I, LC_TRACE)) {
        char when[64] = "";
        time_t t = st.st_mtime;
        if (ctime_r(&t, when) == nullptr)
            when[0] = '\0';
        logc(I, LC_TRACE, 7, "%s: File <%s> is updated at <%s>", fn, path, when);
    }
    return 1;
}

void loadRegHostsCacheFile(Instance &I, const char *path)
{
    const char *fn = "loadRegHostsCacheFile";
    // Done before the path is checked, so the map exists after this call even when there is no
    // path or the file cannot be opened.
    initRegHostHashTable(I);
    if (path == nullptr)
        return;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        logc(I, LC_TRACE, 7, "%s: %s(%s) failed, %s.", fn, "fopen", path, strerror(errno));
        return;
    }
    char line[kLineBuf];
    while (fgets(line, sizeof(line), f) != nullptr) {
        line[strcspn(line, "\n#")] = '\0';
        char *save = nullptr;
        char *name = strtok_r(line, " \t", &save);
        if (name == nullptr)
            continue;
        char *addr = strtok_r(nullptr, " \t", &save);
        if (addr == nullptr) {
            logc(I, LC_TRACE, 7, "%s: Bad record at line for host <%s>, ignored", fn, name);
            continue;
        }
        // A missing third word gives a null tag. The result is not looked at: a line refused for
        // its tag is passed over and reading goes on, so among lines for one untagged name the
        // last address wins.
        updateRegHostsCacheFileMapItem(I, name, addr, strtok_r(nullptr, " \t", &save));
    }
    fclose(f);
}

// A store that is refused for its tag changes nothing: the tag is checked before the
// address is taken from any other name that held it.
int updateRegHostsCacheFileMapItem(Instance &I, const char *name, const char *addr, const char *tag)
{
    if (name == nullptr || addr == nullptr)
        return -1;
    initRegHostHashTable(I);
    char *key = unifyOfficialName(I, name);
    if (key == nullptr)
        return -1;
    h_ent_t *own = h_getEnt_(&I.regMap, key);
    if (own != nullptr && own->data != nullptr) {
        // The same address under the same name ends here, before the tag is compared, so the
        // stored tag stays as it is even if the caller passes another.
        if (addressOf(own->data) == addr) {
            free(key);
            return 1;
        }
        const char *held = strchr(static_cast<const char *>(own->data), '\t');
        if (held != nullptr && (tag == nullptr || strcmp(held + 1, tag) != 0)) {
            free(key);
            return -1;
        }
    }
    std::string value = addr;
    if (tag != nullptr)
        value += std::string("\t") + tag;
    // The copy is made before the map is changed, so running out of memory here leaves the items
    // as they were.
    char *copy = strdup(value.c_str());
    if (copy == nullptr) {
        free(key);
        return -1;
    }
    h_cursor_t c;
    // Takes the address away from other names; the item under key itself is spared because it is
    // replaced below. The loop deletes the entry it stands on, so h_nextEnt_ must be able to go on
    // from the cursor alone.
    for (h_ent_t *e = h_firstEnt_(&I.regMap, &c); e != nullptr; e = h_nextEnt_(&c)) {
        if (e->data != nullptr && strcmp(e->key, key) != 0 && addressOf(e->data) == addr)
            h_delEnt_(&I.regMap, e);
    }
    int isNew = 0;
    h_ent_t *ent = h_addEnt_(&I.regMap, key, &isNew);
    free(key);
    if (ent == nullptr) {
        free(copy);
        return -1;
    }
    // Releases the old value when the name was already present. For a new entry this relies on
    // h_addEnt_ leaving data null.
    free(ent->data);
    ent->data = copy;
    return 0;
}

struct addrinfo *getAddrFromRegHostsCacheFilebyName(Instance &I, const char *name)
{
    const char *fn = "getAddrFromRegHostsCacheFilebyName";
    logc(I, LC_TRACE, 7, "%s: entering... for <%s>", fn, name ? name : "NULL");
    if (name == nullptr || *name == '\0')
        return nullptr;
    // The name is not unified here, unlike in the update and existInRegHostsCahe, so another
    // spelling of a stored name can miss.
    h_ent_t *e = h_getEnt_(&I.regMap, name);
    if (e == nullptr || e->data == nullptr) {
        logc(I, LC_EXEC | LC_TRACE, 9, "%s: Could not get addr in hostcache FILE for %s", fn, name);
        return nullptr;
    }
    std::string addr = addressOf(e->data);
    struct addrinfo *node = newAddrNode(I, fn);
    if (node == nullptr)
        return nullptr;
    // The cast needs the node's ai_addr to have room for a full sockaddr_storage, as the family is
    // known only once the text is parsed. Family and length are then taken from the parsed result.
    if (sockaddr_pton(reinterpret_cast<struct sockaddr_storage *>(node->ai_addr), addr.c_str()) != 0) {
        logc(I, LC_TRACE, 3, "%s: sockaddr_pton() failed for <%s>", fn, addr.c_str());
        ns_freeaddrinfo(node);
        return nullptr;
    }
    node->ai_family = node->ai_addr->sa_family;
    node->ai_addrlen = static_cast<socklen_t>(sockaddr_size(node->ai_addr));
    node->ai_canonname = unifyOfficialName(I, name);
    if (node->ai_canonname == nullptr) {
        // errno can still be 0 at this point; ENOMEM then gives the message a meaningful text.
        log(I, 3, "%s: %s() failed, %s", fn, "strdup", strerror(errno ? errno : ENOMEM));
        ns_freeaddrinfo(node);
        return nullptr;
    }
    return node;
}

int getNiFromRegHostsCacheFileBySockaddr(Instance &I, const struct sockaddr *sa, char *buf, int len)
{
    const char *fn = "getNiFromRegHostsCacheFileBySockaddr";
    if (hasClass(I, LC_TRACE)) {
        char text[1025];
        logc(I, LC_TRACE, 7, "%s: entering... for <%s>", fn,
             sockaddr_ntop_address(sa, text, sizeof(text), 1) ? text : "unknown");
    }
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) || buf == nullptr || len <= 0)
        return -1;
    char text[46];
    if (sockaddr_ntop_address(sa, text, sizeof(text), 0) == nullptr) {
        log(I, 6, "%s: sockaddr_pton() failed", fn);
        return -1;
    }
    h_cursor_t c;
    // The map is keyed by name, so a reverse look-up walks all items until one matches. Addresses
    // are compared as text: an item is found only if the file spells its address just as
    // sockaddr_ntop_address does.
    for (h_ent_t *e = h_firstEnt_(&I.regMap, &c); e != nullptr; e = h_nextEnt_(&c)) {
        if (e->data != nullptr && addressOf(e->data) == text) {
            copyName(buf, len, e->key);
            return 0;
        }
    }
    return -1;
}

int existInRegHostsCahe(Instance &I, const char *name)
{
    if (name == nullptr)
        return 0;
    initRegHostHashTable(I);
    char *key = unifyOfficialName(I, name);
    if (key == nullptr)
        return 0;
    h_ent_t *e = h_getEnt_(&I.regMap, key);
    free(key);
    if (e == nullptr || e->data == nullptr)
        return 0;
    logc(I, LC_TRACE, 7, "%s: Found host <%s> in reghostscache.", "existInRegHostsCahe()", name);
    return 1;
}

// Written in place (readers on other hosts open the same path), never through a link.
int dumpRegHostsCacheFile(Instance &I)
{
    const char *fn = "dumpRegHostsCacheFile";
    const char *path = getRegHostsCacheFilePath(I);
    if (path == nullptr)
        return -1;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_TRUNC drops the old contents so that no stale lines remain after a shorter dump.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        logc(I, LC_TRACE, 7, "%s: %s(%s) failed, %s.", fn, "fopen", path, strerror(errno));
        // When fdopen fails the descriptor still belongs to this function; once it succeeds,
        // fclose closes both.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The mode given to open is reduced by the umask and ignored for an existing file, so it is
    // set again to keep the file readable for others.
    fchmod(fd, 0644);
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&I.regMap, &c); e != nullptr; e = h_nextEnt_(&c)) {
        // The value already holds its tab and tag, so one format serves both kinds of item, and
        // the loader splits the line at the same tabs.
        if (e->data != nullptr)
            fprintf(f, "%s\t%s\n", e->key, static_cast<const char *>(e->data));
    }
    bool failed = ferror(f) != 0;
    // Buffered data may reach the file only here, so a full disk can show up first as a failed
    // fclose.
    if (fclose(f) != 0)
        failed = true;
    return failed ? -1 : 0;
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

// The C functions pass their arguments unchanged to the namespace functions of the same name, with
// core() as the instance.
void initRegHostHashTable(void) { kiv::ns::initRegHostHashTable(core()); }

const char *getRegHostsCacheFilePath(void) { return kiv::ns::getRegHostsCacheFilePath(core()); }

int setLastModifiedTime4RegHostsCache(const char *path)
{
    return kiv::ns::setLastModifiedTime4RegHostsCache(core(), path);
}

void loadRegHostsCacheFile(const char *path) { kiv::ns::loadRegHostsCacheFile(core(), path); }

int updateRegHostsCacheFileMapItem(const char *name, const char *addr, const char *tag)
{
    return kiv::ns::updateRegHostsCacheFileMapItem(core(), name, addr, tag);
}

struct addrinfo *getAddrFromRegHostsCacheFilebyName(const char *name)
{
    return kiv::ns::getAddrFromRegHostsCacheFilebyName(core(), name);
}

int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr *sa, char *buf, int len)
{
    return kiv::ns::getNiFromRegHostsCacheFileBySockaddr(core(), sa, buf, len);
}

int existInRegHostsCahe(const char *name) { return kiv::ns::existInRegHostsCahe(core(), name); }

int dumpRegHostsCacheFile(void) { return kiv::ns::dumpRegHostsCacheFile(core()); }

}
