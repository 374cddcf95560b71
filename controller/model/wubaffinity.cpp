// Requirement texts sent with allocation requests: affinity sections from a service's
// affinity wishes and the slot-consumption section, and the check of hard affinity
// on a host. Results live in static buffers (main thread only).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "controller/model/wubservice.h"
#include "controller/wubname.h"
#include "foundation/libsyslog.h"

namespace {

// A null text counts as empty, so the optional separator, prefix and suffix arguments can be
// measured without a check at each use.
size_t len(const char *t)
{
    return t != nullptr ? std::strlen(t) : 0;
}

// Names go between quotes into a text that the master parses: a name that is no
// legal service name (legal names hold no quote or parenthesis) is left out.
bool legal(const char *name)
{
    if (isLegalServiceName(name))
        return true;
    dak_syslog(4, "%s: affinity target <%s> is not a legal service name, ignored", "expandAffinityTarget()",
               name != nullptr ? name : "");
    return false;
}

// Calls fn for every name a target stands for: the members of a group in list
// order, else the name itself; illegal names are skipped.
template <class Fn>
void eachName(const char *target, Fn fn)
{
    // The group lookup comes first, so a group hides a service of the same name. Members are taken
    // as plain names, so a group named inside a group is not expanded in turn.
    if (wub_srvgrp_t *g = getServiceGroup(target)) {
        if (g->ServiceList == nullptr)
            return;
        list_t *l = g->ServiceList;
        // The list is circular and its head is the end mark: it is only compared, never read as a
        // member.
        for (auto *m = reinterpret_cast<wub_service_name_t *>(l->forw);
             m != reinterpret_cast<wub_service_name_t *>(l); m = m->forw)
            if (m->name != nullptr && legal(m->name))
                fn(m->name);
        return;
    }
    if (legal(target))
        fn(target);
}

// A target is used when it is a group or a legal service name.
bool usable(const char *target)
{
    // The null test comes first because legal() would log a null target as an illegal name.
    return target != nullptr && (getServiceGroup(target) != nullptr || legal(target));
}

template <class Fn>
void eachTarget(link_t *q, Fn fn)
{
    if (q == nullptr)
        return;
    // The queue's first node is only a head, so the walk begins at the one after it.
    for (link_t *node = q->next; node != nullptr; node = node->next)
        if (usable(static_cast<const char *>(node->ptr)))
            fn(static_cast<const char *>(node->ptr));
}

char *dupText(const std::string &t)
{
    return strdup(t.c_str());
}

char *affinityText;   // result of resreqWithAffinity
char *consumeText;    // result of resreqWithConsume

}  // namespace

extern "C" {

// Gives an upper bound without the terminator. A group pays one separator per member, the last
// included: members a and bb with quotes and a blank give 4 + 5 = 9, while the text 'a' 'bb' has 8
// characters.
int expandAffinityTargetSize(const char *name, const char *sep, const char *prefix, const char *suffix)
{
    if (name == nullptr)
        return 0;
    bool group = getServiceGroup(name) != nullptr;
    size_t size = 0;
    eachName(name, [&](const char *n) {
        size += len(n) + len(prefix) + len(suffix) + (group ? len(sep) : 0);
    });
    return static_cast<int>(size);
}

// The result is one static buffer that grows and never shrinks. The next call overwrites it, so
// callers append it to their own string at once. A null name gives an empty text.
const char *expandAffinityTarget(const char *name, const char *sep, const char *prefix, const char *suffix)
{
    static char *buf = nullptr;
    static size_t cap = 0;
    std::string t;
    if (name != nullptr)
        eachName(name, [&](const char *n) {
            if (!t.empty())
                t += sep != nullptr ? sep : "";
            t += prefix != nullptr ? prefix : "";
            t += n;
            t += suffix != nullptr ? suffix : "";
        });
    if (t.size() + 1 > cap) {
        char *grown = static_cast<char *>(std::realloc(buf, t.size() + 1));
        // The old buffer and its size stay valid when growing fails, so later calls can still use
        // them.
        if (grown == nullptr)
            return nullptr;
        buf = grown;
        cap = t.size() + 1;
    }
    std::memcpy(buf, t.c_str(), t.size() + 1);
    return buf;
}

// Targets a and a group of b and c give samehost('a' 'b' 'c'). The caller frees the result; null
// means that no target was usable and the clause must be left out.
char *affinityToClause(const char *keyword, const char *closing, link_t *targets)
{
    if (targets == nullptr || targets->count == 0)
        return nullptr;
    std::string t;
    bool any = false;
    eachTarget(targets, [&](const char *target) {
        // The keyword goes before the first target and a blank before each later one. A flag tells
        // them apart because the text may still be empty after a null keyword.
        t += any ? " " : (keyword != nullptr ? keyword : "");
        any = true;
        const char *e = expandAffinityTarget(target, " ", "'", "'");
        t += e != nullptr ? e : "";
    });
    if (!any)
        return nullptr;
    t += closing != nullptr ? closing : "";
    return dupText(t);
}

// Preferred a and b with avoided c give order('@a'+'@b'-'@c'). The caller frees the result, which
// is null when neither list has a usable target.
char *affinityToOrder(link_t *preferred, link_t *avoided)
{
    std::string t;
    eachTarget(preferred, [&](const char *target) {
        t += t.empty() ? "order(" : "+";
        const char *e = expandAffinityTarget(target, "+", "'@", "'");
        t += e != nullptr ? e : "";
    });
    eachTarget(avoided, [&](const char *target) {
        // With nothing preferred the expression starts from 0, so that the minus has a left
        // operand: order(0-'@c'). Group members are joined by minus as well, so each one is
        // subtracted.
        t += t.empty() ? "order(0-" : "-";
        const char *e = expandAffinityTarget(target, "-", "'@", "'");
        t += e != nullptr ? e : "";
    });
    if (t.empty())
        return nullptr;
    t += ")";
    return dupText(t);
}

// The result is either the service's own requirement text or the static buffer. The caller must
// not free it, and a later call may free the buffer.
const char *resreqWithAffinity(wub_service_t *s)
{
    if (s == nullptr)
        return nullptr;
    char *same = affinityToClause("samehost(", ")", s->affinityHard);
    char *diff = affinityToClause("diffhost(", ")", s->antiAffinityHard);
    char *order = affinityToOrder(s->affinitySoft, s->antiAffinitySoft);
    const char *base = s->context != nullptr && s->context->AllocationSpecification != nullptr
        ? s->context->AllocationSpecification->resourceRequirement
        : nullptr;
    if (same == nullptr && diff == nullptr && order == nullptr)
        return base;
    std::string t;
    // The order section stands directly before the base text, while the host clauses follow after
    // blanks, as in order('@a')BASE samehost('b') diffhost('c').
    if (order != nullptr)
        t += order;
    if (base != nullptr)
        t += base;
    for (char *part : {same, diff})
        if (part != nullptr) {
            if (!t.empty())
                t += " ";
            t += part;
        }
    std::free(same);
    std::free(diff);
    std::free(order);
    std::free(affinityText);
    affinityText = dupText(t);
    return affinityText;
}

// A wanted count above 1 is written into the text; otherwise a count found in the text is handed
// back through slots. Null means there is no usable slot section.
const char *resreqWithConsume(const char *resreq, int *slots)
{
    static const char key[] = "consume(slot=";
    // The earlier result is freed before resreq is read, so resreq must not point to it.
    std::free(consumeText);
    consumeText = nullptr;
    std::string t = resreq != nullptr ? resreq : "";
    int want = slots != nullptr ? *slots : 0;
    if (t.empty() && want > 1) {
        consumeText = dupText("consume(slot=" + std::to_string(want) + ")");
        return consumeText;
    }
    size_t at = t.find(key);
    if (at == std::string::npos) {
        if (want <= 1)
            return nullptr;
        consumeText = dupText(t + "consume(slot=" + std::to_string(want) + ")");
        return consumeText;
    }
    // sizeof counts the terminator, hence the minus 1: the number starts 13 characters after the
    // key does.
    size_t from = at + sizeof key - 1;
    size_t close = t.find(')', from);
    if (close == std::string::npos)
        return nullptr;
    if (want > 1) {
        // Only the digits are exchanged: with 4 wanted, consume(slot=2) becomes consume(slot=4)
        // and the rest of the text stays.
        t.replace(from, close - from, std::to_string(want));
    } else {
        int value = std::atoi(t.substr(from, close - from).c_str());
        if (slots != nullptr)
            *slots = value;
        if (value <= 0)
            return nullptr;
    }
    consumeText = dupText(t);
    return consumeText;
}

// Only a second ratio part of 2 or more adds slot consumption; otherwise the affinity text goes
// out unchanged.
const char *resreqForService(wub_service_t *s)
{
    const char *text = resreqWithAffinity(s);
    if (s == nullptr || s->isMD == 1 || s->context == nullptr)
        return text;
    int a = 1, b = 1;
    parseRatio(s->context->InstanceToSlotRatio, &a, &b);
    if (b >= 2)
        return resreqWithConsume(text, &b);
    return text;
}

// Returns 1 when the wish is met. An unknown service or a null host counts as not present, which
// fails affinity (0) and meets anti-affinity (1).
int checkAffinity(const char *name, const char *host, int anti)
{
    wub_service_t *s = getService(name);
    if (s != nullptr && host != nullptr && s->siList != nullptr) {
        list_t *l = s->siList;
        for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw);
             si != reinterpret_cast<wub_serviceInstance_t *>(l); si = si->forw) {
            const dak_container_t *c = si->container != nullptr ? si->container->container : nullptr;
            // Only an instance whose container is starting or running occupies the host; host
            // names are compared without regard to case.
            if (si->host != nullptr && strcasecmp(si->host, host) == 0 && c != nullptr
                && (c->state == DAK_CONTAINER_START || c->state == DAK_CONTAINER_RUN))
                return anti ? 0 : 1;
        }
    }
    return anti ? 1 : 0;
}

// For a group, affinity needs every member on the host and anti-affinity needs none there. The
// first broken wish ends the search, and a service without wishes passes.
int checkServiceAffinity(wub_serviceInstance_t *si)
{
    if (si == nullptr || si->service == nullptr)
        return 0;
    bool ok = true;
    auto check = [&](link_t *q, int anti) {
        if (q == nullptr)
            return;
        for (link_t *node = q->next; node != nullptr && ok; node = node->next)
            eachName(static_cast<const char *>(node->ptr), [&](const char *n) {
                if (ok && checkAffinity(n, si->host, anti) != 1)
                    ok = false;
            });
    };
    check(si->service->affinityHard, 0);
    check(si->service->antiAffinityHard, 1);
    return ok ? 1 : 0;
}

}  // extern "C"
