// Base64 encoding and decoding into caller buffers.
#include "baselib/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Filling the buffer with X first makes a missing terminator visible: the returned text would run
// on into the X bytes instead of ending where the encoder stopped. The bounded length keeps the
// read inside the 64 bytes even then.
std::string encoded(const std::string &data, int size, int *result)
{
    char out[64];
    memset(out, 'X', sizeof out);
    *result = encodeBase64(reinterpret_cast<const unsigned char *>(data.data()),
                           static_cast<int>(data.size()), out, size);
    return std::string(out, strnlen(out, sizeof out));
}

}  // namespace

TEST(Base64, EncodingPadsAndNeedsRoomPerGroup)
{
    struct {
        std::string data;
        int size;
        const char *text;
        // A successful result counts the terminator: three bytes give 4 characters and a result of
        // 5. Yet a size of 5 is refused for them and 6 is accepted, so text needs one byte more
        // than the result.
        int result;
    } cases[] = {
        {"abc", 6, "YWJj", 5},   {"a", 6, "YQ==", 5},  {"ab", 6, "YWI=", 5},
        {"", 1, "", 1},          {"abcd", 10, "YWJjZA==", 9},
        {std::string("\xff\x00\xfe", 3), 6, "/wD+", 5},
        {"abc", 5, "", -1},      {"abcd", 9, "YWJj", -1},  // the first group stays
    };
    for (auto &c : cases) {
        int result = 0;
        EXPECT_EQ(encoded(c.data, c.size, &result), c.text) << c.data;
        EXPECT_EQ(result, c.result) << c.data;
    }
}

TEST(Base64, DecodingSkipsWhiteSpaceAndChecksPadding)
{
    struct {
        const char *text;
        int size;
        int result;
        const char *bytes;
    } cases[] = {
        {"YW Jj\n", 8, 3, "abc"},  {"YWJj", 2, -1, nullptr}, {"YWJj", 3, 3, "abc"},
        {"YQ==", 2, 1, "a"},       {"YQ==", 1, -1, nullptr}, {"YQ = =\n", 4, 1, "a"},
        {"YWI=", 3, 2, "ab"},      {"YQ=", 8, -1, nullptr},  {"YQ==x", 8, -1, nullptr},
        {"YR==", 8, -1, nullptr},  {"YWJ=", 8, -1, nullptr}, {"Y", 8, -1, nullptr},
        {"*", 8, -1, nullptr},     {"Y===", 8, -1, nullptr}, {"", 8, 0, ""},
        {"=", 8, -1, nullptr},
    };
    for (auto &c : cases) {
        unsigned char out[16] = {};
        EXPECT_EQ(decodeBase64(c.text, out, c.size), c.result) << c.text;
        if (c.bytes != nullptr) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), strlen(c.bytes)), c.bytes);
        }
    }
    // Without a buffer the text is only checked and counted; spare bits are not.
    EXPECT_EQ(decodeBase64("YWJj", nullptr, 0), 3);
    // R is 17, binary 010001, and a single decoded byte uses only its top two bits. The four left
    // over are not zero, which gives -1 in the buffered case above but passes here.
    EXPECT_EQ(decodeBase64("YR==", nullptr, 0), 1);
    EXPECT_EQ(decodeBase64("YQ=", nullptr, 0), -1);
}

TEST(Base64, RoundTripOfEveryByte)
{
    unsigned char data[256];
    for (int i = 0; i < 256; i++)
        data[i] = static_cast<unsigned char>(i);
    // The lengths cover every remainder modulo 3, so full groups and both kinds of padding occur.
    for (int len : {0, 1, 2, 3, 254, 255, 256}) {
        char text[400];
        int n = encodeBase64(data, len, text, sizeof text);
        // 256 bytes make 86 groups, so 344 characters plus the terminator, 345 in all, fit in
        // text.
        ASSERT_EQ(n, (len + 2) / 3 * 4 + 1);
        unsigned char back[260] = {};
        ASSERT_EQ(decodeBase64(text, back, sizeof back), len);
        EXPECT_EQ(memcmp(back, data, size_t(len)), 0);
    }
}
