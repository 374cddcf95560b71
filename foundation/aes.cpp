// AES (FIPS 197) with table-driven rounds. The round tables are derived from the
// S-box once, at compile time, rather than typed in.
#include "foundation/aes.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Multiplies by x in AES's byte field. When the top bit falls out, 0x1b folds it back in: 0x40
// gives 0x80, and 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

// Field multiplication by shift and add: for each set bit of b, the matching doubling of a is
// XORed in. gmul(3, 7) is 3 ^ 6 ^ 12 = 9. No carries occur, so this is not integer multiplication.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// Each word table holds the contribution of one row-0 byte to a whole column, row 0 in the top
// byte. The other three rows need no tables of their own, because their contributions are the same
// words rotated by 8, 16 or 24 bits.
struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inv{};
    std::array<uint32_t, 256> te{};  // MixColumns of SubBytes, column form
    std::array<uint32_t, 256> td{};  // InvMixColumns of InvSubBytes
    std::array<uint32_t, 256> tdk{}; // InvMixColumns alone, for the decryption schedule
};

// Moves a table word down one row: 0x11223344 becomes 0x44112233.
constexpr uint32_t rotr8(uint32_t w) { return (w >> 8) | (w << 24); }

constexpr Tables makeTables()
{
    Tables t;
    for (int i = 0; i < 256; ++i) {
        // multiplicative inverse by exhaustive search, then the affine map
        uint8_t invx = 0;
        // Zero has no inverse, so the i != 0 test skips the search and invx stays 0, which makes
        // sbox[0] 0x63.
        for (int j = 1; j < 256 && i != 0; ++j)
            if (gmul(static_cast<uint8_t>(i), static_cast<uint8_t>(j)) == 1)
                invx = static_cast<uint8_t>(j);
        uint8_t s = invx;
        uint8_t r = invx;
        // XORs the inverse with its four left rotations. For i = 1 that is 1 ^ 2 ^ 4 ^ 8 ^ 16 =
        // 0x1f, and the constant turns it into 0x7c; inv[0x7c] is then 1.
        for (int k = 0; k < 4; ++k) {
            r = static_cast<uint8_t>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.sbox[i] = s;
        t.inv[s] = static_cast<uint8_t>(i);
    }
    // Needs a second pass: inv is filled in S-box output order, so inv[i] is only certain to be
    // set once the first loop has ended.
    for (int i = 0; i < 256; ++i) {
        uint8_t s = t.sbox[i];
        // For i = 0, s is 0x63 and the word is 0xc66363a5: the byte times 2, 1, 1 and 3 from the
        // top row down.
        t.te[i] = (uint32_t{gmul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) |
                  gmul(s, 3);
        uint8_t v = t.inv[i];
        t.td[i] = (uint32_t{gmul(v, 14)} << 24) | (uint32_t{gmul(v, 9)} << 16) |
                  (uint32_t{gmul(v, 13)} << 8) | gmul(v, 11);
        auto b = static_cast<uint8_t>(i);
        t.tdk[i] = (uint32_t{gmul(b, 14)} << 24) | (uint32_t{gmul(b, 9)} << 16) |
                   (uint32_t{gmul(b, 13)} << 8) | gmul(b, 11);
    }
    return t;
}

// Being constexpr, the tables are constant data: the exhaustive search costs nothing at run time,
// and no start-up order can expose them half built.
constexpr Tables T = makeTables();

// Reads big-endian whatever the host order, without needing alignment: bytes 01 02 03 04 give
// 0x01020304. The shifts and masks of the round functions rely on the first byte being on top.
uint32_t load32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store32(unsigned char *p, uint32_t w)
{
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

// One output column of a full encryption round, before the round key. Row 0 comes from a, row 1
// from b, row 2 from c and row 3 from d, so ShiftRows lies entirely in the order in which the
// caller passes the columns.
uint32_t te(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    uint32_t w0 = T.te[a >> 24];
    uint32_t w1 = rotr8(T.te[(b >> 16) & 0xff]);
    uint32_t w2 = rotr8(rotr8(T.te[(c >> 8) & 0xff]));
    uint32_t w3 = rotr8(rotr8(rotr8(T.te[d & 0xff])));
    return w0 ^ w1 ^ w2 ^ w3;
}

// Decryption counterpart of te, with the inverse tables; the caller must pass the columns in the
// opposite rotation.
uint32_t td(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    uint32_t w0 = T.td[a >> 24];
    uint32_t w1 = rotr8(T.td[(b >> 16) & 0xff]);
    uint32_t w2 = rotr8(rotr8(T.td[(c >> 8) & 0xff]));
    uint32_t w3 = rotr8(rotr8(rotr8(T.td[d & 0xff])));
    return w0 ^ w1 ^ w2 ^ w3;
}

uint32_t subWord(uint32_t w)
{
    return (uint32_t{T.sbox[w >> 24]} << 24) | (uint32_t{T.sbox[(w >> 16) & 0xff]} << 16) |
           (uint32_t{T.sbox[(w >> 8) & 0xff]} << 8) | T.sbox[w & 0xff];
}

// Applies InvMixColumns to a round-key word. It uses tdk rather than td because key bytes must not
// go through the inverse S-box here.
uint32_t invMix(uint32_t w)
{
    return T.tdk[w >> 24] ^ rotr8(T.tdk[(w >> 16) & 0xff]) ^
           rotr8(rotr8(T.tdk[(w >> 8) & 0xff])) ^ rotr8(rotr8(rotr8(T.tdk[w & 0xff])));
}

// Key expansion for 128-bit keys; returns the number of rounds.
int rijndaelSetupEncrypt(uint32_t *rk, const unsigned char *key)
{
    for (int i = 0; i < 4; ++i)
        rk[i] = load32(key + 4 * i);
    uint8_t rcon = 1;
    // Eleven round keys of four words make 44. Each word depends on the one before and the one
    // four back, so they must be made in ascending order.
    for (int i = 4; i < 44; ++i) {
        uint32_t w = rk[i - 1];
        if (i % 4 == 0) {
            // Every fourth word is rotated one byte left, substituted and mixed with the round
            // constant. The constant doubles in the field: it reaches 0x80 at i = 32, then 0x1b at
            // 36 and 0x36 at 40.
            w = subWord((w << 8) | (w >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = xtime(rcon);
        }
        rk[i] = rk[i - 4] ^ w;
    }
    return 10;
}

// Schedule of the equivalent inverse cipher: round keys in reverse order, the inner
// ones passed through InvMixColumns.
int rijndaelSetupDecrypt(uint32_t *rk, const unsigned char *key)
{
    uint32_t e[44];
    int nr = rijndaelSetupEncrypt(e, key);
    for (int r = 0; r <= nr; ++r)
        for (int c = 0; c < 4; ++c) {
            uint32_t w = e[4 * (nr - r) + c];
            // td() mixes the state before the key is XORed in, so the inner keys must be mixed as
            // well to match. The first and last keys meet unmixed state and stay plain. For r = 3
            // the source is e[28] to e[31].
            rk[4 * r + c] = (r == 0 || r == nr) ? w : invMix(w);
        }
    // The local copy is key material; explicit_bzero is used since a plain memset before return
    // may be optimised away.
    explicit_bzero(e, sizeof e);
    return nr;
}

// The whole input is loaded before anything is stored, so in and out may be the same block. rk
// must come from rijndaelSetupEncrypt.
void rijndaelEncrypt(const uint32_t *rk, int nr, const unsigned char *in, unsigned char *out)
{
    uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
    for (int r = 1; r < nr; ++r) {
        const uint32_t *k = rk + 4 * r;
        // All four new columns are computed from the old ones before any is replaced, since each
        // reads every column of the state.
        uint32_t t0 = te(s0, s1, s2, s3) ^ k[0];
        uint32_t t1 = te(s1, s2, s3, s0) ^ k[1];
        uint32_t t2 = te(s2, s3, s0, s1) ^ k[2];
        uint32_t t3 = te(s3, s0, s1, s2) ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const uint32_t *k = rk + 4 * nr;
    // The final round has no MixColumns, so it takes plain S-box bytes instead of the combined
    // table.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{T.sbox[a >> 24]} << 24) | (uint32_t{T.sbox[(b >> 16) & 0xff]} << 16) |
               (uint32_t{T.sbox[(c >> 8) & 0xff]} << 8) | T.sbox[d & 0xff];
    };
    store32(out, last(s0, s1, s2, s3) ^ k[0]);
    store32(out + 4, last(s1, s2, s3, s0) ^ k[1]);
    store32(out + 8, last(s2, s3, s0, s1) ^ k[2]);
    store32(out + 12, last(s3, s0, s1, s2) ^ k[3]);
}

// Same shape as encryption, but the columns are passed as s0, s3, s2, s1 to undo ShiftRows. rk
// must be the reversed schedule from rijndaelSetupDecrypt; the encryption schedule would give
// wrong output.
void rijndaelDecrypt(const uint32_t *rk, int nr, const unsigned char *in, unsigned char *out)
{
    uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
    for (int r = 1; r < nr; ++r) {
        const uint32_t *k = rk + 4 * r;
        uint32_t t0 = td(s0, s3, s2, s1) ^ k[0];
        uint32_t t1 = td(s1, s0, s3, s2) ^ k[1];
        uint32_t t2 = td(s2, s1, s0, s3) ^ k[2];
        uint32_t t3 = td(s3, s2, s1, s0) ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const uint32_t *k = rk + 4 * nr;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{T.inv[a >> 24]} << 24) | (uint32_t{T.inv[(b >> 16) & 0xff]} << 16) |
               (uint32_t{T.inv[(c >> 8) & 0xff]} << 8) | T.inv[d & 0xff];
    };
    store32(out, last(s0, s3, s2, s1) ^ k[0]);
    store32(out + 4, last(s1, s0, s3, s2) ^ k[1]);
    store32(out + 8, last(s2, s1, s0, s3) ^ k[2]);
    store32(out + 12, last(s3, s2, s1, s0) ^ k[3]);
}

void xor16(unsigned char *dst, const unsigned char *src)
{
    for (int i = 0; i < 16; ++i)
        dst[i] ^= src[i];
}

}  // namespace

extern "C" {

int aes_set_key(aes_context *ctx, const unsigned char *key, int bits)
{
    // Refused before either schedule is touched, so a failed call leaves the old key in place.
    if (bits > 128)
        return -1;
    // Every caller passes 128 bits over a 16-byte key: shorter lengths take the
    // same 16 bytes.
    rijndaelSetupEncrypt(ctx->erk, key);
    // Both directions are prepared here, so one context can encrypt and decrypt without being
    // keyed again.
    rijndaelSetupDecrypt(ctx->drk, key);
    ctx->nr = 10;
    return 0;
}

void aes_encrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16])
{
    rijndaelEncrypt(ctx->erk, ctx->nr, in, out);
}

void aes_decrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16])
{
    rijndaelDecrypt(ctx->drk, ctx->nr, in, out);
}

int aes_mode_set_key(aes_context *ctx, const unsigned char *key, int bits, int mode,
                     const unsigned char iv[16])
{
    // Mode and vector are stored before the key length is checked, so they change even when the
    // call returns -1.
    ctx->mode = static_cast<unsigned char>(mode);
    std::memcpy(ctx->iv, iv, 16);
    return aes_set_key(ctx, key, bits);
}

void aes_mode_encrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16])
{
    switch (ctx->mode) {
    case AES_MODE_ECB:
        aes_encrypt(ctx, in, out);
        break;
    case AES_MODE_CBC:
        // The chaining block doubles as scratch space: it takes the XORed plaintext, then the new
        // ciphertext for the next call. Blocks must therefore be passed in message order.
        xor16(ctx->iv, in);
        aes_encrypt(ctx, ctx->iv, out);
        std::memcpy(ctx->iv, out, 16);
        break;
    case AES_MODE_OFB:
        // The feedback block is encrypted in place and is itself the key stream, independent of
        // the data. out receives it before in is read, which is why the two must be distinct.
        aes_encrypt(ctx, ctx->iv, ctx->iv);
        std::memcpy(out, ctx->iv, 16);
        xor16(out, in);
        break;
    default:
        break;
    }
}

void aes_mode_decrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16])
{
    switch (ctx->mode) {
    case AES_MODE_ECB:
        aes_decrypt(ctx, in, out);
        break;
    case AES_MODE_CBC:
        aes_decrypt(ctx, in, out);
        xor16(out, ctx->iv);
        // The ciphertext block is kept for the next call only after out is written; if in and out
        // were one buffer, plaintext would be chained instead.
        std::memcpy(ctx->iv, in, 16);
        break;
    case AES_MODE_OFB:
        // OFB XORs the same key stream in both directions, so decryption is the encryption step,
        // forward cipher included.
        aes_mode_encrypt(ctx, in, out);
        break;
    default:
        break;
    }
}

int aes_cbc_encrypt(const unsigned char *in, uint32_t len, unsigned char **out, int *outlen,
                    const unsigned char key[16])
{
    // Vector plus at least one padding block: 0 bytes give 32, 15 also give 32, and 16 give 48.
    size_t total = 16 + 16 * (size_t{len} / 16 + 1);
    auto *buf = static_cast<unsigned char *>(std::malloc(total));
    if (buf == nullptr)
        return -1;
    // The vector is drawn straight into the output's first block, from which the context then
    // copies it.
    randbytes(buf, 16);
    aes_context ctx;
    aes_mode_set_key(&ctx, key, 128, AES_MODE_CBC, buf);
    size_t full = len / 16;
    for (size_t i = 0; i < full; ++i)
        aes_mode_encrypt(&ctx, in + 16 * i, buf + 16 + 16 * i);
    unsigned char last[16];
    size_t r = len % 16;
    if (r != 0)
        std::memcpy(last, in + 16 * full, r);
    // Each padding byte holds the padding length. With 20 input bytes r is 4 and twelve bytes of
    // 12 follow; with r = 0 a whole block of 16s is added, so the end can always be found.
    std::memset(last + r, static_cast<int>(16 - r), 16 - r);
    aes_mode_encrypt(&ctx, last, buf + 16 + 16 * full);
    explicit_bzero(last, sizeof last);
    explicit_bzero(&ctx, sizeof ctx);
    *out = buf;
    *outlen = static_cast<int>(total);
    return 0;
}

int aes_cbc_decrypt(const unsigned char *in, uint32_t len, unsigned char **out, int *outlen,
                    const unsigned char key[16])
{
    if (len < 16 || len % 16 != 0)
        return -2;
    // A vector alone leaves n at 0 and succeeds with an empty result, although aes_cbc_encrypt
    // always adds a padding block.
    size_t n = len - 16;
    // malloc(0) may give null; one spare byte keeps "out of memory" unambiguous.
    auto *buf = static_cast<unsigned char *>(std::malloc(n + 1));
    if (buf == nullptr)
        return -1;
    aes_context ctx;
    aes_mode_set_key(&ctx, key, 128, AES_MODE_CBC, in);
    for (size_t i = 0; i < n; i += 16)
        aes_mode_decrypt(&ctx, in + 16 + i, buf + i);
    explicit_bzero(&ctx, sizeof ctx);
    size_t plain = n;
    if (n > 0) {
        // Every padding byte must hold the padding length; looking at the last one
        // only would let a wrong key pass about once in sixteen.
        unsigned p = buf[n - 1];
        // The upper bound also keeps the loop inside buf, since n is at least 16 here. With n = 32
        // and p = 12, bytes 20 to 31 are checked and 20 remain as plaintext.
        bool good = p >= 1 && p <= 16;
        for (unsigned i = 1; good && i <= p; ++i)
            good = buf[n - i] == p;
        if (!good) {
            // The rejected plaintext is wiped before it is freed; out and outlen stay untouched.
            explicit_bzero(buf, n);
            std::free(buf);
            return -2;
        }
        plain = n - p;
    }
    *out = buf;
    *outlen = static_cast<int>(plain);
    return 0;
}

uint32_t randbytes(unsigned char *buf, uint32_t n)
{
    // The system's random source, not the C library's generator: sealing vectors
    // must not be guessable from the time and the process id.
    uint32_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from done until n is reached.
    while (done < n) {
        ssize_t got = getrandom(buf + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            abort();  // no random source on a supported kernel: nothing safe to return
        }
        done += static_cast<uint32_t>(got);
    }
    return n;
}

}
