// Interim logoff until the logon exists: no handle can be logged on yet, so there
// is nothing to end.
#include "client/dak_internal.h"

extern "C" {

int dak_logoff(dak_handle_t *h)
{
    return 0;
}

}  // extern "C"
