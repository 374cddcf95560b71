// Test seams of the stored-password cipher.
#pragma once

#include <string>
#include <vector>

namespace kiv::passcipher {

// Forgets the keys read from the key file (and the key-string key), so the next
// text-form call reads the file again.
void forgetKeys();

// The commands getBootTime tries in turn, in place of the system's uptime programs.
void setUptimeCommands(const std::vector<std::string> &commands);

}  // namespace kiv::passcipher
