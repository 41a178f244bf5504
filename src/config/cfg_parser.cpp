// Parser of the configuration-file language. The grammar is LALR(1) (indeed LL(1)):
//
//   file      : record+
//   record    : KW '=' value                    (global records)
//             | frontend '=' '{' fe_item+ '}'
//             | pem-file '=' '{' cert_item+ '}'
//   fe_item   : host|port|ciphers|pem-file '=' string | pem-file '=' '{' cert_item+ '}'
//             | match-global-certs|sni-nomatch-abort|tls|ssl|prefer-server-ciphers '=' bool
//             | tls-protos '=' proto+
//   cert_item : cert|ocsp-resp-file|private-key '=' string | ocsp-verify-staple '=' bool
//
// Lists are iterated, so the parse needs no stack that grows with the input. Every action
// runs as soon as its last token is read, before the next one is scanned.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "config/cfg_lex.h"
#include "util/check.h"
#include "config/configuration.h"

namespace {

struct fa_deleter {
    void operator()(front_arg *fa) const { front_arg_destroy(fa); }
};
struct cert_deleter {
    void operator()(cfg_cert_file *cf) const { cfg_cert_file_free(&cf); }
};
typedef std::unique_ptr<front_arg, fa_deleter> fa_ptr;
typedef std::unique_ptr<cfg_cert_file, cert_deleter> cert_ptr;

class cfg_parser {
  public:
    cfg_parser(std::string text, const char *path, quorvex_cfg *cfg)
        : sc_(std::move(text)), path_(path ? path : ""), cfg_(cfg) {}
    // 0 success, 1 failure.
    int run();

  private:
    void advance() { tok_ = sc_.next(); }
    bool is_kw(cfg_keyword k) const { return tok_.kind == CT_KEYWORD && tok_.kw == k; }
    int syntax_error();
    bool expect(cfg_tok_kind k);
    // The value after "=": the current token must be of the kind; it is consumed.
    bool take_string(cfg_token *out);
    bool take_bool(int *out);
    bool take_number(int *out);
    bool take_protos(int *bits);
    bool take_eq() { return expect(CT_EQ); }

    int record();
    int frontend_block();
    int cert_block(cfg_cert_file **out);
    int cert_item(cfg_cert_file *cf);
    int fe_item(front_arg *fa);
    int validate(const char *key, const cfg_token &v);
    int protocol_record(cfg_keyword kw, int *field, front_arg *fa);

    cfg_scanner sc_;
    cfg_token tok_;
    std::string path_;
    quorvex_cfg *cfg_;
};

int cfg_parser::syntax_error() {
    config_error_set("Parsing error in line %d: %s: '%s'", sc_.line(), "syntax error",
                     sc_.input_line().c_str());
    return 1;
}

bool cfg_parser::expect(cfg_tok_kind k) {
    if (tok_.kind != k) return false;
    advance();
    return true;
}

bool cfg_parser::take_string(cfg_token *out) {
    if (tok_.kind != CT_STRING) return false;
    *out = tok_;
    return true;
}

bool cfg_parser::take_bool(int *out) {
    if (tok_.kind != CT_BOOL) return false;
    *out = tok_.num;
    return true;
}

bool cfg_parser::take_number(int *out) {
    if (tok_.kind != CT_NUMBER) return false;
    *out = tok_.num;
    return true;
}

// One or more protocol names; leaves the first token after the list current.
bool cfg_parser::take_protos(int *bits) {
    static const int bit[] = {0x01, 0x02, 0x04, 0x08, 0x10};
    int n = 0;
    while (tok_.kind == CT_KEYWORD && tok_.kw >= KW_SSLv3 && tok_.kw <= KW_TLSv1_3) {
        *bits |= bit[tok_.kw - KW_SSLv3];
        n++;
        advance();
    }
    return n > 0;
}

int cfg_parser::validate(const char *key, const cfg_token &v) {
    if (!v.has_value) return 0;
    return config_param_validate(key, v.text.c_str(), cfg_, path_.c_str(), sc_.line());
}

// tls = bool, ssl = bool, tls-protos = list on one protocol field (global or a frontend's).
int cfg_parser::protocol_record(cfg_keyword kw, int *field, front_arg *fa) {
    if (kw == KW_TLS_PROTOS) {
        // Checked when the keyword is met.
        if (*field != 0) {
            if (fa != nullptr)
                fprintf(stderr,
                        "%s (%s, line %d): It is illegal to specify tls-protos after ssl, tls or "
                        "tls-protos\n"
                        "Selected before was %d\n",
                        __func__, __FILE_NAME__, __LINE__, *field);
            else
                fprintf(stderr,
                        "%s (%s, line %d): It is illegal to specify tls-protos after ssl, tls or "
                        "tls-protos\n",
                        __func__, __FILE_NAME__, __LINE__);
            return 1;
        }
        advance();
        if (!take_eq()) return syntax_error();
        int bits = 0;
        if (!take_protos(&bits)) return syntax_error();
        *field |= bits;
        return 0;
    }
    advance();
    if (!take_eq()) return syntax_error();
    int b = 0;
    if (!take_bool(&b)) return syntax_error();
    bool is_tls = kw == KW_TLS;
    if (*field != 0) {
        if (is_tls && fa == nullptr)
            fprintf(stderr,
                    "%s (%s, line %d): It is illegal to specify tls after ssl, tls or tls-protos\n",
                    __func__, __FILE_NAME__, __LINE__);
        else if (is_tls)
            fprintf(
                stderr,
                "%s (%s, line %d): It is illegal to specify tls after ssl, tls or tls-protos.\n",
                __func__, __FILE_NAME__, __LINE__);
        else
            fprintf(
                stderr,
                "%s (%s, line %d): It is illegal to specify ssl after ssl, tls or tls-protos.\n",
                __func__, __FILE_NAME__, __LINE__);
        return 1;
    }
    if (b)
        *field = is_tls ? QV_PROTOS_TLS : QV_PROTOS_SSL;
    else
        fprintf(stderr, "Warning: %s = off is deprecated and has no effect.\n",
                is_tls ? "tls" : "ssl");
    advance();
    return 0;
}

int cfg_parser::cert_item(cfg_cert_file *cf) {
    cfg_keyword kw = tok_.kw;
    advance();
    if (!take_eq()) return syntax_error();
    if (kw == KW_OCSP_VERIFY_STAPLE) {
        int b = 0;
        if (!take_bool(&b)) return syntax_error();
        cf->ocsp_verify_staple = b;
        advance();
        return 0;
    }
    cfg_token v;
    if (!take_string(&v)) return syntax_error();
    char **dst = kw == KW_CERT          ? &cf->filename
                 : kw == KW_PRIVATE_KEY ? &cf->private_key
                                        : &cf->ocsp_resp_file;
    if (v.has_value) config_assign_str(dst, v.text.c_str());
    advance();
    return 0;
}

// At "{" of a pem-file block; on success *out is the verified certificate.
int cfg_parser::cert_block(cfg_cert_file **out) {
    if (!expect(CT_LBRACE)) return syntax_error();
    cert_ptr cf(cfg_cert_file_new());
    int items = 0;
    while (is_kw(KW_CERT) || is_kw(KW_OCSP_RESP_FILE) || is_kw(KW_OCSP_VERIFY_STAPLE) ||
           is_kw(KW_PRIVATE_KEY)) {
        if (cert_item(cf.get()) != 0) return 1;
        items++;
    }
    if (items == 0 || tok_.kind != CT_RBRACE) return syntax_error();
    if (cf->filename == nullptr) {
        config_error_set("No 'cert' file given in pem-file block.");
        return 1;
    }
    if (!cfg_cert_vfy(cf.get())) return 1;
    *out = cf.release();
    advance();
    return 0;
}

int cfg_parser::fe_item(front_arg *fa) {
    cfg_keyword kw = tok_.kw;
    if (kw == KW_TLS || kw == KW_SSL || kw == KW_TLS_PROTOS)
        return protocol_record(kw, &fa->tls_protos, fa);
    advance();
    if (!take_eq()) return syntax_error();
    int b = 0;
    cfg_token v;
    switch (kw) {
    case KW_MATCH_GLOBAL_CERTS:
    case KW_SNI_NOMATCH_ABORT:
    case KW_PREFER_SERVER_CIPHERS:
        if (!take_bool(&b)) return syntax_error();
        (kw == KW_MATCH_GLOBAL_CERTS  ? fa->match_global_certs
         : kw == KW_SNI_NOMATCH_ABORT ? fa->sni_nomatch_abort
                                      : fa->prefer_server_ciphers) = b;
        advance();
        return 0;
    case KW_PEM_FILE:
        if (tok_.kind == CT_LBRACE) {
            cfg_cert_file *cf = nullptr;
            if (cert_block(&cf) != 0) return 1;
            cfg_cert_add(cf, &fa->certs);
            return 0;
        }
        if (!take_string(&v)) return syntax_error();
        if (v.has_value) {
            cert_ptr cf(cfg_cert_file_new());
            config_assign_str(&cf->filename, v.text.c_str());
            if (!cfg_cert_vfy(cf.get())) return 1;
            cfg_cert_add(cf.release(), &fa->certs);
        }
        advance();
        return 0;
    default:
        break;
    }
    if (!take_string(&v)) return syntax_error();
    if (v.has_value) {
        if (kw == KW_HOST) {
            if (v.text == "*") {
                free(fa->host);
                fa->host = nullptr;
            } else {
                config_assign_str(&fa->host, v.text.c_str());
            }
        } else if (kw == KW_PORT) {
            config_assign_str(&fa->port, v.text.c_str());
        } else {
            config_assign_str(&fa->ciphers, v.text.c_str());
        }
    }
    advance();
    return 0;
}

bool is_fe_item(const cfg_token &t) {
    if (t.kind != CT_KEYWORD) return false;
    switch (t.kw) {
    case KW_HOST:
    case KW_PORT:
    case KW_PEM_FILE:
    case KW_MATCH_GLOBAL_CERTS:
    case KW_SNI_NOMATCH_ABORT:
    case KW_TLS:
    case KW_SSL:
    case KW_TLS_PROTOS:
    case KW_CIPHERS:
    case KW_PREFER_SERVER_CIPHERS:
        return true;
    default:
        return false;
    }
}

// At "{" of a frontend block.
int cfg_parser::frontend_block() {
    advance();
    fa_ptr fa(front_arg_new());
    int items = 0;
    while (is_fe_item(tok_)) {
        if (fe_item(fa.get()) != 0) return 1;
        items++;
    }
    if (items == 0 || tok_.kind != CT_RBRACE) return syntax_error();
    front_arg *raw = fa.release();
    if (!front_arg_add(cfg_, raw)) {
        // Left in FRONT_ARGS it belongs to the record; otherwise it is ours to free.
        bool in_table = false;
        for (front_arg *x : cfg_->FRONT_ARGS)
            in_table = in_table || x == raw;
        if (!in_table) front_arg_destroy(raw);
        return 1;
    }
    advance();
    return 0;
}

int cfg_parser::record() {
    if (tok_.kind != CT_KEYWORD) return syntax_error();
    const cfg_keyword kw = tok_.kw;
    if (kw == KW_TLS || kw == KW_SSL || kw == KW_TLS_PROTOS)
        return protocol_record(kw, &cfg_->TLS_PROTOS, nullptr);

    int *bool_field = nullptr;
    int *int_field = nullptr;
    switch (kw) {
    case KW_PREFER_SERVER_CIPHERS:
        bool_field = &cfg_->PREFER_SERVER_CIPHERS;
        break;
    case KW_SYSLOG:
        bool_field = &cfg_->SYSLOG;
        break;
    case KW_DAEMON:
        bool_field = &cfg_->DAEMON;
        break;
    case KW_WRITE_IP:
        bool_field = &cfg_->WRITE_IP;
        break;
    case KW_WRITE_PROXY:
        bool_field = &cfg_->WRITE_PROXY_V2;
        break;
    case KW_WRITE_PROXY_V1:
        bool_field = &cfg_->WRITE_PROXY_V1;
        break;
    case KW_WRITE_PROXY_V2:
        bool_field = &cfg_->WRITE_PROXY_V2;
        break;
    case KW_PROXY_TLV:
        bool_field = &cfg_->PROXY_TLV;
        break;
    case KW_PROXY_PROXY:
        bool_field = &cfg_->PROXY_PROXY;
        break;
    case KW_SNI_NOMATCH_ABORT:
        bool_field = &cfg_->SNI_NOMATCH_ABORT;
        break;
    case KW_OCSP_VERIFY_STAPLE:
        bool_field = &cfg_->OCSP_VERIFY_STAPLE;
        break;
    case KW_CORE_DUMPS:
        bool_field = &cfg_->CORE_DUMPS;
        break;
    case KW_BACKLOG:
        int_field = &cfg_->BACKLOG;
        break;
    case KW_KEEPALIVE:
        int_field = &cfg_->KEEPALIVE;
        break;
    case KW_OCSP_REFRESH_INTERVAL:
        int_field = &cfg_->OCSP_REFRESH_INTERVAL;
        break;
    case KW_LOG_LEVEL:
        int_field = &cfg_->LOG_LEVEL;
        break;
    case KW_SEND_BUFSIZE:
        int_field = &cfg_->SEND_BUFSIZE;
        break;
    case KW_RECV_BUFSIZE:
        int_field = &cfg_->RECV_BUFSIZE;
        break;
    case KW_BACKEND_REFRESH:
        int_field = &cfg_->BACKEND_REFRESH;
        break;
    case KW_CLIENT_HEADER_TIMEOUT:
        int_field = &cfg_->CLIENT_HEADER_TIMEOUT;
        break;
    case KW_CLIENT_IDLE_TIMEOUT:
        int_field = &cfg_->CLIENT_IDLE_TIMEOUT;
        break;
    case KW_BACKEND_READ_TIMEOUT:
        int_field = &cfg_->BACKEND_READ_TIMEOUT;
        break;
    case KW_MAX_CONNS_PER_CLIENT:
        int_field = &cfg_->MAX_CONNS_PER_CLIENT;
        break;
    default:
        break;
    }

    switch (kw) {
    case KW_FRONTEND:
    case KW_BACKEND:
    case KW_PEM_FILE:
    case KW_CIPHERS:
    case KW_SSL_ENGINE:
    case KW_CHROOT:
    case KW_USER:
    case KW_GROUP:
    case KW_SYSLOG_FACILITY:
    case KW_ALPN_PROTOS:
    case KW_OCSP_DIR:
    case KW_PEM_DIR:
    case KW_PEM_DIR_GLOB:
    case KW_SHARED_CACHE_LISTEN:
    case KW_SHARED_CACHE_PEER:
    case KW_SHARED_CACHE_IF:
    case KW_LOG_FILENAME:
        break;
    case KW_QUIET:
    case KW_WORKERS:
    case KW_OCSP_RESP_TMO:
    case KW_OCSP_CONNECT_TMO:
    case KW_SESSION_CACHE:
        break;
    default:
        if (bool_field == nullptr && int_field == nullptr) return syntax_error();
    }

    advance();
    if (!take_eq()) return syntax_error();

    if (bool_field != nullptr || kw == KW_QUIET) {
        int b = 0;
        if (!take_bool(&b)) return syntax_error();
        if (kw == KW_QUIET)
            cfg_->LOG_LEVEL = b ? 0 : 1;
        else
            *bool_field = b;
        advance();
        return 0;
    }
    if (int_field != nullptr || kw == KW_WORKERS || kw == KW_OCSP_RESP_TMO ||
        kw == KW_OCSP_CONNECT_TMO || kw == KW_SESSION_CACHE) {
        int n = 0;
        if (!take_number(&n)) return syntax_error();
        if (kw == KW_SESSION_CACHE) {
            fprintf(stderr, "quorvex needs to be compiled with --enable-sessioncache for '%s'",
                    sc_.input_line().c_str());
            return 1;
        }
        if (kw == KW_WORKERS) {
            if (config_param_validate("workers", std::to_string(n).c_str(), cfg_, path_.c_str(),
                                      sc_.line()) != 0)
                return 1;
        } else if (kw == KW_OCSP_RESP_TMO)
            cfg_->OCSP_RESP_TMO = (double)n;
        else if (kw == KW_OCSP_CONNECT_TMO)
            cfg_->OCSP_CONNECT_TMO = (double)n;
        else
            *int_field = n;
        advance();
        return 0;
    }

    if ((kw == KW_FRONTEND || kw == KW_PEM_FILE) && tok_.kind == CT_LBRACE) {
        if (kw == KW_FRONTEND) return frontend_block();
        cfg_cert_file *cf = nullptr;
        if (cert_block(&cf) != 0) return 1;
        if (cfg_->DEFAULT_PEM_FILE != nullptr)
            cfg_cert_add(cfg_->DEFAULT_PEM_FILE, &cfg_->PEM_FILES);
        cfg_->DEFAULT_PEM_FILE = cf;
        return 0;
    }

    cfg_token v;
    if (!take_string(&v)) return syntax_error();
    int rc = 0;
    switch (kw) {
    case KW_FRONTEND:
        rc = validate("frontend", v);
        break;
    case KW_BACKEND:
        rc = validate("backend", v);
        break;
    case KW_PEM_FILE:
        rc = validate("pem-file", v);
        break;
    case KW_CHROOT:
        rc = validate("chroot", v);
        break;
    case KW_USER:
        rc = validate("user", v);
        break;
    case KW_GROUP:
        rc = validate("group", v);
        break;
    case KW_SYSLOG_FACILITY:
        rc = validate("syslog-facility", v);
        break;
    case KW_ALPN_PROTOS:
        rc = validate("alpn-protos", v);
        break;
    case KW_LOG_FILENAME:
        rc = validate("log-filename", v);
        break;
    case KW_CIPHERS:
        if (v.has_value) config_assign_str(&cfg_->CIPHERS, v.text.c_str());
        break;
    case KW_SSL_ENGINE:
        if (v.has_value) config_assign_str(&cfg_->SSL_ENGINE, v.text.c_str());
        break;
    case KW_OCSP_DIR:
        free(cfg_->OCSP_DIR);
        cfg_->OCSP_DIR = v.has_value ? strdup(v.text.c_str()) : nullptr;
        break;
    case KW_PEM_DIR:
        free(cfg_->PEM_DIR);
        cfg_->PEM_DIR = nullptr;
        if (v.has_value) {
            std::string d = v.text;
            if (d.back() != '/') d += '/';
            cfg_->PEM_DIR = strdup(d.c_str());
        }
        break;
    case KW_PEM_DIR_GLOB:
        free(cfg_->PEM_DIR_GLOB);
        cfg_->PEM_DIR_GLOB = v.has_value ? strdup(v.text.c_str()) : nullptr;
        break;
    case KW_SHARED_CACHE_LISTEN:
    case KW_SHARED_CACHE_PEER:
    case KW_SHARED_CACHE_IF:
        fprintf(stderr, "quorvex needs to be compiled with --enable-sessioncache for '%s'",
                sc_.input_line().c_str());
        return 1;
    default:
        return syntax_error();
    }
    if (rc != 0) return 1;
    advance();
    return 0;
}

int cfg_parser::run() {
    advance();
    if (tok_.kind == CT_EOF) return syntax_error();
    while (tok_.kind != CT_EOF)
        if (record() != 0) return 1;
    return 0;
}

} // namespace

int config_file_parse(const char *path, quorvex_cfg *cfg) {
    KAS_AN(cfg);
    bool use_stdin = path == nullptr || path[0] == '\0' || strcmp(path, "-") == 0;
    FILE *f = use_stdin ? stdin : fopen(path, "r");
    if (f == nullptr) {
        config_error_set("Unable to open configuration file '%s': %s\n", path, strerror(errno));
        return 1;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    bool read_failed = ferror(f) != 0;
    int saved = errno;
    if (!use_stdin) fclose(f);
    if (read_failed) {
        config_error_set("Unable to open configuration file '%s': %s\n", path ? path : "",
                         strerror(saved));
        return 1;
    }
    cfg_parser p(std::move(text), path, cfg);
    return p.run();
}

int config_text_parse(const char *text, size_t len, const char *path, quorvex_cfg *cfg) {
    KAS_AN(cfg);
    cfg_parser p(std::string(text ? text : "", text ? len : 0), path, cfg);
    return p.run();
}
