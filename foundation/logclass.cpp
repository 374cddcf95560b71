/*
 * Holds the settings that decide which debug lines are written: a bit mask built from words, a
 * timing level and a two-level table of registered objects. The table maps a class name to an
 * entry that either passes every object or holds a second table of object names.
 * dak_setdebugobject fills it under the log lock, while match_debug_objclass and debugObjTabFree
 * count on their caller holding that lock. The two variadic functions just hand their arguments to
 * dak_vloggerlog.
 */
#include "foundation/logclass.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/conf.h"
#include "foundation/libsyslog.h"

extern "C" {
int daklogclass = 0;
int daktiminglevel = 0;
}

namespace {

struct ClassWord {
    const char *word;
    int bit;
};

// LC_CONTAINER and LC_ACTIVITY carry the same bit, 0x0100, so either word turns on both.
constexpr ClassWord kClassWords[] = {
    {"LC_TRACE", kiv::daklc::LC_TRACE},
    {"LC_COMM", kiv::daklc::LC_COMM},
    {"LC_AUTH", kiv::daklc::LC_AUTH},
    {"LC_MEM", kiv::daklc::LC_MEM},
    {"LC_SYS", kiv::daklc::LC_SYS},
    {"LC_PERF", kiv::daklc::LC_PERF},
    {"LC_RSRC", kiv::daklc::LC_RSRC},
    {"LC_ALLOC", kiv::daklc::LC_ALLOC},
    {"LC_CONTAINER", kiv::daklc::LC_CONTAINER},
    {"LC_ACTIVITY", kiv::daklc::LC_ACTIVITY},
    {"LC_VUX", kiv::daklc::LC_VUX},
    {"LC_CLIENT", kiv::daklc::LC_CLIENT},
    {"LC_EVENT", kiv::daklc::LC_EVENT},
    {"LC_QUERY", kiv::daklc::LC_QUERY},
    {"LC_RECOVER", kiv::daklc::LC_RECOVER},
    {"LC_CONF", kiv::daklc::LC_CONF},
    {"LC_CIPHER", kiv::daklc::LC_CIPHER},
};
static_assert(sizeof(kClassWords) / sizeof(kClassWords[0]) == 17);

// Indexed by object class minus 1: class 1 is alloc, class 5 is debug_host. The order ties the
// numbers used in matching to the names used in registration.
constexpr const char *kObjClassNames[] = {"alloc", "container", "debug_consumer", "debug_user", "debug_host"};
constexpr int kAllObjects = 0x1;
constexpr int kTableSize = 101;

hash_t *debugObjTab = nullptr;

// The bit of a class word, or -1.
int classBit(const char *word)
{
    for (const auto &c : kClassWords) {
        if (strcmp(c.word, word) == 0)
            return c.bit;
    }
    return -1;
}

}  // namespace

namespace kiv {

const char *objclass_name(int objectClass)
{
    if (objectClass < 1 || objectClass > 5)
        return nullptr;
    return kObjClassNames[objectClass - 1];
}

void debugObjTabFree()
{
    hashfree(debugObjTab, free_debug_objclass);
    // With the pointer cleared, matching finds no table and the next registration builds a new
    // one.
    debugObjTab = nullptr;
}

}  // namespace kiv

extern "C" {

int dak_setlogclass(const char *words)
{
    daklogclass = 0;
    if (words == nullptr)
        return 0;
    char *cursor = const_cast<char *>(words);  // the word reader only reads
    int mask = 0;
    while (const char *w = _getNextWord_(&cursor)) {
        // An unknown word gives -1, which has all bits set, so OR-ing it in would switch on every
        // class. LC_COMM with LC_MEM gives 0x0002 | 0x0008 = 0x000A.
        int bit = classBit(w);
        if (bit > 0)
            mask |= bit;
    }
    daklogclass = mask;
    return daklogclass;
}

int dak_checklogclass(const char *words)
{
    if (words == nullptr)
        return 0;
    char *cursor = const_cast<char *>(words);
    while (const char *w = _getNextWord_(&cursor)) {
        if (classBit(w) < 0)
            return -1;
    }
    return 0;
}

int dak_settiminglevel(int level)
{
    daktiminglevel = level > 0 ? level : 0;
    return daktiminglevel;
}

int dak_setdebugobject(int count, debug_object_t *items)
{
    if (count < 1 || items == nullptr)
        return -1;
    int rc = 0;
    kiv::logLock();
    if (debugObjTab == nullptr)
        debugObjTab = hashmake(kTableSize);
    if (debugObjTab == nullptr)
        rc = -1;
    // The loop stops at the first failure, but items registered before it stay registered although
    // the call returns -1.
    for (int i = 0; rc == 0 && i < count; i++) {
        const char *cls = items[i].objectClass;
        const char *obj = items[i].objectName;
        if (cls == nullptr || obj == nullptr)
            continue;
        auto *e = static_cast<debug_objclass_t *>(hashlookup(debugObjTab, cls));
        if (e == nullptr) {
            e = static_cast<debug_objclass_t *>(calloc(1, sizeof(debug_objclass_t)));
            if (e == nullptr) {
                rc = -1;
                break;
            }
            hashinstall(debugObjTab, cls, e);
        }
        // Once every object of the class passes, single names add nothing and are not stored.
        if (e->flags & kAllObjects)
            continue;
        if (strcmp(obj, "all") == 0) {
            e->flags |= kAllObjects;
            continue;
        }
        if (e->names == nullptr)
            e->names = hashmake(kTableSize);
        // A repeated request ends here, before another copy of the name is made.
        if (hashlookup(e->names, obj) != nullptr)
            continue;
        char *copy = strdup(obj);
        if (copy == nullptr) {
            rc = -1;
            break;
        }
        hashinstall(e->names, obj, copy);
    }
    kiv::logUnlock();
    return rc;
}

int match_debug_objclass(int objectClass, const char *objectName)
{
    // Class 0 passes even when nothing has been registered.
    if (objectClass == 0)
        return 1;
    const char *cls = kiv::objclass_name(objectClass);
    if (cls == nullptr || objectName == nullptr || debugObjTab == nullptr)
        return 0;
    auto *e = static_cast<debug_objclass_t *>(hashlookup(debugObjTab, cls));
    if (e == nullptr)
        return 0;
    // A line tagged "all" matches as soon as its class has an entry, even if only single names
    // were registered. With just alloc and a1 registered, class 1 passes a1 and all but not b2,
    // and class 2 passes nothing.
    if ((e->flags & kAllObjects) || strcmp(objectName, "all") == 0)
        return 1;
    return e->names != nullptr && hashlookup(e->names, objectName) != nullptr ? 1 : 0;
}

void free_debug_objclass(void *entry)
{
    auto *e = static_cast<debug_objclass_t *>(entry);
    if (e == nullptr)
        return;
    hashfree(e->names, nullptr);  // the name copies are plain strings
    free(e);
}

int dak_loggerlog(int level, int objectClass, const char *objectName, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dak_vloggerlog(level, objectClass, objectName, fmt, ap);
    va_end(ap);
    // The level is returned whether or not the line was written.
    return level;
}

int dak_systrace(int objectClass, const char *objectName, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dak_vloggerlog(8, objectClass, objectName, fmt, ap);
    va_end(ap);
    return objectClass;
}

}  // extern "C"
