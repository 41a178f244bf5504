// The command line: options, passes, precedence, cross-checks, usage and version output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>

#include "config_test_util.h"
#include "support/daemon.h"

using namespace cfgtest;

namespace {

// The error member is the parser's stored message, read through config_error_get(); out and err
// are what the call printed on the two standard streams. Tests check them separately because a
// failure may show up in one and not in another.
struct cli_result {
    int rc;
    std::string error, out, err;
};

// Runs config_parse_cli on a fresh record with "quorvex" and args.
cli_result run_cli(const std::vector<std::string> &args, quorvex_cfg *cfg,
                   const char *prog = "quorvex") {
    // Owns the argument text, since argv needs writable char pointers. The pointers are taken only
    // after the last insert, because growing the vector could move the strings and leave them
    // dangling.
    std::vector<std::string> store{prog};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : store)
        argv.push_back(s.data());
    // Ends the array with a null pointer, as the argv of main() does. The count passed below is
    // store.size() and leaves it out.
    argv.push_back(nullptr);
    // The parser remembers --tls and --ssl between calls, as TlsFlagsAreRemembered shows. Without
    // this reset one case would change the protocols of the next.
    config_reset_cli_flags();
    // The error message is also kept outside the record. Clearing it ensures that the text read
    // back below comes from this run.
    config_error_set("%s", "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cli_result r;
    r.rc = config_parse_cli((int)store.size(), argv.data(), cfg);
    // Pushes text still held in the stdio buffer out to the captured stream before the capture
    // ends.
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    r.error = config_error_get();
    return r;
}

// One row of a table-driven test. An empty error expects return code 0; any other text expects 1
// and must match the parser's message in full. The placeholder is replaced in args, error and
// err_contains alike.
struct cli_case {
    const char *name;
    std::vector<std::string> args; // "{DIR}" stands for the scratch directory
    std::string error;             // empty: success
    // Looks at the parsed record after the return code has been compared; null when a row has
    // nothing to inspect.
    std::function<void(quorvex_cfg *)> check = nullptr;
    std::string err_contains = "";
};

// Different mistakes on the command line share this one message. The detail, such as "requires an
// argument", goes to standard error, which is what err_contains is for.
const std::string invalid = "Invalid command line parameters. Run quorvex --help for instructions.";

// Gives each case its own directory with the same set of files and its own record, so rows can be
// added, removed or reordered without affecting one another.
void run_cli_cases(const std::vector<cli_case> &cases) {
    for (const cli_case &cc : cases) {
        SCOPED_TRACE(cc.name);
        scratch_dir d;
        d.file("a.pem");
        d.file("b.pem");
        d.file("ocsp-file");
        d.subdir("ocsp");
        d.subdir("certs");
        d.file("certs/x.pem");
        d.file("certs/y.pem");
        // Disagrees with --daemon and -n 4 in the precedence cases, so a test can tell which
        // source a value came from.
        d.file("daemon-off.cfg", "daemon = off\nworkers = 2\n");
        d.file("protos.cfg", "tls-protos = TLSv1.2\n");
        d.file("frontend.cfg", "frontend = { port = \"9001\" }\n");
        // The path has to be written out here because the text of a file does not pass through
        // subst(); only the arguments and the expected messages do.
        d.file("pemdir.cfg", "pem-dir = \"" + d.path() + "/certs\"\n");
        d.file("bad.cfg", "workers = -1\n");
        std::vector<std::string> args;
        for (const std::string &a : cc.args)
            args.push_back(subst(a, d.path()));
        cfg_holder h;
        cli_result r = run_cli(args, h.cfg);
        if (cc.error.empty()) {
            EXPECT_EQ(r.rc, 0) << r.error;
        } else {
            EXPECT_EQ(r.rc, 1);
            // The whole message is compared, so a change of wording, or of the newline at the end
            // of some messages, fails the case.
            EXPECT_EQ(r.error, subst(cc.error, d.path()));
        }
        if (!cc.err_contains.empty()) {
            // Standard error is only searched, since getopt puts the program name and its own
            // wording around the part of interest.
            EXPECT_NE(r.err.find(subst(cc.err_contains, d.path())), std::string::npos) << r.err;
        }
        // An ASSERT that fails inside the lambda leaves only the lambda, so the remaining rows
        // still run.
        if (cc.check) cc.check(h.cfg);
    }
}

} // namespace

// Rows that are not about certificates pass a PEM file, because a configuration without any is
// refused unless client mode is on. The last rows test that rule itself.
TEST(ConfigCli, OptionsAndPrecedence) {
    // Stays a placeholder, as the scratch directory does not exist until run_cli_cases() reaches
    // the row.
    const std::string pem = "{DIR}/a.pem";
    run_cli_cases({
        {"long refresh option",
         {"--backendrefresh=5", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->BACKEND_REFRESH, 5); }},
        {"short refresh option",
         {"-R", "5", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->BACKEND_REFRESH, 5); }},
        {"the usage text's spelling is accepted too",
         {"--backend-refresh=5", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->BACKEND_REFRESH, 5); }},
        {"an abbreviation of it, as getopt allows",
         {"--backend-ref=7", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->BACKEND_REFRESH, 7); }},
        {"no long form of -e", {"--ssl-engine=x", pem}, invalid},
        {"hostile-load settings",
         {"--client-header-timeout=2", "--client-idle-timeout=3", "--backend-read-timeout=4",
          "--max-conns-per-client=5", "--core-dumps", pem},
         "",
         [](quorvex_cfg *c) {
             EXPECT_EQ(c->CLIENT_HEADER_TIMEOUT, 2);
             EXPECT_EQ(c->CLIENT_IDLE_TIMEOUT, 3);
             EXPECT_EQ(c->BACKEND_READ_TIMEOUT, 4);
             EXPECT_EQ(c->MAX_CONNS_PER_CLIENT, 5);
             // This option takes no value; its presence alone stores 1.
             EXPECT_EQ(c->CORE_DUMPS, 1);
         }},
        {"a negative timeout",
         {"--client-idle-timeout=-1", pem},
         "Invalid parameter 'client-idle-timeout': Negative number."},
        {"-e",
         {"-e", "auto", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_STREQ(c->SSL_ENGINE, "auto"); }},
        {"flags win over the file",
         {"--daemon", "--config={DIR}/daemon-off.cfg", pem},
         "",
         [](quorvex_cfg *c) {
             // The flag stands before --config and the file says "daemon = off", yet the flag
             // wins. The worker count of 2 can only come from the file and shows that it was read.
             EXPECT_EQ(c->DAEMON, 1);
             EXPECT_EQ(c->WORKERS, 2);
         }},
        {"values win over the file",
         {"-n", "4", "--config={DIR}/daemon-off.cfg", pem},
         "",
         [](quorvex_cfg *c) {
             // The other way round: 4 from the command line replaces the file's 2, while the
             // daemon setting, not given as an option here, stays off.
             EXPECT_EQ(c->WORKERS, 4);
             EXPECT_EQ(c->DAEMON, 0);
         }},
        {"unambiguous prefix",
         {"--work=3", "--log-l=2", pem},
         "",
         [](quorvex_cfg *c) {
             // "--work" fits only --workers, and "--log-l" is long enough to rule out
             // --log-filename. The next row's "--write" fits --write-ip as well as the
             // --write-proxy options and is refused.
             EXPECT_EQ(c->WORKERS, 3);
             EXPECT_EQ(c->LOG_LEVEL, 2);
         }},
        {"ambiguous prefix", {"--write", pem}, invalid},
        {"missing argument", {pem, "-n"}, invalid, nullptr, "requires an argument"},
        {"-C is rejected", {"-C", "x", pem}, invalid},
        {"-U is rejected", {"-U", "x", pem}, invalid},
        {"-P and -M are rejected", {"-Px", "-M", "y", pem}, invalid},
        {"validator failure", {"-n", "-1", pem}, "Invalid parameter 'workers': Negative number."},
        {"failed configuration file",
         {"--config={DIR}/bad.cfg", pem},
         "Parsing error in line 1: syntax error: ''"},
        {"missing configuration file",
         {"--config={DIR}/none.cfg", pem},
         "Unable to open configuration file '{DIR}/none.cfg': No such file or directory\n"},
        {"short value options",
         {"-c", "HIGH", "-b",   "[::1]:9",    "-B",     "-5", "-p",      "/tmp/q.pid", "-k",
          "7",  "-r",   "/tmp", "-u",         "daemon", "-g", "nogroup", "-l",         "/tmp/q.log",
          "-L", "2",    "-o",   "{DIR}/ocsp", "-t",     "-O", "-s",      pem},
         "",
         [](quorvex_cfg *c) {
             EXPECT_STREQ(c->CIPHERS, "HIGH");
             // The brackets only delimit the host and are not stored. They are what lets the
             // colons of an IPv6 address be told from the one before the port.
             EXPECT_STREQ(c->BACKEND_HOST, "::1");
             EXPECT_STREQ(c->BACKEND_PORT, "9");
             // A negative backlog is accepted, unlike a negative worker count or client timeout.
             EXPECT_EQ(c->BACKLOG, -5);
             EXPECT_STREQ(c->PIDFILE, "/tmp/q.pid");
             EXPECT_EQ(c->KEEPALIVE, 7);
             EXPECT_STREQ(c->CHROOT, "/tmp");
             // Names are stored as numeric ids. The expected values rest on the host's user and
             // group databases, with daemon as uid 1 and nogroup as gid 65534.
             EXPECT_EQ(c->UID, 1);
             EXPECT_EQ(c->GID, 65534);
             EXPECT_STREQ(c->LOG_FILENAME, "/tmp/q.log");
             EXPECT_EQ(c->LOG_LEVEL, 2);
             // The start of the path is the scratch directory and differs between runs, so only
             // the last part is looked for.
             EXPECT_NE(strstr(c->OCSP_DIR, "/ocsp"), nullptr);
             EXPECT_EQ(c->TEST, 1);
             EXPECT_EQ(c->PREFER_SERVER_CIPHERS, 1);
             EXPECT_EQ(c->SYSLOG, 1);
         }},
        {"quiet after log-level",
         {"-L", "2", "-q", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->LOG_LEVEL, 0); }},
        {"long-only value options",
         {"--syslog-facility=local7", "--send-bufsize=100", "--recv-bufsize", "200",
          "--sni-nomatch-abort", "--write-proxy-v1", pem},
         "",
         [](quorvex_cfg *c) {
             EXPECT_EQ(c->SYSLOG_FACILITY, LOG_LOCAL7);
             // The two buffer sizes also cover both ways of giving a value to a long option: after
             // an equals sign and as the next argument.
             EXPECT_EQ(c->SEND_BUFSIZE, 100);
             EXPECT_EQ(c->RECV_BUFSIZE, 200);
             EXPECT_EQ(c->SNI_NOMATCH_ABORT, 1);
             EXPECT_EQ(c->WRITE_PROXY_V1, 1);
         }},
        {"frontends from file and command line accumulate",
         {"--config={DIR}/frontend.cfg", "-f", "[*]:9002", pem},
         "",
         [](quorvex_cfg *c) {
             // The file's frontend comes first and the -f one is added after it; neither replaces
             // the other. The file names only a port, and its key still shows "[*]" as the host.
             EXPECT_EQ(keys_of(c->FRONT_ARGS, &front_arg::key_text),
                       (std::vector<std::string>{"[*]:9001", "[*]:9002"}));
         }},
        {"frontend with its own certificate needs no global one",
         {"-f", "[127.0.0.1]:9003+{DIR}/b.pem"},
         "",
         [](quorvex_cfg *c) {
             // A certificate attached with "+" belongs to that frontend alone, so the global
             // default stays unset and parsing still succeeds.
             EXPECT_EQ(c->DEFAULT_PEM_FILE, nullptr);
             EXPECT_EQ(c->FRONT_ARGS.first()->certs.size(), 1u);
         }},
        {"certificate arguments",
         {"-f", "[*]:9004", "{DIR}/a.pem", "{DIR}/b.pem"},
         "",
         [](quorvex_cfg *c) {
             // The last certificate on the command line becomes the default. With a.pem and b.pem
             // given, b.pem is the default and a.pem is the single entry left in PEM_FILES.
             ASSERT_NE(c->DEFAULT_PEM_FILE, nullptr);
             EXPECT_NE(strstr(c->DEFAULT_PEM_FILE->filename, "/b.pem"), nullptr);
             ASSERT_EQ(c->PEM_FILES.size(), 1u);
             // A frontend without a certificate of its own is marked to use the global ones.
             EXPECT_EQ(c->FRONT_ARGS.first()->match_global_certs, 1);
         }},
        {"bad certificate argument",
         {"{DIR}/none.pem"},
         "Invalid parameter 'pem-file': Unable to stat x509 certificate PEM file '{DIR}/none.pem': "
         "No such file or "
         "directory"},
        {"pem-dir from the file is scanned",
         {"--config={DIR}/pemdir.cfg"},
         "",
         [](quorvex_cfg *c) {
             // The directory holds x.pem and y.pem. Here the first name becomes the default and
             // the other goes to PEM_FILES, unlike certificate arguments, where the last one wins.
             ASSERT_NE(c->DEFAULT_PEM_FILE, nullptr);
             EXPECT_NE(strstr(c->DEFAULT_PEM_FILE->filename, "/certs/x.pem"), nullptr);
             EXPECT_EQ(c->PEM_FILES.size(), 1u);
         }},
        {"no certificate at all",
         {"-n", "1"},
         "No x509 certificate PEM file specified for frontend 'default'!"},
        {"no certificate for a frontend",
         {"-f", "[*]:9005"},
         "No x509 certificate PEM file specified for frontend '[*]:9005'!"},
        {"client mode needs no certificate",
         {"--client"},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->CLIENT, 1); }},
    });
}

// TLS_PROTOS is a bit mask. A file that names only TLSv1.2 gives 0x08, and the default 0x18 has
// one higher bit as well. With --tls the two bits of 0x06 are added for 0x1e, and --ssl adds 0x01
// on top for 0x1f.
TEST(ConfigCli, CrossChecks) {
    const std::string pem = "{DIR}/a.pem";
    // These rows combine settings that are each valid alone. --write-proxy is another name for
    // --write-proxy-v2, so giving both is no conflict, while mixing either with --write-ip is. An
    // unusable ocsp-dir does not fail the parse: stapling is turned off, silently when the
    // directory is missing and with a message when the path is a file.
    run_cli_cases({
        {"default protocols", {pem}, "", [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x18); }},
        {"--tls", {"--tls", pem}, "", [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x1e); }},
        {"--ssl", {"--ssl", pem}, "", [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x1f); }},
        {"file protocols",
         {"--config={DIR}/protos.cfg", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x08); }},
        {"--tls over a file's tls-protos",
         {"--tls", "--config={DIR}/protos.cfg", pem},
         "Deprecated options --tls and --ssl cannot be used to override tls-protos in a config "
         "file."},
        {"--tls and --ssl",
         {"--tls", "--ssl", pem},
         "Options --tls and --ssl are mutually exclusive."},
        {"--write-ip with --write-proxy",
         {"--write-ip", "--write-proxy", pem},
         "Options --write-ip, --write-proxy-proxy, --write-proxy-v1 and --write-proxy-v2 are "
         "mutually exclusive."},
        {"--proxy-proxy with --write-proxy-v1",
         {"--proxy-proxy", "--write-proxy-v1", pem},
         "Options --write-ip, --write-proxy-proxy, --write-proxy-v1 and --write-proxy-v2 are "
         "mutually exclusive."},
        {"--write-proxy with --write-proxy-v2",
         {"--write-proxy", "--write-proxy-v2", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->WRITE_PROXY_V2, 1); }},
        {"two ALPN protocols without PROXY v2",
         {"--alpn-protos=h2,http/1.1", pem},
         "alpn-protos is specified with more than one protocol while proxy-v2 is  not selected. "
         "This is a "
         "configuration error."},
        {"two ALPN protocols with PROXY v2",
         {"--alpn-protos=h2,http/1.1", "--write-proxy", pem},
         "",
         [](quorvex_cfg *c) {
             // The list is stored with a length byte before each name: 1 + 2 for "h2" and 1 + 8
             // for "http/1.1" make 12. The next row's single "h2" gives 3 and needs no PROXY v2.
             ASSERT_NE(c->ALPN_PROTOS_LV, nullptr);
             EXPECT_EQ(c->ALPN_PROTOS_LV_LEN, 12u);
         }},
        {"one ALPN protocol",
         {"--alpn-protos", "h2", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->ALPN_PROTOS_LV_LEN, 3u); }},
        {"bad ALPN list",
         {"--alpn-protos=a,,b", pem},
         "alpn-protos configuration \"a,,b\" is bad. alpn-protos has empty proto in list"},
        {"missing ocsp-dir turns stapling off silently",
         {"-o", "{DIR}/no-ocsp", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->OCSP_DIR, nullptr); }},
        {"ocsp-dir that is a file",
         {"--ocsp-dir={DIR}/ocsp-file", pem},
         "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->OCSP_DIR, nullptr); },
         "{ocsp} Bad ocsp-dir '{DIR}/ocsp-file': Not a directory. OCSP stapling will be "
         "disabled.\n"},
    });
}

// Calls the parser directly, because run_cli() clears the remembered flags before each run and
// would hide what is tested here.
TEST(ConfigCli, TlsFlagsAreRemembered) {
    scratch_dir d;
    std::string pem = d.file("a.pem");
    cfg_holder first, second;
    std::vector<std::string> args_tls{"quorvex", "--tls", pem};
    std::vector<char *> argv;
    for (std::string &s : args_tls)
        argv.push_back(s.data());
    // Starts from a known state, whichever tests ran earlier in this process. There is
    // deliberately no second reset between the two calls below.
    config_reset_cli_flags();
    ASSERT_EQ(config_parse_cli((int)argv.size(), argv.data(), first.cfg), 0) << config_error_get();
    // A later call without --tls (as a reload with other arguments would) still has it.
    std::vector<std::string> args_plain{"quorvex", pem};
    std::vector<char *> argv2;
    for (std::string &s : args_plain)
        argv2.push_back(s.data());
    ASSERT_EQ(config_parse_cli((int)argv2.size(), argv2.data(), second.cfg), 0)
        << config_error_get();
    // The second command line has no --tls and fills a different record, yet gets 0x1e and not the
    // default 0x18.
    EXPECT_EQ(second->TLS_PROTOS, 0x1e);
    // Leaves nothing behind for tests that run later in the same process.
    config_reset_cli_flags();
}

// Both options return 1 although nothing went wrong. A caller can tell them from a failure by the
// empty error text.
TEST(ConfigCli, VersionAndHelpStopWithOne) {
    cfg_holder h;
    // The program name is printed without its directory: this path gives "quorvex", and "./qv"
    // below gives "qv".
    cli_result v = run_cli({"--version"}, h.cfg, "/usr/local/sbin/quorvex");
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.out, "quorvex 1.5.0\n");
    EXPECT_EQ(v.error, "");
    cli_result v2 = run_cli({"-V"}, h.cfg, "./qv");
    EXPECT_EQ(v2.out, "qv 1.5.0\n");

    cfg_holder h2;
    cli_result help = run_cli({"-h"}, h2.cfg, "/opt/bin/quorvex");
    EXPECT_EQ(help.rc, 1);
    EXPECT_EQ(help.error, "");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The complete text is compared in UsageTextShowsTheBuiltInDefaults.
    EXPECT_EQ(help.out.rfind("Usage: quorvex [OPTIONS] PEM\n\n", 0), 0u);
}

namespace {

// The complete help output, compared byte for byte in several tests, so a new option, a changed
// default or a different number of spaces has to be repeated here. The program name is part of the
// text, so a run compared with it must be started under a name whose last part is "quorvex".
const char *const usage_text =
    "Usage: quorvex [OPTIONS] PEM\n"
    "\n"
    "This is quorvex, a TLS-terminating proxy that inspects every client request with a built-in "
    "web application "
    "firewall.\n"
    "\n"
    "CONFIGURATION:\n"
    "\n"
    "        --config=FILE      Load configuration from specified file.\n"
    "\n"
    "ENCRYPTION METHODS:\n"
    "\n"
    "      --tls                   TLSv1 (default. No SSLv3)\n"
    "      --ssl                   SSLv3 (enables SSLv3)\n"
    "  -c  --ciphers=SUITE         Sets allowed ciphers (Default: "
    "\"EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH\")\n"
    "  -e  --ssl-engine=NAME       Sets OpenSSL engine (Default: \"\")\n"
    "  -O  --prefer-server-ciphers Prefer server list order\n"
    "\n"
    "SOCKET:\n"
    "\n"
    "      --client                Enable client proxy mode\n"
    "  -b  --backend=[HOST]:PORT   Backend [connect] (default is \"[127.0.0.1]:8000\")\n"
    "                              The -b argument can also take a UNIX domain socket path\n"
    "                              E.g. --backend=\"/path/to/sock\"\n"
    "  -f  --frontend=[HOST]:PORT[+CERT]    Frontend [bind] (default is \"[*]:8443\")\n"
    "                                (Note: brackets are mandatory in endpoint specifiers.)\n"
    "      --recv-bufsize=SIZE    Receive buffer size on client socket (Default: -1)\n"
    "      --send-bufsize=SIZE    Send buffer size on client socket (Default: -1)\n"
    "\n"
    "PERFORMANCE:\n"
    "\n"
    "  -n  --workers=NUM          Number of worker processes (Default: 1)\n"
    "  -B  --backlog=NUM          Set listen backlog size (Default: 100)\n"
    "  -k  --keepalive=SECS       TCP keepalive on client socket (Default: 3600)\n"
    "  -R  --backend-refresh=SECS Periodic backend IP lookup, 0 to disable (Default: 0)\n"
    "      --client-header-timeout=SECS  Time for a request head, 0 to disable (Default: 60)\n"
    "      --client-idle-timeout=SECS    Idle keep-alive client, 0 to disable (Default: 75)\n"
    "      --backend-read-timeout=SECS   Silent backend, 0 to disable (Default: 60)\n"
    "      --max-conns-per-client=NUM    Connections per client address, 0 = no cap (Default: 0)\n"
    "\n"
    "SECURITY:\n"
    "\n"
    "  -r  --chroot=DIR           Sets chroot directory (Default: \"\")\n"
    "  -u  --user=USER            Set uid/gid after binding the socket (Default: \"\")\n"
    "  -g  --group=GROUP          Set gid after binding the socket (Default: \"\")\n"
    "      --core-dumps           Let workers dump core (they hold the private keys) (Default: "
    "off)\n"
    "\n"
    "LOGGING:\n"
    "  -q  --quiet                Be quiet; emit only error messages (deprecated, use "
    "'log-level')\n"
    "  -L  --log-level=NUM        Log level. 0=silence, 1=err, 2=info/debug (Default: 0)\n"
    "  -l  --log-filename=FILE    Send log message to a logfile instead of stderr/stdout\n"
    "  -s  --syslog               Send log message to syslog in addition to stderr/stdout\n"
    "      --syslog-facility=FACILITY    Syslog facility to use (Default: \"daemon\")\n"
    "\n"
    "OTHER OPTIONS:\n"
    "      --daemon               Fork into background and become a daemon (Default: off)\n"
    "      --write-ip             Write 1 octet with the IP family followed by the IP\n"
    "                             address in 4 (IPv4) or 16 (IPv6) octets little-endian\n"
    "                             to backend before the actual data\n"
    "                             (Default: off)\n"
    "      --write-proxy-v1       Write HaProxy's PROXY v1 (IPv4 or IPv6) protocol line\n"
    "                             before actual data\n"
    "                             (Default: off)\n"
    "      --write-proxy-v2       Write HaProxy's PROXY v2 binary (IPv4 or IPv6)  protocol line\n"
    "                             before actual data\n"
    "                             (Default: off)\n"
    "      --write-proxy          Equivalent to --write-proxy-v2. For PROXY version 1 use\n"
    "                              --write-proxy-v1 explicitly\n"
    "      --proxy-proxy          Proxy HaProxy's PROXY (IPv4 or IPv6) protocol line\n"
    "                             before actual data (PROXY v1 only)\n"
    "                             (Default: off)\n"
    "      --sni-nomatch-abort    Abort handshake when client submits an unrecognized SNI server "
    "name\n"
    "                             (Default: off)\n"
    "      --ocsp-dir=DIR         Set OCSP staple cache directory\n"
    "                             This enables automated retrieval and stapling of OCSP responses\n"
    "                             (Default: \"/var/lib/quorvex/\")\n"
    "\n"
    "  -t  --test                 Test configuration and exit\n"
    "  -p  --pidfile=FILE         PID file\n"
    "  -V  --version              Print program version and exit\n"
    "  -h  --help                 This help message\n";

} // namespace

TEST(ConfigCli, UsageTextShowsTheBuiltInDefaults) {
    // Settings of the record being parsed never show: the text comes from a fresh record.
    cfg_holder h;
    cli_result r =
        run_cli({"-n", "7", "--daemon", "-b", "[10.1.1.1]:1", "-h"}, h.cfg, "/usr/sbin/quorvex");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, usage_text);

    std::string path = testing::TempDir() + "/usage.txt";
    // Opened for writing and reading, so the same stream can be read back after the rewind.
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    config_print_usage_fd("quorvex", f);
    // A stream may not go straight from writing to reading; it needs a flush or a change of
    // position in between.
    fflush(f);
    rewind(f);
    std::string got;
    char buf[512];
    // Reads until fread returns 0, because the text is much longer than the 512-byte buffer.
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
        got.append(buf, n);
    fclose(f);
    unlink(path.c_str());
    EXPECT_EQ(got, usage_text);

    testing::internal::CaptureStderr();
    // A null stream stands for standard error.
    config_print_usage_fd("quorvex", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), usage_text);
}

// These helpers turn settings into text for display. The cases concentrate on missing and
// out-of-range input, for which a helper must still return a printable string and not null.
TEST(ConfigCli, DisplayHelpers) {
    EXPECT_STREQ(config_disp_str(nullptr), "");
    EXPECT_STREQ(config_disp_str("x"), "x");
    // Only values above zero count as on; -1 is shown as off, just like 0.
    EXPECT_STREQ(config_disp_bool(-1), "off");
    EXPECT_STREQ(config_disp_bool(0), "off");
    EXPECT_STREQ(config_disp_bool(2), "on");
    // Without a port the result is empty; without a host but with a port, "*" takes the host's
    // place.
    EXPECT_STREQ(config_disp_hostport(nullptr, nullptr), "");
    EXPECT_STREQ(config_disp_hostport(nullptr, "8443"), "[*]:8443");
    // Over-long parts are cut and not refused: 50 characters of host are reduced to 40, and the
    // port "1234567" to its first five digits.
    EXPECT_STREQ(config_disp_hostport(std::string(50, 'h').c_str(), "1234567"),
                 ("[" + std::string(40, 'h') + "]:12345").c_str());
    EXPECT_STREQ(config_disp_log_facility(LOG_LOCAL4), "local4");
    EXPECT_STREQ(config_disp_log_facility(12345), "UNKNOWN");
    EXPECT_STREQ(config_disp_uid(-1), "");
    EXPECT_STREQ(config_disp_uid(1), "daemon");
    EXPECT_STREQ(config_disp_gid(65534), "nogroup");
    // The expected text depends on who runs the test: uid 0 is shown as "root" only when the
    // process itself has effective uid 0, and as an empty string otherwise.
    EXPECT_STREQ(config_disp_uid(0), geteuid() == 0 ? "root" : "");
}

TEST(ConfigCli, NoArgumentsReadsConfigCfgFromTheCurrentDirectory) {
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end. The checks between the two chdir() calls are EXPECTs, which carry on after a failure
    // and so still reach the restore.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    scratch_dir d;
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    {
        cfg_holder h;
        // With no arguments and no config.cfg in the directory, the parser does two things: it
        // prints the usage text on standard output and stores the error about the missing file.
        cli_result r = run_cli({}, h.cfg);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.error,
                  "Unable to open configuration file './config.cfg': No such file or directory\n");
    }
    {
        d.file("c.pem");
        // Written only now, because the block above depends on the file being absent.
        d.file("config.cfg", "workers = 3\npem-file = \"" + d.path() + "/c.pem\"\n");
        cfg_holder h;
        cli_result r = run_cli({}, h.cfg);
        EXPECT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(h->WORKERS, 3);
        // A configuration read this way gets the same default protocols as one given on the
        // command line.
        EXPECT_EQ(h->TLS_PROTOS, 0x18);
        EXPECT_NE(h->DEFAULT_PEM_FILE, nullptr);
    }
    ASSERT_EQ(chdir(cwd), 0);
}

// The daemon as an operator runs it: exit status 1 after --version and --help, the error
// text and a newline on standard error for a bad command line.
TEST(ConfigCli, DaemonBinaryExitStatuses) {
    struct stat st;
    // The other tests here need only the parser, so a missing daemon binary skips this one and
    // does not fail it.
    if (stat(QUORVEX_BINARY, &st) != 0) GTEST_SKIP() << "daemon binary not built";
    qtest::FirewallHome home;
    // The daemon adds a newline to whatever error text it has. --version and -h have none and
    // leave a bare newline, while the message about the missing file already ends in one and so
    // shows two.
    struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"--version"}, "quorvex 1.5.0\n", "\n"},
        {{"-h"}, usage_text, "\n"},
        {{"-C", "x"}, "", invalid + "\n"},
        {{"-n", "x", "a.pem"}, "", "Invalid parameter 'workers': Not a number.\n"},
        {{"--config=/no/such.cfg"},
         "",
         "Unable to open configuration file '/no/such.cfg': No such file or directory\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        qtest::RunResult r = qtest::run_binary(home.bin, c.args, home.dir.path);
        // Requires a normal exit with status 1; the raw status is printed when the check fails.
        EXPECT_TRUE(r.exited_with(1)) << r.status;
        // The firewall's start-up notices come first.
        ASSERT_GE(r.out.size(), c.out.size());
        // Only the end of standard output is compared. The size check before it keeps the
        // subtraction from wrapping below zero, and an empty expected text matches any output.
        EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out);
        // getopt reports the unknown option on standard error itself, so the daemon's message is
        // searched for there. The other cases must match exactly, which also shows that nothing
        // else was printed.
        if (c.args[0] == "-C")
            EXPECT_NE(r.err.find(c.err), std::string::npos)
                << r.err; // after getopt's own diagnostic
        else
            EXPECT_EQ(r.err, c.err);
    }
}
