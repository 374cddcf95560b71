// The Host section of the cluster file: one row per host or host-name range, with the
// busy thresholds of the load indices, resources, run windows, priority and server
// flag, appended to the host entries of the cluster record.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/clusterconf.h"
#include "baselib/confmsg.h"
#include "baselib/confwords.h"
#include "baselib/hosts/condensed.h"
#include "baselib/restable.h"
#include "baselib/sharedconf.h"
#include "baselib/timewindow.h"
#include "baselib/vqerrno.h"
#include "baselib/xtree.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"
#include "nameservice/lookup.h"

namespace kiv::cluster {

namespace {

namespace sh = kiv::shared;

// The order must follow the HostKey enum, since a HostKey value is the offset into this array and
// also into the part of the key table that starts at hostKeyBase.
constexpr const char *kFixedKeys[HK_COUNT] = {"HOSTNAME", "MODEL",  "TYPE",   "ND", "RESOURCES",
                                              "RUNWINDOW", "REXPRI", "SERVER", "R",  "S"};
// Default thresholds for indices without a value in the row. 2147483648 is 2 to the power 31 and
// exact as a float, whereas INT_MAX itself would have to be rounded.
constexpr float kIntMaxThreshold = 2147483648.0f;
constexpr float kIntMinThreshold = -2147483648.0f;
constexpr float kLongMinThreshold = -9223372036854775808.0f;
constexpr int kUtPosition = 3;

// Key table and resource positions of the section being read. Both are rebuilt by makeHostKeys at
// the start of do_Hosts and stay allocated afterwards, until the next call releases them.
sectionKey *keyList = nullptr;
int *loc = nullptr;
// Entries the host array has room for. It is kept between reads, so after one large file the first
// allocation of the next read starts at the grown size.
int capacity = 32;


// The official name of a host written in a row into buf (1025 bytes), or null.
const char *officialName(const char *name, char *buf)
{
    return ns_getHostNameByName_(name, buf, 1025);
}

// True when the key line named the column, even if the row's value is empty. makeHostKeys sets the
// fixed keys to -1, so a column never matched stays absent.
bool present(const sectionKey &k)
{
    return k.position >= 0;
}

// Stricter than present: the column must also hold a non-empty value in this row.
bool filled(const sectionKey &k)
{
    return k.position >= 0 && k.value != nullptr && k.value[0] != '\0';
}

// Stores one threshold, falling back to the default when the column is absent or its value is null
// or empty. Text that is no number becomes 0, because atof reports no error.
void putThreshold(int index, hostInfo *host, int position, const char *value, float dflt)
{
    if (host == nullptr)
        return;
    if (position == -1 || value == nullptr || value[0] == '\0')
        host->busyThreshold[index] = dflt;
    else
        host->busyThreshold[index] = static_cast<float>(atof(value));
}

// Appends the entry to the cluster record, which then owns its members: 1, or 0 when a
// host of that name is there already or memory ran out (the entry's members released).
int addHost(hostInfo *host, const char *fileName, int lineNum)
{
    if (host == nullptr)
        return 0;
    // The first definition of a host wins. A repeated name is logged at warning level and its new
    // entry released, so the stored one keeps its thresholds and resources.
    for (int i = 0; i < cConf->numHosts; i++) {
        if (equalHost_(cConf->hosts[i].hostName, host->hostName)) {
            vq_syslog(4, confMsg(5163, "%s: %s(%d): host <%s> redefined, using previous "
                                       "definition"),
                      "addHost", fileName, lineNum, host->hostName);
            freeHostInfo(host);
            return 0;
        }
    }
    // Room is made at the first host and whenever the array is full. With a capacity of 32, the
    // 33rd host enlarges it to 64.
    if (cConf->numHosts == 0 || cConf->numHosts >= capacity) {
        const char *call = "calloc";
        size_t size;
        void *grown;
        if (cConf->numHosts == 0) {
            // With no hosts counted, an array may still be held from before. It is dropped here,
            // because a fresh one replaces it.
            free(cConf->hosts);
            size = static_cast<size_t>(capacity) * sizeof(hostInfo);
            grown = calloc(static_cast<size_t>(capacity), sizeof(hostInfo));
        } else {
            call = "realloc";
            size = static_cast<size_t>(capacity) * 2 * sizeof(hostInfo);
            grown = realloc(cConf->hosts, size);
            // The capacity doubles only after realloc succeeded. On failure the old array is still
            // valid, and the count and capacity must go on describing it.
            if (grown != nullptr)
                capacity *= 2;
        }
        if (grown == nullptr) {
            // The old array was already freed on this path, so the pointer must not keep its
            // address.
            if (cConf->numHosts == 0)
                cConf->hosts = nullptr;
            vq_syslog(3, genericMsg(9, "%s: %s(%d) failed, %m."), "addHost", call,
                      static_cast<int>(size));
            vqerrno = 23;
            freeHostInfo(host);
            return 0;
        }
        cConf->hosts = static_cast<hostInfo *>(grown);
    }
    // A shallow copy: the texts and thresholds now belong to the array entry. The caller must not
    // release its own hostInfo after a result of 1.
    cConf->hosts[cConf->numHosts++] = *host;
    return 1;
}

// The row's values that every host of the row gets its own copy of.
struct Row {
    // One Row is reused for all rows of the section, so readRow has to set each field again. The
    // window text counts only while hasWindows is true.
    std::string type, model;
    int nDisks = INT_MAX;
    std::vector<float> thresholds;
    std::string windows;
    bool hasWindows = false;
    int server = 1;
    int rexPriority = 0;
    std::vector<std::string> words;  // resource words, no two equal
};

char *copyOf(const std::string &s)
{
    return strdup(s.c_str());
}

// A host entry of the row with its own copies: false without memory.
bool entryFor(const Row &row, const char *name, hostInfo *host)
{
    // Zeroing first lets freeHostInfo clean up an entry that was only partly filled when a copy
    // failed.
    initHostInfo(host);
    // do_Hosts has already turned away names of HINFO_NAME_LEN characters or more, so the name is
    // not expected to be cut here.
    snprintf(host->hostName, sizeof(host->hostName), "%s", name);
    host->nDisks = row.nDisks;
    host->isServer = row.server;
    host->rexPriority = row.rexPriority;
    host->numIndx = static_cast<int>(row.thresholds.size());
    // The copies are chained, so the first failure skips the rest and falls through to the single
    // release below.
    bool ok = (host->hostType = copyOf(row.type)) != nullptr &&
              (host->hostModel = copyOf(row.model)) != nullptr;
    if (ok && row.hasWindows)
        ok = (host->windows = copyOf(row.windows)) != nullptr;
    if (ok && !row.thresholds.empty()) {
        host->busyThreshold = static_cast<float *>(malloc(row.thresholds.size() * sizeof(float)));
        ok = host->busyThreshold != nullptr;
        if (ok)
            memcpy(host->busyThreshold, row.thresholds.data(), row.thresholds.size() * sizeof(float));
    }
    if (!ok)
        freeHostInfo(host);
    return ok;
}

// The resource words of the row on one appended host: 0, -1 when the section must end
// (logged), or -2 after checkAndAddResourceMap ran out of memory.
int hostResources(const Row &row, hostInfo *host, const char *fileName, int *lineNum)
{
    int line = *lineNum;
    // One slot per word is enough, since a word adds at most one entry. The extra zeroed slot
    // leaves a null after the last resource.
    host->resources = static_cast<char **>(calloc(row.words.size() + 1, sizeof(char *)));
    if (host->resources == nullptr) {
        logFailed("do_Hosts", "malloc");
        vqerrno = 23;
        return -1;
    }
    // Two keys and a terminator. The null key is required, because freekeyval walks the table
    // until it meets one.
    auto *keys = static_cast<sectionKey *>(calloc(3, sizeof(sectionKey)));
    if (keys == nullptr) {
        vq_syslog(3, genericMsg(1, "%s: %s() failed."), fileName, "malloc");
        return -2;
    }
    keys[0] = {"RESOURCENAME", nullptr, 0};
    keys[1] = {"LOCATION", nullptr, 1};
    keys[2] = {nullptr, nullptr, -1};
    int result = 0;
    for (const std::string &word : row.words) {
        std::string name = word, value;
        bool hasValue = false;
        // The word is split at its first equals sign, so "a=b=c" gives the name "a" and the value
        // "b=c".
        if (size_t eq = word.find('='); eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            hasValue = true;
            // These characters are the syntax of the location text built below. A value holding
            // one would change how that text is parsed, so the word is dropped and the next one
            // tried.
            if (value.find_first_of("@[]") != std::string::npos) {
                vq_syslog(3, confMsg(5216, "%s: %s(%d): character \"@\", \"[\", and \"]\" are not "
                                           "allowed in <%s> of resource <%s>; ignoring the "
                                           "resource"),
                          "do_Hosts", fileName, line, value.c_str(), name.c_str());
                continue;
            }
        }
        // A leading "!" is skipped for the look-up only. The stored resource or mapped name keeps
        // it.
        const char *bare = name.c_str() + (name[0] == '!' ? 1 : 0);
        int index = resNameDefined(bare);
        // Boolean resources are stored directly on the host. Other words, including names the
        // shared configuration does not define, go on to checkAndAddResourceMap as a map of this
        // single host.
        if (index >= 0 && sharedInfo.resTable[index].valueType == 0) {
            if (hasValue)
                vq_syslog(3, confMsg(5217, "%s: %s(%d): boolean resource <%s> cannot have value "
                                           "<%s>; ignoring the value"),
                          "do_Hosts", fileName, line, name.c_str(), value.c_str());
            if ((host->resources[host->nRes] = copyOf(name)) == nullptr) {
                logFailed("do_Hosts", "malloc");
                vqerrno = 23;
                result = -1;
                break;
            }
            host->nRes++;
            continue;
        }
        // On host h1 the word "lic=3" gives "3@[h1]", while "lic" and "lic=" both give "[h1]".
        std::string location = value.empty() ? std::string("[") + host->hostName + "]"
                                              : value + "@[" + host->hostName + "]";
        keys[1].value = strdup(location.c_str());
        if (keys[1].value == nullptr) {
            vq_syslog(3, genericMsg(1, "%s: %s() failed."), fileName, "malloc");
            result = -2;
            break;
        }
        // The location is already in the table at this point, so it has to be released through
        // freekeyval before leaving. Later, checkAndAddResourceMap releases both values itself.
        if ((keys[0].value = copyOf(name)) == nullptr) {
            freekeyval(keys);
            logFailed("do_Hosts", "malloc");
            vqerrno = 23;
            result = -1;
            break;
        }
        // Only a negative result stops the host. A result of 1 means the row was reported and
        // ignored, and the next word is still handled.
        if (checkAndAddResourceMap(keys, fileName, lineNum) < 0) {
            result = -2;
            break;
        }
    }
    // Frees the table alone. Its values were released on each path that leads here, and the key
    // names are literals.
    free(keys);
    return result;
}

// Reads the row's columns other than the host names into row: false after logging
// when the row is refused (*endSection then says whether the section ends too).
bool readRow(Row *row, vqInfo *info, const char *fileName, int *lineNum, bool rIgnored,
             bool *endSection)
{
    int line = *lineNum;
    int base = hostKeyBase(info);
    const sectionKey *fixed = keyList + base;
    row->type = fixed[HK_TYPE].value != nullptr ? fixed[HK_TYPE].value : "";
    row->model = fixed[HK_MODEL].value != nullptr ? fixed[HK_MODEL].value : "";
    // A host without the ND column gets INT_MAX as its number of disks.
    row->nDisks = present(fixed[HK_ND]) ? atoi(fixed[HK_ND].value) : INT_MAX;

    int n = info->nIndices;
    int user = info->nUserIndices;
    // A temporary entry that only lets putThreshold write into the row's vector. It borrows that
    // memory, so it must never be passed to freeHostInfo.
    hostInfo scratch{};
    row->thresholds.assign(static_cast<size_t>(n), 0.0f);
    scratch.busyThreshold = row->thresholds.data();
    for (int i = 0; i < n; i++) {
        float dflt = kIntMaxThreshold;
        // Positions 8 to 10 default to the lowest long value, and the user-defined indices after
        // them to a limit chosen by their sort order. With two user indices those are positions 11
        // and 12. Other positions default to the upper limit.
        if (i >= 8 && i <= 10)
            dflt = kLongMinThreshold;
        else if (i >= 11 && i <= 10 + user)
            dflt = info->resTable[loc[i]].orderType == 0 ? kIntMaxThreshold : kIntMinThreshold;
        putThreshold(i, &scratch, keyList[i].position, keyList[i].value, dflt);
        // A ut value above 1 is taken as a percentage: 90 becomes 0.9, while 1 stays 1. The upper
        // bound leaves the default alone, which would otherwise be divided as well.
        if (i == kUtPosition && row->thresholds[i] > 1.0f && row->thresholds[i] < kIntMaxThreshold) {
            double v = row->thresholds[i];
            vq_syslog(6, confMsg(5145, "%s: %s(%d): value for threshold ut <%2.2f> is greater "
                                       "than 1, assumming <%5.1f%%>"),
                      "do_Hosts", fileName, line, v, v);
            row->thresholds[i] = static_cast<float>(v / 100.0);
        }
    }

    row->words.clear();
    // The words are cut from a copy, so the column's value in the key table stays whole.
    std::string resources = fixed[HK_RESOURCES].value != nullptr ? fixed[HK_RESOURCES].value : "";
    char *cursor = resources.data();
    for (const char *w; (w = getNextWord_(&cursor)) != nullptr;) {
        bool seen = false;
        for (const std::string &have : row->words)
            seen = seen || have == w;
        // Only identical words are duplicates. "lic=1" and "lic=2" are both kept at this stage.
        if (seen) {
            vq_syslog(3, confMsg(5146, "%s: %s(%d): Resource <%s> multiply specified for host %s "
                                       "in section host. Ignored."),
                      "do_Hosts", fileName, line, w, fixed[HK_HOSTNAME].value);
            continue;
        }
        row->words.emplace_back(w);
    }

    row->rexPriority = present(fixed[HK_REXPRI]) ? atoi(fixed[HK_REXPRI].value) : 0;
    row->server = 1;
    // SERVER is applied after R and so overrides it. With neither column the host is a server.
    if (present(fixed[HK_R]) && !rIgnored)
        row->server = atoi(fixed[HK_R].value);
    if (present(fixed[HK_SERVER]))
        row->server = atoi(fixed[HK_SERVER].value);

    row->hasWindows = false;
    if (filled(fixed[HK_RUNWINDOW])) {
        // Cleared first so that ENOMEM afterwards can only come from parsewindow. That error ends
        // the section, while another failure refuses just this row.
        errno = 0;
        char *windows = parsewindow(fixed[HK_RUNWINDOW].value, fileName, lineNum, "Host");
        if (windows == nullptr) {
            if (errno == ENOMEM) {
                logFailed("do_Hosts", "malloc");
                vqerrno = 23;
                *endSection = true;
            } else {
                // A row without a usable window is refused; vqerrno tells why.
                vq_syslog(3, genericMsg(3, "%s: %s() failed. %M."), "do_Hosts", "validWindow");
            }
            return false;
        }
        row->windows = windows;
        row->hasWindows = true;
        // The text from parsewindow belongs to this function. The row keeps a copy, and each host
        // later gets its own from entryFor.
        free(windows);
    }
    return true;
}

}  // namespace

void initHostInfo(hostInfo *host)
{
    if (host != nullptr)
        memset(host, 0, sizeof(*host));
}

// Releases the members but not the structure, which may be an array element or a local variable.
// Pointers are nulled and nRes is zeroed, so a second call finds nothing to free.
hostInfo *freeHostInfo(hostInfo *host)
{
    if (host == nullptr)
        return nullptr;
    free(host->hostType);
    host->hostType = nullptr;
    free(host->hostModel);
    host->hostModel = nullptr;
    for (int i = 0; i < host->nRes; i++)
        free(host->resources[i]);
    free(host->resources);
    host->resources = nullptr;
    host->nRes = 0;
    free(host->windows);
    host->windows = nullptr;
    free(host->busyThreshold);
    host->busyThreshold = nullptr;
    xtree_destroy(host->topology);
    host->topology = nullptr;
    return host;
}

bool makeHostKeys(vqInfo *info, sectionKey **keys, int **pos)
{
    // freekeyval passes the table back, so values and table go in one step. On the first call both
    // pointers are null and nothing happens.
    free(freekeyval(*keys));
    free(*pos);
    *keys = nullptr;
    *pos = nullptr;
    int n = info->nIndices;
    // The load indices, the ten fixed keys and the terminator: with 11 indices the table has 22
    // entries.
    size_t entries = static_cast<size_t>(n) + HK_COUNT + 1;
    *keys = static_cast<sectionKey *>(calloc(entries, sizeof(sectionKey)));
    *pos = static_cast<int *>(calloc(entries, sizeof(int)));
    if (*keys == nullptr || *pos == nullptr) {
        free(*keys);
        free(*pos);
        *keys = nullptr;
        *pos = nullptr;
        return false;
    }
    // This clears the fixed entries too, with position 0. They must therefore be filled
    // afterwards, where they get -1 for an absent column.
    initkeylist(*keys, *pos, n, n + HK_COUNT, info);
    for (int i = 0; i < HK_COUNT; i++)
        (*keys)[n + i] = {kFixedKeys[i], nullptr, -1};
    (*keys)[n + HK_COUNT] = {nullptr, nullptr, -1};
    return true;
}

int do_Hosts(FILE *file, const char *fileName, int *lineNum, vqInfo *info)
{
    static const char kFn[] = "do_Hosts";
    if (!makeHostKeys(info, &keyList, &loc))
        return 0;
    // The fixed pointer holds for the whole section, because the table is not rebuilt until the
    // next call.
    const int base = hostKeyBase(info);
    sectionKey *fixed = keyList + base;

    char *line = nextBodyLine(file, lineNum);
    if (line == nullptr) {
        logPrematureEof(kFn, fileName, *lineNum, "host");
        return 0;
    }
    // An End line directly after Begin is reported and gives 0. There is nothing to skip, as the
    // section is already finished.
    if (isSectionEnd(line, fileName, lineNum, "host")) {
        vq_syslog(3, confMsg(5135, "%s: %s(%d): empty host section"), kFn, fileName, *lineNum);
        return 0;
    }
    // An equals sign in the key line marks the horizontal key=value form, which host sections do
    // not accept. The remainder is skipped so that reading can resume after the End line.
    if (strchr(line, '=') != nullptr) {
        vq_syslog(3, genericMsg(40, kiv::kHorizontalText), kFn, fileName, *lineNum, "host");
        doSkipSection(file, lineNum, fileName, "host");
        return 0;
    }
    if (!keyMatch(keyList, line, 0)) {
        vq_syslog(3, confMsg(5136, "%s: %s(%d): keyword line format error for section host, "
                                   "ignoring section"),
                  kFn, fileName, *lineNum);
        doSkipSection(file, lineNum, fileName, "host");
        return 0;
    }
    // These four columns are mandatory in the key line, though a row may leave some values empty.
    // The first one missing is named in the message and the whole section is refused.
    for (int k : {HK_HOSTNAME, HK_MODEL, HK_TYPE, HK_RESOURCES}) {
        if (!present(fixed[k])) {
            vq_syslog(3, confMsg(5137, "%s: %s(%d): keyword line: key %s is missing in section "
                                       "host, ignoring section"),
                      kFn, fileName, *lineNum, fixed[k].key);
            freekeyval(keyList);
            doSkipSection(file, lineNum, fileName, "host");
            return 0;
        }
    }
    bool rIgnored = false;
    if (present(fixed[HK_R]) && present(fixed[HK_SERVER])) {
        vq_syslog(4, confMsg(5138, "%s: %s(%d): keyword line: conflicting keyword definition: you "
                                   "cannot define both 'R' and 'SERVER'. 'R' ignored"),
                  kFn, fileName, *lineNum);
        rIgnored = true;
    }

    Row row;
    for (;;) {
        // Releases the previous row's values at the top, so each continue below may leave them in
        // the table. Pointers such as written are valid only until the next pass.
        freekeyval(keyList);
        if (!nextRow(file, fileName, lineNum, kFn, "host", keyList, 5139,
                     "%s: %s(%d): values do not match keys for section host, ignoring line"))
            return 1;
        const char *written = fixed[HK_HOSTNAME].value != nullptr ? fixed[HK_HOSTNAME].value : "";
        if (strlen(written) >= HINFO_NAME_LEN) {
            vq_syslog(3, confMsg(5140, "%s: %s(%d): too long host name, ignored."), kFn, fileName,
                      *lineNum);
            continue;
        }
        // A row whose resources include the exact word "vnode" has its host names taken as
        // written, without a look-up. This must be known before the names are resolved, hence a
        // separate scan ahead of readRow.
        bool vnode = false;
        {
            std::string resources = fixed[HK_RESOURCES].value != nullptr ? fixed[HK_RESOURCES].value
                                                                         : "";
            char *cursor = resources.data();
            for (const char *w; (w = getNextWord_(&cursor)) != nullptr;)
                vnode = vnode || strcmp(w, "vnode") == 0;
        }
        auto invalidHost = [&](const char *name) {
            vq_syslog(3, confMsg(5141, "%s: %s(%d): Invalid hostname %s in section host. Ignoring "
                                       "host"),
                      kFn, fileName, *lineNum, name);
        };
        auto tooLong = [&]() {
            vq_syslog(3, confMsg(5140, "%s: %s(%d): too long host name, ignored."), kFn, fileName,
                      *lineNum);
        };
        bool range = strchr(written, '[') != nullptr;
        std::vector<std::string> names;
        char buf[1025];
        // A single name is resolved before the other columns are read, so a bad host costs only
        // one message. A range is expanded after readRow has accepted the row.
        if (!range) {
            const char *official = vnode ? written : officialName(written, buf);
            if (official == nullptr) {
                invalidHost(written);
                continue;
            }
            // Checked again because the official name can be longer than the one written in the
            // row.
            if (strlen(official) >= HINFO_NAME_LEN) {
                tooLong();
                continue;
            }
            names.emplace_back(official);
        }
        bool endSection = false;
        if (!readRow(&row, info, fileName, lineNum, rIgnored, &endSection)) {
            if (endSection) {
                freekeyval(keyList);
                doSkipSection(file, lineNum, fileName, "host");
                return 0;
            }
            continue;
        }
        if (range) {
            int count = 0, rc = 0;
            char **expanded = expandCondensedHosts_ext(written, &count, INT_MAX, &rc);
            if (expanded == nullptr) {
                invalidHost(written);
                if ((logclass & kiv::baselc::LC_EXEC) != 0)
                    vq_syslog(7, "%s: hostList is NULL, result=%d", fileName, rc);
                continue;
            }
            // Each name of a range stands alone: an unknown or overlong one is reported and left
            // out, and the others are still added. Names are copied because buf is overwritten by
            // the next look-up.
            for (int i = 0; i < count; i++) {
                const char *official = vnode ? expanded[i] : officialName(expanded[i], buf);
                if (official == nullptr)
                    invalidHost(expanded[i]);
                else if (strlen(official) >= HINFO_NAME_LEN)
                    tooLong();
                else
                    names.emplace_back(official);
            }
            freeSA_(expanded, count);
        }
        for (const std::string &name : names) {
            hostInfo entry;
            if (!entryFor(row, name.c_str(), &entry)) {
                logFailed("do_Hosts", "malloc");
                vqerrno = 23;
                freekeyval(keyList);
                doSkipSection(file, lineNum, fileName, "host");
                return 0;
            }
            // A result of 0 covers a duplicate as well as a lack of memory. In both cases the
            // entry's members are already released, and the next name is tried.
            if (!addHost(&entry, fileName, *lineNum))
                continue;
            // The entry just appended is addressed afresh for each host, since addHost may have
            // moved the array while growing it.
            int rc = hostResources(row, &cConf->hosts[cConf->numHosts - 1], fileName, lineNum);
            // Here the section is left where it stands, without skipping to its End line, unlike
            // the case below. The host already appended stays in the record.
            if (rc == -2) {
                freekeyval(keyList);
                return -1;
            }
            if (rc < 0) {
                freekeyval(keyList);
                doSkipSection(file, lineNum, fileName, "host");
                return 0;
            }
        }
    }
}

}  // namespace kiv::cluster

extern "C" {

sectionKey *initkeylist(sectionKey *keys, int *pos, int m, int n, vqInfo *info)
{
    if (keys == nullptr)
        return nullptr;
    // Every load-index slot gets a key, so that a record with fewer indices than it
    // counts leaves no terminator before the fixed keys.
    for (int i = 0; i < m; i++)
        keys[i].key = "";
    // A load-index slot starts with position 0 rather than -1, but its null value still makes
    // putThreshold choose the default.
    for (int i = 0; i < n; i++) {
        keys[i].value = nullptr;
        keys[i].position = 0;
    }
    int found = 0;
    if (info != nullptr) {
        // Keys are packed while pos remembers the table row. Dynamic numeric resources at rows 0,
        // 2 and 5 fill keys 0 to 2 with pos 0, 2 and 5, which readRow needs to find the sort order
        // of an index.
        for (int i = 0; i < info->nRes && found < m; i++) {
            const resItem &r = info->resTable[i];
            if ((r.flags & kiv::shared::kResDynamic) == 0 || r.valueType != 1)
                continue;
            if (pos != nullptr)
                pos[found] = i;
            // The key borrows the name from the record and is never freed with the table, so the
            // record must outlive the use of the keys.
            keys[found++].key = r.name;
        }
    } else {
        // Without a record the built-in names are used, filtered only by the dynamic flag, and pos
        // is left untouched.
        for (const kiv::shared::ResRow &r : kiv::shared::builtInRes) {
            if (found < m && (r.flags & kiv::shared::kResDynamic) != 0)
                keys[found++].key = r.name;
        }
    }
    return keys;
}

sectionKey *freekeyval(sectionKey *keys)
{
    if (keys == nullptr)
        return nullptr;
    // Stops at the first null key, so the table must have a terminator. Slots with an empty name
    // are passed through, which keeps the fixed keys behind them within reach.
    for (sectionKey *k = keys; k->key != nullptr; k++) {
        free(k->value);
        k->value = nullptr;
    }
    return keys;
}

}
