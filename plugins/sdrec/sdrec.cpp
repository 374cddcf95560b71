// Sample service-director plug-in: appends what it is told to a record file named by
// the first line of its parameter file, one line per call ("startup <host>",
// "shutdown <host>", "update <service> <operation> <address>..."). A second line
// "refuse N" makes it refuse its first N updates. Built with SDREC_NO_UPDATE it leaves
// update_service empty, which the host must refuse.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "controller/server/yod_plugin.h"

namespace {

std::string recordFile;
int refuse = 0;

void record(const std::string &line)
{
    if (FILE *f = std::fopen(recordFile.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

int startup(const char *host)
{
    record(std::string("startup ") + (host != nullptr ? host : ""));
    return 0;
}

int shutdown(const char *host)
{
    record(std::string("shutdown ") + (host != nullptr ? host : ""));
    return 0;
}

[[maybe_unused]] int update(yod_update_request *r)
{
    if (refuse > 0) {
        refuse--;
        return 1;
    }
    std::string line = std::string("update ") + r->serviceName + " " + std::to_string(r->operation);
    for (int i = 0; i < r->addressCount; i++)
        line += std::string(" ") + r->addresses[i];
    record(line);
    return 0;
}

}  // namespace

extern "C" int yod_plugin_initialize(yod_plugin_utils *utils, const char *param, yod_plugin_ops *ops)
{
    if (param == nullptr)
        return 1;
    std::ifstream in(param);
    std::string line;
    if (!std::getline(in, recordFile) || recordFile.empty())
        return 1;
    refuse = 0;
    if (std::getline(in, line) && line.rfind("refuse ", 0) == 0)
        refuse = std::atoi(line.c_str() + 7);
    ops->data = utils->malloc(16);
    ops->startup = startup;
    ops->shutdown = shutdown;
#ifndef SDREC_NO_UPDATE
    ops->update_service = update;
#endif
    return 0;
}
