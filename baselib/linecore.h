// The logical-line assembly shared by the base library's line readers: comments and
// backslash continuation when the switch is on, white space to blanks, trailing
// blanks cut, a growing line buffer. A source is anything with get() giving the next
// byte, or a negative value at the end of its input.
#pragma once

#include <cstdlib>
#include <cstring>

#include "baselib/confwords.h"
#include "baselib/vqerrno.h"

namespace kiv::base {

constexpr size_t kLineStart = 4352;
constexpr size_t kLineStep = 512;

// A line buffer that is replaced (or, when reused, only zeroed) on every read and
// grows by 512 zeroed bytes while its last byte stays free for the terminator.
struct LineBuf {
    char *data = nullptr;
    size_t cap = 0;
    size_t n = 0;
    bool reuse = false;  // keep the block from line to line

    void release()
    {
        free(data);
        data = nullptr;
        cap = n = 0;
    }
    // A fresh zeroed buffer for the next line; a reused one is only zeroed.
    bool reset()
    {
        if (reuse && data != nullptr) {
            memset(data, 0, cap);
            n = 0;
            return true;
        }
        release();
        data = static_cast<char *>(calloc(kLineStart, 1));
        if (data == nullptr)
            return false;
        cap = kLineStart;
        return true;
    }
    bool put(char c)
    {
        if (n + 2 > cap) {
            char *grown = static_cast<char *>(realloc(data, cap + kLineStep));
            if (grown == nullptr)
                return false;
            memset(grown + cap, 0, kLineStep);
            data = grown;
            cap += kLineStep;
        }
        data[n++] = c;
        return true;
    }
};

// One logical line from the source into cooked (and raw, when given).
template <typename Source>
char *readLine(Source src, LineBuf &cooked, LineBuf *raw, int *lineNum, int sw,
               bool countLastLine)
{
    int ignored = 0;
    int *counter = lineNum != nullptr ? lineNum : &ignored;
    vqerrno = 0;
    if (!cooked.reset() || (raw != nullptr && !raw->reset())) {
        cooked.release();
        if (raw != nullptr)
            raw->release();
        vqerrno = 23;
        return nullptr;
    }
    // A buffer that cannot grow ends the line; the character in hand is lost.
    auto store = [&](int c) {
        char ch = static_cast<char>(c);
        if (!cooked.put(kiv::isConfSpace(c) ? ' ' : ch) || (raw != nullptr && !raw->put(ch))) {
            vqerrno = 23;
            return false;
        }
        return true;
    };
    bool quote = false;
    bool atEnd = false;
    for (;;) {
        int c = src.get();
        if (c < 0) {
            atEnd = true;
            break;
        }
        if (c == '\n') {
            (*counter)++;
            break;
        }
        if (c == '"') {
            quote = !quote;
            if (!store(c))
                break;
            continue;
        }
        if (sw && c == '#' && !quote) {
            while ((c = src.get()) >= 0 && c != '\n') {
            }
            if (c < 0)
                atEnd = true;
            else
                (*counter)++;
            break;
        }
        if (sw && c == '\\') {
            int d = src.get();
            if (d < 0) {
                atEnd = true;
                break;
            }
            if (d == '\n')
                (*counter)++;
            else if (!kiv::isConfSpace(d) &&
                     (!cooked.put('\\') || (raw != nullptr && !raw->put('\\')))) {
                vqerrno = 23;
                break;
            }
            if (!store(d))
                break;
            continue;
        }
        if (!store(c))
            break;
    }
    // A NUL byte read from the source ends the text there.
    size_t n = strnlen(cooked.data, cooked.n);
    if (atEnd) {
        bool content = n == 1;
        for (size_t i = 0; i < n && !content; i++)
            content = cooked.data[i] != ' ';
        if (!content) {
            cooked.release();
            if (raw != nullptr)
                raw->release();
            return nullptr;
        }
        if (countLastLine)
            (*counter)++;
    }
    while (n > 1 && cooked.data[n - 1] == ' ')
        n--;
    cooked.data[n] = '\0';
    cooked.n = n;
    if (raw != nullptr)
        raw->data[raw->n] = '\0';
    return cooked.data;
}

}  // namespace kiv::base
