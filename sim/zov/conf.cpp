// The configuration file of zov-sim (JSON).
#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sim/zov/zovsim.h"

namespace zovsim {

namespace {

// Like the other getters here, it returns true and leaves out untouched when the key is absent, so
// the value already in the structure serves as the default. A JSON null counts as present and is
// refused as the wrong type.
bool getString(cJSON *o, const char *key, std::string &out, std::string &err)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (v == nullptr)
        return true;
    if (!cJSON_IsString(v)) {
        err = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = v->valuestring;
    return true;
}

// Both bounds are inclusive. An absent key passes without a range check of the value already in
// out.
bool getInt(cJSON *o, const char *key, int &out, int low, int high, std::string &err)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (v == nullptr)
        return true;
    // The range is tested before the cast, because casting a double outside int's range is
    // undefined. The cast then finds fractions: 2.5 becomes 2, differs and is refused, while 3.0
    // passes.
    if (!cJSON_IsNumber(v) || v->valuedouble < low || v->valuedouble > high
        || v->valuedouble != static_cast<int>(v->valuedouble)) {
        err = std::string("\"") + key + "\" must be a whole number from " + std::to_string(low)
            + " to " + std::to_string(high);
        return false;
    }
    out = v->valueint;
    return true;
}

bool getBool(cJSON *o, const char *key, bool &out, std::string &err)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (v == nullptr)
        return true;
    if (!cJSON_IsBool(v)) {
        err = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    // The numbers 0 and 1 were refused above, so this sees a real JSON true or false.
    out = cJSON_IsTrue(v);
    return true;
}

// Appends to out rather than replacing it. When a later element is no string, the earlier ones
// stay in out, so a caller must discard the result on false.
bool getStrings(cJSON *o, const char *key, std::vector<std::string> &out, std::string &err)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (v == nullptr)
        return true;
    cJSON *e;
    if (!cJSON_IsArray(v)) {
        err = std::string("\"") + key + "\" must be an array of strings";
        return false;
    }
    cJSON_ArrayForEach(e, v)
    {
        if (!cJSON_IsString(e)) {
            err = std::string("\"") + key + "\" must be an array of strings";
            return false;
        }
        out.push_back(e->valuestring);
    }
    return true;
}

// The array under key of an object, null when absent; false when o is no object or
// the member no array.
bool arrayMember(cJSON *o, const char *key, cJSON **out)
{
    *out = cJSON_GetObjectItemCaseSensitive(o, key);
    // An absent array leaves a null pointer, which cJSON_ArrayForEach treats as empty, so callers
    // loop without a test of their own. The object test here also lets them skip a separate one
    // for o.
    return cJSON_IsObject(o) && (*out == nullptr || cJSON_IsArray(*out));
}

// The same whole-number rule as getInt, over the full int range, for array elements that have no
// key to name in a message. After it holds, valueint equals the JSON number.
bool isWord(const cJSON *w)
{
    return cJSON_IsNumber(w) && w->valuedouble >= INT_MIN && w->valuedouble <= INT_MAX
        && w->valuedouble == static_cast<int>(w->valuedouble);
}

// "docker_images": {"hosts": [names], "images": [{"name": text, "versions":
// [{"version": text, "bitmap": [words]}]}]}.
bool getDockerImages(cJSON *root, Conf &c, std::string &err)
{
    cJSON *d = cJSON_GetObjectItemCaseSensitive(root, "docker_images");
    if (d == nullptr)
        return true;
    // Replaces whatever message a getter left in err, so that a mistake at any depth is answered
    // with the whole expected shape.
    auto bad = [&err] {
        err = "\"docker_images\" must be {\"hosts\": [names], \"images\": "
              "[{\"name\", \"versions\": [{\"version\", \"bitmap\": [words]}]}]}";
        return false;
    };
    cJSON *images, *img, *versions, *ver, *bitmap, *w;
    // arrayMember comes first because it also proves that d is an object before getStrings looks
    // into it.
    if (!arrayMember(d, "images", &images) || !getStrings(d, "hosts", c.dockerHosts, err))
        return bad();
    cJSON_ArrayForEach(img, images)
    {
        // Images and versions are built in locals and appended once their own arrays have been
        // read, so the lists in c hold no half-read entry even when a later one fails.
        DockerImage image;
        if (!arrayMember(img, "versions", &versions) || !getString(img, "name", image.name, err))
            return bad();
        cJSON_ArrayForEach(ver, versions)
        {
            DockerVersion v;
            if (!arrayMember(ver, "bitmap", &bitmap) || !getString(ver, "version", v.version, err))
                return bad();
            cJSON_ArrayForEach(w, bitmap)
            {
                if (!isWord(w))
                    return bad();
                v.bitmap.push_back(w->valueint);
            }
            image.versions.push_back(v);
        }
        c.dockerImages.push_back(image);
    }
    return true;
}

// No range is applied; callers that need a float narrow the value themselves.
bool getDouble(cJSON *o, const char *key, double &out, std::string &err)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (v == nullptr)
        return true;
    if (!cJSON_IsNumber(v)) {
        err = std::string("\"") + key + "\" must be a number";
        return false;
    }
    out = v->valuedouble;
    return true;
}

// Sets no message, since the callers in getGpuKeys write one for the whole entry. On false, out
// may already hold the words before the bad one.
bool getWords(cJSON *o, const char *key, std::vector<int> &out)
{
    cJSON *v, *w;
    if (!arrayMember(o, key, &v))
        return false;
    cJSON_ArrayForEach(w, v)
    {
        if (!isWord(w))
            return false;
        out.push_back(w->valueint);
    }
    return true;
}

// {"key": k, "value": v, "type": "int" | "uint" | "float" | "long" | "string"}; without
// a type a text is a string, a whole number an int and any other number a float.
bool getAttr(cJSON *e, SimAttr &a)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(e, "value");
    std::string type, err;
    // The text in err is dropped here, because getGpuKeys describes the whole node shape instead.
    // "value" is the one member that must be present; a missing "key" keeps the default of
    // SimAttr.
    if (!cJSON_IsObject(e) || !getInt(e, "key", a.key, 0, 0xFFFFF, err) || !getString(e, "type", type, err)
        || v == nullptr)
        return false;
    // So 7 becomes int and 7.5 float, but 5000000000 also becomes float, as isWord stops at the
    // int range. A value of true is given "float" here and then refused as no number.
    if (type.empty())
        type = cJSON_IsString(v) ? "string" : isWord(v) ? "int" : "float";
    if (type == "string") {
        // The type numbers set in this function are the ones that fillNode in gpu.cpp compares
        // with the XDATA constants, so the two must stay in step.
        a.type = 5;
        if (!cJSON_IsString(v))
            return false;
        a.s = v->valuestring;
        return true;
    }
    if (!cJSON_IsNumber(v))
        return false;
    // Both forms are kept and fillNode picks one by type. The integer form drops the fraction: 7.9
    // with type "int" is sent as 7.
    a.i = static_cast<long long>(v->valuedouble);
    a.f = v->valuedouble;
    static const std::pair<const char *, int> types[] = {{"int", 1}, {"uint", 2}, {"float", 3}, {"long", 4}};
    for (const auto &t : types)
        if (type == t.first) {
            a.type = t.second;
            return true;
        }
    // A type name outside the table is an error, not a reason to fall back on the guessed type.
    return false;
}

// {"type": t, "index": i, "attrs": [attributes], "children": [nodes]}.
bool getNode(cJSON *o, SimNode &n, int depth)
{
    std::string err;
    cJSON *attrs, *children, *e;
    // The root is depth 1, so 64 levels are accepted and a node on level 65 fails. This bounds the
    // recursion here and also in fillNode, which walks the same tree. The index may be negative,
    // the type may not.
    if (depth > 64 || !arrayMember(o, "attrs", &attrs) || !arrayMember(o, "children", &children)
        || !getInt(o, "type", n.type, 0, INT_MAX, err) || !getInt(o, "index", n.index, INT_MIN, INT_MAX, err))
        return false;
    cJSON_ArrayForEach(e, attrs)
    {
        SimAttr a;
        if (!getAttr(e, a))
            return false;
        n.attrs.push_back(a);
    }
    cJSON_ArrayForEach(e, children)
    {
        // The child is complete, with its own subtree, before it is copied into its parent, so the
        // order of children is that of the file.
        SimNode child;
        if (!getNode(e, child, depth + 1))
            return false;
        n.children.push_back(child);
    }
    return true;
}

// "gpu_topology": a node, "cpu_bind": [{daemon, tag, cpus}], "gpus": [{the attribute
// and load fields, "nvlink": [masks]}], of the daemon itself or of a hosts entry.
bool getGpuKeys(cJSON *o, SimGpuKeys &g, std::string &err)
{
    // Runs once for the root object and once for each hosts entry, filling a separate SimGpuKeys
    // each time.
    cJSON *topo = cJSON_GetObjectItemCaseSensitive(o, "gpu_topology");
    if (topo != nullptr) {
        if (!getNode(topo, g.topology, 1)) {
            err = "\"gpu_topology\" must be a node {\"type\", \"index\", \"attrs\": [{\"key\", "
                  "\"value\", \"type\"}], \"children\": [nodes]}";
            return false;
        }
        // Tells an absent topology from an empty one: "gpu_topology": {} is a valid node and sets
        // this, so gpuTopologyAnswer sends a tree instead of its error code.
        g.hasTopology = true;
    }
    cJSON *binds, *gpus, *e;
    if (!arrayMember(o, "cpu_bind", &binds) || !arrayMember(o, "gpus", &gpus)) {
        err = "\"cpu_bind\" and \"gpus\" must be arrays";
        return false;
    }
    cJSON_ArrayForEach(e, binds)
    {
        SimBind b;
        if (!cJSON_IsObject(e) || !getInt(e, "daemon", b.daemon, INT_MIN, INT_MAX, err)
            || !getInt(e, "tag", b.tag, INT_MIN, INT_MAX, err) || !getWords(e, "cpus", b.cpus)) {
            err = "\"cpu_bind\" entries must be {\"daemon\", \"tag\", \"cpus\": [numbers]}";
            return false;
        }
        g.cpuBind.push_back(b);
    }
    cJSON_ArrayForEach(e, gpus)
    {
        SimGpu u;
        // The chain stops at the first member of the wrong type. Absent members keep the defaults
        // of SimGpu, so an entry may give just the fields it needs.
        bool ok = cJSON_IsObject(e) && getInt(e, "aNum", u.aNum, INT_MIN, INT_MAX, err)
            && getString(e, "aText1", u.aText1, err) && getString(e, "aText2", u.aText2, err)
            && getString(e, "aText3", u.aText3, err) && getString(e, "aText4", u.aText4, err)
            && getDouble(e, "aValue", u.aValue, err) && getWords(e, "nvlink", u.nvlink)
            && getInt(e, "lNum", u.lNum, INT_MIN, INT_MAX, err) && getDouble(e, "lValue1", u.lValue1, err)
            && getInt(e, "lState", u.lState, INT_MIN, INT_MAX, err) && getString(e, "lText", u.lText, err)
            && getInt(e, "lInt1", u.lInt1, INT_MIN, INT_MAX, err) && getInt(e, "lInt2", u.lInt2, INT_MIN, INT_MAX, err)
            && getDouble(e, "lValue2", u.lValue2, err) && getDouble(e, "lValue3", u.lValue3, err)
            && getDouble(e, "lValue4", u.lValue4, err);
        if (!ok) {
            err = "\"gpus\" entries must hold the GPU's fields (aNum, aText1 ... lValue4) and "
                  "\"nvlink\": [masks]";
            return false;
        }
        g.gpus.push_back(u);
    }
    return true;
}

// "hosts": [{name, type, model, slots, resources, address}], "models": {name: factor},
// "resources": [{name, description, flags, interval}], "shared": [{name, instances:
// [{value, hosts}]}].
bool getClusterTables(cJSON *root, Conf &c, std::string &err)
{
    cJSON *hosts, *resources, *shared, *e, *inst, *insts;
    if (!arrayMember(root, "hosts", &hosts) || !arrayMember(root, "resources", &resources)
        || !arrayMember(root, "shared", &shared)) {
        err = "\"hosts\", \"resources\" and \"shared\" must be arrays";
        return false;
    }
    cJSON_ArrayForEach(e, hosts)
    {
        SimHost h;
        // The name is the one member a host must have. The emptiness test stands last, after
        // getString has had its chance to fill it.
        if (!cJSON_IsObject(e) || !getString(e, "name", h.name, err) || !getString(e, "type", h.type, err)
            || !getString(e, "model", h.model, err) || !getString(e, "address", h.address, err)
            || !getInt(e, "slots", h.slots, 0, 100000, err) || !getStrings(e, "resources", h.resources, err)
            || h.name.empty()) {
            err = "\"hosts\" entries must be {\"name\", \"type\", \"model\", \"slots\", "
                  "\"resources\", \"address\"}";
            return false;
        }
        // getGpuKeys has already put the exact reason in err, so it is passed on as it is, unlike
        // the failures above.
        if (!getGpuKeys(e, h.gpu, err))
            return false;
        c.hosts.push_back(h);
    }
    cJSON_ArrayForEach(e, resources)
    {
        SimResource r;
        if (!cJSON_IsObject(e) || !getString(e, "name", r.name, err)
            || !getString(e, "description", r.description, err)
            || !getInt(e, "flags", r.flags, INT_MIN, INT_MAX, err)
            || !getInt(e, "interval", r.interval, INT_MIN, INT_MAX, err))
            return false;
        c.resources.push_back(r);
    }
    cJSON_ArrayForEach(e, shared)
    {
        SimShared r;
        if (!cJSON_IsObject(e) || !getString(e, "name", r.name, err) || !arrayMember(e, "instances", &insts)) {
            err = "\"shared\" entries must be {\"name\", \"instances\": [{\"value\", \"hosts\"}]}";
            return false;
        }
        cJSON_ArrayForEach(inst, insts)
        {
            // The pair holds the value and then the names of the hosts that belong to it.
            std::pair<std::string, std::vector<std::string>> one;
            if (!cJSON_IsObject(inst) || !getString(inst, "value", one.first, err)
                || !getStrings(inst, "hosts", one.second, err))
                return false;
            r.instances.push_back(one);
        }
        c.shared.push_back(r);
    }
    cJSON *models = cJSON_GetObjectItemCaseSensitive(root, "models");
    if (models != nullptr) {
        if (!cJSON_IsObject(models)) {
            err = "\"models\" must be an object of names and factors";
            return false;
        }
        // cJSON keeps the members of an object in the same kind of list as array elements, so the
        // array loop works here and e->string is the model's name. A name given twice is appended
        // twice, in file order.
        cJSON_ArrayForEach(e, models)
        {
            if (!cJSON_IsNumber(e)) {
                err = "\"models\" must map names to factors";
                return false;
            }
            c.models.emplace_back(e->string, static_cast<float>(e->valuedouble));
        }
    }
    // The && stops at the first failure, so err keeps the message of the key that caused it.
    return getStrings(root, "types", c.types, err) && getStrings(root, "admins", c.admins, err)
        && getString(root, "manager", c.manager, err);
}

// Reads the keys first and checks the required ones and the addresses last, when defaults and file
// values are both in place. On failure c may be partly filled.
bool parse(cJSON *root, Conf &c, std::string &err)
{
    if (!cJSON_IsObject(root)) {
        err = "the configuration is not a JSON object";
        return false;
    }
    // The order matters just for which error is reported when there are several: the first failing
    // key ends the chain and its message stays in err.
    if (!getString(root, "name", c.name, err) || !getString(root, "address", c.address, err)
        || !getInt(root, "port", c.port, 0, 65535, err)
        || !getString(root, "port_file", c.portFile, err)
        || !getString(root, "control", c.control, err)
        || !getString(root, "journal", c.journal, err)
        || !getInt(root, "version", c.version, 1, 255, err)
        || !getBool(root, "strict", c.strict, err) || !getString(root, "cluster", c.cluster, err)
        || !getStrings(root, "clusters", c.clusters, err)
        || !getBool(root, "docker", c.docker, err)
        || !getStrings(root, "strings", c.strings, err)
        || !getStrings(root, "reject", c.reject, err) || !getDockerImages(root, c, err)
        || !getClusterTables(root, c, err) || !getGpuKeys(root, c.gpu, err))
        return false;
    cJSON *m = cJSON_GetObjectItemCaseSensitive(root, "master");
    if (m != nullptr) {
        if (!cJSON_IsObject(m)) {
            err = "\"master\" must be an object";
            return false;
        }
        if (!getString(m, "name", c.masterName, err)
            || !getString(m, "address", c.masterAddress, err)
            || !getInt(m, "tcp_port", c.masterTcpPort, 0, 65535, err))
            return false;
    }
    cJSON *f = cJSON_GetObjectItemCaseSensitive(root, "files");
    if (f != nullptr) {
        cJSON *e;
        if (!cJSON_IsObject(f)) {
            err = "\"files\" must be an object of base names and paths";
            return false;
        }
        cJSON_ArrayForEach(e, f)
        {
            // A key with a slash or an empty key is no base name and is refused. When a name
            // occurs twice, the later path replaces the earlier.
            if (!cJSON_IsString(e) || strchr(e->string, '/') != nullptr || *e->string == '\0') {
                err = "\"files\" must map base names to paths";
                return false;
            }
            c.files[e->string] = e->valuestring;
        }
    }
    if (c.control.empty()) {
        err = "\"control\" is required";
        return false;
    }
    struct in_addr a;
    // This checks the value in use, so an address left at its default must be numeric too. Host
    // names such as "localhost" fail, as inet_pton does no lookup.
    if (inet_pton(AF_INET, c.address.c_str(), &a) != 1) {
        err = "\"address\" must be a numeric IPv4 address";
        return false;
    }
    // Unlike the address above, the master's may stay empty.
    if (!c.masterAddress.empty() && inet_pton(AF_INET, c.masterAddress.c_str(), &a) != 1) {
        err = "\"master\".\"address\" must be a numeric IPv4 address";
        return false;
    }
    return true;
}

}  // namespace

// Appends the file's bytes to out. On failure errno tells the reason, which loadConf prints, and
// out may hold a part of the file.
bool readFileText(const std::string &path, std::string &out)
{
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. O_NONBLOCK keeps the open from
    // waiting for a writer when the path is a FIFO, which the file type test below then refuses.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // Testing the open descriptor, not the path, makes sure that the file checked is the file
    // read. errno is set after close, which could change it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    char buf[8192];
    ssize_t n;
    // A read interrupted by a signal returns -1 with EINTR and is repeated without appending. The
    // loop ends with n at 0 for the end of the file, or at -1 for a real error.
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    // close may overwrite errno, so the value from read is kept across it.
    int e = errno;
    close(fd);
    errno = e;
    return n == 0;
}

bool loadConf(const std::string &path, Conf &conf, std::string &err)
{
    std::string text;
    if (!readFileText(path, text)) {
        err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        err = "the configuration " + path + " is not valid JSON";
        return false;
    }
    // The getters copy texts into std::string, so the tree can be deleted right after parse,
    // whether it succeeded or not. A caller must not use conf when this returns false.
    bool ok = parse(root, conf, err);
    cJSON_Delete(root);
    return ok;
}

}  // namespace zovsim
