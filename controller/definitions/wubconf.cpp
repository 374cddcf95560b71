/*
 * Fills a wub_t from the XML configuration file and hands back a context that either has a
 * positive port or is reported as failed. loadWUBConf parses the file, passes the root's child
 * elements in document order to applyKey, and afterwards derives the settings that were left
 * unset. The context itself records what has been set: null, 0 or a table default means "not yet",
 * so it must hold those values before the load. Strings stored in it are heap copies, which lets
 * the XML document be freed before the derived settings are worked out.
 */
#include "controller/definitions/wubconf.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "foundation/libsyslog.h"

namespace {

constexpr const char kFn[] = "loadWUBConf()";
constexpr const char kRoot[] = "ServiceControllerConfiguration";
// Counts the terminating null, so the longest accepted path has 1024 characters.
constexpr size_t kPathBuf = 1025;

// An integer key taken while the field still holds its default; a value outside
// [low, high] falls back to the default with the key's own warning.
struct IntKey {
    const char *name;
    int wub_t::*field;
    int fallback;
    int low;
    int high;
    const char *warning;  // null: no range check
};

// The fallback must equal what the context holds before the load, because applyKey takes any other
// value as already defined. Both ends of a range are inclusive: 1999 is how "less than 2000" is
// kept.
constexpr IntKey kRanged[] = {
    {"WUB_LOG_MAX_SIZE", &wub_t::WUB_LOG_MAX_SIZE, 100, 0, 1999,
     "%s: WUB_LOG_MAX_SIZE value <%d> is not valid. It should be greater than or equal to 0 and "
     "less than 2000. Default value <%d> will be used."},
    {"WUB_LOG_MAX_ROTATE", &wub_t::WUB_LOG_MAX_ROTATE, 10, 0, INT_MAX,
     "%s: WUB_LOG_MAX_ROTATE value <%d> is not valid. It should be greater than or equal to 0. "
     "Default value <%d> will be used."},
    {"WUB_CONNECTIONS_PER_LOOP", &wub_t::WUB_CONNECTIONS_PER_LOOP, 100, 1, 1000,
     "%s: WUB_CONNECTIONS_PER_LOOP value <%d> is not valid. It should be greater than 0 but not "
     "greater than 1000. Default value <%d> will be used."},
    {"WUB_SERVICE_INSTANCE_START_TIME", &wub_t::WUB_SERVICE_INSTANCE_START_TIME, 300, 60, INT_MAX,
     nullptr},  // its warning quotes the text, below
    {"WUB_AUDIT_MAX_SIZE", &wub_t::WUB_AUDIT_MAX_SIZE, 100, 0, 1999,
     "%s: WUB_AUDIT_MAX_SIZE value <%d> is not valid. It should be greater than or equal to 0 and "
     "less than 2000. Default value <%d> will be used."},
    {"WUB_AUDIT_MAX_ROTATE", &wub_t::WUB_AUDIT_MAX_ROTATE, 20, 0, INT_MAX,
     "%s: WUB_AUDIT_MAX_ROTATE value <%d> is not valid. It should be greater than or equal to 0. "
     "Default value <%d> will be used."},
};

constexpr const char kStartTimeWarning[] =
    "%s: WUB_SERVICE_INSTANCE_START_TIME value <%s> is not valid. It should be greater than or "
    "equal to 60 but not greater than 2147483647. Default value <%d> will be used.";

// Null marks an unset field, so the first element that yields text wins and one without text
// leaves the field open for a later element. The field becomes the owner of the string.
void takeString(wub_t *ctx, char *wub_t::*field, const char *key, xmlDocPtr doc, xmlNodePtr n,
                bool glob)
{
    if (ctx->*field != nullptr) {
        dak_syslog(4, "%s: %s has already defined as <%s>, ignoring ...", kFn, key, ctx->*field);
        return;
    }
    char *text = kiv::sd::nodeText(doc, n);
    // wub_glob consumes the text and returns either it or a replacement, so there is nothing to
    // free here.
    ctx->*field = glob ? wub_glob(text) : text;
}

// Writes the field on every call, so a repeated flag element overrides the earlier one, unlike the
// string and integer keys. The comparison is case-sensitive: "on" gives 0 and a warning. The text
// stays the caller's to free.
void takeFlagOn(int *field, const char *key, const char *text, const char *warning)
{
    if (text != nullptr && std::strcmp(text, "ON") == 0) {
        *field = 1;
        return;
    }
    *field = 0;
    dak_syslog(4, warning, kFn, key, text != nullptr ? text : "");
}

// Applies one child element of the root; names matching no key are skipped.
void applyKey(wub_t *ctx, xmlDocPtr doc, xmlNodePtr n)
{
    const char *name = reinterpret_cast<const char *>(n->name);
    // Zero means unset here, so an element holding 0 does not block a later one. Text that is no
    // number is stored as -1, which does block later ones and is dealt with by loadWUBConf after
    // the loop.
    auto intOnce = [&](int wub_t::*field) {
        if (ctx->*field != 0) {
            dak_syslog(4, "%s: %s has already defined as <%d>, ignoring ...", kFn, name, ctx->*field);
            return;
        }
        ctx->*field = kiv::sd::getXMLInt(doc, n);
    };
    if (std::strcmp(name, "WUB_PORT") == 0) {
        intOnce(&wub_t::WUB_PORT);
        return;
    }
    if (std::strcmp(name, "WUB_CHECK_INTERVAL") == 0) {
        intOnce(&wub_t::WUB_CHECK_INTERVAL);
        return;
    }
    if (std::strcmp(name, "WUB_HOLD_SLOT_FOR_JOB_CONTROLLER") == 0) {
        char *text = kiv::sd::nodeText(doc, n);
        if (text != nullptr && strcasecmp(text, "Y") == 0)
            ctx->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
        else if (text == nullptr || strcasecmp(text, "N") != 0)
            dak_syslog(4, "%s: %s is defined <%s>, set to 'N'.", kFn, name, text != nullptr ? text : "");
        std::free(text);
        return;
    }
    if (std::strcmp(name, "WUB_LOGDIR") == 0)
        return takeString(ctx, &wub_t::WUB_LOGDIR, name, doc, n, true);
    if (std::strcmp(name, "WUB_LOG_MASK") == 0)
        return takeString(ctx, &wub_t::WUB_LOG_MASK, name, doc, n, false);
    if (std::strcmp(name, "WUB_WORKDIR") == 0)
        return takeString(ctx, &wub_t::WUB_WORKDIR, name, doc, n, false);
    if (std::strcmp(name, "WUB_TS_PARAMS") == 0)
        return takeString(ctx, &wub_t::WUB_TS_PARAMS, name, doc, n, false);
    if (std::strcmp(name, "WUB_AUDIT_LOG") == 0 || std::strcmp(name, "WUB_SERVICE_START_FAIL_RETRY") == 0) {
        char *text = kiv::sd::nodeText(doc, n);
        // The fifth character tells the two names apart: 'A' in WUB_AUDIT_LOG, 'S' in
        // WUB_SERVICE_START_FAIL_RETRY.
        if (name[4] == 'A')
            takeFlagOn(&ctx->WUB_AUDIT_LOG, name, text, "%s: %s is defined <%s>, close audit log");
        else
            takeFlagOn(&ctx->WUB_SERVICE_START_FAIL_RETRY, name, text,
                       "%s: %s is defined <%s>, close service start fail retry");
        std::free(text);
        return;
    }
    for (const IntKey &k : kRanged) {
        if (std::strcmp(name, k.name) != 0)
            continue;
        // A first element that repeats the default leaves the field equal to the fallback, so a
        // later element with the same name is still taken.
        if (ctx->*k.field != k.fallback) {
            dak_syslog(4, "%s: %s has already defined as <%d>, ignoring ...", kFn, name, ctx->*k.field);
            return;
        }
        int v = kiv::sd::getXMLInt(doc, n);
        // A refused value needs no assignment, since the field was just found to hold the
        // fallback. With WUB_LOG_MAX_SIZE, 2000 is above 1999, so the warning is logged and 100
        // stays. Text without digits reads as -1, below every low end in the table.
        if (v >= k.low && v <= k.high) {
            ctx->*k.field = v;
        } else if (k.warning != nullptr) {
            dak_syslog(4, k.warning, kFn, v, k.fallback);
        } else {
            // The range test applies to this key too; only the message differs. An overflowing
            // number such as 4294967296 has already become -1, so the element is read again to log
            // what was really written.
            char *text = kiv::sd::nodeText(doc, n);
            dak_syslog(4, kStartTimeWarning, kFn, text != nullptr ? text : "", k.fallback);
            std::free(text);
        }
        return;
    }
}

}  // namespace

namespace kiv::sd {

char *getTempDir_()
{
    const char *dir = std::getenv("TMPDIR");
    struct stat st;
    // stat follows links, so a link to a directory is accepted.
    if (dir != nullptr && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
        return strdup(dir);
    return strdup("/tmp");
}

}  // namespace kiv::sd

extern "C" {

char *wub_glob(char *text)
{
    if (text == nullptr)
        return nullptr;
    char *open = std::strstr(text, "${");
    if (open == nullptr)
        return text;
    char *close = std::strchr(open + 2, '}');
    if (close == nullptr)
        return text;
    // With B set to "x", "/a/${B}/c" gives the name "B" and the result "/a/x/c". The inserted
    // value is not scanned again, so a reference inside it stays as it is.
    std::string name(open + 2, close);
    const char *value = get_key(name.c_str());
    if (value == nullptr)
        return text;
    std::string out(text, open);
    out += value;
    out += close + 1;
    char *result = strdup(out.c_str());
    if (result == nullptr)
        wubexit(101);
    // Freed only now because open and close point into this text while the result is being built.
    std::free(text);
    return result;
}

int loadWUBConf(wub_t *ctx, const char *confDir)
{
    if (ctx == nullptr || confDir == nullptr)
        return -1;
    std::string path = std::string(confDir) + "/kivsc_conf.xml";
    if (path.size() >= kPathBuf) {
        dak_syslog(3, "%s: configuration path %s/kivsc_conf.xml is too long", kFn, confDir);
        return -1;
    }
    dak_syslog(6, "%s:begin to parse wub configuration file %s ", kFn, path.c_str());
    // Clears messages of earlier parses, so that xmlErrorBuffer describes this file if the parse
    // fails.
    kiv::server::clearXmlErrors();
    // In recover mode libxml2 may return a tree for a malformed file, and the keys found in that
    // tree are applied.
    xmlDocPtr doc = xmlReadFile(path.c_str(), "UTF-8", XML_PARSE_RECOVER);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (doc == nullptr)
        dak_syslog(3, "%s: LIBXML2 fail to parse wub configure file %s\n%s", kFn, path.c_str(), xmlErrorBuffer);
    else if (root == nullptr)
        dak_syslog(3, "%s: empty ServiceControllerConfiguration in file %s", kFn, path.c_str());
    else if (std::strcmp(reinterpret_cast<const char *>(root->name), kRoot) != 0)
        dak_syslog(3, "%s: no %s section in file %s", kFn, kRoot, path.c_str());
    if (doc == nullptr || root == nullptr || std::strcmp(reinterpret_cast<const char *>(root->name), kRoot) != 0) {
        if (doc != nullptr)
            xmlFreeDoc(doc);
        dak_syslog(3, "%s:parse wub configuration file %s failed", kFn, path.c_str());
        return -1;
    }
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            applyKey(ctx, doc, n);
    xmlFreeDoc(doc);

    // Frees the string of an earlier load. This happens before the port checks, so a load that
    // fails on the port has still replaced tmpDir and kept the keys it read.
    std::free(ctx->tmpDir);
    ctx->tmpDir = kiv::sd::getTempDir_();
    if (ctx->WUB_PORT == 0) {
        dak_syslog(3, "%s: Not specify PORT in configuration file %s", kFn, path.c_str());
        return -1;
    }
    // Also catches a port that is not a number, which was read as -1.
    if (ctx->WUB_PORT < 0) {
        dak_syslog(3, "%s: Specify a wrong PORT in configuration file %s", kFn, path.c_str());
        return -1;
    }
    if (ctx->WUB_CHECK_INTERVAL < 0)
        dak_syslog(4, "%s: Specify a wrong CHECK INTERVAL in configuration file %s", kFn, path.c_str());
    // A missing interval becomes 5 silently, a negative one after the warning above.
    if (ctx->WUB_CHECK_INTERVAL <= 0)
        ctx->WUB_CHECK_INTERVAL = 5;
    if (ctx->WUB_LOGDIR == nullptr) {
        std::string dir(confDir);
        size_t slash = dir.rfind('/');
        // The log directory is a sibling of the configuration directory: "/opt/kiv/conf" gives
        // "/opt/kiv/log". A confDir without a slash has no parent to use, so the temporary
        // directory is taken.
        ctx->WUB_LOGDIR = slash != std::string::npos ? strdup((dir.substr(0, slash + 1) + "log").c_str())
                                                     : kiv::sd::getTempDir_();
    }
    if (ctx->WUB_LOG_MASK == nullptr)
        ctx->WUB_LOG_MASK = strdup("LOG_WARNING");
    dak_syslog(6, "%s:parse wub configuration file %s successfully", kFn, path.c_str());
    return 0;
}

}  // extern "C"
