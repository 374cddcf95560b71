// The master candidate array and the questions about it.
#include "baselib/mastercand.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/confwords.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "nameservice/hostcache.h"
#include "nameservice/hostfile.h"
#include "nameservice/lookup.h"

namespace {
// A non-null pointer also marks the build as done, whether it succeeded or not.
char **candidates = nullptr;
int arraySize = 0;
// Slots filled from the front, at most arraySize; words that were dropped leave null slots at the
// end.
int candidateCount = 0;
int thisHostIsCandidate = 0;
// Set when the one build found no usable candidate: later calls fail again.
bool buildFailed = false;

// The configured master list with its double quotes turned into blanks, in place.
char *masterList()
{
    char *list = genParams_[kivEnabled ? kiv::gp::KIV_MASTER_LIST : kiv::gp::QRM_MASTER_LIST].value;
    if (list != nullptr) {
        for (char *p = list; *p != '\0'; p++) {
            if (*p == '"')
                *p = ' ';
        }
    }
    return list;
}

// The official name of a word of the list, or "" when it is dropped.
std::string officialName(const char *word)
{
    if (equalHost_(word, "localhost"))
        return "";
    struct addrinfo *ai = ns_getAddrinfoByName_(word);
    if (ai == nullptr)
        return "";
    // The name is copied out before the address list that owns it is freed; without a canonical
    // name the configured word stands.
    std::string name = ai->ai_canonname != nullptr ? ai->ai_canonname : word;
    ns_freeaddrinfo(ai);
    return name;
}
}  // namespace

namespace kiv::base {

void setIsMasterCandidate(int flag)
{
    thisHostIsCandidate = flag != 0 ? 1 : 0;
}

void resetMasterCandidates()
{
    // Pointers handed out earlier by getMasterCandidateList or getMasterCandidateNameByNo_ are
    // invalid after this.
    for (int i = 0; i < arraySize; i++)
        std::free(candidates[i]);
    std::free(candidates);
    candidates = nullptr;
    arraySize = candidateCount = thisHostIsCandidate = 0;
    buildFailed = false;
}

}  // namespace kiv::base

extern "C" {

int initMasterList_(void)
{
    if (candidates != nullptr) {
        if (!buildFailed)
            return 0;
        vqerrno = 10;
        return -1;
    }
    char *list = masterList();
    // Without a configured list this host counts as a candidate. The array stays null, so the next
    // call looks at the configuration again.
    if (list == nullptr) {
        thisHostIsCandidate = 1;
        return 0;
    }
    std::string copy = list;
    int words = 0;
    char *cursor = copy.data();
    while (getNextWord_(&cursor) != nullptr)
        words++;
    // The extra slot keeps a null after the last name, and makes the array non-null even for a
    // list without words, which then fails below as a build with no candidate.
    candidates = static_cast<char **>(std::calloc(static_cast<size_t>(words) + 1, sizeof(char *)));
    if (candidates == nullptr) {
        vqerrno = 23;
        return -1;
    }
    arraySize = words;
    candidateCount = 0;
    copy = list;
    cursor = copy.data();
    for (char *w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor)) {
        std::string name = officialName(w);
        // The duplicate test sees the names kept so far, because candidateCount grows with each
        // one. Two words with the same official name thus take one position, and a dropped word
        // does not fail the build.
        if (name.empty() || isAMasterCandidate(name.c_str())) {
            vqerrno = 15;
            continue;
        }
        char *kept = strdup(name.c_str());
        if (kept == nullptr) {
            vqerrno = 23;
            continue;
        }
        candidates[candidateCount++] = kept;
    }
    const char *me = vq_getmyhostname2();
    if (candidateCount == 0 || me == nullptr) {
        buildFailed = true;
        vqerrno = 10;
        return -1;
    }
    thisHostIsCandidate = isAMasterCandidate(me);
    return 0;
}

int getMasterCandidateNoByName_(const char *host)
{
    if (host == nullptr)
        return -1;
    // Slots emptied by freeupMasterCandidate_ are passed over, so the result is the position in
    // the array, not a rank among the remaining names.
    for (int i = 0; i < candidateCount; i++) {
        if (candidates[i] != nullptr && equalHost_(candidates[i], host))
            return i;
    }
    return -1;
}

int isAMasterCandidate(const char *host)
{
    return getMasterCandidateNoByName_(host) >= 0 ? 1 : 0;
}

const char *getMasterCandidateNameByNo_(int position)
{
    if (position < 0 || position >= candidateCount)
        return nullptr;
    // Null for a position that has been freed, though it is still within the count.
    return candidates[position];
}

int getNumMasterCandidates_(void)
{
    return candidateCount;
}

int getIsMasterCandidate_(void)
{
    return thisHostIsCandidate;
}

// Hands out the module's own array, not a copy; the caller must not free it.
int getMasterCandidateList(char ***list)
{
    if (list == nullptr)
        return 0;
    *list = candidateCount >= 1 ? candidates : nullptr;
    return candidateCount;
}

void freeupMasterCandidate_(int position)
{
    if (position < 0 || position >= arraySize)
        return;
    // The count and the other positions stay unchanged, so numbers already given out still name
    // the same hosts.
    std::free(candidates[position]);
    candidates[position] = nullptr;
}

// Reads the configured list rather than the built array, so it needs no initMasterList_ and looks
// at the first word even if the build dropped it.
int isFirstMaster(const char *host)
{
    char *list = masterList();
    if (list == nullptr || host == nullptr)
        return 0;
    std::string copy = list;
    char *cursor = copy.data();
    const char *first = getNextWord_(&cursor);
    return first != nullptr && equalHost_(first, host) ? 1 : 0;
}

}
