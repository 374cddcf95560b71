/*
 * Defines the debug-class mask, timing level and flag array, initially zero.
 */
#include "foundation/baselogclass.h"

namespace {
char classFlags[1024];
}

extern "C" {
int logclass = 0;
char *logclassArray = classFlags;
int timinglevel = 0;
}
