// Building TLS contexts from certificate files: protocol sets, cipher choice, DH, keys,
// bad files, client mode, renegotiation marking, library set-up.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "tls_fixture.h"

namespace {

using tlstest::ClientOpts;
using tlstest::handshake;

class TlsContext : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        leaf_ = qtest::make_cert({.cn = "ctx.example.com", .dns = {"ctx.example.com"}});
        ASSERT_TRUE(leaf_);
        pem_ = dir_ / "leaf.pem";
        ASSERT_TRUE(qtest::write_pem(pem_, leaf_));
    }
    // Context for a certificate file record; freed by the test's end.
    sslctx *ctx(cfg_cert_file *cf, const front_arg *fa = nullptr) {
        sslctx *sc = make_ctx_fr(cf, nullptr, fa);
        if (sc) made_.push_back(sc);
        return sc;
    }
    void TearDown() override {
        for (sslctx *sc : made_)
            sctx_free(sc, nullptr);
        TlsTest::TearDown();
    }
    qtest::TestCert leaf_;
    std::string pem_;
    std::vector<sslctx *> made_;
};

TEST_F(TlsContext, ProtocolSetsAcceptExactlyTheirVersions) {
    const int v10 = TLS1_VERSION, v11 = TLS1_1_VERSION, v12 = TLS1_2_VERSION, v13 = TLS1_3_VERSION;
    struct Case {
        int global, frontend; // frontend 0: no frontend setting
        std::vector<int> ok, refused;
    } cases[] = {
        {QV_PROTOS_DEFAULT, 0, {v12, v13}, {v10, v11}},
        {QV_PROTO_TLSV1_3, 0, {v13}, {v10, v11, v12}},
        {QV_PROTO_TLSV1_2, 0, {v12}, {v10, v11, v13}},
        {QV_PROTO_TLSV1_0 | QV_PROTO_TLSV1_1, 0, {v10, v11}, {v12, v13}},
        {QV_PROTO_SSLV3, 0, {}, {v10, v11, v12, v13}},
        {QV_PROTOS_DEFAULT, QV_PROTO_TLSV1_0 | QV_PROTO_TLSV1_1, {v10, v11}, {v12, v13}},
        {QV_PROTO_TLSV1_0, QV_PROTO_TLSV1_3, {v13}, {v10, v12}},
    };
    for (const Case &c : cases) {
        CONFIG->TLS_PROTOS = c.global;
        front_arg *fa = nullptr;
        if (c.frontend) {
            fa = front_arg_new();
            fa->tls_protos = c.frontend;
        }
        sslctx *sc = ctx(cert_file(pem_), fa);
        ASSERT_NE(sc, nullptr);
        for (int v : c.ok) {
            auto r = handshake(sc->ctx, {.version = v});
            EXPECT_TRUE(r.ok) << std::hex << c.global << "/" << c.frontend << " v" << v;
            EXPECT_EQ(r.version, v);
        }
        for (int v : c.refused)
            EXPECT_FALSE(handshake(sc->ctx, {.version = v}).ok)
                << std::hex << c.global << "/" << c.frontend << " v" << v;
        if (fa) front_arg_destroy(fa);
    }
}

TEST_F(TlsContext, ServerPreferenceFollowsGlobalUnlessFrontendSays) {
    const char *server = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
    const char *client = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
    struct Case {
        int global, frontend; // frontend -1: not given
        const char *chosen;
    } cases[] = {
        {0, -1, "ECDHE-RSA-AES128-GCM-SHA256"},
        {1, -1, "ECDHE-RSA-AES256-GCM-SHA384"},
        {1, 0, "ECDHE-RSA-AES128-GCM-SHA256"},
        {0, 1, "ECDHE-RSA-AES256-GCM-SHA384"},
    };
    for (const Case &c : cases) {
        CONFIG->PREFER_SERVER_CIPHERS = c.global;
        config_assign_str(&CONFIG->CIPHERS, server);
        front_arg *fa = front_arg_new();
        fa->prefer_server_ciphers = c.frontend;
        sslctx *sc = ctx(cert_file(pem_), fa);
        ASSERT_NE(sc, nullptr);
        auto r = handshake(sc->ctx, {.version = TLS1_2_VERSION, .ciphers = client});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.cipher, c.chosen) << c.global << "/" << c.frontend;
        front_arg_destroy(fa);
    }
}

TEST_F(TlsContext, FrontendCipherListReplacesGlobalAndABadListFails) {
    config_assign_str(&CONFIG->CIPHERS, "ECDHE-RSA-AES256-GCM-SHA384");
    front_arg *fa = front_arg_new();
    config_assign_str(&fa->ciphers, "ECDHE-RSA-AES128-GCM-SHA256");
    sslctx *sc = ctx(cert_file(pem_), fa);
    ASSERT_NE(sc, nullptr);
    auto r = handshake(sc->ctx, {.version = TLS1_2_VERSION});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
    front_arg_destroy(fa);

    config_assign_str(&CONFIG->CIPHERS, "NO-SUCH-CIPHER");
    EXPECT_EQ(ctx(cert_file(pem_)), nullptr);
    EXPECT_NE(log_text().find("{core} SSL_CTX_set_cipher_list: "), std::string::npos) << log_text();
}

TEST_F(TlsContext, DhParametersFromThePemFileEnableDhe) {
    std::string with_dh = dir_ / "dh.pem";
    ASSERT_TRUE(qtest::write_pem(with_dh, leaf_, {.with_dh = true}));
    ClientOpts dhe{.version = TLS1_2_VERSION, .ciphers = "DHE-RSA-AES128-GCM-SHA256"};

    sslctx *a = ctx(cert_file(with_dh));
    ASSERT_NE(a, nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("{core} Using DH parameters from " + with_dh), std::string::npos) << log;
    EXPECT_NE(log.find("{core} DH initialized with 2048 bit key"), std::string::npos) << log;
    EXPECT_NE(log.find("{core} ECDH Initialized with NIST P-256"), std::string::npos) << log;
    EXPECT_TRUE(handshake(a->ctx, dhe).ok);

    clear_log();
    sslctx *b = ctx(cert_file(pem_));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(log_text().find("{core} Note: no DH parameters found in " + pem_), std::string::npos);
    EXPECT_FALSE(handshake(b->ctx, dhe).ok);
    EXPECT_TRUE(
        handshake(b->ctx, {.version = TLS1_2_VERSION, .ciphers = "ECDHE-RSA-AES128-GCM-SHA256"})
            .ok);
}

TEST_F(TlsContext, KeyExchangeOnP256AndX25519) {
    sslctx *sc = ctx(cert_file(pem_));
    ASSERT_NE(sc, nullptr);
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        EXPECT_TRUE(handshake(sc->ctx, {.version = v, .groups = "P-256"}).ok) << v;
        EXPECT_TRUE(handshake(sc->ctx, {.version = v, .groups = "X25519"}).ok) << v;
        EXPECT_FALSE(handshake(sc->ctx, {.version = v, .groups = "P-521"}).ok) << v;
    }
}

TEST_F(TlsContext, SeparateKeyFileAndEcdsaCertificates) {
    auto ec = qtest::make_cert({.cn = "ec.example.com", .key = qtest::KeyType::ECDSA});
    std::string cert_only = dir_ / "ec.crt", key = dir_ / "ec.key";
    ASSERT_TRUE(qtest::write_pem(cert_only, ec, {.with_key = false}));
    ASSERT_TRUE(qtest::write_bytes(key, qtest::key_pem(ec)));
    sslctx *sc = ctx(cert_file(cert_only, key.c_str()));
    ASSERT_NE(sc, nullptr);
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto r = handshake(sc->ctx, {.version = v});
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(tlstest::same_cert(r.peer, ec));
    }
}

TEST_F(TlsContext, BadFilesGiveTheirMessageAndNoContext) {
    auto other = qtest::make_cert({.cn = "other"});
    auto ec = qtest::make_cert({.cn = "ec", .key = qtest::KeyType::ECDSA});
    auto nameless = qtest::make_cert({});
    std::string d = dir_.path + "/";
    qtest::write_bytes(d + "empty.pem", "");
    qtest::write_bytes(
        d + "garbage.pem",
        "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    qtest::write_bytes(d + "binary.pem", std::string("\x30\x82\xff\xff\x00\x01", 6));
    qtest::write_pem(d + "nokey.pem", leaf_, {.with_key = false});
    qtest::write_bytes(d + "mismatch.pem", qtest::cert_pem(leaf_) + qtest::key_pem(other));
    qtest::write_bytes(d + "wrongtype.pem", qtest::cert_pem(leaf_) + qtest::key_pem(ec));
    qtest::write_bytes(d + "garbage.key",
                       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    qtest::write_pem(d + "nameless.pem", nameless);
    qtest::write_bytes(d + "garbage.der", "not an OCSP response");
    qtest::write_bytes(d + "empty.der", "");

    struct Case {
        std::string cert;
        std::string key;  // empty: none
        std::string ocsp; // empty: none
        std::string message;
    } cases[] = {
        {d + "missing.pem", "", "", "Error loading certificate file " + d + "missing.pem"},
        {d + "empty.pem", "", "", "Error loading certificate file " + d + "empty.pem"},
        {d + "garbage.pem", "", "", "Error loading certificate file " + d + "garbage.pem"},
        {d + "binary.pem", "", "", "Error loading certificate file " + d + "binary.pem"},
        {d + "nokey.pem", "", "", "Error loading private key (" + d + "nokey.pem)"},
        // A key in the certificate file does not help when the named key file is unreadable.
        {pem_, d + "missing.key", "", "Error loading private key (" + d + "missing.key)"},
        {pem_, d + "garbage.key", "", "Error loading private key (" + d + "garbage.key)"},
        {pem_, d + "empty.pem", "", "Error loading private key (" + d + "empty.pem)"},
        {d + "mismatch.pem", "", "", "SSL_CTX_use_PrivateKey: " + d + "mismatch.pem"},
        {d + "wrongtype.pem", "", "", "SSL_CTX_use_PrivateKey: " + d + "wrongtype.pem"},
        {d + "nameless.pem", "", "",
         "Could not find Subject Alternative Names or a CN on cert " + d + "nameless.pem"},
        {pem_, "", d + "missing.der", "Error loading status file '" + d + "missing.der'"},
        {pem_, "", d + "garbage.der", "Error parsing OCSP staple in '" + d + "garbage.der'"},
        {pem_, "", d + "empty.der", "Error parsing OCSP staple in '" + d + "empty.der'"},
    };
    for (const Case &c : cases) {
        clear_log();
        cfg_cert_file *cf = cert_file(c.cert, c.key.empty() ? nullptr : c.key.c_str(),
                                      c.ocsp.empty() ? nullptr : c.ocsp.c_str());
        EXPECT_EQ(ctx(cf), nullptr) << c.cert;
        std::string log = log_text();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.message << "\n" << log;
        if (!c.ocsp.empty()) {
            EXPECT_NE(log.find("Error loading OCSP response " + c.ocsp + " for stapling."),
                      std::string::npos);
        }
    }
}

TEST_F(TlsContext, ClientModeNeedsNoFile) {
    CONFIG->CLIENT = 1;
    sslctx *sc = ctx(cert_file(dir_ / "does-not-exist.pem"));
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->x509, nullptr);
    EXPECT_TRUE(sc->sni_list.empty());
    EXPECT_EQ(log_text().find("Error"), std::string::npos);
}

TEST_F(TlsContext, RenegotiationIsMarkedButTls13PostHandshakeMessagesAreNot) {
    sslctx *sc = ctx(cert_file(pem_));
    ASSERT_NE(sc, nullptr);
    struct Case {
        int version;
        bool reneg;
    } cases[] = {{TLS1_2_VERSION, true}, {TLS1_3_VERSION, false}};
    for (const Case &cs : cases) {
        clear_log();
        proxystate ps{};
        ps.magic = PROXYSTATE_MAGIC;
        tlstest::LivePair p(sc->ctx, cs.version, &ps);
        ASSERT_TRUE(p.connect());
        EXPECT_EQ(ps.reneg_seen, 0u); // the first handshake is none
        ps.tls_ready = 1;
        if (cs.version == TLS1_2_VERSION)
            ASSERT_EQ(SSL_renegotiate(p.c), 1);
        else
            ASSERT_EQ(SSL_key_update(p.c, SSL_KEY_UPDATE_REQUESTED), 1);
        p.pump();
        EXPECT_EQ(ps.reneg_seen != 0, cs.reneg) << cs.version;
        EXPECT_EQ(log_text().find("{core} SSL renegotiation asked by client") != std::string::npos,
                  cs.reneg);
    }
}

TEST_F(TlsContext, VersionCheckLogsTheRunTimeVersion) {
    openssl_check_version();
    char want[64];
    snprintf(want, sizeof want, "{core} Using OpenSSL version %lx.", OpenSSL_version_num());
    std::string log = log_text();
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("version mismatch"), std::string::npos);
}

TEST_F(TlsContext, EnginesAutoSucceedsUnknownFails) {
    config_assign_str(&CONFIG->SSL_ENGINE, "auto");
    EXPECT_EQ(init_openssl(), 0);
    config_assign_str(&CONFIG->SSL_ENGINE, "no-such-engine");
    EXPECT_EQ(init_openssl(), -1);
    std::string log = log_text();
    EXPECT_NE(log.find("{core} ENGINE initialization failed"), std::string::npos) << log;
}

} // namespace
