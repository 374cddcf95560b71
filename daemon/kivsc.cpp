// kivsc, the service controller daemon.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <libxml/parser.h>

#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

namespace {

[[noreturn]] void usage()
{
    std::fprintf(stderr, "Usage: kivsc [-h] [-V] [-d conf_dir] [-C wub_conf_dir] \n");
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    xmlSetGenericErrorFunc(nullptr, xmlErrorFunc);
    int c;
    while ((c = getopt(argc, argv, "hV2C:d:p:")) != -1) {
        switch (c) {
        case 'C': {
            dak_openlog("wub", nullptr, 1, "LOG_INFO");
            int status = checkConf(optarg);
            xmlCleanupParser();
            std::exit(status);
        }
        case 'p':
            break;
        default:
            usage();
        }
    }
    // The daemon's own start-up is not part of this build yet.
    usage();
}
