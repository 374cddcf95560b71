// The ICU run-time binding: ICU's C entry points under their version-55 names,
// forwarded to the installed ICU, which is opened on the first call of any of them.
// Nothing links ICU or includes its headers: the types below are this system's own
// declarations of what crosses the calls (UTF-16 units, a 32-bit status, a one-byte
// boolean, opaque handles). When ICU cannot be loaded every wrapper returns its
// neutral value (0, null, 0.0 or nothing), so collation and pattern matching are
// simply off. The collation entry points and their types, which the client library
// calls too, are declared in client/icu55.h.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "client/icu55.h"

extern "C" {

typedef int8_t UBool;
typedef double UDate;
typedef int UNumberFormatStyle;
typedef int UDateFormatStyle;

typedef struct UResourceBundle UResourceBundle;
typedef struct URegularExpression URegularExpression;
typedef void *UNumberFormat;
typedef void *UDateFormat;
typedef struct UParseError UParseError;
typedef struct UFieldPosition UFieldPosition;

// ICU's flag for a case-insensitive pattern.
#define KIV_UREGEX_CASE_INSENSITIVE 2

const char *u_errorName_55(UErrorCode code);
void ures_close_55(UResourceBundle *bundle);
void udata_setAppData_55(const char *packageName, const void *data, UErrorCode *status);
const char *uloc_getDefault_55(void);
UResourceBundle *ures_open_55(const char *packageName, const char *locale, UErrorCode *status);
UResourceBundle *ures_getByKey_55(const UResourceBundle *bundle, const char *key,
                                  UResourceBundle *fillIn, UErrorCode *status);
const UChar *ures_getStringByKey_55(const UResourceBundle *bundle, const char *key, int32_t *length,
                                    UErrorCode *status);
int32_t u_strlen_55(const UChar *s);
char *u_austrcpy_55(char *dst, const UChar *src);
int32_t u_formatMessage_55(const char *locale, const UChar *pattern, int32_t patternLength,
                           UChar *result, int32_t resultLength, UErrorCode *status, ...);
UNumberFormat *unum_open_55(UNumberFormatStyle style, const UChar *pattern, int32_t patternLength,
                            const char *locale, UParseError *parseError, UErrorCode *status);
int32_t unum_formatDouble_55(const UNumberFormat *format, double number, UChar *result,
                             int32_t resultLength, UFieldPosition *position, UErrorCode *status);
void unum_close_55(UNumberFormat *format);
int32_t unum_formatInt64_55(const UNumberFormat *format, int64_t number, UChar *result,
                            int32_t resultLength, UFieldPosition *position, UErrorCode *status);
UDateFormat *udat_open_55(UDateFormatStyle timeStyle, UDateFormatStyle dateStyle, const char *locale,
                          const UChar *tzID, int32_t tzIDLength, const UChar *pattern,
                          int32_t patternLength, UErrorCode *status);
UDate udat_parse_55(const UDateFormat *format, const UChar *text, int32_t textLength,
                    int32_t *parsePos, UErrorCode *status);
int32_t udat_format_55(const UDateFormat *format, UDate date, UChar *result, int32_t resultLength,
                       UFieldPosition *position, UErrorCode *status);
void udat_close_55(UDateFormat *format);
URegularExpression *uregex_openC_55(const char *pattern, uint32_t flags, UParseError *parseError,
                                    UErrorCode *status);
UChar *u_uastrncpy_55(UChar *dst, const char *src, int32_t n);
void uregex_setText_55(URegularExpression *regex, const UChar *text, int32_t textLength,
                       UErrorCode *status);
UBool uregex_matches_55(URegularExpression *regex, int32_t startIndex, UErrorCode *status);
void uregex_close_55(URegularExpression *regex);

// Loads ICU now when nothing has been tried yet (a first use on one thread before
// others may race to it).
void ICU_loadSoSymbols(void);

}  // extern "C"
