// Service groups registered in the controller context for a test, whatever their
// members are (registered services or not); every group left is unregistered and
// freed at the end of the scope.
#pragma once

#include <string>
#include <vector>

#include "controller/server/wubsrvgrp.h"

namespace grouptest {

// Registers a group holding members in order; each member that is a registered
// service gets the group on its list of groups. The context must exist.
inline wub_srvgrp_t *addGroup(const char *name, const std::vector<const char *> &members)
{
    wub_srvgrp_t *g = kiv::server::newServiceGroup(name, nullptr);
    for (const char *m : members)
        if (kiv::server::appendMember(g, m))
            updateSrvgrp4Srv(0, m, name);
    addServiceGroup(g);
    return g;
}

// The member names of a group, in order.
inline std::vector<std::string> membersOf(const wub_srvgrp_t *g)
{
    std::vector<std::string> out;
    list_t *l = g->ServiceList;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw)
        out.emplace_back(e->name);
    return out;
}

// The registered groups' names in list order.
inline std::vector<std::string> groupNames()
{
    std::vector<std::string> out;
    list_t *l = wub->serviceGroupList;
    for (auto *g = reinterpret_cast<wub_srvgrp_t *>(l->forw); g != reinterpret_cast<wub_srvgrp_t *>(l); g = g->forw)
        out.emplace_back(g->name);
    return out;
}

// Unregisters and frees every group when it goes out of scope.
struct Groups {
    Groups() = default;
    Groups(const Groups &) = delete;
    Groups &operator=(const Groups &) = delete;
    ~Groups()
    {
        if (wub == nullptr)
            return;
        while (auto *g = static_cast<wub_srvgrp_t *>(listdeque(wub->serviceGroupList))) {
            hashrm(wub->serviceGroups, g->name);
            wub_free_srvgrp(g);
        }
    }
};

}  // namespace grouptest
