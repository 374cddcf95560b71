// Container state changes: what the end or change of a container means for its
// instance (restart, give up, block the host), user-info updates, and the list of
// containers waiting to be killed.
#include <cstring>

#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

extern "C" {

wub_container_t *addToDelList(wub_container_t *holder)
{
    if (holder != nullptr && !holder->onKillList && wub != nullptr && wub->delcontainer != nullptr) {
        holder->onKillList = 1;
        listpush(wub->delcontainer, holder);
    }
    return holder;
}

wub_container_t *removeFromDelList(wub_container_t *holder)
{
    if (holder != nullptr && holder->onKillList && wub != nullptr && wub->delcontainer != nullptr) {
        holder->onKillList = 0;
        listrm(wub->delcontainer, holder);
    }
    return holder;
}

}  // extern "C"
