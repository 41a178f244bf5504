// Scanner of the configuration-file language (internal to the config module).
#pragma once

#include <string>

enum cfg_tok_kind {
    CT_EOF,
    CT_NUMBER, // unsigned decimal
    CT_NEGNUM, // "-" and digits: no record takes one
    CT_BOOL,
    CT_STRING, // quoted or bare; has_value false for ""
    CT_EQ,
    CT_LBRACE,
    CT_RBRACE,
    CT_KEYWORD,
};

// Keywords, in the order of the language reference.
enum cfg_keyword {
    KW_FRONTEND,
    KW_BACKEND,
    KW_QUIET,
    KW_SSL,
    KW_TLS,
    KW_TLS_PROTOS,
    KW_SSLv3,
    KW_TLSv1_0,
    KW_TLSv1_1,
    KW_TLSv1_2,
    KW_TLSv1_3,
    KW_CIPHERS,
    KW_SSL_ENGINE,
    KW_PREFER_SERVER_CIPHERS,
    KW_WORKERS,
    KW_BACKLOG,
    KW_KEEPALIVE,
    KW_CHROOT,
    KW_USER,
    KW_GROUP,
    KW_SYSLOG,
    KW_SYSLOG_FACILITY,
    KW_DAEMON,
    KW_WRITE_IP,
    KW_WRITE_PROXY,
    KW_WRITE_PROXY_V1,
    KW_WRITE_PROXY_V2,
    KW_PROXY_TLV,
    KW_PEM_FILE,
    KW_PROXY_PROXY,
    KW_ALPN_PROTOS,
    KW_BACKEND_CONNECT_TIMEOUT,
    KW_SSL_HANDSHAKE_TIMEOUT,
    KW_RECV_BUFSIZE,
    KW_SEND_BUFSIZE,
    KW_LOG_FILENAME,
    KW_LOG_LEVEL,
    KW_RING_SLOTS,
    KW_RING_DATA_LEN,
    KW_PIDFILE,
    KW_SNI_NOMATCH_ABORT,
    KW_HOST,
    KW_PORT,
    KW_MATCH_GLOBAL_CERTS,
    KW_CERT,
    KW_OCSP_RESP_FILE,
    KW_OCSP_VERIFY_STAPLE,
    KW_OCSP_RESP_TMO,
    KW_OCSP_CONNECT_TMO,
    KW_OCSP_REFRESH_INTERVAL,
    KW_OCSP_DIR,
    KW_PEM_DIR,
    KW_PEM_DIR_GLOB,
    KW_SESSION_CACHE,
    KW_SHARED_CACHE_LISTEN,
    KW_SHARED_CACHE_PEER,
    KW_SHARED_CACHE_IF,
    KW_PRIVATE_KEY,
    KW_BACKEND_REFRESH,
    KW_CLIENT_HEADER_TIMEOUT,
    KW_CLIENT_IDLE_TIMEOUT,
    KW_BACKEND_READ_TIMEOUT,
    KW_MAX_CONNS_PER_CLIENT,
    KW_CORE_DUMPS,
    KW_COUNT
};

struct cfg_token {
    cfg_tok_kind kind = CT_EOF;
    int num = 0;               // CT_NUMBER, CT_NEGNUM, CT_BOOL
    cfg_keyword kw = KW_COUNT; // CT_KEYWORD
    bool has_value = false;    // CT_STRING
    std::string text;          // CT_STRING value
};

// Scans an in-memory copy of one configuration file.
class cfg_scanner {
  public:
    explicit cfg_scanner(std::string input) : in_(std::move(input)) {}
    cfg_token next();
    int line() const { return line_; }
    // Text of the current line, as copied after the last newline (empty on line 1).
    const std::string &input_line() const { return input_line_; }

  private:
    void newline_at(size_t pos);
    std::string in_;
    size_t pos_ = 0;
    int line_ = 1;
    std::string input_line_;
};

const char *cfg_keyword_text(cfg_keyword kw);
