// Start-up of the daemon: the context, the log, the client port, both master-daemon
// handles with their registration, the definitions, and the security plug-in.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "channel/secplugin.h"
#include "client/dakalloc.h"
#include "client/daklogon.h"
#include "client/libmem.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "controller/server/wubsrvgrp.h"
#include "controller/server/wubserver.h"
#include "controller/server/wubstat.h"
#include "controller/server/wubyod.h"
#include "foundation/auditlog.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"
#include "nameservice/lookup.h"
#include "nameservice/nsinit.h"

namespace {

constexpr const char kInit[] = "wub_init()";
constexpr const char kSupervisorAlloc[] = "KIVSC_SUPERVISIOR_ALLOC";

// A kiv.conf value read through the client library's reader, as a std::string
// ("" when unset), so that every caller frees nothing.
std::string confParam(const char *key)
{
    char *v = dak_getconfparam(key, nullptr);
    std::string out = v != nullptr ? v : "";
    dak_free_string(&v);
    return out;
}

// Gives a field of wub its own copy, or ends the process with 101. text must not be null, so
// callers with an optional value test it first.
char *copyOrDie(const char *text)
{
    char *c = strdup(text);
    if (c == nullptr) {
        dak_syslog(3, "%s: malloc() fails, errno=%d", kInit, errno);
        wubexit(101);
    }
    return c;
}

// Installs handler for sig with no flags and only sig blocked while it runs; the
// previous handler, or SIG_ERR when the system refuses.
using SigHandler = void (*)(int);
SigHandler Signal_(int sig, SigHandler handler)
{
    struct sigaction act{};
    struct sigaction old{};
    act.sa_handler = handler;
    // Without SA_RESTART, a blocking call such as accept or read that a handler interrupts fails
    // with EINTR instead of resuming.
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    if (sigaction(sig, &act, &old) < 0)
        return SIG_ERR;
    return old.sa_handler;
}

// Leaves the open socket in wub->listenSocket, or ends the process with 101. transportSecurity and
// WUB_TS_PARAMS must be settled before the call, because they are read only at this point to
// choose and set up the socket.
void listenPort()
{
    if (wub->transportSecurity) {
        const char *params = wub->WUB_TS_PARAMS;
        int s = chanSSLServerSocket(wub->WUB_PORT, params, nullptr);
        if (s < 0) {
            dak_syslog(3, "%s: cannot initialize the listening SSL TCP port %d, SSL error=<%M>", kInit,
                       wub->WUB_PORT);
            wubexit(101);
        }
        dak_syslog(6, "%s: initialized the listening SSL TCP port %d, SSL params<%s>", kInit,
                   wub->WUB_PORT, params != nullptr ? params : "not specified");
        wub->listenSocket = s;
        return;
    }
    int s = _chanServerSocket_(wub->WUB_PORT, 0);
    if (s < 0) {
        dak_syslog(3, "%s: cannot initialize the listening TCP port %d", kInit, wub->WUB_PORT);
        wubexit(101);
    }
    wub->listenSocket = s;
}

void hostNames()
{
    char name[256] = "localhost";
    if (gethostname(name, sizeof(name)) != 0) {
        dak_syslog(3, "%s: gethostname() fails, errno=%d", kInit, errno);
        // The buffer's content cannot be relied on after a failure, so the default is written
        // again.
        std::strcpy(name, "localhost");
    }
    // A host name too long for the buffer may be cut without a terminator, so the last byte is
    // forced to zero.
    name[sizeof(name) - 1] = '\0';
    char official[1025];
    const char *use = ns_getHostNameByName_(name, official, sizeof(official)) != nullptr ? official : name;
    // registerAs puts hostName into the description it sends, so this has to run before either
    // registration.
    wub->hostName = copyOrDie(use);
    wub->hostType = copyOrDie("X86_64");
}

void readSwitches()
{
    std::string dockerNet = confParam("KIV_DOCKER_NETWORK_PLUGIN");
    dak_syslog(7, "%s:Read KIV_DOCKER_NETWORK_PLUGIN <%s> from kiv.conf ", kInit, dockerNet.c_str());
    // An unset key and an empty value look the same through confParam, and both leave the field
    // null.
    wub->dockerNetworkPlugin = dockerNet.empty() ? nullptr : copyOrDie(dockerNet.c_str());
}

// Needs dakHandle to be open already. A reply without a cluster name is stored as "", so
// clusterName is not null once this returns.
void clusterName()
{
    dakname *n = dak_uname(wub->dakHandle);
    if (n == nullptr) {
        dak_syslog(3, "%s: call to get cluster name failed, dak_uname() failed (%s)", kInit,
                   dak_strerror(dak_errno));
        wubexit(101);
    }
    wub->clusterName = strdup(n->clusterName != nullptr ? n->clusterName : "");
    dak_free_uname(n);
    if (wub->clusterName == nullptr) {
        dak_syslog(3, "%s: strdup() failed (%m)", kInit);
        wubexit(101);
    }
}

// A failure of eventinit is not fatal: it is logged, eventPlugin is not set, and start-up goes on.
void events()
{
    const char *dir = get_key("KIV_LIBDIR");
    const char *plugins = get_key("KIV_EVENT_PLUGIN");
    const char *mask = get_key("KIV_EVENT_MASK");
    // Passing a null pointer for %s is undefined, so unset keys are logged as empty text.
    auto shown = [](const char *s) { return s != nullptr ? s : ""; };
    dak_syslog(7,
               "%s: Initializing event KIV_LIDIR: <%s>,KIV_EVENT_PLUGIN: <%s> KIV_EVENT_MASK: <%s>, "
               "wub port is <%d> ",
               kInit, shown(dir), shown(plugins), shown(mask), wub->WUB_PORT);
    if (eventinit(dir, plugins, mask) < 0) {
        dak_syslog(4, "%s: eventinit() failed, event notification is not enabled", kInit);
        return;
    }
    if (plugins != nullptr) {
        wub->eventPlugin = copyOrDie(plugins);
        dak_syslog(7, "%s: loaded event plaugin %s", kInit, wub->eventPlugin);
    }
}

// Has to run after opendak, because the chunk setting at the end uses both handles.
void numbers()
{
    char buf[1024];
    const char *confDir = get_key("KIV_CONFDIR");
    std::snprintf(buf, sizeof(buf), "%s/mibs", confDir != nullptr ? confDir : "");
    wub->mibsDir = copyOrDie(buf);

    std::string snmp = confParam("KIV_SNMP_PORT");
    dak_syslog(7, "%s:Read KIV_SNMP_PORT <%s> from kiv.conf ", kInit, snmp.c_str());
    int port = snmp.empty() ? 0 : std::atoi(snmp.c_str());
    // Unset, zero, negative and non-numeric values all lead to the fallback: with WUB_PORT 5000
    // the SNMP port becomes 5014.
    wub->snmpPort = port >= 1 ? port : wub->WUB_PORT + 14;

    // The comparison ignores case. When the key is unset or holds another word, eventType keeps
    // the value it had.
    if (const char *type = get_key("KIV_SERVICE_EVENT_TYPE"); type != nullptr) {
        if (strcasecmp(type, "EVENT_ALL") == 0)
            eventType = WUB_EVENT_ALL;
        else if (strcasecmp(type, "EVENT_FAILURE") == 0)
            eventType = WUB_EVENT_FAILURE;
        else
            dak_syslog(3,
                       "%s: KIV_SERVICE_EVENT_TYPE value <%s> is not valid; it should be <EVENT_ALL> or "
                       "<EVENT_FAILURE>.",
                       kInit, type);
    }

    const char *interval = get_key("KIV_RESOURCE_UPDATE_INTERVAL");
    int seconds = interval != nullptr ? std::atoi(interval) : 0;
    // The period is half the configured interval: 120 gives 60, and an unset or non-positive value
    // gives 30. An interval of 1 halves to 0 in integer division, which the next test turns into
    // 30 as well.
    wub->resourceUpdatePeriod = seconds > 0 ? seconds / 2 : 30;
    if (wub->resourceUpdatePeriod <= 0)
        wub->resourceUpdatePeriod = 30;

    chunkLink = initLink();
    chunkschedLink = initLink();
    if (chunkLink == nullptr || chunkschedLink == nullptr)
        wubexit(102);
    std::string chunk = confParam("KIV_MAX_CHUNK_SIZE");
    // Unset means 100, while an explicit 0, a negative number or text without a leading number
    // ends at or below 0 and skips both dak_usetls calls.
    wub->chunkSize = chunk.empty() ? 100 : std::atoi(chunk.c_str());
    if (wub->chunkSize > 0) {
        dak_usetls(wub->dakHandle);
        dak_usetls(wub->dakHandleMD);
    }
}

// A zeroed callback table; the process ends (cause 102) when there is no memory.
dak_callbacks_t *newCallbacks()
{
    // Zeroed memory leaves each callback that a registration does not set as a null pointer.
    auto *cb = static_cast<dak_callbacks_t *>(std::calloc(1, sizeof(dak_callbacks_t)));
    if (cb == nullptr)
        wubexit(102);
    return cb;
}

// One registration under client name with the description "url=<host>:<port>":
// call sends it; the table is freed right after (the library keeps its own copy).
// 0, or -1 after the failure is logged.
int registerAs(wub_t *ctx, const char *fn, const char *client, dak_callbacks_t *cb, int flags,
               int minutes, const std::function<int(dak_registerreq *)> &call)
{
    // Large enough for the longest name hostNames can store: 1024 characters, plus "url=", the
    // colon and the digits of the port, stay well below 1100.
    char description[1100];
    std::snprintf(description, sizeof(description), "url=%s:%d", ctx->hostName, ctx->WUB_PORT);
    dak_registerreq reg{const_cast<char *>(client), description, cb, flags, minutes};
    int rc = call(&reg);
    // Released before rc is examined, so success and failure both free it. The caller gives up cb
    // with the call and must not touch it afterwards.
    std::free(cb);
    if (rc != 0) {
        dak_syslog(3, "%s: failed to register client %s: %s", fn, client, dak_strerror(dak_errno));
        return -1;
    }
    dak_syslog(7, "%s: client <%s> is registered to DAK", fn, client);
    return 0;
}

}  // namespace

namespace kiv::server {

// Filled by wub_init only while it is still 0, so a value set earlier is kept.
pid_t parentPid = 0;

const char *versionBanner()
{
    return "KIVSC 1.0 service controller for X86_64";
}

}  // namespace kiv::server

extern "C" {

// At 2, wub_init keeps inherited descriptors and the standard streams open, and opens the log with
// LOG_DEBUG and no directory instead of the configured settings.
int debug = 0;
int enableIPv6 = 0;
int auditLogInherit = 0;

// Only SIGTERM and SIGINT reach handleDeath. Ignored signals stay ignored across exec, so a
// program started from this process inherits that unless it is reset.
void signal_init(void)
{
    Signal_(SIGALRM, SIG_IGN);
    Signal_(SIGHUP, SIG_IGN);
    Signal_(SIGTERM, handleDeath);
    Signal_(SIGINT, handleDeath);
    // Ignoring SIGCHLD makes the kernel reap children by itself: no zombies remain, but waitpid
    // cannot collect an exit status.
    Signal_(SIGCHLD, SIG_IGN);
    // A write to a connection the peer has closed then fails with EPIPE instead of killing the
    // daemon.
    Signal_(SIGPIPE, SIG_IGN);
    Signal_(SIGTTOU, SIG_IGN);
    Signal_(SIGTTIN, SIG_IGN);
    Signal_(SIGTSTP, SIG_IGN);
}

// Stores the given settings, loads the plug-in and makes sure sectab exists. Returns 0 or -1; a 0
// does not prove that a plug-in was loaded, because a failed load is tolerated when the caller
// passed no name.
int security_init(const char *dir, const char *name, const char *conf)
{
    static const char fn[] = "security_init";
    // A null value leaves the field as it is and counts as success, so a caller can replace some
    // of the three settings and keep the others.
    auto keep = [&](char **field, const char *value) {
        if (value == nullptr)
            return true;
        std::free(*field);
        *field = strdup(value);
        if (*field == nullptr) {
            dak_syslog(3, "%s: strdup() failed (%m)", fn);
            return false;
        }
        return true;
    };
    if (!keep(&wub->secPluginDir, dir) || !keep(&wub->secPluginName, name)
        || !keep(&wub->secPluginConf, conf))
        return -1;
    const char *plugin = wub->secPluginName != nullptr ? wub->secPluginName : "sec_kiv_default";
    // The plug-in comes from the configured directory only: a name cannot lead out
    // of it.
    if (std::strchr(plugin, '/') != nullptr) {
        dak_syslog(3, "%s: plug-in name <%s> must not hold \"/\"", fn, plugin);
        dak_syslog(3, "%s: failed to initialize security module.", fn);
        return -1;
    }
    char file[1024];
    if (wub->secPluginDir != nullptr)
        std::snprintf(file, sizeof(file), "%s/%s.so", wub->secPluginDir, plugin);
    else
        std::snprintf(file, sizeof(file), "%s.so", plugin);
    int rc = sec_initialize(file, wub->secPluginConf);
    if (rc == 0) {
        // The default name is recorded only after it has loaded, so secPluginName stays null when
        // the default was tried and failed.
        if (wub->secPluginName == nullptr && !keep(&wub->secPluginName, "sec_kiv_default"))
            return -1;
    } else {
        char text[500] = "";
        sec_get_errmsg(rc, text);
        if (text[0] != '\0')
            dak_syslog(3, "%s: %s.", fn, text);
        // What counts is the name argument, not the stored one: a plug-in named in this call must
        // load, otherwise the failure is logged and start-up goes on.
        if (name != nullptr) {
            dak_syslog(3, "%s: failed to initialize security module.", fn);
            return -1;
        }
        dak_syslog(4, "%s: failed to initialize security module.  Working without security features", fn);
    }
    // An existing table is kept, so calling this again does not drop its entries.
    if (sectab == nullptr)
        sectab = hashmake(101);
    if (sectab == nullptr) {
        dak_syslog(3, "%s: hashmake() failed (%m)", fn);
        return -1;
    }
    return 0;
}

// Can be called again after a failure, as wub_init does in its loop. Only a handle that is still
// null is opened, so if the first succeeded and the second failed, the next call tries just the
// second.
int opendak(wub_t *ctx)
{
    static const char fn[] = "opendak()";
    if (ctx == nullptr)
        return -1;
    if (ctx->dakHandle == nullptr)
        ctx->dakHandle = dak_open(nullptr);
    if (ctx->dakHandle == nullptr) {
        dak_syslog(4, "%s: failed to open dak", fn);
        return -1;
    }
    if (ctx->dakHandleMD == nullptr)
        ctx->dakHandleMD = dak_open(nullptr);
    if (ctx->dakHandleMD == nullptr) {
        dak_syslog(4, "%s: failed to open dak for mds", fn);
        return -1;
    }
    dak_syslog(7, "%s: Service Controller is connected to DAK", fn);
    return 0;
}

// Registers the main client, passes the returned allocations, containers and reclaims to recovery,
// and makes the supervisor allocation if there is none. It returns -1 when a handle is absent or
// registration fails, but a failed supervisor allocation ends the process.
int registerdak(wub_t *ctx)
{
    static const char fn[] = "registerdak()";
    static const char client[] = "KIV_SERVICE_CONTROLLER";
    if (ctx == nullptr || ctx->dakHandle == nullptr)
        return -1;
    dak_callbacks_t *cb = newCallbacks();
    cb->addResource = callback_addResource;
    cb->reclaimForce = callback_reclaimForce;
    cb->containerStateChg = callback_containerStateChg;
    cb->hostStateChg = callback_hostStateChg;
    cb->connectionLost = callback_connectionLost;
    cb->userInfoUpdate = callback_containerUserInfoUpdate;
    cb->usageUpdate = callback_containerUsageUpdate;
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    dak_reclaim_info_reply reclaims{};
    if (registerAs(ctx, fn, client, cb, DAK_REG_TIMEVALUE, 5256000, [&](dak_registerreq *reg) {
            return dak_register2(ctx->dakHandle, reg, &allocs, &containers, &reclaims);
        })
        != 0)
        return -1;
    recovery(&allocs, &containers, &reclaims);
    // Tested after recovery, so an id that is known by then is reused and no second supervisor
    // allocation is requested.
    if (ctx->supervisorAllocId == nullptr) {
        dak_allocreq req{};
        req.name = const_cast<char *>(kSupervisorAlloc);
        req.consumer = const_cast<char *>("KIVClusterServices");
        req.groupName = const_cast<char *>("InternalResourceGroup");
        req.flags = 0x10;
        char *id = nullptr;
        if (dak_alloc(ctx->dakHandle, &req, &id) != 0 || id == nullptr) {
            dak_syslog(3, "%s: failed to make supervisor allocation %s: %s", fn, kSupervisorAlloc,
                       dak_strerror(dak_errno));
            wubexit(101);
        }
        // The id is kept in the context and not freed here.
        ctx->supervisorAllocId = id;
    }
    dak_clear_allocationInfoReply(&allocs);
    dak_clear_containerInfoReply(&containers);
    dak_clear_reclaimInfoReply(&reclaims);
    return 0;
}

// The counterpart of registerdak for the second handle, with its own client name and the MDS
// callbacks. State changes, lost connections, user information and usage go to the same functions
// as on the main handle.
int registerdak_md(wub_t *ctx)
{
    static const char fn[] = "registerdak_md()";
    static const char client[] = "KIV_SERVICE_CONTROLLER_MD";
    if (ctx == nullptr || ctx->dakHandleMD == nullptr)
        return -1;
    dak_callbacks_t *cb = newCallbacks();
    cb->containerStateChg = callback_containerStateChg;
    cb->connectionLost = callback_connectionLost;
    cb->allocUnitUpdateMDS = callback_allocUnitUpdateMDS;
    cb->addResourceMDS = callback_addResourceMDS;
    cb->reclaimForceMDS = callback_reclaimForceMDS;
    cb->recoverMDS = callback_recoverMDS;
    cb->userInfoUpdate = callback_containerUserInfoUpdate;
    cb->usageUpdate = callback_containerUsageUpdate;
    kiv_recoveryinfo_md *info = nullptr;
    if (registerAs(ctx, fn, client, cb, 0, 0,
                   [&](dak_registerreq *reg) { return kiv_register_md(ctx->dakHandleMD, reg, &info); })
        != 0)
        return -1;
    // info belongs to this function once the registration succeeds, so recovery_md has to finish
    // with it before it is freed.
    recovery_md(info);
    kiv_free_recoveryinfo_md(info);
    return 0;
}

// Logs on with the second handle first, if there is one, and then with the main handle. The first
// failure is returned at once, so the main handle is not tried after the other has failed. A
// missing main handle or credential gives -1.
int logondak(wub_t *ctx)
{
    static const char fn[] = "logondak()";
    if (ctx == nullptr || ctx->dakHandle == nullptr || ctx->serviceCredential == nullptr)
        return -1;
    if (ctx->dakHandleMD != nullptr) {
        int rc = dak_logon(ctx->dakHandleMD, nullptr, nullptr, &ctx->serviceCredential);
        if (rc != 0) {
            dak_syslog(3, "%s: cannot log on : %s (for mds)", fn, dak_strerror(dak_errno));
            return rc;
        }
    }
    int rc = dak_logon(ctx->dakHandle, nullptr, nullptr, &ctx->serviceCredential);
    if (rc != 0)
        dak_syslog(3, "%s: cannot log on : %s", fn, dak_strerror(dak_errno));
    return rc;
}

// Runs once, in an order that matters: context, log, signals, port, master-daemon handles,
// definitions, and registration last. Most failures end the process through wubexit, so a return
// means that start-up succeeded.
int wub_init(char *confDir)
{
    if (kiv::server::parentPid == 0)
        kiv::server::parentPid = getppid();
    // Closes every inherited descriptor from 3 upwards. It has to come before the log, the sockets
    // and the handles are opened, or it would close those too.
    if (debug != 2)
        close_range(3, ~0U, 0);
    wub = newWUB(confDir);
    if (wub == nullptr)
        wubexit(101);

    // The log is reopened here because its directory and mask are known only once newWUB has
    // filled the context.
    dak_closelog();
    if (debug == 2)
        dak_openlog("wub", nullptr, 1, "LOG_DEBUG");
    else
        dak_openlog("wub", wub->WUB_LOGDIR, 0, wub->WUB_LOG_MASK);
    set_audit_rotation_params(wub->WUB_AUDIT_MAX_SIZE, wub->WUB_AUDIT_MAX_ROTATE);
    dak_setRotationParams(wub->WUB_LOG_MAX_SIZE, wub->WUB_LOG_MAX_ROTATE);

    dak_syslog(5, "%s", kiv::server::versionBanner());
    dak_syslog(6, "Service Controller starting...");
    if (const char *warning = getLasLogMsg(); warning != nullptr)
        dak_syslog(3, "%s", warning);

    umask(022);
    // Raises the soft core-size limit to the hard one, which needs no privilege. A failure is
    // ignored, since the daemon can run without core files.
    struct rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
    }
    signal_init();

    if (debug != 2) {
        close(0);
        close(1);
        close(2);
        // open returns the lowest free descriptor, normally 0 as it was just closed; dup2 covers
        // the other case. Keeping 0 to 2 occupied stops a later socket or file from taking one of
        // them and receiving stray output.
        int fd = open("/dev/null", O_RDWR);
        if (fd > 0) {
            dup2(fd, 0);
            close(fd);
        }
        dup2(0, 1);
        dup2(0, 2);
    }

    // Relative paths used from here on start at tmpDir.
    if (chdir(wub->tmpDir) != 0) {
        dak_syslog(3, "%s:chdir(%s) fails", kInit, wub->tmpDir);
        wubexit(101);
    }
    if (nioinit(wub) < 0)
        wubexit(101);

    if (strcasecmp(confParam("KIV_TRANSPORT_SECURITY").c_str(), "SSL") == 0)
        wub->transportSecurity = 1;
    if (strcasecmp(confParam("KIV_SUPPRESS_EVENT_LOG").c_str(), "Y") == 0)
        suppressEventLog = 1;
    // The default parameters apply only when SSL is on and the context has none of its own. This
    // must come before listenPort, which reads them.
    if (wub->transportSecurity && wub->WUB_TS_PARAMS == nullptr) {
        std::string params = confParam("KIV_DEFAULT_TS_PARAMS");
        if (!params.empty() && (wub->WUB_TS_PARAMS = strdup(params.c_str())) == nullptr) {
            dak_syslog(3, "%s: strdup failed.", kInit);
            wubexit(101);
        }
    }
    // Opened before the wait for the master daemon, so a port that is already taken ends start-up
    // at once.
    listenPort();
    hostNames();

    // The master daemon is waited for without limit.
    while (opendak(wub) != 0) {
        // Pauses one second between attempts. A handled signal cuts nanosleep short, and the flag
        // is read straight after, so a pending exit request ends the wait.
        struct timespec second{1, 0};
        nanosleep(&second, nullptr);
        if (exitFlagbySig != 0)
            wubexit(exitFlagbySig);
    }

    // Logging on is optional: without the variable both handles stay as opened. With it set, a
    // failed logon ends the process.
    if (const char *cred = std::getenv("KIV_SERVICE_CREDENTIAL"); cred != nullptr) {
        wub->serviceCredential = copyOrDie(cred);
        if (logondak(wub) != 0)
            wubexit(101);
    }
    {
        const char *base = get_key("KIV_ESRVDIR");
        char conf[1025];
        // Without KIV_ESRVDIR the path becomes "./yod/conf/kivsd_conf.xml", which is relative to
        // tmpDir because of the chdir above.
        std::snprintf(conf, sizeof conf, "%s/%s/%s/%s", base != nullptr ? base : ".", "yod", "conf", "kivsd_conf.xml");
        yod_init(get_key("KIV_LIBDIR"), conf);
    }
    readSwitches();

    // The definitions are loaded and checked for cycles before registration, whose recovery step
    // then finds the services in place.
    loadServices(confDir);
    checkServiceCircularDependency();
    clusterName();
    events();
    numbers();

    // The second registration is attempted only when the first succeeded; either failure ends the
    // process.
    if (registerdak(wub) != 0 || registerdak_md(wub) != 0)
        wubexit(101);
    if (notifyChanTab == nullptr)
        notifyChanTab = hashmake(10);
    if (notifyChanTab == nullptr) {
        dak_syslog(3, "%s: cannot initialize the notifyChanTab", kInit);
        wubexit(101);
    }
    if (stat_init() != 0) {
        dak_syslog(3, "        %s: cannot initialize the stat for the snapshot", kInit);
        wubexit(101);
    }
    return 0;
}

}  // extern "C"
