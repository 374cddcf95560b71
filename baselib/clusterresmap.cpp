// The ResourceMap section and the shared-resource instances of the cluster record:
// location lists, the "!" form, the negative host notation, and the mapping of the
// predefined extended resources to their default location.
#include <sys/time.h>
#include <sys/times.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/clusterconf.h"
#include "baselib/confmsg.h"
#include "baselib/confwords.h"
#include "baselib/numtext.h"
#include "baselib/os/profiler.h"
#include "baselib/params.h"
#include "baselib/restable.h"
#include "baselib/sharedconf.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"

namespace kiv::cluster {

namespace {

namespace sh = kiv::shared;

// The value buffer of the location parser holds this many characters.
constexpr size_t kMaxValue = 255;


// The words of the text as new copies: their number, or -1 when there is none or
// memory ran out.
int parseHostList(const char *text, char ***out)
{
    *out = nullptr;
    // The scan runs over a private copy, so the caller's text stays whole for the message it
    // prints when the list is refused.
    std::string copy = text;
    std::vector<std::string> words;
    char *cursor = copy.data();
    // Each word is copied before the next call, so nothing here depends on how long a returned
    // pointer stays valid, and the number of words is known before the array is allocated.
    for (const char *w; (w = getNextWord_(&cursor)) != nullptr;)
        words.emplace_back(w);
    // A list without words counts as a failure, so a caller gets no array of zero entries. In
    // addResourceMap the instance "5@[]" therefore ends in message 5208.
    if (words.empty())
        return -1;
    auto **names = static_cast<char **>(calloc(words.size(), sizeof(char *)));
    if (names == nullptr) {
        logFailed("parseHostList", "malloc");
        return -1;
    }
    for (size_t i = 0; i < words.size(); i++) {
        if ((names[i] = strdup(words[i].c_str())) == nullptr) {
            logFailed("parseHostList", "malloc");
            freeSA_(names, static_cast<int>(i));
            return -1;
        }
    }
    *out = names;
    return static_cast<int>(words.size());
}

// Appends one instance to res and stores its own copies of the value and of the host names, so the
// caller goes on owning hosts. The count in res rises only after the last copy has worked: a
// failed call returns -1 and leaves the new slot beyond nInstances, where the next call fills it
// again.
int addHostInstance(sharedResource *res, int nHosts, char **hosts, const char *value)
{
    static const char kFn[] = "addHostInstance";
    if (nHosts < 1 || hosts == nullptr)
        return -1;
    // The result goes into a separate pointer because a failed realloc leaves the old array in
    // place, and res must still point to it.
    void *grown = realloc(res->instances, (res->nInstances + 1) * sizeof(resourceInstance));
    if (grown == nullptr) {
        logFailed(kFn, "myrealloc");
        return -1;
    }
    // After a successful realloc the old address is no longer valid, so the new one is stored
    // before any later step can return with an error.
    res->instances = static_cast<resourceInstance *>(grown);
    resourceInstance *inst = &res->instances[res->nInstances];
    *inst = resourceInstance{};
    if ((inst->value = putstr_(value)) == nullptr) {
        logFailed(kFn, "putstr_");
        return -1;
    }
    // The size in bytes serves only the error message; calloc gets the two factors separately.
    size_t size = static_cast<size_t>(nHosts) * sizeof(char *);
    inst->hostList = static_cast<char **>(calloc(static_cast<size_t>(nHosts), sizeof(char *)));
    if (inst->hostList == nullptr) {
        vq_syslog(3, genericMsg(9, "%s: %s(%d) failed, %m."), kFn, "malloc",
                  static_cast<int>(size));
        free(inst->value);
        return -1;
    }
    for (int i = 0; i < nHosts; i++) {
        if ((inst->hostList[i] = putstr_(hosts[i])) == nullptr) {
            logFailed(kFn, "putstr_");
            freeSA_(inst->hostList, i);
            free(inst->value);
            return -1;
        }
    }
    // These two assignments come last, since they make the finished instance visible.
    inst->nHosts = nHosts;
    res->nInstances++;
    return 0;
}

// Appends a resource with its first instance to cConf->shareRes and returns its entry, or null on
// failure. The pointer leads into the array itself, so the next successful addResource may move
// the entry and make the pointer stale. The instances hang on a separate block and survive such a
// move.
sharedResource *addResource(const char *name, int nHosts, char **hosts, const char *value)
{
    static const char kFn[] = "addHostResource";
    if (name == nullptr || hosts == nullptr)
        return nullptr;
    void *grown = realloc(cConf->shareRes, (cConf->numShareRes + 1) * sizeof(sharedResource));
    if (grown == nullptr) {
        logFailed(kFn, "myrealloc");
        return nullptr;
    }
    // The new address is stored at once, as the old block may be gone even when a later step
    // fails.
    cConf->shareRes = static_cast<sharedResource *>(grown);
    sharedResource *res = &cConf->shareRes[cConf->numShareRes];
    *res = sharedResource{};
    if ((res->resourceName = strdup(name)) == nullptr) {
        logFailed(kFn, "malloc");
        return nullptr;
    }
    // A resource does not enter the list without an instance. On failure the name is released and
    // numShareRes stays as it was, so the slot is used again by the next call.
    if (addHostInstance(res, nHosts, hosts, value) < 0) {
        free(res->resourceName);
        res->resourceName = nullptr;
        return nullptr;
    }
    cConf->numShareRes++;
    return res;
}

// The hosts of the list not excluded by "~name" words after the leading word all,
// joined by single blanks into *result: their number, or -1 on a syntax error.
int resolveBaseNegHosts(const char *inside, std::string *result, int nHosts, char **hosts,
                        std::vector<std::string> *excluded)
{
    std::string copy = inside;
    // The caller's text is left alone; the words are taken from the copy.
    char *cursor = copy.data();
    const char *w = getNextWord_(&cursor);
    // The leading word must be exactly "all", because the exclusions are taken from the complete
    // host list. convertNegNotation_ removes anything in front of it for this reason.
    if (w == nullptr || strcmp(w, "all") != 0)
        return -1;
    while ((w = getNextWord_(&cursor)) != nullptr) {
        // Words without "~" add nothing, as "all" already covers the hosts of the list.
        if (w[0] != '~')
            continue;
        // The name must begin with a letter or a digit, so a bare "~" and "~~a" are syntax errors.
        if (!isalnum(static_cast<unsigned char>(w[1])))
            return -1;
        excluded->emplace_back(w + 1);
    }
    int left = 0;
    result->clear();
    // With the hosts a, b and c and the text "all ~b", b is dropped, *result becomes "a c" and 2
    // is returned. When nothing is left, the result is an empty text and 0, which is not an error
    // here.
    for (int i = 0; i < nHosts; i++) {
        if (hosts[i] == nullptr)
            continue;
        bool drop = false;
        // equalHost_ decides whether two names mean the same host, so this is not a plain text
        // comparison.
        for (const std::string &e : *excluded)
            drop = drop || equalHost_(hosts[i], e.c_str()) != 0;
        // The excluded name is freed in the caller's own array and its slot set to null. The
        // caller may still pass the array with its full count to freeSA_, because free ignores
        // null.
        if (drop) {
            free(hosts[i]);
            hosts[i] = nullptr;
            continue;
        }
        if (left++ > 0)
            *result += ' ';
        *result += hosts[i];
    }
    return left;
}

// Moves the resource from the global to the shared kind: one flag is cleared, the other set, and
// the remaining flags are kept. A name that is not in the table changes nothing.
void markShared(const char *name)
{
    int i = resNameDefined(name);
    if (i < 0)
        return;
    sharedInfo.resTable[i].flags &= ~sh::kResGlobal;
    sharedInfo.resTable[i].flags |= sh::kResShared;
}

long micros(const struct timeval &tv)
{
    // The seconds are widened to long before the multiplication, so the product is formed in long:
    // 2 s and 500000 us give 2500000.
    return static_cast<long>(tv.tv_sec) * 1000000L + static_cast<long>(tv.tv_usec);
}

// addResourceMap for a built-in row, timed when the profiler or the timing level
// asks for it.
int timedAddResourceMap(const char *name, char *location)
{
    // Being static, the variable has one fixed address, which both profiler calls receive for this
    // place in the code.
    static int site = 0;
    bool profile = funcProfile_trackTime(1) != 0;
    // clockticks is a divisor below, so without a positive value the row is added untimed. The
    // same happens when neither the profiler nor a timing level above 1 wants the figures.
    if (clockticks <= 0 || (!profile && timinglevel <= 1))
        return addResourceMap(name, location, "built-in", 0);
    struct timeval before, after;
    struct tms cpuBefore, cpuAfter;
    if (profile)
        funcProfile_enterFunc(&site);
    gettimeofday(&before, nullptr);
    times(&cpuBefore);
    int rc = addResourceMap(name, location, "built-in", 0);
    gettimeofday(&after, nullptr);
    times(&cpuAfter);
    long real = micros(after) - micros(before);
    // Multiplying before dividing keeps the fractions of a second: 3 ticks at 100 ticks per second
    // give 30000 us.
    long user = static_cast<long>(cpuAfter.tms_utime - cpuBefore.tms_utime) * 1000000L / clockticks;
    long sys = static_cast<long>(cpuAfter.tms_stime - cpuBefore.tms_stime) * 1000000L / clockticks;
    if (profile)
        funcProfile_leaveFunc(&site, "addResourceMap", real, user, sys);
    // The figures are in microseconds, so dividing by 1000.0 gives milliseconds with decimals.
    if (timinglevel > 1)
        vq_syslog(6, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1, "addResourceMap",
                  real / 1000.0, user / 1000.0, sys / 1000.0);
    return rc;
}

}  // namespace

// Reads a location such as "5@[hostA hostB] 2@[hostC]" and stores one shared resource with two
// instances: value 5 on two hosts, value 2 on one. Most bad instances are reported and skipped,
// and the row goes on behind their "]". The result is 0 when the loop reaches the end with at
// least one instance stored. The text is cut in place, so location must be writable and is not
// usable as a whole afterwards.
int addResourceMap(const char *name, char *location, const char *fileName, int lineNum)
{
    static const char kFn[] = "addResourceMap";
    if (name == nullptr || location == nullptr) {
        vq_syslog(3, confMsg(5203, "%s: %s(%d): Resource name <%s> location <%s>"), kFn,
                  fileName, lineNum, name != nullptr ? name : "NULL",
                  location != nullptr ? location : "NULL");
        return -1;
    }
    // The location "!" stands alone: it makes a single instance with an empty value and "!" as its
    // one host. It is settled before the name is looked up and before any bracket is expected.
    if (strcmp(location, "!") == 0) {
        // addResource takes writable strings, so the text is put into an array instead of being
        // passed as a literal.
        char bang[] = "!";
        char *hosts[] = {bang};
        if (addResource(name, 1, hosts, "") == nullptr) {
            vq_syslog(3, confMsg(5209, "%s: %s(%d): %s() failed; ignoring the instance <%s>"),
                      kFn, fileName, lineNum, "addResource", "!");
            return -1;
        }
        return 0;
    }
    int index = resNameDefined(name);
    if (index < 0) {
        vq_syslog(3, confMsg(5199, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line"),
                  kFn, fileName, lineNum, name);
        return -1;
    }
    // A dynamic resource has no value in its instances, a static one must have it; both rules are
    // applied further down.
    bool dynamic = (sharedInfo.resTable[index].flags & sh::kResDynamic) != 0;
    // Only the totals are compared. A text such as "a@][" passes with one of each, and the loop
    // below has to deal with the wrong order itself.
    int opens = 0, closes = 0;
    for (const char *c = location; *c != '\0'; c++) {
        opens += *c == '[';
        closes += *c == ']';
    }
    if (opens != closes) {
        vq_syslog(3, confMsg(5204, "%s: %s(%d): number of '[' is not match that of ']' in <%s> "
                                   "for resource <%s>; ignoring"),
                  kFn, fileName, lineNum, location, name);
        return -1;
    }
    // A copy for the messages that show the whole location after the parse cut it.
    std::string whole = location;
    // Stays null until an instance has been stored; later ones are appended to the same entry. The
    // pointer remains valid through the loop because addResource is called only while it is null.
    sharedResource *entry = nullptr;
    char *p = location;
    while (*p != '\0') {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        // Kept at the beginning of the instance so that the messages can show it from there.
        char *start = p;
        std::string value;
        bool malformed = false;
        // Text in front of the bracket is the value, which ends at "@" or at a blank. A piece that
        // begins with "@" skips this block: its "@" is reported below as a bad character, and the
        // bracket is then read with an empty value.
        if (*p != '[' && *p != '@') {
            char *v = p;
            while (*p != '\0' && *p != '@' && *p != ' ')
                p++;
            value.assign(v, static_cast<size_t>(p - v));
            // One blank is accepted between the value and "@", so "5 @[hostA]" reads like
            // "5@[hostA]".
            if (*p == ' ')
                p++;
            // The error is only noted here. The report waits until the closing bracket is known,
            // so that it can show the whole instance and parsing can resume behind it. In "a
            // b@[h]" the value is "a" and the next character is b, not "@".
            if (*p != '@')
                malformed = true;
            // Steps over the separator, but not over the end of the text, where the loops would
            // run on into foreign memory.
            if (*p != '\0')
                p++;
        }
        if (*p == ' ')
            p++;
        // One stray character is reported and stepped over; if no bracket follows it, the next
        // check gives up the instance.
        if (*p != '[' && *p != '\0') {
            vq_syslog(3, confMsg(5205, "%s: %s(%d): Bad character <%c> in instance; ignoring"),
                      kFn, fileName, lineNum, *p);
            p++;
        }
        if (*p == ' ')
            p++;
        // Without an opening bracket, parsing resumes behind the next "]". If there is none, no
        // further instance can be found and the row ends.
        if (*p != '[') {
            vq_syslog(3, confMsg(5211, "%s: %s(%d): No <[>  for instance in <%s>; ignoring"), kFn,
                      fileName, lineNum, whole.c_str());
            char *close = strchr(p, ']');
            if (close == nullptr)
                return -1;
            p = close + 1;
            continue;
        }
        char *list = p + 1;
        char *close = strchr(list, ']');
        // Equal bracket totals do not guarantee a "]" from here on: in "a@][" the only one lies in
        // front of the "[". A value of more than kMaxValue characters is refused too, but then the
        // rest of the row is still read.
        if (close == nullptr || value.size() > kMaxValue) {
            vq_syslog(3, confMsg(5206, "%s: %s(%d): Bad format for instance <%s>; ignoring the "
                                       "instance"),
                      kFn, fileName, lineNum, start);
            if (close == nullptr)
                return -1;
            p = close + 1;
            continue;
        }
        if (malformed) {
            // The text has not been cut at the bracket yet, so the instance is copied out to show
            // it without the rest of the row.
            std::string inst(start, static_cast<size_t>(close + 1 - start));
            vq_syslog(3, confMsg(5207, "%s: %s(%d): Bad format for instance <%s>; ignoringthe "
                                       "instance"),
                      kFn, fileName, lineNum, inst.c_str());
            p = close + 1;
            continue;
        }
        *close = '\0';
        // The closing bracket has just been overwritten with a terminator, which ends both list
        // and start there. The messages below therefore add "]" themselves.
        p = close + 1;
        if (!dynamic && value.empty()) {
            vq_syslog(3, confMsg(5276, "%s: %s(%d): Value must be defined for static resource; "
                                       "ignoring resource <%s>, instance <%s%s>"),
                      kFn, fileName, lineNum, name, start, "]");
            continue;
        }
        // Only the value is dropped: for a dynamic resource "3@[hostA]" is still stored, with an
        // empty value.
        if (dynamic && !value.empty()) {
            vq_syslog(3, confMsg(5277, "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, "
                                       "instance <%s%s>"),
                      kFn, fileName, lineNum, value.c_str(), name, start, "]");
            value.clear();
        }
        char **hosts = nullptr;
        int nHosts = parseHostList(list, &hosts);
        if (nHosts < 0) {
            vq_syslog(3, confMsg(5208, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>"),
                      kFn, fileName, lineNum, "parseHostList", list, start, "]");
            continue;
        }
        // The first usable instance creates the entry. If that fails, entry stays null and the
        // next instance of the row tries again.
        if (entry == nullptr) {
            if ((entry = addResource(name, nHosts, hosts, value.c_str())) == nullptr)
                vq_syslog(3, confMsg(5209, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>"),
                          kFn, fileName, lineNum, "addResource", start, "]");
        } else if (addHostInstance(entry, nHosts, hosts, value.c_str()) < 0) {
            vq_syslog(3, confMsg(5210, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>"),
                      kFn, fileName, lineNum, "addHostInstance", start, "]");
        }
        // The entry holds its own copies, so the parsed list is released whether or not the
        // instance was stored.
        freeSA_(hosts, nHosts);
    }
    // A row that made no instance maps nothing.
    return entry != nullptr ? 0 : -1;
}

// Checks one row of the section and adds it. Returns 0 when it was added, 1 when it was reported
// and ignored, and -1 when memory for the host names ran out. The values in keys are released on
// each of these paths, so the caller must not use them afterwards.
int checkAndAddResourceMap(sectionKey *keys, const char *fileName, int *lineNum)
{
    static const char kFn[] = "checkAndAddResourceMap()";
    int line = *lineNum;
    const char *name = keys[0].value != nullptr ? keys[0].value : "";
    // Points at the slot and not at the text, because convertNegNotation_ frees the old text and
    // puts a new one into the slot.
    char **location = &keys[1].value;
    int result = 0;
    if (sh::vq_isBuiltInExtRes(name)) {
        vq_syslog(4, "%s: %s(%d): Resource <%s> is already specified as a predefined external "
                     "resource in qrm.conf or kiv.conf with the parameter "
                     "KIV_PREDEFINED_RESOURCES; ignoring resource <%s> as a shared resource",
                  kFn, fileName, line, name, name);
        // A positive result lets doResourceMap go on with the next row; only a negative one stops
        // the section.
        result = 1;
    } else if (int index = resNameDefined(name); index < 0) {
        vq_syslog(3, confMsg(5199, "%s: %s(%d): Resource name <%s> is not defined; ignoring line"),
                  kFn, fileName, line, name);
        result = 1;
    } else if ((sharedInfo.resTable[index].flags & sh::kResBuiltIn) != 0) {
        vq_syslog(3, confMsg(5296, "%s: %s(%d): Built-in resource %s can't be redefined as "
                                   "shared resource here. Ignoring line"),
                  kFn, fileName, line, name);
        result = 1;
    } else if (*location == nullptr || (*location)[0] == '\0') {
        vq_syslog(3, confMsg(5201, "%s: %s(%d): No LOCATION specified for resource <%s>; "
                                   "ignoring the line"),
                  kFn, fileName, line, name);
        result = 1;
    } else {
        // The host names are needed only for a location like "[all ~hostB]". A plain list, or
        // "all" without an exclusion, goes on unchanged.
        if (strstr(*location, "all ") != nullptr && strchr(*location, '~') != nullptr) {
            int n = cConf->numHosts;
            // calloc may return null for zero elements, which would look like exhausted memory, so
            // at least one slot is requested.
            auto **names = static_cast<char **>(calloc(n > 0 ? n : 1, sizeof(char *)));
            bool ok = names != nullptr;
            // The loop stops at the first failed copy. The slots behind it are still null from
            // calloc, so freeSA_ can be given the full count.
            for (int i = 0; ok && i < n; i++)
                ok = (names[i] = strdup(cConf->hosts[i].hostName)) != nullptr;
            if (!ok) {
                logFailed("doresourcemap", "malloc");
                freeSA_(names, n);
                freekeyval(keys);
                return -1;
            }
            // The two null arguments say that the list of excluded names is not wanted.
            int left = convertNegNotation_(location, n, names, nullptr, nullptr);
            // Neither case ends the row here. With 0 the bracket now holds an empty list, from
            // which addResourceMap makes no instance; with a negative result the location is still
            // the old text.
            if (left == 0)
                vq_syslog(4, confMsg(5397, "%s: %s(%d): convertNegNotation_: all the hosts are to "
                                           "be excluded %s !"),
                          kFn, fileName, line, *location);
            else if (left < 0)
                vq_syslog(4, confMsg(5398, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'"),
                          kFn, fileName, line, *location);
            freeSA_(names, n);
        }
        // Must come after the conversion, since this call cuts the location apart.
        if (addResourceMap(name, *location, fileName, line) < 0) {
            vq_syslog(3, confMsg(5200, "%s: %s(%d): addResourceMap() failed for resource <%s>; "
                                       "ignoring line"),
                      kFn, fileName, line, name);
            result = 1;
        } else {
            // The flags change only once an instance is stored, so a refused row leaves the
            // resource as it was.
            markShared(name);
        }
    }
    freekeyval(keys);
    return result;
}

// Reads the section body: first the keyword line, then rows until nextRow finds no more. An
// ignored row does not change the result 0; an empty section, a bad keyword line or exhausted
// memory gives -1.
int doResourceMap(FILE *file, const char *fileName, int *lineNum)
{
    static const char kFn[] = "doResourceMap";
    // The entry with the null name ends the table.
    sectionKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1},
                         {nullptr, nullptr, -1}};
    char *line = nextBodyLine(file, lineNum);
    if (line == nullptr) {
        logPrematureEof(kFn, fileName, *lineNum, "resourceMap");
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, "resourceMap")) {
        vq_syslog(4, confMsg(5109, "%s: %s(%d): Empty resourceMap, no keywords or resources "
                                   "defined."),
                  kFn, fileName, *lineNum);
        return -1;
    }
    if (strchr(line, '=') != nullptr) {
        vq_syslog(3, genericMsg(40, kiv::kHorizontalText), kFn, fileName, *lineNum, "resource");
        return -1;
    }
    if (!keyMatch(keys, line, 1)) {
        vq_syslog(3, confMsg(5197, "%s: %s(%d): keyword line format error for section resource, "
                                   "ignoring section"),
                  kFn, fileName, *lineNum);
        // Reads past the rest of the section, so that its rows are not taken for something else by
        // the next reader.
        doSkipSection(file, lineNum, fileName, "resourceMap");
        return -1;
    }
    while (nextRow(file, fileName, lineNum, kFn, "resourceMap", keys, 5198,
                   "%s: %s(%d): values do not match keys for resourceMap section, ignoring line")) {
        if (checkAndAddResourceMap(keys, fileName, lineNum) < 0)
            return -1;
    }
    return 0;
}

// Adds the configured rows of sh::builtInMap, which ends at a null name, without a file or a
// keyword line. The resource names must already be in the resource table, as unknown ones are
// skipped.
void vq_addBuiltInExtResourceMap()
{
    static const char kFn[] = "vq_addBuiltInExtResourceMap";
    for (const sh::ExtResMap *m = sh::builtInMap; m->name != nullptr; m++) {
        if (m->configured == 0 || m->location == nullptr)
            continue;
        std::string name = m->name;
        // addResourceMap writes into the location, so it gets a copy and the table keeps its text.
        std::string location = m->location;
        if (resNameDefined(name.c_str()) < 0) {
            vq_syslog(4, "%s: no built-in resource <%s> defined in resource list", kFn,
                      name.c_str());
            continue;
        }
        if (timedAddResourceMap(name.c_str(), location.data()) < 0) {
            vq_syslog(4, "%s: addResourceMap() failed for built-in resource <%s>", kFn,
                      name.c_str());
            // Unlike an unknown name, a failed row ends the whole run, and the rows behind it are
            // not added.
            return;
        }
        markShared(name.c_str());
    }
}

}  // namespace kiv::cluster

extern "C" {

// Frees the strings and then the array. Null entries are allowed, as left by an exclusion or a
// partly filled array. A null array or a count below 1 returns at once.
char **freeSA_(char **array, int count)
{
    if (array == nullptr || count <= 0)
        return nullptr;
    for (int i = 0; i < count; i++)
        free(array[i]);
    free(array);
    return nullptr;
}

// Replaces the first bracket with "all " by the hosts that remain: with a, b and c, "2@[all ~b]"
// becomes "2@[a c]" and 2 is returned. On -1 *location is unchanged. *location must come from
// malloc, as it is freed here, and excluded entries of hosts are freed and set to null. A caller
// that passes excluded must pass nExcluded as well.
int convertNegNotation_(char **location, int nHosts, char **hosts, char ***excluded,
                        int *nExcluded)
{
    // The outputs are cleared first, so they are defined on the early error returns too.
    if (excluded != nullptr)
        *excluded = nullptr;
    if (nExcluded != nullptr)
        *nExcluded = 0;
    if (location == nullptr || *location == nullptr)
        return -1;
    std::string text = *location;
    size_t all = text.find("all ");
    if (all == std::string::npos)
        return -1;
    // Looks back for the bracket that encloses "all ". Words between the two are erased, because
    // resolveBaseNegHosts wants "all" first: "[x all ~b]" becomes "[all ~b]".
    size_t open = text.rfind('[', all);
    if (open == std::string::npos)
        open = 0;
    else if (open + 1 < all)
        text.erase(open + 1, all - open - 1);
    size_t close = text.find(']', open);
    if (close == std::string::npos)
        return -1;
    if ((logclass & kiv::baselc::LC_EXEC) != 0)
        vq_syslog(7, "convertNegNotation_: the original string is '%s'", *location);
    std::string bracketed = text.substr(open);
    char *cursor = bracketed.data();
    const char *inside = getNextValueQ_(&cursor, '[', ']');
    if (inside == nullptr)
        return -1;
    std::string list;
    std::vector<std::string> names;
    int left = kiv::cluster::resolveBaseNegHosts(inside, &list, nHosts, hosts, &names);
    if (left < 0)
        return -1;
    // The tail starts at the "]" itself, so the bracket is closed again and later instances are
    // kept as they are.
    std::string rebuilt = text.substr(0, open) + "[" + list + text.substr(close);
    char *replaced = strdup(rebuilt.c_str());
    char **out = nullptr;
    // The array is built only when it is asked for and something was excluded; otherwise *excluded
    // stays null and the count 0.
    if (replaced != nullptr && excluded != nullptr && !names.empty()) {
        out = static_cast<char **>(calloc(names.size(), sizeof(char *)));
        for (size_t i = 0; out != nullptr && i < names.size(); i++) {
            if ((out[i] = strdup(names[i].c_str())) == nullptr) {
                freeSA_(out, static_cast<int>(i));
                out = nullptr;
            }
        }
        // Without the list of names the new location is given up too, so the caller gets both
        // results or neither.
        if (out == nullptr) {
            free(replaced);
            replaced = nullptr;
        }
    }
    if (replaced == nullptr) {
        vqerrno = 23;
        vq_syslog(3, kiv::genericMsg(2, kiv::kFailedCallText), "convertNegNotation_", "malloc");
        return -1;
    }
    // The old text goes only now that nothing can fail any more.
    free(*location);
    *location = replaced;
    if (excluded != nullptr) {
        *excluded = out;
        *nExcluded = static_cast<int>(names.size());
    }
    return left;
}

}
