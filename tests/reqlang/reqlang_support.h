// RPI resource records for the requirement-language tests, built the way the client
// library gets them: encoded as the master sends them and decoded.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/libxdr.h"
#include "wire/rpi.h"

namespace kivtest {

// Turns plain test descriptions into decoded RPI resource records. The helper functions make
// attributes whose type number, 0 to 3, decides which value field goes on the wire; a spec groups
// them under one resource, and RpiResources encodes the whole list into memory and runs the
// library's decoder over the same bytes. Encoder and decoder must agree on the field order, so a
// change to one needs the other. The decoded list belongs to the RpiResources object and stays
// null when encoding fails, so ok() has to be checked before indexing.
struct RpiAttr {
    std::string name;
    int type;
    int64_t i64 = 0;
    double d = 0;
    std::string str;
};

inline RpiAttr intAttr(const std::string &name, int64_t v)
{
    return {name, 0, v, 0, ""};
}
inline RpiAttr realAttr(const std::string &name, double v)
{
    return {name, 1, 0, v, ""};
}
inline RpiAttr textAttr(const std::string &name, const std::string &v)
{
    return {name, 2, 0, 0, v};
}
inline RpiAttr dynAttr(const std::string &name, const std::string &v)
{
    return {name, 3, 0, 0, v};
}

struct RpiSpec {
    std::string name;
    std::string kind;  // "host" for hosts
    std::vector<RpiAttr> attrs;
};

// The decoded resources, released with the object.
class RpiResources {
public:
    explicit RpiResources(const std::vector<RpiSpec> &specs)
    {
        // All specs together must encode into these 65536 bytes; past that the XDR calls fail and
        // the list stays null.
        std::vector<char> buf(1 << 16);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        int n = static_cast<int>(specs.size());
        bool ok = xdr_int(&x, &n);
        auto str = [&](const std::string &s) {
            char *p = const_cast<char *>(s.c_str());
            return xdr_string(&x, &p, 1 << 20);
        };
        auto i64 = [&](int64_t v) {  // low word first
            int lo = static_cast<int>(static_cast<uint32_t>(v));
            // The shift works on the unsigned value, so no sign bits are dragged in: v =
            // 4294967296 gives lo 0 and hi 1.
            int hi = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
            return xdr_int(&x, &lo) && xdr_int(&x, &hi);
        };
        for (const RpiSpec &s : specs) {
            int number1 = 0, count = static_cast<int>(s.attrs.size());
            ok = ok && str(s.name) && str(s.kind) && str("") && xdr_int(&x, &number1) && i64(0)
                 && xdr_int(&x, &count);
            for (const RpiAttr &a : s.attrs) {
                int type = a.type;
                double d = a.d;
                ok = ok && str(a.name) && xdr_int(&x, &type);
                // Types 2 and 3 both take the string branch and differ on the wire just in the
                // type number.
                if (a.type == 0)
                    ok = ok && i64(a.i64);
                else if (a.type == 1)
                    ok = ok && xdr_double(&x, &d);
                else
                    ok = ok && str(a.str);
            }
        }
        u_int used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (!ok)
            return;
        // Decoding stops at the bytes really written, so the decoder cannot take the buffer's
        // unused tail for data.
        xdrmem_create(&x, buf.data(), used, XDR_DECODE);
        header h{};
        h.version = DAK_PROTOCOL_VERSION;
        list_ = xdr_rpi_resources(&x, &h);
        xdr_destroy(&x);
    }
    ~RpiResources() { kiv_free_rpiresource_array(list_); }
    RpiResources(const RpiResources &) = delete;
    RpiResources &operator=(const RpiResources &) = delete;

    bool ok() const { return list_ != nullptr; }
    kiv_rpiresource *operator[](size_t i) const { return list_[i]; }
    kiv_rpiresource **list() const { return list_; }

private:
    kiv_rpiresource **list_ = nullptr;
};

}  // namespace kivtest
