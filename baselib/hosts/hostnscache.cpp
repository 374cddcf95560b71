/*
 * Keeps a fixed array of host records and answers look-ups by name and by address from it. The
 * public calls go through getHostNSEntByName or getHostNSEntByAddr, which make the cache on first
 * use and hand their search and load steps to lookUpSlot. That returns a hit, reloaded first when
 * it is due, or loads a record and moves it into a free or the least recently used slot. Results
 * point into the array itself, so a later reload, eviction or cleanup ends them. The cache, the
 * DHCP flag and the own name are plain statics without a lock.
 */
#include "baselib/hosts/hostnscache.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/hosts/clusterhosts.h"
#include "baselib/hosts/nbresolve.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "foundation/kivconf.h"
#include "nameservice/hostrange.h"
#include "nameservice/ipmask.h"

using kiv::baselc::LC_TRACE;

// The name service's host-name comparison. Its header also declares the name
// service's own unifyOfficialName with C linkage, which this file's namesake in
// kiv::basehosts may not meet in one translation unit.
extern "C" int equalHost_(const char *a, const char *b);

// asHostent hands a cache record out as a struct hostent, which works only while these five
// members lie at the same offsets.
static_assert(offsetof(hostNSCacheEnt, h_name) == offsetof(struct hostent, h_name));
static_assert(offsetof(hostNSCacheEnt, h_aliases) == offsetof(struct hostent, h_aliases));
static_assert(offsetof(hostNSCacheEnt, h_addrtype) == offsetof(struct hostent, h_addrtype));
static_assert(offsetof(hostNSCacheEnt, h_length) == offsetof(struct hostent, h_length));
static_assert(offsetof(hostNSCacheEnt, h_addr_list) == offsetof(struct hostent, h_addr_list));

extern "C" {
// Supplies the attribute bits of a host. While it is null getHostAttrib answers -1, which
// packHostEnt turns into 0.
int (*getHostAttribFuncP)(const char *name, int ttl) = nullptr;
int daemonId = 0;
int virtualCluster = 0;
char *myVirtualHostname = nullptr;
// Counts the slots a search by name looks at, empty ones included, not the searches.
unsigned int nPERF_FindHostInCacheByNameCnt = 0;
}

namespace {

constexpr int kSlots = 6000;
constexpr int kDayTTL = 86400;
constexpr size_t kNameMax = 127;  // the own-name buffer and the reverse-to-forward name

hostNSCache cache{};
// Set when the cache is made, so isInDHCPEnv answers 0 before that.
int flgDHCP = 0;
char myHostName[kNameMax + 1] = "";

struct hostent *asHostent(hostNSCacheEnt *e) { return reinterpret_cast<struct hostent *>(e); }

bool tracing() { return (logclass & LC_TRACE) != 0; }

std::string dotted(const void *addr)
{
    char text[INET_ADDRSTRLEN] = "";
    if (addr != nullptr)
        inet_ntop(AF_INET, addr, text, sizeof(text));
    return text;
}

bool hasAddr(const hostNSCacheEnt *e) { return e->h_addr_list != nullptr && e->h_addr_list[0] != nullptr; }

// The environment is read again at each check that the options let through, not stored with the
// cache settings.
bool resolverAllowed(int options) { return !(options & HOST_CACHE_FILE_ONLY) && getenv("DISABLE_HNAME_SERVER") == nullptr; }

const char *failedLookup() { return "%s: getHostNSEntByName() failed for host <%s>: %M"; }

void traceExit(int level, const char *fn, const hostNSCacheEnt *e)
{
    if (!tracing())
        return;
    if (e == nullptr)
        vq_syslog(level, "%s: Exit this routine, hostNSCacheEntP = NULL", fn);
    else if (!hasAddr(e))
        vq_syslog(level, "%s: Exit this routine, official = %s, addr = NULL", fn, e->h_name);
    else
        vq_syslog(level, "%s: Exit this routine, official = %s, addr = %s", fn, e->h_name,
                  dotted(e->h_addr_list[0]).c_str());
}

bool ensureCache(const char *fn)
{
    if (cache.entries != nullptr)
        return true;
    if (initHostNSCache() == 0)
        return true;
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 3, "%s: %s() failed. %M."), fn, "initHostNSCache");
    return false;
}

// The lifetime check of a found slot: whether it must be reloaded now.
bool needsReload(const hostNSCacheEnt *e, int options)
{
    if (options & HOST_CACHE_RELOAD)
        return true;
    // Outside DHCP both lifetimes are a day: an entry 86400 seconds old still stands and one of
    // 86401 has expired. With DHCP the default is 0, so an entry without a fixed-lifetime bit
    // expires as soon as the clock moves on, but only a look-up with HOST_CACHE_CURRENT acts on
    // it.
    int ttl = (e->attrib & (HOST_ATTR_FIXED_TTL | HOST_ATTR_FIXED_NO_EMPTY)) ? cache.fixedTTL : cache.defaultTTL;
    bool expired = kiv::clockNow() - e->loadTime > ttl;
    return expired && (flgDHCP == 0 || (options & HOST_CACHE_CURRENT));
}

// Reloads a slot through a temporary record, so a failed load keeps the old entry.
// The temporary record carries the slot's name and bits, so packing keeps the bits
// of an unchanged name.
template <class Load>
bool reloadSlot(hostNSCacheEnt *slot, Load load)
{
    hostNSCacheEnt temp{};
    temp.h_name = putstr_(slot->h_name);
    temp.attrib = slot->attrib;
    if (temp.h_name == nullptr || load(&temp) != 0) {
        freeHp(&temp);
        return false;
    }
    // The old strings are freed only after the load has succeeded. The slot then takes over temp's
    // pointers, so temp must not be freed.
    freeHp(slot);
    *slot = temp;
    slot->lastUsed = kiv::clockNow();
    return true;
}

// The steps both look-ups share after the search: a hit is touched, or reloaded
// when it is due (reloadFailed told when that fails); a miss claims a slot (option 8)
// or is loaded, with fallback(rec) as the last chance to fill the record.
template <class Find, class Load, class ReloadFailed, class Fallback>
hostNSCacheEnt *lookUpSlot(int options, Find find, Load load, ReloadFailed reloadFailed, Fallback fallback)
{
    int found = -1, lru = -1, freeSlot = -1;
    int r = find(&found, &lru, &freeSlot);
    if (r == 0) {
        hostNSCacheEnt *e = &cache.entries[found];
        if (!(options & HOST_CACHE_NO_LOAD) && needsReload(e, options)) {
            // After a failed reload the old record is still returned. Its loadTime does not
            // change, so the next look-up that checks the lifetime tries the load again.
            if (!reloadSlot(e, load))
                reloadFailed(e);
        } else {
            e->lastUsed = kiv::clockNow();
        }
        return e;
    }
    hostNSCacheEnt rec{};
    // With HOST_CACHE_NO_LOAD the empty record is moved in at once, and the caller gets a slot
    // with a null h_name to fill. Otherwise fallback runs only after load has failed, so it can
    // read the vqerrno that load left.
    if ((options & HOST_CACHE_NO_LOAD) || load(&rec) == 0 || fallback(&rec))
        return moveHostEntToCache(&rec, r, lru, freeSlot);
    return nullptr;
}

// The shared pass of both searches; match(slot) tests one slot in use.
template <class Match>
int findHost(Match match, int *found, int *lru, int *freeSlot, bool countSlots)
{
    int candidate = -1, firstFree = -1;
    // Empty slots may lie between used ones, so the scan goes on past them. Without a match the
    // result tells where a new record goes: 1 for the first free slot, 2 for the least recently
    // used one when none is free, 3 for slot 0 when nothing is in use. With slot 0 used and slot 1
    // empty, the result is 1 and freeSlot is 1.
    for (int i = 0; i < cache.numEntries && cache.entries != nullptr; i++) {
        if (countSlots)
            nPERF_FindHostInCacheByNameCnt++;
        hostNSCacheEnt *e = &cache.entries[i];
        if (e->h_name == nullptr) {
            if (firstFree < 0)
                firstFree = i;
            continue;
        }
        // The strict comparison keeps the lowest index among slots last used at the same time.
        if (candidate < 0 || e->lastUsed < cache.entries[candidate].lastUsed)
            candidate = i;
        if (match(e)) {
            // On a hit only found is written; lru and freeSlot stay as the caller set them.
            if (found != nullptr)
                *found = i;
            return 0;
        }
    }
    int result;
    if (candidate < 0) {
        candidate = firstFree = 0;
        result = 3;
    } else {
        result = firstFree < 0 ? 2 : 1;
    }
    if (lru != nullptr)
        *lru = candidate;
    if (freeSlot != nullptr)
        *freeSlot = firstFree;
    return result;
}

// Compares h_length bytes, so addr must have at least that many. A null or empty address list
// matches nothing.
bool listsAddr(const struct hostent *h, const void *addr)
{
    for (char **a = h->h_addr_list; a != nullptr && *a != nullptr; a++)
        if (memcmp(*a, addr, static_cast<size_t>(h->h_length)) == 0)
            return true;
    return false;
}

struct hostent *forwardLookup(const char *name, int options, const char *fn)
{
    struct hostent *h = my_gethostbyname(name);
    if (h == nullptr && resolverAllowed(options)) {
        if (tracing())
            vq_syslog(8, "%s: Calling filteredGetHostByname(%s) ...", fn, name);
        h = filteredGetHostByName(name);
    }
    return h;
}

void freeStrings(char **list)
{
    for (char **p = list; p != nullptr && *p != nullptr; p++)
        free(*p);
    free(list);
}

}  // namespace

namespace kiv::basehosts {

char *unifyOfficialName(const char *name)
{
    // A null name takes the same path as a failed copy and also ends with vqerrno 23.
    char *copy = name != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 23, 6153, "%s: strdup for hname failed"), "unifyOfficialName");
        vqerrno = 23;
        return nullptr;
    }
    size_t len = strlen(copy);
    // stripDomains_ is read as a run of entries, each a length byte and that many characters,
    // ended by a zero length; the cast keeps lengths above 127 positive. With an entry example.com
    // of length 11, Node1.example.com has 17 characters: cut is 6, the character before it is the
    // dot, and the result is node1.
    for (const char *d = stripDomains_; d != nullptr && *d != 0; d += 1 + static_cast<unsigned char>(*d)) {
        size_t dl = static_cast<unsigned char>(*d);
        // The domain must be shorter than the name, which also keeps cut at 1 or more, so that
        // copy[cut - 1] exists.
        if (dl >= len || strncasecmp(copy + len - dl, d + 1, dl) != 0)
            continue;
        // A domain ends the name only at a dot: fooexample.com keeps its name.
        size_t cut = len - dl;
        if (d[1] == '.') {
            copy[cut] = '\0';
            break;
        }
        if (copy[cut - 1] == '.') {
            copy[cut - 1] = '\0';
            break;
        }
    }
    strToLower_(copy);
    return copy;
}

int getHostAttrib(const char *name, int ttl) { return getHostAttribFuncP ? getHostAttribFuncP(name, ttl) : -1; }

hostNSCacheEnt *hostCacheSlots() { return cache.entries; }

}  // namespace kiv::basehosts

using kiv::basehosts::getHostAttrib;
using kiv::basehosts::unifyOfficialName;

extern "C" {

int initHostNSCache(void)
{
    if (cache.entries != nullptr)
        return 0;
    cache.fixedTTL = kDayTTL;
    if (kiv::genParam(kiv::gp::QRM_DHCP_ENV) != nullptr) {
        cache.defaultTTL = 0;
        flgDHCP = 1;
        if (tracing())
            vq_syslog(7, "%s: Enable DHCP support", "initHostNSCache");
    } else {
        cache.defaultTTL = kDayTTL;
        flgDHCP = 0;
    }
    // Zeroed slots count as empty because a null h_name marks a free one. numEntries is set only
    // once the array exists.
    cache.entries = static_cast<hostNSCacheEnt *>(calloc(kSlots, sizeof(hostNSCacheEnt)));
    if (cache.entries == nullptr) {
        vqerrno = 23;
        return -1;
    }
    cache.numEntries = kSlots;
    return 0;
}

int findHostInCacheByName(const char *name, int *found, int *lru, int *freeSlot)
{
    auto match = [name](const hostNSCacheEnt *e) {
        if (equalHost_(e->h_name, name))
            return true;
        // An alias may be a host range as well as a plain name, so each one is tried both ways.
        for (char **a = e->h_aliases; a != nullptr && *a != nullptr; a++)
            if (equalHost_(*a, name) || nodeInAlphaNumericRange(name, *a))
                return true;
        return false;
    };
    return findHost(match, found, lru, freeSlot, true);
}

int findHostInCacheByAddr(const void *addr, int *found, int *lru, int *freeSlot)
{
    auto match = [addr](hostNSCacheEnt *e) { return listsAddr(asHostent(e), addr); };
    return findHost(match, found, lru, freeSlot, false);
}

// On success the slot takes over rec's strings and the caller must not free them; on null they are
// still the caller's. Result 0, a hit, is refused because there is nothing to place. What the slot
// held before is freed, so pointers into it end here.
hostNSCacheEnt *moveHostEntToCache(hostNSCacheEnt *rec, int result, int lru, int freeSlot)
{
    if (cache.entries == nullptr || rec == nullptr)
        return nullptr;
    int at;
    if (result == 2)
        at = lru;
    else if (result == 1)
        at = freeSlot;
    else if (result == 3)
        at = 0;
    else
        return nullptr;
    if (at < 0 || at >= cache.numEntries)
        return nullptr;
    hostNSCacheEnt *slot = &cache.entries[at];
    freeHp(slot);
    *slot = *rec;
    return slot;
}

void freeHp(hostNSCacheEnt *rec)
{
    // A null h_name means that the record owns nothing, so the lists are released only together
    // with a name. attrib and the times are left as they are.
    if (rec == nullptr || rec->h_name == nullptr)
        return;
    free(rec->h_name);
    freeStrings(rec->h_aliases);
    freeStrings(rec->h_addr_list);
    rec->h_name = nullptr;
    rec->h_aliases = nullptr;
    rec->h_addr_list = nullptr;
}

// dst is cleared without being freed, so it must own nothing on entry.
int cpHostent(struct hostent *dst, const struct hostent *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    *dst = {};
    auto fail = [dst] {
        free(dst->h_name);
        freeStrings(dst->h_aliases);
        freeStrings(dst->h_addr_list);
        *dst = {};
        return -1;
    };
    dst->h_name = putstr_(src->h_name);
    if (dst->h_name == nullptr)
        return fail();
    if (src->h_aliases != nullptr) {
        int n = 0;
        while (src->h_aliases[n] != nullptr)
            n++;
        // calloc leaves a null after the strings copied so far, so fail can walk and free a
        // half-filled list.
        dst->h_aliases = static_cast<char **>(calloc(static_cast<size_t>(n + 1), sizeof(char *)));
        if (dst->h_aliases == nullptr)
            return fail();
        for (int i = 0; i < n; i++)
            if ((dst->h_aliases[i] = putstr_(src->h_aliases[i])) == nullptr)
                return fail();
    }
    dst->h_addrtype = src->h_addrtype;
    dst->h_length = src->h_length;
    if (src->h_addr_list != nullptr) {
        int n = 0;
        while (src->h_addr_list[n] != nullptr)
            n++;
        dst->h_addr_list = static_cast<char **>(calloc(static_cast<size_t>(n + 1), sizeof(char *)));
        if (dst->h_addr_list == nullptr)
            return fail();
        for (int i = 0; i < n; i++) {
            // At least one byte is asked for, since malloc(0) may return null and would look like
            // a failure.
            dst->h_addr_list[i] = static_cast<char *>(malloc(static_cast<size_t>(src->h_length > 0 ? src->h_length : 1)));
            if (dst->h_addr_list[i] == nullptr)
                return fail();
            memcpy(dst->h_addr_list[i], src->h_addr_list[i], static_cast<size_t>(src->h_length));
        }
    }
    return 0;
}

int packHostEnt(const struct hostent *src, hostNSCacheEnt *rec)
{
    if (src == nullptr || rec == nullptr)
        return -1;
    char *name = unifyOfficialName(src->h_name);
    if (name == nullptr)
        return -1;
    int attrib;
    // The comparison needs the old name, so it comes before freeHp. An unchanged name keeps its
    // bits without asking the attribute hook again.
    if (rec->h_name != nullptr && strcmp(rec->h_name, name) == 0) {
        attrib = rec->attrib;
    } else {
        attrib = getHostAttrib(name, -1);
        if (attrib == -1)
            attrib = 0;
    }
    freeHp(rec);
    rec->attrib = attrib;
    rec->loadTime = rec->lastUsed = kiv::clockNow();
    if (cpHostent(asHostent(rec), src) != 0) {
        free(name);
        vqerrno = 23;
        return -1;
    }
    // The name as copied gives way to the unified one, which the record now owns. After a failure
    // above, rec is left empty.
    free(rec->h_name);
    rec->h_name = name;
    return 0;
}

// Takes over name in every case: it is freed on failure, so callers must not free it afterwards.
// Both lists consist of their terminator alone, which hasAddr reads as no address. rec is
// overwritten without being freed, so it has to be empty.
int makeHostEntWithoutAddr(char *name, int attrib, hostNSCacheEnt *rec)
{
    auto **aliases = static_cast<char **>(calloc(1, sizeof(char *)));
    auto **addrs = static_cast<char **>(calloc(1, sizeof(char *)));
    if (aliases == nullptr || addrs == nullptr || rec == nullptr) {
        free(aliases);
        free(addrs);
        free(name);
        vqerrno = 23;
        return -1;
    }
    rec->h_name = name;
    rec->h_aliases = aliases;
    rec->h_addrtype = AF_INET;
    rec->h_length = 4;
    rec->h_addr_list = addrs;
    rec->attrib = attrib;
    rec->loadTime = rec->lastUsed = kiv::clockNow();
    return 0;
}

int loadHostEntByName(const char *name, int options, hostNSCacheEnt *rec)
{
    const char *fn = "loadHostEntByName";
    if (tracing())
        vq_syslog(10, "%s: Enter this routine, load hostent for host <%s>", fn, name);
    struct hostent *h = my_gethostbyname(name);
    if (h == nullptr && resolverAllowed(options)) {
        if (tracing())
            vq_syslog(8, "%s: Calling getHostByNamer_(%s) ...", fn, name);
        h = filteredGetHostByName(name);
    }
    if (h == nullptr) {
        // Set when no source knows the host. The address-less fallback in getHostNSEntByName tests
        // for exactly this value.
        vqerrno = 46;
        return -1;
    }
    return packHostEnt(h, rec);
}

// Looks up the address, then the name found for it, and keeps the second answer, with all its
// addresses, only if addr is among them.
int loadHostEntByAddr(const void *addr, int options, hostNSCacheEnt *rec)
{
    const char *fn = "loadHostEntByAddr";
    std::string text = dotted(addr);
    if (tracing())
        vq_syslog(7, "%s: Enter this routine, load hostent for host <%s>", fn, text.c_str());
    struct hostent *rev = my_gethostbyaddr(addr);
    if (rev == nullptr && resolverAllowed(options)) {
        if (tracing())
            vq_syslog(7, "%s: Calling gethostbyaddr(%s) ...", fn, text.c_str());
        rev = nb_gethostbyaddr(addr);
        if (rev != nullptr)
            hqy_reorderaddrlistbymask2(rev, kivPreferredIPMaskList);
    }
    if (rev == nullptr) {
        vqerrno = 46;
        return -1;
    }
    hostNSCacheEnt temp{};
    // temp holds its own copy of the reverse answer, so the forward look-up cannot disturb the
    // name it is given.
    if (packHostEnt(rev, &temp) != 0)
        return -1;
    // The name carried from the reverse to the forward step holds 127 characters.
    if (strlen(temp.h_name) > kNameMax) {
        freeHp(&temp);
        vqerrno = 46;
        return -1;
    }
    // The test that follows checks for a length of 4 before listsAddr compares, so only four bytes
    // of addr are read.
    struct hostent *fwd = forwardLookup(temp.h_name, options, fn);
    // An address whose name does not lead back to it is not confirmed: nothing is
    // cached, and no address is ever added to a name's entry.
    if (fwd == nullptr || fwd->h_length != 4 || !listsAddr(fwd, addr)) {
        freeHp(&temp);
        vqerrno = 46;
        return -1;
    }
    // rec first gets temp's name and bits, so packHostEnt keeps the bits when the forward answer
    // has the same official name. It also frees temp's strings, through rec.
    freeHp(rec);
    *rec = temp;
    return packHostEnt(fwd, rec);
}

hostNSCacheEnt *getHostNSEntByName(const char *name, int options)
{
    const char *fn = "getHostNSEntByName";
    if (tracing())
        vq_syslog(10, "%s: Enter this routine, hostName = %s, options = %d", fn, name ? name : "NULL", options);
    hostNSCacheEnt *result = nullptr;
    if (name == nullptr) {
        vqerrno = 3;
        vq_syslog(3, _i18n_msg_get(vq_catd, 23, 6151, "%s Exiting: hostName == NULL, %M"), fn);
    } else if (ensureCache(fn)) {
        auto find = [name](int *found, int *lru, int *freeSlot) {
            return findHostInCacheByName(name, found, lru, freeSlot);
        };
        auto load = [name, options](hostNSCacheEnt *rec) { return loadHostEntByName(name, options, rec); };
        // A DHCP client may be known without an address.
        auto withoutAddr = [name](hostNSCacheEnt *rec) {
            // Only a host that was not found qualifies; a load that failed for lack of memory
            // leaves another vqerrno.
            if (vqerrno != 46 || flgDHCP != 1)
                return false;
            char *uni = unifyOfficialName(name);
            if (uni == nullptr)
                return false;
            int bits = getHostAttrib(uni, kDayTTL);
            // The entry is made only for a host whose bits include HOST_ATTR_NO_ADDR and not
            // HOST_ATTR_FIXED_NO_EMPTY. Without an attribute hook the answer is -1 and nothing is
            // made.
            if (bits == -1 || !(bits & HOST_ATTR_NO_ADDR) || (bits & HOST_ATTR_FIXED_NO_EMPTY)) {
                free(uni);
                return false;
            }
            return makeHostEntWithoutAddr(uni, bits, rec) == 0;
        };
        // A failed reload passes without a message here, while the look-up by address logs one.
        result = lookUpSlot(options, find, load, [](hostNSCacheEnt *) {}, withoutAddr);
    }
    traceExit(10, fn, result);
    return result;
}

hostNSCacheEnt *getHostNSEntByAddr(const void *addr, int options)
{
    const char *fn = "getHostNSEntByAddr";
    std::string text = dotted(addr);
    if (tracing())
        vq_syslog(9, "%s: Enter this routine, hostAddr = %s, options = %d", fn, text.c_str(), options);
    hostNSCacheEnt *result = nullptr;
    if (addr == nullptr) {
        vqerrno = 3;
        vq_syslog(3, _i18n_msg_get(vq_catd, 23, 6152, "Exiting %s: hostAddr == NULL, %M"), fn);
    } else if (ensureCache(fn)) {
        auto find = [addr](int *found, int *lru, int *freeSlot) {
            return findHostInCacheByAddr(addr, found, lru, freeSlot);
        };
        auto load = [addr, options](hostNSCacheEnt *rec) { return loadHostEntByAddr(addr, options, rec); };
        auto reloadFailed = [fn](hostNSCacheEnt *e) {
            vq_syslog(4,
                      _i18n_msg_get(vq_catd, 23, 6156,
                                    "%s: failed to update expired cache for host <%s>.  Keeping old cache entry."),
                      fn, e->h_name);
        };
        result = lookUpSlot(options, find, load, reloadFailed, [](hostNSCacheEnt *) { return false; });
    }
    traceExit(9, fn, result);
    return result;
}

char *stripDomain_(char *name)
{
    if (name != nullptr) {
        char *dot = strchr(name, '.');
        if (dot != nullptr)
            *dot = '\0';
    }
    return name;
}

hostNSCacheEnt *setHostEntry_(const struct hostent *h)
{
    const char *fn = "setHostEntry_";
    if (h == nullptr || h->h_name == nullptr) {
        vqerrno = 3;
        return nullptr;
    }
    // With HOST_CACHE_NO_LOAD this returns the slot that already matches the name, whatever its
    // age, or a newly claimed one with a null h_name.
    hostNSCacheEnt *slot = getHostNSEntByName(h->h_name, HOST_CACHE_NO_LOAD);
    if (slot == nullptr) {
        if (tracing())
            vq_syslog(7, "%s: getHostNSEntByName() failed for host: <%s>, %M", fn, h->h_name);
        return nullptr;
    }
    char *uni = unifyOfficialName(h->h_name);
    if (uni == nullptr)
        return nullptr;
    // The bits carry over only when the slot holds the same official name; a slot found through an
    // alias or newly claimed starts at 0.
    int bits = slot->h_name != nullptr && strcmp(slot->h_name, uni) == 0 ? slot->attrib : 0;
    if (h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr) {
        // The new record is complete before the slot is freed, so a failed copy leaves the slot as
        // it was, and h may itself point into that slot.
        hostNSCacheEnt copy{};
        if (cpHostent(asHostent(&copy), h) != 0) {
            free(uni);
            vqerrno = 23;
            return nullptr;
        }
        free(copy.h_name);
        copy.h_name = uni;
        copy.loadTime = copy.lastUsed = kiv::clockNow();
        copy.attrib = bits;
        freeHp(slot);
        *slot = copy;
        return slot;
    }
    hostNSCacheEnt rec{};
    if (makeHostEntWithoutAddr(uni, bits, &rec) != 0)
        return nullptr;
    freeHp(slot);
    *slot = rec;
    return slot;
}

void updateHostCacheAttrib_(void)
{
    if (flgDHCP != 1 || cache.entries == nullptr)
        return;
    time_t now = kiv::clockNow();
    // Runs at most once a day, and only if the hook answers a probe with a null name. When the
    // probe fails attribUpdateTime stays as it is, so the next call tries again.
    if (now - cache.attribUpdateTime < kDayTTL || getHostAttrib(nullptr, kDayTTL) == -1)
        return;
    for (int i = 0; i < cache.numEntries; i++)
        if (cache.entries[i].h_name != nullptr)
            cache.entries[i].attrib = getHostAttrib(cache.entries[i].h_name, kDayTTL);
    cache.attribUpdateTime = now;
}

// The next look-up makes a new cache. Pointers returned by earlier look-ups must not be used after
// this, and flgDHCP keeps its value until the cache is made again.
int cleanupHostCache(void)
{
    for (int i = 0; cache.entries != nullptr && i < cache.numEntries; i++)
        freeHp(&cache.entries[i]);
    free(cache.entries);
    cache.entries = nullptr;
    cache.numEntries = cache.fixedTTL = cache.defaultTTL = 0;
    cache.attribUpdateTime = 0;
    return 0;
}

int whichDaemonAmI(void) { return daemonId; }

int isInDHCPEnv(void) { return flgDHCP; }

struct hostent *Gethostbyname_ex_(const char *name, int options)
{
    const char *fn = "Gethostbyname_ex_";
    if (tracing())
        vq_syslog(7, "%s: Entering, for host :<%s>", fn, name ? name : "NULL");
    if (name != nullptr && strlen(name) > kNameMax) {
        vqerrno = 46;
        return nullptr;
    }
    std::string lower = name ? name : "";
    strToLower_(lower.data());
    // HOST_CACHE_CURRENT is added so that an expired entry is reloaded in DHCP mode too. A null
    // name is passed on as null, for which the look-up sets vqerrno 3.
    hostNSCacheEnt *e = getHostNSEntByName(name ? lower.c_str() : nullptr, options | HOST_CACHE_CURRENT);
    if (e != nullptr && hasAddr(e)) {
        if (tracing())
            vq_syslog(7, "%s: Exiting this routine, find a cached entry for host: <%s>", fn, lower.c_str());
        return asHostent(e);
    }
    if (e != nullptr) {
        if (tracing())
            vq_syslog(7, "%s: host <%s> is a DHCP client without addr", fn, lower.c_str());
        return nullptr;
    }
    const char *text = "%s: getHostNSEntByName() failed for host: <%s>, %M";
    // Running out of memory is logged at any time, an unknown host only while tracing.
    if (vqerrno == 23)
        vq_syslog(3, _i18n_msg_get(vq_catd, 23, 6150, text), fn, lower.c_str());
    else if (tracing())
        vq_syslog(7, text, fn, lower.c_str());
    return nullptr;
}

struct hostent *Gethostbyname_(const char *name) { return Gethostbyname_ex_(name, 0); }

// A DHCP client without an address counts as valid here, whereas Gethostbyname_ex_ returns null
// for it.
int isValidHost_(const char *name)
{
    if (getHostNSEntByName(name, 0) != nullptr)
        return 1;
    if (tracing())
        vq_syslog(7, "%s failed for host <%s>: %M", "isValidHost_", name ? name : "NULL");
    return 0;
}

// Returns the slot's own string, which the caller must not free. In DHCP mode option 0 lets an
// expired entry stand.
char *getHostOfficialByName_(const char *name)
{
    hostNSCacheEnt *e = getHostNSEntByName(name, 0);
    if (e != nullptr)
        return e->h_name;
    if (tracing())
        vq_syslog(7,
                  "%s:getHostNSEntByName() : Couldn't get the official name for <%s>. Maybe <%s> is not a host: %M",
                  "getHostOfficialByName_", name ? name : "NULL", name ? name : "NULL");
    return nullptr;
}

namespace {

hostNSCacheEnt *byAddr(const char *fn, const void *addr, int options, const char *failure)
{
    hostNSCacheEnt *e = getHostNSEntByAddr(addr, options);
    if (e == nullptr && tracing())
        vq_syslog(7, failure, fn, dotted(addr).c_str());
    return e;
}

// A slot with its first address, tracing the address-less DHCP client.
hostNSCacheEnt *byNameWithAddr(const char *fn, const char *name, int options)
{
    hostNSCacheEnt *e = getHostNSEntByName(name, options);
    if (e == nullptr) {
        if (tracing())
            vq_syslog(7, failedLookup(), fn, name ? name : "NULL");
        return nullptr;
    }
    // name is not null from here on, since getHostNSEntByName returns null for a null name.
    if (!hasAddr(e)) {
        if (tracing())
            vq_syslog(7, "%s: host <%s> is a DHCP client without addr", fn, name);
        return nullptr;
    }
    return e;
}

constexpr const char *kAddrFailure = "%s: getHostNSEntByAddr() failed for host <%s>: %M";

}  // namespace

char *getHostOfficialByAddr_(const void *addr)
{
    hostNSCacheEnt *e = byAddr("getHostOfficialByAddr_", addr, HOST_CACHE_CURRENT, kAddrFailure);
    return e ? e->h_name : nullptr;
}

char *getHostFirstAddr_(const char *name)
{
    hostNSCacheEnt *e = byNameWithAddr("getHostFirstAddr_", name, HOST_CACHE_CURRENT);
    return e ? e->h_addr_list[0] : nullptr;
}

struct hostent *getHostEntryByName_(const char *name)
{
    hostNSCacheEnt *e = byNameWithAddr("getHostEntryByName_", name, HOST_CACHE_CURRENT);
    return e ? asHostent(e) : nullptr;
}

struct hostent *getHostEntryByAddr_(const void *addr)
{
    hostNSCacheEnt *e = byAddr("getHostEntryByAddr_", addr, HOST_CACHE_CURRENT, kAddrFailure);
    return e ? asHostent(e) : nullptr;
}

// When the forced reload fails the old entry is still returned, so the address can be the earlier
// one.
char *refreshHostAddr_(const char *name)
{
    hostNSCacheEnt *e = getHostNSEntByName(name, HOST_CACHE_RELOAD);
    if (e == nullptr && tracing())
        vq_syslog(7, failedLookup(), "refreshHostAddr_", name ? name : "NULL");
    return e != nullptr && hasAddr(e) ? e->h_addr_list[0] : nullptr;
}

char *refreshHostName_(const void *addr)
{
    hostNSCacheEnt *e = byAddr("refreshHostName_", addr, HOST_CACHE_RELOAD, kAddrFailure);
    return e ? e->h_name : nullptr;
}

struct hostent *Gethostbyaddr_(const void *addr, int len, int type)
{
    const char *fn = "Gethostbyaddr_";
    if (tracing() && addr != nullptr) {
        auto *b = static_cast<const unsigned char *>(addr);
        vq_syslog(7, "%s: %x %x %x %x len %d", fn, b[0], b[1], b[2], b[3], len);
    }
    hostNSCacheEnt *e = byAddr(fn, addr, HOST_CACHE_CURRENT, "%s: getHostNSEntByAddr() failed for host: <%s>, %M");
    if (e == nullptr)
        return nullptr;
    if (tracing())
        vq_syslog(7, "%s: Exiting this routine, cache for host: <%s>", fn, e->h_name);
    return asHostent(e);
}

// VIRTUAL_HOSTNAME is an environment setting like any other (kiv::confEnv): a set-id
// process takes none, so its caller cannot choose the host name it acts as.
char *vq_getmyhostname(void)
{
    // With virtualCluster set, a virtual name once found stays. Otherwise the setting is asked for
    // again on each call, ahead of the stored myHostName.
    if (virtualCluster && myVirtualHostname != nullptr)
        return myVirtualHostname;
    myVirtualHostname = const_cast<char *>(kiv::confEnv("VIRTUAL_HOSTNAME"));
    if (myVirtualHostname != nullptr)
        return myVirtualHostname;
    if (myHostName[0] != '\0')
        return myHostName;
    char system[kNameMax + 1] = "";
    if (gethostname(system, sizeof(system)) != 0)
        return nullptr;
    // gethostname may leave a name it had to cut without a terminator.
    system[kNameMax] = '\0';
    const char *official = getHostOfficialByName_(system);
    if (official == nullptr || strlen(official) > kNameMax)
        return nullptr;
    // Copied out of the cache because the slot's string ends with its next reload or eviction. A
    // failure above stores nothing, so the next call tries again.
    memcpy(myHostName, official, strlen(official) + 1);
    return myHostName;
}

struct hostent *Gethostbyport_(const struct sockaddr_in *addr, const hostPortPeer *peer, unsigned short standardPort)
{
    if (addr == nullptr)
        return nullptr;
    struct hostent *h = Gethostbyaddr_(&addr->sin_addr, 4, addr->sin_family);
    if (h == nullptr)
        return nullptr;
    // Cutting at ":" removes a port added by an earlier call, since the cached slot itself is
    // renamed below: node1:7000 becomes node1:7001 for port 7001, and node1 for the standard port.
    // peer->port is used as it stands, while sin_port is converted from network order.
    std::string shortName(h->h_name, strcspn(h->h_name, ":"));
    unsigned short port = peer != nullptr ? peer->port : ntohs(addr->sin_port);
    std::string name = port == standardPort ? shortName : shortName + ":" + std::to_string(port);
    char *copy = strdup(name.c_str());
    if (copy == nullptr) {
        vqerrno = 23;
        return nullptr;  // the slot keeps its old name
    }
    free(h->h_name);
    h->h_name = copy;
    return h;
}

}
