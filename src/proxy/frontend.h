// Frontends: one configured listening endpoint turned into bound listening sockets and
// the TLS contexts of its own certificates.
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <vector>

struct front_arg;
struct sslctx;
struct sslctx_table;
struct sni_table;

#define FRONTEND_MAGIC 0x5b04e577u
#define LISTEN_SOCK_MAGIC 0xda96b2f6u

// One listening socket of a frontend.
struct listen_sock {
    unsigned magic; // LISTEN_SOCK_MAGIC
    int sock;       // descriptor; 0 or -1 when not open
    ev_io listener; // accept watcher, initialised and started by each worker; data = frontend
    struct sockaddr_storage addr; // the bound address (128 bytes)
    char *name;                   // numeric "host:port" or "[host]:port"
};

struct frontend {
    unsigned magic;         // FRONTEND_MAGIC
    int match_global_certs; // SNI lookups may fall back to the global names
    int sni_nomatch_abort;  // -1: the global SNI_NOMATCH_ABORT applies
    sni_table *sni_names;   // names of the frontend's own certificates; none while empty
    sslctx_table *ssl_ctxs; // the frontend's own contexts, by certificate file name
    sslctx *default_ctx;    // context of the last own certificate; none: use the global one
    char *key_text;         // copy of front_arg::key_text
    std::vector<listen_sock *> socks; // in resolver order
    // The keep-alive idle time every listener already hands its accepted clients, together
    // with TCP_NODELAY and SO_KEEPALIVE (the kernel copies them into each accepted socket);
    // -1 when a listener could not take them, so every client gets them one by one.
    int client_keepalive = -1;
};

// True when the frontend's listeners give accepted clients the socket options of the
// current configuration, so none has to be set per client.
bool clients_inherit_opts(const frontend *fr);

// Builds a frontend with its sockets and contexts; none on failure (logged, cleaned up).
frontend *create_frontend(const front_arg *fa);
// Resolves and binds fa's host and port; appends to socks. Number created, or -1 (then
// every record of socks has been closed and removed).
int frontend_listen(const front_arg *fa, std::vector<listen_sock *> &socks);
struct addrinfo;
// The binding part of frontend_listen for already resolved addresses (ai list, in order).
int frontend_listen_addrs(const front_arg *fa, const struct addrinfo *ai,
                          std::vector<listen_sock *> &socks);
// Closes the sockets and frees the frontend with its contexts.
void destroy_frontend(frontend *fr);
// Closes and frees one socket record.
void destroy_lsock(listen_sock *ls);
