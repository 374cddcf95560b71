/*
 * Answers forward look-ups (name to address list) and reverse ones (address to name) for an
 * Instance, from its caches, the hosts files and the resolver. A forward call unifies the name,
 * then getAi tries the sources in turn and stores what it learnt. A reverse call gets a name from
 * getNi and sends it through the forward path, so the name returned is the canonical name of the
 * forward list. The instance carries the caches, lifetimes and lastEai through these steps; the
 * public calls clear lastEai on entry. Lists handed out belong to the caller, and the C functions
 * at the end bind all this to the core instance.
 */
#include "nameservice/lookup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "foundation/kivconf.h"
#include "nameservice/hostfile.h"
#include "nameservice/ipmask.h"
#include "nameservice/nsengine.h"
#include "nameservice/resolverseam.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

namespace kiv::ns {

namespace {

constexpr int kNameBuf = NS_NAME_MAX + 1;

// Null and non-internet families are turned away here, before an address is used to build a key or
// passed to a source.
bool isInet(const struct sockaddr *sa)
{
    return sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

// Copies the canonical name of a found list into buf and frees the list; buf, or
// null when nothing was found or the list carries no canonical name.
char *takeCanonName(struct addrinfo *list, char *buf, int len)
{
    char *result = nullptr;
    if (list != nullptr && list->ai_canonname != nullptr) {
        // ai_canonname is part of the list, so it has to be copied before the list is freed.
        copyName(buf, len, list->ai_canonname);
        result = buf;
    }
    ns_freeaddrinfo(list);
    return result;
}

void traceName(Instance &I, const char *fn, const char *name)
{
    logc(I, LC_TRACE, 7, "%s: entering...for %s", fn, name ? name : "NULL");
}

void traceAddr(Instance &I, const char *fn, const struct sockaddr *sa)
{
    // The class is tested first so that the address text is not built when tracing is off.
    if (hasClass(I, LC_TRACE))
        logc(I, LC_TRACE, 7, "%s: entering...for %s", fn, addrWithPort(sa).c_str());
}

// Asks the registered-hosts file for a floating host: the short key first, then the
// full name, after refreshing the map.
struct addrinfo *askFloating(Instance &I, const char *fn, const std::string &key, const char *name)
{
    logc(I, LC_EXEC | LC_TRACE, 9, "%s: Checking hostcache FILE for addr of: key=%s, hname=%s", fn, key.c_str(),
         name);
    setLastModifiedTime4RegHostsCache(I, getRegHostsCacheFilePath(I));
    struct addrinfo *ai = getAddrFromRegHostsCacheFilebyName(I, key.c_str());
    if (ai == nullptr)
        ai = getAddrFromRegHostsCacheFilebyName(I, name);
    return ai;
}

// Closes the gaps a refresh left in a key's slots; a key that lost every entry
// keeps its table entry without a value.
void compactSlots(h_ent_t *ent)
{
    auto *d = static_cast<hostCacheData *>(ent->data);
    int i = 0;
    while (i < d->count) {
        if (d->array[i] == nullptr) {
            // The last slot fills the gap and i stays put, because the slot moved in may be empty
            // itself. With [null, B, null] slot 0 first receives null (count 2), then B (count 1),
            // and the loop ends. The order of the slots is not kept.
            d->array[i] = d->array[d->count - 1];
            d->count--;
        } else {
            i++;
        }
    }
    if (d->count == 0) {
        free(d->array);
        free(d);
        // getAi tests data for null before it looks at slots, so the freed block must not stay
        // reachable from the entry.
        ent->data = nullptr;
    }
}

}  // namespace

// Copies with truncation and a sure terminator: with len 4, "host01" becomes "hos". A null src
// gives an empty string; a null buf or a len below 1 writes nothing.
void copyName(char *buf, int len, const char *src)
{
    if (buf == nullptr || len < 1)
        return;
    size_t n = src ? strlen(src) : 0;
    if (n > static_cast<size_t>(len - 1))
        n = static_cast<size_t>(len - 1);
    if (n > 0)
        memcpy(buf, src, n);
    buf[n] = '\0';
}

// A failed conversion gives a fixed text, so the result can go straight into a log line.
std::string addrWithPort(const struct sockaddr *sa)
{
    char buf[1025];
    return sockaddr_ntop_address(sa, buf, sizeof(buf), 1) ? buf : "<unknown>";
}

void orderAndUnify(Instance &I, struct addrinfo **list)
{
    // Masks come first, then the family order. Both may change the head, and the second step puts
    // a canonical name on the new first node, so the name is read from *list only afterwards.
    hqy_reorderaddrinfobymask(list, I.preferIPMask);
    hqy_reorderByOptions(list, I.aiOptions);
    if (*list != nullptr && (*list)->ai_canonname != nullptr) {
        char *u = unifyOfficialName(I, (*list)->ai_canonname);
        if (u != nullptr) {
            // The unified name is heap memory and replaces the node's own, so the list must be one
            // whose names are released with free, such as a dupAddrinfo copy, not a list straight
            // from the resolver. If unifying fails, the old name stays.
            free((*list)->ai_canonname);
            (*list)->ai_canonname = u;
        }
    }
}

struct addrinfo *resolveByName(Instance &I, const char *name)
{
    traceName(I, "_getAddrinfoByName_", name);
    I.lastEai = 0;
    if (name == nullptr || *name == '\0')
        return nullptr;
    struct addrinfo *res = nullptr;
    // AI_CANONNAME is needed because later steps read the host name from the list. SOCK_STREAM
    // keeps the resolver from repeating each address once per socket type.
    int rc = nbGetaddrinfo(I, name, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &res);
    if (rc != 0) {
        I.lastEai = rc;
        return nullptr;
    }
    // The resolver's list must go back to the resolver's own freeaddrinfo, while callers here free
    // with ns_freeaddrinfo; hence the copy, which is then ordered and unified.
    struct addrinfo *copy = dupAddrinfo(I, res, nullptr);
    resolver().freeaddrinfo(res);
    if (copy != nullptr)
        orderAndUnify(I, &copy);
    return copy;
}

// The locked instance knows no DNS cache file, no registered-hosts file and no
// master-name switch: its sources are the name cache, the hosts file (cache off) and
// the resolver. It leaves a refreshed entry in place for the new result to overwrite.
struct addrinfo *getAi(Instance &I, const char *name, int flags)
{
    const char *fn = "getAi";
    const bool refresh = (flags & NS_LOOKUP_REFRESH) != 0;
    const bool floating = !I.locked && I.lookupRegHostsCacheFloat;
    if (name == nullptr || *name == '\0') {
        I.lastEai = 0;
        return nullptr;
    }
    if (!I.locked)
        loadQRMDnsCacheFile(I);
    std::string key = shortKey(name);

    // For a floating host the registered-hosts file outranks the name cache: a hit is returned at
    // once, and getAi neither reads nor stores a cache entry for it.
    if (floating) {
        if (struct addrinfo *ai = askFloating(I, fn, key, name))
            return ai;
    }

    h_ent_t *ent = nullptr;
    int isNew = 0;
    // Finds the key's entry or adds an empty one, with isNew telling which. When ent stays null,
    // through a setting or a failure, the look-up goes on without the name cache, so each later
    // use of ent is guarded.
    if (I.initFlag && (I.locked || cacheMasterNameFlag(I))) {
        ent = h_addEnt_(&I.nameCache, key.c_str(), &isNew);
        if (ent == nullptr)
            log(I, 3, "%s: h_addEnt_() failed", fn);
    }

    bool skipHostFile = false;
    // An entry that is not new can still have no value, for instance when an earlier result was
    // not stored because its lifetime was 0.
    if (ent != nullptr && !isNew && ent->data != nullptr) {
        // Taken once, so all slots of the key are judged against the same moment.
        time_t now = kiv::clockNow();
        auto *d = static_cast<hostCacheData *>(ent->data);
        bool removed = false;
        for (int i = 0; i < d->count; i++) {
            hostCacheEntry *e = d->array[i];
            // Different names can share one short key, so the slot's own name decides. Empty slots
            // can be met because compaction is skipped when the loop is left through the break
            // below.
            if (e == nullptr || !equalHost_(name, e->name))
                continue;
            // A return of 1 makes the cached registered-hosts answer unusable: the loop ends
            // without judging it, the hosts file is passed over, and the registered-hosts file is
            // asked again before the resolver.
            if (floating && e->source == NS_SOURCE_REGHOSTS &&
                setLastModifiedTime4RegHostsCache(I, getRegHostsCacheFilePath(I)) == 1) {
                skipHostFile = true;
                break;
            }
            Validity v = forwardValidity(I, e, refresh, now);
            if (v == Validity::Positive) {
                I.lastEai = e->err;
                int failed = 0;
                // The flag, not a null result, reports a failed copy. After a failure the
                // remaining slots are tried and then the other sources, so a copy error does not
                // end the look-up.
                struct addrinfo *copy = dupAddrinfo(I, e->ai, &failed);
                if (!failed)
                    return copy;
                log(I, 3, "%s: dupAddrinfo() failed", fn);
                continue;
            }
            // A failure that is still valid is an answer too: null is returned with the stored
            // error, and no source is asked.
            if (v == Validity::Negative) {
                I.lastEai = e->err;
                return nullptr;
            }
            // On a refresh the core instance drops only resolver entries that hold addresses;
            // entries from other sources and stored failures stay. The slot is emptied rather than
            // closed up, so the index stays right for the rest of the loop.
            if (!I.locked && e->source == NS_SOURCE_RESOLVER && e->ai != nullptr && refresh) {
                freeHostCacheEntry(e);
                d->array[i] = nullptr;
                removed = true;
            }
        }
        if (removed && !skipHostFile)
            compactSlots(ent);
    }

    struct addrinfo *list = nullptr;
    // Passed on to both caches with the result. In later calls it decides whether an entry is
    // checked against the registered-hosts file or dropped on a refresh.
    int source = NS_SOURCE_RESOLVER;
    // Only with hostCacheDisable set does getAi read the hosts file itself. A hit returns before
    // the store step, so it leaves no cached value.
    if (!skipHostFile && I.hostCacheDisable) {
        list = getAiFromHostFile(I, name);
        if (list != nullptr) {
            // The cache is off for hosts-file names: answered from the file every time.
            orderAndUnify(I, &list);
            return list;
        }
    }
    if (list == nullptr && floating) {
        list = askFloating(I, fn, key, name);
        if (list != nullptr)
            source = NS_SOURCE_REGHOSTS;
    }
    if (list == nullptr) {
        list = resolveByName(I, name);
        source = NS_SOURCE_RESOLVER;
        if (list == nullptr)
            logc(I, LC_COMM, 7, "%s: failed to get address for host %s, %s", fn, name, gai_strerror(I.lastEai));
    }
    // A found list is stored only with pttl above 0, a failure only with nttl above 0. With pttl 0
    // and nttl 600, an answer is not stored but a failure is.
    if (ent != nullptr && !(list != nullptr && I.pttl <= 0) && !(list == nullptr && I.nttl <= 0)) {
        putAiInNameCache(I, name, list, ent, isNew, source);
        // Only the first address, after ordering, is tied to the name for reverse look-ups.
        if (list != nullptr)
            putNameInAddrCache(I, list->ai_addr, name, source);
    }
    return list;
}

struct addrinfo *getAddrinfoByNameEx(Instance &I, const char *name, int flags)
{
    traceName(I, "ns_getAddrinfoByNameEx_", name);
    Hooks hooks(I);
    I.lastEai = 0;
    if (name == nullptr || *name == '\0')
        return nullptr;
    // The caches are set up by the first look-up that needs them.
    if (I.initFlag == 0)
        initializeHostCache(I);
    // Unifying comes before getAi, so the cache key and the slot comparison work on the unified
    // form. If it fails, the call gives null instead of trying the raw name, whereas orderAndUnify
    // and getNi fall back to the name they have.
    char *unified = unifyOfficialName(I, name);
    if (unified == nullptr)
        return nullptr;
    struct addrinfo *list = getAi(I, unified, flags);
    if (hasClass(I, cacheClass(I))) {
        std::string header = std::string("Address returned for host ") + name;
        dumpAddrinfo(I, list, "ns_getAddrinfoByNameEx_", I.locked ? 9 : 7, header.c_str());
    }
    free(unified);
    return list;
}

char *getHostNameByName(Instance &I, const char *name, char *buf, int len)
{
    traceName(I, "ns_getHostNameByName_", name);
    Hooks hooks(I);
    I.lastEai = 0;
    if (name == nullptr || *name == '\0' || buf == nullptr || len < 1)
        return nullptr;
    // With this setting the name is handed back as given, cut to len - 1 characters if need be,
    // and nothing confirms that the host exists.
    if (I.ignoreHostNameCheck) {
        copyName(buf, len, name);
        return buf;
    }
    struct addrinfo *list = getAddrinfoByNameEx(I, name, 0);
    return takeCanonName(list, buf, len);
}

char *getHostNameByNameNoCache(Instance &I, const char *name, char *buf, int len)
{
    const char *fn = "ns_getHostNameByNameNoCache_";
    traceName(I, fn, name);
    Hooks hooks(I);
    I.lastEai = 0;
    if (name == nullptr || *name == '\0' || buf == nullptr || len < 1)
        return nullptr;
    // The hosts file is read whatever hostCacheDisable says, and the resolver is asked only when
    // it has no answer. Neither cache is read or filled by these steps, and the name is used as
    // given, without unifying it first.
    struct addrinfo *list = getAiFromHostFile(I, name);
    if (list != nullptr) {
        orderAndUnify(I, &list);
    } else {
        list = resolveByName(I, name);
        if (list == nullptr)
            logc(I, LC_COMM, 7, "%s: failed to get address for host %s, %s", fn, name, gai_strerror(I.lastEai));
    }
    return takeCanonName(list, buf, len);
}

// A host counts as valid when the ordinary cached look-up gives a list, so a stored failure makes
// it invalid until that entry runs out.
int isValidHost(Instance &I, const char *name)
{
    Hooks hooks(I);
    I.lastEai = 0;
    if (name == nullptr || *name == '\0')
        return 0;
    struct addrinfo *list = getAddrinfoByNameEx(I, name, 0);
    ns_freeaddrinfo(list);
    return list != nullptr ? 1 : 0;
}

// The locked instance knows no registered-hosts file, records no source in the
// address cache and does not feed the name cache with what it found.
int getNi(Instance &I, const struct sockaddr *sa, char *buf, int len, int flags)
{
    const char *fn = "getNi";
    const bool refresh = (flags & NS_LOOKUP_REFRESH) != 0;
    const bool floating = !I.locked && I.lookupRegHostsCacheFloat;
    const bool regHosts = !I.locked && I.lookupRegHostsCache;
    // An address that yields no key returns -1 before lastEai or buf is touched.
    std::string key = addrKey(sa);
    if (key.empty())
        return -1;
    char name[kNameBuf] = {};

    if (floating) {
        setLastModifiedTime4RegHostsCache(I, getRegHostsCacheFilePath(I));
        // Asked before the cache for floating hosts, as in getAi, and the answer is not stored. If
        // the name cannot be unified, the raw one is returned.
        if (getNiFromRegHostsCacheFileBySockaddr(I, sa, name, kNameBuf) == 0) {
            char *u = unifyOfficialName(I, name);
            copyName(buf, len, u ? u : name);
            free(u);
            return 0;
        }
    }

    h_ent_t *ent = nullptr;
    int isNew = 0;
    if (I.initFlag) {
        ent = h_addEnt_(&I.addrCache, key.c_str(), &isNew);
        if (ent == nullptr)
            log(I, 3, "%s: h_addEnt_() failed", fn);
    }

    bool skipHostFile = false;
    bool fallback = false;
    // A refresh ignores the cached entry entirely, even as a fallback; the new result overwrites
    // it further down.
    if (ent != nullptr && !isNew && ent->data != nullptr && !refresh) {
        auto *a = static_cast<addrCacheEntry *>(ent->data);
        if ((regHosts || floating) &&
            (a->source == NS_SOURCE_REGHOSTS || a->name[0] == '\0') &&
            setLastModifiedTime4RegHostsCache(I, getRegHostsCacheFilePath(I)) == 1) {
            // The steps below run only while lastEai is not 0. With the hosts file skipped nothing
            // else would set it, and a 0 from the caller would make the empty name look like a
            // result.
            I.lastEai = -1;
            skipHostFile = true;
        } else {
            bool zero = false;
            Validity v = reverseValidity(I, a, kiv::clockNow(), &zero);
            // The old name is put into buf now as a reserve. A source that succeeds overwrites it;
            // if all fail, it is returned as it stands.
            if (zero && a->name[0] != '\0') {
                copyName(buf, len, a->name);
                fallback = true;
            }
            if (v == Validity::Positive) {
                copyName(buf, len, a->name);
                I.lastEai = a->err;
                return 0;
            }
            if (v == Validity::Negative) {
                I.lastEai = a->err;
                return -1;
            }
        }
    }

    // The sources form a chain in which each step runs only if those before it left an error, and
    // source names the last step tried. If the hosts file fails and the resolver succeeds, source
    // ends as NS_SOURCE_RESOLVER.
    int source = NS_SOURCE_HOSTFILE;
    if (!skipHostFile)
        I.lastEai = getNiFromHostFile(I, sa, name, kNameBuf);
    if (I.lastEai != 0 && floating) {
        setLastModifiedTime4RegHostsCache(I, getRegHostsCacheFilePath(I));
        I.lastEai = getNiFromRegHostsCacheFileBySockaddr(I, sa, name, kNameBuf);
        source = NS_SOURCE_REGHOSTS;
    }
    if (I.lastEai != 0) {
        // NI_NAMEREQD makes a missing name an error. Without it getnameinfo would return the
        // numeric address as text, which would pass for a host name and stop the chain.
        I.lastEai = nbGetnameinfo(I, sa, static_cast<socklen_t>(sockaddr_size(sa)), name, kNameBuf, nullptr, 0,
                                  NI_NAMEREQD);
        source = NS_SOURCE_RESOLVER;
    }
    // An IPv6 address that only wraps an IPv4 one may have its name registered under the IPv4
    // form, so the resolver is asked once more with that.
    if (I.lastEai != 0 && isV4Mapped(sa)) {
        struct sockaddr_storage v4;
        const struct sockaddr *s4 = fromV4Mapped(sa, &v4);
        I.lastEai = nbGetnameinfo(I, s4, static_cast<socklen_t>(sockaddr_size(s4)), name, kNameBuf, nullptr, 0,
                                  NI_NAMEREQD);
        source = NS_SOURCE_RESOLVER;
    }
    if (I.lastEai != 0 && regHosts) {
        I.lastEai = getNiFromRegHostsCacheFileBySockaddr(I, sa, name, kNameBuf);
        source = NS_SOURCE_REGHOSTS;
    }
    if (I.lastEai != 0 && fallback) {
        if (hasClass(I, LC_COMM)) {
            char text[64];
            logc(I, LC_COMM, 7, "%s: getnameinfo() failed for address <%s>, using cached entry for DHCP enviroment",
                 fn, sockaddr_ntop_address(sa, text, sizeof(text), 0) ? text : "unknown");
        }
        // buf already holds the reserve name, so this counts as success, though lastEai keeps the
        // resolver's or file's error. The cached entry is left unchanged.
        return 0;
    }

    int result;
    char *unified = nullptr;
    if (I.lastEai == 0) {
        unified = unifyOfficialName(I, name);
        copyName(buf, len, unified ? unified : name);
        result = 0;
        // As in getAi, a hosts-file answer is not cached while hostCacheDisable is set.
        if (source == NS_SOURCE_HOSTFILE && I.hostCacheDisable) {
            free(unified);
            return 0;
        }
    } else {
        // Clears whatever a failed source may have left, as name is used again below for the host
        // attributes.
        name[0] = '\0';
        result = -1;
    }

    // A lifetime of 0 or less for this kind of result means it must not be cached, so the entry is
    // removed, including one that held an older answer. From here on the result is one that may be
    // stored.
    if ((result == 0 && I.pttl <= 0) || (result == -1 && I.nttl <= 0)) {
        if (ent != nullptr)
            h_delEnt_(&I.addrCache, ent);
        free(unified);
        return result;
    }

    if (ent != nullptr) {
        if (isNew || ent->data == nullptr) {
            auto *a = static_cast<addrCacheEntry *>(calloc(1, sizeof(addrCacheEntry)));
            if (a == nullptr) {
                h_rmEnt_(&I.addrCache, ent);
                log(I, 3, "%s: %s() failed, %s", fn, "calloc", strerror(errno));
                free(unified);
                return result;
            }
            a->source = I.locked ? 0 : source;
            ent->data = a;
        }
        auto *a = static_cast<addrCacheEntry *>(ent->data);
        // A failure is stored as an empty name with its error; the check for name[0] near the top
        // relies on that.
        copyName(a->name, sizeof(a->name), result == 0 && unified ? unified : "");
        a->err = I.lastEai;
        a->updateTime = kiv::clockNow();
        // Without attributes (-1) both fields are 0; otherwise they carry the same time as the
        // name.
        int attr = getHostAttrib(I, name, I.pttl);
        if (attr == -1) {
            a->attribFlags = 0;
            a->attribTime = 0;
        } else {
            a->attribFlags = attr;
            a->attribTime = a->updateTime;
        }
    }

    // A name found for an address also answers the forward look-up of that name.
    if (!I.locked && result == 0 && unified != nullptr && I.initFlag) {
        // Builds a one-node list; calloc leaves ai_next null, which ends it. Each allocation is
        // tried only if the one before succeeded, so a null canon covers all three failures, and
        // freeing the null ones does no harm.
        auto *node = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
        int alen = sockaddr_size(sa);
        auto *addr = node ? static_cast<struct sockaddr *>(calloc(1, static_cast<size_t>(alen))) : nullptr;
        char *canon = addr ? strdup(unified) : nullptr;
        if (canon == nullptr) {
            log(I, 3, "%s: %s() failed, %s", fn, addr ? "strdup" : "calloc", strerror(errno));
            free(addr);
            free(node);
        } else {
            memcpy(addr, sa, static_cast<size_t>(alen));
            node->ai_family = sa->sa_family;
            node->ai_addrlen = static_cast<socklen_t>(alen);
            node->ai_addr = addr;
            node->ai_canonname = canon;
            int fresh = 0;
            // The key must be formed as in getAi, from the short key of the unified name, or the
            // forward look-up would not find the entry.
            h_ent_t *nent = h_addEnt_(&I.nameCache, shortKey(unified).c_str(), &fresh);
            if (nent == nullptr)
                log(I, 3, "%s: h_addEnt_() failed", fn);
            else
                putAiInNameCache(I, unified, node, nent, fresh, source);
            // The node is still owned here after the store, so it is freed whether or not an entry
            // could be added.
            ns_freeaddrinfo(node);
        }
    }
    free(unified);
    return result;
}

char *getHostNameBySockaddrEx(Instance &I, const struct sockaddr *sa, char *buf, int len, int flags)
{
    traceAddr(I, "ns_getHostNameBySockaddrEx_", sa);
    Hooks hooks(I);
    I.lastEai = 0;
    if (!isInet(sa) || buf == nullptr || len < 1)
        return nullptr;
    if (I.initFlag == 0)
        initializeHostCache(I);
    // A loopback address stands for this machine, so it is answered with the host's own name
    // instead of being looked up.
    if (sockaddr_isaddrspecial(sa, SOCKADDR_LOOPBACK)) {
        const char *me = getMyHostName(I);
        if (me == nullptr)
            return nullptr;
        copyName(buf, len, me);
        return buf;
    }
    char name[kNameBuf];
    if (getNi(I, sa, name, kNameBuf, flags) != 0)
        return nullptr;
    // The reverse name is confirmed by a forward look-up with the same flags. An address whose
    // name does not resolve forward, or comes without a canonical name, therefore gives null.
    struct addrinfo *list = getAddrinfoByNameEx(I, name, flags);
    return takeCanonName(list, buf, len);
}

struct addrinfo *getAddrinfoBySockaddrEx(Instance &I, const struct sockaddr *sa, int flags)
{
    traceAddr(I, "ns_getAddrinfoBySockaddrEx_", sa);
    I.lastEai = 0;
    if (!isInet(sa))
        return nullptr;
    char name[kNameBuf];
    if (getHostNameBySockaddrEx(I, sa, name, kNameBuf, flags) == nullptr)
        return nullptr;
    // The list is that of the host's name, in preferred order, so the address asked for need not
    // come first.
    return getAddrinfoByNameEx(I, name, flags);
}

// The official own name is resolved once and kept; a failure is retried next time.
// VIRTUAL_HOSTNAME is taken as every environment setting is (kiv::confEnv): never in
// a set-id process, whose caller must not choose the host name it ciphers stored
// passwords with or checks master candidacy against.
const char *getMyHostName(Instance &I)
{
    logc(I, LC_TRACE, 7, "%s: entering...", "vq_getmyhostname2");
    Hooks hooks(I);
    I.lastEai = 0;
    // The result points into the instance or the environment, so callers must not free it. A
    // virtual host name needs both the flag and a name; otherwise the next choice is tried.
    if (I.virtualCluster && I.virtHostname != nullptr)
        return I.virtHostname;
    if (const char *v = kiv::confEnv("VIRTUAL_HOSTNAME"))
        return v;
    if (I.myHostName[0] == '\0') {
        char sys[kNameBuf] = {};
        char official[kNameBuf];
        // The buffer is zeroed and one byte longer than the size passed, so the name is terminated
        // even if gethostname cuts it short.
        if (gethostname(sys, NS_NAME_MAX) != 0 || getHostNameByName(I, sys, official, kNameBuf) == nullptr) {
            I.myHostName[0] = '\0';
            return nullptr;
        }
        copyName(I.myHostName, sizeof(I.myHostName), official);
    }
    return I.myHostName;
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

struct addrinfo *ns_getAddrinfoByNameEx_(const char *name, int flags)
{
    return kiv::ns::getAddrinfoByNameEx(core(), name, flags);
}

struct addrinfo *ns_getAddrinfoByName_(const char *name) { return kiv::ns::getAddrinfoByNameEx(core(), name, 0); }

// Goes straight to the resolver, past caches and hosts files; the second argument is ignored.
struct addrinfo *_getAddrinfoByName_(const char *name, const char *) { return kiv::ns::resolveByName(core(), name); }

char *ns_getHostNameByName_(const char *name, char *buf, int len)
{
    return kiv::ns::getHostNameByName(core(), name, buf, len);
}

char *ns_getHostNameByNameNoCache_(const char *name, char *buf, int len)
{
    return kiv::ns::getHostNameByNameNoCache(core(), name, buf, len);
}

int ns_isValidHost_(const char *name) { return kiv::ns::isValidHost(core(), name); }

char *ns_getHostNameBySockaddrEx_(const struct sockaddr *sa, char *buf, int len, int flags)
{
    return kiv::ns::getHostNameBySockaddrEx(core(), sa, buf, len, flags);
}

char *ns_getHostNameBySockaddr_(const struct sockaddr *sa, char *buf, int len)
{
    return kiv::ns::getHostNameBySockaddrEx(core(), sa, buf, len, 0);
}

struct addrinfo *ns_getAddrinfoBySockaddrEx_(const struct sockaddr *sa, int flags)
{
    return kiv::ns::getAddrinfoBySockaddrEx(core(), sa, flags);
}

struct addrinfo *ns_getAddrinfoBySockaddr_(const struct sockaddr *sa)
{
    return kiv::ns::getAddrinfoBySockaddrEx(core(), sa, 0);
}

const char *vq_getmyhostname2(void) { return kiv::ns::getMyHostName(core()); }

int ns_getLastEAI_(void) { return core().lastEai; }

// Skips the unifying and cache set-up of getAddrinfoByNameEx: before the caches are initialised,
// it works without the name cache.
struct addrinfo *getAi(const char *name, int flags) { return kiv::ns::getAi(core(), name, flags); }

// Returns 0 with the name in buf, or -1. Unlike getHostNameBySockaddrEx it gives loopback no
// special answer and does no forward look-up to confirm the name.
int getNi(const struct sockaddr *sa, char *buf, int len, int flags)
{
    return kiv::ns::getNi(core(), sa, buf, len, flags);
}

}
