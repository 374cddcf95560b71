/*
 * Answers role questions from cluster data: whether a user is an administrator, and whether master
 * and local host differ in platform family. getQRMAdmins_() copies the cluster's names into a list
 * owned here, and isQRMAdmin_() compares against that copy, so the list must have been loaded
 * before it is called directly. isQRMAdmin() does both steps. The platform answer is kept apart
 * from the list, in crossPlatform.
 */
#include "baselib/qrmadmin.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/os/identity.h"
#include "baselib/params.h"
#include "baselib/zov/infocalls.h"
#include "baselib/zov/zovinfo.h"

namespace {

char **adminNames = nullptr;
int adminCount = 0;
// -1 until both host types were found; then 0 or 1 for the rest of the process.
int crossPlatform = -1;

void releaseAdmins()
{
    for (int i = 0; i < adminCount; i++)
        free(adminNames[i]);
    free(adminNames);
    adminNames = nullptr;
    adminCount = 0;
}

bool windowsType(const char *type) { return strncasecmp(type, "NT", 2) == 0; }

int lookupFailed(const char *call)
{
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 3, "%s: %s() failed. %M."), "isMasterCrossPlatform()",
              call);
    return 0;
}

}  // namespace

extern "C" {

void getQRMAdmins_(void)
{
    clusterInfo *ci = vq_clusterinfo(nullptr, nullptr, nullptr, 0, 0);
    if (ci == nullptr)
        return;
    releaseAdmins();
    if (ci->nAdmins <= 0)
        return;
    adminNames = static_cast<char **>(calloc(size_t(ci->nAdmins), sizeof(char *)));
    if (adminNames == nullptr)
        return;
    // adminCount doubles as the loop counter, so it equals the number of names stored so far and
    // releaseAdmins() frees exactly those when strdup fails.
    for (adminCount = 0; adminCount < ci->nAdmins; adminCount++) {
        const char *name = ci->admins[adminCount] != nullptr ? ci->admins[adminCount] : "";
        if ((adminNames[adminCount] = strdup(name)) == nullptr) {
            releaseAdmins();
            return;
        }
    }
}

int isQRMAdmin_(const char *name)
{
    if (name == nullptr)
        return 0;
    const char *domain = kiv::genParam(kiv::gp::QRM_USER_DOMAIN);
    bool strip = domain != nullptr && *domain != '\0';
    const char *tested = strip ? stripDomainFromUsrName(name) : name;
    for (int i = 0; i < adminCount; i++) {
        // Both sides are stripped alike, so a listed name with the domain matches a user without
        // it and the reverse. Case matters.
        const char *listed = strip ? stripDomainFromUsrName(adminNames[i]) : adminNames[i];
        if (strcmp(tested, listed) == 0)
            return 1;
    }
    return 0;
}

int isQRMAdmin(const qrmAuth *auth)
{
    if (auth == nullptr)
        return 0;
    if (auth->uid == 0)
        return 1;
    getQRMAdmins_();
    return isQRMAdmin_(auth->qrmUserName);
}

int isMasterCrossPlatform(void)
{
    if (crossPlatform >= 0)
        return crossPlatform;
    const char *master = vq_getmastername();
    if (master == nullptr)
        return lookupFailed("vq_getmastername");
    char masterType[256];
    const char *type = vq_gethosttype(master);
    if (type == nullptr)
        return lookupFailed("vq_gethosttype");
    // The type is static storage that the next look-up overwrites.
    snprintf(masterType, sizeof masterType, "%s", type);
    const char *localType = vq_gethosttype(nullptr);
    if (localType == nullptr)
        return lookupFailed("vq_gethosttype");
    // Two Windows types, or two others, give 0 even when the types themselves differ.
    crossPlatform = windowsType(masterType) != windowsType(localType) ? 1 : 0;
    return crossPlatform;
}

int isAllowCross(const char *value) { return value != nullptr && strcasecmp(value, "NO") == 0 ? 0 : 1; }

}
