// The definition writer: a runtime service back into a version 1.2 definition
// document, saved to the definition file and kept as the service's XML text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include "controller/definitions/sdcontainer.h"
#include "controller/server/wub.h"
#include "controller/wubschema.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"

namespace {

// Namespaces of the document being built, and whether any node failed to be made.
// Element writers run only inside xmlSetSD, one document at a time.
xmlNsPtr gSc = nullptr;
// Both namespace pointers refer to declarations made on the root element by xmlSetSD, so they
// belong to that tree and dangle once it is freed. An element writer is usable only after xmlSetSD
// has set them for the current document.
xmlNsPtr gKiv = nullptr;
// Sticky failure flag: xmlSetSD clears it, then mark(), attr() and adopt() set it and nothing else
// clears it. Writers can therefore carry on with a null node instead of testing each call, and
// xmlSetSD drops the whole tree at the end if it is set.
bool gFailed = false;
// Scratch text shared by the number and duration writers. Its content lasts only until the next of
// them runs, which is enough here because libxml2 copies the text into the node or attribute it
// makes.
char gBuf[2048];

const xmlChar *X(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

// An empty string counts as absent, the same as null.
bool set(const char *s)
{
    return s != nullptr && s[0] != '\0';
}

xmlNodePtr mark(xmlNodePtr node)
{
    if (node == nullptr)
        gFailed = true;
    return node;
}

// A new child holding text (escaped as text, so that it reads back unchanged).
xmlNodePtr add(xmlNodePtr parent, xmlNsPtr ns, const char *name, const char *text)
{
    // Null text makes an empty element, which is how the parents of nested elements are made. With
    // a null parent libxml2 returns null and mark() records it, so a failure higher up carries
    // through to the children.
    return mark(xmlNewTextChild(parent, ns, X(name), text != nullptr ? X(text) : nullptr));
}

xmlNodePtr addInt(xmlNodePtr parent, xmlNsPtr ns, const char *name, long long value)
{
    std::snprintf(gBuf, sizeof gBuf, "%lld", value);
    return add(parent, ns, name, gBuf);
}

xmlNodePtr addDur(xmlNodePtr parent, xmlNsPtr ns, const char *name, int seconds)
{
    return add(parent, ns, name, putXMLDur(seconds));
}

// Only exactly 1 gives TRUE; an unset -1 would come out as FALSE. A caller that must tell unset
// from false has to test first, as xmlSetSD does for CollectUsage.
xmlNodePtr addBool(xmlNodePtr parent, xmlNsPtr ns, const char *name, int value)
{
    return add(parent, ns, name, value == 1 ? "TRUE" : "FALSE");
}

void attr(xmlNodePtr node, const char *name, const char *value)
{
    // A null node is skipped without setting the flag, because the call that failed to make it has
    // already done so. A null value is written as an empty attribute.
    if (node != nullptr && xmlNewProp(node, X(name), X(value != nullptr ? value : "")) == nullptr)
        gFailed = true;
}

// The node starts detached, so whoever receives it must hand it to adopt() or free it.
xmlNodePtr newNode(xmlNsPtr ns, const char *name)
{
    return mark(xmlNewNode(ns, X(name)));
}

// Adopts child into parent; a null child is left as a failure already marked.
void adopt(xmlNodePtr parent, xmlNodePtr child)
{
    // The parent owns the child only when xmlAddChild succeeds. After a failure the child is still
    // detached, and without the free here nothing would release it.
    if (child != nullptr && xmlAddChild(parent, child) == nullptr) {
        xmlFreeNode(child);
        gFailed = true;
    }
}

// Service states by their numbers, as conditional dependencies name them.
constexpr const char *kStateNames[] = {
    "DEFINED", "INIT", "ALLOCATING", "STARTED", "DEALLOCATING", "ERROR", "HANG", "FROZEN", "TENTATIVE",
};

// Joins state numbers as names: {3, 8} gives "STARTED,TENTATIVE". Numbers outside the table are
// dropped, so {3, 12, 8} gives the same text, and a count of 0 gives an empty string.
std::string stateList(int count, const int *states)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        if (states[i] < 0 || states[i] >= static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]))
            continue;
        // Testing the text so far rather than the index avoids a leading comma when the first
        // numbers were dropped.
        if (!out.empty())
            out += ",";
        out += kStateNames[states[i]];
    }
    return out;
}

// "NAME=value" as the element EnvironmentVariable name="NAME" with the value as text.
void addEnv(xmlNodePtr parent, const char *entry)
{
    // The split is at the first '=', so "OPTS=a=b" becomes the name OPTS with the value "a=b". An
    // entry without '=' is taken whole as the name and gets an element without text.
    const char *eq = std::strchr(entry, '=');
    std::string name = eq != nullptr ? std::string(entry, eq) : std::string(entry);
    xmlNodePtr n = add(parent, gKiv, "EnvironmentVariable", eq != nullptr ? eq + 1 : nullptr);
    attr(n, "name", name.c_str());
}

// Matches the whole name: "MEMLOCK_ENV=1,2" and a bare "MEMLOCK_ENV" match, "MEMLOCK_ENV_X=1" does
// not. Reading entry[len] stays inside the string because strncmp has already found len equal
// characters.
bool envNamed(const char *entry, const char *name)
{
    size_t len = std::strlen(name);
    return entry != nullptr && std::strncmp(entry, name, len) == 0 && (entry[len] == '=' || entry[len] == '\0');
}

void addVolume(xmlNodePtr parent, const dak_dockerVolume *v)
{
    xmlNodePtr n = add(parent, gKiv, "ContainerVolume", v->path);
    attr(n, "permission", v->permission > 0 ? "ro" : "rw");
    if (set(v->hostpath))
        attr(n, "hostpath", v->hostpath);
    if (set(v->envname))
        attr(n, "envname", v->envname);
}

void addTextIfSet(xmlNodePtr parent, xmlNsPtr ns, const char *name, const char *text)
{
    if (set(text))
        add(parent, ns, name, text);
}

// A command element with its own output files and, for the pre- and post-commands,
// its timeout.
void addCommand(xmlNodePtr parent, const char *name, const char *command, const char *out, const char *err,
                const int *timeout)
{
    // Without a command the whole element is left out, and its output files and timeout go with
    // it.
    if (!set(command))
        return;
    xmlNodePtr n = add(parent, gKiv, name, command);
    // The main command passes a null timeout. For the other two, zero or a negative number means
    // that no attribute is written.
    if (timeout != nullptr && *timeout > 0) {
        std::snprintf(gBuf, sizeof gBuf, "%d", *timeout);
        attr(n, "timeout", gBuf);
    }
    if (set(out))
        attr(n, "stdOutFile", out);
    if (set(err))
        attr(n, "stdErrFile", err);
}

void addRlimit(xmlNodePtr parent, const char *name, const char *type, long long value)
{
    xmlNodePtr n = addInt(parent, gKiv, "Rlimit", value);
    attr(n, "name", name);
    attr(n, "type", type);
}

// Options handed down from xmlSetSD through xmlSetCD to xmlSetCS. The default leaves nothing out.
struct Writing {
    bool hideCredential = false;  // leave KIV_SERVICE_CREDENTIAL entries out
};

}  // namespace

extern "C" {

// Formats seconds as a duration that getXMLDur reads back, also in its strict form. The result
// points into gBuf, so a caller must use or copy it before the next number or duration is
// formatted.
const char *putXMLDur(int seconds)
{
    // Any negative number becomes "PT-1S", which getXMLDur reads as -1.
    if (seconds < 0) {
        std::snprintf(gBuf, sizeof gBuf, "PT%dS", -1);
        return gBuf;
    }
    // For 3725 this gives 1 hour, 2 minutes and 5 seconds, "PT1H2M5S". Zero hours or minutes are
    // left out but the seconds are not, so 5400 gives "PT1H30M0S" and 0 gives "PT0S" rather than a
    // bare "PT".
    int h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    std::string out = "PT";
    if (h > 0)
        out += std::to_string(h) + "H";
    if (m > 0)
        out += std::to_string(m) + "M";
    out += std::to_string(s) + "S";
    std::snprintf(gBuf, sizeof gBuf, "%s", out.c_str());
    return gBuf;
}

// Builds the Container element from the cgroup limits, where -1 marks a limit that is not set and
// is left out. The returned node is detached and passes to the caller, as with the other element
// writers.
xmlNodePtr xmlSetActivityContainer(dak_cgroups *cg, dak_container_spec *spec)
{
    if (cg == nullptr || spec == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "Container");
    if (n == nullptr)
        return nullptr;
    attr(n, "type", spec->containerType);
    if (cg->CPULimit != -1)
        addInt(n, gKiv, "CPULimit", cg->CPULimit);
    // The priority class is written for the container type "jobObject" alone, compared with case.
    // The null test has to come before strcmp.
    if (cg->priorityClass != -1 && spec->containerType != nullptr && std::strcmp(spec->containerType, "jobObject") == 0)
        addInt(n, gKiv, "PriorityClass", cg->priorityClass);
    if (cg->memoryLimit != -1)
        addInt(n, gKiv, "MemoryLimit", cg->memoryLimit);
    if (cg->memorySwapLimit != -1)
        addInt(n, gKiv, "MemorySwapLimit", cg->memorySwapLimit);
    // The three disk arrays run in parallel: index i holds the rate, the operation and the device
    // of one limit.
    for (int i = 0; i < cg->diskLimitNumber; i++) {
        xmlNodePtr d = addInt(n, gKiv, "DiskIOLimit", cg->diskLimitBps[i]);
        attr(d, "operation", cg->diskLimitOperation[i]);
        attr(d, "device", cg->diskLimitDevIDs[i]);
    }
    addTextIfSet(n, gKiv, "NetworkClassID", cg->NetworkClassID);
    dak_syslog(7, "%s: CPULimit %d MemoryLimit %lld MemorySwapLimit %lld DiskIOLimit %d", "xmlSetActivityContainer()",
               cg->CPULimit, static_cast<long long>(cg->memoryLimit), static_cast<long long>(cg->memorySwapLimit),
               cg->diskLimitNumber);
    return n;
}

xmlNodePtr xmlSetActivityDockerNetwork(dak_docker *d)
{
    if (d == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "DockerNetwork");
    if (n == nullptr)
        return nullptr;
    addTextIfSet(n, gKiv, "NetworkType", d->networkType);
    addTextIfSet(n, gKiv, "PodName", d->podName);
    for (int i = 0; i < d->scriptVarNum; i++) {
        xmlNodePtr v = add(n, gKiv, "ExternalScriptVariable", d->scriptVars[i].value);
        attr(v, "name", d->scriptVars[i].name);
    }
    for (int i = 0; i < d->sdnNameNum; i++)
        add(n, gKiv, "SDNName", d->sdnNames[i]);
    for (int i = 0; i < d->dnsServerNum; i++)
        add(n, gKiv, "DNSServer", d->dnsServers[i]);
    for (int i = 0; i < d->dnsSearchDomainNum; i++)
        add(n, gKiv, "DNSSearchDomain", d->dnsSearchDomains[i]);
    return n;
}

xmlNodePtr xmlSetDockerSharedProp(dak_docker *d)
{
    if (d == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "SharedProperties");
    if (n == nullptr)
        return nullptr;
    // The two timeouts mark "not set" differently: a start-up timeout of 0 is left out, while a
    // stop timeout of 0 is a real value and only a negative one is left out.
    if (d->startupTimeout > 0)
        addInt(n, gKiv, "StartupTimeout", d->startupTimeout);
    if (d->stopTimeout >= 0)
        addInt(n, gKiv, "StopTimeout", d->stopTimeout);
    // The pod name, script variables, SDN names and DNS lists are reached only through this call,
    // so without a network type none of them is written.
    if (set(d->networkType))
        adopt(n, xmlSetActivityDockerNetwork(d));
    for (int i = 0; i < d->volumeNum; i++)
        addVolume(n, &d->volumes[i]);
    for (int i = 0; i < d->evntNum; i++)
        if (d->EnvVariables[i] != nullptr)
            addEnv(n, d->EnvVariables[i]);
    return n;
}

xmlNodePtr xmlSetDockerContainerRunSucessCond(dak_dockerContainer *c)
{
    if (c == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "ReadyConditions");
    if (n == nullptr)
        return nullptr;
    addTextIfSet(n, gKiv, "ReadyCheckScript", c->readyCheckScript);
    for (int i = 0; i < c->requiredPortsNum; i++)
        addInt(n, gKiv, "RequiredContainerPort", c->requiredPorts[i]);
    for (int i = 0; i < c->requiredProcessNum; i++)
        addTextIfSet(n, gKiv, "RequiredContainerProcess", c->requiredProcessNames[i]);
    return n;
}

xmlNodePtr xmlSetActivityDockerContainer(dak_dockerContainer *c)
{
    if (c == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "DockerContainer");
    if (n == nullptr)
        return nullptr;
    addTextIfSet(n, gKiv, "Name", c->name);
    addTextIfSet(n, gKiv, "Image", c->image);
    addTextIfSet(n, gKiv, "ImpersonateMode", c->impersonateMode);
    for (int i = 0; i < c->impersonateUserNum; i++)
        if (c->impersonateUsernames[i] != nullptr)
            add(n, gKiv, "ImpersonateUserName", c->impersonateUsernames[i]);
    addTextIfSet(n, gKiv, "EntryPoint", c->entryPoint);
    addTextIfSet(n, gKiv, "Command", c->command);
    // The same three conditions that xmlSetDockerContainerRunSucessCond writes are tested first,
    // so that a container without them gets no empty ReadyConditions element.
    if (set(c->readyCheckScript) || c->requiredPortsNum > 0 || c->requiredProcessNum > 0)
        adopt(n, xmlSetDockerContainerRunSucessCond(c));
    addTextIfSet(n, gKiv, "ExecutionUser", c->executionUser);
    if (c->memoryLimit != -1)
        addInt(n, gKiv, "MemoryLimit", c->memoryLimit);
    if (c->cpuShares != -1)
        addInt(n, gKiv, "CPUShares", c->cpuShares);
    // These three flags are written whatever their value, and anything but 1 reads back as FALSE.
    addBool(n, gKiv, "GracefulStop", c->gracefulStop);
    addBool(n, gKiv, "Privileged", c->privileged);
    addBool(n, gKiv, "ShortRunning", c->shortRunning);
    addTextIfSet(n, gKiv, "CPUSet", c->cpuSet);
    addTextIfSet(n, gKiv, "ImageRegistryURL", c->imageRegistryURL);
    for (int i = 0; i < c->portNum; i++) {
        const dak_dockerPort *p = &c->publishedPorts[i];
        xmlNodePtr e = add(n, gKiv, "PublishedPort", p->port);
        if (set(p->hostPort))
            attr(e, "hostPort", p->hostPort);
        if (set(p->ip))
            attr(e, "ip", p->ip);
        if (set(p->protocol))
            attr(e, "protocol", p->protocol);
    }
    for (int i = 0; i < c->volumeNum; i++)
        addVolume(n, &c->volumes[i]);
    // Container dependencies carry no type of their own in the structure, so each is written as
    // OnStart. The element is in the sc namespace, unlike its siblings.
    for (int i = 0; i < c->dependencyNum; i++)
        if (c->antecedentContainers[i] != nullptr)
            attr(add(n, gSc, "Dependency", c->antecedentContainers[i]), "type", "OnStart");
    for (int i = 0; i < c->evntNum; i++)
        if (c->EnvVariables[i] != nullptr)
            addEnv(n, c->EnvVariables[i]);
    addTextIfSet(n, gKiv, "ExtraParameter", c->extraParameter);
    dak_syslog(7, "%s: wrote docker container <%s>", "xmlSetActivityDockerContainer()", c->name != nullptr ? c->name : "");
    return n;
}

xmlNodePtr xmlSetActivityDocker(dak_docker *d, dak_container_spec *spec)
{
    if (d == nullptr || spec == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "Docker");
    if (n == nullptr)
        return nullptr;
    // Decides whether SharedProperties is needed at all. An empty network type counts here because
    // only null is tested, while xmlSetDockerSharedProp requires text, so it can give the element
    // without a DockerNetwork inside.
    bool shared = d->evntNum > 0 || d->networkType != nullptr || d->volumeNum > 0 || d->startupTimeout >= 1
               || d->stopTimeout >= 0;
    if (shared)
        adopt(n, xmlSetDockerSharedProp(d));
    // The number of containers is kept in the specification and the array in the docker structure,
    // so both have to agree; a null array writes no containers.
    for (int i = 0; i < spec->dockerContainerNum && d->dockerContainers != nullptr; i++)
        adopt(n, xmlSetActivityDockerContainer(&d->dockerContainers[i]));
    return n;
}

}  // extern "C"

namespace {

// Writes one ActivitySpecification, for an instance definition as well as for a fencing activity.
// Settings that mean something only together are written together: a wait period needs its job
// controller, an update interval its job monitor.
xmlNodePtr xmlSetCS(dak_container_spec *spec, const Writing &w)
{
    constexpr const char fn[] = "xmlSetCS()";
    if (spec == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gKiv, "ActivitySpecification");
    if (n == nullptr)
        return nullptr;
    addCommand(n, "PreCommand", spec->preCommand, spec->preStdOutFile, spec->preStdErrFile, &spec->preCommandTimeout);
    addCommand(n, "Command", spec->command, spec->stdOutFile, spec->stdErrFile, nullptr);
    addCommand(n, "PostCommand", spec->postCommand, spec->postStdOutFile, spec->postStdErrFile,
               &spec->postCommandTimeout);
    addTextIfSet(n, gKiv, "ExecutionUser", spec->execUser);
    addTextIfSet(n, gKiv, "JobController", spec->jobController);
    if (set(spec->jobController) && spec->controlWaitPeriod > 0)
        addDur(n, gKiv, "ControlWaitPeriod", spec->controlWaitPeriod);
    addTextIfSet(n, gKiv, "JobMonitor", spec->jobMonitor);
    addTextIfSet(n, gKiv, "DefaultURL", spec->defaultURL);
    if (set(spec->jobMonitor) && spec->jobMonitorMaxUpdateInterval > 0)
        addInt(n, gKiv, "JobMonitorMaxUpdateInterval", spec->jobMonitorMaxUpdateInterval);
    if (spec->cgroup != nullptr) {
        dak_syslog(7, "%s setting %s for %s", fn, "Container", "ActivitySpecification");
        adopt(n, xmlSetActivityContainer(spec->cgroup, spec));
    }
    if (spec->dockerContainerNum > 0 && spec->docker != nullptr) {
        dak_syslog(7, "%s setting %s for %s", fn, "Docker", "ActivitySpecification");
        adopt(n, xmlSetActivityDocker(spec->docker, spec));
    }
    // Borrowed pointer into spec->env, kept until the limits are written below. The first
    // MEMLOCK_ENV entry wins.
    const char *memlock = nullptr;
    for (int i = 0; i < spec->envNum; i++) {
        const char *entry = spec->env[i];
        if (entry == nullptr)
            continue;
        // A MEMLOCK_ENV entry is not written as a variable, not even a repeated one. It stands for
        // a pair of limits and goes out as Rlimit elements instead.
        if (envNamed(entry, "MEMLOCK_ENV")) {
            if (memlock == nullptr)
                memlock = entry;
            continue;
        }
        if (w.hideCredential && envNamed(entry, "KIV_SERVICE_CREDENTIAL"))
            continue;
        addEnv(n, entry);
    }
    addTextIfSet(n, gKiv, "WorkingDirectory", spec->workingDir);
    if (spec->umask != -1) {
        // Octal with at least four digits: a umask of 18 gives "0022" and 0 gives "0000". The
        // leading zero keeps the number recognisable as octal to a reader that detects the base.
        std::snprintf(gBuf, sizeof gBuf, "%#04o", static_cast<unsigned>(spec->umask));
        add(n, gKiv, "Umask", gBuf);
    }
    for (int i = 0; i < DAK_RLIMIT_NUM; i++) {
        // The index into rlimits is also the value in RlimitType, so 6 gives "NOFILE"; the order
        // of both must stay the same. The name is copied because putXMLEnum returns a static
        // buffer that its next call overwrites.
        std::string name = putXMLEnum(i, RlimitType);
        if (spec->rlimits[i].soft != -1)
            addRlimit(n, name.c_str(), "soft", spec->rlimits[i].soft);
        if (spec->rlimits[i].hard != -1)
            addRlimit(n, name.c_str(), "hard", spec->rlimits[i].hard);
    }
    // The reader keeps one MEMLOCK_ENV entry holding both limits, "soft,hard".
    const char *comma = memlock != nullptr ? std::strchr(memlock, ',') : nullptr;
    // "MEMLOCK_ENV=64,128" gives a soft limit of 64, where strtoll stops at the comma, and a hard
    // limit of 128. Without a comma neither is written. envNamed accepted the entry, so a comma
    // can only come after the '=', and skipping the prefix stays inside the string.
    if (comma != nullptr) {
        long long soft = std::strtoll(memlock + std::strlen("MEMLOCK_ENV="), nullptr, 10);
        long long hard = std::strtoll(comma + 1, nullptr, 10);
        if (soft != -1)
            addRlimit(n, "MEMLOCK", "soft", soft);
        if (hard != -1)
            addRlimit(n, "MEMLOCK", "hard", hard);
    }
    // The clean-up command depends on a positive inactivity period and is dropped without one. The
    // finish wait period below is written independently of both.
    if (set(spec->cleanupCommand) && spec->inactivityPeriod > 0)
        add(n, gKiv, "CleanupCommand", spec->cleanupCommand);
    if (spec->inactivityPeriod > 0)
        addDur(n, gKiv, "InactivityPeriod", spec->inactivityPeriod);
    if (spec->cleanupFinishWaitPeriod > 0)
        addDur(n, gKiv, "CleanupFinishWaitPeriod", spec->cleanupFinishWaitPeriod);
    return n;
}

void addHostType(xmlNodePtr parent, const char *hostType)
{
    xmlNodePtr a = add(parent, gKiv, "Attribute", hostType);
    attr(a, "name", "hostType");
    attr(a, "type", "xsd:string");
}

xmlNodePtr xmlSetCD(wub_service_instance_def *def, const Writing &w)
{
    if (def == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gSc, "ActivityDescription");
    if (n == nullptr)
        return nullptr;
    addHostType(n, def->hostType);
    // Only null leaves the path out; an empty path is written as an empty element.
    if (def->logPath != nullptr)
        add(n, gKiv, "LogPath", def->logPath);
    adopt(n, xmlSetCS(def->activity, w));
    return n;
}

void addAffinity(xmlNodePtr parent, const char *kind, const char *type, link_t *queue)
{
    link_t *cursor = nullptr;
    traverseInit(queue, &cursor);
    while (void *name = traverseLink(&cursor))
        attr(add(parent, gSc, kind, static_cast<const char *>(name)), "type", type);
}

// Tells whether any of the four affinity queues has an entry, so that xmlSetAS can leave out an
// empty AffinityRequirements element.
bool anyTargets(wub_service_t *s)
{
    for (link_t *q : {s->affinityHard, s->affinitySoft, s->antiAffinityHard, s->antiAffinitySoft})
        if (q != nullptr && visitLink(q) != nullptr)
            return true;
    return false;
}

// The allocation specification in either form: head fields, the resource-type
// comment, and the resource specification with what the form holds.
xmlNodePtr xmlSetAS(wub_service_t *service, const char *consumer, int flags, const char *group, const char *resreq,
                   mds_properties *mds)
{
    xmlNodePtr n = newNode(gSc, "AllocationSpecification");
    if (n == nullptr)
        return nullptr;
    add(n, gKiv, "ConsumerID", consumer);
    if (flags & DAK_ALLOC_KEEP_BLOCKED)
        add(n, gKiv, "KeepBlockHostList", "TRUE");
    xmlNodePtr comment =
        mark(xmlNewComment(X("The ResourceType specifies a \"compute element\" identified by the URI used below")));
    adopt(n, comment);
    xmlNodePtr rs = newNode(gSc, "ResourceSpecification");
    // The unfinished element is returned so that the caller adopts it and it is freed with the
    // tree. mark() has already set gFailed, so xmlSetSD will not return the incomplete document.
    if (rs == nullptr)
        return n;
    // Adopted before it is filled, so that everything added below already belongs to the tree.
    adopt(n, rs);
    attr(rs, "ResourceType", KIV_NS_COMPUTE_ELEMENT);
    addTextIfSet(rs, gKiv, "ResourceGroupName", group);
    addTextIfSet(rs, gKiv, "ResourceRequirement", resreq);
    if (mds != nullptr) {
        xmlNodePtr m = add(rs, gSc, "MdsProperties", nullptr);
        addTextIfSet(m, gSc, "ResourcePlanName", mds->resourcePlanName);
        // The first null metric ends the list, whatever metricCount says; the null tests in the
        // other lists skip just the one entry.
        for (int i = 0; i < mds->metricCount && mds->metrics != nullptr && mds->metrics[i] != nullptr; i++) {
            xmlNodePtr r = add(m, gSc, "ResourceMetric", nullptr);
            addTextIfSet(r, gSc, "MetricName", mds->metrics[i]->metricName);
            // Two decimals are kept, so 1.5 is written as "1.50" and 1.256 as "1.26".
            std::snprintf(gBuf, sizeof gBuf, "%.2lf", mds->metrics[i]->metricValue);
            add(r, gSc, "MetricValue", gBuf);
        }
    }
    if (anyTargets(service)) {
        xmlNodePtr a = add(rs, gSc, "AffinityRequirements", nullptr);
        addAffinity(a, "Affinity", "hard", service->affinityHard);
        addAffinity(a, "Affinity", "soft", service->affinitySoft);
        addAffinity(a, "AntiAffinity", "hard", service->antiAffinityHard);
        addAffinity(a, "AntiAffinity", "soft", service->antiAffinitySoft);
    }
    return n;
}

xmlNodePtr xmlSetCP(wub_service_policy *p)
{
    if (p == nullptr)
        return nullptr;
    xmlNodePtr n = newNode(gSc, "ControlPolicy");
    if (n == nullptr)
        return nullptr;
    add(n, gSc, "StartType", p->StartType == 0 ? "AUTOMATIC" : "MANUAL");
    // Zero restarts is a real setting and is written; a negative number means not set.
    if (p->MaxRestarts >= 0)
        addInt(n, gSc, "MaxRestarts", p->MaxRestarts);
    if (p->blockHostExitValueCount > 0) {
        xmlNodePtr b = add(n, gSc, "BlockHostExitValues", nullptr);
        for (int i = 0; i < p->blockHostExitValueCount; i++)
            addInt(b, gSc, "ExitValue", p->BlockHostExitValues[i]);
    }
    if (p->HostFailoverInterval != -1)
        addDur(n, gSc, "HostFailoverInterval", p->HostFailoverInterval);
    if (p->HeartbeatInterval != -1)
        addDur(n, gSc, "HeartbeatInterval", p->HeartbeatInterval);
    if (p->MaxMissedHeartbeats != -1)
        addInt(n, gSc, "MaxMissedHeartbeats", p->MaxMissedHeartbeats);
    if (wub_service_dependency *dep = p->dependency) {
        for (int i = 0; i < dep->onStartCount; i++)
            if (dep->onStart[i] != nullptr)
                attr(add(n, gSc, "Dependency", dep->onStart[i]), "type", "OnStart");
        for (int i = 0; i < dep->conditionalCount; i++) {
            const wub_service_depCondSrc *c = &dep->conditional[i];
            if (c->name == nullptr)
                continue;
            xmlNodePtr d = add(n, gSc, "Dependency", c->name);
            attr(d, "type", "conditional");
            // The string from stateList lives until the end of this statement, which is long
            // enough because the attribute takes its own copy. An empty list still gives the
            // attribute, with an empty value.
            attr(d, "satisfy", stateList(c->satisfyCount, c->satisfy).c_str());
            attr(d, "keep", stateList(c->keepCount, c->keep).c_str());
            attr(d, "autoStart", c->autoStart == 1 ? "TRUE" : "FALSE");
        }
    }
    // Fencing activities are written with the default options, so hideCredential is off for them.
    Writing asIs;
    for (int i = 0; i < p->fencingCount; i++) {
        wub_service_fencing_def *f = p->ServiceFailoverFencing[i];
        if (f == nullptr)
            continue;
        xmlNodePtr e = add(n, gSc, "ServiceFailoverFencing", nullptr);
        addHostType(e, f->hostType);
        adopt(e, xmlSetCS(f->activity, asIs));
    }
    if (p->fencingCount > 0 && p->ServiceFailoverFencingrWaitPeriod >= 1)
        addDur(n, gSc, "ServiceFailoverFencingrWaitPeriod", p->ServiceFailoverFencingrWaitPeriod);
    return n;
}

// The caller must not pass null. A policy without virtual IP settings gives an empty NetworkPolicy
// element.
xmlNodePtr xmlSetNP(wub_service_network_policy *np)
{
    xmlNodePtr n = newNode(gSc, "NetworkPolicy");
    if (n == nullptr || np->vipSettings == nullptr)
        return n;
    xmlNodePtr v = add(n, gSc, "VirtualIPSettings", nullptr);
    addTextIfSet(v, gSc, "BaseVirtualIP", np->vipSettings->BaseVirtualIP);
    addTextIfSet(v, gSc, "Netmask", np->vipSettings->Netmask);
    return n;
}

// With 50 as written and 4 effective, a percentage gives "50.00%" and a plain number gives "4". A
// value that had an unknown suffix is left out altogether.
void addInstances(xmlNodePtr root, const char *name, float asWritten, int effective, int flags)
{
    if (flags & WUB_INSTANCES_BAD_SUFFIX)
        return;
    // Bit 0x10 (set by the limit swap) makes the written value the effective count.
    if ((flags & WUB_INSTANCES_PERCENT) && !(flags & 0x10)) {
        std::snprintf(gBuf, sizeof gBuf, "%.2f%%", static_cast<double>(asWritten));
        add(root, gSc, name, gBuf);
    } else {
        addInt(root, gSc, name, effective);
    }
}

}  // namespace

extern "C" {

// Builds the whole definition tree under a ServiceDefinition root and returns it detached, for the
// caller to own. It is all or nothing: if any node or attribute could not be made, the tree is
// freed and null comes back. The globals it sets make it unfit for two threads at once.
xmlNodePtr xmlSetSD(wub_service_t *service)
{
    if (service == nullptr || service->context == nullptr)
        return nullptr;
    wub_service_context *ctx = service->context;
    gFailed = false;
    // The root is made without a namespace because a declaration needs an element to sit on. The
    // sc namespace is declared on it next and then assigned with xmlSetNs.
    xmlNodePtr root = xmlNewNode(nullptr, X("ServiceDefinition"));
    if (root == nullptr)
        return nullptr;
    gSc = xmlNewNs(root, X(KIV_NS_SC), X("sc"));
    gKiv = xmlNewNs(root, X(KIV_NS_BASE), X("kiv"));
    xmlNsPtr xsi = xmlNewNs(root, X("http://www.w3.org/2001/XMLSchema-instance"), X("xsi"));
    xmlNsPtr xsd = xmlNewNs(root, X("http://www.w3.org/2001/XMLSchema"), X("xsd"));
    if (gSc == nullptr || gKiv == nullptr || xsi == nullptr || xsd == nullptr) {
        xmlFreeNode(root);
        return nullptr;
    }
    xmlSetNs(root, gSc);
    // The attribute value is a list of pairs, each a namespace followed by the place of its
    // schema.
    if (xmlNewNsProp(root, xsi, X("schemaLocation"), X(KIV_NS_SC " ../sc.xsd " KIV_NS_BASE " ../kiv.xsd")) == nullptr)
        gFailed = true;
    attr(root, "ServiceName", ctx->ServiceName);
    add(root, gSc, "Version", "1.2");
    addTextIfSet(root, gSc, "Description", ctx->Description);
    addTextIfSet(root, gSc, "Type", ctx->Type);
    if (ctx->Impersonate != nullptr)
        add(root, gSc, "Impersonate", ctx->Impersonate);
    addInstances(root, "MinInstances", ctx->MinInstances, ctx->minInstances, ctx->MinInstancesFlags);
    addInstances(root, "MaxInstances", ctx->MaxInstances, ctx->maxInstances, ctx->MaxInstancesFlags);
    addInt(root, gSc, "Priority", ctx->Priority);
    addInt(root, gSc, "MaxInstancesPerSlot", ctx->MaxInstancesPerSlot);
    if (ctx->MaxInstancesPerHost != -1)
        addInt(root, gSc, "MaxInstancesPerHost", ctx->MaxInstancesPerHost);
    addTextIfSet(root, gSc, "InstanceToSlotRatio", ctx->InstanceToSlotRatio);
    addBool(root, gSc, "NeedCredential", ctx->NeedCredential);
    if (ctx->CollectUsage != -1)
        addBool(root, gSc, "CollectUsage", ctx->CollectUsage);
    adopt(root, xmlSetCP(service->policy));
    if (service->networkPolicy != nullptr)
        adopt(root, xmlSetNP(service->networkPolicy));
    // In this form the consumer and flags come from the md request and the resource requirement
    // from its first sub-demand, while the group name is still taken from the classic request when
    // there is one.
    if (service->isMD == 1 && ctx->allocationRequestMd != nullptr) {
        kiv_allocreq_md *md = ctx->allocationRequestMd;
        const dak_allocreq *classic = ctx->AllocationSpecification;
        const char *resreq = md->subDemandCount > 0 && md->subDemands != nullptr && md->subDemands[0] != nullptr
                                 ? md->subDemands[0]->resourceRequirement
                                 : nullptr;
        adopt(root, xmlSetAS(service, md->consumer, md->flags, classic != nullptr ? classic->groupName : nullptr,
                            resreq, ctx->MdsProperties));
    } else if (const dak_allocreq *req = ctx->AllocationSpecification) {
        adopt(root, xmlSetAS(service, req->consumer, req->flags, req->groupName, req->resourceRequirement, nullptr));
    } else {
        // A service with neither form of allocation request cannot be written, so the whole
        // document is refused.
        gFailed = true;
    }
    // The credential the controller put into each activity is never written out.
    Writing w;
    // Entries are held back only if the service needs a credential and the controller has one.
    // Otherwise an entry of that name is written like any other variable.
    w.hideCredential = ctx->NeedCredential == 1 && ::wub != nullptr && ::wub->serviceCredential != nullptr;
    for (int i = 0; i < ctx->instanceDefCount && ctx->instanceDefs != nullptr; i++)
        if (ctx->instanceDefs[i] != nullptr)
            adopt(root, xmlSetCD(ctx->instanceDefs[i], w));
    if (gFailed) {
        xmlFreeNode(root);
        return nullptr;
    }
    return root;
}

}  // extern "C"

namespace {

// ---- Saving -------------------------------------------------------------------------

void xmlIOErr(int code, const char *text)
{
    xmlGenericError(xmlGenericErrorContext, "I/O error %d: %s\n", code, text != nullptr ? text : "");
}

// The temporary file of a save: made new (never through a link), with the mode of
// the file it replaces.
FILE *xmlFileOpenW(const char *name, mode_t mode)
{
    if (std::strcmp(name, "-") == 0)
        return stdout;
    if (strncasecmp(name, "file://localhost/", 17) == 0)
        name += 16;
    else if (strncasecmp(name, "file:///", 8) == 0)
        name += 7;
    // The file is open to its owner alone until fchmod gives it the wanted mode. The mode passed
    // to open() would be reduced by the process umask, which fchmod is not.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        xmlIOErr(errno, name);
        return nullptr;
    }
    if (fchmod(fd, mode) != 0) {
        // Reported before close() and unlink(), since either may change errno.
        xmlIOErr(errno, name);
        close(fd);
        unlink(name);
        return nullptr;
    }
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        xmlIOErr(errno, name);
        close(fd);
        unlink(name);
    }
    return f;
}

// Write callback for libxml2: the number of bytes taken, or -1 to make the save fail. As stdio
// buffers the data, a full disk may show up only at the flush in xmlSafeFileClose.
int xmlFileWrite(void *context, const char *buffer, int len)
{
    if (len <= 0)
        return 0;
    if (std::fwrite(buffer, 1, static_cast<size_t>(len), static_cast<FILE *>(context)) != static_cast<size_t>(len)) {
        xmlIOErr(errno, "fwrite()");
        return -1;
    }
    return len;
}

int xmlSafeFileClose(void *context)
{
    FILE *f = static_cast<FILE *>(context);
    if (f == stdin)
        return 0;
    int rc = 0;
    // The order matters: fflush hands the buffered bytes to the kernel, fsync puts them on disk,
    // and only then is the file closed. Syncing first would miss the bytes still in the buffer. A
    // failed step does not stop the later ones, so the file is closed in any case and the error is
    // kept in rc.
    if (std::fflush(f) != 0) {
        xmlIOErr(errno, "fflush()");
        rc = -1;
    }
    // xmlFileOpenW returns stdout for the name "-"; a standard stream is flushed but left open for
    // the rest of the process.
    if (f == stdout || f == stderr)
        return rc;
    if (fsync(fileno(f)) != 0) {
        xmlIOErr(errno, "fsync()");
        rc = -1;
    }
    if (std::fclose(f) != 0) {
        xmlIOErr(errno, "fclose()");
        rc = -1;
    }
    return rc;
}

// Writes doc to a new file tmp with mode; a stale regular file there is removed
// first, anything else there fails the write. 0, or -1 with nothing of ours left.
int writeTemp(xmlDocPtr doc, const std::string &tmp, mode_t mode, const char *fn)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused as not regular instead of
    // being judged by its target.
    if (lstat(tmp.c_str(), &st) == 0) {
        // A regular file there was left by a crash; anything else is not ours to touch.
        if (!S_ISREG(st.st_mode)) {
            dak_syslog(3, "%s: <%s> exists and is not a regular file", fn, tmp.c_str());
            return -1;
        }
        // The old file has to go because xmlFileOpenW opens with O_EXCL, which fails on an
        // existing name.
        if (unlink(tmp.c_str()) != 0) {
            dak_syslog(3, "%s: unlink(%s) failed: %s", fn, tmp.c_str(), std::strerror(errno));
            return -1;
        }
    }
    FILE *f = xmlFileOpenW(tmp.c_str(), mode);
    if (f == nullptr)
        return -1;
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(xmlFileWrite, xmlSafeFileClose, f, nullptr);
    if (out == nullptr) {
        // No output buffer was made to take over the file, so it is closed here.
        std::fclose(f);
        unlink(tmp.c_str());
        return -1;
    }
    // Closes the buffer, and with it the file.
    if (xmlSaveFormatFileTo(out, doc, "UTF-8", 1) < 0) {
        // An error from the write or close callback also ends up here, as a negative result. The
        // file is already closed by then, so only its name is left to remove.
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Saves doc to path through path.tmp, moved over path once it is complete and
// synchronised. 0, or -1 with path untouched; fn names the caller in log lines.
int saveThroughTemp(xmlDocPtr doc, const std::string &path, const char *fn)
{
    // The temporary file sits in the same directory as the target, because a rename works only
    // within one file system.
    std::string tmp = path + ".tmp";
    mode_t mode = 0644;
    struct stat st;
    // Takes over the permission bits of the existing file, with the file type masked off. A file
    // that does not exist yet gets 0644.
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (writeTemp(doc, tmp, mode, fn) != 0) {
        dak_syslog(3, "%s: not writing <%s>", fn, path.c_str());
        return -1;
    }
    if (saferename(tmp.c_str(), path.c_str()) != 0) {
        dak_syslog(3, "%s: rename(%s, %s) failed: %s", fn, tmp.c_str(), path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The document of the service, or null.
xmlDocPtr buildDocument(wub_service_t *service)
{
    // The caller owns the result and frees it with xmlFreeDoc, which releases the root as well
    // once it has been attached. Until then the two are separate, so a failed xmlSetSD leaves only
    // the empty document to free.
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    if (doc == nullptr)
        return nullptr;
    xmlNodePtr root = xmlSetSD(service);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    return doc;
}

int refreshKeptText(xmlDocPtr doc, wub_service_t *service)
{
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    // Tested before the old text is released, so a failed dump leaves the service with the text it
    // had.
    if (mem == nullptr)
        return -1;
    // The kept text comes from libxml2's allocator and is released with xmlFree, so any other code
    // that sets xmlText must allocate it the same way.
    if (service->xmlText != nullptr)
        xmlFree(service->xmlText);
    service->xmlText = reinterpret_cast<char *>(mem);
    // Called after the new text is in place, so that it finds the service already updated.
    kiv::model::definitionChanged(service);
    return 0;
}

}  // namespace

extern "C" {

int xmlSetSDFILE(wub_service_t *service, int refreshText)
{
    if (service == nullptr || service->defFile == nullptr)
        return -1;
    xmlDocPtr doc = buildDocument(service);
    if (doc == nullptr)
        return -1;
    int rc = saveThroughTemp(doc, service->defFile, "xmlSetSDFILE()");
    // The kept text follows the file only after a successful save, and only when refreshText is
    // exactly 1. A -1 from this step therefore means that the file was replaced but the text in
    // memory is still the old one.
    if (rc == 0 && refreshText == 1)
        rc = refreshKeptText(doc, service);
    xmlFreeDoc(doc);
    return rc;
}

}  // extern "C"

namespace kiv::sd {

// Rebuilds the kept text from the service in memory alone; the definition file is not touched.
int rewriteXmlDefStr(wub_service_t *service)
{
    if (service == nullptr)
        return -1;
    xmlDocPtr doc = buildDocument(service);
    if (doc == nullptr)
        return -1;
    int rc = refreshKeptText(doc, service);
    xmlFreeDoc(doc);
    return rc;
}

// Does only the first half of a save: the document is written to tmp exactly as named, and moving
// it into place is left to the caller.
int writeDocument(xmlDocPtr doc, const char *tmp, mode_t mode, const char *fn)
{
    return doc != nullptr && tmp != nullptr ? writeTemp(doc, tmp, mode, fn) : -1;
}

// Saves a document that the caller already has, with the same replacement by rename as
// xmlSetSDFILE. The document remains the caller's to free.
int saveDocument(xmlDocPtr doc, const char *path, const char *fn)
{
    return doc != nullptr && path != nullptr ? saveThroughTemp(doc, path, fn) : -1;
}

// Stores the text of the given document, not one rebuilt from the service, so the caller has to
// make sure that the two agree.
int keepDocumentText(xmlDocPtr doc, wub_service_t *service)
{
    return doc != nullptr && service != nullptr ? refreshKeptText(doc, service) : -1;
}

}  // namespace kiv::sd
