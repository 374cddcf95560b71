// Request 19 with its retries and the merge of the master's text.
#include "baselib/confzov.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/conffiles.h"
#include "baselib/conflines.h"
#include "baselib/nsstart.h"
#include "baselib/numtext.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovrec.h"
#include "foundation/baselogclass.h"

namespace {

// Fits the signature of confSleep; sleep(3) returns the seconds left when a signal wakes it early,
// and dropping them means a wait can be shorter than asked.
void systemSleep(unsigned seconds)
{
    sleep(seconds);
}

void (*confSleep)(unsigned) = systemSleep;

// The retry log line in readzovconfenv spells out "10 seconds", so the two must change together.
constexpr unsigned kRetryWait = 10;

// The master's text comes unauthenticated: names that pick code to load or a command
// to run are never taken from it.
constexpr const char *kRefusedNames[] = {"QRM_LIBDIR", "KIV_LIBDIR", "QRM_RSH", "KIV_RSH",
                                         "QRM_REMOTE_COPY_CMD", "QRM_EVENT_PROGRAM"};

constexpr int kRefusedCount = sizeof(kRefusedNames) / sizeof(kRefusedNames[0]);

// The index of a refused name in kRefusedNames, or -1.
int refusedIndex(const char *name)
{
    // The index also picks the name's slot in the warned array of merge; the match is
    // case-sensitive.
    for (int i = 0; i < kRefusedCount; i++) {
        if (strcmp(kRefusedNames[i], name) == 0)
            return i;
    }
    return -1;
}

bool nonEmpty(int position)
{
    const char *v = kiv::genParam(position);
    return v != nullptr && *v != '\0';
}

// Clears what it frees, so the same record can go into another ask or a second release without a
// double free.
void release(qrmConfFile &cf)
{
    std::free(cf.content);
    cf.content = nullptr;
    for (int i = 0; cf.strings != nullptr && i < cf.nStrings; i++)
        std::free(cf.strings[i]);
    std::free(cf.strings);
    cf.strings = nullptr;
    cf.nStrings = 0;
    cf.contentLength = 0;
}

int unreachable()
{
    vqerrno = isKivMode() ? 116 : 109;
    return -1;
}

int ask(qrmConfFile &reply, int options)
{
    using kiv::zov::codecOf;
    qrmConfFile req{};
    snprintf(req.fileName, sizeof(req.fileName), "%s", kivEnabled ? "kiv.conf" : "qrm.conf");
    // Whatever a failed attempt left in the reply is freed first, so each attempt starts with null
    // pointers.
    release(reply);
    return callZov_(ZOV_CONF_FILE, &req, codecOf<qrmConfFile, xdr_qrmConfFile>, &reply,
                    codecOf<qrmConfFile, xdr_qrmConfFile>, nullptr, options, nullptr);
}

// Merges the lines of the master's text into the names still unset.
int merge(char *content, confParam *table1, confParam *table2)
{
    char *cursor = content;
    // A site whose setting comes only from the master learns why it did not apply:
    // one warning per refused name, however often the text repeats it.
    bool warned[kRefusedCount] = {};
    int err = kiv::base::walkSettingLines(
        [&cursor](int *lineNum) { return getBufNextLineC_(&cursor, lineNum, 1); },
        [&](const char *name, const char *value) {
            // Runs before the table look-up, so the flag is cleared even when neither table has
            // the name. Only "N" or "n" counts, and a later "Y" does not set it back.
            if (strcmp(name, "QRM_ENABLE_KIV") == 0 && strcasecmp(value, "N") == 0)
                masterKivEnabled = 0;
            int r = refusedIndex(name);
            if (r >= 0) {
                if (!warned[r])
                    vq_syslog(4, "readzovconfenv: %s in the master's configuration is ignored: it is "
                                 "taken from the local files only",
                              name);
                warned[r] = true;
                return true;
            }
            // A name found in neither table is passed over without an error.
            if (!matchEnv(name, table1) && !matchEnv(name, table2))
                return true;
            return setConfEnvOv(name, value, table1, 0) && setConfEnvOv(name, value, table2, 0);
        });
    if (err < 0)
        err = 23;
    if (err != 0) {
        vqerrno = err;
        return -1;
    }
    return 0;
}

}  // namespace

namespace kiv::base {

void setConfSleep(void (*sleeper)(unsigned seconds))
{
    confSleep = sleeper != nullptr ? sleeper : systemSleep;
}

void resetConfZov()
{
    // Same values as the initialisers below; keep both in step.
    getzovconfTries = 90;
    masterKivEnabled = 1;
    confSleep = systemSleep;
}

}  // namespace kiv::base

extern "C" {

int getzovconfTries = 90;
int masterKivEnabled = 1;

int readzovconfenv(confParam *table1, confParam *table2)
{
    using namespace kiv::gp;
    if (!nonEmpty(QRM_MASTER_LIST) && !nonEmpty(KIV_MASTER_LIST) && !nonEmpty(QRM_SERVER_HOSTS))
        return unreachable();
    kiv::base::nsInitWrapper();

    const char *tcp = kiv::genParam(QRM_CALL_ZOV_WITH_TCP);
    int options = tcp != nullptr && strcasecmp(tcp, "y") == 0 ? _USE_TCP : 0;
    qrmConfFile reply{};
    int rc = ask(reply, options);

    kiv::mirrorPair(QRM_GETCONF_MAX, KIV_GETCONF_MAX);
    const char *max = kiv::genParam(KIV_GETCONF_MAX);
    // Text that isint_ rejects, zero and negative numbers leave the limit as it was. The first
    // request has already gone out, so the limit governs only the retries.
    if (max != nullptr && isint_(max) != 0 && atoi(max) > 0)
        getzovconfTries = atoi(max);

    // With a limit of 2 and no answer there are three requests: the first, then two more, each
    // after a 10-second wait. The default of 90 allows 91 requests and about 900 seconds of
    // waiting.
    for (int retry = 1; rc != 0 && retry <= getzovconfTries; retry++) {
        if (logclass & (kiv::baselc::LC_TRACE | kiv::baselc::LC_COMM))
            vq_syslog(7, "readzovconfenv: fails to get conf from master: retry in 10 seconds");
        confSleep(kRetryWait);
        rc = ask(reply, options);
    }
    if (rc != 0) {
        release(reply);
        return unreachable();
    }
    if (reply.content == nullptr) {
        release(reply);
        vqerrno = 83;
        return -1;
    }
    // The merge walks reply.content in place, so the reply is released only afterwards, on success
    // and failure alike.
    rc = merge(reply.content, table1, table2);
    release(reply);
    if (rc < 0)
        return -1;
    // The master's flag is known only after the merge, so the tables may already hold merged
    // values when this returns -1. With kivEnabled 1 and a master's "N", the message is filled
    // with "disabled", "enable" and "N".
    if (kivEnabled != masterKivEnabled) {
        vq_syslog(3,
                  "readzovconfenv(): The administrator has %s KIV for this cluster. You cannot %s KIV "
                  "on a compute host only. Modify QRM_ENABLE_KIV in qrm.conf on this host to match "
                  "what is set on the master host for this cluster (QRM_ENABLE_KIV=%s).",
                  masterKivEnabled ? "enabled" : "disabled", kivEnabled ? "enable" : "disable",
                  masterKivEnabled ? "Y" : "N");
        return -1;
    }
    return 0;
}

}
