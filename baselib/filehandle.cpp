/*
 * Reads a file block by block into a handle's buffer and hands it out as lines, words or raw
 * bytes. Lines and words take single bytes from nextByte, which refills the buffer and enforces
 * the limit, while raw reads copy whole stretches out of the same buffer. The read position lives
 * in the handle, so each kind of read goes on where the last one stopped.
 */
#include "baselib/filehandle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "baselib/linecore.h"
#include "baselib/vqerrno.h"

namespace {

constexpr int kDefaultBuffer = 32768;
// Both end codes are negative, apart from the bytes 0 to 255, so callers can test for c < 0.
constexpr int kEndOfFile = -1;
constexpr int kLimit = -2;

// A read interrupted by a signal is repeated, because the callers take any result of 0 or less as
// the end of the file.
ssize_t readBlock(fileHandler *h, char *to, size_t n)
{
    ssize_t r;
    do {
        r = read(fileno(h->file), to, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The next byte, kEndOfFile or kLimit. A refill skips the NUL bytes at both edges of
// the block read; a block of NULs only is passed over, counted as consumed once a
// block with data follows.
int nextByte(fileHandler *h)
{
    if (h->position >= h->filled) {
        memset(h->buffer, 0, size_t(h->bufferSize));
        int skipped = 0;
        int len = 0;
        for (;;) {
            ssize_t r = readBlock(h, h->buffer, size_t(h->bufferSize));
            if (r <= 0) {
                h->position = h->filled = 0;
                return kEndOfFile;
            }
            len = static_cast<int>(r);
            while (len > 0 && h->buffer[len - 1] == '\0')
                --len;
            if (len > 0)
                break;
            skipped += static_cast<int>(r);
        }
        h->consumed += skipped;
        h->filled = len;
        h->position = 0;
        // A block holding two NULs, "ab" and more NULs has filled 4 here, and position moves to 2.
        // The loop above left at least one other byte, so this stops on data; NULs between data
        // bytes are handed out.
        while (h->position < h->filled && h->buffer[h->position] == '\0') {
            ++h->position;
            ++h->consumed;
        }
    }
    // Without the cast a byte 0xFF could turn into -1 and pass for kEndOfFile.
    int c = static_cast<unsigned char>(h->buffer[h->position]);
    ++h->position;
    ++h->consumed;
    // With a limit of 3 the fourth byte raises consumed to 4 and is put back, so every further
    // call returns kLimit again while the byte stays in the buffer.
    if (h->limit > 0 && h->consumed > h->limit) {
        --h->position;
        --h->consumed;
        return kLimit;
    }
    return c;
}

// Feeds readLine from nextByte and stores the end code in the caller's variable, where it can be
// read after the call.
struct HandleSource {
    fileHandler *h;
    int *end;
    int get()
    {
        int c = nextByte(h);
        if (c < 0)
            *end = c;
        return c;
    }
};

}  // namespace

extern "C" {

// The release step of _closefile_: the buffers and the record, the file left open.
static void _freefilehandler_(fileHandler *h)
{
    if (h == nullptr)
        return;
    free(h->buffer);
    free(h->name);
    free(h->line);
    free(h);
}

fileHandler *_openfile_(const char *path, const char *mode, int bufferSize, long startOffset,
                        long limit)
{
    if (path == nullptr || mode == nullptr || bufferSize < 0)
        return nullptr;
    auto *h = static_cast<fileHandler *>(calloc(1, sizeof(fileHandler)));
    if (h == nullptr)
        return nullptr;
    if ((h->file = fopen(path, mode)) == nullptr) {
        free(h);
        return nullptr;
    }
    h->bufferSize = bufferSize == 0 ? kDefaultBuffer : bufferSize;
    // The record came zeroed from calloc, so _closefile_ can release it half built: free accepts
    // the null pointers.
    if ((h->name = strdup(path)) == nullptr
        || (h->buffer = static_cast<char *>(calloc(size_t(h->bufferSize), 1))) == nullptr) {
        _closefile_(h);
        return nullptr;
    }
    h->startOffset = startOffset;
    // Moving the descriptor directly works because nothing has been read through the FILE. The
    // limit counts from here: offset 100 with limit 50 ends before byte 150.
    if (startOffset > 0)
        lseek(fileno(h->file), startOffset, SEEK_SET);
    h->limit = limit;
    h->consumed = 0;
    return h;
}

void _closefile_(fileHandler *h)
{
    if (h == nullptr)
        return;
    if (h->file != nullptr)
        fclose(h->file);
    _freefilehandler_(h);
}

char *_getNextLine3_(fileHandler *h, int *lineNum, int sw, int *eof)
{
    if (h == nullptr)
        return nullptr;
    kiv::base::LineBuf line;
    line.data = h->line;
    line.cap = size_t(h->lineSize);
    line.reuse = true;
    int end = 0;
    char *s = kiv::base::readLine(HandleSource{h, &end}, line, nullptr, lineNum, sw, false);
    // The line buffer is only lent to readLine; pointer and capacity are taken back together, even
    // when no line came, as it may have been reallocated.
    h->line = line.data;
    h->lineSize = static_cast<int>(line.cap);
    // The flag is set here but not cleared first, unlike in the word and raw readers, so the
    // caller zeroes it.
    if (s == nullptr && end == kEndOfFile && eof != nullptr)
        *eof = 1;
    return s;
}

char *getNextWord3_(fileHandler *h, char *buf, int size, int *lineNum, int *eof)
{
    if (eof != nullptr)
        *eof = 0;
    if (size < 2 || h == nullptr || buf == nullptr || lineNum == nullptr)
        return nullptr;
    int c;
    while ((c = nextByte(h)) == ' ' || c == '\t' || c == '\n') {
        if (c == '\n')
            ++*lineNum;
    }
    if (c < 0) {
        if (c == kEndOfFile && eof != nullptr)
            *eof = 1;
        return nullptr;
    }
    int n = 0;
    buf[n++] = static_cast<char>(c);
    // With size 4, "abcdef gh" comes back as "abc", "def" and "gh". A separator that ends a word
    // is consumed; an end met after the first character still returns the word, and the next call
    // reports it.
    while (n < size - 1) {
        c = nextByte(h);
        if (c < 0 || c == ' ' || c == '\t')
            break;
        if (c == '\n') {
            ++*lineNum;
            break;
        }
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return buf;
}

int read3_(fileHandler *h, void *dest, unsigned int count, int *lineNum, int *eof)
{
    if (eof != nullptr)
        *eof = 0;
    int wanted = static_cast<int>(count);
    if (wanted == 0 || dest == nullptr || lineNum == nullptr || h == nullptr)
        return -1;
    auto *to = static_cast<char *>(dest);
    int copied = 0;
    while (copied < wanted) {
        if (h->position >= h->filled) {
            ssize_t r = readBlock(h, h->buffer, size_t(h->bufferSize));
            // A short count leaves *eof at 0; only a call that copies nothing sets it.
            if (r <= 0) {
                h->position = h->filled = 0;
                if (copied == 0 && eof != nullptr)
                    *eof = 1;
                return copied;
            }
            h->position = 0;
            h->filled = static_cast<int>(r);
        }
        int n = h->filled - h->position;
        if (n > wanted - copied)
            n = wanted - copied;
        memcpy(to + copied, h->buffer + h->position, size_t(n));
        for (int i = 0; i < n; i++)
            if (to[copied + i] == '\n')
                ++*lineNum;
        copied += n;
        h->position += n;
        // The limit is not checked here, yet these bytes count towards it for later line and word
        // reads.
        h->consumed += n;
    }
    return copied;
}

}
