#include "controller/server/wub.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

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

bool wordByte(unsigned char c)
{
    return std::isalnum(c) != 0 || c == '_' || c >= 0x80;
}

// The longest first line of a message looked at: the library's own words are far
// shorter, and what is longer comes from the input.
constexpr size_t kMaxMessage = 400;

// The message without what the library took from the input: each string it reports
// with the error (a name, a value, an entity, an encoding, the start of a comment)
// wherever it stands as a word of its own, and its beginning where the message ends
// with it cut short; then anything in quotes, and every number but a line number
// (the value of a character).
std::string withoutInputText(std::string message, const xmlError &error)
{
    std::vector<bool> drop(message.size(), false);
    for (const char *piece : {error.str1, error.str2, error.str3}) {
        if (piece == nullptr || *piece == '\0')
            continue;
        const size_t n = std::strlen(piece);
        const auto first = static_cast<unsigned char>(piece[0]);
        const auto last = static_cast<unsigned char>(piece[n - 1]);
        for (size_t at = 0; at < message.size(); at++) {
            if (at > 0 && wordByte(first) && wordByte(static_cast<unsigned char>(message[at - 1])))
                continue;
            size_t same = 0;
            while (same < n && at + same < message.size() && message[at + same] == piece[same])
                same++;
            bool whole = same == n
                && (at + n == message.size() || !wordByte(last) || !wordByte(static_cast<unsigned char>(message[at + n])));
            // Cut short: by the library (to its first 20 to 50 bytes), at the end of
            // the first line or where the message is cut here.
            bool cutShort = same > 0 && same < n && at + same == message.size()
                && (same >= 16 || piece[same] == '\n' || message.size() == kMaxMessage);
            if (whole || cutShort)
                std::fill(drop.begin() + static_cast<long>(at), drop.begin() + static_cast<long>(at + same), true);
        }
    }
    std::string kept;
    for (size_t i = 0; i < message.size(); i++)
        if (!drop[i])
            kept += message[i];
    // A quote opens where no word goes on before it (an apostrophe inside a word,
    // as in "Couldn't", does not) and the same quote closes it.
    std::string unquoted;
    for (size_t i = 0; i < kept.size(); i++) {
        char c = kept[i];
        if ((c == '\'' || c == '"') && (i == 0 || !wordByte(static_cast<unsigned char>(kept[i - 1])))) {
            size_t close = kept.find(c, i + 1);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        unquoted += c;
    }
    std::string out;
    std::string previous;
    size_t i = 0;
    while (i < unquoted.size()) {
        if (unquoted[i] == ' ') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            i++;
            continue;
        }
        size_t j = unquoted.find(' ', i);
        if (j == std::string::npos)
            j = unquoted.size();
        std::string word = unquoted.substr(i, j - i);
        size_t from = word.find_first_not_of("(");
        size_t to = word.find_last_not_of("),.;:");
        std::string core = from == std::string::npos || to < from ? "" : word.substr(from, to - from + 1);
        bool number = !core.empty()
            && (core.find_first_not_of("0123456789") == std::string::npos
                || (core.size() > 2 && core.compare(0, 2, "0x") == 0
                    && core.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos));
        if (!number || previous == "line")
            out += word;
        previous = word;
        i = j;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ',' || out.back() == ':'))
        out.pop_back();
    return out;
}

// One message of the library as "line L, column C: text". The library's default
// report quotes the input's line around the error, and its messages quote names,
// values and bytes of the input; the text may carry credentials, so only the
// message's own words are kept: its first line, without a dump of bytes and without
// anything taken from the input.
void recordXmlError(void *, xmlErrorPtr error)
{
    if (error == nullptr || xmlErrorPos >= WUB_XML_ERROR_BUFFER_SIZE - 1)
        return;
    std::string message = error->message != nullptr ? error->message : "";
    message = message.substr(0, message.find('\n'));
    for (const char *dump : {"bytes 0x", "Bytes: 0x"}) {
        size_t at = message.find(dump);
        if (at != std::string::npos)
            message.erase(at);
    }
    if (message.size() > kMaxMessage)
        message.erase(kMaxMessage);
    message = withoutInputText(message, *error);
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
