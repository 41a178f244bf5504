// TLS as clients meet it through the real daemon: protocol versions, SNI, renegotiation
// versus KeyUpdate, ALPN/NPN outcomes, and the prefix bytes the backend sees.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

#include "conn_fixture.h"

using namespace conn_e2e;
using qtest::BackendMode;
using qtest::BackendServer;
using qtest::TlsClient;
using qtest::TlsClientOptions;

namespace {

TlsClientOptions versions(int min, int max) {
    TlsClientOptions o;
    o.min_version = min;
    o.max_version = max;
    return o;
}

// One echo round trip; empty on success, else what went wrong.
std::string echo_round(TlsClient &c, const std::string &msg) {
    std::string err;
    std::string h = pump(c, msg, msg.size(), 1, &err, 10000);
    if (h.empty()) return err.empty() ? "no reply" : err;
    return h == qtest::sha256_hex(msg) ? "" : "wrong reply";
}

// p in front of an echo backend be, with two certificates: CN a.example (that name only)
// and CN b.example with the names b_dns.
testing::AssertionResult start_with_two_certificates(Proxy &p, BackendServer &be,
                                                     std::vector<std::string> b_dns) {
    if (!be.start(be_opts(BackendMode::Echo))) return testing::AssertionFailure() << "backend";
    qtest::CertSpec sa, sb;
    sa.cn = "a.example";
    sa.dns = {"a.example"};
    sb.cn = "b.example";
    sb.dns = std::move(b_dns);
    auto a = qtest::make_cert(sa);
    auto b = qtest::make_cert(sb);
    if (!a || !b || !qtest::write_pem(p.home.path("a.pem"), a) ||
        !qtest::write_pem(p.home.path("b.pem"), b))
        return testing::AssertionFailure() << "certificates";
    if (!p.start(be.address(), "", {}, {p.home.path("a.pem"), p.home.path("b.pem")}))
        return testing::AssertionFailure() << p.d.all();
    return testing::AssertionSuccess();
}

} // namespace

TEST(Tls, ProtocolVersionsFollowTheConfiguredSet) {
    struct Case {
        const char *cfg;  // extra configuration
        int min, max;     // client range
        const char *want; // negotiated version, or "" for a refused handshake
    } cases[] = {
        {"", 0, 0, "TLSv1.3"},
        {"", TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
        {"tls-protos = TLSv1.2\n", 0, 0, "TLSv1.2"},
        {"tls-protos = TLSv1.2\n", TLS1_3_VERSION, TLS1_3_VERSION, ""},
        {"tls-protos = TLSv1.3\n", TLS1_2_VERSION, TLS1_2_VERSION, ""},
        {"tls-protos = TLSv1.3\n", 0, 0, "TLSv1.3"},
    };
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Echo)));
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.cfg) + " client " + std::to_string(k.min) + "-" +
                     std::to_string(k.max));
        Proxy p;
        ASSERT_TRUE(p.start(be.address(), k.cfg)) << p.d.all();
        TlsClient c;
        bool ok = p.connect(c, versions(k.min, k.max));
        if (*k.want == '\0') {
            EXPECT_FALSE(ok) << c.version();
        } else {
            ASSERT_TRUE(ok) << c.error;
            EXPECT_EQ(c.version(), k.want);
            EXPECT_EQ(echo_round(c, "hello " + std::string(k.want)), "");
        }
        c.close();
        EXPECT_TRUE(p.settled());
    }
}

TEST(Tls, SessionsResumeInBothVersions) {
    // A client that exchanged data has its session to resume the next connection with; in
    // TLSv1.3 the ticket comes with the first bytes the daemon writes, never alone before
    // them. A client that leaves right after its handshake (as load tools do) is torn down
    // like any other.
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    size_t before = p.log().size();
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(v == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        SSL_SESSION *s = nullptr;
        {
            TlsClient c;
            ASSERT_TRUE(p.connect(c, versions(v, v))) << c.error;
            EXPECT_FALSE(c.session_reused());
            // Nothing waits in the socket before the first request.
            std::this_thread::sleep_for(300ms);
            char b[256];
            EXPECT_EQ(recv(c.fd(), b, sizeof b, MSG_PEEK | MSG_DONTWAIT), -1);
            EXPECT_EQ(echo_round(c, "first"), "");
            s = c.get1_session();
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(SSL_SESSION_is_resumable(s));
            c.close_notify();
        }
        for (int round = 0; round < 2; round++) {
            TlsClient c;
            TlsClientOptions o = versions(v, v);
            o.session = s;
            ASSERT_TRUE(p.connect(c, o)) << c.error;
            EXPECT_TRUE(c.session_reused()) << "round " << round;
            EXPECT_EQ(echo_round(c, "again " + std::to_string(round)), "");
            SSL_SESSION *next = c.get1_session();
            ASSERT_NE(next, nullptr);
            EXPECT_TRUE(SSL_SESSION_is_resumable(next));
            SSL_SESSION_free(s);
            s = next;
            c.close_notify();
        }
        SSL_SESSION_free(s);
        for (int i = 0; i < 3; i++) {
            TlsClient gone;
            ASSERT_TRUE(p.connect(gone, versions(v, v))) << gone.error;
            gone.reset();
        }
        EXPECT_TRUE(p.settled()) << p.log();
    }
    EXPECT_EQ(p.log().find("Handshake failure", before), std::string::npos) << p.log();
}

TEST(Tls, ResumedClientsFirstBytesArriveWhole) {
    // After a resumed handshake (TLSv1.2) or any TLSv1.3 one the client's Finished is the
    // last handshake message and its first bytes follow at once. They reach the backend
    // whole and in order, whether they come with the Finished or later, large or small;
    // clients that leave right after such a handshake (with or without bytes, with a reset
    // or a close_notify) are torn down cleanly.
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    size_t before = p.log().size();
    std::string big(300 * 1024, '\0');
    uint32_t x = 12345;
    for (char &ch : big) {
        x = x * 1103515245u + 12345u;
        ch = (char)(x >> 23);
    }
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(v == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        SSL_SESSION *s = nullptr;
        {
            TlsClient c;
            ASSERT_TRUE(p.connect(c, versions(v, v))) << c.error;
            ASSERT_EQ(echo_round(c, "full"), "");
            s = c.get1_session();
            ASSERT_NE(s, nullptr);
            c.close_notify();
        }
        // After a pause longer than the quiet time, the connection's buffers have gone back
        // and are taken again.
        struct First {
            std::string bytes;
            int pause_ms;
        } firsts[] = {{"x", 0}, {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0}, {big, 0}, {big, 300}};
        for (const First &first : firsts) {
            TlsClient c;
            TlsClientOptions o = versions(v, v);
            o.session = s;
            ASSERT_TRUE(p.connect(c, o)) << c.error;
            EXPECT_TRUE(c.session_reused());
            std::this_thread::sleep_for(std::chrono::milliseconds(first.pause_ms));
            EXPECT_EQ(echo_round(c, first.bytes), "")
                << first.bytes.size() << " bytes after " << first.pause_ms << " ms";
            SSL_SESSION *next = c.get1_session();
            ASSERT_NE(next, nullptr);
            SSL_SESSION_free(s);
            s = next;
            c.close_notify();
        }
        for (int i = 0; i < 4; i++) {
            TlsClient gone;
            TlsClientOptions o = versions(v, v);
            o.session = s;
            ASSERT_TRUE(p.connect(gone, o)) << gone.error;
            if (i % 2 == 0) gone.send_all("cut short");
            if (i < 2)
                gone.reset();
            else
                gone.close_notify();
        }
        SSL_SESSION_free(s);
        EXPECT_TRUE(p.settled()) << p.log();
    }
    EXPECT_EQ(p.log().find("Handshake failure", before), std::string::npos) << p.log();
}

TEST(Tls, SessionOfOneCertificateDoesNotResumeUnderAnother) {
    // A session is bound to the certificate (server name) it was made with: offered with
    // another name, it is refused and the full handshake shows that name's certificate.
    BackendServer be;
    Proxy p;
    ASSERT_TRUE(start_with_two_certificates(p, be, {"b.example"}));
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(v == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        struct Case {
            const char *from, *to;
        } cases[] = {{"a.example", "b.example"}, {"b.example", "a.example"}};
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.from) + " -> " + k.to);
            // The session is made, resumes under its own name, and not under the other.
            struct Step {
                const char *sni;
                bool offer, reused;
            } steps[] = {{k.from, false, false}, {k.from, true, true}, {k.to, true, false}};
            SSL_SESSION *s = nullptr;
            for (const Step &st : steps) {
                TlsClient c;
                TlsClientOptions o = versions(v, v);
                o.sni = st.sni;
                if (st.offer) o.session = s;
                ASSERT_TRUE(p.connect(c, o)) << c.error;
                EXPECT_EQ(c.session_reused(), st.reused) << st.sni;
                EXPECT_EQ(c.peer_cn(), st.sni);
                EXPECT_EQ(echo_round(c, st.sni), "");
                if (!st.offer) {
                    s = c.get1_session();
                    ASSERT_NE(s, nullptr);
                }
                c.close_notify();
            }
            SSL_SESSION_free(s);
        }
    }
    EXPECT_TRUE(p.settled());
}

TEST(Tls, ServerNameSelectsTheCertificate) {
    BackendServer be;
    Proxy p;
    ASSERT_TRUE(start_with_two_certificates(p, be, {"b.example", "*.wild.example"}));
    struct Case {
        const char *sni, *cn;
    } cases[] = {
        {"a.example", "a.example"}, {"b.example", "b.example"}, {"x.wild.example", "b.example"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.sni);
        TlsClient c;
        TlsClientOptions o;
        o.sni = k.sni;
        ASSERT_TRUE(p.connect(c, o)) << c.error;
        EXPECT_EQ(c.peer_cn(), k.cn);
        EXPECT_EQ(echo_round(c, "through"), "");
    }
}

TEST(Tls, RenegotiationDisconnectsButKeyUpdateDoesNot) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    BackendServer &be = p.backend;
    {
        TlsClient c;
        ASSERT_TRUE(p.connect(c, versions(TLS1_2_VERSION, TLS1_2_VERSION))) << c.error;
        ASSERT_EQ(echo_round(c, "before"), "");
        ASSERT_TRUE(c.renegotiate()) << c.error;
        c.send_all("after");
        EXPECT_TRUE(c.wait_closed(10000));
        // Nothing sent after the renegotiation attempt reached the backend.
        EXPECT_TRUE(be.wait_closed(0, 10s));
        EXPECT_EQ(be.received(0), "before");
    }
    {
        TlsClient c;
        ASSERT_TRUE(p.connect(c, versions(TLS1_3_VERSION, TLS1_3_VERSION))) << c.error;
        ASSERT_EQ(echo_round(c, "before"), "");
        for (bool requested : {false, true}) {
            ASSERT_TRUE(c.key_update(requested)) << c.error;
            EXPECT_EQ(echo_round(c, "after key update"), "");
        }
        EXPECT_FALSE(c.closed());
    }
    EXPECT_TRUE(p.settled());
}

namespace {

// What an HTTP/2 client may send first: the preface and a PING carrying text (8 bytes).
std::string h2_hello(const std::string &text) {
    std::string ping = text;
    ping.resize(8, '.');
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
           std::string("\0\0\x08\x06\0\0\0\0\0", 9) + ping;
}

} // namespace

TEST(Tls, AlpnAndNpnOutcomes) {
    struct Case {
        const char *name;
        const char *protos;            // alpn-protos, "" for none
        std::vector<std::string> alpn; // client's ALPN offer
        bool npn;                      // client uses NPN (TLSv1.2)
        const char *npn_pick;          // NPN protocol the client insists on
        const char *want;              // negotiated protocol
        bool stays_open;
        const char *log; // expected log text
    } cases[] = {
        {"single h2 among others",
         "h2",
         {"x", "h2"},
         false,
         "",
         "h2",
         true,
         "NPN/ALPN protocol: h2"},
        {"configured order wins", "x, y", {"y", "x"}, false, "", "x", true, "NPN/ALPN protocol: x"},
        {"no overlap", "h2", {"spdy/3"}, false, "", "", false, "Unsuccessful NPN/ALPN negotiation"},
        {"nothing offered", "h2", {}, false, "", "", true, "No NPN/ALPN negotiation happened."},
        {"npn advertised pick", "h2, http/1.1", {}, true, "", "h2", true, "{npn} Got NPN callback"},
        {"npn unknown pick", "h2", {}, true, "zz", "zz", false, "NPN: Unknown protocol selected"},
        {"not configured", "", {"h2"}, false, "", "", true, ""},
    };
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Echo)));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Proxy p;
        std::string cfg;
        if (*k.protos)
            cfg = std::string("alpn-protos = \"") + k.protos + "\"\nwrite-proxy-v2 = on\n";
        // The echo backend would send the PROXY header back; a recorder keeps it instead.
        BackendServer rec;
        ASSERT_TRUE(rec.start(be_opts(BackendMode::Record)));
        ASSERT_TRUE(p.start(*k.protos ? rec.address() : be.address(), cfg)) << p.d.all();
        TlsClient c;
        TlsClientOptions o;
        o.alpn = k.alpn;
        o.npn = k.npn;
        o.npn_pick = k.npn_pick;
        if (k.npn) o.max_version = TLS1_2_VERSION;
        ASSERT_TRUE(p.connect(c, o)) << c.error;
        EXPECT_EQ(k.npn ? c.npn() : c.alpn(), k.want);
        // Over h2 the firewall reads frames: the bytes are the preface and a PING.
        const std::string data = std::string(k.want) == "h2" ? h2_hello("data") : "data";
        c.send_all(data);
        if (k.stays_open) {
            if (*k.protos) {
                // The PROXY v2 header arrives first; wait for the client's bytes behind it.
                auto ends_with_data = [&] {
                    if (rec.connections() == 0) return false;
                    std::string r = rec.received(0);
                    return r.size() >= data.size() &&
                           r.compare(r.size() - data.size(), data.size(), data) == 0;
                };
                EXPECT_TRUE(qtest::wait_until(ends_with_data, 5s)) << p.log();
                std::string got = rec.connections() ? rec.received(0) : std::string();
                EXPECT_EQ(got.substr(got.size() >= data.size() ? got.size() - data.size() : 0),
                          data);
                // The negotiated protocol is named in the PROXY v2 header.
                if (*k.want) {
                    EXPECT_NE(got.find(std::string("\x01\x00", 2) + char(strlen(k.want)) + k.want),
                              std::string::npos);
                }
            } else {
                std::string back;
                EXPECT_TRUE(c.recv_exact(4, back, 5000));
                EXPECT_EQ(back, "data");
                EXPECT_EQ(echo_round(c, "still open"), "");
            }
        } else {
            EXPECT_TRUE(c.wait_closed(5000));
            EXPECT_EQ(rec.connections(), 0u) << "nothing may reach the backend";
        }
        if (*k.log) {
            EXPECT_TRUE(p.d.wait_for(k.log, 5s)) << p.log();
        }
        c.close();
        EXPECT_TRUE(p.settled());
    }
}

namespace {

std::string be16(int v) {
    return std::string{char((v >> 8) & 0xff), char(v & 0xff)};
}

} // namespace

TEST(Tls, PrefixBytesAsTheBackendSeesThem) {
    struct Case {
        const char *name;
        const char *cfg;
        std::string preface; // raw bytes the client sends before its hello
    } cases[] = {
        {"proxy v1", "write-proxy-v1 = on\n", ""},
        {"proxy v2 without TLS entry", "write-proxy-v2 = on\nproxy-tlv = off\n", ""},
        {"proxy v2 with ALPN and TLS entry", "write-proxy-v2 = on\nalpn-protos = \"h2\"\n", ""},
        {"address octet", "write-ip = on\n", ""},
        {"client's own PROXY line", "proxy-proxy = on\n",
         "PROXY TCP4 192.0.2.7 198.51.100.9 40000 443\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Proxy p;
        ASSERT_TRUE(p.start(be_opts(BackendMode::Record), k.cfg)) << p.d.all();
        BackendServer &be = p.backend;
        TlsClient c;
        TlsClientOptions o;
        o.preface = k.preface;
        o.alpn = {"h2"};
        ASSERT_TRUE(p.connect(c, o)) << c.error;
        // With h2 negotiated the payload rides in a PING behind the preface.
        std::string name = k.name;
        bool h2 = name == "proxy v2 with ALPN and TLS entry";
        std::string payload = h2 ? h2_hello("PAYLOAD") : "PAYLOAD";
        ASSERT_TRUE(c.send_all(payload));
        ASSERT_TRUE(be.wait_bytes(0, payload.size(), 5s)) << p.log();
        ASSERT_TRUE(qtest::wait_until(
            [&] { return be.received(0).find(payload) != std::string::npos; }, 5s));
        std::string got = be.received(0);
        std::string prefix = got.substr(0, got.find(payload));
        int cport = c.local_port();
        if (name == "proxy v1") {
            EXPECT_EQ(prefix, "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(cport) + " " +
                                  std::to_string(p.port) + "\r\n");
        } else if (name.rfind("proxy v2", 0) == 0) {
            std::string addr =
                std::string("\x0d\x0a\x0d\x0a\x00\x0d\x0a\x51\x55\x49\x54\x0a\x21\x11", 14);
            ASSERT_GE(prefix.size(), 28u);
            EXPECT_EQ(prefix.substr(0, 14), addr);
            EXPECT_EQ((int)(((unsigned char)prefix[14] << 8) | (unsigned char)prefix[15]),
                      (int)prefix.size() - 16);
            EXPECT_EQ(prefix.substr(16, 8), std::string("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8));
            EXPECT_EQ(prefix.substr(24, 4), be16(cport) + be16(p.port));
            if (name == "proxy v2 without TLS entry") {
                EXPECT_EQ(prefix.size(), 28u);
            } else {
                EXPECT_EQ(prefix.substr(28, 5), std::string("\x01\x00\x02h2", 5));
                ASSERT_GT(prefix.size(), 36u);
                EXPECT_EQ(prefix[33], '\x20');
                EXPECT_EQ(prefix[36], '\x01'); // over TLS
                EXPECT_NE(prefix.find(c.version()), std::string::npos);
                EXPECT_NE(prefix.find(c.cipher()), std::string::npos);
            }
        } else if (name == "address octet") {
            EXPECT_EQ(prefix, std::string("\x02\x7f\x00\x00\x01", 5));
        } else {
            EXPECT_EQ(prefix, k.preface);
        }
        c.close();
        EXPECT_TRUE(p.settled());
    }
}

TEST(Tls, PrefixBytesForAnIpv6Client) {
    struct Case {
        const char *name, *cfg;
    } cases[] = {{"proxy v1", "write-proxy-v1 = on\n"},
                 {"proxy v2", "write-proxy-v2 = on\nproxy-tlv = off\n"},
                 {"address octet", "write-ip = on\n"}};
    std::string loop6(15, '\0');
    loop6 += '\x01';
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        BackendServer be;
        ASSERT_TRUE(be.start(be_opts(BackendMode::Record)));
        Proxy p;
        p.host = "::1";
        ASSERT_TRUE(p.start(be.address(), k.cfg)) << p.d.all();
        TlsClient c;
        ASSERT_TRUE(p.connect(c)) << c.error;
        ASSERT_TRUE(c.send_all("PAYLOAD"));
        ASSERT_TRUE(qtest::wait_until(
            [&] { return be.received(0).find("PAYLOAD") != std::string::npos; }, 5s))
            << p.log();
        std::string got = be.received(0);
        std::string prefix = got.substr(0, got.find("PAYLOAD"));
        std::string name = k.name;
        if (name == "proxy v1") {
            EXPECT_EQ(prefix, "PROXY TCP6 ::1 ::1 " + std::to_string(c.local_port()) + " " +
                                  std::to_string(p.port) + "\r\n");
        } else if (name == "proxy v2") {
            ASSERT_EQ(prefix.size(), 52u);
            EXPECT_EQ(prefix[13], '\x21');
            EXPECT_EQ(prefix.substr(14, 2), be16(36));
            EXPECT_EQ(prefix.substr(16, 16), loop6);
            EXPECT_EQ(prefix.substr(32, 16), loop6);
            EXPECT_EQ(prefix.substr(48, 4), be16(c.local_port()) + be16(p.port));
        } else {
            EXPECT_EQ(prefix, std::string(1, '\x0a') + loop6);
        }
        c.close();
        EXPECT_TRUE(p.settled());
    }
}
