// Helpers of the record tests: golden messages from fixture files, round trips at a
// peer version, the release-number switch, and record builders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "tests/support/support.h"
#include "tests/wire/decode_check.h"
#include "wire/libxdr.h"

namespace kivtest {

// A golden message from tests/wire/fixtures: hex words, "#" starts a comment.
inline Bytes fixture(const std::string &name)
{
    std::ifstream in(std::string(KIV_TEST_FIXTURES) + "/" + name);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    std::string line;
    std::string text;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        text += line + "\n";
    }
    return hex(text);
}

// Sets dak_header_version for a scope.
class ReleaseNumber {
public:
    explicit ReleaseNumber(unsigned value) : saved_(dak_header_version)
    {
        dak_header_version = value;
    }
    ~ReleaseNumber() { dak_header_version = saved_; }
    ReleaseNumber(const ReleaseNumber &) = delete;
    ReleaseNumber &operator=(const ReleaseNumber &) = delete;

private:
    unsigned saved_;
};

// Encodes rec as a peer of the given version, decodes the bytes with the same header,
// encodes the decoded record again and expects the same bytes; then releases the
// decoded record with that header. Returns the first encoding.
template <auto Codec>
Bytes expectRoundTrip(kiv::XdrRecordOf<Codec> *rec, int version)
{
    using T = kiv::XdrRecordOf<Codec>;
    header hdr = peerHeader(version);
    Bytes first = encodeBody<Codec>(rec, hdr);
    T out{};
    u_int consumed = 0;
    EXPECT_TRUE(decodeBody<Codec>(first, &out, hdr, &consumed)) << "version " << version;
    EXPECT_EQ(consumed, first.size()) << "version " << version;
    Bytes again = encodeBody<Codec>(&out, hdr);
    EXPECT_EQ(hexOf(again), hexOf(first)) << "version " << version;
    kiv::xdrFree<Codec>(&out, &hdr);
    return first;
}

// Decodes bytes as a peer of the given version into a new record (pointer form: the
// pointer), failing the test when it does not decode.
template <auto Codec>
kiv::XdrRecordOf<Codec> decodeAt(const Bytes &bytes, int version)
{
    kiv::XdrRecordOf<Codec> out{};
    u_int consumed = 0;
    EXPECT_TRUE(decodeBody<Codec>(bytes, &out, peerHeader(version), &consumed));
    EXPECT_EQ(consumed, bytes.size());
    return out;
}

// Releases a record through its codec's free direction.
template <auto Codec>
void release(kiv::XdrRecordOf<Codec> *rec, int version = DAK_PROTOCOL_VERSION)
{
    header hdr = peerHeader(version);
    kiv::xdrFree<Codec>(rec, &hdr);
}

// A malloc'ed copy (null for null), as records own their strings.
inline char *dup(const char *s)
{
    return s != nullptr ? strdup(s) : nullptr;
}

// A malloc'ed array of copies.
inline char **dupArray(std::initializer_list<const char *> items)
{
    char **a = static_cast<char **>(std::calloc(items.size(), sizeof(char *)));
    size_t i = 0;
    for (const char *s : items)
        a[i++] = dup(s);
    return a;
}

// A zeroed malloc'ed array of n records.
template <class T>
T *zeroed(size_t n)
{
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}

// Whether the text holds the line (a substring).
inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Whether the bytes hold the hex sequence.
inline bool containsBytes(const Bytes &bytes, const std::string &hexText)
{
    Bytes part = hex(hexText);
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

}  // namespace kivtest
