// A BIO for the write side of a connection's TLS object. Outside a gathering burst every
// write goes to the socket as it comes, exactly as the library's socket BIO does it (the
// handshake, alerts, block pages). During a burst the records are copied into one buffer
// and sent together when it is full or the burst ends; what the socket does not take waits
// in the buffer, in order, before anything written later.
#include "proxy/tls_out.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/bio.h>

namespace {

struct tls_out {
    int fd;
    bool gathering;
    char *buf;  // TLS_OUT_GATHER_LEN bytes once a burst needed it
    size_t off; // first byte not yet sent
    size_t len; // end of the gathered bytes
};

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// 1 everything gathered is out, 0 the socket is full, -1 failed (errno).
int send_gathered(tls_out *o) {
    while (o->off < o->len) {
        ssize_t n = send(o->fd, o->buf + o->off, o->len - o->off, MSG_NOSIGNAL);
        if (n > 0) {
            o->off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) return 0;
        return -1;
    }
    o->off = o->len = 0;
    return 1;
}

int out_write(BIO *b, const char *data, int dlen) {
    tls_out *o = static_cast<tls_out *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (dlen <= 0) return 0;
    const size_t n = static_cast<size_t>(dlen);
    // Earlier bytes leave first; if they cannot, neither can these.
    if (o->len > o->off && (!o->gathering || TLS_OUT_GATHER_LEN - o->len < n)) {
        int r = send_gathered(o);
        if (r < 0) return -1;
        if (r == 0 && o->off > 0) {
            memmove(o->buf, o->buf + o->off, o->len - o->off);
            o->len -= o->off;
            o->off = 0;
        }
        if (r == 0 && (!o->gathering || TLS_OUT_GATHER_LEN - o->len < n)) {
            BIO_set_retry_write(b);
            return -1;
        }
    }
    if (o->gathering && n <= TLS_OUT_GATHER_LEN) {
        if (o->buf == nullptr) {
            o->buf = static_cast<char *>(malloc(TLS_OUT_GATHER_LEN));
            if (o->buf == nullptr) o->gathering = false; // send it as it comes then
        }
        if (o->buf != nullptr) {
            memcpy(o->buf + o->len, data, n);
            o->len += n;
            return dlen;
        }
    }
    for (;;) {
        ssize_t s = send(o->fd, data, n, MSG_NOSIGNAL);
        if (s >= 0) return static_cast<int>(s);
        if (errno == EINTR) continue;
        if (would_block(errno)) BIO_set_retry_write(b);
        return -1;
    }
}

long out_ctrl(BIO *b, int cmd, long num, void *ptr) {
    (void)num;
    tls_out *o = static_cast<tls_out *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH: {
        // Within a burst the flush is the burst's end.
        if (o->gathering) return 1;
        BIO_clear_retry_flags(b);
        int r = send_gathered(o);
        if (r == 0) BIO_set_retry_write(b);
        return r;
    }
    case BIO_CTRL_WPENDING:
        return static_cast<long>(o->len - o->off);
    case BIO_C_GET_FD:
        if (ptr != nullptr) *static_cast<int *>(ptr) = o->fd;
        return o->fd;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE; // the connection closes its sockets itself
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int out_create(BIO *b) {
    BIO_set_init(b, 0);
    BIO_set_data(b, nullptr);
    return 1;
}

int out_destroy(BIO *b) {
    tls_out *o = static_cast<tls_out *>(BIO_get_data(b));
    if (o != nullptr) {
        free(o->buf);
        free(o);
    }
    BIO_set_data(b, nullptr);
    return 1;
}

int out_type = 0;

BIO_METHOD *out_method() {
    static BIO_METHOD *m = nullptr;
    if (m != nullptr) return m;
    int type = BIO_get_new_index();
    if (type == -1) return nullptr;
    out_type = type | BIO_TYPE_SOURCE_SINK;
    m = BIO_meth_new(out_type, "quorvex tls out");
    if (m == nullptr) return nullptr;
    BIO_meth_set_write(m, out_write);
    BIO_meth_set_ctrl(m, out_ctrl);
    BIO_meth_set_create(m, out_create);
    BIO_meth_set_destroy(m, out_destroy);
    return m;
}

tls_out *out_of(const SSL *ssl) {
    if (ssl == nullptr) return nullptr;
    BIO *b = SSL_get_wbio(ssl);
    if (b == nullptr || out_type == 0 || BIO_method_type(b) != out_type) return nullptr;
    return static_cast<tls_out *>(BIO_get_data(b));
}

} // namespace

bool tls_out_attach(SSL *ssl, int fd) {
    BIO_METHOD *m = out_method();
    if (m == nullptr) return false;
    tls_out *o = static_cast<tls_out *>(calloc(1, sizeof(tls_out)));
    if (o == nullptr) return false;
    BIO *b = BIO_new(m);
    if (b == nullptr) {
        free(o);
        return false;
    }
    o->fd = fd;
    BIO_set_data(b, o);
    BIO_set_init(b, 1);
    SSL_set0_wbio(ssl, b);
    return true;
}

void tls_out_gather(SSL *ssl) {
    tls_out *o = out_of(ssl);
    if (o != nullptr) o->gathering = true;
}

int tls_out_flush(SSL *ssl) {
    tls_out *o = out_of(ssl);
    if (o == nullptr) return 1;
    o->gathering = false;
    return send_gathered(o);
}

bool tls_out_pending(const SSL *ssl) {
    const tls_out *o = out_of(ssl);
    return o != nullptr && o->len > o->off;
}

void tls_out_release(SSL *ssl) {
    tls_out *o = out_of(ssl);
    if (o == nullptr || o->len > o->off || o->gathering) return;
    free(o->buf);
    o->buf = nullptr;
    o->off = o->len = 0;
}
