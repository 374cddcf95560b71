// AES-128 on a small context: single-block ECB, CBC and OFB, sealing of a byte
// buffer (random vector, CBC, PKCS #7 padding) and a random byte filler.
#pragma once

#include <cstdint>

extern "C" {

struct aes_context {
    uint32_t erk[60];           // encryption key schedule
    uint32_t drk[60];           // decryption key schedule
    int nr;                     // number of rounds
    unsigned char iv[16];       // vector, then the CBC chaining or OFB feedback block
    unsigned char mode;         // 0 ECB, 1 CBC, 2 OFB
};

enum { AES_MODE_ECB = 0, AES_MODE_CBC = 1, AES_MODE_OFB = 2 };

// 0, or -1 when bits is above 128.
int aes_set_key(aes_context *ctx, const unsigned char *key, int bits);
void aes_encrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16]);
void aes_decrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16]);

// Stores mode and vector, then sets the key as aes_set_key does.
int aes_mode_set_key(aes_context *ctx, const unsigned char *key, int bits, int mode,
                     const unsigned char iv[16]);
// One block in the context's mode; an unknown mode writes nothing. in and out may
// be one buffer for ECB and for CBC encipherment only.
void aes_mode_encrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16]);
void aes_mode_decrypt(aes_context *ctx, const unsigned char in[16], unsigned char out[16]);

// Seals len bytes into a new buffer (caller frees): 16-byte random vector, then the
// padded ciphertext. 0, or -1 when out of memory.
int aes_cbc_encrypt(const unsigned char *in, uint32_t len, unsigned char **out, int *outlen,
                    const unsigned char key[16]);
// Unseals a sealed buffer into a new buffer (caller frees). 0; -1 when out of
// memory; -2 for a length that is not whole blocks after the vector, or bad padding.
int aes_cbc_decrypt(const unsigned char *in, uint32_t len, unsigned char **out, int *outlen,
                    const unsigned char key[16]);

// Fills buf with n bytes from the system's random source; returns n.
uint32_t randbytes(unsigned char *buf, uint32_t n);

}
