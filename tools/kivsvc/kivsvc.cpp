// kivsvc: the admin command of the service controller, a thin front end over the
// controller's client library. It opens no socket itself.
//
//   kivsvc [-u user] list | view <svc> | enable <svc> | disable <svc> | watch
//
// The password comes from KIVSVC_PASSWORD, else it is prompted for without echo
// when standard input is a terminal; it is never taken from the arguments and never
// printed. Exit status: 0 success, 1 the request failed, 2 a usage error.
#include <pwd.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"

namespace {

constexpr const char *kUsage =
    "usage: kivsvc [-u user] list | view <svc> | enable <svc> | disable <svc> | watch\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

void wipeFree(char *s)
{
    if (s != nullptr) {
        explicit_bzero(s, std::strlen(s));
        std::free(s);
    }
}

// The password without echo from the terminal on standard input; null when reading
// fails.
char *promptPassword()
{
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    struct termios saved;
    bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, stdin);
    if (restore)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    if (n < 0) {
        if (line != nullptr)
            explicit_bzero(line, cap);
        std::free(line);
        return nullptr;
    }
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    return line;
}

// The logon record of the user; its strings are released by releaseLogon.
wub_logon_info makeLogon(const char *user)
{
    wub_logon_info logon{};
    if (user == nullptr) {
        struct passwd *pw = getpwuid(getuid());
        user = pw != nullptr ? pw->pw_name : getlogin();
    }
    logon.user = strdup(user != nullptr ? user : "");
    const char *env = std::getenv("KIVSVC_PASSWORD");
    if (env != nullptr)
        logon.password = strdup(env);
    else if (isatty(STDIN_FILENO))
        logon.password = promptPassword();
    return logon;
}

void releaseLogon(wub_logon_info *logon)
{
    std::free(logon->user);
    wipeFree(logon->password);
    wipeFree(logon->credential);
    *logon = wub_logon_info{};
}

int failed(const std::string &command)
{
    wub_perror(("kivsvc " + command).c_str());
    return 1;
}

bool set(const char *s)
{
    return s != nullptr && s[0] != '\0';
}

void printService(const wub_service_info &info, bool detail)
{
    const char *name = info.context.ServiceName != nullptr ? info.context.ServiceName : "";
    if (!detail) {
        std::printf("%s %s %d\n", name, servicestate2str(info.state), info.instanceCount);
        std::fflush(stdout);
        return;
    }
    std::printf("service %s state %s\n", name, servicestate2str(info.state));
    if (set(info.allocInfo.allocationId))
        std::printf("allocation %s\n", info.allocInfo.allocationId);
    for (int i = 0; i < info.instanceCount; i++) {
        const wub_service_instance_info &in = info.instances[i];
        std::printf("instance %d %s host %s", in.index, sinstancestate2str(in.state),
                    in.hostName != nullptr ? in.hostName : "");
        if (set(in.containerId))
            std::printf(" container %s", in.containerId);
        std::printf("\n");
    }
    std::fflush(stdout);
}

int query(const char *name, bool detail, wub_logon_info *logon, const std::string &command)
{
    wub_service_info_reply reply{};
    if (wub_sec_queryservice(name, &reply, logon) != 0)
        return failed(command);
    for (int i = 0; i < reply.count; i++)
        printService(reply.infos[i], detail);
    wub_clear_serviceInfoReply(&reply);
    return 0;
}

void onServiceChange(wub_service_statechange *c)
{
    std::printf("service %s %s -> %s", c->serviceName, servicestate2str(c->previousState),
                servicestate2str(c->newState));
    if (set(c->allocationId))
        std::printf(" alloc %s", c->allocationId);
    std::printf("\n");
    std::fflush(stdout);
}

void onInstanceChange(wub_service_instance_statechange *c)
{
    std::printf("instance %s:%d %s -> %s host %s", c->serviceName, c->index,
                sinstancestate2str(c->previousState), sinstancestate2str(c->newState), c->hostName);
    if (set(c->containerId))
        std::printf(" container %s", c->containerId);
    if (set(c->errorText))
        std::printf(" error %s", c->errorText);
    std::printf("\n");
    std::fflush(stdout);
}

// Prints every notification until SIGINT or SIGTERM (0) or until the connection to
// the controller is lost (1).
int watch()
{
    // Blocked before the listener thread starts, so that only sigtimedwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    wub_notify_callbacks callbacks{onServiceChange, onInstanceChange};
    wub_handle_t *h = wub_subscribe(&callbacks);
    if (h == nullptr)
        return failed("watch");
    std::fputs("kivsvc watch: subscribed\n", stderr);
    std::fflush(stderr);
    const struct timespec tick = {0, 100 * 1000 * 1000};
    for (;;) {
        if (sigtimedwait(&stop, nullptr, &tick) > 0) {
            wub_unsubscribe(h);
            return 0;
        }
        if (wub_checknotification(h) < 0) {
            std::fputs("kivsvc watch: connection to the controller lost\n", stderr);
            wub_unsubscribe(h);
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *user = nullptr;
    int opt;
    opterr = 0;  // the usage line says it all
    while ((opt = getopt(argc, argv, "u:")) != -1) {
        if (opt != 'u')
            return usage();
        user = optarg;
    }
    if (optind >= argc)
        return usage();
    std::string command = argv[optind];
    int args = argc - optind - 1;
    const char *svc = args >= 1 ? argv[optind + 1] : nullptr;
    if (command == "watch" || command == "list") {
        if (args != 0)
            return usage();
    } else if (command == "view" || command == "enable" || command == "disable") {
        if (args != 1)
            return usage();
    } else {
        return usage();
    }
    if (command == "watch")
        return watch();

    wub_logon_info logon = makeLogon(user);
    int rc = 0;
    if (command == "list")
        rc = query(nullptr, false, &logon, command);
    else if (command == "view")
        rc = query(svc, true, &logon, command);
    else if ((command == "enable" ? wub_enableservice(svc, &logon) : wub_disableservice(svc, &logon)) != 0)
        rc = failed(command);
    releaseLogon(&logon);
    return rc;
}
