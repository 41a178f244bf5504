// Configuration record, key validator and value parsers.
#include "config/configuration.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <climits>
#include <ctype.h>
#include <new>

#include "util/check.h"

quorvex_cfg *CONFIG = nullptr;

namespace {

char error_buf[CONFIG_ERROR_BUF_SIZE];

char *dup_or_die(const char *s) {
    char *r = strdup(s);
    KAS_AN(r);
    return r;
}

void free_str(char **p) {
    free(*p);
    *p = nullptr;
}

void set_str(char **dst, const char *v) {
    free(*dst);
    *dst = dup_or_die(v);
}

struct facility_name {
    const char *name;
    int code;
};

const facility_name facilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7}, {"lpr", LOG_LPR},           {"mail", LOG_MAIL},
    {"news", LOG_NEWS},     {"user", LOG_USER},         {"uucp", LOG_UUCP},
};

} // namespace

const char *config_facility_name(int code) {
    for (const facility_name &f : facilities)
        if (f.code == code) return f.name;
    return nullptr;
}

double mtim2double(const struct timespec &ts) {
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void config_error_set(const char *fmt, ...) {
    // Formatted locally first so that the current error text may be an argument.
    char buf[CONFIG_ERROR_BUF_SIZE];
    memset(buf, 0, sizeof(buf));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, CONFIG_ERROR_BUF_SIZE - 1, fmt, ap);
    va_end(ap);
    memcpy(error_buf, buf, sizeof(error_buf));
}

const char *config_error_get(void) {
    return error_buf;
}

void config_assign_str(char **dst, const char *v) {
    KAS_ASSERT_TEXT(v != NULL, "v != NULL");
    if (*v == '\0') return;
    set_str(dst, v);
}

front_arg *front_arg_new(void) {
    front_arg *fa = new (std::nothrow) front_arg{};
    KAS_AN(fa);
    fa->magic = FRONT_ARG_MAGIC;
    fa->match_global_certs = -1;
    fa->sni_nomatch_abort = -1;
    fa->prefer_server_ciphers = -1;
    fa->tls_protos = 0;
    return fa;
}

cfg_cert_file *cfg_cert_file_new(void) {
    cfg_cert_file *cert = new (std::nothrow) cfg_cert_file{};
    KAS_AN(cert);
    cert->magic = CFG_CERT_FILE_MAGIC;
    cert->ocsp_verify_staple = -1;
    return cert;
}

void cfg_cert_file_free(cfg_cert_file **cfptr) {
    KAS_AN(cfptr);
    cfg_cert_file *cf = *cfptr;
    KAS_CHECK_OBJ_NOTNULL(cf, 0x58c280d2);
    free(cf->filename);
    free(cf->private_key);
    free(cf->ocsp_resp_file);
    cf->magic = 0;
    delete cf;
    *cfptr = nullptr;
}

void front_arg_destroy(front_arg *fa) {
    KAS_CHECK_OBJ_NOTNULL(fa, 0x07a16cb5);
    free(fa->host);
    free(fa->port);
    free(fa->key_text);
    free(fa->ciphers);
    for (cfg_cert_file *cf : fa->certs.take_all())
        cfg_cert_file_free(&cf);
    fa->magic = 0;
    delete fa;
}

void cfg_cert_add(cfg_cert_file *cf, cfg_cert_table *table) {
    KAS_CHECK_OBJ_NOTNULL(cf, 0x58c280d2);
    KAS_AN(table);
    table->add(cf->filename, cf);
}

quorvex_cfg *config_new(void) {
    quorvex_cfg *r = new (std::nothrow) quorvex_cfg{};
    KAS_AN(r);
    r->UID = -1;
    r->GID = -1;
    r->BACKEND_HOST = dup_or_die("127.0.0.1");
    r->BACKEND_PORT = dup_or_die("8000");
    r->WORKERS = 1;
    r->CIPHERS = dup_or_die("EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH");
    r->BACKLOG = 100;
    r->PROXY_TLV = 1;
    r->OCSP_DIR = dup_or_die("/var/lib/quorvex/");
    r->OCSP_RESP_TMO = 10.0;
    r->OCSP_CONNECT_TMO = 4.0;
    r->OCSP_REFRESH_INTERVAL = 1800;
    r->LOG_LEVEL = 0;
    r->SYSLOG_FACILITY = LOG_DAEMON;
    r->KEEPALIVE = 3600;
    r->BACKEND_CONNECT_TIMEOUT = 30;
    r->SSL_HANDSHAKE_TIMEOUT = 30;
    r->RECV_BUFSIZE = -1;
    r->SEND_BUFSIZE = -1;
    r->CLIENT_HEADER_TIMEOUT = 60;
    r->CLIENT_IDLE_TIMEOUT = 75;
    r->BACKEND_READ_TIMEOUT = 60;

    // Used only while no frontend is configured; the first explicit one replaces it.
    front_arg *fa = front_arg_new();
    fa->port = dup_or_die("8443");
    fa->key_text = dup_or_die("default");
    r->FRONT_ARGS.add(fa->key_text, fa);
    r->DEFAULT_FRONT_ARG = fa;
    return r;
}

void config_destroy(quorvex_cfg *cfg) {
    if (cfg == nullptr) return;
    free(cfg->CHROOT);
    for (front_arg *fa : cfg->FRONT_ARGS.take_all())
        front_arg_destroy(fa);
    cfg->DEFAULT_FRONT_ARG = nullptr;
    free(cfg->BACKEND_HOST);
    free(cfg->BACKEND_PORT);
    free(cfg->BACKEND_PATH);
    for (cfg_cert_file *cf : cfg->PEM_FILES.take_all())
        cfg_cert_file_free(&cf);
    if (cfg->DEFAULT_PEM_FILE != nullptr) cfg_cert_file_free(&cfg->DEFAULT_PEM_FILE);
    free(cfg->CIPHERS);
    free(cfg->SSL_ENGINE);
    free(cfg->PIDFILE);
    free(cfg->OCSP_DIR);
    free(cfg->ALPN_PROTOS);
    free(cfg->ALPN_PROTOS_LV);
    free(cfg->PEM_DIR);
    free(cfg->PEM_DIR_GLOB);
    free(cfg->LOG_FILENAME);
    delete cfg;
}

/* ---- value parsers: 1 success, 0 failure ---- */

int config_param_val_bool(const char *val, int *res) {
    static const char *const yes[] = {"on", "yes", "y", "true", "t", "1"};
    for (const char *w : yes) {
        if (strcasecmp(val, w) == 0) {
            *res = 1;
            break;
        }
    }
    return 1;
}

int config_param_val_long(const char *str, int64_t *dst, int non_negative) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(str, &end, 10);
    if (*str == '\0' || end == nullptr || *end != '\0') {
        config_error_set("Not a number.");
        return 0;
    }
    if (errno == ERANGE) {
        config_error_set("Number out of range.");
        return 0;
    }
    if (non_negative && v < 0) {
        config_error_set("Negative number.");
        return 0;
    }
    *dst = (int64_t)v;
    return 1;
}

int config_param_val_int(const char *str, int *dst, int non_negative) {
    int64_t v = 0;
    if (!config_param_val_long(str, &v, 0)) return 0;
    if (v < INT_MIN || v > INT_MAX) {
        config_error_set("Number out of range.");
        return 0;
    }
    if (non_negative && v < 0) {
        config_error_set("Negative number.");
        return 0;
    }
    *dst = (int)v;
    return 1;
}

/* ---- endpoints ---- */

int config_param_uds(const char *str, char **path) {
    struct stat st;
    KAS_AN(path);
    if (strlen(str) >= 105) {
        config_error_set("UNIX domain socket path too long.");
        return 0;
    }
    if (stat(str, &st) != 0) {
        config_error_set("Unable to stat path '%s': %s", str, strerror(errno));
        return 0;
    }
    if (!S_ISSOCK(st.st_mode)) {
        config_error_set("Invalid path '%s': Not a socket.", str);
        return 0;
    }
    set_str(path, str);
    return 1;
}

int config_param_host_port_wildcard(const char *str, char **addr, char **port, char **cert,
                                    int wildcard_okay, char **path) {
    KAS_AN(str);
    KAS_AN(addr);
    KAS_AN(port);
    if (path != nullptr && str[0] == '/') {
        free_str(addr);
        free_str(port);
        return config_param_uds(str, path);
    }
    size_t len = strlen(str);
    if (len > 150) {
        config_error_set("Host address too long.");
        return 0;
    }
    if (str[0] != '[') {
        config_error_set("Invalid address string '%s'", str);
        return 0;
    }
    const char *close = strrchr(str, ']');
    if (close == nullptr || (size_t)(close - (str + 1)) > 149) {
        config_error_set("Invalid address '%s'.", str);
        return 0;
    }
    if (close[1] != ':' || close[2] == '\0') {
        config_error_set("Invalid port specifier in string '%s'.", str);
        return 0;
    }
    std::string host(str + 1, close - (str + 1));
    const char *pstart = close + 2;
    const char *plus = strchr(pstart, '+');
    size_t plen = plus ? (size_t)(plus - pstart) : strlen(pstart);
    if (plen > 5) plen = 5;
    std::string ptext(pstart, plen);
    int pnum = atoi(ptext.c_str());
    if (pnum < 0 || pnum > 65535) {
        config_error_set("Invalid port number '%s'", ptext.c_str());
        return 0;
    }
    if (host == "*") {
        if (!wildcard_okay) {
            config_error_set("Invalid address: wildcards are not allowed.");
            return 0;
        }
        free_str(addr);
    } else {
        set_str(addr, host.c_str());
    }
    set_str(port, ptext.c_str());
    if (cert != nullptr && plus != nullptr) set_str(cert, plus + 1);
    return 1;
}

int config_param_host_port(const char *str, char **addr, char **port, char **path) {
    return config_param_host_port_wildcard(str, addr, port, nullptr, 0, path);
}

/* ---- certificate files ---- */

namespace {

// 1 when path is a regular file (its mtime stored), 0 with the reason set.
int vfy_file(const char *path, const char *what, double *mt) {
    struct stat st;
    if (stat(path, &st) != 0) {
        config_error_set("Unable to stat %s '%s': %s", what, path, strerror(errno));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        config_error_set("Invalid %s '%s': Not a file.", what, path);
        return 0;
    }
    *mt = mtim2double(st.st_mtim);
    return 1;
}

} // namespace

int cfg_cert_vfy(cfg_cert_file *cf) {
    KAS_CHECK_OBJ_NOTNULL(cf, 0x58c280d2);
    if (cf->filename == nullptr || cf->filename[0] == '\0') {
        config_error_set("Missing x509 certificate PEM file name.");
        return 0;
    }
    if (!vfy_file(cf->filename, "x509 certificate PEM file", &cf->mtim)) return 0;
    if (cf->ocsp_resp_file != nullptr &&
        !vfy_file(cf->ocsp_resp_file, "OCSP stapling file", &cf->ocsp_mtim))
        return 0;
    if (cf->private_key != nullptr && cf->private_key[0] != '\0') {
        double kt = 0;
        if (!vfy_file(cf->private_key, "private keyfile", &kt)) return 0;
        if (kt > cf->mtim) cf->mtim = kt;
    }
    return 1;
}

int config_scan_pem_dir(const char *pemdir, quorvex_cfg *cfg) {
    KAS_AN(cfg);
    struct dirent **names = nullptr;
    int n = scandir(pemdir, &names, nullptr, alphasort);
    if (n < 0) {
        config_error_set("Unable to open directory '%s': %s", pemdir, strerror(errno));
        return 1;
    }
    for (int i = 0; i < n; i++) {
        const struct dirent *d = names[i];
        bool take =
            (cfg->PEM_DIR_GLOB == nullptr || fnmatch(cfg->PEM_DIR_GLOB, d->d_name, 0) == 0) &&
            d->d_type == DT_REG;
        if (take) {
            std::string fpath = std::string(pemdir) + d->d_name;
            if (fpath.size() > 4350) fpath.resize(4350);
            cfg_cert_file *cert = cfg_cert_file_new();
            config_assign_str(&cert->filename, fpath.c_str());
            if (!cfg_cert_vfy(cert)) {
                // An unusable file is skipped; its reason stays in the error buffer.
                cfg_cert_file_free(&cert);
            } else if (cfg->DEFAULT_PEM_FILE == nullptr) {
                cfg->DEFAULT_PEM_FILE = cert;
            } else {
                cfg_cert_add(cert, &cfg->PEM_FILES);
            }
        }
        free(names[i]);
    }
    free(names);
    return 0;
}

/* ---- frontends ---- */

int check_frontend_uniqueness(front_arg *cur_fa, quorvex_cfg *cfg) {
    KAS_CHECK_OBJ_NOTNULL(cur_fa, 0x07a16cb5);
    KAS_AN(cfg);
    for (front_arg *fa : cfg->FRONT_ARGS) {
        if (fa->port == nullptr || cur_fa->port == nullptr || strcmp(fa->port, cur_fa->port) != 0)
            continue;
        // A wildcard on either side covers every address of the other one.
        if (cur_fa->host == nullptr || fa->host == nullptr || strcmp(fa->host, cur_fa->host) == 0) {
            config_error_set("Redundant frontend (matching IP and port) definition: '%s:%s'.",
                             fa->host ? fa->host : "*", fa->port);
            return 0;
        }
    }
    return 1;
}

int front_arg_add(quorvex_cfg *cfg, front_arg *fa) {
    KAS_CHECK_OBJ_NOTNULL(fa, 0x07a16cb5);
    KAS_AN(cfg);
    if (cfg->DEFAULT_FRONT_ARG != nullptr) {
        front_arg *def = cfg->FRONT_ARGS.find("default");
        KAS_AN(def);
        cfg->FRONT_ARGS.remove(def);
        front_arg_destroy(def);
        cfg->DEFAULT_FRONT_ARG = nullptr;
    }
    // Built without a length limit: a block's host may be long, and the key must stay unique.
    std::string key =
        std::string("[") + (fa->host ? fa->host : "*") + "]:" + (fa->port ? fa->port : "");
    set_str(&fa->key_text, key.c_str());
    if (fa->port == nullptr) {
        config_error_set("No port number specified for frontend '%s'", fa->key_text);
        return 0;
    }
    if (!check_frontend_uniqueness(fa, cfg)) return 0;
    cfg->FRONT_ARGS.add(fa->key_text, fa);
    if (fa->match_global_certs == -1) {
        fa->match_global_certs = fa->certs.empty() ? 1 : 0;
        return 1;
    }
    if (!fa->certs.empty() || fa->match_global_certs > 0) return 1;
    // The record stays in FRONT_ARGS; the caller rejects the whole configuration.
    config_error_set("No certificate configured for frontend '%s'", fa->key_text);
    return 0;
}

namespace {

// Frees fa unless front_arg_add left it in the table.
void front_arg_discard(quorvex_cfg *cfg, front_arg *fa) {
    for (front_arg *x : cfg->FRONT_ARGS)
        if (x == fa) return;
    front_arg_destroy(fa);
}

int add_frontend(const char *v, quorvex_cfg *cfg) {
    front_arg *fa = front_arg_new();
    char *certfile = nullptr;
    if (!config_param_host_port_wildcard(v, &fa->host, &fa->port, &certfile, 1, nullptr)) {
        front_arg_destroy(fa);
        return 0;
    }
    if (certfile != nullptr) {
        cfg_cert_file *cert = cfg_cert_file_new();
        config_assign_str(&cert->filename, certfile);
        free(certfile);
        if (!cfg_cert_vfy(cert)) {
            cfg_cert_file_free(&cert);
            front_arg_destroy(fa);
            return 0;
        }
        cfg_cert_add(cert, &fa->certs);
    }
    if (!front_arg_add(cfg, fa)) {
        front_arg_discard(cfg, fa);
        return 0;
    }
    return 1;
}

int add_pem_file(const char *v, quorvex_cfg *cfg) {
    cfg_cert_file *cert = cfg_cert_file_new();
    config_assign_str(&cert->filename, v);
    if (!cfg_cert_vfy(cert)) {
        cfg_cert_file_free(&cert);
        return 0;
    }
    if (cfg->DEFAULT_PEM_FILE != nullptr) cfg_cert_add(cfg->DEFAULT_PEM_FILE, &cfg->PEM_FILES);
    cfg->DEFAULT_PEM_FILE = cert;
    return 1;
}

// At least one worker; more than a machine could pin is capped.
int set_workers(const char *v, quorvex_cfg *cfg) {
    int64_t n = 0;
    if (!config_param_val_long(v, &n, 1)) return 0;
    if (n < 1) {
        config_error_set("At least one worker is needed.");
        return 0;
    }
    cfg->WORKERS = n > QV_WORKERS_MAX ? QV_WORKERS_MAX : n;
    return 1;
}

int set_chroot(const char *v, quorvex_cfg *cfg) {
    if (*v == '\0') return 1;
    struct stat st;
    if (stat(v, &st) != 0) {
        config_error_set("Unable to stat directory '%s': %s'.", v, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        config_error_set("Bad chroot directory '%s': Not a directory", v);
        return 0;
    }
    set_str(&cfg->CHROOT, v);
    return 1;
}

int set_user(const char *v, quorvex_cfg *cfg) {
    if (*v == '\0') return 1;
    struct passwd *pw = getpwnam(v);
    if (pw == nullptr) {
        config_error_set("Invalid user '%s'.", v);
        return 0;
    }
    cfg->UID = (int)pw->pw_uid;
    cfg->GID = (int)pw->pw_gid;
    return 1;
}

int set_group(const char *v, quorvex_cfg *cfg) {
    if (*v == '\0') return 1;
    struct group *gr = getgrnam(v);
    if (gr == nullptr) {
        config_error_set("Invalid group '%s'.", v);
        return 0;
    }
    cfg->GID = (int)gr->gr_gid;
    return 1;
}

int set_facility(const char *v, quorvex_cfg *cfg) {
    for (const facility_name &f : facilities) {
        if (strcmp(f.name, v) == 0) {
            cfg->SYSLOG_FACILITY = f.code;
            return 1;
        }
    }
    config_error_set("Invalid facility '%s'.", v);
    return 0;
}

enum key_kind { K_TEXT, K_BOOL, K_INT, K_UINT };

struct simple_key {
    const char *key;
    key_kind kind;
    char *quorvex_cfg::*text;
    int quorvex_cfg::*num;
};

// Keys that are a plain store into one field.
const simple_key simple_keys[] = {
    {"ciphers", K_TEXT, &quorvex_cfg::CIPHERS, nullptr},
    {"ssl-engine", K_TEXT, &quorvex_cfg::SSL_ENGINE, nullptr},
    {"prefer-server-ciphers", K_BOOL, nullptr, &quorvex_cfg::PREFER_SERVER_CIPHERS},
    {"backlog", K_INT, nullptr, &quorvex_cfg::BACKLOG},
    {"keepalive", K_UINT, nullptr, &quorvex_cfg::KEEPALIVE},
    {"backendrefresh", K_UINT, nullptr, &quorvex_cfg::BACKEND_REFRESH},
    {"log-level", K_UINT, nullptr, &quorvex_cfg::LOG_LEVEL},
    {"log-filename", K_TEXT, &quorvex_cfg::LOG_FILENAME, nullptr},
    {"syslog", K_BOOL, nullptr, &quorvex_cfg::SYSLOG},
    {"daemon", K_BOOL, nullptr, &quorvex_cfg::DAEMON},
    {"write-ip", K_BOOL, nullptr, &quorvex_cfg::WRITE_IP},
    {"write-proxy", K_BOOL, nullptr, &quorvex_cfg::WRITE_PROXY_V2},
    {"write-proxy-v1", K_BOOL, nullptr, &quorvex_cfg::WRITE_PROXY_V1},
    {"write-proxy-v2", K_BOOL, nullptr, &quorvex_cfg::WRITE_PROXY_V2},
    {"proxy-proxy", K_BOOL, nullptr, &quorvex_cfg::PROXY_PROXY},
    {"alpn-protos", K_TEXT, &quorvex_cfg::ALPN_PROTOS, nullptr},
    {"backend-connect-timeout", K_UINT, nullptr, &quorvex_cfg::BACKEND_CONNECT_TIMEOUT},
    {"ssl-handshake-timeout", K_UINT, nullptr, &quorvex_cfg::SSL_HANDSHAKE_TIMEOUT},
    {"recv-bufsize", K_UINT, nullptr, &quorvex_cfg::RECV_BUFSIZE},
    {"send-bufsize", K_UINT, nullptr, &quorvex_cfg::SEND_BUFSIZE},
    {"pidfile", K_TEXT, &quorvex_cfg::PIDFILE, nullptr},
    {"ring-slots", K_UINT, nullptr, &quorvex_cfg::RING_SLOTS},
    {"ring-data-len", K_UINT, nullptr, &quorvex_cfg::RING_DATA_LEN},
    {"sni-nomatch-abort", K_BOOL, nullptr, &quorvex_cfg::SNI_NOMATCH_ABORT},
    {"ocsp-dir", K_TEXT, &quorvex_cfg::OCSP_DIR, nullptr},
    {"client-header-timeout", K_UINT, nullptr, &quorvex_cfg::CLIENT_HEADER_TIMEOUT},
    {"client-idle-timeout", K_UINT, nullptr, &quorvex_cfg::CLIENT_IDLE_TIMEOUT},
    {"backend-read-timeout", K_UINT, nullptr, &quorvex_cfg::BACKEND_READ_TIMEOUT},
    {"max-conns-per-client", K_UINT, nullptr, &quorvex_cfg::MAX_CONNS_PER_CLIENT},
    {"core-dumps", K_BOOL, nullptr, &quorvex_cfg::CORE_DUMPS},
};

// 1 success, 0 failure (reason set), -1 unknown key.
int apply_key(const char *k, const char *v, quorvex_cfg *cfg) {
    for (const simple_key &sk : simple_keys) {
        if (strcmp(sk.key, k) != 0) continue;
        switch (sk.kind) {
        case K_TEXT:
            config_assign_str(&(cfg->*sk.text), v);
            return 1;
        case K_BOOL:
            return config_param_val_bool(v, &(cfg->*sk.num));
        case K_INT:
            return config_param_val_int(v, &(cfg->*sk.num), 0);
        case K_UINT:
            return config_param_val_int(v, &(cfg->*sk.num), 1);
        }
    }
    if (strcmp(k, "tls") == 0) {
        cfg->TLS_PROTOS = QV_PROTOS_TLS;
        return 1;
    }
    if (strcmp(k, "ssl") == 0) {
        cfg->TLS_PROTOS = QV_PROTOS_SSL;
        return 1;
    }
    if (strcmp(k, "frontend") == 0) return add_frontend(v, cfg);
    if (strcmp(k, "backend") == 0) {
        free_str(&cfg->BACKEND_HOST);
        free_str(&cfg->BACKEND_PORT);
        free_str(&cfg->BACKEND_PATH);
        return config_param_host_port(v, &cfg->BACKEND_HOST, &cfg->BACKEND_PORT,
                                      &cfg->BACKEND_PATH);
    }
    if (strcmp(k, "workers") == 0) return set_workers(v, cfg);
    if (strcmp(k, "chroot") == 0) return set_chroot(v, cfg);
    if (strcmp(k, "user") == 0) return set_user(v, cfg);
    if (strcmp(k, "group") == 0) return set_group(v, cfg);
    if (strcmp(k, "quiet") == 0) {
        int b = 0;
        config_param_val_bool(v, &b);
        cfg->LOG_LEVEL = b ? 0 : 1;
        return 1;
    }
    if (strcmp(k, "syslog-facility") == 0) return set_facility(v, cfg);
    if (strcmp(k, "pem-file") == 0) return add_pem_file(v, cfg);
    return -1;
}

} // namespace

int config_param_validate(const char *k, const char *v, quorvex_cfg *cfg, const char *file,
                          int line) {
    KAS_ASSERT_TEXT(k != NULL, "k != NULL");
    KAS_ASSERT_TEXT(v != NULL, "v != NULL");
    KAS_ASSERT_TEXT(strlen(k) >= 2, "strlen(k) >= 2");
    KAS_AN(cfg);
    int r = apply_key(k, v, cfg);
    if (r < 0) {
        fprintf(stderr,
                "Ignoring unknown configuration key '%s' in configuration file '%s', line %d\n", k,
                file ? file : "", line);
        return 0;
    }
    if (r == 1) return 0;
    if (file != nullptr)
        config_error_set("Error in configuration file '%s', line %d: %s\n", file, line,
                         config_error_get());
    else
        config_error_set("Invalid parameter '%s': %s", k, config_error_get());
    return 1;
}

int create_alpn_callback_data(quorvex_cfg *cfg, char **error) {
    KAS_AN(cfg);
    KAS_AN(cfg->ALPN_PROTOS);
    size_t len = strlen(cfg->ALPN_PROTOS);
    unsigned char *lv = static_cast<unsigned char *>(calloc(len + 2, 1));
    KAS_ASSERT_TEXT(lv != 0, "(cfg->ALPN_PROTOS_LV) != 0");
    // The names start at the second byte; each length goes in the byte before its name
    // (the first byte, or the comma that ended the previous name).
    size_t n = 1;
    for (const char *p = cfg->ALPN_PROTOS; *p; p++)
        if (!isspace((unsigned char)*p)) lv[n++] = (unsigned char)*p;
    size_t end = n; // one past the copy
    if (end == 1) {
        // Nothing but white space: no protocol at all.
        free(lv);
        if (error) *error = const_cast<char *>("alpn-protos has empty proto in list");
        return 0;
    }
    size_t lenpos = 0, i = 1, used = end;
    for (;;) {
        size_t start = i;
        while (i < end && lv[i] != ',')
            i++;
        size_t nlen = i - start;
        if (nlen == 0) {
            free(lv);
            if (error) *error = const_cast<char *>("alpn-protos has empty proto in list");
            return 0;
        }
        if (nlen > 255) {
            free(lv);
            if (error) *error = const_cast<char *>("alpn protocol too long");
            return 0;
        }
        lv[lenpos] = (unsigned char)nlen;
        if (i >= end) break;
        if (i + 1 >= end) {
            used = i; // a final comma ends the list
            break;
        }
        lenpos = i; // the comma takes the next length
        i++;
    }
    free(cfg->ALPN_PROTOS_LV);
    cfg->ALPN_PROTOS_LV = lv;
    cfg->ALPN_PROTOS_LV_LEN = (unsigned)used;
    return 1;
}
