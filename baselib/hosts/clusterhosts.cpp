/*
 * Answers host look-ups from the cluster hosts file, through a hash cache or by scanning lines,
 * and chooses addresses by the rank matchAddrWithQrmHostNetFilter gives them: lower is better, -1
 * is refused. my_gethostbyname has mkHashCache build the cache on first use, tries it, then falls
 * back to a scan; my_gethostbyaddr scans without cache or filter. filteredGetHostByName applies
 * the same ranks to the system look-up. Cached entries live until the cache is freed, while scans
 * and filtered answers sit in static records that the next such call overwrites.
 */
#include "baselib/hosts/clusterhosts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/conflines.h"
#include "baselib/hosts/nbresolve.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselibtable.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"
#include "nameservice/hostrange.h"
#include "nameservice/ipmask.h"

using kiv::baselc::LC_COMM;
using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;

namespace {

constexpr int kPathBuf = 1024;
constexpr int kLineBuf = 1024;     // a scanned line holds at most 1023 characters
constexpr size_t kNameMax = 127;   // longer names are skipped
constexpr int kMaxNames = 512;     // the official name and 511 aliases
constexpr int kFilteredAliases = 35;
// Above any filter rank, so the first accepted address always replaces it.
constexpr int kBestStart = 2147483647;

// The official name and each cached alias have their own table entry, all pointing at one hostent.
// hostTabHDataV holds each hostent once and is the list they are freed from.
h_tab_t hostTab{};
struct hostent **hostTabHDataV = nullptr;
int hostTabHDataC = 0;
int hostTabHDataS = 0;
// Cleared by the first mkHashCache; resetHashCache alone sets it again.
bool buildArmed = true;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool traced(int classes) { return (logclass & classes) != 0; }

const char *confDirKey() { return kivEnabled ? "KIV_CONFDIR" : "QRM_CONFDIR"; }

// "<configuration directory>/hosts", or false when there is no directory or the
// path does not fit (a cut path would name another file).
bool hostsPath(char (&path)[kPathBuf])
{
    const char *dir = kiv::genParam(kivEnabled ? kiv::gp::KIV_CONFDIR : kiv::gp::QRM_CONFDIR);
    // Emptied before the first return, because my_gethostbyname logs the path even when this
    // function fails.
    path[0] = '\0';
    if (dir == nullptr)
        return false;
    return vq_strcat(path, sizeof(path), dir) == 0 && vq_strcat(path, sizeof(path), "/") == 0 &&
           vq_strcat(path, sizeof(path), "hosts") == 0;
}

// The fields point into the line, which is cut in place and must outlive them. Runs of blanks and
// tabs give no empty fields.
std::vector<char *> splitFields(char *line)
{
    std::vector<char *> out;
    char *save = nullptr;
    for (char *t = strtok_r(line, " \t", &save); t != nullptr; t = strtok_r(nullptr, " \t", &save))
        out.push_back(t);
    return out;
}

// The next line of a scan, cut at its newline or "#". A line of more than 1023
// characters is skipped to its end rather than read as a further line.
bool nextScanLine(FILE *f, char (&line)[kLineBuf])
{
    while (fgets(line, sizeof(line), f) != nullptr) {
        size_t n = strlen(line);
        if (n == sizeof(line) - 1 && line[n - 1] != '\n' && !feof(f)) {
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        // A blank or comment line comes back as an empty string, not as the end of the file; the
        // callers find no fields in it and read on.
        line[strcspn(line, "\n#")] = '\0';
        return true;
    }
    return false;
}

std::string dotted(const void *addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, text, sizeof(text));
    return text;
}

void freeStrings(char **list)
{
    for (char **p = list; p != nullptr && *p != nullptr; p++)
        free(*p);
    free(list);
}

// Also takes a half-built entry from hashLine, whose missing parts are null thanks to calloc.
void freeEntry(struct hostent *h)
{
    if (h == nullptr)
        return;
    free(h->h_name);
    freeStrings(h->h_aliases);
    freeStrings(h->h_addr_list);
    free(h);
}

int countOf(char **list)
{
    int n = 0;
    while (list != nullptr && list[n] != nullptr)
        n++;
    return n;
}

// Appends every name of the alias expressions not yet in the cache to the entry's
// aliases and the table. False when memory runs out.
bool addAliases(struct hostent *h, const std::vector<char *> &aliases)
{
    const char *fn = "mkHashCache";
    for (char *expr : aliases) {
        // Starts empty for each expression and lives outside the loop, because each call is given
        // the name left by the one before.
        char name[1025] = "";
        while (nextAlphaNumericRange(name, expr) != nullptr) {
            if (strlen(name) > kNameMax)
                continue;
            // The first definition of a name stands: a later alias of that name is passed over,
            // whether it belongs to this host or to another.
            if (h_getEnt_(&hostTab, name) != nullptr) {
                if (traced(LC_TRACE))
                    vq_syslog(7, "%s: Host alias %s has duplicate definition", fn, name);
                continue;
            }
            int n = countOf(h->h_aliases);
            // Two more than n: the new alias and the null terminator. The list is stored back at
            // once, as realloc may have moved it, and terminated before strdup's result is
            // checked, so freeEntry can still walk it after a failure.
            auto *grown = static_cast<char **>(realloc(h->h_aliases, sizeof(char *) * static_cast<size_t>(n + 2)));
            if (grown == nullptr)
                return false;
            h->h_aliases = grown;
            grown[n] = strdup(name);
            grown[n + 1] = nullptr;
            if (grown[n] == nullptr)
                return false;
            h_ent_t *e = h_addEnt_(&hostTab, name, nullptr);
            if (e == nullptr)
                return false;
            e->data = h;
        }
    }
    return true;
}

// One line of the file into the cache; false when memory runs out.
bool hashLine(char *line)
{
    const char *fn = "mkHashCache";
    std::vector<char *> f = splitFields(line);
    // Unusable lines return true and are merely skipped; false would make mkHashCache throw away
    // the whole cache.
    if (f.size() < 2 || strlen(f[1]) > kNameMax)
        return true;
    struct in_addr parsed;
    if (inet_pton(AF_INET, f[0], &parsed) != 1)
        return true;  // an address that does not parse names no host
    // Field 0 is the address and field 1 the official name, so fields 2 to 512 are the 511
    // aliases. A line of 515 fields loses its last two.
    std::vector<char *> aliases(f.begin() + 2, f.begin() + std::min<size_t>(f.size(), kMaxNames + 1));
    if (f.size() > kMaxNames + 1 && traced(LC_TRACE))
        vq_syslog(7, "%s: some aliases have been ignore from reading $%s/hosts", fn, confDirKey());
    auto *addr = static_cast<char *>(malloc(4));
    if (addr == nullptr)
        return false;
    memcpy(addr, &parsed, 4);

    // The name may be cached already, as an official name or as an alias. The line then adds its
    // address and aliases to that entry instead of starting a second one.
    struct hostent *known = getHashCacheEnt(f[1]);
    if (known != nullptr) {
        bool have = false;
        for (char **a = known->h_addr_list; a != nullptr && *a != nullptr; a++)
            have = have || memcmp(*a, addr, 4) == 0;
        if (have) {
            free(addr);
        } else {
            // insertNewAddr owns addr from here and frees it on failure. Its result replaces the
            // old pointer even when the filter refused the address, since realloc may have moved
            // the array.
            char **grown = insertNewAddr(known->h_addr_list, countOf(known->h_addr_list), addr);
            if (grown == nullptr)
                return false;
            known->h_addr_list = grown;
        }
        return addAliases(known, aliases);
    }

    auto *h = static_cast<struct hostent *>(calloc(1, sizeof(struct hostent)));
    if (h == nullptr) {
        free(addr);
        return false;
    }
    h->h_name = strdup(f[1]);
    h->h_aliases = static_cast<char **>(calloc(1, sizeof(char *)));
    h->h_addrtype = AF_INET;
    h->h_length = 4;
    // A refused address still yields a list, though an empty one, so the host is cached without
    // any address.
    h->h_addr_list = insertNewAddr(nullptr, 0, addr);
    h_ent_t *e = h->h_name && h->h_aliases && h->h_addr_list ? h_addEnt_(&hostTab, f[1], nullptr) : nullptr;
    if (e == nullptr) {
        freeEntry(h);  // the address went with the list, or insertNewAddr freed it
        return false;
    }
    e->data = h;
    if (hostTabHDataC == hostTabHDataS) {
        int cap = hostTabHDataS + 64;
        auto *grown = static_cast<struct hostent **>(
            realloc(hostTabHDataV, sizeof(struct hostent *) * static_cast<size_t>(cap)));
        if (grown == nullptr) {
            // The table entry must go first; left in place, it would point at freed memory.
            h_rmEnt_(&hostTab, e);
            freeEntry(h);
            return false;
        }
        hostTabHDataV = grown;
        hostTabHDataS = cap;
    }
    // Recorded before the aliases are added, so that freeHostTabHData finds the entry if
    // addAliases fails.
    hostTabHDataV[hostTabHDataC++] = h;
    if (traced(LC_TRACE))
        vq_syslog(7, "%s: host %s addr %s added to hashCache", fn, f[1], f[0]);
    return addAliases(h, aliases);
}

// A scan result: the matched line's copy and pointers into it.
struct ScanResult {
    struct hostent ent{};
    char line[kLineBuf] = {};
    char *names[kMaxNames + 1] = {};
    struct in_addr addr{};
    char *addrs[2] = {};

    // The source must be the buffer that f was split from, kLineBuf bytes long. Its fields are
    // already terminated, so a field at offset 12 reads as a string at line + 12. Names over 127
    // characters are left out: the first alias may then become h_name, which is null when no name
    // remains. Alias expressions stay as written, unlike in the cache, where they are expanded.
    struct hostent *fill(const std::vector<char *> &f, const char *source, const struct in_addr &a)
    {
        // The fields point into the scanned line; keep them as offsets into a copy.
        memcpy(line, source, sizeof(line));
        int n = 0;
        for (size_t i = 1; i < f.size() && n < kMaxNames; i++)
            if (strlen(f[i]) <= kNameMax)
                names[n++] = line + (f[i] - source);
        names[n] = nullptr;
        addr = a;
        addrs[0] = reinterpret_cast<char *>(&addr);
        addrs[1] = nullptr;
        ent.h_name = names[0];
        ent.h_aliases = names + 1;
        ent.h_addrtype = AF_INET;
        ent.h_length = 4;
        ent.h_addr_list = addrs;
        return &ent;
    }
};

// Two records, so a look-up by address does not overwrite the last answer by name.
ScanResult byNameResult;
ScanResult byAddrResult;

struct FilteredResult {
    struct hostent ent{};
    char name[kNameMax + 1] = {};
    char aliasText[kFilteredAliases][kNameMax + 1] = {};
    char *aliases[kFilteredAliases + 1] = {};
    char addr[4] = {};
    char *addrs[2] = {};
};

FilteredResult filtered;

bool baseReady() { return initenv_(nullptr, nullptr) == 0; }

}  // namespace

namespace kiv::basehosts {
// Frees the entries that getHashCacheEnt and my_gethostbyname have handed out, so no caller may
// still hold one.
void resetHashCache()
{
    freeHostTabHData();
    buildArmed = true;
}
}  // namespace kiv::basehosts

extern "C" {

void mkHashCache(void)
{
    const char *fn = "mkHashCache()";
    if (!buildArmed)
        return;
    // Disarmed before any work, so a disabled cache, a missing file or a failed build is not tried
    // again at each look-up.
    buildArmed = false;
    confParam &qrm = genParams_[kiv::gp::QRM_HOST_CACHE_DISABLE];
    confParam &kiv = genParams_[kiv::gp::KIV_HOST_CACHE_DISABLE];
    if (kivEnabled)
        replaceQrmByKiv(&qrm.value, &kiv.value);
    else
        replaceQrmByKiv(&kiv.value, &qrm.value);
    // Only presence counts: any value, whatever its text, turns the cache off.
    if (kiv.value != nullptr)
        return;
    char path[kPathBuf];
    if (!hostsPath(path))
        return;
    struct stat st;
    if (stat(path, &st) != 0) {
        // A missing hosts file is an ordinary case and is not logged.
        if (errno != ENOENT)
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), fn, "stat");
        return;
    }
    // The table size follows the file size, one per 40 bytes: a 4000-byte file asks for 100.
    h_initTab_(&hostTab, static_cast<int>(st.st_size / 40));
    File f(fopen(path, "r"));
    if (!f)
        return;
    for (char *line; (line = getNextLine_(f.get(), 1)) != nullptr;) {
        if (!hashLine(line)) {
            vqerrno = 23;
            // A half-read file could leave hosts with some addresses missing, so the cache is
            // dropped whole and my_gethostbyname scans the file instead.
            freeHostTabHData();
            return;
        }
    }
}

struct hostent *getHashCacheEnt(const char *name)
{
    // Builds nothing itself: before mkHashCache has run, or after the cache is freed, each name is
    // a miss. The entry returned still belongs to the cache.
    if (name == nullptr || hostTab.buckets == nullptr || hostTab.count == 0)
        return nullptr;
    h_ent_t *e = h_getEnt_(&hostTab, name);
    if (e == nullptr)
        return nullptr;
    if (traced(LC_TRACE))
        vq_syslog(7, "%s: host %s is in hashCache", "getHashCacheEnt", name);
    return static_cast<struct hostent *>(e->data);
}

char **insertNewAddr(char **list, int count, char *addr)
{
    auto *grown = static_cast<char **>(realloc(list, sizeof(char *) * static_cast<size_t>(count + 2)));
    if (grown == nullptr) {
        free(addr);
        return nullptr;
    }
    // Both new slots are nulled first, so the list is terminated whether or not the address goes
    // in.
    grown[count] = nullptr;
    grown[count + 1] = nullptr;
    if (qrmHostNetFilter.count <= 0) {
        grown[count] = addr;
        return grown;
    }
    int rank = matchAddrWithQrmHostNetFilter(dotted(addr).c_str());
    if (rank == -1) {
        free(addr);
        return grown;
    }
    // In front of the first address ranked worse; the others keep their order.
    int at = 0;
    // With ranks 0, 2, 2 in the list, a new rank 1 stops at index 1 and moves two addresses up,
    // while a new rank 2 goes to the end, behind its equals.
    while (at < count && matchAddrWithQrmHostNetFilter(dotted(grown[at]).c_str()) <= rank)
        at++;
    memmove(grown + at + 1, grown + at, sizeof(char *) * static_cast<size_t>(count - at));
    grown[at] = addr;
    return grown;
}

void freeHostTabHData(void)
{
    // The data is kept because several names share one hostent; freeing it for each table entry
    // would free it more than once.
    if (hostTab.buckets != nullptr)
        h_freeTab_(&hostTab, H_KEEP_DATA);
    hostTab = h_tab_t{};
    for (int i = 0; i < hostTabHDataC; i++)
        freeEntry(hostTabHDataV[i]);
    free(hostTabHDataV);
    hostTabHDataV = nullptr;
    hostTabHDataC = hostTabHDataS = 0;
}

struct hostent *my_gethostbyname(const char *name)
{
    const char *fn = "my_gethostbyname";
    if (traced(LC_TRACE))
        vq_syslog(7, "%s: Entering...for %s", fn, name ? name : "");
    if (name == nullptr || !baseReady())
        return nullptr;
    mkHashCache();
    // A cached entry can carry several addresses, ordered by rank; the scan below returns the
    // single address of one line.
    if (struct hostent *h = getHashCacheEnt(name))
        return h;
    char path[kPathBuf];
    File f(hostsPath(path) ? fopen(path, "r") : nullptr);
    if (!f) {
        if (traced(LC_TRACE))
            vq_syslog(7, "%s: failed to open %s", fn, path);
        return nullptr;
    }
    int best = kBestStart;
    struct hostent *result = nullptr;
    char line[kLineBuf];
    while (nextScanLine(f.get(), line)) {
        char copy[kLineBuf];
        memcpy(copy, line, sizeof(copy));
        std::vector<char *> fields = splitFields(copy);
        bool match = false;
        for (size_t i = 1; i < fields.size() && !match; i++)
            match = strlen(fields[i]) <= kNameMax &&
                    (equalHost_(fields[i], name) || nodeInAlphaNumericRange(name, fields[i]));
        struct in_addr a;
        if (!match || inet_pton(AF_INET, fields[0], &a) != 1)
            continue;
        int rank = matchAddrWithQrmHostNetFilter(fields[0]);
        // On equal ranks the earlier line stays. Lines ranked 2, 1, 1 fill the result twice and
        // end with the second line.
        if (rank == -1 || rank >= best)
            continue;
        best = rank;
        result = byNameResult.fill(fields, copy, a);
        // Nothing can beat rank 0. Without a filter each address ranks 0, so the first matching
        // line ends the scan.
        if (rank == 0)
            return result;
    }
    if (result != nullptr) {
        if (traced(LC_TRACE | LC_COMM))
            vq_syslog(7, "%s: set IP address %s for host %s to match QRM_HOST_NET_FILTER", fn,
                      dotted(result->h_addr_list[0]).c_str(), result->h_name);
        return result;
    }
    if (traced(LC_TRACE))
        vq_syslog(7, "%s: host <%s> not in hostfile", fn, name);
    return nullptr;
}

struct hostent *my_gethostbyaddr(const void *addr)
{
    if (addr == nullptr || !baseReady())
        return nullptr;
    char path[kPathBuf];
    File f(hostsPath(path) ? fopen(path, "r") : nullptr);
    if (!f)
        return nullptr;
    char line[kLineBuf];
    while (nextScanLine(f.get(), line)) {
        char copy[kLineBuf];
        memcpy(copy, line, sizeof(copy));
        std::vector<char *> fields = splitFields(copy);
        struct in_addr a;
        if (fields.size() < 2 || inet_pton(AF_INET, fields[0], &a) != 1 || memcmp(&a, addr, 4) != 0)
            continue;
        struct hostent *h = byAddrResult.fill(fields, copy, a);
        // A line whose names are all over 127 characters has no h_name, so the scan goes on to a
        // later line with the same address.
        if (h->h_name != nullptr)
            return h;
    }
    return nullptr;
}

int matchAddrWithQrmHostNetFilter(const char *addr)
{
    const char *fn = "matchAddrWithQrmHostNetFilter";
    if (!baseReady())
        return -1;
    // Tested before the address, so without a filter even a null text ranks 0.
    if (qrmHostNetFilter.count <= 0)
        return 0;
    if (addr == nullptr || *addr == '\0')
        return -1;
    for (int i = 0; i < qrmHostNetFilter.count; i++) {
        const char *entry = qrmHostNetFilter.entries ? qrmHostNetFilter.entries[i] : nullptr;
        // A null entry is passed over but keeps its position, so the ranks of later entries do not
        // shift.
        if (entry == nullptr) {
            if (traced(LC_COMM))
                vq_syslog(7, "%s: QRM_HOST_NET_FILTER[%d] is NULL", fn, i);
            continue;
        }
        if (withinAddrRange(entry, addr)) {
            if (traced(LC_COMM))
                vq_syslog(7, "%s: %s matched the filter %s, preferencial order is %d", fn, addr, entry, i);
            return i;
        }
    }
    if (traced(LC_COMM))
        vq_syslog(7, "%s: Cannot find a match of %s in QRM_HOST_NET_FILTER", fn, addr);
    return -1;
}

struct hostent *filteredGetHostByName(const char *name)
{
    const char *fn = "filteredGetHostByName";
    if (traced(LC_EXEC | LC_TRACE))
        vq_syslog(7, "%s: Entering ... ", fn);
    struct hostent *h = nb_gethostbyname(name);
    if (h == nullptr)
        return nullptr;
    if (qrmHostNetFilter.count <= 0) {
        // Without a filter the resolver's own entry is reordered in place and returned, not copied
        // into the static record.
        hqy_reorderaddrlistbymask2(h, kivPreferredIPMaskList);
        return h;
    }
    int best = kBestStart;
    const char *chosen = nullptr;
    for (char **a = h->h_addr_list; a != nullptr && *a != nullptr; a++) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, text, sizeof(text)) == nullptr) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 1, "%s: %s() failed."), fn, "inet_ntoa");
            return nullptr;
        }
        int rank = matchAddrWithQrmHostNetFilter(text);
        // Among addresses of equal rank the first in the resolver's order is kept.
        if (rank == -1 || rank >= best)
            continue;
        best = rank;
        chosen = *a;
        if (rank == 0)
            break;
    }
    if (chosen == nullptr) {
        if (traced(LC_COMM))
            vq_syslog(7, "%s: host %s does not contain an IP to match QRM_HOST_NET_FILTER", fn, name);
        return nullptr;
    }
    // Copied out of the resolver's entry, so the answer no longer depends on it. At most 35
    // aliases are taken, and names are cut at 127 characters.
    FilteredResult &r = filtered;
    snprintf(r.name, sizeof(r.name), "%s", h->h_name ? h->h_name : "");
    int n = 0;
    for (char **al = h->h_aliases; al != nullptr && *al != nullptr && n < kFilteredAliases; al++, n++) {
        snprintf(r.aliasText[n], sizeof(r.aliasText[n]), "%s", *al);
        r.aliases[n] = r.aliasText[n];
    }
    r.aliases[n] = nullptr;
    memcpy(r.addr, chosen, 4);
    r.addrs[0] = r.addr;
    r.addrs[1] = nullptr;
    // The values follow the member order of struct hostent: name, aliases, address type, length,
    // address list.
    r.ent = {r.name, r.aliases, AF_INET, 4, r.addrs};
    if (traced(LC_COMM))
        vq_syslog(7, "%s: set IP address %s for host %s to match QRM_HOST_NET_FILTER", fn, dotted(r.addr).c_str(),
                  r.name);
    return &r.ent;
}

}
