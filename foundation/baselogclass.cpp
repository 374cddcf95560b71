#include "foundation/baselogclass.h"

extern "C" {
int logclass = 0;
int timinglevel = 0;
}
