// Unit values inside resource-requirement texts: «mem=10G» becomes «mem=10240.00» in
// the configured unit (MB when none), the rest of the text byte for byte unchanged.
// The keywords are tmp, maxtmp (temporary space, converted in the configured unit
// only with QRM_ENABLE_TMP_UNIT "Y", else in MB), mem, maxmem, swp, swap, maxswp,
// gmem and the size after a '-' of a gmodel name.
#pragma once

extern "C" {

// Rewrites *text (a heap text; enlarged when the result is longer, *text updated).
// The text is left exactly as it was when memory runs out. Null for a null address.
char **convertCusValInResreq(char **text);

// The converted value text (its blank-separated values each converted), a new heap
// text of 512 bytes that the caller frees; null for a null text or no memory.
char *convCustomizedUnitString4Resreq(const char *value, int isTmp, int isGmem, int isGmodel);

}
