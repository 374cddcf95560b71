/*
 * Runs the site's helper programs as child processes and moves data through one pipe, in one
 * direction per run. The collecting runs end in getEData, which settles the user, starts the
 * child, reads its output to the end and then waits; the callers above it choose the program, the
 * arguments and the user. runPluvo_ works the other way and writes its input to the child. In both
 * directions the parent drops its copy of the child's pipe end right after the start, and waits
 * only once the data has passed.
 */
#include "baselib/auth/siteprog.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/auth/childrun.h"
#include "baselib/baselog.h"
#include "baselib/chan/fixio.h"
#include "baselib/os/i18n.h"
#include "baselib/os/identity.h"
#include "baselib/params.h"
#include "baselib/procutil.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

using namespace kiv::baselc;
using kiv::auth::ChildSpec;
using kiv::auth::RunAs;

namespace {

constexpr int kReadStep = 16384;

bool authDebug()
{
    return (logclass & (LC_AUTH | LC_TRACE)) != 0;
}

void emptyRecord(lenData *out)
{
    out->len = 0;
    out->data = nullptr;
}

// "<dir>/<name>"; false (vqerrno 77) for an empty or missing directory, which would
// leave the bare name to be found through the search path.
bool programPath(const char *dir, const char *name, std::string &path)
{
    if (dir == nullptr || dir[0] == '\0') {
        vqerrno = 77;
        return false;
    }
    path = std::string(dir) + "/" + name;
    return true;
}

bool accessible(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The collecting half of getEData: reads the child's output until its end.
// False after a memory failure (the buffer released, vqerrno 23).
bool collect(int fd, const char *path, lenData *out)
{
    static const char *fn = "getEData";
    size_t cap = kReadStep + 1;
    char *buf = static_cast<char *>(malloc(cap));
    if (buf == nullptr) {
        if (authDebug())
            vq_syslog(7, "%s: malloc failed: %m", fn);
        vqerrno = 23;
        return false;
    }
    size_t len = 0;
    for (;;) {
        // The last byte is left out so that the closing zero fits however the output ends. Room is
        // never 0, because a full buffer grows before the next turn; a read of 0 bytes would look
        // like the end of the output.
        size_t room = cap - 1 - len;
        ssize_t n = read(fd, buf + len, room);
        if (n == 0)
            break;
        if (n < 0) {
            if (authDebug())
                vq_syslog(7, "%s: read error: %m", fn);
            if (errno == EINTR)
                continue;
            vq_syslog(3, _i18n_msg_get(vq_catd, 23, 5552, "%s: <%s> read(%d): %m"), fn, path,
                      static_cast<int>(room));
            // Ends the reading, not the run: what has arrived so far is still handed over and the
            // function returns true.
            break;
        }
        len += static_cast<size_t>(n);
        // The first buffer has 16385 bytes; once 16384 are filled it grows to 32769, and after
        // 32768 to 49153.
        if (len == cap - 1) {
            // Held in a second pointer because a failed realloc leaves the old block allocated,
            // and that block must still be freed.
            char *bigger = static_cast<char *>(realloc(buf, len + kReadStep + 1));
            if (bigger == nullptr) {
                if (authDebug())
                    vq_syslog(7, "%s: realloc failed: %m", fn);
                free(buf);
                vqerrno = 23;
                return false;
            }
            buf = bigger;
            cap = len + kReadStep + 1;
        }
    }
    buf[len] = '\0';
    out->data = buf;
    out->len = static_cast<int>(len);
    return true;
}

// A run of the site program counts as aborted when QRB_SUB_ABORT_VALUE is set and
// the program exited with that status or was killed.
bool aborted(int status)
{
    const char *value = getenv("QRB_SUB_ABORT_VALUE");
    if (value == nullptr)
        return false;
    // With the value 99, an exit status of 99 or death by a signal counts as aborted, while an
    // exit status of 1 does not.
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == atoi(value));
}

// Each text is used as a format with the program path as its one argument, so it must hold exactly
// one %s.
struct HookNames {
    const char *program;
    const char *traceText;
    const char *statText;
    const char *runText;  // null: no message when the run fails
};

// The result tells the stages apart: -1 when the record, the directory or the program file is
// lacking and nothing was started, -2 when runEClient_ failed.
int runSubmissionHook(lenData *out, const char *dir, const HookNames &names)
{
    if (out == nullptr) {
        vqerrno = 3;
        return -1;
    }
    emptyRecord(out);
    std::string path;
    // Only a null dir selects QRM_SERVERDIR. An empty dir counts as given, so programPath refuses
    // it instead of falling back.
    bool withDir = dir != nullptr;
    if (!programPath(withDir ? dir : kiv::genParam(kiv::gp::QRM_SERVERDIR), names.program, path))
        return -1;
    if (logclass & LC_TRACE)
        vq_syslog(7, names.traceText, path.c_str());
    if (!accessible(path)) {
        if (logclass & LC_TRACE)
            vq_syslog(7, names.statText, path.c_str());
        vqerrno = 77;
        return -1;
    }
    char *argv[3] = {path.data(), const_cast<char *>(withDir ? "-r" : nullptr), nullptr};
    if (runEClient_(out, argv, nullptr) == -1) {
        if (names.runText != nullptr && (logclass & LC_TRACE))
            vq_syslog(7, names.runText, path.c_str());
        return -2;
    }
    return 0;
}

}  // namespace

extern "C" {

// The first six are written even when null, so that a value inherited from the parent process does
// not reach the program. The last two stay as inherited when the record has none.
kelpaEnvVars *setKelpaEnvVars(kelpaEnvVars *env)
{
    if (env == nullptr)
        return env;
    auto orEmpty = [](const char *v) { return v != nullptr ? v : ""; };
    putEnv("QRM_KELPA_CLIENT", orEmpty(env->client));
    putEnv("QRM_KELPA_SERVER", orEmpty(env->server));
    putEnv("QRM_KELPA_AUX_DATA", orEmpty(env->auxData));
    putEnv("QRM_KELPA_AUX_STATUS", orEmpty(env->auxStatus));
    putEnv("QRM_KELPA_AUX_PASS", orEmpty(env->auxPass));
    putEnv("QRM_KELPA_CHUNK", orEmpty(env->chunk));
    if (env->clusterName != nullptr)
        putEnv("QRM_KELPA_CLUSTERNAME", env->clusterName);
    if (env->krbImpersonate != nullptr)
        putEnv("QRB_KRB_IMPERSONATE", env->krbImpersonate);
    return env;
}

int runEClient_(lenData *out, char *const argv[], kelpaEnvVars *env)
{
    char user[QRM_USER_NAME_LEN + 1];
    if (getQRMUser_(user, sizeof user) != 0)
        return -1;
    return getEData(out, argv, user, env);
}

// The user is settled before the pipe and the child exist, so a failure there has nothing to undo.
// After that, each exit closes both pipe ends, and once the child runs each exit also waits for
// it.
int getEData(lenData *out, char *const argv[], const char *user, kelpaEnvVars *env)
{
    static const char *fn = "getEData";
    if (out == nullptr || argv == nullptr || argv[0] == nullptr || user == nullptr) {
        vqerrno = 3;
        return -1;
    }
    uid_t uid = 0;
    RunAs who;
    if (getOSUid_(user, &uid) != 0 || !kiv::auth::runAsUid(uid, who)) {
        if (authDebug())
            vq_syslog(7, _i18n_msg_get(vq_catd, 33, 7, "%s: %s(%s) failed. %M"), fn, "getOSUid_", user);
        return -1;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        if (authDebug())
            vq_syslog(7, "%s: pipe failed: %m", fn);
        vqerrno = 76;
        return -1;
    }
    ChildSpec spec(fn, argv, who);
    spec.stdoutFd = fds[1];
    spec.env = env;
    pid_t pid = kiv::auth::startChild(spec);
    // The child has its own copy of the write end. With this one left open, collect would never
    // see the end of the output and the call would hang.
    close(fds[1]);
    if (pid < 0) {
        if (vqerrno == 75 && authDebug())
            vq_syslog(7, "%s: fork failed aborting child", fn);
        close(fds[0]);
        return -1;
    }
    // First change to the caller's record; a failure before this point leaves it as it was passed
    // in.
    emptyRecord(out);
    // Reading comes before waiting: a child with more output than the pipe holds blocks in its
    // write, and waiting first would leave both processes stuck.
    bool ok = collect(fds[0], argv[0], out);
    close(fds[0]);
    if (!ok) {
        // The child may still have much to do, so it is killed to let the wait end soon.
        kill(pid, SIGKILL);
        kiv::auth::waitChild(pid);
        emptyRecord(out);
        return -1;
    }
    int status = kiv::auth::waitChild(pid);
    // The exit status counts only here: without QRB_SUB_ABORT_VALUE, a program that exits with 1
    // still gives 0 and its output.
    if (aborted(status)) {
        free(out->data);
        emptyRecord(out);
        return -1;
    }
    // collect allocates a buffer even for empty output; it is released so that callers can test
    // data for null.
    if (out->len == 0) {
        free(out->data);
        out->data = nullptr;
    }
    return 0;
}

int runTarn_(lenData *out, const char *dir)
{
    return runSubmissionHook(out, dir,
                             {"tarn", "runTarn(): tarn=<%s>", "runTarn: stat(%s) failed: %m", nullptr});
}

int runBitarn_(lenData *out, const char *dir)
{
    return runSubmissionHook(out, dir,
                             {"bitarn", "runBitarn_(): bitarn=<%s>", "runBitarn_(): stat(%s) failed: %m",
                              "runBitarn_(): runEClient <%s>"});
}

int runPluvo_(const char *option, int jobId, lenData *input, const char *dir)
{
    static const char *fn = "runPluvo";
    // Only the exact option "-r" selects dir and is passed on to the program. With another option,
    // such as "-p", the copy in QRM_SERVERDIR runs without arguments.
    bool remote = option != nullptr && strcmp(option, "-r") == 0;
    std::string path;
    if (!programPath(remote ? dir : kiv::genParam(kiv::gp::QRM_SERVERDIR), "pluvo", path))
        return -1;
    int inLen = input != nullptr ? input->len : 0;
    if (logclass & LC_TRACE)
        vq_syslog(7,
                  "%s: pluvo path, option and data length of job/task <%d> are <%s>, <%s> and <%d>",
                  fn, jobId, path.c_str(), option != nullptr ? option : "", inLen);
    if (!accessible(path)) {
        if (logclass & LC_TRACE)
            vq_syslog(7, "%s: Job/task <%d> pluvo will not be run, stat(%s) failed: %m", fn, jobId,
                      path.c_str());
        vqerrno = 77;
        return -1;
    }
    // The program's user: the sudoers setting, else the process's real user.
    RunAs who;
    const char *pluvoUser = sudoParams_[kiv::sp::QRM_PLUVO_USER].value;
    uid_t uid = getuid();
    if (pluvoUser != nullptr && getOSUid_(pluvoUser, &uid) != 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 7, "%s: %s(%s) failed. %M"), fn, "getOSUid_",
                  pluvoUser);
        return -1;
    }
    if (!kiv::auth::runAsUid(uid, who)) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 9, "%s: %s(%d) failed, %m."), fn, "getpwuid",
                  static_cast<int>(uid));
        return -1;
    }
    char *argv[3] = {path.data(), const_cast<char *>(remote ? "-r" : nullptr), nullptr};
    int fds[2];
    if (pipe(fds) != 0) {
        vqerrno = 76;
        return -1;
    }
    ChildSpec spec(fn, argv, who);
    spec.stdinFd = fds[0];
    spec.execUser = pluvoUser != nullptr ? pluvoUser : who.name;
    pid_t pid = kiv::auth::startChild(spec);
    // With this copy closed, a write to a child that has already exited fails instead of filling
    // the pipe and blocking.
    close(fds[0]);
    if (pid < 0) {
        if (vqerrno == 75)
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), fn, "fork");
        close(fds[1]);
        return -1;
    }
    // A short write, for example to a program that exits before reading everything, is logged but
    // does not fail the call; with "-p" it is not logged either.
    if (inLen > 0 && kiv::auth::writeToChild(fds[1], input->data, inLen) != inLen
        && (option == nullptr || strcmp(option, "-p") != 0))
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 9, "%s: %s(%d) failed, %m."), fn, "b_write_fix",
                  inLen);
    // Gives the program its end of input. This must precede the wait, since a program that reads
    // to the end would otherwise never exit.
    close(fds[1]);
    kiv::auth::waitChild(pid);
    return 0;
}

char *runWandel_(const char *arg1, const char *arg2, char **errText)
{
    static const char *fn = "runWandel_";
    std::string path;
    if (!programPath(kiv::genParam(kiv::gp::QRM_SERVERDIR), "wandel", path))
        return nullptr;
    char user[QRM_USER_NAME_LEN + 1];
    if (getQRMUser_(user, sizeof user) != 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 3, "%s: %s() failed. %M."), fn, "getQRMUser_");
        return nullptr;
    }
    struct stat st;
    // The failure is reported in one place: through errText when the caller gave one, else in the
    // log.
    if (stat(path.c_str(), &st) != 0) {
        if (errText != nullptr) {
            std::string text = "Checking file " + path + ", " + strerror(errno);
            *errText = strdup(text.c_str());
            if (*errText == nullptr) {
                if (authDebug())
                    vq_syslog(7, "%s: malloc failed: %m", fn);
                vqerrno = 23;
            }
        } else {
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "stat",
                      path.c_str());
        }
        return nullptr;
    }
    // A null argument becomes an empty text, because a null would end the list early: with arg1
    // null and arg2 "x", the program still finds "x" in second place.
    char *argv[4] = {path.data(), const_cast<char *>(arg1 != nullptr ? arg1 : ""),
                     const_cast<char *>(arg2 != nullptr ? arg2 : ""), nullptr};
    lenData out{};
    if (getEData(&out, argv, user, nullptr) != 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "getEData",
                  path.c_str());
        return nullptr;
    }
    // Also null when the program ran but printed nothing.
    return out.data;
}

}  // extern "C"
