// Stored-password cipher: the DES and AES text forms under the installation's key
// file, the key-string key, the cipher choice from the configuration, the host value
// and the boot time.
#include "baselib/passcipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "baselib/passcipher_seam.h"
#include "baselib/passdes.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/conf_support.h"

using namespace kivtest;

namespace {

// Takes ownership of the text a cipher call returns: copies it, then frees it. A null result
// becomes "(null)", which keeps a refusal apart from an empty text.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "(null)";
    std::free(s);
    return r;
}

const char kTestKeys[] =
    "cblock=133457799BBCDFF1\n"
    "ablock=000102030405060708090a0b0c0d0e0f\n"
    "iv=00000000000000000000000000000000\n";

// A key file in a directory of its own, named through KIV_CIPHER_KEYFILE; the
// cipher forgets the keys it read before and after.
struct KeyFile : testing::Test {
    TempDir dir;
    EnvGuard env;
    std::string path;

    void SetUp() override { use(kTestKeys, 0600); }
    void TearDown() override { kiv::passcipher::forgetKeys(); }

    // The order matters: mode and variable must be in place before the remembered keys are
    // dropped, so that the next cipher call reads this file. A failed ASSERT leaves only this
    // function; the calling test runs on.
    void use(const std::string &text, mode_t mode, const std::string &name = "keys")
    {
        path = dir.write(name, text);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        env.set("KIV_CIPHER_KEYFILE", path);
        kiv::passcipher::forgetKeys();
    }
};

}  // namespace

TEST(Des, KnownAnswer)
{
    const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    unsigned char block[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
    // The second argument picks the direction, 1 to encrypt and 0 to decrypt. my_descrypt takes no
    // key, so it works under whatever my_deskey set up last.
    my_deskey(key, 1);
    my_descrypt(block, block);
    EXPECT_EQ(hexText(block, 8), "3fa40e8a984d4815");
    my_deskey(key, 0);
    my_descrypt(block, block);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 8), "Now is t");
    my_deswipe();
}

TEST_F(KeyFile, KnownTextsUnderTheTestKeys)
{
    EXPECT_EQ(take(encryptPassJOQ("")), "'!%'/*&\"#+$'#&/(");
    EXPECT_EQ(take(decryptPassQRM("'!%'/*&\"#+$'#&/(")), "");
    EXPECT_EQ(take(encryptPassAES128("ABCDEFGHIJKLMNOP")), "=:>>69?>695<<9>?:9@3319>6;<=;><=");
    EXPECT_EQ(take(decryptPassAES128("=:>>69?>695<<9>?:9@3319>6;<=;><=")), "ABCDEFGHIJKLMNOP");
    // AES is not symmetric for the empty password: it encrypts to an empty text, but decrypting an
    // empty text is refused with null.
    EXPECT_EQ(take(encryptPassAES128("")), "");
    EXPECT_EQ(take(decryptPassAES128("")), "(null)");
}

// DES texts take (length / 8 + 1) * 16 characters, so a full last block brings another one: 8
// characters give 32. AES rounds up to whole 16-byte blocks of 32 text characters and adds none:
// 16 characters give 32, 17 give 64, and an empty password gives 0.
TEST_F(KeyFile, TextLengthsAndRoundTrips)
{
    struct Case {
        const char *password;
        size_t des;
        size_t aes;
    };
    const Case cases[] = {
        {"", 16, 0},          {"a", 16, 32},
        {"12345678", 32, 32}, {"ABCDEFGHIJKLMNOP", 48, 32},
        {"ABCDEFGHIJKLMNOPQ", 48, 64}, {"pass with \"quote\" #", 48, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        std::string des = take(encryptPassQRM(c.password));
        EXPECT_EQ(des.size(), c.des);
        // DES texts use the 16 characters from '!' to '0', AES texts the 16 from '1' to '@'. One
        // character thus carries 4 bits, and a byte takes two.
        EXPECT_EQ(des.find_first_not_of("!\"#$%&'()*+,-./0"), std::string::npos);
        EXPECT_EQ(take(decryptPassQRM(des.c_str())), c.password);
        using Fn = char *(*)(const char *);
        for (auto [enc, dec] : {std::pair<Fn, Fn>{encryptPassAES128, decryptPassAES128},
                                std::pair<Fn, Fn>{encryptPassAES128QRM, decryptPassAES128QRM}}) {
            std::string aes = take(enc(c.password));
            EXPECT_EQ(aes.size(), c.aes);
            EXPECT_EQ(aes.find_first_not_of("123456789:;<=>?@"), std::string::npos);
            if (c.aes != 0) {
                EXPECT_EQ(take(dec(aes.c_str())), c.password);
            }
        }
    }
    // The fixed vector: a shared first block gives a shared first 32 characters.
    std::string a = take(encryptPassAES128("ABCDEFGHIJKLMNOPxyz"));
    std::string b = take(encryptPassAES128("ABCDEFGHIJKLMNOPuvw"));
    EXPECT_EQ(a.substr(0, 32), b.substr(0, 32));
    EXPECT_NE(a, b);
}

TEST_F(KeyFile, BadPasswordsAndTextsAreRefused)
{
    for (const char *pw : {"tab\there", "high\x80", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(encryptPassQRM(pw), nullptr);
        EXPECT_EQ(encryptPassAES128(pw), nullptr);
        EXPECT_EQ(encryptPassAES128QRM(pw), nullptr);
    }
    // encryptPassJOQ makes no such check: the tab survives the round trip, and null is encrypted
    // as the empty password.
    std::string joq = take(encryptPassJOQ("tab\there"));
    EXPECT_EQ(take(decryptPassQRM(joq.c_str())), "tab\there");
    EXPECT_EQ(take(encryptPassJOQ(nullptr)), take(encryptPassJOQ("")));

    // Each '!' is a valid text character, so the length alone causes the refusal: a DES text is a
    // nonzero multiple of 16 characters.
    for (size_t len : {0, 15, 17})
        EXPECT_EQ(decryptPassQRM(std::string(len, '!').c_str()), nullptr) << len;
    EXPECT_EQ(decryptPassQRM(nullptr), nullptr);
    for (size_t len : {0, 31, 33}) {
        EXPECT_EQ(decryptPassAES128(std::string(len, '1').c_str()), nullptr) << len;
        EXPECT_EQ(decryptPassAES128QRM(std::string(len, '1').c_str()), nullptr) << len;
    }
    EXPECT_EQ(decryptPassAES128(nullptr), nullptr);
    EXPECT_EQ(decryptPassAES128QRM(nullptr), nullptr);
}

// Four cipher calls on an unusable key file give null and together log a single line. It names the
// file as the variable gave it and shows none of the key digits looked for.
TEST_F(KeyFile, UnusableKeyFilesGiveNullAndOneLineWithoutKeys)
{
    struct Case {
        const char *name;
        std::string text;
        mode_t mode;
        bool link;
    };
    const Case cases[] = {
        {"group-readable", kTestKeys, 0640, false},
        {"other-readable", kTestKeys, 0604, false},
        {"through a link", kTestKeys, 0600, true},
        {"short ablock", "cblock=133457799BBCDFF1\nablock=0001\niv=" + std::string(32, '0') + "\n",
         0600, false},
        {"no iv", "cblock=133457799BBCDFF1\nablock=" + std::string(32, '0') + "\n", 0600, false},
        {"not hex", "cblock=13345779XBBCDFF1\nablock=" + std::string(32, '0') + "\niv=" +
                        std::string(32, '0') + "\n", 0600, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own per case: the log folds a line repeated word for word.
        use(c.text, c.mode, "keys" + std::to_string(n++));
        std::string named = path;
        if (c.link) {
            named = dir.file("link");
            unlink(named.c_str());
            ASSERT_EQ(symlink(path.c_str(), named.c_str()), 0);
            // use() has already dropped the remembered keys and no cipher call has come since, so
            // changing the variable is enough here.
            env.set("KIV_CIPHER_KEYFILE", named);
        }
        StderrCapture err;
        EXPECT_EQ(encryptPassJOQ(""), nullptr);
        EXPECT_EQ(encryptPassAES128("ABCDEFGHIJKLMNOP"), nullptr);
        EXPECT_EQ(decryptPassQRM("'!%'/*&\"#+$'#&/("), nullptr);
        EXPECT_EQ(decryptPassAES128QRM(std::string(32, '1').c_str()), nullptr);
        std::string log = err.take();
        EXPECT_NE(log.find(named), std::string::npos) << log;
        EXPECT_EQ(log.find(named), log.rfind(named)) << "one line only: " << log;
        // These digits stand before the X in the not-hex cblock, so a message quoting the part
        // read so far would be caught. The 0001 check covers the short ablock likewise.
        EXPECT_EQ(log.find("13345779"), std::string::npos) << log;
        EXPECT_EQ(log.find("0001"), std::string::npos) << log;
    }
    env.unset("KIV_CIPHER_KEYFILE");
    kiv::passcipher::forgetKeys();
    EXPECT_EQ(encryptPassAES128("x"), nullptr);
}

TEST_F(KeyFile, KeyStringKey)
{
    // Before any key string the key-string key is ablock.
    EXPECT_EQ(take(encryptPassAES128QRM("secret")), take(encryptPassAES128("secret")));
    updateKeyQRM(nullptr);
    updateKeyQRM("");
    EXPECT_EQ(take(encryptPassAES128QRM("secret")), take(encryptPassAES128("secret")));

    // Shorter key strings repeat; exactly 16 characters are the key itself.
    updateKeyQRM("abc");
    std::string short3 = take(encryptPassAES128QRM("secret"));
    updateKeyQRM("abcabcabcabcabca");
    EXPECT_EQ(take(encryptPassAES128QRM("secret")), short3);
    // Longer ones average per column: the order of the 16-character rows is lost.
    updateKeyQRM("AAAAAAAAAAAAAAAACCCCCCCCCCCCCCCC");
    // Each column holds 'A' (65) and 'C' (67), whose mean is 66, 'B'. Swapping the rows or giving
    // 16 times 'B' therefore leads to the same key.
    std::string avg = take(encryptPassAES128QRM("secret"));
    updateKeyQRM("CCCCCCCCCCCCCCCCAAAAAAAAAAAAAAAA");
    EXPECT_EQ(take(encryptPassAES128QRM("secret")), avg);
    updateKeyQRM("BBBBBBBBBBBBBBBB");
    EXPECT_EQ(take(encryptPassAES128QRM("secret")), avg);
    // Signed bytes, truncating toward zero: (-1 + 0x7f + ...) stays well-defined.
    updateKeyQRM("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
                 "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01");
    // Each column pairs 0xff with 0x01: as signed bytes -1 + 1 = 0, where unsigned bytes would
    // average 256 / 2 = 128.
    std::string zero = take(encryptPassAES128QRM("secret"));
    updateKeyQRM(std::string(16, '\0').append("x").c_str());  // stops at the NUL: empty
    // The empty key string left the previous key in force, so the text matches the one just taken.
    EXPECT_EQ(take(encryptPassAES128QRM("secret")), zero);

    // With the switch off, the key string decides; the same key string inverts.
    std::string t = take(encryptByKey_("k1", "pw"));
    EXPECT_EQ(take(decryptByKey_("k1", t.c_str())), "pw");
    // A wrong key may give null or some other text; take() turns either into a string that differs
    // from "pw".
    EXPECT_NE(take(decryptByKey_("k2", t.c_str())), "pw");
}

// The two files disagree: the QRM key says des, the KIV key AES128. With QRM_ENABLE_KIV=Y the KIV
// key decides, so the switch goes on.
TEST(PassCipherConf, ReadAesConfFollowsTheDecidingKey)
{
    ConfState state;
    state.file("c/qrm.conf", "QRM_CONFDIR=/c\nQRM_SERVERDIR=/s\nQRM_ENABLE_KIV=Y\n"
                             "QRM_EXEC_PASSWORD_CIPHER=des\n");
    state.file("c/kiv.conf", "KIV_EXEC_PASSWORD_CIPHER=AES128\n");
    // The switch must still be off, or the read proves nothing. The encryptByKey_ checks in
    // KeyStringKey need it off too.
    ASSERT_EQ(isEnableAes(), 0);
    ASSERT_EQ(readAesConf(state.dir().file("c").c_str()), 0) << vqerrno;
    EXPECT_EQ(isEnableAes(), 1);
    // The table's values are set now: a second read is refused, the switch stays.
    EXPECT_EQ(readAesConf(state.dir().file("c").c_str()), -1);
    EXPECT_EQ(isEnableAes(), 1);

    // Switched on, the key string makes no difference.
    TempDir dir;
    EnvGuard env;
    std::string keys = dir.write("keys", kTestKeys);
    ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
    env.set("KIV_CIPHER_KEYFILE", keys);
    kiv::passcipher::forgetKeys();
    std::string t = take(encryptByKey_("k1", "pw"));
    EXPECT_EQ(t, take(encryptPassAES128("pw")));
    // Another key string still decrypts, because both calls use ablock while the switch is on.
    EXPECT_EQ(take(decryptByKey_("other", t.c_str())), "pw");
    kiv::passcipher::forgetKeys();
}

// The host name differs between machines, so the checks cover what holds for each: a value that
// fits one byte and stays the same between calls.
TEST(PassCipherHost, HostValueIsTheByteSumOfTheHostName)
{
    int v = hostValue();
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 255);
    EXPECT_EQ(hostValue(), v);
}

// Boot time is the current time less the uptime the command prints. For "3 days, 4:05" that is 3 *
// 86400 + 4 * 3600 + 5 * 60 = 273900 seconds.
TEST(PassCipherBoot, UptimeLinesGiveTheBootTime)
{
    const time_t t = utc(2026, 12, 16, 16, 0, 0);
    FakeClock clock(t);
    TempDir dir;
    struct Case {
        const char *line;
        time_t back;
    };
    const Case cases[] = {
        {"16:00:00 up 3 days,  4:05,  2 users", 273900},
        {"16:00:00 up 12 min,  2 users,  load average: 0.1", 720},
        {"16:00:00 up 2 hrs,  2 users,  load average: 0.1", 7200},
        {"16:00:00 up  3:05,  2 users,  load average: 0.1", 11100},
        {"16:00:00 up 1 day, 10 min,  1 user", 86400 + 600},
    };
    EnvGuard env;
    env.unset("LC_ALL");
    // With LC_ALL unset and an unusual IFS, the loop can check that getBootTime leaves the
    // caller's environment as it found it.
    env.set("IFS", " x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string script = dir.write("up", std::string("#!/bin/sh\necho '") + c.line + "'\n");
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        // Commands are tried in order: the missing file and the one that fails must both be passed
        // over before the script is reached.
        kiv::passcipher::setUptimeCommands({dir.file("none"), "/bin/false", script});
        time_t boot = 0;
        ASSERT_EQ(getBootTime(&boot), 0);
        EXPECT_EQ(boot, t - c.back);
        EXPECT_EQ(std::getenv("LC_ALL"), nullptr);
        EXPECT_STREQ(std::getenv("IFS"), " x");
    }
    // A number out of range ends the search; so does having no command left.
    std::string bad = dir.write("bad", "#!/bin/sh\necho '16:00:00 up 25:05,  2 users'\n");
    ASSERT_EQ(chmod(bad.c_str(), 0700), 0);
    std::string good = dir.write("good", "#!/bin/sh\necho '16:00:00 up 1:00,  2 users'\n");
    ASSERT_EQ(chmod(good.c_str(), 0700), 0);
    // A marker value: a failed call must leave the output argument untouched.
    time_t boot = 7;
    // 25 hours is out of range, and the good command behind it does not rescue the call.
    kiv::passcipher::setUptimeCommands({bad, good});
    EXPECT_EQ(getBootTime(&boot), -1);
    kiv::passcipher::setUptimeCommands({"/bin/false"});
    EXPECT_EQ(getBootTime(&boot), -1);
    EXPECT_EQ(boot, 7);
    env.set("LC_ALL", "de_DE");
    EXPECT_EQ(getBootTime(&boot), -1);
    EXPECT_STREQ(std::getenv("LC_ALL"), "de_DE");
    // The command list outlives the test, so system paths go back in for later calls.
    kiv::passcipher::setUptimeCommands({"/usr/bin/uptime", "/usr/ucb/uptime", "/bin/uptime",
                                        "/usr/bsd/uptime", "/local/bin/uptime"});
}
