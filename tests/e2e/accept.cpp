// Taking on new clients as a user meets it: bursts that fill the listener's queue, and
// clients whose first bytes come late, through the real daemon on loopback.
#include <signal.h>

#include <atomic>
#include <thread>

#include "conn_fixture.h"

using namespace conn_e2e;
using qtest::BackendMode;
using qtest::BackendServer;
using qtest::TlsClient;

namespace {

// Handshake, then a small exchange through the echo backend; "" when it all came back.
std::string shake_and_echo(TlsClient &c, int i) {
    if (!c.handshake(tmo(20000))) return "handshake: " + c.error;
    std::string data = random_bytes(100 + (size_t)i * 37, 500 + (uint32_t)i);
    std::string err;
    std::string got = pump(c, data, data.size(), 700 + (uint32_t)i, &err, 20000);
    if (got != qtest::sha256_hex(data)) return "echo: " + err;
    c.close_notify();
    return "";
}

} // namespace

TEST(Accept, QueueFullOfWaitingHelloesIsServedWhole) {
    // The worker is stopped while the clients connect and send their ClientHellos, so the
    // listener's queue holds all of them (several times one batch) when it wakes up.
    constexpr int kClients = 200;
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo), "backlog = 512\n")) << p.d.all();
    pid_t w = p.worker();
    ASSERT_GT(w, 0);
    size_t before = p.log().size();
    ASSERT_EQ(kill(w, SIGSTOP), 0);
    std::atomic<int> connected{0};
    std::vector<std::string> errors(kClients, "not run");
    std::vector<std::thread> ts;
    for (int i = 0; i < kClients; i++) {
        ts.emplace_back([&, i] {
            TlsClient c;
            if (!c.connect_tcp("127.0.0.1", p.port, 5000)) {
                errors[i] = "connect: " + c.error;
                connected++;
                return;
            }
            connected++;
            errors[i] = shake_and_echo(c, i);
        });
    }
    bool all_in = qtest::wait_until([&] { return connected.load() == kClients; }, 10s);
    // Time for the last hellos to reach the queue.
    std::this_thread::sleep_for(300ms);
    kill(w, SIGCONT);
    ASSERT_TRUE(all_in);
    for (auto &t : ts)
        t.join();
    for (int i = 0; i < kClients; i++)
        EXPECT_EQ(errors[i], "") << "client " << i;
    EXPECT_EQ(p.worker(), w) << "the worker was replaced";
    EXPECT_TRUE(p.settled()) << p.fds() << " vs " << p.base_fds;
    // The queue was taken off whole before more than the first few of its hellos were
    // answered: in the log, every client is taken on before the ninth answer.
    std::string log = p.log().substr(before);
    size_t at = 0;
    for (int i = 0; i < 9 && at != std::string::npos; i++) {
        at = log.find("ssl client handshake revents", at == 0 ? 0 : at + 1);
    }
    ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
    EXPECT_GE(count_of(log.substr(0, at), "proxy connect"), (size_t)kClients);
}

TEST(Accept, ClientsWhoseHelloComesLateAreServed) {
    // The listener waits for a client's first bytes before the worker takes it on, but only
    // for a while: a client that connects and speaks only later must be served all the
    // same, and so must one that speaks at once meanwhile.
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    TlsClient late_1, late_2, prompt;
    ASSERT_TRUE(late_1.connect_tcp("127.0.0.1", p.port, 5000)) << late_1.error;
    ASSERT_TRUE(late_2.connect_tcp("127.0.0.1", p.port, 5000)) << late_2.error;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(prompt.connect_tcp("127.0.0.1", p.port, 5000)) << prompt.error;
    EXPECT_EQ(shake_and_echo(prompt, 0), "");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(shake_and_echo(late_1, 1), "");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(shake_and_echo(late_2, 2), "");
    EXPECT_TRUE(p.settled()) << p.fds() << " vs " << p.base_fds;
}
