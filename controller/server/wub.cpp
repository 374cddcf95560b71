#include "controller/server/wub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "controller/definitions/wubconf.h"
#include "channel/secplugin.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wubstat.h"
#include "controller/server/wubyod.h"
#include "foundation/libsyslog.h"

#include <libxml/parser.h>

namespace {

struct ExitCause {
    int cause;
    int level;
    bool withHost;
    const char *format;
};

constexpr ExitCause kExitCauses[] = {
    {101, 3, true, "%s: KIVSC on host <%s> dying; fatal error - see above messages for reason"},
    {102, 3, true, "%s: KIVSC on host <%s> failed in memory allocation; fatal error - exiting"},
    {103, 4, true, "%s: KIVSC on host <%s> is restarted - exiting"},
    {104, 4, true, "%s: DAKKD on host <%s> down - KIVSC exiting"},
    {105, 4, true, "%s: The communication between DAKKD and KIVSC on host <%s> is broken - KIVSC exiting"},
    {106, 6, true, "%s: terminated by signal - KIVSC on host <%s> exiting"},
    {107, 6, false, "%s: terminated by LOGOFF event"},
    {108, 6, false, "%s: CTRL_BREAK_EVENT/CTRL_C_EVENT received, exiting"},
};

}  // namespace

extern "C" {

wub_t *wub = nullptr;

struct kivconf_param keys[WUB_KEY_COUNT + 1] = {
    {"KIV_ESRVDIR", nullptr},
    {"KIV_LIBDIR", nullptr},
    {"KIV_EVENT_PLUGIN", nullptr},
    {"KIV_EVENT_MASK", nullptr},
    {"KIV_SEC_PLUGIN", nullptr},
    {"KIV_SEC_CONF", nullptr},
    {"KIV_PREFERRED_IP_MASK", nullptr},
    {"KIV_DUALSTACK_PREFER_IPV6", nullptr},
    {"KIV_HOST_CACHE_PTTL", nullptr},
    {"KIV_HOST_CACHE_NTTL", nullptr},
    {"KIV_HOST_CACHE_DISABLE", nullptr},
    {"KIV_DHCP_ENV", nullptr},
    {"KIV_STRIP_DOMAIN", nullptr},
    {"KIV_ENABLE_SUPPORT_IPV6", nullptr},
    {"KIV_AUDIT_LOGDIR", nullptr},
    {"KIV_CONFDIR", nullptr},
    {"KIV_TOP", nullptr},
    {"KIV_AUDIT_LOG_INHERIT_PERMISSION", nullptr},
    {"KIV_SERVICE_EVENT_TYPE", nullptr},
    {"KIV_RESOURCE_UPDATE_INTERVAL", nullptr},
    {"KIV_EXPORT_OS_USER_ENV", nullptr},
    {"KIV_LOAD_BASHRC_SRC", nullptr},
    {nullptr, nullptr},
};

char *get_key(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (int i = 0; keys[i].name != nullptr; i++)
        if (std::strcmp(keys[i].name, name) == 0)
            return keys[i].value;
    return nullptr;
}

char xmlErrorBuffer[WUB_XML_ERROR_BUFFER_SIZE];
int xmlErrorPos = 0;

void xmlErrorFunc(void *, const char *fmt, ...)
{
    int room = WUB_XML_ERROR_BUFFER_SIZE - 1 - xmlErrorPos;
    if (room <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(xmlErrorBuffer + xmlErrorPos, room, fmt, ap);
    va_end(ap);
    xmlErrorPos = static_cast<int>(std::strlen(xmlErrorBuffer));
}

// Every exit of the daemon: the cause line, then the connections, the director
// thread and the security plug-in are let go. Status 0 for the orderly causes and
// signals (1 to 99), 1 for a fatal error, a memory failure or an unknown cause, so
// that a supervisor can tell a failed start from a stop.
void wubexit(int cause)
{
    static const char fn[] = "wubexit";
    if (wub != nullptr && wub->listenSocket >= 0)
        close(wub->listenSocket);
    const char *host = (wub != nullptr && wub->hostName != nullptr) ? wub->hostName : "localhost";
    bool known = false;
    for (const ExitCause &c : kExitCauses) {
        if (c.cause != cause)
            continue;
        known = true;
        if (c.withHost)
            dak_syslog(c.level, c.format, fn, host);
        else
            dak_syslog(c.level, c.format, fn);
    }
    if (!known && cause >= 1 && cause <= 99)
        dak_syslog(3, "%s: KIVSC on host <%s> received signal <%d>; exiting", fn, host, cause);
    else if (!known)
        dak_syslog(3, "%s: KIVSC on host <%s> exiting; cause code <%d> unknown", fn, host, cause);
    if (wub != nullptr) {
        if (wub->dakHandle != nullptr)
            dak_close(wub->dakHandle);
        if (wub->dakHandleMD != nullptr)
            dak_close(wub->dakHandleMD);
        wub->dakHandle = nullptr;
        wub->dakHandleMD = nullptr;
        kiv::server::leaveDirector();
    }
    sec_finalize();
    releaselock();
    snapshot_finalize();
    xmlCleanupParser();
    bool orderly = (cause >= 103 && cause <= 108) || (cause >= 1 && cause <= 99);
    _exit(orderly ? 0 : 1);
}

wub_t *newWUB(char *confDir)
{
    auto *ctx = static_cast<wub_t *>(std::calloc(1, sizeof(wub_t)));
    if (ctx == nullptr)
        return nullptr;
    // The list and table constructors abort when memory runs out, so none of them
    // comes back empty-handed.
    ctx->serviceList = listmake("service");
    ctx->services = hashmake(101);
    ctx->allocations = hashmake(101);
    ctx->containers = hashmake(101);
    ctx->delcontainer = listmake("delcontainer");
    ctx->events = listmake("events");
    ctx->serviceGroupList = listmake("servicegroup");
    ctx->serviceGroups = hashmake(101);
    pthread_mutex_init(&ctx->eventMutex, nullptr);
    config_init(ctx, confDir);
    ctx->listenSocket = -1;
    ctx->eventPlugin = nullptr;
    ctx->mibsDir = nullptr;
    return ctx;
}

void config_init(wub_t *ctx, char *confDir)
{
    ctx->confDir = confDir;
    ctx->WUB_LOG_MAX_SIZE = 100;
    ctx->WUB_LOG_MAX_ROTATE = 10;
    ctx->WUB_AUDIT_MAX_SIZE = 100;
    ctx->WUB_AUDIT_MAX_ROTATE = 20;
    ctx->WUB_CONNECTIONS_PER_LOOP = 100;
    ctx->WUB_SERVICE_INSTANCE_START_TIME = 300;
    if (loadWUBConf(ctx, confDir) < 0)
        wubexit(101);
}

int checkConf(char *dir)
{
    if (dir == nullptr) {
        std::fprintf(stderr, "No configuration path specified \n");
        return 1;
    }
    size_t n = std::strlen(dir);
    if (n > 1 && dir[n - 1] == '/')
        dir[n - 1] = '\0';
    wub = newWUB(dir);
    if (wub == nullptr) {
        std::fprintf(stderr, "fatal error occur when check WUB configure file \n");
        return 1;
    }
    int failed = 0;
    if (kiv::sd::loadServicesCounting(dir, &failed) < 0)
        return 1;
    return failed == 0 ? 0 : 1;
}

}  // extern "C"

namespace kiv::server {

void clearXmlErrors()
{
    xmlErrorBuffer[0] = '\0';
    xmlErrorPos = 0;
}

namespace {

// One message of the library as "line L, column C: text". The library's default
// report quotes the input's line around the error, and some messages end with the
// input's bytes at the error; the text may carry credentials, so only the message's
// own words are kept: its first line, without a dump of bytes.
void recordXmlError(void *, xmlErrorPtr error)
{
    if (error == nullptr)
        return;
    std::string message = error->message != nullptr ? error->message : "";
    message = message.substr(0, message.find('\n'));
    for (const char *dump : {"bytes 0x", "Bytes: 0x"}) {
        size_t at = message.find(dump);
        if (at != std::string::npos)
            message.erase(at);
    }
    while (!message.empty() && (message.back() == ' ' || message.back() == ','))
        message.pop_back();
    if (error->line > 0)
        xmlErrorFunc(nullptr, "line %d, column %d: %s\n", error->line, error->int2, message.c_str());
    else
        xmlErrorFunc(nullptr, "%s\n", message.c_str());
}

}  // namespace

void captureXmlErrors()
{
    xmlSetGenericErrorFunc(nullptr, xmlErrorFunc);
    xmlSetStructuredErrorFunc(nullptr, recordXmlError);
}

}  // namespace kiv::server
