// kivsc, the service controller daemon.
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>

#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/auditlog.h"
#include "foundation/baselogclass.h"
#include "foundation/kivconf.h"
#include "foundation/libsyslog.h"
#include "nameservice/hostdump.h"
#include "nameservice/nsinit.h"
#include "nameservice/sockaddr.h"

namespace {

constexpr const char kMain[] = "wub/main";

// The controller configuration directory and the first log directory; they live
// for the whole process (the context keeps the first as its confDir).
char confDirBuf[1025];
char logDirBuf[1025];

[[noreturn]] void usage()
{
    std::fprintf(stderr, "Usage: kivsc [-h] [-V] [-d conf_dir] [-C wub_conf_dir] \n");
    std::exit(1);
}

bool yes(const char *v)
{
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

void readUserEnvSwitch()
{
    static const char key[] = "KIV_EXPORT_OS_USER_ENV";
    const char *v = get_key(key);
    loadExeUserEnv = 0;
    if (v == nullptr)
        return;
    if (strncasecmp(v, "APPEND", 6) == 0)
        loadExeUserEnv = 1;
    else if (strncasecmp(v, "PREPEND", 7) == 0)
        loadExeUserEnv = 2;
    else if (v[0] != 'N' && v[0] != 'n')
        dak_syslog(4,
                   "%s: The value <%s> of KIV configuration <%s> is not valid. The <%s> must be "
                   "configured as <APPEND/PREPEND/N>.",
                   kMain, v, key, key);
}

}  // namespace

int main(int argc, char **argv)
{
    // Memory freed at the top of the heap stays with the process: a query of all
    // services builds tens of megabytes of reply, and given back after every reply
    // it would be fresh memory (a page fault every 4 KiB) for the next one.
    // Setting it ends the heap's own tuning of the size from which an allocation is
    // mapped apart; that size is set to where the tuning would take it.
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    kiv::server::captureXmlErrors();
    kiv::server::parentPid = getppid();
    const char *confOption = nullptr;
    opterr = 0;  // the usage line says it all
    int c;
    while ((c = getopt(argc, argv, "hV2C:d:p:")) != -1) {
        switch (c) {
        case '2':
            debug = 2;
            break;
        case 'C': {
            dak_openlog("wub", nullptr, 1, "LOG_INFO");
            int status = checkConf(optarg);
            xmlCleanupParser();
            std::exit(status);
        }
        case 'V':
            std::fprintf(stderr, "%s\n", kiv::server::versionBanner());
            std::exit(0);
        case 'd':
            confOption = optarg;
            break;
        case 'p':
            break;
        default:
            usage();
        }
    }
    if (optind < argc)
        usage();

    std::string kivConfDir;
    if (confOption != nullptr) {
        kivConfDir = confOption;
        if (kivConfDir.size() > 1 && kivConfDir.back() == '/')
            kivConfDir.pop_back();
    } else if (const char *e = kiv::dirEnv("KIV_ENVDIR"); e != nullptr) {
        kivConfDir = e;
    } else if (const char *e2 = kiv::dirEnv("KIV_CONFDIR"); e2 != nullptr) {
        kivConfDir = e2;
    } else {
        kivConfDir = "/etc";
    }
    char path[1024];
    std::snprintf(path, sizeof(path), "%s/kiv.conf", kivConfDir.c_str());
    initkivenv(path, keys);

    std::string base = get_key("KIV_ESRVDIR") != nullptr ? get_key("KIV_ESRVDIR") : ".";
    enableIPv6 = yes(get_key("KIV_ENABLE_SUPPORT_IPV6")) ? 1 : 0;
    controlSupport4IPv6(enableIPv6);
    auditLogInherit = yes(get_key("KIV_AUDIT_LOG_INHERIT_PERMISSION")) ? 1 : 0;

    nsInitParams ns{};
    ns.confDir = get_key("KIV_CONFDIR");
    ns.hostCachePttl = get_key("KIV_HOST_CACHE_PTTL");
    ns.hostCacheNttl = get_key("KIV_HOST_CACHE_NTTL");
    ns.hostCacheDisable = get_key("KIV_HOST_CACHE_DISABLE");
    ns.dhcpEnv = get_key("KIV_DHCP_ENV");
    ns.stripDomain = get_key("KIV_STRIP_DOMAIN");
    ns.dualStackPreferIPv6 = get_key("KIV_DUALSTACK_PREFER_IPV6");
    ns.preferredIPMask = get_key("KIV_PREFERRED_IP_MASK");
    ns.logFunc = dnscache_syslog;
    ns.logClass = logclass;
    ns_init_(&ns);

    if (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::snprintf(confDirBuf, sizeof(confDirBuf), "%s/%s/%s", base.c_str(), "wub", "conf");
    std::snprintf(logDirBuf, sizeof(logDirBuf), "%s/%s/%s", base.c_str(), "wub", "log");

    dak_openlog("wub", logDirBuf, 0, "LOG_WARNING");
    readUserEnvSwitch();
    loadBashrc = yes(get_key("KIV_LOAD_BASHRC_SRC")) ? 1 : 0;

    wub_init(confDirBuf);

    if (wub->WUB_AUDIT_LOG)
        audit_init("kivservice.audit", get_key("KIV_AUDIT_LOGDIR"), auditLogInherit);
    if (security_init(get_key("KIV_LIBDIR"), get_key("KIV_SEC_PLUGIN"), get_key("KIV_SEC_CONF")) != 0)
        dak_syslog(4, "%s: security initialized failed", kMain);
    initRBAC();
    ns_logIPv6Options();

    int count = wub->serviceList->count;
    dak_syslog(6, "KIVSC started. USAGE INFORMATION: number of services registered: <%d>.\n", count);
    if (wub->WUB_AUDIT_LOG) {
        char detail[256];
        std::snprintf(detail, sizeof(detail), "USAGE INFORMATION: number of services registered: <%d>",
                      count);
        // CONTROL, object SERVICE, action "configured".
        log_audit(1, nullptr, 4, "kivsc", 35, detail);
    }
    wub_mainloop();
}
