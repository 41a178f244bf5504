// Frontends: bound listening sockets for every resolved address and the frontend's own
// TLS contexts with their SNI names.
#include "proxy/frontend.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "config/configuration.h"
#include "proxy/connection.h"
#include "proxy/sni.h"
#include "proxy/tls_log.h"
#include "proxy/tls_setup.h"
#include "util/check.h"

// The descriptor is closed only when above 0, so a record whose socket() failed (sock is -1) can
// be passed here too. name may still be null at that point, which free accepts.
void destroy_lsock(listen_sock *ls) {
    KAS_ASSERTX(ls != nullptr);
    KAS_ASSERTX(ls->magic == LISTEN_SOCK_MAGIC);
    if (ls->sock > 0) close(ls->sock);
    free(ls->name);
    ls->magic = 0;
    free(ls);
}

namespace {

// Clearing the vector after the loop leaves the caller no dangling pointers, so a later
// destroy_frontend on the same vector finds nothing to free twice.
void destroy_all(std::vector<listen_sock *> &socks) {
    for (listen_sock *ls : socks)
        destroy_lsock(ls);
    socks.clear();
}

// Logs "{tag}: strerror: key" for a failed socket step.
void step_failed(const char *tag, const front_arg *fa) {
    // errno is read first because the logging calls may change it. For the same reason callers run
    // this before destroy_all, whose close calls can overwrite it.
    int e = errno;
    TLS_ERRLOG("%s: %s: %s\n", tag, strerror(e), fa->key_text ? fa->key_text : "");
}

int set_int_opt(int fd, int level, int opt, int v) {
    return setsockopt(fd, level, opt, &v, sizeof v);
}

// Sets on every listener the options each accepted client needs (no delay, keep-alive and
// its idle time), which saves three system calls per connection. The idle time, or -1 when
// a socket refused one (then the clients get them one by one, with their own messages).
int pass_client_opts(const std::vector<listen_sock *> &socks, int keepalive) {
    // One refusal ends the loop with -1 for the whole frontend, even if earlier listeners took the
    // options, since the result describes all of them together. An empty list returns keepalive.
    for (const listen_sock *ls : socks) {
        if (set_int_opt(ls->sock, IPPROTO_TCP, TCP_NODELAY, 1) != 0 ||
            set_int_opt(ls->sock, SOL_SOCKET, SO_KEEPALIVE, 1) != 0 ||
            set_int_opt(ls->sock, IPPROTO_TCP, TCP_KEEPIDLE, keepalive) != 0)
            return -1;
    }
    return keepalive;
}

} // namespace

bool clients_inherit_opts(const frontend *fr) {
    // The stored idle time is compared with the current configuration, which may differ from the
    // one the listeners were set up with: built with 600 and now 300, the result is false. The >=
    // 0 test keeps the -1 marker from matching a configured -1.
    return fr != nullptr && CONFIG != nullptr && fr->client_keepalive >= 0 &&
           fr->client_keepalive == CONFIG->KEEPALIVE;
}

int frontend_listen_addrs(const front_arg *fa, const struct addrinfo *ai,
                          std::vector<listen_sock *> &socks) {
    int count = 0;
    for (const struct addrinfo *it = ai; it != nullptr; it = it->ai_next) {
        listen_sock *ls = (listen_sock *)calloc(1, sizeof *ls);
        KAS_ASSERTX(ls != nullptr);
        ls->magic = LISTEN_SOCK_MAGIC;
        ls->sock = -1;
        // The record joins socks before any step that can fail, so destroy_all also releases the
        // one being built.
        socks.push_back(ls);
        count++;

        // The chain stops at the first failing step and tag names it. The options come before bind
        // because address and port reuse and IPV6_V6ONLY affect whether bind succeeds: without
        // V6ONLY, an IPv6 wildcard socket could clash with the IPv4 one on the same port.
        const char *tag = nullptr;
        ls->sock = socket(it->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (ls->sock < 0)
            tag = "{socket: main}";
        else if (set_int_opt(ls->sock, SOL_SOCKET, SO_REUSEADDR, 1) < 0)
            tag = "{setsockopt-reuseaddr}";
        else if (set_int_opt(ls->sock, SOL_SOCKET, SO_REUSEPORT, 1) < 0)
            tag = "{setsockopt-reuseport}";
        else if (setnonblocking(ls->sock) < 0)
            tag = "{listen sock: setnonblocking}";
        else if (it->ai_family == AF_INET6 &&
                 set_int_opt(ls->sock, IPPROTO_IPV6, IPV6_V6ONLY, 1) < 0)
            tag = "{setsockopt-ipv6only}";
        else if (CONFIG->RECV_BUFSIZE > 0 &&
                 set_int_opt(ls->sock, SOL_SOCKET, SO_RCVBUF, CONFIG->RECV_BUFSIZE) < 0)
            tag = "{setsockopt-rcvbuf}";
        else if (CONFIG->SEND_BUFSIZE > 0 &&
                 set_int_opt(ls->sock, SOL_SOCKET, SO_SNDBUF, CONFIG->SEND_BUFSIZE) < 0)
            tag = "{setsockopt-sndbuf}";
        else if (bind(ls->sock, it->ai_addr, it->ai_addrlen) < 0)
            tag = "{bind-socket}";
        else if (set_int_opt(ls->sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1) < 0)
            tag = "{setsockopt-defer_accept}";
        else if (listen(ls->sock, CONFIG->BACKLOG) < 0)
            tag = "{listen-socket}";
        // A single failing address gives up the whole list, including records that were in socks
        // before this call.
        if (tag != nullptr) {
            step_failed(tag, fa);
            destroy_all(socks);
            return -1;
        }

        // The copy is capped at the size of addr. An IPv4 address fills 16 bytes and the rest
        // stays zero from calloc.
        size_t alen = it->ai_addrlen < sizeof ls->addr ? it->ai_addrlen : sizeof ls->addr;
        memcpy(&ls->addr, it->ai_addr, alen);
        char host[INET6_ADDRSTRLEN], port[8];
        int r = getnameinfo(it->ai_addr, it->ai_addrlen, host, sizeof host, port, sizeof port,
                            NI_NUMERICHOST | NI_NUMERICSERV);
        if (r != 0) {
            TLS_ERRLOG("{getnameinfo}: %s\n", fa->key_text ? fa->key_text : "");
            destroy_all(socks);
            return -1;
        }
        char buf[sizeof host + sizeof port + 4];
        snprintf(buf, sizeof buf, it->ai_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
        ls->name = strdup(buf);
        KAS_ASSERTX(ls->name != nullptr);
        TLS_INFOLOG("{core} Listening on %s\n", ls->name);
    }
    return count;
}

int frontend_listen(const front_arg *fa, std::vector<listen_sock *> &socks) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // AF_UNSPEC can yield both IPv4 and IPv6 addresses, each getting its own socket. AI_PASSIVE
    // turns a null host into the wildcard address, and AI_ADDRCONFIG leaves out families the
    // machine has no address for.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    int r = getaddrinfo(fa->host, fa->port, &hints, &ai);
    if (r != 0) {
        TLS_ERRLOG("{getaddrinfo-listen}: %s: %s\n", fa->key_text ? fa->key_text : "",
                   gai_strerror(r));
        return -1;
    }
    int n = frontend_listen_addrs(fa, ai, socks);
    // The records hold their own copies of the addresses, so the list can go whether binding
    // worked or not.
    freeaddrinfo(ai);
    return n;
}

// Also used by create_frontend on a partly built frontend, so the tables may still be null here.
void destroy_frontend(frontend *fr) {
    KAS_ASSERTX(fr != nullptr);
    KAS_ASSERTX(fr->magic == FRONTEND_MAGIC);
    for (listen_sock *ls : fr->socks)
        destroy_lsock(ls);
    fr->socks.clear();
    if (fr->ssl_ctxs != nullptr) {
        // Each context leaves the table before it is freed, and taking the front entry until none
        // is left avoids iterating over a list that remove changes.
        while (!fr->ssl_ctxs->empty()) {
            sslctx *sc = fr->ssl_ctxs->entries.front();
            fr->ssl_ctxs->remove(sc);
            sctx_free(sc, &fr->sni_names);
        }
        delete fr->ssl_ctxs;
        fr->ssl_ctxs = nullptr;
    }
    // sctx_free was given the name table for every context, so no name may remain; one left over
    // would refer to a freed context.
    KAS_ASSERTX(fr->sni_names == nullptr || fr->sni_names->size() == 0);
    delete fr->sni_names;
    fr->sni_names = nullptr;
    // default_ctx is one of the contexts released above, not a separate allocation, so it is only
    // reset.
    fr->default_ctx = nullptr;
    free(fr->key_text);
    fr->magic = 0;
    delete fr;
}

frontend *create_frontend(const front_arg *fa) {
    KAS_ASSERTX(fa != nullptr);
    KAS_ASSERTX(fa->magic == FRONT_ARG_MAGIC);
    // The empty parentheses zero the members that have no initialiser; destroy_frontend relies on
    // null tables when an early step fails.
    frontend *fr = new (std::nothrow) frontend();
    KAS_ASSERTX(fr != nullptr);
    fr->magic = FRONTEND_MAGIC;
    fr->key_text = strdup(fa->key_text ? fa->key_text : "");
    KAS_ASSERTX(fr->key_text != nullptr);
    fr->match_global_certs = fa->match_global_certs;
    fr->sni_nomatch_abort = fa->sni_nomatch_abort;

    if (frontend_listen(fa, fr->socks) < 0) {
        destroy_frontend(fr);
        return nullptr;
    }
    // Runs only once every listener is open. A -1 here is not a failure: clients then get their
    // options individually.
    fr->client_keepalive = pass_client_opts(fr->socks, CONFIG->KEEPALIVE);
    size_t i = 0, n = fa->certs.size();
    for (cfg_cert_file *cf : fa->certs) {
        sslctx *sc = make_ctx_fr(cf, fr, fa);
        if (sc == nullptr) {
            // The sockets are already listening by now, so a certificate that cannot be loaded
            // closes them again along with the contexts added so far.
            destroy_frontend(fr);
            return nullptr;
        }
        if (fr->ssl_ctxs == nullptr) fr->ssl_ctxs = new sslctx_table();
        fr->ssl_ctxs->add(sc);
        insert_sni_names(sc, &fr->sni_names);
        // i reaches n only on the last certificate: with three, the third becomes the default.
        // Without certificates the loop never runs and default_ctx stays null.
        if (++i == n) fr->default_ctx = sc;
    }
    return fr;
}
