// The configuration state of the base library for tests: every case of the binary
// starts with a base configuration (a qrm.conf and a kiv.conf that initenv_ accepts,
// named by QRM_ENVDIR and KIV_ENVDIR, and the fixed "/etc" paths moved under a
// directory of the run), so the library initialises lazily as in a program. A
// configuration case puts the library back into its first-call state with ConfState
// and writes the files it reads.
#pragma once

#include <string>

#include "baselib/params.h"
#include "tests/support/support.h"

namespace kivtest {

// A value as text, "(null)" when unset.
inline std::string shown(const char *value)
{
    return value != nullptr ? value : "(null)";
}
inline std::string genShown(int position)
{
    return shown(genParams_[position].value);
}

// The directory of the base configuration every case starts with.
const std::string &baseConfDir();

// The text of a file of tests/baselib/fixtures.
std::string fixtureText(const char *name);
// Each "{F}" of the text replaced by the path.
std::string at(std::string text, const std::string &path);

// The library's configuration as at process start, for the length of a case: all
// values released, nothing decided, the fixed paths under etc (which holds "etc/").
class ConfState {
public:
    ConfState();
    ~ConfState();
    ConfState(const ConfState &) = delete;
    ConfState &operator=(const ConfState &) = delete;

    // A directory of the case's own.
    const TempDir &dir() const { return dir_; }
    // Writes "<prefix>/etc/<name>" at the mode, owned by this user.
    std::string etcFile(const std::string &name, const std::string &text, int mode = 0644) const;
    // Writes a file under the case's directory (sub-directories made as needed).
    std::string file(const std::string &name, const std::string &text) const;
    EnvGuard &env() { return env_; }

private:
    TempDir dir_;
    EnvGuard env_;
};

// Puts every configuration switch, kept path and table back to its start state.
void resetConfiguration();

}  // namespace kivtest
