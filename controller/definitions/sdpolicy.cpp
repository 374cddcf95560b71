// The control policy: start type, restarts, host-blocking exit values, fail-over
// timing, dependencies and fencing definitions.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "controller/wubkit.h"
#include "controller/wubproto.h"
#include "foundation/libsyslog.h"
#include "foundation/textsplit.h"

using kiv::sd::attrText;
using kiv::sd::isElement;
using kiv::sd::nodeText;

namespace {

constexpr const char kFn[] = "xmlParsePolicy()";
// stateByName tries the numbers 0 to 8. A state added to servicestate2str beyond that range is
// refused in satisfy and keep until this count grows.
constexpr int kStateCount = 9;

int stateByName(const std::string &upper)
{
    for (int s = 0; s < kStateCount; s++)
        if (upper == servicestate2str(s))
            return s;
    return -1;
}

// A comma-separated list of state names, each piece upper-cased and matched
// exactly (blanks are not trimmed). An absent or empty text keeps the defaults.
// 0, or -1 with the bad piece logged.
int parseStates(const char *text, std::vector<int> *states)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    std::vector<std::string> pieces = kiv::splitNonEmpty(text, ',');
    for (std::string &piece : pieces)
        for (char &c : piece)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (pieces.empty())
        pieces.emplace_back(text);  // only commas: looked up whole, and refused
    // Collected apart from *states, so a bad piece leaves the caller's defaults unchanged.
    // Repeated names are kept as repeated entries.
    std::vector<int> out;
    for (const std::string &piece : pieces) {
        int s = stateByName(piece);
        if (s < 0) {
            dak_syslog(3, "xmlParsePolicy(): state %s is not valid service state", piece.c_str());
            return -1;
        }
        out.push_back(s);
    }
    *states = out;
    return 0;
}

// Asks for at least one element, because malloc(0) may return null and would look like a failed
// allocation. The caller owns the array.
int *intArray(const std::vector<int> &v)
{
    auto *a = static_cast<int *>(std::malloc(sizeof(int) * (v.empty() ? 1 : v.size())));
    if (a != nullptr)
        for (size_t i = 0; i < v.size(); i++)
            a[i] = v[i];
    return a;
}

// Adds one Dependency element to the policy. On -1 code is set and the policy is still consistent,
// so xmlParsePolicy can free it along with the entries added before.
int parseDependency(xmlDocPtr doc, xmlNodePtr n, wub_service_policy *policy, int *code)
{
    // All Dependency elements of a policy share this one record, made when the first is read.
    if (policy->dependency == nullptr) {
        policy->dependency = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
        if (policy->dependency == nullptr) {
            *code = 2;
            return -1;
        }
    }
    wub_service_dependency *dep = policy->dependency;
    char *type = attrText(n, "type");
    bool onStart = type != nullptr && std::strcmp(type, "OnStart") == 0;
    bool conditional = type != nullptr && std::strcmp(type, "conditional") == 0;
    std::free(type);
    if (!onStart && !conditional) {
        dak_syslog(3, "%s: Specify a wrong Dependency type, refused. It should be either %s or %s", kFn, "OnStart",
                   "conditional");
        *code = 45;
        return -1;
    }
    // The type of the first stored entry binds the rest: an OnStart entry followed by a
    // conditional one ends here with code 64.
    if ((onStart && dep->conditionalCount > 0) || (conditional && dep->onStartCount > 0)) {
        dak_syslog(3,
                   "%s: Only one type of dependency is allowed in the same service definition. It should be "
                   "either %s or %s, not both",
                   kFn, "OnStart", "conditional");
        *code = 64;
        return -1;
    }
    // The name is owned here until a list takes it over, so each refusal below has to release it.
    char *name = getXMLStr(doc, n);
    if (name == nullptr) {
        dak_syslog(3, "    %s: Specify a blank Dependency service name, refused", kFn);
        *code = 46;
        return -1;
    }
    if (onStart) {
        // After a successful append the list owns the name; only a failed one leaves it to be
        // freed here.
        if (!kiv::wub::appendPointer(&dep->onStartCount, &dep->onStart, name)) {
            std::free(name);
            *code = 2;
            return -1;
        }
        return 0;
    }
    for (int i = 0; i < dep->conditionalCount; i++)
        if (std::strcmp(dep->conditional[i].name, name) == 0) {
            dak_syslog(3, "%s: Dependency on same service <%s> is already defined", kFn, name);
            std::free(name);
            *code = 65;
            return -1;
        }
    wub_service_depCondSrc cond{};
    cond.name = name;
    // Whether the name is a group is settled once, at reading time, from the service groups known
    // at that moment.
    cond.isServiceGroup = getServiceGroup(name) != nullptr ? 1 : 0;
    // Defaults for absent or empty attributes, as the state numbers servicestate2str takes.
    // parseStates replaces a whole list, it does not add to it.
    std::vector<int> satisfy{3};
    std::vector<int> keep{8, 3};
    char *text = attrText(n, "satisfy");
    int rc = parseStates(text, &satisfy);
    std::free(text);
    if (rc < 0) {
        std::free(name);
        *code = 79;
        return -1;
    }
    text = attrText(n, "keep");
    rc = parseStates(text, &keep);
    std::free(text);
    if (rc < 0) {
        std::free(name);
        *code = 80;
        return -1;
    }
    // An absent or empty autoStart counts as true. Otherwise the text is upper-cased, so "False"
    // and "false" both switch it off, and anything but the two words is refused with code 63.
    cond.autoStart = 1;
    text = attrText(n, "autoStart");
    if (text != nullptr && text[0] != '\0') {
        for (char *p = text; *p != '\0'; p++)
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (std::strcmp(text, "FALSE") == 0) {
            cond.autoStart = 0;
        } else if (std::strcmp(text, "TRUE") != 0) {
            dak_syslog(7, "%s: autoStart is %s", kFn, text);
            std::free(text);
            std::free(name);
            *code = 63;
            return -1;
        }
    }
    std::free(text);
    cond.satisfyCount = static_cast<int>(satisfy.size());
    cond.satisfy = intArray(satisfy);
    cond.keepCount = static_cast<int>(keep.size());
    cond.keep = intArray(keep);
    auto *grown = static_cast<wub_service_depCondSrc *>(
        std::realloc(dep->conditional, sizeof(wub_service_depCondSrc) * (dep->conditionalCount + 1)));
    // All three allocations are checked together, after the fact, so one cleanup path covers any
    // mix of failures.
    if (cond.satisfy == nullptr || cond.keep == nullptr || grown == nullptr) {
        // A successful realloc has already released the old block, so the new pointer must be
        // stored even though the entry is given up. The count stays, and the entries before remain
        // valid.
        if (grown != nullptr)
            dep->conditional = grown;
        // The entry is not in the list yet, so freeing the policy would not reach it.
        kiv::clearDepCondSrc(&cond);
        *code = 2;
        return -1;
    }
    // A shallow copy: the name and both state arrays now belong to the list, and cond must not be
    // cleared any more.
    grown[dep->conditionalCount++] = cond;
    dep->conditional = grown;
    return 0;
}

}  // namespace

extern "C" {

// Keeps distinct values in the order they arrive and ignores a repeated one. There is no return
// value: after a failed allocation *values is null and *count 0.
void insertExitValue(int value, int *count, int **values)
{
    if (*values == nullptr) {
        *values = static_cast<int *>(std::calloc(64, sizeof(int)));
        *count = 0;
        if (*values == nullptr)
            return;
    }
    for (int i = 0; i < *count; i++)
        if ((*values)[i] == value)
            return;
    (*values)[(*count)++] = value;
    // 64 slots at first, then one more after each value, so that one free slot
    // always follows the last value.
    if (*count >= 64) {
        // Storing the 64th value makes the count 64, and the block grows to 65 ints, so index 64
        // is ready for the next call.
        auto *grown = static_cast<int *>(std::realloc(*values, sizeof(int) * (*count + 1)));
        if (grown == nullptr) {
            // A failed realloc leaves the old block allocated, so it is freed here. The values
            // collected so far are dropped with it.
            std::free(*values);
            *values = nullptr;
            *count = 0;
            return;
        }
        *values = grown;
    }
}

// Fills a list of non-zero exit values from the ExitValue children. A list that already has
// entries is left alone, so a second BlockHostExitValues element in a policy has no effect once
// the first gave a value.
int xmlParseExitvalue(xmlDocPtr doc, xmlNodePtr node, int *count, int **values, int strict, int *code)
{
    if (*count != 0)
        return 0;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (!isElement(n, "ExitValue"))
            continue;
        char *text = nodeText(doc, n);
        bool ok = false;
        int v = 0;
        if (text != nullptr) {
            char *end = nullptr;
            // Conversions set errno on overflow but do not clear it on success. Without this reset
            // an earlier ERANGE would make a good value look out of range.
            errno = 0;
            v = wub_strtoI32(text, &end, 0);
            // A text without digits converts to 0, which is refused as well.
            ok = errno != ERANGE && v != 0;
        }
        std::free(text);
        if (ok) {
            insertExitValue(v, count, values);
            continue;
        }
        // With strict, one bad value discards the whole list, including good values before it, and
        // sets code 51. Without strict only the bad value is skipped.
        if (strict) {
            dak_syslog(3, "xmlParseExitvalue(): Invalid ExitValue, refused");
            std::free(*values);
            *values = nullptr;
            *count = 0;
            *code = 51;
            return -1;
        }
    }
    // Having no usable value is not an error: the result is 0 with a null list and a zero count.
    if (*count == 0) {
        dak_syslog(6, "xmlParseExitvalue(): No correct ExitValue line defined");
        std::free(*values);
        *values = nullptr;
    }
    return 0;
}

// Builds one fencing definition, which the caller owns. On null the partly built record has been
// freed.
wub_service_fencing_def *xmlParseServiceFailoverFencing(xmlDocPtr doc, xmlNodePtr node, int strict, int *code,
                                                        wub_service_context *ctx)
{
    static const char fn[] = "xmlParseServiceFailoverFencing()";
    auto *def = static_cast<wub_service_fencing_def *>(std::calloc(1, sizeof(wub_service_fencing_def)));
    if (def == nullptr) {
        *code = 2;
        return nullptr;
    }
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (isElement(n, "Attribute")) {
            char *name = attrText(n, "name");
            char *type = attrText(n, "type");
            char *text = nodeText(doc, n);
            int c = 0;
            // The strict checks run in the order name, type, text, and the first that fails
            // decides the code: 39, 40 or 86. Without strict none applies, and an Attribute
            // without text means "all".
            if (strict && (name == nullptr || std::strcmp(name, "hostType") != 0)) {
                dak_syslog(3, "%s: No or invalid name, refused. It should be <%s>", fn, "hostType");
                c = 39;
            } else if (strict && (type == nullptr || std::strcmp(type, "xsd:string") != 0)) {
                dak_syslog(3, "%s: No or invalid type, refused. It should be <%s>", fn, "xsd:string");
                c = 40;
            } else if (strict && text == nullptr) {
                dak_syslog(3, "%s: Undefined Attribute of ServiceFailoverFencing, refused", fn);
                c = 86;
            } else {
                // A later Attribute replaces the host type of an earlier one, so the old text is
                // freed first.
                std::free(def->hostType);
                def->hostType = text != nullptr ? text : strdup("all");
                // The record now owns the text; clearing the pointer keeps the shared free below
                // from releasing it.
                text = nullptr;
            }
            std::free(name);
            std::free(type);
            std::free(text);
            if (c != 0) {
                *code = c;
                wub_free_serviceFencingDef(def);
                return nullptr;
            }
        } else if (isElement(n, "ActivitySpecification") && def->activity == nullptr) {
            // Only the first ActivitySpecification is read. No code is set here on failure, so the
            // caller sees what xmlParseCS reported.
            def->activity = xmlParseCS(doc, n, strict, code, ctx);
            if (def->activity == nullptr) {
                wub_free_serviceFencingDef(def);
                return nullptr;
            }
        }
    }
    return def;
}

// Reads the policy's child elements in whatever order they come, then validates the whole. The
// caller owns the result; on null everything read so far has been freed.
wub_service_policy *xmlParsePolicy(xmlDocPtr doc, xmlNodePtr node, int strict, int *code, wub_service_context *ctx)
{
    auto *policy = static_cast<wub_service_policy *>(std::calloc(1, sizeof(wub_service_policy)));
    if (policy == nullptr) {
        *code = 2;
        return nullptr;
    }
    // The -1 marks a setting as not given, which the zero from calloc could not do: a MaxRestarts
    // of 0 is accepted as a real value.
    policy->MaxRestarts = -1;
    policy->HeartbeatInterval = -1;
    policy->MaxMissedHeartbeats = -1;
    policy->HostFailoverInterval = -1;
    policy->ServiceFailoverFencingrWaitPeriod = -1;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        const char *name = reinterpret_cast<const char *>(n->name);
        if (std::strcmp(name, "StartType") == 0) {
            policy->StartType = getXMLEnum(doc, n, StartType);
        } else if (std::strcmp(name, "MaxRestarts") == 0) {
            policy->MaxRestarts = kiv::sd::getXMLInt(doc, n);
            // Without strict a negative number is stored as it is and reading goes on.
            if (strict && policy->MaxRestarts < 0) {
                dak_syslog(3, "%s: Invalid %s, refused", kFn, name);
                *code = 47;
                goto fail;
            }
        } else if (std::strcmp(name, "BlockHostExitValues") == 0) {
            if (xmlParseExitvalue(doc, n, &policy->blockHostExitValueCount, &policy->BlockHostExitValues, strict,
                                  code)
                < 0)
                goto fail;
        } else if (std::strcmp(name, "HostFailoverInterval") == 0) {
            policy->HostFailoverInterval = getXMLDur(doc, n, strict);
        } else if (std::strcmp(name, "HeartbeatInterval") == 0 || std::strcmp(name, "MaxMissedHeartbeats") == 0) {
            // Both elements are accepted but only logged, so their fields keep the -1 set above.
            dak_syslog(3, "%s: Parameter %s are being ignored.", kFn, name);
        } else if (std::strcmp(name, "Dependency") == 0) {
            if (parseDependency(doc, n, policy, code) < 0)
                goto fail;
        } else if (std::strcmp(name, "ServiceFailoverFencing") == 0) {
            wub_service_fencing_def *def = xmlParseServiceFailoverFencing(doc, n, strict, code, ctx);
            if (def == nullptr)
                goto fail;
            // The policy owns the definition only once it is appended; before that, freeing the
            // policy would not release it.
            if (!kiv::wub::appendPointer(&policy->fencingCount, &policy->ServiceFailoverFencing, def)) {
                wub_free_serviceFencingDef(def);
                *code = 2;
                goto fail;
            }
        } else if (std::strcmp(name, "ServiceFailoverFencingrWaitPeriod") == 0) {
            policy->ServiceFailoverFencingrWaitPeriod = getXMLDur(doc, n, strict);
        }
    }
    // Runs after the loop because it needs the complete policy; elements may come in any order.
    if (validateControlPolicy(policy, code, ctx) < 0)
        goto fail;
    return policy;
// Each failure after the allocation ends here. Since calloc zeroed the record, pointers not yet
// filled are null when it is freed.
fail:
    wub_free_servicePolicy(policy);
    return nullptr;
}

}  // extern "C"
