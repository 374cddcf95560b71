// The protocol side of zov-sim: requests over UDP and TCP, the answers, the faults.
//
// Messages are coded with the base library's own header and record codecs. The
// header codec always writes the client's version 34 and takes its mode (normal or
// strict) once per process, so the stand-in writes the header in normal mode and
// then sets the version byte and, in strict mode, the two trailing words itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>

#include "baselib/chan/basechan.h"
#include "baselib/chan/fixio.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/dockerrep.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovrec.h"
#include "sim/zov/zovsim.h"

namespace zovsim {

namespace {

// Checked against the length field of a TCP header before the body buffer is allocated.
constexpr uint32_t kMaxBody = 64u * 1024 * 1024;
// More than the largest UDP payload over IPv4 (65507 bytes), so a datagram is not cut off on
// receipt.
constexpr int kDgramMax = 65536;

using BodyFn = std::function<bool(XDR *, KIVHeader *)>;

// One message on its way through the daemon. serveUdp or serveTcp fills in the origin and the raw
// bytes, decodeHeader the header, handle and answer the outcome and the messages to send; journal
// then turns it into one line.
struct Request {
    bool udp = true;
    int fd = -1;
    struct sockaddr_storage from {};
    std::string bytes;
    KIVHeader hdr{};
    bool headerOk = false;
    // The header could be read but its check word did not hold. headerOk is false then too, yet
    // the journal still shows the decoded fields.
    bool badCheck = false;
    std::string fault = "none";
    std::string file;
    std::string expr;
    bool haveFile = false, haveExpr = false;
    std::string note;  // the decoded request of an information request
    int replyCode = -1;  // -1: none
    // What goes out, in order, once the request is journalled (so a client that has
    // its answer finds the journal line already written). A non-empty spoof address
    // sends the message from that address.
    std::vector<std::pair<std::string, std::string>> out;
};

// s.strict can change while the daemon runs, as resetFaults sets it, so the length is worked out
// at each use and not stored.
int headerLen(const Server &s)
{
    return s.strict ? KIV_HEADER_LEN_STRICT : KIV_HEADER_LEN_NORMAL;
}

// Counts a use of a fault; false when it is off or used up.
bool take(Fault &f)
{
    if (!f.on)
        return false;
    // A count of 0 means no limit. With a count of 2, the first use leaves 1; the second reaches 0
    // and switches the fault off but still takes effect.
    if (f.count > 0 && --f.count == 0)
        f.on = false;
    return true;
}

// An address family other than IPv4 and IPv6 gives "?:0".
std::string peerText(const struct sockaddr_storage &ss)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        port = ntohs(in6->sin6_port);
    }
    return std::string(buf) + ":" + std::to_string(port);
}

// A text the peer sent, made safe for one journal line: a newline, carriage return
// or backslash would let it end the line or forge another, so they travel as \n, \r
// and \\ (the journal's readers undo exactly these three).
std::string journalText(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a signed byte of 0x80 or more would give a negative index into
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Decodes the request's header; in strict mode its check word must hold.
void decodeHeader(Server &s, Request &r)
{
    int hl = headerLen(s);
    // Too short for a header: headerOk stays false, and handle journals the message as badheader
    // without a reply.
    if (static_cast<int>(r.bytes.size()) < hl)
        return;
    XDR xdrs;
    xdrmem_create(&xdrs, r.bytes.data(), static_cast<u_int>(hl), XDR_DECODE);
    bool ok = xdr_KIVHeader(&xdrs, &r.hdr);
    if (ok && s.strict) {
        // The two extra words follow the normal header directly, so decoding goes on from the
        // current position.
        ok = xdr_u_int(&xdrs, &r.hdr.reserved2) && xdr_u_int(&xdrs, &r.hdr.checkSum);
        if (ok && !validateQrmHeaderCheckSum(&r.hdr)) {
            r.badCheck = true;
            ok = false;
        }
    }
    xdr_destroy(&xdrs);
    r.headerOk = ok;
}

// Decodes the body with a codec over the bytes after the header.
bool decodeBody(Server &s, Request &r, const std::function<bool(XDR *)> &fn)
{
    // Needs a message that holds a full header, which headerOk vouches for; otherwise the
    // subtraction below would wrap around.
    size_t hl = static_cast<size_t>(headerLen(s));
    size_t n = r.bytes.size() - hl;
    // The body is the shorter of what arrived and what the header claims: 20 bytes with a length
    // of 12 give 12, and 8 bytes with a length of 12 give 8.
    if (r.hdr.length < n)
        n = r.hdr.length;
    std::string body = r.bytes.substr(hl, n);
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    bool ok = fn(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

// A whole reply message: header (reply code, the request's refcode plus delta, the
// configured version), then the body.
std::string encodeReply(Server &s, const KIVHeader &req, int code, const BodyFn *body,
                        size_t room = 65536, int refDelta = 0, short reserved0 = 0)
{
    // The buffer does not grow. A body that needs more than this makes the encoding fail, so
    // callers with large replies pass a larger room.
    std::string buf(room + 1024, '\0');
    KIVHeader h{};
    h.opcode = static_cast<short>(code);
    // The cast keeps the refcode in 16 bits: 65535 plus a delta of 1 becomes 0.
    h.refcode = static_cast<unsigned short>(req.refcode + refDelta);
    h.version = static_cast<unsigned char>(s.version);
    h.reserved0 = reserved0;
    u_int hl = static_cast<u_int>(headerLen(s));
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    // The body is written first, behind a gap for the header, because the header carries the body
    // length. The position is then set back to 0 and the header is written into the gap.
    bool ok = xdr_setpos(&xdrs, hl);
    if (ok && body != nullptr)
        ok = (*body)(&xdrs, &h);
    u_int end = xdr_getpos(&xdrs);
    h.length = end - hl;
    ok = ok && xdr_setpos(&xdrs, 0) && xdr_KIVHeader(&xdrs, &h);
    // The header codec wrote version 34: the stand-in answers as the configured one.
    h.version = static_cast<unsigned char>(s.version);
    // The version byte is at offset 4 of the message and is patched directly in the buffer,
    // leaving the stream position just behind the normal header.
    buf[4] = static_cast<char>(s.version);
    if (ok && s.strict) {
        // The check word is computed from h, so the configured version has to be in h before this
        // call. The two words then land right after the normal header, in the space headerLen
        // reserved for them.
        crtQrmHeaderCheckSum(&h);
        ok = xdr_u_int(&xdrs, &h.reserved2) && xdr_u_int(&xdrs, &h.checkSum);
    }
    xdr_destroy(&xdrs);
    // An empty string is the failure sign; answer falls back to code 7 on it and sendBytes drops
    // it.
    if (!ok)
        return "";
    // Cuts the unused room off at the end of the body, which was noted before the position went
    // back to the header.
    buf.resize(end);
    return buf;
}

// Only queues the message; handle sends the queue once the journal line is written.
void sendBytes(Server &, Request &r, const std::string &msg)
{
    if (!msg.empty())
        r.out.emplace_back(msg, "");
}

void transmit(Server &s, const Request &r, const std::string &msg)
{
    // The delay is used up by each message, not by each request, so a request with two queued
    // messages takes two uses. The message and the address are copied into Held because the
    // Request is gone by the time flushHeld sends them.
    if (take(s.delay)) {
        Held h{nowMs() + s.delay.code, r.udp, r.fd, r.from, msg};
        s.held.push_back(h);
        return;
    }
    if (r.udp)
        chanSendDgramExt_(s.udpChan, const_cast<char *>(msg.data()), static_cast<int>(msg.size()),
                          reinterpret_cast<struct sockaddr *>(const_cast<sockaddr_storage *>(&r.from)));
    else
        b_write_fix(r.fd, const_cast<char *>(msg.data()), static_cast<int>(msg.size()));
}

// The values are captured by copy, so the body can be encoded after the caller's variables change.
BodyFn masterBody(const std::string &name, const std::string &address, int port)
{
    return [name, address, port](XDR *x, KIVHeader *h) {
        masterInfo mi{};
        snprintf(mi.hostName, sizeof(mi.hostName), "%s", name.c_str());
        inet_pton(AF_INET, address.c_str(), &mi.addr);
        // The port is put in network byte order before the codec sees it.
        mi.portno = htons(static_cast<uint16_t>(port));
        return xdr_masterInfo(x, &mi, h) != 0;
    };
}

// Sends a message from a socket bound to addr (the daemon's port when free there):
// a sender the client never addressed.
void sendFrom(Server &s, const Request &r, const std::string &addr, const std::string &msg)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    // The daemon's port may be taken on that address; port 0 then lets the system pick another, so
    // the sender address is kept and only the port differs.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        a.sin_port = 0;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&r.from),
           r.from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    close(fd);
}

bool balanced(const std::string &text)
{
    int depth = 0;
    for (char c : text) {
        if (c == '(')
            depth++;
        else if (c == ')' && --depth < 0)
            return false;
    }
    return depth == 0;
}

// The normal answer to a request: its reply code and body.
void answer(Server &s, Request &r)
{
    const KIVHeader &h = r.hdr;
    // Queues one reply and records its code. If the body cannot be encoded, a bare reply with code
    // 7 takes its place and replyCode follows, so the journal shows the code that was really
    // queued.
    auto send = [&](int code, const BodyFn *body = nullptr, size_t room = 65536, short res0 = 0) {
        r.replyCode = code;
        std::string msg = encodeReply(s, h, code, body, room, 0, res0);
        if (msg.empty()) {
            r.replyCode = 7;
            msg = encodeReply(s, h, 7, nullptr);
        }
        sendBytes(s, r, msg);
    };
    switch (h.opcode) {
    case ZOV_PING:
        send(ZOVE_NO_ERR);
        return;
    case ZOV_RESREQ_SYNTAX: {
        // The decoder allocates this text, so it is freed on both paths, on success only after the
        // copy into r.expr.
        char *text = nullptr;
        KIVHeader peer = h;
        bool ok = decodeBody(s, r, [&](XDR *x) { return xdr_stringLen3(x, &text, &peer) != 0; });
        if (!ok) {
            free(text);
            send(7);
            return;
        }
        r.expr = text;
        r.haveExpr = true;
        free(text);
        // Two things make an expression bad: unbalanced brackets, or an exact match with an entry
        // of the configured reject list.
        bool bad = !balanced(r.expr);
        for (const auto &t : s.conf.reject)
            bad = bad || t == r.expr;
        send(bad ? 3 : ZOVE_NO_ERR);
        return;
    }
    case ZOV_CLUSTER_NAME: {
        std::string name = s.conf.cluster;
        BodyFn b = [name](XDR *x, KIVHeader *) {
            // The 41 bytes hold 40 characters and the NUL; snprintf cuts a longer cluster name to
            // fit.
            char buf[41];
            snprintf(buf, sizeof(buf), "%s", name.c_str());
            stringLen sl{buf, 40};
            return xdr_stringLen(x, &sl) != 0;
        };
        send(ZOVE_NO_ERR, &b);
        return;
    }
    case ZOV_MASTER_INFO: {
        // Each master field falls back on its own to this daemon's value, so CONF can override
        // just one, for instance the port.
        std::string name = s.conf.masterName.empty() ? s.conf.name : s.conf.masterName;
        std::string addr = s.conf.masterAddress.empty() ? s.conf.address : s.conf.masterAddress;
        int port = s.conf.masterTcpPort != 0 ? s.conf.masterTcpPort : s.port;
        BodyFn b = masterBody(name, addr, port);
        send(ZOVE_NO_ERR, &b, 65536, s.conf.docker ? 1 : 0);
        return;
    }
    case ZOV_CLUSTER_LIST: {
        std::vector<std::string> names = s.conf.clusters;
        if (names.empty())
            names.push_back(s.conf.cluster);
        BodyFn b = [names](XDR *x, KIVHeader *) {
            std::vector<char *> ptrs;
            for (const auto &n : names)
                ptrs.push_back(const_cast<char *>(n.c_str()));
            int n = static_cast<int>(ptrs.size());
            // The count goes out as a word of its own before the strings.
            return xdr_int(x, &n) && xdr_array_string(x, ptrs.data(), 40, n);
        };
        send(ZOVE_NO_ERR, &b);
        return;
    }
    case ZOV_CONF_FILE: {
        qrmConfFile req{};
        KIVHeader peer = h;
        bool ok = decodeBody(s, r, [&](XDR *x) { return xdr_qrmConfFile(x, &req, &peer) != 0; });
        if (ok) {
            // Frees what the codec allocated for the content and the strings. fileName is an array
            // inside the record, so it can still be read after this.
            char none[4];
            XDR fx;
            xdrmem_create(&fx, none, sizeof(none), XDR_FREE);
            xdr_qrmConfFile(&fx, &req, &peer);
        }
        if (!ok) {
            send(7);
            return;
        }
        r.file = req.fileName;
        r.haveFile = true;
        std::string text;
        auto it = s.conf.files.find(r.file);
        // The client's text serves only as a key into conf.files, and the path that is read comes
        // from the configuration. A name with a slash, an unlisted name and an unreadable file all
        // get code 34.
        if (r.file.find('/') != std::string::npos || it == s.conf.files.end()
            || !readFileText(it->second, text)) {
            send(34);
            return;
        }
        std::string fileName = r.file;
        std::vector<std::string> strings = s.conf.strings;
        int version = s.version;
        BodyFn b = [fileName, text, strings, version](XDR *x, KIVHeader *hh) {
            qrmConfFile cf{};
            snprintf(cf.fileName, sizeof(cf.fileName), "%s", fileName.c_str());
            cf.content = const_cast<char *>(text.c_str());
            cf.contentLength = static_cast<int>(text.size());
            std::vector<char *> ptrs;
            for (const auto &t : strings)
                ptrs.push_back(const_cast<char *>(t.c_str()));
            cf.nStrings = version >= 18 ? static_cast<int>(ptrs.size()) : 0;
            cf.strings = cf.nStrings > 0 ? ptrs.data() : nullptr;
            if (!xdr_qrmConfFile(x, &cf, hh))
                return false;
            // A daemon older than version 18 sends no text list: drop the count word
            // the encoder always writes.
            return version >= 18 || xdr_setpos(x, xdr_getpos(x) - 4);
        };
        // The room grows with the file and the strings. Each string takes its text, a length word
        // of 4 bytes and up to 3 bytes of padding, which the 8 covers.
        size_t room = text.size() + 65536;
        for (const auto &t : strings)
            room += t.size() + 8;
        send(ZOVE_NO_ERR, &b, room);
        return;
    }
    case ZOV_DOCKER_IMGS: {
        const Conf &c = s.conf;
        BodyFn b = [&c](XDR *x, KIVHeader *hh) {
            // The report points into the configuration, which outlives the encoding;
            // an empty list is a null pointer, as the encoder wants it.
            auto orNull = [](auto &v) { return v.empty() ? nullptr : v.data(); };
            std::vector<char *> hosts;
            for (const auto &n : c.dockerHosts)
                hosts.push_back(const_cast<char *>(n.c_str()));
            std::vector<DockerImgInfo> images;
            // Sized up front, and each inner list is complete before its address goes into images,
            // so the pointers in the report stay valid.
            std::vector<std::vector<DockerImgVer>> versions(c.dockerImages.size());
            for (size_t i = 0; i < c.dockerImages.size(); i++) {
                const DockerImage &img = c.dockerImages[i];
                for (const auto &v : img.versions)
                    versions[i].push_back({const_cast<char *>(v.version.c_str()),
                                           static_cast<int>(v.bitmap.size()),
                                           const_cast<int *>(orNull(v.bitmap))});
                images.push_back({const_cast<char *>(img.name.c_str()),
                                  static_cast<int>(versions[i].size()), orNull(versions[i])});
            }
            clsDockerImgs rep{static_cast<int>(hosts.size()), orNull(hosts),
                              static_cast<int>(images.size()), orNull(images)};
            return xdr_clsDockerImgs(x, &rep, hh) != 0;
        };
        // Follows the shape of the report so that a large configuration still fits: a version text
        // of 10 characters with 3 bitmap words adds 10 + 32 + 12 = 54 bytes.
        size_t room = 65536;
        for (const auto &n : c.dockerHosts)
            room += n.size() + 16;
        for (const auto &img : c.dockerImages) {
            room += img.name.size() + 32;
            for (const auto &v : img.versions)
                room += v.version.size() + 32 + 4 * v.bitmap.size();
        }
        send(ZOVE_NO_ERR, &b, room);
        return;
    }
    default: {
        size_t hl = static_cast<size_t>(headerLen(s));
        // The same cut as in decodeBody: no more than what arrived, and no more than the header
        // claims.
        size_t n = std::min<size_t>(r.bytes.size() - hl, h.length);
        InfoAnswer a;
        if (!answerInfo(s, h, r.bytes.substr(hl, n), a)) {
            send(7);
            return;
        }
        r.note = a.note;
        // The body goes out only with a success code; a refusal is a header alone.
        send(a.code, a.code == ZOVE_NO_ERR && a.body ? &a.body : nullptr, a.room);
        return;
    }
    }
}

void journal(Server &s, Request &r)
{
    std::string line = "seq=" + std::to_string(++s.seq) + " proto=" + (r.udp ? "udp" : "tcp")
        + " peer=" + peerText(r.from);
    // A failed check word still leaves readable fields, which are logged as decoded; a header that
    // could not be decoded is logged with -1 in every field.
    if (r.headerOk || r.badCheck) {
        line += " op=" + std::to_string(r.hdr.opcode) + " ref=" + std::to_string(r.hdr.refcode)
            + " ver=" + std::to_string(r.hdr.version) + " res0=" + std::to_string(r.hdr.reserved0)
            + " len=" + std::to_string(r.hdr.length);
    } else {
        line += " op=-1 ref=-1 ver=-1 res0=-1 len=-1";
    }
    line += " reply=" + (r.replyCode < 0 ? std::string("none") : std::to_string(r.replyCode));
    line += " fault=" + r.fault;
    if (r.haveFile)
        line += " file=" + journalText(r.file);
    if (r.haveExpr)
        line += " expr=" + journalText(r.expr);
    if (!r.note.empty())
        line += " " + journalText(r.note);
    // The whole message as received, header included, so a reader can decode it again.
    line += " hex=" + hex(r.bytes);
    journalAdd(s, line);
}

// Everything that happens to one request: faults first, then the answer.
void handle(Server &s, Request &r)
{
    // The chain below stops at the first fault that applies. A fault further down is not tested
    // and keeps its count.
    decodeHeader(s, r);
    if (!r.headerOk) {
        r.fault = r.badCheck ? "badcheck" : "badheader";
    } else if (take(s.silent)) {
        r.fault = "silent";
    } else if (take(s.drop)) {
        r.fault = "drop";
    } else if (!r.udp && take(s.tcpclose)) {
        r.fault = "tcpclose";
    } else if (s.reply.on && (s.reply.op < 0 || s.reply.op == r.hdr.opcode) && take(s.reply)) {
        r.fault = "reply";
        r.replyCode = s.reply.code;
        sendBytes(s, r, encodeReply(s, r.hdr, s.reply.code, nullptr));
    } else if (take(s.wrongmaster)) {
        r.fault = "wrongmaster";
        r.replyCode = ZOVE_WRONG_MASTER;
        BodyFn b = masterBody(s.wrongmaster.name, s.wrongmaster.address, s.wrongmaster.port);
        sendBytes(s, r, encodeReply(s, r.hdr, ZOVE_WRONG_MASTER, &b));
    } else {
        // Spoof and stale queue a false message ahead of the normal answer, so the client receives
        // both: first one from another address or with a refcode one too high, then the real one.
        if (r.udp && take(s.spoof)) {
            r.fault = "spoof";
            BodyFn b = masterBody(s.spoof.address, s.spoof.address, s.port);
            r.out.emplace_back(encodeReply(s, r.hdr, ZOVE_WRONG_MASTER, &b), s.spoof.address);
        } else if (take(s.stale)) {
            r.fault = "stale";
            sendBytes(s, r, encodeReply(s, r.hdr, ZOVE_NO_ERR, nullptr, 65536, 1));
        } else if (s.delay.on) {
            r.fault = "delay";
        }
        answer(s, r);
    }
    journal(s, r);
    for (const auto &m : r.out) {
        if (m.second.empty())
            transmit(s, r, m.first);
        else
            sendFrom(s, r, m.second, m.first);
    }
}

// Binds to conf.address and the current s.port, so the caller sets s.port first. On failure err is
// filled, the descriptor is closed and -1 comes back.
int bindSocket(Server &s, int type, std::string &err)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::string("cannot create a socket: ") + strerror(errno);
        return -1;
    }
    // Lets the listener bind again while old connections on the port are still in TIME_WAIT.
    int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, s.conf.address.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0
        || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        err = "cannot bind " + s.conf.address + ":" + std::to_string(s.port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    struct sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

// The monotonic clock does not jump when the system time is set, so due times stay comparable in
// transmit, flushHeld and the poll loop.
int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool serverStart(Server &s, std::string &err)
{
    // Working copies of the configured values; resetFaults goes back to the configuration, which
    // stays unchanged.
    s.version = s.conf.version;
    s.strict = s.conf.strict;
    if (chanInit_() < 0) {
        err = "cannot set up the channel table";
        return false;
    }
    // Port 0: the UDP socket picks a free number and the listener takes the same one;
    // when that number is taken for TCP, another is picked.
    int udp = -1;
    for (int attempt = 0; attempt < 50; attempt++) {
        // Set again on each attempt, because s.port still holds the number picked in the last one.
        // A fixed port is tried once only.
        s.port = s.conf.port;
        udp = bindSocket(s, SOCK_DGRAM, err);
        if (udp < 0)
            return false;
        s.port = boundPort(udp);
        s.tcpFd = bindSocket(s, SOCK_STREAM, err);
        if (s.tcpFd >= 0)
            break;
        close(udp);
        udp = -1;
        if (s.conf.port != 0)
            return false;
    }
    // Reached when all 50 attempts failed; err then holds the last bind error.
    if (udp < 0)
        return false;
    s.udpChan = chanAddServSocket_(udp, SOCK_DGRAM, 0);
    if (s.udpChan < 0) {
        err = "no free channel";
        close(udp);
        return false;
    }
    return true;
}

void serveUdp(Server &s)
{
    // Takes datagrams until the socket has none left, since one wakeup can stand for several. An
    // empty datagram is handled too and is journalled as a bad header.
    for (;;) {
        Request r;
        r.udp = true;
        std::string buf(kDgramMax, '\0');
        socklen_t len = sizeof(r.from);
        // The channel layer's datagram receive does not tell the length, which the
        // journal records: read the channel's socket directly.
        ssize_t n = recvfrom(chanSock_(s.udpChan), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&r.from), &len);
        if (n < 0)
            return;
        r.bytes.assign(buf.data(), static_cast<size_t>(n));
        handle(s, r);
    }
}

void serveTcpAccept(Server &s)
{
    for (;;) {
        int fd = accept4(s.tcpFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        s.conns.push_back(fd);
    }
}

// Reads one whole request from a connection and handles it. False tells the poll loop to close the
// connection.
bool serveTcp(Server &s, int fd)
{
    Request r;
    r.udp = false;
    r.fd = fd;
    socklen_t len = sizeof(r.from);
    getpeername(fd, reinterpret_cast<sockaddr *>(&r.from), &len);
    int hl = headerLen(s);
    std::string head(static_cast<size_t>(hl), '\0');
    // A peer that closed or sent only part of a header is dropped without a journal line.
    if (nb_read_timeout(fd, head.data(), hl, 2) != hl)
        return false;
    r.bytes = head;
    // Decoded here only to learn the body length; handle decodes it again from the complete
    // message. With a bad header the length is unknown and the next request cannot be found, so
    // the connection ends after journalling.
    decodeHeader(s, r);
    if (!r.headerOk) {
        handle(s, r);
        return false;
    }
    if (r.hdr.length > kMaxBody)
        return false;
    if (r.hdr.length > 0) {
        std::string body(r.hdr.length, '\0');
        if (nb_read_timeout(fd, body.data(), static_cast<int>(r.hdr.length), 2)
            != static_cast<int>(r.hdr.length))
            return false;
        r.bytes += body;
    }
    r.headerOk = false;
    handle(s, r);
    return r.fault != "tcpclose";
}

void flushHeld(Server &s)
{
    int64_t now = nowMs();
    // Erasing moves the next message into slot i, so i advances only past messages that are not
    // due yet.
    for (size_t i = 0; i < s.held.size();) {
        Held &h = s.held[i];
        if (h.dueMs > now) {
            i++;
            continue;
        }
        if (h.udp)
            chanSendDgramExt_(s.udpChan, h.bytes.data(), static_cast<int>(h.bytes.size()),
                              reinterpret_cast<struct sockaddr *>(&h.to));
        else
            for (int c : s.conns)
                if (c == h.fd)
                    b_write_fix(h.fd, h.bytes.data(), static_cast<int>(h.bytes.size()));
        s.held.erase(s.held.begin() + static_cast<long>(i));
    }
}

bool setTcp(Server &s, bool open)
{
    if (!open) {
        if (s.tcpFd >= 0)
            close(s.tcpFd);
        s.tcpFd = -1;
        // Closing TCP ends the open connections as well as the listener, while UDP goes on
        // answering.
        for (int c : s.conns)
            close(c);
        s.conns.clear();
        s.tcpOpen = false;
        return true;
    }
    if (s.tcpFd >= 0)
        return true;
    std::string err;
    // s.port still holds the number chosen at start, so the listener returns on the port that UDP
    // uses.
    s.tcpFd = bindSocket(s, SOCK_STREAM, err);
    s.tcpOpen = s.tcpFd >= 0;
    return s.tcpOpen;
}

// Switches every fault off and restores version and strict mode from the configuration. Messages
// already held by a delay stay queued and still go out.
void resetFaults(Server &s)
{
    s.silent = s.drop = s.delay = s.stale = s.reply = s.wrongmaster = s.spoof = s.tcpclose = Fault{};
    s.version = s.conf.version;
    s.strict = s.conf.strict;
}

}  // namespace zovsim
