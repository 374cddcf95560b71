/*
 * Stores and ages name service answers in two tables, one from short host name to entries with
 * address lists, the other from address text to a host name. The put functions find or add the
 * slot and stamp it with time and error; the validity functions compare that time with the
 * positive and negative lifetimes. Address lists are deep copies, so a list handed in stays the
 * caller's. Both puts ignore everything until initFlag is set, so setHostEntry initialises the
 * caches before storing. Several rules differ between the core and the locked instance, and the C
 * functions at the end work on the core.
 */
#include "nameservice/hostcache.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "nameservice/hostfile.h"
#include "nameservice/nsengine.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

namespace kiv::ns {

namespace {

// Bit 2 must be set and bit 8 clear: 2 and 3 qualify, 10 does not, and neither does -1, which has
// every bit set.
bool isDhcpForward(int flags) { return (flags & 2) != 0 && (flags & 8) == 0; }

// Stores the attribute bits of an entry just stored at `when`.
template <typename E>
void setAttributes(Instance &I, E *e, const char *name, time_t when)
{
    int a = getHostAttrib(I, name, I.pttl);
    // Without attributes both fields become 0. A time of 0 looks old to updateCache, which then
    // asks again on its next pass.
    if (a == -1) {
        e->attribFlags = 0;
        e->attribTime = 0;
    } else {
        e->attribFlags = a;
        e->attribTime = when;
    }
}

}  // namespace

// Keeps the text before the first dot, at most NS_NAME_MAX characters: "node1.a.b" gives "node1".
// Case is left alone, and null gives an empty key. Hosts of different domains therefore share a
// slot and are told apart by the full name in each entry.
std::string shortKey(const char *name)
{
    if (name == nullptr)
        return std::string();
    size_t n = strcspn(name, ".");
    return std::string(name, n > NS_NAME_MAX ? NS_NAME_MAX : n);
}

// Writes the address as decimal numbers in host byte order, so bytes 0, 0, 1, 2 give 258. The port
// is not part of the key. Null and other families give an empty string, which putNameInAddrCache
// takes as nothing to store.
std::string addrKey(const struct sockaddr *sa)
{
    char buf[512];
    if (sa != nullptr && sa->sa_family == AF_INET) {
        snprintf(buf, sizeof(buf), "_ADDR_=%u", ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr));
        return buf;
    }
    if (sa != nullptr && sa->sa_family == AF_INET6) {
        uint32_t w[4];
        memcpy(w, reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr, 16);
        // A mapped address uses only its last word, so it gets the same key as the plain IPv4
        // address and both find one entry.
        if (isV4Mapped(sa))
            snprintf(buf, sizeof(buf), "_ADDR_=%u", ntohl(w[3]));
        else
            snprintf(buf, sizeof(buf), "_ADDR_=%u %u %u %u", ntohl(w[0]), ntohl(w[1]), ntohl(w[2]), ntohl(w[3]));
        return buf;
    }
    return std::string();
}

// Returns a new string the caller frees, or null when name is null or memory runs out.
char *unifyOfficialName(Instance &I, const char *name)
{
    char *copy = name ? strdup(name) : nullptr;
    if (copy == nullptr) {
        log(I, 3, "%s: strdup(%s) failed, %s", "unifyOfficialName", name ? name : "NULL", strerror(errno ? errno : ENOMEM));
        return nullptr;
    }
    size_t len = strlen(copy);
    if (I.stripDomain != nullptr) {
        // The list is a run of domains, each a length byte followed by that many characters, ended
        // by a length of 0. With 3 and "x.y", the name "Node.x.y" of length 8 is cut at 5, then at
        // 4 for the dot, and ends as "node".
        for (const char *d = I.stripDomain; *d != 0; d += 1 + static_cast<unsigned char>(*d)) {
            size_t dl = static_cast<unsigned char>(*d);
            // A domain as long as the name or longer is passed over, so cut is at least 1 and the
            // look at copy[cut - 1] stays inside the string.
            if (dl >= len || strncasecmp(copy + len - dl, d + 1, dl) != 0)
                continue;
            size_t cut = len - dl;
            // Lets a domain be listed with or without its leading dot; the result is the same.
            if (copy[cut - 1] == '.')
                cut--;
            copy[cut] = '\0';
            // Only the first matching domain is removed, so the order of the list matters when one
            // domain ends in another.
            break;
        }
    }
    for (char *p = copy; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return copy;
}

// An empty list also gives null, so failed is the only way to tell it from running out of memory.
struct addrinfo *dupAddrinfo(Instance &I, const struct addrinfo *list, int *failed)
{
    if (failed != nullptr)
        *failed = 0;
    struct addrinfo *head = nullptr, **tail = &head;
    for (const struct addrinfo *p = list; p != nullptr; p = p->ai_next) {
        auto *n = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
        if (n == nullptr) {
            log(I, 3, "%s: %s() failed, %s.", "dupAddrinfo", "calloc", strerror(errno));
            goto fail;
        }
        n->ai_flags = p->ai_flags;
        n->ai_family = p->ai_family;
        n->ai_socktype = p->ai_socktype;
        n->ai_protocol = p->ai_protocol;
        n->ai_addrlen = p->ai_addrlen;
        *tail = n;
        // The node is already linked when its name and address are copied, so the cleanup at fail
        // reaches it too. calloc left its pointers null, which makes a half-built node fine to
        // free.
        tail = &n->ai_next;
        if (p->ai_canonname != nullptr) {
            n->ai_canonname = strdup(p->ai_canonname);
            if (n->ai_canonname == nullptr) {
                log(I, 3, "%s: strdup() failed, %s", "dupAddrinfo", strerror(errno));
                goto fail;
            }
        }
        if (p->ai_addr != nullptr && p->ai_addrlen != 0) {
            n->ai_addr = static_cast<struct sockaddr *>(calloc(1, p->ai_addrlen));
            if (n->ai_addr == nullptr) {
                log(I, 3, "%s: %s() failed, %s", "dupAddrinfo", "calloc", strerror(errno));
                goto fail;
            }
            memcpy(n->ai_addr, p->ai_addr, p->ai_addrlen);
        }
    }
    return head;
fail:
    ns_freeaddrinfo(head);
    if (failed != nullptr)
        *failed = 1;
    return nullptr;
}

void freeHostCacheEntry(hostCacheEntry *e)
{
    if (e == nullptr)
        return;
    ns_freeaddrinfo(e->ai);
    free(e);
}

// Releases all that one name cache slot owns: entries, their address lists, the array and the
// record. Null slots in the array are accepted.
void freeCacheData(hostCacheData *d)
{
    if (d == nullptr)
        return;
    for (int i = 0; i < d->count; i++)
        freeHostCacheEntry(d->array[i]);
    free(d->array);
    free(d);
}

// Adds a zeroed entry with only its name set; it belongs to d. callocPeriod changes nothing but
// the full stop at the end of one log message.
hostCacheEntry *appendCacheEntry(Instance &I, hostCacheData *d, const char *name, const char *fn,
                                 bool callocPeriod)
{
    auto *e = static_cast<hostCacheEntry *>(calloc(1, sizeof(hostCacheEntry)));
    if (e == nullptr) {
        if (callocPeriod)
            log(I, 3, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
        else
            log(I, 3, "%s: %s() failed, %s", fn, "calloc", strerror(errno));
        return nullptr;
    }
    // A fresh record has a null array and count 0, and realloc then works as malloc. On failure
    // the old array is still valid and count is unchanged, so d stays usable.
    auto **arr = static_cast<hostCacheEntry **>(realloc(d->array, sizeof(hostCacheEntry *) * (d->count + 1)));
    if (arr == nullptr) {
        free(e);
        log(I, 3, "%s: %s() failed, %s.", fn, "realloc", strerror(errno));
        return nullptr;
    }
    d->array = arr;
    d->array[d->count++] = e;
    copyName(e->name, sizeof(e->name), name);
    return e;
}

// Stores a copy of ai, or a negative answer when ai is null. The lifetime of that kind must be at
// least 1: with pttl 300 and nttl 0, addresses are kept and failures dropped. A caller that
// already holds the slot passes it with its isNew; otherwise the slot is found or added here.
void putAiInNameCache(Instance &I, const char *name, const struct addrinfo *ai, h_ent_t *ent, int isNew,
                      int source)
{
    const char *fn = "putAiInNameCache";
    if (name == nullptr || (ai != nullptr && I.pttl < 1) || (ai == nullptr && I.nttl < 1) || I.initFlag == 0)
        return;
    if (ent == nullptr) {
        ent = h_addEnt_(&I.nameCache, shortKey(name).c_str(), &isNew);
        if (ent == nullptr) {
            log(I, 3, "%s: h_addEnt_() failed", fn);
            return;
        }
    }
    int failed = 0;
    // The copy is made before any stored entry changes, so a failure keeps the old answer. Only a
    // slot that has no data yet is removed again.
    struct addrinfo *copy = dupAddrinfo(I, ai, &failed);
    if (failed) {
        if (isNew || ent->data == nullptr)
            h_rmEnt_(&I.nameCache, ent);
        log(I, 3, "%s: dupAddrinfo() failed", fn);
        return;
    }
    if (isNew || ent->data == nullptr) {
        ent->data = calloc(1, sizeof(hostCacheData));
        if (ent->data == nullptr) {
            ns_freeaddrinfo(copy);
            h_rmEnt_(&I.nameCache, ent);
            log(I, 3, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
            return;
        }
    }
    auto *data = static_cast<hostCacheData *>(ent->data);
    hostCacheEntry *e = nullptr;
    for (int i = 0; i < data->count && e == nullptr; i++) {
        if (data->array[i] == nullptr) {
            logc(I, cacheClass(I), 7, "%s: hname = <%s>, data->array[%d] is NULL", fn, name, i);
            continue;
        }
        if (equalHost_(name, data->array[i]->name)) {
            e = data->array[i];
            // An existing entry keeps its own source over the argument, so a resolver answer
            // cannot relabel a name that came from a file.
            source = e->source;
        }
    }
    if (e == nullptr) {
        e = appendCacheEntry(I, data, name, fn, false);
        if (e == nullptr) {
            ns_freeaddrinfo(copy);
            return;
        }
        logc(I, cacheClass(I), 7, "%s: host %s is added to namecache", fn, name);
        e->ai = copy;
        // A new entry of the locked instance counts as learnt from the resolver, whatever source
        // was passed.
        e->source = I.locked ? NS_SOURCE_RESOLVER : source;
    } else if (I.locked) {
        // The locked instance always takes the new list; the entry keeps its source,
        // so a list stored under a hosts-file name never expires either.
        ns_freeaddrinfo(e->ai);
        e->ai = copy;
    } else if (e->source == NS_SOURCE_HOSTFILE || e->source == NS_SOURCE_REGHOSTS) {
        // The file's addresses stay; only the time stamps are renewed.
        ns_freeaddrinfo(copy);
    } else {
        // Official names recorded earlier survive a re-store.
        for (struct addrinfo *o = e->ai, *n = copy; o != nullptr && n != nullptr; o = o->ai_next, n = n->ai_next) {
            if (o->ai_canonname == nullptr)
                continue;
            // Nodes are paired by position, first with first, until the shorter list ends. The new
            // name is freed only once the duplicate exists, so a failed strdup leaves it in place.
            // For a negative answer the loop does not run and the old list is simply dropped.
            char *keep = strdup(o->ai_canonname);
            if (keep != nullptr) {
                free(n->ai_canonname);
                n->ai_canonname = keep;
            }
        }
        ns_freeaddrinfo(e->ai);
        e->ai = copy;
    }
    e->err = I.lastEai;
    e->updateTime = kiv::clockNow();
    setAttributes(I, e, name, e->updateTime);
    // Such a host without addresses gets a node that carries only its name. The time 0 makes it
    // count as expired wherever forwardValidity looks at the time.
    if (e->ai == nullptr && isDhcpForward(e->attribFlags)) {
        e->ai = makeAiStructWithoutAddr(name);
        e->updateTime = 0;
    }
    // The locked instance leaves before the source is assigned below, so the value it already has
    // stands.
    if (I.locked) {
        if (hasClass(I, LC_TRACE)) {
            char header[1200];
            snprintf(header, sizeof(header), "Address added to namecache for host %s:", name);
            dumpAddrinfo(I, e->ai, fn, 7, header);
        }
        return;
    }
    e->source = source;
    if (hasClass(I, LC_COMM)) {
        char header[1200];
        snprintf(header, sizeof(header), "Address added to namecache for host %s:  from %d", name, source);
        dumpAddrinfo(I, e->ai, fn, 7, header);
    }
}

void putNameInAddrCache(Instance &I, const struct sockaddr *sa, const char *name, int source)
{
    const char *fn = "putNameInAddrCache";
    std::string key = addrKey(sa);
    // A null or empty name is a negative answer and is held to nttl instead of pttl.
    bool named = name != nullptr && *name != '\0';
    if (key.empty() || (named && I.pttl < 1) || (!named && I.nttl < 1) || I.initFlag == 0)
        return;
    int isNew = 0;
    h_ent_t *ent = h_addEnt_(&I.addrCache, key.c_str(), &isNew);
    if (ent == nullptr) {
        log(I, 3, "%s: h_addEnt_() failed", fn);
        return;
    }
    if (isNew || ent->data == nullptr) {
        auto *a = static_cast<addrCacheEntry *>(calloc(1, sizeof(addrCacheEntry)));
        if (a == nullptr) {
            h_rmEnt_(&I.addrCache, ent);
            log(I, 3, "%s: calloc failed", fn);
            return;
        }
        // The source is recorded when the entry is created; later stores for the same address do
        // not change it.
        a->source = I.locked ? 0 : source;  // the locked instance records no source
        ent->data = a;
    }
    auto *a = static_cast<addrCacheEntry *>(ent->data);
    // Without a name only the error and the time are renewed, and a name stored earlier stays.
    if (named)
        copyName(a->name, sizeof(a->name), name);
    a->err = I.lastEai;
    a->updateTime = kiv::clockNow();
}

// The core trusts a resolver entry with addresses until it is refreshed; the locked
// instance holds every entry not from the hosts file to its lifetimes, and counts a
// host as a DHCP host on another pattern of attribute bits.
Validity forwardValidity(const Instance &I, const hostCacheEntry *e, bool refresh, time_t now)
{
    if (I.locked) {
        // Both lifetimes become 0 for such a host, so an entry stamped now or earlier already
        // fails the time test.
        bool dhcp = I.dhcpEnv && (e->attribFlags & 1) == 0 && (e->attribFlags & 8) == 0;
        time_t pl = dhcp ? 0 : I.pttl, nl = dhcp ? 0 : I.nttl;
        // With pttl 300 and a stamp of 1000 the entry is positive up to 1299 and stale from 1300.
        // A source other than the resolver passes without regard to time or refresh.
        if (e->ai != nullptr)
            return e->source != NS_SOURCE_RESOLVER || (now < e->updateTime + pl && !refresh) ? Validity::Positive
                                                                                             : Validity::Stale;
        return !refresh && now < e->updateTime + nl ? Validity::Negative : Validity::Stale;
    }
    bool dhcp = I.dhcpEnv && isDhcpForward(e->attribFlags);
    time_t pl = dhcp ? 0 : I.pttl, nl = dhcp ? 0 : I.nttl;
    if (e->ai != nullptr) {
        // A hosts file entry stays positive even under refresh. A resolver entry stays so until a
        // refresh is asked for, and other sources go by the time stamp and by refresh.
        if (e->source == NS_SOURCE_HOSTFILE || (e->source == NS_SOURCE_RESOLVER && !refresh) ||
            (e->updateTime + pl > now && !refresh))
            return Validity::Positive;
        return Validity::Stale;
    }
    if (!refresh && e->updateTime + nl > now)
        return Validity::Negative;
    return Validity::Stale;
}

// Judges an address entry by its age alone: its source plays no part and there is no refresh
// argument, so a caller that wants a new answer must decide that itself. An empty name marks a
// negative entry. lifetimesZero, when given, reports whether the lifetimes were set to 0.
Validity reverseValidity(const Instance &I, const addrCacheEntry *e, time_t now, bool *lifetimesZero)
{
    // Here both bits 1 and 8 must be clear, for either kind of instance: 0 and 2 match, 1 and 8 do
    // not.
    bool dhcp = I.dhcpEnv && (e->attribFlags & 1) == 0 && (e->attribFlags & 8) == 0;
    if (lifetimesZero != nullptr)
        *lifetimesZero = dhcp;
    time_t pl = dhcp ? 0 : I.pttl, nl = dhcp ? 0 : I.nttl;
    if (e->name[0] != '\0')
        return e->updateTime + pl > now ? Validity::Positive : Validity::Stale;
    return e->updateTime + nl > now ? Validity::Negative : Validity::Stale;
}

void dumpAddrinfo(Instance &I, const struct addrinfo *list, const char *caller, int level, const char *header)
{
    if (caller == nullptr)
        caller = "dumpAddrinfo";
    if (header != nullptr)
        log(I, level, "%s: %s", caller, header);
    if (list == nullptr) {
        log(I, level, "%s: struct addrinfo pointer is NULL", caller);
        return;
    }
    for (const struct addrinfo *p = list; p != nullptr; p = p->ai_next) {
        char text[1025];
        // The buffer is not initialised, so it must be emptied when the address cannot be turned
        // into text.
        if (sockaddr_ntop_address(p->ai_addr, text, sizeof(text), 1) == nullptr)
            text[0] = '\0';
        log(I, level,
            "%s: ai_flags=<%d> ai_family=<%d> ai_socktype=<%d> ai_protocol=<%d> ai_addrlen=<%d> ai_addr=<%s> "
            "ai_canonname=<%s>",
            caller, p->ai_flags, p->ai_family, p->ai_socktype, p->ai_protocol, static_cast<int>(p->ai_addrlen), text,
            p->ai_canonname ? p->ai_canonname : "");
    }
}

void updateCache(Instance &I)
{
    logc(I, LC_TRACE, 7, "%s: entering...", "ns_updateCache");
    // The put functions stamp entries with lastEai, so an error left from an earlier lookup is
    // cleared first.
    I.lastEai = 0;
    if (I.initFlag == 0)
        initializeHostCache(I);
    if (!I.dhcpEnv || I.nameCache.count < 1 || getHostAttrib(I, nullptr, 86400) == -1)
        return;
    // One time serves the whole pass, so entries renewed together also become due together.
    time_t now = kiv::clockNow();
    forEachNameCacheEntry(I, [&I, now](hostCacheEntry *e) {
        // With attribTime 1000 and pttl 300 the bits are read again from 1300 on. The result is
        // stored as it comes, so unlike after setAttributes, -1 can stand in attribFlags;
        // collectLines lets that value through.
        if (e->ai != nullptr && e->ai->ai_canonname != nullptr && now >= e->attribTime + I.pttl) {
            e->attribFlags = getHostAttrib(I, e->ai->ai_canonname, I.pttl);
            e->attribTime = now;
        }
    });
}

struct addrinfo *refreshEntryByName(Instance &I, const char *name)
{
    logc(I, LC_TRACE, 7, "%s: entering...for host %s", "ns_refreshEntryByName_", name ? name : "NULL");
    // Cleared before the name is tested, so a call refused for its argument leaves no old error
    // behind.
    I.lastEai = 0;
    if (name == nullptr || *name == '\0')
        return nullptr;
    return getAddrinfoByNameEx(I, name, NS_LOOKUP_REFRESH);
}

struct addrinfo *refreshEntryBySockaddr(Instance &I, const struct sockaddr *sa)
{
    // The class is tested here first because building the address text costs something even when
    // nothing is logged.
    if (hasClass(I, LC_TRACE))
        logc(I, LC_TRACE, 7, "%s: entering...for %s", "ns_refreshEntryBySockaddr_", addrWithPort(sa).c_str());
    I.lastEai = 0;
    // These are the two families addrKey can make a key for.
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6))
        return nullptr;
    return getAddrinfoBySockaddrEx(I, sa, NS_LOOKUP_REFRESH);
}

// Keys are short names: the text is looked up as it is, so a qualified name finds
// nothing.
void deleteEntryByName(Instance &I, const char *key)
{
    const char *fn = "ns_deleteEntryByName_";
    logc(I, LC_TRACE, 7, "%s: entering...for host %s", fn, key ? key : "NULL");
    if (key == nullptr || *key == '\0')
        return;
    h_ent_t *ent = h_getEnt_(&I.nameCache, key);
    if (ent == nullptr) {
        log(I, 7, "%s: entry for host %s doesn't exist in cache", fn, key);
        return;
    }
    freeCacheData(static_cast<hostCacheData *>(ent->data));
    // Cleared before the slot is removed, so the table cannot reach the freed record.
    ent->data = nullptr;
    h_rmEnt_(&I.nameCache, ent);
}

// Stores the list under the unified official name and answers with a fresh lookup, so the result
// is a list separate from the argument. Null comes back when the first node has no official name.
struct addrinfo *setHostEntry(Instance &I, const struct addrinfo *list)
{
    logc(I, LC_TRACE, 7, "%s: entering...", "ns_setHostEntry_");
    I.lastEai = 0;
    if (list == nullptr || list->ai_canonname == nullptr || list->ai_canonname[0] == '\0')
        return nullptr;
    // Without this putAiInNameCache would ignore the list, since it returns early while initFlag
    // is 0.
    if (I.initFlag == 0)
        initializeHostCache(I);
    char *unified = unifyOfficialName(I, list->ai_canonname);
    if (unified == nullptr)
        return nullptr;
    putAiInNameCache(I, unified, list, nullptr, 0, NS_SOURCE_RESOLVER);
    free(unified);
    return getAddrinfoByNameEx(I, list->ai_canonname, 0);
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

void putAiInNameCache(const char *name, struct addrinfo *ai, h_ent_t *ent, int isNew, int source)
{
    kiv::ns::putAiInNameCache(core(), name, ai, ent, isNew, source);
}

void putNameInAddrCache(const struct sockaddr *sa, const char *name, int source)
{
    kiv::ns::putNameInAddrCache(core(), sa, name, source);
}

// The text lives in one static buffer that the next call overwrites, so a caller must copy a key
// it wants to keep and must not call this from two threads at once.
const char *sockaddrKey(const struct sockaddr *sa)
{
    static char buf[512];
    snprintf(buf, sizeof(buf), "%s", kiv::ns::addrKey(sa).c_str());
    return buf;
}

char *unifyOfficialName(const char *name) { return kiv::ns::unifyOfficialName(core(), name); }

// Gives a node with a name and no address, all other fields 0, or null when name is null or memory
// runs out. Code that walks cached lists must therefore expect a null ai_addr.
struct addrinfo *makeAiStructWithoutAddr(const char *name)
{
    auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
    if (ai == nullptr)
        return nullptr;
    ai->ai_canonname = name ? strdup(name) : nullptr;
    if (ai->ai_canonname == nullptr) {
        free(ai);
        return nullptr;
    }
    return ai;
}

struct addrinfo *dupAddrinfo(const struct addrinfo *list, int *failed)
{
    return kiv::ns::dupAddrinfo(core(), list, failed);
}

// Frees lists whose nodes, names and addresses were allocated one by one, as dupAddrinfo does. A
// list from the system's getaddrinfo must go to freeaddrinfo instead. The returned pointer is dead
// unless it is null.
struct addrinfo *ns_freeaddrinfo(struct addrinfo *list)
{
    struct addrinfo *result = list;
    while (list != nullptr) {
        // The link is read before the node that holds it is freed.
        struct addrinfo *next = list->ai_next;
        free(list->ai_canonname);
        free(list->ai_addr);
        free(list);
        list = next;
    }
    return result;
}

void *freeCacheArray(void *value)
{
    kiv::ns::freeCacheData(static_cast<hostCacheData *>(value));
    return value;
}

void *ns_updateCache(void *arg)
{
    kiv::ns::updateCache(core());
    return arg;
}

struct addrinfo *ns_refreshEntryByName_(const char *name) { return kiv::ns::refreshEntryByName(core(), name); }

struct addrinfo *ns_refreshEntryBySockaddr_(const struct sockaddr *sa)
{
    return kiv::ns::refreshEntryBySockaddr(core(), sa);
}

const char *ns_deleteEntryByName_(const char *key)
{
    kiv::ns::deleteEntryByName(core(), key);
    return key;
}

struct addrinfo *ns_setHostEntry_(const struct addrinfo *list) { return kiv::ns::setHostEntry(core(), list); }

void dumpAddrinfo(const struct addrinfo *list, const char *caller, int level, const char *header)
{
    kiv::ns::dumpAddrinfo(core(), list, caller, level, header);
}

}
