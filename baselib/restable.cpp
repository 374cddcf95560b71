/*
 * Builds the shared table of resources. initResTable() must run first and lays down the built-in
 * rows; do_Resources() and do_Index() then add rows from configuration sections, and
 * vq_addBuiltInExtRes() adds the predefined external ones that are switched on. New rows come from
 * nextResSlot(), which prepares the entry just behind the counted ones; the writer raises
 * sharedInfo.nRes once the entry is complete. nIndices and nUserIndices must be raised together
 * with it for numeric resources that have an interval.
 */
#include "baselib/restable.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "baselib/baselog.h"
#include "baselib/conflines.h"
#include "baselib/confmsg.h"
#include "baselib/numtext.h"
#include "baselib/params.h"
#include "baselib/sharedconf.h"
#include "baselib/wordsplit.h"
#include "foundation/baselogclass.h"

namespace kiv::shared {

using kiv::confMsg;
using kiv::genericMsg;

// Columns after the texts: value type (0 Boolean, 1 Numeric, 2 String), order (0 increasing, 1
// decreasing, 2 none), flags and interval. The position matters: initResTable() looks up the
// description as message 1300 plus the row's index, so a row inserted in the middle shifts the
// messages of those behind it.
const ResRow builtInRes[kBuiltInResCount] = {
    {"r15s", "15-second CPU run queue length", 1, 0, 0x47, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", 1, 0, 0x47, 15},
    {"r15m", "15-minute CPU run queue length", 1, 0, 0x47, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", 1, 0, 0x07, 15},
    {"pg", "Paging rate (pages/second)", 1, 0, 0x07, 15},
    {"io", "Disk IO rate (Kbytes/second)", 1, 0, 0x07, 15},
    {"ls", "Number of login sessions (alias: login)", 1, 0, 0x07, 30},
    {"it", "Idle time (minutes) (alias: idle)", 1, 1, 0x07, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", 1, 1, 0x07, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", 1, 1, 0x07, 15},
    {"mem", "Available memory (Mbytes)", 1, 1, 0x07, 15},
    {"ncpus", "Number of CPUs", 1, 1, 0x105, 0},
    {"ndisks", "Number of local disks", 1, 1, 0x105, 0},
    {"maxmem", "Maximum memory (Mbytes)", 1, 1, 0x105, 0},
    {"maxswp", "Maximum swap space (Mbytes)", 1, 1, 0x105, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", 1, 1, 0x105, 0},
    {"cpuf", "CPU factor", 1, 1, 0x105, 0},
    {"type", "Host type", 2, 2, 0x105, 0},
    {"model", "Host model", 2, 2, 0x105, 0},
    {"status", "Host status", 2, 2, 0x105, 0},
    {"rexpri", "Remote execution priority", 1, 2, 0x105, 0},
    {"server", "QRM server host", 0, 2, 0x105, 0},
    {"hname", "Host name", 2, 2, 0x105, 0},
};

// Runs parallel to builtInMap: vq_addBuiltInExtRes() uses one index for both, so a row added,
// removed or moved here needs the same change there. The row with a null name ends the loop.
const ResRow builtInExtRes[] = {
    {"tlu", "Time span since last update (Seconds)", 1, 0, 0x106, 15},
    {"llu", "Last date and time of ZOV update (Seconds)", 1, 0, 0x106, 15},
    {"nprocs", "Number of physical processors", 1, 1, 0x105, 0},
    {"ncores", "Number of cores per physical processor", 1, 1, 0x105, 0},
    {"nthreads", "Number of threads per processor core", 1, 1, 0x105, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// The last column is the switch. tlu and llu start off and need naming in
// KIV_PREDEFINED_RESOURCES; nprocs, ncores and nthreads start on.
ExtResMap builtInMap[] = {
    {"tlu", "[default]", 0}, {"llu", "[default]", 0}, {"nprocs", nullptr, 1},
    {"ncores", nullptr, 1},  {"nthreads", nullptr, 1}, {nullptr, nullptr, 0},
};

namespace {

// Entries allocated at first; nextResSlot() doubles the capacity when they are used up.
constexpr int kTableStart = 1000;

void copyText(char *field, size_t size, const char *text)
{
    mystrncpy(field, text != nullptr ? text : "", size);
}

bool isYes(const char *v)
{
    return strcasecmp(v, "y") == 0;
}
bool isNo(const char *v)
{
    return strcasecmp(v, "n") == 0;
}
// A column that is absent from the key line and one that is left empty are treated the same: the
// default applies.
bool given(const sectionKey &k)
{
    return k.value != nullptr && k.value[0] != '\0';
}


// Positions in the keys array of do_Resources(), which must list its keywords in this same order.
// The static_assert there checks the count, not the order.
enum ResKey { kColName, kColType, kColInterval, kColIncreasing, kColRelease, kColConsumable,
              kColDescription, kColCount };

// The checks on a Resource row's name, in their order; false after logging the refusal.
bool resourceNameAccepted(const char *name, const char *fileName, int lineNum)
{
    static const char kFn[] = "do_Resources";
    static const char kReserved[] =
        "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line";
    // The longest accepted name has 38 characters.
    if (strlen(name) >= 39) {
        vq_syslog(3,
                  confMsg(5088, "%s: %s(%d): Resource name %s too long in section resource. "
                                "Should be less than %d characters,  ignoring line"),
                  kFn, fileName, lineNum, name, 39);
        return false;
    }
    // Refuses just the predefined names that are switched on. While tlu is off, a Resource row may
    // define its own tlu.
    if (vq_isBuiltInExtRes(name)) {
        vq_syslog(4,
                  "%s: %s(%d): Predefined external resource <%s> cannot be overridden. "
                  "Ignoring line",
                  "do_Resource", fileName, lineNum, name);
        return false;
    }
    if (strcmp(name, "slots") == 0 || strcmp(name, "maxslots") == 0) {
        vq_syslog(4, "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line",
                  "do_Resource", fileName, lineNum, name);
        return false;
    }
    // Table rows carry the main names (ls, swp, it, r1m), so their aliases are refused from this
    // list.
    for (const char *alias : {"login", "swap", "idle", "cpu"}) {
        if (strcmp(name, alias) == 0) {
            vq_syslog(3, confMsg(5254, kReserved), kFn, fileName, lineNum, name);
            return false;
        }
    }
    // The first definition of a name wins; a later row with the same name is dropped.
    if (resNameDefined(name) >= 0) {
        vq_syslog(3, confMsg(5089, kReserved), kFn, fileName, lineNum, name);
        return false;
    }
    if (hasIllegalChar(name)) {
        vq_syslog(3,
                  confMsg(5090, "%s: %s(%d): illegal character (one of %s): in resource "
                                "name:%s, section resource, ignoring line"),
                  kFn, fileName, lineNum, kIllegalChars, name);
        return false;
    }
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        vq_syslog(3,
                  confMsg(5091, "%s: %s(%d): Resource name <%s> begun with a digit is "
                                "illegal; ignored"),
                  kFn, fileName, lineNum, name);
        return false;
    }
    return true;
}

// Fills the prepared entry from the row's other columns; false after logging why the
// row is refused.
bool resourceRowAccepted(resItem *entry, sectionKey *keys, const char *fileName, int lineNum)
{
    static const char kFn[] = "do_Resources";
    static const char kOther[] = "doresources";
    const char *name = entry->name;
    // Without a TYPE the value type stays 0 from the cleared entry, which makes the resource
    // Boolean.
    if (given(keys[kColType])) {
        int type = validType(keys[kColType].value);
        if (type < 0) {
            vq_syslog(3,
                      confMsg(5092, "%s: %s(%d): resource type <%s> for resource <%s> is not "
                                    "valid; ignoring resource <%s> in section resource"),
                      kFn, fileName, lineNum, keys[kColType].value, name, name);
            return false;
        }
        entry->valueType = type;
    }
    // The checks below depend on this, so TYPE has to be settled before the other columns are
    // looked at.
    bool numeric = entry->valueType == 1;
    if (given(keys[kColInterval])) {
        const char *v = keys[kColInterval].value;
        if (!isint_(v) || atoi(v) < 1) {
            vq_syslog(3,
                      confMsg(5093, "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a "
                                    "integer greater than 0; ignoring resource <%s> in "
                                    "section resource"),
                      kFn, fileName, lineNum, v, name, name);
            return false;
        }
        entry->interval = atoi(v);
        // A given interval is what makes a resource dynamic; without one it stays static.
        entry->flags |= kResDynamic;
    }
    if (given(keys[kColIncreasing])) {
        const char *v = keys[kColIncreasing].value;
        // For a type that has no order the column is reported and passed over and the row
        // survives, whereas RELEASE or CONSUMABLE on such a type refuses the row.
        if (!numeric) {
            vq_syslog(3,
                      confMsg(5095, "%s: %s(%d): INCREASING <%s> is not used by the resource "
                                    "<%s> with type <%s>; ignoring INCREASING"),
                      kFn, fileName, lineNum, v, name,
                      entry->valueType == 0 ? "BOOLEAN" : "STRING");
        } else if (isNo(v)) {
            entry->orderType = 1;
        } else if (isYes(v)) {
            entry->orderType = 0;
        } else {
            vq_syslog(3,
                      confMsg(5094, "%s: %s(%d): INCREASING <%s> for resource <%s> is not "
                                    "valid; ignoring resource <%s> in section resource"),
                      kFn, fileName, lineNum, v, name, name);
            return false;
        }
    } else if (numeric) {
        // A numeric resource has no default order, so the row is refused; once past this point its
        // orderType is 0 or 1.
        vq_syslog(3,
                  confMsg(5096, "%s: %s(%d): No INCREASING specified for a numeric resource "
                                "<%s>; ignoring resource <%s> in section resource"),
                  kFn, fileName, lineNum, name, name);
        return false;
    }
    if (given(keys[kColRelease])) {
        const char *v = keys[kColRelease].value;
        if (!numeric) {
            vq_syslog(3,
                      confMsg(5213, "doresources:%s(%d): RELEASE cannot be defined for "
                                    "resource <%s> which isn't a numeric resource; ignoring "
                                    "resource <%s> in section resource"),
                      fileName, lineNum, name, name);
            return false;
        }
        if (isYes(v)) {
            entry->flags |= kResRelease;
        } else if (!isNo(v)) {
            vq_syslog(3,
                      confMsg(5212, "doresources:%s(%d): RELEASE defined for resource <%s> "
                                    "should be 'Y', 'y', 'N' or 'n' not <%s>; ignoring "
                                    "resource <%s> in section resource"),
                      fileName, lineNum, name, v, name);
            return false;
        }
    } else if (numeric) {
        // A numeric resource without a RELEASE column behaves as if it said "Y".
        entry->flags |= kResRelease;
    }
    if (given(keys[kColConsumable])) {
        const char *v = keys[kColConsumable].value;
        if (!numeric) {
            vq_syslog(3,
                      confMsg(5215, "%s: %s(%d): CONSUMABLE cannot be defined for resource "
                                    "<%s>. CONSUMABLE must be a numeric resource; ignoring "
                                    "resource <%s> in section Resource"),
                      kOther, fileName, lineNum, name, name);
            return false;
        }
        // The flag is negative: "Y" or a missing column leaves a numeric resource consumable with
        // the flag clear, and "N" sets it. Types that are not numeric get it further down.
        if (isNo(v)) {
            entry->flags |= kResNotConsumable;
        } else if (!isYes(v)) {
            vq_syslog(3,
                      confMsg(5214, "%s: %s(%d): CONSUMABLE defined for resource <%s> should "
                                    "be 'Y', 'y', 'N' or 'n' not <%s>; ignoring resource <%s> "
                                    "in section Resource"),
                      kOther, fileName, lineNum, name, v, name);
            return false;
        }
    } else if (!numeric || entry->orderType == 2) {
        entry->flags |= kResNotConsumable;
    }
    if (keys[kColDescription].value != nullptr)
        copyText(entry->description, sizeof(entry->description), keys[kColDescription].value);
    return true;
}



}  // namespace

// Source of the section lines for do_Resources() and do_Index(). Both treat a null result as the
// file ending before the section does.
char *bodyLine(FILE *file, int *lineNum, const char *fileName, int isIncluded)
{
    int includeError = 0;
    return getNextLineFilterInclude(file, lineNum, 1, fileName, isIncluded, &includeError);
}

// Turns a TYPE word into the number kept in valueType, with -1 for an unknown or null word. The
// three names match in any case.
int validType(const char *word)
{
    if (word == nullptr)
        return -1;
    if (strcasecmp(word, "Boolean") == 0)
        return 0;
    if (strcasecmp(word, "Numeric") == 0)
        return 1;
    if (strcasecmp(word, "String") == 0)
        return 2;
    if (strcmp(word, "!") == 0)
        return 4;
    return -1;
}

// Frees the values of one row so that the keys can take the next one. A position other than -1
// marks a column named by the key line; positions are kept, since they hold for the whole section,
// and the pointers are cleared so that a second call frees nothing twice.
sectionKey *freeKeyList(sectionKey *keys)
{
    if (keys == nullptr)
        return nullptr;
    for (sectionKey *k = keys; k->key != nullptr; k++) {
        if (k->position != -1) {
            free(k->value);
            k->value = nullptr;
        }
    }
    return keys;
}

// Sets up the table with the built-in rows, or returns -1 and leaves sharedInfo unchanged when
// there is no memory. The other functions that add rows rely on the table, the counts and the
// capacity set here.
int initResTable()
{
    auto *table = static_cast<resItem *>(calloc(kTableStart, sizeof(resItem)));
    if (table == nullptr) {
        vq_syslog(3, genericMsg(2, kFailedCallText), "initResTable", "malloc");
        return -1;
    }
    int indices = 0;
    for (int i = 0; i < kBuiltInResCount; i++) {
        const ResRow &row = builtInRes[i];
        resItem &item = table[i];
        copyText(item.name, sizeof(item.name), row.name);
        copyText(item.description, sizeof(item.description), confMsg(1300 + i, row.description));
        item.valueType = row.valueType;
        item.orderType = row.orderType;
        item.flags = row.flags;
        item.interval = row.interval;
        // nIndices counts the dynamic resources among all rows.
        if ((row.flags & kResDynamic) != 0)
            indices++;
    }
    sharedInfo.resTable = table;
    sharedInfo.nRes = kBuiltInResCount;
    sharedInfo.nIndices = indices;
    // Built-in indices are not user indices; this count starts at 0 and grows with configured and
    // predefined rows.
    sharedInfo.nUserIndices = 0;
    sizeofRes = kTableStart;
    return 0;
}

// Returns the cleared entry at position nRes without counting it. The caller raises nRes to keep
// the entry; if it does not, the next call hands out the same slot again. Growth may move the
// table, so pointers to entries must not be held across a call.
resItem *nextResSlot(const char *caller)
{
    // nRes is the number of entries used, sizeofRes the number allocated: the 1001st entry makes
    // the table grow from 1000 to 2000.
    if (sharedInfo.nRes >= sizeofRes) {
        size_t grown = static_cast<size_t>(sizeofRes) * 2;
        auto *table = static_cast<resItem *>(realloc(sharedInfo.resTable, grown * sizeof(resItem)));
        // The old table is still in sharedInfo and stays valid, so the rows stored so far survive.
        if (table == nullptr) {
            vq_syslog(3, genericMsg(2, kFailedCallText), caller, "realloc");
            return nullptr;
        }
        sharedInfo.resTable = table;
        sizeofRes = static_cast<int>(grown);
    }
    resItem *slot = &sharedInfo.resTable[sharedInfo.nRes];
    // Needed for each slot: memory gained by realloc is not cleared, and a refused row may have
    // left its values here.
    memset(slot, 0, sizeof(*slot));
    return slot;
}

// Reads a Resource section written as a key line followed by one row per resource. Returns 0 when
// the section is empty or its layout is refused, or when memory runs out, and 1 once the rows were
// read to the section's end or the file's, even if each row was refused.
int do_Resources(FILE *file, int *lineNum, const char *fileName, int isIncluded)
{
    static const char kFn[] = "do_Resources";
    // Position -1 means that the key line does not name the column. Once the key line is matched
    // the positions serve every row, while the values are replaced row by row.
    sectionKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},
                         {"INTERVAL", nullptr, -1},     {"INCREASING", nullptr, -1},
                         {"RELEASE", nullptr, -1},      {"CONSUMABLE", nullptr, -1},
                         {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};
    static_assert(sizeof(keys) / sizeof(keys[0]) == kColCount + 1);
    char *line = bodyLine(file, lineNum, fileName, isIncluded);
    if (line == nullptr) {
        logPrematureEof(kFn, fileName, *lineNum, "resource");
        return 0;
    }
    if (isSectionEnd(line, fileName, lineNum, "resource"))
        return 0;
    if (strchr(line, '=') != nullptr) {
        // The lines are passed over by the caller's search for the next Begin line.
        vq_syslog(3, genericMsg(40, kHorizontalText), kFn, fileName, *lineNum, "resource");
        return 0;
    }
    // Rows without a name cannot be stored: a key line lacking RESOURCENAME is refused.
    if (!keyMatch(keys, line, 0) || keys[kColName].position == -1) {
        vq_syslog(3,
                  confMsg(5086, "%s: %s(%d): keyword line format error for section resource, "
                                "ignoring section"),
                  kFn, fileName, *lineNum);
        vq_syslog(3, "do_Resources: %s", line);
        // Reads past the rows of the refused section, which could not be assigned to columns.
        doSkipSection(file, lineNum, fileName, "resource");
        return 0;
    }
    for (;;) {
        line = bodyLine(file, lineNum, fileName, isIncluded);
        if (line == nullptr) {
            logPrematureEof(kFn, fileName, *lineNum, "resource");
            return 1;
        }
        if (isSectionEnd(line, fileName, lineNum, "resource"))
            return 1;
        if (mapValues(keys, line) != 0) {
            vq_syslog(3,
                      confMsg(5087, "%s: %s(%d): values do not match keys for section "
                                    "resource, ignoring line"),
                      kFn, fileName, *lineNum);
            continue;
        }
        const char *name = keys[kColName].value;
        // The name is checked before a slot is requested, so a refused name cannot make the table
        // grow.
        if (resourceNameAccepted(name, fileName, *lineNum)) {
            resItem *entry = nextResSlot(kFn);
            if (entry == nullptr) {
                freeKeyList(keys);
                return 0;
            }
            // Starting values of a row: no order until INCREASING gives one, and zero for the
            // fields not set here, from nextResSlot().
            entry->flags = kResGlobal;
            entry->orderType = 2;
            copyText(entry->name, sizeof(entry->name), name);
            // A refused row leaves the prepared entry outside the count.
            if (resourceRowAccepted(entry, keys, fileName, *lineNum)) {
                // Just numeric resources with an interval count as indices. A row "abc Numeric 60
                // N" raises both counts; a String resource with an interval is dynamic but raises
                // neither.
                if (entry->interval > 0 && entry->valueType == 1) {
                    sharedInfo.nIndices++;
                    sharedInfo.nUserIndices++;
                }
                sharedInfo.nRes++;
            }
        }
        // The entry holds its own copies of the texts, so the row's values can go whether it was
        // stored or refused.
        freeKeyList(keys);
    }
}

// Stores one index definition from filled keys, for both layouts that do_Index() reads. Returns 1
// when the entry was written and 0 when it was refused or no memory was left. The key values are
// released in either case and must not be used afterwards.
int setIndex(sectionKey *keys, const char *fileName, int lineNum)
{
    static const char kFn[] = "setIndex";
    if (keys == nullptr)
        return 0;
    // Finds a value by keyword and not by position, so the order of the keys array is free. A
    // missing keyword or value reads as the empty text, which spares the code below any null
    // checks.
    auto valueOf = [&](const char *key) -> const char * {
        int i = LiC_checkKeywords(keys, key);
        return i >= 0 && keys[i].value != nullptr ? keys[i].value : "";
    };
    const char *name = valueOf("NAME");
    int result = 0;
    // Stays -1 for a name not yet in the table, which later decides whether the counts are raised.
    int at = -1;
    resItem *entry = nullptr;
    // Index names may have 39 characters, one more than the names of Resource rows.
    if (strlen(name) >= 40) {
        vq_syslog(3, confMsg(5065, "%s: %s(%d): Name %s is too long (maximum is %d chars); "
                                   "ignoring index"),
                  kFn, fileName, lineNum, name, 39);
    } else if (hasIllegalChar(name)) {
        vq_syslog(3, confMsg(5066, "%s: %s(%d): illegal character (one of %s), ignoring index %s"),
                  kFn, fileName, lineNum, kIllegalChars, name);
    } else if ((at = resNameDefined(name)) >= 0 &&
               (sharedInfo.resTable[at].flags & kResDynamic) == 0) {
        // An index may replace a dynamic resource but not a static one, which is outside the index
        // counts.
        vq_syslog(3, confMsg(5067, "%s: %s(%d): Name %s is not a dynamic resource; ignored"), kFn,
                  fileName, lineNum, name);
    } else {
        if (at >= 0) {
            vq_syslog(3,
                      confMsg(5068, "%s: %s(%d): Name %s reserved or previously defined; "
                                    "overriding previous index definition"),
                      kFn, fileName, lineNum, name);
            // The existing entry is rewritten in place, so its position in the table stays the
            // same.
            entry = &sharedInfo.resTable[at];
        } else {
            // A full table grows, as for Resource rows.
            entry = nextResSlot(kFn);
        }
    }
    if (entry != nullptr) {
        entry->interval = atoi(valueOf("INTERVAL"));
        // Anything but "y" or "Y", a missing value included, means decreasing. do_Resources() is
        // stricter and refuses such a row.
        entry->orderType = isYes(valueOf("INCREASING")) ? 0 : 1;
        copyText(entry->description, sizeof(entry->description), valueOf("DESCRIPTION"));
        copyText(entry->name, sizeof(entry->name), name);
        entry->valueType = 1;
        // Replaces the flags as a whole, so an overridden resource loses the others it had.
        entry->flags = kResDynamic | kResGlobal;
        // An overridden entry is already in the counts; raising them again would include a slot
        // that was never filled.
        if (at < 0) {
            sharedInfo.nUserIndices++;
            sharedInfo.nIndices++;
            sharedInfo.nRes++;
        }
        result = 1;
    }
    releaseKeyValues(keys);
    return result;
}

// Reads a newindex section in either of two layouts: "key = value" lines that define a single
// index, or a key line followed by one row per index. Returns 0 for an empty or unreadable section
// and 1 otherwise, even when setIndex() refused a definition.
int do_Index(FILE *file, int *lineNum, const char *fileName, int isIncluded)
{
    static const char kFn[] = "do_Index";
    sectionKey keys[] = {{"INTERVAL", nullptr, -1},
                         {"INCREASING", nullptr, -1},
                         {"DESCRIPTION", nullptr, -1},
                         {"NAME", nullptr, -1},
                         {nullptr, nullptr, -1}};
    char *line = bodyLine(file, lineNum, fileName, isIncluded);
    if (line == nullptr) {
        logPrematureEof(kFn, fileName, *lineNum, "index");
        return 0;
    }
    if (isSectionEnd(line, fileName, lineNum, "newindex")) {
        vq_syslog(4, confMsg(5061, "%s: %s(%d): empty section"), kFn, fileName, *lineNum);
        return 0;
    }
    // An equals sign in the first line tells the two layouts apart, since a key line consists of
    // bare keywords.
    if (strchr(line, '=') != nullptr) {
        int result = 0;
        if (readHvalues(keys, line, file, fileName, lineNum, 1, "newindex") == 0) {
            setIndex(keys, fileName, *lineNum);
            result = 1;
        }
        releaseKeyValues(keys);
        return result;
    }
    if (!keyMatch(keys, line, 1)) {
        vq_syslog(3,
                  confMsg(5062, "%s: %s(%d): keyword line format error for section newindex; "
                                "ignoring section"),
                  kFn, fileName, *lineNum);
        // Moves past the rows, which have no usable key line to be matched with.
        doSkipSection(file, lineNum, fileName, "newindex");
        return 0;
    }
    for (;;) {
        line = bodyLine(file, lineNum, fileName, isIncluded);
        if (line == nullptr) {
            logPrematureEof(kFn, fileName, *lineNum, "newindex");
            releaseKeyValues(keys);
            return 1;
        }
        if (isSectionEnd(line, fileName, lineNum, "newindex")) {
            releaseKeyValues(keys);
            return 1;
        }
        if (mapValues(keys, line) != 0) {
            vq_syslog(3,
                      confMsg(5063, "%s: %s(%d): values do not match keys for section "
                                    "newindex; ignoring line"),
                      kFn, fileName, *lineNum);
            continue;
        }
        // Hands over the row and also has its values released, so nothing is freed here before the
        // next line.
        setIndex(keys, fileName, *lineNum);
    }
}

// Switches on the predefined resources named in KIV_PREDEFINED_RESOURCES. It never switches one
// off, so those that start on stay on whatever the list says. With "TLU abc" tlu is switched on,
// as case is ignored, and abc is passed over without a message because one word matched.
void vq_initPredefinedExtRes()
{
    const char *value = genParams_[kiv::gp::KIV_PREDEFINED_RESOURCES].value;
    if (value == nullptr || value[0] == '\0')
        return;
    // Split in a local copy, so the configured value stays whole. At most 1023 characters and 256
    // words are taken into account.
    char copy[1024];
    mystrncpy(copy, value, sizeof(copy));
    char *words[256];
    int count = 0;
    _split(copy, &count, words, 256);
    bool matched = false;
    for (int i = 0; i < count; i++) {
        for (ExtResMap *m = builtInMap; m->name != nullptr; m++) {
            if (strcasecmp(m->name, words[i]) == 0) {
                m->configured = 1;
                matched = true;
                break;
            }
        }
    }
    if (!matched && (logclass & kiv::baselc::LC_EXEC) != 0)
        vq_syslog(7, "There is no valid predefined resource in KIV_PREDEFINED_RESOURCES");
}

// Tells whether the name is a predefined resource that is switched on; unlike the configuration
// list, the name must match in case.
int vq_isBuiltInExtRes(const char *name)
{
    static bool applied = false;
    // The configuration list is applied once per process, on the first call, even if that call
    // passes a null name. A later change of the parameter has no effect here.
    if (!applied) {
        applied = true;
        vq_initPredefinedExtRes();
    }
    if (name == nullptr)
        return 0;
    for (const ExtResMap *m = builtInMap; m->name != nullptr; m++) {
        if (strcmp(m->name, name) == 0)
            return m->configured != 0 ? 1 : 0;
    }
    return 0;
}

// Appends the predefined resources that are switched on. It reads the switches directly and does
// not apply the configuration list itself, so vq_isBuiltInExtRes() or vq_initPredefinedExtRes()
// must have run before, or tlu and llu are left out.
int vq_addBuiltInExtRes()
{
    static const char kFn[] = "vq_addBuiltInExtRes";
    for (int i = 0; builtInExtRes[i].name != nullptr; i++) {
        const ResRow &row = builtInExtRes[i];
        if (builtInMap[i].configured == 0)
            continue;
        // A name that is already in the table keeps its entry; adding it again would give two rows
        // of one name.
        if (resNameDefined(row.name) >= 0) {
            vq_syslog(4,
                      "%s: resource %s has defined in external resource, ezov will override "
                      "predefined external resource",
                      kFn, row.name);
            continue;
        }
        resItem *entry = nextResSlot(kFn);
        // Without memory the loop ends, but the rows added before stay and the result is still 1.
        if (entry == nullptr)
            break;
        copyText(entry->name, sizeof(entry->name), row.name);
        copyText(entry->description, sizeof(entry->description), row.description);
        entry->valueType = row.valueType;
        entry->orderType = row.orderType;
        entry->interval = row.interval;
        // The flags are set here and not taken from the row's own flags column.
        entry->flags = kResGlobal;
        // Holds for tlu and llu with their interval of 15; nprocs, ncores and nthreads have
        // interval 0 and stay static, outside the index counts.
        if (row.interval > 0 && row.valueType == 1) {
            entry->flags |= kResDynamic;
            sharedInfo.nIndices++;
            sharedInfo.nUserIndices++;
        }
        sharedInfo.nRes++;
    }
    return 1;
}

}  // namespace kiv::shared
