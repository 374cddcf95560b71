// The daemon log: every part of the program writes its diagnostic lines through
// dak_syslog(level, format, ...). Levels are syslog levels (3 error, 4 warning,
// 5 notice, 6 info, 7 debug, 8 trace); "%M" expands to the library error text.
#pragma once

extern "C" {
void dak_syslog(int level, const char *fmt, ...);
}
