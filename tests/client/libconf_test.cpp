/*
 * Runs the configuration reader and the single-parameter lookup against temporary configuration
 * files, and checks the values or error numbers that come back. A test writes its files through a
 * Config, adjusts the environment where an override matters, then calls the library and releases
 * what it returned. The environment wins over the file, and a path given by the caller replaces
 * the default file. Opening a handle reports the same error 42 as reading a bad configuration
 * directly. The release helpers and the release word are checked here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/dak_internal.h"
#include "tests/client/peer.h"
#include "tests/support/support.h"

namespace {

using clienttest::Config;

// A case that expects an error leaves out the members after err. They are then zero, and the loop
// does not look at them.
struct ConfCase {
    const char *name;
    std::string file;  // kiv.conf text
    int err;           // expected error, 0 for a configuration
    const char *masterList;
    int port, connectTimeout, readTimeout, tls, ipv6;
    const char *tlsParams;
};

TEST(LibConf, ReadsKivConfIntoTheRecord)
{
    // An absent or negative time-out gives the defaults 5 and 60, while 0 is kept as given. With
    // ssl the port comes from KIV_KD_TS_PORT, so 7870 and 7871 in one file give 7871.
    const ConfCase cases[] = {
        {"defaults", "KIV_MASTER_LIST=\"  m1 m2 \"\nKIV_KD_PORT=7870\n", 0, "m1 m2", 7870, 5, 60, 0, 0, nullptr},
        {"vux list when the list is absent", "KIV_MASTER_LIST_VUX=m2\nKIV_KD_PORT=7870\n", 0, "m2", 7870, 5, 60, 0,
         0, nullptr},
        {"zero time-outs stay", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=1\nKIV_CONNECT_TIMEOUT=0\nKIV_READ_TIMEOUT=0\n", 0,
         "m1", 1, 0, 0, 0, 0, nullptr},
        {"negative time-outs give the defaults",
         "KIV_MASTER_LIST=m1\nKIV_KD_PORT=1\nKIV_CONNECT_TIMEOUT=-2\nKIV_READ_TIMEOUT=-1\n", 0, "m1", 1, 5, 60, 0, 0,
         nullptr},
        {"ssl in any case takes the TLS port",
         "KIV_MASTER_LIST=m1\nKIV_KD_PORT=7870\nKIV_TRANSPORT_SECURITY=ssl\nKIV_KD_TS_PORT=7871\n"
         "KIV_CLIENT_TS_PARAMS=\"CA_FILE[/x]\"\nKIV_ENABLE_SUPPORT_IPV6=yes\n",
         0, "m1", 7871, 5, 60, 1, 1, "CA_FILE[/x]"},
        {"TLS parameters also without TLS", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=2\nKIV_CLIENT_TS_PARAMS=p\n"
                                            "KIV_ENABLE_SUPPORT_IPV6=N\n",
         0, "m1", 2, 5, 60, 0, 0, "p"},
        {"transport security NONE", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=7870\nKIV_TRANSPORT_SECURITY=NONE\n", 42},
        {"ssl without a TLS port", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=7870\nKIV_TRANSPORT_SECURITY=ssl\n", 42},
        {"ssl with TLS port 0", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=7870\nKIV_TRANSPORT_SECURITY=SSL\nKIV_KD_TS_PORT=0\n",
         42},
        {"no master list", "KIV_KD_PORT=7870\n", 42},
        {"blank master list", "KIV_MASTER_LIST=\"   \"\nKIV_KD_PORT=7870\n", 42},
        {"no port", "KIV_MASTER_LIST=m1\n", 42},
        {"port 0", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=0\n", 42},
        {"port not a number", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=abc\n", 42},
    };
    for (const ConfCase &c : cases) {
        SCOPED_TRACE(c.name);
        Config env;
        env.envDir.write("kiv.conf", c.file);
        // Cleared so that an error number left by an earlier case cannot pass for the one this
        // case expects.
        dak_errno = 0;
        dak_libconf_t *conf = dak_libconf(nullptr);
        if (c.err != 0) {
            EXPECT_EQ(conf, nullptr);
            EXPECT_EQ(dak_errno, c.err);
            // conf should be null here, so this also covers the release of a null record.
            dak_free_libconf(conf);
            continue;
        }
        ASSERT_NE(conf, nullptr) << dak_errno;
        EXPECT_STREQ(conf->masterList, c.masterList);
        EXPECT_EQ(conf->port, c.port);
        EXPECT_EQ(conf->connectTimeout, c.connectTimeout);
        EXPECT_EQ(conf->readTimeout, c.readTimeout);
        EXPECT_EQ(conf->tls, c.tls);
        EXPECT_EQ(conf->ipv6, c.ipv6);
        // A null expectation means that the record holds no parameters at all, which is not the
        // same as an empty string.
        if (c.tlsParams == nullptr)
            EXPECT_EQ(conf->tlsParams, nullptr);
        else
            EXPECT_STREQ(conf->tlsParams, c.tlsParams);
        dak_free_libconf(conf);
    }
}

TEST(LibConf, EnvironmentOverridesAndAGivenPathWins)
{
    Config env;
    env.envDir.write("kiv.conf", "KIV_MASTER_LIST=m1\nKIV_KD_PORT=7870\n");
    std::string other = env.confDir.write("other.conf", "KIV_MASTER_LIST=m2\nKIV_KD_PORT=9\n");
    // The override works key by key: the port becomes 7999 instead of 7870, while the master list
    // still comes from the file.
    env.env.set("KIV_KD_PORT", "7999");
    dak_libconf_t *conf = dak_libconf(nullptr);
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->masterList, "m1");
    EXPECT_EQ(conf->port, 7999);
    dak_free_libconf(conf);

    // Removed first, so that the 7999 of the environment cannot hide the port 9 expected from the
    // given file.
    env.env.unset("KIV_KD_PORT");
    conf = dak_libconf(other.c_str());
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->masterList, "m2");
    EXPECT_EQ(conf->port, 9);
    dak_free_libconf(conf);

    // Without KIV_ENVDIR the file in KIV_CONFDIR is read.
    env.env.unset("KIV_ENVDIR");
    // The directory KIV_ENVDIR named still holds a kiv.conf with m1, so reading m3 shows that the
    // other directory is used.
    env.confDir.write("kiv.conf", "KIV_MASTER_LIST=m3\nKIV_KD_PORT=5\n");
    conf = dak_libconf(nullptr);
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->masterList, "m3");
    dak_free_libconf(conf);
    dak_free_libconf(nullptr);
}

TEST(LibConf, BadTransportSecurityFailsTheOpen)
{
    Config env;
    env.write("m1", 7870, "KIV_TRANSPORT_SECURITY=NONE\n");
    dak_errno = 0;
    EXPECT_EQ(dak_open(nullptr), nullptr);
    EXPECT_EQ(dak_errno, 42);
    EXPECT_STREQ(dak_strerror(42), "Bad configuration environment");

    // Here the security value itself is valid, but no TLS port is given with it.
    env.write("m1", 7870, "KIV_TRANSPORT_SECURITY=ssl\n");
    dak_errno = 0;
    EXPECT_EQ(dak_open(nullptr), nullptr);
    EXPECT_EQ(dak_errno, 42);
}

TEST(GetConfParam, FileEnvironmentAbsentAndBadArguments)
{
    Config env;
    env.envDir.write("kiv.conf", "KIV_A=one\nKIV_B=\"two words\"\n");
    char *v = dak_getconfparam("KIV_A", nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "one");
    // The helper takes the address of the pointer so that it can set it to null after the release.
    dak_free_string(&v);
    EXPECT_EQ(v, nullptr);

    env.env.set("KIV_B", "from-env");
    v = dak_getconfparam("KIV_B", nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "from-env");
    dak_free_string(&v);

    std::string other = env.confDir.write("x.conf", "KIV_A=other\n");
    v = dak_getconfparam("KIV_A", other.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "other");
    dak_free_string(&v);

    // Both lookups below return null. The error number tells a parameter that is not set, 48, from
    // a missing name, 1.
    dak_errno = 0;
    EXPECT_EQ(dak_getconfparam("KIV_ABSENT", nullptr), nullptr);
    EXPECT_EQ(dak_errno, 48);
    dak_errno = 0;
    EXPECT_EQ(dak_getconfparam(nullptr, nullptr), nullptr);
    EXPECT_EQ(dak_errno, 1);

    // The release helpers accept null at both levels.
    dak_free_string(nullptr);
    double *d = static_cast<double *>(malloc(sizeof(double)));
    dak_free_double(&d);
    EXPECT_EQ(d, nullptr);
    // d is null by now, so a repeated release has to do nothing.
    dak_free_double(&d);
    dak_free_double(nullptr);
}

TEST(InitializeInt, SetsTheReleaseWord)
{
    // The word is global to the process, so it is saved here and put back at the end for whatever
    // runs later.
    unsigned saved = dak_header_version;
    EXPECT_EQ(saved, 0x30200u);
    EXPECT_EQ(dak_initialize_int(0x10205), 0);
    EXPECT_EQ(dak_header_version, 0x10205u);
    EXPECT_EQ(dak_initialize_int(static_cast<int>(saved)), 0);
    EXPECT_EQ(dak_header_version, 0x30200u);
}

}  // namespace
