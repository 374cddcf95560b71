/*
 * Turns message headers into wire words and back, and frames whole messages around them. A message
 * is encoded body first, behind a gap of header size, and the header is filled in afterwards, when
 * the body length is known. Reading goes the other way: the header comes in first and its length
 * field says how many body bytes to fetch. Two cached values, the mode and the header length, are
 * settled on first use and steer both directions, so a later change of the configuration has no
 * effect.
 */
#include "baselib/xdr/kivheader.h"

#include <strings.h>

#include "baselib/baselog.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "foundation/baselogclass.h"
#include "wire/libxdr.h"

using kiv::baselc::LC_COMM;
using kiv::baselc::LC_XDRVERSION;

namespace {

// -1 until decided; then 0 (normal) or 1 (strict) for the life of the process.
int strictMode = -1;
// 0 means not yet determined; neither real length is 0.
int headerLen = 0;

bool readExactly(qrm_iofn_t fn, int handle, char *buf, int count, const char *who)
{
    // There is no retry: readfn has to gather the full count itself, and a short or negative
    // result ends the read with vqerrno 2. A null who suppresses the log line.
    int got = fn(handle, buf, count);
    if (got == count)
        return true;
    if (who != nullptr && (logclass & LC_COMM))
        vq_syslog(9, "%s: read only %d bytes", who, got);
    vqerrno = 2;
    return false;
}

}  // namespace

extern "C" {

int isQrmSecureDaemon(void)
{
    if (strictMode >= 0)
        return strictMode;
    // The second parameter counts only if the first is absent. With QRM_STRICT_CHECKING set to n,
    // a y in QRM_SECURE_COMM changes nothing. Any value other than y or Y means normal mode.
    const char *v = kiv::genParam(kiv::gp::QRM_STRICT_CHECKING);
    if (v == nullptr)
        v = kiv::genParam(kiv::gp::QRM_SECURE_COMM);
    strictMode = v != nullptr && strcasecmp(v, "y") == 0 ? 1 : 0;
    if (logclass & LC_COMM)
        vq_syslog(7, strictMode ? "QRM uses strict checking" : "QRM uses normal communication");
    return strictMode;
}

int base_isQrmSecureDaemon(void)
{
    return isQrmSecureDaemon();
}

void initQrmHeaderLen(void)
{
    if (headerLen == 0)
        headerLen = isQrmSecureDaemon() ? KIV_HEADER_LEN_STRICT : KIV_HEADER_LEN_NORMAL;
}

int getQrmHeaderLen(void)
{
    initQrmHeaderLen();
    return headerLen;
}

// Packs the small fields from the top bits down. Opcode 5 with refcode 7 gives 0x00050007; version
// 34, pktnum 1 and reserved0 1 give 0x22010001. The 16-bit cast of reserved0 matters: sign
// extension of a negative value would overwrite the version and pktnum bits.
void encodeHdr(unsigned int *w0, unsigned int *w1, unsigned int *w2, unsigned int *w3,
               const KIVHeader *hdr)
{
    *w0 = static_cast<unsigned int>(static_cast<uint16_t>(hdr->opcode)) << 16 | hdr->refcode;
    *w1 = static_cast<unsigned int>(hdr->version) << 24
        | static_cast<unsigned int>(hdr->pktnum) << 16
        | static_cast<uint16_t>(hdr->reserved0);
    *w2 = hdr->length;
    *w3 = static_cast<unsigned int>(hdr->reserved1);
}

void base_encodeHdr(unsigned int *w0, unsigned int *w1, unsigned int *w2, unsigned int *w3,
                    const KIVHeader *hdr)
{
    encodeHdr(w0, w1, w2, w3, hdr);
}

// Leaves the checkSum field itself out, so it can be called before or after that field is set. For
// opcode 5, refcode 7, version 34, length 16 and zeros elsewhere it yields 0x00050017 | 0x22000000
// = 0x22050017.
unsigned int crtCheckSum(const KIVHeader *hdr)
{
    unsigned int w0, w1, w2, w3;
    encodeHdr(&w0, &w1, &w2, &w3, hdr);
    return (w0 ^ w2 ^ hdr->reserved2) | (w1 ^ w3);
}

unsigned int base_crtCheckSum(const KIVHeader *hdr)
{
    return crtCheckSum(hdr);
}

void crtQrmHeaderCheckSum(KIVHeader *hdr)
{
    hdr->checkSum = crtCheckSum(hdr);
}

int validateQrmHeaderCheckSum(const KIVHeader *hdr)
{
    // Recomputing from the decoded fields works because they keep every bit of the four words, so
    // encodeHdr rebuilds exactly what arrived.
    return hdr->checkSum == crtCheckSum(hdr) ? 1 : 0;
}

bool_t xdr_KIVHeader(XDR *xdrs, KIVHeader *hdr)
{
    if (xdrs == nullptr || hdr == nullptr)
        return 0;
    unsigned int w[4] = {0, 0, 0, 0};
    switch (xdrs->x_op) {
    case XDR_FREE:
        return 1;
    case XDR_ENCODE:
        // The version is stored before the words are built and the check word computed, as it is
        // part of both. The caller's header is changed.
        hdr->version = KIV_HEADER_VERSION;
        encodeHdr(&w[0], &w[1], &w[2], &w[3], hdr);
        for (unsigned int &word : w)
            if (!xdr_u_int(xdrs, &word))
                return 0;
        if (isQrmSecureDaemon()) {
            crtQrmHeaderCheckSum(hdr);
            return xdr_u_int(xdrs, &hdr->reserved2) && xdr_u_int(xdrs, &hdr->checkSum);
        }
        return 1;
    case XDR_DECODE:
        for (unsigned int &word : w)
            if (!xdr_u_int(xdrs, &word))
                return 0;
        hdr->opcode = static_cast<short>(w[0] >> 16);
        hdr->refcode = static_cast<unsigned short>(w[0] & 0xFFFF);
        hdr->version = static_cast<unsigned char>(w[1] >> 24);
        hdr->pktnum = static_cast<unsigned char>(w[1] >> 16);
        hdr->reserved0 = static_cast<short>(w[1] & 0xFFFF);
        hdr->length = w[2];
        hdr->reserved1 = static_cast<int>(w[3]);
        if (logclass & LC_XDRVERSION)
            vq_syslog(7, "XDR Version of the operation(%d) is %d", hdr->opcode, hdr->version);
        // In normal mode reserved2 and checkSum are left untouched. Both ends must use the same
        // mode, since otherwise the body would seem to start 8 bytes too early or too late.
        if (!isQrmSecureDaemon())
            return 1;
        if (!xdr_u_int(xdrs, &hdr->reserved2) || !xdr_u_int(xdrs, &hdr->checkSum))
            return 0;
        if (!validateQrmHeaderCheckSum(hdr)) {
            vq_syslog(3,
                      "%s: Decode failed. Checksum validation failed. This occurs when "
                      "QRM_STRICT_CHECKING is not enabled properly or any listen port is "
                      "scanned by an unexpected program (for example, a security scanner).",
                      "xdr_KIVHeader");
            return 0;
        }
        return 1;
    }
    return 0;
}

bool_t xdr_packKIVHeader(char *buf, KIVHeader *hdr)
{
    XDR xdrs;
    // The stream is given the strict size in either mode, but in normal mode just the first 16
    // bytes of buf are filled.
    xdrmem_create(&xdrs, buf, KIV_HEADER_LEN_STRICT, XDR_ENCODE);
    bool_t ok = xdr_KIVHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok)
        vqerrno = 1;
    return ok;
}

bool_t xdr_encodeMsg_KIV(XDR *xdrs, void *body, KIVHeader *hdr, qrm_xdrproc_t codec,
                         int options, struct qrmAuth *auth)
{
    if (xdrs == nullptr || hdr == nullptr)
        return 0;
    u_int len = static_cast<u_int>(getQrmHeaderLen());
    // Leaves room for the header, which is written last. The stream must have been created with
    // space for header and body together.
    if (!xdr_setpos(xdrs, len))
        return 0;
    // Set before the body is coded, because the authentication block and body codecs receive this
    // header and may choose fields by its version.
    hdr->version = KIV_HEADER_VERSION;
    if (auth != nullptr && !xdr_qrmAuth(xdrs, auth, hdr))
        return 0;
    // A body without a codec is an error here, whereas readDecodeMsg_ skips decoding in that case.
    if (body != nullptr && (codec == nullptr || !codec(xdrs, body, hdr)))
        return 0;
    u_int end = xdr_getpos(xdrs);
    // The length excludes the header but includes the authentication block: in normal mode a
    // message ending at 56 gets length 40.
    if (!(options & 1))
        hdr->length = end - len;
    if (!xdr_setpos(xdrs, 0) || !xdr_KIVHeader(xdrs, hdr))
        return 0;
    // Back to the end, because writeEncodeMsg_ takes the number of bytes to send from the stream
    // position.
    return xdr_setpos(xdrs, end);
}

int readDecodeHdr__(int fd, int chan, char *buf, qrm_iofn_t readfn, XDR *xdrs,
                    KIVHeader *hdr)
{
    // Channel 0 is valid, so -1 is what selects the descriptor. buf needs room for the header
    // length of the current mode.
    if (!readExactly(readfn, chan >= 0 ? chan : fd, buf, getQrmHeaderLen(),
                     "readDecodeHdr__"))
        return -2;
    if (!xdr_KIVHeader(xdrs, hdr)) {
        vqerrno = 1;
        return -1;
    }
    return 0;
}

int readDecodeHdr_(int fd, char *buf, qrm_iofn_t readfn, XDR *xdrs, KIVHeader *hdr)
{
    return readDecodeHdr__(fd, -1, buf, readfn, xdrs, hdr);
}

int readDecodeHdrChan(int chan, char *buf, qrm_iofn_t readfn, XDR *xdrs, KIVHeader *hdr)
{
    return readDecodeHdr__(-1, chan, buf, readfn, xdrs, hdr);
}

int readDecodeMsg_(int fd, char *buf, KIVHeader *hdr, qrm_iofn_t readfn, XDR *xdrs,
                   void *body, qrm_xdrproc_t codec, struct qrmAuth *auth)
{
    // The peer's length must fit the caller's stream over buf, or the read would run
    // past the buffer.
    if (hdr->length > kiv::xdrBytesLeft(xdrs)) {
        vqerrno = 1;
        return -1;
    }
    // The body lands at the start of buf, so xdrs must stand at that same byte. A stream that has
    // just decoded a header stands behind it and has to be repositioned or recreated first.
    if (!readExactly(readfn, fd, buf, static_cast<int>(hdr->length), nullptr))
        return -2;
    if ((auth != nullptr && !xdr_qrmAuth(xdrs, auth, hdr))
        || (body != nullptr && codec != nullptr && !codec(xdrs, body, hdr))) {
        vqerrno = 1;
        return -1;
    }
    return 0;
}

int writeEncodeMsg_(int fd, char *buf, int size, KIVHeader *hdr, void *body,
                    qrm_iofn_t writefn, qrm_xdrproc_t codec, int options)
{
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    int rc = 0;
    // No authentication block is ever passed on this path. With a null body the message is a bare
    // header.
    if (!xdr_encodeMsg_KIV(&xdrs, body, hdr, codec, options, nullptr)) {
        vqerrno = 1;
        rc = -1;
    } else {
        int len = static_cast<int>(xdr_getpos(&xdrs));
        if (writefn(fd, buf, len) != len) {
            vqerrno = 2;
            rc = -2;
        }
    }
    xdr_destroy(&xdrs);
    return rc;
}

int writeEncodeHdr_KIV_(int fd, KIVHeader *hdr, qrm_iofn_t writefn)
{
    // Sized for the strict header because xdr_packKIVHeader assumes that much room; only the
    // length of the current mode is written out.
    char buf[KIV_HEADER_LEN_STRICT];
    hdr->length = 0;
    if (!xdr_packKIVHeader(buf, hdr))
        return -1;
    int len = getQrmHeaderLen();
    if (writefn(fd, buf, len) != len) {
        vqerrno = 2;
        return -2;
    }
    return 0;
}

}  // extern "C"
