// The base library's debug classes: the process-wide bit mask logclass, set from the
// configuration, and the bits that the base library and the name service test. These
// are not the daemon log's classes (daklogclass, foundation/logclass.h): the names
// are alike, the values differ, so each set lives in its own namespace and one file
// can use both.
#pragma once

namespace kiv::baselc {
inline constexpr int LC_EXEC = 0x2;
inline constexpr int LC_TRACE = 0x4;
inline constexpr int LC_COMM = 0x8;
// The sign bit: the header codec logs each decoded operation's protocol version.
inline constexpr int LC_XDRVERSION = static_cast<int>(0x80000000u);
}  // namespace kiv::baselc

extern "C" {
extern int logclass;
// Above 0 the timed resolver calls log how long they took.
extern int timinglevel;
}
