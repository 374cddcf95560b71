/*
 * Cuts configuration input into logical lines, taking bytes from a stdio file, a text in memory or
 * a descriptor with read-ahead, all through one shared readLine. On top of that, spliceLine joins
 * continued lines, getNextLineFilterInclude delivers the lines of a section body without comments,
 * and three checks examine the path of an "#include". Results are pointers into static buffers, so
 * a caller must copy what it needs before the next call that uses the same buffer. The stdio
 * readers, the splicer and the filter all draw on one of these buffers, and calls from several
 * threads would overwrite each other's lines.
 */
#include "baselib/conflines.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/confwords.h"
#include "baselib/linecore.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"

namespace {

using kiv::isConfSpace;
using kiv::base::LineBuf;
using kiv::base::readLine;

LineBuf line;         // cooked line of the standard-I/O readers
LineBuf line2;        // raw line of getNextLineD2_
LineBuf bufNextLine;  // the in-memory readers
LineBuf aheadLine;    // _getNextLine_

// A source hands readLine one byte per get(), 0 to 255, or -1 at the end. EOF is only promised to
// be negative, hence the explicit -1.
struct FileSource {
    FILE *file;
    int get()
    {
        int c = fgetc(file);
        return c == EOF ? -1 : c;
    }
};

// Holds the address of the caller's cursor, so whatever readLine consumes is visible to the caller
// afterwards.
struct TextSource {
    char **cursor;
    int get() { return getbufc(cursor); }
};

// The one read-ahead buffer of the process: fill count and position carry over from
// one call to the next.
struct AheadSource {
    int fd;
    int get()
    {
        // Static, because a new AheadSource is built for every line while one read may bring in
        // many lines. Bytes left over belong to the descriptor that filled the buffer, and would
        // be handed out for another one too.
        static char buf[32768];
        static ssize_t fill = 0;
        static ssize_t pos = 0;
        if (pos >= fill) {
            ssize_t r;
            // A read interrupted by a signal is repeated; otherwise it would look like the end of
            // the file.
            do {
                r = read(fd, buf, sizeof(buf));
            } while (r < 0 && errno == EINTR);
            // At the end or on an error both counters become 0, so the next call asks the
            // descriptor again and does not return stale bytes.
            pos = 0;
            fill = r > 0 ? r : 0;
            if (r <= 0)
                return -1;
        }
        // Through unsigned char a byte 0xFF arrives as 255 and cannot be mistaken for the -1 that
        // marks the end.
        return static_cast<unsigned char>(buf[pos++]);
    }
};

// Just the empty text and a single blank qualify; a text of two blanks would count as content.
bool isBlankLine(const char *s)
{
    return s[0] == '\0' || (s[0] == ' ' && s[1] == '\0');
}

// Lines of blanks are read past in a loop, so a long run of them costs no stack.
template <typename Read>
char *skipBlankLines(Read read)
{
    char *s;
    while ((s = read()) != nullptr && isBlankLine(s)) {
    }
    return s;
}

// The default text is what appears when the message catalogue has no entry, so its conversions
// must match the arguments given to vq_syslog.
const char *catText(int number, const char *dflt)
{
    return _i18n_msg_get(vq_catd, 23, number, dflt);
}

}  // namespace

extern "C" {

char *getNextLineD2_(FILE *file, int *lineNum, int sw, char **raw, int rawWanted)
{
    // Released first on every call, so a raw line from an earlier call is gone even when this one
    // does not ask for a raw line.
    line2.release();
    if (file == nullptr) {
        line.release();
        return nullptr;
    }
    char *s = readLine(FileSource{file}, line, rawWanted ? &line2 : nullptr, lineNum, sw,
                       true);
    // *raw is written only together with a returned line; at the end of input it keeps its old
    // value.
    if (s != nullptr && rawWanted && raw != nullptr)
        *raw = line2.data;
    return s;
}

char *getNextLineD_(FILE *file, int *lineNum, int sw)
{
    return getNextLineD2_(file, lineNum, sw, nullptr, 0);
}

// Skipped lines still advance *lineNum, so the number fits the line that is returned.
char *getNextLineC_(FILE *file, int *lineNum, int sw)
{
    return skipBlankLines([&] { return getNextLineD_(file, lineNum, sw); });
}

char *getNextLine_(FILE *file, int sw)
{
    int counter = 0;
    return getNextLineC_(file, &counter, sw);
}

// The cursor stays on the terminating NUL, so further calls keep returning -1 and never run past
// the text.
int getbufc(char **cursor)
{
    if (**cursor == '\0')
        return -1;
    return static_cast<unsigned char>(*(*cursor)++);
}

char *getBufNextLineD_(char **cursor, int *lineNum, int sw)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    return readLine(TextSource{cursor}, bufNextLine, nullptr, lineNum, sw, false);
}

char *getBufNextLineC_(char **cursor, int *lineNum, int sw)
{
    return skipBlankLines([&] { return getBufNextLineD_(cursor, lineNum, sw); });
}

// Reads the descriptor directly and bypasses the buffer of the FILE. Bytes stdio has already
// fetched are not seen here, so this reader and the stdio ones must not be mixed on one open file.
char *_getNextLine_(FILE *file, int *lineNum, int sw)
{
    if (file == nullptr)
        return nullptr;
    return readLine(AheadSource{fileno(file)}, aheadLine, nullptr, lineNum, sw, false);
}

// Builds the joined text in a buffer of its own that lives until the next call. That call frees it
// first, so a former result must not be passed in as text.
char *spliceLine(char *text, FILE *file, int *lineNum)
{
    static char *splicedLine = nullptr;
    free(splicedLine);
    size_t cap = 4096;
    splicedLine = static_cast<char *>(calloc(cap, 1));
    if (splicedLine == nullptr)
        return nullptr;
    size_t n = 0;
    // Doubles when one byte is left; a buffer that cannot grow ends the text.
    auto put = [&](char c) {
        // One byte is kept back for the final NUL: with 4096 bytes, the character that would go to
        // index 4095 makes the buffer 8192 first.
        if (n + 1 >= cap) {
            char *grown = static_cast<char *>(realloc(splicedLine, cap * 2));
            if (grown == nullptr) {
                vqerrno = 23;
                return false;
            }
            // realloc leaves the new half undefined, while the first block came zeroed from
            // calloc.
            memset(grown + cap, 0, cap);
            splicedLine = grown;
            cap *= 2;
        }
        splicedLine[n++] = c;
        return true;
    };
    const char *p = text;
    // Set for the first character of a freshly fetched line. A line made only of a backslash is
    // then copied as it is and does not ask for yet another line.
    bool fetched = false;
    while (p != nullptr && *p != '\0') {
        // For "a\" followed by "b" this drops the backslash, fetches the next line, puts a blank
        // and goes on copying, giving "a b". At a carriage return the rest of the old line is
        // dropped as well.
        if (!fetched && p[0] == '\\' && (p[1] == '\0' || p[1] == '\r')) {
            // The text may be the line buffer that the next read replaces: nothing of
            // it is used after this point.
            p = getNextLineC_(file, lineNum, 0);
            // At the end of the file the text gathered so far is still returned, without the
            // backslash.
            if (p == nullptr || !put(' '))
                break;
            fetched = true;
            continue;
        }
        fetched = false;
        if (!put(*p++))
            break;
    }
    splicedLine[n] = '\0';
    return splicedLine;
}

char *getNextLineFilterInclude(FILE *file, int *lineNum, int sw, const char *fileName,
                               int isIncluded, int *includeError)
{
    for (;;) {
        // Read with the switch off, so "#" and backslashes survive: "#include" must be
        // recognisable and spliceLine must see the continuation mark.
        char *text = getNextLineC_(file, lineNum, 0);
        if (text == nullptr)
            return nullptr;
        // Joining comes before the comment test, so a comment line that ends in a backslash takes
        // the following line with it.
        text = spliceLine(text, file, lineNum);
        if (text == nullptr)
            return nullptr;
        while (isConfSpace(static_cast<unsigned char>(*text)))
            text++;
        if (*text == '\0')
            continue;
        if (*text != '#') {
            // Double quotes give no protection here.
            char *hash = hqy_strchr(text, '#');
            if (hash != nullptr)
                *hash = '\0';
            return text;
        }
        char *cursor = text;
        const char *word = getNextWord_(&cursor);
        if (word == nullptr || strcasecmp(word, "#include") != 0)
            continue;
        // Both branches refuse the directive and differ only in the reason given: either the file
        // is itself an included one, or a section has already begun.
        int at = lineNum != nullptr ? *lineNum : 0;
        if (isIncluded == 1)
            vq_syslog(3,
                      catText(5508, "%s: %s around line %d: Cannot use #include syntax in a "
                                    "file that is already included in configuration. "
                                    "#include line ignored."),
                      "getNextLineFilterInclude()", fileName, at);
        else
            vq_syslog(3,
                      catText(5509, "%s: %s around line %d: All configuration #include "
                                    "lines must come before any sections in the "
                                    "configuration file. #include line ignored."),
                      "getNextLineFilterInclude()", fileName, at);
        // Set but never cleared here, so one flag can collect the refusals of many calls if the
        // caller zeroes it beforehand.
        if (includeError != nullptr)
            *includeError = 1;
    }
}

int getIncludeFileName(char **cursor, char *path, const char *fileName, int lineNum)
{
    static const char kName[] = "getIncludeFileName()";
    // A null cursor is treated as empty text and refused with the first message.
    const char *p = cursor != nullptr && *cursor != nullptr ? *cursor : "";
    while (isConfSpace(static_cast<unsigned char>(*p)))
        p++;
    // The cursor moves past the blanks even when the directive is refused below.
    if (cursor != nullptr && *cursor != nullptr)
        *cursor = const_cast<char *>(p);
    if (*p == '\0') {
        vq_syslog(3,
                  catText(5501, "%s: %s around line %d: There is nothing after #include. "
                                "Specify a valid absolute file path enclosed by double "
                                "quotes. #include line ignored."),
                  kName, fileName, lineNum);
        return 0;
    }
    if (*p != '"') {
        vq_syslog(3,
                  catText(5501, "%s: %s around line %d: File path must be enclosed by "
                                "double quotes. #include line ignored."),
                  kName, fileName, lineNum);
        return 0;
    }
    // The test covers everything up to the end of the line, not just the part between the quotes.
    if (checkLineFeed(p)) {
        vq_syslog(3,
                  catText(5500, "%s: %s around line %d: Include file path cannot contain a "
                                "line feed character (\"\\\"). #include line ignored."),
                  kName, fileName, lineNum);
        return 0;
    }
    // The closing quote is the last non-blank character before a "#" or the end.
    const char *end = strchr(p, '#');
    // The "#" is sought without regard to quotes, so a path containing one is cut there, finds no
    // closing quote and is refused.
    if (end == nullptr)
        end = p + strlen(p);
    const char *close = end - 1;
    while (close > p && isConfSpace(static_cast<unsigned char>(*close)))
        close--;
    // close == p means that the opening quote is the only one. For "/etc/x" in quotes, close
    // stands 7 after p and the length below becomes 6.
    if (close == p || *close != '"') {
        vq_syslog(3,
                  catText(5503, "%s: %s around line %d: File path must be enclosed by "
                                "double quotes. #include line ignored."),
                  kName, fileName, lineNum);
        return 0;
    }
    size_t len = static_cast<size_t>(close - p - 1);
    // 4095 characters and the NUL just fill the caller's 4096 bytes.
    if (len > 4095) {
        vq_syslog(3,
                  catText(5502, "%s: %s(%d): The file path cannot be longer that 4096 "
                                "characters. #include line ignored."),
                  kName, fileName, lineNum);
        return 0;
    }
    memcpy(path, p + 1, len);
    path[len] = '\0';
    *cursor = const_cast<char *>(close);
    return 1;
}

// Applies the same test as spliceLine, but at every position, so a backslash before a carriage
// return counts in mid-text too.
int checkLineFeed(const char *text)
{
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        if (p[0] == '\\' && (p[1] == '\0' || p[1] == '\r'))
            return 1;
    }
    return 0;
}

int checkFilePathAndPermission(const char *fileName, const char *path, int lineNum)
{
    static const char kName[] = "checkFilePathAndPermission()";
    static const char kInvalid[] =
        "%s: %s around line %d: File path <%s> is not valid or does not exist. Specify a "
        "valid absolute file path enclosed by double quotes. #include line ignored.";
    if (path == nullptr || *path == '\0') {
        vq_syslog(3,
                  catText(5503, "%s: %s around line %d: You must specify a valid absolute "
                                "file path enclosed by double quotes. #include line "
                                "ignored."),
                  kName, fileName, lineNum);
        return -1;
    }
    // Tested before stat, which would resolve a relative path against the current directory and
    // might accept it by chance.
    if (isRelativePath(path)) {
        vq_syslog(3, catText(5504, kInvalid), kName, fileName, lineNum, path);
        return -1;
    }
    struct stat st;
    // stat follows links: a link to a regular file passes, and one whose target is missing is
    // refused here.
    if (stat(path, &st) != 0) {
        vq_syslog(3, catText(5505, kInvalid), kName, fileName, lineNum, path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        vq_syslog(3,
                  catText(5509, "%s: %s around line %d: Include file <%s> is not a regular "
                                "file or a link to regular file. Specify a valid absolute "
                                "file path enclosed by double quotes. #include line "
                                "ignored."),
                  kName, fileName, lineNum, path);
        return -1;
    }
    return 0;
}

// Null counts as relative, and only the first character decides, so "/a/../b" is absolute.
int isRelativePath(const char *path)
{
    return path == nullptr || path[0] != '/' ? 1 : 0;
}

// Lines still held from the stdio and in-memory readers become invalid. The buffers of
// _getNextLine_ and spliceLine are not touched.
int free4words(void)
{
    line.release();
    line2.release();
    bufNextLine.release();
    kiv::freeValueBuffers();
    return 0;
}

}
