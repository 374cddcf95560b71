// The control socket of zov-sim, its client and the journal.
//
// A request is the command words, each ended by a NUL byte, then the end of the
// stream; the answer is one JSON object with "ok". Only a peer of the daemon's own
// user id is served.
#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/tmpfile.h"
#include "sim/zov/zovsim.h"

namespace zovsim {

namespace {

bool makeAddr(const std::string &path, sockaddr_un &addr)
{
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

std::string print(cJSON *o)
{
    char *t = cJSON_PrintUnformatted(o);
    std::string r = t != nullptr ? t : "{}";
    cJSON_free(t);
    cJSON_Delete(o);
    return r;
}

std::string answer(bool ok, const char *error = nullptr)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", ok);
    if (error != nullptr)
        cJSON_AddStringToObject(o, "error", error);
    return print(o);
}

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

bool isAddress(const std::string &text)
{
    struct in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// An optional trailing COUNT at args[at]: -1 (until reset) when absent.
bool count(const std::vector<std::string> &args, size_t at, int &out)
{
    out = -1;
    return args.size() <= at || (args.size() == at + 1 && toInt(args[at], out, 1, 1000000));
}

void addFault(cJSON *o, const char *name, const Fault &f)
{
    if (!f.on)
        return;
    cJSON *e = cJSON_AddObjectToObject(o, name);
    cJSON_AddNumberToObject(e, "count", f.count);
}

std::string dump(Server &s)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddStringToObject(o, "name", s.conf.name.c_str());
    cJSON_AddStringToObject(o, "address", s.conf.address.c_str());
    cJSON_AddNumberToObject(o, "port", s.port);
    cJSON_AddNumberToObject(o, "version", s.version);
    cJSON_AddBoolToObject(o, "strict", s.strict);
    cJSON_AddBoolToObject(o, "tcp", s.tcpOpen);
    cJSON_AddNumberToObject(o, "requests", static_cast<double>(s.seq));
    cJSON *faults = cJSON_AddObjectToObject(o, "faults");
    addFault(faults, "silent", s.silent);
    addFault(faults, "drop", s.drop);
    addFault(faults, "delay", s.delay);
    addFault(faults, "stale", s.stale);
    addFault(faults, "reply", s.reply);
    addFault(faults, "wrongmaster", s.wrongmaster);
    addFault(faults, "spoof", s.spoof);
    addFault(faults, "tcpclose", s.tcpclose);
    return print(o);
}

std::string journalJson(Server &s)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON *lines = cJSON_AddArrayToObject(o, "lines");
    for (const auto &l : s.journal)
        cJSON_AddItemToArray(lines, cJSON_CreateString(l.c_str()));
    return print(o);
}

std::string run(Server &s, const std::vector<std::string> &args)
{
    if (args.empty())
        return answer(false, "no command");
    const std::string &cmd = args[0];
    int n = 0, c = -1;
    if (cmd == "dump" && args.size() == 1)
        return dump(s);
    if (cmd == "journal" && args.size() == 1)
        return journalJson(s);
    if (cmd == "stop" && args.size() == 1) {
        s.stopping = true;
        return answer(true);
    }
    if (cmd == "reset" && args.size() == 1) {
        resetFaults(s);
        return answer(true);
    }
    if (cmd == "silent" && args.size() == 1) {
        s.silent = Fault{true, -1};
        return answer(true);
    }
    if ((cmd == "drop" || cmd == "stale") && args.size() == 2) {
        if (!toInt(args[1], n, 1, 1000000))
            return answer(false, "usage: drop|stale N");
        (cmd == "drop" ? s.drop : s.stale) = Fault{true, n};
        return answer(true);
    }
    if (cmd == "delay" && args.size() == 2) {
        if (!toInt(args[1], n, 1, 600000))
            return answer(false, "usage: delay MS");
        s.delay = Fault{true, -1};
        s.delay.code = n;
        return answer(true);
    }
    if (cmd == "reply" && args.size() >= 2 && args.size() <= 4) {
        int op = -1;
        if (!toInt(args[1], n, 0, 32767) || (args.size() >= 3 && !toInt(args[2], op, 0, 32767))
            || !count(args, 3, c))
            return answer(false, "usage: reply CODE [OP] [COUNT]");
        s.reply = Fault{true, c};
        s.reply.code = n;
        s.reply.op = op;
        return answer(true);
    }
    if (cmd == "wrongmaster" && (args.size() == 4 || args.size() == 5)) {
        if (args[1].empty() || args[1].size() > 255 || !isAddress(args[2])
            || !toInt(args[3], n, 0, 65535) || !count(args, 4, c))
            return answer(false, "usage: wrongmaster NAME ADDR PORT [COUNT]");
        s.wrongmaster = Fault{true, c};
        s.wrongmaster.name = args[1];
        s.wrongmaster.address = args[2];
        s.wrongmaster.port = n;
        return answer(true);
    }
    if (cmd == "spoof" && (args.size() == 2 || args.size() == 3)) {
        if (!isAddress(args[1]) || !count(args, 2, c))
            return answer(false, "usage: spoof ADDR [COUNT]");
        s.spoof = Fault{true, c};
        s.spoof.address = args[1];
        return answer(true);
    }
    if (cmd == "tcpclose" && (args.size() == 1 || args.size() == 2)) {
        if (!count(args, 1, c))
            return answer(false, "usage: tcpclose [COUNT]");
        s.tcpclose = Fault{true, c};
        return answer(true);
    }
    if ((cmd == "notcp" || cmd == "tcp") && args.size() == 1)
        return setTcp(s, cmd == "tcp") ? answer(true) : answer(false, "cannot listen");
    if (cmd == "version" && args.size() == 2) {
        if (!toInt(args[1], n, 1, 255))
            return answer(false, "the version must be 1 to 255");
        s.version = n;
        return answer(true);
    }
    if (cmd == "strict" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        s.strict = args[1] == "on";
        return answer(true);
    }
    return answer(false, "unknown command");
}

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

}  // namespace

void journalAdd(Server &s, const std::string &line)
{
    s.journal.push_back(line);
    if (s.conf.journal.empty())
        return;
    // The whole journal is written beside the file and renamed over it, so a reader
    // never sees half a line.
    std::string text;
    for (const auto &l : s.journal)
        text += l + "\n";
    std::string tmp = s.conf.journal + ".tmp";
    int fd = kiv::createTmpFile(tmp.c_str(), 0600);
    if (fd < 0) {
        fprintf(stderr, "zov-sim: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
        return;
    }
    writeAll(fd, text);
    close(fd);
    if (rename(tmp.c_str(), s.conf.journal.c_str()) != 0) {
        fprintf(stderr, "zov-sim: cannot rename %s: %s\n", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

bool ctlOpen(Server &s, std::string &err)
{
    sockaddr_un addr;
    if (!makeAddr(s.conf.control, addr)) {
        err = "control socket path is empty or too long";
        return false;
    }
    struct stat st;
    if (lstat(s.conf.control.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = "control path " + s.conf.control + " exists and is not a socket";
            return false;
        }
        unlink(s.conf.control.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = "cannot create the control socket";
        return false;
    }
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || chmod(s.conf.control.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        err = "cannot bind the control socket " + s.conf.control + ": " + strerror(errno);
        close(fd);
        return false;
    }
    s.ctlFd = fd;
    return true;
}

void ctlServe(Server &s)
{
    for (;;) {
        int c = accept4(s.ctlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        struct ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            close(c);
            continue;
        }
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
        size_t start = 0;
        for (size_t i = 0; i < in.size(); i++)
            if (in[i] == '\0') {
                args.push_back(in.substr(start, i - start));
                start = i + 1;
            }
        writeAll(c, run(s, args) + "\n");
        close(c);
    }
}

int ctlClient(const std::string &sock, const std::vector<std::string> &args)
{
    sockaddr_un addr;
    if (!makeAddr(sock, addr)) {
        fprintf(stderr, "zov-sim ctl: bad socket path\n");
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "zov-sim ctl: cannot connect to %s: %s\n", sock.c_str(), strerror(errno));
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

}  // namespace zovsim
