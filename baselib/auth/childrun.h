// Starting a site program as a child process under a chosen user (not exported):
// the one child set-up shared by the site-program runners and the kelpa server.
#pragma once

#include <sys/types.h>

#include <vector>

struct kelpaEnvVars;

namespace kiv::auth {

// The user a program runs as, looked up by the parent before it forks.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the user's supplementary groups
    char name[64] = "";
};

// Fills who from the password entry of the operating-system user id (its name and
// group, the groups it belongs to). False with vqerrno 29 when there is none.
bool runAsUid(uid_t uid, RunAs &who);

struct ChildSpec {
    ChildSpec(const char *fn, char *const *args, const RunAs &user)
        : caller(fn), path(args[0]), argv(args), who(&user)
    {
    }
    const char *caller = "";            // names the routine in log lines
    const char *path = nullptr;         // executed as it stands, never searched for
    char *const *argv = nullptr;
    const RunAs *who = nullptr;
    int stdinFd = -1;                   // becomes standard input when >= 0
    int stdoutFd = -1;                  // becomes standard output when >= 0
    const kelpaEnvVars *env = nullptr;  // exported with setKelpaEnvVars
    const char *execUser = nullptr;     // QRB_JOB_EXECUSER when that is unset or empty
};

// Forks and runs the program: in the child the group, the supplementary groups and
// the user are set (and checked) when running as root, and a caller that is not root
// may only run the program as itself; signals get their default actions, every
// descriptor above 2 is closed, the LD_* variables are dropped, the environment
// record is exported, the child leads its own process group and the program is
// executed. The child's pid once the program runs; -1 when the fork failed (vqerrno
// 75) or a step in the child failed (vqerrno 29 for the user, 77 for the exec), the
// child then already reaped. The parent's copies of stdinFd and stdoutFd stay open.
pid_t startChild(const ChildSpec &spec);

// Writes to a pipe whose reader may end at any time, through b_write_fix in pieces
// of PIPE_BUF bytes: a piece is written whole or not at all, so a reader that ends
// never raises SIGPIPE beside a partly written count. The bytes written (len when
// all went), with vqerrno 7 when fewer.
int writeToChild(int fd, const char *buf, int len);

// waitpid repeated while interrupted; the status, or -1.
int waitChild(pid_t pid);

}  // namespace kiv::auth
