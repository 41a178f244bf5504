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
// runs as soon as its last token is read, before the next one is scanned. Which keyword is
// a record or a block item, what value it takes and where a plain value is stored come from
// the key table (cfg_keys.cpp); the blocks and the protocol rule are written out here.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "config/cfg_keys.h"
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

// The token kind a key's value must have in the file.
cfg_tok_kind value_token(cfg_kind kind) {
    switch (kind) {
    case CK_BOOL:
    case CK_PROTO_SET:
        return CT_BOOL;
    case CK_INT:
    case CK_UINT:
    case CK_SECONDS:
        return CT_NUMBER;
    default:
        return CT_STRING;
    }
}

bool is_item_of(const cfg_token &t, unsigned where) {
    return t.kind == CT_KEYWORD && (t.key->where & where) != 0;
}

class cfg_parser {
  public:
    cfg_parser(std::string text, const char *path, quorvex_cfg *cfg)
        : sc_(std::move(text)), path_(path ? path : ""), cfg_(cfg) {}
    // 0 success, 1 failure.
    int run();

  private:
    void advance() { tok_ = sc_.next(); }
    int syntax_error();
    bool expect(cfg_tok_kind k);
    bool take_eq() { return expect(CT_EQ); }
    // The current token is a value of the key's kind (it is not consumed).
    bool value_fits(const cfg_key &k) const { return tok_.kind == value_token(k.kind); }
    bool take_protos(int *bits);

    int record();
    int store_global(const cfg_key &k);
    int frontend_block();
    int cert_block(cfg_cert_file **out);
    int cert_item(cfg_cert_file *cf);
    int fe_item(front_arg *fa);
    int protocol_record(const cfg_key &k, int *field, front_arg *fa);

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

// One or more protocol names; leaves the first token after the list current.
bool cfg_parser::take_protos(int *bits) {
    int n = 0;
    while (tok_.kind == CT_PROTO) {
        *bits |= tok_.num;
        n++;
        advance();
    }
    return n > 0;
}

// tls = bool, ssl = bool, tls-protos = list on one protocol field (global or a frontend's).
int cfg_parser::protocol_record(const cfg_key &k, int *field, front_arg *fa) {
    if (k.kind == CK_PROTOS) {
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
    if (tok_.kind != CT_BOOL) return syntax_error();
    const int b = tok_.num;
    const bool is_tls = strcmp(k.name, "tls") == 0;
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
    const cfg_key &k = *tok_.key;
    advance();
    if (!take_eq()) return syntax_error();
    if (!value_fits(k)) return syntax_error();
    if (k.cert_int != nullptr)
        cf->*k.cert_int = tok_.num;
    else if (tok_.has_value)
        config_assign_str(&(cf->*k.cert_text), tok_.text.c_str());
    advance();
    return 0;
}

// At "{" of a pem-file block; on success *out is the verified certificate.
int cfg_parser::cert_block(cfg_cert_file **out) {
    if (!expect(CT_LBRACE)) return syntax_error();
    cert_ptr cf(cfg_cert_file_new());
    int items = 0;
    while (is_item_of(tok_, CW_CERT)) {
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
    const cfg_key &k = *tok_.key;
    if (k.kind == CK_PROTOS || k.kind == CK_PROTO_SET)
        return protocol_record(k, &fa->tls_protos, fa);
    advance();
    if (!take_eq()) return syntax_error();
    if (k.kind == CK_CERT_FILE && tok_.kind == CT_LBRACE) {
        cfg_cert_file *cf = nullptr;
        if (cert_block(&cf) != 0) return 1;
        cfg_cert_add(cf, &fa->certs);
        return 0;
    }
    if (!value_fits(k)) return syntax_error();
    if (k.kind == CK_CERT_FILE) {
        if (tok_.has_value) {
            cert_ptr cf(cfg_cert_file_new());
            config_assign_str(&cf->filename, tok_.text.c_str());
            if (!cfg_cert_vfy(cf.get())) return 1;
            cfg_cert_add(cf.release(), &fa->certs);
        }
    } else if (k.fe_int != nullptr) {
        fa->*k.fe_int = tok_.num;
    } else if (tok_.has_value) {
        char **dst = &(fa->*k.fe_text);
        if (k.kind == CK_HOST && tok_.text == "*") {
            free(*dst);
            *dst = nullptr;
        } else {
            config_assign_str(dst, tok_.text.c_str());
        }
    }
    advance();
    return 0;
}

// At "{" of a frontend block.
int cfg_parser::frontend_block() {
    advance();
    fa_ptr fa(front_arg_new());
    int items = 0;
    while (is_item_of(tok_, CW_FRONTEND)) {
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

// The value of a global record (the current token, of the key's kind) into the record.
int cfg_parser::store_global(const cfg_key &k) {
    if (k.set != nullptr) {
        // The key's own setter, through the validator: the value as it would be written.
        std::string v;
        if (tok_.kind == CT_BOOL)
            v = tok_.num ? "on" : "off";
        else if (tok_.kind == CT_NUMBER)
            v = std::to_string(tok_.num);
        else if (!tok_.has_value)
            return 0; // "" does nothing
        else
            v = tok_.text;
        const char *key = cfg_key_validator_name(k);
        KAS_AN(key);
        return config_param_validate(key, v.c_str(), cfg_, path_.c_str(), sc_.line());
    }
    switch (k.kind) {
    case CK_BOOL:
    case CK_INT:
    case CK_UINT:
        cfg_->*k.field.i = tok_.num;
        return 0;
    case CK_SECONDS:
        cfg_->*k.field.d = (double)tok_.num;
        return 0;
    case CK_TEXT:
        if (tok_.has_value) config_assign_str(&(cfg_->*k.field.s), tok_.text.c_str());
        return 0;
    case CK_TEXT_OR_NONE:
    case CK_DIR: {
        char **dst = &(cfg_->*k.field.s);
        free(*dst);
        *dst = nullptr;
        if (tok_.has_value) {
            std::string v = tok_.text;
            if (k.kind == CK_DIR && v.back() != '/') v += '/';
            config_assign_str(dst, v.c_str());
        }
        return 0;
    }
    default:
        KAS_WRONG_TURN("file record without a store");
        return 1;
    }
}

int cfg_parser::record() {
    if (!is_item_of(tok_, CW_FILE)) return syntax_error();
    const cfg_key &k = *tok_.key;
    if (k.kind == CK_PROTOS || k.kind == CK_PROTO_SET)
        return protocol_record(k, &cfg_->TLS_PROTOS, nullptr);
    advance();
    if (!take_eq()) return syntax_error();
    if (k.kind == CK_FRONTEND && tok_.kind == CT_LBRACE) return frontend_block();
    if (k.kind == CK_CERT_FILE && tok_.kind == CT_LBRACE) {
        cfg_cert_file *cf = nullptr;
        if (cert_block(&cf) != 0) return 1;
        if (cfg_->DEFAULT_PEM_FILE != nullptr)
            cfg_cert_add(cfg_->DEFAULT_PEM_FILE, &cfg_->PEM_FILES);
        cfg_->DEFAULT_PEM_FILE = cf;
        return 0;
    }
    if (!value_fits(k)) return syntax_error();
    if (k.where & CW_UNSUPPORTED) {
        fprintf(stderr, "quorvex needs to be compiled with --enable-sessioncache for '%s'",
                sc_.input_line().c_str());
        return 1;
    }
    if (store_global(k) != 0) return 1;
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
