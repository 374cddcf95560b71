// The base log's three settings as words and as numbers: level mask names, debug
// class words (logclass, logclassArray, foundation/baselogclass.h) and the timing
// level, read from the configuration and written back in the same forms.
#pragma once

extern "C" {

// The level of a name ("LOG_EMERG" 0 .. "LOG_DEBUG3" 10): 0 with *level set, or -1.
int parseLogLevel(const char *name, int *level);
// The name of a level, or null.
const char *convertInt2StrLogMask(int level);
int isLogMaskValid(const char *name);
// The mask of a name: every level up to its own (2^(level+1) - 1). A name that is
// not a level gives the mask of LOG_WARNING and *message a warning for the caller to
// log (static storage, overwritten by the next call); *message is null otherwise.
int getLogMask(char **message, const char *name);
// Replaces logclass, logclassArray and timinglevel from the class words and the
// timing text, and hands the class mask to the name service. Unknown words are
// skipped. Returns 0.
int getLogClass_(const char *classes, const char *timing);
// Replace the heap text *text with the words of a class mask, a debug depth's mask
// name (0..3) or a timing level (1..5); other numbers leave the text alone.
void putLogClass(int mask, char **text);
void _putMaskLevel(int depth, char **text);
void putTimeLevel(int level, char **text);

}
