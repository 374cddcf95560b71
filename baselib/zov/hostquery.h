// The decision request of a host query (host information, host GPU information)
// built from the caller's names, and where it goes. Internal to the library.
#pragma once

#include <vector>

#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovrec.h"

namespace kiv::zov {

class HostQuery {
public:
    HostQuery() = default;
    ~HostQuery();
    HostQuery(const HostQuery &) = delete;
    HostQuery &operator=(const HostQuery &) = delete;

    // Builds the request: this host first, then the caller's names expanded and
    // resolved to official names (clusters and host@cluster kept as such; unknown
    // names skipped with VQ_SKIP_UNKNOWN_HOSTS). With VQ_LOCAL_HOST_ONLY the request
    // must name this host alone and goes to its own daemon. False with vqerrno.
    bool build(const char *resReq, char **hosts, int nHosts, int options);

    decisionReq req{};
    const char *host = nullptr;  // the daemon asked: null for the master
    int callOptions = _USE_TCP;

private:
    std::vector<char *> pref_;
    char **expanded_ = nullptr;
    int nExpanded_ = 0;
};

// xdrsize_decisionReq in the shape the request core calls.
int sizeOfDecisionReq(void *req);

}  // namespace kiv::zov
