// Key validator, value parsers, endpoints, frontends, certificate checks, the
// certificate-directory scan and the ALPN wire form.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <syslog.h>

#include <functional>

#include "config_test_util.h"

using namespace cfgtest;

namespace {

// One key with its value and the expected outcome. A check can be given for a rejected value too,
// to show what the record holds afterwards.
struct key_case {
    const char *key;
    const char *value;
    const char *error; // nullptr: accepted
    std::function<void(quorvex_cfg *)> check;
};

// Each case gets a fresh record, so the checks see the defaults plus one setting and the order of
// cases doesn't matter. Without a file name the reason is wrapped as "Invalid parameter 'key':
// reason", and the whole message is compared.
void run_key_cases(const std::vector<key_case> &cases) {
    for (const key_case &kc : cases) {
        SCOPED_TRACE(std::string(kc.key) + " = '" + kc.value + "'");
        cfg_holder h;
        int rc = config_param_validate(kc.key, kc.value, h.cfg, nullptr, 0);
        if (kc.error == nullptr) {
            EXPECT_EQ(rc, 0) << config_error_get();
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(std::string(config_error_get()),
                      std::string("Invalid parameter '") + kc.key + "': " + kc.error);
        }
        // Runs after failures as well: "workers" = "0" is refused, and its check confirms that
        // WORKERS is still 1.
        if (kc.check) kc.check(h.cfg);
    }
}

} // namespace

// Shows three limits. A worker count above 1024 is lowered to 1024, even 99999999999, which
// doesn't fit an int, so the value is read in a wider type first. Twenty nines don't fit 64 bits
// and are refused. Backlog has no such ceiling and must fit an int, so 99999999999 is an error
// there, while negative values down to -2147483648 pass.
TEST(ConfigValidate, Numbers) {
    // Leading space and a plus sign are accepted, as strtol does, but the number has to reach the
    // end of the text: "12 " and "12abc" fail. The buffer sizes start at -1, yet "-1" can't be
    // given for send-bufsize.
    run_key_cases({
        {"workers", "-1", "Negative number.", nullptr},
        {"workers", "0", "At least one worker is needed.",
         [](quorvex_cfg *c) { EXPECT_EQ(c->WORKERS, 1); }},
        {"workers", "1024", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WORKERS, 1024); }},
        {"workers", "1025", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WORKERS, 1024); }},
        {"workers", "99999999999", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WORKERS, 1024); }},
        {"workers", "99999999999999999999", "Number out of range.", nullptr},
        {"workers", "4", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WORKERS, 4); }},
        {"backlog", "-1", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->BACKLOG, -1); }},
        {"backlog", "99999999999", "Number out of range.", nullptr},
        {"backlog", "-2147483648", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->BACKLOG, INT_MIN); }},
        {"backlog", "-2147483649", "Number out of range.", nullptr},
        {"keepalive", "12abc", "Not a number.",
         [](quorvex_cfg *c) { EXPECT_EQ(c->KEEPALIVE, 3600); }},
        {"keepalive", "", "Not a number.", nullptr},
        {"keepalive", "12 ", "Not a number.", nullptr},
        {"keepalive", " +12", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->KEEPALIVE, 12); }},
        {"keepalive", "-5", "Negative number.", nullptr},
        {"log-level", "2", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->LOG_LEVEL, 2); }},
        {"backendrefresh", "5", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->BACKEND_REFRESH, 5); }},
        {"recv-bufsize", "65536", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->RECV_BUFSIZE, 65536); }},
        {"send-bufsize", "-1", "Negative number.", nullptr},
        {"backend-connect-timeout", "7", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->BACKEND_CONNECT_TIMEOUT, 7); }},
        {"ssl-handshake-timeout", "8", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->SSL_HANDSHAKE_TIMEOUT, 8); }},
        {"ring-slots", "9", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->RING_SLOTS, 9); }},
        {"ring-data-len", "x", "Not a number.", nullptr},
    });
}

// Text that isn't a known word for yes, such as "2", is no error and leaves a boolean unset. The
// tls and ssl shorthands take effect whatever their value is, and ssl sets one bit more than tls:
// 0x1f against 0x1e. Facility names are case-sensitive, unlike the boolean words.
TEST(ConfigValidate, BooleansTextsAndNames) {
    run_key_cases({
        {"daemon", "on", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->DAEMON, 1); }},
        {"daemon", "YES", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->DAEMON, 1); }},
        {"syslog", "T", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->SYSLOG, 1); }},
        {"write-ip", "1", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WRITE_IP, 1); }},
        {"write-ip", "2", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WRITE_IP, 0); }},
        {"write-proxy", "y", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->WRITE_PROXY_V2, 1); }},
        {"write-proxy-v1", "true", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->WRITE_PROXY_V1, 1); }},
        {"proxy-proxy", "on", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->PROXY_PROXY, 1); }},
        {"sni-nomatch-abort", "on", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->SNI_NOMATCH_ABORT, 1); }},
        {"prefer-server-ciphers", "on", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->PREFER_SERVER_CIPHERS, 1); }},
        {"quiet", "on", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->LOG_LEVEL, 0); }},
        {"quiet", "off", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->LOG_LEVEL, 1); }},
        {"tls", "", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x1e); }},
        {"ssl", "whatever", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x1f); }},
        {"ciphers", "HIGH", nullptr, [](quorvex_cfg *c) { EXPECT_STREQ(c->CIPHERS, "HIGH"); }},
        {"ssl-engine", "auto", nullptr,
         [](quorvex_cfg *c) { EXPECT_STREQ(c->SSL_ENGINE, "auto"); }},
        {"log-filename", "/tmp/q.log", nullptr,
         [](quorvex_cfg *c) { EXPECT_STREQ(c->LOG_FILENAME, "/tmp/q.log"); }},
        {"pidfile", "/tmp/q.pid", nullptr,
         [](quorvex_cfg *c) { EXPECT_STREQ(c->PIDFILE, "/tmp/q.pid"); }},
        {"ocsp-dir", "/tmp/o/", nullptr,
         [](quorvex_cfg *c) { EXPECT_STREQ(c->OCSP_DIR, "/tmp/o/"); }},
        {"ocsp-dir", "", nullptr,
         [](quorvex_cfg *c) { EXPECT_STREQ(c->OCSP_DIR, "/var/lib/quorvex/"); }},
        {"alpn-protos", "h2,http/1.1", nullptr,
         [](quorvex_cfg *c) { EXPECT_STREQ(c->ALPN_PROTOS, "h2,http/1.1"); }},
        {"syslog-facility", "local3", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->SYSLOG_FACILITY, LOG_LOCAL3); }},
        {"syslog-facility", "authpriv", nullptr,
         [](quorvex_cfg *c) { EXPECT_EQ(c->SYSLOG_FACILITY, LOG_AUTHPRIV); }},
        {"syslog-facility", "Local3", "Invalid facility 'Local3'.", nullptr},
        {"user", "daemon", nullptr,
         [](quorvex_cfg *c) {
             // Setting the user also sets the group id. The expected numbers come from the account
             // database of the machine that runs the tests, so it needs a daemon user with ids 1
             // and 1, and a nogroup group with id 65534.
             EXPECT_EQ(c->UID, 1);
             EXPECT_EQ(c->GID, 1);
         }},
        {"user", "no-such-user-qv", "Invalid user 'no-such-user-qv'.", nullptr},
        {"group", "nogroup", nullptr, [](quorvex_cfg *c) { EXPECT_EQ(c->GID, 65534); }},
        {"group", "no-such-group-qv", "Invalid group 'no-such-group-qv'.", nullptr},
        {"chroot", "/nonexistent-qv",
         "Unable to stat directory '/nonexistent-qv': No such file or directory'.", nullptr},
        {"chroot", "/etc/passwd", "Bad chroot directory '/etc/passwd': Not a directory", nullptr},
        {"chroot", "/tmp", nullptr, [](quorvex_cfg *c) { EXPECT_STREQ(c->CHROOT, "/tmp"); }},
    });
}

// Only a yes is written for such a key. A later "off" therefore can't undo an earlier "on", and
// this test would fail if that changed.
TEST(ConfigValidate, BooleanOffLeavesTheValueAsItWas) {
    cfg_holder h;
    h->DAEMON = 1;
    EXPECT_EQ(config_param_validate("daemon", "off", h.cfg, nullptr, 0), 0);
    EXPECT_EQ(h->DAEMON, 1);
}

// The user brings its own group id, 1 here, which the later group key overwrites with 65534. Just
// this order is covered.
TEST(ConfigValidate, UserThenGroupReplacesTheGroupId) {
    cfg_holder h;
    ASSERT_EQ(config_param_validate("user", "daemon", h.cfg, nullptr, 0), 0);
    ASSERT_EQ(config_param_validate("group", "nogroup", h.cfg, nullptr, 0), 0);
    EXPECT_EQ(h->UID, 1);
    EXPECT_EQ(h->GID, 65534);
}

// With a file name the message gives file and line and ends in a newline, but doesn't name the
// key; without one it names the key and has no newline. Code that prints these messages has to
// cope with both endings.
TEST(ConfigValidate, ReasonsAreWrappedWithFileAndLine) {
    cfg_holder h;
    EXPECT_EQ(config_param_validate("workers", "-1", h.cfg, "/etc/q.cfg", 12), 1);
    EXPECT_STREQ(config_error_get(),
                 "Error in configuration file '/etc/q.cfg', line 12: Negative number.\n");
    EXPECT_EQ(config_param_validate("workers", "x", h.cfg, nullptr, 0), 1);
    EXPECT_STREQ(config_error_get(), "Invalid parameter 'workers': Not a number.");
}

// The result is 0, so a file with an unknown key still loads. The notice goes to stderr and not
// through the return value, which is why the stream is captured here.
TEST(ConfigValidate, UnknownKeyIsReportedAndIgnored) {
    cfg_holder h;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_param_validate("no-such-key", "1", h.cfg, "f.cfg", 3), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Ignoring unknown configuration key 'no-such-key' in configuration file 'f.cfg', line 3\n");
}

namespace {

// with_path tells whether the caller passes a place for a socket path. In the expected values,
// null and empty text are different results.
struct endpoint_case {
    const char *text;
    bool wildcard_ok;
    bool with_path;
    const char *error; // nullptr: accepted
    const char *host, *port, *cert;
};

} // namespace

TEST(ConfigValidate, Endpoints) {
    // Six characters surround the host, "[" and "]:443", so 145 + 6 gives 151 and 144 + 6 gives
    // 150. The cases below keep pointers into these strings, which must therefore outlive the
    // vector.
    const std::string too_long = "[" + std::string(145, 'h') + "]:443"; // 151 characters
    const std::string max_host(144, 'h');
    const std::string max_len = "[" + max_host + "]:443"; // 150 characters
    // "[*]" gives a null host, but "[]" an empty one. The last bracket ends the host, so "[a]b]:1"
    // has host "a]b"; the first plus after the port starts the certificate, so "443+a+b" gives
    // "a+b". A lone plus gives an empty certificate name, unlike no plus at all, which lets a
    // caller complain about the missing name. Numeric ports end at 65535, and service names such
    // as "smtp" pass as text.
    const std::vector<endpoint_case> cases = {
        {"[*]:443", true, false, nullptr, nullptr, "443", nullptr},
        {"[*]:443", false, true, "Invalid address: wildcards are not allowed.", nullptr, nullptr,
         nullptr},
        {"127.0.0.1:443", true, false, "Invalid address string '127.0.0.1:443'", nullptr, nullptr,
         nullptr},
        {"[::1]:443", false, true, nullptr, "::1", "443", nullptr},
        {"[a]b]:1", false, false, nullptr, "a]b", "1", nullptr},
        {"[]:80", false, false, nullptr, "", "80", nullptr},
        {"[*]:443+/etc/x.pem", true, false, nullptr, nullptr, "443", "/etc/x.pem"},
        {"[*]:443+", true, false, nullptr, nullptr, "443", ""},
        {"[10.0.0.1]:443+a+b", true, false, nullptr, "10.0.0.1", "443", "a+b"},
        {"[::1", true, false, "Invalid address '[::1'.", nullptr, nullptr, nullptr},
        {"[1.2.3.4]:", true, false, "Invalid port specifier in string '[1.2.3.4]:'.", nullptr,
         nullptr, nullptr},
        {"[1.2.3.4]80", true, false, "Invalid port specifier in string '[1.2.3.4]80'.", nullptr,
         nullptr, nullptr},
        {"[1.2.3.4]", true, false, "Invalid port specifier in string '[1.2.3.4]'.", nullptr,
         nullptr, nullptr},
        {"[h]:65535", true, false, nullptr, "h", "65535", nullptr},
        {"[h]:65536", true, false, "Invalid port number '65536'", nullptr, nullptr, nullptr},
        {"[h]:-1", true, false, "Invalid port number '-1'", nullptr, nullptr, nullptr},
        {"[h]:smtp", true, false, nullptr, "h", "smtp", nullptr},
        {"[h]:4430000", true, false, nullptr, "h", "44300", nullptr},
        {"[h]:https", true, false, nullptr, "h", "https", nullptr},
        {"[h]:0", true, false, nullptr, "h", "0", nullptr},
        {too_long.c_str(), true, false, "Host address too long.", nullptr, nullptr, nullptr},
        {max_len.c_str(), true, false, nullptr, max_host.c_str(), "443", nullptr},
        {"/no/such/socket-qv", false, true,
         "Unable to stat path '/no/such/socket-qv': No such file or directory", nullptr, nullptr,
         nullptr},
        {"/etc/passwd", false, true, "Invalid path '/etc/passwd': Not a socket.", nullptr, nullptr,
         nullptr},
        {"/etc/passwd", false, false, "Invalid address string '/etc/passwd'", nullptr, nullptr,
         nullptr},
    };
    for (const endpoint_case &ec : cases) {
        SCOPED_TRACE(ec.text);
        // The host starts with an old text, so a wildcard case shows that it is really replaced by
        // null and not just left alone.
        char *host = strdup("old-host"), *port = nullptr, *cert = nullptr, *path = nullptr;
        // The error buffer is shared by all calls. Resetting it keeps the message of an earlier
        // case from passing for this one's.
        config_error_set("%s", "");
        // Returns 1 for success and 0 for failure, the opposite of config_param_validate. Without
        // a path argument, a text starting with "/" is an invalid address, as the last case shows.
        int rc = config_param_host_port_wildcard(ec.text, &host, &port, &cert, ec.wildcard_ok,
                                                 ec.with_path ? &path : nullptr);
        if (ec.error) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(config_error_get(), ec.error);
        } else {
            EXPECT_EQ(rc, 1) << config_error_get();
            // str turns null into "(none)", so a null result and an empty one don't compare equal,
            // and null is never handed to a string constructor.
            EXPECT_EQ(str(host), str(ec.host));
            EXPECT_EQ(str(port), str(ec.port));
            EXPECT_EQ(str(cert), str(ec.cert));
        }
        // The results are separate heap texts that belong to the caller, after a failure too;
        // those not set are still null, which free accepts.
        free(host);
        free(port);
        free(cert);
        free(path);
    }
}

// A backend is either host and port or a socket path, and choosing one form clears the other. The
// socket has to exist, because the validator looks the path up and checks its type.
TEST(ConfigValidate, BackendTakesAUnixSocket) {
    scratch_dir d;
    std::string sock = d.socket("s");
    cfg_holder h;
    ASSERT_EQ(config_param_validate("backend", sock.c_str(), h.cfg, nullptr, 0), 0)
        << config_error_get();
    EXPECT_EQ(h->BACKEND_HOST, nullptr);
    EXPECT_EQ(h->BACKEND_PORT, nullptr);
    EXPECT_EQ(str(h->BACKEND_PATH), sock);

    // Back to TCP: the socket path goes.
    ASSERT_EQ(config_param_validate("backend", "[::1]:9000+x", h.cfg, nullptr, 0), 0);
    // The "+x" after the port is accepted and doesn't become part of the port.
    EXPECT_STREQ(h->BACKEND_HOST, "::1");
    EXPECT_STREQ(h->BACKEND_PORT, "9000");
    EXPECT_EQ(h->BACKEND_PATH, nullptr);

    // A failed backend leaves it unset.
    EXPECT_EQ(config_param_validate("backend", "[*]:80", h.cfg, nullptr, 0), 1);
    EXPECT_STREQ(config_error_get(),
                 "Invalid parameter 'backend': Invalid address: wildcards are not allowed.");
    EXPECT_EQ(h->BACKEND_HOST, nullptr);
    EXPECT_EQ(h->BACKEND_PORT, nullptr);
    EXPECT_EQ(h->BACKEND_PATH, nullptr);

    // The path has 105 characters with its slash. It doesn't exist either, so getting the message
    // about its length shows that the length is tested before the file is looked up.
    std::string long_path = "/" + std::string(104, 'p');
    char *path = nullptr;
    EXPECT_EQ(config_param_uds(long_path.c_str(), &path), 0);
    EXPECT_STREQ(config_error_get(), "UNIX domain socket path too long.");
    EXPECT_EQ(path, nullptr);
}

TEST(ConfigValidate, FrontendsAndTheirCertificates) {
    scratch_dir d;
    std::string pem = d.file("x.pem");
    cfg_holder h;
    ASSERT_EQ(config_param_validate("frontend", ("[*]:443+" + pem).c_str(), h.cfg, nullptr, 0), 0)
        << config_error_get();
    // The key is the text in front of the plus; the certificate is not part of it.
    front_arg *fa = h->FRONT_ARGS.find("[*]:443");
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->host, nullptr);
    EXPECT_EQ(fa->certs.size(), 1u);
    EXPECT_EQ(str(fa->certs.first()->filename), pem);
    // A frontend with a certificate of its own doesn't use the global ones and gets 0; the ones
    // below, without a certificate, get 1. The value moves away from its initial -1 in both cases.
    EXPECT_EQ(fa->match_global_certs, 0);

    // The same port on two different hosts is no conflict; the two become separate entries in the
    // order given.
    ASSERT_EQ(config_param_validate("frontend", "[10.0.0.1]:8443", h.cfg, nullptr, 0), 0);
    ASSERT_EQ(config_param_validate("frontend", "[10.0.0.2]:8443", h.cfg, nullptr, 0), 0);
    EXPECT_EQ(h->FRONT_ARGS.find("[10.0.0.1]:8443")->match_global_certs, 1);
    EXPECT_EQ(keys_of(h->FRONT_ARGS, &front_arg::key_text),
              (std::vector<std::string>{"[*]:443", "[10.0.0.1]:8443", "[10.0.0.2]:8443"}));

    struct {
        const char *value;
        const char *error;
    } bad[] = {
        {"[*]:443", "Redundant frontend (matching IP and port) definition: '*:443'."},
        // A host on the port of an earlier wildcard frontend is covered by it.
        {"[10.9.9.9]:443", "Redundant frontend (matching IP and port) definition: '*:443'."},
        // A wildcard after a frontend naming a host on that port.
        {"[*]:8443", "Redundant frontend (matching IP and port) definition: '10.0.0.1:8443'."},
        {"[10.0.0.2]:8443",
         "Redundant frontend (matching IP and port) definition: '10.0.0.2:8443'."},
        {"[*]:444+", "Missing x509 certificate PEM file name."},
        {"[*]:444+/no/such.pem",
         "Unable to stat x509 certificate PEM file '/no/such.pem': No such file or directory"},
        {"[*]:444+/tmp", "Invalid x509 certificate PEM file '/tmp': Not a file."},
        {"*:444", "Invalid address string '*:444'"},
    };
    // All cases use the record filled above, so a failing one must leave nothing behind. If
    // "[*]:444+" stayed in the table, the next case would report a redundant frontend instead of
    // the missing file.
    for (const auto &b : bad) {
        SCOPED_TRACE(b.value);
        EXPECT_EQ(config_param_validate("frontend", b.value, h.cfg, nullptr, 0), 1);
        EXPECT_EQ(std::string(config_error_get()),
                  std::string("Invalid parameter 'frontend': ") + b.error);
    }
    // Still the three frontends from the start: not one of the refused definitions was added.
    EXPECT_EQ(h->FRONT_ARGS.size(), 3u);
}

// front_arg_add returns 1 for success and 0 for failure, but 0 doesn't tell who owns the record
// afterwards. That depends on how far the call got, as the first two cases show.
TEST(ConfigValidate, FrontArgAddRules) {
    cfg_holder h;
    // Without a port the record is turned away before it enters the table, so it still belongs to
    // the caller and is destroyed here.
    front_arg *noport = front_arg_new();
    EXPECT_EQ(front_arg_add(h.cfg, noport), 0);
    EXPECT_STREQ(config_error_get(), "No port number specified for frontend '[*]:'");
    EXPECT_TRUE(h->FRONT_ARGS.empty()); // the built-in frontend went all the same
    front_arg_destroy(noport);

    // A frontend that neither has a certificate nor uses the global ones has nothing to present.
    // The check comes after the record has entered the table, so freeing it here would free it
    // twice when the holder goes.
    front_arg *nocert = front_arg_new();
    nocert->port = strdup("443");
    nocert->host = strdup("::1");
    nocert->match_global_certs = 0;
    EXPECT_EQ(front_arg_add(h.cfg, nocert), 0);
    EXPECT_STREQ(config_error_get(), "No certificate configured for frontend '[::1]:443'");
    EXPECT_EQ(h->FRONT_ARGS.find("[::1]:443"), nocert); // stays; the record owns it

    // With match_global_certs at 1, no certificate is needed, and none has to be configured yet at
    // this point. Port 444 avoids a conflict with the entry above, since a wildcard on 443 would
    // be redundant.
    front_arg *global = front_arg_new();
    global->port = strdup("444");
    global->match_global_certs = 1;
    EXPECT_EQ(front_arg_add(h.cfg, global), 1);
    EXPECT_EQ(global->match_global_certs, 1);
}

// Goes through the certificate, the OCSP response and the private key, each missing and each a
// directory, and through the links and times of valid files.
TEST(ConfigValidate, CertificateFileChecks) {
    scratch_dir d;
    std::string pem = d.file("c.pem"), key = d.file("c.key"), ocsp = d.file("c.der");
    std::string sub = d.subdir("sub");
    std::string link = d.symlink_to(pem, "link.pem");
    // Each pair holds access and modification time in seconds and microseconds, so 2000 and 500000
    // mean 2000.5. The key is made newer than the certificate for the first case.
    struct timeval older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 500000}, {2000, 500000}};
    utimes(pem.c_str(), older);
    utimes(key.c_str(), newer);
    utimes(ocsp.c_str(), older);

    struct {
        const char *name;
        std::string file, private_key, ocsp_resp;
        std::string error;
    } cases[] = {
        {"key newer", pem, key, ocsp, ""},
        {"via link", link, "", "", ""},
        {"no name", "", "", "", "Missing x509 certificate PEM file name."},
        {"missing", d.path() + "/none.pem", "", "",
         "Unable to stat x509 certificate PEM file '" + d.path() +
             "/none.pem': No such file or directory"},
        {"dir", sub, "", "", "Invalid x509 certificate PEM file '" + sub + "': Not a file."},
        {"ocsp missing", pem, "", d.path() + "/none.der",
         "Unable to stat OCSP stapling file '" + d.path() +
             "/none.der': No such file or directory"},
        {"ocsp dir", pem, "", sub, "Invalid OCSP stapling file '" + sub + "': Not a file."},
        {"key missing", pem, d.path() + "/none.key", "",
         "Unable to stat private keyfile '" + d.path() + "/none.key': No such file or directory"},
        {"key dir", pem, sub, "", "Invalid private keyfile '" + sub + "': Not a file."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cfg_cert_file *cf = cfg_cert_file_new();
        // config_assign_str ignores empty text, so the empty entries of the table leave these
        // members null, which means that no such file was given.
        config_assign_str(&cf->filename, c.file.c_str());
        config_assign_str(&cf->private_key, c.private_key.c_str());
        config_assign_str(&cf->ocsp_resp_file, c.ocsp_resp.c_str());
        int ok = cfg_cert_vfy(cf);
        if (c.error.empty()) {
            EXPECT_EQ(ok, 1) << config_error_get();
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(std::string(config_error_get()), c.error);
        }
        if (std::string(c.name) == "key newer") {
            // The time of a certificate is that of the newer of certificate and key: 1000 and
            // 2000.5 give 2000.5. A renewed key alone therefore changes it, while the OCSP
            // response keeps its own time.
            EXPECT_DOUBLE_EQ(cf->mtim, 2000.5);
            EXPECT_DOUBLE_EQ(cf->ocsp_mtim, 1000.0);
        }
        cfg_cert_file_free(&cf);
    }
}

// The directory holds one entry of each sort: b.pem is created before a.pem to show the sorting,
// and a directory and a symbolic link with matching names show that the type counts as well as the
// name. cfg_cert_vfy accepts a link when it is named directly; the scan leaves it out.
TEST(ConfigValidate, PemDirScanIsSortedAndTakesRegularFilesOnly) {
    scratch_dir d;
    // The closing slash belongs to the argument; the expected names below are the directory text
    // with the file name added.
    std::string dir = d.subdir("certs") + "/";
    d.file("certs/b.pem");
    d.file("certs/a.pem");
    d.file("certs/d.txt");
    d.subdir("certs/e.pem");
    d.symlink_to(dir + "a.pem", "certs/c.pem");

    {
        cfg_holder h;
        config_assign_str(&h->PEM_DIR_GLOB, "*.pem");
        // With no default certificate yet, the first file in sorted order, a.pem, becomes the
        // default and does not appear in PEM_FILES. That leaves b.pem alone in the table.
        ASSERT_EQ(config_scan_pem_dir(dir.c_str(), h.cfg), 0);
        ASSERT_NE(h->DEFAULT_PEM_FILE, nullptr);
        EXPECT_EQ(str(h->DEFAULT_PEM_FILE->filename), dir + "a.pem");
        EXPECT_EQ(keys_of(h->PEM_FILES, &cfg_cert_file::filename),
                  (std::vector<std::string>{dir + "b.pem"}));
    }
    {
        // Without a pattern every regular file counts; an existing default stays.
        scratch_dir other;
        std::string def = other.file("default.pem");
        cfg_holder h;
        ASSERT_EQ(config_param_validate("pem-file", def.c_str(), h.cfg, nullptr, 0), 0);
        // Since a default is already set, all three regular files go into the table, d.txt
        // included because no pattern limits the names.
        ASSERT_EQ(config_scan_pem_dir(dir.c_str(), h.cfg), 0);
        EXPECT_EQ(str(h->DEFAULT_PEM_FILE->filename), def);
        EXPECT_EQ(keys_of(h->PEM_FILES, &cfg_cert_file::filename),
                  (std::vector<std::string>{dir + "a.pem", dir + "b.pem", dir + "d.txt"}));
    }
    {
        cfg_holder h;
        std::string missing = d.path() + "/nodir/";
        EXPECT_EQ(config_scan_pem_dir(missing.c_str(), h.cfg), 1);
        EXPECT_EQ(std::string(config_error_get()),
                  "Unable to open directory '" + missing + "': No such file or directory");
    }
}

// Each name is written as one length byte and its characters, without separators: "a, bc" becomes
// 1 a 2 b c. White space around names is dropped and one trailing comma is allowed, but an empty
// name at the start or between commas fails, and so does a list of nothing but spaces.
TEST(ConfigValidate, AlpnWireForm) {
    struct {
        const char *list;
        std::vector<unsigned char> wire; // empty: fails
        const char *reason;
    } cases[] = {
        {"h2", {2, 'h', '2'}, nullptr},
        {"a, bc", {1, 'a', 2, 'b', 'c'}, nullptr},
        {"a,b,", {1, 'a', 1, 'b'}, nullptr},
        {" h2 ,\thttp/1.1\n", {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, nullptr},
        {",h2", {}, "alpn-protos has empty proto in list"},
        {"a,,b", {}, "alpn-protos has empty proto in list"},
        {",", {}, "alpn-protos has empty proto in list"},
        {"   ", {}, "alpn-protos has empty proto in list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        cfg_holder h;
        config_assign_str(&h->ALPN_PROTOS, c.list);
        char *reason = nullptr;
        int ok = create_alpn_callback_data(h.cfg, &reason);
        if (c.wire.empty()) {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(reason, c.reason);
            // A failed conversion leaves no partial list in the record, even if valid names came
            // before the bad one.
            EXPECT_EQ(h->ALPN_PROTOS_LV, nullptr);
        } else {
            ASSERT_EQ(ok, 1);
            ASSERT_EQ(h->ALPN_PROTOS_LV_LEN, c.wire.size());
            EXPECT_EQ(std::vector<unsigned char>(h->ALPN_PROTOS_LV,
                                                 h->ALPN_PROTOS_LV + h->ALPN_PROTOS_LV_LEN),
                      c.wire);
        }
    }
    // The length has to fit one byte, so 255 is the longest name that works and 256 the first that
    // fails.
    for (size_t n : {255u, 256u}) {
        SCOPED_TRACE(n);
        cfg_holder h;
        std::string list = "h2," + std::string(n, 'p');
        config_assign_str(&h->ALPN_PROTOS, list.c_str());
        char *reason = nullptr;
        int ok = create_alpn_callback_data(h.cfg, &reason);
        if (n == 255) {
            ASSERT_EQ(ok, 1);
            // "h2" takes 3 bytes with its length, so the long name's length byte is at index 3 and
            // its 255 characters follow, 259 bytes in total.
            EXPECT_EQ(h->ALPN_PROTOS_LV_LEN, 3u + 1u + 255u);
            EXPECT_EQ(h->ALPN_PROTOS_LV[3], 255);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(reason, "alpn protocol too long");
        }
    }
}
