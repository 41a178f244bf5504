// Diagnostic logging: plain messages, connection messages, the TLS error queue, fatal
// system errors. Lines in the file read "%Y%m%dT%H%M%S.%06d [%5d] message".
// The module keeps its own settings (level, syslog, file name), handed to it whenever a
// configuration becomes active. WLOG writes whatever the level ("always" lines); the
// WLOG_ERR/WLOG_INFO and CONN_ERR/CONN_INFO families apply the level gate themselves
// ("error" needs log-level >= 1, "info" >= 2).
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <string>

#include "util/check.h"

#define LOGPROXY_PROXYSTATE_MAGIC 0xcf877ed9u

// What the active configuration says about logging.
struct log_settings {
    int level = 0;        // log-level
    int syslog = 0;       // also write to the system log
    std::string filename; // log-filename, re-opened by the rotation check; empty: none
};
extern log_settings log_cfg;

// Makes level, syslog and filename (none: no file) the settings in force.
void log_configure(int level, int syslog, const char *filename);
inline bool log_error_on() {
    return log_cfg.level >= 1;
}
inline bool log_info_on() {
    return log_cfg.level >= 2;
}

// Destination stream: the log file, stderr, or none (file logging off). Set up at start-up.
extern FILE *logfile;
// Device and inode of the log file as opened (zero when unknown).
extern struct stat logf_st;
// When the log file was last checked for rotation.
extern time_t logf_check_t;

void WLOG(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void VWLOG(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Logs "%s: %s\n" with s and strerror(errno) (error gate) and returns -1, the failure the
// caller passes up: a failed start-up step ends the process with status 1 at the top.
int fail(const char *s);
// Real-time clock in seconds.
double Time_now(void);

// The part of a connection record a connection message shows.
struct logproxy_ident {
    const struct sockaddr_storage *remote; // client address as accepted
    int backend_local_port;                // 0 until the backend is connected
    int fd_up;
    int fd_down;
};

// True when a connection message has somewhere to go (a log stream or syslog).
bool log_has_destination(void);
void vlogproxy_ident(int level, const logproxy_ident *id, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// id none: the lines go through WLOG. Applies the error gate itself.
void vlog_ssl_error_ident(const logproxy_ident *id, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Connection messages take the connection record (proxystate) of the connection module.
// They are templates so that this module needs no connection header: the record's fields
// magic, remote_ip, backend_local_port, fd_up and fd_down are read where the call is made.
template <typename PS> inline logproxy_ident logproxy_ident_of(const PS *ps) {
    KAS_CHECK_OBJ_NOTNULL(ps, LOGPROXY_PROXYSTATE_MAGIC);
    logproxy_ident id;
    id.remote = reinterpret_cast<const struct sockaddr_storage *>(&ps->remote_ip);
    id.backend_local_port = ps->backend_local_port;
    id.fd_up = ps->fd_up;
    id.fd_down = ps->fd_down;
    return id;
}

template <typename PS>
__attribute__((format(printf, 3, 4))) inline void logproxy(int level, const PS *ps, const char *fmt,
                                                           ...) {
    logproxy_ident id = logproxy_ident_of(ps);
    va_list ap;
    va_start(ap, fmt);
    vlogproxy_ident(level, &id, fmt, ap);
    va_end(ap);
}

// ps may be a connection record or nullptr.
template <typename PS>
__attribute__((format(printf, 2, 3))) inline void log_ssl_error(const PS *ps, const char *fmt,
                                                                ...) {
    va_list ap;
    va_start(ap, fmt);
    if (ps != nullptr) {
        logproxy_ident id = logproxy_ident_of(ps);
        vlog_ssl_error_ident(&id, fmt, ap);
    } else {
        vlog_ssl_error_ident(nullptr, fmt, ap);
    }
    va_end(ap);
}

__attribute__((format(printf, 2, 3))) inline void log_ssl_error(decltype(nullptr), const char *fmt,
                                                                ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_ssl_error_ident(nullptr, fmt, ap);
    va_end(ap);
}

// Self-gating messages. Connection messages are only formatted when they have somewhere to go.
#define WLOG_ERR(...)                                                                              \
    do {                                                                                           \
        if (log_error_on()) WLOG(LOG_ERR, __VA_ARGS__);                                            \
    } while (0)
#define WLOG_INFO(...)                                                                             \
    do {                                                                                           \
        if (log_info_on()) WLOG(LOG_INFO, __VA_ARGS__);                                            \
    } while (0)
#define CONN_ERR(ps, ...)                                                                          \
    do {                                                                                           \
        if (log_error_on() && log_has_destination()) logproxy(LOG_ERR, (ps), __VA_ARGS__);         \
    } while (0)
#define CONN_INFO(ps, ...)                                                                         \
    do {                                                                                           \
        if (log_info_on() && log_has_destination()) logproxy(LOG_INFO, (ps), __VA_ARGS__);         \
    } while (0)
// A reset peer is routine (info); any other error is not.
#define WLOG_BY_ERRNO(e, ...)                                                                      \
    do {                                                                                           \
        if ((e) == ECONNRESET)                                                                     \
            WLOG_INFO(__VA_ARGS__);                                                                \
        else                                                                                       \
            WLOG_ERR(__VA_ARGS__);                                                                 \
    } while (0)
#define CONN_BY_ERRNO(ps, e, ...)                                                                  \
    do {                                                                                           \
        if ((e) == ECONNRESET)                                                                     \
            CONN_INFO(ps, __VA_ARGS__);                                                            \
        else                                                                                       \
            CONN_ERR(ps, __VA_ARGS__);                                                             \
    } while (0)
