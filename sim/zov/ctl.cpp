// The control commands of zov-sim and its journal.
#include <arpa/inet.h>
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "sim/common/simctl.h"
#include "sim/zov/zovsim.h"

namespace zovsim {

namespace {

using simctl::answer;
using simctl::print;
using simctl::toInt;

// Accepts a dotted IPv4 address and no host name, since inet_pton does no lookup.
bool isAddress(const std::string &text)
{
    struct in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// An optional trailing COUNT at args[at]: -1 (until reset) when absent.
bool count(const std::vector<std::string> &args, size_t at, int &out)
{
    // A typed count must be 1 to 1000000, so -1 can come only from leaving it out. Arguments
    // beyond the count make this false.
    out = -1;
    return args.size() <= at || (args.size() == at + 1 && toInt(args[at], out, 1, 1000000));
}

void addFault(cJSON *o, const char *name, const Fault &f)
{
    // A fault that is off gets no member, so "faults" in the dump lists just the active ones, and
    // {} means none.
    if (!f.on)
        return;
    cJSON *e = cJSON_AddObjectToObject(o, name);
    cJSON_AddNumberToObject(e, "count", f.count);
}

// Version and strict are taken from the server, not from its configuration, because the commands
// below change them while it runs.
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

// Each command is matched by its word and its number of arguments together, so a known word with a
// wrong number of arguments often ends at "unknown command" instead of a usage text.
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
        // Only raises a flag here, so the command still gets its answer.
        s.stopping = true;
        return answer(true);
    }
    if (cmd == "reset" && args.size() == 1) {
        resetFaults(s);
        return answer(true);
    }
    if (cmd == "silent" && args.size() == 1) {
        // Takes no count: -1 keeps the fault on until reset.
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
        // The delay in milliseconds travels in the code field: "delay 500" gives count -1 and code
        // 500. The limit of 600000 is ten minutes.
        s.delay = Fault{true, -1};
        s.delay.code = n;
        return answer(true);
    }
    if (cmd == "reply" && args.size() >= 2 && args.size() <= 4) {
        // An op of -1 stands for OP not given; a typed one cannot be negative. COUNT comes after
        // OP, so it needs an OP before it: "reply 5 12 3" sets code 5, op 12 and count 3.
        int op = -1;
        if (!toInt(args[1], n, 0, 32767) || (args.size() >= 3 && !toInt(args[2], op, 0, 32767))
            || !count(args, 3, c))
            return answer(false, "usage: reply CODE [OP] [COUNT]");
        // A fresh Fault replaces the old one, so nothing set by an earlier command is left over.
        // The commands below do the same.
        s.reply = Fault{true, c};
        s.reply.code = n;
        s.reply.op = op;
        return answer(true);
    }
    if (cmd == "wrongmaster" && (args.size() == 4 || args.size() == 5)) {
        // The tests run from left to right, and n and c are filled on the way; s is changed only
        // after all of them pass.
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
        // The same range as the "version" key of the configuration.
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

}  // namespace

// The line goes into memory first, and the "journal" command reads it from there, so that command
// works without a journal file too.
void journalAdd(Server &s, const std::string &line)
{
    s.journal.push_back(line);
    if (s.conf.journal.empty())
        return;
    // The whole journal is written beside the file and renamed over it, so a reader
    // never sees half a line.
    std::string text;
    // The file is rebuilt from all lines at each call, so the cost of a call grows with the
    // journal.
    for (const auto &l : s.journal)
        text += l + "\n";
    std::string err;
    // A failed write is printed and otherwise ignored. The line stays in memory, so the next
    // successful write puts it in the file as well.
    if (!simctl::replaceFile(s.conf.journal, text, err))
        fprintf(stderr, "zov-sim: %s\n", err.c_str());
}

bool ctlOpen(Server &s, std::string &err)
{
    s.ctlFd = simctl::listenControl(s.conf.control, err);
    return s.ctlFd >= 0;
}

// Needs a successful ctlOpen before it, which sets ctlFd. Each command that arrives is passed to
// run with the same server state.
void ctlServe(Server &s)
{
    simctl::serveControl(s.ctlFd, [&s](const std::vector<std::string> &args) { return run(s, args); });
}

}  // namespace zovsim
