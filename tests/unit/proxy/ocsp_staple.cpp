// OCSP staples: cache file names, loading and verification outcomes, what handshakes
// receive, the cache-file watcher's reload, and GeneralizedTime parsing.
#include <ev.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <unistd.h>

#include "proxy/asn_gentm.h"
#include "proxy/ocsp.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "tls_fixture.h"

namespace {

using tlstest::handshake;

// The parser returns seconds since the epoch, or -1 for text it refuses. Offsets are taken off to
// reach UTC: 13:00 at +0100 and 06:00 at -0600 are both 12:00. Fractions are accepted but dropped.
// The year limits 1900 and 9999 apply after the offset, so midnight on 1 January 1900 at +0100
// falls into 1899 and is refused.
TEST(GeneralizedTime, FormsBoundsAndOffsets) {
    const double t0 = 1709812800; // 2024-03-07 12:00:00 UTC
    struct Case {
        const char *text;
        double want;
    } cases[] = {
        {"20240307120000Z", t0},
        {"20240307130000+0100", t0},
        {"20240307060000-0600", t0},
        {"202403071200Z", t0},
        {"20240307120000", t0},
        {"20240307120000.5Z", t0},
        {"20240307120000.123456+0000", t0},
        {"20240307120059Z", t0 + 59},
        {"20240301000000+1200", 1709208000}, // 2024-02-29 12:00 UTC: carried over the month end
        {"20240231000000Z", 1709337600},     // day 31 of February counts on into March
        {"19700101000000Z", 0},
        {"19000101000000Z", -2208988800.0},
        {"99991231235959Z", 253402300799.0},
        // rejected
        {"2024030712Z", -1},
        {"202403071200", -1}, // 12 characters: too short
        {"20240307120000.Z", -1},
        {"20241307120000Z", -1},
        {"20240007120000Z", -1},
        {"20240300120000Z", -1},
        {"20240332120000Z", -1},
        {"20240307240000Z", -1},
        {"20240307126000Z", -1},
        {"20240307120060Z", -1},
        {"20240307120000+1300", -1},
        {"20240307120000+0160", -1},
        {"20240307120000+01", -1},
        {"20240307120000Z ", -1},
        {"20240307120000ZZ", -1},
        {"2024030712000aZ", -1},
        {"18991231235959Z", -1},
        {"19000101000000+0100", -1}, // 1899 in UTC
        {"99991231233000-0100", -1}, // 10000 in UTC
        {"", -1},
    };
    // The length is passed separately, and the text has to be used up to its end: a space or a
    // second Z after a complete time is refused.
    for (const Case &c : cases)
        EXPECT_EQ(asn1_gentime_parse_text(c.text, strlen(c.text)), c.want) << c.text;
    EXPECT_EQ(asn1_gentime_parse(nullptr), -1);
    ASN1_GENERALIZEDTIME *g = ASN1_GENERALIZEDTIME_new();
    ASSERT_TRUE(ASN1_GENERALIZEDTIME_set_string(g, "20240307120000Z"));
    EXPECT_EQ(asn1_gentime_parse(g), t0);
    ASN1_GENERALIZEDTIME_free(g);
    // The same instant as above in the two-digit-year type, so the refusal can only be due to the
    // type.
    ASN1_UTCTIME *u = ASN1_UTCTIME_new();
    ASSERT_TRUE(ASN1_UTCTIME_set_string(u, "240307120000Z"));
    EXPECT_EQ(asn1_gentime_parse(u), -1); // only GeneralizedTime
    ASN1_UTCTIME_free(u);
}

// Fixture with a CA, a leaf naming a responder, and a PEM file with both. The chain matters
// because a staple is refused when its issuer cannot be found, and the responder address because a
// context gets no cache watcher without one. Tests write a response file, build a context from it
// and look at what a client receives.
class Staples : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        ca_ = qtest::make_cert({.cn = "Staple CA", .ca = true});
        leaf_ =
            qtest::make_cert({.cn = "ocsp.example.com", .ocsp_url = "http://127.0.0.1:9/"}, &ca_);
        ASSERT_TRUE(ca_ && leaf_);
        pem_ = dir_ / "leaf.pem";
        ASSERT_TRUE(qtest::write_pem(pem_, leaf_, {.chain = {&ca_}}));
    }
    void TearDown() override {
        for (sslctx *sc : made_)
            sctx_free(sc, nullptr);
        TlsTest::TearDown();
    }
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so cannot be
    // used in a function that returns a string.
    std::string resp_file(const std::string &name, const std::string &der) {
        std::string p = dir_ / name;
        EXPECT_TRUE(qtest::write_bytes(p, der));
        return p;
    }
    // A null result is an expected outcome in several tests, so it is returned for the caller to
    // judge and not recorded for TearDown.
    sslctx *ctx(cfg_cert_file *cf) {
        sslctx *sc = make_ctx(cf);
        if (sc) made_.push_back(sc);
        return sc;
    }
    // Runs a handshake whose client asks for the certificate status and returns the response bytes
    // it received, empty if the server sent none. The handshake has to succeed either way.
    std::string stapled(sslctx *sc) {
        auto r = handshake(sc->ctx, {.status_request = true});
        EXPECT_TRUE(r.ok);
        return r.ocsp;
    }
    qtest::TestCert ca_, leaf_;
    std::string pem_;
    std::vector<sslctx *> made_;
};

TEST_F(Staples, CacheFileNameIsTheMd5OfTheCertificateFileName) {
    // The directory ends in a slash and the name builder adds its own, hence the double slash in
    // the expected path, which the file system treats as one.
    config_assign_str(&CONFIG->OCSP_DIR, "/var/lib/quorvex/");
    char *fn = QOCSP_fn("/etc/certs/a.pem");
    ASSERT_NE(fn, nullptr);
    unsigned char md[16];
    unsigned n = 0;
    // 16 is the length of the path without its terminating zero, so just the visible characters
    // enter the hash.
    EVP_Digest("/etc/certs/a.pem", 16, md, &n, EVP_md5(), nullptr);
    std::string want = "/var/lib/quorvex//";
    char hex[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(hex, sizeof hex, "%02x", md[i]);
        want += hex;
    }
    EXPECT_EQ(std::string(fn), want);
    free(fn);

    // Config strings are heap memory, so the old one is freed before the field is cleared. A null
    // field means that no directory is set.
    free(CONFIG->OCSP_DIR);
    CONFIG->OCSP_DIR = nullptr;
    EXPECT_EQ(QOCSP_fn("/etc/certs/a.pem"), nullptr);
    EXPECT_NE(log_text().find("{ocsp} Error: OCSP directory not specified."), std::string::npos);
}

// A staple can fail in two ways. One that is refused takes the whole context down with it, while
// an expired one is loaded and kept but not sent in handshakes.
TEST_F(Staples, ResponseFileOutcomes) {
    // Issued by the same CA as the leaf, so a response about it carries a good signature and fails
    // on the certificate ID alone.
    auto stranger = qtest::make_cert({.cn = "someone else"}, &ca_);
    auto other_ca = qtest::make_cert({.cn = "Other CA", .ca = true});
    struct Case {
        const char *name;
        std::string der;
        int verify; // ocsp-verify-staple
        bool built; // the context is built
        bool sent;  // a handshake asking for status gets the staple
        std::vector<std::string> messages;
    } cases[] = {
        {"good",
         qtest::make_ocsp_response(leaf_, ca_),
         0,
         true,
         true,
         {"{core} Loaded OCSP staple '"}},
        {"good-verified", qtest::make_ocsp_response(leaf_, ca_), 1, true, true, {}},
        {"no-next-update",
         qtest::make_ocsp_response(leaf_, ca_, {.has_next_update = false}),
         0,
         true,
         true,
         {}},
        {"expired",
         qtest::make_ocsp_response(leaf_, ca_, {.this_update = -7200, .next_update = -1}),
         0,
         true,
         false,
         {}},
        {"revoked",
         qtest::make_ocsp_response(leaf_, ca_, {.status = qtest::OcspStatus::Revoked}),
         0,
         false,
         false,
         {"has status revoked", "revocation reason: keyCompromise"}},
        {"unknown",
         qtest::make_ocsp_response(leaf_, ca_, {.status = qtest::OcspStatus::Unknown}),
         0,
         false,
         false,
         {"has status unknown"}},
        {"other-cert",
         qtest::make_ocsp_response(stranger, ca_),
         0,
         false,
         false,
         {"{core} OCSP_resp_find_status failed: Unable to find OCSP response with a matching "
          "certificate id"}},
        {"foreign-signer",
         qtest::make_ocsp_response(leaf_, ca_, {.signer = &other_ca}),
         1,
         false,
         false,
         {"{core} Staple verification failed for cert "}},
        {"trylater",
         qtest::make_ocsp_error_response(OCSP_RESPONSE_STATUS_TRYLATER),
         0,
         false,
         false,
         {"{core} Error: OCSP response for cert " + pem_ + " has status trylater"}},
        {"garbage", "\x30\x03\x0a\x01", 0, false, false, {"Error parsing OCSP staple in '"}},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.der.empty()) << c.name;
        clear_log();
        std::string rf = resp_file(std::string(c.name) + ".der", c.der);
        cfg_cert_file *cf = cert_file(pem_, nullptr, rf.c_str());
        cf->ocsp_verify_staple = c.verify;
        // An arbitrary value that no real file time would match by chance. Finding it in the
        // staple shows that it was copied from the configuration, which a reload later compares
        // with the new file time.
        cf->ocsp_mtim = 1234.5;
        sslctx *sc = ctx(cf);
        EXPECT_EQ(sc != nullptr, c.built) << c.name << "\n" << log_text();
        std::string log = log_text();
        for (const std::string &m : c.messages)
            EXPECT_NE(log.find(m), std::string::npos) << c.name << ": " << m << "\n" << log;
        // There is no context to shake hands with, so the row ends once the closing error line has
        // been found.
        if (!c.built) {
            EXPECT_NE(log.find("Error loading OCSP response " + rf + " for stapling."),
                      std::string::npos)
                << c.name;
            continue;
        }
        ASSERT_NE(sc->staple, nullptr);
        EXPECT_EQ(sc->staple->magic, STAPLE_MAGIC);
        EXPECT_EQ(sc->staple->mtim, 1234.5);
        EXPECT_STREQ(sc->staple_fn, rf.c_str());
        // The staple keeps the encoded response byte for byte, which allows the handshake result
        // to be compared with the same string.
        EXPECT_EQ(std::string((const char *)sc->staple->data, (size_t)sc->staple->len), c.der);
        EXPECT_EQ(stapled(sc), c.sent ? c.der : "") << c.name;
        // Not asked, not sent.
        auto plain = handshake(sc->ctx);
        EXPECT_TRUE(plain.ok);
        EXPECT_EQ(plain.ocsp, "");
    }
}

TEST_F(Staples, UnverifiedResponderIsAcceptedWhenVerificationIsOff) {
    auto other_ca = qtest::make_cert({.cn = "Other CA", .ca = true});
    std::string rf =
        resp_file("foreign.der", qtest::make_ocsp_response(leaf_, ca_, {.signer = &other_ca}));
    cfg_cert_file *cf = cert_file(pem_, nullptr, rf.c_str());
    cf->ocsp_verify_staple = -1;
    CONFIG->OCSP_VERIFY_STAPLE = 0; // the global setting decides
    EXPECT_NE(ctx(cf), nullptr) << log_text();
    // Same file and same foreign signer: the changed global setting turns an accepted staple into
    // a refused one, and the context is refused with it.
    CONFIG->OCSP_VERIFY_STAPLE = 1;
    EXPECT_EQ(ctx(cert_file(pem_, nullptr, rf.c_str())), nullptr);
}

TEST_F(Staples, WithoutTheIssuerInTheChainTheStapleIsRefused) {
    std::string lone = dir_ / "lone.pem";
    ASSERT_TRUE(qtest::write_pem(lone, leaf_));
    std::string rf = resp_file("good.der", qtest::make_ocsp_response(leaf_, ca_));
    // The issuer's name and key go into the certificate ID that is looked up in the response, so a
    // perfectly good response cannot be matched without the CA.
    EXPECT_EQ(ctx(cert_file(lone, nullptr, rf.c_str())), nullptr);
    EXPECT_NE(log_text().find("{core} Unable to find issuer for cert " + lone + "\n."),
              std::string::npos)
        << log_text();
}

TEST_F(Staples, CachedStapleWinsAndTheWatcherReloadsIt) {
    config_assign_str(&CONFIG->OCSP_DIR, dir_.path.c_str());
    char *cache = QOCSP_fn(pem_.c_str());
    ASSERT_NE(cache, nullptr);
    std::string cache_fn = cache;
    free(cache);

    // Three responses with different bytes, so that comparing what a client received tells which
    // one was in use. The configured one has no next-update and would be sent, so an empty answer
    // later points to the expired cached one.
    std::string expired =
        qtest::make_ocsp_response(leaf_, ca_, {.this_update = -7200, .next_update = -1});
    std::string fresh = qtest::make_ocsp_response(leaf_, ca_);
    std::string configured = qtest::make_ocsp_response(leaf_, ca_, {.has_next_update = false});
    // Has to exist before the context is built, since the cache is read at that point.
    ASSERT_TRUE(qtest::write_bytes(cache_fn, expired));
    std::string rf = resp_file("configured.der", configured);

    sslctx *sc = ctx(cert_file(pem_, nullptr, rf.c_str()));
    ASSERT_NE(sc, nullptr);
    EXPECT_NE(log_text().find("{core} Loaded cached OCSP staple for cert '" + pem_ + "'"),
              std::string::npos);
    EXPECT_EQ(log_text().find("{core} Loaded OCSP staple '"), std::string::npos); // the cache won
    EXPECT_EQ(stapled(sc), ""); // past its next-update
    ASSERT_NE(sc->ev_staple, nullptr);
    EXPECT_EQ(std::string(sc->ev_staple->path), cache_fn);

    // Serves as an argument for the calls below and is not run.
    struct ev_loop *loop = ev_loop_new(EVFLAG_AUTO);
    ASSERT_NE(loop, nullptr);
    // Stands in for a file change noticed by the loop: the watcher's file attributes are read anew
    // and its callback is called directly, so the test does not wait for a notification or a
    // polling interval.
    auto fire = [&] {
        ev_stat_stat(loop, sc->ev_staple);
        qocsp_stat_cb(loop, sc->ev_staple, EV_STAT);
    };
    // A fresh file replaces the staple.
    ASSERT_TRUE(qtest::write_bytes(cache_fn, fresh));
    clear_log();
    fire();
    EXPECT_NE(log_text().find("{core} Loaded cached OCSP staple for cert '" + pem_ + "'"),
              std::string::npos);
    EXPECT_EQ(stapled(sc), fresh);
    // A broken file keeps the current staple.
    ASSERT_TRUE(qtest::write_bytes(cache_fn, "broken"));
    fire();
    EXPECT_EQ(stapled(sc), fresh);
    // A revoked response keeps it too.
    ASSERT_TRUE(qtest::write_bytes(
        cache_fn, qtest::make_ocsp_response(leaf_, ca_, {.status = qtest::OcspStatus::Revoked})));
    // Unlike the broken file, this one parses and is signed by the right CA, so it covers a
    // refusal by certificate status. The current staple may be given up only once its replacement
    // has been accepted.
    fire();
    EXPECT_EQ(stapled(sc), fresh);
    // A deleted file changes nothing.
    ASSERT_EQ(unlink(cache_fn.c_str()), 0);
    fire();
    // The staple is served from memory, so it does not depend on the file still being there.
    EXPECT_EQ(stapled(sc), fresh);
    ev_loop_destroy(loop);
}

TEST_F(Staples, UnusableCacheFileLeavesTheContextWithoutStaple) {
    config_assign_str(&CONFIG->OCSP_DIR, dir_.path.c_str());
    char *cache = QOCSP_fn(pem_.c_str());
    ASSERT_TRUE(qtest::write_bytes(cache, "garbage"));
    free(cache);
    sslctx *sc = ctx(cert_file(pem_));
    // A bad cache file costs only the staple, whereas the same kind of content in a configured
    // response file makes the context fail.
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->staple, nullptr);
    EXPECT_EQ(stapled(sc), "");
    // A certificate naming no responder gets no watcher.
    auto plain = qtest::make_cert({.cn = "plain.example.com"}, &ca_);
    std::string pp = dir_ / "plain.pem";
    ASSERT_TRUE(qtest::write_pem(pp, plain, {.chain = {&ca_}}));
    sslctx *sp = ctx(cert_file(pp));
    ASSERT_NE(sp, nullptr);
    // The cache directory is still set here, so the missing responder address is what leaves the
    // context without a watcher.
    EXPECT_EQ(sp->ev_staple, nullptr);
    staple *none = nullptr;
    // Freeing an empty staple pointer has to be harmless; the test passes if the call returns.
    QOCSP_free(&none);
}

} // namespace
