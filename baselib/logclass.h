// The base library's debug classes: the process-wide bit mask logclass, set from the
// configuration, and the bits that the base library and the name service test. These
// are not the daemon log's classes, which have other values.
#pragma once

#define LC_EXEC 0x2
#define LC_TRACE 0x4
#define LC_COMM 0x8

extern "C" {
extern int logclass;
}
