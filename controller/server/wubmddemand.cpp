// The demand of a multi-dimensional service asked again: the units it still lacks
// after hosts or decisions went back.
#include "controller/server/wub.h"

extern "C" {

int updMDSubdemand(wub_service_t *s)
{
    if (s == nullptr || s->allocation == nullptr || s->context == nullptr)
        return -1;
    const kiv_allocreq_md *md = s->context->allocationRequestMd;
    if (md == nullptr || md->subDemandCount < 1 || md->subDemands == nullptr || md->subDemands[0] == nullptr)
        return -1;
    int units = md->subDemands[0]->maxUnits - (s->allocation->allocatedUnits - s->releasingCount);
    return reallocMDRes(s, units, nullptr);
}

}  // extern "C"
