// The daemon's client port in process with services of the model, raw loopback
// clients that really log on through the sample security plug-in, and a table of
// access rights standing in for the master daemon's permission answers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/secplugin.h"
#include "controller/server/wubserver.h"
#include "tests/controller/model_support.h"
#include "tests/sim/rawclient.h"
#include "tests/support/daemon_log.h"

#ifndef KIV_SEC_PLUGIN_DIR
#define KIV_SEC_PLUGIN_DIR ""
#endif

namespace reqtest {

// One right: user, permission, consumer ("" is the right on no object).
struct Right {
    std::string user, permission, consumer;
};

struct Master {
    std::vector<Right> rights;
    bool down = false;                 // every permission call fails
    std::vector<std::string> asked;    // "<permission> <user> <object>,<object>..."
    std::vector<std::string> users;    // the user list's extra names
};

inline Master &master()
{
    static Master m;
    return m;
}

inline bool holds(const std::string &user, const std::string &perm, const std::string &object)
{
    for (const Right &r : master().rights)
        if (r.user == user && r.permission == perm && r.consumer == object)
            return true;
    return false;
}

// The permission calls answered from master().rights.
inline void installRights()
{
    master() = Master{};
    kiv::server::rbac.isAllowedArray = [](dak_handle_t *, dak_rbacreq *auth, int n, char **objects,
                                          const char *perm, int *answers) {
        if (master().down)
            return -1;
        std::string line = std::string(perm) + " " + auth->userName + " ";
        for (int i = 0; i < n; i++) {
            std::string o = objects[i] != nullptr ? objects[i] : "";
            line += (i > 0 ? "," : "") + o;
            answers[i] = holds(auth->userName, perm, o) ? 1 : 0;
        }
        master().asked.push_back(line);
        return 0;
    };
    kiv::server::rbac.permissions4User = [](dak_handle_t *, kiv_rbac_user *u, kiv_rbac_assignedpermissions *out) {
        if (master().down)
            return -1;
        std::vector<std::pair<std::string, std::string>> perms;
        for (const Right &r : master().rights) {
            if (r.user != u->userName)
                continue;
            auto it = perms.begin();
            while (it != perms.end() && it->first != r.permission)
                ++it;
            if (it == perms.end())
                perms.emplace_back(r.permission, r.consumer);
            else
                it->second += " " + r.consumer;
        }
        out->count = static_cast<int>(perms.size());
        out->permissions = static_cast<kiv_rbac_assignedpermission **>(std::calloc(perms.size() + 1, sizeof(void *)));
        for (size_t i = 0; i < perms.size(); i++) {
            auto *p = static_cast<kiv_rbac_assignedpermission *>(std::calloc(1, sizeof(kiv_rbac_assignedpermission)));
            p->permissionName = strdup(perms[i].first.c_str());
            p->consumers = strdup(perms[i].second.c_str());
            out->permissions[i] = p;
        }
        return out->count;
    };
    kiv::server::rbac.userList = [](dak_handle_t *, dak_user **out) {
        if (master().down)
            return -1;
        std::vector<std::string> names = master().users;
        for (const Right &r : master().rights)
            names.push_back(r.user);
        *out = static_cast<dak_user *>(std::calloc(names.size() + 1, sizeof(dak_user)));
        for (size_t i = 0; i < names.size(); i++)
            (*out)[i].userName = strdup(names[i].c_str());
        return static_cast<int>(names.size());
    };
}

inline int stringValue(int, void *data, void *first, void *second)
{
    char *copy = strdup(static_cast<const char *>(data));
    *static_cast<char **>(first) = copy;
    if (second != nullptr)
        *static_cast<int *>(second) = static_cast<int>(std::strlen(copy));
    return 0;
}

constexpr const char *kAlicePw = "wonderland-7";
constexpr const char *kBobPw = "builder-9";

// The client port of the daemon over a context with the model's doubles, the
// sample plug-in loaded for users alice and bob, and the rights table installed.
class Requests : public modeltest::Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        installRights();
        ASSERT_EQ(nioinit(wub), 0);
        wub->listenSocket = _chanServerSocket_(0, 0);
        ASSERT_GE(wub->listenSocket, 0);
        port_ = sockfd_getport(wub->listenSocket);
        notifyChanTab = hashmake(10);
        std::string users = dir_.file("users");
        int fd = open(users.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string text = std::string("alice:") + kAlicePw + "\nbob:" + kBobPw + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        ASSERT_EQ(security_init(KIV_SEC_PLUGIN_DIR, nullptr, users.c_str()), 0);
    }
    void TearDown() override
    {
        Model::TearDown();
        kiv::server::rbac = {};
    }

    void pass(int ms = 5)
    {
        list_t *ready = nullptr;
        if (_chanPoll_(nullptr, 0, &ready, ms) > 0)
            donio(ready);
    }

    // Serves until the client has a message; one with ok false when none came.
    kivtest::SimMsg serve(kivtest::SimConn &c)
    {
        for (int i = 0; i < 400; i++) {
            pass();
            kivtest::SimMsg m = c.read(5);
            if (m.ok)
                return m;
        }
        return {};
    }

    // A whole log-on exchange over the connection, the test playing the client
    // half of the plug-in. True when both halves agreed.
    bool logOn(kivtest::SimConn &c, const char *user, const char *password)
    {
        sec_callback cbs[3] = {{1, stringValue, const_cast<char *>(user)},
                               {3, stringValue, const_cast<char *>(password)},
                               {0, nullptr, nullptr}};
        sec_ctx *ctx = nullptr;
        if (sec_client_initialize(&ctx, cbs) != SEC_OK)
            return false;
        char *tok = nullptr;
        int len = 0;
        int rc = sec_client_start(ctx, &tok, &len);
        while (rc == SEC_CONTINUE) {
            dak_lendata out{len, tok};
            bool sent = c.send(12, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &out, h) != 0; });
            sec_free(&tok);
            kivtest::SimMsg m = serve(c);
            if (!sent || !m.ok || m.hdr.operation != 13)
                break;
            dak_lendata in{};
            if (!m.decode([&](XDR *x, header *h) { return xdr_dak_lendata(x, &in, h) != 0; }))
                break;
            rc = sec_client_step(ctx, in.data, in.length, &tok, &len);
            std::free(in.data);
        }
        sec_free(&tok);
        sec_client_finalize(&ctx);
        return rc == SEC_AUTH_OK;
    }

    // A request of one name (operations 2, 4, 8, 28, 30, 50); the reply.
    kivtest::SimMsg ask(kivtest::SimConn &c, int op, const char *name)
    {
        char *n = const_cast<char *>(name);
        if (!c.send(op, [&](XDR *x, header *) { return xdr_string2(x, &n) != 0; }))
            return {};
        return serve(c);
    }

    // The server half of the one logged-on connection, for direct calls of the
    // checks: a channel record on its socket number.
    chanRecord serverSide() const
    {
        chanRecord ch{};
        char key[32] = "";
        hash_walk_t w;
        hashwalkstart(sectab, &w);
        hashwalk2(&w, key, sizeof(key));
        hashwalkend(&w);
        ch.sock = std::atoi(key);
        std::snprintf(ch.who, sizeof(ch.who), "1@127.0.0.1");
        return ch;
    }

    // A service of the model on a consumer.
    wub_service_t *service(const char *name, const char *consumer, int state = SERVICE_DEFINED)
    {
        modeltest::Def d;
        d.name = name;
        wub_service_t *s = modeltest::addNew(d);
        s->context->AllocationSpecification->consumer = strdup(consumer);
        s->state = state;
        return s;
    }

    int port_ = 0;
};

}  // namespace reqtest
