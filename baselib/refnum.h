// Request reference numbers and header preparation of the base library's protocol.
#pragma once

#include <cstdint>

#include "baselib/xdr/kivheader.h"

extern "C" {

// The next reference number, 1 .. 32759: a counter seeded from the process id (so
// processes start at different points) and wrapping to 1 after 32759.
int getRefNum_(void);

// ORs the next number of a counter of its own (from 1, wrapping as getRefNum_'s)
// into the upper 16 bits of the word; the low 16 bits stay.
void packRefNum_(uint32_t *word);

// Clears refcode, pktnum, reserved0, length and reserved1 and sets version 34;
// opcode, reserved2 and checkSum stay as they were.
void initKIVHeader_(KIVHeader *hdr);

}
