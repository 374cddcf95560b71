// What the stand-in daemons share: the control socket (one command a connection,
// served only to a peer of the daemon's own user id), its command-line client, the
// port file and the self-pipe that turns SIGTERM and SIGINT into a readable byte.
//
// A control request is the command words, each ended by a NUL byte, then the end of
// the stream; the answer is one JSON object with "ok".
#pragma once

#include <functional>
#include <string>
#include <vector>

struct cJSON;

namespace simctl {

// Listens on a new control socket at path (mode 0600; a socket left there by an
// earlier run is replaced, anything else there is refused): the descriptor, or -1
// with one line in err.
int listenControl(const std::string &path, std::string &err);

// Serves every pending control connection of fd with run; a peer of another user id
// is turned away unanswered (refused, when set, hears of it).
using CommandFn = std::function<std::string(const std::vector<std::string> &)>;
void serveControl(int fd, const CommandFn &run, const std::function<void(int uid)> &refused = {});

// `PROG ctl SOCK CMD…`: prints the answer; 0 when it says ok, 1 otherwise, 2 for a
// bad socket path.
int controlClient(const char *prog, const std::string &sock, const std::vector<std::string> &args);

// Writes the port into path through path.tmp and a rename.
bool writePortFile(const std::string &path, int port, std::string &err);

// Replaces the file at path by text (mode 0600), written beside it as path.tmp and
// renamed over it, so a reader sees the old whole text or the new; false with one
// line in err, the old file left as it was.
bool replaceFile(const std::string &path, const std::string &text, std::string &err);

// The self-pipe of SIGTERM and SIGINT (and any further signals given): false when
// it cannot be made. Its read end is readable once one of them arrived.
bool installSignalPipe(const std::vector<int> &extra = {});
int signalPipeFd();
// Drains the pipe; true when SIGTERM or SIGINT was among what arrived.
bool stopRequested();

// The answer {"ok": ok[, "error": error]} as one line of JSON.
std::string answer(bool ok, const char *error = nullptr);
// The unformatted text of a JSON object, which is deleted.
std::string print(cJSON *o);

// Writes all of text to fd (ignoring a peer that went away).
void writeAll(int fd, const std::string &text);

// A control argument of at most nine decimal digits, within low and high.
bool toInt(const std::string &text, int &out, int low = 0, int high = 999999999);

// The command line of a stand-in: `PROG -c CONF` runs runServer on CONF, `PROG ctl
// SOCK CMD…` is the control client; anything else prints the usage and gives 2.
int runMain(int argc, char **argv, const char *prog, int (*runServer)(const std::string &conf));

}  // namespace simctl
