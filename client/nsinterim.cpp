#include "client/nsinterim.h"

#include "nameservice/hostcache.h"
#include "nameservice/lookup.h"

extern "C" {

int kivns_init_(nsInitParams *params)
{
    ns_init_(params);
    return 0;
}

struct addrinfo *kivns_getAddrinfoByName_(const char *name)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    return ns_getAddrinfoByName_(name);
}

void kivns_freeaddrinfo(struct addrinfo *ai)
{
    ns_freeaddrinfo(ai);
}

int kivns_getProxy_(const char *host, int port, char **proxyHost, int *proxyPort, char **errText)
{
    if (proxyHost != nullptr)
        *proxyHost = nullptr;
    if (proxyPort != nullptr)
        *proxyPort = 0;
    if (errText != nullptr)
        *errText = nullptr;
    return 0;
}

void kivns_getProxyLastError_(char **text)
{
    if (text != nullptr)
        *text = nullptr;
}

}  // extern "C"
