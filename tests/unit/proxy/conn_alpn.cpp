// ALPN/NPN selection and the post-handshake decision, over real in-memory handshakes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "proxy/alpn.h"
#include "proxy/connection.h"
#include "tls_fixture.h"

namespace {

// Runs real handshakes between an in-memory client and server to see which protocol is chosen,
// what is logged and whether the connection should then be closed. A test loads the server's
// protocol list into the global configuration, and run performs the handshake with a connection
// record attached and returns copies of the results. The list must be configured before run,
// because the server callbacks read it during the handshake. The last tests cover the name tables
// and the stored remote address, which need no handshake.
class Alpn : public tlstest::TlsTest {
  protected:
    // The configuration borrows the bytes of wire_, so the string is copied into the fixture first
    // and must stay unchanged until the next call or the teardown. An empty list becomes a null
    // pointer with length zero.
    void configure(const std::string &wire) {
        wire_ = wire;
        CONFIG->ALPN_PROTOS_LV =
            wire_.empty() ? nullptr : reinterpret_cast<unsigned char *>(wire_.data());
        CONFIG->ALPN_PROTOS_LV_LEN = (unsigned)wire_.size();
    }
    void TearDown() override {
        CONFIG->ALPN_PROTOS_LV = nullptr; // owned here, not by the record
        CONFIG->ALPN_PROTOS_LV_LEN = 0;
        tlstest::TlsTest::TearDown();
    }
    std::string wire_;
};

// Puts a length byte before each name, so {"h2", "http/1.1"} becomes 3 + 9 = 12 bytes.
std::string wire_of(const std::vector<std::string> &protos) {
    std::string w;
    for (const auto &p : protos)
        w += char(p.size()) + p;
    return w;
}

std::string npn_pick; // what the NPN client insists on ("" = the server's first)

int client_npn_cb(SSL *, unsigned char **out, unsigned char *outlen, const unsigned char *in,
                  unsigned int inlen, void *) {
    // A fixed pick is returned whether or not the server advertised it, which is how an unknown
    // protocol reaches the server. The output points into npn_pick, so that string must not change
    // during the handshake.
    if (!npn_pick.empty()) {
        *out = reinterpret_cast<unsigned char *>(npn_pick.data());
        *outlen = (unsigned char)npn_pick.size();
        return SSL_TLSEXT_ERR_OK;
    }
    // After this check there is a first entry to read: its length byte at in[0] and its name right
    // behind.
    if (inlen == 0) return SSL_TLSEXT_ERR_NOACK;
    *out = const_cast<unsigned char *>(in + 1);
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
}

// Holds copies, because the connection objects are freed before run returns. The defaults remain
// when the handshake fails.
struct Outcome {
    bool ok = false;
    std::string selected;
    bool tried = false;
    bool shutdown = false;
};

// Handshake between a server object carrying ps and a client offering alpn / NPN.
Outcome run(bool install, const std::vector<std::string> &alpn, bool npn) {
    Outcome out;
    // Created once and shared by later calls, which saves generating a key for every row.
    static qtest::TestCert cert = qtest::make_cert([] {
        qtest::CertSpec s;
        s.cn = "alpn.test";
        s.key = qtest::KeyType::ECDSA;
        return s;
    }());
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(sctx, cert.x509());
    SSL_CTX_use_PrivateKey(sctx, cert.pkey());
    // Without the callbacks the server ignores ALPN and NPN, which matches a setup with no
    // protocols configured.
    if (install) {
        SSL_CTX_set_alpn_select_cb(sctx, alpn_select_cb, nullptr);
        SSL_CTX_set_next_protos_advertised_cb(sctx, npn_select_cb, nullptr);
    }
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    if (npn) {
        SSL_CTX_set_max_proto_version(cctx, TLS1_2_VERSION); // NPN does not exist in TLSv1.3
        SSL_CTX_set_next_proto_select_cb(cctx, client_npn_cb, nullptr);
    }
    SSL *c = SSL_new(cctx);
    SSL *s = SSL_new(sctx);
    std::string w = wire_of(alpn);
    if (!alpn.empty())
        SSL_set_alpn_protos(c, reinterpret_cast<const unsigned char *>(w.data()),
                            (unsigned)w.size());
    proxystate ps{};
    ps.magic = PROXYSTATE_MAGIC;
    ps.ssl = s;
    ps.fd_up = ps.fd_down = -1;
    // Attached before the handshake starts, since the callbacks run inside it and the record's
    // alpn_tried is read afterwards.
    SSL_set_app_data(s, &ps);
    tlstest::pair_over_memory(c, s);
    bool cd = false, sd = false;
    // Neither side can finish alone, so both are stepped in turn until each reports success. The
    // limit of 64 rounds ends a handshake that cannot complete.
    for (int i = 0; i < 64 && !(cd && sd); i++) {
        if (!cd) cd = SSL_do_handshake(c) == 1;
        if (!sd) sd = SSL_do_handshake(s) == 1;
    }
    out.ok = cd && sd;
    if (out.ok) {
        const unsigned char *p = nullptr;
        unsigned n = 0;
        get_alpn(&ps, &p, &n);
        // The name is copied here because the pointer refers to memory that goes away with the
        // connection.
        if (n > 0) out.selected.assign(reinterpret_cast<const char *>(p), n);
        out.tried = ps.alpn_tried;
        out.shutdown = is_alpn_shutdown_needed(&ps);
    }
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    // Unsuccessful steps can leave entries in the thread's OpenSSL error queue, which would
    // confuse error checks in the next run.
    ERR_clear_error();
    return out;
}

} // namespace

TEST_F(Alpn, ProtocolMatchingWalksTheWireForm) {
    configure(wire_of({"h2", "http/1.1"}));
    // A match needs equal length and equal bytes, so the prefix "h", the longer "h2x" and the
    // upper-case "H2" all fail.
    struct Case {
        std::string proto;
        bool match;
    } cases[] = {{"h2", true}, {"http/1.1", true},  {"h", false}, {"h2x", false},
                 {"", false},  {"http/1.0", false}, {"H2", false}};
    for (const auto &k : cases)
        EXPECT_EQ(is_protocol_matching(reinterpret_cast<const unsigned char *>(k.proto.data()),
                                       (unsigned)k.proto.size()),
                  k.match)
            << k.proto;
    // A length byte that runs past the end matches nothing.
    configure(std::string("\x05h2", 3));
    EXPECT_FALSE(is_protocol_matching(reinterpret_cast<const unsigned char *>("h2"), 2));
    configure("");
    EXPECT_FALSE(is_protocol_matching(reinterpret_cast<const unsigned char *>("h2"), 2));
}

TEST_F(Alpn, NegotiationOutcomesAndTheirMessages) {
    // A missing overlap does not fail the handshake: it completes with nothing selected and the
    // shutdown decision then closes the connection. A client that offers nothing is kept, while an
    // NPN client that insists on "zz" is closed because that name is not configured.
    struct Case {
        const char *name;
        std::vector<std::string> configured; // empty: alpn-protos not set
        std::vector<std::string> offer;      // client's ALPN list
        bool npn;
        std::string pick; // NPN client's choice ("" = server's first)
        std::string selected;
        bool shutdown;
        const char *log;
    } cases[] = {
        {"h2 among others", {"h2"}, {"x", "h2"}, false, "", "h2", false, "NPN/ALPN protocol: h2"},
        {"server order wins",
         {"x", "y"},
         {"y", "x"},
         false,
         "",
         "x",
         false,
         "NPN/ALPN protocol: x"},
        {"no overlap", {"h2"}, {"spdy/3"}, false, "", "", true, "ALPN: no overlap in protocols."},
        {"no overlap closes",
         {"h2"},
         {"spdy/3"},
         false,
         "",
         "",
         true,
         "Unsuccessful NPN/ALPN negotiation"},
        {"nothing offered", {"h2"}, {}, false, "", "", false, "No NPN/ALPN negotiation happened."},
        {"npn advertised", {"h2", "http/1.1"}, {}, true, "", "h2", false, "{npn} Got NPN callback"},
        {"npn unknown pick", {"h2"}, {}, true, "zz", "zz", true, "NPN: Unknown protocol selected"},
        {"not configured", {}, {"h2"}, false, "", "", false, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        configure(wire_of(k.configured));
        npn_pick = k.pick;
        // Each row searches the log for its own message, so earlier output has to go first.
        clear_log();
        Outcome o = run(!k.configured.empty(), k.offer, k.npn);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.selected, k.selected);
        EXPECT_EQ(o.shutdown, k.shutdown);
        // Negotiation counts as tried only when the server has protocols and the client offers
        // ALPN or NPN; it stays false for the "nothing offered" and "not configured" rows.
        EXPECT_EQ(o.tried, !k.configured.empty() && (k.npn || !k.offer.empty()));
        if (k.log != nullptr) {
            EXPECT_NE(log_text().find(k.log), std::string::npos) << log_text();
        } else {
            // A null message means the run must log nothing at all.
            EXPECT_EQ(log_text(), "");
        }
    }
    npn_pick.clear();
}

TEST(ConnNames, ErrorAndShutdownNames) {
    // The values 9 and -1 have no name in the function's table and must give the fallback text,
    // not a null pointer.
    struct Case {
        int code;
        const char *name;
    } errs[] = {{SSL_ERROR_NONE, "SSL_ERROR_NONE"},
                {SSL_ERROR_SSL, "SSL_ERROR_SSL"},
                {SSL_ERROR_WANT_READ, "SSL_ERROR_WANT_READ"},
                {SSL_ERROR_WANT_WRITE, "SSL_ERROR_WANT_WRITE"},
                {SSL_ERROR_WANT_X509_LOOKUP, "SSL_ERROR_WANT_X509_LOOKUP"},
                {SSL_ERROR_SYSCALL, "SSL_ERROR_SYSCALL"},
                {SSL_ERROR_ZERO_RETURN, "SSL_ERROR_ZERO_RETURN"},
                {SSL_ERROR_WANT_CONNECT, "SSL_ERROR_WANT_CONNECT"},
                {SSL_ERROR_WANT_ACCEPT, "SSL_ERROR_WANT_ACCEPT"},
                {9, "<undefined>"},
                {-1, "<undefined>"}};
    for (const auto &k : errs)
        EXPECT_STREQ(ssl_error_name(k.code), k.name) << k.code;
    EXPECT_STREQ(shutdown_kind_name(SHUTDOWN_HARD), "SHUTDOWN_HARD");
    EXPECT_STREQ(shutdown_kind_name(SHUTDOWN_CLEAR), "SHUTDOWN_CLEAR");
    EXPECT_STREQ(shutdown_kind_name(SHUTDOWN_SSL), "SHUTDOWN_SSL");
}

TEST(ConnRemote, AddressTextAndPortForTheFirewall) {
    // The IPv4-mapped row is the special one: its text loses the ::ffff: prefix and becomes a
    // plain IPv4 address.
    struct Case {
        int family;
        const char *addr;
        int port;
        const char *text;
    } cases[] = {{AF_INET, "192.0.2.10", 443, "192.0.2.10"},
                 {AF_INET6, "2001:db8::1", 8443, "2001:db8::1"},
                 {AF_INET6, "::ffff:198.51.100.7", 1, "198.51.100.7"}};
    for (const auto &k : cases) {
        proxystate ps{};
        ps.magic = PROXYSTATE_MAGIC;
        struct sockaddr_storage ss {};
        if (k.family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons((uint16_t)k.port);
            inet_pton(AF_INET, k.addr, &in->sin_addr);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons((uint16_t)k.port);
            inet_pton(AF_INET6, k.addr, &in6->sin6_addr);
        }
        proxystate_set_remote(&ps, &ss);
        EXPECT_STREQ(ps.remote_ip_text, k.text);
        EXPECT_EQ(ps.remote_port, k.port);
        // The stored binary address must stay exactly as given, so a mapped address keeps its IPv6
        // form here even though its text is shortened.
        EXPECT_EQ(memcmp(&ps.remote_ip, &ss, sizeof ss), 0);
    }
}
