// Message catalogues, date and time layouts, and byte-string search that never splits
// a two-byte shift-JIS character.
//
// Every user-visible text of the base library goes through _i18n_msg_get with its
// catalogue set, message number and built-in default. Catalogues are active only
// when NLSPATH is set at the first look-up; no catalogue is ever opened here, so the
// default text is what comes back either way.
#pragma once

#include <nl_types.h>

#include <ctime>

extern "C" {

extern int I18nInitFlag;     // 1 once activation has been decided
extern int I18nRunningFlag;  // 1 while catalogues are active
extern nl_catd vq_catd;      // the handle callers pass; null in this system

// 0; -1 when catalogues are active and n lies outside 1..12.
int _i18n_init(int n);
// Closes vq_catd; -1 with EBADF for a null or unopened handle.
int _i18n_end(void);

// The text to use for (set, number): the default itself while catalogues are
// inactive, else the catalogue's text or the default. A null handle means vq_catd.
const char *_i18n_msg_get(nl_catd catd, int set, int number, const char *dflt);

// Texts of numbers[i] with defaults[i] (null-terminated): the defaults themselves
// while catalogues are inactive, else copies held until the next call; null with
// vqerrno 96 when memory runs out.
char **_i18n_msgArray_get(nl_catd catd, int set, const int *numbers, char **defaults);

// Fills the active layout table from the catalogue (while active).
void _i18n_ctime_init(nl_catd catd);

// Formats *t in layout 0..6 (any other number: layout 0) into buf (at most len - 1
// bytes and a terminator); nothing is written for a null buf or len below 2.
void i18n_ctime_r(nl_catd catd, int layout, const time_t *t, char *buf, int len);
// i18n_ctime_r into an 80-byte buffer that the next call overwrites.
char *i18n_ctime(nl_catd catd, int layout, const time_t *t);

// Formats into a 1024-byte buffer that the next call overwrites (cut at 1023 bytes).
char *_i18n_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

int isSJIS1(unsigned char c);
int isSJIS2(unsigned char c);
void hqy_set_shift_jis(int on);
// 1 when the switch is on and p points at a lead byte followed by a trail byte.
int isSHIFT_JIS(const char *p);

// strchr and strrchr that step over the trail byte of a shift-JIS character while the
// switch is on. Searching for 0: hqy_strchr gives the terminator, hqy_strrchr null.
char *hqy_strchr(const char *s, int c);
char *hqy_strrchr(const char *s, int c);

// Rewrites each "\uXXXX" of the text in place as UTF-8 (0000 as C0 80); returns it.
char *convertToUTF8(char *text);

// With QRM_CONVERT_8BIT_INPUT "y" or "Y": rewrites each "\xNNN" (octal 200 to 377) of
// the arguments in place as that byte.
void vq_convertInput(int argc, char **argv);

}
