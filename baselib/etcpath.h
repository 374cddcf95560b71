// Fixed system paths of the base configuration ("/etc/qrm.conf", "/etc" of the log
// owner look-up, ...). A test can move them under a directory of its own and name the
// owner the sudoers check expects; programs never set either.
#pragma once

#include <sys/types.h>

#include <string>

namespace kiv {

// The path as the process uses it: the fixed path under the prefix when one is set.
std::string etcPath(const char *fixedPath);
// The owner a sudoers file must have (0 unless a test changed it).
uid_t etcOwner();
// Test hook: a prefix (null or empty for none) and the sudoers owner.
void setEtcPrefix(const char *prefix, uid_t owner);

}  // namespace kiv
