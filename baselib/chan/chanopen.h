// Buffered channels: stream channels with a send and a receive queue and a
// non-blocking descriptor, made from a descriptor the caller hands over, from a
// connection accepted on a listening channel, or by a connect that does not wait.
// A connect still under way leaves the channel CH_CONNECTING without queues; the
// select or poll loop completes it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {

// Adopts a connected descriptor: option CHAN_OP_NONBLOCK makes it non-blocking,
// CHAN_OP_RAW leaves the channel without queues. The channel, or -1 with vqerrno 81
// (no free channel), 7 (the mode switch failed) or 23 (no memory for the queues,
// the descriptor is then closed); otherwise the descriptor stays the caller's.
int chanOpenSock_(int fd, int options);
// chanOpenSock_, then the descriptor is registered with the event back-end.
int chanOpenSock2_(int fd, int options, int interest);

// Accepts on a listening stream channel into a new buffered, non-blocking channel;
// the peer's address goes to from (may be null; it must hold an address of the
// listening socket's family). -1 with vqerrno 83 (not a listening stream channel),
// 7 (accept failed) or what chanOpenSock_ set; the accepted descriptor is then closed.
int chanAccept_(int chan, struct sockaddr_in *from);
int chanAcceptExt_(int chan, struct sockaddr *from);
// As chanAccept_, the connection being moved to a free descriptor number at least 32
// above the accepted one and that number reserved until the channel is closed.
int chanAccept2_(int chan, struct sockaddr_in *from);
int chanAccept2Ext_(int chan, struct sockaddr *from);

// Connects a new non-blocking stream channel to the IPv4 address (4 bytes, network
// order) and port; option CHAN_OP_PPORT binds a privileged source port. The channel
// (CH_CONNECTED, or CH_CONNECTING while the connect is under way), or -1 with
// cherrno 4 (no address), 5 (no free channel) or 3 (socket, mode switch or connect
// failed), or vqerrno 23 (no memory for the queues).
int chanOpen_(const unsigned char *addr, unsigned short port, int options);
// As chanOpen_ for the family and address of addr (its port replaced by port).
int chanOpenExt_(const struct sockaddr_storage *addr, unsigned short port, int options);
// Connects a channel made by chanClientSocketExt_ without waiting: the channel number
// when connected at once, 0 while the connect is under way, -1 on failure (vqerrno 83
// when the channel is not CH_CREATED; cherrno 3, the socket then closed and the slot
// free; vqerrno 23).
int chanOpen2Ext_(int chan, struct sockaddr *peer, int unused);

}
