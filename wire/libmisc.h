// Helpers that stand beside the records of the master daemon's protocol, and the
// host-name matching the whole system uses.
#pragma once

extern "C" {

// 1 when a and b name the same host: equal ignoring letter case up to the shorter
// length, with both names ending or continuing with a dot there (node1 equals
// NODE1.lab.site, not node10). 0 when either is null or empty.
int equalhost(const char *a, const char *b);

// 1 when s matches the pattern p, where "?" matches one character and "*" any run
// of characters; letter case is ignored when caseSensitive is 0.
int fuzzyCmp(int caseSensitive, const char *s, const char *p);

// 1 when s is a pattern written between slashes ("/x/"), at least 3 characters.
int ispattern(const char *s);

// The port of a "host:port" text (defaultPort without a colon): kind 0 the port,
// kind 1 the port + 3, any other kind -1.
int getPortByVHost(const char *text, int kind, int defaultPort);

}
