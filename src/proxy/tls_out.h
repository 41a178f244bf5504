// The write side of a connection's TLS object: records go straight to the socket, except
// while the relay gathers them (tls_out_gather), when several records leave in one send.
// One send per record costs the sender a system call and, on the peer's side, a wake-up for
// every 16 KiB; gathering a burst of records into one send saves most of both.
#pragma once

#include <openssl/ssl.h>

// Makes fd the destination of ssl's writes (reads are left as they are). false when the
// library could not make the BIO (nothing changed then).
bool tls_out_attach(SSL *ssl, int fd);
// Records written from now on are gathered (up to TLS_OUT_GATHER_LEN, then sent) until
// tls_out_flush.
void tls_out_gather(SSL *ssl);
// Ends gathering and sends what is gathered: 1 everything is out, 0 bytes still wait for
// the socket, -1 the send failed (errno).
int tls_out_flush(SSL *ssl);
// Gathered bytes the socket has not taken yet.
bool tls_out_pending(const SSL *ssl);
// Gives the gathering buffer back while nothing waits in it.
void tls_out_release(SSL *ssl);

// Room of the gathering buffer: eight full records with their headers and tags.
constexpr size_t TLS_OUT_GATHER_LEN = 8 * (16384 + 64);
