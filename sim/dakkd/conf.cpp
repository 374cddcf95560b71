// Reading and checking the stand-in's JSON configuration.
#include <cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sim/dakkd/sim.h"

namespace sim {

namespace {

// Fails only when the file cannot be opened; an empty file gives true and an empty text.
bool readWhole(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Typed access to JSON values. Each method returns false with the reason in the caller's err,
// which it holds by reference, so calls can be chained with || and the first failure decides the
// message.
struct Reader {
    std::string &err;
    // An absent optional key is a success that leaves out unchanged, so the default already in it
    // stays. A key that is present must hold a string; a JSON null is refused.
    bool str(const cJSON *o, const char *key, std::string &out, bool required = false)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
        if (v == nullptr) {
            if (required)
                err = std::string("missing key \"") + key + "\"";
            return !required;
        }
        if (!cJSON_IsString(v)) {
            err = std::string("key \"") + key + "\" must be a string";
            return false;
        }
        out = v->valuestring;
        return true;
    }
    bool num(const cJSON *o, const char *key, int &out, int low, int high)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
        if (v == nullptr)
            return true;
        // The range is tested before the cast, so the value is known to fit a long long. The cast
        // drops the fraction, which makes 2.5 compare as 2 and fail, while 2.0 passes.
        if (!cJSON_IsNumber(v) || v->valuedouble < low || v->valuedouble > high
            || v->valuedouble != static_cast<double>(static_cast<long long>(v->valuedouble))) {
            err = std::string("key \"") + key + "\" must be a whole number from "
                + std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        out = v->valueint;
        return true;
    }
    // Appends to out instead of replacing it, and on failure leaves the strings read so far there.
    // A missing value (null) counts as a wrong type, so callers with an optional list test for
    // null first.
    bool strList(const cJSON *v, const char *what, std::vector<std::string> &out)
    {
        if (!cJSON_IsArray(v)) {
            err = std::string(what) + " must be a list of strings";
            return false;
        }
        const cJSON *e;
        cJSON_ArrayForEach(e, v)
        {
            if (!cJSON_IsString(e)) {
                err = std::string(what) + " must be a list of strings";
                return false;
            }
            out.emplace_back(e->valuestring);
        }
        return true;
    }
};

// An empty name passes, which is what keeps "sec_plugin" optional.
bool pluginNameOk(const std::string &s)
{
    return s.find('/') == std::string::npos;
}

// "credential user" lines; the file must belong to us and be private to its owner.
bool loadImpersonation(const std::string &path, Conf &conf, std::string &err)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot open impersonation_file " + path;
        return false;
    }
    // The checks use the open descriptor, not the path, so they concern the very file that is read
    // below even if the name is changed meanwhile. Mode 0600 passes; 0640 fails, since 0640 & 077
    // is 040.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()
        || (st.st_mode & 077) != 0) {
        close(fd);
        err = "impersonation_file " + path + " must be a regular file readable by its owner only";
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A comment needs its "#" in the first column, and only a truly empty line is skipped: a
        // line of blanks alone reaches the check below and is an error.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string cred, user;
        // Extraction splits at white space, so neither word can contain any, and whatever follows
        // the second word is ignored.
        if (!(ls >> cred >> user)) {
            err = "impersonation_file " + path + ": a line needs a credential and a user";
            return false;
        }
        // A credential listed again takes the user of its later line.
        conf.impersonation[cred] = user;
    }
    return true;
}

// "plans": {name: file}; the texts are read here, so a missing file stops the start.
bool parsePlans(const cJSON *root, Conf &conf, std::string &err)
{
    const cJSON *plans = cJSON_GetObjectItemCaseSensitive(root, "plans");
    if (plans == nullptr)
        return true;
    if (!cJSON_IsObject(plans)) {
        err = "key \"plans\" must be an object of plan files";
        return false;
    }
    const cJSON *p;
    cJSON_ArrayForEach(p, plans)
    {
        std::string text;
        if (!cJSON_IsString(p) || p->string[0] == '\0') {
            err = "key \"plans\" must be an object of plan files";
            return false;
        }
        // The path is used as written, so a relative one is resolved against the working directory
        // of the process, not the place of the configuration file.
        if (!readWhole(p->valuestring, text)) {
            err = std::string("cannot read resource plan ") + p->string + " from " + p->valuestring;
            return false;
        }
        conf.plans[p->string] = text;
    }
    return true;
}

// "consumers": absolute paths of non-empty names, "/a/b" implying "/a".
bool parseConsumers(const cJSON *root, Conf &conf, std::string &err)
{
    const cJSON *cons = cJSON_GetObjectItemCaseSensitive(root, "consumers");
    if (cons == nullptr)
        return true;
    Reader r{err};
    if (!r.strList(cons, "consumers", conf.consumers))
        return false;
    // The length test comes first, so path[0] and back() never touch an empty string. "/a" and
    // "/a/b" pass; "/", "a/b", "/a/" and "/a//b" fail.
    for (const auto &path : conf.consumers)
        if (path.size() < 2 || path[0] != '/' || path.back() == '/'
            || path.find("//") != std::string::npos) {
            err = "consumer path \"" + path + "\" must be /name or /name/name...";
            return false;
        }
    return true;
}

// Fills conf from the parsed tree, copying what it needs so that the tree can be deleted
// afterwards. The order matters: groups are checked against the hosts, and the child's tls against
// tls_port. On failure conf may be partly filled. Keys it does not know are ignored.
bool parse(const cJSON *root, Conf &conf, std::string &err)
{
    Reader r{err};
    if (!cJSON_IsObject(root)) {
        err = "the configuration must be a JSON object";
        return false;
    }
    // Evaluation stops at the first bad key, so err names that one. Only cluster and control are
    // required here; a missing number keeps the value conf came with.
    if (!r.str(root, "cluster", conf.cluster, true) || !r.num(root, "port", conf.port, 0, 65535)
        || !r.str(root, "port_file", conf.portFile) || !r.str(root, "log_dir", conf.logDir)
        || !r.str(root, "control", conf.control, true)
        || !r.str(root, "state_file", conf.stateFile) || !r.str(root, "sec_plugin", conf.secPlugin)
        || !r.str(root, "sec_conf", conf.secConf) || !r.str(root, "libdir", conf.libdir)
        || !r.str(root, "impersonation_file", conf.impersonationFile)
        || !r.num(root, "grant_interval_ms", conf.grantIntervalMs, 1, 3600000)
        || !r.num(root, "tls_port", conf.tlsPort, 0, 65535)
        || !r.str(root, "tls_params", conf.tlsParams)
        || !r.num(root, "usage_interval_s", conf.usageIntervalS, 0, 86400))
        return false;
    // num accepts nothing below 0 for this key, so a negative tlsPort can only be the value from
    // before parsing and means that none was configured. Port 0 counts as configured.
    if (conf.tlsPort >= 0 && conf.tlsParams.empty()) {
        err = "tls_port needs tls_params";
        return false;
    }
    if (conf.cluster.empty()) {
        err = "key \"cluster\" must not be empty";
        return false;
    }
    if (!pluginNameOk(conf.secPlugin)) {
        err = "sec_plugin must be a plain name without \"/\"";
        return false;
    }

    // At least one host is required; a null from a missing key fails the array test as well.
    const cJSON *hosts = cJSON_GetObjectItemCaseSensitive(root, "hosts");
    if (!cJSON_IsArray(hosts) || cJSON_GetArraySize(hosts) == 0) {
        err = "key \"hosts\" must be a non-empty list";
        return false;
    }
    const cJSON *h;
    cJSON_ArrayForEach(h, hosts)
    {
        HostConf hc;
        if (!cJSON_IsObject(h)) {
            err = "every host must be an object";
            return false;
        }
        if (!r.str(h, "name", hc.name, true) || !r.num(h, "slots", hc.slots, 0, 1000000))
            return false;
        // A host name with a blank, tab or newline in it is refused, as is an empty one.
        if (hc.name.empty() || hc.name.find_first_of(" \t\n") != std::string::npos) {
            err = "a host name must be one word";
            return false;
        }
        // Names must be unique because groups and control commands find a host by name alone.
        for (const auto &o : conf.hosts)
            if (o.name == hc.name) {
                err = "host " + hc.name + " is listed twice";
                return false;
            }
        const cJSON *attrs = cJSON_GetObjectItemCaseSensitive(h, "attrs");
        if (attrs != nullptr) {
            if (!cJSON_IsObject(attrs)) {
                err = "attrs of host " + hc.name + " must be an object of strings";
                return false;
            }
            const cJSON *a;
            cJSON_ArrayForEach(a, attrs)
            {
                if (!cJSON_IsString(a)) {
                    err = "attrs of host " + hc.name + " must be an object of strings";
                    return false;
                }
                std::string k = a->string;
                // type and rgroup go to fields of their own and do not appear in attrs; every
                // other attribute is kept there in the order of the file.
                if (k == "type")
                    hc.type = a->valuestring;
                else if (k == "rgroup")
                    hc.rgroup = a->valuestring;
                else
                    hc.attrs.emplace_back(k, a->valuestring);
            }
        }
        conf.hosts.push_back(hc);
    }

    const cJSON *groups = cJSON_GetObjectItemCaseSensitive(root, "resource_groups");
    // When the key is present it replaces the grouping by rgroup completely, so an empty object
    // leaves no groups at all.
    if (groups != nullptr) {
        if (!cJSON_IsObject(groups)) {
            err = "key \"resource_groups\" must be an object of host lists";
            return false;
        }
        const cJSON *g;
        cJSON_ArrayForEach(g, groups)
        {
            std::vector<std::string> members;
            if (!r.strList(g, "a resource group", members))
                return false;
            // Every member must be one of the hosts read above, which is why hosts are parsed
            // first.
            for (const auto &m : members) {
                bool known = false;
                for (const auto &hc : conf.hosts)
                    known = known || hc.name == m;
                if (!known) {
                    err = std::string("resource group ") + g->string + " names unknown host " + m;
                    return false;
                }
            }
            conf.groups[g->string] = members;
        }
    } else {
        // Without the key, groups are built from the hosts' rgroup: h1 and h2 both with rgroup "g"
        // give the group g with h1, h2 in host order. A host without rgroup joins none.
        for (const auto &hc : conf.hosts)
            if (!hc.rgroup.empty())
                conf.groups[hc.rgroup].push_back(hc.name);
    }

    const cJSON *access = cJSON_GetObjectItemCaseSensitive(root, "access");
    if (access != nullptr) {
        if (!cJSON_IsArray(access)) {
            err = "key \"access\" must be a list";
            return false;
        }
        const cJSON *a;
        cJSON_ArrayForEach(a, access)
        {
            AccessEntry e;
            if (!cJSON_IsObject(a) || !r.str(a, "user", e.user, true)
                || !r.str(a, "permission", e.permission, true))
                return false;
            // The list is optional; without it the entry is stored with no consumers.
            const cJSON *cons = cJSON_GetObjectItemCaseSensitive(a, "consumers");
            if (cons != nullptr && !r.strList(cons, "consumers", e.consumers))
                return false;
            conf.access.push_back(e);
        }
    }

    const cJSON *child = cJSON_GetObjectItemCaseSensitive(root, "child");
    if (child != nullptr) {
        if (!cJSON_IsObject(child)) {
            err = "key \"child\" must be an object";
            return false;
        }
        const cJSON *argv = cJSON_GetObjectItemCaseSensitive(child, "argv");
        if (argv == nullptr || !r.strList(argv, "child argv", conf.child.argv)
            || conf.child.argv.empty()) {
            // strList has already set err when the value was no list of strings; a missing or
            // empty list still needs its message. The test relies on err being empty when loadConf
            // is called.
            if (err.empty())
                err = "child argv must be a non-empty list of strings";
            return false;
        }
        const cJSON *env = cJSON_GetObjectItemCaseSensitive(child, "env");
        if (env != nullptr) {
            if (!cJSON_IsObject(env)) {
                err = "child env must be an object of strings";
                return false;
            }
            const cJSON *e;
            cJSON_ArrayForEach(e, env)
            {
                // An environment entry has the form NAME=value, so a "=" inside the name would
                // shift where the name ends.
                if (!cJSON_IsString(e) || std::string(e->string).find('=') != std::string::npos) {
                    err = "child env must be an object of strings with names without \"=\"";
                    return false;
                }
                conf.child.env.emplace_back(e->string, e->valuestring);
            }
        }
        if (!r.str(child, "cwd", conf.child.cwd) || !r.str(child, "output", conf.child.output)
            || !r.num(child, "restart_delay_ms", conf.child.restartDelayMs, 0, 3600000)
            || !r.num(child, "max_restarts", conf.child.maxRestarts, 0, 1000000))
            return false;
        const cJSON *tls = cJSON_GetObjectItemCaseSensitive(child, "tls");
        if (tls != nullptr) {
            if (!cJSON_IsBool(tls)) {
                err = "child tls must be true or false";
                return false;
            }
            conf.child.tls = cJSON_IsTrue(tls);
            // tlsPort was read at the top of this function, so the dependency can be checked here.
            if (conf.child.tls && conf.tlsPort < 0) {
                err = "child tls needs tls_port";
                return false;
            }
        }
        // Set only after the whole child object was accepted.
        conf.haveChild = true;
    }

    // The steps that open further files run last, after the checks of the document itself, so a
    // mistake there is reported before any of those files is touched.
    if (!parsePlans(root, conf, err) || !parseConsumers(root, conf, err))
        return false;
    if (!conf.impersonationFile.empty() && !loadImpersonation(conf.impersonationFile, conf, err))
        return false;
    return true;
}

}  // namespace

// Sums the slots over the hosts: 2 on one host and 3 on another give 5, and an allocation holding
// nothing gives 0.
int Allocation::heldSlots() const
{
    int n = 0;
    for (const auto &h : held)
        n += h.second;
    return n;
}

bool loadConf(const std::string &path, Conf &conf, std::string &err)
{
    std::string text;
    if (!readWhole(path, text)) {
        err = "cannot read configuration " + path;
        return false;
    }
    // The length is passed along, so the parser depends on the size of the text and not on a
    // closing NUL.
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (root == nullptr) {
        err = "configuration " + path + " is not valid JSON";
        return false;
    }
    bool ok = parse(root, conf, err);
    cJSON_Delete(root);
    // Puts the file in front of the message, as in: path: key "cluster" must not be empty.
    if (!ok)
        err = path + ": " + err;
    return ok;
}

}  // namespace sim
