/*
 * Codes the docker settings of a container spec in both directions, bounds their encoded size and
 * releases them. To decode, a caller reads the container count itself, has xdrDockerAlloc make the
 * record with its zeroed container array, then runs xdrDockerBlock, which codes the shared
 * settings first and the containers after them. The same calls run for encode and decode, so their
 * sequence is the wire format and has to match the peer's. Counts live beside their arrays, and
 * the release functions rely on them to know how many entries to free. A field added to a codec
 * needs its share in the size functions too.
 */
#include "wire/docker.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "foundation/check.h"
#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace {

using kiv::logText;

#define DOCKER_LOG(...) dak_syslog(LOG_DEBUG, __VA_ARGS__)

using kiv::xdrBareList;

// Two strings of at least a 4-byte length word each make up the minimum of 8 bytes that codeShared
// passes for this list.
bool codeScriptVar(XDR *xdrs, dak_dockerScriptVar *v)
{
    return xdr_string2(xdrs, &v->name) && xdr_string2(xdrs, &v->value);
}

// A bare string list; each decoded entry is logged by log(j, entry), a no-op by
// default (environment entries log their name only, see envEntryName).
template <class Log>
bool codeStrings(XDR *xdrs, int count, char ***array, Log &&log)
{
    // The 4 is the length word of an empty string, so a count of 10 claims at least 40 bytes of
    // input. On encode, a positive count with a null array fails before any entry is touched.
    return xdrBareList(xdrs, count, array, 4, [&](int j) {
        if (!xdr_string2(xdrs, &(*array)[j]))
            return false;
        // Entries are logged on decode only, once xdr_string2 has filled them; an entry that fails
        // returns before its log call.
        if (xdrs->x_op == XDR_DECODE)
            log(j, (*array)[j]);
        return true;
    });
}

// For lists that need no log lines, such as the DNS servers and the network names.
bool codeStrings(XDR *xdrs, int count, char ***array)
{
    return codeStrings(xdrs, count, array, [](int, const char *) {});
}

// The scalars and five counts travel together before any list, so on decode a count can already be
// set while its array is still null. A failure in the DNS servers, for instance, leaves volumeNum
// and evntNum filled with no volumes or environment behind them. Release code must therefore test
// the array pointer and not trust the count alone.
bool codeShared(XDR *xdrs, dak_docker *d, const kiv::DockerParts &parts)
{
    const bool decode = xdrs->x_op == XDR_DECODE;
    if (!(xdr_int(xdrs, &d->startupTimeout) && xdr_int(xdrs, &d->stopTimeout)
          && xdr_string2(xdrs, &d->networkType) && xdr_string2(xdrs, &d->networkPlugin)
          && xdr_string2(xdrs, &d->networkParam) && xdr_int(xdrs, &d->scriptVarNum)
          && xdr_int(xdrs, &d->dnsServerNum) && xdr_int(xdrs, &d->dnsSearchDomainNum)
          && xdr_int(xdrs, &d->volumeNum) && xdr_int(xdrs, &d->evntNum)))
        return false;
    // The lists follow in this fixed order, which differs from the order of the struct's members;
    // swapping two of them would make a peer read one list as another.
    if (!xdrBareList(xdrs, d->scriptVarNum, &d->scriptVars, 8,
                  [&](int j) { return codeScriptVar(xdrs, &d->scriptVars[j]); })
        || !codeStrings(xdrs, d->dnsServerNum, &d->dnsServers)
        || !codeStrings(xdrs, d->dnsSearchDomainNum, &d->dnsSearchDomains))
        return false;

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->volumeNum=%d", d->volumeNum);
    // A volume takes at least 16 bytes: the permission and the length words of three strings.
    if (!xdrBareList(xdrs, d->volumeNum, &d->volumes, 16, [&](int j) {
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
    // The entry goes to the log through envEntryName so that its value stays out. The temporary
    // string lives until the log call returns, which keeps its c_str pointer valid for that long.
    if (!codeStrings(xdrs, d->evntNum, &d->EnvVariables, [](int j, const char *e) {
            DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->EnvVariables[%d]=%s ", j,
                       kiv::envEntryName(e).c_str());
        }))
        return false;

    // Unlike the other shared counts, sdnNameNum travels here, directly before podName and its own
    // list. When the part is absent nothing is written to these fields, so on decode they keep the
    // zeros from dak_create_docker.
    if (parts.networkNames
        && !(xdr_int(xdrs, &d->sdnNameNum) && xdr_string2(xdrs, &d->podName)
             && codeStrings(xdrs, d->sdnNameNum, &d->sdnNames)))
        return false;

    if (xdrs->x_op == XDR_ENCODE)
        DOCKER_LOG("xdr_dak_container_spec: encoded docker.evntNum: %d", d->evntNum);
    return true;
}

// The impersonation fields that end a docker container, when the sender has them.
bool codeImpersonation(XDR *xdrs, dak_dockerContainer *c, int k, const kiv::DockerParts &parts)
{
    // shortRunning separates the user count from the names, so it can't be moved behind the list.
    // Without it the field keeps the value it had, which is 0 in a freshly allocated container.
    if (!(xdr_string2(xdrs, &c->impersonateMode) && xdr_int(xdrs, &c->impersonateUserNum)
          && (!parts.shortRunning || xdr_int(xdrs, &c->shortRunning))))
        return false;
    if (xdrs->x_op == XDR_ENCODE)
        DOCKER_LOG("xdr_dak_container_spec: encoded dockerContainers[%d].impersonateUserNum: %d",
                   k, c->impersonateUserNum);
    if (xdrs->x_op == XDR_DECODE)
        DOCKER_LOG("xdr_dak_container_spec: "
                   "(*spec)->docker->dockerContainers[%d].impersonateUserNum=%d",
                   k, c->impersonateUserNum);
    // The count was coded above and decides how many names follow; the lambda copies k because it
    // only needs the container's index for the log line.
    return codeStrings(xdrs, c->impersonateUserNum, &c->impersonateUsernames,
                       [k](int j, const char *e) {
                           DOCKER_LOG("xdr_dak_container_spec: "
                                      "(*spec)->docker->dockerContainers[%d]."
                                      "impersonateUsernames[%d]=%s ",
                                      k, j, logText(e));
                       });
}

// Codes one container: all plain fields and six list counts first, then the lists, then the
// optional impersonation fields. k serves the log lines only. The lists don't follow the order of
// their counts: requiredPortsNum comes before requiredProcessNum, yet the process names travel
// before the ports. A failure returns at once and leaves what was decoded in the container for
// dak_free_dockerContainer.
bool codeContainer(XDR *xdrs, dak_dockerContainer *c, int k, const kiv::DockerParts &parts)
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
    // Four strings give a port its minimum of 16 bytes, so a portNum of 3 claims at least 48.
    if (!xdrBareList(xdrs, c->portNum, &c->publishedPorts, 16,
                  [&](int j) { return kiv::xdrDockerPort(xdrs, &c->publishedPorts[j]); }))
        return false;

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: (*spec)->docker->dockerContainers[%d].volumeNum=%d",
                   k, c->volumeNum);
    if (!xdrBareList(xdrs, c->volumeNum, &c->volumes, 16, [&](int j) {
            if (!kiv::xdrDockerVolume(xdrs, &c->volumes[j]))
                return false;
            // The path is readable only now that the whole volume has been decoded; logText turns
            // it into printable text for the log line.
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
    // As in the shared environment, only the name part of an entry reaches the log.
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
    // Process names go ahead of the required ports here, the reverse of their counts above.
    if (!codeStrings(xdrs, c->requiredProcessNum, &c->requiredProcessNames, [k](int j, const char *e) {
            DOCKER_LOG("xdr_dak_container_spec: "
                       "(*spec)->docker->dockerContainers[%d].requiredProcessNames[%d]=%s ",
                       k, j, logText(e));
        }))
        return false;

    if (decode)
        DOCKER_LOG("xdr_dak_container_spec: "
                   "(*spec)->docker->dockerContainers[%d].requiredPortsNum=%d",
                   k, c->requiredPortsNum);
    // The ports are bare ints rather than strings, so 4 bytes is the exact size of an entry and
    // not just its minimum.
    if (!xdrBareList(xdrs, c->requiredPortsNum, &c->requiredPorts, 4, [&](int j) {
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

    // A sender without the impersonation fields ends the container here, and parts.shortRunning
    // then has no effect, since only codeImpersonation looks at it.
    return !parts.impersonation || codeImpersonation(xdrs, c, k, parts);
}

// n must be the count the array was allocated with. The array pointer is nulled but the caller's
// count is not, so a second call returns at the null test instead of walking freed entries.
void freeVolumes(dak_dockerVolume **volumes, int n)
{
    if (*volumes == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        kiv::freeString(&(*volumes)[i].path);
        kiv::freeString(&(*volumes)[i].envname);
        kiv::freeString(&(*volumes)[i].hostpath);
    }
    std::free(*volumes);
    *volumes = nullptr;
}

// Each volume adds 4 bytes for its permission plus its three strings; two volumes thus add 8 bytes
// beyond their texts. A null array adds nothing, whatever n says, and the codec refuses to encode
// such a list when n is positive.
int sizeVolumes(const dak_dockerVolume *volumes, int n)
{
    int total = 0;
    if (volumes != nullptr)
        for (int i = 0; i < n; i++)
            total += 4 + kiv::xdrsizeString(volumes[i].hostpath)
                + kiv::xdrsizeString(volumes[i].path) + kiv::xdrsizeString(volumes[i].envname);
    return total;
}

int sizeContainer(const dak_dockerContainer *c)
{
    using kiv::xdrsizeString;
    // The 52 covers the fixed-size fields: eleven ints (cpuShares, gracefulStop, privileged, the
    // six list counts, impersonateUserNum and shortRunning) make 44, and memoryLimit takes 8. The
    // impersonation fields count even when the peer won't receive them, because no version is
    // known here.
    int total = xdrsizeString(c->command) + xdrsizeString(c->extraParameter)
        + xdrsizeString(c->executionUser) + xdrsizeString(c->image)
        + xdrsizeString(c->impersonateMode) + xdrsizeString(c->entryPoint)
        + xdrsizeString(c->name) + xdrsizeString(c->cpuSet) + xdrsizeString(c->imageRegistryURL)
        + xdrsizeString(c->readyCheckScript) + 52;
    if (c->publishedPorts != nullptr)
        for (int i = 0; i < c->portNum; i++) {
            const dak_dockerPort &p = c->publishedPorts[i];
            total += xdrsizeString(p.port) + xdrsizeString(p.hostPort) + xdrsizeString(p.ip)
                + xdrsizeString(p.protocol);
        }
    total += sizeVolumes(c->volumes, c->volumeNum);
    total += kiv::xdrsizeStrings(c->EnvVariables, c->evntNum);
    total += kiv::xdrsizeStrings(c->antecedentContainers, c->dependencyNum);
    total += kiv::xdrsizeStrings(c->impersonateUsernames, c->impersonateUserNum);
    total += kiv::xdrsizeStrings(c->requiredProcessNames, c->requiredProcessNum);
    // The test keeps a negative count from shrinking the bound; the loops above simply don't run
    // for one.
    if (c->requiredPortsNum > 0)
        total += 4 * c->requiredPortsNum;
    return total;
}

}  // namespace

namespace kiv {

bool xdrDockerVolume(XDR *xdrs, dak_dockerVolume *v)
{
    // The permission travels first, and the path before the variable's name.
    return xdr_int(xdrs, &v->permission) && xdr_string2(xdrs, &v->hostpath)
        && xdr_string2(xdrs, &v->path) && xdr_string2(xdrs, &v->envname);
}

// The order matches the struct's members. It is shared with other callers through the header, so a
// change here reaches them as well.
bool xdrDockerPort(XDR *xdrs, dak_dockerPort *p)
{
    return xdr_string2(xdrs, &p->port) && xdr_string2(xdrs, &p->hostPort)
        && xdr_string2(xdrs, &p->ip) && xdr_string2(xdrs, &p->protocol);
}

// Cuts the entry at its first equals sign: "PATH=/bin" gives "PATH" and "A=b=c" gives "A". An
// entry without the sign is a bare name and is returned whole, one that starts with it gives an
// empty string, and a null entry gives the text "(null)".
std::string envEntryName(const char *entry)
{
    if (entry == nullptr)
        return "(null)";
    const char *eq = std::strchr(entry, '=');
    return eq != nullptr ? std::string(entry, static_cast<size_t>(eq - entry)) : std::string(entry);
}

bool xdrDockerAlloc(XDR *xdrs, dak_docker **docker, int count, u_int minShared,
                    u_int minContainer)
{
    // The count comes from the peer, so it is held against the remaining input before it sizes an
    // allocation.
    if (xdrBytesLeft(xdrs) < minShared || !xdrFits(xdrs, count, minContainer))
        return false;
    // The containers come from calloc and not from dak_init_dockerContainer, so cpuShares and
    // memoryLimit start at 0 here instead of -1; codeContainer then overwrites both from the wire.
    if ((*docker = dak_create_docker()) == nullptr)
        return false;
    (*docker)->dockerContainers = static_cast<dak_dockerContainer *>(
        std::calloc(static_cast<size_t>(count), sizeof(dak_dockerContainer)));
    return (*docker)->dockerContainers != nullptr;
}

bool xdrDockerBlock(XDR *xdrs, dak_docker *docker, int count, const DockerParts &parts)
{
    // The container count isn't part of this block, so an array missing on encode has to be caught
    // here, before the loop below takes the address of its entries.
    if (xdrs->x_op == XDR_ENCODE && count > 0 && docker->dockerContainers == nullptr)
        return false;
    if (!codeShared(xdrs, docker, parts))
        return false;
    // Containers follow the shared part back to back with no count or separator between them, so
    // one misread field shifts everything after it.
    for (int k = 0; k < count; k++)
        if (!codeContainer(xdrs, &docker->dockerContainers[k], k, parts))
            return false;
    if (xdrs->x_op == XDR_DECODE)
        DOCKER_LOG("xdr_dak_container_spec: decoded docker:dockerContainerNum=%d", count);
    return true;
}

bool xdrDockerBlock(XDR *xdrs, dak_docker *docker, int count, const header *hdr)
{
    // One threshold switches all three parts: a peer of version 11 gets neither the network names
    // nor the impersonation fields, one of version 12 gets them all.
    const bool v12 = peerVersion(hdr) >= 12;
    return xdrDockerBlock(xdrs, docker, count, DockerParts{v12, v12, v12});
}

// Every shared string and list counts, whatever networkType holds, so that a buffer
// of the bound always takes the encoding.
int xdrsizeDocker(const dak_docker *d, int count)
{
    if (d == nullptr)
        return 0;
    // podName and sdnNames are included even for peers too old to receive them, since this
    // function gets no header; the result may exceed the encoding but must not fall short of it.
    int total = xdrsizeString(d->networkType) + xdrsizeString(d->podName)
        + xdrsizeString(d->networkPlugin) + xdrsizeString(d->networkParam);
    if (d->scriptVars != nullptr)
        for (int i = 0; i < d->scriptVarNum; i++)
            total += xdrsizeString(d->scriptVars[i].name) + xdrsizeString(d->scriptVars[i].value);
    total += xdrsizeStrings(d->sdnNames, d->sdnNameNum);
    total += xdrsizeStrings(d->dnsServers, d->dnsServerNum);
    total += xdrsizeStrings(d->dnsSearchDomains, d->dnsSearchDomainNum);
    total += sizeVolumes(d->volumes, d->volumeNum);
    total += xdrsizeStrings(d->EnvVariables, d->evntNum);
    if (count > 0 && d->dockerContainers != nullptr)
        for (int k = 0; k < count; k++)
            total += sizeContainer(&d->dockerContainers[k]);
    return total;
}

}  // namespace kiv

extern "C" {

// calloc leaves every pointer null and every count 0, so the record can go to dak_free_docker at
// any point after this, even if decoding stopped early.
dak_docker *dak_create_docker(void)
{
    dak_docker *d = static_cast<dak_docker *>(std::calloc(1, sizeof(dak_docker)));
    if (d == nullptr) {
        dak_errno = 2;
        return nullptr;
    }
    d->startupTimeout = -1;
    d->stopTimeout = -1;
    return d;
}

dak_dockerContainer *dak_create_dockerContainer(void)
{
    // malloc is enough because dak_init_dockerContainer overwrites the whole record.
    dak_dockerContainer *c =
        static_cast<dak_dockerContainer *>(std::malloc(sizeof(dak_dockerContainer)));
    if (c == nullptr) {
        dak_errno = 2;
        return nullptr;
    }
    return dak_init_dockerContainer(c);
}

// Overwrites the record without releasing anything, so it is meant for fresh memory or an entry
// whose members are already freed; strings still held by it would be lost.
dak_dockerContainer *dak_init_dockerContainer(dak_dockerContainer *container)
{
    KIV_CHECK(container != nullptr);
    std::memset(static_cast<void *>(container), 0, sizeof(*container));
    container->cpuShares = -1;
    container->memoryLimit = -1;
    return container;
}

// The container array carries no length of its own, so count must equal the number of entries
// allocated. A larger one would read past the array, a smaller one would leak members. The
// caller's pointer is dangling afterwards.
void dak_free_docker(dak_docker *docker, int count)
{
    if (docker == nullptr)
        return;
    if (docker->dockerContainers != nullptr) {
        for (int k = 0; k < count; k++)
            dak_free_dockerContainer(&docker->dockerContainers[k]);
        std::free(docker->dockerContainers);
        docker->dockerContainers = nullptr;
    }
    dak_free_dockerSharedProp(docker);
    std::free(docker);
}

// The record stays usable, but its counts no longer match its lists: after volumes is nulled, a
// volumeNum of 2 makes xdrBareList refuse to encode it until the count is reset.
void dak_free_dockerSharedProp(dak_docker *docker)
{
    if (docker == nullptr)
        return;
    if (docker->scriptVars != nullptr) {
        for (int i = 0; i < docker->scriptVarNum; i++) {
            kiv::freeString(&docker->scriptVars[i].name);
            kiv::freeString(&docker->scriptVars[i].value);
        }
        std::free(docker->scriptVars);
        docker->scriptVars = nullptr;
    }
    kiv::freeStringArray(&docker->sdnNames, docker->sdnNameNum);
    kiv::freeStringArray(&docker->dnsServers, docker->dnsServerNum);
    kiv::freeStringArray(&docker->dnsSearchDomains, docker->dnsSearchDomainNum);
    freeVolumes(&docker->volumes, docker->volumeNum);
    kiv::freeStringArray(&docker->EnvVariables, docker->evntNum, true);
    kiv::freeString(&docker->networkParam);
    kiv::freeString(&docker->networkPlugin);
    kiv::freeString(&docker->networkType);
    kiv::freeString(&docker->podName);
}

// The entry itself is left alone because it normally sits inside the dockerContainers array, which
// dak_free_docker frees as one block. A container from dak_create_dockerContainer is its own
// allocation and still needs a free after this call.
void dak_free_dockerContainer(dak_dockerContainer *c)
{
    if (c == nullptr)
        return;
    kiv::freeString(&c->command);
    kiv::freeString(&c->extraParameter);
    kiv::freeString(&c->executionUser);
    kiv::freeString(&c->image);
    kiv::freeString(&c->impersonateMode);
    kiv::freeString(&c->entryPoint);
    kiv::freeString(&c->imageRegistryURL);
    kiv::freeString(&c->name);
    kiv::freeString(&c->cpuSet);
    // portNum may be set without an array when decoding stopped early, hence the test on the
    // pointer.
    if (c->publishedPorts != nullptr) {
        for (int i = 0; i < c->portNum; i++) {
            kiv::freeString(&c->publishedPorts[i].port);
            kiv::freeString(&c->publishedPorts[i].hostPort);
            kiv::freeString(&c->publishedPorts[i].ip);
            kiv::freeString(&c->publishedPorts[i].protocol);
        }
        std::free(c->publishedPorts);
        c->publishedPorts = nullptr;
    }
    freeVolumes(&c->volumes, c->volumeNum);
    kiv::freeStringArray(&c->EnvVariables, c->evntNum, true);
    kiv::freeStringArray(&c->antecedentContainers, c->dependencyNum);
    kiv::freeStringArray(&c->impersonateUsernames, c->impersonateUserNum);
    kiv::freeStringArray(&c->requiredProcessNames, c->requiredProcessNum);
    // Plain ints own nothing, so the array goes in one step, and freeing a null pointer has no
    // effect.
    std::free(c->requiredPorts);
    c->requiredPorts = nullptr;
    kiv::freeString(&c->readyCheckScript);
}

}  // extern "C"
