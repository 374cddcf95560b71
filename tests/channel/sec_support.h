// Helpers of the security tests: built plug-ins copied into a private plug-in
// directory, and a value callback over a fixed string.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "channel/secplugin.h"
#include "tests/support/support.h"

namespace sectest {

// A built test plug-in (tests/channel/fixtures/plugins) or sample plug-in.
inline std::string builtTestPlugin(const std::string &stem)
{
    return std::string(KIV_BINARY_DIR) + "/testplugins/" + stem + ".so";
}

inline std::string builtPlugin(const std::string &stem)
{
    return std::string(KIV_BINARY_DIR) + "/plugins/" + stem + ".so";
}

// A temporary plug-in directory holding copies of built plug-ins. Every copy is a
// separate file, so the loader maps it as a library of its own.
class PluginDir {
public:
    std::string add(const std::string &builtPath, const std::string &fileName)
    {
        std::string to = dir_.file(fileName);
        std::filesystem::copy_file(builtPath, to,
                                   std::filesystem::copy_options::overwrite_existing);
        return to;
    }
    std::string addTest(const std::string &stem, const std::string &fileName)
    {
        return add(builtTestPlugin(stem), fileName);
    }
    const kivtest::TempDir &dir() const { return dir_; }

private:
    kivtest::TempDir dir_;
};

// A callback value function whose data is a C string: hands back a malloc'd copy
// and its length, as the callers of the framework do.
inline int stringValue(int, void *data, void *first, void *second)
{
    if (data == nullptr || first == nullptr)
        return 1;
    char *copy = strdup(static_cast<const char *>(data));
    if (copy == nullptr)
        return 1;
    *static_cast<char **>(first) = copy;
    if (second != nullptr)
        *static_cast<int *>(second) = static_cast<int>(std::strlen(copy));
    return 0;
}

// Writes a user file readable and writable by its owner only.
inline std::string writeUserFile(const kivtest::TempDir &dir, const std::string &content,
                                 mode_t mode = 0600)
{
    std::string path = dir.file("users");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "";
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!ok || chmod(path.c_str(), mode) != 0)
        return "";
    return path;
}

}  // namespace sectest
