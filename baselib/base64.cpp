/*
 * Turns bytes into Base64 text and back between caller buffers, keeping no state between calls.
 * The encoder packs up to three bytes into a 24-bit value and cuts it into four characters. The
 * decoder takes one character at a time through four states, builds each byte from parts of two
 * neighbouring characters and checks the padding once the data ends.
 */
#include "baselib/base64.h"

#include <cctype>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet, which makes the decoder reject the text. White
// space and '=' are sorted out before the call.
int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char *skipSpace(const char *p)
{
    while (*p != '\0' && space(*p))
        ++p;
    return p;
}

}  // namespace

extern "C" {

int encodeBase64(const unsigned char *data, int length, char *out, int size)
{
    if (out == nullptr || size < 1 || length < 0 || (data == nullptr && length > 0))
        return -1;
    int written = 0;
    out[0] = '\0';
    for (int i = 0; i < length; i += 3) {
        // Three bytes need a size of 6 and six bytes a size of 10, as the second group starts at
        // 4. On failure the groups already written stay in out, terminated.
        if (written + 6 > size)
            return -1;
        int left = length - i;
        // The single byte 77 becomes 77 << 16, whose top two six-bit groups are 19 and 16, so the
        // text is "TQ==".
        unsigned v = unsigned(data[i]) << 16;
        if (left > 1)
            v |= unsigned(data[i + 1]) << 8;
        if (left > 2)
            v |= data[i + 2];
        out[written++] = kAlphabet[(v >> 18) & 0x3f];
        out[written++] = kAlphabet[(v >> 12) & 0x3f];
        out[written++] = left > 1 ? kAlphabet[(v >> 6) & 0x3f] : '=';
        out[written++] = left > 2 ? kAlphabet[v & 0x3f] : '=';
        out[written] = '\0';
    }
    return written + 1;
}

int decodeBase64(const char *text, unsigned char *out, int size)
{
    if (text == nullptr)
        return -1;
    int idx = 0;
    int state = 0;
    const char *p = text;
    for (; *p != '\0' && *p != '='; ++p) {
        if (space(*p))
            continue;
        int v = valueOf(*p);
        if (v < 0)
            return -1;
        switch (state) {
        case 0:
            if (out != nullptr) {
                if (idx >= size)
                    return -1;
                out[idx] = static_cast<unsigned char>(v << 2);
            }
            break;
        case 1:
            // The low four bits start the next byte, so that byte must fit too: decoding "TQ==" to
            // the one byte 77 needs a size of 2.
            if (out != nullptr) {
                if (idx + 1 >= size)
                    return -1;
                out[idx] |= static_cast<unsigned char>(v >> 4);
                out[idx + 1] = static_cast<unsigned char>((v & 0x0f) << 4);
            }
            ++idx;
            break;
        case 2:
            if (out != nullptr) {
                if (idx + 1 >= size)
                    return -1;
                out[idx] |= static_cast<unsigned char>(v >> 2);
                out[idx + 1] = static_cast<unsigned char>((v & 0x03) << 6);
            }
            ++idx;
            break;
        default:
            if (out != nullptr) {
                if (idx >= size)
                    return -1;
                out[idx] |= static_cast<unsigned char>(v);
            }
            ++idx;
            break;
        }
        state = (state + 1) % 4;
    }
    // Without padding the number of data characters must be a multiple of four; an empty text
    // gives 0.
    if (*p == '\0')
        return state == 0 ? idx : -1;
    // A '=' ends the data: two characters need a second '=', three only the one.
    if (state < 2)
        return -1;
    ++p;
    if (state == 2) {
        p = skipSpace(p);
        if (*p != '=')
            return -1;
        ++p;
    }
    if (*skipSpace(p) != '\0')
        return -1;
    // The spare bits of the last character went into the byte after the decoded ones.
    if (out != nullptr && out[idx] != 0)
        return -1;
    return idx;
}

}
