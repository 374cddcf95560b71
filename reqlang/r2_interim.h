// Stand-in declarations until the base library's configuration reader lands; its own
// header replaces this file.
#pragma once

#include "baselib/params.h"

extern "C" {
// Fills the tables from the site configuration (qrm.conf, kiv.conf); 0 or -1.
int readconfenv_(confParam *table1, confParam *table2, const char *path);
// Allows (nonzero) or forbids (0) the fetch of the configuration from zov; returns
// the setting it replaced.
int setCalllim(int on);
}
