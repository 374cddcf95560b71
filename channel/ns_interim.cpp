// Interim own-host-name and reverse look-up; see ns_interim.h. Not exported.
#include "channel/ns_interim.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "nameservice/sockaddr.h"

extern "C" {

char *vq_getmyhostname2(void)
{
    static char name[1025];
    // An empty first byte means no name yet: a success is kept for the process, a failure is tried
    // again on the next call.
    if (name[0] == '\0' && gethostname(name, sizeof(name) - 1) != 0)
        name[0] = '\0';
    return name[0] != '\0' ? name : nullptr;
}

char *ns_getHostNameBySockaddr_(const struct sockaddr *sa, char *buf, int len)
{
    if (sa == nullptr || buf == nullptr || len < 1 || sockaddr_size(sa) < 0)
        return nullptr;
    // A loopback address is answered with the own host name, without a resolver look-up.
    if (sockaddr_isaddrspecial(sa, SOCKADDR_LOOPBACK) == 1) {
        const char *me = vq_getmyhostname2();
        if (me == nullptr)
            return nullptr;
        strncpy(buf, me, static_cast<size_t>(len) - 1);
        buf[len - 1] = '\0';
        return buf;
    }
    char host[1025];
    // NI_NAMEREQD makes an address without a name fail instead of yielding its numeric text.
    if (getnameinfo(sa, static_cast<socklen_t>(sockaddr_size(sa)), host, sizeof(host), nullptr, 0,
                    NI_NAMEREQD) != 0)
        return nullptr;
    strncpy(buf, host, static_cast<size_t>(len) - 1);
    buf[len - 1] = '\0';
    return buf;
}

}
