/*
 * Brings up a complete test site and hides the race for a free port. Site::start starts the
 * backend first and passes its address to start_daemon, which writes the certificate and
 * configuration and then calls start_on_free_port. That function picks a port, has the command
 * line built for it, and starts over on another port if the daemon found it taken. The address is
 * remembered for restart, so restart needs an earlier start.
 */
#include "support/site.h"

#include <dirent.h>

namespace qtest {

bool start_on_free_port(Daemon &d, const FirewallHome &home, int *port,
                        const std::function<bool(int, std::vector<std::string> *)> &args_for,
                        std::chrono::milliseconds timeout,
                        const std::vector<std::string> &extra_env) {
    for (int attempt = 0; attempt < kPortAttempts; attempt++) {
        *port = free_port();
        std::vector<std::string> args;
        // Called anew in each round, since the command line names the port.
        if (*port <= 0 || !args_for(*port, &args)) return false;
        // A log file may hold lines of an earlier run: only what this start adds counts.
        const size_t log_from = d.log().size();
        if (!d.start(home, args, extra_env)) return false;
        auto says = [&](const char *text) {
            // Output and error files are new for each start and are searched whole; the log is
            // searched from log_from.
            return d.out().find(text) != std::string::npos ||
                   d.err().find(text) != std::string::npos ||
                   d.log().find(text, log_from) != std::string::npos;
        };
        const char *online = "{core} Process 0 online";
        // Give up early when the daemon refused to start and ended.
        wait_until([&] { return says(online) || !d.running(); }, timeout);
        // Still running means either online or timed out, and the text decides. After a timeout
        // the daemon is left running for the caller to inspect or stop.
        if (d.running()) return says(online);
        // A daemon that ended for another reason would fail on the next port too, so just this
        // case is retried. running() has already reaped it, which leaves d ready for another
        // start.
        if (!says("Address already in use")) return false;
    }
    return false;
}

BackendOptions answering(const std::string &response) {
    BackendOptions o;
    o.mode = BackendMode::Fixed;
    o.response = response;
    return o;
}

TlsClientOptions fresh_client(int timeout_ms) {
    TlsClientOptions o;
    o.session_cache = false;
    o.timeout_ms = timeout_ms;
    return o;
}

int add_core_rule_set(FirewallHome &home, const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int confs = 0;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        const bool conf = n.find(".conf") != std::string::npos;
        if (!conf && n.find(".data") == std::string::npos) continue;
        home.add_rule_file(n, read_file(dir + "/" + n));
        // Adds 1 for a ".conf" file and 0 for a ".data" file.
        confs += conf;
    }
    closedir(d);
    home.add_rule_file("crs-setup.conf", read_file("/etc/modsecurity/crs/crs-setup.conf"));
    return confs;
}

bool is_block_page(const std::string &reply) {
    // rfind with position 0 matches at the very start only, so a reply with anything before the
    // block page is refused.
    return reply.rfind("HTTP/1.1 200 OK\r\nCache-Control: no-cache", 0) == 0 &&
           reply.find("QUORVEX") != std::string::npos;
}

Site::Site(const std::string &ml_cfg, bool rules_dir)
    : home(ml_cfg, rules_dir), pem(home.path("server.pem")), config_path(home.path("quorvex.cfg")) {
}

bool Site::use_example_firewall() {
    return write_file(home.path("ml.cfg"), example_ml_cfg()) &&
           copy_example_rules(home.path("rules"));
}

bool Site::start(const BackendOptions &o) {
    return backend.start(o) && start_daemon(backend.address());
}

bool Site::start_daemon(const std::string &backend_address) {
    backend_address_ = backend_address;
    // A certificate is made only when the test supplies none of its own.
    if (pems.empty() && !write_self_signed_pem(pem)) return false;
    if (!config.empty() && !write_file(config_path, config)) return false;
    if (log_file) daemon.log_path = home.path("quorvex.log");
    return start_on_free_port(
        daemon, home, &port,
        [&](int p, std::vector<std::string> *a) {
            *a = {"--frontend=[" + host + "]:" + std::to_string(p), "--backend=" + backend_address};
            if (log_level >= 0) a->push_back("--log-level=" + std::to_string(log_level));
            if (log_file) a->push_back("--log-filename=" + daemon.log_path);
            if (!config.empty()) a->push_back("--config=" + config_path);
            const std::string u = unprivileged_user();
            if (with_user && !u.empty()) a->push_back("--user=" + u);
            a->insert(a->end(), extra_args.begin(), extra_args.end());
            if (pems.empty())
                a->push_back(pem);
            else
                a->insert(a->end(), pems.begin(), pems.end());
            return true;
        },
        std::chrono::seconds(20), env);
}

bool Site::restart() {
    // The daemon is ended first; the new start may then choose a different port, so port must be
    // read again.
    daemon.stop();
    return start_daemon(backend_address_);
}

std::string Site::frontend() const {
    return "[" + host + "]:" + std::to_string(port);
}

bool Site::connect(TlsClient &c, const TlsClientOptions &o) const {
    return c.connect(host, port, o);
}

} // namespace qtest
