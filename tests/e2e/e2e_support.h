// Small helpers the end-to-end tests share: running a shell command and the name
// of the user the tests run as.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kive2e {

// Runs cmd through the shell with its standard error joined to its output, which
// goes to out when given; the exit status, or -1 when it did not exit.
inline int run(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out != nullptr)
            out->append(buf, n);
    int status = p != nullptr ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string userName()
{
    std::string out;
    run("id -un", &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace kive2e
