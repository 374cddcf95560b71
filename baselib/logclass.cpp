/*
 * Holds the debug class mask, starting with no class enabled.
 */
#include "baselib/logclass.h"

extern "C" {
int logclass = 0;
}
