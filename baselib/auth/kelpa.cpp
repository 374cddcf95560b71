/*
 * Fetches a credential by running the external kelpa program once, and checks received credentials
 * through a long-running server process of the same program. For a check, verifyKelpa_ sends one
 * text line and then the credential bytes down the request pipe and reads the verdict from the
 * answer pipe. The server is started on demand and kept in module state between calls; a transfer
 * that breaks off drops it, because request and answer must stay in step. That state has no lock,
 * so checks must run one at a time.
 */
#include "baselib/auth/kelpa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/auth/childrun.h"
#include "baselib/baselog.h"
#include "baselib/chan/fixio.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/os/identity.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/infocalls.h"
#include "baselib/zov/zovinfo.h"
#include "foundation/baselogclass.h"
#include "nameservice/sockaddr.h"

using namespace kiv::baselc;

namespace {

// Routine name put in front of the log messages of the verifying side.
constexpr const char *kVerify = "verifyKelpa/lib.kelpa";
constexpr size_t kPathSize = 1024;
// Counts the terminator, so a request line has at most 255 characters including its line end.
constexpr size_t kLineSize = 256;
constexpr int kAnswerSize = 1024;
// Longest user name taken from a principal or kept as the administrator's name, without the
// terminator.
constexpr size_t kNameMax = 39;

// The server connection: the library's ends of the request and answer pipes, and
// the server's process.
struct Server {
    // Set only when the process runs and both pipe ends are known; until then the members below
    // are -1.
    bool connected = false;
    int requestFd = -1;
    int answerFd = -1;
    pid_t pid = -1;
};
Server server;

// Servers this library started and has let go, not yet reaped: a server ends once it
// reads the end of its input, which may be after the library dropped it.
std::vector<pid_t> replaced;

// Result of getQRMAdmin, kept for the life of the process. Empty means no name was found yet, so a
// failed search is tried again.
char adminName[kNameMax + 1] = "";

bool authDebug()
{
    return (logclass & (LC_AUTH | LC_TRACE)) != 0;
}

// For catalogue set 23 only; messages of set 33 are looked up directly where they are logged.
const char *msg(int number, const char *dflt)
{
    return _i18n_msg_get(vq_catd, 23, number, dflt);
}

// Reaps the let-go servers that have ended, each by its own pid, so no other child
// of the process is ever waited for. A pid that is no child any more (reaped
// elsewhere, or children not kept) is forgotten.
void reapReplaced()
{
    // Kept because this also runs on error paths, where waitpid would otherwise overwrite the
    // caller's errno.
    int saved = errno;
    for (auto it = replaced.begin(); it != replaced.end();) {
        int status = 0;
        pid_t got;
        do {
            got = waitpid(*it, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        // Zero means the server is still running and must be asked again later; its own pid or an
        // error both end the tracking.
        if (got == 0)
            ++it;
        else
            it = replaced.erase(it);
    }
    errno = saved;
}

// Closing the request pipe is what tells the server to end. It is not waited for here, since it
// may still be busy; its pid moves to the list for a later reap. May be called with no server
// connected.
void dropServer()
{
    if (server.requestFd >= 0)
        close(server.requestFd);
    if (server.answerFd >= 0)
        close(server.answerFd);
    if (server.pid > 0)
        replaced.push_back(server.pid);
    // Puts the descriptors back to -1, so a second drop cannot close numbers that have since been
    // given to other files.
    server = Server{};
    reapReplaced();
}

// "<dir>/kelpa" with QRM_EXT_SERVERDIR before QRM_SERVERDIR; a path that does not fit
// is refused (a cut one would name another program).
bool kelpaPath(char *path)
{
    const char *dir = kiv::genParam(kiv::gp::QRM_EXT_SERVERDIR);
    if (dir == nullptr)
        dir = kiv::genParam(kiv::gp::QRM_SERVERDIR);
    // The path is built by appending, so it has to start as an empty string.
    path[0] = '\0';
    if (dir == nullptr || vq_strcat(path, kPathSize, dir) != 0 || vq_strcat(path, kPathSize, "/") != 0
        || vq_strcat(path, kPathSize, "kelpa") != 0) {
        vqerrno = 79;
        return false;
    }
    return true;
}

// Wipes a buffer holding a secret before it is released.
void wipeFree(char *p, size_t n)
{
    if (p == nullptr)
        return;
    explicit_bzero(p, n);
    free(p);
}

bool isLoopback(const struct sockaddr *sa)
{
    if (sa == nullptr)
        return false;
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// A field of the request line: no control character and no "|" (the server splits
// the line at blanks and reads "|" as one).
bool plainField(const char *text)
{
    // A null text passes, because requestLine sends the word "NULL" for it.
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '|')
            return false;
    }
    return true;
}

// A principal answered by the server: a user name, one "@" and a realm, none with a
// blank or control character, the user at most 39 characters.
bool wellFormedPrincipal(const char *p)
{
    // "anna@REALM" passes; "@REALM", "anna@" and "anna@A@B" are refused. The length limit lets the
    // user part be copied later without being cut to a different name.
    const char *at = strchr(p, '@');
    if (at == nullptr || at == p || at[1] == '\0' || strchr(at + 1, '@') != nullptr
        || static_cast<size_t>(at - p) > kNameMax)
        return false;
    for (const char *q = p; *q != '\0'; q++) {
        // Read as unsigned so that bytes above 0x7f are not negative and taken for control
        // characters.
        unsigned char c = static_cast<unsigned char>(*q);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// The request line of a block, or false when a field may not travel in it.
bool requestLine(const qrmAuth *auth, const struct sockaddr *from, const kelpaEnvVars *env,
                 char *line)
{
    const char *fields[] = {auth->qrmUserName, env->client, env->server, env->auxData,
                            env->auxStatus};
    for (const char *f : fields) {
        if (!plainField(f)) {
            // The user name itself may be the offending field, so it is logged only when it is
            // plain and shown as "?" otherwise.
            vq_syslog(3, "%s: a field of the request from user <%s> holds a control character or \"|\"",
                      kVerify, plainField(auth->qrmUserName) ? auth->qrmUserName : "?");
            return false;
        }
    }
    char user[QRM_USER_NAME_LEN + 1];
    snprintf(user, sizeof user, "%s", stripDomainFromUsrName(auth->qrmUserName));
    // A blank inside the name would split it into two fields, so it travels as "|". This is why a
    // "|" of the caller's own is refused above: the server would turn it into a blank.
    ChangeSpace2Escape(user);
    char addr[46] = "";
    if (from == nullptr || sockaddr_ntop_address(from, addr, sizeof addr, 0) == nullptr)
        addr[0] = '\0';
    // A missing value still takes its place in the line, which keeps the later fields at their
    // positions.
    auto orNull = [](const char *v) { return v != nullptr ? v : "NULL"; };
    int n = snprintf(line, kLineSize, "%d %d %s %s %d %d %s %s %s %s\n", auth->uid, auth->gid, user,
                     addr, from != nullptr ? sockaddr_getport(from) : 0, auth->kelpa.len,
                     orNull(env->client), orNull(env->server), orNull(env->auxData),
                     orNull(env->auxStatus));
    // snprintf returns the length the full text needs, so 256 is already too long for the
    // terminator. A cut line would lose its end mark and leave the server waiting or misreading
    // what follows.
    if (n < 0 || static_cast<size_t>(n) >= kLineSize) {
        vq_syslog(3, "%s: the request from user <%s> does not fit in %d characters", kVerify,
                  auth->qrmUserName, static_cast<int>(kLineSize - 1));
        return false;
    }
    return true;
}

// The request line as logged: without its line end.
std::string shown(const char *line)
{
    std::string s(line);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Reads the impersonation answer and rewrites the block to the principal's user.
int impersonate(qrmAuth *auth, const std::string &line)
{
    // One byte longer than the read, to leave room for the terminator set after it.
    char buf[kAnswerSize + 1];
    ssize_t cc;
    do {
        cc = read(server.answerFd, buf, kAnswerSize);
    } while (cc < 0 && errno == EINTR);
    if (cc <= 0) {
        vq_syslog(3, msg(5519, "%s: read KRB username failed, cc=%d: %m"), kVerify, static_cast<int>(cc));
        dropServer();
        return -1;
    }
    buf[cc] = '\0';
    // The first character is the verdict and the principal follows it, as in "1anna@REALM". A
    // refusal is a complete answer, so the server stays connected for the next request.
    if (buf[0] != '1') {
        vq_syslog(3, msg(5518, "%s: kelpa <%s> len=%d failed, rc=%c"), kVerify, line.c_str(),
                  auth->kelpa.len, buf[0]);
        return -1;
    }
    char *principal = buf + 1;
    // Checked before the text is logged or copied into the block, since it comes from another
    // process.
    if (!wellFormedPrincipal(principal)) {
        vq_syslog(3, "%s: kelpa <%s> answered a malformed user principal", kVerify, line.c_str());
        return -1;
    }
    if (logclass & LC_AUTH)
        vq_syslog(7, "%s: get user <%s> from KRB token", kVerify, principal);
    stripKerberosDomain(principal);
    // wellFormedPrincipal allowed at most kNameMax characters before the domain.
    snprintf(auth->qrmUserName, sizeof auth->qrmUserName, "%.*s", int(kNameMax), principal);
    // The block's name has been replaced by now while its ids are still the sender's, so after a
    // failure below the caller must not use the block.
    struct passwd *pw = getpwqrmuser_(auth->qrmUserName);
    if (pw == nullptr) {
        vq_syslog(3,
                  msg(5520, "%s: user <%s> authenticated by kelpa from token does not exist on the server host"),
                  kVerify, auth->qrmUserName);
        return -1;
    }
    // A token may never turn a request into one from root, whatever account name it maps to.
    if (pw->pw_uid == 0) {
        vq_syslog(3, "%s: user <%s> authenticated by kelpa from token is the superuser; refused",
                  kVerify, auth->qrmUserName);
        return -1;
    }
    auth->uid = static_cast<int>(pw->pw_uid);
    auth->gid = static_cast<int>(pw->pw_gid);
    vq_syslog(7, "%s: impersonated as user <%s> with uid <%d> and gid <%d> from KRB token", kVerify,
              auth->qrmUserName, auth->uid, auth->gid);
    return 0;
}

// Declared here because verifyKelpa_ needs it before its definition further down.
int startServer(char *const argv[], int *writeFd, int *readFd, kelpaEnvVars *env, pid_t *serverPid);

}  // namespace

extern "C" {

// Fills the block from the calling process: real uid and gid, user name and the configured kind.
// Only the kind "kelpa" also fetches a credential, and then the result is that of getKelpa.
int getAuth_(qrmAuth *auth, const char *data, kelpaEnvVars *env)
{
    if (auth == nullptr) {
        vqerrno = 3;
        return -1;
    }
    auth->uid = static_cast<int>(getuid());
    if (getQRMUser_(auth->qrmUserName, sizeof auth->qrmUserName) != 0) {
        if (authDebug())
            vq_syslog(7, _i18n_msg_get(vq_catd, 33, 3, "%s: %s() failed. %M."), "getAuth",
                      "getQRMUser_");
        vqerrno = 29;
        return -1;
    }
    auth->gid = static_cast<int>(getgid());
    const char *kind = getQRMAuthKind();
    if (kind == nullptr) {
        auth->kind = QRM_AUTH_DEFAULT;
    } else if (strcmp(kind, "ident") == 0) {
        auth->kind = QRM_AUTH_IDENT;
    } else if (strcmp(kind, "kelpa") == 0) {
        auth->kind = QRM_AUTH_KELPA;
        lenData cred{};
        int rc = getKelpa(&cred, data, env);
        // The block takes over the allocated credential, which the caller has to release. After a
        // failed fetch it gets length 0 and a null pointer, so the copy is right in both cases.
        auth->kelpa.len = cred.len;
        auth->kelpa.data = cred.data;
        return rc;
    } else if (strcasecmp(kind, "none") == 0) {
        auth->kind = QRM_AUTH_NONE;
    } else {
        // An unknown setting is treated like an unset one and not reported as an error.
        auth->kind = QRM_AUTH_DEFAULT;
    }
    return 0;
}

int getKelpa(lenData *cred, const char *data, kelpaEnvVars *env)
{
    static const char *fn = "runKelpa";
    if (cred == nullptr) {
        vqerrno = 3;
        return -1;
    }
    // Cleared before anything can fail, so the caller finds an empty credential after each error
    // below.
    cred->len = 0;
    cred->data = nullptr;
    char path[kPathSize];
    if (!kelpaPath(path))
        return -1;
    if (logclass & LC_TRACE)
        vq_syslog(7, "runKelpa(): path=<%s>", path);
    // Null data is passed as an empty argument; a null pointer in its place would end the argument
    // list early.
    char *argv[] = {path, const_cast<char *>("-c"), const_cast<char *>(data != nullptr ? data : ""),
                    nullptr};
    lenData out{};
    if (runEClient_(&out, argv, env) != 0) {
        if (authDebug())
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), fn, "runEClient", path);
        vqerrno = 79;
        return -1;
    }
    if (out.len == 0) {
        if (authDebug())
            vq_syslog(7, "runKelpa: <%s> got no data", path);
        vqerrno = 79;
        return -1;
    }
    // The extra byte takes a terminator that is not counted in the length, so the data can also be
    // read as a string.
    cred->data = static_cast<char *>(malloc(static_cast<size_t>(out.len) + 1));
    if (cred->data == nullptr) {
        // The client's output holds the secret too, so it is wiped on this path as well as after
        // the copy.
        wipeFree(out.data, static_cast<size_t>(out.len));
        vqerrno = 23;
        return -1;
    }
    memcpy(cred->data, out.data, static_cast<size_t>(out.len));
    cred->data[out.len] = '\0';
    cred->len = out.len;
    if (authDebug()) {
        // Stars are logged in place of the credential; only its length is shown.
        vq_syslog(7, "runKelpa: <%s> got data=%s", path, "***");
        vq_syslog(7, "runKelpa: <%s> got len=%d", path, cred->len);
    }
    wipeFree(out.data, static_cast<size_t>(out.len));
    return 0;
}

// Returns 0 for an accepted request and -1 otherwise. With impersonation on, an accepted request
// also has the user name and ids of the block replaced by those of the principal.
int verifyKelpa_(qrmAuth *auth, const struct sockaddr *from, kelpaEnvVars *env)
{
    if (logclass & LC_TRACE)
        vq_syslog(7, "%s ...", kVerify);
    const char *kind = getQRMAuthKind();
    if (kind != nullptr && strcmp(kind, "none") == 0) {
        // Without a check only this host's own senders pass.
        if (isLoopback(from))
            return 0;
        char addr[46] = "";
        if (from == nullptr || sockaddr_ntop_address(from, addr, sizeof addr, 0) == nullptr)
            snprintf(addr, sizeof addr, "%s", "unknown");
        vq_syslog(4, "%s: QRM_AUTH is none; request from <%s>, not a loopback address, refused",
                  kVerify, addr);
        return -1;
    }
    // Comes after the "none" case, which needs no block. Any kind other than "none" and "kelpa" is
    // refused here, an unset one included.
    if (kind == nullptr || strcmp(kind, "kelpa") != 0 || auth == nullptr)
        return -1;
    // Servers dropped by earlier calls may have ended since; collecting them on each check keeps
    // them from piling up as zombies.
    reapReplaced();
    // An empty record stands in for a missing one, so the code below can read and set its fields
    // without testing for null.
    kelpaEnvVars none{};
    if (env == nullptr)
        env = &none;
    // This marker asks only for a running server: no line is built and no credential is needed or
    // sent.
    bool noData = env->data != nullptr && strcmp(env->data, "KELPA_NO_DATA") == 0;
    char line[kLineSize] = "";
    // Built before any server is started, so a request that cannot be sent costs no process and
    // leaves an open connection in step.
    if (!noData && !requestLine(auth, from, env, line))
        return -1;
    // The length travels in the line and the server reads that many bytes after it.
    if (!noData && (auth->kelpa.len < 0 || (auth->kelpa.len > 0 && auth->kelpa.data == nullptr)))
        return -1;
    std::string logged = shown(line);
    char path[kPathSize];
    if (!kelpaPath(path))
        return -1;
    if (logclass & LC_AUTH)
        vq_syslog(7, "%s: <%s> path <%s> connected=%d", kVerify, logged.c_str(), path,
                  server.connected ? 1 : 0);
    const char *krb = kiv::genParam(kiv::gp::QRB_KRB_IMPERSONATE);
    bool impersonating = krb != nullptr && strcasecmp(krb, "y") == 0;
    // Set before the server may be started, because the record is exported into its environment. A
    // server that already runs keeps the environment it began with. The value is a literal and
    // must not be freed or written to.
    if (impersonating)
        env->krbImpersonate = const_cast<char *>("Y");

    // A server may have ended since the last request; finding that out here allows a new one to be
    // started for this request, where a failed write would refuse it.
    if (server.connected && areValidPipes(server.requestFd, server.answerFd) == -1) {
        vq_syslog(6, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), kVerify, "areValidPipes",
                  logged.c_str());
        dropServer();
    }
    if (!server.connected) {
        char *argv[] = {path, const_cast<char *>("-s"), nullptr};
        int w = -1, r = -1;
        pid_t pid = -1;
        if (startServer(argv, &w, &r, env, &pid) != 0) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 7, "%s: %s(%s) failed. %M"), kVerify,
                      "createPipes", logged.c_str());
            return -1;
        }
        server = Server{true, w, r, pid};
        if (logclass & LC_AUTH)
            vq_syslog(7, "%s: kelpa server created with FD <%d>", kVerify, r);
    }
    if (noData) {
        // The two id fields carry the pipe descriptors back to the caller. They still belong to
        // the module, which closes them when the server is dropped.
        auth->uid = server.requestFd;
        auth->gid = server.answerFd;
        return 0;
    }

    bool verbose = (logclass & (LC_AUTH | LC_COMM)) != 0;
    int want = static_cast<int>(strlen(line));
    int cc = kiv::auth::writeToChild(server.requestFd, line, want);
    // After a partial line the server would take the next request's bytes for the rest of this
    // one, so the connection cannot be used again.
    if (cc != want) {
        vq_syslog(3, msg(5513, "%s: b_write_fix <%s> failed, cc=%d, i=%d: %m"), kVerify,
                  logged.c_str(), cc, want);
        dropServer();
        return -1;
    }
    if (verbose)
        vq_syslog(7, msg(5514, "%s: b_write_fix <%s> ok, cc=%d, i=%d"), kVerify, logged.c_str(), cc,
                  want);
    int len = auth->kelpa.len;
    // The bytes follow the line without a terminator; the server knows from the length in the line
    // where they end, so they may contain zeros. With length 0 nothing is sent.
    if (len > 0) {
        cc = kiv::auth::writeToChild(server.requestFd, auth->kelpa.data, len);
        if (cc != len) {
            vq_syslog(3, msg(5515, "%s: b_write_fix <%s> failed, kelpa.len=%d, cc=%d"), kVerify,
                      logged.c_str(), len, cc);
            dropServer();
            return -1;
        }
        if (verbose)
            vq_syslog(7, msg(5516, "%s: b_write_fix <%s> ok, kelpa.len=%d, kelpa.data=%.*s cc=%d:"),
                      kVerify, logged.c_str(), len, 3, "***", cc);
    }
    if (impersonating)
        return impersonate(auth, logged);
    char answer = 0;
    if (b_read_fix(server.answerFd, &answer, 1) != 1) {
        vq_syslog(3, msg(5517, "%s: b_read_fix <%s> failed, cc=%d: %m"), kVerify, logged.c_str(), 0);
        dropServer();
        return -1;
    }
    // Only the character '1' accepts. Any other answer is a refusal, but a complete one, so the
    // server is kept.
    if (answer == '1')
        return 0;
    vq_syslog(3, msg(5518, "%s: kelpa <%s> len=%d failed, rc=%c"), kVerify, logged.c_str(), len,
              answer);
    return -1;
}

}  // extern "C"

namespace {

// createPipes, also handing out the server's pid.
int startServer(char *const argv[], int *writeFd, int *readFd, kelpaEnvVars *env, pid_t *serverPid)
{
    static const char *fn = "createPipes";
    if (argv == nullptr || argv[0] == nullptr || writeFd == nullptr || readFd == nullptr) {
        vqerrno = 3;
        return -1;
    }
    // The configured user comes first; the cluster administrator is looked up only when none is
    // set.
    const char *user = sudoParams_[kiv::sp::QRM_KELPA_USER].value;
    if (user == nullptr && (user = getQRMAdmin()) == nullptr)
        return -1;
    // Named from the server's side: it reads its input from in[0] and writes its answers to
    // out[1], while this process keeps in[1] and out[0].
    int in[2], out[2];
    if (pipe(in) != 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), fn, "pipe(in)");
        vqerrno = 7;
        return -1;
    }
    if (pipe(out) != 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), fn, "pipe(out)");
        close(in[0]);
        close(in[1]);
        vqerrno = 7;
        return -1;
    }
    // Skips ends marked -1, so it can be used both before and after the server's ends have been
    // closed.
    auto closeAll = [&] {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0)
                close(fd);
    };
    struct passwd *pw = getpwqrmuser_r(user);
    kiv::auth::RunAs who;
    bool known = pw != nullptr && kiv::auth::runAsUid(pw->pw_uid, who);
    // Only the uid was passed on and who holds its own data, so the entry can be released before
    // the child is started.
    freepw(pw);
    if (!known) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "getpwqrmuser_r",
                  user);
        closeAll();
        vqerrno = 29;
        return -1;
    }
    // The specification keeps pointers to argv and who rather than copies, so both must outlive
    // startChild.
    kiv::auth::ChildSpec spec(fn, argv, who);
    spec.stdinFd = in[0];
    spec.stdoutFd = out[1];
    spec.env = env;
    pid_t pid = kiv::auth::startChild(spec);
    // This process must not keep the server's ends: an open out[1] here would hide the server's
    // death from a read on out[0], and an open in[0] would do the same for writes.
    close(in[0]);
    close(out[1]);
    in[0] = out[1] = -1;
    if (pid < 0) {
        // startChild has already logged a failed step of the child, so here only the fork failure
        // gets a message.
        if (vqerrno == 75)
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "fork", argv[0]);
        closeAll();
        return -1;
    }
    // Other children of this process must not hold the server's input open.
    kiv::basechan::setCloexec(in[1]);
    kiv::basechan::setCloexec(out[0]);
    *writeFd = in[1];
    *readFd = out[0];
    if (serverPid != nullptr)
        *serverPid = pid;
    return 0;
}

}  // namespace

extern "C" {

// The caller owns both descriptors and gets no pid. The server started here is not entered in the
// module's connection, so verifyKelpa_ neither uses nor reaps it.
int createPipes(char *const argv[], int *writeFd, int *readFd, kelpaEnvVars *env)
{
    return startServer(argv, writeFd, readFd, env, nullptr);
}

int areValidPipes(int writeFd, int readFd)
{
    static const char *fn = "areValidPipes";
    // A zero timeout makes this a poll. Between requests the answer pipe should be silent: input
    // there would be a leftover answer or the end of the pipe, and neither can be used for a new
    // request.
    struct timeval zero{0, 0};
    int rc = rd_select_(readFd, &zero);
    if (rc > 0) {
        if (authDebug())
            vq_syslog(7, "%s: got exception", fn);
        return -1;
    }
    if (rc < 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), fn, "rd_select");
        return -1;
    }
    return 0;
}

// Returns the module's own buffer, which the caller must not free. Null when the cluster gives no
// usable name.
char *getQRMAdmin(void)
{
    static const char *fn = "getQRMAdmin";
    if (adminName[0] != '\0')
        return adminName;
    if (vq_getclustername() == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 3, "%s: %s() failed. %M."), fn, "vq_getclustername");
        return nullptr;
    }
    int n = 0;
    clusterInfo *info = vq_clusterinfo(nullptr, &n, nullptr, 0, 0);
    if (info == nullptr || n < 1) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 3, "%s: %s() failed. %M."), fn, "vq_clusterinfo");
        return nullptr;
    }
    auto take = [](const char *name) {
        snprintf(adminName, sizeof adminName, "%s", name);
        return adminName;
    };
    // The first listed administrator with an account wins. When the list is not empty but none has
    // one, the search fails and the cluster's adminName is not tried.
    if (info->nAdmins > 0 && info->admins != nullptr) {
        std::string tried;
        int lastErrno = 0;
        for (int i = 0; i < info->nAdmins; i++) {
            const char *name = info->admins[i] != nullptr ? info->admins[i] : "";
            // Cleared before each lookup so that a missing account can be told from a system
            // error, which selects the message below.
            errno = 0;
            // A longer name would be cut when stored and could then name a different user, so it
            // is passed over.
            if (strlen(name) <= kNameMax && getpwqrmuser_(name) != nullptr)
                return take(name);
            lastErrno = errno;
            if (authDebug())
                vq_syslog(7, "%s: getpwqrmuser_(admin) failed for %s", fn, name);
            tried += std::string(name) + " ";
        }
        // Put back because the logging and string work in the loop may have changed it, and %m
        // reads it.
        errno = lastErrno;
        if (lastErrno != 0)
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "getpwqrmuser_",
                      tried.c_str());
        else
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 7, "%s: %s(%s) failed. %M"), fn, "getpwqrmuser_",
                      tried.c_str());
        return nullptr;
    }
    // Used only when the cluster lists no administrators.
    const char *manager = info->adminName;
    errno = 0;
    if (strlen(manager) <= kNameMax && my_getpwnamRetry(manager, "lib.kelpa/getQRMAdmin") != nullptr)
        return take(manager);
    if (errno != 0)
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "my_getpwnamRetry",
                  manager);
    else
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 7, "%s: %s(%s) failed. %M"), fn, "my_getpwnamRetry",
                  manager);
    return nullptr;
}

// Works in place and keeps the length: "anna b" becomes "anna|b". A null text is returned as it
// is.
char *ChangeSpace2Escape(char *text)
{
    for (char *p = text; p != nullptr && (p = hqy_strchr(p, ' ')) != nullptr && *p != '\0'; p++)
        *p = '|';
    return text;
}

// Reverses ChangeSpace2Escape, but only for text that had no "|" to begin with, since each one
// becomes a blank.
char *ChangeEscape2Space(char *text)
{
    for (char *p = text; p != nullptr && (p = hqy_strchr(p, '|')) != nullptr && *p != '\0'; p++)
        *p = ' ';
    return text;
}

// Shortens the text in place, so "anna@REALM" becomes "anna"; text without "@" is left unchanged.
char *stripKerberosDomain(char *text)
{
    char *at = text != nullptr ? hqy_strchr(text, '@') : nullptr;
    if (at != nullptr)
        *at = '\0';
    return text;
}

// Null when the parameter is not set, so callers test for that before comparing.
char *getQRMAuthKind(void)
{
    return genParams_[kiv::gp::QRM_AUTH].value;
}

}  // extern "C"

namespace kiv::auth {
// Gives code outside this module a way to let the server go. Descriptors handed out for
// KELPA_NO_DATA are closed by it, and the next check starts a new server.
void dropKelpaServer()
{
    dropServer();
}
}  // namespace kiv::auth
