// Pieces the record codecs of the load-information protocol share.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/kivheader.h"

namespace kiv::zov {

// The longest fixed text field a record holds.
inline constexpr int kMaxFixedText = 1024;

// A fixed text field of n bytes (n at most kMaxFixedText): an XDR string of at most
// n. A decode empties the field first and refuses n characters, which the wire bound
// admits but the field (n - 1 characters and the terminator) cannot hold. The free
// direction has nothing to release.
bool fixedText(XDR *xdrs, char *field, int n);

// The version byte that decides which fields are on the wire; the client's own
// version without a header.
int peerVersion(const KIVHeader *hdr);

// Releases the block the short-tables decoder keeps (the next decode would): for a
// clean-up that wants no kept data left, and for heap accounting in tests. Names
// handed out by the last decode become invalid.
void releaseShortTables();

}  // namespace kiv::zov
