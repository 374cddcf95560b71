// Stand-in until the base library's configuration reader lands and replaces it: reads
// nothing, so the binding's directories come from the environment alone.
#include "reqlang/r2_interim.h"

namespace {
int calllim = 1;
}

extern "C" {

int readconfenv_(confParam *table1, confParam *table2, const char *path)
{
    return 0;
}

int setCalllim(int on)
{
    int was = calllim;
    calllim = on;
    return was;
}

}
