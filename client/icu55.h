// The part of the ICU binding the client library uses for collation: the types that
// cross the calls and the four entry points under ICU 55's names. ICU is never
// linked nor its headers included; the binding that defines these (the requirement
// language's, which loads the installed ICU at run time) declares the rest of ICU's
// entry points beside these, so the declarations exist once. When ICU cannot be
// loaded the calls return null or 0.
#pragma once

#include <cstdint>

extern "C" {

typedef char16_t UChar;
typedef int32_t UErrorCode;  // above 0 is a failure
typedef struct UCollator UCollator;

// A new collator for the locale; null when ICU cannot be loaded (*status as it was).
UCollator *ucol_open_55(const char *locale, UErrorCode *status);
// The length of the sort key including its terminating zero byte (written when
// result holds that many bytes); 0 when ICU cannot be loaded.
int32_t ucol_getSortKey_55(const UCollator *collator, const UChar *source, int32_t sourceLength,
                           uint8_t *result, int32_t resultLength);
void ucol_close_55(UCollator *collator);
// src in UTF-16 through ICU's default converter into dst; null when ICU cannot be
// loaded (dst untouched).
UChar *u_uastrcpy_55(UChar *dst, const char *src);

}  // extern "C"
