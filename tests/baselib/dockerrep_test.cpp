// Container-image reports: their tables, codecs, sizes and release functions, the
// docker switch of an environment table, and request 44 against zov-sim.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/dockerrep.h"
#include "baselib/zov/zovclient.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/sim/zovfixture.h"
#include "tests/support/support.h"

using kivtest::Bytes;
using kivtest::hexOf;
using kivtest::ParamGuard;
using kivtest::StderrCapture;
using kivtest::ZovCluster;
using kivtest::ZovSim;
namespace gp = kiv::gp;

namespace {

// Two hosts, one image of two versions, each version on its own hosts.
struct Report {
    // Members are initialised in the order they are declared, and each later one points into those
    // before it. A copied Report would still point into the original, and since nothing here is on
    // the heap, its parts must never go to the release functions.
    int bits1[1] = {1};
    int bits2[2] = {2, 3};
    DockerImgVer vers[2] = {{const_cast<char *>("1.0"), 1, bits1},
                            {const_cast<char *>("2.0"), 2, bits2}};
    DockerImgInfo img{const_cast<char *>("web"), 2, vers};
    char *hosts[2] = {const_cast<char *>("zova"), const_cast<char *>("zovb")};
    clsDockerImgs rep{2, hosts, 1, &img};
};

// Returns just the bytes written, or an empty vector if the encoding failed or needed more than
// the 4096 bytes of the buffer.
Bytes encodeReport(clsDockerImgs *rep)
{
    Bytes buf(4096, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 4096, XDR_ENCODE);
    KIVHeader h = kivtest::kivHeader();
    bool ok = xdr_clsDockerImgs(&x, rep, &h);
    // The position has to be read before the stream is destroyed.
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

// The two-host report decoded into a fresh record, checked.
void expectReport(const clsDockerImgs *got)
{
    // An ASSERT leaves only this helper, so the calling test goes on to its own clean-up. The
    // asserts on counts guard the indexing that follows them.
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->hostNum, 2);
    EXPECT_STREQ(got->hosts[1], "zovb");
    ASSERT_EQ(got->imageNum, 1);
    EXPECT_STREQ(got->images[0].imageName, "web");
    ASSERT_EQ(got->images[0].versionNum, 2);
    const DockerImgVer &v1 = got->images[0].versions[0];
    const DockerImgVer &v2 = got->images[0].versions[1];
    EXPECT_STREQ(v1.version, "1.0");
    ASSERT_EQ(v1.bitMapLen, 1);
    EXPECT_EQ(v1.hostBitMap[0], 1);
    ASSERT_EQ(v2.bitMapLen, 2);
    EXPECT_EQ(v2.hostBitMap[1], 3);
    // Each version needs a bitmap of its own after decoding; equal addresses would mean that one
    // overlaid the other.
    EXPECT_NE(v1.hostBitMap, v2.hostBitMap);
}

}  // namespace

TEST(DockerReports, CodecsSizesAndJson)
{
    Report r;
    Bytes wire = encodeReport(&r.rep);
    ASSERT_FALSE(wire.empty());
    // Five metadata items: the report, the string of hosts, the image, the version
    // and the int of the bitmap.
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 4)), "00000005");
    // The predicted size must match the encoded length exactly, since callers allocate their
    // buffer from it.
    EXPECT_EQ(xdrsize_clsDockerImgs(&r.rep), static_cast<int>(wire.size()));
    EXPECT_EQ(xdrsize_clsDockerImgs(nullptr), 0);

    // Zeroed, because XDR decoding allocates storage where it finds a null pointer and would write
    // through a stray one. On the heap, because freeClsDockerImgs releases the record itself too.
    auto *back = static_cast<clsDockerImgs *>(std::calloc(1, sizeof(clsDockerImgs)));
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    KIVHeader h = kivtest::kivHeader();
    ASSERT_TRUE(xdr_clsDockerImgs(&x, back, &h));
    xdr_destroy(&x);
    expectReport(back);

    char *text = nullptr;
    ASSERT_EQ(convertCtoJSON_string(back, _structinfo_clsDockerImgs, &text), 0);
    cJSON *j = cJSON_Parse(text);
    std::free(text);
    // Parsing the text and printing it without formatting takes the white space out of the
    // comparison.
    char *flat = cJSON_PrintUnformatted(j);
    EXPECT_STREQ(flat, "{\"hostNum\":2,\"hosts\":[\"zova\",\"zovb\"],\"imageNum\":1,\"images\":"
                       "[{\"imageName\":\"web\",\"versionNum\":2,\"versions\":["
                       "{\"version\":\"1.0\",\"bitMapLen\":1,\"hostBitMap\":[1]},"
                       "{\"version\":\"2.0\",\"bitMapLen\":2,\"hostBitMap\":[2,3]}]}]}");
    std::free(flat);
    cJSON_Delete(j);

    // The function takes the address of the pointer, clears the pointer and returns the address.
    // That makes a second call on the cleared pointer harmless, and a null address simply comes
    // back as null.
    EXPECT_EQ(freeClsDockerImgs(&back), &back);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(freeClsDockerImgs(&back), &back);
    EXPECT_EQ(freeClsDockerImgs(nullptr), nullptr);

    // The images of one host.
    hostDockerImgs host{1, &r.img};
    int size = xdrsize_hostDockerImgs(&host);
    // The buffer has exactly the predicted size: a prediction that is too small makes the encoding
    // fail, and one that is too large shows in the position check.
    Bytes hw(static_cast<size_t>(size), 0);
    xdrmem_create(&x, reinterpret_cast<char *>(hw.data()), static_cast<u_int>(size), XDR_ENCODE);
    ASSERT_TRUE(xdr_hostDockerImgs(&x, &host, &h));
    EXPECT_EQ(xdr_getpos(&x), static_cast<u_int>(size));
    xdr_destroy(&x);
    hostDockerImgs hb{};
    xdrmem_create(&x, reinterpret_cast<char *>(hw.data()), static_cast<u_int>(size), XDR_DECODE);
    ASSERT_TRUE(xdr_hostDockerImgs(&x, &hb, &h));
    xdr_destroy(&x);
    ASSERT_EQ(hb.imageNum, 1);
    EXPECT_STREQ(hb.images[0].versions[1].version, "2.0");
    // The record is a local variable, so only its contents are released. The encoded one, host,
    // borrows the image of r and is not released at all.
    freeHostDockerImgsFields(&hb);
    EXPECT_EQ(hb.images, nullptr);
    EXPECT_EQ(xdrsize_hostDockerImgs(nullptr), 0);
}

TEST(DockerReports, ArgumentsAndFailures)
{
    Report r;
    // 64 bytes are too few for the report, which gives the encoding failure further down. The
    // calls before it fail on their null arguments and log nothing.
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    KIVHeader h = kivtest::kivHeader();
    StderrCapture cap;
    EXPECT_FALSE(xdr_clsDockerImgs(&x, &r.rep, nullptr));
    EXPECT_FALSE(xdr_clsDockerImgs(nullptr, &r.rep, &h));
    EXPECT_FALSE(xdr_hostDockerImgs(&x, nullptr, &h));
    EXPECT_EQ(cap.take(), "");

    // Too small a buffer to encode, garbage to decode: one line each.
    StderrCapture cap2;
    EXPECT_FALSE(xdr_clsDockerImgs(&x, &r.rep, &h));
    xdr_destroy(&x);
    Bytes junk = kivtest::hex("00000001 00000000 00000009");
    xdrmem_create(&x, reinterpret_cast<char *>(junk.data()), static_cast<u_int>(junk.size()), XDR_DECODE);
    clsDockerImgs back{};
    EXPECT_FALSE(xdr_clsDockerImgs(&x, &back, &h));
    xdr_destroy(&x);
    // A decode that fails may already have allocated some parts. The record started zeroed, so it
    // can be released however far the decoding got.
    freeClsDockerImgsFields(&back);
    std::string lines = kivtest::baseLogTexts(cap2.take());
    // The search text ends at "failed, " because the rest of the message is not compared.
    EXPECT_NE(lines.find("3 xdr_clsDockerImgs: xdr_complex(XDR_ENCODE) failed, "), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("3 xdr_clsDockerImgs: xdr_complex(XDR_DECODE) failed, "), std::string::npos)
        << lines;
}

TEST(DockerReports, ReleaseFunctions)
{
    auto *info = static_cast<DockerImgInfo *>(std::calloc(1, sizeof(DockerImgInfo)));
    // Names are made with strdup because the release functions free them; a literal would not do
    // here. The version list stays null with a count of 0, as for an image without versions.
    info->imageName = strdup("bare");
    EXPECT_EQ(freeDockerImgInfo(&info), &info);
    EXPECT_EQ(info, nullptr);

    auto *ver = static_cast<DockerImgVer *>(std::calloc(1, sizeof(DockerImgVer)));
    ver->version = strdup("3");
    ver->bitMapLen = 2;
    ver->hostBitMap = static_cast<int *>(std::calloc(2, sizeof(int)));
    // The contents go first and the record later. The pointers must be null after this step, or
    // freeDockerImgVer below would free the same memory again.
    freeDockerImgVerFields(ver);
    EXPECT_EQ(ver->version, nullptr);
    EXPECT_EQ(ver->hostBitMap, nullptr);
    EXPECT_EQ(ver->bitMapLen, 0);
    freeDockerImgVer(&ver);
    EXPECT_EQ(ver, nullptr);

    // Two versions sharing one bitmap: released once.
    auto *img = static_cast<DockerImgInfo *>(std::calloc(1, sizeof(DockerImgInfo)));
    img->versionNum = 2;
    img->versions = static_cast<DockerImgVer *>(std::calloc(2, sizeof(DockerImgVer)));
    // Both versions get the same address, so releasing a bitmap for each version would free this
    // block twice.
    int *shared = static_cast<int *>(std::calloc(1, sizeof(int)));
    img->versions[0] = {strdup("a"), 1, shared};
    img->versions[1] = {strdup("b"), 1, shared};
    freeDockerImgInfo(&img);
    EXPECT_EQ(img, nullptr);

    auto *host = static_cast<hostDockerImgs *>(std::calloc(1, sizeof(hostDockerImgs)));
    freeHostDockerImgs(&host);
    EXPECT_EQ(host, nullptr);
    // The variants that release only the contents accept a null record and do nothing.
    freeDockerImgVerFields(nullptr);
    freeDockerImgInfoFields(nullptr);
    freeHostDockerImgsFields(nullptr);
    freeClsDockerImgsFields(nullptr);
}

TEST(DockerReports, DockerEnvironmentTable)
{
    EXPECT_EQ(isDockerEnv(nullptr), 0);
    h_tab_t t;
    h_initTab_(&t, 0);
    EXPECT_EQ(isDockerEnv(&t), 0);
    h_addEnt_(&t, "dockerd", nullptr);
    // Only the exact key counts, not one that begins with it. The entry has a null value, so the
    // presence of the key decides and not what it holds.
    EXPECT_EQ(isDockerEnv(&t), 0);
    h_addEnt_(&t, "docker", nullptr);
    EXPECT_EQ(isDockerEnv(&t), 1);
    h_freeRefTab_(&t);
}

namespace {

struct ZovImages : ::testing::Test {
    ZovCluster cluster;
    ParamGuard params;

    void SetUp() override
    {
        // Settings that could name other servers, another port or another protocol are cleared, so
        // the requests don't depend on what was configured before. One try and a short timeout
        // keep a failing call brief.
        params.set(gp::QRM_SERVER_HOSTS, nullptr);
        params.set(gp::KIV_MASTER_LIST, nullptr);
        params.set(gp::QRM_MASTER_LIST, nullptr);
        params.set(gp::QRM_CALL_ZOV_WITH_TCP, nullptr);
        params.set(gp::QRM_ZOV_API_NTRIES, "1");
        params.set(gp::QRM_API_RECVTIMEOUT, "2");
        params.set(gp::KIV_ZOV_PORT, nullptr);
    }
};

// The text starts with a comma because it is added to the members of the server's configuration
// object. It describes the same hosts, image and bitmaps as Report, so expectReport can check
// both.
constexpr const char *kImages =
    ", \"docker_images\": {\"hosts\": [\"zova\", \"zovb\"], \"images\": [{\"name\": \"web\", "
    "\"versions\": [{\"version\": \"1.0\", \"bitmap\": [1]}, "
    "{\"version\": \"2.0\", \"bitmap\": [2, 3]}]}]}";

}  // namespace

TEST_F(ZovImages, ReportFromTheMaster)
{
    ASSERT_TRUE(cluster.start(1, {kImages})) << cluster.error();
    // The trace class is on only for this call, to get its entry line. It is restored before the
    // first ASSERT, so a failure can't leave tracing on for later tests.
    int savedClass = logclass;
    logclass |= kiv::baselc::LC_TRACE;
    StderrCapture cap;
    clsDockerImgs *rep = vq_getDockerImgs(nullptr);
    std::string lines = kivtest::baseLogTexts(cap.take());
    logclass = savedClass;
    EXPECT_NE(lines.find("10 vq_getDockerImgs: Entering this routine...\n"), std::string::npos)
        << lines;
    ASSERT_NE(rep, nullptr) << vq_sysmsg();
    expectReport(rep);
    freeClsDockerImgs(&rep);
    EXPECT_EQ(rep, nullptr);

    // The reply body as it travels: the metadata's five items come first.
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    KIVHeader h{};
    // The same request built by hand: a header with the opcode and no body, whose length is the
    // stream position after encoding.
    h.opcode = ZOV_DOCKER_IMGS;
    ASSERT_TRUE(xdr_encodeMsg_KIV(&x, nullptr, &h, nullptr, 0, nullptr));
    int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    char *body = nullptr;
    KIVHeader reply{};
    int bodyLen = cmdCallZOV_("zova", buf, len, &body, &reply);
    // At least four bytes must have arrived before the first word of the body is read below.
    ASSERT_GE(bodyLen, 4) << vq_sysmsg();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(hexOf(Bytes(body, body + 4)), "00000005");
    clsDockerImgs direct{};
    xdrmem_create(&x, body, static_cast<u_int>(bodyLen), XDR_DECODE);
    // The body is decoded with the header of the reply, not with the one that was sent.
    EXPECT_TRUE(xdr_clsDockerImgs(&x, &direct, &reply));
    xdr_destroy(&x);
    expectReport(&direct);
    freeClsDockerImgsFields(&direct);
    std::free(body);

    bool seen = false;
    // One answered request is enough. TCP is expected even though the fixture clears
    // QRM_CALL_ZOV_WITH_TCP.
    for (const auto &l : cluster.sim(0).journal())
        seen = seen
            || (ZovSim::field(l, "op") == "44" && ZovSim::field(l, "proto") == "tcp"
                && ZovSim::field(l, "reply") == "1");
    EXPECT_TRUE(seen);
}

TEST_F(ZovImages, NoImagesAndRefusals)
{
    ASSERT_TRUE(cluster.start(1)) << cluster.error();
    clsDockerImgs *rep = vq_getDockerImgs(nullptr);
    // A master without images answers with an empty report, which still has to be released; null
    // is left for failures.
    ASSERT_NE(rep, nullptr) << vq_sysmsg();
    EXPECT_EQ(rep->hostNum, 0);
    EXPECT_EQ(rep->imageNum, 0);
    EXPECT_EQ(rep->hosts, nullptr);
    freeClsDockerImgs(&rep);

    int rc = -1;
    // The simulator is told to answer request 44 with code 7, once. The caller sees 6 in vqerrno,
    // so the code of the reply is translated and not passed through.
    cluster.sim(0).ctl({"reply", "7", "44", "1"}, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(vq_getDockerImgs(nullptr), nullptr);
    EXPECT_EQ(vqerrno, 6);
}

TEST(ZovSimImages, BadConfigurationIsRefused)
{
    // Each text breaks the expected type at another depth: a list in place of the object, a host
    // and a name that are numbers, a bitmap value with a fraction, and one of 1e12, beyond the
    // 2147483647 that a 32-bit int can hold.
    for (const char *bad : {", \"docker_images\": []",
                            ", \"docker_images\": {\"hosts\": [1]}",
                            ", \"docker_images\": {\"images\": [{\"name\": 3}]}",
                            ", \"docker_images\": {\"images\": [{\"versions\": [{\"bitmap\": [1.5]}]}]}",
                            ", \"docker_images\": {\"images\": [{\"versions\": [{\"bitmap\": [1e12]}]}]}"}) {
        ZovSim sim;
        EXPECT_FALSE(sim.start(sim.conf("zova", "127.0.0.1", 0, bad))) << bad;
        // The value is a wait status, which holds the exit code in its second byte: exit code 1
        // gives 256.
        EXPECT_EQ(sim.stop(), 1 << 8);
        EXPECT_NE(sim.errText().find("\"docker_images\" must be"), std::string::npos) << sim.errText();
    }
}
