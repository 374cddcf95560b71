// Collation keys through the ICU binding, which loads ICU at run time.
#include "client/dakcollate.h"

#include <cstdint>

#include "client/icu55.h"

namespace kiv {

bool getSortKey4UnicodeStr(const char *locale, const std::vector<std::string> &names, std::vector<std::string> &keys)
{
    if (locale == nullptr)
        return false;
    UErrorCode status = 0;
    UCollator *coll = ucol_open_55(locale, &status);
    if (coll == nullptr || status > 0) {
        if (coll != nullptr)
            ucol_close_55(coll);
        return false;
    }
    bool ok = true;
    for (const std::string &name : names) {
        // A UTF-8 name never needs more UTF-16 units than it has bytes.
        std::vector<UChar> u(name.size() + 1, 0);
        int32_t n = u_uastrcpy_55(u.data(), name.c_str()) != nullptr
            ? ucol_getSortKey_55(coll, u.data(), -1, nullptr, 0)
            : 0;
        std::vector<uint8_t> key(n > 0 ? static_cast<size_t>(n) : 0);
        if (n <= 0 || ucol_getSortKey_55(coll, u.data(), -1, key.data(), n) != n) {
            ok = false;
            break;
        }
        // The key without its terminating zero: it holds no other zero byte.
        keys.emplace_back(reinterpret_cast<const char *>(key.data()), static_cast<size_t>(n - 1));
    }
    ucol_close_55(coll);
    return ok;
}

}  // namespace kiv
