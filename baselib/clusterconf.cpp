// The cluster file reader: the section loop, the two administrator sections and the
// Parameters section; the Host and ResourceMap sections have files of their own.
#include "baselib/clusterconf.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/conflines.h"
#include "baselib/confmsg.h"
#include "baselib/confwords.h"
#include "baselib/os/identity.h"
#include "baselib/restable.h"
#include "baselib/sharedconf.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

namespace kiv::cluster {

// The one record that vq_readcluster_ex fills and returns. It is made once and emptied and
// refilled by later reads, so a pointer from an earlier read shows the newer contents.
clusterConf *cConf = nullptr;
// Lives outside the record, which only points to it; setAdmins changes it directly. Being zeroed
// at start, it can go through freeClusterInfo before the first read.
clusterInfo clinfo{};
// getAdmins looks groups up through this pointer, so another lookup can be put in place of
// getgrnam.
struct group *(*groupByName)(const char *name) = getgrnam;

namespace {

namespace sh = kiv::shared;

constexpr char kReader[] = "vq_readcluster";

// The administrator section read last, kept from one read to the next.
char lastAdminSection[40] = "";


// The administrator words of the text, groups standing for their members under the
// flag; the list is the reader's own and refilled on every call.
adminList *getAdmins(const char *text, int adminFlag)
{
    // The list outlives the call so that it can be returned by pointer. The next call frees its
    // strings and arrays, so whoever wants to keep a name must copy it, as setAdmins does.
    static adminList list{};
    static int capacity = 0;
    static bool firstUse = true;
    if (!firstUse) {
        for (int i = 0; i < list.count; i++)
            free(list.names[i]);
        free(list.names);
        free(list.uids);
        free(list.gids);
    }
    firstUse = false;
    list = adminList{};
    capacity = 0;

    std::string words = text != nullptr ? text : "";
    // The first pass only counts the words to size the three arrays. A group can bring in more
    // names than its one word, which is why putInLists is also handed the capacity.
    int count = 0;
    char *cursor = words.data();
    while (getNextWord_(&cursor) != nullptr)
        count++;
    if (count == 0)
        return &list;
    list.names = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    list.uids = static_cast<int *>(calloc(static_cast<size_t>(count), sizeof(int)));
    list.gids = static_cast<int *>(calloc(static_cast<size_t>(count), sizeof(int)));
    if (list.names == nullptr || list.uids == nullptr || list.gids == nullptr) {
        logFailed("getAdmins", "malloc");
        free(list.names);
        free(list.uids);
        free(list.gids);
        list = adminList{};
        vqerrno = 23;
        return &list;
    }
    capacity = count;
    static const char kContext[] = "for QRM administrator";
    // The text is copied again so that the second pass starts from fresh words, whatever the first
    // pass did to the buffer.
    words = text;
    cursor = words.data();
    for (const char *w; (w = getNextWord_(&cursor)) != nullptr;) {
        std::string word = w;
        struct group *g = nullptr;
        // The user lookup comes first, so a name that is both a user and a group stands for the
        // user. A word that is neither goes to putInLists like a user name.
        if (adminFlag && getpwqrmuser_(word.c_str()) == nullptr &&
            (g = groupByName(word.c_str())) != nullptr) {
            // gr_mem holds only the members listed in the group entry; a group without any adds
            // nothing to the list.
            for (char **member = g->gr_mem; member != nullptr && *member != nullptr; member++) {
                if (putInLists(*member, &list, &capacity, kContext) < 0)
                    return &list;
            }
            continue;
        }
        // When putInLists gives up, the names gathered so far are still returned, and the caller
        // judges by the count alone.
        if (putInLists(word.c_str(), &list, &capacity, kContext) < 0)
            return &list;
    }
    return &list;
}

// Merges the list into the cluster information: mode 1 the old administrators first,
// mode 2 the new ones first, mode 3 the new ones only. 0, or -1 without memory.
int setAdmins(const adminList *list, int mode)
{
    // With old A, B and new B, C, mode 1 gives A, B, C, mode 2 gives B, C, A, and mode 3 gives B,
    // C because the old ones count as none.
    int old = mode == 3 ? 0 : clinfo.nAdmins;
    size_t room = static_cast<size_t>(old + list->count);
    // At least one element is asked for, since calloc of zero elements may return null and would
    // look like a lack of memory.
    auto *ids = static_cast<int *>(calloc(room > 0 ? room : 1, sizeof(int)));
    auto **names = static_cast<char **>(calloc(room > 0 ? room : 1, sizeof(char *)));
    if (ids == nullptr || names == nullptr) {
        logFailed("setAdmins", "malloc");
        free(ids);
        free(names);
        return -1;
    }
    int n = 0;
    bool ok = true;
    // Appends one administrator, keeping ids and names at the same index. Once a copy has failed,
    // later calls do nothing, so the loops need no checks of their own and ok is tested once at
    // the end.
    auto take = [&](int id, const char *name, bool unlessListed) {
        if (!ok || (unlessListed && isInlist(names, name, n)))
            return;
        if ((names[n] = strdup(name)) == nullptr) {
            ok = false;
            return;
        }
        ids[n++] = id;
    };
    if (mode == 2 || mode == 3) {
        for (int i = 0; i < list->count; i++)
            take(list->uids[i], list->names[i], false);
    }
    for (int i = 0; i < old; i++)
        take(clinfo.adminIds[i], clinfo.admins[i], mode == 2);
    if (mode == 1) {
        for (int i = 0; i < list->count; i++)
            take(list->uids[i], list->names[i], true);
    }
    // The current administrators are still untouched here, so a failure drops only the new arrays
    // and leaves clinfo as it was.
    if (!ok) {
        logFailed("setAdmins", "malloc");
        freeSA_(names, n);
        if (n == 0)
            free(names);
        free(ids);
        return -1;
    }
    // The old names are released only now, because take copied from them while the new list was
    // being built.
    for (int i = 0; i < clinfo.nAdmins; i++)
        free(clinfo.admins[i]);
    free(clinfo.admins);
    free(clinfo.adminIds);
    clinfo.admins = names;
    clinfo.adminIds = ids;
    clinfo.nAdmins = n;
    return 0;
}

// Stores the administrators of the text: 0, or -1 when none was valid or memory ran out.
int getClusAdmins(const char *text, const char *fileName, int lineNum, const char *section,
                  int adminFlag)
{
    adminList *list = getAdmins(text, adminFlag);
    // Checked before anything is merged: a section without a valid user leaves the stored
    // administrators and lastAdminSection unchanged.
    if (list->count == 0) {
        vq_syslog(3, confMsg(5118, "%s: %s(%d): No valid user for section %s: %s"),
                  "getClusAdmins", fileName, lineNum, section, text != nullptr ? text : "");
        return -1;
    }
    // The managers come first in either order of the two sections: read second they are put in
    // front, read first they stay there. The section name survives from one read to the next, but
    // emptyRecord has cleared clinfo by then, so no administrators of an earlier read are merged
    // in.
    int mode = 3;
    if (strcmp(section, "clustermanager") == 0 && strcmp(lastAdminSection, "clusteradmins") == 0)
        mode = 2;
    else if (strcmp(section, "clusteradmins") == 0 &&
             strcmp(lastAdminSection, "clustermanager") == 0)
        mode = 1;
    if (setAdmins(list, mode) < 0)
        return -1;
    snprintf(lastAdminSection, sizeof(lastAdminSection), "%s", section);
    return 0;
}

// The administrators of the value: 1 when stored.
int storeAdmins(sectionKey *keys, const char *fileName, int lineNum, const char *section,
                int adminFlag)
{
    // Turns the 0 or -1 of getClusAdmins into the 1 or 0 of the section readers. The value is
    // released in both cases, as setAdmins stores copies.
    int rc = getClusAdmins(keys[0].value, fileName, lineNum, section, adminFlag);
    free(keys[0].value);
    keys[0].value = nullptr;
    return rc == 0 ? 1 : 0;
}

// Needs cConf to exist. The count and pointer are reset so that the record can be filled again or
// emptied twice.
void freeSharedResources()
{
    for (int i = 0; i < cConf->numShareRes; i++) {
        sharedResource &r = cConf->shareRes[i];
        free(r.resourceName);
        for (int j = 0; j < r.nInstances; j++) {
            free(r.instances[j].value);
            freeSA_(r.instances[j].hostList, r.instances[j].nHosts);
        }
        free(r.instances);
    }
    free(cConf->shareRes);
    cConf->shareRes = nullptr;
    cConf->numShareRes = 0;
}

// The record emptied (made on the first call); false without memory.
bool emptyRecord()
{
    if (cConf == nullptr) {
        cConf = static_cast<clusterConf *>(calloc(1, sizeof(clusterConf)));
        if (cConf == nullptr) {
            logFailed(kReader, "malloc");
            vqerrno = 23;
            return false;
        }
    } else {
        for (int i = 0; i < cConf->numHosts; i++)
            freeHostInfo(&cConf->hosts[i]);
        free(cConf->hosts);
        cConf->hosts = nullptr;
        cConf->numHosts = 0;
        freeSharedResources();
    }
    // The order matters: initClusterInfo overwrites the pointers without freeing them, so the old
    // lists have to be released first.
    freeClusterInfo(&clinfo);
    initClusterInfo(&clinfo);
    cConf->clinfo = &clinfo;
    return true;
}

// The caller's record with its dynamic resources first, in a new record the Host
// section reads its load indices from; null without memory.
vqInfo *hostSectionCopy(const vqInfo *info)
{
    auto *copy = static_cast<vqInfo *>(malloc(sizeof(vqInfo)));
    if (copy == nullptr)
        return nullptr;
    // A shallow copy: whatever the record points to is still shared with the caller. Only resTable
    // is replaced by an array of its own, so reordering it does not disturb the caller's table.
    memcpy(copy, info, sizeof(vqInfo));
    copy->resTable = nullptr;
    if (info->nRes <= 0 || info->resTable == nullptr)
        return copy;
    copy->resTable = static_cast<resItem *>(calloc(static_cast<size_t>(info->nRes), sizeof(resItem)));
    if (copy->resTable == nullptr) {
        free(copy);
        return nullptr;
    }
    int n = 0;
    // Two passes keep the order within each kind: static S1, dynamic D1, static S2, dynamic D2
    // become D1, D2, S1, S2.
    for (bool dynamic : {true, false}) {
        for (int i = 0; i < info->nRes; i++) {
            if (((info->resTable[i].flags & sh::kResDynamic) != 0) == dynamic)
                copy->resTable[n++] = info->resTable[i];
        }
    }
    return copy;
}

// Frees only what hostSectionCopy allocated, the array and the record; the strings and other data
// reached through them belong to the caller's record.
void releaseCopy(vqInfo *copy)
{
    if (copy != nullptr)
        free(copy->resTable);
    free(copy);
}

}  // namespace

void logFailed(const char *fn, const char *call)
{
    vq_syslog(3, genericMsg(2, kiv::kFailedCallText), fn, call);
}

char *nextBodyLine(FILE *file, int *lineNum)
{
    return getNextLineC_(file, lineNum, 1);
}

// Fills keys from the next row of a vertical section and returns true. A row that does not fit the
// keys is logged with the caller's message and passed over, so it costs only itself. False means
// that the section's end or the end of the file was reached, the latter having been logged.
bool nextRow(FILE *file, const char *fileName, int *lineNum, const char *fn,
             const char *section, sectionKey *keys, int mismatchNumber, const char *mismatchText)
{
    for (;;) {
        char *line = nextBodyLine(file, lineNum);
        if (line == nullptr) {
            logPrematureEof(fn, fileName, *lineNum, section);
            return false;
        }
        if (isSectionEnd(line, fileName, lineNum, section))
            return false;
        if (mapValues(keys, line) == 0)
            return true;
        vq_syslog(3, confMsg(mismatchNumber, mismatchText), fn, fileName, *lineNum);
    }
}

// Sets the fields without looking at their old contents, so it suits fresh memory; on a record in
// use the lists must be freed beforehand or they are lost.
void initClusterInfo(clusterInfo *info)
{
    if (info == nullptr)
        return;
    info->clusterName[0] = '\0';
    info->valueB = 0;
    info->masterName[0] = '\0';
    info->adminName[0] = '\0';
    info->valueA = 0;
    info->valueF = 0;
    info->valueG = 0;
    info->nRes = 0;
    info->resources = nullptr;
    info->nTypes = 0;
    info->hostTypes = nullptr;
    info->nModels = 0;
    info->hostModels = nullptr;
    info->nAdmins = 0;
    info->adminIds = nullptr;
    info->admins = nullptr;
    info->longText[0] = '\0';
}

void freeClusterInfo(clusterInfo *info)
{
    if (info == nullptr)
        return;
    // Frees the strings, then the array, and clears both pointer and count, so a second call finds
    // nothing to free.
    auto release = [](char ***names, int *count) {
        for (int i = 0; i < *count && *names != nullptr; i++)
            free((*names)[i]);
        free(*names);
        *names = nullptr;
        *count = 0;
    };
    release(&info->resources, &info->nRes);
    release(&info->hostTypes, &info->nTypes);
    release(&info->hostModels, &info->nModels);
    release(&info->admins, &info->nAdmins);
    // The ids share nAdmins with the names and hold no strings, so the array is freed on its own.
    free(info->adminIds);
    info->adminIds = nullptr;
}

// Reads one administrator section in either layout: KEY = value lines, or a line of keys followed
// by a line of values. Returns 1 or 0, the latter also for an empty section. The section name is
// compared exactly, so it must come in lower case, as vq_readcluster_ex passes it.
int do_Manager(FILE *file, const char *fileName, int *lineNum, const char *section,
               int adminFlag)
{
    static const char kFn[] = "do_Manager";
    sectionKey keys[] = {
        {strcmp(section, "clustermanager") == 0 ? "MANAGER" : "ADMINISTRATORS", nullptr, -1},
        {nullptr, nullptr, -1}};
    char *line = nextBodyLine(file, lineNum);
    if (line == nullptr) {
        logPrematureEof(kFn, fileName, *lineNum, section);
        return 0;
    }
    if (isSectionEnd(line, fileName, lineNum, section))
        return 0;
    // An equals sign in the first line decides the layout. That line has already been taken from
    // the file, so it is handed to readHvalues together with the file.
    if (strchr(line, '=') != nullptr) {
        if (readHvalues(keys, line, file, fileName, lineNum, 1, section) < 0)
            return 0;
        return storeAdmins(keys, fileName, *lineNum, section, adminFlag);
    }
    if (!keyMatch(keys, line, 1)) {
        vq_syslog(3, confMsg(5116, "%s: %s(%d): keyword line format error for section %s, "
                                   "ignoring section"),
                  kFn, fileName, *lineNum, section);
        // The rest of the section is read past, so that the section loop does not meet its
        // remaining lines.
        doSkipSection(file, lineNum, fileName, section);
        return 0;
    }
    if ((line = nextBodyLine(file, lineNum)) == nullptr)
        return 1;
    if (isSectionEnd(line, fileName, lineNum, section))
        return 0;
    if (mapValues(keys, line) != 0) {
        vq_syslog(3, confMsg(5117, "%s: %s(%d): values do not match keys for section %s, "
                                   "ignoring section"),
                  kFn, fileName, *lineNum, section);
        doSkipSection(file, lineNum, fileName, section);
        return 0;
    }
    return storeAdmins(keys, fileName, *lineNum, section, adminFlag);
}

int do_Clparams(FILE *file, const char *fileName, int *lineNum)
{
    static const char kFn[] = "do_Clparams";
    // The null key ends the table. Each entry starts without a value, and freekeyval releases the
    // values that the read put in.
    sectionKey keys[] = {
        {"EXINTERVAL", nullptr, -1},          {"EZOVARGS", nullptr, -1},
        {"PROBE_TIMEOUT", nullptr, -1},       {"EZOV_POLL_INTERVAL", nullptr, -1},
        {"HOST_INACTIVITY_LIMIT", nullptr, -1}, {"MASTER_INACTIVITY_LIMIT", nullptr, -1},
        {"RETRY_LIMIT", nullptr, -1},         {"ADJUST_DURATION", nullptr, -1},
        {"CLUSTER_CACHE_INTERVAL", nullptr, -1}, {"FLOAT_CLIENTS", nullptr, -1},
        {"FLOAT_CLIENTS_ADDR_RANGE", nullptr, -1}, {"QRM_EZOV_DEBUG", nullptr, -1},
        {"QRM_EZOV_BLOCKTIME", nullptr, -1},  {"QRM_EZOV_RESTARTS", nullptr, -1},
        {"QRM_HOST_ADDR_RANGE", nullptr, -1}, {"EZOV_REPEAT_INTERVAL", nullptr, -1},
        {"KIV_EZOV_DEBUG", nullptr, -1},      {"KIV_EZOV_BLOCKTIME", nullptr, -1},
        {"KIV_EZOV_RESTARTS", nullptr, -1},   {"KIV_HOST_ADDR_RANGE", nullptr, -1},
        {nullptr, nullptr, -1}};
    char *line = nextBodyLine(file, lineNum);
    if (line == nullptr) {
        logPrematureEof(kFn, fileName, *lineNum, "parameters");
        return 0;
    }
    // An empty section is accepted here, unlike in do_Manager, because none of the parameters is
    // required.
    if (isSectionEnd(line, fileName, lineNum, "parameters"))
        return 1;
    if (strchr(line, '=') == nullptr) {
        vq_syslog(3, confMsg(5195, "%s: %s(%d): vertical section not supported, ignoring section"),
                  kFn, fileName, *lineNum);
        doSkipSection(file, lineNum, fileName, "parameters");
        return 0;
    }
    int rc = readHvalues(keys, line, file, fileName, lineNum, 0, "parameters");
    // The values are checked by the read and not kept.
    freekeyval(keys);
    return rc < 0 ? 0 : 1;
}

}  // namespace kiv::cluster

extern "C" {

// Reads the file section by section into the shared record. A wrong argument or a file that cannot
// be opened gives null with vqerrno 80, lack of memory here 23. When a section is bad the loop
// still goes on, so one read logs the errors of the later sections too, and null is returned at
// the end.
clusterConf *vq_readcluster_ex(const char *fileName, vqInfo *info, int adminFlag)
{
    using namespace kiv::cluster;
    using kiv::confMsg;
    vqerrno = 0;
    if (fileName == nullptr) {
        vq_syslog(3, confMsg(5050, "%s: filename is NULL"), kReader);
        vqerrno = 80;
        return nullptr;
    }
    if (info == nullptr) {
        vq_syslog(3, confMsg(5100, "%s: QRM information is NULL"), kReader);
        vqerrno = 80;
        return nullptr;
    }
    // Done before the file is opened, so the results of an earlier read are gone even if fopen
    // then fails.
    if (!emptyRecord())
        return nullptr;
    vqInfo *copy = hostSectionCopy(info);
    if (copy == nullptr) {
        logFailed(kReader, "malloc");
        vqerrno = 23;
        return nullptr;
    }
    FILE *file = fopen(fileName, "r");
    if (file == nullptr) {
        releaseCopy(copy);
        if ((logclass & kiv::baselc::LC_EXEC) != 0)
            vq_syslog(7, kiv::genericMsg(5, "%s: %s(%s) failed."), kReader, "fopen", fileName);
        vqerrno = 80;
        return nullptr;
    }
    int lineNum = 0;
    int managers = 0, adminSections = 0;
    bool bad = false, adminsRead = false;
    for (char *begin; (begin = getBeginLine(file, &lineNum)) != nullptr;) {
        char *cursor = begin;
        const char *w = getNextWord_(&cursor);
        if (w == nullptr) {
            vq_syslog(3, confMsg(5105, "%s: %s(%d): Keyword expected after Begin. Ignoring section"),
                      kReader, fileName, lineNum);
            doSkipSection(file, &lineNum, fileName, "unknown");
            continue;
        }
        // The word is copied out of the line so that name keeps its text while doSkipSection reads
        // further lines.
        std::string word = w;
        const char *name = word.c_str();
        bool manager = strcasecmp(name, "clustermanager") == 0;
        if (manager || strcasecmp(name, "clusteradmins") == 0) {
            // One counter per kind of section. A repeated section is logged and skipped without
            // making the file bad, and the first one stands.
            int &count = manager ? managers : adminSections;
            if (++count > 1) {
                vq_syslog(3, confMsg(manager ? 5106 : 5107,
                                     "%s: %s(%d): More than one %s section defined; ignored."),
                          kReader, fileName, lineNum, name);
                doSkipSection(file, &lineNum, fileName, name);
                continue;
            }
            int rc = do_Manager(file, fileName, &lineNum, manager ? "clustermanager" : "clusteradmins",
                                adminFlag);
            // A failed section counts against the file only if no administrator section was read
            // before it. Managers read and then a bad clusteradmins section leave bad false; the
            // bad one coming first sets it, and a later good one does not clear it.
            if (rc == 0 && !adminsRead)
                bad = true;
            else
                adminsRead = true;
        } else if (strcasecmp(name, "parameters") == 0) {
            if (do_Clparams(file, fileName, &lineNum) == 0)
                bad = true;
        } else if (strcasecmp(name, "remoteclusters") == 0) {
            // A known section whose contents are not used here, so it is skipped without a
            // message.
            doSkipSection(file, &lineNum, fileName, name);
        } else if (strcasecmp(name, "host") == 0) {
            // The Host section gets the reordered copy, so its load indices follow the order with
            // the dynamic resources first.
            if (do_Hosts(file, fileName, &lineNum, copy) == 0)
                bad = true;
        } else if (strcasecmp(name, "resourcemap") == 0) {
            if (doResourceMap(file, fileName, &lineNum) < 0)
                bad = true;
        } else {
            vq_syslog(3, confMsg(5108, "%s %s(%d): Invalid section name %s, ignoring section"),
                      kReader, fileName, lineNum, name);
            // An unknown section is logged and skipped but does not make the file bad.
            doSkipSection(file, &lineNum, fileName, name);
        }
    }
    fclose(file);
    releaseCopy(copy);
    // Only the absence of both sections is tested here; one that was present but failed has been
    // dealt with through bad. Without adminFlag a file may leave both out.
    if (adminFlag && managers == 0 && adminSections == 0) {
        vq_syslog(3, confMsg(5300, "%s: %s(%d): ClusterAdmins section missing or not valid"),
                  kReader, fileName, lineNum);
        return nullptr;
    }
    // A bad file gives null whether or not it listed hosts.
    if (cConf->numHosts == 0) {
        vq_syslog(3, confMsg(5104, "%s: %s(%d): No hosts configured."), kReader, fileName, lineNum);
        // A file that is otherwise in order gives a record with no hosts, so callers must look at
        // numHosts and not only for null. The built-in resource maps are not added in that case.
        return bad ? nullptr : cConf;
    }
    if (bad)
        return nullptr;
    vq_addBuiltInExtResourceMap();
    return cConf;
}

// With the flag set, group names stand for their members and a file without an administrator
// section gives null.
clusterConf *vq_readcluster(const char *fileName, vqInfo *info)
{
    return vq_readcluster_ex(fileName, info, 1);
}

}
