// Helpers of the base-library tests: parameter values set for a scope, the default
// header base-library bodies are decoded with, and memory streams.
#pragma once

#include <rpc/xdr.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "baselib/params.h"
#include "baselib/xdr/basexdr.h"
#include "tests/wire/decode_check.h"

namespace kivtest {

// The base log on standard error at the finest level (every case starts so).
void openBaseLogOnStderr();
// Captured base-log lines as "<level> <text>", one a line, without time, process and
// version.
std::string baseLogTexts(const std::string &captured);

// A header as received from a base-library peer of the given version.
inline KIVHeader kivHeader(int version = KIV_HEADER_VERSION)
{
    KIVHeader h{};
    h.version = static_cast<unsigned char>(version);
    return h;
}

template <>
struct DefaultPeerHeader<KIVHeader> {
    static KIVHeader make() { return kivHeader(); }
};

// Sets entries of a parameter table for a scope (null unsets) and restores them. The
// library reads its configuration first, as a program's first base-library call would,
// so the values set here are not refused or overwritten by that read.
class ParamGuard {
public:
    explicit ParamGuard(confParam *table = genParams_) : table_(table) { initenv_(nullptr, nullptr); }
    ~ParamGuard()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            std::free(table_[it->first].value);
            table_[it->first].value = it->second;
        }
    }
    ParamGuard(const ParamGuard &) = delete;
    ParamGuard &operator=(const ParamGuard &) = delete;
    void set(int position, const char *value)
    {
        saved_.emplace_back(position, table_[position].value);
        table_[position].value = value != nullptr ? putstr_(value) : nullptr;
    }

private:
    confParam *table_;
    std::vector<std::pair<int, char *>> saved_;
};

// The client settings of a case that talks to the zov-sim daemons of ZovCluster: no
// server hosts or master lists of the base configuration, UDP, the default tries and
// port, a receive time-out of 2 seconds.
inline void zovClientParams(ParamGuard &params)
{
    params.set(kiv::gp::QRM_SERVER_HOSTS, nullptr);
    params.set(kiv::gp::KIV_MASTER_LIST, nullptr);
    params.set(kiv::gp::QRM_MASTER_LIST, nullptr);
    params.set(kiv::gp::QRM_CALL_ZOV_WITH_TCP, nullptr);
    params.set(kiv::gp::QRM_ZOV_API_NTRIES, nullptr);
    params.set(kiv::gp::QRM_API_RECVTIMEOUT, "2");
    params.set(kiv::gp::KIV_ZOV_PORT, nullptr);
}

// Runs fn in a forked child and returns the text it produced: for process-wide
// decisions taken once (the header mode), so that one case can try several. The
// child inherits the process as it stands, so the case must not have taken the
// decision itself (CTest runs every case in a fresh process).
std::string inChild(const std::function<std::string()> &fn);
// As inChild, the child first closing every descriptor above 2 (its answer leaves
// through a pipe kept at a high number), so that descriptor numbers in it are known.
std::string inBareChild(const std::function<std::string()> &fn);

}  // namespace kivtest
