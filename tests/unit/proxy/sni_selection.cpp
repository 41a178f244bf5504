// Certificate names and SNI selection: which certificate a client is served for each
// server name, through real handshakes against frontend and global certificates.
#include <gtest/gtest.h>

#include <map>

#include "proxy/frontend.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "tls_fixture.h"

namespace {

using tlstest::handshake;

class SniTest : public tlstest::TlsTest {
  protected:
    void TearDown() override {
        for (frontend *fr : frontends_)
            destroy_frontend(fr);
        for (front_arg *fa : fas_)
            front_arg_destroy(fa);
        free_global_certs();
        TlsTest::TearDown();
    }
    // Writes a certificate file for the named test certificate.
    std::string file(const std::string &tag, const qtest::CertSpec &want) {
        certs_[tag] = qtest::make_cert(want);
        std::string path = dir_ / (tag + ".pem");
        EXPECT_TRUE(qtest::write_pem(path, certs_[tag]));
        return path;
    }
    // Which test certificate the handshake presented ("" when it failed, "?" unknown).
    std::string served(SSL_CTX *initial, const std::string &sni) {
        auto r = handshake(initial, {.sni = sni});
        if (!r.ok) return "";
        for (auto &[tag, c] : certs_)
            if (tlstest::same_cert(r.peer, c)) return tag;
        return "?";
    }
    cfg_cert_file *global(const std::string &path, bool is_default) {
        cfg_cert_file *cf = cfg_cert_file_new();
        config_assign_str(&cf->filename, path.c_str());
        if (is_default)
            CONFIG->DEFAULT_PEM_FILE = cf;
        else
            cfg_cert_add(cf, &CONFIG->PEM_FILES);
        return cf;
    }
    // A frontend on an ephemeral loopback port with the given own certificates.
    frontend *make_frontend(const std::vector<std::string> &certs, int match_global, int abort) {
        front_arg *fa = front_arg_new();
        config_assign_str(&fa->host, "127.0.0.1");
        config_assign_str(&fa->port, "0");
        config_assign_str(&fa->key_text, "[127.0.0.1]:0");
        fa->match_global_certs = match_global;
        fa->sni_nomatch_abort = abort;
        for (const std::string &c : certs) {
            cfg_cert_file *cf = cfg_cert_file_new();
            config_assign_str(&cf->filename, c.c_str());
            cfg_cert_add(cf, &fa->certs);
        }
        fas_.push_back(fa);
        frontend *fr = create_frontend(fa);
        if (fr) frontends_.push_back(fr);
        return fr;
    }
    std::map<std::string, qtest::TestCert> certs_;
    std::vector<front_arg *> fas_;
    std::vector<frontend *> frontends_;
};

TEST_F(SniTest, NamesComeFromDnsAlternativeNamesElseTheCommonName) {
    struct Case {
        qtest::CertSpec want;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {{.cn = "cn.example.com", .dns = {"a.example.com", "*.w.example.com"}},
         true,
         {"a.example.com", "*.w.example.com"}},
        {{.cn = "cn.example.com", .dns = {"b.example.com"}, .ips = {"127.0.0.1"}},
         true,
         {"b.example.com"}},
        {{.cn = "cn.example.com", .ips = {"127.0.0.1", "::1"}}, true, {}}, // no fallback to the CN
        {{.cn = "cn.example.com"}, true, {"cn.example.com"}},
        {{.cn = "*.cn.example.com"}, true, {"*.cn.example.com"}},
        {{}, false, {}},
    };
    int i = 0;
    for (const Case &c : cases) {
        clear_log();
        std::string path = file("n" + std::to_string(i++), c.want);
        cfg_cert_file *cf = cert_file(path);
        sslctx *sc = make_ctx(cf);
        EXPECT_EQ(sc != nullptr, c.ok) << path;
        if (!sc) {
            EXPECT_NE(
                log_text().find("Could not find Subject Alternative Names or a CN on cert " + path),
                std::string::npos);
            continue;
        }
        std::vector<std::string> got;
        for (sni_name *sn : sc->sni_list) {
            EXPECT_EQ(sn->magic, SNI_NAME_MAGIC);
            EXPECT_EQ(sn->sctx, sc);
            EXPECT_EQ(sn->wildcard, sn->name[0] == '*');
            got.push_back(sn->name);
        }
        EXPECT_EQ(got, c.names) << path;
        sctx_free(sc, nullptr);
    }
}

TEST_F(SniTest, ServerNameSelectsTheCertificate) {
    std::string d = file("default", {.cn = "default.example.com",
                                     .dns = {"default.example.com", "shared.example.com"}});
    std::string g1 =
        file("g1", {.cn = "www.example.com", .dns = {"www.example.com", "*.shop.example.com"}});
    std::string g2 = file(
        "g2", {.cn = "shared.example.com", .dns = {"shared.example.com", "mixed.Example.com"}});
    std::string f1 =
        file("f1", {.cn = "fr.example.com", .dns = {"fr.example.com", "*.fr.example.com"}});
    std::string f2 = file("f2", {.cn = "fr2.example.com"});
    global(d, true);
    global(g1, false);
    global(g2, false);
    init_certs();
    ASSERT_NE(default_ctx, nullptr);
    // The default certificate's name is taken over by a later global certificate.
    EXPECT_NE(log_text().find("Warning: SNI name 'shared.example.com' from '" + d +
                              "' overridden by '" + g2 + "'"),
              std::string::npos)
        << log_text();

    frontend *own_global = make_frontend({f1, f2}, 1, -1); // falls back to global names
    frontend *own_only = make_frontend({f1, f2}, 0, -1);   // never looks at global names
    frontend *own_abort = make_frontend({f1, f2}, 0, 1);   // aborts on no match
    frontend *own_noabort = make_frontend({f1, f2}, 1, 0); // never aborts
    frontend *bare = make_frontend({}, 1, 1);              // no own certificates
    ASSERT_TRUE(own_global && own_only && own_abort && own_noabort && bare);
    EXPECT_EQ(bare->default_ctx, nullptr);
    ASSERT_NE(own_global->default_ctx, nullptr);
    EXPECT_STREQ(own_global->default_ctx->filename, f2.c_str()); // the last certificate

    struct Case {
        frontend *fr;
        int global_abort;
        const char *sni;  // "" sends none
        const char *want; // "" handshake fails
    } cases[] = {
        // global context (frontend without own certificates): global names and abort only
        {bare, 0, "", "default"},
        {bare, 1, "", "default"},
        {bare, 0, "www.example.com", "g1"},
        {bare, 0, "a.shop.example.com", "g1"},
        {bare, 0, "shop.example.com", "default"},
        {bare, 0, "b.a.shop.example.com", "default"},
        {bare, 0, "WWW.example.com", "default"},
        {bare, 0, "mixed.example.com", "default"},
        {bare, 0, "mixed.Example.com", "g2"},
        {bare, 0, "shared.example.com", "g2"},
        {bare, 0, "default.example.com", "default"},
        {bare, 0, "fr.example.com", "default"}, // frontend names are not global
        {bare, 0, "unknown.example.net", "default"},
        {bare, 1, "unknown.example.net", ""},
        // frontend's own names first
        {own_global, 0, "", "f2"},
        {own_global, 1, "", "f2"},
        {own_global, 0, "fr.example.com", "f1"},
        {own_global, 0, "x.fr.example.com", "f1"},
        {own_global, 0, "y.x.fr.example.com", "f2"},
        {own_global, 0, "fr2.example.com", "f2"},
        {own_global, 0, "www.example.com", "g1"},
        {own_global, 0, "default.example.com", "default"},
        {own_global, 1, "unknown.example.net", ""}, // -1: the global abort applies
        {own_only, 0, "www.example.com", "f2"},
        {own_only, 0, "fr.example.com", "f1"},
        {own_abort, 0, "www.example.com", ""},
        {own_abort, 0, "fr.example.com", "f1"},
        {own_abort, 0, "", "f2"},
        {own_noabort, 1, "unknown.example.net", "f2"},
        {own_noabort, 1, "www.example.com", "g1"},
    };
    for (const Case &c : cases) {
        CONFIG->SNI_NOMATCH_ABORT = c.global_abort;
        SSL_CTX *initial = c.fr->default_ctx ? c.fr->default_ctx->ctx : default_ctx->ctx;
        EXPECT_EQ(served(initial, c.sni), c.want)
            << "sni '" << c.sni << "' frontend " << (c.fr == bare ? "bare" : "own")
            << " global abort " << c.global_abort;
    }
}

TEST_F(SniTest, LaterGlobalCertificateWinsASharedNameWithOneWarning) {
    std::string a = file("a", {.cn = "dup.example.com"});
    std::string b = file("b", {.cn = "dup.example.com"});
    global(a, false);
    global(b, false);
    global(a, false); // listed twice: loaded once
    init_certs();
    ASSERT_NE(ssl_ctxs, nullptr);
    EXPECT_EQ(ssl_ctxs->size(), 2u);
    EXPECT_EQ(find_ctx(a.c_str())->filename, a);
    EXPECT_EQ(find_ctx("nope"), nullptr);
    std::string log = log_text();
    std::string warn =
        "Warning: SNI name 'dup.example.com' from '" + a + "' overridden by '" + b + "'";
    EXPECT_NE(log.find(warn), std::string::npos) << log;
    EXPECT_EQ(log.find(warn, log.find(warn) + 1), std::string::npos);
    EXPECT_EQ(sni_lookup("dup.example.com", sni_names), find_ctx(b.c_str()));
    // Freeing the winner brings the other name back.
    sslctx *wb = find_ctx(b.c_str());
    ssl_ctxs->remove(wb);
    sctx_free(wb, &sni_names);
    EXPECT_EQ(sni_lookup("dup.example.com", sni_names), find_ctx(a.c_str()));
}

TEST_F(SniTest, InitCertsFailsOnABadCertificate) {
    global(dir_ / "missing.pem", false);
    EXPECT_EQ(init_certs(), -1);
    std::string log = log_text();
    EXPECT_NE(log.find("missing.pem"), std::string::npos) << log;
}

TEST_F(SniTest, LookupAndMatchRules) {
    std::string p = file("w", {.dns = {"*.l2.l3", "exact.host", "Case.Host"}});
    sslctx *sc = make_ctx(cert_file(p));
    ASSERT_NE(sc, nullptr);
    sni_table *t = nullptr;
    insert_sni_names(sc, &t);
    ASSERT_NE(t, nullptr);
    struct Case {
        const char *name;
        bool hit;
    } cases[] = {
        {"l1.l2.l3", true},  {"l2.l3", false},        {"l0.l1.l2.l3", false},
        {".l2.l3", true},    {"exact.host", true},    {"EXACT.host", false},
        {"Case.Host", true}, {"case.host", false},    {"exact.host.", false},
        {"", false},         {"x.exact.host", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sni_lookup(c.name, t) == sc, c.hit) << c.name;
    EXPECT_EQ(sni_lookup("l1.l2.l3", nullptr), nullptr);
    sctx_free(sc, &t);
    EXPECT_EQ(t, nullptr); // the last names gone, the table goes too
}

TEST(SniHostName, ServerNameExtensionBodies) {
    // Bodies as a client hello carries them: list length, then type, length, name.
    auto body = [](std::initializer_list<int> bytes, const std::string &tail = "") {
        std::string b;
        for (int c : bytes)
            b += (char)c;
        return b + tail;
    };
    struct Case {
        std::string in;
        const char *want; // nullptr: refused
    } cases[] = {
        {body({0, 8, 0, 0, 5}, "a.com"), "a.com"},
        {body({0, 14, 1, 0, 3}, "xyz") + body({0, 0, 5}, "a.com"), "a.com"}, // other type first
        {body({0, 9, 0, 0, 5}, "a.com"), nullptr},                           // list length off
        {body({0, 8, 0, 0, 6}, "a.com"), nullptr},                           // name past the end
        {body({0, 3, 0, 0, 0}), nullptr},                                    // empty name
        {body({0, 8, 0, 0, 5}, std::string("a\0com", 5)), nullptr},          // NUL inside
        {body({0, 6, 1, 0, 3}, "xyz"), nullptr},                             // no host name
        {body({0}), nullptr},
        {"", nullptr},
        {body({0, 2, 0, 0}), nullptr}, // entry header cut short
    };
    for (const Case &c : cases) {
        char out[16];
        bool ok = sni_host_name(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(),
                                out, sizeof out);
        EXPECT_EQ(ok, c.want != nullptr) << testing::PrintToString(c.in);
        if (ok && c.want != nullptr) {
            EXPECT_STREQ(out, c.want);
        }
    }
    // A name that does not fit the room is refused, one that just fits is taken.
    std::string name(15, 'n');
    std::string in = body({0, 18, 0, 0, 15}, name);
    char out[16];
    EXPECT_TRUE(sni_host_name(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out,
                              sizeof out));
    EXPECT_FALSE(
        sni_host_name(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out, 15));
}

TEST(FindIssuer, FirstIssuerInTheStack) {
    auto ca1 = qtest::make_cert({.cn = "CA one", .ca = true});
    auto ca2 = qtest::make_cert({.cn = "CA two", .ca = true});
    auto leaf = qtest::make_cert({.cn = "leaf"}, &ca2);
    STACK_OF(X509) *sk = sk_X509_new_null();
    sk_X509_push(sk, ca1.x509());
    EXPECT_EQ(Find_issuer(leaf.x509(), sk), nullptr);
    sk_X509_push(sk, ca2.x509());
    EXPECT_EQ(Find_issuer(leaf.x509(), sk), ca2.x509());
    EXPECT_EQ(Find_issuer(leaf.x509(), nullptr), nullptr);
    sk_X509_free(sk);
}

} // namespace
