// Small helpers the end-to-end tests share: running a shell command, the name of
// the user the tests run as, looking into texts, and where the daemon's sanitizers
// report.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/sim/simdump.h"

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

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

inline size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The stand-in's configuration root gets its child (the daemon) to write its
// sanitizer reports into files of the run directory.
inline void reportSanitizersInto(cJSON *root, const std::string &dir)
{
    cJSON *childEnv = kivtest::get(kivtest::get(root, "child"), "env");
    std::string san = "log_path=" + dir + "/sanitizer";
    cJSON_AddStringToObject(childEnv, "ASAN_OPTIONS", san.c_str());
    cJSON_AddStringToObject(childEnv, "UBSAN_OPTIONS", (san + ":print_stacktrace=1").c_str());
}

}  // namespace kive2e
