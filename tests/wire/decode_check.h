// Test helpers for every XDR codec: hex byte strings, encoding into a growing
// buffer, heap accounting, and the hostile-input check that every decoder runs:
//
//   kivtest::Bytes body = kivtest::encodeBody<xdr_foo>(&rec);
//   kivtest::checkHostileDecodes<xdr_foo>(body, {.lengthWords = {0}, .countWords = {8}});
//
// The check decodes every truncation of the body (each must fail) and the body with
// each 4-byte word replaced by 0x7FFFFFFF and by 0xFFFFFFFF. A word listed as a
// length (string, byte buffer or element length) must then fail for both values; a
// word listed as a count must fail for 0x7FFFFFFF (0xFFFFFFFF is a count of no
// entries, which the codecs accept). Every other word may decode or fail. Whatever
// the outcome: no crash, no leak, a failed decode leaves nothing allocated (a zeroed
// record, or a null pointer for pointer-form codecs) and releasing it again is
// harmless, a successful one is released completely by the free direction.
//
// Codecs of another protocol's header type work the same way; the header a body is
// decoded with by default is DefaultPeerHeader<that type>::make(), which the tests of
// that protocol specialise.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wire/libxdr.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void *, size_t), void (*freeHook)(const volatile void *));
#endif

namespace kivtest {

using Bytes = std::vector<unsigned char>;

// "00000003 61626300" (blanks ignored) as bytes.
inline Bytes hex(std::string_view text)
{
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n')
            continue;
        unsigned d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'        ? c - 'a' + 10
            : c >= 'A' && c <= 'F'        ? c - 'A' + 10
                                          : 16;
        if (d == 16) {
            ADD_FAILURE() << "bad hex digit '" << c << "' in " << text;
            return {};
        }
        value = value << 4 | d;
        if (++nibbles % 2 == 0) {
            out.push_back(static_cast<unsigned char>(value));
            value = 0;
        }
    }
    EXPECT_EQ(nibbles % 2, 0) << text;
    return out;
}

// Bytes as hex in groups of four bytes, for messages.
inline std::string hexOf(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        if (i > 0 && i % 4 == 0)
            s += ' ';
        std::snprintf(buf, sizeof(buf), "%02x", b[i]);
        s += buf;
    }
    return s;
}

// A header as received from a peer of the given version.
inline header peerHeader(int version = DAK_PROTOCOL_VERSION)
{
    header h{};
    h.version = version;
    return h;
}

// The header bodies are coded with when a test gives none.
template <class H>
struct DefaultPeerHeader;
template <>
struct DefaultPeerHeader<header> {
    static header make() { return peerHeader(); }
};
template <auto Codec>
using HeaderOf = kiv::XdrHeaderOf<Codec>;
template <auto Codec>
HeaderOf<Codec> defaultHeader()
{
    return DefaultPeerHeader<HeaderOf<Codec>>::make();
}

// Heap accounting: bytes in use, and the largest single allocation since the last
// reset (known only under AddressSanitizer; 0 otherwise).
namespace heap {
inline std::atomic<size_t> &largest()
{
    static std::atomic<size_t> v{0};
    return v;
}
#if defined(__SANITIZE_ADDRESS__)
inline void onMalloc(const volatile void *, size_t size)
{
    size_t seen = largest().load(std::memory_order_relaxed);
    while (size > seen && !largest().compare_exchange_weak(seen, size)) {
    }
}
inline void onFree(const volatile void *) {}
#endif
inline void watch()
{
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    (void)installed;
#endif
    largest() = 0;
}
inline size_t largestSinceWatch()
{
    return largest().load();
}
inline size_t inUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}
}  // namespace heap

// Encodes rec with Codec (a header-taking or a header-less codec) into a buffer that
// grows until the encoding fits; fails the test when it never does.
template <auto Codec>
Bytes encodeBody(kiv::XdrRecordOf<Codec> *rec, HeaderOf<Codec> hdr = defaultHeader<Codec>())
{
    for (size_t size = 256; size <= (64u << 20); size *= 4) {
        Bytes buf(size);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(size),
                      XDR_ENCODE);
        bool ok = kiv::xdrCall<Codec>(&x, rec, &hdr);
        u_int n = xdr_getpos(&x);
        xdr_destroy(&x);
        if (ok) {
            buf.resize(n);
            return buf;
        }
    }
    ADD_FAILURE() << "encoding failed";
    return {};
}

// Decodes bytes into rec (the bytes are copied into a buffer of exactly their size,
// so an over-read is caught); consumed receives the stream position afterwards.
template <auto Codec>
bool decodeBody(const Bytes &bytes, kiv::XdrRecordOf<Codec> *rec,
                HeaderOf<Codec> hdr = defaultHeader<Codec>(), u_int *consumed = nullptr)
{
    char *buf = static_cast<char *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(bytes.size()), XDR_DECODE);
    bool ok = kiv::xdrCall<Codec>(&x, rec, &hdr);
    if (consumed != nullptr)
        *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    std::free(buf);
    return ok;
}

template <class H>
struct HostileCheckFor {
    std::vector<size_t> lengthWords;  // byte offsets of string, byte-buffer and element lengths
    std::vector<size_t> countWords;   // byte offsets of list counts
    H hdr = DefaultPeerHeader<H>::make();  // the header the body is decoded with
    bool zeroedAfterFailure = true;   // record form: a failed decode leaves all zero bytes
};
using HostileCheck = HostileCheckFor<header>;
template <auto Codec>
using HostileCheckOf = HostileCheckFor<HeaderOf<Codec>>;

namespace detail {

// Outcome of one decode of hostile input; problem is empty when the codec behaved.
struct Outcome {
    bool decoded = false;
    u_int consumed = 0;
    std::string problem;
    void add(const std::string &p) { problem += (problem.empty() ? "" : "; ") + p; }
};

template <auto Codec>
Outcome decodeAndRelease(const Bytes &bytes, const HostileCheckOf<Codec> &check)
{
    using T = kiv::XdrRecordOf<Codec>;
    Outcome out;
    // The record lives on the heap so that a write past it is caught.
    T *rec = static_cast<T *>(std::calloc(1, sizeof(T)));
    char *buf = static_cast<char *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    HeaderOf<Codec> hdr = check.hdr;

    size_t before = heap::inUse();
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(bytes.size()), XDR_DECODE);
    out.decoded = kiv::xdrCall<Codec>(&x, rec, &hdr);
    out.consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    if (out.consumed > bytes.size())
        out.add("stream position " + std::to_string(out.consumed) + " past the end");

    if (!out.decoded) {
        size_t after = heap::inUse();
        if (after != before)
            out.add("failed decode left " + std::to_string(after - before) + " bytes allocated");
        if constexpr (std::is_pointer_v<T>) {
            if (*rec != nullptr)
                out.add("failed decode left a record pointer");
        } else if (check.zeroedAfterFailure) {
            static const T zero{};
            if (std::memcmp(static_cast<const void *>(rec), static_cast<const void *>(&zero),
                            sizeof(T))
                != 0)
                out.add("failed decode left the record not zeroed");
        }
    }
    // Released once more after a failure: must find nothing (no double free).
    hdr = check.hdr;
    kiv::xdrFree<Codec>(rec, &hdr);
    size_t after = heap::inUse();
    if (out.problem.empty() && after != before)
        out.add("free direction left " + std::to_string(after - before) + " bytes allocated");
    std::free(buf);
    std::free(rec);
    return out;
}

inline bool listed(const std::vector<size_t> &v, size_t off)
{
    return std::find(v.begin(), v.end(), off) != v.end();
}

}  // namespace detail

// Runs Codec over one piece of hostile input and reports problems as test failures;
// returns whether it decoded.
template <auto Codec>
bool decodeHostile(const Bytes &bytes, const HostileCheckOf<Codec> &check = {},
                   const std::string &what = "input")
{
    detail::Outcome o = detail::decodeAndRelease<Codec>(bytes, check);
    if (!o.problem.empty())
        ADD_FAILURE() << what << " [" << hexOf(bytes) << "]: " << o.problem;
    return o.decoded;
}

template <auto Codec>
void checkHostileDecodes(const Bytes &body, const HostileCheckOf<Codec> &check = {})
{
    int failures = 0;
    auto report = [&](const std::string &what, const std::string &problem) {
        if (failures++ < 10)
            ADD_FAILURE() << what << ": " << problem << "\n  body: " << hexOf(body);
    };

    {
        detail::Outcome o = detail::decodeAndRelease<Codec>(body, check);
        if (!o.problem.empty())
            report("whole body", o.problem);
        else if (!o.decoded)
            report("whole body", "does not decode");
        else if (o.consumed != body.size())
            report("whole body", "decoded " + std::to_string(o.consumed) + " of "
                       + std::to_string(body.size()) + " bytes");
    }

    for (size_t n = 0; n < body.size(); n++) {
        Bytes cut(body.begin(), body.begin() + static_cast<long>(n));
        detail::Outcome o = detail::decodeAndRelease<Codec>(cut, check);
        std::string what = "truncated to " + std::to_string(n) + " bytes";
        if (!o.problem.empty())
            report(what, o.problem);
        else if (o.decoded)
            report(what, "decoded");
    }

    for (size_t off : check.lengthWords)
        if (off % 4 != 0 || off + 4 > body.size())
            report("length word at " + std::to_string(off), "not a word of the body");
    for (size_t off : check.countWords)
        if (off % 4 != 0 || off + 4 > body.size())
            report("count word at " + std::to_string(off), "not a word of the body");

    for (size_t off = 0; off + 4 <= body.size(); off += 4) {
        for (unsigned word : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes bad = body;
            for (int i = 0; i < 4; i++)
                bad[off + i] = static_cast<unsigned char>(word >> (24 - 8 * i));
            detail::Outcome o = detail::decodeAndRelease<Codec>(bad, check);
            char what[64];
            std::snprintf(what, sizeof(what), "word at %zu set to %08x", off, word);
            bool mustFail = detail::listed(check.lengthWords, off)
                || (word == 0x7FFFFFFFu && detail::listed(check.countWords, off));
            if (!o.problem.empty())
                report(what, o.problem);
            else if (mustFail && o.decoded)
                report(what, "decoded");
        }
    }
}

}  // namespace kivtest
