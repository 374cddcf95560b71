#include "baselib/refnum.h"

#include <unistd.h>

namespace {
int refCounter = 0;
}

extern "C" {

int getRefNum_(void)
{
    if (refCounter == 0)
        refCounter = static_cast<int>(getpid() % 1638) * 20;
    if (++refCounter >= 32760)
        refCounter = 1;
    return refCounter;
}

void initKIVHeader_(KIVHeader *hdr)
{
    hdr->refcode = 0;
    hdr->version = KIV_HEADER_VERSION;
    hdr->pktnum = 0;
    hdr->reserved0 = 0;
    hdr->length = 0;
    hdr->reserved1 = 0;
}

}
