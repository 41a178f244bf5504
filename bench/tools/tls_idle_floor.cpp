// The TLS library's own memory per idle server connection on this machine: N server
// connections (P-256 certificate, set up as the daemon sets up its own: one TLSv1.3 ticket,
// the server session cache, read-ahead) each shake hands with a client over memory BIOs,
// carry one small request and response, then sit idle as the daemon keeps them: record
// buffers given back (SSL_free_buffers), a socket BIO, the client gone. Every allocation of
// the library is counted through CRYPTO_set_mem_functions, so the figures are the library's
// live blocks and bytes, and the allocator's view of them (mallinfo2), per connection.
//
// usage: [BLOCKS=1] bench_tls_idle_floor [N (1000)]   (BLOCKS: the sizes of one connection's
//                                                       blocks too)
// Prints one line per protocol version and variant (the daemon's settings, then each knob
// the library documents that might keep less: no session cache, no tickets; and the other
// cipher family a client may choose).
#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tls_self_signed.h"

namespace {

long live_blocks = 0;
long live_bytes = 0; // usable bytes of the blocks (what the allocator hands out)
// While set, the blocks made and still live, by address (their usable sizes).
std::map<void *, size_t> *tracked = nullptr;

void *count_malloc(size_t n, const char *, int) {
    void *p = malloc(n);
    if (p != nullptr) {
        live_blocks++;
        live_bytes += long(malloc_usable_size(p));
        if (tracked != nullptr) (*tracked)[p] = malloc_usable_size(p);
    }
    return p;
}

void count_free(void *p, const char *, int) {
    if (p == nullptr) return;
    live_blocks--;
    live_bytes -= long(malloc_usable_size(p));
    if (tracked != nullptr) tracked->erase(p);
    free(p);
}

void *count_realloc(void *p, size_t n, const char *f, int l) {
    if (p == nullptr) return count_malloc(n, f, l);
    if (n == 0) {
        count_free(p, f, l);
        return nullptr;
    }
    const long before = long(malloc_usable_size(p));
    void *q = realloc(p, n);
    if (q != nullptr) {
        live_bytes += long(malloc_usable_size(q)) - before;
        if (tracked != nullptr) {
            tracked->erase(p);
            (*tracked)[q] = malloc_usable_size(q);
        }
    }
    return q;
}

struct variant {
    const char *name;
    bool cache;   // server session cache (the library's default)
    bool tickets; // session tickets
    bool chacha;  // ChaCha20-Poly1305 instead of the default AES-GCM suite
};

// Moves what one end wrote to the other end's read BIO.
void shuttle(BIO *from, BIO *to) {
    char buf[16384];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0)
        BIO_write(to, buf, n);
}

struct conn {
    SSL *s;
    SSL *c;
    BIO *s_in, *s_out, *c_in, *c_out;
};

// Both ends' handshakes to completion. The error of a call is read right after it: moving
// bytes into a BIO clears the retry state it reports.
bool pump(conn &k) {
    for (int round = 0; round < 64; round++) {
        const int rc = SSL_do_handshake(k.c);
        const int ec = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(k.c, rc);
        shuttle(k.c_out, k.s_in);
        const int rs = SSL_do_handshake(k.s);
        const int es = rs == 1 ? SSL_ERROR_NONE : SSL_get_error(k.s, rs);
        shuttle(k.s_out, k.c_in);
        if (rc == 1 && rs == 1) return true;
        if ((ec != SSL_ERROR_NONE && ec != SSL_ERROR_WANT_READ) ||
            (es != SSL_ERROR_NONE && es != SSL_ERROR_WANT_READ))
            return false;
    }
    return false;
}

// One server connection taken to the idle state; the client end is freed.
SSL *idle_server(SSL_CTX *sctx, SSL_CTX *cctx, int devnull) {
    conn k{SSL_new(sctx),        SSL_new(cctx),        BIO_new(BIO_s_mem()),
           BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
    SSL_set_mode(k.s, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_read_ahead(k.s, 1);
    SSL_set_default_read_buffer_len(k.s, 65536);
    // An empty read BIO asks to retry (the default would be end of stream).
    BIO_set_mem_eof_return(k.s_in, -1);
    BIO_set_mem_eof_return(k.c_in, -1);
    SSL_set_bio(k.s, k.s_in, k.s_out);
    SSL_set_bio(k.c, k.c_in, k.c_out);
    SSL_set_accept_state(k.s);
    SSL_set_connect_state(k.c);
    bool ok = pump(k);
    char buf[4096];
    if (ok) {
        static const char req[] = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
        ok = SSL_write(k.c, req, sizeof req - 1) > 0;
        shuttle(k.c_out, k.s_in);
        ok = ok && SSL_read(k.s, buf, sizeof buf) > 0;
        static const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
        ok = ok && SSL_write(k.s, resp, sizeof resp - 1) > 0;
        shuttle(k.s_out, k.c_in);
        ok = ok && SSL_read(k.c, buf, sizeof buf) > 0;
        (void)SSL_read(k.c, buf, sizeof buf); // tickets, if any
        ERR_clear_error();
    }
    SSL_free(k.c);
    if (!ok) {
        SSL_free(k.s);
        return nullptr;
    }
    // As the daemon keeps it: a socket BIO (no I/O happens here) and no record buffers.
    SSL_set_fd(k.s, devnull);
    SSL_free_buffers(k.s);
    return k.s;
}

void run(int version, const variant &v, EVP_PKEY *key, X509 *cert, int n, int devnull) {
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX *c : {sctx, cctx}) {
        SSL_CTX_set_min_proto_version(c, version);
        SSL_CTX_set_max_proto_version(c, version);
    }
    SSL_CTX_use_certificate(sctx, cert);
    SSL_CTX_use_PrivateKey(sctx, key);
    SSL_CTX_set_num_tickets(sctx, 1);
    SSL_CTX_set_session_cache_mode(sctx, v.cache ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (!v.tickets) SSL_CTX_set_options(sctx, SSL_OP_NO_TICKET);
    if (v.chacha) {
        SSL_CTX_set_ciphersuites(cctx, "TLS_CHACHA20_POLY1305_SHA256");
        SSL_CTX_set_cipher_list(cctx, "ECDHE-ECDSA-CHACHA20-POLY1305");
    }
    // Warm-up: one-time tables of the library are not per-connection memory.
    for (int i = 0; i < 20; i++)
        SSL_free(idle_server(sctx, cctx, devnull));
    // The sizes of the blocks one more idle connection keeps, largest first.
    std::map<void *, size_t> mine;
    tracked = &mine;
    SSL *one = idle_server(sctx, cctx, devnull);
    tracked = nullptr;
    std::vector<size_t> sizes;
    for (auto &b : mine)
        sizes.push_back(b.second);
    std::sort(sizes.rbegin(), sizes.rend());
    std::string list;
    for (size_t z : sizes)
        list += " " + std::to_string(z);
    SSL_free(one);
    const long blocks0 = live_blocks, bytes0 = live_bytes;
    const size_t inuse0 = mallinfo2().uordblks;
    std::vector<SSL *> kept;
    for (int i = 0; i < n; i++) {
        SSL *s = idle_server(sctx, cctx, devnull);
        if (s == nullptr) {
            fprintf(stderr, "tls_idle_floor: handshake failed\n");
            exit(1);
        }
        kept.push_back(s);
    }
    const double blocks = double(live_blocks - blocks0) / n;
    const double bytes = double(live_bytes - bytes0) / n;
    const double inuse = double(mallinfo2().uordblks - inuse0) / n;
    printf("%-7s %-22s %7.1f blocks %8.0f B usable  %8.0f B in the allocator (%.2f KiB)\n",
           version == TLS1_3_VERSION ? "TLS1.3" : "TLS1.2", v.name, blocks, bytes, inuse,
           inuse / 1024);
    if (getenv("BLOCKS")) printf("        blocks of one connection:%s\n", list.c_str());
    for (SSL *s : kept)
        SSL_free(s);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
}

} // namespace

int main(int argc, char **argv) {
    if (!CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free)) {
        fprintf(stderr, "tls_idle_floor: the library allocated before main\n");
        return 1;
    }
    const int n = argc > 1 ? atoi(argv[1]) : 1000;
    if (n <= 0 || n > 100000) {
        fprintf(stderr, "usage: bench_tls_idle_floor [N (1..100000)]\n");
        return 2;
    }
    const int devnull = open("/dev/null", 0);
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = tls_self_signed(key);
    const variant variants[] = {{"daemon settings", true, true, false},
                                {"no session cache", false, true, false},
                                {"no tickets", true, false, false},
                                {"ChaCha20-Poly1305", true, true, true}};
    printf("OpenSSL %s, per idle server connection (%d kept; client ends freed):\n",
           OpenSSL_version(OPENSSL_VERSION), n);
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION})
        for (const variant &v : variants)
            run(version, v, key, cert, n, devnull);
    X509_free(cert);
    EVP_PKEY_free(key);
    close(devnull);
    return 0;
}
