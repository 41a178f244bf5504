// The daemon with real certificate files: test mode (-t) with good and broken files,
// certificate selection by server name for frontend and global certificates, and OCSP
// staples handed to clients that ask for them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/backend_server.h"
#include "support/certs.h"
#include "support/site.h"
#include "support/tls_client.h"

namespace {

using namespace std::chrono_literals;

// Each test declares one of these, so its certificate files, configuration and log lie in the same
// firewall home as the daemon it starts.
struct Files {
    qtest::FirewallHome home;
    // Writes c under name in the home and returns the full path. A failed write is recorded but
    // does not stop the test, because a gtest ASSERT cannot be used in a function that returns a
    // value.
    std::string pem(const std::string &name, const qtest::TestCert &c,
                    const qtest::PemParts &parts = {}) {
        std::string p = home.path(name);
        EXPECT_TRUE(qtest::write_pem(p, c, parts));
        return p;
    }
};

std::vector<std::string> base_args(Files &f) {
    // The backend port is only reserved as a number; the test-mode cases that use these arguments
    // start no backend.
    std::vector<std::string> a{"--backend=[127.0.0.1]:" + std::to_string(qtest::free_port()),
                               "--log-level=1", "--log-filename=" + f.home.path("quorvex.log")};
    // An empty name means the option is left out. When the daemon is started as root it refuses to
    // run workers as root, so a user has to be given there.
    std::string u = qtest::unprivileged_user();
    if (!u.empty()) a.push_back("--user=" + u);
    return a;
}

TEST(CertsTestMode, GoodFilesPassBrokenFilesEndWithStatus1) {
    Files f;
    auto good = qtest::make_cert({.cn = "good.example.com"});
    auto other = qtest::make_cert({.cn = "other.example.com"});
    std::string ok = f.pem("ok.pem", good);
    std::string nokey = f.pem("nokey.pem", good, {.with_key = false});
    std::string mismatch = f.home.path("mismatch.pem");
    // Certificate and key are each well formed here; only the pairing is wrong, so this case fails
    // on the match and not on parsing.
    ASSERT_TRUE(qtest::write_bytes(mismatch, qtest::cert_pem(good) + qtest::key_pem(other)));
    std::string garbage = f.home.path("garbage.pem");
    // The PEM markers are intact but the body is no certificate.
    ASSERT_TRUE(qtest::write_bytes(
        garbage, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    // The same file given twice is accepted, while one bad file fails the run even when a good one
    // comes before it.
    struct Case {
        std::vector<std::string> certs;
        int status;
    } cases[] = {
        {{ok}, 0}, {{ok, ok}, 0}, {{ok, nokey}, 1}, {{mismatch}, 1}, {{garbage}, 1},
    };
    for (const Case &c : cases) {
        qtest::Daemon d;
        d.log_path = f.home.path("quorvex.log");
        // All cases share one home and so one log path; without this a case could find the log of
        // the case before it.
        unlink(d.log_path.c_str());
        std::vector<std::string> a = base_args(f);
        a.push_back("-t");
        a.insert(a.end(), c.certs.begin(), c.certs.end());
        ASSERT_TRUE(d.start(f.home, a));
        ASSERT_TRUE(d.wait_exit(20s)) << d.all();
        EXPECT_TRUE(d.exited_with(c.status)) << c.certs.back() << "\n" << d.all();
        EXPECT_NE(d.err().find("Trying to initialize SSL contexts with your certificates"),
                  std::string::npos)
            << d.all();
        // The reason of a failure goes to the diagnostic log, which is not open yet in
        // test mode; the outcome shows in the status and the missing "looks ok" line.
        EXPECT_EQ(d.err().find("configuration looks ok.") != std::string::npos, c.status == 0)
            << d.all();
    }
}

TEST(CertsDaemon, ServerNameSelectsCertificateAndStaplesAreServed) {
    Files f;
    auto ca = qtest::make_cert({.cn = "E2E CA", .ca = true});
    auto fr = qtest::make_cert(
        {.cn = "fr.example.com", .dns = {"fr.example.com", "*.fr.example.com"}}, &ca);
    auto dflt = qtest::make_cert({.cn = "default.example.com"}, &ca);
    auto www = qtest::make_cert({.cn = "www.example.com", .dns = {"www.example.com"}}, &ca);
    std::string pf = f.pem("fr.pem", fr, {.chain = {&ca}});
    std::string pd = f.pem("default.pem", dflt, {.chain = {&ca}});
    std::string pw = f.pem("www.pem", www, {.chain = {&ca}});
    std::string der = qtest::make_ocsp_response(www, ca);
    ASSERT_FALSE(der.empty());
    std::string ocsp = f.home.path("www.der");
    ASSERT_TRUE(qtest::write_bytes(ocsp, der));
    // Once this write succeeds the ocsp directory exists, which the configuration below names as
    // ocsp-dir.
    ASSERT_TRUE(qtest::write_file(f.home.path("ocsp/.keep"), ""));

    qtest::BackendServer be;
    qtest::BackendOptions bo;
    bo.mode = qtest::BackendMode::Echo;
    ASSERT_TRUE(be.start(bo));
    int p_own = 0, p_bare = 0;
    qtest::Daemon d;
    d.log_path = f.home.path("quorvex.log");
    ASSERT_TRUE(qtest::start_on_free_port(
        d, f.home, &p_own,
        [&](int p, std::vector<std::string> *a) {
            // The callback can run again with another port when a start fails on a taken one, so
            // the second port and the whole configuration are made afresh on each attempt.
            p_bare = qtest::free_port();
            // The first frontend has its own certificate and may also look among the global ones;
            // the second has none and relies on the global ones. The www certificate is global and
            // carries the staple file.
            std::string cfg =
                "ocsp-dir = \"" + f.home.path("ocsp") + "\"\n" +
                "frontend = {\n  host = \"127.0.0.1\"\n  port = \"" + std::to_string(p) +
                "\"\n  pem-file = \"" + pf + "\"\n  match-global-certs = on\n}\n" +
                "frontend = {\n  host = \"127.0.0.1\"\n  port = \"" + std::to_string(p_bare) +
                "\"\n  sni-nomatch-abort = on\n}\n" + "pem-file = {\n  cert = \"" + pw +
                "\"\n  ocsp-resp-file = \"" + ocsp + "\"\n}\n";
            *a = {"--backend=" + be.address(), "--log-level=2", "--log-filename=" + d.log_path,
                  "--config=" + f.home.path("sni.cfg")};
            std::string u = qtest::unprivileged_user();
            if (!u.empty()) a->push_back("--user=" + u);
            a->push_back(pd); // the default certificate (the last positional one)
            return qtest::write_file(f.home.path("sni.cfg"), cfg);
        }))
        << d.all();
    EXPECT_NE(d.log().find("{core} Loaded OCSP staple '" + ocsp + "'"), std::string::npos)
        << d.log();

    struct Case {
        int port;
        const char *sni;
        bool status;
        const char *cn; // "" the handshake fails
        bool stapled;
    } cases[] = {
        {p_own, "", false, "fr.example.com", false},
        {p_own, "fr.example.com", false, "fr.example.com", false},
        {p_own, "a.fr.example.com", false, "fr.example.com", false},
        {p_own, "www.example.com", true, "www.example.com", true},
        {p_own, "www.example.com", false, "www.example.com", false},
        {p_own, "WWW.example.com", false, "fr.example.com", false},
        {p_own, "unknown.example.net", false, "fr.example.com", false},
        {p_bare, "", true, "default.example.com", false},
        {p_bare, "www.example.com", true, "www.example.com", true},
        {p_bare, "fr.example.com", false, "default.example.com",
         false}, // the frontend's abort is not used
    };
    for (const Case &c : cases) {
        qtest::TlsClient cl;
        qtest::TlsClientOptions o;
        o.sni = c.sni;
        o.status_request = c.status;
        bool ok = cl.connect("127.0.0.1", c.port, o);
        EXPECT_EQ(ok, *c.cn != 0) << c.sni << " " << cl.error;
        if (!ok) continue;
        EXPECT_EQ(cl.peer_cn(), c.cn) << c.sni;
        // A staple has to arrive byte for byte as written to the file; where none is due the
        // client must report an empty response.
        EXPECT_EQ(cl.ocsp_response(), c.stapled ? der : "") << c.sni;
        ASSERT_TRUE(cl.send_all("ping"));
        EXPECT_EQ(cl.recv_until("ping", 5000), "ping");
        cl.close();
    }
    d.stop();
}

// Staple cache file of a certificate file in dir: dir "/" md5(path) in hex.
std::string cache_name(const std::string &dir, const std::string &path) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // The digest is taken over the path text, not the file's contents, so path must be spelled
    // exactly as it is given to the daemon. MD5 yields 16 bytes, hence a name of 32 hex digits.
    EVP_Digest(path.data(), path.size(), md, &n, EVP_md5(), nullptr);
    std::string s = dir + "/";
    // Two digits and the terminating null; a byte of value 10 becomes "0a".
    char hex[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(hex, sizeof hex, "%02x", md[i]);
        s += hex;
    }
    return s;
}

TEST(CertsDaemon, WorkersPickUpAStapleWrittenToTheCacheFile) {
    qtest::Site s;
    auto ca = qtest::make_cert({.cn = "E2E CA", .ca = true});
    // The certificate names a responder on loopback that this test does not start, so the staple
    // expected below is the one the test writes itself.
    auto leaf = qtest::make_cert({.cn = "www.example.com", .ocsp_url = "http://127.0.0.1:9/"}, &ca);
    std::string pem = s.home.path("www.pem");
    ASSERT_TRUE(qtest::write_pem(pem, leaf, {.chain = {&ca}}));
    std::string dir = s.home.path("ocsp");
    ASSERT_TRUE(qtest::write_file(dir + "/.keep", ""));
    std::string cache = cache_name(dir, pem);

    s.log_file = true;
    s.extra_args = {"--ocsp-dir=" + dir};
    s.pems = {pem};
    qtest::Daemon &d = s.daemon;
    ASSERT_TRUE(s.start({.mode = qtest::BackendMode::Echo})) << d.all();

    // A staple travels in the handshake, so each look needs a new connection. The failure text
    // differs from both an empty answer and a real staple, so a refused connection cannot pass for
    // either.
    auto staple_now = [&]() -> std::string {
        qtest::TlsClient c;
        qtest::TlsClientOptions o;
        o.status_request = true;
        if (!s.connect(c, o)) return "<failed>";
        std::string r = c.ocsp_response();
        c.close();
        return r;
    };
    // Baseline: with no cache file yet, a client that asks gets nothing.
    EXPECT_EQ(staple_now(), "");
    // Written as the refresh process does: a new file renamed into place.
    std::string der = qtest::make_ocsp_response(leaf, ca);
    // The temporary file sits in the same directory, so the rename is atomic and a worker finds
    // either no cache file or a complete one.
    ASSERT_TRUE(qtest::write_bytes(cache + ".tmp", der));
    ASSERT_EQ(rename((cache + ".tmp").c_str(), cache.c_str()), 0);
    // The running workers find the file in their own time, so this polls with new connections; a
    // failed one merely counts as not yet.
    EXPECT_TRUE(qtest::wait_until([&] { return staple_now() == der; }, 20s)) << d.log();
    // This message is distinct from the one for a configured ocsp-resp-file, and so shows that the
    // staple came from the cache.
    EXPECT_NE(d.log().find("{core} Loaded cached OCSP staple for cert '" + pem + "'"),
              std::string::npos);
    d.stop();
}

} // namespace
