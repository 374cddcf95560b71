// The names a service query's reply carries, for tests that read raw replies.
#pragma once

#include <string>
#include <vector>

#include "controller/wubproto.h"
#include "tests/sim/rawclient.h"

namespace kivtest {

inline std::vector<std::string> serviceNames(SimMsg &m)
{
    wub_service_info_reply r{};
    if (!m.decode([&](XDR *x, header *h) { return xdr_wub_service_info_reply(x, &r, h) != 0; }))
        return {"(no reply record)"};
    std::vector<std::string> out;
    for (int i = 0; i < r.count; i++)
        out.emplace_back(r.infos[i].context.ServiceName);
    wub_clear_serviceInfoReply(&r);
    return out;
}

}  // namespace kivtest
