// AES-128: known answers for the block cipher and the three modes, sealing and
// unsealing of buffers, and the random byte filler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/aes.h"

namespace {

// Reads two digits at a time; the loop tests s[i + 1] too, so a lone last digit is dropped: "abc"
// gives the single byte 0xab.
std::vector<unsigned char> hex(const char *s)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; s[i] != '\0' && s[i + 1] != '\0'; i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    return v;
}

// Writes the high half of a byte first: 0x3a gives 3 from the shift and 10 from the mask, hence
// "3a". Expected values are compared as text, so they must be in lower case as well.
std::string tohex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// NIST SP 800-38A, F.1 to F.4: key, vector and four blocks of plaintext.
const char *const kSpKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Also serves as the wrong key in WrongKeyIsUsuallyRefused.
const char *const kSpIv = "000102030405060708090a0b0c0d0e0f";
const char *const kSpPlain[4] = {
    "6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
    "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};

}  // namespace

// The published ciphertext pins down encryption by itself; a round trip alone would also pass if
// both directions shared the same mistake.
TEST(Aes, BlockCipherKnownAnswerAndInverse)
{
    auto key = hex("000102030405060708090a0b0c0d0e0f");
    auto in = hex("00112233445566778899aabbccddeeff");
    aes_context ctx;
    ASSERT_EQ(aes_set_key(&ctx, key.data(), 128), 0);
    EXPECT_EQ(ctx.nr, 10);
    unsigned char out[16];
    unsigned char back[16];
    aes_encrypt(&ctx, in.data(), out);
    EXPECT_EQ(tohex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    aes_decrypt(&ctx, out, back);
    EXPECT_EQ(tohex(back, 16), "00112233445566778899aabbccddeeff");
}

TEST(Aes, KeysAbove128BitsAreRefused)
{
    // Thirty-two bytes, so that even a 256-bit request has a whole key behind it.
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    aes_context ctx;
    EXPECT_EQ(aes_set_key(&ctx, key, 192), -1);
    EXPECT_EQ(aes_set_key(&ctx, key, 256), -1);
    // The mode set-up has to hand on the refusal of the key size.
    EXPECT_EQ(aes_mode_set_key(&ctx, key, 192, AES_MODE_CBC, iv), -1);
}

TEST(Aes, ModesFollowTheNistVectors)
{
    struct Case {
        int mode;
        const char *cipher[4];
    };
    const Case cases[] = {
        {AES_MODE_ECB,
         {"3ad77bb40d7a3660a89ecaf32466ef97", "f5d3d58503b9699de785895a96fdbaaf",
          "43b1cd7f598ece23881b00e3ed030688", "7b0c785e27e8ad3f8223207104725dd4"}},
        {AES_MODE_CBC,
         {"7649abac8119b246cee98e9b12e9197d", "5086cb9b507219ee95db113a917678b2",
          "73bed6b8e3c1743b7116e69e22229516", "3ff1caa1681fac09120eca307586e1a7"}},
        {AES_MODE_OFB,
         {"3b3fd92eb72dad20333449f8e83cfb4a", "7789508d16918f03f53c52dac54ed825",
          "9740051e9c5fecf64344f7a82260edcc", "304c6528f659c77866a510d9c1d6ae5e"}},
    };
    auto key = hex(kSpKey);
    auto iv = hex(kSpIv);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // CBC and OFB carry a vector from block to block, so each direction needs a context of its
        // own, and the four blocks must go through in order. With one shared context, encrypting a
        // block would move the vector on before that block was decrypted.
        aes_context enc;
        aes_context dec;
        ASSERT_EQ(aes_mode_set_key(&enc, key.data(), 128, c.mode, iv.data()), 0);
        ASSERT_EQ(aes_mode_set_key(&dec, key.data(), 128, c.mode, iv.data()), 0);
        for (int i = 0; i < 4; ++i) {
            auto p = hex(kSpPlain[i]);
            unsigned char out[16];
            unsigned char back[16];
            aes_mode_encrypt(&enc, p.data(), out);
            EXPECT_EQ(tohex(out, 16), c.cipher[i]) << "block " << i;
            aes_mode_decrypt(&dec, out, back);
            EXPECT_EQ(tohex(back, 16), kSpPlain[i]) << "block " << i;
        }
    }
}

TEST(Aes, UnknownModeWritesNothing)
{
    unsigned char key[16] = {};
    unsigned char iv[16] = {};
    unsigned char in[16] = {1, 2, 3};
    unsigned char out[16];
    // A fill that the input does not contain makes a stray write or a plain copy of the input show
    // up.
    std::memset(out, 0xAA, sizeof out);
    aes_context ctx;
    // Key set-up accepts mode 3; it is the two block calls that then do nothing.
    ASSERT_EQ(aes_mode_set_key(&ctx, key, 128, 3, iv), 0);
    aes_mode_encrypt(&ctx, in, out);
    aes_mode_decrypt(&ctx, in, out);
    for (unsigned char b : out)
        EXPECT_EQ(b, 0xAA);
}

// A sealed buffer is a 16-byte vector followed by the padded text. Padding adds 1 to 16 bytes, so
// the length is 16 + (len / 16 + 1) * 16: 15 gives 32, 16 gives 48 because a whole block of
// padding is added, and 40 gives 64.
TEST(AesSeal, SealedLengthsAndRoundTrip)
{
    auto key = hex(kSpKey);
    const struct {
        uint32_t len;
        int sealed;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {40, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // The extra byte gives data() a real address when the length is 0.
        std::vector<unsigned char> in(c.len + 1);
        for (uint32_t i = 0; i < c.len; ++i)
            in[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char *sealed = nullptr;
        int slen = 0;
        ASSERT_EQ(aes_cbc_encrypt(in.data(), c.len, &sealed, &slen, key.data()), 0);
        EXPECT_EQ(slen, c.sealed);
        unsigned char *plain = nullptr;
        // Starts at -1 so that the empty case cannot pass by the length being left unset.
        int plen = -1;
        ASSERT_EQ(aes_cbc_decrypt(sealed, static_cast<uint32_t>(slen), &plain, &plen, key.data()),
                  0);
        ASSERT_EQ(plen, static_cast<int>(c.len));
        EXPECT_EQ(std::memcmp(plain, in.data(), c.len), 0);
        // Both calls allocate their result, and the caller releases it with free.
        std::free(plain);
        std::free(sealed);
    }
}

TEST(AesSeal, EmptyInputSealsToOneBlockOfSixteens)
{
    auto key = hex(kSpKey);
    unsigned char *sealed = nullptr;
    int slen = 0;
    ASSERT_EQ(aes_cbc_encrypt(nullptr, 0, &sealed, &slen, key.data()), 0);
    ASSERT_EQ(slen, 32);
    aes_context ctx;
    // Opens the buffer by hand, with its first 16 bytes as the vector, so the padding that
    // aes_cbc_decrypt would strip can be seen.
    aes_mode_set_key(&ctx, key.data(), 128, AES_MODE_CBC, sealed);
    unsigned char block[16];
    aes_mode_decrypt(&ctx, sealed + 16, block);
    for (unsigned char b : block)
        EXPECT_EQ(b, 16);
    std::free(sealed);
}

TEST(AesSeal, TwoSealingsOfOneInputDiffer)
{
    auto key = hex(kSpKey);
    const unsigned char in[] = "same input";
    unsigned char *a = nullptr;
    unsigned char *b = nullptr;
    int alen = 0;
    int blen = 0;
    ASSERT_EQ(aes_cbc_encrypt(in, sizeof in, &a, &alen, key.data()), 0);
    ASSERT_EQ(aes_cbc_encrypt(in, sizeof in, &b, &blen, key.data()), 0);
    // The first 16 bytes are the vector, new for each call; the next 16 are the first cipher
    // block, which differs because the vector is mixed into it. With its closing zero the input is
    // 11 bytes, so both buffers are 32 bytes long and the compares stay inside them.
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_NE(std::memcmp(a + 16, b + 16, 16), 0);
    std::free(a);
    std::free(b);
}

TEST(AesSeal, BadLengthsAndPaddingAreRefused)
{
    auto key = hex(kSpKey);
    unsigned char buf[48] = {};
    // A marker address that is never read through; it shows that a refusal leaves both outputs as
    // they were.
    unsigned char *out = reinterpret_cast<unsigned char *>(0x1);
    int outlen = 99;
    // 0 and 8 are too short to hold a vector, and 40 leaves half a block after it.
    for (uint32_t len : {0u, 8u, 40u}) {
        EXPECT_EQ(aes_cbc_decrypt(buf, len, &out, &outlen, key.data()), -2) << len;
        EXPECT_EQ(out, reinterpret_cast<unsigned char *>(0x1));
        EXPECT_EQ(outlen, 99);
    }
    // Exactly a vector: an empty plaintext.
    unsigned char *plain = nullptr;
    ASSERT_EQ(aes_cbc_decrypt(buf, 16, &plain, &outlen, key.data()), 0);
    EXPECT_EQ(outlen, 0);
    std::free(plain);

    // Build last blocks by hand: the last byte is a plausible length, yet not all of
    // the padding bytes hold it; and the last byte 0 or above 16.
    struct Case {
        unsigned char block[16];
        int want;
    };
    // In the first row the last byte asks for three bytes of 3 but finds a 9; in the second it
    // asks for two bytes of 2 but finds a 1. The last row is valid and leaves 16 - 3 = 13 bytes.
    Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 3, 3}, -2},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, -2},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -2},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17}, -2},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3}, 0},
    };
    for (Case &c : cases) {
        unsigned char sealed[32] = {};
        aes_context ctx;
        // The vector is read from the front of the same buffer that is later unsealed, so both
        // sides use the same one.
        aes_mode_set_key(&ctx, key.data(), 128, AES_MODE_CBC, sealed);
        aes_mode_encrypt(&ctx, c.block, sealed + 16);
        // Reset for each case, so that the free below gets null after a refusal.
        plain = nullptr;
        outlen = -1;
        EXPECT_EQ(aes_cbc_decrypt(sealed, 32, &plain, &outlen, key.data()), c.want)
            << tohex(c.block, 16);
        if (c.want == 0) {
            EXPECT_EQ(outlen, 13);
        }
        std::free(plain);
    }
}

// Under a wrong key the last block comes out as good as random, and about one in 256 ends in a
// valid padding, mostly a single 1. Over 64 tries that is about a quarter of a pass on average,
// while the limit of 60 allows four. A return of 0 therefore does not prove that the key was
// right.
TEST(AesSeal, WrongKeyIsUsuallyRefused)
{
    auto key = hex(kSpKey);
    auto other = hex(kSpIv);
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        unsigned char in[20] = {static_cast<unsigned char>(i)};
        unsigned char *sealed = nullptr;
        int slen = 0;
        ASSERT_EQ(aes_cbc_encrypt(in, sizeof in, &sealed, &slen, key.data()), 0);
        unsigned char *plain = nullptr;
        int plen = 0;
        int rc = aes_cbc_decrypt(sealed, static_cast<uint32_t>(slen), &plain, &plen, other.data());
        refused += rc == -2 ? 1 : 0;
        std::free(plain);
        std::free(sealed);
    }
    // Full padding checks let a wrong key through far less than once in sixteen.
    EXPECT_GE(refused, 60);
}

TEST(AesRandom, FillsAndReturnsTheCount)
{
    // 37 is not a multiple of 16, so a filler working in whole blocks must also get the tail
    // right.
    std::vector<unsigned char> a(37, 0);
    std::vector<unsigned char> b(37, 0);
    EXPECT_EQ(randbytes(a.data(), 37), 37u);
    EXPECT_EQ(randbytes(b.data(), 37), 37u);
    EXPECT_NE(a, b);
    EXPECT_EQ(randbytes(nullptr, 0), 0u);
}
