// Catalogue texts of the sectioned configuration readers: set 23 holds their own
// messages, set 33 the generic ones ("%s: %s() failed, %m.", "Premature EOF").
#pragma once

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"

namespace kiv {

inline const char *confMsg(int number, const char *dflt)
{
    return _i18n_msg_get(vq_catd, 23, number, dflt);
}
inline const char *genericMsg(int number, const char *dflt)
{
    return _i18n_msg_get(vq_catd, 33, number, dflt);
}

inline constexpr const char kFailedCallText[] = "%s: %s() failed, %m.";
inline constexpr const char kPrematureEofText[] = "%s: %s(%d): Premature EOF in section %s";
inline constexpr const char kHorizontalText[] =
    "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
    "format; section ignored";

inline void logPrematureEof(const char *fn, const char *fileName, int lineNum,
                            const char *section)
{
    vq_syslog(3, genericMsg(33, kPrematureEofText), fn, fileName, lineNum, section);
}

}  // namespace kiv
