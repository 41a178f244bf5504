// What the backend receives before the client's data: PROXY v1/v2 headers, the address
// octet, or the client's own (checked) PROXY line.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "proxy/alpn.h"
#include "proxy/backend.h"
#include "util/check.h"
#include "waf/cc_ddos.h"
#include "proxy/connection.h"
#include "config/configuration.h"
#include "proxy/tls_log.h"

namespace {

// PROXY protocol version 2: the fixed header, the address blocks and the TLV types sent.
const unsigned char pp2_signature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                         0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr size_t PP2_HEADER_LEN = 16;             // signature, version and command, family, length
constexpr unsigned char PP2_VERSION_PROXY = 0x21; // version 2, command PROXY
constexpr unsigned char PP2_TCP_OVER_IPV4 = 0x11;
constexpr unsigned char PP2_TCP_OVER_IPV6 = 0x21;
constexpr size_t PP2_IPV4_BLOCK_LEN = 12; // source and destination address, then the ports
// Two 16-byte addresses and two 2-byte ports make 36; the IPv4 figure is 4 + 4 + 2 + 2.
constexpr size_t PP2_IPV6_BLOCK_LEN = 36;
constexpr uint8_t PP2_TYPE_ALPN = 0x01;
constexpr uint8_t PP2_TYPE_SSL = 0x20;
constexpr uint8_t PP2_CLIENT_SSL = 0x01; // client connected over TLS
constexpr uint8_t PP2_SUBTYPE_SSL_VERSION = 0x21;
constexpr uint8_t PP2_SUBTYPE_SSL_CIPHER = 0x23;

// Writes the address block at a: source and destination address (alen bytes each), then the
// source and destination port as they are (network order). Returns its length.
size_t pp2_addresses(unsigned char *a, const void *src, const void *dst, size_t alen,
                     const void *src_port, const void *dst_port) {
    // With alen 4 the destination starts at 4, the ports at 8 and 10, and the result is 12; with
    // alen 16 it is 36.
    memcpy(a, src, alen);
    memcpy(a + alen, dst, alen);
    memcpy(a + 2 * alen, src_port, 2);
    memcpy(a + 2 * alen + 2, dst_port, 2);
    return 2 * alen + 4;
}

} // namespace

// Writes one type byte, a two-byte big-endian length and the value, and returns the bytes written.
// A len of -1 means val is a C string to be measured. When the value is over 65535 bytes or does
// not fit in room, nothing is written and 0 is returned, so a caller can add the result to its
// offset either way. "TLSv1.3" has 7 bytes, so the length field is 00 07 and the result 10.
int proxy_tlv_append(char *dst, ssize_t room, uint8_t type, const char *val, ssize_t len) {
    if (len == -1) len = (ssize_t)strlen(val);
    if (len < 0 || len > 0xffff || room < len + 3) return 0;
    dst[0] = (char)type;
    dst[1] = (char)((len >> 8) & 0xff);
    dst[2] = (char)(len & 0xff);
    memcpy(dst + 3, val, (size_t)len);
    return (int)(len + 3);
}

// Formats the text header and returns its length without the terminating NUL. Both addresses are
// converted with the same slen and the wording follows the family of local, so client must be of
// that family too. The numeric flags keep getnameinfo from doing any name lookup.
size_t build_proxy_v1(char *out, size_t room, const struct sockaddr *client,
                      const struct sockaddr *local, socklen_t slen) {
    char src_addr[47], dst_addr[47], src_port[8], dst_port[8];
    int r = getnameinfo(local, slen, dst_addr, sizeof dst_addr, dst_port, sizeof dst_port,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    KAS_ASSERTX(r == 0);
    r = getnameinfo(client, slen, src_addr, sizeof src_addr, src_port, sizeof src_port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
    KAS_ASSERTX(r == 0);
    const char *fmt = nullptr;
    if (local->sa_family == AF_INET)
        fmt = "PROXY TCP4 %s %s %s %s\r\n";
    else if (local->sa_family == AF_INET6)
        fmt = "PROXY TCP6 %s %s %s %s\r\n";
    else
        KAS_WRONG_TURN("PROXY v1: unexpected address family");
    int n = snprintf(out, room, fmt, src_addr, dst_addr, src_port, dst_port);
    // snprintf returns the length it needed, so n below room proves that nothing was cut off. room
    // therefore has to include one byte for the NUL.
    KAS_ASSERTX(n > 0 && (size_t)n < room);
    return (size_t)n;
}

// Builds the binary header front to back: signature, command, family, address block, then the
// optional TLVs. The two length fields are filled in afterwards, when the sizes are known. client
// is read with the layout that the family of local selects, so both must match. Returns the total
// length.
size_t build_proxy_v2(char *out, size_t room, const struct sockaddr *client,
                      const struct sockaddr *local, const unsigned char *alpn, unsigned alpn_len,
                      int with_tlv, const char *tls_version, const char *cipher) {
    static_assert(sizeof pp2_signature == 12);
    // This covers the smaller IPv4 case only; the IPv6 branch asserts its own larger need.
    KAS_ASSERTX(room >= PP2_HEADER_LEN + PP2_IPV4_BLOCK_LEN);
    unsigned char *p = (unsigned char *)out;
    memcpy(p, pp2_signature, sizeof pp2_signature);
    p[12] = PP2_VERSION_PROXY;
    unsigned char *a = p + PP2_HEADER_LEN; // the address block
    size_t len;
    if (local->sa_family == AF_INET) {
        const struct sockaddr_in *s4 = (const struct sockaddr_in *)client;
        const struct sockaddr_in *d4 = (const struct sockaddr_in *)local;
        p[13] = PP2_TCP_OVER_IPV4;
        len = PP2_HEADER_LEN +
              pp2_addresses(a, &s4->sin_addr, &d4->sin_addr, 4, &s4->sin_port, &d4->sin_port);
    } else if (local->sa_family == AF_INET6) {
        KAS_ASSERTX(room >= PP2_HEADER_LEN + PP2_IPV6_BLOCK_LEN);
        const struct sockaddr_in6 *s6 = (const struct sockaddr_in6 *)client;
        const struct sockaddr_in6 *d6 = (const struct sockaddr_in6 *)local;
        p[13] = PP2_TCP_OVER_IPV6;
        len = PP2_HEADER_LEN +
              pp2_addresses(a, &s6->sin6_addr, &d6->sin6_addr, 16, &s6->sin6_port, &d6->sin6_port);
    } else {
        KAS_WRONG_TURN("PROXY v2: unexpected address family");
        return 0;
    }

    if (alpn != nullptr && alpn_len > 0) {
        int n = proxy_tlv_append(out + len, (ssize_t)(room - len), PP2_TYPE_ALPN,
                                 (const char *)alpn, (ssize_t)alpn_len);
        // An ALPN value that does not fit stops the process here, unlike the TLS sub-fields
        // further down, which are simply left out.
        KAS_ASSERTX(n > 0);
        len += (size_t)n;
    }
    if (with_tlv) {
        KAS_ASSERTX(tls_version != nullptr && cipher != nullptr);
        KAS_ASSERTX(room >= len + 8);
        // Start of the TLS TLV, kept so that its length can be written once the nested fields are
        // in place.
        size_t tlv = len;
        p[len++] = PP2_TYPE_SSL;
        len += 2; // length, written below
        p[len++] = PP2_CLIENT_SSL;
        p[len++] = 0x01; // verify: no client certificate verified
        p[len++] = 0x00;
        p[len++] = 0x00;
        p[len++] = 0x00;
        // The version and cipher are TLVs nested inside the TLS one. If one does not fit, the
        // append returns 0 and len stays correct without it.
        len += (size_t)proxy_tlv_append(out + len, (ssize_t)(room - len), PP2_SUBTYPE_SSL_VERSION,
                                        tls_version, -1);
        len += (size_t)proxy_tlv_append(out + len, (ssize_t)(room - len), PP2_SUBTYPE_SSL_CIPHER,
                                        cipher, -1);
        // The TLV's own type and length bytes do not count. With "TLSv1.3" (10 bytes as a TLV) and
        // "TLS_AES_128_GCM_SHA256" (25), the value is 5 + 10 + 25 = 40.
        size_t tlv_len = len - tlv - 3;
        p[tlv + 1] = (unsigned char)((tlv_len >> 8) & 0xff);
        p[tlv + 2] = (unsigned char)(tlv_len & 0xff);
    }
    // The header's length field counts what follows the 16 fixed bytes, TLVs included. A plain
    // IPv4 header has 12 there, written as 00 0c.
    size_t body = len - PP2_HEADER_LEN;
    p[14] = (unsigned char)((body >> 8) & 0xff);
    p[15] = (unsigned char)(body & 0xff);
    return len;
}

// Writes one family byte followed by the raw address: 5 bytes for IPv4, 17 for IPv6, with no port.
// Room for 17 is required in both cases. The family byte is the platform's AF_ constant, 2 or 10
// on Linux, so the receiver must use the same numbering.
size_t build_ip_octet(char *out, size_t room, const struct sockaddr *client) {
    KAS_ASSERTX(room >= 17);
    if (client->sa_family == AF_INET) {
        out[0] = (char)AF_INET;
        memcpy(out + 1, &((const struct sockaddr_in *)client)->sin_addr, 4);
        return 5;
    }
    KAS_ASSERTX(client->sa_family == AF_INET6);
    out[0] = (char)AF_INET6;
    memcpy(out + 1, &((const struct sockaddr_in6 *)client)->sin6_addr, 16);
    return 17;
}

namespace {

void check_ps(const proxystate *ps) {
    KAS_ASSERTX(ps != nullptr);
    KAS_ASSERTX(ps->magic == PROXYSTATE_MAGIC);
}

} // namespace

// The header is built directly in the ring's write area and then counted in with the append. It
// has to be queued before any client data, because the backend expects it at the very start of the
// stream.
void write_proxy_v1(proxystate *ps, const struct sockaddr *local, socklen_t slen) {
    check_ps(ps);
    ringbuffer *rb = &ps->ring_ssl2clear;
    char *p = ringbuffer_write_ptr(rb);
    size_t n = build_proxy_v1(p, (size_t)rb->data_len, (const struct sockaddr *)&ps->remote_ip,
                              local, slen);
    ringbuffer_write_append(rb, (int)n);
}

// Queues the binary header in the same way as write_proxy_v1. ALPN, TLS version and cipher come
// from the connection's TLS session, so they are meaningful only after the handshake. Without
// PROXY_TLV, version and cipher stay null and build_proxy_v2 does not look at them.
void write_proxy_v2(proxystate *ps, const struct sockaddr *local) {
    check_ps(ps);
    ringbuffer *rb = &ps->ring_ssl2clear;
    const unsigned char *alpn = nullptr;
    unsigned alpn_len = 0;
    get_alpn(ps, &alpn, &alpn_len);
    const char *version = nullptr, *cipher = nullptr;
    int with_tlv = CONFIG->PROXY_TLV;
    if (with_tlv) {
        version = SSL_get_version(ps->ssl);
        cipher = SSL_get_cipher_name(ps->ssl);
    }
    char *p = ringbuffer_write_ptr(rb);
    size_t n = build_proxy_v2(p, (size_t)rb->data_len, (const struct sockaddr *)&ps->remote_ip,
                              local, alpn, alpn_len, with_tlv, version, cipher);
    ringbuffer_write_append(rb, (int)n);
}

void write_ip_octet(proxystate *ps) {
    check_ps(ps);
    ringbuffer *rb = &ps->ring_ssl2clear;
    char *p = ringbuffer_write_ptr(rb);
    size_t n = build_ip_octet(p, (size_t)rb->data_len, (const struct sockaddr *)&ps->remote_ip);
    ringbuffer_write_append(rb, (int)n);
}

// ---- the client's own PROXY line ----

enum proxy_line_state proxy_line_feed(char *buf, size_t *len, const char *in, size_t n,
                                      size_t *consumed) {
    // len carries over between calls, so a line may arrive in pieces. Copying stops right after
    // the newline, and consumed tells the caller how much of the input belonged to the line. buf
    // gets no NUL.
    size_t i = 0;
    enum proxy_line_state st = PROXY_LINE_MORE;
    while (*len < PROXY_LINE_MAX && i < n) {
        char c = in[i++];
        buf[(*len)++] = c;
        if (c == '\n') {
            st = PROXY_LINE_DONE;
            break;
        }
    }
    // The buffer filling up wins over a newline in its last byte: 127 bytes at most.
    if (*len >= PROXY_LINE_MAX) st = PROXY_LINE_TOO_LONG;
    if (consumed != nullptr) *consumed = i;
    return st;
}

namespace {

// A token of s up to the next blank, at most max bytes, into out (NUL-terminated).
bool token(const char *s, size_t len, size_t *i, char *out, size_t max) {
    // The cursor stops on the delimiter, which the caller has to match itself. Two blanks in a row
    // give an empty token and fail. out needs max + 1 bytes for the NUL.
    size_t start = *i;
    while (*i < len && s[*i] != ' ' && s[*i] != '\r' && s[*i] != '\n')
        (*i)++;
    size_t n = *i - start;
    if (n == 0 || n > max) return false;
    memcpy(out, s + start, n);
    out[n] = '\0';
    return true;
}

// Accepts only the plain decimal form: "0" and "443" pass, while "080", "+80" and "65536" fail.
// Five digits at most keep v below 100000, so it cannot overflow.
bool port_value(const char *t, unsigned *out) {
    size_t n = strlen(t);
    if (n == 0 || n > 5 || (n > 1 && t[0] == '0')) return false;
    unsigned v = 0;
    for (size_t k = 0; k < n; k++) {
        if (t[k] < '0' || t[k] > '9') return false;
        v = v * 10 + (unsigned)(t[k] - '0');
    }
    if (v > 65535) return false;
    *out = v;
    return true;
}

// The cursor moves only on a match, so after a failure the caller can try another word at the same
// place.
bool expect(const char *s, size_t len, size_t *i, const char *lit) {
    size_t n = strlen(lit);
    if (len - *i < n || memcmp(s + *i, lit, n) != 0) return false;
    *i += n;
    return true;
}

} // namespace

// Returns 0 for a well-formed line and -1 otherwise, leaving src untouched on -1. The destination
// address and port are validated too, but only the source is handed back. src may be null when
// just the check is wanted.
int proxy_line_check(const char *line, size_t len, struct sockaddr_storage *src) {
    if (line == nullptr || len < 8 || len >= PROXY_LINE_MAX) return -1;
    if (line[len - 2] != '\r' || line[len - 1] != '\n') return -1;
    // The address and port parsers below work on C strings, where an embedded NUL would hide the
    // bytes behind it.
    if (memchr(line, '\0', len) != nullptr) return -1;
    // Only the last byte may be a line end; the CR before it is part of the CRLF.
    if (memchr(line, '\n', len - 1) != nullptr || memchr(line, '\r', len - 2) != nullptr) return -1;
    size_t i = 0;
    if (!expect(line, len, &i, "PROXY ")) return -1;
    // With UNKNOWN, whatever follows a blank is ignored, and AF_UNSPEC tells the caller that there
    // is no address. The word must end there: "UNKNOWNX" is refused.
    if (expect(line, len, &i, "UNKNOWN")) {
        if (i != len - 2 && line[i] != ' ') return -1;
        if (src != nullptr) {
            memset(src, 0, sizeof *src);
            src->ss_family = AF_UNSPEC;
        }
        return 0;
    }
    int family;
    if (expect(line, len, &i, "TCP4 "))
        family = AF_INET;
    else if (expect(line, len, &i, "TCP6 "))
        family = AF_INET6;
    else
        return -1;

    char a[INET6_ADDRSTRLEN + 1], b[INET6_ADDRSTRLEN + 1], sp[8], dp[8];
    unsigned char abin[16], bbin[16];
    unsigned sport, dport;
    // Exactly one blank separates the fields, and the last port must end right at the CR, so a
    // trailing blank or an extra field fails.
    if (!token(line, len, &i, a, INET6_ADDRSTRLEN) || !expect(line, len, &i, " ") ||
        !token(line, len, &i, b, INET6_ADDRSTRLEN) || !expect(line, len, &i, " ") ||
        !token(line, len, &i, sp, 5) || !expect(line, len, &i, " ") ||
        !token(line, len, &i, dp, 5) || i != len - 2)
        return -1;
    // Parsing with the announced family also refuses a dotted IPv4 address on a TCP6 line.
    if (inet_pton(family, a, abin) != 1 || inet_pton(family, b, bbin) != 1) return -1;
    if (!port_value(sp, &sport) || !port_value(dp, &dport)) return -1;
    if (src != nullptr) {
        memset(src, 0, sizeof *src);
        if (family == AF_INET) {
            struct sockaddr_in *s4 = (struct sockaddr_in *)src;
            s4->sin_family = AF_INET;
            memcpy(&s4->sin_addr, abin, 4);
            s4->sin_port = htons((uint16_t)sport);
        } else {
            struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)src;
            s6->sin6_family = AF_INET6;
            memcpy(&s6->sin6_addr, abin, 16);
            s6->sin6_port = htons((uint16_t)sport);
        }
    }
    return 0;
}

// Read callback for the phase before TLS. It may run several times for one line: the bytes so far
// and their count live in ps, and each run goes on from there. A complete, valid line is queued
// for the backend and the handshake starts; a bad one ends the connection.
void client_proxy_proxy(struct ev_loop *loop, ev_io *w, int revents) {
    (void)loop;
    (void)revents;
    proxystate *ps = (proxystate *)w->data;
    check_ps(ps);
    if (ps->tcp_proxy_line == nullptr) {
        // Allocated on the first call and kept until the line is complete. It must hold
        // PROXY_LINE_MAX bytes, the most that proxy_line_feed stores.
        ps->tcp_proxy_line = (char *)malloc(PROXYSTATE_PROXY_LINE);
        if (ps->tcp_proxy_line == nullptr) {
            CONN_ERR(ps, "{client} No memory for the PROXY line\n");
            shutdown_proxy(ps, SHUTDOWN_HARD);
            return;
        }
    }
    // The line is plain text ahead of the TLS stream, so it is read from the BIO below the SSL
    // object and not with SSL_read.
    BIO *b = SSL_get_rbio(ps->ssl);
    enum proxy_line_state st = PROXY_LINE_MORE;
    // One byte at a time: what follows the line is the client's TLS hello and must stay
    // in the socket for the handshake. Bounded by the line buffer.
    while (st == PROXY_LINE_MORE) {
        char c;
        // Both an empty socket and a closed or failed one end the loop here with st still
        // PROXY_LINE_MORE; BIO_should_retry tells them apart below.
        if (BIO_read(b, &c, 1) != 1) break;
        st = proxy_line_feed(ps->tcp_proxy_line, &ps->tcp_proxy_line_len, &c, 1, nullptr);
    }
    if (st == PROXY_LINE_TOO_LONG) {
        CONN_INFO(ps, "{client} Unexpectedly long PROXY line. Malformed req?");
        shutdown_proxy(ps, SHUTDOWN_SSL);
        return;
    }
    if (st == PROXY_LINE_DONE) {
        struct sockaddr_storage src;
        if (proxy_line_check(ps->tcp_proxy_line, ps->tcp_proxy_line_len, &src) != 0) {
            CONN_INFO(ps, "{client} Malformed PROXY line");
            shutdown_proxy(ps, SHUTDOWN_SSL);
            return;
        }
        ringbuffer *rb = &ps->ring_ssl2clear;
        if (ringbuffer_is_full(rb) || (size_t)rb->data_len < ps->tcp_proxy_line_len) {
            CONN_INFO(ps, "{client} Error writing PROXY line");
            shutdown_proxy(ps, SHUTDOWN_SSL);
            return;
        }
        // The backend gets the client's line byte for byte, CRLF included, and ahead of anything
        // the client sends over TLS.
        memcpy(ringbuffer_write_ptr(rb), ps->tcp_proxy_line, ps->tcp_proxy_line_len);
        ringbuffer_write_append(rb, (int)ps->tcp_proxy_line_len);
        free(ps->tcp_proxy_line);
        ps->tcp_proxy_line = nullptr;
        // An UNKNOWN line names no client, so the connecting peer stays as the remote address and
        // no second ban check is made.
        if (src.ss_family != AF_UNSPEC) {
            proxystate_set_remote(ps, &src);
            // The accept-time ban check saw the load balancer; now the real client is known.
            if (if_block_connect(&src) > 0) {
                conn_set_end(ps, CONN_END_BLOCKED);
                shutdown_proxy(ps, SHUTDOWN_HARD);
                return;
            }
        }
        // The client speaks first in TLS, so the handshake begins by waiting for input.
        start_handshake(ps, SSL_ERROR_WANT_READ);
        return;
    }
    // No complete line yet: wait for more when the socket says so, else give up.
    if (BIO_should_retry(b)) return;
    CONN_INFO(ps, "{client} Unexpected error reading PROXY line");
    shutdown_proxy(ps, SHUTDOWN_SSL);
}
