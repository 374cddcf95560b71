// Switches that narrow or widen the daemon log's debug output: the log classes (a
// bit mask of debug topics that code tests before writing detailed lines), the timing
// level, and the debug objects (object-tagged lines reach the log only when their
// object is registered).
#pragma once

#include "foundation/hash.h"

// Bits of daklogclass. These are the daemon log's own classes, not the base
// library's (whose bits have other values).
namespace kiv::daklc {
inline constexpr int LC_TRACE = 0x0001;
inline constexpr int LC_COMM = 0x0002;
inline constexpr int LC_AUTH = 0x0004;
inline constexpr int LC_MEM = 0x0008;
inline constexpr int LC_SYS = 0x0010;
inline constexpr int LC_PERF = 0x0020;
inline constexpr int LC_RSRC = 0x0040;
inline constexpr int LC_ALLOC = 0x0080;
inline constexpr int LC_CONTAINER = 0x0100;
inline constexpr int LC_ACTIVITY = 0x0100;
inline constexpr int LC_VUX = 0x0200;
inline constexpr int LC_CLIENT = 0x0400;
inline constexpr int LC_EVENT = 0x0800;
inline constexpr int LC_QUERY = 0x1000;
inline constexpr int LC_RECOVER = 0x2000;
inline constexpr int LC_CONF = 0x4000;
inline constexpr int LC_CIPHER = 0x8000;
}  // namespace kiv::daklc

extern "C" {

// Set at start-up, read by any thread without a lock.
extern int daklogclass;
extern int daktiminglevel;

// One debug-object class: with bit 0 of flags every object passes, else those named
// in names (a table of name copies, or null).
typedef struct debug_objclass_t {
    int flags;
    hash_t *names;
} debug_objclass_t;

// One registration request: a class name ("alloc", "container", "debug_consumer",
// "debug_user", "debug_host") and an object name ("all" for every object).
typedef struct debug_object_t {
    char *objectClass;
    char *objectName;
} debug_object_t;

// Sets daklogclass from a blank-separated list of class words (exact case; unknown
// words ignored) and returns it; a missing list gives 0.
int dak_setlogclass(const char *words);
// 0 when every word of the list is a class word, -1 at the first that is not.
int dak_checklogclass(const char *words);
// Sets daktiminglevel (never below 0) and returns it.
int dak_settiminglevel(int level);

// Registers count requests (skipping those missing a name). Registrations last until
// the log is closed. 0, or -1 for a count below 1, no items, or no memory.
int dak_setdebugobject(int count, debug_object_t *items);
// 1 when a line tagged (objectClass, objectName) is to be written: class 0 always,
// classes 1 to 5 when registered. The caller holds the log lock.
int match_debug_objclass(int objectClass, const char *objectName);
void free_debug_objclass(void *entry);

// Object-tagged log lines: threshold first, then the object, then formatting.
// dak_loggerlog returns level, dak_systrace (level 8) returns objectClass.
int dak_loggerlog(int level, int objectClass, const char *objectName, const char *fmt, ...);
int dak_systrace(int objectClass, const char *objectName, const char *fmt, ...);

}  // extern "C"

namespace kiv {
// Name of an object class 1 to 5; null for any other.
const char *objclass_name(int objectClass);
// Frees the debug-object table with every entry; the caller holds the log lock.
void debugObjTabFree();
}  // namespace kiv
