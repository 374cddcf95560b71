// Service groups registered in the controller context for a test, whatever their
// members are (registered services or not); every group left is unregistered and
// freed at the end of the scope.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "controller/server/wubsrvgrp.h"
#include "tests/controller/sd_support.h"
#include "tests/support/daemon_log.h"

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

// Unregisters and frees every group (the services' lists of groups are left alone).
inline void dropGroups()
{
    if (wub == nullptr)
        return;
    while (auto *g = static_cast<wub_srvgrp_t *>(listdeque(wub->serviceGroupList))) {
        hashrm(wub->serviceGroups, g->name);
        wub_free_srvgrp(g);
    }
}

// Drops every group when it goes out of scope.
struct Groups {
    Groups() = default;
    Groups(const Groups &) = delete;
    Groups &operator=(const Groups &) = delete;
    ~Groups() { dropGroups(); }
};

// A definition of name with the conditional (or OnStart) antecedents in order; a
// higher priority puts it earlier in the service list.
inline std::string definition(const std::string &name, int priority, const std::vector<std::string> &antecedents,
                              const char *type = "conditional")
{
    using sdtest::edit;
    std::string t = edit(sdtest::baseDef(), "ServiceName=\"svc1\"", "ServiceName=\"" + name + "\"");
    t = edit(t, "<sc:Priority>10</sc:Priority>", "<sc:Priority>" + std::to_string(priority) + "</sc:Priority>");
    std::string deps;
    for (const std::string &a : antecedents)
        deps += std::string("<sc:Dependency type=\"") + type + "\">" + a + "</sc:Dependency>";
    return edit(t, "<sc:MaxRestarts>3</sc:MaxRestarts>", "<sc:MaxRestarts>3</sc:MaxRestarts>" + deps);
}

inline bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &[l, t] : log.lines())
        if (l == level && t.find(text) != std::string::npos)
            return true;
    return false;
}

// The registered services' names in list order.
inline std::vector<std::string> registered()
{
    std::vector<std::string> out;
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l); s = s->forw)
        out.emplace_back(s->context->ServiceName);
    return out;
}

// The names on a service's list of groups.
inline std::vector<std::string> groupsOf(const char *service)
{
    std::vector<std::string> out;
    wub_service_t *s = getService(service);
    list_t *l = s != nullptr ? s->groupNames : nullptr;
    for (auto *e = l != nullptr ? reinterpret_cast<wub_service_name_t *>(l->forw) : nullptr;
         e != nullptr && e != reinterpret_cast<wub_service_name_t *>(l); e = e->forw)
        out.emplace_back(e->name);
    return out;
}

// A context whose services are read from definitions as files, with the daemon log
// and the groups of the case.
class Context : public sdtest::Context {
protected:
    // Reads the definition as a file and registers it.
    wub_service_t *add(const std::string &text)
    {
        wub_service_t *s = read(text);
        EXPECT_NE(s, nullptr);
        if (s != nullptr)
            addService(s);
        return s;
    }
    wub_service_t *read(const std::string &text)
    {
        int code = 0;
        std::string path = conf_.write("def.xml", text);
        return loadServiceDefinition(path.c_str(), 0, &code);
    }

    kivtest::DaemonLog log_;
    Groups groups_;
};

}  // namespace grouptest
