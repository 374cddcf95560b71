// The shared configuration file and the records it fills: what every cluster of a site
// has in common (host types, host models with CPU factors and architectures, the
// resource table with its load indices) in the library's one vqInfo record, and the
// list of clusters in sConf, which points to that record.
//
// The records are process-wide and unlocked: one thread at a time reads the file, and
// nobody reads the records meanwhile. Each vq_readshared empties and refills them, so a
// caller that keeps anything copies it first; the caller never releases them.
#pragma once

#include <cstdio>

#include "baselib/zov/zovrec.h"

extern "C" {

typedef struct sharedFileInfo {
    vqInfo *info;         // always the library's own record
    int nClusters;
    char **clusterNames;  // owned texts, in file order, no two equal
    char **servers;       // owned texts, the SERVERS value of each cluster as written
} sharedFileInfo;

// Null until the first vq_readshared.
extern sharedFileInfo *sConf;
// Capacity of the resource table: 1000 when built, doubled whenever it fills.
extern int sizeofRes;

// Index of the first resource of that name (exact comparison) in the library's table,
// or -1 (also for a null name).
int resNameDefined(const char *name);

// Reads the shared configuration file: sConf, or null with vqerrno 80 (null name, file
// not opened) or 23 (no memory). Missing sections are logged, never fatal.
sharedFileInfo *vq_readshared(const char *fileName);
// Reads an included file in place of its "#include" line (the including file's name
// and line are shown in messages), setting the section flags it reads successfully.
// A file that cannot be opened or that leaves a section open is not used.
void vq_readIncludeshared(const char *parentFile, int lineNum, const char *path,
                          int *hasHostModel, int *hasResource, int *hasCluster,
                          int *hasHostType);

}

namespace kiv {

// The library's shared information record, filled by vq_readshared.
extern vqInfo sharedInfo;

namespace shared {

// The section flags of one read: set by a section read successfully.
struct SectionFlags {
    int hostModel = 0;
    int resource = 0;
    int cluster = 0;
    int hostType = 0;
};

// The characters no type, model, resource or index name may hold, in one text.
inline constexpr char kIllegalChars[] = ",.!-=+*/[]@:&|{}'`\"";
bool hasIllegalChar(const char *name);

// The section readers: each is called after its Begin line and reads through the End
// line; 1 when the section was read, 0 when it was empty, refused or ended early (as
// each one's rules say).
int do_HostTypes(FILE *file, int *lineNum, const char *fileName, int isIncluded);
int do_HostModels(FILE *file, int *lineNum, const char *fileName, int isIncluded);
int do_Clusters(FILE *file, int *lineNum, const char *fileName, int isIncluded);
// 1 when added, 0 when refused (logged).
int addHostType(const char *type, const char *fileName, int lineNum);
int addHostModel(const char *model, const char *arch, float cpuFactor, const char *fileName,
                 int lineNum);
// The text after "#include": 1 when the file was handed to vq_readIncludeshared, 0 when
// the line was refused.
int vq_doinclude(FILE *file, int *lineNum, const char *fileName, const char *rest,
                 SectionFlags *flags);

}  // namespace shared
}  // namespace kiv
