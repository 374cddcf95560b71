// A hand-written longest-match scanner over the requirement rules: at each position
// every rule is tried, the longest match wins and, among equally long ones, the rule
// listed first. A stream is read to its end before scanning, which gives the same
// output as reading it in pieces since no rule returns a token before the end.
#include "reqlang/rpiscan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::reqlang {
// Starts with no current section, so whatever is scanned before a section is chosen is dropped by
// append().
Sections sections;
}

using kiv::reqlang::Section;
using kiv::reqlang::sections;

// One input and the place reached in it. The characters from pos up to n_chars are still to be
// scanned, n_chars stays at or below buf_size, and ch_buf has two bytes more than buf_size for the
// closing zeros.
struct rpi_buffer_state {
    FILE *input;
    char *ch_buf;     // n_chars characters and two 0 bytes
    size_t buf_size;  // bytes usable for characters
    size_t n_chars;
    size_t pos;
    // Nonzero when rpi_delete_buffer must free ch_buf too; it stays 0 for a block that the caller
    // handed to rpi_scan_buffer.
    int is_our_buffer;
    int is_interactive;
    // Once set, ch_buf holds the whole input and the stream is not read again; buffers over memory
    // are created with it set.
    int eof_seen;
};

extern "C" {
FILE *rpiin = nullptr;
FILE *rpiout = nullptr;
char *rpitext = nullptr;
int rpileng = 0;
// Holds what rpiset_lineno stored; scanning a newline leaves it as it is.
int rpilineno = 1;
int rpi_flex_debug = 0;
}

namespace {

// The slot at stackTop is the input in use. The array is allocated at first need, and a null slot
// means that no buffer is there.
RPI_BUFFER_STATE *bufferStack = nullptr;
size_t stackTop = 0;
size_t stackMax = 0;
bool started = false;

constexpr size_t kStreamBufSize = 16384;

RPI_BUFFER_STATE current()
{
    return bufferStack != nullptr ? bufferStack[stackTop] : nullptr;
}

// Makes sure that a push can move one slot up. The first call gives a single slot, which is enough
// because a push fills an empty top slot instead of passing it; with that slot taken, the next
// call finds 0 + 1 < 1 false and grows the array from 1 to 9.
bool ensureStack()
{
    if (bufferStack == nullptr) {
        bufferStack = static_cast<RPI_BUFFER_STATE *>(calloc(1, sizeof(RPI_BUFFER_STATE)));
        if (bufferStack == nullptr)
            return false;
        stackMax = 1;
        stackTop = 0;
        return true;
    }
    if (stackTop + 1 < stackMax)
        return true;
    size_t grown = stackMax + 8;
    auto *p = static_cast<RPI_BUFFER_STATE *>(realloc(bufferStack, grown * sizeof(RPI_BUFFER_STATE)));
    if (p == nullptr)
        return false;
    // realloc leaves the added slots undefined, while current() must read an unused slot as null.
    memset(p + stackMax, 0, 8 * sizeof(RPI_BUFFER_STATE));
    bufferStack = p;
    stackMax = grown;
    return true;
}

// Reads the rest of the buffer's stream into it; false when memory runs out.
bool fillFromStream(RPI_BUFFER_STATE b)
{
    // A buffer without a stream, or one already read to its end, is complete as it stands.
    if (b->input == nullptr || b->eof_seen)
        return true;
    for (;;) {
        if (b->n_chars == b->buf_size) {
            // Doubles the size, for instance 16384 to 32768. Should doubling wrap around, it tries
            // an eighth more, and the next test gives up when that wraps as well.
            size_t grown = b->buf_size * 2 > b->buf_size ? b->buf_size * 2 : b->buf_size + b->buf_size / 8;
            if (grown <= b->buf_size)
                return false;
            char *p = static_cast<char *>(realloc(b->ch_buf, grown + 2));
            if (p == nullptr)
                return false;
            b->ch_buf = p;
            b->buf_size = grown;
        }
        size_t want = b->buf_size - b->n_chars;
        if (want > 8192)
            want = 8192;
        size_t got;
        // A terminal is read one character at a time, other streams in blocks of up to 8192 bytes.
        if (b->is_interactive) {
            int c = getc(b->input);
            got = c == EOF ? 0 : 1;
            if (got)
                b->ch_buf[b->n_chars] = static_cast<char>(c);
        } else {
            got = fread(b->ch_buf + b->n_chars, 1, want, b->input);
        }
        // Nothing read means the end, unless a signal interrupted the read: then the error flag is
        // cleared and the read repeated, so that the input is not cut short.
        if (got == 0) {
            if (ferror(b->input) && errno == EINTR) {
                clearerr(b->input);
                continue;
            }
            break;
        }
        b->n_chars += got;
    }
    // rpilex writes and restores the byte just after each match, so that byte must exist even when
    // the match ends with the input.
    b->ch_buf[b->n_chars] = '\0';
    b->ch_buf[b->n_chars + 1] = '\0';
    b->eof_seen = 1;
    return true;
}

bool isLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
// The characters a name may go on with; it may start with a letter or "$" alone, digits, "@" and
// "_" being allowed from the second one on.
bool isNameChar(unsigned char c)
{
    return isLetter(c) || isDigit(c) || c == '$' || c == '@' || c == '_';
}
// A carriage return is not blank here, so it falls to rule 47 and is copied between blanks.
bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// What a rule does with its match.
enum Action { SWITCH, PADDED_OP, QUOTED, DROP_COLON, AS_IS, PADDED_TEXT, BLANKS };

struct LiteralRule {
    int rule;
    const char *text;
    Action action;
    Section section;  // for SWITCH
};

// Rules whose match is a fixed text, by rule number.
constexpr LiteralRule kLiterals[] = {
    {1, "select", SWITCH, kiv::reqlang::SEL}, {2, "order", SWITCH, kiv::reqlang::ORD},
    {3, "consume", SWITCH, kiv::reqlang::CONS}, {4, "reserveon", SWITCH, kiv::reqlang::RESV},
    {5, "samehost", SWITCH, kiv::reqlang::SAME}, {6, "diffhost", SWITCH, kiv::reqlang::DIFF},
    {7, "rusage", SWITCH, kiv::reqlang::RUSG},
    {8, "||", PADDED_OP}, {9, "&&", PADDED_OP}, {10, "^", PADDED_OP}, {11, "==", PADDED_OP},
    {12, "!=", PADDED_OP}, {13, "<", PADDED_OP}, {14, ">", PADDED_OP}, {15, "<=", PADDED_OP},
    {16, ">=", PADDED_OP}, {17, "+", PADDED_OP}, {18, "~*", PADDED_OP}, {19, "~", PADDED_OP},
    {21, "-", PADDED_OP}, {22, "*", PADDED_OP}, {23, "/", PADDED_OP}, {24, "!", PADDED_OP},
    {25, "(", PADDED_OP}, {26, ")", PADDED_OP}, {27, ":", DROP_COLON}, {28, "=", PADDED_OP},
    {29, "<in>", PADDED_OP}, {30, "s==", PADDED_OP}, {31, "s!=", PADDED_OP},
    {32, "s<", PADDED_OP}, {33, "s<=", PADDED_OP}, {34, "s>", PADDED_OP},
    {35, "s>=", PADDED_OP}, {36, ",", PADDED_OP}, {37, "%", PADDED_OP},
};

// A len of 0 means that no rule has matched yet.
struct Match {
    int rule = 0;
    size_t len = 0;
    Action action = AS_IS;
    Section section = kiv::reqlang::SEL;
};

// Keeps the candidate when it is longer (a tie keeps the earlier rule).
void offer(Match &best, int rule, size_t len, Action action, Section section = kiv::reqlang::SEL)
{
    if (len == 0)
        return;
    // The rule number settles ties, whatever the order of the offers. For "order" rules 2 and 38
    // both match 5 characters and rule 2 switches the section; for "orders" rule 38 matches 6 and
    // the word is copied as a name.
    if (len > best.len || (len == best.len && rule < best.rule)) {
        best.rule = rule;
        best.len = len;
        best.action = action;
        best.section = section;
    }
}

size_t digitsAt(const unsigned char *p, const unsigned char *end)
{
    size_t n = 0;
    while (p + n < end && isDigit(p[n]))
        ++n;
    return n;
}

// Needs p before end, since p[0] is read at once. A literal counts just where the scan stands:
// "cpus==4" gives the name "cpus" and then "==", whereas a text starting with "s==" gives the
// operator of rule 30.
Match longestMatch(const unsigned char *p, const unsigned char *end)
{
    Match best;
    size_t left = static_cast<size_t>(end - p);
    for (const LiteralRule &r : kLiterals) {
        size_t n = strlen(r.text);
        if (n <= left && memcmp(p, r.text, n) == 0)
            offer(best, r.rule, n, r.action, r.section);
    }
    // 20: a single-quoted text of at least one character.
    if (p[0] == '\'') {
        // An empty pair of quotes, or a quote that is never closed, makes no offer here, and its
        // quote character goes to rule 43. For 'ab' q stops 3 characters on, so the match is 4
        // long, both quotes included.
        const unsigned char *q = p + 1;
        while (q < end && *q != '\'')
            ++q;
        if (q < end && q > p + 1)
            offer(best, 20, static_cast<size_t>(q - p) + 1, QUOTED);
    }
    // 38: a name; 39: the same behind "@".
    if (isLetter(p[0]) || p[0] == '$') {
        size_t n = 1;
        while (n < left && isNameChar(p[n]))
            ++n;
        offer(best, 38, n, AS_IS);
    }
    if (p[0] == '@' && left > 1 && (isLetter(p[1]) || p[1] == '$')) {
        size_t n = 2;
        while (n < left && isNameChar(p[n]))
            ++n;
        offer(best, 39, n, AS_IS);
    }
    // 40, 41, 45: numbers; 42: a fraction.
    if (size_t d = digitsAt(p, end)) {
        offer(best, 40, d, PADDED_TEXT);
        // The digits after the point may be missing, so "5." is one match of 2 characters.
        if (d < left && p[d] == '.')
            offer(best, 41, d + 1 + digitsAt(p + d + 1, end), PADDED_TEXT);
        // Counts the dotted groups after the first number. "1.2.3" has two, and rule 45 wins with
        // 5 characters against the 3 of rule 41; "1.2" has one and stays with rule 41.
        size_t n = d;
        int groups = 0;
        while (n + 1 < left && p[n] == '.' && isDigit(p[n + 1])) {
            n += 1 + digitsAt(p + n + 1, end);
            ++groups;
        }
        if (groups >= 2)
            offer(best, 45, n, PADDED_TEXT);
    }
    if (p[0] == '.' && left > 1 && isDigit(p[1]))
        offer(best, 42, 1 + digitsAt(p + 1, end), PADDED_TEXT);
    // 43: single characters that no longer rule took.
    if (p[0] != '\0' && strchr("|&'\"#\\`@", p[0]) != nullptr)
        offer(best, 43, 1, PADDED_TEXT);
    // 44: white space.
    if (isBlank(p[0])) {
        size_t n = 1;
        while (n < left && isBlank(p[n]))
            ++n;
        offer(best, 44, n, BLANKS);
    }
    // 46: a dotted name.
    if (isLetter(p[0])) {
        // Takes letters and digits alone, unlike rule 38. For "host1.example" rule 38 reaches 5
        // characters and this rule 13, so the dotted name is written between blanks. A dot counts
        // only with a letter or digit behind it; a trailing one is left for the next match.
        size_t n = 1;
        while (n < left && (isLetter(p[n]) || isDigit(p[n])))
            ++n;
        int groups = 0;
        while (n + 1 < left && p[n] == '.' && (isLetter(p[n + 1]) || isDigit(p[n + 1]))) {
            n += 2;
            while (n < left && (isLetter(p[n]) || isDigit(p[n])))
                ++n;
            ++groups;
        }
        if (groups >= 1)
            offer(best, 46, n, PADDED_TEXT);
    }
    // 47: anything else but a newline.
    if (p[0] != '\n')
        offer(best, 47, 1, PADDED_TEXT);
    // The match is at least one character long, because rule 44 takes a newline and rule 47
    // anything else; this is what keeps the loop in rpilex moving.
    return best;
}

// Adds to the current section and keeps it terminated by a zero byte.
void append(const char *text, size_t n)
{
    kiv::reqlang::SectionBuffer *b = sections.cur;
    if (b == nullptr || b->data == nullptr)
        return;
    // The comparison keeps a byte for the terminator: with size 8 and len 5, two characters fit
    // and three are refused. The subtraction relies on len never exceeding size.
    if (n >= sections.size - b->len) {
        // The piece is dropped whole and scanning goes on; the flag stays set, and rpilex turns it
        // into -1 at the end.
        sections.overflow = true;
        return;
    }
    memcpy(b->data + b->len, text, n);
    b->len += n;
    b->data[b->len] = '\0';
}

// Takes the text up to its first zero byte, so it depends on rpilex having terminated the match.
void appendPadded(const char *text)
{
    append(" ", 1);
    append(text, strlen(text));
    append(" ", 1);
}

void runAction(const Match &m)
{
    switch (m.action) {
    case SWITCH:
        // The section word itself is not written. Coming back to a section adds behind its earlier
        // text, since len is not reset.
        sections.cur = &sections.buf[m.section];
        break;
    case PADDED_OP:
    case PADDED_TEXT:
        appendPadded(rpitext);
        break;
    case QUOTED:
        // Drops the two quotes and adds no blanks, so the text joins directly to what was written
        // before and after it.
        append(rpitext + 1, m.len - 2);
        break;
    case DROP_COLON:
        append("  ", 2);
        break;
    case AS_IS:
        append(rpitext, m.len);
        break;
    case BLANKS:
        append("   ", 3);
        break;
    }
}

// Attaches a stream to a buffer that already has its memory. The flush comes first because it
// clears eof_seen; otherwise the new stream would not be read.
void initBuffer(RPI_BUFFER_STATE b, FILE *stream)
{
    rpi_flush_buffer(b);
    b->input = stream;
    b->is_interactive = stream != nullptr && isatty(fileno(stream)) > 0;
}

}  // namespace

extern "C" {

int rpilex(void)
{
    // The default streams are chosen at the first call alone; rpilex_destroy makes the next call
    // choose again.
    if (!started) {
        started = true;
        if (rpiin == nullptr)
            rpiin = stdin;
        if (rpiout == nullptr)
            rpiout = stdout;
    }
    if (current() == nullptr) {
        if (!ensureStack())
            return -1;
        bufferStack[stackTop] = rpi_create_buffer(rpiin, kStreamBufSize);
        if (current() == nullptr)
            return -1;
    }
    RPI_BUFFER_STATE b = current();
    if (!fillFromStream(b))
        return -1;
    // Taken after the fill, which may have moved ch_buf.
    auto *base = reinterpret_cast<unsigned char *>(b->ch_buf);
    const unsigned char *end = base + b->n_chars;
    while (b->pos < b->n_chars) {
        unsigned char *p = base + b->pos;
        Match m = longestMatch(p, end);
        // The match is handed to its action as a terminated text, as usual.
        unsigned char held = p[m.len];
        p[m.len] = '\0';
        rpitext = reinterpret_cast<char *>(p);
        rpileng = static_cast<int>(m.len);
        runAction(m);
        // Puts back the first character of the next match, which the terminator had overwritten.
        // rpitext is therefore a terminated text of its own just while the action runs.
        p[m.len] = held;
        b->pos += m.len;
    }
    return sections.overflow ? -1 : 0;
}

RPI_BUFFER_STATE rpi_scan_string(const char *text)
{
    return rpi_scan_bytes(text, static_cast<int>(strlen(text)));
}

// Scans a private copy, so the caller may change or free its bytes afterwards. The new buffer
// becomes the current one; a negative n or a lack of memory gives null.
RPI_BUFFER_STATE rpi_scan_bytes(const char *bytes, int n)
{
    if (n < 0)
        return nullptr;
    char *block = static_cast<char *>(rpialloc(static_cast<size_t>(n) + 2));
    if (block == nullptr)
        return nullptr;
    memcpy(block, bytes, static_cast<size_t>(n));
    block[n] = block[n + 1] = '\0';
    RPI_BUFFER_STATE b = rpi_scan_buffer(block, static_cast<size_t>(n) + 2);
    if (b == nullptr) {
        rpifree(block);
        return nullptr;
    }
    // Ownership passes to the buffer only now; until here a failure leaves the block to be freed
    // above.
    b->is_our_buffer = 1;
    return b;
}

// Uses the block in place without copying it, so it must outlive the buffer and be writable. A
// size of 2 is an empty input.
RPI_BUFFER_STATE rpi_scan_buffer(char *base, size_t size)
{
    if (base == nullptr || size < 2 || base[size - 2] != '\0' || base[size - 1] != '\0')
        return nullptr;
    auto *b = static_cast<RPI_BUFFER_STATE>(rpialloc(sizeof(rpi_buffer_state)));
    if (b == nullptr)
        return nullptr;
    *b = rpi_buffer_state{};
    b->ch_buf = base;
    b->buf_size = size - 2;
    b->n_chars = size - 2;
    b->eof_seen = 1;
    rpi_switch_to_buffer(b);
    // rpi_switch_to_buffer returns nothing, so this is how a failure to allocate the stack shows.
    if (current() != b) {
        rpifree(b);
        return nullptr;
    }
    return b;
}

// The size is a starting value that fillFromStream enlarges. The buffer is not made current here.
RPI_BUFFER_STATE rpi_create_buffer(FILE *stream, int size)
{
    if (size < 1)
        size = 1;
    auto *b = static_cast<RPI_BUFFER_STATE>(rpialloc(sizeof(rpi_buffer_state)));
    if (b == nullptr)
        return nullptr;
    *b = rpi_buffer_state{};
    b->buf_size = static_cast<size_t>(size);
    b->ch_buf = static_cast<char *>(rpialloc(b->buf_size + 2));
    if (b->ch_buf == nullptr) {
        rpifree(b);
        return nullptr;
    }
    b->is_our_buffer = 1;
    initBuffer(b, stream);
    return b;
}

void rpi_delete_buffer(RPI_BUFFER_STATE b)
{
    if (b == nullptr)
        return;
    // Clears the top slot before the memory goes, so that current() does not return a freed
    // buffer.
    if (b == current())
        bufferStack[stackTop] = nullptr;
    if (b->is_our_buffer)
        rpifree(b->ch_buf);
    rpifree(b);
}

// Forgets the characters read so far but keeps stream and memory; the next rpilex on this buffer
// reads on from wherever the stream stands.
void rpi_flush_buffer(RPI_BUFFER_STATE b)
{
    if (b == nullptr)
        return;
    b->n_chars = 0;
    b->pos = 0;
    b->ch_buf[0] = b->ch_buf[1] = '\0';
    b->eof_seen = 0;
}

// Replaces the top of the stack without freeing the buffer that was there, which remains its
// holder's to delete.
void rpi_switch_to_buffer(RPI_BUFFER_STATE b)
{
    if (!ensureStack() || current() == b)
        return;
    bufferStack[stackTop] = b;  // each buffer keeps its own position
}

void rpipush_buffer_state(RPI_BUFFER_STATE b)
{
    if (b == nullptr || !ensureStack())
        return;
    // Moves up only from a filled slot, so no empty one is left beneath the new top.
    if (current() != nullptr)
        ++stackTop;
    bufferStack[stackTop] = b;
}

// Deletes the top buffer and returns to the one beneath, which goes on from its own position.
void rpipop_buffer_state(void)
{
    if (current() == nullptr)
        return;
    rpi_delete_buffer(current());
    bufferStack[stackTop] = nullptr;
    if (stackTop > 0)
        --stackTop;
}

// Points the current buffer at another stream and discards what is left of the old text. Without a
// buffer one is created first; rpiin itself keeps its value.
void rpirestart(FILE *stream)
{
    if (current() == nullptr) {
        if (!ensureStack())
            return;
        bufferStack[stackTop] = rpi_create_buffer(rpiin != nullptr ? rpiin : stdin, kStreamBufSize);
        if (current() == nullptr)
            return;
    }
    initBuffer(current(), stream);
}

// Deletes the buffers and returns the scanner to its initial state. The streams are not closed,
// and the section buffers are left alone.
int rpilex_destroy(void)
{
    while (current() != nullptr)
        rpipop_buffer_state();
    free(bufferStack);
    bufferStack = nullptr;
    stackTop = stackMax = 0;
    started = false;
    rpiin = rpiout = nullptr;
    rpitext = nullptr;
    rpileng = 0;
    rpilineno = 1;
    rpi_flex_debug = 0;
    return 0;
}

int rpiget_lineno(void)
{
    return rpilineno;
}
FILE *rpiget_in(void)
{
    return rpiin;
}
FILE *rpiget_out(void)
{
    return rpiout;
}
int rpiget_leng(void)
{
    return rpileng;
}
char *rpiget_text(void)
{
    return rpitext;
}
int rpiget_debug(void)
{
    return rpi_flex_debug;
}
void rpiset_lineno(int line)
{
    rpilineno = line;
}
// Takes effect when the next stream buffer is created; a buffer that exists keeps its stream until
// rpirestart changes it.
void rpiset_in(FILE *stream)
{
    rpiin = stream;
}
void rpiset_out(FILE *stream)
{
    rpiout = stream;
}
void rpiset_debug(int flag)
{
    rpi_flex_debug = flag;
}

void *rpialloc(size_t size)
{
    return malloc(size);
}
void *rpirealloc(void *p, size_t size)
{
    return realloc(p, size);
}
void rpifree(void *p)
{
    free(p);
}

}  // extern "C"
