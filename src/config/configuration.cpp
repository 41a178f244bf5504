// Configuration record, key validator and value parsers.
#include "config/configuration.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <climits>
#include <ctype.h>
#include <new>

#include "config/cfg_keys.h"
#include "util/check.h"

// Creates, fills, checks and frees configuration records. A key and its text enter through
// config_param_validate, which finds the key's row and either calls the row's setter or stores the
// value by its kind. A parser that fails leaves its reason in error_buf, and config_param_validate
// wraps that reason with where the value came from. Parsers and checks return 1 for success, while
// config_param_validate and config_scan_pem_dir return 0. Strings, certificates and frontends
// belong to the record and are freed by config_destroy. A frontend must be filled in before
// front_arg_add, which files it under its endpoint.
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

// The old text is freed before v is copied, so v must not point into *dst.
void set_str(char **dst, const char *v) {
    free(*dst);
    *dst = dup_or_die(v);
}

} // namespace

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

// An empty v leaves the old value in place, so this cannot clear a field.
void config_assign_str(char **dst, const char *v) {
    KAS_ASSERT_TEXT(v != NULL, "v != NULL");
    if (*v == '\0') return;
    set_str(dst, v);
}

front_arg *front_arg_new(void) {
    front_arg *fa = new (std::nothrow) front_arg{};
    KAS_AN(fa);
    fa->magic = FRONT_ARG_MAGIC;
    // -1 marks a setting that was not given, which 0 could not, as 0 is a real choice.
    // front_arg_add later resolves match_global_certs from it.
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

// The caller's pointer is set to null as well. It must not be null on entry, which is why
// config_destroy tests the optional default certificate first.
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
    // No identity change unless user or group name one.
    r->UID = -1;
    r->GID = -1;
    cfg_key_apply_defaults(r);

    // Used only while no frontend is configured; the first explicit one replaces it.
    front_arg *fa = front_arg_new();
    const cfg_key *fk = cfg_key_by_name("frontend");
    KAS_AN(fk);
    KAS_ASSERT_TEXT(
        config_param_host_port_wildcard(fk->def, &fa->host, &fa->port, nullptr, 1, nullptr) == 1,
        "built-in frontend endpoint");
    fa->key_text = dup_or_die("default");
    // front_arg_add looks this entry up by the key "default", so the two texts must stay the same.
    r->FRONT_ARGS.add(fa->key_text, fa);
    r->DEFAULT_FRONT_ARG = fa;
    return r;
}

void config_destroy(quorvex_cfg *cfg) {
    if (cfg == nullptr) return;
    // DEFAULT_FRONT_ARG points at an entry of FRONT_ARGS, so it is freed here with the others and
    // only cleared afterwards. DEFAULT_PEM_FILE is held outside PEM_FILES and needs its own free.
    for (front_arg *fa : cfg->FRONT_ARGS.take_all())
        front_arg_destroy(fa);
    cfg->DEFAULT_FRONT_ARG = nullptr;
    free(cfg->BACKEND_HOST);
    free(cfg->BACKEND_PORT);
    free(cfg->BACKEND_PATH);
    for (cfg_cert_file *cf : cfg->PEM_FILES.take_all())
        cfg_cert_file_free(&cf);
    if (cfg->DEFAULT_PEM_FILE != nullptr) cfg_cert_file_free(&cfg->DEFAULT_PEM_FILE);
    cfg_key_free_texts(cfg); // CHROOT, CIPHERS, OCSP_DIR, ...: every key's text field
    free(cfg->ALPN_PROTOS_LV);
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
    // strtoll stops at the first character it cannot use: "12x" leaves end at "x" and is refused.
    // The empty string is tested apart, since end then already sits on the final zero.
    if (*str == '\0' || end == nullptr || *end != '\0') {
        config_error_set("Not a number.");
        return 0;
    }
    // On overflow strtoll returns the nearest limit, which looks like a valid number. Only errno
    // tells them apart, so it has to be cleared before the call.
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
    // Passes 0 to accept either sign, so the int range is tested first: -5000000000 is reported as
    // out of range, -5 as negative. dst is written only when all tests pass.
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
    // The longest path accepted has 104 characters. The socket must already exist, because the
    // next test uses stat.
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

// Splits "[host]:port+cert", where "+cert" is optional, or takes a socket path if path is given.
// "[::1]:8443+a.pem" yields addr "::1", port "8443" and cert "a.pem". The outputs must hold null
// or allocated text, since old values are freed. In the bracketed form they change only after all
// tests pass.
int config_param_host_port_wildcard(const char *str, char **addr, char **port, char **cert,
                                    int wildcard_okay, char **path) {
    KAS_AN(str);
    KAS_AN(addr);
    KAS_AN(port);
    // A socket has no host or port, so both are cleared, even if the path then proves unusable.
    // When path is null, text starting with a slash fails the bracket test below.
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
        // A null address is how a wildcard is stored; check_frontend_uniqueness and front_arg_add
        // read it that way.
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
        // mtim keeps the later of the two times, so it moves when either file is renewed: a
        // certificate at 100 and a key at 200 give 200.
        if (kt > cf->mtim) cf->mtim = kt;
    }
    return 1;
}

int config_scan_pem_dir(const char *pemdir, quorvex_cfg *cfg) {
    KAS_AN(cfg);
    struct dirent **names = nullptr;
    // alphasort fixes the order, and with it which file becomes the default certificate: the first
    // usable one, if none is set yet.
    int n = scandir(pemdir, &names, nullptr, alphasort);
    if (n < 0) {
        config_error_set("Unable to open directory '%s': %s", pemdir, strerror(errno));
        return 1;
    }
    for (int i = 0; i < n; i++) {
        const struct dirent *d = names[i];
        // A name must match the glob, if one is set, and be listed as a regular file; a symbolic
        // link is passed over even if it points to one.
        bool take =
            (cfg->PEM_DIR_GLOB == nullptr || fnmatch(cfg->PEM_DIR_GLOB, d->d_name, 0) == 0) &&
            d->d_type == DT_REG;
        if (take) {
            // The name is joined without a separator, so pemdir must end in a slash.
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

// When the port is missing or the endpoint is taken, fa is not added and still belongs to the
// caller. Once added, it is freed with cfg.
int front_arg_add(quorvex_cfg *cfg, front_arg *fa) {
    KAS_CHECK_OBJ_NOTNULL(fa, 0x07a16cb5);
    KAS_AN(cfg);
    // The built-in frontend goes before the checks, so that it cannot clash with the new one. It
    // is removed from the table before it is destroyed, so the table does not keep a pointer to a
    // freed record.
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
    // With no explicit choice, a frontend without certificates gets 1 and so matches the global
    // ones; one with its own gets 0.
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

// 1 success, 0 failure (reason set), -1 unknown key.
int apply_key(const char *k, const char *v, quorvex_cfg *cfg) {
    const cfg_key *row = cfg_key_for_validator(k);
    if (row == nullptr) return -1;
    // A row's own setter takes precedence over its kind, and has to leave the error reason itself
    // when it fails.
    if (row->set != nullptr) return row->set(v, cfg);
    switch (row->kind) {
    case CK_TEXT:
    case CK_TEXT_OR_NONE:
    case CK_DIR:
        KAS_AN(row->field.s);
        config_assign_str(&(cfg->*row->field.s), v);
        return 1;
    case CK_BOOL:
        KAS_AN(row->field.i);
        return config_param_val_bool(v, &(cfg->*row->field.i));
    case CK_INT:
    case CK_UINT:
        KAS_AN(row->field.i);
        return config_param_val_int(v, &(cfg->*row->field.i), row->kind == CK_UINT);
    default:
        KAS_WRONG_TURN("validator key without a store");
        return 0;
    }
}

} // namespace

int config_param_validate(const char *k, const char *v, quorvex_cfg *cfg, const char *file,
                          int line) {
    KAS_ASSERT_TEXT(k != NULL, "k != NULL");
    KAS_ASSERT_TEXT(v != NULL, "v != NULL");
    KAS_ASSERT_TEXT(strlen(k) >= 2, "strlen(k) >= 2");
    KAS_AN(cfg);
    int r = apply_key(k, v, cfg);
    // An unknown key only draws a warning and counts as success, so a file that contains one can
    // still load.
    if (r < 0) {
        fprintf(stderr,
                "Ignoring unknown configuration key '%s' in configuration file '%s', line %d\n", k,
                file ? file : "", line);
        return 0;
    }
    if (r == 1) return 0;
    // The parser's reason is read and replaced in the same call, which works because
    // config_error_set formats the new text before it stores it.
    if (file != nullptr)
        config_error_set("Error in configuration file '%s', line %d: %s\n", file, line,
                         config_error_get());
    else
        config_error_set("Invalid parameter '%s': %s", k, config_error_get());
    return 1;
}

// Turns "h2, http/1.1" into length-prefixed names: white space goes and the comma becomes a
// length, giving 2 "h2" 8 "http/1.1", 12 bytes in all. On failure the old list stays and *error
// points to constant text that must not be freed.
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
        // Catches a leading or doubled comma: in "h2,,x" the second name starts on the second
        // comma and has length 0.
        if (nlen == 0) {
            free(lv);
            if (error) *error = const_cast<char *>("alpn-protos has empty proto in list");
            return 0;
        }
        // The length has to fit in one byte.
        if (nlen > 255) {
            free(lv);
            if (error) *error = const_cast<char *>("alpn protocol too long");
            return 0;
        }
        lv[lenpos] = (unsigned char)nlen;
        if (i >= end) break;
        // For "h2," the comma sits at index 3 and end is 4, so used becomes 3 and the comma is
        // left out of the list.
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
