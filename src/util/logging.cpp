// Diagnostic log writer: syslog (unchanged format) and the log stream with time stamp and pid.
#include "util/logging.h"

#include <errno.h>
#include <netdb.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "util/check.h"

log_settings log_cfg;
FILE *logfile = nullptr;
struct stat logf_st;
time_t logf_check_t = 0;

namespace {

bool syslog_enabled() {
    return log_cfg.syslog != 0;
}
bool error_gate() {
    return log_error_on();
}
const char *log_filename() {
    return log_cfg.filename.empty() ? nullptr : log_cfg.filename.c_str();
}

// A log file moved or removed under us is re-opened by name, at most once a minute.
void check_rotation(time_t now) {
    if (logfile == stdout || logfile == stderr) return;
    if (now - logf_check_t < 60) return;
    const char *path = log_filename();
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || st.st_dev != logf_st.st_dev ||
        st.st_ino != logf_st.st_ino) {
        fclose(logfile);
        logfile = path != nullptr ? fopen(path, "a") : nullptr;
        if (logfile != nullptr) {
            setvbuf(logfile, nullptr, _IONBF, 0);
            if (fstat(fileno(logfile), &logf_st) != 0) memset(&logf_st, 0, sizeof(logf_st));
        } else {
            memset(&logf_st, 0, sizeof(logf_st));
        }
    }
    logf_check_t = now;
}

// Copies s into out, doubling '%' so the text can sit inside a format string.
void copy_escaped(char *out, size_t size, const char *s) {
    size_t o = 0;
    for (; *s != '\0' && o + 1 < size; s++) {
        if (*s == '%') {
            if (o + 2 >= size) break;
            out[o++] = '%';
        }
        out[o++] = *s;
    }
    out[o] = '\0';
}

__attribute__((format(printf, 2, 3))) void logproxy_err(const logproxy_ident *id, const char *fmt,
                                                        ...) {
    va_list ap;
    va_start(ap, fmt);
    vlogproxy_ident(LOG_ERR, id, fmt, ap);
    va_end(ap);
}

} // namespace

void log_configure(int level, int syslog, const char *filename) {
    log_cfg.level = level;
    log_cfg.syslog = syslog;
    log_cfg.filename = filename != nullptr ? filename : "";
}

void VWLOG(int level, const char *fmt, va_list ap) {
    if (syslog_enabled()) {
        va_list ap2;
        va_copy(ap2, ap);
        vsyslog(level, fmt, ap2);
        va_end(ap2);
    }
    if (logfile == nullptr) return;

    struct timeval tv;
    int r = gettimeofday(&tv, nullptr);
    KAS_ASSERTX(r == 0);
    check_rotation(tv.tv_sec);
    if (logfile == nullptr) return;

    struct tm tm;
    struct tm *tmp = localtime_r(&tv.tv_sec, &tm);
    KAS_ASSERTX(tmp != NULL);
    char buf[1024];
    size_t len = strftime(buf, sizeof(buf), "%Y%m%dT%H%M%S", &tm);
    snprintf(buf + len, sizeof(buf) - len, ".%06d [%5d] %s", static_cast<int>(tv.tv_usec),
             static_cast<int>(getpid()), fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    (void)vfprintf(logfile, buf, ap);
#pragma GCC diagnostic pop
}

void WLOG(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VWLOG(level, fmt, ap);
    va_end(ap);
}

int fail(const char *s) {
    int e = errno;
    if (error_gate()) WLOG(LOG_ERR, "%s: %s\n", s, strerror(e));
    errno = e;
    return -1;
}

double Time_now(void) {
    struct timespec tv;
    int r = clock_gettime(CLOCK_REALTIME, &tv);
    KAS_ASSERTX(r == 0);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_nsec) * 1e-9;
}

bool log_has_destination(void) {
    return logfile != nullptr || syslog_enabled();
}

void vlogproxy_ident(int level, const logproxy_ident *id, const char *fmt, va_list ap) {
    char hbuf[47];
    char sbuf[8];
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(id->remote);
    bool v4 = sa != nullptr && sa->sa_family == AF_INET;
    socklen_t salen = v4 ? 16 : 28;
    if (sa == nullptr || getnameinfo(sa, salen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf),
                                     NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        strcpy(hbuf, "n/a");
        strcpy(sbuf, "n/a");
    }
    // A scope suffix ("fe80::1%eth0") must not become a conversion of the new format.
    char host[2 * sizeof(hbuf)];
    char port[2 * sizeof(sbuf)];
    copy_escaped(host, sizeof(host), hbuf);
    copy_escaped(port, sizeof(port), sbuf);
    char buf[1024];
    snprintf(buf, sizeof(buf), v4 ? "%s:%s :%d %d:%d %s" : "[%s]:%s :%d %d:%d %s", host, port,
             id->backend_local_port, id->fd_up, id->fd_down, fmt);
    VWLOG(level, buf, ap);
}

void vlog_ssl_error_ident(const logproxy_ident *id, const char *fmt, va_list ap) {
    // Nothing is formatted for a message that goes nowhere (a client's unclean close comes
    // through here on every such connection); the queue is emptied either way.
    if (!error_gate() || (id != nullptr && !log_has_destination())) {
        ERR_clear_error();
        return;
    }
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    unsigned long e;
    // The queue is bounded by the library; draining it ends the loop.
    while ((e = ERR_get_error()) != 0) {
        char err[256];
        ERR_error_string_n(e, err, sizeof(err));
        if (id != nullptr) {
            logproxy_err(id, "%s: %s\n", buf, err);
        } else {
            WLOG(LOG_ERR, "%s: %s\n", buf, err);
        }
    }
}
