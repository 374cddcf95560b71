// Stand-in identity library: the cluster name of a user is "TEST\" and the system
// user name; the reverse strips that prefix (29 without it); 3 when the caller's
// buffer is too small. Built with KIVID_NO_OSUID it lacks getOSUid_.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

const char kPrefix[] = "TEST\\";

int copyOut(const std::string &text, char *buf, int len)
{
    if (len < 0 || static_cast<size_t>(len) < text.size() + 1)
        return 3;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

int byUid(uid_t uid, char *buf, int len)
{
    struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? copyOut(kPrefix + std::string(pw->pw_name), buf, len) : 29;
}

const char *stripped(const char *name)
{
    size_t n = sizeof(kPrefix) - 1;
    return name != nullptr && std::strncmp(name, kPrefix, n) == 0 ? name + n : nullptr;
}

}  // namespace

extern "C" {

int getQRMUser_(char *buf, int len)
{
    return byUid(getuid(), buf, len);
}

int getQRMUserByName_(const char *osName, char *buf, int len)
{
    return osName != nullptr ? copyOut(kPrefix + std::string(osName), buf, len) : 29;
}

int getQRMUserByUid_(uid_t uid, char *buf, int len)
{
    return byUid(uid, buf, len);
}

int getOSUserName_(const char *qrmName, char *buf, int len)
{
    const char *os = stripped(qrmName);
    return os != nullptr ? copyOut(os, buf, len) : 29;
}

#ifndef KIVID_NO_OSUID
int getOSUid_(const char *qrmName, uid_t *uid)
{
    const char *os = stripped(qrmName);
    struct passwd *pw = os != nullptr ? getpwnam(os) : nullptr;
    if (pw == nullptr)
        return 29;
    *uid = pw->pw_uid;
    return 0;
}
#endif

}
