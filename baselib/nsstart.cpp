// The name-service parameter record filled from genParams_.
#include "baselib/nsstart.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "baselib/baselog.h"
#include "baselib/params.h"
#include "baselib/portsw.h"
#include "baselib/switches.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"
#include "nameservice/nsinit.h"

namespace {

// Shared by both ways of starting: nsInitWrapper tests it, while nsStartFromInitenv only sets it.
int nsInitCalledFlag = 0;

// The name service's messages arrive as finished text, so they are written as such.
void dnscache_syslog(int level, const char *msg)
{
    if (msg != nullptr)
        vq_syslog(level, "%s", msg);
}

// Only null counts as missing: an empty text at the first position is returned and hides the
// second.
const char *either(int first, int second)
{
    const char *v = kiv::genParam(first);
    return v != nullptr ? v : kiv::genParam(second);
}

// The side that wins: the first position with kivEnabled, the second otherwise.
const char *bySide(int kivPos, int qrmPos, bool kivOnly)
{
    // No fallback in this mode: a null KIV_ entry stays null even when the QRM_ entry has a value.
    if (kivOnly)
        return kiv::genParam(kivPos);
    return kivEnabled ? either(kivPos, qrmPos) : either(qrmPos, kivPos);
}

// snprintf returns the length it needed, so a path that was cut is refused instead of testing a
// different, shorter name. Existence is enough; the file is not opened.
bool hasHostsFile(const char *dir)
{
    char path[4096];
    int n = snprintf(path, sizeof(path), "%s/hosts", dir);
    struct stat st;
    return n > 0 && static_cast<size_t>(n) < sizeof(path) && stat(path, &st) == 0;
}

// Fills the record and starts the name service; fn names the caller in the notice.
void start(const char *fn, bool kivOnly)
{
    using namespace kiv::gp;
    // Value-initialised, so that a field skipped below, such as dualStackPreferIPv6 without IPv6
    // support, keeps its default.
    nsInitParams p{};
    p.confDir = kiv::genParam(QRM_CONFDIR);
    if (kivEnabled) {
        const char *kivDir = kiv::genParam(KIV_CONFDIR);
        if (kivDir != nullptr && *kivDir != '\0' && hasHostsFile(kivDir))
            p.confDir = kivDir;
        else
            vq_syslog(5, "%s: could not find a hosts file in KIV_CONFDIR, using QRM_CONFDIR.", fn);
    }
    p.hostCachePttl = bySide(KIV_HOST_CACHE_PTTL, QRM_HOST_CACHE_PTTL, kivOnly);
    p.hostCacheNttl = bySide(KIV_HOST_CACHE_NTTL, QRM_HOST_CACHE_NTTL, kivOnly);
    p.hostCacheDisable = bySide(KIV_HOST_CACHE_DISABLE, QRM_HOST_CACHE_DISABLE, kivOnly);
    p.dhcpEnv = bySide(KIV_DHCP_ENV, QRM_DHCP_ENV, kivOnly);
    p.stripDomain = bySide(KIV_STRIP_DOMAIN, QRM_STRIP_DOMAIN, kivOnly);
    if (isEnableSupport4IPv6())
        p.dualStackPreferIPv6 = bySide(KIV_DUALSTACK_PREFER_IPV6, QRM_DUALSTACK_PREFER_IPV6, kivOnly);
    p.preferredIPMask = bySide(KIV_PREFERRED_IP_MASK, QRM_HOST_NET_FILTER, kivOnly);
    p.logFunc = dnscache_syslog;
    p.logClass = logclass;
    p.sharedDir = kiv::genParam(QRB_SHAREDIR);
    p.regHostsCache = kiv::genParam(QRM_REG_HOSTCACHE);
    p.regFloatHosts = kiv::genParam(QRM_REG_FLOAT_HOSTS);
    p.nonShared = getConfFromZov();
    p.tmpDir = getTempDir_();
    const char *dnsCache = kiv::genParam(QRM_DNS_CACHE);
    p.dnsCacheFile = dnsCache != nullptr && strcasecmp(dnsCache, "y") == 0 ? 1 : 0;
    // The name service must have the record before the strip domains are asked back from it. The
    // old text is freed because stripDomains_ owns its copy.
    ns_init_(&p);
    std::free(stripDomains_);
    stripDomains_ = ns_getDupOfStripDomain_();
}

}  // namespace

namespace kiv::base {

void nsInitWrapper()
{
    if (nsInitCalledFlag)
        return;
    // Runs ahead of start, which consults isEnableSupport4IPv6 while it fills the record.
    setEnableSupport4IPv6();
    if (!isDNSCacheDisabled())
        start("ns_init_wrapper", false);
    // Set even when the disabled DNS cache made the start a no-op, so later calls return at once
    // and do not test again.
    nsInitCalledFlag = 1;
}

void nsStartFromInitenv()
{
    // The flag is deliberately not tested: an earlier start on demand must not keep the final
    // settings from being used. Setting it afterwards stops nsInitWrapper from starting again.
    if (!isDNSCacheDisabled())
        start("initenv_", true);
    nsInitCalledFlag = 1;
}

int nsInitCalled()
{
    return nsInitCalledFlag;
}

void resetNsStart()
{
    nsInitCalledFlag = 0;
}

}  // namespace kiv::base
