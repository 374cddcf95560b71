// The Container and Docker blocks of an activity: cgroup or job-object limits, and
// the docker containers an instance runs, with the checks of the docker block.
#include "controller/definitions/sdcontainer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "controller/definitions/sdxml.h"
#include "controller/server/wub.h"
#include "controller/wubkit.h"
#include "foundation/libsyslog.h"
#include "nameservice/sockaddr.h"

using kiv::sd::attrText;
using kiv::sd::getXMLInt;
using kiv::sd::nodeText;

namespace {

const char *elementName(xmlNodePtr n)
{
    return reinterpret_cast<const char *>(n->name);
}

// The type test comes first, so a text or comment node never matches whatever its name, and the
// callers can walk mixed child lists without filtering them.
bool is(xmlNodePtr n, const char *name)
{
    return n->type == XML_ELEMENT_NODE && std::strcmp(elementName(n), name) == 0;
}

// Lets the callers refuse a value such as "1.5" instead of accepting a part of it: they put -1 in
// its place, which then fails their test for values below 1. An element without text counts as
// having no fraction and goes on to the integer reader.
bool hasFraction(xmlDocPtr doc, xmlNodePtr n)
{
    char *text = nodeText(doc, n);
    bool dot = text != nullptr && std::strchr(text, '.') != nullptr;
    std::free(text);
    return dot;
}

// A non-empty attribute value (new string) or null.
char *nonEmptyAttr(xmlNodePtr n, const char *name)
{
    char *v = attrText(n, name);
    if (v != nullptr && v[0] == '\0') {
        std::free(v);
        return nullptr;
    }
    return v;
}

// Takes ownership of value and frees what the field held, so when an element is repeated the last
// one wins without a leak. A null value clears the field. The value must not be the string the
// field already holds.
void replace(char **field, char *value)
{
    std::free(*field);
    *field = value;
}

// Grows a counted array held by value by one zeroed entry; the new entry or null.
template <class T>
T *appendRecord(int *count, T **array)
{
    // With a null array realloc acts as malloc, so the first entry needs no special case. On
    // failure the old block and the count stay as they were and can still be freed. Growth may
    // move the block, so pointers to earlier entries must not be kept across a call, and T must be
    // a type that can be copied bytewise.
    auto *grown = static_cast<T *>(std::realloc(*array, sizeof(T) * (*count + 1)));
    if (grown == nullptr)
        return nullptr;
    *array = grown;
    // realloc leaves the new bytes undefined. Zeroing them gives null pointers, so a record that
    // is abandoned half filled can still be released field by field.
    std::memset(&grown[*count], 0, sizeof(T));
    // The count rises last, after the entry exists and is zeroed: with 2 entries the new one is
    // index 2 and the count becomes 3.
    return &grown[(*count)++];
}

// Takes over value in both outcomes: the array holds it on success, and it is freed here on
// failure. Callers must not free or use it after a false result.
bool appendString(int *count, char ***array, char *value)
{
    if (kiv::wub::appendPointer(count, array, value))
        return true;
    std::free(value);
    return false;
}

bool appendInt(int *count, int **array, int value)
{
    int *slot = appendRecord(count, array);
    if (slot == nullptr)
        return false;
    *slot = value;
    return true;
}

// ---- Container ------------------------------------------------------------------

constexpr const char kCgFn[] = "xmlParseActivityContainer()";

bool isPositiveInt(const char *text)
{
    return std::atoi(text) != 0;
}

// One DiskIOLimit element; 0 or -1 with code set.
int readDiskLimit(xmlDocPtr doc, xmlNodePtr n, int *code, dak_cgroups *cg)
{
    // The operation is checked before anything is appended, so a refused one leaves the limit
    // arrays untouched and just this string has to be freed. A missing attribute is refused in the
    // same way as a wrong one.
    char *op = attrText(n, "operation");
    if (op == nullptr || (std::strcmp(op, "write") != 0 && std::strcmp(op, "read") != 0)) {
        dak_syslog(3, "%s: Specified wrong disk operation type, refused. It should be either write or read", kCgFn);
        std::free(op);
        *code = 67;
        return -1;
    }
    // The three arrays grow together so that entry i of each stays one limit and the
    // destructor can free them by the one count.
    int n1 = cg->diskLimitNumber, n2 = n1, n3 = n1;
    char **ops = cg->diskLimitOperation;
    // Each call advances its own copy of the count, because appendRecord raises the counter it is
    // given. If a later array fails to grow, an earlier one merely has a spare entry past
    // diskLimitNumber, and the shared count still describes all three.
    if (appendRecord(&n1, &cg->diskLimitBps) == nullptr || appendRecord(&n2, &cg->diskLimitOperation) == nullptr
        || appendRecord(&n3, &cg->diskLimitDevIDs) == nullptr) {
        (void)ops;
        // The string is not yet stored in cg, so the destructor could not reach it.
        std::free(op);
        *code = 2;
        return -1;
    }
    // From here on the entry is counted and its strings belong to cg. The error returns below
    // therefore free nothing and leave that to the caller, which destroys the whole object.
    int i = cg->diskLimitNumber++;
    cg->diskLimitOperation[i] = op;
    char *dev = attrText(n, "device");
    int kind = validateDiskID(dev);
    dak_syslog(7, "%s: validateDiskID returns %d", kCgFn, kind);
    // Stored before the result is judged, so a refused device string is released together with cg.
    cg->diskLimitDevIDs[i] = dev;
    if (kind != 0) {
        dak_syslog(3,
                   "%s: Specified wrong disk id <%s>, refused. It should be in the format of major:minor, where major "
                   "and minor are device types and node numbers specified in Linux Allocated Devices",
                   kCgFn, dev != nullptr ? dev : "");
        *code = 68;
        return -1;
    }
    // A fraction becomes -1 and is refused below with the same code as zero or a negative number.
    long long bps = hasFraction(doc, n) ? -1 : getXMLInt64(doc, n);
    cg->diskLimitBps[i] = bps;
    if (bps < 1) {
        dak_syslog(3, "%s: The value of DiskIOLimit must be greater than 0", kCgFn);
        *code = 71;
        return -1;
    }
    return 0;
}

// ---- Docker ---------------------------------------------------------------------

constexpr const char kDkFn[] = "xmlParseActivityDocker()";

// One environment element of the docker block; blank names are skipped. false when
// memory runs out.
bool readDockerEnv(xmlDocPtr doc, xmlNodePtr n, int *count, char ***env, const char *blankWarning)
{
    char *name = nonEmptyAttr(n, "name");
    if (name == nullptr) {
        // A blank name costs a warning and the entry, not the whole activity. The warning text is
        // itself the format and must contain exactly one %s, for the function name.
        dak_syslog(4, blankWarning, kDkFn);
        return true;
    }
    char *text = nodeText(doc, n);
    // Name "A" with text "1" gives "A=1". Without text the entry is the bare name, with no equals
    // sign, which keeps it distinct from a variable given a value.
    std::string entry = text != nullptr ? std::string(name) + "=" + text : std::string(name);
    std::free(name);
    std::free(text);
    char *copy = strdup(entry.c_str());
    // On failure appendString has already freed the copy, so freeing it here would be a double
    // free.
    if (copy == nullptr || !appendString(count, env, copy)) {
        dak_syslog(3, "%s: Failed to allocate memory for %s in %s", kDkFn, "EnvironmentVariable", "Docker");
        return false;
    }
    return true;
}

// One ContainerVolume; envnames holds the volume variable names of the element
// being read. 0 or -1 (code set unless memory ran out).
int readVolume(xmlDocPtr doc, xmlNodePtr n, int *code, int *count, dak_dockerVolume **volumes,
               std::set<std::string> *envnames, const char *uniqueFormat)
{
    // The record is counted before it is filled, so a volume refused further down stays in the
    // array and is released with its owner. The pointer is used just within this call, since the
    // next append may move the array.
    dak_dockerVolume *v = appendRecord(count, volumes);
    if (v == nullptr) {
        dak_syslog(3, "%s: Failed to allocate memory for %s in %s", kDkFn, "ContainerVolume", "Docker");
        return -1;
    }
    // Zeroed memory would read as 0, so the value for no "ro" is set explicitly. "ro" changes it
    // to 1, while "rw" and a missing attribute both leave -1.
    v->permission = -1;
    v->path = nodeText(doc, n);
    char *perm = nonEmptyAttr(n, "permission");
    if (perm != nullptr) {
        bool ro = std::strcmp(perm, "ro") == 0;
        bool rw = std::strcmp(perm, "rw") == 0;
        std::free(perm);
        if (!ro && !rw) {
            dak_syslog(3, "%s: Failed to parse %s in %s, the value must be ro or rw", kDkFn, "permission",
                       "ContainerVolume");
            *code = 171;
            return -1;
        }
        if (ro)
            v->permission = 1;
    }
    v->hostpath = nonEmptyAttr(n, "hostpath");
    v->envname = nonEmptyAttr(n, "envname");
    // insert reports false in second when the name is already in the set. Volumes without an
    // envname are not compared. The set belongs to one element, so a shared volume and a
    // container's own volume may use the same name. The format passed in must take four strings.
    if (v->envname != nullptr && !envnames->insert(v->envname).second) {
        dak_syslog(3, uniqueFormat, kDkFn, "ContainerVolume", "envname", v->envname);
        *code = 162;
        return -1;
    }
    return 0;
}

// Fills d directly and frees nothing of it on failure: xmlParseActivityDocker destroys the partly
// filled object. Elements it does not recognise are passed over. When memory runs out the result
// is -1 with code left as the caller had it.
int readSharedProperties(xmlDocPtr doc, xmlNodePtr node, int *code, dak_docker *d)
{
    std::set<std::string> envnames;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (is(n, "StartupTimeout") || is(n, "StopTimeout")) {
            bool startup = is(n, "StartupTimeout");
            int v = getXMLInt(doc, n);
            // Zero is refused as well, because checkActivityDocker takes a timeout of zero or less
            // as not set and would replace it by a default.
            if (v <= 0) {
                dak_syslog(3, "%s:Failed to parse %s: The value <%d> must be nonnegative integer.", kDkFn,
                           elementName(n), v);
                *code = startup ? 163 : 164;
                return -1;
            }
            (startup ? d->startupTimeout : d->stopTimeout) = v;
        } else if (is(n, "DockerNetwork")) {
            for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
                bool ok = true;
                if (is(c, "NetworkType")) {
                    // Stored unchecked; checkActivityDocker compares it with the permitted types
                    // once the whole block has been read.
                    replace(&d->networkType, nodeText(doc, c));
                } else if (is(c, "PodName") || is(c, "SDNName")) {
                    char *text = nodeText(doc, c);
                    if (text == nullptr) {
                        dak_syslog(3, "%s: %s can not be null or empty", kDkFn, elementName(c));
                        *code = is(c, "PodName") ? 197 : 196;
                        return -1;
                    }
                    // Either branch takes over text. A repeated PodName replaces the earlier one,
                    // whereas each SDNName is added to a list.
                    if (is(c, "PodName"))
                        replace(&d->podName, text);
                    else
                        ok = appendString(&d->sdnNameNum, &d->sdnNames, text);
                } else if (is(c, "ExternalScriptVariable")) {
                    char *name = nonEmptyAttr(c, "name");
                    if (name == nullptr) {
                        dak_syslog(4, "%s: Specified a blank name of Variable", kDkFn);
                        continue;
                    }
                    dak_dockerScriptVar *var = appendRecord(&d->scriptVarNum, &d->scriptVars);
                    if (var == nullptr) {
                        // There is no record to hold the name, so it has to be freed here before
                        // the common out-of-memory exit.
                        std::free(name);
                        ok = false;
                    } else {
                        // Ownership of the name passes to the record. The value may be null when
                        // the element has no text.
                        var->name = name;
                        var->value = nodeText(doc, c);
                    }
                } else if (is(c, "DNSServer")) {
                    ok = kiv::wub::appendPointer(&d->dnsServerNum, &d->dnsServers, nodeText(doc, c));
                } else if (is(c, "DNSSearchDomain")) {
                    ok = kiv::wub::appendPointer(&d->dnsSearchDomainNum, &d->dnsSearchDomains, nodeText(doc, c));
                }
                // One exit for the appends in the branches above. It sets no code, so the caller
                // sees -1 with code unchanged.
                if (!ok) {
                    dak_syslog(3, "%s: Failed to allocate memory for %s in %s", kDkFn, elementName(c), "DockerNetwork");
                    return -1;
                }
            }
        } else if (is(n, "ContainerVolume")) {
            if (readVolume(doc, n, code, &d->volumeNum, &d->volumes, &envnames,
                           "%s:Failed to parse %s: %s <%s> must be unique in the same Docker container")
                < 0)
                return -1;
        } else if (is(n, "EnvironmentVariable")) {
            if (!readDockerEnv(doc, n, &d->evntNum, &d->EnvVariables,
                               "                         %s: Specified a blank name of EnvironmentVariable"))
                return -1;
        }
    }
    dak_syslog(7, "%s: parsed SharedProperties in docker", kDkFn);
    return 0;
}

// TRUE or FALSE in any case; 0 or -1 (code set unless the text was empty).
int readFlag(xmlDocPtr doc, xmlNodePtr n, int *code, int refusal, int *field)
{
    char *text = nodeText(doc, n);
    if (text == nullptr) {
        dak_syslog(3, "%s: %s can not be NULL or empty", kDkFn, elementName(n));
        return -1;
    }
    // Works in place on this function's own copy, so "True" becomes "TRUE" and sets the field to
    // 1. The cast to unsigned char is needed because toupper is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (char *p = text; *p != '\0'; p++)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    bool yes = std::strcmp(text, "TRUE") == 0;
    bool no = std::strcmp(text, "FALSE") == 0;
    std::free(text);
    // The refusal code comes from the caller, so GracefulStop, Privileged and ShortRunning report
    // 169, 174 and 194 through the same test. The field keeps its earlier value on refusal.
    if (!yes && !no) {
        dak_syslog(3, "%s: %s can only be TRUE or FALSE", kDkFn, elementName(n));
        *code = refusal;
        return -1;
    }
    *field = yes ? 1 : 0;
    return 0;
}

int readPublishedPort(xmlDocPtr doc, xmlNodePtr n, int *code, dak_dockerContainer *c)
{
    dak_dockerPort *p = appendRecord(&c->portNum, &c->publishedPorts);
    if (p == nullptr) {
        dak_syslog(3, "%s: Failed to allocate memory for %s in %s", kDkFn, "PublishedPort", "DockerContainer");
        return -1;
    }
    // The port stays text and is not interpreted here, nor is hostPort. The record is already
    // counted, so a refusal below leaves its strings to be freed with the container.
    p->port = nodeText(doc, n);
    p->hostPort = nonEmptyAttr(n, "hostPort");
    p->ip = nonEmptyAttr(n, "ip");
    // A missing or blank ip is accepted and stays null; a given one has to pass as either an IPv4
    // or an IPv6 address.
    if (p->ip != nullptr && !straddr_isIPv4(p->ip) && !straddr_isIPv6(p->ip)) {
        dak_syslog(3,
                   "%s:IP address of Docker container port<%s> is not valid. Check that the IP address exists and "
                   "that it uses the correct syntax.",
                   kDkFn, p->ip);
        *code = 200;
        return -1;
    }
    p->protocol = nonEmptyAttr(n, "protocol");
    // The default is copied to the heap so that the record owns it in the same way as a string
    // read from the attribute. A literal here would later be passed to free. The result is -1,
    // with no code set, just when this copy fails.
    if (p->protocol == nullptr)
        p->protocol = strdup("tcp");
    return p->protocol != nullptr ? 0 : -1;
}

// Adds one antecedent name to the container. The name is not looked up here, because it may belong
// to a container further down the block; checkActivityDocker resolves it when all of them are
// known.
int readDependency(xmlDocPtr doc, xmlNodePtr n, int *code, dak_dockerContainer *c)
{
    char *type = attrText(n, "type");
    bool conditional = type != nullptr && std::strcmp(type, "conditional") == 0;
    std::free(type);
    // Just the exact text "conditional" is refused. A missing type or another value goes on to the
    // attribute test below.
    if (conditional) {
        dak_syslog(3,
                   "%s: conditional type is not valid for Docker container dependency, only OnStart type is "
                   "supported.",
                   kDkFn);
        *code = 185;
        return -1;
    }
    // A blank attribute counts as absent, so satisfy="" is accepted and satisfy with a value is
    // refused with 186.
    for (const char *attr : {"satisfy", "keep", "autoStart"}) {
        char *v = nonEmptyAttr(n, attr);
        if (v != nullptr) {
            std::free(v);
            dak_syslog(3, "%s: Satisfy, keep, and autostart are only valid when dependency type is conditional.",
                       kDkFn);
            *code = 186;
            return -1;
        }
    }
    return kiv::wub::appendPointer(&c->dependencyNum, &c->antecedentContainers, nodeText(doc, n)) ? 0 : -1;
}

// Ports and process names accumulate over repeated elements, while a repeated ReadyCheckScript
// replaces the one before. Other elements are skipped.
int readReadyConditions(xmlDocPtr doc, xmlNodePtr node, int *code, dak_dockerContainer *c)
{
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        bool ok = true;
        if (is(n, "RequiredContainerPort")) {
            int port = getXMLInt(doc, n);
            if (port < 1) {
                dak_syslog(3, "%s: Failed to parse %s in %s, the value should be a positive integer.", kDkFn,
                           elementName(n), "ReadyConditions");
                *code = 170;
                return -1;
            }
            ok = appendInt(&c->requiredPortsNum, &c->requiredPorts, port);
        } else if (is(n, "RequiredContainerProcess")) {
            ok = kiv::wub::appendPointer(&c->requiredProcessNum, &c->requiredProcessNames, nodeText(doc, n));
        } else if (is(n, "ReadyCheckScript")) {
            replace(&c->readyCheckScript, nodeText(doc, n));
        }
        if (!ok) {
            dak_syslog(3, "%s: Failed to allocate memory for %s in %s", kDkFn, elementName(n), "ReadyConditions");
            return -1;
        }
    }
    return 0;
}

// One DockerContainer; names holds the names of the block's earlier containers.
int readDockerContainer(xmlDocPtr doc, xmlNodePtr node, int *code, dak_dockerContainer *c,
                        std::set<std::string> *names)
{
    // Created anew for each container, so volume variable names have to be unique within one
    // container but may recur in another.
    std::set<std::string> envnames;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        const char *name = elementName(n);
        if (is(n, "Name") || is(n, "Image") || is(n, "ImpersonateUserName")) {
            char *text = nodeText(doc, n);
            if (text == nullptr) {
                dak_syslog(3, "%s: %s can not be null or empty", kDkFn, name);
                *code = is(n, "Name") ? 157 : is(n, "Image") ? 158 : 195;
                return -1;
            }
            if (is(n, "Image")) {
                replace(&c->image, text);
            } else if (is(n, "ImpersonateUserName")) {
                if (!appendString(&c->impersonateUserNum, &c->impersonateUsernames, text))
                    return -1;
            } else if (!names->insert(text).second) {
                dak_syslog(3, "%s: %s<%s> must be unique in the Docker group defined in the same activity.", kDkFn,
                           name, text);
                std::free(text);
                *code = 161;
                return -1;
            } else {
                replace(&c->name, text);
            }
        } else if (is(n, "ImpersonateMode")) {
            char *text = nodeText(doc, n);
            // The comparison is case-sensitive, unlike that of readFlag: "Merge" is refused. It is
            // made before the text is handed over, and the container owns the text even when it is
            // refused.
            bool ok = text != nullptr && (std::strcmp(text, "merge") == 0 || std::strcmp(text, "overwrite") == 0);
            replace(&c->impersonateMode, text);
            if (!ok) {
                dak_syslog(3, "%s: %s can only be either %s or %s", kDkFn, name, "merge", "overwrite");
                *code = 193;
                return -1;
            }
        } else if (is(n, "Command")) {
            replace(&c->command, nodeText(doc, n));
            char *out = nonEmptyAttr(n, "stdOutFile");
            char *err = nonEmptyAttr(n, "stdErrFile");
            // Either attribute is enough for a refusal, but both strings are freed first so that
            // the error return has nothing left to release. A blank attribute does not count.
            bool files = out != nullptr || err != nullptr;
            std::free(out);
            std::free(err);
            if (files) {
                dak_syslog(3, "%s: %s and %s are not valid for Docker container command", kDkFn, "stdOutFile",
                           "stdErrFile");
                *code = 184;
                return -1;
            }
        } else if (is(n, "ExtraParameter")) {
            replace(&c->extraParameter, nodeText(doc, n));
        } else if (is(n, "EntryPoint")) {
            replace(&c->entryPoint, nodeText(doc, n));
        } else if (is(n, "ExecutionUser")) {
            replace(&c->executionUser, nodeText(doc, n));
        } else if (is(n, "ImageRegistryURL")) {
            replace(&c->imageRegistryURL, nodeText(doc, n));
        } else if (is(n, "CPUSet")) {
            replace(&c->cpuSet, nodeText(doc, n));
        } else if (is(n, "CPUShares")) {
            c->cpuShares = getXMLInt(doc, n);
        } else if (is(n, "GracefulStop")) {
            if (readFlag(doc, n, code, 169, &c->gracefulStop) < 0)
                return -1;
        } else if (is(n, "Privileged")) {
            if (readFlag(doc, n, code, 174, &c->privileged) < 0)
                return -1;
        } else if (is(n, "ShortRunning")) {
            if (readFlag(doc, n, code, 194, &c->shortRunning) < 0)
                return -1;
        } else if (is(n, "MemoryLimit")) {
            // 64-bit: limits of 2 GiB and more are ordinary.
            long long v = hasFraction(doc, n) ? -1 : getXMLInt64(doc, n);
            // Catches zero, negative numbers and the -1 that stands for a fraction. The field is
            // written only after this test, so a refused limit never reaches the container.
            if (v < 1) {
                dak_syslog(3, "%s: Failed to parse %s in %s, the value should be a positive integer.", kDkFn, name,
                           "DockerContainer");
                *code = 173;
                return -1;
            }
            c->memoryLimit = v;
        } else if (is(n, "ReadyConditions")) {
            if (readReadyConditions(doc, n, code, c) < 0)
                return -1;
        } else if (is(n, "PublishedPort")) {
            if (readPublishedPort(doc, n, code, c) < 0)
                return -1;
        } else if (is(n, "Dependency")) {
            if (readDependency(doc, n, code, c) < 0)
                return -1;
        } else if (is(n, "ContainerVolume")) {
            if (readVolume(doc, n, code, &c->volumeNum, &c->volumes, &envnames,
                           "%s:Failed to parse %s, %s <%s> must be unique in the same Docker container")
                < 0)
                return -1;
        } else if (is(n, "EnvironmentVariable")) {
            if (!readDockerEnv(doc, n, &c->evntNum, &c->EnvVariables, "%s: Specified a blank name of EnvironmentVariable"))
                return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// Returns 0 for an acceptable major:minor pair, or 1 to 5 for the first rule that failed. "8:16"
// and "8:0" give 0, "816" gives 2 for the missing colon, and ":16" and "8:" give 3 for an empty
// half.
int validateDiskID(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 1;
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr)
        return 2;
    if (colon == text || colon[1] == '\0')
        return 3;
    // atoi returns 0 both for "0" and for text that does not start with a number, so a literal "0"
    // has to be accepted by comparison before the conversion is consulted. "8:x" therefore fails
    // with 4 while "8:0" passes.
    if (std::strcmp(colon + 1, "0") != 0 && !isPositiveInt(colon + 1))
        return 4;
    // The major half ends at the colon and not at a terminator, so it is copied out before it can
    // be compared and converted. Here "0" again needs its own test.
    std::string major(text, colon);
    if (major != "0" && !isPositiveInt(major.c_str()))
        return 5;
    return 0;
}

// Returns 0 for a non-zero hexadecimal number with a leading 0x, or 1 to 4 for the rule that
// failed. "0x100001" gives 0 and "0x0" gives 4.
int validateNetworkClassID(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 1;
    const char *hex = std::strstr(text, "0x");
    if (hex == nullptr)
        return 2;
    // The prefix exists but not at the start: in "100x1" it is found at index 2, which gives 3
    // instead of the 2 for no prefix at all.
    if (hex != text)
        return 3;
    unsigned int value = 0;
    if (std::sscanf(text, "%x", &value) != 1 || value == 0)
        return 4;
    return 0;
}

// Returns a new object that the caller owns, or null. Null comes with code set for a refused
// element, but without it when the object could not be created. Unlike the docker block, an
// element that is not recognised is an error here.
dak_cgroups *xmlParseActivityContainer(xmlDocPtr doc, xmlNodePtr node, int *code, const char *containerType)
{
    dak_cgroups *cg = dak_create_ActivitySpecContainerCG();
    if (cg == nullptr)
        return nullptr;
    // With a null or different container type both flags stay false, and neither the job-object
    // nor the cgroup restriction applies.
    bool jobObject = containerType != nullptr && std::strcmp(containerType, "jobObject") == 0;
    bool cgroups = containerType != nullptr && std::strcmp(containerType, "cgroups") == 0;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        dak_syslog(7, "%s:parsing cgroup parameters from %s", kCgFn, n->name != nullptr ? elementName(n) : "");
        // Indentation between elements arrives as text nodes. Without this skip the last branch
        // would refuse it as an unknown parameter.
        if (n->type == XML_TEXT_NODE)
            continue;
        if (is(n, "CPULimit") || is(n, "DiskIOLimit") || is(n, "NetworkClassID")) {
            // Tested before the value is read, so for a job object even a malformed CPULimit
            // reports 77 and not 73.
            if (jobObject) {
                dak_syslog(3, "%s: %s can not be set when container type is %s, refused", kCgFn, elementName(n),
                           containerType);
                *code = 77;
                goto fail;
            }
        }
        if (is(n, "CPULimit")) {
            cg->CPULimit = hasFraction(doc, n) ? -1 : getXMLInt(doc, n);
            if (cg->CPULimit < 1) {
                dak_syslog(3, "%s: The value of %s must be positive integer, refused", kCgFn, "CPULimit");
                *code = 73;
                goto fail;
            }
        } else if (is(n, "MemoryLimit") || is(n, "MemorySwapLimit")) {
            // Read as 64 bits: memory limits of 2 GiB and more are ordinary.
            long long v = hasFraction(doc, n) ? -1 : getXMLInt64(doc, n);
            (is(n, "MemoryLimit") ? cg->memoryLimit : cg->memorySwapLimit) = v;
            if (v < 1) {
                dak_syslog(3, "%s: The value of %s must be positive integer, refused", kCgFn, elementName(n));
                *code = 74;
                goto fail;
            }
        } else if (is(n, "DiskIOLimit")) {
            if (readDiskLimit(doc, n, code, cg) < 0)
                goto fail;
        } else if (is(n, "NetworkClassID")) {
            // cg owns the text before it is validated, so the error message can quote it and the
            // fail path releases it.
            replace(&cg->NetworkClassID, nodeText(doc, n));
            if (validateNetworkClassID(cg->NetworkClassID) != 0) {
                dak_syslog(3,
                           "%s: Container NetworkClassID <%s> should be in the format of 0xAAAABBB, where AAAA is the "
                           "major number in hexadecimal and BBBB is the minor number in hexadecimal",
                           kCgFn, cg->NetworkClassID != nullptr ? cg->NetworkClassID : "");
                *code = 69;
                goto fail;
            }
        } else if (is(n, "PriorityClass")) {
            if (cgroups) {
                dak_syslog(3, "%s: %s can not be set when container type is %s, refused", kCgFn, "PriorityClass",
                           containerType);
                *code = 78;
                goto fail;
            }
            cg->priorityClass = getXMLInt(doc, n);
            if (cg->priorityClass < 0 || cg->priorityClass > 5) {
                dak_syslog(3, "%s: The value of %s must be in the range of 0-5, refused", kCgFn, "PriorityClass");
                *code = 76;
                goto fail;
            }
        } else {
            dak_syslog(3, "%s: %s is not a valid parameter of Container, refused", kCgFn,
                       n->name != nullptr ? elementName(n) : "");
            *code = 83;
            goto fail;
        }
    }
    dak_syslog(7, "%s:parsed cgoup parameters ", kCgFn);
    return cg;
fail:
    // Reached from each refusal above. Values stored so far, including the one just refused,
    // belong to cg and go with it.
    dak_free_ActivitySpecContainerCG(cg);
    return nullptr;
}

// Returns a new object that the caller owns and leaves the number of its containers in count.
// count has to be 0 on entry, since appendRecord takes it as the length of the new object's array.
// Elements other than the two handled are ignored.
dak_docker *xmlParseActivityDocker(xmlDocPtr doc, xmlNodePtr node, int *code, int *count)
{
    if (code == nullptr || count == nullptr)
        return nullptr;
    dak_docker *d = dak_create_docker();
    if (d == nullptr)
        return nullptr;
    // Lives across the loop, so a name repeated by a later container of the block is detected
    // while that container is being read.
    std::set<std::string> names;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (is(n, "SharedProperties")) {
            if (readSharedProperties(doc, n, code, d) < 0)
                goto fail;
        } else if (is(n, "DockerContainer")) {
            // Counted as soon as it exists, so that a failure inside it frees it too.
            dak_dockerContainer *c = appendRecord(count, &d->dockerContainers);
            if (c == nullptr) {
                dak_syslog(3, "%s: Failed to allocate memory for %s in %s", kDkFn, "DockerContainer", "Docker");
                goto fail;
            }
            // Has to run before the element is read, because run afterwards it could overwrite
            // parsed values.
            dak_init_dockerContainer(c);
            if (readDockerContainer(doc, n, code, c, &names) < 0)
                goto fail;
            dak_syslog(7, "%s:dockerContainerNum is now %d", kDkFn, *count);
        }
    }
    dak_syslog(7, "%s:parsed parameters for kiv:Docker", kDkFn);
    return d;
fail:
    // The destructor is told the number of containers separately, so count may be reset only after
    // this call.
    dak_free_docker(d, *count);
    *count = 0;
    return nullptr;
}

// Returns a pointer into the spec's array, not a copy: the caller must not free it, and it lasts
// only as long as the array stays in place.
dak_dockerContainer *getDockerContainerByName(const char *name, dak_container_spec *spec)
{
    if (name == nullptr || spec == nullptr || spec->docker == nullptr || spec->docker->dockerContainers == nullptr)
        return nullptr;
    for (int i = 0; i < spec->dockerContainerNum; i++) {
        dak_dockerContainer *c = &spec->docker->dockerContainers[i];
        // A container without a name ends the search, even if a later one would match.
        // checkActivityDocker refuses such containers before it makes its lookups.
        if (c->name == nullptr)
            return nullptr;
        if (std::strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

// Depth-first search along the dependencies. Returns the first cycle as a new string that the
// caller frees, or null. If a needs b and b needs a, starting at a, the inner call returns "b->a"
// and the outer one puts its own name in front: "a->b->a". A container that depends on itself
// gives "a->a".
char *ckeckCircularDependency4Docker(dak_dockerContainer *container, hash_t *visited, const char *start,
                                     dak_container_spec *spec)
{
    if (container == nullptr || visited == nullptr || container->antecedentContainers == nullptr
        || container->name == nullptr)
        return nullptr;
    // The table needs some non-null value, so that hashlookup can tell a present name from a
    // missing one; the number itself is not read. It is static so that the stored address stays
    // valid.
    static int onPath = 1;
    hashinstall(visited, container->name, &onPath);
    char *cycle = nullptr;
    for (int i = 0; i < container->dependencyNum && cycle == nullptr; i++) {
        const char *ante = container->antecedentContainers[i];
        if (ante == nullptr)
            continue;
        std::string text;
        // The visited test also finds loops that do not return to start: from a, with b and c
        // needing each other, the result is "a->b->c->b".
        if ((start != nullptr && std::strcmp(ante, start) == 0) || hashlookup(visited, ante) != nullptr) {
            text = std::string(container->name) + "->" + ante;
        } else if (dak_dockerContainer *next = getDockerContainerByName(ante, spec)) {
            char *inner = ckeckCircularDependency4Docker(next, visited, start, spec);
            if (inner == nullptr)
                continue;
            text = std::string(container->name) + "->" + inner;
            std::free(inner);
        } else {
            // Not treated as a cycle. checkActivityDocker vets the direct dependencies of one
            // container at a time, so the search can reach a later container whose names are still
            // unchecked; its own turn then reports the undefined name.
            dak_syslog(7, "%s: Docker container <%s> is not defined, but <%s> is defined as its dependent service",
                       "ckeckCircularDependency4Docker()", ante, container->name);
            continue;
        }
        cycle = strdup(text.c_str());
    }
    // Removing the name on the way out keeps visited equal to the current path. Otherwise a
    // diamond, where b and c both need d, would be reported as a cycle when d is reached the
    // second time. The price is that a shared branch is walked again for each path to it.
    hashrm(visited, container->name);
    return cycle;
}

}  // extern "C"

namespace kiv::sd {

// Checks that need the complete block, to be run after parsing; it also fills in the network
// plugin and the timeouts. spec->docker must not be null, and dockerContainerNum must match its
// array. Returns 0, or -1 with code set at the first failure.
int checkActivityDocker(dak_container_spec *spec, int *code)
{
    constexpr const char fn[] = "xmlParseCS()";
    dak_docker *d = spec->docker;
    int n = spec->dockerContainerNum;
    // This pass comes first because the later steps rely on names: the lookup stops at a nameless
    // container, and the cycle search returns null for one.
    for (int i = 0; i < n; i++) {
        dak_dockerContainer *c = &d->dockerContainers[i];
        if (c->name == nullptr || c->name[0] == '\0') {
            dak_syslog(3, "%s: %s can not be null or empty", fn, "Name");
            *code = 157;
            return -1;
        }
        if (c->image == nullptr || c->image[0] == '\0') {
            dak_syslog(3, "%s: %s can not be null or empty", fn, "Image");
            *code = 158;
            return -1;
        }
    }
    const char *type = d->networkType;
    bool known = false;
    for (const char *t : {"bridge", "host", "external", "sdn"})
        known = known || (type != nullptr && std::strcmp(type, t) == 0);
    // A null type leaves known false and is refused here, so the strcmp below gets a real string.
    if (!known) {
        dak_syslog(3,
                   "%s: Docker network type can not be null or empty, and must be set to 'bridge', 'host', "
                   "'external', or 'sdn' ",
                   fn);
        *code = 159;
        return -1;
    }
    if (std::strcmp(type, "external") == 0) {
        // The setting is looked up only while the global object holds no plugin. Once found, the
        // copy kept there serves later activities without another lookup.
        if (::wub != nullptr && ::wub->dockerNetworkPlugin == nullptr) {
            char *plugin = dak_getconfparam("KIV_DOCKER_NETWORK_PLUGIN", nullptr);
            if (plugin != nullptr && plugin[0] != '\0')
                ::wub->dockerNetworkPlugin = strdup(plugin);
            // The global object keeps its own copy, so the string from the configuration can be
            // released here.
            dak_free_string(&plugin);
        }
        const char *plugin = ::wub != nullptr ? ::wub->dockerNetworkPlugin : nullptr;
        if (plugin == nullptr) {
            dak_syslog(7, "%s: Docker network type is set to external, but KIV_DOCKER_NETWORK_PLUGIN is not set in kiv.conf",
                       fn);
            *code = 84;
            return -1;
        }
        // The docker object gets a separate copy, because it is freed on its own and the global
        // string has to outlive it.
        replace(&d->networkPlugin, strdup(plugin));
        if (d->networkPlugin == nullptr) {
            *code = 2;
            return -1;
        }
        dak_syslog(7, "%s: Docker netowrk script is %s", fn, plugin);
    }
    dak_syslog(7, "%s: parsed docker in activity specification, cspec->dockerContainerNum:%d", fn, n);
    if (n > 0) {
        // The default grows with the number of containers: 1 gives 80 and 3 give 120. Without
        // containers the timeouts are left alone.
        int def = 20 * n + 60;
        // Holds pointers to the fields, so that one loop can both test the two timeouts and write
        // the default back into the object.
        struct {
            const char *name;
            int *value;
        } timeouts[] = {{"StopTimeout", &d->stopTimeout}, {"StartupTimeout", &d->startupTimeout}};
        for (auto &t : timeouts) {
            // An unset timeout gets the default, while one that is set but shorter is kept with a
            // warning: with 3 containers, 100 stays 100 although 120 is suggested.
            if (*t.value <= 0) {
                dak_syslog(4, "%s: %s is not valid or not set, default value %d is set", fn, t.name, def);
                *t.value = def;
            } else if (*t.value < def) {
                dak_syslog(4, "%s: The value of %s <%d> is less than default value <%d>, default value is suggested.",
                           fn, t.name, *t.value, def);
            }
        }
    }
    for (int i = 0; i < n; i++) {
        dak_dockerContainer *c = &d->dockerContainers[i];
        for (int j = 0; j < c->dependencyNum; j++) {
            const char *ante = c->antecedentContainers[j];
            if (ante == nullptr || ante[0] == '\0') {
                dak_syslog(3,
                           "%s: Dependency is not valid in Docker setting. The antecedent container name is either "
                           "null or empty.",
                           fn);
                *code = 165;
                return -1;
            }
            // Containers are already parsed, so an antecedent may be defined before or after the
            // one that needs it.
            if (getDockerContainerByName(ante, spec) == nullptr) {
                dak_syslog(3,
                           "%s: Dependency is not valid in Docker setting. The antecedent container name <%s> must be "
                           "defined in same activity.",
                           fn, ante);
                *code = 166;
                return -1;
            }
        }
        // Each container starts a search with an empty table and itself as start, so cycles are
        // found in whichever part of the block they lie, including parts not connected to the
        // first container.
        hash_t *visited = hashmake(101);
        char *cycle = ckeckCircularDependency4Docker(c, visited, c->name, spec);
        hashreffree(visited);
        if (cycle != nullptr) {
            dak_syslog(3,
                       "%s: Docker container circular dependency is configured: %s. Check dependency in each Docker "
                       "container to break the circular dependency",
                       fn, cycle);
            // The path was allocated by the search and is freed once it has been logged.
            std::free(cycle);
            *code = 167;
            return -1;
        }
    }
    return 0;
}

}  // namespace kiv::sd
