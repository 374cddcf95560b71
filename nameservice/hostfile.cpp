/*
 * Reads hosts-style text, where each line holds an address followed by names or name ranges, and
 * serves it in two ways. Direct look-ups scan the file on each call and return the matches for a
 * name or an address without storing them. The loader expands every line into the name cache,
 * where insertCacheEntry links a private copy of the address into each entry, and finally reorders
 * all cached lists. The configured hosts file is loaded through a guard that remembers success.
 * Helpers for comparing host names, keeping the strip-domain list and adding a port to a host name
 * complete it.
 */
#include "nameservice/hostfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <memory>

#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "nameservice/hostrange.h"
#include "nameservice/ipmask.h"
#include "nameservice/lookup.h"
#include "nameservice/nsengine.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;

namespace kiv::ns {

namespace {

constexpr int kLineBuf = 1024;
constexpr int kStorage = 256;  // every parsed address gets a storage of this size
constexpr int kNameBuf = NS_NAME_MAX + 1;

// unique_ptr skips the deleter for null, so a failed fopen needs no special care and each return
// path closes an open file.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The fields of one line: the comment and the newline dropped, split at blanks
// and tabs. The pointers point into line.
std::vector<char *> fields(char *line)
{
    // strcspn gives the index of the first newline or "#", or the length when there is neither, so
    // the write is in bounds either way. A blank line or a pure comment ends up with no fields.
    line[strcspn(line, "\n#")] = '\0';
    std::vector<char *> out;
    char *save = nullptr;
    for (char *t = strtok_r(line, " \t", &save); t != nullptr; t = strtok_r(nullptr, " \t", &save))
        out.push_back(t);
    return out;
}

std::string numericText(const struct sockaddr *sa, const char *fallback)
{
    char buf[46];
    return sockaddr_ntop_address(sa, buf, sizeof(buf), 0) ? buf : fallback;
}

// The loader asks this before adding an address, so repeated lines do not store it twice in one
// entry. A null list holds nothing.
bool holdsAddress(const struct addrinfo *list, const struct sockaddr *sa)
{
    for (; list != nullptr; list = list->ai_next)
        if (list->ai_addr != nullptr && sockaddr_cmpaddr(list->ai_addr, sa) == 0)
            return true;
    return false;
}

// Family and length are read from the address itself, so this must come after a successful parse.
void setAddress(struct addrinfo *node)
{
    node->ai_family = node->ai_addr->sa_family;
    node->ai_addrlen = static_cast<socklen_t>(sockaddr_size(node->ai_addr));
}

bool parse(struct addrinfo *node, const char *text)
{
    return sockaddr_pton(reinterpret_cast<struct sockaddr_storage *>(node->ai_addr), text) == 0;
}

}  // namespace

// Node and address are allocated separately because ns_freeaddrinfo releases them separately.
// Zeroed memory leaves the name and the next pointer null, so a half-built node can go to
// ns_freeaddrinfo at any point.
struct addrinfo *newAddrNode(Instance &I, const char *fn)
{
    auto *ss = static_cast<struct sockaddr *>(calloc(1, kStorage));
    auto *node = ss ? static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo))) : nullptr;
    if (node == nullptr) {
        free(ss);
        log(I, 3, "%s: %s() failed, %s", fn, "calloc", strerror(errno));
        return nullptr;
    }
    node->ai_addr = ss;
    return node;
}

// The buffer starts zeroed because my_vq_strcat appends behind the existing text. An empty
// configDir would give "/hosts", which is why the callers test it first.
std::string hostsFilePath(const Instance &I)
{
    char path[1024] = {};
    my_vq_strcat(path, sizeof(path), I.configDir);
    my_vq_strcat(path, sizeof(path), "/");
    my_vq_strcat(path, sizeof(path), "hosts");
    return path;
}

// Returns one node for each matching line, in file order, as a list the caller must release; the
// cache is not touched. A line that fails to parse, or for which memory runs out, is skipped and
// the scan goes on.
struct addrinfo *getAiFromHostFile(Instance &I, const char *name)
{
    const char *fn = "getAiFromQRMHostFileByName";
    logc(I, LC_TRACE, 7, "%s: entering... for <%s>", fn, name ? name : "NULL");
    if (name == nullptr || *name == '\0' || I.configDir == nullptr || *I.configDir == '\0')
        return nullptr;
    std::string path = hostsFilePath(I);
    File f(fopen(path.c_str(), "r"));
    if (!f) {
        logc(I, LC_TRACE, 7, "%s: failed to open %s", fn, path.c_str());
        return nullptr;
    }
    struct addrinfo *head = nullptr, **tail = &head;
    char line[kLineBuf];
    while (fgets(line, sizeof(line), f.get()) != nullptr) {
        std::vector<char *> fl = fields(line);
        bool match = false;
        // Field 0 is the address, so names start at 1. A match therefore proves that fields 0 and
        // 1 exist, and both are used below without another test.
        for (size_t k = 1; k < fl.size() && !match; k++)
            match = equalHost_(fl[k], name) || nodeInAlphaNumericRange(I, name, fl[k]);
        if (!match)
            continue;
        struct addrinfo *node = newAddrNode(I, fn);
        if (node == nullptr)
            continue;
        if (!parse(node, fl[0])) {
            logc(I, cacheClass(I), 3, "%s: sockaddr_pton() failed for <%s>", fn, fl[0]);
            ns_freeaddrinfo(node);
            continue;
        }
        char official[kNameBuf] = {};
        // The canonical name comes from the first name field even when an alias matched; since
        // that field may be a range, its first expansion is used.
        if (nextAlphaNumericRange(I, official, fl[1]) == nullptr) {
            log(I, 3, "%s: nextAlphaNumericRange() failed", fn);
            ns_freeaddrinfo(node);
            continue;
        }
        setAddress(node);
        node->ai_canonname = strdup(official);
        if (node->ai_canonname == nullptr) {
            log(I, 3, "%s: %s() failed, %s", fn, "strdup", strerror(errno));
            ns_freeaddrinfo(node);
            continue;
        }
        *tail = node;
        // tail points at the link to fill next, first head and then the ai_next of the last node,
        // so the first node needs no separate case.
        tail = &node->ai_next;
    }
    // The node whose own name is the asked one comes first.
    for (struct addrinfo *p = head; p != nullptr; p = p->ai_next) {
        // The first such node is moved and the walk ends at once, because moving it changes the
        // links being followed.
        if (equalHost_(p->ai_canonname, name)) {
            push_to_top(p, &head);
            break;
        }
    }
    return head;
}

// The first line with this address and a usable name decides the result. buf must have room for
// len bytes; a longer name is cut.
int getNiFromHostFile(Instance &I, const struct sockaddr *sa, char *buf, int len)
{
    const char *fn = "getNiFromQRMHostFileBySockaddr";
    if (hasClass(I, LC_TRACE))
        logc(I, LC_TRACE, 7, "%s: entering... for <%s>", fn, numericText(sa, "unknown").c_str());
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) || buf == nullptr || len <= 0 ||
        I.configDir == nullptr || *I.configDir == '\0')
        return -1;
    std::string path = hostsFilePath(I);
    File f(fopen(path.c_str(), "r"));
    if (!f) {
        logc(I, LC_TRACE, 7, "%s: failed to open %s", fn, path.c_str());
        return -1;
    }
    char line[kLineBuf];
    while (fgets(line, sizeof(line), f.get()) != nullptr) {
        std::vector<char *> fl = fields(line);
        if (fl.empty())
            continue;
        // The union gives the 256 bytes the alignment of sockaddr_storage, as a plain char array
        // would not.
        union {
            struct sockaddr_storage ss;
            char bytes[kStorage];
        } u;
        memset(&u, 0, sizeof(u));
        if (sockaddr_pton(&u.ss, fl[0]) != 0) {
            log(I, 6, "%s: sockaddr_pton() failed", fn);
            continue;
        }
        if (sockaddr_cmpaddr2(reinterpret_cast<struct sockaddr *>(&u.ss), sa) != 0)
            continue;
        // An address without a name does not end the search; a later line may still name it.
        if (fl.size() < 2) {
            log(I, 3, "%s: %s() failed, %s", fn, "strtok", strerror(errno));
            continue;
        }
        char official[kNameBuf] = {};
        if (nextAlphaNumericRange(I, official, fl[1]) == nullptr) {
            log(I, 3, "%s: nextAlphaNumericRange() failed", fn);
            continue;
        }
        // strncpy adds no null when the name fills the buffer, so the last byte is set by hand:
        // "server1" with len 5 becomes "serv".
        strncpy(buf, official, static_cast<size_t>(len));
        buf[len - 1] = '\0';
        return 0;
    }
    return -1;
}

// Takes over node and links it into the entry's list. If an argument is null nothing is taken, and
// node still belongs to the caller.
hostCacheEntry *insertCacheEntry(Instance &I, hostCacheEntry *e, struct addrinfo *node, const char *official)
{
    if (e == nullptr || node == nullptr || official == nullptr)
        return e;
    // The first node carries the unified official name for the whole list. Later nodes go to the
    // end with no name, so the head keeps its place and its name.
    if (e->ai == nullptr) {
        e->ai = node;
        free(node->ai_canonname);
        node->ai_canonname = unifyOfficialName(I, official);
    } else {
        struct addrinfo *t = e->ai;
        while (t->ai_next != nullptr)
            t = t->ai_next;
        t->ai_next = node;
        free(node->ai_canonname);
        node->ai_canonname = nullptr;
    }
    // The entry now has an address, so an error remembered from an earlier failure no longer
    // applies.
    e->err = 0;
    int a = getHostAttrib(I, node->ai_canonname, I.pttl);
    if (a == -1) {
        e->attribFlags = 0;
        e->attribTime = 0;
    } else {
        e->attribFlags = a;
        e->attribTime = kiv::clockNow();
    }
    if (hasClass(I, LC_TRACE))
        logc(I, LC_TRACE, 7, "%s: addrss %s is inserted into namecache  for host %s", "insertCacheEntry",
             numericText(node->ai_addr, "<unknown>").c_str(), e->name);
    return e;
}

// In the locked instance every insertion marks its entry as a hosts-file entry, a new
// entry keeps the time stamp 0, and a name that cannot be unified for lack of memory
// ends the load as failed (so the next set-up tries the file again).
int makeNameCacheFromFile(Instance &I, const char *path, int source)
{
    const char *fn = "makeNameCacheFromFile";
    if (path == nullptr)
        return -1;
    logc(I, LC_TRACE, 7, "%s: Entering with filename %s mode %d", fn, path, source);
    // The table must exist before h_addEnt_ is called below.
    if (I.initFlag == 0)
        initializeHostCache(I);
    File f(fopen(path, "r"));
    if (!f) {
        logc(I, LC_TRACE, 7, "%s: failed to open %s", fn, path);
        return -1;
    }
    char line[kLineBuf];
    while (fgets(line, sizeof(line), f.get()) != nullptr) {
        std::vector<char *> fl = fields(line);
        if (fl.empty())
            continue;
        struct addrinfo *node = newAddrNode(I, fn);
        if (node == nullptr)
            continue;
        // This node is the pattern for one line. Each cache entry receives its own duplicate, so
        // the pattern can be released on every way out of this pass, including the early returns.
        std::unique_ptr<struct addrinfo, struct addrinfo *(*)(struct addrinfo *)> owned(node, ns_freeaddrinfo);
        if (!parse(node, fl[0])) {
            logc(I, LC_TRACE, 6, "%s: %s() failed.", fn, "sockaddr_pton");
            continue;
        }
        setAddress(node);
        char official[kNameBuf] = {};
        bool firstName = true;
        for (size_t k = 1; k < fl.size(); k++) {
            char n[kNameBuf] = {};
            while (nextAlphaNumericRange(I, n, fl[k]) != nullptr) {
                // While field 1 is expanded, each name is its own official name; the aliases that
                // follow share the last one. If field 1 yields node1, node2 and node3, an alias in
                // field 2 is stored with node3.
                if (k == 1)
                    copyName(official, sizeof(official), n);
                if (official[0] == '\0')
                    break;
                // The key is the unified short name while the entry keeps the full n, so
                // "web1.lab" and "web1.test" become two entries under the key "web1".
                char *key = unifyOfficialName(I, shortKey(n).c_str());
                if (key == nullptr && I.locked)
                    return -1;
                if (key == nullptr)
                    break;
                // The reverse mapping is stored at most once per line, for its first name;
                // firstName is cleared below whatever the source, so aliases never replace it.
                if (!I.locked && source == NS_SOURCE_RESOLVER && firstName)
                    putNameInAddrCache(I, node->ai_addr, key, NS_SOURCE_RESOLVER);
                firstName = false;
                int isNew = 0;
                h_ent_t *ent = h_addEnt_(&I.nameCache, key, &isNew);
                free(key);
                if (ent == nullptr) {
                    log(I, 3, "%s: %s() failed.", fn, "h_addEnt_");
                    break;
                }
                if (isNew || ent->data == nullptr) {
                    ent->data = calloc(1, sizeof(hostCacheData));
                    if (ent->data == nullptr) {
                        // The key is removed again because one without data would make the counts
                        // in the whole-cache dumps disagree.
                        h_rmEnt_(&I.nameCache, ent);
                        log(I, 3, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
                        continue;
                    }
                }
                auto *d = static_cast<hostCacheData *>(ent->data);
                bool present = false;
                // Two tests of different strictness run here. With "web1.lab" cached and "web1"
                // read, equalHost_ matches, so the cached entry gains the address; strcmp does
                // not, so "web1" also gets an entry of its own below.
                for (int i = 0; i < d->count; i++) {
                    hostCacheEntry *e = d->array[i];
                    if (e == nullptr)
                        continue;
                    if (strcmp(e->name, n) == 0)
                        present = true;
                    if (equalHost_(e->name, n) && !holdsAddress(e->ai, node->ai_addr)) {
                        // Each entry owns its list, and linking changes the node, so one node
                        // cannot serve two entries.
                        struct addrinfo *copy = dupAddrinfo(I, node, nullptr);
                        if (copy != nullptr) {
                            insertCacheEntry(I, e, copy, official);
                            if (I.locked)
                                e->source = NS_SOURCE_HOSTFILE;
                        }
                    }
                }
                if (present)
                    continue;
                // The copy is made before the entry is appended, so running out of memory here
                // leaves no entry without an address.
                struct addrinfo *copy = dupAddrinfo(I, node, nullptr);
                if (copy == nullptr)
                    continue;
                hostCacheEntry *e = appendCacheEntry(I, d, n, fn, true);
                if (e == nullptr) {
                    // No entry has taken over the copy yet, so it has to be released here.
                    ns_freeaddrinfo(copy);
                    continue;
                }
                e->source = source;
                e->updateTime = I.locked ? 0 : kiv::clockNow();
                insertCacheEntry(I, e, copy, official);
            }
            // If field 1 gave no name, the remaining fields have no official name to refer to and
            // the line is dropped.
            if (official[0] == '\0')
                break;
        }
    }
    f.reset();
    // Every list in the cache, not only this file's, is ordered again.
    forEachNameCacheEntry(I, [&I](hostCacheEntry *e) {
        // The options are applied to the order the address mask has left, so swapping the two
        // calls could change the result.
        hqy_reorderaddrinfobymask(&e->ai, I.preferIPMask);
        hqy_reorderByOptions(&e->ai, I.aiOptions);
    });
    return 0;
}

void makeNameCacheFromHostFile(Instance &I)
{
    logc(I, LC_TRACE, 7, "%s: Entering...", "makeNameCacheFromQRMHostFile");
    if (I.hostCacheDisable || I.hostFileLoaded || I.configDir == nullptr || *I.configDir == '\0')
        return;
    if (I.initFlag == 0)
        initializeHostCache(I);
    // The flag is set on success alone, so a file that could not be opened is tried again at the
    // next call.
    if (makeNameCacheFromFile(I, hostsFilePath(I).c_str(), NS_SOURCE_HOSTFILE) == 0)
        I.hostFileLoaded = 1;
}

// Identical texts need no look-up. Otherwise both names are resolved and their host names
// compared, so 0 can also mean that one of them could not be resolved.
int sameHost(Instance &I, const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (strcmp(a, b) == 0)
        return 1;
    char na[kNameBuf], nb[kNameBuf];
    if (getHostNameByName(I, a, na, kNameBuf) == nullptr || getHostNameByName(I, b, nb, kNameBuf) == nullptr)
        return 0;
    return strcmp(na, nb) == 0 ? 1 : 0;
}

// Domains longer than a length byte of the list may say (127) are left out.
int setStripDomain(Instance &I, const char *text)
{
    // The old list goes first, so null text simply clears it, and a failed allocation leaves no
    // list at all.
    free(I.stripDomain);
    I.stripDomain = nullptr;
    if (text == nullptr)
        return 1;
    size_t len = strlen(text);
    // Each domain is stored as a length byte and its characters, with a zero at the end: "a:bc"
    // becomes 1 a 2 b c 0. The length bytes take the place of the colons, so two bytes beyond the
    // text are enough, one for the first length and one for the final zero.
    auto *out = static_cast<char *>(malloc(len + 2));
    if (out == nullptr)
        return 0;
    size_t o = 0;
    const char *p = text;
    while (*p != '\0') {
        const char *start = p;
        // A run of colons counts as one separator.
        while (*p == ':')
            p++;
        if (*p == '\0') {
            if (p > start)
                out[o++] = 0;  // a trailing ":" adds an empty element
            break;
        }
        size_t run = strcspn(p, ":");
        if (run <= 127) {
            out[o++] = static_cast<char>(run);
            memcpy(out + o, p, run);
            o += run;
        }
        p += run;
    }
    out[o] = 0;
    I.stripDomain = out;
    return 1;
}

// Looks up the host of an address and puts the port behind its name unless it is defPort. The
// caller must release the list; a failed look-up gives null.
struct addrinfo *gethostbyport(Instance &I, const struct sockaddr *sa, const unsigned short *port,
                               unsigned short defPort)
{
    const char *fn = "ns_gethostbyport_";
    struct addrinfo *list = getAddrinfoBySockaddrEx(I, sa, 0);
    if (list == nullptr) {
        log(I, 3, "%s: ns_getAddrinfoBySockaddr_() failed, for address %s", fn, numericText(sa, "<unknown>").c_str());
        return nullptr;
    }
    char host[256] = {};
    if (list->ai_canonname != nullptr) {
        // A port already in the name is cut off so that it is not added twice: "web1:80" with port
        // 8080 and defPort 80 becomes "web1:8080", and with port 80 just "web1".
        size_t n = strcspn(list->ai_canonname, ":");
        if (n > 255)
            n = 255;
        memcpy(host, list->ai_canonname, n);
        host[n] = '\0';
    }
    free(list->ai_canonname);
    list->ai_canonname = nullptr;
    // A null port means the one inside the address is used.
    int p = port != nullptr ? *port : sockaddr_getport(sa);
    char name[300];
    if (p != defPort)
        snprintf(name, sizeof(name), "%s%s%d", host, ":", p);
    else
        snprintf(name, sizeof(name), "%s", host);
    list->ai_canonname = strdup(name);
    return list;
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

struct addrinfo *getAiFromQRMHostFileByName(const char *name) { return kiv::ns::getAiFromHostFile(core(), name); }

int getNiFromQRMHostFileBySockaddr(const struct sockaddr *sa, char *buf, int len)
{
    return kiv::ns::getNiFromHostFile(core(), sa, buf, len);
}

int makeNameCacheFromFile(const char *path, int source) { return kiv::ns::makeNameCacheFromFile(core(), path, source); }

void makeNameCacheFromQRMHostFile(void) { kiv::ns::makeNameCacheFromHostFile(core()); }

hostCacheEntry *insertCacheEntry(hostCacheEntry *e, struct addrinfo *node, const char *official)
{
    return kiv::ns::insertCacheEntry(core(), e, node, official);
}

// Ignores case and lets one name be the other's leading part if it ends at a dot. "web1" equals
// "WEB1.lab", but not "web10", where a digit follows the fourth character. Equality does not carry
// over: "web1" matches both "web1.lab" and "web1.test", which differ from each other.
int equalHost_(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la < lb ? la : lb;
    if (strncasecmp(a, b, n) != 0)
        return 0;
    return (a[n] == '\0' || a[n] == '.') && (b[n] == '\0' || b[n] == '.') ? 1 : 0;
}

int sameHost_(const char *a, const char *b) { return kiv::ns::sameHost(core(), a, b); }

int setStripDomain_(const char *text) { return kiv::ns::setStripDomain(core(), text); }

// The stored length bytes run from 1 to 127, so the first zero byte marks the end and strdup can
// copy the list like a string. The caller frees the copy; null means no list or no memory.
char *ns_getDupOfStripDomain_(void)
{
    const char *list = core().stripDomain;
    return list ? strdup(list) : nullptr;
}

// size is that of the whole buffer, not the free part, and buf must already hold a terminated
// string. With size 8, "abc" plus "defgh" finds room for five characters but not the null, so the
// last one is overwritten, leaving "abcdefg" and the result -1.
int my_vq_strcat(char *buf, int size, const char *text)
{
    if (buf == nullptr || text == nullptr || size < 0)
        return -1;
    size_t cur = strlen(buf);
    if (static_cast<size_t>(size) < cur)
        return -1;
    size_t room = static_cast<size_t>(size) - cur;
    for (size_t i = 0; i < room; i++) {
        buf[cur + i] = text[i];
        if (text[i] == '\0')
            return 0;
    }
    if (size > 0)
        buf[size - 1] = '\0';
    return -1;
}

struct addrinfo *ns_gethostbyport_(const struct sockaddr *sa, const unsigned short *port, unsigned short defPort)
{
    return kiv::ns::gethostbyport(core(), sa, port, defPort);
}

}
