// One e2e site: a firewall home with its settings and rule files, a self-signed certificate, a
// test backend and the real daemon serving one loopback frontend.
//
//   qtest::Site s("ruleAction drop\n");
//   s.home.add_rule_file("test.rule", kRules);
//   ASSERT_TRUE(s.start({.mode = qtest::BackendMode::Fixed, .response = kResponse}))
//       << s.daemon.all();
//   qtest::TlsClient c;
//   ASSERT_TRUE(s.connect(c)) << c.error;
//
// The frontend's port is chosen when the daemon starts (see start_on_free_port), so read
// `port` only after start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/backend_server.h"
#include "support/daemon.h"
#include "support/tls_client.h"

namespace qtest {

// How many ports a daemon start tries when each was taken by another process before the
// daemon could bind it.
constexpr int kPortAttempts = 5;

// Starts d in home on a port from free_port() and waits until its worker is online.
// args_for(port, &args) fills the command line for that port (and may write files naming it);
// false from it ends the attempt. When the daemon ends with "Address already in use" (something
// took the port between free_port() and the daemon's bind) it starts again on a new port, at
// most kPortAttempts times. True when a worker came online; *port is the port it serves on.
// extra_env as for Daemon::start.
bool start_on_free_port(
    Daemon &d, const FirewallHome &home, int *port,
    const std::function<bool(int port, std::vector<std::string> *args)> &args_for,
    std::chrono::milliseconds timeout = std::chrono::seconds(20),
    const std::vector<std::string> &extra_env = {});

// What a site's backend answers to every request unless a test says otherwise: a keep-alive
// response whose body is "backend".
inline constexpr char kBackendAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: keep-alive\r\n\r\nbackend";
// A backend that sends response after each complete request head.
BackendOptions answering(const std::string &response = kBackendAnswer);

// Rules the firewall tests attack: "evil" in an argument (1100), "badbot" in a header (1200).
inline constexpr char kTestRules[] =
    "MainRule \"str:evil\" \"msg:evil arg\" \"mz:ARGS\" id:1100;\n"
    "MainRule \"str:badbot\" \"msg:bad agent\" \"mz:HEADERS\" id:1200;\n";

// Client options for one fresh connection to a test site: no session reuse, a short bound.
TlsClientOptions fresh_client(int timeout_ms = 3000);

// Copies the ".conf" and ".data" files of a Core Rule Set directory into home's "rules/", with
// the set's settings (/etc/modsecurity/crs/crs-setup.conf) beside them as an operator installs
// them. The number of ".conf" files copied; -1 when the directory cannot be read.
int add_core_rule_set(FirewallHome &home, const std::string &dir);

// Whether a reply is the firewall's block page (and nothing before it).
bool is_block_page(const std::string &reply);

struct Site {
    FirewallHome home;
    BackendServer backend;
    Daemon daemon;
    std::string pem;                     // "server.pem" in the home, written by start
    std::string host = "127.0.0.1";      // the frontend's address ("::1" for IPv6)
    int port = 0;                        // the frontend's port, once started
    int log_level = 2;                   // --log-level; none when negative
    bool log_file = false;               // log to "quorvex.log" in the home (daemon.log_path)
    std::string config;                  // a configuration file passed with --config, if not empty
    std::string config_path;             // where start writes it: "quorvex.cfg" in the home
    std::vector<std::string> env;        // more environment for the daemon ("NAME=value")
    std::vector<std::string> extra_args; // more options
    std::vector<std::string> pems;       // certificate files; empty: pem
    bool with_user = true;               // the unprivileged user when the tests run as root

    // ml_cfg: the firewall's "ml.cfg" (none written when empty); rules_dir: create "rules/".
    explicit Site(const std::string &ml_cfg = "", bool rules_dir = true);

    // Puts the example firewall into the home: "ml.cfg" and the rule files of examples/.
    bool use_example_firewall();
    // Starts the backend with o, then the daemon in front of it.
    bool start(const BackendOptions &o = answering());
    // Starts the daemon in front of backend_address (a backend of the test's own, or one
    // where nothing listens).
    bool start_daemon(const std::string &backend_address);
    // Stops the daemon and starts it again with the same files, in front of the same backend.
    bool restart();
    // The frontend's text for the daemon and the logs: "[host]:port".
    std::string frontend() const;
    bool connect(TlsClient &c, const TlsClientOptions &o = fresh_client()) const;

  private:
    std::string backend_address_;
};

} // namespace qtest
