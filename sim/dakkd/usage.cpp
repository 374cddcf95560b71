// The stand-in's usage reports (353): only what a test can check is real, the
// process count of the container's process group, and on command a time figure;
// every other figure is 0.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/libsyslog.h"
#include "sim/common/simctl.h"
#include "sim/dakkd/sim.h"
#include "wire/usage.h"

namespace sim {

namespace {

// The processes whose process group is pgid, read from /proc/PID/stat.
std::vector<pid_t> groupMembers(pid_t pgid)
{
    // Entries of /proc that are not wholly a positive number, such as "self" or "12ab", fail the
    // strtol test below and are passed over. A pgid of 0 or less gives an empty list.
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr || pgid <= 0) {
        if (d != nullptr)
            closedir(d);
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        FILE *f = fopen(path, "re");
        // A process can exit between readdir and fopen; it is then left out.
        if (f == nullptr)
            continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = '\0';
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so the fields
        // are counted from its closing parenthesis.
        const char *rp = strrchr(buf, ')');
        int ppid = 0, pgrp = 0;
        char state = 0;
        // For "12 (a) b) S 1 40" the last parenthesis leaves " S 1 40": state S, parent 1, group
        // 40. The parent is scanned just to reach the group. Zombies are not counted, and an empty
        // read has no parenthesis and is skipped.
        if (rp != nullptr && sscanf(rp + 1, " %c %d %d", &state, &ppid, &pgrp) == 3
            && pgrp == pgid && state != 'Z')
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// Owns the arrays that one wire report points into, so it must outlive the encoding.
struct Report {
    std::vector<char *> env;
    std::vector<dak_pidinfo> procs;
};

// time: the report's third integer, the container's time so far.
void pushReports(Server &s, Client &c, const std::vector<Container *> &ks, int time = 0)
{
    if (c.conn == nullptr || ks.empty())
        return;
    std::vector<Report> store(ks.size());
    std::vector<dak_container_rusage_rpt> rpts(ks.size());
    for (size_t i = 0; i < ks.size(); i++) {
        Container &k = *ks[i];
        for (auto &e : k.usageEnv)
            store[i].env.push_back(e.data());
        for (pid_t p : groupMembers(k.pgid))
            store[i].procs.push_back(dak_pidinfo{static_cast<int>(p), 0, 0, 0});
        dak_container_rusage_rpt &r = rpts[i];
        // Zeroing the whole record first is what makes the figures not set below go out as 0.
        r = dak_container_rusage_rpt{};
        r.envNum = static_cast<int>(store[i].env.size());
        r.envVariables = store[i].env.data();
        r.containerId = k.id.data();
        r.containerUsage.value3 = time;
        r.containerUsage.processCount = static_cast<int>(store[i].procs.size());
        r.containerUsage.processes = store[i].procs.data();
    }
    containerUsageUpdate u{};
    u.text1 = c.name.data();
    u.reports.rptCount = static_cast<int>(rpts.size());
    u.reports.rpts = rpts.data();
    // The body refers to locals of this call, so it can be used only until pushReports returns.
    BodyFn body = [&](XDR *x, header *hh) { return xdr_containerUsageUpdate(x, &u, hh) != 0; };
    sendMsg(s, c.conn, 353, 0, &body);
}

bool reportable(const Container &k)
{
    return k.state != DAK_CONTAINER_FINISH && !k.hidden && k.pgid > 0;
}

}  // namespace

// Reports one container on demand, whether or not it has the flag usageTimer asks for. The caller
// must pass at least two arguments; without T the time stays 0. An empty result means success.
std::string injectUsage(Server &s, const std::vector<std::string> &args)
{
    int time = 0;
    if (args.size() == 3 && !simctl::toInt(args[2], time))
        return "usage: usage C [T]";
    for (auto &c : s.clients)
        for (auto &k : c.containers)
            if (k.id == args[1]) {
                if (!reportable(k))
                    return "container " + k.id + " is not running";
                if (c.conn == nullptr)
                    return "the client of container " + k.id + " is not connected";
                pushReports(s, c, {&k}, time);
                return "";
            }
    return "no such container";
}

void usageTimer(Server &s)
{
    if (s.conf.usageIntervalS <= 0)
        return;
    int64_t now = nowMs();
    // Zero means no deadline yet, so the first call just sets one: at 5000 ms with an interval of
    // 10 s, reports start at 15000.
    if (s.nextUsageMs == 0)
        s.nextUsageMs = now + s.conf.usageIntervalS * 1000LL;
    if (now < s.nextUsageMs)
        return;
    // Counting from now, not from the old deadline, keeps a late call from causing a burst of
    // reports.
    s.nextUsageMs = now + s.conf.usageIntervalS * 1000LL;
    for (auto &c : s.clients) {
        std::vector<Container *> ks;
        for (auto &k : c.containers)
            if ((k.flags & 0x100) && reportable(k))
                ks.push_back(&k);
        // One message carries all the chosen containers of a client; pushReports drops an empty
        // list or a closed connection.
        pushReports(s, c, ks);
    }
}

}  // namespace sim
