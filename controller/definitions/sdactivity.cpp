// The activity of an instance description or a fencing definition: what one
// instance runs, as a container record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "controller/definitions/sdcontainer.h"
#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "controller/wubkit.h"
#include "foundation/libsyslog.h"

using kiv::sd::attrText;
using kiv::sd::isElement;
using kiv::sd::nodeText;

namespace {

// Also the prefix of the helpers' log lines, so messages name xmlParseCS() whichever function here
// wrote them.
constexpr const char kFn[] = "xmlParseCS()";

// The master daemon's long names of the limits, accepted in lenient reading.
constexpr const char *kLongRlimitNames[DAK_RLIMIT_NUM] = {
    "DAK_RLIMIT_CPU", "DAK_RLIMIT_FSIZE", "DAK_RLIMIT_DATA", "DAK_RLIMIT_STACK",
    "DAK_RLIMIT_CORE", "DAK_RLIMIT_RSS", "DAK_RLIMIT_NOFILE", "DAK_RLIMIT_AS",
};

// Once appendPointer succeeds the copy belongs to spec->env; until then it is freed here, which
// also covers a null from strdup.
bool appendEnv(dak_container_spec *spec, const std::string &entry)
{
    char *copy = strdup(entry.c_str());
    if (copy != nullptr && kiv::wub::appendPointer(&spec->envNum, &spec->env, copy))
        return true;
    std::free(copy);
    return false;
}

// Leading decimal digits of a text, 0 without any.
int leadingDigits(const char *text)
{
    long long v = 0;
    // Stopping as soon as v passes 0x7fffffff keeps the long long from overflowing on long digit
    // strings. "99999999999" stops after ten digits and is clamped to 2147483647; "30s" gives 30
    // and "-5" gives 0.
    for (const char *p = text; *p >= '0' && *p <= '9' && v <= 0x7fffffff; p++)
        v = v * 10 + (*p - '0');
    return v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
}

// A command element with its output files (first non-empty value wins) and, for the
// pre- and post-commands, its timeout (every non-empty value overwrites).
void readCommand(xmlDocPtr doc, xmlNodePtr n, const char *what, char **command, char **out, char **err,
                 int *timeout)
{
    // The first text found is kept. A repeated element still has its attributes read, so it can
    // fill an output file that the earlier one left unset.
    if (*command == nullptr)
        *command = nodeText(doc, n);
    const char *shown = *command != nullptr ? *command : "";
    struct {
        const char *attr;
        char **field;
    } files[] = {{"stdOutFile", out}, {"stdErrFile", err}};
    for (auto &f : files) {
        char *v = attrText(n, f.attr);
        if (v != nullptr && v[0] != '\0') {
            dak_syslog(7, "    %s: Specify %s(%s) for %s(%s).", kFn, f.attr, v, what, shown);
            if (*f.field == nullptr) {
                *f.field = v;
                // The field now owns the string; nulling v turns the free below into a no-op. A
                // value that was not taken is released there.
                v = nullptr;
            }
        } else {
            dak_syslog(7, "    %s: Not specify %s attribute for %s(%s).", kFn, f.attr, what, shown);
        }
        std::free(v);
    }
    // Command passes no timeout pointer, so a timeout attribute on it is not looked at.
    if (timeout == nullptr)
        return;
    // A missing or empty attribute leaves the earlier timeout as it was, while a text without
    // leading digits stores 0.
    char *t = attrText(n, "timeout");
    if (t != nullptr && t[0] != '\0') {
        *timeout = leadingDigits(t);
        dak_syslog(7, "    %s: Specify timeout(%d) for %s(%s).", kFn, *timeout, what, shown);
    } else {
        dak_syslog(7, "    %s: Not specify timeout attribute for %s(%s).", kFn, what, shown);
    }
    std::free(t);
}

// Filling the field only while it is null makes the first of repeated elements win and keeps the
// string already held from being leaked.
void firstText(xmlDocPtr doc, xmlNodePtr n, char **field)
{
    if (*field == nullptr)
        *field = nodeText(doc, n);
}

// MEMLOCK has no limit pair: its soft and hard values travel in one environment
// entry. The entry is made once and replaced in place, so a soft and a hard
// element leave one entry with both values.
struct Memlock {
    // -1 stands for a value not given. A soft element of 1024 alone yields "MEMLOCK_ENV=1024,-1";
    // a later hard one of 2048 turns the same entry into "MEMLOCK_ENV=1024,2048".
    long long soft = -1;
    long long hard = -1;
    int index = -1;  // the entry's place in env, -1 until made
};

bool putMemlock(dak_container_spec *spec, Memlock *m)
{
    // Two signed 64-bit numbers take at most 20 characters each, so with the comma and the
    // terminator 42 bytes are enough.
    char value[64];
    std::snprintf(value, sizeof value, "%lld,%lld", m->soft, m->hard);
    std::string entry = std::string("MEMLOCK_ENV=") + value;
    if (m->index < 0) {
        if (!appendEnv(spec, entry))
            return false;
        // The new entry is the last one. Its index stays valid because this parser only appends to
        // env or replaces an entry in place.
        m->index = spec->envNum - 1;
        return true;
    }
    // The new copy is made before the old string is freed, so a failed strdup leaves env with its
    // former, still valid entry.
    char *copy = strdup(entry.c_str());
    if (copy == nullptr)
        return false;
    std::free(spec->env[m->index]);
    spec->env[m->index] = copy;
    return true;
}

// 0 stored or skipped, -1 refused.
int readRlimit(xmlDocPtr doc, xmlNodePtr n, int strict, int *code, dak_container_spec *spec, Memlock *memlock)
{
    char *name = attrText(n, "name");
    char *type = attrText(n, "type");
    int rc = 0;
    bool soft = type != nullptr && std::strcmp(type, "soft") == 0;
    bool hard = type != nullptr && std::strcmp(type, "hard") == 0;
    int index = -1;
    bool isMemlock = false;
    // Only strict reading insists on a type. In lenient reading an ordinary limit of another type
    // passes through and neither of its values is changed.
    if (strict && !soft && !hard) {
        dak_syslog(3, "%s: No or wrong %s, refused. It should be soft or hard", kFn, "type");
        *code = 43;
        rc = -1;
        goto out;
    }
    // Unlike a wrong type, a missing or empty name is refused in lenient reading too.
    if (name == nullptr || name[0] == '\0') {
        dak_syslog(4, "%s: Not specify a Rlimit name, refused", kFn);
        *code = 44;
        rc = -1;
        goto out;
    }
    index = transXMLEnum(name, RlimitType);
    isMemlock = std::strcmp(name, "MEMLOCK") == 0;
    if (index < 0 && !isMemlock) {
        if (strict) {
            dak_syslog(4, "%s: Specify a wrong Rlimit name %s, refused", kFn, name);
            *code = 44;
            rc = -1;
            goto out;
        }
        // The position in kLongRlimitNames serves as the index into spec->rlimits, so the table
        // must keep the order of that array: "DAK_RLIMIT_NOFILE" gives 6.
        for (int i = 0; i < DAK_RLIMIT_NUM; i++)
            if (std::strcmp(name, kLongRlimitNames[i]) == 0)
                index = i;
        // Lenient reading skips a limit known by neither name; rc is still 0, so parsing goes on
        // with the next element.
        if (index < 0)
            goto out;
    }
    {
        // The enclosing block keeps value out of scope at the out label. C++ does not let a goto
        // jump over an initialised variable into its scope, which is also why index and isMemlock
        // are declared before the first goto.
        long long value = getXMLInt64(doc, n);
        if (isMemlock) {
            if (soft)
                memlock->soft = value;
            else if (hard)
                memlock->hard = value;
            if (!putMemlock(spec, memlock)) {
                *code = 2;
                rc = -1;
            }
        } else if (soft) {
            spec->rlimits[index].soft = value;
        } else if (hard) {
            spec->rlimits[index].hard = value;
        }
    }
// Refusals, skips and successes all leave through here, so both attribute strings are released
// once; either may be null.
out:
    std::free(name);
    std::free(type);
    return rc;
}

int readContainer(xmlDocPtr doc, xmlNodePtr n, int *code, dak_container_spec *spec)
{
    char *type = attrText(n, "type");
    dak_syslog(7, "%s: parsing activity container, type is:%s", kFn, type != nullptr ? type : "");
    if (type == nullptr || (std::strcmp(type, "cgroups") != 0 && std::strcmp(type, "jobObject") != 0)) {
        dak_syslog(3, "%s: Specify a wrong container type, refused. It should be either %s or %s", kFn, "cgroups",
                   "jobObject");
        std::free(type);
        *code = 66;
        return -1;
    }
    std::free(spec->containerType);
    // The record owns the type string from here on, so the later refusals return without freeing
    // it, and type stays usable as an alias.
    spec->containerType = type;
    dak_syslog(7, "%s: parsed activity container, type is:%s", kFn, type);
    // Limits are parsed only while the record has none. A further Container element replaces the
    // type string but keeps the limits read first.
    if (spec->cgroup == nullptr) {
        spec->cgroup = xmlParseActivityContainer(doc, n, code, type);
        if (spec->cgroup == nullptr)
            return -1;
    }
    // A negative memoryLimit counts as not set. A swap limit of 512 with a memory limit of -1 is
    // refused, while a swap limit of 0 or less passes on its own.
    if (std::strcmp(type, "cgroups") == 0 && spec->cgroup->memorySwapLimit > 0 && spec->cgroup->memoryLimit < 0) {
        dak_syslog(3, "%s: MemorySwapLimit can not be set without MemoryLimit", kFn);
        *code = 72;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// Tests for characters only, not their order or the whole duration syntax. "PT13S" passes; "P1D"
// fails for want of a T, "PT1.5S" because of the point, and an element without text is not valid.
int isValidPeriod(xmlDocPtr doc, xmlNodePtr node)
{
    char *text = nodeText(doc, node);
    if (text == nullptr)
        return 0;
    bool ok = std::strchr(text, 'P') != nullptr && std::strchr(text, 'T') != nullptr
           && std::strpbrk(text, "HMShms") != nullptr && std::strchr(text, '.') == nullptr;
    std::free(text);
    return ok ? 1 : 0;
}

// Goes through the child elements once, in document order, filling one record that the caller owns
// on success. A refusal ends the walk: the helpers get code to report the reason, and the partly
// filled record is released. If the record itself cannot be created, null is returned with code
// untouched.
dak_container_spec *xmlParseCS(xmlDocPtr doc, xmlNodePtr node, int strict, int *code, wub_service_context *ctx)
{
    dak_container_spec *spec = dak_create_containerSpec();
    if (spec == nullptr)
        return nullptr;
    // -1 marks these three as not given, which keeps them distinct from an explicit 0. For umask
    // it also lies outside 1 to 511, so the first Umask element is read.
    spec->umask = -1;
    spec->inactivityPeriod = -1;
    spec->cleanupFinishWaitPeriod = -1;
    // Lives across the whole loop so that separate soft and hard MEMLOCK elements meet in one
    // entry.
    Memlock memlock;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        const char *name = reinterpret_cast<const char *>(n->name);
        if (std::strcmp(name, "ActivityName") == 0) {
            char *text = nodeText(doc, n);
            // The element is tolerated only without text or with the text "NoName". The result is
            // worked out before the text is freed.
            bool allowed = text == nullptr || std::strcmp(text, "NoName") == 0;
            std::free(text);
            if (!allowed) {
                dak_syslog(3, "%s: %s is not allowed in service definition file, please remove it", kFn, name);
                *code = 48;
                goto fail;
            }
        } else if (std::strcmp(name, "Command") == 0) {
            readCommand(doc, n, "command", &spec->command, &spec->stdOutFile, &spec->stdErrFile, nullptr);
        } else if (std::strcmp(name, "PreCommand") == 0) {
            readCommand(doc, n, "preCommand", &spec->preCommand, &spec->preStdOutFile, &spec->preStdErrFile,
                        &spec->preCommandTimeout);
        } else if (std::strcmp(name, "PostCommand") == 0) {
            readCommand(doc, n, "postCommand", &spec->postCommand, &spec->postStdOutFile, &spec->postStdErrFile,
                        &spec->postCommandTimeout);
        } else if (std::strcmp(name, "ExecutionUser") == 0 || std::strcmp(name, "RunAsOSUser") == 0) {
            // Both element names fill the same field, so whichever comes first in the document
            // with a text decides the user.
            firstText(doc, n, &spec->execUser);
        } else if (std::strcmp(name, "JobController") == 0) {
            firstText(doc, n, &spec->jobController);
        } else if (std::strcmp(name, "ControlWaitPeriod") == 0) {
            // An empty element leaves the value the record was created with.
            if (n->children != nullptr)
                spec->controlWaitPeriod = getXMLDur(doc, n, strict);
        } else if (std::strcmp(name, "JobMonitor") == 0) {
            firstText(doc, n, &spec->jobMonitor);
        } else if (std::strcmp(name, "JobMonitorMaxUpdateInterval") == 0) {
            // Depends on document order: the interval counts only if a JobMonitor with text came
            // before it, otherwise it is logged and ignored.
            if (spec->jobMonitor != nullptr) {
                dak_syslog(7, "%s: %s is %s", kFn, "JobMonitor", spec->jobMonitor);
                spec->jobMonitorMaxUpdateInterval = kiv::sd::getXMLInt(doc, n);
            } else {
                dak_syslog(7, "%s: %s is not defined, ignoring %s", kFn, "JobMonitor", name);
            }
        } else if (std::strcmp(name, "DefaultURL") == 0) {
            firstText(doc, n, &spec->defaultURL);
            dak_syslog(7, "%s,cspec->defaultURL is set to %s ", kFn, spec->defaultURL != nullptr ? spec->defaultURL : "");
        } else if (std::strcmp(name, "EnvironmentVariable") == 0) {
            char *envName = attrText(n, "name");
            // A variable without a name is skipped with a warning, even in strict reading, and
            // does not refuse the definition.
            if (envName == nullptr || envName[0] == '\0') {
                dak_syslog(4, "%s: Specify a blank name of EnvironmentVariable", kFn);
                std::free(envName);
                continue;
            }
            char *text = nodeText(doc, n);
            // Without text the entry is the bare name with no equals sign: "LANG" rather than
            // "LANG=C".
            std::string entry = text != nullptr ? std::string(envName) + "=" + text : std::string(envName);
            std::free(envName);
            std::free(text);
            if (!appendEnv(spec, entry)) {
                *code = 2;
                goto fail;
            }
        } else if (std::strcmp(name, "WorkingDirectory") == 0) {
            firstText(doc, n, &spec->workingDir);
        } else if (std::strcmp(name, "Umask") == 0) {
            // A value from 1 to 511 (octal 777) is final. One outside that range, such as 600, is
            // replaced by the next Umask element.
            if (spec->umask < 1 || spec->umask > 511)
                spec->umask = kiv::sd::getXMLInt(doc, n);
        } else if (std::strcmp(name, "Rlimit") == 0) {
            if (readRlimit(doc, n, strict, code, spec, &memlock) < 0)
                goto fail;
        } else if (std::strcmp(name, "CleanupCommand") == 0) {
            firstText(doc, n, &spec->cleanupCommand);
        } else if (std::strcmp(name, "InactivityPeriod") == 0) {
            // The format is checked before conversion and applies in lenient reading as well;
            // strict only reaches getXMLDur.
            if (!isValidPeriod(doc, n)) {
                dak_syslog(3, "%s: Specify a valid inactivity period, which should like PT13S and can't include fraction",
                           kFn);
                *code = 149;
                goto fail;
            }
            spec->inactivityPeriod = getXMLDur(doc, n, strict);
        } else if (std::strcmp(name, "CleanupFinishWaitPeriod") == 0) {
            if (!isValidPeriod(doc, n)) {
                dak_syslog(3,
                           "%s: Specify a valid waiting period for cleanup command finish, which should like PT13S and "
                           "can't include fraction",
                           kFn);
                *code = 150;
                goto fail;
            }
            spec->cleanupFinishWaitPeriod = getXMLDur(doc, n, strict);
        } else if (std::strcmp(name, "Container") == 0) {
            if (readContainer(doc, n, code, spec) < 0)
                goto fail;
        } else if (std::strcmp(name, "Docker") == 0) {
            // A later Docker element replaces the earlier one. The old array is released with its
            // own count, and both fields are reset before parsing, so a failed parse does not
            // leave the record pointing at freed memory when it is released at fail.
            if (spec->docker != nullptr) {
                dak_free_docker(spec->docker, spec->dockerContainerNum);
                spec->docker = nullptr;
                spec->dockerContainerNum = 0;
            }
            int count = 0;
            dak_docker *docker = xmlParseActivityDocker(doc, n, code, &count);
            if (docker == nullptr)
                goto fail;
            // Stored before the check because checkActivityDocker works on the record, and so that
            // a refusal releases the array along with it.
            spec->docker = docker;
            spec->dockerContainerNum = count;
            if (kiv::sd::checkActivityDocker(spec, code) < 0)
                goto fail;
        }
    }
    // Runs after the loop because elements may come in any order; only now are all the fields it
    // may compare filled in.
    if (validContainerSpec(spec, code, ctx) < 0)
        goto fail;
    return spec;
fail:
    dak_free_containerSpec(spec);
    return nullptr;
}

}  // extern "C"
