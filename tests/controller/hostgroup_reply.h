// The scripted master's answer to a host-group request (operation 75): one group
// "rg" of free + used slots, or none.
#pragma once

#include <string>

#include "tests/client/peer.h"
#include "wire/hostgroup.h"

namespace sdtest {

inline std::string groupReply(int groups, int free = 0, int used = 0)
{
    dak_hostconf host{const_cast<char *>("h1"), 1};
    dak_hostgroupconf conf{};
    conf.groupName = const_cast<char *>("rg");
    conf.text1 = const_cast<char *>("");
    conf.text2 = const_cast<char *>("");
    conf.hostCount = 1;
    conf.hosts = &host;
    dak_hostgroupinfo info{const_cast<char *>("rg"), const_cast<char *>("h1 h2"), free, used, &conf};
    dak_hostgroupinfo *arr = groups > 0 ? &info : nullptr;
    int count = groups;
    struct header h;
    initheader(&h);
    return clienttest::Body().with([&](XDR *x) { return xdr_dak_hostgroupinfo_reply(x, &arr, &count, &h) != 0; });
}

}  // namespace sdtest
