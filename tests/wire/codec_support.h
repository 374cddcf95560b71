// More helpers for the record tests (beside records_support.h, which reads the golden
// fixture files): whole messages laid out with xdr_encodemsg, encode failures, a
// decoded record that is released with the header it was decoded with when it goes
// out of scope, and a heap-balance guard.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/wire/decode_check.h"
#include "tests/wire/records_support.h"
#include "wire/libxdr.h"

namespace kivtest {

// A string literal as the char * of a record that is only encoded (never freed).
inline char *lit(const char *s)
{
    return const_cast<char *>(s);
}

// A whole message (header and body) for operation op, as xdr_encodemsg lays it out.
template <auto Codec>
Bytes encodeMessage(kiv::XdrRecordOf<Codec> *body, int op)
{
    Bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    header h = peerHeader(5);  // xdr_encodemsg must raise it to 12
    h.operation = op;
    bool ok = xdr_encodemsg(&x, body, &h, &kiv::xdrProc<Codec>);
    u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    EXPECT_TRUE(ok) << "xdr_encodemsg failed for operation " << op;
    EXPECT_EQ(h.length + DAK_HEADER_LEN, static_cast<int>(n));
    buf.resize(ok ? n : 0);
    return buf;
}

// Whether Codec fails to encode rec (into a roomy buffer).
template <auto Codec>
bool encodeFails(kiv::XdrRecordOf<Codec> *rec, header hdr = peerHeader())
{
    Bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    bool ok = kiv::xdrCall<Codec>(&x, rec, &hdr);
    xdr_destroy(&x);
    return !ok;
}

// A record decoded from bytes with a peer header; released through the codec's free
// direction with the same header at the end of the scope.
template <auto Codec>
struct Decoded {
    using T = kiv::XdrRecordOf<Codec>;
    T rec{};
    header hdr;
    bool ok = false;
    u_int consumed = 0;

    Decoded(const Bytes &bytes, int version = DAK_PROTOCOL_VERSION) : hdr(peerHeader(version))
    {
        ok = decodeBody<Codec>(bytes, &rec, hdr, &consumed);
        EXPECT_TRUE(ok) << "decode failed at version " << version << ": " << hexOf(bytes);
        EXPECT_EQ(consumed, bytes.size()) << "not every byte decoded";
    }
    ~Decoded() { kiv::xdrFree<Codec>(&rec, &hdr); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    T *operator->() { return &rec; }
};

// Heap bytes in use must be the same at the end of the scope as at its start.
class NoLeak {
public:
    NoLeak() : before_(heap::inUse()) {}
    ~NoLeak() { EXPECT_EQ(heap::inUse(), before_) << "heap bytes left behind"; }
    NoLeak(const NoLeak &) = delete;
    NoLeak &operator=(const NoLeak &) = delete;

private:
    size_t before_;
};

}  // namespace kivtest
