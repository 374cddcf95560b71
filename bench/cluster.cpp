/*
 * Runs the cluster that benchmarks measure, a simulated master with kivsc as its child, and
 * supplies the frames, raw connections and forked workers that put load on it. clusterFor() keeps
 * one cluster at a time and replaces it when the specification changes. Starting one lays out a
 * directory, writes the definitions, starts the master and waits until kivsc has logged its start,
 * registered both clients and answered its port. Its state is then read from outside, through the
 * master's log and control dump, kivsc's log files and /proc. The signal and exit hooks share the
 * master's pid so that they can stop it.
 */
#include "bench/cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/sim/simdump.h"
#include "tests/support/freeport.h"
#include "wire/container.h"

namespace kivbench {

namespace {

const std::string kSource = KIV_SOURCE_DIR;
const std::string kBuild = KIV_BINARY_DIR;

using kivtest::freePort;

// Stderr is merged into the output, so the text can serve as an error message. *rc is the exit
// status, or -1 when popen failed or a signal ended the shell.
std::string runCommand(const std::string &cmd, int *rc)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = p != nullptr ? pclose(p) : -1;
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// One definition of the benchmark: the sample's, on the benchmark's consumer and
// hosts, its instances doing nothing.
std::string definition(const std::string &name, int maxInstances, const std::string &user)
{
    // Name and user go in unescaped, so they must hold no character XML reserves. /Bench and
    // BenchHosts have to match the configuration that Cluster::start() gives the master.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<sc:ServiceDefinition xmlns:sc=\"urn:kiv:schema:sc\" xmlns:kiv=\"urn:kiv:schema:base\" "
           "ServiceName=\""
        + name
        + "\">\n"
          "  <sc:Version>1.2</sc:Version>\n"
          "  <sc:Description>A benchmark service</sc:Description>\n"
          "  <sc:MinInstances>1</sc:MinInstances>\n"
          "  <sc:MaxInstances>"
        + std::to_string(maxInstances)
        + "</sc:MaxInstances>\n"
          "  <sc:Priority>5</sc:Priority>\n"
          "  <sc:AllocationSpecification>\n"
          "    <kiv:ConsumerID>/Bench</kiv:ConsumerID>\n"
          "    <sc:ResourceSpecification ResourceType=\"urn:kiv:schema:compute-element\">\n"
          "      <kiv:ResourceGroupName>BenchHosts</kiv:ResourceGroupName>\n"
          "      <kiv:ResourceRequirement>select(type==any)</kiv:ResourceRequirement>\n"
          "    </sc:ResourceSpecification>\n"
          "  </sc:AllocationSpecification>\n"
          "  <sc:ControlPolicy>\n"
          "    <sc:StartType>MANUAL</sc:StartType>\n"
          "    <sc:MaxRestarts>3</sc:MaxRestarts>\n"
          "  </sc:ControlPolicy>\n"
          "  <sc:ActivityDescription>\n"
          "    <kiv:Attribute name=\"hostType\" type=\"xsd:string\">all</kiv:Attribute>\n"
          "    <kiv:ActivitySpecification>\n"
          "      <kiv:Command>exec sleep 86400</kiv:Command>\n"
          "      <kiv:ExecutionUser>"
        + user
        + "</kiv:ExecutionUser>\n"
          "    </kiv:ActivitySpecification>\n"
          "  </sc:ActivityDescription>\n"
          "</sc:ServiceDefinition>\n";
}

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::unique_ptr<Cluster> &current()
{
    static std::unique_ptr<Cluster> c;
    return c;
}

// The running stand-in's pid and the process that started it, for the signal
// handler: 0 when none runs. Worker processes inherit both and leave it alone.
volatile pid_t runningSim = 0;
volatile pid_t simOwner = 0;

// Stops the stand-in, which stops kivsc and kills the containers it holds.
void stopRunningSim()
{
    pid_t pid = runningSim;
    if (pid > 0 && getpid() == simOwner) {
        // Cleared before the kill, so that a second call does nothing instead of signalling a pid
        // that may by then belong to another process.
        runningSim = 0;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Then ends the program by the signal it got.
void stopOnSignal(int sig)
{
    stopRunningSim();
    // The signal is blocked while its handler runs, so the raised one takes effect on return, with
    // the default action, and the parent sees the true cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

double monoSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool waitUntil(const std::function<bool()> &cond, int limitMs, int everyMs)
{
    double end = monoSeconds() + limitMs / 1000.0;
    while (monoSeconds() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    // One last check, so that a condition that came true during the final sleep still counts and a
    // limit of 0 tests once.
    return cond();
}

// runningSim is cleared first, so that neither the signal handler nor the exit hook later signals
// a pid that stop() has dealt with.
Cluster::~Cluster()
{
    // The stand-in stops its child and kills the containers it holds.
    runningSim = 0;
    sim_.stop(SIGTERM);
}

void stopClustersOnExit()
{
    struct sigaction sa {};
    sa.sa_handler = stopOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS})
        sigaction(sig, &sa, nullptr);
    // The program may also end through exit (the benchmark library's own errors).
    std::atexit(stopRunningSim);
}

std::string Cluster::serviceName(int i)
{
    char name[16];
    // Five digits at least: 7 gives svc00007, so names sort in number order up to 99999. The
    // buffer holds any int.
    std::snprintf(name, sizeof(name), "svc%05d", i);
    return name;
}

bool Cluster::start(std::string *err)
{
    dir_ = sim_.dir().path();
    port_ = freePort();
    int rc = -1;
    std::string out = runCommand(kSource + "/scripts/run-sample layout '" + dir_ + "' '" + kBuild + "' "
                                     + std::to_string(port_),
                                 &rc);
    if (rc != 0) {
        *err = "layout: " + out;
        return false;
    }
    user_ = trimmed(runCommand("id -un", &rc));
    // The colon belongs to the prefix, so user op does not match a line for oper.
    for (const std::string &l : kivtest::readLines(dir_ + "/users"))
        if (l.rfind(user_ + ":", 0) == 0)
            password_ = l.substr(user_.size() + 1);

    // Our definitions instead of the sample's, and the view right for everyone.
    std::string services = dir_ + "/wub/conf/services";
    unlink((services + "/sleeper.xml").c_str());
    for (int i = 0; i < spec_.services; i++)
        if (!writeFile(services + "/" + serviceName(i) + ".xml", definition(serviceName(i), spec_.maxInstances, user_))) {
            *err = "cannot write the definitions";
            return false;
        }
    std::ofstream(dir_ + "/kiv.conf", std::ios::app) << "KIV_RBAC_COMPATIBILITY=Y\n";

    // No state file: the stand-in would rewrite its whole state after every event.
    std::string plugins = kBuild + "/plugins";
    // BenchHosts holds only h0, so spec_.slots limits how many instances can run. KIV_ENVDIR in
    // the child's environment points kivsc at the directory laid out above.
    std::string conf = "{\"cluster\": \"bench\", \"port\": 0, \"port_file\": \"" + sim_.portFile()
        + "\", \"log_dir\": \"" + dir_ + "\", \"control\": \"" + sim_.socket()
        + "\", \"sec_plugin\": \"sec_kiv_default\", \"sec_conf\": \"" + dir_ + "/users\", \"libdir\": \""
        + plugins + "\", \"grant_interval_ms\": 1000,"
          " \"hosts\": [{\"name\": \"h1\", \"slots\": 1}, {\"name\": \"h0\", \"slots\": "
        + std::to_string(spec_.slots)
        + "}],"
          " \"resource_groups\": {\"InternalResourceGroup\": [\"h1\"], \"BenchHosts\": [\"h0\"]},"
          " \"consumers\": [\"/KIVClusterServices\", \"/Bench\"],"
          " \"access\": [{\"user\": \""
        + user_ + "\", \"permission\": \"*\", \"consumers\": [\"/Bench\"]}],"
        + " \"child\": {\"argv\": [\"" + kBuild + "/daemon/kivsc\"], \"env\": {\"KIV_ENVDIR\": \"" + dir_
        + "\", \"PATH\": \"/usr/local/bin:/usr/bin:/bin\"}, \"cwd\": \"" + dir_ + "\", \"output\": \"" + dir_
        + "/kivsc.out\"}}";
    if (!sim_.start(conf)) {
        *err = "dakkd-sim did not start: " + sim_.errText();
        return false;
    }
    // Owner before pid: a signal arriving between the two finds no pid yet, rather than a pid with
    // the wrong owner.
    simOwner = getpid();
    runningSim = sim_.pid();
    if (!waitUntil([&] { return startedCount() >= 1 && registered(); }, 300000, 20)) {
        *err = "kivsc did not start: " + wubLog().substr(0, 4000);
        return false;
    }
    // Ready once its port answers a query: with many services the daemon may be busy
    // for a long while after it logged its start.
    char *first = const_cast<char *>("svc00000");
    // Each try opens a new connection, and any complete reply will do: its status is not looked
    // at.
    if (!waitUntil(
            [&] {
                kivtest::SimConn c(port_);
                return c.connected() && c.send(8, [&](XDR *x, header *) { return xdr_string2(x, &first) != 0; })
                    && c.read(10000).ok;
            },
            600000, 100)) {
        *err = "kivsc does not answer its port";
        return false;
    }
    return true;
}

std::string Cluster::simLog(size_t from) const
{
    std::string text = sim_.logText();
    return from < text.size() ? text.substr(from) : std::string();
}

int Cluster::receivedOps(int op, size_t from) const
{
    std::string log = simLog(from);
    // The spaces around it keep op=8 from matching op=80.
    std::string needle = " op=" + std::to_string(op) + " ";
    int n = 0;
    for (size_t at = log.find(" recv conn="); at != std::string::npos; at = log.find(" recv conn=", at + 1)) {
        size_t eol = log.find('\n', at);
        size_t hit = log.find(needle, at);
        // The hit must lie before the line's end, or a line for another operation would be counted
        // through a later line's match.
        if (hit != std::string::npos && (eol == std::string::npos || hit < eol))
            n++;
    }
    return n;
}

std::string Cluster::wubLog() const
{
    std::string out;
    std::string logDir = dir_ + "/wub/log";
    DIR *d = opendir(logDir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).rfind("wub.log.", 0) == 0)
            out += kivtest::readFile(logDir + "/" + e->d_name);
    closedir(d);
    return out;
}

// Reads only what was added since the last call: the log grows by a line per
// instance event, and the recovery figure polls it every few milliseconds.
int Cluster::startedCount() const
{
    std::string logDir = dir_ + "/wub/log";
    DIR *d = opendir(logDir.c_str());
    if (d == nullptr)
        return 0;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("wub.log.", 0) != 0)
            continue;
        // The tail is kept per file name across calls, which requires that a log file only grows
        // between them.
        Tail &t = tails_[name];
        std::ifstream in(logDir + "/" + name, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(t.offset));
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        t.offset += added.size();
        std::string text = t.partial + added;
        size_t end = text.rfind('\n');
        // What follows the last newline waits for the next call: if one read ends in "KIVSC sta"
        // and the next brings "rted" and a newline, the joined line is counted once.
        t.partial = end == std::string::npos ? text : text.substr(end + 1);
        if (end != std::string::npos)
            for (size_t at = text.find("KIVSC started"); at != std::string::npos && at < end;
                 at = text.find("KIVSC started", at + 1))
                t.started++;
        // t.started is the file's total so far, so the result is cumulative, not the number of new
        // lines.
        n += t.started;
    }
    closedir(d);
    return n;
}

bool Cluster::registered() const
{
    kivtest::Json j(sim_.ctl({"dump"}));
    cJSON *clients = kivtest::get(j.root, "clients");
    for (const char *name : {"KIV_SERVICE_CONTROLLER", "KIV_SERVICE_CONTROLLER_MD"}) {
        cJSON *c = kivtest::findByName(clients, "name", name);
        if (c == nullptr || !cJSON_IsTrue(kivtest::get(c, "connected")))
            return false;
    }
    return true;
}

int Cluster::runningContainers(const std::string &client) const
{
    kivtest::Json j(sim_.ctl({"dump"}));
    cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", client);
    int n = 0;
    cJSON *k;
    cJSON_ArrayForEach(k, kivtest::get(c, "containers"))
    {
        cJSON *state = kivtest::get(k, "state");
        // A container without a numeric state counts as running; only those known to have finished
        // are left out.
        if (!cJSON_IsNumber(state) || state->valueint != DAK_CONTAINER_FINISH)
            n++;
    }
    return n;
}

pid_t Cluster::childPid() const
{
    kivtest::Json j(sim_.ctl({"dump"}));
    cJSON *pid = kivtest::get(kivtest::get(j.root, "child"), "pid");
    return cJSON_IsNumber(pid) ? static_cast<pid_t>(pid->valueint) : 0;
}

double processCpuNs(pid_t pid)
{
    std::string stat = kivtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'.
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream in(stat.substr(at + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; i++)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    // With 100 ticks a second, 250 + 50 ticks give 3e9 ns, and differences below 10 ms do not
    // show.
    return ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Cluster::clientEnv() const
{
    // Process-wide values, to be set before the client library is called; they replace those of an
    // earlier cluster, whose directory and port differ.
    setenv("KIV_ENVDIR", dir_.c_str(), 1);
    setenv("KIV_SC_HOST", "localhost", 1);
    setenv("KIV_SC_PORT", std::to_string(port_).c_str(), 1);
}

Cluster *clusterFor(const ClusterSpec &spec, std::string *err)
{
    std::unique_ptr<Cluster> &c = current();
    if (c != nullptr && c->spec().services == spec.services && c->spec().maxInstances == spec.maxInstances
        && c->spec().slots == spec.slots)
        return c.get();
    // The old cluster stops before the new one starts, as runningSim holds one pid only. Pointers
    // returned earlier are invalid from here on.
    c.reset();
    auto fresh = std::make_unique<Cluster>(spec);
    // On failure fresh is destroyed, which stops whatever had started; no cluster is current then,
    // so the next call tries again.
    if (!fresh->start(err))
        return nullptr;
    c = std::move(fresh);
    return c.get();
}

void dropCluster()
{
    current().reset();
}

std::string frameMessage(int op, const std::function<bool(XDR *, header *)> &body)
{
    // The whole message has to fit in these 65,536 bytes; when encoding fails the result is an
    // empty string.
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    header h;
    initheader(&h);
    h.operation = op;
    // The lambda captures nothing, so it can be passed as a plain function pointer, while the body
    // travels beside it as the void pointer.
    auto trampoline = [](XDR *xs, void *fn, header *hh) -> bool_t {
        return (*static_cast<const std::function<bool(XDR *, header *)> *>(fn))(xs, hh) ? 1 : 0;
    };
    bool ok = xdr_encodemsg(&x, body ? const_cast<std::function<bool(XDR *, header *)> *>(&body) : nullptr, &h,
                            body ? +trampoline : nullptr);
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok ? std::string(buf.data(), len) : std::string();
}

RawConn::RawConn(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawConn::~RawConn()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawConn::sendAll(const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. If 4,000 of
        // 10,000 bytes are taken, the next call starts at 4,000.
        ssize_t w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

bool Workers::start(int n, const std::function<bool(int)> &setup, const Job &job)
{
    for (int i = 0; i < n; i++) {
        // go carries one byte per command to the worker, done brings one double back; a negative
        // answer means failure. The set-up answers the same way, without a command.
        int go[2];
        int done[2];
        if (pipe(go) != 0)
            return false;
        if (pipe(done) != 0) {
            close(go[0]);
            close(go[1]);
            return false;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(done[0]);
            double answer = setup(i) ? 0 : -1;
            if (write(done[1], &answer, sizeof answer) != sizeof answer)
                _exit(1);
            char command;
            while (read(go[0], &command, 1) == 1) {
                answer = job(i, command);
                if (write(done[1], &answer, sizeof answer) != sizeof answer)
                    break;
            }
            // _exit skips the exit hooks and static destructors inherited from the parent, which
            // include the one that stops its cluster.
            _exit(0);
        }
        // Closing the worker's ends before the next fork leaves done[1] in that worker alone, so
        // if it dies wait() reads end of file instead of blocking.
        close(go[0]);
        close(done[1]);
        if (pid < 0) {
            close(go[1]);
            close(done[0]);
            return false;
        }
        procs_.push_back(Proc{pid, go[1], done[0]});
    }
    // Every worker has done its set-up.
    return wait();
}

bool Workers::go(int command)
{
    // All workers get the command before an answer is read, so the jobs run side by side. Each
    // go() needs its wait(), or old answers are taken for new ones.
    char c = static_cast<char>(command);
    for (const Proc &p : procs_)
        if (write(p.go, &c, 1) != 1)
            return false;
    return true;
}

bool Workers::wait(std::vector<double> *answers)
{
    bool ok = true;
    for (const Proc &p : procs_) {
        double answer = -1;
        // ok comes last so that every worker's answer is read even after a failure; left in the
        // pipe, it would be taken for the next round's.
        ok = read(p.done, &answer, sizeof answer) == sizeof answer && answer >= 0 && ok;
        if (answers != nullptr)
            answers->push_back(answer);
    }
    return ok;
}

void Workers::stop()
{
    // All go pipes are closed before the first waitpid. Later workers inherited the write ends of
    // earlier ones, so closing and waiting one by one would block on the first.
    for (const Proc &p : procs_) {
        close(p.go);
        close(p.done);
    }
    for (const Proc &p : procs_)
        waitpid(p.pid, nullptr, 0);
    procs_.clear();
}

}  // namespace kivbench
