// PROXY v1/v2 headers, the address octet and TLV entries byte for byte; the backend record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "proxy/backend.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "tls_fixture.h"
#include "util/sockaddr.h"

namespace {

// Compares the output of the PROXY v1, v2, TLV and address octet builders with strings assembled
// by hand, then checks that the connection writers queue the same bytes on ring_ssl2clear. The
// client address comes from the connection record's remote_ip, while the local address is passed
// in by the caller. The remaining tests follow the global backend record through reference
// counting, installation and replacement. They swap the global out and put it back, so one test's
// backend does not reach the next.
sockaddr_storage v4(const char *a, int port) {
    sockaddr_storage ss{};
    auto *s = (sockaddr_in *)&ss;
    s->sin_family = AF_INET;
    s->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, a, &s->sin_addr);
    return ss;
}

sockaddr_storage v6(const char *a, int port) {
    sockaddr_storage ss{};
    auto *s = (sockaddr_in6 *)&ss;
    s->sin6_family = AF_INET6;
    s->sin6_port = htons((uint16_t)port);
    inet_pton(AF_INET6, a, &s->sin6_addr);
    return ss;
}

// Taking ints lets values above 127 be written plainly, and pushing them one at a time keeps zero
// bytes that a C string would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b)
        s.push_back((char)x);
    return s;
}

// The fifth byte is zero, so this has to be a counted string; read as a C string it would end
// after four bytes.
const std::string kSig =
    bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a});

TEST(ProxyV1, Ipv4AndIpv6LinesCarryClientThenFrontend) {
    // The last row has the longest address text and ports: 11 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 =
    // 104 bytes, well inside the buffer.
    struct Case {
        sockaddr_storage client, local;
        socklen_t len;
        const char *want;
    } cases[] = {
        {v4("192.0.2.7", 51234), v4("127.0.0.1", 8443), sizeof(sockaddr_in),
         "PROXY TCP4 192.0.2.7 127.0.0.1 51234 8443\r\n"},
        {v6("2001:db8::7", 1), v6("::1", 65535), sizeof(sockaddr_in6),
         "PROXY TCP6 2001:db8::7 ::1 1 65535\r\n"},
        {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
         v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535), sizeof(sockaddr_in6),
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe 65535 65535\r\n"},
    };
    for (const Case &c : cases) {
        char out[256];
        size_t n = build_proxy_v1(out, sizeof out, (const sockaddr *)&c.client,
                                  (const sockaddr *)&c.local, c.len);
        // The string is cut at the returned length, so a wrong count fails even when the text in
        // the buffer is right.
        EXPECT_EQ(std::string(out, n), c.want);
    }
}

TEST(ProxyV2, Ipv4WithoutTlvIs28Bytes) {
    // Both ports have two different bytes, so a swapped byte order cannot pass unnoticed.
    auto c = v4("192.0.2.7", 0x1234), l = v4("10.0.0.1", 0x20fb);
    char out[512];
    size_t n = build_proxy_v2(out, sizeof out, (const sockaddr *)&c, (const sockaddr *)&l, nullptr,
                              0, 0, nullptr, nullptr);
    // The length field counts what follows the 16-byte head: two 4-byte addresses and two 2-byte
    // ports make 12, for 28 bytes in total.
    std::string want =
        kSig + bytes({0x21, 0x11, 0x00, 0x0c, 192, 0, 2, 7, 10, 0, 0, 1, 0x12, 0x34, 0x20, 0xfb});
    EXPECT_EQ(std::string(out, n), want);
}

TEST(ProxyV2, Ipv6WithAlpnAndTlsEntries) {
    auto c = v6("2001:db8::7", 443), l = v6("::1", 8443);
    char out[512];
    size_t n =
        build_proxy_v2(out, sizeof out, (const sockaddr *)&c, (const sockaddr *)&l,
                       (const unsigned char *)"h2", 2, 1, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256");
    std::string addr6;
    addr6 += bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    addr6 += bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Ports 443 and 8443 in network order.
    addr6 += bytes({0x01, 0xbb, 0x20, 0xfb});
    std::string alpn = bytes({0x01, 0x00, 0x02}) + "h2";
    std::string ver = bytes({0x21, 0x00, 0x07}) + "TLSv1.2";
    std::string ciph = bytes({0x23, 0x00, 27}) + "ECDHE-RSA-AES128-GCM-SHA256";
    // The outer length covers the five fixed bytes after it plus both nested entries: 5 + 10 + 30
    // = 45.
    std::string tls =
        bytes({0x20, 0x00, (int)(5 + ver.size() + ciph.size()), 0x01, 0x01, 0, 0, 0}) + ver + ciph;
    // Two 16-byte addresses and two ports make 36; with 5 bytes of ALPN entry and 48 of TLS entry
    // the body is 89.
    size_t body = 36 + alpn.size() + tls.size();
    std::string want =
        kSig + bytes({0x21, 0x21, (int)(body >> 8), (int)(body & 0xff)}) + addr6 + alpn + tls;
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::string(out, n), want);
}

TEST(ProxyV2, SubEntriesThatDoNotFitAreLeftOut) {
    auto c = v4("192.0.2.7", 1), l = v4("10.0.0.1", 2);
    // Room for the address block and the TLS entry head, plus the version entry only.
    char out[28 + 8 + 10];
    size_t n = build_proxy_v2(out, sizeof out, (const sockaddr *)&c, (const sockaddr *)&l, nullptr,
                              0, 1, "TLSv1.3", "TLS_AES_256_GCM_SHA384");
    ASSERT_EQ(n, sizeof out);
    EXPECT_EQ((unsigned char)out[28], 0x20);
    // The outer length must shrink with the dropped entry, otherwise a reader would run past the
    // end of the header.
    EXPECT_EQ((unsigned char)out[30], 5 + 10); // head + version entry, no cipher entry
    EXPECT_EQ(std::string(out + 36, 3), bytes({0x21, 0, 7}));
    // The header's own length follows too: 46 - 16 = 30, which is 12 of addresses and 18 of TLS
    // entry. The casts stop a signed char from extending its sign into the sum.
    EXPECT_EQ(((unsigned char)out[14] << 8 | (unsigned char)out[15]), (int)sizeof out - 16);
}

TEST(ProxyTlv, AppendWritesTypeLengthValueOrNothing) {
    // A length of -1 makes the function measure the C string, while an explicit length lets "x\0y"
    // keep its zero byte. An entry needs three bytes of head plus the value, so "abc" fits in 6
    // bytes but not in 5, and an empty value still needs 3.
    struct Case {
        ssize_t room;
        const char *val;
        ssize_t len;
        int want;
    } cases[] = {
        {10, "abc", -1, 6}, {6, "abc", -1, 6}, {5, "abc", 3, 0},
        {3, "", -1, 3},     {2, "", 0, 0},     {300, "x\0y", 3, 6},
    };
    for (const Case &c : cases) {
        char out[400];
        // The filler makes a stray write visible in the check at the end of the loop.
        memset(out, 0x55, sizeof out);
        int n = proxy_tlv_append(out, c.room, 0x21, c.val, c.len);
        EXPECT_EQ(n, c.want) << c.room;
        if (n > 0) {
            size_t l = (size_t)n - 3;
            EXPECT_EQ(std::string(out, 3), bytes({0x21, (int)(l >> 8), (int)(l & 0xff)}));
            EXPECT_EQ(std::string(out + 3, l), std::string(c.val, l));
        }
        // With a result of 0 this looks at the first byte, so a refused entry must not leave a
        // partial head behind.
        EXPECT_EQ((unsigned char)out[n], 0x55); // nothing beyond what it reports
    }
}

TEST(IpOctet, FamilyByteThenAddressWithoutPort) {
    char out[32];
    auto c4 = v4("192.0.2.7", 999);
    // The builder runs while the constructor's arguments are evaluated, so the buffer is filled
    // before the string copies it. The first byte is the platform's address family value, 2 for
    // AF_INET and 10 for AF_INET6.
    EXPECT_EQ(std::string(out, build_ip_octet(out, sizeof out, (const sockaddr *)&c4)),
              bytes({2, 192, 0, 2, 7}));
    auto c6 = v6("2001:db8::1", 999);
    EXPECT_EQ(std::string(out, build_ip_octet(out, sizeof out, (const sockaddr *)&c6)),
              bytes({10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(SockaddrPort, HostOrderForInetZeroOtherwise) {
    auto a = v4("127.0.0.1", 8443), b = v6("::1", 1);
    // A Unix socket address has no port, so the helper has to look at the family before reading
    // one.
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(sockaddr_port((sockaddr *)&a), 8443u);
    EXPECT_EQ(sockaddr_port((sockaddr *)&b), 1u);
    EXPECT_EQ(sockaddr_port((sockaddr *)&u), 0u);
}

// The writers on a connection record: one chunk, first in ring_ssl2clear.
class ProxyWriters : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        ps_.magic = PROXYSTATE_MAGIC;
        ringbuffer_init(&ps_.ring_ssl2clear, 2, 1024);
        // The writers take the client half of each header from here.
        ps_.remote_ip = v4("192.0.2.7", 40000);
    }
    void TearDown() override {
        // The ring belongs to this fixture, so it is released before the base class tears down its
        // own state.
        ringbuffer_cleanup(&ps_.ring_ssl2clear);
        TlsTest::TearDown();
    }
    // Looks at the oldest chunk without removing it, so a caller must pop before it can see the
    // next one. The reported length is used because a chunk may contain zero bytes.
    std::string first_chunk() {
        int len = 0;
        char *p = ringbuffer_read_next(&ps_.ring_ssl2clear, &len);
        return std::string(p, (size_t)len);
    }
    proxystate ps_{};
};

TEST_F(ProxyWriters, V1AndOctetQueueOneChunk) {
    auto local = v4("127.0.0.1", 8443);
    write_proxy_v1(&ps_, (const sockaddr *)&local, sizeof(sockaddr_in));
    EXPECT_EQ(ringbuffer_size(&ps_.ring_ssl2clear), 1);
    EXPECT_EQ(first_chunk(), "PROXY TCP4 192.0.2.7 127.0.0.1 40000 8443\r\n");
    // Without this pop, the next read would return the v1 line again.
    ringbuffer_read_pop(&ps_.ring_ssl2clear);
    write_ip_octet(&ps_);
    EXPECT_EQ(first_chunk(), bytes({2, 192, 0, 2, 7}));
}

TEST(BackendRecord, ReferencesFreeAtZero) {
    auto a = v4("127.0.0.1", 9);
    backend *b = backend_create((const sockaddr *)&a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ref, 1);
    // backend_ref takes no argument and counts on the global, so the new record is installed there
    // for the test and the previous pointer is kept for restoring.
    backend *saved = backaddr;
    backaddr = b;
    backend *r = backend_ref();
    EXPECT_EQ(r, b);
    EXPECT_EQ(b->ref, 2);
    // The count goes from 2 to 1. The caller's pointer is left as it was because the record
    // survives.
    backend_deref(&r);
    EXPECT_EQ(r, b); // still held by backaddr
    // This drops the last reference and clears the pointer passed in; b and r must not be followed
    // after it.
    backend_deref(&backaddr);
    EXPECT_EQ(backaddr, nullptr);
    backaddr = saved;
}

class BackaddrInit : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        saved_ = backaddr;
        // Starting from null makes the first backaddr_init in each test an installation and not a
        // comparison with a leftover address.
        backaddr = nullptr;
    }
    void TearDown() override {
        // The global is still null after a failed lookup, so the release is conditional.
        if (backaddr) backend_deref(&backaddr);
        backaddr = saved_;
        TlsTest::TearDown();
    }
    backend *saved_ = nullptr;
};

TEST_F(BackaddrInit, SameAddressInstallsNothingNewAddressReplaces) {
    config_assign_str(&CONFIG->BACKEND_HOST, "127.0.0.1");
    config_assign_str(&CONFIG->BACKEND_PORT, "8080");
    EXPECT_EQ(backaddr_init(), 1);
    ASSERT_NE(backaddr, nullptr);
    backend *first = backaddr;
    // Resolving to the same address returns 0 and keeps the record, so its pointer stays the same.
    EXPECT_EQ(backaddr_init(), 0);
    EXPECT_EQ(backaddr, first);
    // A changed port alone is enough for a replacement. The old record may be gone afterwards, so
    // the saved pointer is not used again.
    config_assign_str(&CONFIG->BACKEND_PORT, "8081");
    EXPECT_EQ(backaddr_init(), 1);
    EXPECT_EQ(sockaddr_port(&backaddr->backaddr->u.sa), 8081u);
    int fd = create_back_socket(backaddr);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(BackaddrInit, UnixSocketIsInstalledOnce) {
    config_assign_str(&CONFIG->BACKEND_PATH, "/tmp/quorvex-test.sock");
    // Unlike the TCP case, even the first installation returns 0 here, so the return value cannot
    // show that a backend was set; the global has to be checked.
    EXPECT_EQ(backaddr_init(), 0);
    ASSERT_NE(backaddr, nullptr);
    EXPECT_EQ(backaddr->backaddr->u.sa.sa_family, AF_UNIX);
    EXPECT_STREQ(backaddr->backaddr->u.sau.sun_path, "/tmp/quorvex-test.sock");
    backend *first = backaddr;
    EXPECT_EQ(backaddr_init(), 0);
    EXPECT_EQ(backaddr, first);
    int fd = create_back_socket(backaddr);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(BackaddrInit, UnresolvableHostFails) {
    // The .invalid top-level domain is reserved and does not resolve in public DNS.
    config_assign_str(&CONFIG->BACKEND_HOST, "no-such-host.invalid");
    config_assign_str(&CONFIG->BACKEND_PORT, "80");
    EXPECT_EQ(backaddr_init(), -1);
    EXPECT_EQ(backaddr, nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("{getaddrinfo-backend}: "), std::string::npos) << log;
}

} // namespace

namespace {

// write_proxy_v2 on a connection that negotiated ALPN: the entries carry the connection's
// own protocol, version and cipher names.
class ProxyV2Live : public ProxyWriters {};

TEST_F(ProxyV2Live, AlpnAndTlsEntriesComeFromTheConnection) {
    auto cert = qtest::make_cert({.cn = "v2.example.com"});
    std::string pem = dir_ / "v2.pem";
    ASSERT_TRUE(qtest::write_pem(pem, cert));
    config_assign_str(&CONFIG->ALPN_PROTOS, "h2,http/1.1");
    char *err = nullptr;
    ASSERT_EQ(create_alpn_callback_data(CONFIG, &err), 1) << (err ? err : ""); // 1: success
    CONFIG->WRITE_PROXY_V2 = 1;
    cfg_cert_file *cf = cert_file(pem);
    sslctx *sc = make_ctx(cf);
    ASSERT_NE(sc, nullptr) << log_text();
    auto local = v4("127.0.0.1", 8443);
    // The rows cover both protocol versions, the TLS entry switched off, and a client that offers
    // no ALPN. The wire form starts each name with its length, so "h2" takes three bytes.
    struct Case {
        int version;
        int tlv;
        std::string offer; // client's ALPN wire form
        std::string alpn;  // expected entry value, "" none
    } cases[] = {
        {TLS1_3_VERSION, 1, std::string("\x02h2", 3), "h2"},
        {TLS1_2_VERSION, 1, std::string("\x08http/1.1", 9), "http/1.1"},
        {TLS1_2_VERSION, 0, std::string("\x02h2", 3), "h2"},
        {TLS1_3_VERSION, 1, "", ""},
    };
    for (const Case &c : cases) {
        CONFIG->PROXY_TLV = c.tlv;
        tlstest::LivePair p(sc->ctx, c.version, &ps_, c.offer);
        // The writer reads the protocol, version and cipher from this object, so it has to be the
        // live connection's server side.
        ps_.ssl = p.s;
        ASSERT_TRUE(p.connect());
        write_proxy_v2(&ps_, (const sockaddr *)&local);
        std::string got = first_chunk();
        ringbuffer_read_pop(&ps_.ring_ssl2clear);
        char want[512];
        // The cipher is whatever the handshake picked, so the expected header is built from the
        // live connection's names. This compares the writer with the builder; the layout itself is
        // pinned by the literal bytes in the tests above.
        size_t n = build_proxy_v2(
            want, sizeof want, (const sockaddr *)&ps_.remote_ip, (const sockaddr *)&local,
            c.alpn.empty() ? nullptr : (const unsigned char *)c.alpn.data(),
            (unsigned)c.alpn.size(), c.tlv, SSL_get_version(p.s), SSL_get_cipher_name(p.s));
        EXPECT_EQ(got, std::string(want, n)) << c.version << " " << c.alpn;
        if (!c.alpn.empty()) {
            // The ALPN entry comes first after the 28 bytes of head and IPv4 addresses.
            EXPECT_EQ(got.substr(28, 3 + c.alpn.size()),
                      bytes({1, 0, (int)c.alpn.size()}) + c.alpn);
        }
        if (c.tlv) {
            std::string ver = SSL_get_version(p.s);
            EXPECT_NE(got.find(bytes({0x21, 0, (int)ver.size()}) + ver), std::string::npos);
        } else {
            // With the TLS entry off nothing else may follow: 28 + 3 + 2 = 33 bytes for "h2".
            EXPECT_EQ(got.size(), 28 + (c.alpn.empty() ? 0 : 3 + c.alpn.size()));
        }
        // The pair is destroyed at the end of this pass, so the record must not keep a pointer to
        // its connection.
        ps_.ssl = nullptr;
    }
    sctx_free(sc, nullptr);
}

} // namespace
