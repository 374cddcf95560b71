// Log dumps of the channel layer, for tracing and for finding inconsistencies, and
// the freeing of channels whose descriptor turned out to belong to something else.
// Everything goes through vq_syslog at the level the caller gives; argument errors
// are logged at level 3. Addresses print in full width ("%#lx").
#pragma once

#include "baselib/chan/basechan.h"

extern "C" {

// One buffer and, when its header bytes are all there, the decoded header.
void dump_buffer(baseChanBuffer *buf, int level);
// One channel and every buffer of both rings, the heads included.
void dump_channel(int chan, int level, const char *caller);
// The number of buffers and kilobytes waiting in each non-empty queue.
void dump_channel_backlog(int chan, int level, const char *caller);
// A one-line summary and the totals of both queues; channel -1 prints nothing.
void printChanData(const char *caller, int level, int chan);
void printChanBuff(int level, baseChanBuffer *head, const char *name);
// Frees every channel whose descriptor is in the list, leaving the descriptor open.
void clean_illchannels(int *fds, int num, const char *caller);

}
