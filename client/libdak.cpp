/*
 * Turns the settings of kiv.conf and the environment into the connection record a handle is opened
 * with, looks up single settings, and resolves host names to socket addresses. For a record, a
 * path is chosen, initkivenv fills a temporary key table, and the values are checked, converted
 * and copied out before the table frees them. Failures in the configuration part set the library
 * error number. The address part reports through return values alone, and its two functions differ
 * on an unresolved name: gethostaddrex fails, gethostaddr answers with loopback.
 */
#include "client/libdak.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/libdak_ns.h"
#include "nameservice/proxy.h"
#include "foundation/conf.h"
#include "foundation/kivconf.h"
#include "foundation/libthread.h"
#include "nameservice/ipmask.h"
#include "nameservice/nsinit.h"
#include "nameservice/sockaddr.h"

extern "C" {

// ---- Library configuration ---------------------------------------------------------

namespace {

constexpr size_t kPathMax = 1024;

// "<dir>/kiv.conf" for the first of KIV_ENVDIR and KIV_CONFDIR that is set, or the
// empty string. A path that does not fit is not formed: cut short it would name
// another file.
std::string confPathFromEnv(bool etcLast)
{
    for (const char *var : {"KIV_ENVDIR", "KIV_CONFDIR"}) {
        const char *dir = kiv::dirEnv(var);
        if (dir == nullptr)
            continue;
        std::string path = std::string(dir) + "/kiv.conf";
        // size() leaves out the terminating zero, so at most 1023 characters pass. A longer path
        // moves the search on to the next variable.
        if (path.size() < kPathMax)
            return path;
    }
    return etcLast ? "/etc/kiv.conf" : "";
}

// Positive integer value of a setting, or 0 when it is absent or not above 0.
int positiveValue(const char *text)
{
    if (text == nullptr)
        return 0;
    // atoi stops at the first non-digit: "70x" gives 70, while "x70" and "-5" both end as 0.
    int v = atoi(text);
    return v > 0 ? v : 0;
}

// A time-out setting: absent or negative gives the default; 0 stays 0.
int timeoutValue(const char *text, int dflt)
{
    if (text == nullptr)
        return dflt;
    // Text without a leading number reads as 0 and so counts as a given 0, not as absent; "-1"
    // gives the default.
    int v = atoi(text);
    return v < 0 ? dflt : v;
}

// Keys of dak_libconf, in the order of the table.
enum ConfKey {
    kMasterList,
    kMasterListVux,
    kKdPort,
    kKdTsPort,
    kConnectTimeout,
    kReadTimeout,
    kTransportSecurity,
    kClientTsParams,
    kEnableIPv6,
    // Not a key but their number; it sizes the table, so new keys go before it.
    kConfKeys
};

// Rows stand in the order of ConfKey, since operator[] indexes by it, and a null row ends the
// table. The values belong to the table and die with it, so whatever outlives it must be copied.
struct ConfTable {
    kivconf_param t[kConfKeys + 1] = {
        {"KIV_MASTER_LIST", nullptr},      {"KIV_MASTER_LIST_VUX", nullptr},
        {"KIV_KD_PORT", nullptr},          {"KIV_KD_TS_PORT", nullptr},
        {"KIV_CONNECT_TIMEOUT", nullptr},  {"KIV_READ_TIMEOUT", nullptr},
        {"KIV_TRANSPORT_SECURITY", nullptr}, {"KIV_CLIENT_TS_PARAMS", nullptr},
        {"KIV_ENABLE_SUPPORT_IPV6", nullptr}, {nullptr, nullptr},
    };
    ~ConfTable() { _freeValues_(t); }
    const char *operator[](ConfKey k) const { return t[k].value; }
};

// Lets each early return of dak_libconf release a half-filled record; members not yet set are null
// from calloc, which free accepts.
struct LibconfDeleter {
    void operator()(dak_libconf_t *c) const { dak_free_libconf(c); }
};

}  // namespace

dak_libconf_t *dak_libconf(const char *confPath)
{
    std::string path = confPath != nullptr ? confPath : confPathFromEnv(false);
    ConfTable keys;
    initkivenv(path.empty() ? nullptr : path.c_str(), keys.t);

    // The second key counts only when the first is absent. A first key that is present but empty
    // is not replaced and fails the test further down.
    const char *list = keys[kMasterList] != nullptr ? keys[kMasterList] : keys[kMasterListVux];
    if (list == nullptr || keys[kKdPort] == nullptr) {
        kiv::setErr(42);
        return nullptr;
    }
    std::unique_ptr<dak_libconf_t, LibconfDeleter> conf(
        static_cast<dak_libconf_t *>(calloc(1, sizeof(dak_libconf_t))));
    if (!conf) {
        kiv::setErr(2);
        return nullptr;
    }
    // KIV_KD_PORT must be valid even when TLS is on, although the TLS port then overwrites it.
    conf->port = positiveValue(keys[kKdPort]);
    if (conf->port == 0) {
        kiv::setErr(42);
        return nullptr;
    }
    conf->masterList = strdup(list);
    if (conf->masterList == nullptr) {
        kiv::setErr(2);
        return nullptr;
    }
    // The emptiness test follows the stripping, so it judges the list as it will be used.
    _stripSpaces_(conf->masterList);
    if (conf->masterList[0] == '\0') {
        kiv::setErr(42);
        return nullptr;
    }
    conf->connectTimeout = timeoutValue(keys[kConnectTimeout], 5);
    conf->readTimeout = timeoutValue(keys[kReadTimeout], 60);
    if (keys[kTransportSecurity] != nullptr) {
        // Case is ignored, so "ssl" passes; any other value, even an empty one, is an error and
        // does not fall back to a plain connection.
        if (strcasecmp(keys[kTransportSecurity], "SSL") != 0) {
            kiv::setErr(42);
            return nullptr;
        }
        conf->tls = 1;
        conf->port = positiveValue(keys[kKdTsPort]);
        if (conf->port == 0) {
            kiv::setErr(42);
            return nullptr;
        }
    }
    if (keys[kClientTsParams] != nullptr) {
        conf->tlsParams = strdup(keys[kClientTsParams]);
        if (conf->tlsParams == nullptr) {
            kiv::setErr(2);
            return nullptr;
        }
    }
    const char *v6 = keys[kEnableIPv6];
    // Only the first letter decides: "yes" and "Y" switch it on, "1" and "true" do not.
    conf->ipv6 = v6 != nullptr && (v6[0] == 'y' || v6[0] == 'Y');
    return conf.release();
}

void dak_free_libconf(dak_libconf_t *conf)
{
    if (conf == nullptr)
        return;
    free(conf->masterList);
    free(conf->tlsParams);
    free(conf);
}

char *dak_getconfparam(const char *key, const char *confPath)
{
    if (key == nullptr) {
        kiv::setErr(1);
        return nullptr;
    }
    std::string path = confPath != nullptr ? confPath : confPathFromEnv(true);
    // A plain table without ConfTable's destructor, because the value found is handed to the
    // caller, who frees it.
    kivconf_param table[2] = {{key, nullptr}, {nullptr, nullptr}};
    initkivenv(path.c_str(), table);
    if (table[0].value == nullptr) {
        kiv::setErr(48);
        return nullptr;
    }
    return table[0].value;
}

void dak_free_string(char **p)
{
    if (p != nullptr) {
        free(*p);
        *p = nullptr;
    }
}

void dak_free_double(double **p)
{
    if (p != nullptr) {
        free(*p);
        *p = nullptr;
    }
}

int dak_initialize_int(int version)
{
    dak_header_version = static_cast<unsigned int>(version);
    return 0;
}

// ---- Host addresses ------------------------------------------------------------------

int gethostaddrex(struct sockaddr *sa, const char *name)
{
    if (sa == nullptr)
        return -1;
    if (name != nullptr && name[0] != '\0') {
        struct addrinfo *ai = kivns_getAddrinfoByName_(name);
        // The length test keeps the copy below inside the caller's buffer, whose size this
        // function cannot check and has to assume.
        if (ai == nullptr || ai->ai_addr == nullptr || ai->ai_addrlen > kiv::kSockaddrBuf) {
            // No loopback in place of a named host: a request would reach the wrong one.
            kivns_freeaddrinfo(ai);
            return -1;
        }
        memset(sa, 0, kiv::kSockaddrBuf);
        memcpy(sa, ai->ai_addr, ai->ai_addrlen);
        kivns_freeaddrinfo(ai);
        return 0;
    }
    memset(sa, 0, kiv::kSockaddrBuf);
    // The family goes in first: the helper receives only sa, so this is where it can learn which
    // loopback address to write.
    sa->sa_family = ipv6enabled() ? AF_INET6 : AF_INET;
    sockaddr_setaddrspecial(sa, SOCKADDR_LOOPBACK);
    return 0;
}

unsigned int gethostaddr(const char *name, const char *masks)
{
    const unsigned int loopback = htonl(INADDR_LOOPBACK);
    if (name == nullptr)
        return loopback;
    std::vector<char> buf(1024);
    for (;;) {
        struct hostent rec;
        struct hostent *res = nullptr;
        int herr = 0;
        int rc = hqy_gethostbyname_r(name, &rec, buf.data(), static_cast<int>(buf.size()), &res,
                                     &herr, masks);
        if (rc == ERANGE) {
            // The buffer doubles from 1024 bytes after each ERANGE. At 16777216 it may still
            // double once, so the largest try uses 33554432 bytes before loopback is returned.
            if (buf.size() > (1u << 24))
                return loopback;
            // Caught here so that the exception does not leave a function with C linkage.
            try {
                buf.resize(buf.size() * 2);
            } catch (const std::bad_alloc &) {
                return loopback;
            }
            continue;
        }
        if (res == nullptr || res->h_addrtype != AF_INET || res->h_addr_list == nullptr
            || res->h_addr_list[0] == nullptr)
            return loopback;
        unsigned int addr;
        // Copied byte by byte since the entry is a char pointer with no promised alignment. The
        // bytes are already in network order, matching the loopback value made with htonl.
        memcpy(&addr, res->h_addr_list[0], sizeof(addr));
        return addr;
    }
}

int kivns_getProxy_wrapper(const char *host, int port, char **proxyHost, int *proxyPort,
                           char **errText)
{
    return kivns_getProxy_(host, port, proxyHost, proxyPort, errText);
}

void kivns_getProxyLastError_wrapper(char **text)
{
    kivns_getProxyLastError_(text);
}

}  // extern "C"
