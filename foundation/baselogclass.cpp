#include "foundation/baselogclass.h"

extern "C" {
int logclass = 0;
}
