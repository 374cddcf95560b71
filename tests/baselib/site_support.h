// A server directory of stand-in site programs for the runner and authentication
// tests: the scripts of fixtures/site (tarn, bitarn, pluvo, wandel) and the kelpa
// test program copied into a temporary directory that every user may enter, named
// by QRM_SERVERDIR for the case. The programs record what they were started with
// beside themselves and obey a control file there.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baselib/params.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace kivtest {

class SiteDir {
public:
    SiteDir()
    {
        // Programs may run as another user, who must reach, run and write here.
        chmod(dir_.path().c_str(), 0777);
        params_.set(kiv::gp::QRM_SERVERDIR, dir_.path().c_str());
        params_.set(kiv::gp::QRM_EXT_SERVERDIR, nullptr);
        for (const char *p : {"site-common.sh", "tarn", "bitarn", "pluvo", "wandel"})
            install(std::string(KIV_SITE_FIXTURES) + "/" + p, p, 0755);
        install(KIV_KELPA_FIXTURE, "kelpa", 0755);
        std::string rec = dir_.write("record", "");
        chmod(rec.c_str(), 0666);
    }

    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    ParamGuard &params() { return params_; }

    // The control file of the site programs, one instruction a line.
    void control(const std::string &text) const { writeOpen("control", text); }
    // The control file of kelpa.
    void kelpaControl(const std::string &text) const { writeOpen("kelpa.ctl", text); }

    // The record lines the site programs appended, without "prog=" headings: one map
    // per run, keyed by what stands before the first "=" ("env:NAME" for variables).
    std::vector<std::map<std::string, std::string>> runs() const
    {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto &line : readLines(dir_.file("record"))) {
            size_t eq = line.find('=');
            std::string key = line.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
            if (key == "prog")
                out.emplace_back();
            if (key == "uid") {
                // "uid=U gid=G groups=G1 G2"
                size_t g = value.find(" gid=");
                size_t gs = value.find(" groups=");
                if (!out.empty()) {
                    out.back()["gid"] = value.substr(g + 5, gs - g - 5);
                    out.back()["groups"] = value.substr(gs + 8);
                }
                value = value.substr(0, g);
            }
            if (!out.empty())
                out.back()[key] = value;
        }
        return out;
    }

    // Lines of kelpa's journal, each "<pid> <text>".
    std::vector<std::string> journal() const { return readLines(dir_.file("kelpa.journal")); }

    void chmodProgram(const std::string &name, int mode) const
    {
        ASSERT_EQ(chmod(dir_.file(name).c_str(), static_cast<mode_t>(mode)), 0);
    }

    // The name of the process's real user.
    static std::string me()
    {
        struct passwd *pw = getpwuid(getuid());
        return pw != nullptr ? pw->pw_name : "";
    }

private:
    void install(const std::string &from, const std::string &name, int mode)
    {
        std::string bytes = readFile(from);
        ASSERT_FALSE(bytes.empty()) << from;
        std::string at = dir_.write(name, bytes);
        ASSERT_EQ(chmod(at.c_str(), static_cast<mode_t>(mode)), 0);
    }
    void writeOpen(const std::string &name, const std::string &text) const
    {
        std::string at = dir_.write(name, text);
        chmod(at.c_str(), 0644);
    }

    TempDir dir_;
    ParamGuard params_;
};

}  // namespace kivtest
