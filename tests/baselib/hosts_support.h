// A configuration directory per case holding one of the hosts-file fixtures, named
// by KIV_CONFDIR for the scope, and the hash cache of the older host cache forgotten
// on both ends so each case reads its own file.
#pragma once

#include <string>

#include "baselib/hosts/clusterhosts.h"
#include "baselib/params.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace kivtest {

class HostsDir {
public:
    // fixture: a file of tests/baselib/fixtures, or "" for a directory without hosts.
    explicit HostsDir(const std::string &fixture)
    {
        if (!fixture.empty())
            dir_.write("hosts", readFile(std::string(KIV_TEST_FIXTURES) + "/" + fixture));
        params_.set(kiv::gp::KIV_CONFDIR, dir_.path().c_str());
        // Reading the file makes the two switches equal; both come back afterwards.
        params_.set(kiv::gp::QRM_HOST_CACHE_DISABLE, nullptr);
        params_.set(kiv::gp::KIV_HOST_CACHE_DISABLE, nullptr);
        kiv::basehosts::resetHashCache();
    }
    ~HostsDir() { kiv::basehosts::resetHashCache(); }
    const std::string &path() const { return dir_.path(); }
    ParamGuard &params() { return params_; }

private:
    TempDir dir_;
    ParamGuard params_;
};

}  // namespace kivtest
