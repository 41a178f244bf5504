// The reference-counted backend address and backend sockets.
#include "proxy/backend.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/configuration.h"
#include "proxy/connection.h"
#include "proxy/tls_log.h"
#include "util/check.h"
#include "util/sockaddr.h"

// Keeps the address that connections are opened to and creates sockets for it. backend_resolve
// turns the configuration into a new record, backend_install makes it the global backaddr, and
// backaddr_init does both for a host and port. Records are reference counted: backaddr holds one
// reference and backend_ref takes further ones, so a replaced record lives until its last holder
// calls backend_deref.
const struct sockaddr *Get_Sockaddr(const struct sockaddr *addr, socklen_t *len) {
    if (addr == nullptr) return nullptr;
    switch (addr->sa_family) {
    case AF_INET:
        *len = sizeof(struct sockaddr_in);
        return addr;
    case AF_INET6:
        *len = sizeof(struct sockaddr_in6);
        return addr;
    case AF_UNIX:
        *len = sizeof(struct sockaddr_un);
        return addr;
    default:
        return nullptr;
    }
}

backend *backend_create(const struct sockaddr *addr) {
    socklen_t len = 0;
    const struct sockaddr *sa = Get_Sockaddr(addr, &len);
    KAS_ASSERTX(sa != nullptr);
    backend *b = (backend *)calloc(1, sizeof *b);
    KAS_ASSERTX(b != nullptr);
    b->magic = BACKEND_MAGIC;
    b->backaddr = KSA_Malloc(sa, len);
    KAS_ASSERTX(b->backaddr != nullptr);
    // This first reference belongs to the caller, who must install the record or release it.
    b->ref = 1;
    return b;
}

backend *backend_ref(void) {
    KAS_ASSERTX(backaddr != nullptr);
    KAS_ASSERTX(backaddr->magic == BACKEND_MAGIC);
    KAS_ASSERTX(backaddr->ref != 0);
    backaddr->ref++;
    return backaddr;
}

void backend_deref(backend **bp) {
    KAS_ASSERTX(bp != nullptr);
    backend *b = *bp;
    KAS_ASSERTX(b != nullptr);
    KAS_ASSERTX(b->magic == BACKEND_MAGIC);
    KAS_ASSERTX(b->ref > 0);
    // The caller's pointer is cleared only when the last reference goes; while others remain it
    // still points to the record, though the caller no longer owns a share.
    if (--b->ref == 0) {
        free(b->backaddr);
        b->magic = 0;
        free(b);
        *bp = nullptr;
    }
}

namespace {

backend *resolve_uds(const char *path) {
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    int n = snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path);
    // snprintf returns the length it wanted to write, so a path that would be cut short, 108 bytes
    // or more on Linux, fails here instead of naming another socket.
    KAS_ASSERTX(n >= 0 && n < (int)sizeof sun.sun_path);
    return backend_create((const struct sockaddr *)&sun);
}

} // namespace

backend *backend_resolve(const quorvex_cfg *cfg) {
    // A UNIX path takes precedence over host and port.
    if (cfg->BACKEND_PATH != nullptr) return resolve_uds(cfg->BACKEND_PATH);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int r = getaddrinfo(cfg->BACKEND_HOST, cfg->BACKEND_PORT, &hints, &res);
    if (r != 0) {
        TLS_ERRLOG("{getaddrinfo-backend}: %s\n", gai_strerror(r));
        return nullptr;
    }
    // Only the families a backend record can hold; the first such result is used.
    const struct addrinfo *use = res;
    while (use != nullptr && use->ai_family != AF_INET && use->ai_family != AF_INET6)
        use = use->ai_next;
    if (use == nullptr) {
        freeaddrinfo(res);
        // The lookup itself succeeded, so r holds no error to print; EAI_FAMILY supplies a fitting
        // text.
        TLS_ERRLOG("{getaddrinfo-backend}: %s\n", gai_strerror(EAI_FAMILY));
        return nullptr;
    }
    backend *nb = backend_create(use->ai_addr);
    freeaddrinfo(res);
    return nb;
}

int backend_install(backend *nb) {
    KAS_ASSERTX(nb != nullptr && nb->magic == BACKEND_MAGIC);
    if (backaddr == nullptr) {
        // The reference moves from the caller to backaddr, so the count is not raised.
        backaddr = nb;
        return 1;
    }
    // For an equal address the current record stays, and nb is released. The assertion needs nb to
    // have carried its only reference, since backend_deref clears the pointer only then.
    if (KSA_Compare(backaddr->backaddr, nb->backaddr) == 0) {
        backend_deref(&nb);
        KAS_ASSERTX(nb == nullptr);
        return 0;
    }
    // Drops just the reference held by backaddr. If connections hold others, backaddr still points
    // to the old record until the next line replaces it.
    backend_deref(&backaddr);
    backaddr = nb;
    return 1;
}

int backaddr_init_uds(void) {
    // An address already set is kept, so a repeated call does not build a second record.
    if (backaddr != nullptr) return 0;
    backaddr = resolve_uds(CONFIG->BACKEND_PATH);
    return 0;
}

int backaddr_init(void) {
    if (CONFIG->BACKEND_PATH != nullptr) return backaddr_init_uds();
    backend *nb = backend_resolve(CONFIG);
    if (nb == nullptr) return -1;
    return backend_install(nb);
}

int create_back_socket(backend *b) {
    KAS_ASSERTX(b != nullptr);
    KAS_ASSERTX(b->magic == BACKEND_MAGIC);
    int family = b->backaddr->u.sa.sa_family;
    int s = socket(family, SOCK_STREAM, 0);
    if (s == -1) return -1;
    // TCP_NODELAY exists only for TCP. Failing to set it is logged and the socket is still used,
    // as it affects only how small writes are delayed.
    if (family != AF_UNIX) {
        int flag = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) < 0)
            TLS_ERRLOG("Couldn't setsockopt to backend (TCP_NODELAY): %s\n", strerror(errno));
    }
    // A blocking socket is not handed out; it is closed here because the caller receives only -1.
    if (setnonblocking(s) < 0) {
        close(s);
        return -1;
    }
    return s;
}

unsigned sockaddr_port(const struct sockaddr *sa) {
    if (sa == nullptr) return 0;
    // Ports are stored in network byte order: the bytes 0x1F 0x90 yield 8080.
    if (sa->sa_family == AF_INET) return ntohs(((const struct sockaddr_in *)sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6 *)sa)->sin6_port);
    return 0;
}
