// The resource table of the library's shared information record: built with the
// built-in resources, extended by the Resource and newindex sections of the shared
// configuration file, and by the built-in extended resources a site predefines.
// Library-internal: the cluster file readers use these, no program does.
#pragma once

#include <cstdio>

#include "baselib/confsect.h"
#include "baselib/zov/zovrec.h"

namespace kiv::shared {

// Flag bits of a resItem.
inline constexpr int kResBuiltIn = 0x1;
inline constexpr int kResDynamic = 0x2;
inline constexpr int kResGlobal = 0x4;
inline constexpr int kResShared = 0x8;
inline constexpr int kResRelease = 0x40;
inline constexpr int kResNotConsumable = 0x100;

struct ResRow {
    const char *name;
    const char *description;
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// The 23 built-in resources; the first 11 are the built-in load indices.
inline constexpr int kBuiltInResCount = 23;
extern const ResRow builtInRes[kBuiltInResCount];

// The built-in extended resources (a null name ends each table) and, row for row, where
// each is mapped by default and whether the site predefines it.
struct ExtResMap {
    const char *name;
    const char *location;  // null when the resource has no default location
    int configured;
};
extern const ResRow builtInExtRes[];
extern ExtResMap builtInMap[];

// Next line of a section body: comment lines dropped, comments cut, continuation lines
// joined, "#include" lines refused; null at the end of the file.
char *bodyLine(FILE *file, int *lineNum, const char *fileName, int isIncluded);

// A new table of the built-in resources in sharedInfo (an older one is not released):
// 0, or -1 when memory runs out.
int initResTable();
// The Resource section: 1 when read up to its End line or the end of the file, 0 when
// it was empty, horizontal, had a refused key line or memory ran out.
int do_Resources(FILE *file, int *lineNum, const char *fileName, int isIncluded);
// The newindex section, vertical or horizontal: 1 when read, 0 when not.
int do_Index(FILE *file, int *lineNum, const char *fileName, int isIncluded);
// Stores the index named by the NAME, INTERVAL, INCREASING and DESCRIPTION values of
// the table (then released): 1, or 0 when refused.
int setIndex(sectionKey *keys, const char *fileName, int lineNum);
// Releases the value of every key with a position; returns the table.
sectionKey *freeKeyList(sectionKey *keys);
// 0 Boolean, 1 Numeric, 2 String (any case), 4 for "!", else -1.
int validType(const char *word);
// The slot after the last entry, the table doubled when full; null after logging when
// it cannot grow.
resItem *nextResSlot(const char *caller);

// Marks the rows named in KIV_PREDEFINED_RESOURCES as configured.
void vq_initPredefinedExtRes();
// 1 when the name (exact) is a configured built-in extended resource; the first call
// applies KIV_PREDEFINED_RESOURCES.
int vq_isBuiltInExtRes(const char *name);
// Appends every configured built-in extended resource that the table lacks; 1.
int vq_addBuiltInExtRes();

}  // namespace kiv::shared
