// Waiting on many base channels at once: a select loop and a poll loop that complete
// pending connects, run the reader and writer steps of buffered channels and report
// each channel as ready, writable or failed; the caller takes the messages off the
// receive queues and closes the failed channels. Also the event back-end switches,
// which this system keeps off.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <cstdint>

#include "baselib/chan/basechan.h"

extern "C" {

// The select sets: 65536 bits each (CHAN_SET_WORDS 64-bit words), bit k being word
// k / 64, bit k mod 64. A triple is three sets laid end to end.
//   in:  read, write, exception, by descriptor. The caller may put its own
//        descriptors into the read set; the write and exception sets are cleared.
//        On return it holds the system's answer for the caller's descriptors and for
//        unbuffered channels; buffered channels' descriptors are cleared from it.
//   out: ready, writable, failed, by channel number.
// A null time-out waits without limit. The result is the system's count minus one
// for every buffered channel that was readable and neither completed a message nor
// failed; 0 on time-out, negative when select failed (errno from the system).
// Descriptors of 65536 or more take part only in the poll loop.
int chanSelect_(uint64_t *in, uint64_t *out, struct timeval *timeout);
// As chanSelect_, the system examining descriptors up to the highest channel's only.
int chanSelect2_(uint64_t *in, uint64_t *out, struct timeval *timeout);
// As chanSelect_; channels whose bit is set in readMore (by channel number) go on
// reading while data keeps arriving.
int chanSelectReadMore(uint64_t *in, uint64_t *out, uint64_t *readMore,
                       struct timeval *timeout);
int chanSelectLocal_(int bounded, uint64_t *in, uint64_t *out, uint64_t *readMore,
                     struct timeval *timeout);
void doread_more(int chan, uint64_t *out);

// The poll loop over the caller's entries (a negative descriptor is left out and its
// returned events untouched) and every eligible channel. Each channel's revents2 is
// reset, then gets bit 1 (a complete message is waiting, or an unbuffered channel is
// readable), 4 (it can take output) and 8 (it failed, chanerr saying why). Ready and
// failed channels are listed in ready (room for getChanMaxSize_() entries), their
// number stored in *count, the table in *table. A null time-out waits without limit.
// The result counts as chanSelect_'s does; -1 with vqerrno 98 when memory ran out.
int chanPoll2_(struct pollfd *fds, int n, baseChannel **table, int *count, int *ready,
               struct timeval *timeout);
// chanPoll2_ with the layer's own ready list; callers read revents2 through *table.
int chanPoll_(struct pollfd *fds, int n, baseChannel **table, struct timeval *timeout);

// The event back-end stays off whatever the value.
void setUseEPoll(int value);
int chanEPoll_(struct pollfd *fds, int n, baseChannel **table, int *count, int *ready,
               struct timeval *timeout);
void closeEPollSocket(void);

}
