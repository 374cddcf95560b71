/*
 * Describes the image reports as field tables and lets the metadata-driven XDR routines code, size
 * and release them from those tables. The tables nest: a report row points to the image table,
 * whose versions row points to the version table, so one call on the outer record covers the whole
 * graph. The exported functions mainly check for null and choose a table. vq_getDockerImgs ties
 * them together by fetching a cluster report through its codec and releasing it if the call fails.
 */
#include "baselib/zov/dockerrep.h"

#include <cstddef>
#include <cstdlib>

#include "baselib/baselog.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/zov/zovclient.h"
#include "foundation/baselogclass.h"

extern "C" {

// For an array, the fourth column is the number of the row that holds its count: hostBitMap has 1,
// the row of bitMapLen. Adding or moving rows means renumbering these references. The closing row,
// numbered -1, carries the size of the record.
const STRUCTINFO _structinfo_DockerImgVer[] = {
    {0, "version", offsetof(DockerImgVer, version), FIELDTYPE_ELEM, &xdr_prim_string, nullptr},
    {1, "bitMapLen", offsetof(DockerImgVer, bitMapLen), FIELDTYPE_ELEM, &xdr_prim_int, nullptr},
    {2, "hostBitMap", offsetof(DockerImgVer, hostBitMap), 1, &xdr_prim_int, nullptr},
    {-1, nullptr, sizeof(DockerImgVer), FIELDTYPE_END, nullptr, nullptr},
};

// A row has either a primitive codec or a nested table, and the other column is null. Here
// versions takes its length from row 1, versionNum.
const STRUCTINFO _structinfo_DockerImgInfo[] = {
    {0, "imageName", offsetof(DockerImgInfo, imageName), FIELDTYPE_ELEM, &xdr_prim_string, nullptr},
    {1, "versionNum", offsetof(DockerImgInfo, versionNum), FIELDTYPE_ELEM, &xdr_prim_int, nullptr},
    {2, "versions", offsetof(DockerImgInfo, versions), 1, nullptr, _structinfo_DockerImgVer},
    {-1, nullptr, sizeof(DockerImgInfo), FIELDTYPE_END, nullptr, nullptr},
};

const STRUCTINFO _structinfo_hostDockerImgs[] = {
    {0, "imageNum", offsetof(hostDockerImgs, imageNum), FIELDTYPE_ELEM, &xdr_prim_int, nullptr},
    {1, "images", offsetof(hostDockerImgs, images), 0, nullptr, _structinfo_DockerImgInfo},
    {-1, nullptr, sizeof(hostDockerImgs), FIELDTYPE_END, nullptr, nullptr},
};

// Two counted arrays share this record: hosts is counted by row 0 and images by row 2. Swapping
// these numbers would size each array by the other's count.
const STRUCTINFO _structinfo_clsDockerImgs[] = {
    {0, "hostNum", offsetof(clsDockerImgs, hostNum), FIELDTYPE_ELEM, &xdr_prim_int, nullptr},
    {1, "hosts", offsetof(clsDockerImgs, hosts), 0, &xdr_prim_string, nullptr},
    {2, "imageNum", offsetof(clsDockerImgs, imageNum), FIELDTYPE_ELEM, &xdr_prim_int, nullptr},
    {3, "images", offsetof(clsDockerImgs, images), 2, nullptr, _structinfo_DockerImgInfo},
    {-1, nullptr, sizeof(clsDockerImgs), FIELDTYPE_END, nullptr, nullptr},
};

}  // extern "C"

namespace {

// Shared by both report codecs; fn is the exported codec's name, so the log line shows which
// report failed.
bool_t codeReport(const char *fn, XDR *xdrs, void *rec, const STRUCTINFO *sinfo)
{
    if (xdr_complex(xdrs, rec, sinfo))
        return 1;
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), fn, "xdr_complex",
              xdrs->x_op == XDR_ENCODE ? "XDR_ENCODE" : "XDR_DECODE");
    return 0;
}

// The release functions free every block of the record's graph once, so a report
// whose records share an array is released without a double free.
template <class T>
void freeFields(T *rec, const STRUCTINFO *sinfo)
{
    if (rec != nullptr)
        xdrfree_complex(rec, sinfo);
}

// Treats the caller's pointer as an array of one object. Fields is a template argument, so the
// lambda captures nothing and can convert to the plain function pointer that freeObjectArray
// takes.
template <class T, void (*Fields)(T *)>
T **freeOne(T **rec)
{
    if (rec != nullptr)
        freeObjectArray(1, reinterpret_cast<void **>(rec), sizeof(T),
                        [](void *r) { Fields(static_cast<T *>(r)); });
    return rec;
}

}  // namespace

extern "C" {

bool_t xdr_clsDockerImgs(XDR *xdrs, clsDockerImgs *rec, KIVHeader *hdr)
{
    if (xdrs == nullptr || rec == nullptr || hdr == nullptr)
        return 0;
    return codeReport("xdr_clsDockerImgs", xdrs, rec, _structinfo_clsDockerImgs);
}

bool_t xdr_hostDockerImgs(XDR *xdrs, hostDockerImgs *rec, KIVHeader *hdr)
{
    if (xdrs == nullptr || rec == nullptr || hdr == nullptr)
        return 0;
    return codeReport("xdr_hostDockerImgs", xdrs, rec, _structinfo_hostDockerImgs);
}

int xdrsize_clsDockerImgs(clsDockerImgs *rec)
{
    return rec == nullptr ? 0 : xdrsize_complex(rec, _structinfo_clsDockerImgs);
}

int xdrsize_hostDockerImgs(hostDockerImgs *rec)
{
    return rec == nullptr ? 0 : xdrsize_complex(rec, _structinfo_hostDockerImgs);
}

void freeDockerImgVerFields(DockerImgVer *ver)
{
    freeFields(ver, _structinfo_DockerImgVer);
}

// The nested version table takes the release down to each version's text and bitmap, so callers
// must not free the versions first.
void freeDockerImgInfoFields(DockerImgInfo *info)
{
    freeFields(info, _structinfo_DockerImgInfo);
}

void freeHostDockerImgsFields(hostDockerImgs *rec)
{
    freeFields(rec, _structinfo_hostDockerImgs);
}

void freeClsDockerImgsFields(clsDockerImgs *rec)
{
    freeFields(rec, _structinfo_clsDockerImgs);
}

DockerImgVer **freeDockerImgVer(DockerImgVer **ver)
{
    return freeOne<DockerImgVer, freeDockerImgVerFields>(ver);
}

DockerImgInfo **freeDockerImgInfo(DockerImgInfo **info)
{
    return freeOne<DockerImgInfo, freeDockerImgInfoFields>(info);
}

hostDockerImgs **freeHostDockerImgs(hostDockerImgs **rec)
{
    return freeOne<hostDockerImgs, freeHostDockerImgsFields>(rec);
}

clsDockerImgs **freeClsDockerImgs(clsDockerImgs **rec)
{
    return freeOne<clsDockerImgs, freeClsDockerImgsFields>(rec);
}

// Only the presence of the key counts; the entry's value is not looked at.
int isDockerEnv(h_tab_t *table)
{
    return table != nullptr && h_getEnt_(table, "docker") != nullptr ? 1 : 0;
}

clsDockerImgs *vq_getDockerImgs(const char *host)
{
    static const char *fn = "vq_getDockerImgs";
    if (logclass & kiv::baselc::LC_TRACE)
        vq_syslog(10, "%s: Entering this routine...", fn);
    // Zeroed so that a call failing before any reply is decoded leaves null pointers and zero
    // counts for the release below.
    auto *rec = static_cast<clsDockerImgs *>(std::calloc(1, sizeof(clsDockerImgs)));
    if (rec == nullptr)
        return nullptr;
    if (callZovVarXdrSize_(ZOV_DOCKER_IMGS, nullptr, nullptr, nullptr, rec,
                           kiv::zov::codecOf<clsDockerImgs, xdr_clsDockerImgs>, host, _USE_TCP,
                           nullptr)
        < 0) {
        // Frees the record together with anything a partial decode attached to it.
        freeClsDockerImgs(&rec);
        return nullptr;
    }
    return rec;
}

}  // extern "C"
