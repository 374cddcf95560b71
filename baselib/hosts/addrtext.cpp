/*
 * Formats an IPv4 socket address as text, in one buffer shared by all calls, and reads the port
 * out of "host:port" text.
 */
#include "baselib/hosts/addrtext.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"

namespace {
// The longest text has 15 characters of address, a colon and 5 of port: 22 bytes with its
// terminator.
char addrText[24];
}

extern "C" {

char *sockAdd2Str_(const struct sockaddr_in *addr)
{
    char dotted[INET_ADDRSTRLEN] = "";
    if (addr != nullptr)
        inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof(dotted));
    snprintf(addrText, sizeof(addrText), "%s:%d", dotted,
             addr != nullptr ? ntohs(addr->sin_port) : 0);
    return addrText;
}

int Getportbyhost_(const char *spec, int serviceId)
{
    const char *colon = spec != nullptr ? std::strchr(spec, ':') : nullptr;
    if (colon == nullptr)
        return -1;
    long port = 0;
    for (const char *p = colon + 1; isdigit(static_cast<unsigned char>(*p)); p++) {
        port = port * 10 + (*p - '0');
        // Tested at each digit, so a long run of digits cannot overflow port.
        if (port > 65535)
            return -1;
    }
    // "h:7000" with id 2 gives 7002.
    if (serviceId >= 0 && serviceId <= 3)
        return static_cast<int>(port) + serviceId;
    vq_syslog(3, _i18n_msg_get(vq_catd, 23, 6154, "%s: Invalid service ID %d"), "Getportbyhost_",
              serviceId);
    return static_cast<int>(port);
}

}
