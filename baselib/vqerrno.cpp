#include "baselib/vqerrno.h"

extern "C" {
int vqerrno = 0;
}
