/*
 * Passes one control command from a command-line client to a running daemon over a Unix socket,
 * and gives the daemon signal handling and whole-file replacement. On the daemon's side
 * listenControl makes the socket, and serveControl then checks, reads, runs and answers the
 * pending connections one after another in the calling thread. controlClient sends the words,
 * closes its sending half and turns the "ok" of the answer into an exit status. Signals travel
 * through gSigPipe, which installSignalPipe must create before stopRequested can report one.
 */
#include "sim/common/simctl.h"

#include <cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/tmpfile.h"

namespace simctl {

namespace {

// Read end, then write end; global because the handler is given nothing but the signal number.
int gSigPipe[2] = {-1, -1};

void onSignal(int sig)
{
    // The write below may change errno under code that was interrupted just before it read its own
    // errno.
    int e = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    // Both ends are non-blocking, so a full pipe drops this byte instead of hanging the handler;
    // the bytes already waiting keep the read end readable.
    ssize_t w = write(gSigPipe[1], &b, 1);
    (void)w;
    errno = e;
}

// Fails for an empty path and for one that leaves no room for the closing NUL: in Linux's 108-byte
// sun_path, 107 characters fit and 108 do not.
bool makeAddr(const std::string &path, sockaddr_un &addr)
{
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace

// Takes ownership of o, so the caller must not touch it afterwards. If cJSON cannot produce the
// text, the result is "{}", which a client reads as not ok.
std::string print(cJSON *o)
{
    char *t = cJSON_PrintUnformatted(o);
    std::string r = t != nullptr ? t : "{}";
    cJSON_free(t);
    cJSON_Delete(o);
    return r;
}

std::string answer(bool ok, const char *error)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", ok);
    if (error != nullptr)
        cJSON_AddStringToObject(o, "error", error);
    return print(o);
}

// A write may take only part of the text: when 4 of 10 bytes go out, off becomes 4 and the next
// call offers the other 6. Any error but an interruption ends the loop silently.
void writeAll(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += static_cast<size_t>(w);
    }
}

int listenControl(const std::string &path, std::string &err)
{
    sockaddr_un addr;
    if (!makeAddr(path, addr)) {
        err = "control socket path is empty or too long";
        return -1;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at path is refused even when it leads to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = "control path " + path + " exists and is not a socket";
            return -1;
        }
        // bind fails while the name exists, even when no process listens on it any more.
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = "cannot create the control socket";
        return -1;
    }
    // The socket file gets 0777 less the mask, so 0177 makes it 0600 from the start. The mask
    // belongs to the whole process and is put back at once.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        err = "cannot bind the control socket " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void serveControl(int fd, const CommandFn &run, const std::function<void(int uid)> &refused)
{
    for (;;) {
        // The listening socket is non-blocking, so this fails once nothing is pending and control
        // returns to the caller. On Linux the accepted socket does not inherit that, so its reads
        // block.
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        struct ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            if (refused)
                refused(static_cast<int>(cred.uid));
            close(c);
            continue;
        }
        // Bounds each single read, so that a peer which connects and sends nothing cannot hold the
        // daemon here indefinitely.
        struct timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string in;
        char buf[1024];
        for (;;) {
            ssize_t r = read(c, buf, sizeof(buf));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            in.append(buf, static_cast<size_t>(r));
            if (in.size() > 65536)
                break;
        }
        std::vector<std::string> args;
        // Each NUL closes a word: "host\0h1\0ok\0" gives host, h1 and ok. Two NULs in a row give
        // an empty word, and bytes after the last NUL are not used.
        size_t start = 0;
        for (size_t i = 0; i < in.size(); i++)
            if (in[i] == '\0') {
                args.push_back(in.substr(start, i - start));
                start = i + 1;
            }
        writeAll(c, run(args) + "\n");
        close(c);
    }
}

int controlClient(const char *prog, const std::string &sock, const std::vector<std::string> &args)
{
    sockaddr_un addr;
    if (!makeAddr(sock, addr)) {
        fprintf(stderr, "%s ctl: bad socket path\n", prog);
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "%s ctl: cannot connect to %s: %s\n", prog, sock.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    std::string req;
    for (const auto &a : args) {
        req += a;
        req.push_back('\0');
    }
    writeAll(fd, req);
    // The server reads until the end of the stream, so without this it would wait for more words
    // instead of answering.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof(buf))) > 0 || (r < 0 && errno == EINTR))
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
    close(fd);
    fputs(out.c_str(), stdout);
    cJSON *o = cJSON_Parse(out.c_str());
    bool ok = o != nullptr && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "ok"));
    cJSON_Delete(o);
    return ok ? 0 : 1;
}

// Nine digits at most reach 999999999, which fits an int, so stoi cannot overflow. Signs and
// spaces are refused, leading zeros are not: "007" gives 7. out is already written when the range
// check fails.
bool toInt(const std::string &text, int &out, int low, int high)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    out = std::stoi(text);
    return out >= low && out <= high;
}

int runMain(int argc, char **argv, const char *prog, int (*runServer)(const std::string &conf))
{
    if (argc >= 4 && strcmp(argv[1], "ctl") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return controlClient(prog, argv[2], args);
    }
    if (argc == 3 && strcmp(argv[1], "-c") == 0)
        return runServer(argv[2]);
    fprintf(stderr, "usage: %s -c CONF | %s ctl SOCK CMD...\n", prog, prog);
    return 2;
}

bool writePortFile(const std::string &path, int port, std::string &err)
{
    std::string tmp = path + ".tmp";
    int fd = kiv::createTmpFile(tmp.c_str(), 0644);
    if (fd < 0) {
        err = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    std::string text = std::to_string(port) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        err = "cannot write the port file " + path;
        return false;
    }
    return true;
}

bool replaceFile(const std::string &path, const std::string &text, std::string &err)
{
    std::string tmp = path + ".tmp";
    int fd = kiv::createTmpFile(tmp.c_str(), 0600);
    if (fd < 0) {
        err = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            err = "cannot write " + tmp + ": " + strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(w);
    }
    // The rename comes only after the whole text is written, so a failure before it leaves path
    // untouched.
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = "cannot rename " + tmp + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool installSignalPipe(const std::vector<int> &extra)
{
    if (pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    for (int sig : extra)
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int signalPipeFd()
{
    return gSigPipe[0];
}

// Reads until the non-blocking pipe is empty, and the bytes are gone afterwards: a second call
// returns false unless a new signal came, so the caller must remember a true. Further signals are
// drained without being reported.
bool stopRequested()
{
    bool stop = false;
    unsigned char b;
    while (read(gSigPipe[0], &b, 1) == 1)
        stop = stop || b == SIGTERM || b == SIGINT;
    return stop;
}

}  // namespace simctl
