// Whole messages for the record tests: a body laid behind its header as the client
// library sends it, and the header and body of a received message.
#pragma once

#include <gtest/gtest.h>

#include "tests/wire/records_support.h"

namespace kivtest {

// A message of the given operation, encoded into a buffer of exactly bufSize bytes
// (the client library sizes it as the record's bound plus the header). Empty when
// it does not fit.
template <auto Codec>
Bytes encodeMessage(kiv::XdrRecordOf<Codec> *rec, int operation, size_t bufSize = 1u << 16)
{
    Bytes buf(bufSize);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(bufSize),
                  XDR_ENCODE);
    header hdr{};
    hdr.version = DAK_PROTOCOL_VERSION;
    hdr.operation = operation;
    bool ok = xdr_encodemsg(&x, rec, &hdr, &kiv::xdrProc<Codec>);
    u_int size = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return {};
    buf.resize(size);
    return buf;
}

// The header of a received message (decoded from its first 28 bytes) and its body.
inline Bytes splitMessage(const Bytes &msg, header *hdr)
{
    *hdr = header{};
    if (msg.size() < DAK_HEADER_LEN) {
        ADD_FAILURE() << "message shorter than its header";
        return {};
    }
    Bytes head(msg.begin(), msg.begin() + DAK_HEADER_LEN);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(head.data()), DAK_HEADER_LEN, XDR_DECODE);
    EXPECT_TRUE(xdr_header(&x, hdr));
    xdr_destroy(&x);
    EXPECT_EQ(static_cast<size_t>(hdr->length), msg.size() - DAK_HEADER_LEN);
    return Bytes(msg.begin() + DAK_HEADER_LEN, msg.end());
}

// Runs an allocating decoder over bytes held in a buffer of exactly their size.
template <class T, class Decoder>
T *decodeNew(const Bytes &bytes, header hdr, Decoder &&decoder, u_int *consumed = nullptr)
{
    char *buf = static_cast<char *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(bytes.size()), XDR_DECODE);
    T *out = decoder(&x, &hdr);
    if (consumed != nullptr)
        *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    std::free(buf);
    return out;
}

// Every truncation of a body must make an allocating decoder fail without leaving
// anything allocated; the whole body must decode. release frees a result.
template <class T, class Decoder, class Release>
void checkTruncations(const Bytes &body, header hdr, Decoder &&decoder, Release &&release)
{
    T *whole = decodeNew<T>(body, hdr, decoder);
    EXPECT_NE(whole, nullptr) << "whole body does not decode";
    release(whole);
    for (size_t n = 0; n < body.size(); n++) {
        Bytes cut(body.begin(), body.begin() + static_cast<long>(n));
        size_t before = heap::inUse();
        T *out = decodeNew<T>(cut, hdr, decoder);
        if (out != nullptr) {
            ADD_FAILURE() << "truncated to " << n << " bytes: decoded";
            release(out);
        } else if (heap::inUse() != before) {
            ADD_FAILURE() << "truncated to " << n << " bytes: " << heap::inUse() - before
                          << " bytes left allocated";
        }
    }
}

// Each 4-byte word of a body replaced by 0x7FFFFFFF and by 0xFFFFFFFF: no crash, no
// leak; the words listed as lengths or counts must make the decoder fail for
// 0x7FFFFFFF.
template <class T, class Decoder, class Release>
void checkInflatedWords(const Bytes &body, header hdr, const std::vector<size_t> &mustFail,
                        Decoder &&decoder, Release &&release)
{
    for (size_t off = 0; off + 4 <= body.size(); off += 4)
        for (unsigned word : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes bad = body;
            for (int i = 0; i < 4; i++)
                bad[off + i] = static_cast<unsigned char>(word >> (24 - 8 * i));
            size_t before = heap::inUse();
            T *out = decodeNew<T>(bad, hdr, decoder);
            bool listed = std::find(mustFail.begin(), mustFail.end(), off) != mustFail.end();
            if (out != nullptr && listed && word == 0x7FFFFFFFu)
                ADD_FAILURE() << "word at " << off << " set to 7fffffff: decoded";
            release(out);
            if (heap::inUse() != before)
                ADD_FAILURE() << "word at " << off << ": " << heap::inUse() - before
                              << " bytes left allocated";
        }
}

// Writes XDR items one after the other, for bodies that no encoder of this side
// produces (replies only a peer sends).
class XdrWriter {
public:
    XdrWriter() : buf_(1u << 16) { xdrmem_create(&x_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE); }
    ~XdrWriter() { xdr_destroy(&x_); }
    XdrWriter(const XdrWriter &) = delete;
    XdrWriter &operator=(const XdrWriter &) = delete;

    XdrWriter &i(int v)
    {
        EXPECT_TRUE(xdr_int(&x_, &v));
        return *this;
    }
    XdrWriter &s(const char *v)
    {
        char *p = const_cast<char *>(v);
        EXPECT_TRUE(xdr_string2(&x_, &p));
        return *this;
    }
    XdrWriter &f(float v)
    {
        EXPECT_TRUE(xdr_float(&x_, &v));
        return *this;
    }
    XdrWriter &d(double v)
    {
        EXPECT_TRUE(xdr_double(&x_, &v));
        return *this;
    }
    XdrWriter &us(unsigned short v)
    {
        EXPECT_TRUE(xdr_u_short(&x_, &v));
        return *this;
    }
    size_t size() { return xdr_getpos(&x_); }
    Bytes bytes() { return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(size())); }

private:
    std::vector<char> buf_;
    XDR x_;
};

}  // namespace kivtest
