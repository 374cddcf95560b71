/*
 * Hands out wrapping request numbers from two independent static counters and resets protocol
 * headers.
 */
#include "baselib/refnum.h"

#include <unistd.h>

namespace {
int refCounter = 0;
int packCounter = 1;
}

extern "C" {

int getRefNum_(void)
{
    // Process id 5000 gives 86 * 20 = 1720, so its first number is 1721.
    if (refCounter == 0)
        refCounter = static_cast<int>(getpid() % 1638) * 20;
    if (++refCounter >= 32760)
        refCounter = 1;
    return refCounter;
}

void packRefNum_(uint32_t *word)
{
    *word |= static_cast<uint32_t>(packCounter) << 16;
    if (++packCounter >= 32760)
        packCounter = 1;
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
