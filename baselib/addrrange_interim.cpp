// Stand-in until the module that owns it lands: address ranges.
#include <cstring>
#include <string>

extern "C" {

// Address ranges: each blank-separated word is an exact dotted address, or a prefix
// ended by "*" that covers every address beginning with it.
int withinAddrRange(const char *rangeList, const char *addr)
{
    if (rangeList == nullptr || addr == nullptr || *addr == '\0')
        return 0;
    std::string list(rangeList);
    for (size_t at = list.find_first_not_of(" \t"); at != std::string::npos;) {
        size_t end = list.find_first_of(" \t", at);
        std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty() && word.back() == '*') {
            word.pop_back();
            if (strncmp(addr, word.c_str(), word.size()) == 0)
                return 1;
        } else if (word == addr) {
            return 1;
        }
        at = end == std::string::npos ? end : list.find_first_not_of(" \t", end);
    }
    return 0;
}

}
