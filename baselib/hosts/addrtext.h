// Address and port texts of the base library's older host-name module.
#pragma once

#include <netinet/in.h>

extern "C" {

// "address:port" of an IPv4 socket address in a 24-byte buffer that the next call
// overwrites.
char *sockAdd2Str_(const struct sockaddr_in *addr);

// The port of "host:port" plus the service id (0 to 3); an unknown id is logged and
// the port alone returned; -1 without a colon or for a port above 65535.
int Getportbyhost_(const char *spec, int serviceId);

}
