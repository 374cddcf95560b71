// A stand-in daemon run by a test as a real child process: its configuration
// written into a temporary directory, started as `EXE -c CONF`, its port read from
// the port file it writes, control commands sent through `EXE ctl SOCK CMD…`, and
// stopped by a signal. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace kivtest {

class ChildDaemon {
public:
    // exe: the program; its configuration is written to confName and its standard
    // output and error go to errName, both in the daemon's directory.
    ChildDaemon(std::string exe, std::string confName, std::string errName)
        : exe_(std::move(exe)), confName_(std::move(confName)), errName_(std::move(errName))
    {
    }
    ~ChildDaemon() { stop(SIGKILL); }
    ChildDaemon(const ChildDaemon &) = delete;
    ChildDaemon &operator=(const ChildDaemon &) = delete;

    const TempDir &dir() const { return dir_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string socket() const { return dir_.file("ctl.sock"); }
    std::string portFile() const { return dir_.file("port"); }

    // Starts the daemon on the configuration text and waits for its port file; false
    // when it exits first or never writes one.
    bool start(const std::string &confText)
    {
        std::string path = dir_.write(confName_, confText);
        unlink(portFile().c_str());
        std::string err = dir_.file(errName_);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(exe_.c_str(), exe_.c_str(), "-c", path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            std::ifstream in(portFile());
            if (in >> port_ && port_ > 0)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Runs `EXE ctl SOCK args…`; the printed answer, and its exit status in rc.
    std::string ctl(const std::vector<std::string> &args, int *rc = nullptr) const
    {
        std::string cmd = exe_ + " ctl '" + socket() + "'";
        for (const auto &a : args)
            cmd += " '" + a + "'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        int status = p != nullptr ? pclose(p) : -1;
        if (rc != nullptr)
            *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }

    // Sends a signal and waits for the exit; the wait status (-1 when not running).
    int stop(int sig = SIGTERM)
    {
        if (pid_ <= 0)
            return exitStatus_;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        exitStatus_ = status;
        return status;
    }

    // Waits up to ms for the daemon to exit by itself; the wait status, or -1.
    int waitExit(int ms)
    {
        for (int i = 0; i < ms / 10 && pid_ > 0; i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                exitStatus_ = status;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ > 0 ? -1 : exitStatus_;
    }

    // What the daemon wrote on standard error and standard output.
    std::string errText() const { return readFile(dir_.file(errName_)); }

private:
    std::string exe_;
    std::string confName_;
    std::string errName_;
    TempDir dir_;
    pid_t pid_ = 0;
    int port_ = 0;
    int exitStatus_ = -1;
};

}  // namespace kivtest
