// Frontends: listening sockets for every resolved address with their options, clean-up
// when any address fails, and the frontend's own certificates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "proxy/frontend.h"
#include "proxy/sni.h"
#include "tls_fixture.h"

namespace {

// The start value of -1 remains when getsockopt fails, so a bad descriptor or an unknown option
// fails the comparisons made with the result.
int opt(int fd, int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    getsockopt(fd, level, name, &v, &l);
    return v;
}

// True when a plain socket (no port reuse) can bind addr:port, that is nobody holds it.
bool port_is_free(int family, const char *addr, int port) {
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0) return false;
    if (family == AF_INET6) {
        // Keeps an IPv6 probe to IPv6 alone, so that an IPv4 holder of the same port does not
        // influence the answer.
        int one = 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    }
    // Sharing a port needs SO_REUSEPORT on both sockets. This one lacks it, so bind fails even
    // when the holder has set it. The probe is closed again at once and does not occupy the port
    // itself.
    bool ok = bind(s, (sockaddr *)&ss, len) == 0;
    close(s);
    return ok;
}

// Fixture with one frontend description, fa_, and a port that was free at the start. Sockets that
// a case opens through the listen functions collect in socks_ and are destroyed in TearDown; a
// frontend from create_frontend has its own sockets and must be destroyed by the case.
class FrontendTest : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        CONFIG->BACKLOG = 16;
        fa_ = front_arg_new();
        port_ = qtest::free_port();
    }
    void TearDown() override {
        for (listen_sock *ls : socks_)
            destroy_lsock(ls);
        front_arg_destroy(fa_);
        TlsTest::TearDown();
    }
    // Writes host, port and key text into fa_ from the current port_, so a case that picks another
    // port must call it again. With port 8443 and host ::1 the key is "[::1]:8443"; a null host
    // leaves the host field as it is and gives "[*]:8443".
    void endpoint(const char *host) {
        if (host) config_assign_str(&fa_->host, host);
        config_assign_str(&fa_->port, std::to_string(port_).c_str());
        std::string key = std::string("[") + (host ? host : "*") + "]:" + std::to_string(port_);
        config_assign_str(&fa_->key_text, key.c_str());
    }
    front_arg *fa_ = nullptr;
    int port_ = 0;
    std::vector<listen_sock *> socks_;
};

TEST_F(FrontendTest, EachLoopbackAddressGetsAConfiguredSocket) {
    struct Case {
        const char *host;
        int family;
        std::string name;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1:"},
        {"::1", AF_INET6, "[::1]:"},
    };
    for (const Case &c : cases) {
        // The sockets of the earlier case stay open in socks_ until TearDown, so each case takes a
        // fresh port.
        port_ = qtest::free_port();
        endpoint(c.host);
        CONFIG->RECV_BUFSIZE = 65536;
        CONFIG->SEND_BUFSIZE = 0;
        // The log is emptied so that the message found below belongs to this case.
        clear_log();
        ASSERT_EQ(frontend_listen(fa_, socks_), 1) << log_text();
        listen_sock *ls = socks_.back();
        EXPECT_EQ(ls->magic, LISTEN_SOCK_MAGIC);
        EXPECT_EQ(ls->addr.ss_family, c.family);
        EXPECT_EQ(ls->name, c.name + std::to_string(port_));
        EXPECT_NE(log_text().find("{core} Listening on " + c.name + std::to_string(port_)),
                  std::string::npos);
        EXPECT_TRUE(fcntl(ls->sock, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(opt(ls->sock, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(opt(ls->sock, SOL_SOCKET, SO_REUSEPORT), 1);
        // Linux turns this time into a number of retransmissions and back, so the value read may
        // differ from the one set; the check asks only that it is on.
        EXPECT_GT(opt(ls->sock, IPPROTO_TCP, TCP_DEFER_ACCEPT), 0);
        // Linux doubles the requested size for its own bookkeeping, so 65536 may read back as
        // 131072.
        EXPECT_GE(opt(ls->sock, SOL_SOCKET, SO_RCVBUF), 65536);
        // This option reads 1 only after listen(), so it tells a listening socket from one that is
        // merely bound.
        EXPECT_EQ(opt(ls->sock, SOL_SOCKET, SO_ACCEPTCONN), 1);
        if (c.family == AF_INET6) {
            EXPECT_EQ(opt(ls->sock, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }
        // A second generation may bind the same address.
        ASSERT_EQ(frontend_listen(fa_, socks_), 1);
    }
}

TEST_F(FrontendTest, NameResolvingToSeveralAddressesGetsOneSocketEach) {
    endpoint("localhost");
    // What localhost resolves to depends on the machine: one family or both. The expected list is
    // therefore taken from the resolver at run time, and the sockets must match it in number and
    // order.
    addrinfo hints{}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    ASSERT_EQ(getaddrinfo("localhost", fa_->port, &hints, &ai), 0);
    std::vector<int> families;
    for (addrinfo *p = ai; p; p = p->ai_next)
        families.push_back(p->ai_family);
    freeaddrinfo(ai);
    ASSERT_EQ(frontend_listen(fa_, socks_), (int)families.size());
    for (size_t i = 0; i < families.size(); i++) {
        EXPECT_EQ(socks_[i]->addr.ss_family, families[i]);
        if (families[i] == AF_INET6) {
            EXPECT_EQ(opt(socks_[i]->sock, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }
    }
}

// Resolver results for 127.0.0.1 and ::1 on one port, as a name with both would give.
struct TwoAddrs {
    // The list entries point at the address members of the same object, so it must stay in place
    // and alive while the list is used; a copy would still point into the original.
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    addrinfo i4{}, i6{};
    explicit TwoAddrs(int port) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &a4.sin_addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons((uint16_t)port);
        a6.sin6_addr = in6addr_loopback;
        i4.ai_family = AF_INET;
        i4.ai_socktype = SOCK_STREAM;
        i4.ai_addr = (sockaddr *)&a4;
        i4.ai_addrlen = sizeof a4;
        // IPv4 comes first and IPv6 second, and the zeroed ai_next of i6 ends the list. The cases
        // below rely on this order.
        i4.ai_next = &i6;
        i6.ai_family = AF_INET6;
        i6.ai_socktype = SOCK_STREAM;
        i6.ai_addr = (sockaddr *)&a6;
        i6.ai_addrlen = sizeof a6;
    }
};

TEST_F(FrontendTest, IPv4AndIPv6OfOneNameBothListen) {
    // The name is never looked up, since the addresses are handed over directly; it appears only
    // in the key text.
    endpoint("dual");
    TwoAddrs two(port_);
    ASSERT_EQ(frontend_listen_addrs(fa_, &two.i4, socks_), 2);
    EXPECT_EQ(socks_[0]->name, "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(socks_[1]->name, "[::1]:" + std::to_string(port_));
    // An IPv6 socket limited to its own family cannot clash with the IPv4 socket on the same port.
    EXPECT_EQ(opt(socks_[1]->sock, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_FALSE(port_is_free(AF_INET, "127.0.0.1", port_));
}

TEST_F(FrontendTest, SecondAddressInUseClosesTheFirst) {
    endpoint("dual");
    // Someone else holds [::1]:port without port reuse.
    int blocker = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    int one = 1;
    setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    TwoAddrs two(port_);
    // The blocker binds the very address that is second in the list, so the first one succeeds
    // before the failure comes.
    ASSERT_EQ(bind(blocker, (sockaddr *)&two.a6, sizeof two.a6), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    EXPECT_EQ(frontend_listen_addrs(fa_, &two.i4, socks_), -1);
    EXPECT_TRUE(socks_.empty());
    EXPECT_NE(
        log_text().find("{bind-socket}: Address already in use: " + std::string(fa_->key_text)),
        std::string::npos)
        << log_text();
    // An empty vector alone would not show a leaked descriptor; that the port can be bound again
    // proves that the first socket was really closed.
    EXPECT_TRUE(port_is_free(AF_INET, "127.0.0.1", port_));
    close(blocker);
}

TEST_F(FrontendTest, UnresolvableHostFails) {
    // The top-level domain .invalid is reserved and never resolves.
    endpoint("no-such-host.invalid");
    EXPECT_EQ(frontend_listen(fa_, socks_), -1);
    // The comparison stops after the key text, as the resolver's own message that follows can
    // differ between systems.
    EXPECT_NE(log_text().find("{getaddrinfo-listen}: " + std::string(fa_->key_text) + ": "),
              std::string::npos);
}

TEST_F(FrontendTest, OwnCertificatesLastIsTheDefaultAndAFailingOneDropsTheFrontend) {
    endpoint("127.0.0.1");
    auto a = qtest::make_cert({.cn = "a.example.com"});
    auto b = qtest::make_cert({.cn = "b.example.com"});
    std::string pa = dir_ / "a.pem", pb = dir_ / "b.pem";
    ASSERT_TRUE(qtest::write_pem(pa, a) && qtest::write_pem(pb, b));
    // The order matters: b.pem is added last and is therefore the one expected as the default
    // context below.
    for (const std::string &p : {pa, pb}) {
        cfg_cert_file *cf = cfg_cert_file_new();
        config_assign_str(&cf->filename, p.c_str());
        cfg_cert_add(cf, &fa_->certs);
    }
    fa_->match_global_certs = 0;
    fa_->sni_nomatch_abort = 1;
    frontend *fr = create_frontend(fa_);
    ASSERT_NE(fr, nullptr) << log_text();
    EXPECT_EQ(fr->magic, FRONTEND_MAGIC);
    EXPECT_EQ(fr->socks.size(), 1u);
    EXPECT_EQ(fr->match_global_certs, 0);
    EXPECT_EQ(fr->sni_nomatch_abort, 1);
    ASSERT_NE(fr->default_ctx, nullptr);
    EXPECT_EQ(std::string(fr->default_ctx->filename), pb);
    // Being the default does not hide the others: the first certificate is still found by its
    // name, but in the frontend's own table.
    EXPECT_EQ(sni_lookup("a.example.com", fr->sni_names)->filename, pa);
    EXPECT_EQ(sni_lookup("a.example.com", sni_names), nullptr); // not global
    destroy_frontend(fr);
    EXPECT_TRUE(port_is_free(AF_INET, "127.0.0.1", port_));

    // The two good certificates are still in fa_, so the new frontend fails on the third alone.
    // The port must then be free again, as nothing may keep listening for a frontend that was not
    // created.
    cfg_cert_file *bad = cfg_cert_file_new();
    config_assign_str(&bad->filename, (dir_ / "missing.pem").c_str());
    cfg_cert_add(bad, &fa_->certs);
    EXPECT_EQ(create_frontend(fa_), nullptr);
    EXPECT_TRUE(port_is_free(AF_INET, "127.0.0.1", port_));
}

// Accepted clients get no-delay and keep-alive from their listener, without a system call of
// their own; once the configured idle time differs (a reload kept the frontend), each client
// must get them one by one again.
TEST_F(FrontendTest, AcceptedClientsInheritNoDelayAndKeepAliveOfTheConfiguredIdleTime) {
    endpoint("127.0.0.1");
    // An unusual value, unlike the Linux default of 7200 seconds, so that reading it back from the
    // client shows where it came from.
    CONFIG->KEEPALIVE = 1234;
    frontend *fr = create_frontend(fa_);
    ASSERT_NE(fr, nullptr) << log_text();
    ASSERT_EQ(fr->socks.size(), 1u);
    EXPECT_TRUE(clients_inherit_opts(fr));

    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    sockaddr_storage ss{};
    memcpy(&ss, &fr->socks[0]->addr, sizeof ss);
    ASSERT_EQ(connect(c, (sockaddr *)&ss, sizeof(sockaddr_in)), 0);
    ASSERT_EQ(write(c, "x", 1), 1); // the listener defers the accept until data arrived
    int a = -1;
    // The listener does not block, so accept4 fails until the byte has arrived. 200 tries with
    // pauses of 10 ms allow about two seconds.
    for (int i = 0; i < 200 && a < 0; i++) {
        a = accept4(fr->socks[0]->sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) usleep(10000);
    }
    ASSERT_GE(a, 0);
    // Nothing was set on the accepted socket here, so these values can only come from the
    // listener.
    EXPECT_EQ(opt(a, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(opt(a, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(a, IPPROTO_TCP, TCP_KEEPIDLE), 1234);
    close(a);
    close(c);

    // The listener still carries 1234, so what a client inherits no longer matches the
    // configuration.
    CONFIG->KEEPALIVE = 99;
    EXPECT_FALSE(clients_inherit_opts(fr));
    destroy_frontend(fr);

    // An idle time the kernel refuses leaves it to the clients (and their messages).
    CONFIG->KEEPALIVE = 0;
    fr = create_frontend(fa_);
    ASSERT_NE(fr, nullptr) << log_text();
    EXPECT_FALSE(clients_inherit_opts(fr));
    destroy_frontend(fr);
}

} // namespace
