// The base library's log writer. "%M" in a format stands for the
// text of vqerrno, "%m" and "%k" for the system error text of errno.
#pragma once

extern "C" {

// Levels 0 to 10: 3 error, 4 warning, 5 notice, 6 information, 7 debug, 8 to 10 finer.
void vq_syslog(int level, const char *format, ...);

}
