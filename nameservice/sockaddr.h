// Socket-address utilities over the platform's IPv4 and IPv6 socket addresses:
// the process-wide IPv6 switch, family probes, comparison, ports, text conversion,
// special addresses, sizes and IPv4-mapped IPv6 conversion. Any family other than
// IPv4 and IPv6 counts as no address at all.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Special-address kinds.
#define SOCKADDR_LOOPBACK 1
#define SOCKADDR_WILDCARD 2

extern "C" {

// Sets the IPv6 support switch (last setting wins); returns the argument.
int controlSupport4IPv6(int on);

// getaddrinfo with hints of the given flags, family (IPv4 only while IPv6 support
// is off) and socket type; a negative port asks for no service. The list is
// released with the resolver's release routine (hqy_freeaddrinfo).
int my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    struct addrinfo **out);
// A ready-made answer for a host; this system has none and always returns null.
struct addrinfo *my_any_addrinfo(const char *host, int port, int family, int socktype, int flags);

int sockaddr_isaddrspecial(const struct sockaddr *sa, int kind);
int sockaddr_setaddrspecial(struct sockaddr *sa, int kind);
int sockaddr_cmpaddr(const struct sockaddr *a, const struct sockaddr *b);
// As sockaddr_cmpaddr, an IPv4-mapped IPv6 address comparing equal to its IPv4 form.
int sockaddr_cmpaddr2(const struct sockaddr *a, const struct sockaddr *b);
int sockaddr_cmpport(const struct sockaddr *a, const struct sockaddr *b);
int sockaddr_setport(struct sockaddr *sa, int port);
int sockaddr_getport(const struct sockaddr *sa);
// The address as text, with ":port" appended when withPort is 1, the port is not 0
// and the whole fits; null on failure.
char *sockaddr_ntop_address(const struct sockaddr *sa, char *buf, int size, int withPort);
// Parses a numeric IPv4 address (or IPv6 with IPv6 support on) into *sa, setting the
// family; port and other fields are left. 0, or -1.
int sockaddr_pton(struct sockaddr_storage *sa, const char *text);
int sockaddr_size(const struct sockaddr *sa);
int straddr_isIPv4(const char *text);
int straddr_isIPv6(const char *text);
int ipv4enabled(void);
int ipv6enabled(void);
int isGlobalIPv6Address(const struct sockaddr *sa);
int convertToIPv4MappedIPv6_r(const struct sockaddr *src, struct sockaddr_storage *result);
// Results live in one process-wide buffer per function, valid until its next call.
struct sockaddr *convertToIPv4MappedIPv6(const struct sockaddr *src);
struct sockaddr *convertFromIPv4MappedIPv6(const struct sockaddr *src);

}

namespace kiv::ns {
// 1 when sa is an IPv6 address in the IPv4-mapped form.
bool isV4Mapped(const struct sockaddr *sa);
// The IPv4 form of a mapped IPv6 address into caller storage (no shared buffer).
const struct sockaddr *fromV4Mapped(const struct sockaddr *src, struct sockaddr_storage *out);
// Presets the cached family probe results (-1 not probed, 0, 1): the IPv6 probe
// needs a bindable global address, which a test machine may not have.
void familyProbesSet(int v4, int v6);
}  // namespace kiv::ns
