// Interim recovery until reconnection exists: nothing is reconnected, so a lost
// connection always ends in a failed recovery with reason 5.
#include "client/dakevent.h"

namespace kiv {

int recover(dak_handle_t *h)
{
    return 5;
}

}  // namespace kiv
