// Container-image reports of zov: the images of one host and the cluster-wide report
// (which hosts hold which version of which image), their field tables for the
// metadata-driven XDR, codecs, sizes and release functions, and request 44.
#pragma once

#include <rpc/xdr.h>

#include "baselib/xdr/complex.h"
#include "baselib/xdr/kivheader.h"
#include "baselib/zov/dockerimg.h"
#include "foundation/baselibtable.h"

extern "C" {

#define ZOV_DOCKER_IMGS 44

// One version of an image; hostBitMap is a bitmap over hosts the library carries
// without reading it.
typedef struct DockerImgVer {
    char *version;
    int bitMapLen;
    int *hostBitMap;
} DockerImgVer;

typedef struct DockerImgInfo {
    char *imageName;
    int versionNum;
    DockerImgVer *versions;
} DockerImgInfo;

typedef struct hostDockerImgs {
    int imageNum;
    DockerImgInfo *images;
} hostDockerImgs;

typedef struct clsDockerImgs {
    int hostNum;
    char **hosts;
    int imageNum;
    DockerImgInfo *images;
} clsDockerImgs;

extern const STRUCTINFO _structinfo_DockerImgVer[];
extern const STRUCTINFO _structinfo_DockerImgInfo[];
extern const STRUCTINFO _structinfo_hostDockerImgs[];
extern const STRUCTINFO _structinfo_clsDockerImgs[];

bool_t xdr_clsDockerImgs(XDR *xdrs, clsDockerImgs *rec, KIVHeader *hdr);
bool_t xdr_hostDockerImgs(XDR *xdrs, hostDockerImgs *rec, KIVHeader *hdr);
// 0 for a null record, -1 when the record cannot be sized.
int xdrsize_clsDockerImgs(clsDockerImgs *rec);
int xdrsize_hostDockerImgs(hostDockerImgs *rec);

// Release what one record holds (every block reachable from it, each once) and clear
// it; a null record is accepted.
void freeDockerImgVerFields(DockerImgVer *ver);
void freeDockerImgInfoFields(DockerImgInfo *info);
void freeHostDockerImgsFields(hostDockerImgs *rec);
void freeClsDockerImgsFields(clsDockerImgs *rec);
// Release the record and what it holds, and null the caller's pointer.
DockerImgVer **freeDockerImgVer(DockerImgVer **ver);
DockerImgInfo **freeDockerImgInfo(DockerImgInfo **info);
hostDockerImgs **freeHostDockerImgs(hostDockerImgs **rec);
clsDockerImgs **freeClsDockerImgs(clsDockerImgs **rec);

// 1 when the table exists and holds the key "docker".
int isDockerEnv(h_tab_t *table);

// The cluster-wide report from the named host's zov, or the master's for null
// (over TCP); null with vqerrno set. Released with freeClsDockerImgs.
clsDockerImgs *vq_getDockerImgs(const char *host);

}
