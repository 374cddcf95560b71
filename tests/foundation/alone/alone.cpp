// Links against the foundation library alone: if any of it called into a higher
// layer, this program would not link. It opens the daemon log in the directory
// given, writes one line, reads it back and prints the text of library error 41.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/liberr.h"
#include "foundation/libstate.h"
#include "foundation/libsyslog.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    mkdir(argv[1], 0700);
    static char host[] = "alone";
    vCluster = 1;
    vHostname = host;
    if (dak_openlog("bottom", argv[1], 0, "LOG_INFO") == nullptr) {
        fprintf(stderr, "cannot open the daemon log in %s\n", argv[1]);
        return 1;
    }
    dak_syslog(3, "one line from the bottom layer");
    dak_closelog();

    std::string path = std::string(argv[1]) + "/bottom.log.alone";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        fprintf(stderr, "no log file %s\n", path.c_str());
        return 1;
    }
    char line[1024];
    std::string last;
    while (fgets(line, sizeof(line), f) != nullptr)
        last = line;
    fclose(f);
    remove(path.c_str());
    printf("logged: %s", last.c_str());
    printf("error 41: %s\n", dak_strerror(41));
    return 0;
}
