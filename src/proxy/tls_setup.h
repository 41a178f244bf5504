// TLS library set-up and construction of TLS contexts from certificate files.
#pragma once

#include <openssl/ssl.h>

#include <string>

struct cfg_cert_file;
struct front_arg;
struct frontend;
struct sslctx;

// Initialises the library; with ssl-engine set loads engines ("auto": all of them, else
// the named one as default). 0, or -1 when the engine cannot be set up (logged); start-up
// then ends with status 1.
int init_openssl(void);
// Warns when the run-time library differs from the one built against (patch level aside).
void openssl_check_version(void);

// Builds the context of one certificate file; fr/fa are the frontend and its configuration
// for a frontend's own certificate, none for a global one. None on failure (logged).
sslctx *make_ctx_fr(const cfg_cert_file *cf, frontend *fr, const front_arg *fa);
sslctx *make_ctx(const cfg_cert_file *cf);
struct quorvex_cfg;
// Everything of cfg, fa (none for a global certificate) and cf that make_ctx_fr builds into a
// context besides the certificate itself, as one comparable text: a reload rebuilds a
// context whose text changed.
std::string ctx_tls_settings(const quorvex_cfg *cfg, const front_arg *fa, const cfg_cert_file *cf);

// The option word for a protocol set (bits of TLS_PROTOS), without server preference.
long ssl_options_for_protos(int protos);

// Private key from a PEM file (caller frees), or none (logged).
EVP_PKEY *load_privatekey(SSL_CTX *ctx, const char *file);
// DH parameters from the PEM file: 0 when set, -1 when there are none or they are refused.
int init_dh(SSL_CTX *ctx, const char *cert);
// ECDHE on NIST P-256: 0.
int init_ecdh(SSL_CTX *ctx);
// Info callback of every context: marks renegotiation on the connection record.
void info_callback(const SSL *ssl, int where, int ret);
// Server side, before the first reply to a TLSv1.3 client is written: one session ticket
// (the library would send two with every handshake), made and sent ahead of the reply's
// records. A client that leaves right after its handshake, or gets no reply, costs no
// ticket, and one that only sends never has unread bytes that would make its close a
// reset. Nothing for TLSv1.2, whose ticket is part of the handshake.
void queue_session_ticket(SSL *ssl);

// The client's Finished was the last message of the completed handshake (TLSv1.3, or a
// resumed session before it): what the client sends next may already be there. In a full
// handshake before TLSv1.3 the server's Finished is last and the client still has to answer.
bool client_spoke_last(const SSL *ssl);
