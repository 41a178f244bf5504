// Shared pieces of the TLS, SNI, staple, frontend and backend unit tests: a private
// configuration record and captured diagnostic log per test, and handshakes between a
// server context and a client over a memory BIO pair.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "proxy/connection.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "util/logging.h"

namespace tlstest {

// A fresh configuration record with log-level 2 and the diagnostic log going to a file
// that the test can read back.
class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_cfg_ = CONFIG;
        CONFIG = config_new();
        ASSERT_NE(CONFIG, nullptr);
        CONFIG->LOG_LEVEL = 2;
        CONFIG->TLS_PROTOS = QV_PROTOS_DEFAULT;
        CONFIG->SYSLOG = 0;
        free(CONFIG->OCSP_DIR); // no cache directory unless a test names one
        CONFIG->OCSP_DIR = nullptr;
        // The log module may re-open its file (rotation check), so it gets a real path.
        log_path_ = dir_ / "diag.log";
        config_assign_str(&CONFIG->LOG_FILENAME, log_path_.c_str());
        saved_log_ = logfile;
        logfile = fopen(log_path_.c_str(), "a");
        ASSERT_NE(logfile, nullptr);
        setvbuf(logfile, nullptr, _IONBF, 0);
        stat(log_path_.c_str(), &logf_st);
        logf_check_t = time(nullptr);
        saved_log_cfg_ = log_cfg;
        log_configure(CONFIG->LOG_LEVEL, CONFIG->SYSLOG, CONFIG->LOG_FILENAME);
        ERR_clear_error();
    }
    void TearDown() override {
        if (logfile != nullptr && logfile != stderr && logfile != stdout) fclose(logfile);
        logfile = saved_log_;
        log_cfg = saved_log_cfg_;
        config_destroy(CONFIG);
        CONFIG = saved_cfg_;
        ERR_clear_error();
    }
    // Everything logged so far.
    std::string log_text() {
        if (logfile) fflush(logfile);
        std::string s = qtest::read_file(log_path_);
        return s.size() >= log_mark_ ? s.substr(log_mark_) : s;
    }
    // Later log_text() calls show only what is logged from now on.
    void clear_log() {
        if (logfile) fflush(logfile);
        log_mark_ = qtest::read_file(log_path_).size();
    }
    // A certificate file record as the configuration would make it.
    cfg_cert_file *cert_file(const std::string &path, const char *key = nullptr,
                             const char *ocsp = nullptr) {
        cfg_cert_file *cf = cfg_cert_file_new();
        config_assign_str(&cf->filename, path.c_str());
        if (key) config_assign_str(&cf->private_key, key);
        if (ocsp) config_assign_str(&cf->ocsp_resp_file, ocsp);
        owned_.push_back(cf);
        return cf;
    }
    ~TlsTest() override {
        for (cfg_cert_file *cf : owned_)
            cfg_cert_file_free(&cf);
    }

    qtest::TempDir dir_{"quorvex-tls"};

  private:
    quorvex_cfg *saved_cfg_ = nullptr;
    FILE *saved_log_ = nullptr;
    log_settings saved_log_cfg_;
    std::string log_path_;
    size_t log_mark_ = 0;
    std::vector<cfg_cert_file *> owned_;
};

struct ClientOpts {
    std::string sni{}; // none when empty
    int version = 0;   // offer exactly this version (TLS1_VERSION ...); 0: library default
    bool status_request = false;
    std::string ciphers{}; // TLS <= 1.2 cipher list; empty: default
    std::string groups{};  // key-exchange groups offered; empty: default
};

// Joins a client and a server TLS object over a memory BIO pair, each in its role.
inline void pair_over_memory(SSL *c, SSL *s) {
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
}

struct HsResult {
    bool ok = false;      // both sides completed the handshake
    X509 *peer = nullptr; // server certificate seen by the client (owned)
    int version = 0;      // negotiated protocol version
    std::string cipher;
    std::string ocsp;            // stapled response bytes, empty: none
    std::string server_ctx_file; // not filled here
    HsResult() = default;
    HsResult(const HsResult &) = delete;
    HsResult(HsResult &&o) noexcept { *this = std::move(o); }
    HsResult &operator=(HsResult &&o) noexcept {
        std::swap(ok, o.ok);
        std::swap(peer, o.peer);
        version = o.version;
        cipher = o.cipher;
        ocsp = o.ocsp;
        return *this;
    }
    ~HsResult() { X509_free(peer); }
};

// Runs a handshake between a server TLS object made from server_ctx and a client over a
// memory BIO pair. ps (when given) is stored as the server's connection record, as the
// worker does; the info callback needs one.
inline HsResult handshake(SSL_CTX *server_ctx, const ClientOpts &o = {}, proxystate *ps = nullptr) {
    HsResult r;
    proxystate local{};
    if (ps == nullptr) {
        local.magic = PROXYSTATE_MAGIC;
        ps = &local;
    }
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(cctx, 0);
    if (o.version) {
        SSL_CTX_set_min_proto_version(cctx, o.version);
        SSL_CTX_set_max_proto_version(cctx, o.version);
    }
    if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(cctx, o.ciphers.c_str());
    if (!o.groups.empty()) SSL_CTX_set1_groups_list(cctx, o.groups.c_str());
    SSL *c = SSL_new(cctx);
    SSL *s = SSL_new(server_ctx);
    SSL_set_app_data(s, ps);
    ps->ssl = s;
    if (!o.sni.empty()) SSL_set_tlsext_host_name(c, o.sni.c_str());
    if (o.status_request) SSL_set_tlsext_status_type(c, TLSEXT_STATUSTYPE_ocsp);
    pair_over_memory(c, s);
    bool cdone = false, sdone = false, failed = false;
    for (int i = 0; i < 64 && !(cdone && sdone) && !failed; i++) {
        if (!cdone) {
            int rc = SSL_do_handshake(c);
            if (rc == 1)
                cdone = true;
            else if (SSL_get_error(c, rc) != SSL_ERROR_WANT_READ &&
                     SSL_get_error(c, rc) != SSL_ERROR_WANT_WRITE)
                failed = true;
        }
        if (!sdone && !failed) {
            int rc = SSL_do_handshake(s);
            if (rc == 1)
                sdone = true;
            else if (SSL_get_error(s, rc) != SSL_ERROR_WANT_READ &&
                     SSL_get_error(s, rc) != SSL_ERROR_WANT_WRITE)
                failed = true;
        }
    }
    r.ok = cdone && sdone && !failed;
    if (r.ok) {
        r.peer = SSL_get1_peer_certificate(c);
        r.version = SSL_version(c);
        r.cipher = SSL_get_cipher_name(c);
        const unsigned char *p = nullptr;
        long n = SSL_get_tlsext_status_ocsp_resp(c, &p);
        if (n > 0 && p) r.ocsp.assign((const char *)p, (size_t)n);
    }
    ps->ssl = nullptr;
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(cctx);
    ERR_clear_error();
    return r;
}

// A connected client/server pair over memory BIOs that stays alive for further traffic.
struct LivePair {
    LivePair(const LivePair &) = delete;
    LivePair &operator=(const LivePair &) = delete;
    SSL_CTX *cctx = nullptr;
    SSL *c = nullptr, *s = nullptr;
    // alpn: client offer in wire form (length-prefixed names); empty: none.
    LivePair(SSL_CTX *server, int version, proxystate *ps, const std::string &alpn = "") {
        cctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(cctx, version);
        SSL_CTX_set_max_proto_version(cctx, version);
        c = SSL_new(cctx);
        if (!alpn.empty())
            SSL_set_alpn_protos(c, (const unsigned char *)alpn.data(), (unsigned)alpn.size());
        s = SSL_new(server);
        SSL_set_app_data(s, ps);
        pair_over_memory(c, s);
    }
    ~LivePair() {
        SSL_free(c);
        SSL_free(s);
        SSL_CTX_free(cctx);
    }
    bool connect() {
        bool cd = false, sd = false;
        for (int i = 0; i < 64 && !(cd && sd); i++) {
            if (!cd) cd = SSL_do_handshake(c) == 1;
            if (!sd) sd = SSL_do_handshake(s) == 1;
        }
        return cd && sd;
    }
    // Moves application data and any handshake traffic both ways a few rounds.
    void pump() {
        char buf[256];
        for (int i = 0; i < 16; i++) {
            SSL_write(c, "x", 1);
            SSL_read(s, buf, sizeof buf);
            SSL_write(s, "y", 1);
            SSL_read(c, buf, sizeof buf);
        }
        ERR_clear_error();
    }
};

inline bool same_cert(X509 *a, const qtest::TestCert &b) {
    return a && b && X509_cmp(a, b.x509()) == 0;
}

} // namespace tlstest
