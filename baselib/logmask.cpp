/*
 * Translates the base log's settings between configuration words and numbers. parseLogLevel and
 * convertInt2StrLogMask search one level table in opposite directions, and getLogMask builds on
 * the first to give a mask, falling back to a default. Class words are read by getLogClass_
 * through one table into a bit mask and a flag array, and written by putLogClass through a second,
 * shorter table, so a class that only has a flag is not written back. The functions that write
 * text share a helper that frees the old heap text and stores a copy.
 */
#include "baselib/logmask.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "baselib/confwords.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostdump.h"

namespace {

namespace lc = kiv::baselc;

struct Level {
    const char *name;
    int level;
};

// Searched in this order.
constexpr Level kMasks[] = {
    {"LOG_ALERT", 1},   {"LOG_EMERG", 0},  {"LOG_ERR", 3},        {"LOG_CRIT", 2},
    {"LOG_WARNING", 4}, {"LOG_NOTICE", 5}, {"LOG_INFO", 6},       {"LOG_DEBUG", 7},
    {"LOG_DEBUG1", 8},  {"LOG_DEBUG2", 9}, {"LOG_DEBUG3", 10},
};

// One class word sets two things: bit is added to logclass, flag is the index set to '1' in
// logclassArray. A word whose bit is 0 leaves the mask alone and shows in the array only.
struct ClassWord {
    const char *word;   // null for the words that only exist as "LC2_"
    const char *word2;
    int bit;
    int flag;
};

// Flags must stay below 1024, the number of bytes getLogClass_ clears. LC2_DOCKER and
// LC2_CONTAINER share flag 74, so the array cannot tell which of them was configured.
constexpr ClassWord kClassWords[] = {
    {"LC_SCHED", "LC2_SCHED", lc::LC_SCHED, 1},
    {"LC_PEND", "LC2_PEND", lc::LC_PEND, 22},
    {"LC_JLIMIT", "LC2_JLIMIT", lc::LC_JLIMIT, 19},
    {"LC_FAIR", "LC2_FAIR", lc::LC_FAIR, 20},
    {"LC_PREEMPT", "LC2_PREEMPT", lc::LC_PREEMPT, 21},
    {"LC_EXEC", "LC2_EXEC", lc::LC_EXEC, 2},
    {"LC_TRACE", "LC2_TRACE", lc::LC_TRACE, 3},
    {"LC_COMM", "LC2_COMM", lc::LC_COMM, 4},
    {"LC_XDR", "LC2_XDR", lc::LC_XDR, 5},
    {"LC_CHKPNT", "LC2_CHKPNT", lc::LC_CHKPNT, 6},
    {"LC_FILE", "LC2_FILE", lc::LC_FILE, 9},
    {"LC_AFS", "LC2_AFS", lc::LC_AFS, 10},
    {"LC_AUTH", "LC2_AUTH", lc::LC_AUTH, 11},
    {"LC_HANG", "LC2_HANG", lc::LC_HANG, 12},
    {"LC_MULTI", "LC2_MULTI", lc::LC_MULTI, 13},
    {"LC_SIGNAL", "LC2_SIGNAL", lc::LC_SIGNAL, 14},
    {"LC_DCE", "LC2_DCE", lc::LC_DCE, 15},
    {"LC_MEMORY", "LC2_MEMORY", lc::LC_MEMORY, 17},
    {"LC_SYS", "LC2_SYS", lc::LC_SYS, 18},
    {"LC_LOADINDX", "LC2_LOADINDX", lc::LC_LOADINDX, 24},
    {"LC_JGRP", "LC2_JGRP", lc::LC_JGRP, 26},
    {"LC_JARRAY", "LC2_JARRAY", lc::LC_JARRAY, 27},
    {"LC_MPI", "LC2_MPI", lc::LC_MPI, 28},
    {"LC_EZOV", "LC2_EZOV", lc::LC_EZOV, 29},
    {"LC_M_LOG", "LC2_M_LOG", lc::LC_M_LOG, 30},
    {"LC_PERFM", "LC2_PERFM", lc::LC_PERFM, 31},
    {"LC_DLOG", "LC2_DLOG", lc::LC_DLOG, 32},
    {"LC_HPC", "LC2_HPC", lc::LC_HPC, 33},
    {"LC_XDRVERSION", "LC2_XDRVERSION", lc::LC_XDRVERSION, 35},
    {"LC_ADVRSV", "LC2_ADVRSV", lc::LC_ADVRSV, 37},
    {"LC_RESOURCE", "LC2_RESOURCE", lc::LC_RESOURCE, 25},
    {"LC_RESREQ", "LC2_RESREQ", lc::LC_RESREQ, 38},
    {nullptr, "LC2_USER1", 0, 39},
    {nullptr, "LC2_USER2", 0, 40},
    {nullptr, "LC2_SCHMOD_DEFAULT", 0, 41},
    {nullptr, "LC2_SCHMOD_FCFS", 0, 42},
    {nullptr, "LC2_SCHMOD_FAIRSHARE", 0, 43},
    {nullptr, "LC2_SCHMOD_LIMIT", 0, 44},
    {nullptr, "LC2_SCHMOD_PARALLEL", 0, 45},
    {nullptr, "LC2_SCHMOD_RESERVE", 0, 46},
    {nullptr, "LC2_SCHMOD_PREEMPTION", 0, 48},
    {nullptr, "LC2_SCHMOD_ADVRSV", 0, 49},
    {nullptr, "LC2_SCHMOD_PS", 0, 50},
    {nullptr, "LC2_SCHMOD_APS", 0, 51},
    {nullptr, "LC2_SCHMOD_CPUSET", 0, 52},
    {nullptr, "LC2_GUARANTEE", 0, 53},
    {nullptr, "LC2_INTERNAL_TEST", 0, 54},
    {nullptr, "LC2_LIVECONF", 0, 55},
    {nullptr, "LC2_PERFTIME", 0, 56},
    {nullptr, "LC2_KRB", 0, 59},
    {nullptr, "LC2_CGROUP", 0, 61},
    {nullptr, "LC2_TOPOLOGY", 0, 62},
    {nullptr, "LC2_AFFINITY", 0, 63},
    {nullptr, "LC2_G_FAIR", 0, 65},
    {nullptr, "LC2_FANOUT", 0, 67},
    {nullptr, "LC2_HOST_POWER", 0, 66},
    {nullptr, "LC2_JOBINFO_CACHE", 0, 72},
    {nullptr, "LC2_DOCKER", 0, 74},
    {nullptr, "LC2_CONTAINER", 0, 74},
    {nullptr, "LC2_GPU", 0, 77},
    {nullptr, "LC2_PLAN", 0, 78},
    {nullptr, "LC2_DOCKER_JOB_EXEC_TRACE", 0, 80},
    {nullptr, "LC2_K8S", 0, 79},
    {nullptr, "LC2_HATTR", 0, 81},
};

struct ReverseWord {
    const char *word;
    int bit;
};

// Written in this order; LC_EZOV, LC_XDRVERSION and LC_RESOURCE never are.
constexpr ReverseWord kReverseWords[] = {
    {"LC_SCHED", lc::LC_SCHED},     {"LC_EXEC", lc::LC_EXEC},       {"LC_TRACE", lc::LC_TRACE},
    {"LC_COMM", lc::LC_COMM},       {"LC_XDR", lc::LC_XDR},         {"LC_CHKPNT", lc::LC_CHKPNT},
    {"LC_FILE", lc::LC_FILE},       {"LC_AFS", lc::LC_AFS},         {"LC_AUTH", lc::LC_AUTH},
    {"LC_HANG", lc::LC_HANG},       {"LC_MULTI", lc::LC_MULTI},     {"LC_SIGNAL", lc::LC_SIGNAL},
    {"LC_DCE", lc::LC_DCE},         {"LC_SYS", lc::LC_SYS},         {"LC_JLIMIT", lc::LC_JLIMIT},
    {"LC_FAIR", lc::LC_FAIR},       {"LC_PREEMPT", lc::LC_PREEMPT}, {"LC_PEND", lc::LC_PEND},
    {"LC_LOADINDX", lc::LC_LOADINDX}, {"LC_M_LOG", lc::LC_M_LOG},   {"LC_PERFM", lc::LC_PERFM},
    {"LC_MPI", lc::LC_MPI},         {"LC_JGRP", lc::LC_JGRP},       {"LC_DLOG", lc::LC_DLOG},
    {"LC_HPC", lc::LC_HPC},         {"LC_JARRAY", lc::LC_JARRAY},   {"LC_ADVRSV", lc::LC_ADVRSV},
    {"LC_MEMORY", lc::LC_MEMORY},   {"LC_RESREQ", lc::LC_RESREQ},
};

static_assert(std::size(kMasks) == 11);
static_assert(std::size(kClassWords) == 64);
// The counts change together with the tables: 29 is the 32 class words that have an "LC_" form
// less the three that are never written.
static_assert(std::size(kReverseWords) == 29);

// Equals maskOf(4), the level of LOG_WARNING: (1 << 5) - 1 = 31.
constexpr int kWarningMask = 31;

// Sets bits 0 to level: level 3 gives (1 << 4) - 1 = 15, and the highest level in the table, 10,
// gives 2047.
int maskOf(int level)
{
    return (1 << (level + 1)) - 1;
}

// Replaces the heap text with a copy of the new one; a failed copy leaves null.
void replaceText(char **text, const char *with)
{
    // The old text is freed before the new one is copied, so *text must be null or a heap block,
    // and the new text must not lie inside the old one.
    if (text == nullptr)
        return;
    free(*text);
    *text = putstr_(with);
}

}  // namespace

extern "C" {

// The match is exact, including case. level may be null when only the validity matters, as in
// isLogMaskValid, and *level keeps its value when the name is unknown.
int parseLogLevel(const char *name, int *level)
{
    if (name == nullptr)
        return -1;
    for (const Level &m : kMasks) {
        if (strcmp(m.name, name) == 0) {
            if (level != nullptr)
                *level = m.level;
            return 0;
        }
    }
    return -1;
}

const char *convertInt2StrLogMask(int level)
{
    // Each level appears once in the table, so the search order does not matter here; a number
    // outside 0 to 10 gives null.
    for (const Level &m : kMasks) {
        if (m.level == level)
            return m.name;
    }
    return nullptr;
}

int isLogMaskValid(const char *name)
{
    return parseLogLevel(name, nullptr) == 0 ? 1 : 0;
}

int getLogMask(char **message, const char *name)
{
    static char text[512];
    if (message != nullptr)
        *message = nullptr;
    // A missing name takes the default silently; only a name that is present but unknown produces
    // a message.
    if (name == nullptr)
        return kWarningMask;
    int level = 0;
    if (parseLogLevel(name, &level) == 0)
        return maskOf(level);
    // LOG_TRACE is not in kMasks, so it gets here and is treated as LOG_DEBUG, mask 255, with a
    // message of its own.
    if (strcmp(name, "LOG_TRACE") == 0) {
        snprintf(text, sizeof(text), "%s",
                 "Zov not supported the log mask setting of LOG_TRACE. The log mask has "
                 "now been automatically set to LOG_DEBUG.");
        if (message != nullptr)
            *message = text;
        return maskOf(7);
    }
    const char *file = kivEnabled ? "kiv.conf" : "qrm.conf";
    const char *setting = kivEnabled ? "KIV_LOG_MASK" : "QRM_LOG_MASK";
    // A catalogue text replacing the default must take the same five strings in the same order. A
    // message over 511 characters is cut.
    snprintf(text, sizeof(text),
             _i18n_msg_get(vq_catd, 23, 5950,
                           "Invalid log mask %s defined in the %s file, system will default "
                           "to %s. To change the log mask, modify the %s setting in the %s "
                           "file."),
             name, file, "LOG_WARNING", setting, file);
    if (message != nullptr)
        *message = text;
    return kWarningMask;
}

int getLogClass_(const char *classes, const char *timing)
{
    // Everything is cleared first, so a class dropped from the configuration is switched off and a
    // timing text that isint_ rejects leaves the level at 0.
    timinglevel = 0;
    logclass = 0;
    memset(logclassArray, 0, 1024);
    if (isint_(timing))
        timinglevel = atoi(timing);
    int mask = 0;
    char *cursor = const_cast<char *>(classes);
    for (const char *word; (word = getNextWord_(&cursor)) != nullptr;) {
        // The first matching entry ends the search. For "LC_EXEC LC2_USER1" the mask gets only the
        // LC_EXEC bit, while the array gets '1' at indexes 2 and 39.
        for (const ClassWord &c : kClassWords) {
            if ((c.word != nullptr && strcmp(word, c.word) == 0) ||
                strcmp(word, c.word2) == 0) {
                mask |= c.bit;
                logclassArray[c.flag] = '1';
                break;
            }
        }
    }
    // Assigned once from the finished mask; until then logclass reads 0, not a partly built value.
    logclass = mask;
    ns_setLogClass(mask);
    return 0;
}

void putLogClass(int mask, char **text)
{
    // A mask of 0 is accepted and replaces the text with an empty one; a negative mask leaves it
    // as it was.
    if (mask < 0 || text == nullptr)
        return;
    std::string words;
    for (const ReverseWord &w : kReverseWords) {
        // A word that would bring the text to 1024 characters is skipped. The 29 words with their
        // blanks stay under 350, so the present table never gets there. The blank after the last
        // word is kept.
        if ((mask & w.bit) != 0 && words.size() + strlen(w.word) + 1 < 1024) {
            words += w.word;
            words += ' ';
        }
    }
    replaceText(text, words.c_str());
}

void _putMaskLevel(int depth, char **text)
{
    // The depth is the index, so 0 gives LOG_DEBUG and 2 gives LOG_DEBUG2.
    static constexpr const char *kNames[] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2",
                                             "LOG_DEBUG3"};
    if (depth >= 0 && depth <= 3)
        replaceText(text, kNames[depth]);
}

void putTimeLevel(int level, char **text)
{
    if (level >= 1 && level <= 5)
        replaceText(text, std::to_string(level).c_str());
}

}
