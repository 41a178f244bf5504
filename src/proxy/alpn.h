// Application-protocol negotiation with clients (ALPN, and NPN for older clients): offer
// exactly the configured protocols in the configured order, and decide after the handshake
// whether the outcome is acceptable.
#pragma once

#include <openssl/ssl.h>

#include <stdbool.h>

struct proxystate;

// ALPN selection callback (server preference). Sets alpn_tried.
int alpn_select_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen,
                   const unsigned char *in, unsigned int inlen, void *arg);
// NPN advertisement callback: hands the configured wire form to the library.
int npn_select_cb(SSL *ssl, const unsigned char **data, unsigned int *len, void *arg);
// The protocol chosen by ALPN, else by NPN; *len 0 when neither happened.
void get_alpn(const proxystate *ps, const unsigned char **out, unsigned *len);
// True when data/len is exactly one entry of the configured wire form.
bool is_protocol_matching(const unsigned char *data, unsigned len);
// True when the negotiated protocol is not acceptable and the connection must close.
bool is_alpn_shutdown_needed(proxystate *ps);
