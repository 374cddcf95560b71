// Command-line helpers of the base library: the option parser over a compact
// option table of long names, the shared version option, tokens of
// «name=value:name=value» texts and value pairs, an argument splitter that honours
// single quotes, and the command word of a command line and the directory of a path.
// Results held in module buffers stay valid until the next call of the same function.
#pragma once

extern "C" {

// Room a caller gives my_getopt's message buffer; a message is cut to fit it.
#define MY_GETOPT_MSG_SIZE 256

// The next option of argv[optind] by the option table («h|V|d:C:»: a name, then '|'
// for no argument or ':' for one), the name in a module buffer; optarg holds the
// argument. Null at the end of the options ("--" passes over itself); ":" for a usage
// error, its message to standard error or into msg (MY_GETOPT_MSG_SIZE bytes).
// Entries are tried in order, and a name that begins the option text takes an
// attached argument, so longer names must come first.
char *my_getopt(int argc, char **argv, const char *spec, char *msg);

// Sets QRM_INVOKE_CMD to the last component of argv[0]; with argv[1] "-V" writes the
// version banner to standard error and exits 0.
void vq_checkOptionV(int argc, char **argv);

// The next token of «a=b:c=d» (at most 511 characters, a module buffer), the cursor
// left on the separator after it; null at the end or for a longer token.
char *getNextToken(char **cursor);

// The next token read as «first,second» or «first/second» (either part may be left
// out) into the two outputs, INT_MAX for a missing part. 0 (also when no token is
// left), or -1 for a part that is not an integer or a token of only a separator.
int getValPair(char **cursor, int *first, int *second);

// The blank-separated words of the text, a word in single quotes (without them) kept
// whole, each a heap text in a new array (*tokens) that has extra null slots after the
// words; the caller frees the words and the array. The number of words; -1 for a null
// argument; -2 for an unmatched quote, no word or no memory (nothing left allocated).
int parseString2Tokens(const char *text, int extra, char ***tokens, int *count);

// The first command word of the command line (a quoted word without its quotes), its
// length in *length; the text is not changed. Null for a null line.
char *getCmdPathName_(const char *cmdLine, int *length);

// The command line with its first command word replaced by the new command's, in the
// buffer. 0, or -1 (the buffer untouched) when the result would not fit.
int replace1stCmd_(const char *cmdLine, const char *newCmd, char *buffer, int size);

// The directory part of a path ('/' or '\' separated, at most 4095 characters, a
// module buffer); null without a separator or when the only one leads the path.
char *getLowestDir_(const char *path);

}
