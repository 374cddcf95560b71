// Collation keys of the client library, computed through the ICU binding. Kept apart
// from the XML code: the XML library's headers may bring ICU's own declarations,
// which must not meet the binding's.
#pragma once

#include <string>
#include <vector>

namespace kiv {

// The collation key of every name for the locale, in order: byte strings that
// compare (as unsigned bytes) in the locale's collation order. False when no
// collator can be had or a key cannot be computed (ICU cannot be loaded, among
// others).
bool getSortKey4UnicodeStr(const char *locale, const std::vector<std::string> &names, std::vector<std::string> &keys);

}  // namespace kiv
