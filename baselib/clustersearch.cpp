// The search for the cluster whose cluster file lists the local host, and the check
// of one cluster file for it.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/clusterconf.h"
#include "baselib/confmsg.h"
#include "baselib/confwords.h"
#include "baselib/etcpath.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "foundation/kivconf.h"
#include "nameservice/lookup.h"

namespace {

using kiv::confMsg;
using kiv::genericMsg;
namespace cl = kiv::cluster;

constexpr char kFn[] = "getmyclustername";

// Set up by cl::makeHostKeys in getmyclustername and then filled row by row in searchHostSection,
// which therefore must not run before it. As both calls share this state, two searches must not
// run at the same time.
sectionKey *keyList = nullptr;
int *keyPos = nullptr;

bool traced()
{
    return (logclass & kiv::baselc::LC_TRACE) != 0;
}

bool execLogged()
{
    return (logclass & kiv::baselc::LC_EXEC) != 0;
}

// The kiv configuration directory as initenv_ reads it, in a new text (null when it
// has none); false when initenv_ fails. A set-id process takes the directory of its
// kiv.conf from no environment variable.
bool kivConfDir(char **dir)
{
    // The entry with the null name ends the table.
    confParam table[] = {{"KIV_CONFDIR", nullptr}, {nullptr, nullptr}};
    std::string from;
    const char *confDir = nullptr;
    if (kivEnabled) {
        // The first source that is set wins: KIV_ENVDIR, then KIV_CONFDIR, then the path made from
        // "/etc".
        if (const char *e = kiv::dirEnv("KIV_ENVDIR"); e != nullptr)
            from = e;
        else if (const char *c = kiv::dirEnv("KIV_CONFDIR"); c != nullptr)
            from = c;
        else
            from = kiv::etcPath("/etc");
        // Points into from, which is declared outside this block so that the text is still there
        // when initenv_ runs.
        confDir = from.c_str();
    }
    if (initenv_(table, confDir) < 0) {
        free(table[0].value);
        return false;
    }
    if (!kivEnabled && genParams_[kiv::gp::QRM_KIV_ENVDIR].value != nullptr)
        replaceQrmByKiv(&table[0].value, &genParams_[kiv::gp::QRM_KIV_ENVDIR].value);
    *dir = table[0].value;
    // The caller now owns the text and has to free it.
    return true;
}

// The local host is in the Host section just begun: 1 found, 0 not, -1 the file ended.
int searchHostSection(FILE *file, const char *path, int *lineNum, const char *me,
                      const char *cluster, bool found, const vqInfo *info)
{
    // Once the local host has been found, the file is read on only to detect a second definition,
    // so the ordinary complaints are kept silent.
    auto report = [&](int level, const char *format, auto... args) {
        if (!found)
            vq_syslog(level, format, args...);
    };
    char *line = cl::nextBodyLine(file, lineNum);
    if (line == nullptr) {
        if (!found)
            kiv::logPrematureEof(kFn, path, *lineNum, "host");
        return -1;
    }
    // The result 0 for an empty or unusable section lets the caller look for the next Begin line,
    // while -1 makes it stop reading the file.
    if (isSectionEnd(line, path, lineNum, "host"))
        return 0;
    if (strchr(line, '=') != nullptr) {
        report(3, genericMsg(40, kiv::kHorizontalText), kFn, path, *lineNum, "host");
        return 0;
    }
    // A reference into the shared key list, so the position set by keyMatch and the value set by
    // mapValues are seen through it.
    sectionKey &hostName = keyList[cl::hostKeyBase(info) + cl::HK_HOSTNAME];
    if (!keyMatch(keyList, line, 0)) {
        report(3, confMsg(5187, "%s: %s(%d): keyword line format error for section Host, section "
                                "ignored"),
               kFn, path, *lineNum);
        return 0;
    }
    // The keyword line was well formed but did not name HOSTNAME, so no row could be matched to a
    // host.
    if (hostName.position < 0) {
        report(3, confMsg(5188, "%s: %s(%d): key HOSTNAME is missing in section host, section "
                                "ignored"),
               kFn, path, *lineNum);
        return 0;
    }
    for (;;) {
        if ((line = cl::nextBodyLine(file, lineNum)) == nullptr)
            return -1;
        if (isSectionEnd(line, path, lineNum, "host"))
            return 0;
        if (mapValues(keyList, line) != 0) {
            report(3, confMsg(5189, "%s: %s(%d): values do not match keys for section Host, "
                                    "section ignored"),
                   kFn, path, *lineNum);
            return 0;
        }
        char buf[1025];
        // The name in the row is resolved first and the result compared, so the file may use
        // another name of the local host. buf must live as long as official is used.
        const char *official = ns_getHostNameByName_(hostName.value, buf, sizeof(buf));
        // A name that cannot be resolved costs only its own row; the section is read on.
        if (official == nullptr) {
            report(3, confMsg(5190, "%s: %s(%d): Invalid hostname %s in section host, host "
                                    "ignored"),
                   kFn, path, *lineNum, hostName.value);
        } else if (strcasecmp(official, me) == 0) {
            // A further match after the first is reported but does not return 1 again; the loop
            // simply goes on with the next row.
            if (found) {
                vq_syslog(3, confMsg(5192, "%s: %s(%d): local host %s defined in more than one "
                                           "cluster file. Previous definition was in "
                                           "qrm.cluster.%s, ignoring current definition"),
                          kFn, path, *lineNum, me, cluster);
            } else {
                if (execLogged())
                    vq_syslog(7, confMsg(5191, "%s: local host %s belongs to cluster %s"), kFn, me,
                              cluster);
                // The values of the row are released before leaving, as the return skips the
                // release at the end of the loop.
                freekeyval(keyList);
                return 1;
            }
        }
        // Makes the key list empty again for the next row.
        freekeyval(keyList);
    }
}

// A cluster name becomes part of a file name in the configuration directories: one
// that is empty or could leave them ("/", "..") names no cluster file.
bool clusterNameUsable(const char *name)
{
    // The test for ".." is a plain text search, so "a..b" is refused as well, while "a.b" is
    // accepted.
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr
        && strstr(name, "..") == nullptr;
}

}  // namespace

extern "C" {

// Tries the clusters in the given order and returns the first whose file lists the local host, or
// null. The result is the element of the caller's array and not a copy, so it must not be freed
// separately.
char *getmyclustername(char **clusters, int count, vqInfo *info)
{
    if (info == nullptr || !cl::makeHostKeys(info, &keyList, &keyPos))
        return nullptr;
    char *dir = nullptr;
    if (!kivConfDir(&dir))
        return nullptr;
    const char *me = vq_getmyhostname2();
    if (me == nullptr) {
        free(dir);
        return nullptr;
    }
    // An own copy keeps the name stable during the many host lookups of the search.
    std::string local = me;
    const char *qrmDir = genParams_[kiv::gp::QRM_CONFDIR].value;
    char *result = nullptr;
    for (int i = 0; i < count && result == nullptr; i++) {
        if (execLogged())
            vq_syslog(7, "getmyclustername: searching cluster files ...");
        // The check must come before the name is built into a path. A refused name is skipped and
        // the search goes on.
        if (!clusterNameUsable(clusters[i])) {
            vq_syslog(3, "%s: Invalid cluster name <%s>, ignored.", kFn,
                      clusters[i] != nullptr ? clusters[i] : "");
            vqerrno = 51;
            continue;
        }
        std::string kivPath = std::string(dir != nullptr ? dir : "") + "/kiv.cluster." + clusters[i];
        std::string qrmPath = std::string(qrmDir != nullptr ? qrmDir : "") + "/qrm.cluster." +
                              clusters[i];
        std::string path = kivPath;
        // kiv.cluster.<name> in the kiv directory is preferred, and qrm.cluster.<name> is tried
        // only if that cannot be opened. path follows the choice, so the messages name the file
        // really read.
        FILE *file = dir != nullptr ? fopen(kivPath.c_str(), "r") : nullptr;
        if (file == nullptr) {
            path = qrmPath;
            file = fopen(qrmPath.c_str(), "r");
        }
        if (file == nullptr) {
            vq_syslog(3, confMsg(5182, "%s: Can't open file <%s>, ignored."), kFn, qrmPath.c_str());
            vqerrno = 80;
            continue;
        }
        int lineNum = 0;
        bool found = false;
        // Reading goes on to the end of the file even after a match, so that searchHostSection can
        // report repeated definitions.
        for (char *begin; (begin = getBeginLine(file, &lineNum)) != nullptr;) {
            char *cursor = begin;
            const char *w = getNextWord_(&cursor);
            if (w == nullptr) {
                if (!found)
                    vq_syslog(3, confMsg(5184, "%s: %s(%d): Section name expected after Begin; "
                                               "section ignored."),
                              kFn, path.c_str(), lineNum);
                continue;
            }
            // The body of another section needs no skipping: the next getBeginLine call looks for
            // the next Begin.
            if (strcasecmp(w, "host") != 0)
                continue;
            int rc = searchHostSection(file, path.c_str(), &lineNum, local.c_str(), clusters[i],
                                       found, info);
            // found is only ever set, so a later section without the host, or an early end of the
            // file, does not undo the match.
            if (rc == 1)
                found = true;
            if (rc < 0)
                break;
        }
        if (!found && execLogged())
            vq_syslog(7, "getmyclustername: Local host %s not defined in cluster file %s",
                      local.c_str(), path.c_str());
        fclose(file);
        if (found)
            result = clusters[i];
    }
    free(dir);
    if (result == nullptr)
        vq_syslog(3, confMsg(5193, "%s: unable to find the cluster file containing local host %s"),
                  kFn, local.c_str());
    return result;
}

// Reads one cluster file and returns its configuration if the local host is among the hosts,
// otherwise null. fileName also serves as the cluster name in the trace.
clusterConf *findMyQrmCluster(const char *fileName, vqInfo **info)
{
    const char *me = vq_getmyhostname2();
    if (me == nullptr) {
        vq_perror("vq_getmyhostname2");
        return nullptr;
    }
    std::string local = me;
    clusterConf *conf = vq_readcluster(fileName, info != nullptr ? *info : nullptr);
    if (conf == nullptr) {
        if (traced())
            vq_syslog(7, "vq_readcluster <%s> failed: %M", fileName != nullptr ? fileName : "");
        // Gives the caller an error number even if the reader left none.
        if (vqerrno == 0)
            vqerrno = 25;
        return nullptr;
    }
    for (int i = 0; i < conf->numHosts; i++) {
        if (traced())
            vq_syslog(7, " Host[%d]: %s", i, conf->hosts[i].hostName);
        // The names are compared exactly, including case and without a lookup, unlike in
        // getmyclustername.
        if (strcmp(conf->hosts[i].hostName, local.c_str()) != 0)
            continue;
        if (traced()) {
            vq_syslog(7, "Local host %s belongs to cluster %s, nAdmins %d", local.c_str(), fileName,
                      conf->clinfo->nAdmins);
            for (int a = 0; a < conf->clinfo->nAdmins; a++)
                vq_syslog(7, "Admin[%d]: %s", a, conf->clinfo->admins[a]);
        }
        return conf;
    }
    return nullptr;
}

}
