// The daemon's globals shared with the service model, and stand-ins for the daemon
// calls that its main loop and event handlers bring later.
#include "controller/server/wub.h"

extern "C" {

hash_t *notifyChanTab = nullptr;
int eventType = WUB_EVENT_ALL;
link_t *chunkLink = nullptr;
link_t *chunkschedLink = nullptr;
int loadExeUserEnv = 0;
int loadBashrc = 0;
int stopContainerImmediately = 0;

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
