/*
 * Reads the shared configuration file, and the files it includes, into one in-memory record of
 * host types, host models, resources, indices and clusters. vq_readshared empties the record,
 * rebuilds the built-in resource table and runs readSections, which hands each section to its
 * reader by name. An #include line goes through vq_doinclude and vq_readIncludeshared back into
 * readSections for the named file. Clusters are kept in sConf, the rest in sharedInfo, to which
 * sConf points. A refused line or section is logged and reading goes on, while SectionFlags
 * collects which sections were read successfully, so that missing ones can be reported at the end.
 */
#include "baselib/sharedconf.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/conflines.h"
#include "baselib/confmsg.h"
#include "baselib/confsect.h"
#include "baselib/confwords.h"
#include "baselib/numtext.h"
#include "baselib/restable.h"
#include "baselib/vqerrno.h"

extern "C" {
// Null until the first vq_readshared gets far enough to allocate it. Later reads empty and refill
// this same object, so a pointer a caller kept stays valid while the cluster names and server
// lists it led to are freed.
sharedFileInfo *sConf = nullptr;
int sizeofRes = 0;
}

namespace kiv {

// The one record that the section readers fill. sConf->info points at it, so it is never freed,
// only reset by emptyRecords.
vqInfo sharedInfo{};

namespace shared {

using kiv::confMsg;
using kiv::genericMsg;

namespace {

// The key line of a vertical-only section, or null when the section was empty, ended
// early or is horizontal (then skipped).
char *keyLine(FILE *file, int *lineNum, const char *fileName, int isIncluded, const char *fn,
              const char *eofName, const char *section)
{
    char *line = bodyLine(file, lineNum, fileName, isIncluded);
    // The end of the file before a key line is logged as premature and gives the caller the same
    // null as an empty section, so the section does not count as read.
    if (line == nullptr) {
        logPrematureEof(fn, fileName, *lineNum, eofName);
        return nullptr;
    }
    // An End line straight after Begin means an empty section. This test comes before the key test
    // because the End line must not be taken for a key line.
    if (isSectionEnd(line, fileName, lineNum, section))
        return nullptr;
    // A vertical key line holds bare key names, so an equals sign marks the horizontal form, as in
    // "TYPENAME = x". These sections have no reader for that form and the whole body is skipped.
    if (strchr(line, '=') != nullptr) {
        vq_syslog(3, genericMsg(40, kHorizontalText), fn, fileName, *lineNum, section);
        doSkipSection(file, lineNum, fileName, section);
        return nullptr;
    }
    return line;
}

// Logs why a key line is refused and skips the section; 0.
int refuseSection(FILE *file, int *lineNum, const char *fileName, const char *section,
                  int number, const char *text, const char *fn)
{
    vq_syslog(3, confMsg(number, text), fn, fileName, *lineNum);
    // Skipping the body keeps its rows from being taken for section starts when readSections goes
    // on. The fixed 0 lets a reader return this call's result directly, which leaves the section's
    // flag unset.
    doSkipSection(file, lineNum, fileName, section);
    return 0;
}

// Reads the rows of a vertical section up to its End line: 1 there, eofResult at the
// end of the file, 0 when row() gives up (it then released the values).
template <typename Row>
int readRows(FILE *file, int *lineNum, const char *fileName, int isIncluded, const char *fn,
             const char *eofName, const char *section, int eofResult, Row row)
{
    for (;;) {
        char *line = bodyLine(file, lineNum, fileName, isIncluded);
        if (line == nullptr) {
            // The rows stored before the file ended are kept whatever eofResult is; it decides
            // only whether the section counts as read. Host types and host models pass 1, clusters
            // pass 0.
            logPrematureEof(fn, fileName, *lineNum, eofName);
            return eofResult;
        }
        if (isSectionEnd(line, fileName, lineNum, section))
            return 1;
        // A row reader returns true for a line it refused as well, so one bad line costs that line
        // and not the rest of the section.
        if (!row(line))
            return 0;
    }
}

// The section loop of a main or an included file: flags set by the sections read.
void readSections(FILE *file, const char *fileName, int isIncluded, const char *fn,
                  SectionFlags *flags)
{
    // Every reader gets a pointer to this counter and advances it, so messages from any section
    // carry the position in this file. An included file runs its own readSections and so counts
    // from 0 again.
    int lineNum = 0;
    int beginSeen = 0;
    int includeError = 0;
    for (char *found; (found = getBeginLineFilterInclude(file, &lineNum, &beginSeen, fileName,
                                                         isIncluded, &includeError)) != nullptr;) {
        char *cursor = found;
        const char *w = getNextWord_(&cursor);
        // The section name and the rest of the line are copied because the readers called below
        // fetch further lines and split further words, while both strings are still needed after
        // that or inside the call.
        std::string word = w != nullptr ? w : "";
        std::string rest = cursor;
        const char *name = word.c_str();
        // A Begin without a name still has a body, which is skipped under the placeholder name
        // "unknown".
        if (w == nullptr) {
            vq_syslog(3, confMsg(5057, "%s: %s(%d): Section name expected after Begin; "
                                       "ignoring section"),
                      fn, fileName, lineNum);
            doSkipSection(file, &lineNum, fileName, "unknown");
        } else if (strcasecmp(name, "host") == 0) {
            vq_syslog(6, confMsg(5103, "%s: %s(%d): section %s no longer needed in this "
                                       "version, ignored"),
                      fn, fileName, lineNum, name);
        } else if (strcasecmp(name, "hosttype") == 0) {
            // A flag is set on success and never cleared here, so one good section is enough even
            // if another of the same name, before or after it, is refused.
            if (do_HostTypes(file, &lineNum, fileName, isIncluded) == 1)
                flags->hostType = 1;
        } else if (strcasecmp(name, "hostmodel") == 0) {
            if (do_HostModels(file, &lineNum, fileName, isIncluded) == 1)
                flags->hostModel = 1;
        } else if (strcasecmp(name, "resource") == 0) {
            if (do_Resources(file, &lineNum, fileName, isIncluded) == 1)
                flags->resource = 1;
        } else if (strcasecmp(name, "cluster") == 0) {
            if (do_Clusters(file, &lineNum, fileName, isIncluded) == 1)
                flags->cluster = 1;
        } else if (strcasecmp(name, "newindex") == 0) {
            // The result is dropped because an index section is optional: SectionFlags is not
            // touched and vq_readshared reports nothing when it is absent.
            do_Index(file, &lineNum, fileName, isIncluded);
        } else if (strcasecmp(name, "#include") == 0) {
            // The included file is read completely before the next line of this one, so its
            // definitions take effect at the place of the #include line. The same flags are passed
            // on, so a section found there counts for the including file too.
            vq_doinclude(file, &lineNum, fileName, rest.c_str(), flags);
        } else {
            vq_syslog(3, confMsg(5058, "%s: %s(%d): Invalid section name %s; ignoring section"),
                      fn, fileName, lineNum, name);
            doSkipSection(file, &lineNum, fileName, name);
        }
    }
}

// Returns the record to its empty state before a new read. The resource table has to be freed here
// because initResTable does not release an older one. Host types and models live in fixed arrays
// inside sharedInfo, so setting their counts to 0 is enough.
void emptyRecords()
{
    free(sharedInfo.resTable);
    sharedInfo.resTable = nullptr;
    sharedInfo.nRes = 0;
    sharedInfo.nTypes = 0;
    sharedInfo.nModels = 0;
    sharedInfo.nIndices = 0;
    sharedInfo.nUserIndices = 0;
    if (sConf == nullptr)
        return;
    // Each cluster owns two strings allocated by addCluster, one in each array at the same index.
    // They go before the arrays that hold them.
    for (int i = 0; i < sConf->nClusters; i++) {
        free(sConf->clusterNames[i]);
        free(sConf->servers[i]);
    }
    free(sConf->clusterNames);
    free(sConf->servers);
    *sConf = sharedFileInfo{&sharedInfo, 0, nullptr, nullptr};
}

// Appends a cluster and its servers to sConf; false after logging when memory ran out.
bool addCluster(const char *name, const char *servers, const char *fn)
{
    // Both arrays grow by one slot per cluster, so going from 2 to 3 clusters asks for 3 pointers
    // in each.
    size_t n = static_cast<size_t>(sConf->nClusters) + 1;
    auto *names = static_cast<char **>(myrealloc(sConf->clusterNames, n * sizeof(char *)));
    // Each new pointer is stored as soon as its call succeeds, since the old block may have moved.
    // If the second call then fails, clusterNames merely has a spare slot, and nClusters still
    // tells how many entries are valid.
    if (names != nullptr)
        sConf->clusterNames = names;
    auto *lists = names != nullptr
                      ? static_cast<char **>(myrealloc(sConf->servers, n * sizeof(char *)))
                      : nullptr;
    if (lists != nullptr)
        sConf->servers = lists;
    if (names == nullptr || lists == nullptr) {
        vq_syslog(3, genericMsg(2, kFailedCallText), fn, "myrealloc");
        return false;
    }
    char *nameCopy = strdup(name);
    // A cluster without a server list gets an empty string, so servers[i] is never null for a
    // stored cluster.
    char *serverCopy = strdup(servers != nullptr ? servers : "");
    if (nameCopy == nullptr || serverCopy == nullptr) {
        // One of the two copies may have succeeded. free accepts null, so both can be released
        // without asking which one failed.
        free(nameCopy);
        free(serverCopy);
        vq_syslog(3, genericMsg(2, kFailedCallText), fn, "malloc");
        return false;
    }
    names[sConf->nClusters] = nameCopy;
    lists[sConf->nClusters] = serverCopy;
    // The count goes up last, after both slots are filled, so every index below nClusters has a
    // name and a server list.
    sConf->nClusters++;
    return true;
}

}  // namespace

// True when the name holds at least one character of kIllegalChars. A null or empty name gives
// false, so callers must test for those themselves.
bool hasIllegalChar(const char *name)
{
    return name != nullptr && strpbrk(name, kIllegalChars) != nullptr;
}

// Appends a host type to the fixed table in sharedInfo: 1 when stored, 0 when the name is null,
// the table is full or the name is already there. Fullness is tested first, so with a full table
// even a duplicate is reported as one type too many.
int addHostType(const char *type, const char *fileName, int lineNum)
{
    static const char kFn[] = "addHostType";
    if (type == nullptr)
        return 0;
    if (sharedInfo.nTypes >= ZOV_MAX_TYPES) {
        vq_syslog(3,
                  confMsg(5075, "%s: %s around line %d: Too many host types defined in "
                                "section HostType. You can only define up to %d host types; "
                                "host type %s ignored"),
                  kFn, fileName, lineNum, ZOV_MAX_TYPES, type);
        return 0;
    }
    for (int i = 0; i < sharedInfo.nTypes; i++) {
        // The comparison is exact, so names that differ only in case are two separate types.
        if (strcmp(sharedInfo.hostTypes[i], type) == 0) {
            vq_syslog(3, confMsg(5076, "%s: %s around line %d: host type %s multiply defined"),
                      kFn, fileName, lineNum, type);
            return 0;
        }
    }
    // The name is copied into the record, so the caller keeps ownership of its string.
    // do_HostTypes has already refused names of ZOV_NAME_LEN or more characters, which leaves room
    // for the terminating zero.
    mystrncpy(sharedInfo.hostTypes[sharedInfo.nTypes], type, ZOV_NAME_LEN);
    sharedInfo.nTypes++;
    return 1;
}

// Reads a vertical HostType section with its single key TYPENAME. Returns 1 when the rows were
// read up to End or the end of the file, even if some or all of them were refused, and 0 when the
// key line was unusable.
int do_HostTypes(FILE *file, int *lineNum, const char *fileName, int isIncluded)
{
    static const char kFn[] = "do_HostTypes";
    sectionKey keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    char *line = keyLine(file, lineNum, fileName, isIncluded, kFn, "hostType", "HostType");
    if (line == nullptr)
        return 0;
    if (!keyMatch(keys, line, 1))
        return refuseSection(file, lineNum, fileName, "HostType", 5070,
                             "%s: %s(%d): keyword line format error for section HostType, "
                             "ignoring section",
                             kFn);
    return readRows(file, lineNum, fileName, isIncluded, kFn, "hostType", "HostType", 1,
                    [&](char *line) {
                        // A line that does not fit the keys is turned into a null type, so the
                        // test below handles it together with names that are too long.
                        const char *type = mapValues(keys, line) == 0 ? keys[0].value : nullptr;
                        // A name longer than its field does not fit the row either.
                        if (type == nullptr || strlen(type) >= ZOV_NAME_LEN) {
                            vq_syslog(3,
                                      confMsg(5071, "%s: %s(%d): values do not match keys for "
                                                    "section HostType, ignoring line"),
                                      kFn, fileName, *lineNum);
                        } else if (hasIllegalChar(type)) {
                            vq_syslog(3,
                                      confMsg(5072, "%s: %s(%d): illegal character (one of "
                                                    "%s), ignoring type %s"),
                                      kFn, fileName, *lineNum, kIllegalChars, type);
                        } else {
                            addHostType(type, fileName, *lineNum);
                        }
                        // Values are released after each row, stored or refused, so that the next
                        // mapValues does not overwrite strings still held in keys. The messages
                        // above use the value, so this must stay last.
                        releaseKeyValues(keys);
                        return true;
                    });
}

// Appends one model and architecture pair with its CPU factor: 1 when stored, 0 when refused.
// Architectures must be unique, model names need not be: a model with several architectures takes
// one entry for each, with the name and factor repeated.
int addHostModel(const char *model, const char *arch, float cpuFactor, const char *fileName,
                 int lineNum)
{
    static const char kFn[] = "addHostModel";
    if (model == nullptr)
        return 0;
    if (sharedInfo.nModels >= ZOV_MAX_MODELS) {
        // The message states the limit the way it always has, below the table's size.
        vq_syslog(3,
                  confMsg(5084, "%s: %s around line %d: Too many host models defined in "
                                "section HostModel. You can only define up to %d host "
                                "models; host model %s ignored"),
                  kFn, fileName, lineNum, 1024, model);
        return 0;
    }
    // An absent or empty architecture is stored as an empty string and skips the duplicate search,
    // so many models may lack one without clashing.
    bool hasArch = arch != nullptr && arch[0] != '\0';
    for (int i = 0; hasArch && i < sharedInfo.nModels; i++) {
        if (strcmp(sharedInfo.hostArchs[i], arch) == 0) {
            vq_syslog(3,
                      confMsg(5085, "%s: %s around line %d: Duplicate host architecture type "
                                    "found in section HostModel. Architecture type must be "
                                    "unique; host model %s ignored"),
                      kFn, fileName, lineNum, model);
            return 0;
        }
    }
    // The three arrays run in parallel: entry n of hostModels, hostArchs and cpuFactor describes
    // one pair. The count is raised once all three are filled.
    int n = sharedInfo.nModels;
    mystrncpy(sharedInfo.hostModels[n], model, ZOV_NAME_LEN);
    mystrncpy(sharedInfo.hostArchs[n], hasArch ? arch : "", ZOV_ARCH_LEN);
    sharedInfo.cpuFactor[n] = cpuFactor;
    sharedInfo.nModels++;
    return 1;
}

// Reads a vertical HostModel section. Only MODELNAME is demanded of the key line, but a section
// without CPUFACTOR has every row refused further down, because each model needs a positive
// factor.
int do_HostModels(FILE *file, int *lineNum, const char *fileName, int isIncluded)
{
    static const char kFn[] = "do_HostModels";
    enum { kModel, kFactor, kArch };
    sectionKey keys[] = {{"MODELNAME", nullptr, -1},
                         {"CPUFACTOR", nullptr, -1},
                         {"ARCHITECTURE", nullptr, -1},
                         {nullptr, nullptr, -1}};
    char *line = keyLine(file, lineNum, fileName, isIncluded, kFn, "hostModel", "HostModel");
    if (line == nullptr)
        return 0;
    // Rows without a model name cannot be stored: a key line lacking MODELNAME is
    // refused.
    if (!keyMatch(keys, line, 0) || keys[kModel].position == -1)
        return refuseSection(file, lineNum, fileName, "HostModel", 5078,
                             "%s: %s(%d): keyword line format error for section hostmodel, "
                             "ignoring section",
                             kFn);
    // Checks each word of the architecture list before anything is stored, so one name that is too
    // long refuses the whole line instead of leaving part of its architectures in the table. A
    // null list fits.
    auto archFits = [](const char *archs) {
        std::string all = archs != nullptr ? archs : "";
        char *cursor = all.data();
        for (const char *w; (w = getNextWord_(&cursor)) != nullptr;) {
            if (strlen(w) >= ZOV_ARCH_LEN)
                return false;
        }
        return true;
    };
    return readRows(file, lineNum, fileName, isIncluded, kFn, "HostModel", "HostModel", 1,
                    [&](char *line) {
                        bool fits = mapValues(keys, line) == 0;
                        const char *model = keys[kModel].value;
                        const char *factor = keys[kFactor].value;
                        const char *archs = keys[kArch].value;
                        // The order matters: when mapValues failed, the model may be null, and the
                        // first test keeps strlen from seeing it. After a success it is set, since
                        // the key line was required to have MODELNAME.
                        if (!fits || strlen(model) >= ZOV_NAME_LEN || !archFits(archs)) {
                            vq_syslog(3,
                                      confMsg(5079, "%s: %s(%d): values do not match keys for "
                                                    "section hostmodel, ignoring line"),
                                      kFn, fileName, *lineNum);
                        } else if (factor == nullptr || !isanumber_(factor) ||
                                   atof(factor) <= 0.0) {
                            vq_syslog(3,
                                      confMsg(5080, "%s: %s(%d): Bad cpuFactor for host model "
                                                    "%s, ignoring line"),
                                      kFn, fileName, *lineNum, model);
                        } else if (hasIllegalChar(model)) {
                            vq_syslog(3,
                                      confMsg(5081, "%s: %s(%d): illegal character (one of "
                                                    "%s), ignoring model %s"),
                                      kFn, fileName, *lineNum, kIllegalChars, model);
                        } else if (archs != nullptr && archs[0] != '\0') {
                            // Each architecture becomes its own entry: model M with factor 2.5 and
                            // architectures "a1 a2" gives (M, a1, 2.5) and (M, a2, 2.5). If a1 is
                            // already in the table, that pair alone is refused and a2 is still
                            // stored. The list is copied because getNextWord_ works through a
                            // modifiable cursor.
                            std::string all = archs;
                            char *cursor = all.data();
                            for (const char *w; (w = getNextWord_(&cursor)) != nullptr;) {
                                std::string arch = w;
                                addHostModel(model, arch.c_str(),
                                             static_cast<float>(atof(factor)), fileName,
                                             *lineNum);
                            }
                        } else {
                            addHostModel(model, nullptr, static_cast<float>(atof(factor)),
                                         fileName, *lineNum);
                        }
                        releaseKeyValues(keys);
                        return true;
                    });
}

// Reads a vertical cluster section into sConf, which must already be allocated. CLUSTERNAME is
// required and SERVERS may be missing. Returns 1 at the End line, and 0 when the key line is
// refused, the file ends early or memory runs out; clusters stored before that stay.
int do_Clusters(FILE *file, int *lineNum, const char *fileName, int isIncluded)
{
    static const char kFn[] = "do_Clusters";
    enum { kName, kServers };
    sectionKey keys[] = {{"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1},
                         {nullptr, nullptr, -1}};
    char *line = keyLine(file, lineNum, fileName, isIncluded, kFn, "cluster", "cluster");
    if (line == nullptr)
        return 0;
    if (!keyMatch(keys, line, 0))
        return refuseSection(file, lineNum, fileName, "cluster", 5171,
                             "%s: %s(%d): keyword line format error for section cluster; "
                             "ignoring section",
                             kFn);
    // keyMatch can succeed here with a key left out, whose position then stays -1. Without this
    // test the rows would have no name to compare or store.
    if (keys[kName].position == -1) {
        vq_syslog(3,
                  confMsg(5172, "%s: %s(%d): keyword line: key %s is missing in section "
                                "cluster; ignoring section"),
                  kFn, fileName, *lineNum, "CLUSTERNAME");
        doSkipSection(file, lineNum, fileName, "cluster");
        return 0;
    }
    return readRows(file, lineNum, fileName, isIncluded, kFn, "cluster", "cluster", 0,
                    [&](char *row) {
                        if (mapValues(keys, row) != 0) {
                            vq_syslog(3,
                                      confMsg(5173, "%s: %s(%d): values do not match keys for "
                                                    "section cluster, ignoring line"),
                                      kFn, fileName, *lineNum);
                            return true;
                        }
                        const char *name = keys[kName].value;
                        // Clusters read from included files are in the same list, so a name
                        // repeated across files is caught too. The first definition wins.
                        if (isInlist(sConf->clusterNames, name, sConf->nClusters)) {
                            vq_syslog(3,
                                      confMsg(5174, "%s: %s around line %d: Ignoring duplicate "
                                                    "cluster %s"),
                                      kFn, fileName, *lineNum, name);
                            releaseKeyValues(keys);
                            return true;
                        }
                        // addCluster makes its own copies, so the values can be released whatever
                        // it returns. Its false ends the section, as running out of memory is the
                        // one failure here that is not tied to a single line.
                        bool stored = addCluster(name, keys[kServers].value, kFn);
                        releaseKeyValues(keys);
                        return stored;
                    });
}

// Handles one #include line, where rest is the text after the word itself. Returns 0 when no file
// name can be taken from it or the path check fails. A 1 means the file was handed on, not that it
// was read: vq_readIncludeshared returns nothing and just logs its failures.
int vq_doinclude(FILE *file, int *lineNum, const char *fileName, const char *rest,
                 SectionFlags *flags)
{
    static char path[4096];
    path[0] = '\0';
    // A private copy, because getIncludeFileName moves a modifiable cursor through the text and
    // rest is const.
    std::string text = rest != nullptr ? rest : "";
    char *cursor = text.data();
    int at = lineNum != nullptr ? *lineNum : 0;
    if (getIncludeFileName(&cursor, path, fileName, at) != 1)
        return 0;
    if (checkFilePathAndPermission(fileName, path, at) == -1)
        return 0;
    vq_readIncludeshared(fileName, at, path, &flags->hostModel, &flags->resource,
                         &flags->cluster, &flags->hostType);
    return 1;
}

}  // namespace shared
}  // namespace kiv

extern "C" {

// Index of a resource in the table by exact, case-sensitive name. Gives -1 when it is not there,
// the name is null or the table has not been built yet, so callers must test for a negative
// result, since 0 is a valid index.
int resNameDefined(const char *name)
{
    if (name == nullptr || kiv::sharedInfo.resTable == nullptr)
        return -1;
    for (int i = 0; i < kiv::sharedInfo.nRes; i++) {
        if (strcmp(kiv::sharedInfo.resTable[i].name, name) == 0)
            return i;
    }
    return -1;
}

// Reads an included file into the same record as its parent. It resets nothing and allocates
// nothing, so vq_readshared must have set up sConf and the resource table first. The four flags
// are both input and output.
void vq_readIncludeshared(const char *parentFile, int lineNum, const char *path,
                          int *hasHostModel, int *hasResource, int *hasCluster,
                          int *hasHostType)
{
    static const char kFn[] = "vq_readIncludeshared()";
    FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
    if (file == nullptr) {
        vq_syslog(3,
                  kiv::confMsg(5052, "%s: %s around line %d: Cannot open included configuration "
                                     "file <%s> due to the following error: %m. #include line "
                                     "ignored."),
                  kFn, parentFile, lineNum, path != nullptr ? path : "");
        vqerrno = 80;
        return;
    }
    int checked = 0;
    char *broken = nullptr;
    // The whole file is checked before anything of it is stored, so a file with an incomplete
    // section contributes nothing, not even its complete sections. The section name handed back in
    // broken is released here after logging.
    if (checkSectionIntegrity(file, &checked, &broken) == 0) {
        vq_syslog(3, kiv::confMsg(7511, "%s: %s around line %d: Section %s incomplete in include "
                                        "file."),
                  kFn, path, checked, broken);
        free(broken);
        fclose(file);
        return;
    }
    // The check above has read through the file, so reading has to start again from the top.
    rewind(file);
    // A caller may leave out the flags it does not keep.
    int *kept[] = {hasHostModel, hasResource, hasCluster, hasHostType};
    kiv::shared::SectionFlags flags;
    // This list must keep the same order as kept above, since the two loops pair them by index.
    int *fields[] = {&flags.hostModel, &flags.resource, &flags.cluster, &flags.hostType};
    // Starting from the caller's values keeps what was found earlier. With the resource flag at 1
    // and a file that has just host types, the caller gets back resource 1 and host type 1.
    for (int i = 0; i < 4; i++)
        *fields[i] = kept[i] != nullptr ? *kept[i] : 0;
    kiv::shared::readSections(file, path, 1, kFn, &flags);
    for (int i = 0; i < 4; i++) {
        if (kept[i] != nullptr)
            *kept[i] = *fields[i];
    }
    fclose(file);
}

// Reads the main configuration file and returns sConf, which stays owned by this library. Null
// comes with vqerrno 80 when the name is null or the file cannot be opened, and 23 when memory
// runs out. Missing or invalid sections are logged but do not make the call fail.
sharedFileInfo *vq_readshared(const char *fileName)
{
    static const char kFn[] = "vq_readshared";
    using kiv::confMsg;
    if (fileName == nullptr) {
        vq_syslog(3, confMsg(5050, "%s: filename is NULL"), kFn);
        vqerrno = 80;
        return nullptr;
    }
    // The old contents go before the new file is opened, so after a failed open the previous
    // configuration is no longer available. A null file name is refused earlier and leaves it
    // untouched.
    kiv::shared::emptyRecords();
    if (sConf == nullptr) {
        // Happens on the first read only; later calls reuse the object, whose info pointer
        // emptyRecords has set again.
        sConf = static_cast<sharedFileInfo *>(calloc(1, sizeof(sharedFileInfo)));
        if (sConf == nullptr) {
            vq_syslog(3, kiv::genericMsg(2, kiv::kFailedCallText), kFn, "malloc");
            vqerrno = 23;
            return nullptr;
        }
        sConf->info = &kiv::sharedInfo;
    }
    kiv::shared::SectionFlags flags;
    // The built-in resources must be in place before any section is read, because the Resource and
    // newindex sections extend this table.
    if (kiv::shared::initResTable() != 0) {
        vqerrno = 23;
        return nullptr;
    }
    FILE *file = fopen(fileName, "r");
    if (file == nullptr) {
        vq_syslog(3, confMsg(5052, "%s: Can't open configuration file <%s>."), kFn, fileName);
        vqerrno = 80;
        return nullptr;
    }
    kiv::shared::readSections(file, fileName, 0, kFn, &flags);
    fclose(file);
    // The flags include what included files supplied, so a section counts as present wherever it
    // was found.
    if (flags.hostModel == 0)
        vq_syslog(3, confMsg(5053, "%s: HostModel section missing or invalid"), fileName);
    if (flags.resource == 0)
        vq_syslog(3, confMsg(5054, "%s: Resource section missing or invalid"), fileName);
    if (flags.hostType == 0)
        vq_syslog(3, confMsg(5055, "%s: HostType section missing or invalid"), fileName);
    if (flags.cluster == 0)
        vq_syslog(3, confMsg(5056, "%s: Cluster section missing or invalid"), fileName);
    // Comes after all sections because it adds only the configured resources that the table still
    // lacks, so a definition in the file takes precedence over the built-in one.
    kiv::shared::vq_addBuiltInExtRes();
    return sConf;
}

}
