// The control commands of dakkd-sim, its dump and its state file; the socket itself
// is the one the stand-ins share.
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "foundation/libsyslog.h"
#include "sim/common/simctl.h"
#include "sim/dakkd/sim.h"

namespace sim {

namespace {

using simctl::answer;
using simctl::toInt;

// Builds the tree that serves both as the answer to "dump" and as the content of the state file.
// Every object made here is handed to its parent, so the caller owns just the root and deleting it
// frees the rest.
cJSON *dumpObject(Server &s)
{
    cJSON *o = cJSON_CreateObject();
    // The dump is sent as a control answer, and the client exits with 0 only when it finds "ok"
    // true.
    cJSON_AddBoolToObject(o, "ok", true);
    cJSON_AddStringToObject(o, "cluster", s.conf.cluster.c_str());
    cJSON_AddNumberToObject(o, "port", s.port);
    cJSON_AddNumberToObject(o, "tlsPort", s.tlsPort);
    cJSON *hosts = cJSON_AddArrayToObject(o, "hosts");
    for (const auto &h : s.conf.hosts) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "name", h.name.c_str());
        cJSON_AddNumberToObject(e, "slots", h.slots);
        cJSON_AddNumberToObject(e, "state", h.state);
        // Worked out from the server's state on each dump, not stored with the host.
        cJSON_AddNumberToObject(e, "used", usedSlots(s, h.name));
        cJSON_AddStringToObject(e, "type", h.type.c_str());
        cJSON_AddStringToObject(e, "rgroup", h.rgroup.c_str());
        cJSON_AddItemToArray(hosts, e);
    }
    cJSON *clients = cJSON_AddArrayToObject(o, "clients");
    for (const auto &c : s.clients) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "name", c.name.c_str());
        cJSON_AddStringToObject(e, "description", c.description.c_str());
        cJSON_AddStringToObject(e, "user", c.user.c_str());
        cJSON_AddNumberToObject(e, "flags", c.flags);
        cJSON_AddNumberToObject(e, "minutes", c.minutes);
        // A client may stay in the list without a connection; it is then shown with connected
        // false and its allocations still listed.
        cJSON_AddBoolToObject(e, "connected", c.conn != nullptr);
        cJSON *allocs = cJSON_AddArrayToObject(e, "allocations");
        for (const auto &a : c.allocations) {
            cJSON *ae = cJSON_CreateObject();
            cJSON_AddStringToObject(ae, "id", a.id.c_str());
            cJSON_AddStringToObject(ae, "consumer", a.consumer.c_str());
            cJSON_AddStringToObject(ae, "group", a.group.c_str());
            cJSON_AddNumberToObject(ae, "maxslots", a.maxslots);
            cJSON_AddNumberToObject(ae, "flags", a.flags);
            // An object keyed by host name, with the slots held there as the value: {"h1": 2,
            // "h2": 1}.
            cJSON *held = cJSON_AddObjectToObject(ae, "hosts");
            for (const auto &h : a.held)
                cJSON_AddNumberToObject(held, h.first.c_str(), h.second);
            cJSON *blocked = cJSON_AddArrayToObject(ae, "blocked");
            for (const auto &b : a.blocked)
                cJSON_AddItemToArray(blocked, cJSON_CreateString(b.c_str()));
            cJSON_AddItemToArray(allocs, ae);
        }
        cJSON *mdAllocs = cJSON_AddArrayToObject(e, "mdAllocations");
        for (const auto &a : c.mdAllocations) {
            cJSON *ae = cJSON_CreateObject();
            cJSON_AddStringToObject(ae, "id", a.id.c_str());
            cJSON_AddStringToObject(ae, "consumer", a.consumer.c_str());
            cJSON_AddNumberToObject(ae, "target", a.target);
            cJSON *ds = cJSON_AddArrayToObject(ae, "decisions");
            for (const auto &d : a.decisions) {
                cJSON *de = cJSON_CreateObject();
                cJSON_AddStringToObject(de, "id", d.id.c_str());
                cJSON_AddStringToObject(de, "host", d.host.c_str());
                cJSON_AddItemToArray(ds, de);
            }
            cJSON *rs = cJSON_AddArrayToObject(ae, "reclaims");
            // A list of lists: each reclaim is an array of its ids, so the grouping stays visible
            // in the output.
            for (const auto &r : a.reclaims) {
                cJSON *re = cJSON_CreateArray();
                for (const auto &id : r)
                    cJSON_AddItemToArray(re, cJSON_CreateString(id.c_str()));
                cJSON_AddItemToArray(rs, re);
            }
            cJSON_AddItemToArray(mdAllocs, ae);
        }
        cJSON *conts = cJSON_AddArrayToObject(e, "containers");
        for (const auto &k : c.containers) {
            cJSON *ke = cJSON_CreateObject();
            cJSON_AddStringToObject(ke, "id", k.id.c_str());
            cJSON_AddStringToObject(ke, "allocId", k.allocId.c_str());
            cJSON_AddStringToObject(ke, "host", k.host.c_str());
            cJSON_AddStringToObject(ke, "tag", k.tag.c_str());
            cJSON_AddStringToObject(ke, "decisionId", k.decisionId.c_str());
            cJSON_AddNumberToObject(ke, "state", k.state);
            cJSON_AddNumberToObject(ke, "pid", k.pid);
            cJSON_AddNumberToObject(ke, "pgid", k.pgid);
            cJSON_AddNumberToObject(ke, "exitStatus", k.exitStatus);
            cJSON_AddNumberToObject(ke, "exitReason", k.exitReason);
            cJSON_AddStringToObject(ke, "userInfo", k.userInfo.c_str());
            // "modify" appears only for a container that was modified, so a reader must expect it
            // to be absent.
            if (k.modified) {
                cJSON *m = cJSON_AddObjectToObject(ke, "modify");
                cJSON_AddStringToObject(m, "containerType", k.modType.c_str());
                cJSON_AddStringToObject(m, "cgroupPath", k.cgroupPath.c_str());
                cJSON_AddNumberToObject(m, "CPULimit", k.cpuLimit);
                // JSON numbers are doubles in cJSON, hence the casts; whole values stay exact up
                // to 2 to the power of 53.
                cJSON_AddNumberToObject(m, "cpuQutaUs", static_cast<double>(k.cpuQuota));
                cJSON_AddNumberToObject(m, "memoryLimit", static_cast<double>(k.memoryLimit));
                cJSON_AddNumberToObject(m, "dockerContainers", k.dockerContainers);
                cJSON_AddStringToObject(m, "networkType", k.networkType.c_str());
            }
            cJSON_AddItemToArray(conts, ke);
        }
        cJSON *md = cJSON_AddObjectToObject(e, "metadata");
        for (const auto &kv : c.metadata)
            cJSON_AddStringToObject(md, kv.first.c_str(), kv.second.c_str());
        cJSON_AddItemToArray(clients, e);
    }
    // Written even when no child is configured.
    cJSON *child = cJSON_AddObjectToObject(o, "child");
    cJSON_AddNumberToObject(child, "pid", s.childPid);
    cJSON_AddNumberToObject(child, "restarts", s.childRestarts);
    cJSON_AddBoolToObject(child, "stopped", s.childStopped);
    return o;
}

// Matches the command word together with the number of words, and for some commands the argument
// as well. A known command with the wrong count therefore falls through to "unknown command" at
// the end: "drop" alone does, while "drop x" may give "no such client". Each branch returns
// exactly one JSON answer.
std::string run(Server &s, const std::vector<std::string> &args)
{
    if (args.empty())
        return answer(false, "no command");
    const std::string &cmd = args[0];
    if (cmd == "dump" && args.size() == 1)
        return dumpJson(s);
    if (cmd == "drop" && args.size() == 2) {
        Client *c = findClient(s, args[1]);
        if (c == nullptr)
            return answer(false, "no such client");
        simLog(LOG_INFO, "ctl: dropping the connection of %s", args[1].c_str());
        dropClientConn(s, args[1]);
        return answer(true);
    }
    if (cmd == "child" && args.size() == 2 && (args[1] == "restart" || args[1] == "stop")) {
        if (!s.conf.haveChild)
            return answer(false, "no child configured");
        if (args[1] == "stop") {
            // Both fields are set before childStop, so whatever it does with the server already
            // sees the child as stopped.
            s.childStopped = true;
            s.childRestartAtMs = 0;
            childStop(s, true);
        } else {
            childRestartNow(s);
        }
        // Taken after the change, so the state file shows the result of the command.
        saveState(s);
        return answer(true);
    }
    if (cmd == "host" && args.size() == 3) {
        static const std::pair<const char *, HostState> kStates[] = {
            {"ok", kHostOk}, {"unavail", kHostUnavail}, {"closed", kHostClosed}};
        // The host is looked up before the state word is checked, so with both wrong the answer is
        // "no such host".
        HostConf *hc = findHost(s, args[1]);
        if (hc == nullptr)
            return answer(false, "no such host");
        for (const auto &st : kStates)
            if (args[2] == st.first) {
                // The new state must be in place before hostStateChanged looks at the host.
                hc->state = st.second;
                simLog(LOG_INFO, "ctl: host %s is now %s", hc->name.c_str(), st.first);
                // Slots of a host that came back go out at once, not at the next tick.
                hostStateChanged(s, *hc);
                saveState(s);
                return answer(true);
            }
        return answer(false, "host state must be ok, unavail or closed");
    }
    if (cmd == "reclaim" && (args.size() == 3 || args.size() == 4)) {
        // The inject functions and changeAllocation receive the whole command, its first word
        // included, and return an error text; an empty text means success.
        std::string err = injectReclaim(s, args);
        return err.empty() ? answer(true) : answer(false, err.c_str());
    }
    if (cmd == "usage" && (args.size() == 2 || args.size() == 3)) {
        std::string err = injectUsage(s, args);
        return err.empty() ? answer(true) : answer(false, err.c_str());
    }
    if (cmd == "reclaim-md" && args.size() >= 3) {
        std::string err = injectMdReclaim(s, args);
        return err.empty() ? answer(true) : answer(false, err.c_str());
    }
    // Three commands share one function; the word counts are checked here, so injectEvent gets one
    // argument after the command for notify and lose, and two for userinfo.
    if ((cmd == "notify" && args.size() == 2) || (cmd == "lose" && args.size() == 2)
        || (cmd == "userinfo" && args.size() == 3)) {
        std::string err = injectEvent(s, args);
        return err.empty() ? answer(true) : answer(false, err.c_str());
    }
    if ((cmd == "set-slots" && args.size() == 4) || (cmd == "forget" && args.size() == 2)) {
        std::string err = changeAllocation(s, args);
        return err.empty() ? answer(true) : answer(false, err.c_str());
    }
    // Anything but on or off is answered as an unknown command, not as a bad argument.
    if (cmd == "interleave" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        s.interleave = args[1] == "on";
        return answer(true);
    }
    if (cmd == "error" && (args.size() == 3 || args.size() == 4)) {
        int op = 0;
        int status = 0;
        // -1 stands for no COUNT given. It cannot come from the command line, because toInt takes
        // digits only and a given COUNT must be above 0.
        int count = -1;
        if (!toInt(args[1], op) || op < 0 || !toInt(args[2], status) || status <= 0
            || (args.size() == 4 && (!toInt(args[3], count) || count <= 0)))
            return answer(false, "usage: error OP STATUS [COUNT]");
        // A later command for the same OP replaces the earlier entry: "error 5 7 2" and then
        // "error 5 9" leaves status 9 with count -1.
        s.errors[op] = Fault{status, count};
        return answer(true);
    }
    if (cmd == "reset" && args.size() == 1) {
        resetFaults(s);
        return answer(true);
    }
    if (cmd == "silence" && args.size() == 2) {
        // The word "all" is tested before the client names, so a client of that name cannot be
        // silenced by itself.
        if (args[1] == "all")
            s.silenceAll = true;
        else if (findClient(s, args[1]) != nullptr)
            s.silenced.insert(args[1]);
        else
            return answer(false, "no such client");
        return answer(true);
    }
    if (cmd == "resume" && args.size() == 1) {
        // Undoes both forms of silence, the named clients and the general flag.
        s.silenced.clear();
        s.silenceAll = false;
        return answer(true);
    }
    // One call serves both words, with true for refuse and false for accept; a false result is
    // reported as "cannot listen".
    if ((cmd == "refuse" || cmd == "accept") && args.size() == 1)
        return setRefusing(s, cmd == "refuse") ? answer(true) : answer(false, "cannot listen");
    if (cmd == "error110" && (args.size() == 3 || args.size() == 4)) {
        int op = 0, status = 0, count = -1;
        if (!toInt(args[1], op) || !toInt(args[2], status) || status <= 0
            || (args.size() == 4 && (!toInt(args[3], count) || count <= 0)))
            return answer(false, "usage: error110 OP STATUS [COUNT]");
        // The same rules as for "error", but kept in a table of its own, so the two can be set for
        // one OP independently.
        s.errors110[op] = Fault{status, count};
        return answer(true);
    }
    if (cmd == "delay" && (args.size() == 3 || args.size() == 4)) {
        int op = 0, ms = 0, count = -1;
        // Unlike a status, a delay of 0 is accepted. The milliseconds take the place in Fault that
        // holds the status for "error".
        if (!toInt(args[1], op) || !toInt(args[2], ms)
            || (args.size() == 4 && (!toInt(args[3], count) || count <= 0)))
            return answer(false, "usage: delay OP MS [COUNT]");
        s.delays[op] = Fault{ms, count};
        return answer(true);
    }
    if (cmd == "duplicate" && args.size() == 2) {
        int op = 0;
        if (!toInt(args[1], op))
            return answer(false, "usage: duplicate OP");
        s.duplicates.insert(op);
        return answer(true);
    }
    if (cmd == "prepush" && args.size() == 3) {
        int op = 0, n = 0;
        // N may be 0 to 1000; the lower end follows from toInt, which accepts no sign.
        if (!toInt(args[1], op) || !toInt(args[2], n) || n > 1000)
            return answer(false, "usage: prepush OP N");
        s.prepush[op] = n;
        return answer(true);
    }
    if (cmd == "version" && args.size() == 2) {
        int v = 0;
        if (!toInt(args[1], v) || v < 3 || v > 12)
            return answer(false, "the version must be 3 to 12");
        // 12 is stored as 0 and 3 to 11 as themselves, so code that reads s.version must treat 0
        // as its own case and will not get 12 from this command.
        s.version = v == 12 ? 0 : v;
        return answer(true);
    }
    if (cmd == "stop" && args.size() == 1) {
        // Only sets the flag. The answer is still sent, because serveControl writes it after this
        // function returns.
        s.stopping = true;
        return answer(true);
    }
    return answer(false, "unknown command");
}

}  // namespace

std::string dumpJson(Server &s)
{
    return simctl::print(dumpObject(s));
}

// Does nothing when no state file is configured. A failed write is logged and otherwise ignored,
// so the command that caused it still succeeds and the previous file stays in place.
void saveState(Server &s)
{
    std::string err;
    if (!s.conf.stateFile.empty() && !simctl::replaceFile(s.conf.stateFile, dumpJson(s) + "\n", err))
        simLog(LOG_ERR, "%s", err.c_str());
}

// On failure ctlFd is -1 and err holds the reason.
bool ctlOpen(Server &s, std::string &err)
{
    s.ctlFd = simctl::listenControl(s.conf.control, err);
    return s.ctlFd >= 0;
}

// Returns once no connection is pending. The commands run inside this call, which is why the
// lambda may hold s by reference, and they may change the server's state before the caller goes
// on.
void ctlServe(Server &s)
{
    simctl::serveControl(
        s.ctlFd, [&s](const std::vector<std::string> &args) { return run(s, args); },
        [](int uid) { simLog(LOG_WARNING, "ctl: refused a peer of uid %d", uid); });
}

}  // namespace sim
