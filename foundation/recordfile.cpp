/*
 * Reads and writes text records, plain or gzip-compressed, through a handle that owns a stream, a
 * read buffer and a growable line buffer. Opening attaches a stream to a handle from
 * newDLogHandle; dak_closedlog closes the stream and frees the handle. On reading, refill fills
 * the read buffer and dak_readlogline assembles one record in h->line. dak_writeQStr builds its
 * quoted text in that same line buffer, so a line that was read lasts only until the next read or
 * quoted write. dak_stripQStr undoes the quoting.
 */
#include "foundation/recordfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"

namespace {

constexpr int kLineStep = 1024;
constexpr int kDefaultReadBuffer = 32768;

// Makes sure the line buffer holds at least want bytes; false when memory runs out.
bool growLine(DLogHandle *h, size_t want)
{
    if (want <= static_cast<size_t>(h->lineSize) && h->line != nullptr)
        return true;
    // lineSize is an int, so a larger size could not be recorded.
    if (want > static_cast<size_t>(INT_MAX))
        return false;
    char *p = static_cast<char *>(realloc(h->line, want));
    // realloc keeps the old block on failure, so h->line stays valid and is still freed with the
    // handle.
    if (p == nullptr)
        return false;
    h->line = p;
    h->lineSize = static_cast<int>(want);
    return true;
}

// Writing never follows a symbolic link at the path: the file is opened (created or
// truncated) with O_NOFOLLOW and the stream is made on that descriptor.
int openForWrite(const char *path)
{
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Refills the read buffer: the byte count, 0 at the end of the data, -1 on a read error.
int refill(DLogHandle *h)
{
    int n;
    if (h->compressed) {
        n = gzread(h->gzfp, h->buf, static_cast<unsigned>(h->bufSize));
    } else {
        // The descriptor is read directly, past the stdio buffer of h->fp, so stdio reads on h->fp
        // must not be mixed with this.
        ssize_t r;
        do {
            r = read(h->fd, h->buf, static_cast<size_t>(h->bufSize));
        } while (r < 0 && errno == EINTR);
        n = static_cast<int>(r);
    }
    h->bufPos = 0;
    // An error or the end of the data leaves the buffer empty, so old bytes are not read again.
    h->bufLen = n > 0 ? n : 0;
    return n;
}

// 0 means undecided; once set to 1 or 2 it does not change.
std::atomic<int> gContainerRecordVersion{0};

}  // namespace

extern "C" {

DLogHandle *newDLogHandle(const char *path, int bufferSize)
{
    if (path == nullptr) {
        dak_errno = 1;
        return nullptr;
    }
    if (bufferSize < 1)
        bufferSize = kDefaultReadBuffer;
    auto *h = static_cast<DLogHandle *>(calloc(1, sizeof(DLogHandle)));
    if (h == nullptr)
        goto fail;
    h->fd = -1;
    h->version = 4;
    h->name = strdup(path);
    h->buf = static_cast<char *>(malloc(static_cast<size_t>(bufferSize)));
    h->line = static_cast<char *>(malloc(kLineStep));
    // calloc and failed calls leave null pointers, so freeDLogHandle can release a half-built
    // handle.
    if (h->name == nullptr || h->buf == nullptr || h->line == nullptr)
        goto fail;
    h->bufSize = bufferSize;
    h->lineSize = kLineStep;
    h->line[0] = '\0';
    return h;
fail:
    freeDLogHandle(h);
    dak_errno = 2;
    return nullptr;
}

void freeDLogHandle(DLogHandle *h)
{
    if (h == nullptr)
        return;
    // The stream is not closed here; dak_closedlog does that first.
    free(h->buf);
    free(h->line);
    free(h->name);
    free(h);
}

DLogHandle *dak_opendlog(const char *path, const char *mode, int bufferSize)
{
    if (path == nullptr || mode == nullptr) {
        dak_errno = 1;
        return nullptr;
    }
    FILE *fp = nullptr;
    if (mode[0] == 'w') {
        int fd = openForWrite(path);
        if (fd >= 0) {
            fp = fdopen(fd, mode);
            if (fp == nullptr) {
                // close may change errno, which should still say why fdopen failed.
                int e = errno;
                close(fd);
                errno = e;
            }
        }
    } else {
        fp = fopen(path, mode);
    }
    if (fp == nullptr) {
        dak_errno = 31;
        return nullptr;
    }
    DLogHandle *h = newDLogHandle(path, bufferSize);
    if (h == nullptr) {
        fclose(fp);
        dak_errno = 2;
        return nullptr;
    }
    h->fp = fp;
    h->fd = fileno(fp);
    return h;
}

DLogHandle *dak_gzopendlog(const char *path, const char *mode, int bufferSize)
{
    if (path == nullptr || mode == nullptr) {
        dak_errno = 1;
        return nullptr;
    }
    gzFile gz = nullptr;
    if (mode[0] == 'w') {
        int fd = openForWrite(path);
        if (fd >= 0) {
            gz = gzdopen(fd, mode);
            if (gz == nullptr) {
                int e = errno;
                close(fd);
                errno = e;
            }
        }
    } else {
        gz = gzopen(path, mode);
    }
    if (gz == nullptr) {
        dak_errno = 31;
        return nullptr;
    }
    DLogHandle *h = newDLogHandle(path, bufferSize);
    if (h == nullptr) {
        gzclose(gz);
        dak_errno = 2;
        return nullptr;
    }
    h->compressed = 1;
    // h->fd stays -1 for a compressed file; refill goes by the compressed flag and reads through
    // gzfp.
    h->gzfp = gz;
    return h;
}

int dak_closedlog(DLogHandle *h)
{
    if (h == nullptr) {
        dak_errno = 1;
        return -1;
    }
    int rc = 0;
    if (h->compressed) {
        if (h->gzfp != nullptr)
            rc = gzclose(h->gzfp);
    } else if (h->fp != nullptr) {
        rc = fclose(h->fp) == 0 ? 0 : -1;
    }
    // The handle is freed even when closing fails, so the caller must not use it again. Closing
    // flushes buffered output, so a write error may show up only here.
    freeDLogHandle(h);
    if (rc != 0)
        dak_errno = 31;
    return rc;
}

char *dak_readlogline(DLogHandle *h)
{
    if (h == nullptr) {
        dak_errno = 1;
        return nullptr;
    }
    dak_errno = 0;
    if (h->line == nullptr) {
        h->lineSize = 0;
        if (!growLine(h, kLineStep)) {
            dak_errno = 2;
            return nullptr;
        }
    }

    size_t len = 0;
    bool any = false;  // a byte of this line was consumed
    bool comment = false;
    h->line[0] = '\0';
    for (;;) {
        if (h->bufPos >= h->bufLen) {
            int n = refill(h);
            if (n < 0) {
                // A read error is not the end of the file: callers must not take a
                // half-read file for a complete one.
                dak_errno = 31;
                return nullptr;
            }
            if (n == 0)
                break;
        }
        char c = h->buf[h->bufPos++];
        any = true;
        // A comment is recognised by # as its first byte and ends at its newline even after a
        // backslash.
        if (len == 0 && c == '#')
            comment = true;
        if (c == '\n') {
            h->lineNum++;
            // A backslash before the newline continues the record: both bytes stay in the line,
            // and dak_stripQStr later turns the pair into a newline. lineNum counts physical
            // lines, so a record spanning three raises it by 3.
            if (comment || len == 0 || h->line[len - 1] != '\\')
                break;
        }
        // Room is needed for c and the terminator. At len 1023 with lineSize 1024 the test is 1024
        // >= 1024, and the buffer grows to 2048.
        if (len + 1 >= static_cast<size_t>(h->lineSize) &&
            !growLine(h, static_cast<size_t>(h->lineSize) + kLineStep)) {
            dak_errno = 2;
            return nullptr;
        }
        h->line[len++] = c;
        h->line[len] = '\0';
    }
    // An empty line gives an empty string with dak_errno 0, the end of the data gives null with
    // 34. A last line without a newline has consumed bytes and is returned as well.
    if (!any) {
        dak_errno = 34;
        return nullptr;
    }
    return h->line;
}

int dak_puts(const char *text, DLogHandle *h)
{
    if (h == nullptr || text == nullptr) {
        dak_errno = 1;
        return -1;
    }
    // Only the sign of the result means the same on both paths: gzputs gives a byte count, fputs
    // some non-negative value, and both go negative on failure.
    if (h->compressed)
        return gzputs(h->gzfp, text);
    return fputs(text, h->fp);
}

int dak_writeQStr(DLogHandle *h, const char *text)
{
    if (h == nullptr) {
        dak_errno = 1;
        return -1;
    }
    if (text == nullptr)
        text = "";
    size_t n = strlen(text);
    // Each byte may double, and 4 more hold the space, two quotes and the terminator; the first
    // test keeps the sum within INT_MAX. text must not point into h->line, which growLine may move
    // and the loop overwrites.
    if (n > (static_cast<size_t>(INT_MAX) - 4) / 2 || !growLine(h, 2 * n + 4)) {
        dak_errno = 2;
        return -1;
    }
    char *o = h->line;
    *o++ = ' ';
    *o++ = '"';
    // The text a"b comes out as "a""b" after the leading space. That space is needed: two quoted
    // fields side by side would read back as one with a doubled quote.
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '"')
            *o++ = '"';
        else if (*p == '\n')
            *o++ = '\\';
        *o++ = *p;
    }
    *o++ = '"';
    *o = '\0';
    if (dak_puts(h->line, h) < 0) {
        dak_errno = 31;
        return -1;
    }
    return 0;
}

// out needs at most strlen(text) bytes, since decoding never lengthens the text.
int dak_stripQStr(const char *text, char *out)
{
    if (text == nullptr || out == nullptr)
        return -1;
    const char *p = strchr(text, '"');
    if (p == nullptr)
        return -1;
    ++p;
    char *o = out;
    while (*p != '\0') {
        if (p[0] == '"') {
            // A doubled quote must be told from a closing one. For a space followed by "a""b" the
            // output is a"b and the result 7, the offset just past the closing quote.
            if (p[1] == '"') {
                *o++ = '"';
                p += 2;
                continue;
            }
            *o = '\0';
            return static_cast<int>(p + 1 - text);
        }
        if (p[0] == '\\' && p[1] == '\n') {
            *o++ = '\n';
            p += 2;
            continue;
        }
        *o++ = *p++;
    }
    // Without a closing quote, out may have received bytes but no terminator.
    return -1;
}

char *dak_extractQStr(char **cursor, char *buffer)
{
    if (cursor == nullptr || *cursor == nullptr || buffer == nullptr) {
        dak_errno = 1;
        return nullptr;
    }
    int n = dak_stripQStr(*cursor, buffer);
    if (n < 0) {
        dak_errno = 33;
        return nullptr;
    }
    // The caller owns the copy, and buffer is scratch space. The cursor moves only once the copy
    // exists, so a failed call leaves it in place.
    char *copy = strdup(buffer);
    if (copy == nullptr) {
        dak_errno = 2;
        return nullptr;
    }
    *cursor += n;
    return copy;
}

int countItemsForPersistentRecord(const char *line)
{
    if (line == nullptr)
        return 0;
    int count = 0;
    bool quoted = false;
    // Separators are counted, not fields: 5 7 "a b" gives 2. A doubled quote flips quoted twice
    // and so leaves it unchanged.
    for (const char *p = line; *p != '\0'; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ' ' && !quoted)
            ++count;
    }
    return count;
}

// The decision is shared by the main thread and the snapshot writer, so it is made
// once with a compare-and-swap. A line without a last character decides nothing.
int decideContainerRecordVersion(int version, const char *line)
{
    if (version != 2)
        return version;
    if (line == nullptr || line[0] == '\0') {
        // Nothing is stored here, so the 1 is provisional and a later line can still decide for 2.
        int d = gContainerRecordVersion.load();
        return d != 0 ? d : 1;
    }
    int mine = line[strlen(line) - 1] == '"' ? 2 : 1;
    int expected = 0;
    // If a decision exists, the exchange fails and loads it into expected: after a first line
    // ending in a quote stored 2, a line ending in a digit gets 2 as well. The strong form
    // matters, since a spurious failure would return 0.
    if (gContainerRecordVersion.compare_exchange_strong(expected, mine))
        return mine;
    return expected;
}

}  // extern "C"
