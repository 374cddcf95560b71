/*
 * Creates, releases, sizes and codes the container spec. xdr_dak_container_spec picks the
 * direction: freeing goes to dak_free_containerSpec, while encoding and decoding share codeSpec,
 * which walks the fields in wire order and adds groups at peer versions 9 and 10. Decoding fills a
 * fresh record and gives it to the caller only when everything has been read. A decoded cgroup
 * block is held apart from that record for a while, so each failure path has to know which of the
 * two owns it.
 */
#include "wire/containerspec.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace {

#define SPEC_LOG(...) dak_syslog(LOG_DEBUG, __VA_ARGS__)

// The smallest wire size of the docker block's shared part and of one docker
// container (every string absent, every list empty, oldest form).
constexpr u_int kMinDockerShared = 40;
constexpr u_int kMinDockerContainer = 80;

// Codes the entries alone, without a count. codeSpec has coded envNum just before, so the two
// calls must stay together and in that order.
bool codeEnv(XDR *xdrs, dak_container_spec *s, header *hdr)
{
    return kiv::xdrListEntries<xdr_string2>(xdrs, &s->envNum, &s->env, hdr, kiv::XdrList::Bare);
}

// The limit count and its elements. Element i goes to pair i; a peer's elements
// beyond the eighth are read and dropped, so the fields after them decode from the
// right place.
bool codeLimits(XDR *xdrs, dak_container_spec *s, header *hdr)
{
    // Encoding sends this value as the count; decoding replaces it with the peer's count, which
    // may be smaller or larger.
    int n = DAK_RLIMIT_NUM;
    if (!xdr_int(xdrs, &n))
        return false;
    // Rejects a count that the stream cannot hold, at 4 bytes or more per element, before the loop
    // starts. A negative count passes this test but runs the loop zero times, so the limits keep
    // their initial -1.
    if (xdrs->x_op == XDR_DECODE && n > 0 && !kiv::xdrFits(xdrs, n, 4))
        return false;
    // With a peer count of 10, elements 0 to 7 fill the record's pairs, and 8 and 9 land in a
    // surplus that is gone after its pass. With a count of 5, pairs 5 to 7 keep the -1 set by
    // dak_init_containerSpec.
    for (int i = 0; i < n; i++) {
        dak_rlimit surplus{};
        dak_rlimit *target = i < DAK_RLIMIT_NUM ? &s->rlimits[i] : &surplus;
        if (!kiv::xdrElement<xdr_dak_rlimit>(xdrs, target, hdr))
            return false;
    }
    return true;
}

// Writes the scalar fields first and then one entry per disk limit. The order matters because the
// reader needs diskLimitNumber before it can make room for the entries.
bool encodeCgroup(XDR *xdrs, const dak_cgroups *cgIn)
{
    // The codecs take non-const records; encoding never changes them.
    dak_cgroups *cg = const_cast<dak_cgroups *>(cgIn);
    SPEC_LOG("xdr_dak_container_spec: encoding tmpspec->cgroup->memoryLimit<%lld>, "
             "tmpspec->cgroup->memorySwapLimit<%lld>  tmpspec->cgroup->path <%s> "
             "tmpspec->cgroup->priorityClass <%d>",
             static_cast<long long>(cg->memoryLimit), static_cast<long long>(cg->memorySwapLimit),
             kiv::logText(cg->path), cg->priorityClass);
    if (!kiv::xdrCgroupScalars(xdrs, cg, true))
        return false;
    SPEC_LOG("xdr_dak_container_spec: encoded tmpspec->cgroup->memoryLimit<%lld> and "
             "tmpspec->cgroup->memorySwapLimit<%lld> ,tmpspec->cgroup->path "
             "<%s>,tmpspec->cgroup->NetworkClassID <%s>",
             static_cast<long long>(cg->memoryLimit), static_cast<long long>(cg->memorySwapLimit),
             kiv::logText(cg->path), kiv::logText(cg->NetworkClassID));
    SPEC_LOG("xdr_dak_container_spec: encoded tmpspec->cgroup->CPULimit "
             "<%d>,tmpspec->cgroup->cpuQutaUs<%lld>,tmpspec->cgroup->diskLimitNumber <%d> "
             "tmpspec->cgroup->priorityClass <%d>",
             cg->CPULimit, static_cast<long long>(cg->cpuQutaUs), cg->diskLimitNumber,
             cg->priorityClass);
    // Entry i takes a value from each of the three arrays, so a missing one fails here before the
    // loop would index it. With a count of zero the arrays may be null.
    if (cg->diskLimitNumber > 0
        && (cg->diskLimitDevIDs == nullptr || cg->diskLimitOperation == nullptr
            || cg->diskLimitBps == nullptr))
        return false;
    for (int i = 0; i < cg->diskLimitNumber; i++)
        if (!kiv::xdrCgroupDiskLimit(xdrs, cg, i))
            return false;
    return true;
}

// Decodes the container spec's cgroup block into *out (a new record, also on
// failure, for the caller to release).
bool decodeCgroup(XDR *xdrs, dak_cgroups **out)
{
    SPEC_LOG("xdr_dak_container_spec: decoding tmpspec->cgroup->memoryLimit and "
             "tmpspec->cgroup->memorySwapLimit");
    dak_cgroups *cg = dak_create_ActivitySpecContainerCG();
    *out = cg;
    // Failing here is enough: *out is already set, so whatever the scalars have allocated is
    // released by the caller.
    if (cg == nullptr || !kiv::xdrCgroupScalars(xdrs, cg, true))
        return false;
    SPEC_LOG("xdr_dak_container_spec: decoded tmpCgroup->memoryLimit<%lld> and "
             "tmpCgroup->memorySwapLimit<%lld>,tmpCgroup->path<%s>,tmpCgroup->NetworkClassID <%s>",
             static_cast<long long>(cg->memoryLimit), static_cast<long long>(cg->memorySwapLimit),
             kiv::logText(cg->path), kiv::logText(cg->NetworkClassID));
    SPEC_LOG("xdr_dak_container_spec: decoded tmpCgroup->CPULimit "
             "<%d>,tmpCgroup->cpuQutaUs<%lld>,tmpCgroup->diskLimitNumber <%d> "
             "tmpCgroup->priorityClass <%d>",
             cg->CPULimit, static_cast<long long>(cg->cpuQutaUs), cg->diskLimitNumber,
             cg->priorityClass);
    // Has to run after the scalars, which supply diskLimitNumber, and before the loop, which
    // writes into the arrays. Zero means success; the other results only select which message is
    // logged, and every one of them fails the decode.
    switch (kiv::cgroupAllocDiskArrays(xdrs, cg)) {
    case 0:
        break;
    case 1:
        SPEC_LOG("xdr_dak_container_spec: decoded : failed to reallocate memory for "
                 "tmpCgroup->diskLimitOperation");
        return false;
    case 2:
        SPEC_LOG("xdr_dak_container_spec: decoded : failed to reallocate memory for "
                 "tmpCgroup->diskLimitDevIDs");
        return false;
    default:
        SPEC_LOG("xdr_dak_container_spec: decoded : failed to reallocate memory for "
                 "tmpCgroup->diskLimitBps");
        return false;
    }
    // If entry i fails, the earlier entries stay in the cgroup record, and xdr_dak_container_spec
    // releases them through its tmpCgroup.
    for (int i = 0; i < cg->diskLimitNumber; i++) {
        if (!kiv::xdrCgroupDiskLimit(xdrs, cg, i))
            return false;
        SPEC_LOG("xdr_dak_container_spec: decoded: i=<%d> &tmpCgroup->diskLimitDevIDs[i]=<%s>, "
                 "tmpCgroup->diskLimitOperation[i]=<%s>,tmpCgroup->diskLimitBps[i]=<%lld>",
                 i, kiv::logText(cg->diskLimitDevIDs[i]), kiv::logText(cg->diskLimitOperation[i]),
                 static_cast<long long>(cg->diskLimitBps[i]));
    }
    return true;
}

// Fields 16 to 31 of the wire layout (peer version 9 or more).
bool codeCommands(XDR *xdrs, dak_container_spec *s)
{
    // Each command is followed by its own output files and timeout, unlike in the struct, where
    // preCommand and postCommand are neighbours. Reordering the calls to match the struct would
    // break the exchange with peers.
    return xdr_string2(xdrs, &s->commandExtra) && xdr_string2(xdrs, &s->stdOutFile)
        && xdr_string2(xdrs, &s->stdErrFile) && xdr_string2(xdrs, &s->preCommand)
        && xdr_string2(xdrs, &s->preStdOutFile) && xdr_string2(xdrs, &s->preStdErrFile)
        && xdr_int(xdrs, &s->preCommandTimeout) && xdr_string2(xdrs, &s->postCommand)
        && xdr_string2(xdrs, &s->postStdOutFile) && xdr_string2(xdrs, &s->postStdErrFile)
        && xdr_int(xdrs, &s->postCommandTimeout) && xdr_string2(xdrs, &s->vip)
        && xdr_string2(xdrs, &s->netmask) && xdr_string2(xdrs, &s->cleanupCommand)
        && xdr_int(xdrs, &s->inactivityPeriod) && xdr_int(xdrs, &s->cleanupFinishWaitPeriod);
}

// Encodes or decodes s. A cgroup block decoded into *tmpCgroup is handed to s only
// once the fields after it have decoded; until then the caller releases it.
bool codeSpec(XDR *xdrs, dak_container_spec *s, header *hdr, dak_cgroups **tmpCgroup)
{
    // The free direction never gets here, so a false value means encoding.
    const bool decode = xdrs->x_op == XDR_DECODE;
    const int version = kiv::peerVersion(hdr);

    // These fields go to peers of every version.
    if (!(xdr_string2(xdrs, &s->command) && xdr_string2(xdrs, &s->jobController)
          && xdr_int(xdrs, &s->controlWaitPeriod) && xdr_string2(xdrs, &s->execUser)
          && xdr_int(xdrs, &s->umask) && xdr_string2(xdrs, &s->workingDir)
          && xdr_int(xdrs, &s->envNum) && codeEnv(xdrs, s, hdr) && codeLimits(xdrs, s, hdr)))
        return false;

    // A version 8 peer gets none of this group. When decoding from one, containerType stays null,
    // so no cgroup block is looked for either.
    if (version >= 9) {
        if (!(xdr_string2(xdrs, &s->jobMonitor) && xdr_int(xdrs, &s->jobMonitorMaxUpdateInterval)
              && xdr_string2(xdrs, &s->defaultURL) && xdr_string2(xdrs, &s->containerType)))
            return false;
        // Both sides decide from containerType alone whether a cgroup block follows, so it has to
        // be coded before this test.
        if (kiv::containerTypeHasCgroup(s->containerType)) {
            SPEC_LOG("xdr_dak_container_spec: tmpspec->containerType is %s", s->containerType);
            if (decode) {
                if (!decodeCgroup(xdrs, tmpCgroup))
                    return false;
            } else if (s->cgroup == nullptr || !encodeCgroup(xdrs, s->cgroup)) {
                // The peer reads a cgroup block whenever the type names one.
                return false;
            }
        }
        if (!codeCommands(xdrs, s))
            return false;
    }

    if (version >= 10) {
        if (!xdr_int(xdrs, &s->dockerContainerNum))
            return false;
        // Encoding writes the docker block at once. Decoding only reads the count here and takes
        // the block further down, after the cgroup has changed hands; nothing is read from the
        // stream in between, so the wire order is the same.
        if (!decode && s->dockerContainerNum > 0) {
            SPEC_LOG("xdr_dak_container_spec: dockerContainerNum=%d", s->dockerContainerNum);
            if (s->docker == nullptr
                || !kiv::xdrDockerBlock(xdrs, s->docker, s->dockerContainerNum, hdr))
                return false;
        }
    }

    SPEC_LOG("xdr_dak_container_spec: passing tmpspec to spec");
    if (!decode)
        return true;

    if (*tmpCgroup != nullptr) {
        dak_cgroups *cg = *tmpCgroup;
        SPEC_LOG("xdr_dak_container_spec: passing tmpspec to spec decoded "
                 "tmpCgroup->memoryLimit<%lld> and tmpCgroup->memorySwapLimit<%lld>,tmpCgroup->"
                 "path<%s> tmpCgroup->priorityClass <%d>",
                 static_cast<long long>(cg->memoryLimit),
                 static_cast<long long>(cg->memorySwapLimit), kiv::logText(cg->path),
                 cg->priorityClass);
        // Ownership moves in two steps, and the temporary must be cleared as well. If the docker
        // block then fails, the caller releases both the temporary and the record, and a pointer
        // left in both would be freed twice.
        s->cgroup = cg;
        *tmpCgroup = nullptr;
    }

    if (version >= 10) {
        SPEC_LOG("xdr_dak_container_spec: decoding docker:tmpspec->dockerContainerNum=%d",
                 s->dockerContainerNum);
        if (s->dockerContainerNum > 0) {
            int n = s->dockerContainerNum;
            // The settings and container array must exist before the block is read into them.
            // After a failure they stay attached to s and are released with it.
            if (!kiv::xdrDockerAlloc(xdrs, &s->docker, n, kMinDockerShared, kMinDockerContainer)
                || !kiv::xdrDockerBlock(xdrs, s->docker, n, hdr))
                return false;
        }
    }
    return true;
}

}  // namespace

namespace kiv {

// The comparison is case sensitive, and null counts as no cgroup. Encoder, decoder and size
// function all ask here, which keeps them agreed on whether the block is present; a type added
// here makes the decoder expect a block from every peer that sends it.
bool containerTypeHasCgroup(const char *type)
{
    return type != nullptr && (std::strcmp(type, "cgroups") == 0 || std::strcmp(type, "jobObject") == 0);
}

}  // namespace kiv

extern "C" {

// malloc leaves the memory unset, so the record is unusable until dak_init_containerSpec has
// filled it.
dak_container_spec *dak_create_containerSpec(void)
{
    dak_container_spec *spec =
        static_cast<dak_container_spec *>(std::malloc(sizeof(dak_container_spec)));
    if (spec == nullptr) {
        dak_errno = 2;
        return nullptr;
    }
    return dak_init_containerSpec(spec);
}

dak_container_spec *dak_init_containerSpec(dak_container_spec *spec)
{
    if (spec == nullptr)
        return nullptr;
    // Overwrites pointers without looking at them. Running this on a record that still owns
    // strings or sub-records would lose them.
    std::memset(static_cast<void *>(spec), 0, sizeof(*spec));
    for (dak_rlimit &r : spec->rlimits) {
        r.soft = -1;
        r.hard = -1;
    }
    return spec;
}

// Also runs on half-decoded records, where the fields not yet read are still null or zero from
// dak_init_containerSpec. envNum and dockerContainerNum tell the helpers how much to release, so
// neither may be changed apart from its array.
void dak_free_containerSpec(dak_container_spec *spec)
{
    if (spec == nullptr)
        return;
    for (char **s : {&spec->command, &spec->jobController, &spec->execUser, &spec->workingDir,
                     &spec->commandExtra, &spec->stdOutFile, &spec->stdErrFile, &spec->defaultURL,
                     &spec->jobMonitor, &spec->preCommand, &spec->postCommand,
                     &spec->preStdOutFile, &spec->preStdErrFile, &spec->postStdOutFile,
                     &spec->postStdErrFile, &spec->vip, &spec->netmask, &spec->containerType,
                     &spec->cleanupCommand})
        kiv::freeString(s);
    kiv::freeStringArray(&spec->env, spec->envNum);
    dak_free_ActivitySpecContainerCG(spec->cgroup);
    dak_free_docker(spec->docker, spec->dockerContainerNum);
    std::free(spec);
}

bool_t xdr_dak_container_spec(XDR *xdrs, dak_container_spec **spec, struct header *hdr)
{
    if (xdrs == nullptr || spec == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        dak_free_containerSpec(*spec);
        *spec = nullptr;
        return 1;
    case XDR_ENCODE: {
        if (*spec == nullptr)
            return 1;
        // Only the decoding path of codeSpec stores anything through this argument, so it is still
        // null afterwards and needs no release.
        dak_cgroups *unused = nullptr;
        return codeSpec(xdrs, *spec, hdr, &unused);
    }
    // The caller's pointer is cleared first and a record it pointed to is not released. After a
    // failed decode the caller therefore finds null, not the old value.
    case XDR_DECODE: {
        *spec = nullptr;
        dak_container_spec *rec = dak_create_containerSpec();
        if (rec == nullptr)
            return 0;
        dak_cgroups *tmpCgroup = nullptr;
        if (!codeSpec(xdrs, rec, hdr, &tmpCgroup)) {
            // Before the handover in codeSpec the cgroup belongs to tmpCgroup; afterwards
            // tmpCgroup is null and the record owns it. Releasing both covers a failure at either
            // stage.
            dak_free_ActivitySpecContainerCG(tmpCgroup);
            dak_free_containerSpec(rec);
            return 0;
        }
        *spec = rec;
        return 1;
    }
    }
    return 0;
}

// Knows no peer version, so it counts the version 9 and 10 fields for older peers too.
int xdrsize_dak_container_spec(const dak_container_spec *spec)
{
    using kiv::xdrsizeString;
    if (spec == nullptr)
        return 0;
    int total = xdrsizeString(spec->command) + xdrsizeString(spec->jobController)
        + xdrsizeString(spec->jobMonitor) + xdrsizeString(spec->defaultURL)
        + xdrsizeString(spec->containerType);
    // The same type test as in codeSpec: a cgroup record attached to another container type is not
    // sent and adds nothing.
    if (kiv::containerTypeHasCgroup(spec->containerType) && spec->cgroup != nullptr)
        total += xdrsize_dak_cgroups(spec->cgroup);
    total += xdrsizeString(spec->execUser) + 12 + xdrsizeString(spec->workingDir) + 4
        + kiv::xdrsizeStrings(spec->env, spec->envNum);
    // The count takes 4 bytes and each pair 20, so eight pairs add 4 + 8 * 20 = 164.
    total += 4 + DAK_RLIMIT_NUM * (16 + 4);
    total += xdrsizeString(spec->commandExtra) + xdrsizeString(spec->stdOutFile)
        + xdrsizeString(spec->stdErrFile);
    total += xdrsizeString(spec->preCommand) + xdrsizeString(spec->preStdOutFile)
        + xdrsizeString(spec->preStdErrFile) + 4;
    total += xdrsizeString(spec->postCommand) + xdrsizeString(spec->postStdOutFile)
        + xdrsizeString(spec->postStdErrFile) + 4;
    total += xdrsizeString(spec->vip) + xdrsizeString(spec->netmask)
        + xdrsizeString(spec->cleanupCommand);
    total += 44;
    // Docker settings that are present are measured with the spec's own container count, the same
    // count the encoder passes on.
    if (spec->docker != nullptr)
        total += kiv::xdrsizeDocker(spec->docker, spec->dockerContainerNum);
    return total;
}

}  // extern "C"
