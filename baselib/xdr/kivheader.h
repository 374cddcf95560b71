// The message header of the base library's protocol (to zov and the other daemons of
// the base product family) and the framing of whole messages.
//
// On the wire the header is four XDR words in normal mode (16 bytes) and six in
// strict mode (24 bytes), where the last two are reserved2 and a check word over the
// others. The mode is decided once per process from the configuration, so the
// configuration must be read before the first header is coded.
//
// Codecs return 1 or 0; the framing routines 0, -1 (XDR failure, vqerrno 1) or -2
// (short read or write, vqerrno 2).
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

extern "C" {

typedef struct KIVHeader {
    short opcode;             // request code, or reply code in a reply
    unsigned short refcode;   // pairs a reply with its request
    unsigned char version;    // sender's protocol version; encoders write 34
    unsigned char pktnum;     // carried, not interpreted
    short reserved0;          // flags (bit 0: leave GPU information out)
    unsigned int length;      // body bytes after the header
    int reserved1;            // second flags word
    unsigned int reserved2;   // strict mode only; enters the check word
    unsigned int checkSum;    // strict mode only
} KIVHeader;

#define KIV_HEADER_VERSION 34
#define KIV_HEADER_LEN_NORMAL 16
#define KIV_HEADER_LEN_STRICT 24

// A body codec: (stream, record, header). Body codecs read the peer's version from
// the header to decide which optional fields exist.
typedef bool_t (*qrm_xdrproc_t)(XDR *xdrs, void *record, KIVHeader *hdr);

// Reads or writes exactly count bytes through a descriptor or channel handle; returns
// the bytes transferred (anything but count is a failure).
typedef int (*qrm_iofn_t)(int handle, char *buf, int count);

struct qrmAuth;

int isQrmSecureDaemon(void);
int base_isQrmSecureDaemon(void);
int getQrmHeaderLen(void);
void initQrmHeaderLen(void);

// The four leading wire words of a header.
void encodeHdr(unsigned int *w0, unsigned int *w1, unsigned int *w2, unsigned int *w3,
               const KIVHeader *hdr);
void base_encodeHdr(unsigned int *w0, unsigned int *w1, unsigned int *w2, unsigned int *w3,
                    const KIVHeader *hdr);

// (w0 ^ w2 ^ reserved2) | (w1 ^ w3).
unsigned int crtCheckSum(const KIVHeader *hdr);
unsigned int base_crtCheckSum(const KIVHeader *hdr);
void crtQrmHeaderCheckSum(KIVHeader *hdr);
int validateQrmHeaderCheckSum(const KIVHeader *hdr);

bool_t xdr_KIVHeader(XDR *xdrs, KIVHeader *hdr);

// Encodes the header alone into buf (room for 24 bytes): 1, or 0 with vqerrno 1.
bool_t xdr_packKIVHeader(char *buf, KIVHeader *hdr);

// Encodes header, optional authentication block and optional body into an encode
// stream that starts at 0; bit 0 of options keeps the caller's length. On 1 the
// stream stands at the end of the message.
bool_t xdr_encodeMsg_KIV(XDR *xdrs, void *body, KIVHeader *hdr, qrm_xdrproc_t codec,
                         int options, struct qrmAuth *auth);

// Reads one header through readfn (on the channel when chan is 0 or more, else on
// fd) into buf and decodes it from xdrs, a decode stream over buf.
int readDecodeHdr__(int fd, int chan, char *buf, qrm_iofn_t readfn, XDR *xdrs,
                    KIVHeader *hdr);
int readDecodeHdr_(int fd, char *buf, qrm_iofn_t readfn, XDR *xdrs, KIVHeader *hdr);
int readDecodeHdrChan(int chan, char *buf, qrm_iofn_t readfn, XDR *xdrs, KIVHeader *hdr);

// Reads hdr->length body bytes into buf, then decodes the authentication block (when
// auth is given) and the body (when codec and body are given) from xdrs over buf.
int readDecodeMsg_(int fd, char *buf, KIVHeader *hdr, qrm_iofn_t readfn, XDR *xdrs,
                   void *body, qrm_xdrproc_t codec, struct qrmAuth *auth);

// Encodes a whole message into buf and writes it through writefn.
int writeEncodeMsg_(int fd, char *buf, int size, KIVHeader *hdr, void *body,
                    qrm_iofn_t writefn, qrm_xdrproc_t codec, int options);
// Writes a header with length 0 and no body.
int writeEncodeHdr_KIV_(int fd, KIVHeader *hdr, qrm_iofn_t writefn);

}  // extern "C"
