/*
 * Reads configuration files made of sections between "Begin NAME" and "End NAME" lines, from a
 * plain file or a condConf handle. A getBeginLine variant finds the section and returns the text
 * after Begin; the caller then reads the body until isSectionEnd or passes over it with
 * doSkipSection. A body is either a table, where keyMatch records the column of each key from the
 * heading and mapValues or mapValuesNoStrip then fills the values row by row, or a list of "KEY =
 * value" lines for readHvalues. All of these work on one sectionKey array that ends at a null key
 * and holds its values as heap copies. putInLists separately gathers user names with their ids.
 */
#include "baselib/confsect.h"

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
#include "baselib/procutil.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

namespace {

using kiv::confMsg;
using kiv::genericMsg;

// Mistakes that are tolerated do not change the return value, so this environment entry is the
// only trace of them outside the log.
void setConfWarning()
{
    putEnv("QRM_CONF_WARNING", "y");
}

// The first word of a line and the text after it.
struct Split {
    // The word is a copy, but rest points into the line that was split and is lost when the next
    // line is read.
    std::string word;
    char *rest = nullptr;
    // Tells a line without a word from one whose word is empty.
    bool has = false;
};

Split splitFirst(char *line)
{
    Split s;
    char *cursor = line;
    const char *w = getNextWord_(&cursor);
    if (w != nullptr) {
        s.word = w;
        s.has = true;
    }
    s.rest = cursor;
    return s;
}

// The second word after a first one (rest is the text after the first word).
std::string nextWordOf(char *rest, bool *has)
{
    // A cursor of its own, so the caller's rest still points directly behind the first word.
    char *cursor = rest;
    const char *w = getNextWord_(&cursor);
    *has = w != nullptr;
    return w != nullptr ? w : "";
}

bool isWord(const Split &s, const char *word)
{
    return s.has && strcasecmp(s.word.c_str(), word) == 0;
}

// Skips up to the first End line of a section, reading through next().
template <typename Next>
void skipSection(Next next, const char *fn, const char *fileName, int *lineNum,
                 const char *section, int noNameMsg, int wrongNameMsg)
{
    // Every line but End is passed over, Begin lines included: nesting is not counted and the
    // first End stops the skip, whatever name it carries.
    for (;;) {
        char *line = next();
        if (line == nullptr) {
            kiv::logPrematureEof(fn, fileName, *lineNum, section);
            return;
        }
        Split s = splitFirst(line);
        if (!isWord(s, "end"))
            continue;
        bool has = false;
        std::string name = nextWordOf(s.rest, &has);
        // A missing or wrong name is only logged. Reading on in search of a better End would
        // swallow the sections that follow.
        if (!has)
            vq_syslog(3, confMsg(noNameMsg, "%s(%d): Section ended without section name, ignored"),
                      fileName, *lineNum);
        else if (strcasecmp(name.c_str(), section) != 0)
            vq_syslog(3,
                      confMsg(wrongNameMsg,
                              "%s(%d): Section %s ended with wrong section name: %s, ignored"),
                      fileName, *lineNum, section, name.c_str());
        return;
    }
}

// Without release the pointers are only forgotten, which is meant for values that someone else has
// taken over.
void releaseValues(sectionKey *keys, bool release)
{
    for (sectionKey *k = keys; k->key != nullptr; k++) {
        if (release)
            free(k->value);
        k->value = nullptr;
    }
}

// The common body of mapValues and mapValuesNoStrip.
template <typename NextValue>
int mapRow(sectionKey *keys, const char *line, bool releaseHeld, NextValue nextValue)
{
    if (keys == nullptr || line == nullptr)
        return -1;
    releaseValues(keys, releaseHeld);
    // The number of columns that keyMatch found in the heading; a row must supply exactly that
    // many values.
    int matched = 0;
    for (sectionKey *k = keys; k->key != nullptr; k++) {
        if (k->position != -1)
            matched++;
    }
    char *cursor = const_cast<char *>(line);
    int taken = 0;
    // A value with no column and a lost copy fail the row; a group left open ends the
    // values short of the matched count.
    bool fits = true;
    for (const char *v; fits && (v = nextValue(&cursor)) != nullptr; taken++) {
        sectionKey *target = nullptr;
        for (sectionKey *k = keys; k->key != nullptr && target == nullptr; k++) {
            // With the heading "HOST TYPE", HOST has position 0 and TYPE position 1, so the row "a
            // b" gives HOST "a" and TYPE "b". A third value finds no key and fails the row.
            if (k->position == taken)
                target = k;
        }
        // "-" stands for an empty value and is stored as "". A null value thus still means that
        // the key had no column.
        fits = target != nullptr &&
               (target->value = strdup(strcmp(v, "-") == 0 ? "" : v)) != nullptr;
    }
    fits = fits && taken == matched;
    if (!fits) {
        // Freed whatever releaseHeld says: the pointers held on entry were cleared above, so what
        // is here now are copies made for this row.
        releaseValues(keys, true);
        return -1;
    }
    return 0;
}

// The value of a "KEY = value" line (the text after its first "="), or an empty text.
std::string horizontalValue(const char *equals)
{
    const char *p = equals + 1;
    while (kiv::isConfSpace(static_cast<unsigned char>(*p)))
        p++;
    std::string value(p);
    // The text between the "(" and the last ")" is kept, so "(a b) x" gives "a b" and "()" gives
    // an empty value. Without a ")" only the "(" is dropped.
    if (!value.empty() && value[0] == '(') {
        size_t close = value.rfind(')');
        value = close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
    }
    return value;
}

}  // namespace

extern "C" {

// Lines before the Begin are passed over silently. The result points into the shared line buffer,
// so the section name must be copied before the next read.
char *getBeginLine(FILE *file, int *lineNum)
{
    for (char *line; (line = getNextLineC_(file, lineNum, 1)) != nullptr;) {
        Split s = splitFirst(line);
        if (isWord(s, "begin"))
            return s.rest;
    }
    return nullptr;
}

char *getBeginLineWarning(FILE *file, int *lineNum, const char *fileName)
{
    for (char *line; (line = getNextLineC_(file, lineNum, 1)) != nullptr;) {
        Split s = splitFirst(line);
        if (isWord(s, "begin"))
            return s.rest;
        // Lines whose first word starts with "#" are passed over without a warning.
        if (!s.has || s.word[0] != '#')
            vq_syslog(4,
                      confMsg(5501, "%s: line %d at file %s: section begin expected, ignore "
                                    "line."),
                      "getBeginLineWarning", lineNum != nullptr ? *lineNum : 0, fileName);
    }
    return nullptr;
}

char *getBeginLineFilterInclude(FILE *file, int *lineNum, int *beginSeen, const char *fileName,
                                int isIncluded, int *includeError)
{
    static const char kName[] = "getBeginLineFilterInclude()";
    // Read with the switch off, otherwise "#include" would be dropped as a comment and the
    // continuation marks would be used up before spliceLine sees them.
    for (char *line; (line = getNextLineC_(file, lineNum, 0)) != nullptr;) {
        Split s = splitFirst(line);
        int at = lineNum != nullptr ? *lineNum : 0;
        if (isWord(s, "#include")) {
            if (isIncluded == 1) {
                vq_syslog(3,
                          confMsg(5508, "%s: %s around line %d: Cannot use #include syntax in "
                                        "a file that is already included in configuration. "
                                        "#include line ignored."),
                          kName, fileName, at);
            } else if (beginSeen != nullptr && *beginSeen == 1) {
                vq_syslog(3,
                          confMsg(5509, "%s: %s around line %d: All configuration #include "
                                        "lines must come before any sections in the "
                                        "configuration file. #include line ignored."),
                          kName, fileName, at);
            } else {
                // An accepted directive is returned as the whole line, while a Begin returns only
                // the text after the keyword. The caller tells the two apart by the first word.
                return line;
            }
            if (includeError != nullptr)
                *includeError = 1;
            continue;
        }
        char *spliced = spliceLine(line, file, lineNum);
        if (spliced == nullptr)
            return nullptr;
        // Split again, because the earlier result points into the line buffer, which spliceLine
        // replaces when it fetches a continuation.
        s = splitFirst(spliced);
        if (isWord(s, "begin")) {
            // From now on this flag makes every later "#include" read through it a refused one.
            if (beginSeen != nullptr)
                *beginSeen = 1;
            return s.rest;
        }
    }
    return nullptr;
}

char *getBeginLine_conf(condConf *handle, int *lineNum, int *refused)
{
    if (refused != nullptr)
        *refused = 0;
    if (handle == nullptr)
        return nullptr;
    int ignored = 0;
    // The counter is dereferenced for the message below, so a null lineNum is replaced by a local
    // one.
    int *counter = lineNum != nullptr ? lineNum : &ignored;
    for (char *line; (line = getNextLineC_conf(handle, counter, 1)) != nullptr;) {
        Split s = splitFirst(line);
        if (isWord(s, "begin"))
            return s.rest;
        // Prefers the file of the current node, which may be an included one, and otherwise uses
        // the name kept with the position.
        const condNode *at = handle->pos != nullptr ? handle->pos->current : nullptr;
        const char *fileName = at != nullptr && at->fileName != nullptr ? at->fileName
                               : handle->pos != nullptr            ? handle->pos->fileName
                                                                   : "";
        vq_syslog(3, confMsg(5421, "Line %d file %s <%s%s> is incorrect, expect 'Begin' "
                                   "keyword, ignored."),
                  *counter, fileName, s.word.c_str(), s.rest);
        if (refused != nullptr)
            (*refused)++;
    }
    return nullptr;
}

// Returns 1 for every End line, even with a missing or wrong name: the section still counts as
// finished, with a log entry and the warning mark. A null line gives 0, so a loop must test for
// the end of the file itself.
int isSectionEnd(char *line, const char *fileName, int *lineNum, const char *section)
{
    if (line == nullptr)
        return 0;
    Split s = splitFirst(line);
    if (!isWord(s, "end"))
        return 0;
    bool has = false;
    std::string name = nextWordOf(s.rest, &has);
    const int at = lineNum != nullptr ? *lineNum : 0;
    if (!has) {
        vq_syslog(3,
                  confMsg(5400, "%s(%d): section %s ended without section name. Section "
                                "should end with 'End %s'. Missing section name ignored, "
                                "creating %s"),
                  fileName, at, section, section, section);
        setConfWarning();
    } else if (section == nullptr || strcasecmp(name.c_str(), section) != 0) {
        vq_syslog(3,
                  confMsg(5401, "%s(%d): section %s ended with wrong section name, %s. "
                                "Section should end with 'End %s'. Incorrect section name "
                                "ignored, creating %s."),
                  fileName, at, section, name.c_str(), section, section);
        setConfWarning();
    }
    return 1;
}

// Expects the Begin line to have been read already and leaves the file just behind the End line.
void doSkipSection(FILE *file, int *lineNum, const char *fileName, const char *section)
{
    int ignored = 0;
    int *counter = lineNum != nullptr ? lineNum : &ignored;
    skipSection([&] { return getNextLineC_(file, counter, 1); }, "doSkipSection", fileName,
                counter, section, 5407, 5408);
}

void doSkipSection_conf(condConf *handle, int *lineNum, const char *fileName,
                        const char *section)
{
    int ignored = 0;
    int *counter = lineNum != nullptr ? lineNum : &ignored;
    skipSection([&] { return getNextLineC_conf(handle, counter, 1); }, "doSkipSection_conf",
                fileName, counter, section, 5419, 5420);
}

// Returns 1 when the named sections are balanced, or 0 with the offending name in *broken, a heap
// copy that the caller frees. It reads up to the fault or the end of the file, so the file has to
// be repositioned before its sections are read.
int checkSectionIntegrity(FILE *file, int *lineNum, char **broken)
{
    if (file == nullptr || lineNum == nullptr || broken == nullptr)
        return 1;
    std::string open;
    bool isOpen = false;
    auto fail = [&](const std::string &name) {
        *broken = strdup(name.c_str());
        return 0;
    };
    for (char *line; (line = getNextLineC_(file, lineNum, 1)) != nullptr;) {
        Split s = splitFirst(line);
        bool begin = isWord(s, "begin");
        if (!begin && !isWord(s, "end"))
            continue;
        bool has = false;
        std::string name = nextWordOf(s.rest, &has);
        if (begin) {
            // Sections do not nest: a second Begin means that the first was never closed, so the
            // first one's name is reported.
            if (isOpen)
                return fail(open);
            // A Begin without a name opens nothing, and a named End after it is then reported as
            // having no section.
            if (has) {
                open = name;
                isOpen = true;
            }
            continue;
        }
        // An End without a name closes nothing here. For "Begin A", "End", "Begin B" the section A
        // is still open at the second Begin and is reported.
        if (!has)
            continue;
        if (!isOpen)
            return fail(name);
        if (strcasecmp(name.c_str(), open.c_str()) != 0)
            return fail(open);
        isOpen = false;
    }
    return isOpen ? fail(open) : 1;
}

// Returns the index of the key, ignoring case, or -1. Callers use it directly as a subscript, so
// they must test for a negative result.
int LiC_checkKeywords(sectionKey *keys, const char *word)
{
    if (keys == nullptr || word == nullptr)
        return -1;
    for (int i = 0; keys[i].key != nullptr; i++) {
        if (strcasecmp(keys[i].key, word) == 0)
            return i;
    }
    return -1;
}

int keyMatch(sectionKey *keys, const char *line, int exact)
{
    if (keys == nullptr)
        return 0;
    // Forgets the previous heading, since a leftover position would assign values to the wrong
    // keys.
    for (sectionKey *k = keys; k->key != nullptr; k++)
        k->position = -1;
    char *cursor = const_cast<char *>(line != nullptr ? line : "");
    int column = 0;
    for (const char *w; (w = getNextWord_(&cursor)) != nullptr; column++) {
        int i = LiC_checkKeywords(keys, w);
        // An unknown word or a key named twice rejects the heading. Positions set up to that point
        // stay, so mapValues must not be used after a 0.
        if (i < 0 || keys[i].position != -1)
            return 0;
        keys[i].position = column;
    }
    // With exact set, every key of the array needs a column; without it even an empty line
    // matches.
    if (exact != 0) {
        for (sectionKey *k = keys; k->key != nullptr; k++) {
            if (k->position == -1)
                return 0;
        }
    }
    return 1;
}

char *getNextValue(char **cursor)
{
    return getNextValueQ_(cursor, '(', ')');
}

// Frees the values of the previous row, so they must be heap copies or null. A caller that wants
// to keep one takes the pointer and sets the field to null.
int mapValues(sectionKey *keys, const char *line)
{
    return mapRow(keys, line, true, getNextValue);
}

// Values of the previous row are dropped without being freed; whoever took them over has to
// release them.
int mapValuesNoStrip(sectionKey *keys, const char *line)
{
    return mapRow(keys, line, false,
                  [](char **cursor) { return getNextValueQLong_(cursor, '(', ')'); });
}

// A repeated key replaces the earlier value, so the last one wins. When the copy fails the old
// value is already gone and the field is null.
int putValue(sectionKey *keys, const char *key, const char *value)
{
    int i = LiC_checkKeywords(keys, key);
    if (i < 0 || value == nullptr)
        return -1;
    free(keys[i].value);
    keys[i].value = strdup(strcmp(value, "-") == 0 ? "" : value);
    return keys[i].value != nullptr ? 0 : -1;
}

// firstLine is the first body line, already read by the caller, and is processed without a test
// for End. Faulty lines are logged, marked and skipped, and reading goes on to the End line.
int readHvalues(sectionKey *keys, char *firstLine, FILE *file, const char *fileName,
                int *lineNum, int exact, const char *section)
{
    static const char kName[] = "readHvalues";
    if (keys == nullptr || firstLine == nullptr)
        return -1;
    int ignored = 0;
    int *counter = lineNum != nullptr ? lineNum : &ignored;
    char *line = firstLine;
    do {
        Split s = splitFirst(line);
        // Without blanks around the "=" the first word of "KEY=value" is the entire text, so the
        // key is cut off at the "=". With blanks there is none in the word and it stays whole.
        std::string keyword = s.word.substr(0, s.word.find('='));
        const char *equals = strchr(line, '=');
        if (equals == nullptr) {
            vq_syslog(3,
                      confMsg(5402, "%s: %s(%d): missing '=' after keyword %s, section %s "
                                    "ignoring the line"),
                      kName, fileName, *counter, keyword.c_str(), section);
            setConfWarning();
        } else {
            // Copied out before the next line is read into the buffer that equals points into.
            std::string value = horizontalValue(equals);
            if (value.empty()) {
                vq_syslog(3,
                          confMsg(5403, "%s: %s(%d): null value after keyword %s, section "
                                        "%s ignoring the line"),
                          kName, fileName, *counter, keyword.c_str(), section);
                setConfWarning();
            } else if (putValue(keys, keyword.c_str(), value.c_str()) != 0) {
                vq_syslog(3,
                          confMsg(5404, "%s: %s(%d): bad keyword %s in section %s, ignoring "
                                        "the line"),
                          kName, fileName, *counter, keyword.c_str(), section);
                setConfWarning();
            }
        }
        if ((line = getNextLineC_(file, counter, 1)) == nullptr) {
            // The values gathered so far stay in keys on this path and remain for the caller to
            // release.
            kiv::logPrematureEof(kName, fileName, *counter, section);
            return -1;
        }
    } while (!isSectionEnd(line, fileName, counter, section));
    if (exact == 0)
        return 0;
    bool missing = false;
    // Goes through all keys before failing, so one run logs each missing keyword. A value already
    // present on entry satisfies the check too.
    for (sectionKey *k = keys; k->key != nullptr; k++) {
        if (k->value != nullptr)
            continue;
        vq_syslog(3,
                  confMsg(5405, "%s: %s(%d): required keyword %s is missing in section %s, "
                                "ignoring the section"),
                  kName, fileName, *counter, k->key, section);
        missing = true;
    }
    if (missing) {
        releaseValues(keys, true);
        return -1;
    }
    return 0;
}

// Compares with case, unlike the keyword search, so "Root" and "root" are two different names.
// Null entries are skipped.
int isInlist(char **names, const char *name, int count)
{
    if (names == nullptr || name == nullptr)
        return 0;
    for (int i = 0; i < count; i++) {
        if (names[i] != nullptr && strcmp(names[i], name) == 0)
            return 1;
    }
    return 0;
}

int putInLists(const char *name, adminList *list, int *capacity, const char *context)
{
    static const char kName[] = "putInLists";
    if (name == nullptr || list == nullptr || capacity == nullptr)
        return -1;
    // A name unknown on this host is still added, with -1 for both ids; it is logged only when
    // LC_TRACE is on.
    struct passwd *pw = getpwqrmuser_(name);
    if (pw == nullptr && (logclass & kiv::baselc::LC_TRACE) != 0)
        vq_syslog(7, confMsg(5410, "%s: <%s> is not a valid user on this host"), kName, name);
    if (isInlist(list->names, name, list->count)) {
        vq_syslog(4, confMsg(5411, "%s: Duplicate user name <%s> %s; ignored"), kName, name,
                  context);
        return 0;
    }
    int uid = pw != nullptr ? static_cast<int>(pw->pw_uid) : -1;
    int gid = pw != nullptr ? static_cast<int>(pw->pw_gid) : -1;
    // Each array keeps the pointer realloc gave it, so that a failure part-way
    // releases every block exactly once.
    auto grow = [&](int wanted) {
        // Enlarges the three arrays in turn; a null p makes the remaining steps fall through to
        // the common failure path.
        size_t n = static_cast<size_t>(wanted);
        void *p;
        if ((p = realloc(list->uids, n * sizeof(int))) != nullptr)
            list->uids = static_cast<int *>(p);
        if (p != nullptr && (p = realloc(list->gids, n * sizeof(int))) != nullptr)
            list->gids = static_cast<int *>(p);
        if (p != nullptr && (p = realloc(list->names, n * sizeof(char *))) != nullptr)
            list->names = static_cast<char **>(p);
        if (p != nullptr) {
            *capacity = wanted;
            return true;
        }
        vq_syslog(3, genericMsg(2, kiv::kFailedCallText), kName, "realloc");
        // On failure the whole list is released and left empty, not just the new entry. *capacity
        // keeps its old number, which is why the check before storing also looks for a null names
        // array.
        for (int i = 0; i < list->count; i++)
            free(list->names[i]);
        free(list->uids);
        free(list->gids);
        free(list->names);
        *list = adminList{0, nullptr, nullptr, nullptr};
        vqerrno = 23;
        return false;
    };
    // Arrays handed in without room are given some first.
    if ((*capacity <= list->count || list->names == nullptr) &&
        !grow(*capacity > list->count ? *capacity : (list->count + 1) * 2))
        return -1;
    char *copy = strdup(name);
    // Unlike a failed growth, this leaves the list and its entries as they were.
    if (copy == nullptr) {
        vq_syslog(3, genericMsg(2, kiv::kFailedCallText), kName, "malloc");
        vqerrno = 23;
        return -1;
    }
    // The three arrays share one index, and the count goes up only after all three slots are
    // filled.
    list->uids[list->count] = uid;
    list->gids[list->count] = gid;
    list->names[list->count] = copy;
    list->count++;
    // Room is made ahead, so a successful call leaves at least one free slot. Starting from
    // nothing, the first name gets capacity 2 and the second raises it to 4. A failure here loses
    // the name just added along with all the others.
    if (list->count >= *capacity && !grow(*capacity * 2))
        return -1;
    return 0;
}

}

namespace kiv {

// Releases the values and sets them to null, so a second call does no harm. The column positions
// stay as they are.
void releaseKeyValues(sectionKey *keys)
{
    if (keys != nullptr)
        releaseValues(keys, true);
}

}  // namespace kiv
