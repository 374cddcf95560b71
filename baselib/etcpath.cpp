/*
 * Joins a process-wide prefix to fixed paths by plain concatenation: "/tmp/t" and "/etc/qrm.conf"
 * give "/tmp/t/etc/qrm.conf", no slash being added.
 */
#include "baselib/etcpath.h"

namespace {
std::string prefix;
uid_t owner = 0;
}  // namespace

namespace kiv {

std::string etcPath(const char *fixedPath)
{
    return prefix + (fixedPath != nullptr ? fixedPath : "");
}

uid_t etcOwner()
{
    return owner;
}

void setEtcPrefix(const char *newPrefix, uid_t newOwner)
{
    prefix = newPrefix != nullptr ? newPrefix : "";
    owner = newOwner;
}

}  // namespace kiv
