// The proxy file "proxy.conf" in $KIV_CONFDIR: lines "proxyhost:port host:port" or
// "proxyhost:low-high host:low-high", mapping a connection to a host and port onto
// another host and port. It belongs to the locked name-service instance: it is read
// once per process, on the first kivns_getProxy_ call, under that instance's mutex,
// and a file with one bad line is rejected as a whole.
#pragma once

#include <cstdio>

extern "C" {

// One accepted line: host and its port range (second column), the proxy host and its
// range of the same width (first column).
typedef struct proxyinfo {
    char *host;
    int lowPort;
    int highPort;
    char *proxyHost;
    int proxyLowPort;
    int proxyHighPort;
} proxyinfo;

// 0 with *proxyHost (borrowed; valid for the life of the process) and *proxyPort set
// when an entry maps host and port, or with *proxyHost null and *proxyPort 0 when
// there is no proxy file. -1 with *errText set (the caller frees it) when the file
// was rejected, nothing matches, or an argument is missing.
int kivns_getProxy_(const char *host, int port, char **proxyHost, int *proxyPort, char **errText);
// A copy of the last error text of the proxy file (the caller frees it), or null.
void kivns_getProxyLastError_(char **out);

}

namespace kiv::ns {

// Every error output is set to null first; error texts are new strings the caller frees.

// 0 when the file was read (array and count handed out) or there is no file (outputs
// untouched); -1 on a bad line, with nothing handed out.
int readproxyconf(proxyinfo ***array, int *count, char **err);
// A new entry, or null with the bad-syntax text in *err.
proxyinfo *parseProxyValue(const char *line, char **err);
// The next logical line of the configuration line reader, its failures as texts.
char *getNextLine(FILE *fp, int *lineNum, int confFormat, char **buf, int *size, char **err);
int extendBuffer(char **buf, int *size, int add, char **err);
void clear_proxyinfo(proxyinfo *p);
void free_proxyinfo_array(proxyinfo **array, int count);

}  // namespace kiv::ns
