// Kiv mode, the zov port, the fetch switch and the smaller switches of genParams_.
#include "baselib/switches.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/confwords.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"

namespace {
int kivModeFlag = 0;
int kivOperationMode = 0;
// 0 means that no valid port has been found yet.
unsigned short keptZovPort = 0;
int dnsCacheDisabled = 0;
// While this is 0, getConfFromZov answers 0 whatever the parameter says.
int calllim = 1;

// Copies before freeing, so the text may be the current value itself, and a null text or a failed
// copy leaves the old value in place. Pointers to the old value are invalid afterwards.
void replaceParam(int position, const char *text)
{
    if (text == nullptr)
        return;
    char *copy = putstr_(text);
    if (copy == nullptr)
        return;
    std::free(genParams_[position].value);
    genParams_[position].value = copy;
}

// A port is a whole number from 1 to 65535; anything else counts as unset, since
// cutting a larger number to 16 bits would name another service's port.
unsigned short portOf(const char *text)
{
    if (text == nullptr || isint_(text) == 0)
        return 0;
    // strtol returns LONG_MAX or LONG_MIN for numbers out of its range, and the range test then
    // refuses them.
    long v = std::strtol(text, nullptr, 10);
    return v >= 1 && v <= 65535 ? static_cast<unsigned short>(v) : 0;
}

struct ExtensionWord {
    const char *word;
    int bit;
};
// Each word owns one bit of the mask that getQRMHPCExtensions_ returns, so a new word needs an
// unused bit, and 0x8000 is already taken by kHostRusage.
constexpr ExtensionWord kExtensions[] = {
    {"SHORT_PIDLIST", 0x1},         {"SHORT_EVENTFILE", 0x2},
    {"TV_SGIPAM", 0x4},             {"CUMULATIVE_RUSAGE", 0x8},
    {"DISP_RES_USAGE_LIMITS", 0x10}, {"RESERVE_BY_STARTTIME", 0x20},
    {"SIBLING_TOPOLOGY", 0x40},     {"PJE_AUTH", 0x80},
    {"PJE_ALLOC", 0x100},           {"TASK_SWAPLIMIT", 0x200},
    {"TASK_MEMLIMIT", 0x400},       {"SCH_SERIAL_JOB_SAME", 0x800},
    {"QRB_HCLOSE_BY_VOP", 0x1000},  {"PAM_REQUEUE_SELECT_TIMEOUT", 0x2000},
    {"PAM_VOP_PING_ENH", 0x4000},
};
// No word in the table sets this bit; it is on unless NO_HOST_RUSAGE is given.
constexpr int kHostRusage = 0x8000;
// The same bit as CUMULATIVE_RUSAGE in the table, and the two must stay equal.
constexpr int kCumulativeRusage = 0x8;
}  // namespace

namespace kiv::base {
// Restores the starting values of the variables above, including the kept port, so the next
// getZovPort reads the parameter again. Values in genParams_ are not touched.
void resetSwitches()
{
    kivModeFlag = 0;
    kivOperationMode = 0;
    keptZovPort = 0;
    dnsCacheDisabled = 0;
    calllim = 1;
}
}  // namespace kiv::base

extern "C" {

int isKivMode(void)
{
    // The flag is kept while kivEnabled is off and counts again once that is on.
    return kivEnabled ? kivModeFlag : 0;
}

void setKivMode(void)
{
    kivModeFlag = 1;
}

void unsetKivMode(void)
{
    kivModeFlag = 0;
}

int setKivOperationMode(int mode)
{
    kivOperationMode = mode;
    return mode;
}

int getKivOperationMode(void)
{
    return kivOperationMode;
}

unsigned short getZovPort(void)
{
    kiv::mirrorPair(kiv::gp::QRM_ZOV_PORT, kiv::gp::KIV_ZOV_PORT);
    // The first valid port is kept, so a later setGenParamsZovPort has no effect on the result
    // until resetSwitches. Without a valid port, each call tries the parameter again.
    if (keptZovPort == 0)
        keptZovPort = portOf(kiv::genParam(kiv::gp::KIV_ZOV_PORT));
    return keptZovPort;
}

void setGenParamsZovPort(const char *port)
{
    replaceParam(kiv::gp::KIV_ZOV_PORT, port);
}

void resetGenParamsStrictCheck(const char *value)
{
    replaceParam(kiv::gp::QRM_STRICT_CHECKING, value);
}

int isDNSCacheDisabled(void)
{
    return dnsCacheDisabled;
}

int setDisableDNSCache(int value)
{
    // Other values leave the switch alone but are still returned, so the result does not show
    // whether the value was taken.
    if (value == 0 || value == 1)
        dnsCacheDisabled = value;
    return value;
}

int getConfFromZov(void)
{
    kiv::mirrorPair(kiv::gp::QRM_GET_CONF, kiv::gp::KIV_GET_CONF);
    const char *v = kiv::genParam(kiv::gp::KIV_GET_CONF);
    return v != nullptr && strcasecmp(v, "ZOV") == 0 && calllim != 0 ? 1 : 0;
}

int setCalllim(int value)
{
    calllim = value;
    return value;
}

int getCalllim(void)
{
    return calllim;
}

const char *getQVConfDir(void)
{
    return kiv::genParam(kiv::gp::QRM_XJ_CONFDIR);
}

const char *getQV_qorTopDir(void)
{
    return kiv::genParam(kiv::gp::QRM_WORSK_INSTALL_DIR);
}

// Either of the two parameters is enough.
int isQVEnabled(void)
{
    return getQVConfDir() != nullptr || getQV_qorTopDir() != nullptr ? 1 : 0;
}

// A timeout that is unset, not a whole number, negative or above INT_MAX gives 5; 0 is accepted.
int get_QV_timeout(void)
{
    const char *v = kiv::genParam(kiv::gp::QRM_XJ_TIMEOUT);
    if (v != nullptr && isint_(v) != 0) {
        long t = std::strtol(v, nullptr, 10);
        if (t >= 0 && t <= INT_MAX)
            return static_cast<int>(t);
    }
    return 5;
}

// Builds the extension mask from a word list, ignoring case and unknown words. Two bits are on by
// default, so a null or empty list gives 0x8008, and "SHORT_PIDLIST NO_CUMULATIVE_RUSAGE" gives
// 0x8001.
int getQRMHPCExtensions_(const char *words)
{
    int mask = 0;
    bool hostRusage = true;
    bool cumulative = true;
    // getNextWord_ takes a cursor into writable text, so it works on a copy and the caller's list
    // stays untouched.
    std::string list = words != nullptr ? words : "";
    char *cursor = list.data();
    for (char *w = getNextWord_(&cursor); w != nullptr; w = getNextWord_(&cursor)) {
        if (strcasecmp(w, "NO_HOST_RUSAGE") == 0) {
            hostRusage = false;
            continue;
        }
        if (strcasecmp(w, "NO_CUMULATIVE_RUSAGE") == 0) {
            cumulative = false;
            continue;
        }
        for (const ExtensionWord &e : kExtensions) {
            if (strcasecmp(w, e.word) == 0)
                mask |= e.bit;
        }
    }
    if (hostRusage)
        mask |= kHostRusage;
    // The NO_ word only withholds this default. If CUMULATIVE_RUSAGE is listed as well, the table
    // has set the bit and it stays, in whichever order they come.
    if (cumulative)
        mask |= kCumulativeRusage;
    return mask;
}

void logBadQrmHostNetFIlters(const char *caller, const char *message)
{
    const char *fn = caller != nullptr ? caller : "logBadQrmHostNetFIlters";
    // Without bad entries nothing is logged, not even the caller's message.
    if (qrmHostNetFilter.badCount <= 0)
        return;
    if (message != nullptr)
        vq_syslog(4, "%s: %s", fn, message);
    for (int i = 0; i < qrmHostNetFilter.badCount; i++) {
        // The count can be positive without an array; such entries are logged as "NULL".
        const char *entry = qrmHostNetFilter.badEntries != nullptr ? qrmHostNetFilter.badEntries[i]
                                                                   : nullptr;
        vq_syslog(4,
                  _i18n_msg_get(vq_catd, 23, 5700,
                                "%s: a component of QRM_HOST_NET_FILTER has an incorrect format, <%s>"),
                  fn, entry != nullptr ? entry : "NULL");
    }
}

}
