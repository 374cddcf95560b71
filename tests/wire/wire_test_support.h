// Checks shared by the record tests: encoding into a buffer of an exact size, and
// releasing a pointer record through its codec.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/wire/decode_check.h"
#include "tests/wire/records_support.h"
#include "wire/libxdr.h"

namespace kivtest {

// Whether Codec encodes rec into a buffer of exactly size bytes (a bound that is too
// small, or a record the codec refuses, fails).
template <auto Codec>
bool encodesInto(kiv::XdrRecordOf<Codec> *rec, size_t size, header hdr = peerHeader())
{
    Bytes buf(size);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(size),
                  XDR_ENCODE);
    bool ok = kiv::xdrCall<Codec>(&x, rec, &hdr);
    xdr_destroy(&x);
    return ok;
}

// Releasing a pointer record through its codec leaves the pointer null, and
// releasing the null pointer again does nothing.
template <auto Codec>
void expectReleaseNulls(kiv::XdrRecordOf<Codec> *rec)
{
    release<Codec>(rec);
    EXPECT_EQ(*rec, nullptr);
    release<Codec>(rec);
}

}  // namespace kivtest
