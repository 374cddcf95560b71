// Codec figures: encode, size bound and decode-then-free of three records, each
// against the same number of bytes coded as a flat run of xdr_int into and out of
// the same kind of XDR memory stream.
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "wire/allocreply.h"
#include "wire/allocreq.h"
#include "wire/container.h"
#include "wire/containerspec.h"
#include "wire/docker.h"
#include "wire/hosts.h"
#include "wire/libxdr.h"

namespace kivbench {

namespace {

// strdup takes its memory from malloc, so each string field owns a copy of its own and no two
// fields or records share one.
char *dup(const std::string &s)
{
    return strdup(s.c_str());
}

// calloc clears the block, so whatever a builder leaves unset stays null or 0. The array does not
// know its length: the count field beside it has to be set to the same n separately.
template <class T>
T *zeroed(size_t n)
{
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}

// Each codec call below makes a new one of these, so nothing a codec might write to the header
// reaches the next iteration.
header version12()
{
    header h{};
    h.version = DAK_PROTOCOL_VERSION;
    return h;
}

// A container spec as the controller sends one: 20 environment entries,
// the usual strings and one docker container with ports, volumes and its own
// environment.
dak_container_spec *makeSpec(int envCount, bool withDocker)
{
    dak_container_spec *s = dak_create_containerSpec();
    s->command = dup("/opt/kiv/services/web/bin/start-web-tier --config /etc/kiv/web.conf");
    s->execUser = dup("svcweb");
    s->umask = 022;
    s->workingDir = dup("/var/lib/kiv/work/web");
    s->envNum = envCount;
    // One pointer for each of the envNum entries; the loop has to fill them all, since an unfilled
    // one would stay null.
    s->env = zeroed<char *>(static_cast<size_t>(envCount));
    // The numbers make the strings differ in length: entry 0 ends in 0, entry 19 in 150461 (19 *
    // 7919).
    for (int i = 0; i < envCount; i++)
        s->env[i] = dup("KIV_SERVICE_SETTING_" + std::to_string(i) + "=value-of-setting-"
                        + std::to_string(i * 7919));
    s->jobController = dup("/opt/kiv/bin/jobctl");
    s->controlWaitPeriod = 30;
    s->stdOutFile = dup("/var/log/kiv/web.out");
    s->stdErrFile = dup("/var/log/kiv/web.err");
    s->preCommand = dup("/opt/kiv/services/web/bin/prepare");
    s->preCommandTimeout = 60;
    s->postCommand = dup("/opt/kiv/services/web/bin/cleanup");
    s->postCommandTimeout = 60;
    // The specs inside the registration's containers end here, with three environment entries and
    // no docker part filled in; only the containerspec record goes on.
    if (!withDocker)
        return s;
    s->containerType = dup("docker");
    s->docker = dak_create_docker();
    s->dockerContainerNum = 1;
    dak_docker *d = s->docker;
    d->startupTimeout = 120;
    d->networkType = dup("bridge");
    d->evntNum = 3;
    d->EnvVariables = zeroed<char *>(3);
    for (int i = 0; i < 3; i++)
        d->EnvVariables[i] = dup("POD_SETTING_" + std::to_string(i) + "=shared");
    d->dockerContainers = zeroed<dak_dockerContainer>(1);
    dak_dockerContainer *c = dak_init_dockerContainer(&d->dockerContainers[0]);
    c->name = dup("web");
    c->image = dup("registry.example.invalid/kiv/web:4.2.1");
    c->command = dup("/usr/local/bin/web --port 8080");
    c->portNum = 2;
    c->publishedPorts = zeroed<dak_dockerPort>(2);
    for (int i = 0; i < 2; i++) {
        c->publishedPorts[i].port = dup(std::to_string(8080 + i));
        c->publishedPorts[i].hostPort = dup(std::to_string(18080 + i));
        c->publishedPorts[i].ip = dup("0.0.0.0");
        c->publishedPorts[i].protocol = dup("tcp");
    }
    c->volumeNum = 2;
    c->volumes = zeroed<dak_dockerVolume>(2);
    for (int i = 0; i < 2; i++) {
        c->volumes[i].hostpath = dup("/srv/kiv/data" + std::to_string(i));
        c->volumes[i].permission = i == 0 ? 1 : -1;
        c->volumes[i].envname = dup("DATA_DIR_" + std::to_string(i));
        c->volumes[i].path = dup("/data" + std::to_string(i));
    }
    c->evntNum = 5;
    c->EnvVariables = zeroed<char *>(5);
    for (int i = 0; i < 5; i++)
        c->EnvVariables[i] = dup("WEB_SETTING_" + std::to_string(i) + "=on");
    // The LL is needed: the result, 2147483648, is one more than a 32-bit int can hold.
    c->memoryLimit = 2LL << 30;
    c->cpuShares = 512;
    c->executionUser = dup("svcweb");
    return s;
}

// The host list of a grant or an allocation: each host with a name, its slots,
// the four later fields empty as the master daemon sends them, and two attributes
// (a number and a text).
void fillHosts(int n, int *count, dak_host **hosts, dak_hostattr **attrs)
{
    *count = n;
    *hosts = zeroed<dak_host>(static_cast<size_t>(n));
    *attrs = zeroed<dak_hostattr>(static_cast<size_t>(n));
    // Values cycle with the index, at different periods: slots run from 1 to 8 and ncpus from 16
    // to 63, so host 50 gets 3 slots and ncpus 18. Names start at 10000 to keep the same width for
    // all hosts of these records.
    for (int i = 0; i < n; i++) {
        dak_host &h = (*hosts)[i];
        h.hostName = dup("compute" + std::to_string(10000 + i) + ".cluster.example.invalid");
        h.slots = 1 + i % 8;
        h.extra1 = dup("");
        h.extra2 = dup("");
        h.extra3 = dup("");
        h.extra4 = dup("");
        // Attribute list i describes host i, and the single *count is the length of both arrays,
        // so the two must be filled in the same order.
        dak_hostattr &a = (*attrs)[i];
        a.count = 2;
        a.attrs = zeroed<dak_attribute>(2);
        a.attrs[0].name = dup("ncpus");
        a.attrs[0].value.type = DAK_VALUE_INT;
        a.attrs[0].value.value.i = 16 + i % 48;
        a.attrs[1].name = dup("model");
        a.attrs[1].value.type = DAK_VALUE_STRING;
        a.attrs[1].value.value.str = dup("x86_64-v3");
    }
}

// fillHosts sets hostCount together with the two arrays it covers, so the three cannot disagree.
// The caller owns the reply and everything in it.
allocreply *makeGrant(int hosts)
{
    auto *r = zeroed<allocreply>(1);
    r->allocId = dup("alloc-000042");
    r->text1 = dup("KIV_SERVICE_CONTROLLER");
    fillHosts(hosts, &r->hostCount, &r->hosts, &r->hostAttrs);
    r->text2 = dup("");
    return r;
}

// The allocation and container lists of a registration reply, each an element.
struct RegistrationLists {
    dak_allocation_info_reply allocations;
    dak_container_info_reply containers;
};

// Takes its arguments in the same form as the library's codecs, so that recordCase can use it as a
// template argument. A failure in the first list stops the coding before the second.
bool_t xdr_registration_lists(XDR *xdrs, RegistrationLists *r, struct header *hdr)
{
    return kiv::xdrElement<xdr_dak_allocation_info_reply>(xdrs, &r->allocations, hdr)
        && kiv::xdrElement<xdr_dak_container_info_reply>(xdrs, &r->containers, hdr);
}

// Must keep in step with xdr_registration_lists. encodeOnce sizes its buffer from this bound, and
// the sizebound figure refuses to run if the bound is below the bytes really written.
int xdrsize_registration_lists(const RegistrationLists *r)
{
    return 8 + xdrsize_dak_allocation_info_reply(&r->allocations)
        + xdrsize_dak_container_info_reply(&r->containers);
}

// allocations must be above 0 whenever containers is, because each container picks its allocation
// by a remainder.
RegistrationLists *makeRegistration(int allocations, int containers)
{
    auto *r = zeroed<RegistrationLists>(1);
    r->allocations.allocationCount = allocations;
    r->allocations.allocations = zeroed<dak_allocation>(static_cast<size_t>(allocations));
    for (int i = 0; i < allocations; i++) {
        dak_allocation &a = r->allocations.allocations[i];
        a.allocId = dup("alloc-" + std::to_string(100000 + i));
        a.request = zeroed<dak_allocreq>(1);
        a.request->name = dup("service-" + std::to_string(i));
        a.request->consumer = dup("/kiv/services");
        a.request->resourceRequirement = dup("select(type==X86_64)");
        a.request->minslots = 1;
        a.request->maxslots = 10;
        fillHosts(10, &a.hostCount, &a.hosts, &a.hostAttrs);
    }
    r->containers.containerCount = containers;
    r->containers.containers = zeroed<dak_container_t>(static_cast<size_t>(containers));
    for (int i = 0; i < containers; i++) {
        dak_container_t &c = r->containers.containers[i];
        c.containerId = dup("container-" + std::to_string(500000 + i));
        c.state = DAK_CONTAINER_RUN;
        c.tag = dup(std::to_string(i % 10));
        // Containers are dealt out to the allocations in turn, so each id names one that is in the
        // same record: with 100 allocations, container 250 belongs to alloc-100050, and each
        // allocation gets 10 of the 1000 containers.
        c.allocId = dup("alloc-" + std::to_string(100000 + i % allocations));
        c.hostName = dup("compute" + std::to_string(10000 + i) + ".cluster.example.invalid");
        c.startTime = 1760000000 + i;
        c.pid = 4000 + i;
        c.spec = makeSpec(3, false);
        c.clientName = dup("KIV_SERVICE_CONTROLLER");
    }
    return r;
}

// Encodes rec once (into room for its size bound) to learn its wire size and keep
// its bytes for the decoders.
template <class Encode>
std::vector<char> encodeOnce(Encode &&encode, int bound)
{
    // The 64 spare bytes let a record whose bound is slightly too low still encode, so that
    // pairsOf can compare the bound with the true size. A record that does not fit, or fails
    // otherwise, yields an empty vector.
    std::vector<char> buf(static_cast<size_t>(bound) + 64);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    if (!encode(&x)) {
        xdr_destroy(&x);
        return {};
    }
    // The stream position after encoding is the wire size, so the vector's length becomes exactly
    // the record's bytes; pairsOf takes its byte count from there.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// One benchmark loop: step on a new memory stream over buf in direction op, once an
// iteration, each counted as n bytes.
template <class Step>
void streamRuns(benchmark::State &st, std::vector<char> &buf, xdr_op op, const Step &step,
                int64_t n, const char *failure)
{
    // Every iteration opens the stream anew to start at the beginning of buf again; setting it up
    // and destroying it is therefore part of the time, for the record and for the flat ints alike.
    for (auto _ : st) {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), op);
        bool ok = step(&x);
        xdr_destroy(&x);
        // SkipWithError does not leave the loop by itself, hence the break. The stream is already
        // destroyed on both paths.
        if (!ok) {
            st.SkipWithError(failure);
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * n);
}

// A record's three figures. Encode and decode take a stream; sizeBound the bound.
struct CodecCase {
    std::string name;
    std::function<bool(XDR *)> encode;
    std::function<bool(XDR *)> decodeAndFree;
    std::function<int()> sizeBound;
};

std::vector<Pair> pairsOf(const CodecCase &cc)
{
    // The bodies returned below run after this function has ended, so they hold the buffers
    // through shared pointers. The encoding here happens once, outside the timed loops.
    auto bytes = std::make_shared<std::vector<char>>(encodeOnce(cc.encode, cc.sizeBound()));
    // Encoders write here and not into bytes, which must keep the encoded record intact for the
    // decoders.
    auto scratch = std::make_shared<std::vector<char>>(bytes->size() + 64);
    // XDR codes everything in units of four bytes, so the division leaves no remainder: a record
    // of 4000 bytes is matched by 1000 ints.
    auto words = std::make_shared<std::vector<int>>(bytes->size() / 4, 0x01020304);
    const int64_t n = static_cast<int64_t>(bytes->size());

    // Every int of the record's size, through xdr_int one after the other.
    auto rawInts = [words](XDR *x) {
        // Decoding overwrites the words with the record's own bytes, so a later raw encode may
        // write those values instead of the initial ones; the number of ints stays the same.
        for (int &v : *words)
            if (!xdr_int(x, &v))
                return false;
        benchmark::DoNotOptimize(words->data());
        return true;
    };
    Body rawEncode = [=](benchmark::State &st) {
        streamRuns(st, *scratch, XDR_ENCODE, rawInts, n, "raw encode failed");
    };
    Body rawDecode = [=](benchmark::State &st) {
        streamRuns(st, *bytes, XDR_DECODE, rawInts, n, "raw decode failed");
    };
    // Captures by value, so the body has its own copy of cc; the caller's cases are gone by the
    // time it runs.
    Body encode = [=](benchmark::State &st) {
        if (bytes->empty())
            st.SkipWithError("the record does not encode");
        else
            streamRuns(st, *scratch, XDR_ENCODE, cc.encode, n, "encode failed");
    };
    Body size = [=](benchmark::State &st) {
        // A bound that is too low is an error, not a fast result. Once skipped, the loop below
        // runs no iteration.
        if (cc.sizeBound() < n)
            st.SkipWithError("the size bound is below the wire size");
        for (auto _ : st)
            benchmark::DoNotOptimize(cc.sizeBound());
        // No bytes are moved here. Counting the wire size for each call gives a rate that can be
        // set against the raw encode.
        st.SetBytesProcessed(st.iterations() * n);
    };
    Body decode = [=](benchmark::State &st) {
        streamRuns(st, *bytes, XDR_DECODE, cc.decodeAndFree, n, "decode failed");
    };
    // The size bound is paired with the raw encode, as it is work done on the sending side; only
    // decode+free is measured against the raw decode.
    return {
        {"codec/" + cc.name + "/encode", Measure::BytesPerSecond, encode, rawEncode},
        {"codec/" + cc.name + "/sizebound", Measure::BytesPerSecond, size, rawEncode},
        {"codec/" + cc.name + "/decode+free", Measure::BytesPerSecond, decode, rawDecode},
    };
}

// The figures of a record coded by Codec (record or pointer form) at version 12.
template <auto Codec>
CodecCase recordCase(std::string name, kiv::XdrRecordOf<Codec> *rec, std::function<int()> bound)
{
    using Rec = kiv::XdrRecordOf<Codec>;
    // The record type follows from the codec's signature. For a codec in pointer form it is itself
    // a pointer, so rec is then a pointer to a pointer. Only the address is captured, so the
    // record must outlive the case.
    return {std::move(name),
            [rec](XDR *x) {
                header h = version12();
                return Codec(x, rec, &h) != 0;
            },
            [](XDR *x) {
                header h = version12();
                // Starts out empty in each iteration, so the decoder never meets pointers left
                // from the one before.
                Rec out{};
                if (!Codec(x, &out, &h))
                    return false;
                // Freeing is inside the timed step, which also keeps memory from growing with the
                // iteration count. It gets the same header as the decode.
                kiv::xdrFree<Codec>(&out, &h);
                return true;
            },
            std::move(bound)};
}

}  // namespace

std::vector<Pair> codecPairs()
{
    // The container spec's codec is in pointer form, so the pointer itself needs a place on the
    // heap. None of the three records is freed here, because the returned bodies keep using them.
    auto *spec = new dak_container_spec *(makeSpec(20, true));
    RegistrationLists *reg = makeRegistration(100, 1000);
    allocreply *grant = makeGrant(1000);
    std::vector<CodecCase> cases = {
        recordCase<xdr_dak_container_spec>("containerspec", spec,
                                           [spec] { return xdrsize_dak_container_spec(*spec); }),
        recordCase<xdr_registration_lists>("registration100x1000", reg,
                                           [reg] { return xdrsize_registration_lists(reg); }),
        recordCase<xdr_allocreply>("grant1000", grant,
                                   [grant] { return xdrsize_dak_allocreply(grant); }),
    };

    // Three cases with three figures each give nine pairs, grouped by record in the order of
    // cases.
    std::vector<Pair> out;
    for (const CodecCase &cc : cases)
        for (Pair &p : pairsOf(cc))
            out.push_back(std::move(p));
    return out;
}

}  // namespace kivbench
