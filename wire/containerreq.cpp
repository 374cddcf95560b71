#include "wire/containerreq.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::logText;
using kiv::xdrsizeString;

#define DOCKER_LOG(...) dak_syslog(LOG_DEBUG, __VA_ARGS__)

// Smallest wire sizes of the modify request's docker block: the shared part and
// one docker container with every string absent and every list empty.
constexpr u_int kMinModifyShared = 40;
constexpr u_int kMinModifyContainer = 88;

// A decoded empty string stands for an absent one.
bool emptyToNull(XDR *xdrs, char **s)
{
    if (xdrs->x_op == XDR_DECODE && *s != nullptr && **s == '\0')
        freeString(s);
    return true;
}

bool codeData(XDR *xdrs, dak_container_start_req *r)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(r->data);
        r->data = nullptr;
        return true;
    case XDR_DECODE:
        r->data = nullptr;
        if (r->dataLength <= 0)
            return true;
        if (!kiv::xdrFits(xdrs, 1, static_cast<u_int>(r->dataLength)))
            return false;
        r->data = static_cast<char *>(std::malloc(static_cast<size_t>(r->dataLength)));
        if (r->data == nullptr)
            return false;
        break;
    case XDR_ENCODE:
        if (r->dataLength <= 0)
            return true;
        if (r->data == nullptr)
            return false;
        break;
    }
    return xdr_opaque(xdrs, r->data, static_cast<u_int>(r->dataLength));
}

bool codeStartReq(XDR *xdrs, dak_container_start_req *r, header *hdr)
{
    return xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->hostName)
        && xdr_string2(xdrs, &r->tag)
        && kiv::xdrElement<xdr_dak_container_spec>(xdrs, &r->spec, hdr)
        && xdr_int(xdrs, &r->flags) && xdr_string2(xdrs, &r->reservedText)
        && xdr_int(xdrs, &r->dataLength) && codeData(xdrs, r)
        && (!kiv::xdrPeerHas(xdrs, hdr, 5) || xdr_int(xdrs, &r->reservedInt))
        && (!kiv::xdrPeerHas(xdrs, hdr, 6) || xdr_int(xdrs, &r->clientData))
        && (!kiv::xdrPeerHas(xdrs, hdr, 7)
            || (xdr_string2(xdrs, &r->decisionId) && emptyToNull(xdrs, &r->decisionId)))
        && (!kiv::xdrPeerHas(xdrs, hdr, 11)
            || !kiv::xdrWhen(xdrs, (r->flags & DAK_START_OPTION_TEXT) != 0)
            || (xdr_string2(xdrs, &r->optionText) && emptyToNull(xdrs, &r->optionText)));
}

// A bare string list; decoded entries are logged with text (a printf format taking
// the entry's index and its shown form), the names of environment entries only.
template <class Log>
bool codeStrings(XDR *xdrs, int count, char ***array, Log &&log)
{
    return kiv::xdrBareList(xdrs, count, array, 4, [&](int j) {
        if (!xdr_string2(xdrs, &(*array)[j]))
            return false;
        if (xdrs->x_op == XDR_DECODE)
            log(j, (*array)[j]);
        return true;
    });
}

// The shared docker settings as the modify request sends them: the container spec's
// shared part without the network names and the pod name.
bool codeShared(XDR *xdrs, dak_docker *d)
{
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (!(xdr_int(xdrs, &d->startupTimeout) && xdr_int(xdrs, &d->stopTimeout)
          && xdr_string2(xdrs, &d->networkType) && xdr_string2(xdrs, &d->networkPlugin)
          && xdr_string2(xdrs, &d->networkParam) && xdr_int(xdrs, &d->scriptVarNum)
          && xdr_int(xdrs, &d->dnsServerNum) && xdr_int(xdrs, &d->dnsSearchDomainNum)
          && xdr_int(xdrs, &d->volumeNum) && xdr_int(xdrs, &d->evntNum)))
        return false;
    auto quiet = [](int, const char *) {};
    if (!(kiv::xdrBareList(xdrs, d->scriptVarNum, &d->scriptVars, 8,
                   [&](int j) {
                       return xdr_string2(xdrs, &d->scriptVars[j].name)
                           && xdr_string2(xdrs, &d->scriptVars[j].value);
                   })
          && codeStrings(xdrs, d->dnsServerNum, &d->dnsServers, quiet)
          && codeStrings(xdrs, d->dnsSearchDomainNum, &d->dnsSearchDomains, quiet)))
        return false;
    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->volumeNum=%d", d->volumeNum);
    if (!kiv::xdrBareList(xdrs, d->volumeNum, &d->volumes, 16, [&](int j) {
            if (!kiv::xdrDockerVolume(xdrs, &d->volumes[j]))
                return false;
            if (decode)
                DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->volumes[%d]=%s ", j,
                           logText(d->volumes[j].path));
            return true;
        }))
        return false;
    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->evntNum=%d", d->evntNum);
    if (!codeStrings(xdrs, d->evntNum, &d->EnvVariables, [](int j, const char *e) {
            DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->EnvVariables[%d]=%s ", j,
                       kiv::envEntryName(e).c_str());
        }))
        return false;
    if (xdrs->x_op == XDR_ENCODE)
        DOCKER_LOG("xdr_dak_container_spec: encoded docker.evntNum: %d", d->evntNum);
    return true;
}

// One docker container as the modify request sends it: the container spec's fields
// up to impersonateUserNum, then the impersonated users; no short-running flag.
bool codeContainer(XDR *xdrs, dak_dockerContainer *c, int k)
{
    const bool decode = xdrs->x_op == XDR_DECODE;
    const bool encode = xdrs->x_op == XDR_ENCODE;
    if (!(xdr_string2(xdrs, &c->command) && xdr_string2(xdrs, &c->extraParameter)
          && xdr_string2(xdrs, &c->executionUser) && xdr_string2(xdrs, &c->image)
          && xdr_string2(xdrs, &c->entryPoint) && xdr_string2(xdrs, &c->name)
          && xdr_int(xdrs, &c->cpuShares) && xdr_int(xdrs, &c->gracefulStop)
          && xdr_int(xdrs, &c->privileged) && xdr_dak_longint(xdrs, &c->memoryLimit)
          && xdr_string2(xdrs, &c->cpuSet) && xdr_string2(xdrs, &c->imageRegistryURL)
          && xdr_int(xdrs, &c->portNum) && xdr_int(xdrs, &c->volumeNum)
          && xdr_int(xdrs, &c->evntNum) && xdr_int(xdrs, &c->dependencyNum)
          && xdr_int(xdrs, &c->requiredPortsNum) && xdr_int(xdrs, &c->requiredProcessNum)
          && xdr_string2(xdrs, &c->readyCheckScript)))
        return false;

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->dockerContainers[%d].portNum=%d", k,
                   c->portNum);
    if (!kiv::xdrBareList(xdrs, c->portNum, &c->publishedPorts, 16,
                  [&](int j) { return kiv::xdrDockerPort(xdrs, &c->publishedPorts[j]); }))
        return false;
    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->dockerContainers[%d].volumeNum=%d",
                   k, c->volumeNum);
    if (!kiv::xdrBareList(xdrs, c->volumeNum, &c->volumes, 16, [&](int j) {
            if (!kiv::xdrDockerVolume(xdrs, &c->volumes[j]))
                return false;
            if (decode)
                DOCKER_LOG("xdr_dak_container_spec: "
                           "(*spec)->docker->dockerContainers[%d].volumes[%d]=%s ",
                           k, j, logText(c->volumes[j].path));
            return true;
        }))
        return false;
    if (encode) {
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].name: %s", k,
                   logText(c->name));
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].portNum: %d", k,
                   c->portNum);
    }

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->dockerContainers[%d].evntNum=%d", k,
                   c->evntNum);
    if (!codeStrings(xdrs, c->evntNum, &c->EnvVariables, [k](int j, const char *e) {
            DOCKER_LOG("xdr_dak_container_spec: "
                       "(*spec)->docker->dockerContainers[%d].EnvVariables[%d]=%s ",
                       k, j, kiv::envEntryName(e).c_str());
        }))
        return false;
    if (encode)
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].dependencyNum: %d", k,
                   c->dependencyNum);

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: "
                   "(*spec)->docker->dockerContainers[%d].dependencyNum=%d",
                   k, c->dependencyNum);
    if (!codeStrings(xdrs, c->dependencyNum, &c->antecedentContainers, [k](int j, const char *e) {
            DOCKER_LOG("xdr_dak_container_spec: "
                       "(*spec)->docker->dockerContainers[%d].antecedentContainers[%d]=%s ",
                       k, j, logText(e));
        }))
        return false;
    if (encode)
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].requiredProcessNum: %d",
                   k, c->requiredProcessNum);

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: "
                   "(*spec)->docker->dockerContainers[%d].requiredProcessNum=%d",
                   k, c->requiredProcessNum);
    if (!codeStrings(xdrs, c->requiredProcessNum, &c->requiredProcessNames,
                     [k](int j, const char *e) {
                         DOCKER_LOG("xdr_dak_container_spec: "
                                    "(*spec)->docker->dockerContainers[%d].requiredProcessNames[%d]"
                                    "=%s ",
                                    k, j, logText(e));
                     }))
        return false;

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: "
                   "(*spec)->docker->dockerContainers[%d].requiredPortsNum=%d",
                   k, c->requiredPortsNum);
    if (!kiv::xdrBareList(xdrs, c->requiredPortsNum, &c->requiredPorts, 4, [&](int j) {
            if (!xdr_int(xdrs, &c->requiredPorts[j]))
                return false;
            if (decode)
                DOCKER_LOG("xdr_dak_container_spec: "
                           "(*spec)->docker->dockerContainers[%d].requiredPorts[%d]=%d ",
                           k, j, c->requiredPorts[j]);
            return true;
        }))
        return false;
    if (encode)
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].requiredPortsNum: %d", k,
                   c->requiredPortsNum);
    if (decode)
        DOCKER_LOG("xdr_dak_container_spec:decoded dockerContainers[%d].name: %s", k,
                   logText(c->name));

    if (!(xdr_string2(xdrs, &c->impersonateMode) && xdr_int(xdrs, &c->impersonateUserNum)))
        return false;
    if (encode)
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].impersonateUserNum: %d",
                   k, c->impersonateUserNum);
    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: "
                   "(*spec)->docker->dockerContainers[%d].impersonateUserNum=%d",
                   k, c->impersonateUserNum);
    return codeStrings(xdrs, c->impersonateUserNum, &c->impersonateUsernames,
                       [k](int j, const char *e) {
                           DOCKER_LOG("xdr_dak_container_spec: "
                                      "(*spec)->docker->dockerContainers[%d]."
                                      "impersonateUsernames[%d]=%s ",
                                      k, j, logText(e));
                       });
}

// The docker block of a modify request (peer version 12, dockerContainerNum above
// 0). Decode creates the settings and the container array first; what a failure
// leaves is released with the request.
bool codeModifyDocker(XDR *xdrs, dak_container_modify_req *r)
{
    const int n = r->dockerContainerNum;
    DOCKER_LOG("xdr_dak_container_spec: dockerContainerNum=%d", n);
    if (xdrs->x_op == XDR_DECODE) {
        if (kiv::xdrBytesLeft(xdrs) < kMinModifyShared || !kiv::xdrFits(xdrs, n, kMinModifyContainer))
            return false;
        if ((r->docker = dak_create_docker()) == nullptr)
            return false;
        r->docker->dockerContainers = static_cast<dak_dockerContainer *>(
            std::calloc(static_cast<size_t>(n), sizeof(dak_dockerContainer)));
        if (r->docker->dockerContainers == nullptr)
            return false;
    } else if (r->docker == nullptr || r->docker->dockerContainers == nullptr) {
        return false;
    }
    if (!codeShared(xdrs, r->docker))
        return false;
    for (int k = 0; k < n; k++)
        if (!codeContainer(xdrs, &r->docker->dockerContainers[k], k))
            return false;
    if (xdrs->x_op == XDR_DECODE)
        DOCKER_LOG("xdr_dak_container_spec: decoded docker:dockerContainerNum=%d", n);
    return true;
}

bool codeModifyReq(XDR *xdrs, dak_container_modify_req *r, header *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        freeString(&r->container_id);
        freeString(&r->containerType);
        dak_free_ActivitySpecContainerCG(r->cgroup);
        r->cgroup = nullptr;
        dak_free_docker(r->docker, r->dockerContainerNum);
        r->docker = nullptr;
        return true;
    }
    if (!(xdr_string2(xdrs, &r->container_id) && xdr_string2(xdrs, &r->containerType)
          && kiv::xdrElement<xdr_dak_cgroups>(xdrs, &r->cgroup, hdr) && xdr_int(xdrs, &r->flags)))
        return false;
    if (kiv::peerVersion(hdr) < 12)
        return true;
    return xdr_int(xdrs, &r->dockerContainerNum)
        && (r->dockerContainerNum <= 0 || codeModifyDocker(xdrs, r));
}

}  // namespace

extern "C" {

bool_t xdr_dak_container_start_req(XDR *xdrs, dak_container_start_req **req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, req,
                           [&](dak_container_start_req *r) { return codeStartReq(xdrs, r, hdr); });
}

int xdrsize_dak_container_start_req(const dak_container_start_req *r)
{
    if (r == nullptr)
        return 0;
    int total = 0;
    for (const char *s :
         {r->allocId, r->hostName, r->tag, r->reservedText, r->decisionId, r->optionText})
        total += xdrsizeString(s);
    total += 12 + xdrsize_dak_container_spec(r->spec) + 4 + 4;
    if (r->dataLength > 0)
        total += (r->dataLength + 3) & ~3;
    return total;
}

void dak_free_containerStartReq(dak_container_start_req *r)
{
    if (r == nullptr)
        return;
    for (char **s : {&r->allocId, &r->hostName, &r->tag, &r->reservedText, &r->decisionId,
                     &r->optionText})
        freeString(s);
    std::free(r->data);
    dak_free_containerSpec(r->spec);
    std::free(r);
}

bool_t xdr_dak_container_modify_req(XDR *xdrs, dak_container_modify_req **req,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, req,
                           [&](dak_container_modify_req *r) { return codeModifyReq(xdrs, r, hdr); });
}

int xdrsize_dak_container_modify_req(const dak_container_modify_req *r)
{
    if (r == nullptr)
        return 0;
    int total = xdrsizeString(r->container_id) + xdrsizeString(r->containerType)
        + xdrsize_dak_cgroups(r->cgroup) + 4 + 4 + 4;
    // The container spec's docker terms count every field the modify block sends;
    // 32 more cover the shared part's ints.
    if (r->docker != nullptr && r->dockerContainerNum > 0)
        total += 32 + kiv::xdrsizeDocker(r->docker, r->dockerContainerNum);
    return total;
}

void dak_free_containerModifyReq(dak_container_modify_req *r)
{
    if (r == nullptr)
        return;
    freeString(&r->container_id);
    freeString(&r->containerType);
    dak_free_ActivitySpecContainerCG(r->cgroup);
    std::free(r);
}

bool_t xdr_dak_container_signal_req(XDR *xdrs, dak_container_signal_req **req,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, req, [&](dak_container_signal_req *r) {
        return xdr_string2(xdrs, &r->containerId) && xdr_int(xdrs, &r->signalNumber)
            && xdr_int(xdrs, &r->flags);
    });
}

int xdrsize_dak_container_signal_req(const dak_container_signal_req *r)
{
    return r != nullptr ? xdrsizeString(r->containerId) + 8 : 0;
}

void dak_free_containerSignalReq(dak_container_signal_req *r)
{
    if (r == nullptr)
        return;
    std::free(r->containerId);
    std::free(r);
}

}  // extern "C"
