// Group records of a query reply as texts "name:member,member", for comparing with
// what a case expects.
#pragma once

#include <string>
#include <vector>

#include "controller/wubgroup.h"

namespace grouptest {

inline std::vector<std::string> groupTexts(const wub_service_group_info_reply &reply)
{
    std::vector<std::string> out;
    for (int i = 0; i < reply.count; i++) {
        const wub_service_group_info &g = reply.groups[i];
        std::string t = std::string(g.name != nullptr ? g.name : "") + ":";
        for (int k = 0; k < g.memberCount; k++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            t += (k > 0 ? "," : "") + std::string(g.members[k]);
#pragma GCC diagnostic pop
        out.push_back(t);
    }
    return out;
}

}  // namespace grouptest
