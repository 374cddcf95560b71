// The base library's debug classes: the process-wide bit mask logclass, set from the
// configuration, and the bits that the base library and the name service test. These
// are not the daemon log's classes (daklogclass, foundation/logclass.h): the names
// are alike, the values differ, so each set lives in its own namespace and one file
// can use both.
#pragma once

namespace kiv::baselc {
inline constexpr int LC_SCHED = 0x1;
inline constexpr int LC_EXEC = 0x2;
inline constexpr int LC_TRACE = 0x4;
inline constexpr int LC_COMM = 0x8;
inline constexpr int LC_XDR = 0x10;
inline constexpr int LC_CHKPNT = 0x20;
inline constexpr int LC_FILE = 0x80;
inline constexpr int LC_AFS = 0x100;
inline constexpr int LC_AUTH = 0x200;
inline constexpr int LC_HANG = 0x400;
inline constexpr int LC_MULTI = 0x800;
inline constexpr int LC_SIGNAL = 0x1000;
inline constexpr int LC_DCE = 0x2000;
inline constexpr int LC_MEMORY = 0x4000;
inline constexpr int LC_SYS = 0x8000;
inline constexpr int LC_JLIMIT = 0x10000;
inline constexpr int LC_FAIR = 0x20000;
inline constexpr int LC_PREEMPT = 0x40000;
inline constexpr int LC_PEND = 0x80000;
inline constexpr int LC_LOADINDX = 0x200000;
inline constexpr int LC_RESOURCE = LC_LOADINDX;
inline constexpr int LC_JGRP = 0x400000;
inline constexpr int LC_JARRAY = 0x800000;
inline constexpr int LC_MPI = 0x1000000;
inline constexpr int LC_EZOV = 0x2000000;
inline constexpr int LC_M_LOG = 0x4000000;
inline constexpr int LC_RESREQ = LC_M_LOG;
inline constexpr int LC_PERFM = 0x8000000;
inline constexpr int LC_DLOG = 0x10000000;
inline constexpr int LC_ADVRSV = LC_DLOG;
inline constexpr int LC_HPC = 0x20000000;
// The sign bit: the header codec logs each decoded operation's protocol version.
inline constexpr int LC_XDRVERSION = static_cast<int>(0x80000000u);
}  // namespace kiv::baselc

extern "C" {
extern int logclass;
// 1024 flags, byte n '1' when class word n was configured (getLogClass_).
extern char *logclassArray;
// Above 0 the timed resolver calls log how long they took.
extern int timinglevel;
}
