// The requirement scanner: it copies a requirement text into the parser's section
// buffers, switching buffers at the section words, with every operator written as a
// word of its own between blanks, quotes removed and white space widened, so that the
// parser can take a section apart at white space. It never fails on its input.
//
// The buffer interface follows the usual conventions of generated scanners under the
// prefix "rpi". All state is process-wide; the parser uses it only under its lock.
#pragma once

#include <cstddef>
#include <cstdio>

extern "C" {

typedef struct rpi_buffer_state *RPI_BUFFER_STATE;

// Scans the rest of the current input (standard input when none was set); 0 at its
// end, -1 when memory for a stream's input ran out or a section buffer was full.
int rpilex(void);

RPI_BUFFER_STATE rpi_scan_string(const char *text);
RPI_BUFFER_STATE rpi_scan_bytes(const char *bytes, int n);
// A buffer over the caller's block, whose last two bytes must be 0; null otherwise.
RPI_BUFFER_STATE rpi_scan_buffer(char *base, size_t size);
RPI_BUFFER_STATE rpi_create_buffer(FILE *stream, int size);
void rpi_delete_buffer(RPI_BUFFER_STATE b);
void rpi_flush_buffer(RPI_BUFFER_STATE b);
void rpi_switch_to_buffer(RPI_BUFFER_STATE b);
void rpipush_buffer_state(RPI_BUFFER_STATE b);
void rpipop_buffer_state(void);
void rpirestart(FILE *stream);
int rpilex_destroy(void);

int rpiget_lineno(void);
FILE *rpiget_in(void);
FILE *rpiget_out(void);
int rpiget_leng(void);
char *rpiget_text(void);
int rpiget_debug(void);
void rpiset_lineno(int line);
void rpiset_in(FILE *stream);
void rpiset_out(FILE *stream);
void rpiset_debug(int flag);

void *rpialloc(size_t size);
void *rpirealloc(void *p, size_t size);
void rpifree(void *p);

}  // extern "C"

namespace kiv::reqlang {

// The section buffers the scanner appends to (owned by the parser).
struct SectionBuffer {
    char *data = nullptr;
    size_t len = 0;
};

enum Section : int { SEL, ORD, CONS, RESV, SAME, DIFF, RUSG, SECTION_COUNT };

struct Sections {
    SectionBuffer buf[SECTION_COUNT];
    size_t size = 0;        // bytes of each buffer
    SectionBuffer *cur = nullptr;  // the one written to; null drops the output
    bool overflow = false;  // an append did not fit (the text is then refused)
};

extern Sections sections;

}  // namespace kiv::reqlang
