// What a reload compares: whether a certificate's stapling set-up changed, and whether the
// settings a context was built with changed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/configuration.h"
#include "proxy/ocsp.h"
#include "proxy/reload.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"

namespace {

// A context as the manager keeps it: a staple (or none) and where it came from.
struct Ctx {
    sslctx sc{};
    staple st{};
    Ctx(const char *staple_file, double staple_mtim, bool cached = false) {
        sc.magic = SSLCTX_MAGIC;
        if (staple_file != nullptr) {
            st.magic = STAPLE_MAGIC;
            st.mtim = staple_mtim;
            sc.staple = &st;
            sc.staple_fn = const_cast<char *>(staple_file);
            sc.staple_cached = cached;
        }
    }
};

} // namespace

TEST(ReloadQueries, StaplingSetUpChanges) {
    struct Case {
        const char *name;
        const char *ctx_staple; // staple file of the context; none: no staple
        double ctx_mtim;
        bool cached;           // the context's staple came from the ocsp-dir cache
        const char *cf_staple; // ocsp-resp-file of the new configuration
        double cf_mtim;
        bool changed;
    } cases[] = {
        {"neither has one", nullptr, 0, false, nullptr, 0, false},
        {"a staple file is added", nullptr, 0, false, "/s/a.der", 5, true},
        {"the staple file is dropped", "/s/a.der", 5, false, nullptr, 0, true},
        {"the same file, unchanged", "/s/a.der", 5, false, "/s/a.der", 5, false},
        {"the same file, newer", "/s/a.der", 5, false, "/s/a.der", 6, true},
        {"another file", "/s/a.der", 5, false, "/s/b.der", 5, true},
        {"a cached staple, no file", "/cache/abc", 5, true, nullptr, 0, false},
        {"a cached staple beside a file", "/cache/abc", 5, true, "/s/a.der", 9, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c(k.ctx_staple, k.ctx_mtim, k.cached);
        cfg_cert_file cf{};
        cf.magic = CFG_CERT_FILE_MAGIC;
        cf.filename = const_cast<char *>("/s/cert.pem");
        cf.ocsp_resp_file = const_cast<char *>(k.cf_staple);
        cf.ocsp_mtim = k.cf_mtim;
        cf.ocsp_verify_staple = -1;
        EXPECT_EQ(ocsp_cfg_changed(&cf, &c.sc), k.changed);
    }
}

// Every setting a context is built from shows in its settings text, so a reload that changes
// any of them rebuilds the context; a frontend's own values take the place of the global ones.
TEST(ReloadQueries, ContextSettingsFollowEverythingAContextIsBuiltFrom) {
    quorvex_cfg *base = config_new();
    cfg_cert_file *cf = cfg_cert_file_new();
    config_assign_str(&cf->filename, "/s/cert.pem");
    const std::string plain = ctx_tls_settings(base, nullptr, cf);
    EXPECT_EQ(ctx_tls_settings(base, nullptr, cf), plain) << "the same inputs give the same text";

    struct Change {
        const char *name;
        void (*apply)(quorvex_cfg *, cfg_cert_file *);
    } changes[] = {
        {"protocols", [](quorvex_cfg *c, cfg_cert_file *) { c->TLS_PROTOS = QV_PROTO_TLSV1_3; }},
        {"ciphers",
         [](quorvex_cfg *c, cfg_cert_file *) { config_assign_str(&c->CIPHERS, "HIGH"); }},
        {"server preference",
         [](quorvex_cfg *c, cfg_cert_file *) {
             c->PREFER_SERVER_CIPHERS = !c->PREFER_SERVER_CIPHERS;
         }},
        {"ALPN", [](quorvex_cfg *c, cfg_cert_file *) { config_assign_str(&c->ALPN_PROTOS, "h2"); }},
        {"staple verification",
         [](quorvex_cfg *c, cfg_cert_file *) { c->OCSP_VERIFY_STAPLE = !c->OCSP_VERIFY_STAPLE; }},
        {"staple verification of the file",
         [](quorvex_cfg *c, cfg_cert_file *f) { f->ocsp_verify_staple = !c->OCSP_VERIFY_STAPLE; }},
        {"ocsp-dir",
         [](quorvex_cfg *c, cfg_cert_file *) { config_assign_str(&c->OCSP_DIR, "/elsewhere/"); }},
        {"private key file",
         [](quorvex_cfg *, cfg_cert_file *f) { config_assign_str(&f->private_key, "/s/key.pem"); }},
        {"client mode", [](quorvex_cfg *c, cfg_cert_file *) { c->CLIENT = 1; }},
    };
    for (const Change &ch : changes) {
        SCOPED_TRACE(ch.name);
        quorvex_cfg *c = config_new();
        cfg_cert_file *f = cfg_cert_file_new();
        config_assign_str(&f->filename, "/s/cert.pem");
        ch.apply(c, f);
        EXPECT_NE(ctx_tls_settings(c, nullptr, f), plain);
        cfg_cert_file_free(&f);
        config_destroy(c);
    }

    front_arg *fa = front_arg_new();
    EXPECT_EQ(ctx_tls_settings(base, fa, cf), plain)
        << "a frontend that sets nothing uses the global values";
    fa->tls_protos = QV_PROTO_TLSV1_3;
    EXPECT_NE(ctx_tls_settings(base, fa, cf), plain);
    fa->tls_protos = 0;
    config_assign_str(&fa->ciphers, "HIGH");
    EXPECT_NE(ctx_tls_settings(base, fa, cf), plain);
    front_arg_destroy(fa);
    cfg_cert_file_free(&cf);
    config_destroy(base);
}
