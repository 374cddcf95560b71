// Word splitting in place, the two GPU switches the library stores for its callers,
// and the check of a UDP port range setting.
#pragma once

extern "C" {

// GPU automatic configuration done in the library: -1 until set.
extern int gpu_autoconfig_inlib;
// The batch system's new GPU requirement syntax in use: 0 until set.
extern int gpuNewSyntax;

// Cuts the text in place into white-space-separated words, their starts stored in
// words (room for max entries, or for every word when max <= 0), at most max words;
// the rest of the text after the last word is left alone. An empty text is one empty
// word, a text of blanks none. The count, also stored in *count.
int _split(char *text, int *count, char **words, int max);

int getGpuAutoConfigInLib(void);
int setGpuAutoConfigInLib(int value);
int getQrbGpuNewSyntax(void);
int setQrbGpuNewSyntax(int value);

// 1 for a null setting or a «low-high» range with low >= 1024 and high >= low, else 0.
int checkQRMUDPPortRangeParam(const char *text);

}
